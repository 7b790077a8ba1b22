// CPL( (compile one statement), NEA( (dimensions of an array by name),
// STL( (a string variable's length without fetching it) and TBL(
// (translation of a text through a table string or a TABLE line).
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/compile_statement.h"
#include "engine/enter_lines.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/program_image.h"
#include "engine/program_text.h"
#include "engine/public_slots.h"
#include "engine/value_stack.h"
#include "engine/variable_heap.h"
#include "functions/string_result.h"
#include "functions/system_functions.h"
#include "statements/program_file.h"

namespace {

constexpr uint32_t kMaxArrayName = 34;

}  // namespace

ValueCell* fn_cpl(ValueCell* top) {
  if (!top->is_string()) {
    raise_error(kErrRange);
    return leave_string(top, g_string_top, 0);
  }
  g_eval_top = top;
  // The returned line number is not used, so a result of 0 is not refused here, unlike in CPP(.
  parse_line_number_prefix(top);
  // A text that does not compile gives the error record, not an error.
  return compile_statement(top);
}

// The name lies below the selector k. For k = 0 the result is the number of dimensions; 1 to 3
// read the second bound word of that dimension, and -1 to -3 the first. An unknown name, a
// variable that is no array or a missing dimension gives 0 without an error.
ValueCell* fn_nea(ValueCell* top) {
  ValueCell* name_cell = top + 1;
  uint8_t* base = consumed_strings_base(top, 2);
  const int32_t k = top->int_value();
  if (top->kind() != kCellInteger || k < -3 || k > 3 || !name_cell->is_string()) {
    raise_error(kErrRange);
    return leave_integer(name_cell, base, 0);
  }
  if (name_cell->str_length() > kMaxArrayName) return leave_integer(name_cell, base, 0);
  std::string name(reinterpret_cast<const char*>(cell_string(*name_cell)), name_cell->str_length());
  for (char& c : name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  // Arrays are looked up in upper case with "[" appended, so "ab$" is sought as "AB$[". The
  // temporary string lives until the end of this statement, which covers the call.
  uint16_t index = program_name_index(reinterpret_cast<const uint8_t*>((name + "[").data()),
                                      static_cast<uint32_t>(name.size() + 1));
  if (index == 0 && !name.empty() && name[0] == ']') {
    // The "]" names also match the entry that ends in "$".
    index = program_name_index(reinterpret_cast<const uint8_t*>((name + "$").data()),
                               static_cast<uint32_t>(name.size() + 1));
  }
  const uint16_t number = index != 0 ? program_binding(index) : 0;
  const uint8_t* array = number != 0 ? variable_block(number) : nullptr;
  if (array == nullptr || (block_kind(array) != kBlockNumArray && block_kind(array) != kBlockStrArray))
    return leave_integer(name_cell, base, 0);
  const int32_t dims = static_cast<int32_t>(block_u32(array, kArrDims));
  int32_t result = 0;
  if (k == 0) {
    result = dims;
  } else {
    const int32_t d = k < 0 ? -k : k;
    // Each dimension has a pair of 32-bit words, so k = -2 reads the first word at offset 8. The
    // address is formed before the test below, but read only if the array has that dimension.
    const uint8_t* pair = array + kArrBounds + 8 * static_cast<uint32_t>(d - 1);
    if (d <= dims) result = k < 0 ? static_cast<int32_t>(load_le32(pair)) : static_cast<int32_t>(load_le32(pair + 4));
  }
  return leave_integer(name_cell, base, result);
}

ValueCell* fn_stl(ValueCell* top) {
  // The operand is the reference right behind the code: 0xC8-0xCF hi lo.
  const uint8_t* ref = g_code_ptr;
  // The pointer moves on before the lookup, so an unbound name or a variable that is no string,
  // both of length 0, also leaves it behind the operand.
  g_code_ptr += 3;
  const uint16_t name = static_cast<uint16_t>(load_be16(ref + 1) & kVarRefNumberMask);
  const uint16_t number = name != 0 ? program_binding(name) : 0;
  const uint8_t* block = number != 0 ? variable_block(number) : nullptr;
  int32_t length = 0;
  if (block != nullptr && block_kind(block) == kBlockString) length = static_cast<int32_t>(block_u32(block, kStrLength));
  (void)top;
  return push_integer(length);
}

ValueCell* fn_tbl(ValueCell* top) {
  if (g_opt_tbl != 0 && top->is_string()) {
    // TBL(text$, TBL=line): the table of a TABLE statement.
    const int32_t target = g_opt_tbl;
    // The option is cleared before the table is fetched, so it holds for this call alone, even if
    // the lookup fails.
    g_opt_tbl = 0;
    uint32_t table_length = 0;
    const uint8_t* table = table_statement_data(target, &table_length);
    if (table == nullptr || table_length == 0) {
      if (table != nullptr) raise_error(kErrStringSize);
      return leave_string(top, cell_string(*top), 0);
    }
    // The bytes are translated where they lie and the length stays the same, so the cell can be
    // returned unchanged.
    translate_through_table(cell_string(*top), top->str_length(), table, table_length);
    return top;
  }
  ValueCell* text = top + 1;
  uint8_t* base = consumed_strings_base(top, 2);
  if (!text->is_string() || !top->is_string()) {
    raise_error(kErrSyntax);
    return leave_string(text, base, 0);
  }
  // A translation needs at least one table byte, so an empty table string is refused with the same
  // error as an empty TABLE line.
  if (top->str_length() == 0) {
    raise_error(kErrStringSize);
    return leave_string(text, base, 0);
  }
  translate_through_table(cell_string(*text), text->str_length(), cell_string(*top), top->str_length());
  return leave_string(text, cell_string(*text), text->str_length());
}

ValueCell* fn_pgm(ValueCell* top) {
  // PGM(n [, "MAIN"]): the "MAIN" word comes as a marker cell on top.
  const bool main_program = top->kind() == kCellMarker && top->b[1] == kCodeMain;
  ValueCell* number_cell = main_program ? top + 1 : top;
  const uint32_t saved_program = g_cur_program;
  const uint32_t handle = main_program ? kMainProgramHandle : current_program_handle();
  const uint8_t* image = program_image(handle);
  // A program with protection 1 is refused in console mode and through "MAIN"; outside console
  // mode it can still read its own lines.
  if (image == nullptr || (image[kHdrProtection] == 1 && (g_console_mode || main_program))) {
    raise_error(kErrEncryption);
    return leave_string(number_cell, g_string_top, 0);
  }
  const int32_t n = number_cell->int_value();
  if (number_cell->kind() != kCellInteger || n < -65534 || n > 65534) {
    raise_error(kErrRange);
    return leave_string(number_cell, g_string_top, 0);
  }
  // The line lookups below work on g_cur_program. The destructor puts the old program back on each
  // return and also when something throws.
  struct ProgramSwitch {
    uint32_t saved;
    explicit ProgramSwitch(uint32_t to) : saved(g_cur_program) { g_cur_program = to; }
    ~ProgramSwitch() { g_cur_program = saved; }
  } program_switch(handle);
  (void)saved_program;
  set_image_u32(program_image(handle), kHdrRecentCount, 0);
  const uint16_t wanted = static_cast<uint16_t>(n < 0 ? -n : n);
  const uint8_t* line = find_program_line(wanted);
  if (n < 0 && (is_program_end(line) || stored_line_number(line) != wanted)) {
    // The line before: the last one whose number is below n.
    const uint8_t* before = nullptr;
    // The walk stops at the first number not below the wanted one, so it relies on the lines being
    // stored in ascending order.
    for (const uint8_t* p = find_program_line(0); !is_program_end(p) && stored_line_number(p) < wanted;
         p = program_line_after(p))
      before = p;
    if (before == nullptr) return leave_string(number_cell, g_string_top, 0);
    line = before;
  }
  if (is_program_end(line)) return leave_string(number_cell, g_string_top, 0);
  const uint32_t header = stored_line_header(line);
  // The result starts behind the stored line header, so the header's size is taken off the length
  // and the free space is checked for the rest.
  const uint32_t length = stored_line_length(line) - header;
  if (string_area_free() < length) {
    raise_error(kErrMemory);
    return leave_string(number_cell, g_string_top, 0);
  }
  uint8_t* at = g_string_top;
  std::memcpy(at, line + header, length);
  ValueCell* cell = leave_string(number_cell, at, length);
  g_eval_top = cell;
  ValueCell* listed = build_line_name_list(cell, handle);
  // The caller expects the result in the operand's cell, so a record returned in another cell is
  // copied there and the stack top set to match.
  if (listed != cell) {
    // The record was built anew above: it takes the result's place.
    *cell = *listed;
    g_eval_top = cell;
  }
  return cell;
}

ValueCell* fn_cpp(ValueCell* top) {
  // The source: an 8-byte program name, then records of a 16-bit length
  // and a statement text with its line number.
  uint8_t* base = top->is_string() ? cell_string(*top) : g_string_top;
  if (!top->is_string() || top->str_length() < 8) {
    raise_error(top->is_string() ? kErrChecksum : kErrRange);
    return leave_string(top, base, 0);
  }
  // The source is copied because the compile steps reuse the string area and the finished file is
  // written over the source at base.
  const std::string source(reinterpret_cast<const char*>(base), top->str_length());
  std::vector<std::string> texts;
  // All records are split before a slot is allocated, so a cut-off record throws with nothing to
  // release. The length is big-endian: the bytes 01 02 announce 258 bytes of text. A source of
  // just 8 bytes has no records and gives a program without lines.
  for (size_t pos = 8; pos < source.size();) {
    if (source.size() - pos < 2) throw_error(kErrChecksum);
    const size_t n = (static_cast<uint8_t>(source[pos]) << 8) | static_cast<uint8_t>(source[pos + 1]);
    pos += 2;
    if (n > source.size() - pos) throw_error(kErrChecksum);
    texts.push_back(source.substr(pos, n));
    pos += n;
  }
  const uint8_t* name = reinterpret_cast<const uint8_t*>(source.data());
  PublicProgramSlot* slot = nullptr;
  if (const int err = allocate_public_slot(2048, &slot)) throw_error(err);
  // Holds the evaluator state as it was before the switch to the new program. The destructor
  // restores it and releases the slot on normal return and on a throw, so this object must exist
  // before the globals below are changed.
  struct Building {
    PublicProgramSlot* slot;
    uint32_t program = g_cur_program;
    uint8_t building = g_building_program;
    ValueCell* top = g_eval_top;
    uint8_t* strings = g_string_top;
    ~Building() {
      g_cur_program = program;
      g_building_program = building;
      g_eval_top = top;
      g_string_top = strings;
      release_public_slot(slot);
    }
  } building{slot};
  slot->kind = 2;
  lay_out_stub_image(slot->buffer, slot->buffer_size, nullptr, 0);
  std::memcpy(slot->buffer + hdr_u32(slot->buffer, kHdrRecordOffset) + kRecordNameField, name, 8);
  g_cur_program = slot_handle(slot);
  g_building_program = 1;
  std::set<uint32_t> numbers;
  for (const std::string& text : texts) {
    ValueCell* cell = push_string(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
    const uint32_t n = parse_line_number_prefix(cell);
    if (n == 0) throw_error(kErrLineNumber);
    // A line number may occur once; a second record with the same number ends the whole build.
    if (!numbers.insert(n).second) throw_error(kErrProgramFormat);
    enter_program_line(cell, n);
    // Both tops go back after each line, so the cells and texts of a long program do not pile up.
    g_eval_top = building.top;
    g_string_top = building.strings;
  }
  const SavedProgram saved = build_program_file(slot->buffer, name);
  // The header starts as zeros and its multi-byte fields are big-endian. Of the flags only the
  // high byte is stored, so 0x1234 puts 0x12 into byte 8.
  std::vector<uint8_t> bytes(kSaveHeaderBytes, 0);
  bytes[0] = kExtendedMark;
  put_be16(bytes.data() + 2, saved.values.first);
  put_be32(bytes.data() + 4, saved.values.names_offset);
  bytes[8] = static_cast<uint8_t>(saved.values.flags >> 8);
  put_be16(bytes.data() + 10, saved.values.second);
  bytes.insert(bytes.end(), saved.body.begin(), saved.body.end());
  // The file must fit a string's maximum length and the room from base to the end of the string
  // area; the source's own bytes count as room because they are overwritten.
  if (bytes.size() > kMaxStringLength || static_cast<size_t>(g_string_end - base) < bytes.size()) {
    raise_error(bytes.size() > kMaxStringLength ? kErrStringSize : kErrMemory);
    return leave_string(top, base, 0);
  }
  std::memcpy(base, bytes.data(), bytes.size());
  // The destructor runs after the return value is formed and would bring back the old tops, so the
  // saved values are moved to cover the result.
  building.top = top;
  building.strings = base + bytes.size();
  return leave_string(top, base, static_cast<uint32_t>(bytes.size()));
}
