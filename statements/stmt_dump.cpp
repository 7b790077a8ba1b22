// DUMP (statement slot 120): the target, the option strings, the order of
// the levels and sections, and dump_put, the writer of every report line.
//
// Operands, deepest first: the section code, then the string-array
// reference when the report goes into an array (the channel operand leaves
// it on the stack for this statement), then the option strings.
//
// Option list (`g_dump_output.options`): one entry per option, a code byte
// (DumpOption) followed, for LEVEL, by a 16-bit big-endian level (0xFFFF the
// current level) and, for the others, by a length byte and the text.
#include "statements/stmt_dump.h"

#include <cstring>

#include "channels/channel_layer.h"
#include "channels/file_descriptor.h"
#include "engine/big_endian.h"
#include "engine/console_output.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/top_level.h"
#include "engine/value_stack.h"
#include "engine/variable_heap.h"
#include "engine/variables.h"
#include "functions/record_field_values.h"
#include "startup/device_table.h"
#include "statements/statement_table.h"

// Writes a DUMP report to a device, a disk file or a string array. stmt_dump reads the operands,
// opens the target, parses the options and then runs the level sections followed by the
// process-wide ones. Report text passes through dump_put into `collected`, which goes out as
// channel records or array elements. That state is shared through g_dump_output, so it is reset
// before the target is opened, and the target must be open before the first text is added. A
// failure that cannot continue throws DumpEnded, which stmt_dump catches to close the target and
// finish the statement normally.
DumpOutput g_dump_output;

const char* const kDumpSectionNames[kDumpSectionCount] = {
    "ALL",          "ENVIRONMENT",  "STACKINFO",    "CALLSTACK",      "FORLOOPS",       "WHILELOOPS",
    "GOSUBS",       "VARS",         "NUM VARS",     "STR VARS",       "INT VARS",       "ARRAYS",
    "NUM ARRAYS",   "STR ARRAYS",   "INT ARRAYS",   "USER FNS",       "NUM USER FNS",   "STR USER FNS",
    "ADDR PROGRAMS", "GHOSTS",      "WINDOWS",      "CHANNELS",       "FILES",          "PRINTERS",
    "TERMINALS",    "IPLINFO",      "IPLFILE",      "IPLCONFIG",      "IPLPRMS",        "IPLDEVS",
    "SYSTEM",       "SYSCOMMON",    "GLOBAL VARS",  "RETRY",          "FORMATS",        "ACTIVE PROGRAMS",
    "ESCAPE WHEN",  "HELP",         "VERSION",
};

namespace {

// Upper limit for the amount of device text gathered before a write; see piece_size.
constexpr uint32_t kPieceMax = 2000;
constexpr uint32_t kArrayGrowth = 100;
constexpr uint32_t kFreshArrayHighest = 1000;
constexpr uint32_t kArrayElementLimit = 65000;
constexpr uint32_t kPollEveryLines = 64;
// Exactly three bytes with no terminating zero, so `sizeof kLineEnd` is the length to append.
const char kLineEnd[3] = {'\033', 'L', 'F'};

// The options each section takes (bits by DumpOption).
constexpr uint8_t bit(DumpOption o) { return static_cast<uint8_t>(1u << o); }
constexpr uint8_t kNameLevel = bit(kDumpOptName) | bit(kDumpOptLevel);
constexpr uint8_t kLevel = bit(kDumpOptLevel);
constexpr uint8_t kName = bit(kDumpOptName);
constexpr uint8_t kDevOptions = bit(kDumpOptLocks) | bit(kDumpOptOptions) | bit(kDumpOptStats);
// Indexed by section code, so the order must match DumpSection. A zero entry means the section
// takes no options, which parse_option_string reports as a syntax error rather than a parameter
// error.
constexpr uint8_t kSectionOptions[kDumpSectionCount] = {
    0,     kLevel, kLevel, 0,     kLevel, kLevel, kLevel, kNameLevel, kNameLevel, kNameLevel,
    kNameLevel, kNameLevel, kNameLevel, kNameLevel, kNameLevel, kLevel, kLevel, kLevel, 0, bit(kDumpOptTask),
    kName, 0,      0,      0,     0,      0,      0,      0,          0,          kDevOptions,
    0,     0,      kName,  kLevel, kName, 0,      0,      0,          0,
};

struct OptionWord {
  const char* word;
  DumpOption code;
};
// The words are 4 to 7 characters long, and parse_option_string looks up only words of that
// length. A shorter or longer word added here needs that check widened too.
constexpr OptionWord kOptionWords[] = {
    {"NAME", kDumpOptName},   {"TASK", kDumpOptTask},   {"OPTIONS", kDumpOptOptions},
    {"LEVEL", kDumpOptLevel}, {"LOCKS", kDumpOptLocks}, {"STATS", kDumpOptStats},
};

// Relies on the enum order: codes 0 to 17 are the level sections, and RETRY (33) is the one
// outside that range.
bool visits_levels(uint8_t section) { return section <= kDumpStrUserFns || section == kDumpRetry; }

// --- writing ---------------------------------------------------------------

uint32_t record_room() {
  // A record in the I/O buffer is the key, a 2-byte length, then the text, with one more byte kept
  // free. A 1024-byte buffer with a 10-byte key leaves 1011 bytes. The comparison comes first
  // because the unsigned subtraction would wrap for a small buffer.
  const uint32_t key = g_cur_channel.key_length;
  return g_io_buffer_size > key + 3 ? g_io_buffer_size - key - 3 : 0;
}

uint32_t piece_size() {
  // Device text is written once it reaches this size: 2000 bytes for buffers above 2000, otherwise
  // three quarters of the buffer, so 1024 gives 768.
  const uint32_t size = g_io_buffer_size;
  return size > kPieceMax ? kPieceMax : size - size / 4;
}

void write_collected();

// dump_put ignores text while g_escape_pending is set, so the flag is cleared around the two calls
// that finish the line and flush it, then set again for the rest of the report to stop on.
void end_line_after_interrupt() {
  // The terminal still gets its line end; the interrupt stays pending.
  g_escape_pending = 0;
  dump_put(nullptr, 0, kDumpLineEnd);
  dump_put(nullptr, 0, kDumpOutputEnd);
  g_escape_pending = 1;
  mark_statement_end_attention();
}

// Sends `collected` to the current channel, split into records of at most record_room() bytes:
// with room for 1011, 2500 bytes become 1011, 1011 and 478. The loop tests at its end, so empty
// text still produces one record, which is how a blank line reaches an indexed or serial file.
void write_collected() {
  DumpOutput& o = g_dump_output;
  const uint32_t room = record_room();
  if (room == 0) dump_fail(kErrRecordTooLarge);
  const uint32_t key = g_cur_channel.key_length;
  uint8_t* record = g_io_buffer + key + 2;
  // Remembered so that only an interrupt arriving during these writes triggers the extra line end
  // below.
  const bool interrupt_before = g_escape_pending != 0;
  size_t at = 0;
  do {
    const uint32_t n = static_cast<uint32_t>(o.collected.size() - at < room ? o.collected.size() - at : room);
    if (o.target == kDumpToIndexed) {
      // Blanks fill the record area up to the record length, capped at the room, so that short
      // text is not followed by bytes left from an earlier record. The stored length still counts
      // only the text.
      const uint32_t blanks = g_cur_channel.record_length < room ? g_cur_channel.record_length : room;
      std::memset(record, ' ', blanks);
    }
    std::memcpy(record, o.collected.data() + at, n);
    put_le16(g_io_buffer + key, static_cast<uint16_t>(n));
    g_io_op = kOpWrite;
    g_io_status = 0;
    issue_channel_request();
    if (g_io_status & kStatusFailed) {
      // Cleared before the error is raised, so the failed text is not kept for a later write.
      o.collected.clear();
      dump_fail(status_to_error(g_io_status));
    }
    at += n;
  } while (at < o.collected.size());
  o.collected.clear();
  if (!interrupt_before && g_escape_pending != 0 && o.target == kDumpToDevice) end_line_after_interrupt();
}

// Adds 100 elements at the end of the target array once its last element is used. The block is
// checked again first: it must still be a one-dimensional string array whose count equals
// `capacity`, and it may not grow past 65000 elements.
void grow_array_target() {
  DumpOutput& o = g_dump_output;
  const uint16_t number = o.array_variable;
  uint8_t* a = variable_block(number);
  if (a == nullptr || block_kind(a) != kBlockStrArray || block_u32(a, kArrDims) != 1) dump_fail(kErrSubscript);
  const uint32_t count = block_u32(a, kArrCount);
  if (count != o.capacity || count + kArrayGrowth > kArrayElementLimit) dump_fail(kErrSubscript);
  if (block_u32(a, kArrSpare) < kArrayGrowth) {
    // The element count grows by 100 at a time; the storage underneath by
    // half again, so that a long report does not copy its array each time.
    uint32_t slots = count + (count / 2 > kArrayGrowth ? count / 2 : kArrayGrowth);
    if (slots > kArrayElementLimit) slots = kArrayElementLimit;
    g_valloc_op = kHeapResize;
    g_valloc_type = kBlockStrArray;
    g_valloc_var = number;
    g_valloc_size = slots * 4;
    if (!heap_request()) throw DumpEnded{};
  }
  g_valloc_op = kHeapInsertElements;
  g_valloc_type = kBlockStrArray;
  g_valloc_var = number;
  g_valloc_element = o.next_element;
  g_valloc_size = kArrayGrowth;
  if (!heap_request()) throw DumpEnded{};
  // The block is looked up again after the heap requests instead of using the earlier pointer. The
  // upper bound must follow the new count: 1001 elements become 1101, so the bound is 1100.
  a = variable_block(number);
  set_block_u32(a, kArrBounds + 4, count + kArrayGrowth - 1);
  o.capacity += kArrayGrowth;
}

void store_array_line() {
  DumpOutput& o = g_dump_output;
  if (o.next_element == o.capacity) grow_array_target();
  // The line is moved out and `collected` cleared explicitly, since a moved-from string has no
  // guaranteed content and the next line must start empty.
  const std::string line = std::move(o.collected);
  o.collected.clear();
  if (!assign_string_element(o.array_variable, o.next_element, reinterpret_cast<const uint8_t*>(line.data()),
                             static_cast<uint32_t>(line.size())))
    throw DumpEnded{};
  // Advanced only after the element is stored, so trim_array_target can use it as the number of
  // elements to keep.
  ++o.next_element;
}

// Appends text to the current line. For channel targets, text that would no longer fit in one
// record pushes out what is already collected: with room for 1011, 1000 collected bytes are
// written before 20 more are added. A single piece larger than the room is split by
// write_collected. Arrays skip this, as a line stays whole until its end.
void add_piece(const uint8_t* text, uint32_t n, bool visible) {
  DumpOutput& o = g_dump_output;
  if (o.target != kDumpToArray) {
    const uint32_t room = record_room();
    if (o.collected.size() + n > room && !o.collected.empty()) write_collected();
  }
  // Taken after the possible write above, so the replacement loop covers just the new bytes.
  const size_t at = o.collected.size();
  o.collected.append(reinterpret_cast<const char*>(text), n);
  if (visible)
    for (size_t i = at; i < o.collected.size(); ++i) {
      const uint8_t c = static_cast<uint8_t>(o.collected[i]);
      if (c < 32 || c > 126) o.collected[i] = '.';
    }
  o.column += n;
  if (o.target == kDumpToDevice && o.collected.size() >= piece_size()) write_collected();
}

// Closes a line according to the target. Device lines are batched with the line-end mnemonic
// between them, a text file gets the mnemonic and a write, an array gets an element, and indexed
// and serial files get a record without the mnemonic.
void end_line() {
  DumpOutput& o = g_dump_output;
  switch (o.target) {
    case kDumpToDevice:
      o.collected.append(kLineEnd, sizeof kLineEnd);
      if (o.collected.size() >= piece_size()) write_collected();
      break;
    case kDumpToText:
      o.collected.append(kLineEnd, sizeof kLineEnd);
      write_collected();
      break;
    case kDumpToArray: store_array_line(); break;
    default: write_collected(); break;
  }
  // The result is not needed here: an interrupt found by the poll leaves g_escape_pending set, and
  // dump_put then drops further text.
  if (++o.lines % kPollEveryLines == 0) dump_interrupted();
}

// Flushes what remains. Array lines were already stored by end_line, and a device with nothing
// collected needs no write. A text file gets one more line end, and indexed and serial files get a
// final record even if it is empty.
void end_output() {
  DumpOutput& o = g_dump_output;
  if (o.target == kDumpToArray) return;
  if (o.target == kDumpToText) o.collected.append(kLineEnd, sizeof kLineEnd);
  if (o.target == kDumpToDevice && o.collected.empty()) return;
  write_collected();
}

}  // namespace

[[noreturn]] void dump_fail(int32_t n) {
  raise_error(n);
  throw DumpEnded{};
}

bool dump_interrupted() {
  // An interrupt that was already pending returns at once, without a second line end on the
  // terminal.
  if (g_escape_pending != 0) return true;
  pump_messages();
  if (g_escape_pending == 0) return false;
  // The terminal gets what was collected and a line end, as when the
  // interrupt comes during a write.
  if (g_dump_output.target == kDumpToDevice) end_line_after_interrupt();
  return true;
}

uint32_t dump_put(const void* text, uint32_t n, int mode) {
  DumpOutput& o = g_dump_output;
  const uint8_t* bytes = static_cast<const uint8_t*>(text);
  // The text is dropped, but line ends still reset the column, so callers that lay out by it do
  // not carry on from an old line.
  if (g_escape_pending != 0) {
    if (mode == kDumpLineEnd || mode == kDumpOutputEnd) o.column = 0;
    return o.column;
  }
  switch (mode) {
    case kDumpCopy: add_piece(bytes, n, false); break;
    case kDumpVisible: add_piece(bytes, n, true); break;
    case kDumpCopyZ: add_piece(bytes, static_cast<uint32_t>(std::strlen(static_cast<const char*>(text))), false); break;
    case kDumpPad: {
      // Columns count from 1 here: at column count 4, a pad to 11 adds 6 blanks and the next text
      // starts in column 11. A pad to 5 adds none, and a pad to 4 fails. Testing n for zero first
      // keeps n - 1 from wrapping.
      if (n == 0 || o.column > n - 1) dump_fail(kErrUnexpectedOs);
      const std::string blanks(n - 1 - o.column, ' ');
      add_piece(reinterpret_cast<const uint8_t*>(blanks.data()), static_cast<uint32_t>(blanks.size()), false);
      break;
    }
    case kDumpLineEnd:
      end_line();
      o.column = 0;
      break;
    case kDumpOutputEnd:
      end_output();
      o.column = 0;
      break;
    default: break;
  }
  return o.column;
}

void dump_put_number(const ValueCell& number) { dump_text(number_text(number)); }

void dump_put_integer(int64_t n) { dump_text(std::to_string(n)); }

void dump_put_on_off(bool flag) { dump_text(flag ? "On" : "Off"); }

void dump_put_yes_no(bool flag) { dump_text(flag ? "Yes" : "No"); }

// Steps from entry to entry by size: 3 bytes for LEVEL, otherwise 2 plus the length, so NAME with
// "AB" takes 4. The result points at the level's high byte or at the length byte, and is valid
// only until the list changes. If an option was given twice, the first entry is found.
const uint8_t* dump_find_option(uint8_t code) {
  const std::vector<uint8_t>& list = g_dump_output.options;
  for (size_t at = 0; at < list.size();) {
    if (list[at] == code) return list.data() + at + 1;
    at += list[at] == kDumpOptLevel ? 3 : 2u + (at + 1 < list.size() ? list[at + 1] : 0);
  }
  return nullptr;
}

std::string dump_option_text(uint8_t code) {
  // LEVEL is excluded because its entry has no length byte; its two binary bytes would be misread
  // as a length and text.
  const uint8_t* p = code == kDumpOptLevel ? nullptr : dump_find_option(code);
  return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p + 1), p[0]);
}

bool dump_option_yes(uint8_t code) {
  const std::string v = dump_option_text(code);
  return !v.empty() && v[0] == 'Y';
}

namespace {

// --- options ---------------------------------------------------------------

void add_text_option(DumpOption code, const std::string& value) {
  // The length is stored in one byte, so a value may not exceed 255 bytes. take_option_value
  // checks this before calling.
  std::vector<uint8_t>& list = g_dump_output.options;
  list.push_back(code);
  list.push_back(static_cast<uint8_t>(value.size()));
  list.insert(list.end(), value.begin(), value.end());
}

void remove_level_option() {
  std::vector<uint8_t>& list = g_dump_output.options;
  if (const uint8_t* p = dump_find_option(kDumpOptLevel)) {
    // The found pointer lies behind the code byte, so one step back gives the start of the 3-byte
    // entry.
    const auto at = list.begin() + (p - 1 - list.data());
    list.erase(at, at + 3);
  }
}

void add_level_option(uint16_t level) {
  // Removing the old entry first keeps at most one LEVEL in the list, so the last LEVEL given
  // wins, unlike the text options, where the first is found.
  remove_level_option();
  std::vector<uint8_t>& list = g_dump_output.options;
  list.push_back(kDumpOptLevel);
  list.push_back(static_cast<uint8_t>(level >> 8));
  list.push_back(static_cast<uint8_t>(level & 0xFF));
}

bool ends_with_brackets(const std::string& v) { return v.size() >= 2 && v.compare(v.size() - 2, 2, "[]") == 0; }

// Checks and normalizes a value before storing it. The rules for NAME depend on the section, and
// the length limits also keep the value within the one-byte length.
void take_option_value(uint8_t section, DumpOption code, std::string value) {
  switch (code) {
    case kDumpOptName:
      if (section == kDumpWindows) {
        if (value.size() > 8) dump_fail(kErrParameter);
        // The main window is stored as "0", then padded to the 8 characters used for window names,
        // giving "0" and seven blanks.
        if (value == "MAIN") value = "0";
        value.resize(8, ' ');
      } else if (section == kDumpGlobalVars) {
        if (value.size() > 32) dump_fail(kErrParameter);
      } else if (section == kDumpFormats) {
        if (value.size() < 4 || value.size() > 9 || (value[0] != '#' && value[0] != '%')) dump_fail(kErrParameter);
      } else {
        // Only the closing bracket is dropped: "A$[]" is stored as "A$[", which still marks the
        // name as an array. The limit of 35 applies to the shortened name.
        if (ends_with_brackets(value)) value.pop_back();
        if (value.size() > 35) dump_fail(kErrParameter);
      }
      add_text_option(code, value);
      return;
    case kDumpOptLevel: {
      // ALL means no level filter, so an earlier LEVEL is removed and nothing is stored.
      if (value == "ALL") {
        remove_level_option();
        return;
      }
      if (value == "TOP") {
        add_level_option(kDumpCurrentLevel);
        return;
      }
      // At most two digits are accepted, so levels run from 0 to 99. An empty value passes through
      // the loop untouched and selects level 0.
      if (value.size() > 2) dump_fail(kErrVariableUsage);
      uint16_t level = 0;
      for (const char c : value) {
        if (c < '0' || c > '9') dump_fail(kErrVariableUsage);
        level = static_cast<uint16_t>(level * 10 + (c - '0'));
      }
      add_level_option(level);
      return;
    }
    default:
      if (value.size() > 255) dump_fail(kErrParameter);
      add_text_option(code, value);
      return;
  }
}

// Splits one operand into WORD=value pieces. In "SEP=;NAME=A$;LEVEL=2" the separator becomes ';'
// and the pieces are "NAME=A$" and "LEVEL=2". The separator starts as '|' again for the next
// operand. A separator at the very end is accepted, but an empty piece before another one fails
// for lack of an equals sign.
void parse_option_string(uint8_t section, const std::string& text) {
  char separator = '|';
  size_t at = 0;
  while (at < text.size()) {
    // More than five characters must remain, so that an option follows the separator definition
    // directly.
    if (text.size() - at > 5 && text.compare(at, 4, "SEP=") == 0) {
      separator = text[at + 4];
      at += 5;
    }
    const size_t end_of_piece = text.find(separator, at);
    const size_t piece_end = end_of_piece == std::string::npos ? text.size() : end_of_piece;
    const size_t equals = text.find('=', at);
    // An equals sign found at or beyond the piece end belongs to a later piece, so this piece has
    // none.
    if (equals == std::string::npos || equals >= piece_end) dump_fail(kErrParameter);
    const std::string word = text.substr(at, equals - at);
    const OptionWord* found = nullptr;
    if (word.size() >= 4 && word.size() <= 7)
      for (const OptionWord& w : kOptionWords)
        if (word == w.word) found = &w;
    if (found == nullptr) dump_fail(kErrParameter);
    if (kSectionOptions[section] == 0) dump_fail(kErrSyntax);
    if ((kSectionOptions[section] & bit(found->code)) == 0) dump_fail(kErrParameter);
    take_option_value(section, found->code, text.substr(equals + 1, piece_end - equals - 1));
    at = end_of_piece == std::string::npos ? text.size() : end_of_piece + 1;
  }
}

void dump_parse_options(uint8_t section, const ValueCell* first, const ValueCell* top) {
  g_dump_output.options.clear();
  // The stack grows downward, so the operands run from `first` down to `top`, and `first` below
  // `top` means there are none. RETRY then defaults to the current level; an empty option string
  // counts as an operand and leaves RETRY unfiltered.
  if (first < top) {
    if (section == kDumpRetry) add_level_option(kDumpCurrentLevel);
    return;
  }
  // The operand types are checked in a separate pass, so a non-string operand is rejected before
  // any option is parsed.
  for (const ValueCell* c = first; c >= top; --c)
    if (!c->is_string()) dump_fail(kErrVariableUsage);
  for (const ValueCell* c = first; c >= top; --c) {
    if (c->str_length() == 0) continue;
    parse_option_string(section, std::string(reinterpret_cast<const char*>(cell_string(*c)), c->str_length()));
  }
}

// --- targets ---------------------------------------------------------------

void open_array_target(const ValueCell& ref) {
  DumpOutput& o = g_dump_output;
  if ((ref.ref_flags() & kRefString) == 0 || ref.var_number() == 0) dump_fail(kErrVariableUsage);
  const uint16_t number = ref.var_number();
  const uint8_t* a = variable_block(number);
  // A one-dimensional string array with at least 3 elements is kept and the report is appended
  // after its last element. Since next_element equals capacity, the first line makes it grow.
  // Otherwise an unset variable, a string or another string array is dimensioned afresh with 1001
  // elements, 0 to 1000.
  if (a != nullptr && block_kind(a) == kBlockStrArray && block_u32(a, kArrDims) == 1 && block_u32(a, kArrCount) >= 3) {
    o.next_element = o.capacity = block_u32(a, kArrCount);
  } else {
    if (a != nullptr && block_kind(a) != kBlockStrArray && block_kind(a) != kBlockString) dump_fail(kErrVariableUsage);
    const int32_t lower[3] = {0, 0, 0};
    const uint32_t highest[3] = {kFreshArrayHighest, 0, 0};
    if (!dimension_array(number, true, 1, lower, highest, false)) throw DumpEnded{};
    o.next_element = 0;
    o.capacity = kFreshArrayHighest + 1;
  }
  o.array_variable = number;
  o.array_flags = ref.ref_flags();
  // Set last, so that after a failure above, cleanup in stmt_dump does not treat the variable as
  // an array to trim.
  o.target = kDumpToArray;
}

// Loads the channel (`loaded` set once its block is current, so that it goes
// back to the table on every way out) and sets the target kind.
void open_channel_target(uint8_t section, bool* loaded) {
  DumpOutput& o = g_dump_output;
  if (g_channel_number == kConsoleChannel) g_trace_on = 1;
  if (const int32_t error = channel_table_op(1)) dump_fail(error);
  *loaded = true;
  // HELP keeps the device target even on a disk file. Other sections choose by file type, while
  // channels that are not on disk stay device targets.
  if (section == kDumpHelp) return;
  const FileDescriptor* f = g_cur_channel.fdt;
  if (f == nullptr || f->device_class != kClassDisk) return;
  switch (g_cur_channel.file_type) {
    case kTypeIndexed: o.target = kDumpToIndexed; break;
    case kTypeSerial: o.target = kDumpToSerial; break;
    case kTypeText: o.target = kDumpToText; break;
    default: dump_fail(kErrParameter);
  }
}

// Cuts the unused elements off the end. A fresh array of 1001 that received 40 lines loses 961
// elements from element 40 on, and its upper bound becomes 39. With no line stored the array is
// left at its full size.
void trim_array_target() {
  DumpOutput& o = g_dump_output;
  uint8_t* a = variable_block(o.array_variable);
  if (a == nullptr || block_kind(a) != kBlockStrArray || block_u32(a, kArrDims) != 1) return;
  const uint32_t count = block_u32(a, kArrCount);
  if (o.next_element >= count || o.next_element == 0) return;
  g_valloc_op = kHeapDeleteElements;
  g_valloc_type = kBlockStrArray;
  g_valloc_var = o.array_variable;
  g_valloc_element = o.next_element;
  g_valloc_size = count - o.next_element;
  if (!heap_request()) return;
  a = variable_block(o.array_variable);
  set_block_u32(a, kArrBounds + 4, o.next_element - 1);
}

// --- the report ------------------------------------------------------------

void write_after_levels(uint8_t section, const ValueCell* pattern) {
  // Sections that dump_levels has already written in full fall to the default. ALL, ENVIRONMENT
  // and VARS have a part in both places.
  switch (section) {
    case kDumpAll:
      dump_escape_when();
      dump_common_globals();
      dump_formats();
      dump_system_variables(false);
      dump_addr_programs();
      dump_windows();
      dump_channels(kDumpChannels);
      dump_ipl(kDumpIplInfo);
      break;
    case kDumpEnvironment:
      dump_escape_when();
      dump_common_globals();
      dump_formats();
      break;
    case kDumpVars:
    case kDumpGlobalVars: dump_common_globals(); break;
    case kDumpAddrPrograms: dump_addr_programs(); break;
    case kDumpGhosts: dump_ghosts(); break;
    case kDumpWindows: dump_windows(); break;
    case kDumpChannels:
    case kDumpFiles:
    case kDumpPrinters:
    case kDumpTerminals: dump_channels(section); break;
    case kDumpIplInfo:
    case kDumpIplFile:
    case kDumpIplConfig:
    case kDumpIplPrms:
    case kDumpIplDevs: dump_ipl(section); break;
    case kDumpSystem:
    case kDumpSysCommon: dump_system_variables(section == kDumpSysCommon); break;
    case kDumpFormats: dump_formats(); break;
    case kDumpActivePrograms: dump_active_programs(dump_call_depth()); break;
    case kDumpEscapeWhen: dump_escape_when(); break;
    case kDumpHelp:
      // A copy: lines stored into an array target may move the string area.
      if (pattern != nullptr && pattern->is_string() && pattern->str_length() > 0)
        dump_help(std::string(reinterpret_cast<const char*>(cell_string(*pattern)), pattern->str_length()));
      else
        dump_help(std::string());
      break;
    case kDumpVersion: dump_version(); break;
    default: break;
  }
}

void write_report(uint8_t section, const ValueCell* pattern) {
  bool filter = false;
  uint16_t level = 0;
  if (const uint8_t* p = dump_find_option(kDumpOptLevel)) {
    filter = true;
    level = load_be16(p);
  }
  // An interrupted level visit skips the remaining sections and the closing line.
  if (visits_levels(section) && !dump_levels(section, filter, level)) return;
  write_after_levels(section, pattern);
  if (g_escape_pending != 0) return;
  dump_line_end();
  dump_text("*** END OF DUMP");
  dump_line_end();
  // Device text is batched, so without this call the last lines would stay in `collected` and be
  // discarded by the cleanup.
  dump_put(nullptr, 0, kDumpOutputEnd);
}

}  // namespace

ValueCell* stmt_dump(ValueCell* top) {
  // Saved at the start as the position the stack returns to, which drops the operands at the end.
  ValueCell* const result = g_eval_base;
  const ValueCell* section_cell = g_eval_base - 1;
  // Checked before any state is changed, so this error needs no cleanup.
  if (section_cell < top || section_cell->kind() != kCellInteger || section_cell->int_value() < 0 ||
      section_cell->int_value() >= static_cast<int32_t>(kDumpSectionCount))
    throw_error(kErrSyntax);
  const uint8_t section = static_cast<uint8_t>(section_cell->int_value());
  const ValueCell* after = section_cell - 1;
  const bool to_array = after >= top && after->kind() == kCellVarRef;
  const uint8_t trace_was_on = g_trace_on;
  bool channel_loaded = false;
  g_dump_output = DumpOutput{};
  // Shared cleanup for the ways out of the try block. An array is trimmed unless a foreign
  // exception is passing through; a loaded channel goes back to its table either way. Trace is
  // turned off again only if it was off before the statement. The output state then returns to an
  // empty device target, ready for other users of dump_put.
  auto finish = [&](bool normal) {
    DumpOutput& o = g_dump_output;
    if (o.target == kDumpToArray) {
      if (normal) trim_array_target();
    } else if (channel_loaded) {
      if (g_channel_number == kConsoleChannel && trace_was_on == 0) {
        g_trace_on = 0;
        g_trace_lines = 0;
      }
      if (g_cur_channel.device != nullptr) channel_table_op(2);
    }
    o.options.clear();
    o.collected.clear();
    o.target = kDumpToDevice;
    o.column = 0;
  };
  try {
    if (to_array) {
      open_array_target(*after);
      --after;
    } else {
      open_channel_target(section, &channel_loaded);
    }
    const ValueCell* pattern = nullptr;
    if (section == kDumpHelp) {
      // For HELP the next operand is the name pattern, not an option string, so the option parser
      // is bypassed.
      pattern = after >= top ? after : nullptr;
      g_dump_output.options.clear();
    } else {
      dump_parse_options(section, after, top);
    }
    write_report(section, pattern);
    finish(true);
  } catch (const DumpEnded&) {
    // The error is already stored at this point, so the statement ends as usual and keeps the
    // lines written so far.
    finish(true);
  } catch (...) {
    finish(false);
    throw;
  }
  g_eval_top = result;
  return result;
}
