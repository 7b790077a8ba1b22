// The program text as the main loop reaches it: the lines, labels and
// variable bindings of the current program image, the console's entry of
// typed lines into it, and listings of its code.
#include "engine/program_text.h"

#include <cstring>

#include "engine/call_frames.h"
#include "engine/compile_statement.h"
#include "engine/console_output.h"
#include "engine/enter_lines.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/fig_stack.h"
#include "engine/internal_code.h"
#include "engine/jump_lines.h"
#include "engine/line_lookup.h"
#include "engine/lister.h"
#include "engine/main_loop.h"
#include "engine/program_areas.h"
#include "engine/program_image.h"
#include "engine/value_stack.h"
#include "engine/variable_heap.h"
#include "engine/variable_lookup.h"
#include "engine/variable_names.h"
#include "engine/variables.h"

// Names the program whose variable names and bindings are used here in place of the current one; 0
// means the current program.
uint32_t g_binding_handle = 0;

namespace {

// find_program_line and program_line_after return this when there is no line, so callers can test
// the result with is_program_end and need no null check. It lies outside the image, so an offset
// must not be computed from it.
constexpr uint8_t kEndMarker[3] = {3, 0, 0};
constexpr uint32_t kMainAreaBytes = 64 * 1024;
constexpr uint32_t kPartitionBytes = 4 * 1024 * 1024;
constexpr uint32_t kFigBytes = 2048;
constexpr uint32_t kPublicSlots = 16;

uint32_t binding_program() { return g_binding_handle != 0 ? g_binding_handle : g_cur_program; }

uint32_t line_length(const uint8_t* line) { return line[0] != 0 ? line[0] : load_be16(line + 1); }

// The length stands behind the table and takes in the closing zero. The names AB and C give 2 A B
// 1 C 0, then the length 0 6.
void append_table(std::vector<uint8_t>& rec, const std::vector<std::string>& names) {
  const size_t start = rec.size();
  for (const std::string& n : names) {
    rec.push_back(static_cast<uint8_t>(n.size()));
    rec.insert(rec.end(), n.begin(), n.end());
  }
  rec.push_back(0);
  const uint32_t n = static_cast<uint32_t>(rec.size() - start);
  rec.push_back(static_cast<uint8_t>(n >> 8));
  rec.push_back(static_cast<uint8_t>(n));
}

// The CompiledLine record of stored code as it lies in the string area, the
// compiled line's tables standing in for its program's name areas.
ValueCell* push_compiled_record(const std::vector<uint8_t>& code, const ProgramNameAreas& areas) {
  std::vector<uint8_t> rec(code);
  const uint32_t length = static_cast<uint32_t>(code.size());
  rec.push_back(static_cast<uint8_t>(length >> 8));
  rec.push_back(static_cast<uint8_t>(length));
  append_table(rec, areas.variables);
  append_table(rec, areas.labels);
  append_table(rec, areas.functions);
  append_table(rec, areas.formats);
  if (rec.size() > 65000 || string_area_free() < rec.size() + 512) throw_error(kErrMemory);
  return push_string(rec.data(), static_cast<uint32_t>(rec.size()));
}

// The CompiledLine in the cell stored as line n of the current program.
int store_record(const uint8_t* record, uint32_t length, uint32_t n) {
  ScratchStrings scratch;
  ValueCell* cell = push_string(record, length);
  return store_compiled_line(cell, n);
}

}  // namespace

// Installed as the hook for a moved program area. The code pointer and the current line are
// addresses, not handle positions, so each is shifted if it lay inside the old image. The old
// address is only used as a number; the used size is read from the new image.
void follow_moved_program_area(uint32_t handle, uint8_t* old_image, uint8_t* new_image) {
  (void)handle;
  const uintptr_t from = reinterpret_cast<uintptr_t>(old_image);
  const uintptr_t used = hdr_u32(new_image, kHdrUsedSize);
  auto follow = [&](const uint8_t*& p) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(p);
    // With the old image at 1000, a used size of 500 and p at 1200, p becomes the new image plus
    // 200; at 1500 or beyond it stays.
    if (p != nullptr && at >= from && at - from < used) p = new_image + (at - from);
  };
  follow(g_code_ptr);
  follow(g_cur_line);
}

// Each region is made only if missing, so a repeated call keeps the existing program and
// variables. The main area must exist before its header is read, and the variable heap before the
// built-in variables are created.
void ensure_interpreter_memory() {
  if (g_eval_base == nullptr) init_value_regions(kPartitionBytes);
  if (g_eval_base == nullptr) throw_error(kErrMemory);
  if (g_fig_base == nullptr && !init_fig_stack(kFigBytes)) throw_error(kErrMemory);
  if (g_main_program == nullptr && !init_main_program_area(kMainAreaBytes)) throw_error(kErrMemory);
  // A text offset inside the header cannot be that of a laid out program, so the area is still
  // blank and gets the stub.
  if (hdr_u32(g_main_program, kHdrTextOffset) < kHeaderSize) make_stub_program();
  if (g_public_programs == nullptr && !init_public_slots(kPublicSlots)) throw_error(kErrMemory);
  if (g_var_table == nullptr) {
    init_variable_heap();
    create_builtin_variables();
  }
  g_program_area_moved = follow_moved_program_area;
  g_program_text_changed = move_call_frame_positions;
}

void store_program_line(const uint8_t* record, uint32_t length) {
  // The line number is read from the record's first two bytes, so a shorter record is refused
  // before the read.
  if (length < 2) throw_error(kErrChecksum);
  store_record(record, length, load_be16(record));
}

void clear_program_text() {
  if (g_cur_program == kMainProgramHandle) {
    make_stub_program();
    return;
  }
  uint8_t* image = current_image();
  if (image != nullptr) lay_out_stub_image(image, hdr_u32(image, kHdrAllocatedSize), nullptr, 0);
}

const uint8_t* set_immediate_line(const uint8_t* record, uint32_t length) {
  // Number 0 sends the record to the immediate area. The address is taken after storing, when a
  // possible move is over.
  store_record(record, length, 0);
  return current_image() + kImmediateAreaOffset;
}

const uint8_t* find_program_line(uint16_t n) {
  uint8_t* image = current_image();
  if (image == nullptr) return kEndMarker;
  const uint32_t at = find_line_at_cache_front(n, image);
  return at == 0 ? kEndMarker : image + at;
}

JumpLine g_jump_lines[kJumpLines];

const JumpLine* keep_jump_entry(uint16_t n) {
  const uint8_t* image = g_cur_program == kMainProgramHandle ? g_main_program : current_image();
  JumpLine& e = g_jump_lines[n % kJumpLines];
  const uint8_t* line = find_program_line(n);
  // The entry starts with zeros and is completed only for a real line. For a missing line the
  // pointer may be the static end marker, whose distance from the image has no meaning, so the
  // offset then stays 0.
  e = JumpLine{g_binding_shape, image, line, 0, n, 0, 0};
  if (!is_program_end(line)) {
    e.first = static_cast<uint8_t>(stored_line_header(line) + 2);
    e.line_number = stored_line_number(line);
    e.line_offset = image != nullptr ? static_cast<int32_t>(line - image) : 0;
  }
  return &e;
}


const uint8_t* program_line_after(const uint8_t* line) {
  // Asking for the line after the end marker gives an end marker again, so a walk cannot run past
  // the text.
  if (is_program_end(line) || stored_line_number(line) == 0) return kEndMarker;
  const uint32_t length = line_length(line);
  return length < 3 ? kEndMarker : line + length;
}

const uint8_t* label_line(uint16_t label) {
  const uint8_t* image = current_image();
  if (image == nullptr || label == 0 || label > hdr_u32(image, kHdrLabelCount)) return nullptr;
  const uint32_t table = hdr_u32(image, kHdrLabelTableOffset);
  if (table == 0) return nullptr;
  // Labels count from 1: label 3 has its entry at table + 16.
  const uint8_t* entry = image + table + kLabelTableEntrySize * (label - 1u);
  const uint32_t line = load_le32(entry);
  const uint64_t at = static_cast<uint64_t>(hdr_u32(image, kHdrTextOffset)) + load_le32(entry + 4);
  if (line == 0 || at + 3 > hdr_u32(image, kHdrUsedSize)) return nullptr;
  // The stored number must still match the table, so an entry that no longer points at its line
  // gives null and not a wrong line.
  return stored_line_number(image + at) == line ? image + at : nullptr;
}

uint16_t program_binding(uint16_t name_index) { return program_binding_inline(name_index); }

void set_program_binding(uint16_t name_index, uint16_t number) {
  uint8_t* image = program_image(binding_program());
  if (name_index == 0 || name_index > binding_count(image)) return;
  set_binding_number(image, name_index - 1u, number);
}

const uint8_t* program_variable_name(uint16_t name_index, uint32_t* length) {
  const uint8_t* image = program_image(binding_program());
  *length = 0;
  if (name_index == 0 || name_index > binding_count(image)) return nullptr;
  return binding_name(image, name_index - 1u, length);
}

uint32_t current_program_handle() { return binding_program(); }

void clear_program_bindings(uint32_t handle) {
  uint8_t* image = program_image(handle);
  const uint32_t count = binding_count(image);
  for (uint32_t i = 0; i < count; ++i) set_binding_number(image, i, 0);
}

std::vector<uint16_t> save_program_bindings(uint32_t handle) {
  const uint8_t* image = program_image(handle);
  const uint32_t count = binding_count(image);
  std::vector<uint16_t> saved(count);
  for (uint32_t i = 0; i < count; ++i) saved[i] = binding_number(image, i);
  return saved;
}

void restore_program_bindings(uint32_t handle, const std::vector<uint16_t>& saved) {
  uint8_t* image = program_image(handle);
  const uint32_t count = binding_count(image);
  for (uint32_t i = 0; i < count; ++i) set_binding_number(image, i, i < saved.size() ? saved[i] : 0);
}

uint16_t program_name_index(const uint8_t* name, uint32_t length) {
  const uint8_t* image = program_image(binding_program());
  const uint32_t count = binding_count(image);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t len = 0;
    const uint8_t* text = binding_name(image, i, &len);
    if (text != nullptr && len == length && std::memcmp(text, name, len) == 0) return static_cast<uint16_t>(i + 1);
  }
  return 0;
}

void bind_program_name(const uint8_t* name, uint32_t length, uint16_t number) {
  const uint16_t known = program_name_index(name, length);
  if (known != 0) {
    set_program_binding(known, number);
    return;
  }
  // A name the program lacks is appended to its variable names; the areas
  // behind it are laid out again (the image may move).
  const uint32_t handle = binding_program();
  uint8_t* image = program_image(handle);
  if (image == nullptr) throw_error(kErrMemory);
  ProgramNameAreas areas;
  if (!read_name_areas(image, &areas)) throw_error(kErrChecksum);
  if (areas.variables.size() >= kMaxProgramVariables) throw_error(kErrTableOverflow);
  // Added at the end, so the existing names keep their numbers and code that refers to them stays
  // valid. The name is copied here, before growing can move the image it may lie in.
  areas.variables.emplace_back(reinterpret_cast<const char*>(name), length);
  areas.bindings.push_back(number);
  const uint32_t start = hdr_u32(image, kHdrVarNamesOffset) != 0 ? hdr_u32(image, kHdrVarNamesOffset)
                                                                  : text_end_marker(image) + 3;
  const uint32_t end = start + name_areas_size(areas, start);
  const uint32_t used = hdr_u32(image, kHdrUsedSize);
  // Only the growth beyond the used size is asked for: areas ending at 5010 with 5000 used need 10
  // bytes.
  if (end > used && !grow_program_area(end - used, handle)) throw_error(kErrMemory);
  // The old address may be gone after growing, so the handle is resolved again before the write.
  image = program_image(handle);
  write_name_areas(image, areas, start);
  const uint32_t record = hdr_u32(image, kHdrRecordOffset);
  // The record's length runs from the record to the end of the used bytes and has to follow the
  // new size.
  if (record != 0) put_be24(image + record, hdr_u32(image, kHdrUsedSize) - record);
}

std::string list_program_code(const std::vector<uint8_t>& code, uint32_t handle, bool one_statement,
                              uint8_t* header) {
  const uint8_t* image = program_image(handle);
  ProgramNameAreas areas;
  if (image != nullptr && !read_name_areas(image, &areas)) throw_error(kErrChecksum);
  ScratchStrings scratch;
  ValueCell* cell = push_compiled_record(code, areas);
  // The setting is a global, so its old value is put back on both paths, also when listing throws.
  const uint8_t saved = g_list_one_statement;
  g_list_one_statement = one_statement ? 1 : 0;
  ValueCell* listed;
  try {
    listed = list_compiled_line(cell);
  } catch (...) {
    g_list_one_statement = saved;
    throw;
  }
  g_list_one_statement = saved;
  const uint8_t* text = cell_string(*listed);
  uint32_t len = listed->str_length();
  if (header != nullptr) {
    std::memset(header, 0, 3);
    std::memcpy(header, text, len < 3 ? len : 3);
  }
  // Three header bytes, then the five digits of the line number and a blank.
  uint32_t skip = len < 3 ? len : 3;
  while (skip < len && text[skip] >= '0' && text[skip] <= '9') ++skip;
  if (skip < len && (text[skip] == ' ' || text[skip] == ':')) ++skip;
  return std::string(reinterpret_cast<const char*>(text + skip), len - skip);
}

std::string listed_line(const uint8_t* line, uint8_t* header) {
  const uint32_t prefix = stored_line_header(line);
  const uint32_t length = line_length(line);
  // A length shorter than its prefix gives empty code instead of a reversed range.
  std::vector<uint8_t> code(line + prefix, line + (length > prefix ? length : prefix));
  return list_program_code(code, g_cur_program, false, header);
}

const uint8_t* table_statement_data(int32_t target, uint32_t* length) {
  const uint8_t* line = nullptr;
  // A negative target is a label, -3 meaning label 3; a positive one is a line number. Zero, and
  // 65535 or more, match neither and end in the line number error.
  if (target < 0) {
    line = label_line(static_cast<uint16_t>(-target));
  } else if (target > 0 && target < kLastLineNumber) {
    line = find_program_line(static_cast<uint16_t>(target));
    if (is_program_end(line) || stored_line_number(line) != target) line = nullptr;
  }
  if (line == nullptr) {
    raise_error(kErrLineNumber);
    return nullptr;
  }
  const uint8_t* p = line + stored_line_header(line) + 2;
  // A label in front of the table statement takes 6 bytes, plus a separator if one follows, and is
  // skipped.
  if (p[0] == kCodeExtendedStmt && p[1] == kStmtLabel) {
    p += 6;
    if (*p == kCodeStmtSep) ++p;
  }
  if (p[0] != kStmtTable || p[1] != kCodeNoExec || p[2] != kCodeTableData) {
    raise_error(kErrStatementUsage);
    return nullptr;
  }
  *length = load_be16(p + 3);
  return p + 5;
}

// The table's first byte is a mask and the replacements follow it. With mask 0x7F, the byte 0xC1
// becomes 0x41 and is replaced by table byte 0x42; if the table has only 0x42 bytes, 0x41 itself
// is stored.
void translate_through_table(uint8_t* text, uint32_t n, const uint8_t* table, uint32_t table_length) {
  if (table_length == 0) return;
  const uint8_t mask = table[0];
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t b = text[i] & mask;
    text[i] = b + 1 < table_length ? table[b + 1] : static_cast<uint8_t>(b);
  }
}

bool translate_by_table(uint8_t* text, uint32_t n, int32_t target) {
  uint32_t length = 0;
  const uint8_t* table = table_statement_data(target, &length);
  if (table == nullptr) return false;
  translate_through_table(text, n, table, length);
  return true;
}

namespace {

// Bytes a code walk may look past the last code byte.
constexpr uint32_t kCodeLookAhead = 16;

struct LocalNames {
  RefKind kind;
  uint32_t count;              // entries of the program's area
  std::vector<uint16_t> seen;  // program-wide number of each local one
  bool bad = false;
};

// Called for each reference field; replaces the program-wide number by a local one in order of
// first use. References 7, 3, 7 become 1, 2, 1, with `seen` holding 7 and 3.
void localize_field(uint8_t*, uint8_t* field, void* context) {
  LocalNames& l = *static_cast<LocalNames*>(context);
  // Variable references have other bits in the same word, which must stay as they are; for the
  // other kinds the whole word is the number.
  const uint16_t mask = l.kind == kRefVariables ? kVarRefNumberMask : 0xFFFF;
  const uint16_t x = load_be16(field);
  const uint16_t n = static_cast<uint16_t>(x & mask);
  if (n == 0 && l.kind == kRefFormats) return;  // a format reference without a number
  if (n == 0 || n > l.count) {
    l.bad = true;
    return;
  }
  size_t local = 0;
  while (local < l.seen.size() && l.seen[local] != n) ++local;
  if (local == l.seen.size()) l.seen.push_back(n);
  put_be16(field, static_cast<uint16_t>((x & ~mask) | ((local + 1) & mask)));
}

}  // namespace

// Works on a copy, so the program's own code keeps its numbers. The record gets only the names
// this line refers to, numbered from 1 within the line.
ValueCell* push_line_name_list(const uint8_t* code, uint32_t length, const ProgramNameAreas& areas) {
  std::vector<uint8_t> bytes(code, code + length);
  // Zero bytes behind the code keep the look-ahead of the walk inside the buffer; they are cut off
  // again before the record is built.
  bytes.resize(length + kCodeLookAhead, 0);
  const std::vector<std::string>* tables[4] = {&areas.variables, &areas.labels, &areas.functions, &areas.formats};
  std::vector<std::string> local[4];
  for (int kind = kRefVariables; kind <= kRefFormats; ++kind) {
    LocalNames l{static_cast<RefKind>(kind), static_cast<uint32_t>(tables[kind]->size()), {}};
    visit_name_references(bytes.data(), length, l.kind, localize_field, &l);
    if (l.bad) throw_error(kErrChecksum);
    for (uint16_t n : l.seen) local[kind].push_back((*tables[kind])[n - 1u]);
  }
  bytes.resize(length);
  ProgramNameAreas names;
  names.variables = std::move(local[kRefVariables]);
  names.labels = std::move(local[kRefLabels]);
  names.functions = std::move(local[kRefFunctions]);
  names.formats = std::move(local[kRefFormats]);
  return push_compiled_record(bytes, names);
}

ValueCell* build_line_name_list(ValueCell* cell, uint32_t handle) {
  const uint8_t* image = program_image(handle);
  ProgramNameAreas areas;
  if (image != nullptr && !read_name_areas(image, &areas)) throw_error(kErrChecksum);
  const std::vector<uint8_t> code(cell_string(*cell), cell_string(*cell) + cell->str_length());
  return push_line_name_list(code.data(), static_cast<uint32_t>(code.size()), areas);
}

namespace {

bool write_to_console(const uint8_t* bytes, uint32_t length, void*) {
  console_write_bytes(bytes, length);
  return true;
}

}  // namespace

void list_program_lines_to(uint16_t from, uint16_t to, const ListingSink& sink) {
  if (from == kLastLineNumber) return;
  const uint8_t* image = current_image();
  if (image == nullptr) return;
  std::vector<uint8_t> record;
  auto write = [&]() {
    if (sink.fixed_length && record.size() < sink.width) record.resize(sink.width, 0);
    return sink.write(record.data(), static_cast<uint32_t>(record.size()), sink.context);
  };
  for (const uint8_t* line = find_program_line(from); !is_program_end(line); line = program_line_after(line)) {
    const uint16_t number = stored_line_number(line);
    // The stub's END line has number 65535 and is not listed, and a pending escape ends the
    // listing between two lines.
    if (number > to || number == kLastLineNumber || g_escape_pending) break;
    uint8_t digits[5];
    uint32_t v = number;
    // Filled from the last digit, so leading zeros are kept: 120 gives 00120.
    for (int k = 4; k >= 0; --k, v /= 10) digits[k] = static_cast<uint8_t>('0' + v % 10);
    uint8_t header[3];
    std::string text = listed_line(line, header);
    // The line number stays a number: only the statement text is translated.
    if (sink.table_line != 0 &&
        !translate_by_table(reinterpret_cast<uint8_t*>(text.data()), static_cast<uint32_t>(text.size()),
                            sink.table_line))
      return;
    // The column of a compile error, counted in the record that holds it.
    int64_t error_column = header[0] != 0 && sink.error_marks ? static_cast<int64_t>(load_be16(header + 1)) - 3 : -1;
    // Nine bytes go to the line number, the separator and the three closing bytes: a width of 79
    // leaves 70 for text. A width of 9 or less means no splitting, and the + 1 keeps the piece
    // above 0 for empty text.
    const uint32_t piece = sink.width > 9 ? sink.width - 9 : static_cast<uint32_t>(text.size() + 1);
    size_t at = 0;
    bool first = true;
    // Runs at least once, so a line with empty text still gives a record with its number.
    do {
      if (error_column >= 0) {
        if (sink.width == 0 || error_column < sink.width) {
          const uint8_t column = static_cast<uint8_t>(error_column < 255 ? error_column : 255);
          record.assign({'*', 'E', 'R', 'R', 0x1B, 0x01, column, 'V', 0x1B, 'L', 'F'});
          if (!write()) return;
          error_column = -1;
        } else {
          error_column -= sink.width - 9;
        }
      }
      const size_t n = text.size() - at < piece ? text.size() - at : piece;
      record.assign(digits, digits + 5);
      // A blank follows the number in the first record of a line, a colon in its continuations.
      record.push_back(first ? ' ' : ':');
      record.insert(record.end(), text.begin() + static_cast<std::ptrdiff_t>(at),
                    text.begin() + static_cast<std::ptrdiff_t>(at + n));
      record.insert(record.end(), {0x1B, 'L', 'F'});
      if (!write()) return;
      at += n;
      first = false;
    } while (at < text.size());
  }
}

void list_program_lines(uint16_t from, uint16_t to, int32_t table_line) {
  // A terminal takes records one column narrower than its lines.
  const uint32_t columns = console_line_width();
  const ListingSink console{write_to_console, nullptr, columns > 10 ? columns - 1 : 0, false, table_line};
  list_program_lines_to(from, to, console);
}

// Returns the address of the immediate line when the text is to run at once, or null when it
// changed the stored program instead.
const uint8_t* enter_console_line(const std::string& line) {
  size_t first = 0;
  while (first < line.size() && line[first] == ' ') ++first;
  // The typed text decides this and not the parsed number, because 0 is also a number that can be
  // typed.
  const bool numbered = first < line.size() && line[first] >= '0' && line[first] <= '9';
  ScratchStrings scratch;
  ValueCell* cell = push_string(reinterpret_cast<const uint8_t*>(line.data()), static_cast<uint32_t>(line.size()));
  const uint32_t n = parse_line_number_prefix(cell);
  if (!numbered) {
    enter_program_line(cell, 0);
    return current_image() + kImmediateAreaOffset;
  }
  if (current_image() != nullptr && current_image()[kHdrProtection] != 0) throw_error(kErrEncryption);
  // A number alone deletes its line, which must exist.
  const uint8_t* text = cell_string(*cell);
  uint32_t len = cell->str_length();
  while (len > 9 && text[len - 1] == ' ') --len;
  // The first 9 bytes of the parsed cell do not count as statement text, so a length of 9 or less
  // after trimming means a number alone.
  if (len <= 9) {
    if (n == 0) throw_error(kErrLineNumber);
    const uint8_t* found = find_program_line(static_cast<uint16_t>(n));
    if (is_program_end(found) || stored_line_number(found) != n) throw_error(kErrLineNumber);
    delete_program_line_offset(static_cast<uint16_t>(n));
    return nullptr;
  }
  if (n == 0) {
    // "0 text" is no program line: the statement runs as typed.
    enter_program_line(cell, 0);
    return current_image() + kImmediateAreaOffset;
  }
  enter_program_line(cell, n);
  return nullptr;
}
