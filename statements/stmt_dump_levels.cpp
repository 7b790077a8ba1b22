// The DUMP sections written for each CALL level: the heading, the active
// programs, the variables with their values, the control-stack frames, the
// user functions and the RETRY point; and the common globals, which share
// the value layouts.
//
// Writing into an array target assigns elements, which may move any heap
// block: no block address is held across a dump_put; values are copied out
// first, or the block is looked up again by its variable number. Every count
// read from a block is checked against the block and the heap first; a
// failed check ends the report with 103.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/call_frames.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/fig_stack.h"
#include "engine/internal_code.h"
#include "engine/line_lookup.h"
#include "engine/main_loop.h"
#include "engine/program_areas.h"
#include "engine/program_image.h"
#include "engine/public_slots.h"
#include "engine/top_level.h"
#include "engine/value_stack.h"
#include "engine/variable_heap.h"
#include "functions/record_field_values.h"
#include "functions/system_functions.h"
#include "statements/stmt_dump.h"

namespace {

// A string value is written in pieces of this many bytes, so a 45-byte value takes three lines, at
// positions 1, 21 and 41, and the last one holds 5 bytes.
constexpr uint32_t kPieceBytes = 20;
// The heading puts "PROGRAM = " (10 characters) at column 40, so a name of 30 characters still
// ends within 80 columns. A name of 31 moves to a line of its own.
constexpr uint32_t kLongProgramName = 30;
constexpr uint32_t kLongCallerName = 50;
constexpr uint32_t kLongReferenceLine = 65;
constexpr uint32_t kLongLoopVariable = 21;
const char* const kNoProgramText = "No program currently loaded";
// Built-in arrays 5 to 8 where a program has no name for them.
const char* const kBuiltinNames[4] = {"_ZZIO$[", "_ZZIO[", "_FSM$[", "_TCB$["};
constexpr uint16_t kFirstBuiltinArray = 5;

// Kinds a section shows.
constexpr uint8_t kShowString = 1, kShowNumber = 2, kShowInteger = 4, kShowStrArray = 8, kShowNumArray = 16,
                  kShowIntArray = 32;
// The sum of the six flags above (1 + 2 + 4 + 8 + 16 + 32). A new kind flag has to be added here
// too, or the sections that show everything would skip it.
constexpr uint8_t kShowAll = 63;

// Turns a section code into the kinds dump_variables lets through. A code without a case gives 0,
// which filters out the string, numeric and array kinds in shows_kind.
uint8_t shown_kinds(uint8_t section) {
  switch (section) {
    case kDumpAll:
    case kDumpEnvironment:
    case kDumpVars: return kShowAll;
    case kDumpNumVars: return kShowNumber;
    case kDumpStrVars: return kShowString;
    case kDumpIntVars: return kShowInteger;
    case kDumpArrays: return kShowStrArray | kShowNumArray | kShowIntArray;
    case kDumpNumArrays: return kShowNumArray;
    case kDumpStrArrays: return kShowStrArray;
    case kDumpIntArrays: return kShowIntArray;
    default: return 0;
  }
}

// Does not return, so the code behind a check can use the checked value without a branch of its
// own.
[[noreturn]] void damaged() { dump_fail(kErrUnexpectedOs); }

// The variable's block, with its header checked against the heap; null for
// a variable without one.
const uint8_t* checked_block(uint32_t number) {
  if (number == 0 || number > var_table_highest()) return nullptr;
  const uint32_t slot = var_slot(number);
  if (slot == 0) return nullptr;
  const uint32_t heap = static_cast<uint32_t>(g_heap_end - g_partition_base);
  // The offset is compared with the heap length before the subtraction, because both are unsigned
  // and the difference would wrap. After this test a whole header fits, so block_size can be read.
  if (slot > heap || heap - slot < kBlockHeaderSize) damaged();
  const uint8_t* b = block_at_offset(slot);
  // With a heap of 150 bytes and a block at offset 100, a size above 50 is refused. Callers may
  // therefore read anything inside block_size without looking at the heap end again.
  if (block_size(b) < kBlockHeaderSize || block_size(b) > heap - slot) damaged();
  return b;
}

// A string block's bytes, checked.
std::string string_bytes(const uint8_t* b) {
  if (b == nullptr) return std::string();
  const uint32_t length = block_u32(b, kStrLength);
  // The test against kStrBytes comes first, since otherwise the unsigned subtraction on the right
  // would wrap and let a huge length pass.
  if (block_size(b) < kStrBytes || length > block_size(b) - kStrBytes) damaged();
  return std::string(reinterpret_cast<const char*>(b + kStrBytes), length);
}

// A copy of the array's header data that stays usable when the block moves. Dimensions beyond dims
// keep lower bound 0 and size 1.
struct ArrayShape {
  uint32_t dims = 0;
  int32_t lower[3] = {0, 0, 0};
  uint32_t size[3] = {1, 1, 1};
  uint32_t count = 0;
  bool strings = false;
};

ArrayShape checked_shape(const uint8_t* a) {
  ArrayShape s;
  s.strings = block_kind(a) == kBlockStrArray;
  if (block_size(a) < kArrElements) damaged();
  s.dims = block_u32(a, kArrDims);
  if (s.dims < 1 || s.dims > 3) damaged();
  // Both factors stay within 32 bits, because the loop stops as soon as the product exceeds that.
  // The 64-bit multiplication therefore cannot overflow before it is tested.
  uint64_t product = 1;
  for (uint32_t d = 0; d < s.dims; ++d) {
    // Each dimension takes 8 bytes: the lower bound, then the highest index counted from zero. A
    // lower bound of 1 with a highest index of 9 means size 10, written later as 1:10.
    s.lower[d] = static_cast<int32_t>(block_u32(a, kArrBounds + 8 * d));
    const uint32_t highest = block_u32(a, kArrBounds + 8 * d + 4);
    // The largest 32-bit value would make the size below wrap to 0.
    if (highest >= 0xFFFFFFFFu) damaged();
    s.size[d] = highest + 1;
    product *= s.size[d];
    if (product > 0xFFFFFFFFu) damaged();
  }
  s.count = block_u32(a, kArrCount);
  const uint64_t room = (block_size(a) - kArrElements) / array_element_size(a);
  // The stored count must equal the product of the sizes and the elements must fit in the block.
  // The element loop in dump_array relies on this for its address arithmetic.
  if (product != s.count || s.count > room) damaged();
  return s;
}

// --- a level ----------------------------------------------------------------

struct Level {
  // Equal to the level's index in the vector from collect_levels, so levels[at - 1] is the caller
  // and g_call_frames[number - 1] is the CALL that made the level.
  uint32_t number = 0;
  const uint8_t* frame = nullptr;  // its CallLevelFrame
  uint32_t handle = kNoProgram;
  std::string name;
};

std::string slot_name(const PublicProgramSlot* slot) {
  if (slot == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(slot->name), slot->name_length);
}

// True when the name holds at least one visible ASCII character. An empty name, or one made of
// blanks or zero bytes, counts as no program, and the callers then write a substitute text.
bool names_a_program(const std::string& name) {
  for (const char c : name)
    if (c >= 0x21 && c <= 0x7E) return true;
  return false;
}

// Walks from the outermost level inward along level_child. Level 0 takes its name from
// g_program_name, level i from call frame i - 1. The vector is shorter than depth + 1 when the
// chain of frames ends early.
std::vector<Level> collect_levels(uint32_t depth) {
  std::vector<Level> levels;
  const uint8_t* frame = g_fig_base;
  for (uint32_t i = 0; i <= depth && frame != nullptr; ++i) {
    Level l;
    l.number = i;
    l.frame = frame;
    l.handle = level_program(frame);
    if (i == 0)
      l.name.assign(reinterpret_cast<const char*>(g_program_name), g_program_name_len);
    else if (i - 1 < g_call_frames.size())
      l.name = slot_name(g_call_frames[i - 1].slot);
    levels.push_back(l);
    frame = level_child(frame);
  }
  return levels;
}

// The names and bindings a level's activation sees.
struct LevelNames {
  ProgramNameAreas areas;
  std::vector<uint16_t> bindings;
};

// Reads the program's name tables and picks the bindings that belong to this activation. Without a
// program image the result is empty, so the callers' loops over the names do nothing.
LevelNames level_names(const std::vector<Level>& levels, uint32_t at) {
  LevelNames n;
  const uint8_t* image = program_image(levels[at].handle);
  if (image == nullptr) return n;
  if (!read_name_areas(image, &n.areas)) damaged();
  n.bindings = n.areas.bindings;
  // An outer activation of a program that is active again further in: its
  // bindings are those the later CALL saved.
  for (size_t k = at + 1; k < levels.size(); ++k) {
    if (levels[k].handle != levels[at].handle) continue;
    if (k - 1 < g_call_frames.size() && g_call_frames[k - 1].recursive) {
      const std::vector<uint16_t> saved = saved_bindings_of(g_call_frames[k - 1]);
      // A saved set of another size does not fit the name table, so the current bindings are kept
      // in that case.
      if (saved.size() == n.bindings.size()) n.bindings = saved;
    }
    // The nearest inner activation of the same program decides. Its CALL replaced this level's
    // bindings, while those further in saved the bindings of later activations.
    break;
  }
  // The loops over the names index bindings with the same subscript, so there must be at least one
  // binding for each variable name.
  if (n.bindings.size() < n.areas.variables.size()) damaged();
  return n;
}

// The name of a variable as the level's program knows it; 103 when neither
// the program nor the built-in names give one.
std::string dump_variable_name(const LevelNames& names, uint16_t number) {
  for (size_t i = 0; i < names.areas.variables.size(); ++i)
    if (names.bindings[i] == number) return names.areas.variables[i];
  // Numbers 5 to 8 map to entries 0 to 3, so 6 gives "_ZZIO[". The program's own names were
  // searched first and win over these.
  if (number >= kFirstBuiltinArray && number < kFirstBuiltinArray + 4) return kBuiltinNames[number - kFirstBuiltinArray];
  damaged();
}

void dump_level_heading(const std::vector<Level>& levels, uint32_t at) {
  const Level& l = levels[at];
  dump_line_end();
  dump_text("*** ENVIRONMENT LEVEL = ");
  dump_put_integer(l.number);
  const std::string name = names_a_program(l.name) ? l.name : kNoProgramText;
  if (name.size() <= kLongProgramName) {
    dump_pad(40);
  } else {
    dump_line_end();
    dump_pad(5);
  }
  dump_text("PROGRAM = ");
  dump_text(name);
  dump_line_end();
  // Level 0 has no caller. Returning here also keeps levels[at - 1] below from reading before the
  // start of the vector.
  if (l.number == 0) return;
  const CallFrame* frame = l.number - 1 < g_call_frames.size() ? &g_call_frames[l.number - 1] : nullptr;
  const std::string& caller = levels[at - 1].name;
  if (frame == nullptr || frame->console_mode != 0 || !names_a_program(caller)) {
    dump_text("    Called from console mode");
  } else {
    dump_text("    Called by ");
    dump_text(caller);
    // A caller's name of more than 50 characters pushes the line number to an indented line of its
    // own.
    if (caller.size() > kLongCallerName) {
      dump_line_end();
      dump_pad(11);
    }
    dump_text(" at line number ");
    dump_put_integer(frame->line_number);
  }
  dump_line_end();
}

// --- values ------------------------------------------------------------------

const char kHex[] = "0123456789ABCDEF";

void dump_array(uint16_t number);

// Writes the value behind a name that is already on the current line. The block is looked up by
// number here, since writing that name may have moved it.
void dump_variable_value(uint16_t number) {
  const uint8_t* b = checked_block(number);
  if (b == nullptr) return;
  switch (block_kind(b)) {
    case kBlockNumeric: {
      if (block_size(b) < kNumericBlockSize) damaged();
      // The eight value bytes are copied into a cell before the first write, so the output does
      // not depend on the block staying in place.
      ValueCell v{};
      std::memcpy(v.b, b + kNumValue, 8);
      dump_put_value(v);
      return;
    }
    case kBlockString: {
      const std::string s = string_bytes(b);
      dump_put_string(reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint32_t>(s.size()));
      return;
    }
    case kBlockNumArray:
    case kBlockStrArray: dump_array(number); return;
    default: dump_fail(kErrNotProvided);
  }
}

// Writes the element count, the bounds, and then each element with its subscripts. The shape is
// taken once at the start, and the loop checks that the count still matches when it fetches the
// array again.
void dump_array(uint16_t number) {
  const uint8_t* a = checked_block(number);
  if (a == nullptr) return;
  const ArrayShape s = checked_shape(a);
  dump_text("]");
  dump_pad(40);
  dump_text("Number of elements = ");
  dump_put_integer(s.count);
  dump_line_end();
  dump_text("  Defined dimensions = ");
  for (uint32_t d = 0; d < s.dims; ++d) {
    if (d > 0) dump_text(", ");
    dump_put_integer(s.lower[d]);
    dump_text(":");
    // Widened to 64 bits because a lower bound near the 32-bit limit plus the size would overflow.
    // A lower bound of 0 and size 3 gives 0 + 3 - 1, written as 0:2.
    dump_put_integer(static_cast<int64_t>(s.lower[d]) + s.size[d] - 1);
  }
  dump_line_end();
  uint32_t index[3] = {0, 0, 0};
  for (uint32_t i = 0; i < s.count; ++i) {
    if (dump_interrupted()) return;
    dump_text("  [");
    for (uint32_t d = 0; d < s.dims; ++d) {
      if (d > 0) dump_text(",");
      dump_put_integer(static_cast<int64_t>(s.lower[d]) + index[d]);
    }
    dump_text("]");
    // The array is looked up again for each element: a line stored into an
    // array target may have moved it.
    a = checked_block(number);
    if (a == nullptr || checked_shape(a).count != s.count) damaged();
    if (s.strings) {
      const uint32_t slot = load_le32(a + kArrElements + 4 * i);
      std::string text;
      // An element with offset 0 has no string block and is shown as a string of length 0.
      if (slot != 0) {
        const uint32_t heap = static_cast<uint32_t>(g_heap_end - g_partition_base);
        // Elements have no variable number, so checked_block cannot be used. The same tests on
        // offset and size are made here, and string_bytes then checks the length.
        if (slot > heap || heap - slot < kStrBytes) damaged();
        const uint8_t* e = block_at_offset(slot);
        if (block_size(e) > heap - slot) damaged();
        text = string_bytes(e);
      }
      dump_put_string(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
    } else {
      ValueCell v{};
      std::memcpy(v.b, a + kArrElements + 8 * i, 8);
      dump_put_value(v);
    }
    // Steps the subscripts with the rightmost one running fastest. For sizes 2 and 3 the order is
    // (0,0), (0,1), (0,2), (1,0): the third step resets the last subscript and carries into the
    // one before it.
    for (int d = static_cast<int>(s.dims) - 1; d >= 0; --d) {
      if (++index[d] < s.size[d]) break;
      index[d] = 0;
    }
  }
}

bool shows_kind(uint8_t kinds, const uint8_t* b) {
  switch (block_kind(b)) {
    case kBlockString: return (kinds & kShowString) != 0;
    // Integer and ordinary numeric variables share one block kind, and the flag word at
    // kNumInteger tells them apart. Arrays do the same with kArrInteger.
    case kBlockNumeric: return (kinds & (block_u32(b, kNumInteger) != 0 ? kShowInteger : kShowNumber)) != 0;
    case kBlockStrArray: return (kinds & kShowStrArray) != 0;
    case kBlockNumArray:
      if (block_size(b) < kArrElements) damaged();
      return (kinds & (block_u32(b, kArrInteger) != 0 ? kShowIntArray : kShowNumArray)) != 0;
    // An unknown block kind passes the filter, so that dump_variable_value ends the report with
    // kErrNotProvided instead of leaving the variable out silently.
    default: return true;
  }
}

// The level whose variables hold the number: the nearest outer level whose
// first variable number is not above it.
uint32_t owner_level(const std::vector<Level>& levels, uint32_t at, uint16_t number) {
  // The search starts one level outside the asking one. With first numbers 1, 40 and 90 for levels
  // 0 to 2, number 50 seen from level 2 belongs to level 1, because 40 is the first value not
  // above it.
  for (uint32_t k = at; k-- > 0;)
    if (level_first_number(levels[k].frame) <= number) return k;
  return 0;
}

// Ends the line of a variable that lives in an outer level. The name written is the one the
// owner's program uses, which can differ from the name the inner program has for the same number.
void dump_put_reference(const std::vector<Level>& levels, uint32_t owner, uint16_t number) {
  dump_text(" refers to ");
  dump_text(dump_variable_name(level_names(levels, owner), number));
  if (g_dump_output.column > kLongReferenceLine) {
    dump_line_end();
    dump_text(" ");
  }
  dump_text(" in level ");
  dump_put_integer(levels[owner].number);
  dump_line_end();
}

void dump_variables(const std::vector<Level>& levels, uint32_t at, uint8_t section) {
  const uint8_t kinds = shown_kinds(section);
  const std::string wanted = dump_option_text(kDumpOptName);
  const bool by_name = dump_find_option(kDumpOptName) != nullptr;
  const LevelNames names = level_names(levels, at);
  const bool main_program = levels[at].handle == kMainProgramHandle;
  const uint16_t first_number = level_first_number(levels[at].frame);
  bool first = true;
  // The line end in front of the section is held back until the first variable is shown, so a
  // level without a matching variable writes nothing.
  auto before_first = [&] {
    if (first) dump_line_end();
    first = false;
  };
  for (size_t i = 0; i < names.areas.variables.size(); ++i) {
    if (dump_interrupted()) return;
    const std::string& stored = names.areas.variables[i];
    if (by_name && stored != wanted) continue;
    const uint16_t number = names.bindings[i];
    // Number 0 means the name has no variable bound to it in this activation.
    if (number == 0) continue;
    // The array receiving the report is left out: its contents change with each line stored, so
    // its own dump would be about a moving target.
    if (g_dump_output.target == kDumpToArray && number == g_dump_output.array_variable) continue;
    const uint8_t* b = checked_block(number);
    if (b == nullptr || !shows_kind(kinds, b)) continue;
    before_first();
    std::string shown = stored;
    if (block_kind(b) == kBlockNumArray && shown.size() > 1 && shown.front() == ']' && shown.back() == '$')
      shown.back() = '[';
    dump_text(shown);
    // In a called program, a number below the level's first one was created further out and is
    // shown as a reference without its value. The main program has no outer level to refer to.
    if (!main_program && number < first_number) {
      dump_put_reference(levels, owner_level(levels, at, number), number);
      continue;
    }
    dump_variable_value(number);
  }
}

// --- control stack -----------------------------------------------------------

// The frames of a level, newest first, from the top of the stack.
std::vector<const uint8_t*> level_frames(const uint8_t* level_frame) {
  std::vector<const uint8_t*> mine;
  std::vector<const uint8_t*> pending;
  // Frames are collected until a CALL-level frame turns up. If it is the wanted level's, the
  // collected ones belong to it; otherwise they belong to an inner level and are dropped. The
  // result is empty if the walk does not meet the wanted frame.
  for (const uint8_t* f = g_fig_top; f != nullptr; f = fig_frame_below(f)) {
    if (fig_kind(f) == kFigCallLevel) {
      if (f == level_frame) return pending;
      pending.clear();
      continue;
    }
    pending.push_back(f);
  }
  return mine;
}

// The GOSUB that made a frame: the last GOSUB (or ON ... GOSUB) in the line
// holding the return position, before that position.
void dump_gosub_frame(uint32_t handle, const uint8_t* frame, const LevelNames& names) {
  uint8_t* image = program_image(handle);
  const uint16_t line_number = static_cast<uint16_t>(fig_u32(frame, kGosubLine));
  const uint32_t in_line = fig_u32(frame, kGosubLineInOffset);
  const uint8_t* found = nullptr;
  bool on_form = false;
  if (image != nullptr) {
    // An error stored while the line is looked up leaves found null, and the report goes on with
    // the "Corrupted GOSUB" text.
    DeferredErrors deferred;
    const uint32_t at = find_line_in_program(line_number, image);
    if (deferred.stored() == DeferredErrors::kNone && g_call_failed == 0 && at != 0) {
      const uint8_t* line = image + at;
      const uint32_t length = stored_line_length(line);
      // The scan stops at the return position. An offset of all one bits, or one past the end of
      // the line, means the whole line is scanned.
      const uint32_t limit = in_line == 0xFFFFFFFFu || in_line > length ? length : in_line;
      bool at_start = true;
      // An ON statement's GOSUB is the selector byte behind its expression;
      // the ON may follow a label or a THEN as well as start a statement.
      const uint8_t* on_statement = nullptr;
      for (uint32_t p = stored_line_header(line) + 2; p < limit;) {
        const uint8_t b = line[p];
        if (b == kStmtOn) on_statement = line + p;
        if (b == kCodeStmtSep) on_statement = nullptr;
        if (b == kStmtGosub) {
          // Later matches overwrite earlier ones, so of two GOSUBs in front of the return position
          // the second is reported.
          found = line + p;
          on_form = false;
        } else if (b == kStmtOnGosub && on_statement != nullptr && on_statement != line + p) {
          found = on_statement;
          on_form = true;
        }
        const uint32_t n = opcode_length(line + p, at_start);
        // An opcode of unknown length ends the scan, since the next boundary can't be found.
        // Whatever was found before it still counts.
        if (n == 0) break;
        at_start = b == kCodeStmtSep;
        p += n;
      }
    }
  }
  if (found == nullptr) {
    dump_text("Corrupted GOSUB entry on FIG stack");
    dump_line_end();
    return;
  }
  if (on_form) dump_text("ON ");
  dump_text("GOSUB on line ");
  dump_put_integer(line_number);
  if (!on_form) {
    dump_text(" going to ");
    const uint8_t* operand = found + 1;
    if (*operand == kCodeLabelRef) {
      const uint16_t label = load_be16(operand + 1);
      dump_text("label ");
      // Labels are numbered from 1. A number outside the table leaves the word "label" without a
      // name.
      if (label >= 1 && label <= names.areas.labels.size()) dump_text(names.areas.labels[label - 1]);
    } else if (*operand == kCodeLineRef) {
      dump_text("line ");
      dump_put_integer(load_be16(operand + 1));
    }
  }
  dump_line_end();
}

// Writes the loop and GOSUB frames that belong to one level, newest first. The general sections
// take the three kinds together, the others one kind each.
void dump_stack(const std::vector<Level>& levels, uint32_t at, uint8_t section) {
  const std::vector<const uint8_t*> frames = level_frames(levels[at].frame);
  bool first = true;
  LevelNames names;
  bool names_read = false;
  for (const uint8_t* f : frames) {
    const uint32_t kind = fig_kind(f);
    const bool taken = section == kDumpStackInfo || section == kDumpAll || section == kDumpEnvironment
                           ? (kind == kFigFor || kind == kFigWhile || kind == kFigGosub)
                           : (section == kDumpForLoops && kind == kFigFor) ||
                                 (section == kDumpWhileLoops && kind == kFigWhile) ||
                                 (section == kDumpGosubs && kind == kFigGosub);
    if (!taken) continue;
    if (first) dump_line_end();
    first = false;
    // The names are read when the first taken frame appears, and kept for the rest. A level with
    // nothing to show does not touch the program's name tables.
    if (!names_read) {
      names = level_names(levels, at);
      names_read = true;
    }
    // The frame is copied: writing into an array target does not move the
    // stack, but a copy keeps the reads obviously inside the frame.
    std::vector<uint8_t> copy(f, f + fig_frame_size(kind));
    const uint8_t* c = copy.data();
    if (kind == kFigFor) {
      dump_text("FOR/NEXT loop starting at line ");
      dump_put_integer(fig_u32(c, kForLine));
      dump_line_end();
      dump_text("  Variable = ");
      const std::string name = dump_variable_name(names, fig_u16(c, kForVariable));
      dump_text(name);
      ValueCell step{}, limit{};
      std::memcpy(step.b, c + kForStep, 8);
      std::memcpy(limit.b, c + kForLimit, 8);
      // Names shorter than 21 characters leave room for step and limit on the same line. Longer
      // ones move both to a second line with different columns.
      if (name.size() < kLongLoopVariable) {
        dump_pad(35);
        dump_text("Step value = ");
        dump_put_number(step);
        dump_pad(60);
      } else {
        dump_line_end();
        dump_text("  Step value = ");
        dump_put_number(step);
        dump_pad(40);
      }
      dump_text("Limit = ");
      dump_put_number(limit);
      dump_line_end();
    } else if (kind == kFigWhile) {
      dump_text("WHILE/WEND loop starting at line ");
      dump_put_integer(fig_u32(c, kWhileBodyLine));
      dump_line_end();
    } else {
      dump_gosub_frame(levels[at].handle, f, names);
    }
  }
}

// --- user functions ----------------------------------------------------------

struct UserFunction {
  uint32_t line;
  bool long_name;
  std::string name;
  bool is_string;
};

// Gathers functions from two places, the record with one-letter names and the name area with long
// names, and then lists them together in line order.
void dump_user_functions(const std::vector<Level>& levels, uint32_t at, uint8_t section) {
  const uint8_t* image = program_image(levels[at].handle);
  if (image == nullptr) return;
  std::vector<UserFunction> fns;
  const uint32_t used = hdr_u32(image, kHdrUsedSize);
  const uint32_t record = hdr_u32(image, kHdrRecordOffset);
  // A record offset of 0 or one that does not fit in the used size means no one-letter functions.
  // An entry running past the used size, in contrast, ends the report.
  if (record != 0 && record <= used && used - record >= kRecordFixedSize) {
    const uint32_t count = image[record + kRecordCountField];
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t e = record + kRecordFixedSize + i * kRecordEntrySize;
      if (e + kRecordEntrySize > used) damaged();
      const uint8_t code = image[e];
      const bool is_string = (code & 0x80) != 0;
      // The low seven bits select the letter and the top bit marks a string function. Code 0x82
      // gives index 2, "C", then "$", and is listed as FNC$.
      std::string name(1, static_cast<char>('A' + (code & 0x7F) % 26));
      if (is_string) name += '$';
      fns.push_back({load_be16(image + e + 1), false, name, is_string});
    }
  }
  ProgramNameAreas areas;
  if (!read_name_areas(image, &areas)) damaged();
  for (size_t i = 0; i < areas.functions.size() && i < areas.function_lines.size(); ++i) {
    // A name whose line is 0 has no definition to point to.
    if (areas.function_lines[i] == 0) continue;
    const std::string& n = areas.functions[i];
    fns.push_back({areas.function_lines[i], true, n, !n.empty() && n.back() == '$'});
  }
  // Sorted by line; on the same line long names come before one-letter ones. The stable sort keeps
  // the gathered order for the rest.
  std::stable_sort(fns.begin(), fns.end(), [](const UserFunction& a, const UserFunction& b) {
    return a.line != b.line ? a.line < b.line : a.long_name && !b.long_name;
  });
  bool first = true;
  for (const UserFunction& f : fns) {
    if ((section == kDumpNumUserFns && f.is_string) || (section == kDumpStrUserFns && !f.is_string)) continue;
    if (first) dump_line_end();
    first = false;
    dump_text("User defined function FN");
    dump_text(f.name);
    dump_text(" found on line ");
    dump_put_integer(f.line);
    dump_line_end();
  }
}

// --- RETRY -------------------------------------------------------------------

void dump_retry(const std::vector<Level>& levels, uint32_t at) {
  const uint32_t number = levels[at].number;
  uint32_t line = 0, offset = 0;
  uint8_t code = 0;
  // The innermost level's error state is still in the globals. An outer level's state was saved by
  // the CALL that left it: level 0 finds it in g_call_frames[0], the frame that made level 1.
  if (at + 1 == levels.size()) {
    line = g_error_line;
    offset = g_error_offset > 0 ? static_cast<uint32_t>(g_error_offset) : 0;
    code = g_saved_stmt_code;
  } else if (number < g_call_frames.size()) {
    const CallFrame& f = g_call_frames[number];
    line = f.error_line;
    offset = f.error_offset > 0 ? static_cast<uint32_t>(f.error_offset) : 0;
    code = f.saved_stmt_code;
  }
  dump_line_end();
  dump_text("RETRY ");
  if (line == 0) {
    dump_text("not active");
    dump_line_end();
    return;
  }
  dump_text("active");
  dump_line_end();
  dump_text("  Statement:");
  dump_line_end();
  dump_put(nullptr, 0, kDumpOutputEnd);
  const std::string text = show_program_statement(levels[at].handle, static_cast<uint16_t>(line), offset, code);
  dump_text("-->");
  dump_text(text);
  dump_line_end();
}

}  // namespace

uint32_t dump_call_depth() { return g_cur_program == kMainProgramHandle ? 0 : g_call_depth; }

void dump_put_value(const ValueCell& number) {
  dump_text(" = ");
  dump_put_number(number);
  dump_line_end();
}

// Expects the name or subscripts on the current line, adds the length, then writes each piece as
// visible text and hex. A zero length ends after the length line.
void dump_put_string(const uint8_t* bytes, uint32_t length) {
  dump_pad(40);
  dump_text("Length = ");
  dump_put_integer(length);
  dump_line_end();
  for (uint32_t at = 0; at < length; at += kPieceBytes) {
    if (dump_interrupted()) return;
    const uint32_t n = length - at < kPieceBytes ? length - at : kPieceBytes;
    const std::string position = std::to_string(at + 1);
    // The position counts from 1 and is right-aligned in six characters. Longer positions are
    // written in full.
    dump_text(std::string(position.size() < 6 ? 6 - position.size() : 0, ' ') + position);
    dump_text(": \"");
    dump_put(bytes + at, n, kDumpVisible);
    dump_text("\"");
    dump_pad(33);
    std::string hex = "$";
    for (uint32_t i = 0; i < n; ++i) {
      // Hex digits are grouped by four bytes, so a full piece of 20 bytes shows five groups of
      // eight digits.
      if (i > 0 && i % 4 == 0) hex += ' ';
      hex += kHex[bytes[at + i] >> 4];
      hex += kHex[bytes[at + i] & 15];
    }
    hex += '$';
    dump_text(hex);
    dump_line_end();
  }
}

void dump_active_programs(uint32_t depth) {
  const std::vector<Level> levels = collect_levels(depth);
  // At console level with no program loaded the section is left out altogether, heading included.
  if (depth == 0 && !names_a_program(levels.empty() ? std::string() : levels[0].name)) return;
  dump_line_end();
  dump_text("*** ACTIVE PROGRAMS");
  dump_line_end();
  dump_line_end();
  for (size_t i = 0; i < levels.size(); ++i) {
    dump_text("  ");
    dump_text(masked_number_text(make_integer_cell(static_cast<int32_t>(levels[i].number)), "##0"));
    dump_text(" ");
    std::string name = levels[i].name;
    const size_t slash = name.rfind('/');
    // Only the part after the last slash is shown, and the resize below cuts or pads it to 8
    // characters to keep the three columns aligned.
    if (slash != std::string::npos) name = name.substr(slash + 1);
    if (i == 0 && !names_a_program(name)) name = "Console";
    name.resize(8, ' ');
    dump_text(name);
    dump_text(" (");
    const uint8_t* image = program_image(levels[i].handle);
    const int32_t size = image != nullptr ? static_cast<int32_t>(hdr_u32(image, kHdrAllocatedSize)) : 0;
    dump_text(masked_number_text(make_integer_cell(size), "#####0"));
    dump_text(")  ");
    if (i % 3 == 2 || i + 1 == levels.size()) dump_line_end();
  }
  // The total covers the main program and the public slots that hold a buffer, whether or not they
  // are in the CALL chain. A program active at several levels is counted once here, although it
  // appears several times in the list.
  uint64_t total = g_main_program != nullptr ? hdr_u32(g_main_program, kHdrAllocatedSize) : 0;
  for (const PublicProgramSlot* s = g_public_programs_used; s != nullptr; s = s->next_used)
    if (s->buffer != nullptr) total += hdr_u32(s->buffer, kHdrAllocatedSize);
  dump_line_end();
  dump_text("    TOTAL PROGRAM SPACE USED = ");
  dump_put_integer(static_cast<int64_t>(total));
  dump_line_end();
}

void dump_common_globals() {
  dump_line_end();
  dump_text("*** COMMON GLOBAL VARIABLES");
  dump_line_end();
  const bool by_name = dump_find_option(kDumpOptName) != nullptr;
  const std::string wanted = dump_option_text(kDumpOptName);
  bool first = true;
  for (size_t i = 0; i < global_count(); ++i) {
    std::string name, value;
    if (!global_at(i, &name, &value)) break;
    if (by_name && name != wanted) continue;
    if (first) dump_line_end();
    first = false;
    dump_text(name);
    dump_put_string(reinterpret_cast<const uint8_t*>(value.data()), static_cast<uint32_t>(value.size()));
    // With a NAME option the first match ends the search.
    if (by_name) break;
  }
}

// Writes the levels from the innermost outward, running the parts the section asks for under each
// heading. Returns false when the report was interrupted, so the caller can stop as well.
bool dump_levels(uint8_t section, bool level_filter, uint16_t level_value) {
  const uint32_t depth = dump_call_depth();
  const std::vector<Level> levels = collect_levels(depth);
  if (level_value == kDumpCurrentLevel) level_value = static_cast<uint16_t>(levels.size() - 1);
  for (size_t k = levels.size(); k-- > 0;) {
    const Level& l = levels[k];
    if (level_filter && l.number != level_value) continue;
    dump_level_heading(levels, static_cast<uint32_t>(k));
    const bool everything = section == kDumpAll || section == kDumpEnvironment;
    if (everything) dump_active_programs(static_cast<uint32_t>(levels.size() - 1));
    // These tests rely on the numeric order of the section codes. A code inserted between the
    // first and last of a range is taken into that range, which is why kDumpCallStack has to be
    // excluded by name below.
    if (everything || (section >= kDumpVars && section <= kDumpIntArrays)) dump_variables(levels, static_cast<uint32_t>(k), section);
    if (everything || (section >= kDumpStackInfo && section <= kDumpGosubs && section != kDumpCallStack))
      dump_stack(levels, static_cast<uint32_t>(k), section);
    if (everything || (section >= kDumpUserFns && section <= kDumpStrUserFns))
      dump_user_functions(levels, static_cast<uint32_t>(k), section);
    if (everything || section == kDumpRetry) dump_retry(levels, static_cast<uint32_t>(k));
    // The section functions return without a result when interrupted, so the state is asked again
    // here before the next level starts.
    if (dump_interrupted()) return false;
    // The environment section covers one level: the innermost, or the one the filter selected.
    if (section == kDumpEnvironment) break;
  }
  return true;
}
