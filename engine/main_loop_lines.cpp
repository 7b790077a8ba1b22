// The program text as the main loop sees it: numbered lines kept in order,
// the immediate line, and the program-wide name tables that the references
// in stored lines number into. Variable bindings live in the main program
// image, where the variable routines (CLEAR, release) find them.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/big_endian.h"
#include "engine/compile_statement.h"
#include "engine/console_output.h"
#include "engine/errors.h"
#include "engine/fig_stack.h"
#include "engine/internal_code.h"
#include "engine/lister.h"
#include "engine/main_loop.h"
#include "engine/public_slots.h"
#include "engine/value_stack.h"
#include "engine/variable_heap.h"
#include "engine/variable_names.h"
#include "engine/variables.h"

namespace {

// Stands outside every program's line map, so the line searches can return it for an empty text or
// past the last line, and is_program_end recognises it by its three bytes.
constexpr uint8_t kEndMarker[3] = {3, 0, 0};
constexpr uint32_t kMainAreaBytes = 256 * 1024;
constexpr uint32_t kNamesAt = 512;
constexpr uint32_t kNamesRoom = 64 * 1024;
// The bindings start right behind the full room for names, at 512 + 65536 = 66048, so neither
// table moves while names are added.
constexpr uint32_t kBindingsAt = kNamesAt + kNamesRoom;
constexpr uint32_t kMaxNames = 8191;
constexpr uint32_t kPartitionBytes = 4 * 1024 * 1024;
constexpr uint32_t kFigBytes = 2048;

// A slot must hold the fixed name room and a full table of four-byte bindings: 66048 + 32764 +
// 1024 = 99836 bytes.
constexpr uint32_t kSlotBytes = kBindingsAt + 4 * kMaxNames + 1024;
constexpr uint32_t kPublicSlots = 16;

// The text of one program: its numbered lines, its immediate line and its
// label names. Indexed by program handle.
struct ProgramText {
  // Keyed by line number, which gives listing and searches their order. Storing or erasing one
  // line leaves pointers to the other lines valid.
  std::map<uint16_t, std::vector<uint8_t>> lines;
  std::vector<uint8_t> immediate;
  // A label's number is its index plus one. Entries are only appended, because stored label
  // references hold these numbers.
  std::vector<std::string> labels;
};
std::map<uint32_t, ProgramText> s_programs;

// Picks the program the routines here work on: g_binding_handle when set, else the program of the
// current call level, else the main program.
uint32_t active_handle() {
  if (g_binding_handle != 0) return g_binding_handle;
  return g_cur_call_level ? level_program(g_cur_call_level) : kMainProgramHandle;
}
// Creates an empty text on first use of a handle, so callers need no check that the program is
// known.
ProgramText& text() { return s_programs[active_handle()]; }

// Places the variable-name area and the bindings in a fresh image.
void lay_out_name_areas(uint8_t* image) {
  // Both tables start out empty. The nonzero table offset is also what ensure_interpreter_memory
  // tests to tell whether an area has been laid out.
  set_image_u32(image, kHdrVarNamesOffset, kNamesAt);
  set_image_u32(image, kHdrVarNamesSize, 0);
  set_image_u32(image, kHdrVarTableOffset, kBindingsAt);
  set_image_u32(image, kHdrVarCount, 0);
}

struct NameTables {
  // Table 0 holds the variable names and table 1 the labels; renumber_names looks at no others.
  std::vector<std::string> tables[4];
};

// Splits a compiled line into its code (line number included) and its four
// name tables, walking back from the end; false when it is malformed.
bool split_record(const uint8_t* rec, uint32_t length, uint32_t* code_length, NameTables* names) {
  uint32_t end = length;
  // Each table ends in a zero byte and a big-endian length that counts the names and that zero, so
  // the tables can only be found from the back. A table with the single name A is 1, 'A', 0, 0, 3:
  // the length 3 puts its start five bytes before its end.
  for (int t = 3; t >= 0; --t) {
    if (end < 2) return false;
    const uint32_t n = load_be16(rec + end - 2);
    if (n + 2 > end || n == 0) return false;
    const uint32_t start = end - 2 - n;
    for (uint32_t p = start; p < end - 3;) {
      const uint32_t len = rec[p];
      // A zero or overlong name length ends this table but keeps the names read so far; a
      // reference to a name beyond them fails later in renumber_names.
      if (len == 0 || p + 1 + len > end - 3) break;
      names->tables[t].emplace_back(reinterpret_cast<const char*>(rec + p + 1), len);
      p += 1 + len;
    }
    end = start;
  }
  if (end < 2) return false;
  const uint32_t n = load_be16(rec + end - 2);
  // The code's own length must reach exactly back to the record's first byte, and 3 is the least
  // that holds the two-byte line number and one code byte.
  if (n != end - 2 || n < 3) return false;
  *code_length = n;
  return true;
}

// The image of the active program, which is a called or held program whenever active_handle names
// one.
uint8_t* main_image() { return program_image(active_handle()); }

uint32_t name_count() { return main_image() ? image_u32(main_image(), kHdrVarCount) : 0; }

// The program-wide number of a variable name, appended when new (0 when the
// table is full).
uint16_t intern_program_name(const std::string& name) {
  uint8_t* image = main_image();
  const uint32_t count = name_count();
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t len = 0;
    const uint8_t* text = program_variable_name(static_cast<uint16_t>(i + 1), &len);
    if (len == name.size() && std::memcmp(text, name.data(), len) == 0) return static_cast<uint16_t>(i + 1);
  }
  const uint32_t used = image_u32(image, kHdrVarNamesSize);
  // Checked before anything is written, so a full table leaves the image as it was. The room limit
  // also keeps every name offset within the 16 bits a binding stores.
  if (count >= kMaxNames || used + 1 + name.size() > kNamesRoom) return 0;
  image[kNamesAt + used] = static_cast<uint8_t>(name.size());
  std::memcpy(image + kNamesAt + used + 1, name.data(), name.size());
  set_image_u32(image, kHdrVarNamesSize, used + 1 + static_cast<uint32_t>(name.size()));
  // A binding is four bytes: the bound variable number, 0 while unbound, then the name's offset
  // from kNamesAt, both little-endian.
  uint8_t* binding = image + kBindingsAt + 4 * count;
  put_le16(binding, 0);
  put_le16(binding + 2, static_cast<uint16_t>(used));
  // The count is raised last, once the name and its binding are in place. Numbers start at 1,
  // leaving 0 for failure or no name.
  set_image_u32(image, kHdrVarCount, count + 1);
  return static_cast<uint16_t>(count + 1);
}

// Labels are numbered by order of first appearance in the program, whether a definition or a
// reference brings them in.
uint16_t intern_label(const std::string& name) {
  std::vector<std::string>& labels = text().labels;
  for (size_t i = 0; i < labels.size(); ++i)
    if (labels[i] == name) return static_cast<uint16_t>(i + 1);
  labels.push_back(name);
  return static_cast<uint16_t>(labels.size());
}

// Renumbers the line-local name numbers of the code to program-wide ones.
bool renumber_names(uint8_t* code, uint32_t length, const NameTables& names) {
  // The first two bytes are the line number, not opcodes. New numbers have the same width as the
  // old ones, so the code is patched in place and its length stays the same.
  uint32_t p = 2;
  bool at_start = true;
  while (p < length) {
    uint8_t* op = code + p;
    const uint32_t n = opcode_length(op, at_start);
    if (n == 0 || p + n > length) break;
    if (op[0] >= 0xC0 && op[0] <= 0xCF) {
      // The operand carries other bits beside the number. Only the masked part is exchanged below;
      // the rest goes back unchanged.
      const uint16_t local = (load_be16(op + 1)) & kVarRefNumberMask;
      if (local == 0 || local > names.tables[0].size()) return false;
      const uint16_t global = intern_program_name(names.tables[0][local - 1]);
      if (global == 0) return false;
      const uint16_t w = static_cast<uint16_t>((load_be16(op + 1) & ~kVarRefNumberMask) | global);
      put_be16(op + 1, w);
    } else if (op[0] == kCodeLabelRef) {
      const uint16_t local = load_be16(op + 1);
      if (local == 0 || local > names.tables[1].size()) return false;
      put_be16(op + 1, intern_label(names.tables[1][local - 1]));
    }
    // opcode_length needs to know whether an opcode opens a statement, which is so at the line's
    // start and after each separator.
    at_start = op[0] == kCodeStmtSep;
    p += n;
  }
  return true;
}

// The stored form of a compiled line: length field, then its code.
bool make_stored_line(const uint8_t* rec, uint32_t length, std::vector<uint8_t>* out) {
  uint32_t code_length = 0;
  NameTables names;
  if (!split_record(rec, length, &code_length, &names)) return false;
  std::vector<uint8_t> code(rec, rec + code_length);
  // An error line is stored as it is, without a walk through its opcodes. The output is not
  // touched until this has succeeded, so a failure leaves the caller's old line intact.
  if (code.size() > 2 && code[2] != kCodeErrorLine && !renumber_names(code.data(), code_length, names)) return false;
  const uint32_t total = stored_line_size(code_length);
  out->clear();
  // The length takes one byte up to 255; above that a zero byte announces two bytes, high one
  // first. A total of 300 is written 0, 1, 44.
  if (total <= 255) {
    out->push_back(static_cast<uint8_t>(total));
  } else {
    out->push_back(0);
    out->push_back(static_cast<uint8_t>(total >> 8));
    out->push_back(static_cast<uint8_t>(total));
  }
  out->insert(out->end(), code.begin(), code.end());
  return true;
}

// Writes the layout split_record reads: names with length bytes, a zero, then the big-endian size
// of both. An empty table becomes 0, 0, 1.
void append_table(std::vector<uint8_t>& rec, const std::vector<std::string>& names) {
  const size_t start = rec.size();
  for (const auto& n : names) {
    rec.push_back(static_cast<uint8_t>(n.size()));
    rec.insert(rec.end(), n.begin(), n.end());
  }
  rec.push_back(0);
  const uint32_t n = static_cast<uint32_t>(rec.size() - start);
  rec.push_back(static_cast<uint8_t>(n >> 8));
  rec.push_back(static_cast<uint8_t>(n));
}

}  // namespace

// Each part is set up only when absent, so repeated calls cost a few tests. Error 33 is raised
// when an area cannot be had.
void ensure_interpreter_memory() {
  if (g_eval_base == nullptr) init_value_regions(kPartitionBytes);
  if (g_fig_base == nullptr) {
    if (!init_fig_stack(kFigBytes)) throw_error(33);
  }
  // This store keeps its name areas at fixed places, which need more room
  // than a configured main area may give; an area without them is replaced.
  if (g_main_program == nullptr || image_u32(g_main_program, kHdrVarTableOffset) == 0) {
    if (!init_main_program_area(kMainAreaBytes)) throw_error(33);
    lay_out_name_areas(g_main_program);
  }
  if (g_public_programs == nullptr && !init_public_slots(kPublicSlots)) throw_error(33);
  if (g_var_table == nullptr) {
    // The heap has to exist before the built-in variables are created in it.
    init_variable_heap();
    create_builtin_variables();
  }
}

// Replaces a line of the same number, which ends the validity of pointers to the old one. Error 33
// covers a malformed record and a full name table alike.
void store_program_line(const uint8_t* record, uint32_t length) {
  std::vector<uint8_t> line;
  if (!make_stored_line(record, length, &line)) throw_error(33);
  text().lines[stored_line_number(line.data())] = std::move(line);
}

// Erasing a number that is not stored does nothing. The line's names keep their numbers.
void delete_program_line(uint16_t number) { text().lines.erase(number); }

// Only the numbered lines go. The immediate line, labels and variable names stay, so references in
// the immediate line still resolve.
void clear_program_text() { text().lines.clear(); }

const uint8_t* find_program_line(uint16_t n) {
  auto& lines = text().lines;
  auto it = lines.lower_bound(n);
  return it == lines.end() ? kEndMarker : it->second.data();
}

const uint8_t* program_line_after(const uint8_t* line) {
  if (is_program_end(line)) return kEndMarker;
  const uint16_t n = stored_line_number(line);
  // The immediate line has number 0 and no successor; without this test a search from 0 would run
  // on into the program's first line.
  if (n == 0) return kEndMarker;
  auto& lines = text().lines;
  // Searches by number rather than by position, so the walk goes on correctly when lines were
  // added or removed in between.
  auto it = lines.upper_bound(n);
  return it == lines.end() ? kEndMarker : it->second.data();
}

// One immediate line is kept per program; the returned pointer lasts until the next one is set for
// the same program.
const uint8_t* set_immediate_line(const uint8_t* record, uint32_t length) {
  std::vector<uint8_t>& immediate = text().immediate;
  if (!make_stored_line(record, length, &immediate)) throw_error(33);
  return immediate.data();
}

const uint8_t* label_line(uint16_t label) {
  // Scans in line order, so the lowest line wins when a label is defined twice. Only a label
  // statement that opens its line is found.
  for (const auto& [number, line] : text().lines) {
    const uint8_t* code = line.data() + stored_line_header(line.data()) + 2;
    if (code[0] == kCodeExtendedStmt && code[1] == kStmtLabel && code[2] == kCodeHeadEnd && code[3] == kCodeLabelRef &&
        load_be16(code + 4) == label)
      return line.data();
  }
  return nullptr;
}

uint16_t program_binding(uint16_t name_index) {
  if (name_index == 0 || name_index > name_count()) return 0;
  // The keep mark shares the field with the variable number and is masked off here.
  return load_le16(main_image() + kBindingsAt + 4 * (name_index - 1u)) & ~kNameKeepMark;
}

void set_program_binding(uint16_t name_index, uint16_t number) {
  if (name_index == 0 || name_index > name_count()) return;
  put_le16(main_image() + kBindingsAt + 4 * (name_index - 1u), number);
}

// The index is not checked: it must lie between 1 and name_count(). The name has no terminating
// zero, so its length must be used.
const uint8_t* program_variable_name(uint16_t name_index, uint32_t* length) {
  const uint8_t* image = main_image();
  const uint16_t at = load_le16(image + kBindingsAt + 4 * (name_index - 1u) + 2);
  *length = image[kNamesAt + at];
  return image + kNamesAt + at + 1;
}

void list_program_lines(uint16_t from, uint16_t to) {
  std::vector<std::string> variables;
  for (uint32_t i = 0; i < name_count(); ++i) {
    uint32_t len = 0;
    const uint8_t* text = program_variable_name(static_cast<uint16_t>(i + 1), &len);
    variables.emplace_back(reinterpret_cast<const char*>(text), len);
  }
  auto& lines = text().lines;
  for (auto it = lines.lower_bound(from); it != lines.end() && it->first <= to; ++it) {
    const std::vector<uint8_t>& line = it->second;
    const uint32_t header = stored_line_header(line.data());
    // Rebuilds a compiled record for the lister by replacing the length field with a trailing code
    // length and name tables. The whole program's tables are attached, because stored references
    // number into those.
    std::vector<uint8_t> rec(line.begin() + header, line.end());
    const uint32_t code_length = static_cast<uint32_t>(rec.size());
    rec.push_back(static_cast<uint8_t>(code_length >> 8));
    rec.push_back(static_cast<uint8_t>(code_length));
    append_table(rec, variables);
    append_table(rec, text().labels);
    append_table(rec, {});
    append_table(rec, {});
    ValueCell* cell = push_string(rec.data(), static_cast<uint32_t>(rec.size()));
    ValueCell* listed = list_compiled_line(cell);
    const uint8_t* text = cell_string(*listed);
    if (listed->str_length() > 3) console_write_bytes(text + 3, listed->str_length() - 3u);
    console_write_text("\033LF");
    // Hands back the string and the cell after each line, so a long listing does not pile up
    // values on the stacks.
    g_string_top = cell_string(*listed);
    g_eval_top = listed + 1;
  }
}

uint32_t g_binding_handle = 0;

uint32_t current_program_handle() { return active_handle(); }

void clear_program_bindings(uint32_t handle) {
  uint8_t* image = program_image(handle);
  const uint32_t count = image_u32(image, kHdrVarCount);
  // Clears only the variable number; the name offset beside it must survive, as stored lines still
  // refer to the name.
  for (uint32_t i = 0; i < count; ++i) put_le16(image + kBindingsAt + 4 * i, 0);
}

std::vector<uint16_t> save_program_bindings(uint32_t handle) {
  uint8_t* image = program_image(handle);
  const uint32_t count = image_u32(image, kHdrVarCount);
  std::vector<uint16_t> saved(count);
  // Copies the raw field, keep mark included, so that a restore brings the mark back too.
  for (uint32_t i = 0; i < count; ++i) saved[i] = load_le16(image + kBindingsAt + 4 * i);
  return saved;
}

void restore_program_bindings(uint32_t handle, const std::vector<uint16_t>& saved) {
  uint8_t* image = program_image(handle);
  const uint32_t count = image_u32(image, kHdrVarCount);
  // Names added since the save have no saved value and become unbound. With 3 saved and 5 names
  // now, the last two get 0.
  for (uint32_t i = 0; i < count; ++i) put_le16(image + kBindingsAt + 4 * i, i < saved.size() ? saved[i] : 0);
}

PublicProgramSlot* hold_program_in_memory(const std::string& name, const std::vector<std::string>& lines) {
  ensure_interpreter_memory();
  PublicProgramSlot* slot = nullptr;
  if (const int err = allocate_public_slot(kSlotBytes, &slot)) throw_error(err);
  slot->kind = 2;
  slot->name_length = static_cast<uint8_t>(name.size() < 64 ? name.size() : 64);
  std::memcpy(slot->name, name.data(), slot->name_length);
  lay_out_name_areas(slot->buffer);
  const uint32_t saved = g_binding_handle;
  // Points the shared routines at the new slot, so the names of the lines below are entered in its
  // image and not in the running program's.
  g_binding_handle = slot_handle(slot);
  // Drops any text still filed under this handle before the new lines are stored.
  s_programs[g_binding_handle] = ProgramText{};
  for (const std::string& line : lines) {
    // A source line is its number, a blank and the statement: "10 PRINT X" gives 10 and "PRINT X".
    const size_t blank = line.find(' ');
    const uint16_t number = static_cast<uint16_t>(std::stoul(line.substr(0, blank)));
    const std::vector<uint8_t> record = compile_line_text(number, line.substr(blank + 1));
    store_program_line(record.data(), static_cast<uint32_t>(record.size()));
  }
  g_binding_handle = saved;
  return slot;
}

void bind_program_name(const uint8_t* name, uint32_t length, uint16_t number) {
  // Appends the name if the active program lacks it; program_name_index below only looks it up.
  const uint16_t index = intern_program_name(std::string(reinterpret_cast<const char*>(name), length));
  if (index == 0) throw_error(33);
  set_program_binding(index, number);
}

uint16_t program_name_index(const uint8_t* name, uint32_t length) {
  const uint32_t count = name_count();
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t len = 0;
    const uint8_t* text = program_variable_name(static_cast<uint16_t>(i + 1), &len);
    if (len == length && std::memcmp(text, name, len) == 0) return static_cast<uint16_t>(i + 1);
  }
  return 0;
}
