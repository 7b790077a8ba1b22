// SYMTAB: the symbol tables of the main or the current program, or of a
// program file (variable names, labels, user functions, format and data
// names), copied into the elements of a string array.
#include <cstring>
#include <string>
#include <vector>

#include "engine/big_endian.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/program_areas.h"
#include "engine/program_image.h"
#include "engine/public_slots.h"
#include "engine/value_stack.h"
#include "engine/variable_heap.h"
#include "engine/variables.h"
#include "engine/decimal.h"
#include "statements/program_channel.h"
#include "statements/program_file.h"
#include "statements/statement_table.h"

namespace {

constexpr uint32_t kElements = 5;

std::string area(const uint8_t* image, uint32_t offset_field, uint32_t size_field) {
  const uint32_t used = hdr_u32(image, kHdrUsedSize);
  const uint32_t at = hdr_u32(image, offset_field), size = hdr_u32(image, size_field);
  if (at == 0 || size == 0 || at + size > used) return std::string();
  return std::string(reinterpret_cast<const char*>(image + at), size);
}

// The name areas of an image, in the order of elements 1-4.
struct NameSections {
  std::string areas[4];
};

// A program in memory keeps the lines of its labels and functions in
// tables of their own; the sections show them as a program file does.
NameSections image_sections(const uint8_t* image) {
  ProgramNameAreas areas;
  if (!read_name_areas(image, &areas)) throw_error(kErrChecksum);
  auto text = [](const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); };
  return {{area(image, kHdrVarNamesOffset, kHdrVarNamesSize),
           areas.has_labels ? text(label_section_bytes(areas)) : std::string(),
           areas.has_functions ? text(function_section_bytes(areas)) : std::string(),
           area(image, kHdrFmtNamesOffset, kHdrFmtNamesSize)}};
}

// The name areas of a program file as the file stores them: the variable
// names, then the label, function and format areas, each marked 0xFF and
// its kind byte and carrying its own size. 0, or the error: 17 not a
// PROGRAM file, 18 protected, 19 not a program of this layout.
constexpr uint8_t kAreaKinds[3] = {0xFF, 0xFE, 0xFD};

int32_t file_sections(const ValueCell& source, NameSections* out) {
  std::vector<uint8_t> bytes;
  uint8_t file_id[8];
  if (const int32_t error = read_program_bytes(cell_string(source), source.str_length(), &bytes, file_id)) return error;
  if (bytes.empty() || !(bytes[0] & kExtendedMark)) return kErrProgramFormat;
  if (bytes.size() > kSaveHeaderBytes && bytes[kSaveHeaderBytes] == kProtectedMark) return kErrEncryption;
  CheckedProgram p;
  if (const int32_t error = check_program_file(bytes, nullptr, false, &p)) return error;
  const uint8_t* d = bytes.data();
  const uint32_t var_length = load_be16(d + 10);
  out->areas[0].assign(reinterpret_cast<const char*>(d + p.names), var_length);
  uint32_t at = p.names + var_length;
  while (at + 4 <= p.end && d[at] == 0xFF) {
    const uint32_t size = load_be16(d + at + 2);
    if (size < 4 || at + size > p.end) return kErrProgramFormat;
    for (int k = 0; k < 3; ++k)
      if (d[at + 1] == kAreaKinds[k]) out->areas[1 + k].assign(reinterpret_cast<const char*>(d + at), size);
    at += size;
  }
  return 0;
}

}  // namespace

ValueCell* stmt_symtab(ValueCell* top) {
  const ValueCell ref = top[0];
  const ValueCell source = top[1];
  ValueCell* result = top + 2;
  if (ref.kind() != kCellVarRef || !(ref.ref_flags() & kRefString)) throw_error(kErrSyntax);
  NameSections names;
  if (source.is_string()) {
    if (const int32_t error = file_sections(source, &names)) throw_error(error);
  } else if (source.is_numeric()) {
    const uint8_t* image = value_sign(&source) == 0 ? g_main_program : current_image();
    if (image == nullptr) throw_error(kErrParameter);
    names = image_sections(image);
  } else {
    throw_error(kErrParameter);
  }
  const uint16_t number = ref.var_number();
  uint32_t filled = 4;
  const uint8_t* array = variable_block(number);
  if (array != nullptr && block_kind(array) == kBlockStrArray && block_u32(array, kArrDims) == 1) {
    const uint32_t count = block_u32(array, kArrCount);
    filled = count < kElements ? count : kElements;
  } else {
    const int32_t lower[3] = {0, 0, 0};
    const uint32_t highest[3] = {kElements - 1, 0, 0};
    if (!dimension_array(number, true, 1, lower, highest, false)) return result;
    const uint8_t nul = 0;
    for (uint32_t i = 0; i < kElements; ++i) assign_string_element(number, i, &nul, 1);
  }
  const std::string sections[kElements] = {
      std::string{static_cast<char>((filled - 1) >> 8), static_cast<char>((filled - 1) & 0xFF),
                  static_cast<char>(filled == 4 ? 0x80 : 0)},
      names.areas[0], names.areas[1], names.areas[2], names.areas[3]};
  for (uint32_t i = 0; i < filled; ++i)
    assign_string_element(number, i, reinterpret_cast<const uint8_t*>(sections[i].data()),
                          static_cast<uint32_t>(sections[i].size()));
  g_eval_top = result;
  return result;
}
