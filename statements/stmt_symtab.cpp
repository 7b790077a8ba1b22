// SYMTAB: the symbol tables of the main or the current program (variable
// names, labels, user functions, format and data names) copied into the
// elements of a string array.
#include <cstring>
#include <string>

#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/program_image.h"
#include "engine/public_slots.h"
#include "engine/value_stack.h"
#include "engine/variable_heap.h"
#include "engine/variables.h"
#include "engine/decimal.h"
#include "statements/statement_table.h"

namespace {

constexpr uint32_t kElements = 5;

std::string area(const uint8_t* image, uint32_t offset_field, uint32_t size_field) {
  const uint32_t used = hdr_u32(image, kHdrUsedSize);
  const uint32_t at = hdr_u32(image, offset_field), size = hdr_u32(image, size_field);
  if (at == 0 || size == 0 || at + size > used) return std::string();
  return std::string(reinterpret_cast<const char*>(image + at), size);
}

}  // namespace

ValueCell* stmt_symtab(ValueCell* top) {
  const ValueCell ref = top[0];
  const ValueCell source = top[1];
  ValueCell* result = top + 2;
  if (ref.kind() != kCellVarRef || !(ref.ref_flags() & kRefString)) throw_error(kErrSyntax);
  if (!source.is_numeric()) throw_error(kErrParameter);  // program files are read by name elsewhere
  const uint8_t* image = value_sign(&source) == 0 ? g_main_program : current_image();
  if (image == nullptr) throw_error(kErrParameter);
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
      area(image, kHdrVarNamesOffset, kHdrVarNamesSize), area(image, kHdrLabelNamesOffset, kHdrLabelNamesSize),
      area(image, kHdrFnNamesOffset, kHdrFnNamesSize), area(image, kHdrFmtNamesOffset, kHdrFmtNamesSize)};
  for (uint32_t i = 0; i < filled; ++i)
    assign_string_element(number, i, reinterpret_cast<const uint8_t*>(sections[i].data()),
                          static_cast<uint32_t>(sections[i].size()));
  g_eval_top = result;
  return result;
}
