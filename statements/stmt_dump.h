// DUMP: the readable report of the running task. The statement picks one of
// 39 sections, sends the report to the console, a channel or a string array
// and visits the CALL levels; every line of it goes through dump_put, which
// the line editor's key help uses too. The level sections live in
// stmt_dump_levels.cpp, the process-wide ones in stmt_dump_process.cpp.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "engine/value_cell.h"

ValueCell* stmt_dump(ValueCell* top);  // slot 120

enum DumpSection : uint8_t {
  kDumpAll = 0,
  kDumpEnvironment = 1,
  kDumpStackInfo = 2,
  kDumpCallStack = 3,
  kDumpForLoops = 4,
  kDumpWhileLoops = 5,
  kDumpGosubs = 6,
  kDumpVars = 7,
  kDumpNumVars = 8,
  kDumpStrVars = 9,
  kDumpIntVars = 10,
  kDumpArrays = 11,
  kDumpNumArrays = 12,
  kDumpStrArrays = 13,
  kDumpIntArrays = 14,
  kDumpUserFns = 15,
  kDumpNumUserFns = 16,
  kDumpStrUserFns = 17,
  kDumpAddrPrograms = 18,
  kDumpGhosts = 19,
  kDumpWindows = 20,
  kDumpChannels = 21,
  kDumpFiles = 22,
  kDumpPrinters = 23,
  kDumpTerminals = 24,
  kDumpIplInfo = 25,
  kDumpIplFile = 26,
  kDumpIplConfig = 27,
  kDumpIplPrms = 28,
  kDumpIplDevs = 29,
  kDumpSystem = 30,
  kDumpSysCommon = 31,
  kDumpGlobalVars = 32,
  kDumpRetry = 33,
  kDumpFormats = 34,
  kDumpActivePrograms = 35,
  kDumpEscapeWhen = 36,
  kDumpHelp = 37,
  kDumpVersion = 38,
};
constexpr uint32_t kDumpSectionCount = 39;

// The section names as HELP lists them, by section code.
extern const char* const kDumpSectionNames[kDumpSectionCount];

enum DumpOption : uint8_t {
  kDumpOptName = 0,
  kDumpOptTask = 1,
  kDumpOptOptions = 2,
  kDumpOptLevel = 3,
  kDumpOptLocks = 4,
  kDumpOptStats = 5,
};
// LEVEL=TOP: the current level.
constexpr uint16_t kDumpCurrentLevel = 0xFFFF;

enum DumpTarget : uint8_t {
  kDumpToDevice = 0,
  kDumpToIndexed = 1,
  kDumpToSerial = 2,
  kDumpToText = 3,
  kDumpToArray = 4,
};

enum DumpMode : int {
  kDumpCopy = 0,     // n bytes of text
  kDumpPad = 1,      // blanks up to column n (the next text starts there)
  kDumpCopyZ = 2,    // a zero-terminated text
  kDumpVisible = 3,  // n bytes, each outside 32-126 as '.'
  kDumpLineEnd = 4,
  kDumpOutputEnd = 5,
};

// The output state while DUMP or the key help runs. The line being built is
// `collected` (on a device target it holds the lines not yet written, each
// ended by the line-end mnemonic); `column` counts the characters of the
// current line.
struct DumpOutput {
  uint8_t target = kDumpToDevice;
  uint32_t column = 0;
  uint32_t next_element = 0;
  uint32_t capacity = 0;
  uint16_t array_variable = 0;
  uint16_t array_flags = 0;
  std::vector<uint8_t> options;  // the parsed option list
  std::string collected;
  // Line-end count, for polling the console for an interrupt now and then.
  uint32_t lines = 0;
};
extern DumpOutput g_dump_output;

// Appends to the report in one of the six modes (the column is returned for
// the callers that lay out by it). Nothing is added while an interrupt is
// pending; errors are raised (103 for a pad to a column already passed).
uint32_t dump_put(const void* text, uint32_t n, int mode);
inline uint32_t dump_text(const char* text) { return dump_put(text, 0, kDumpCopyZ); }
inline uint32_t dump_text(const std::string& text) {
  return dump_put(text.data(), static_cast<uint32_t>(text.size()), kDumpCopy);
}
inline uint32_t dump_pad(uint32_t column) { return dump_put(nullptr, column, kDumpPad); }
inline uint32_t dump_line_end() { return dump_put(nullptr, 0, kDumpLineEnd); }
// The number as STR( writes it without a mask.
void dump_put_number(const ValueCell& number);
void dump_put_integer(int64_t n);
void dump_put_on_off(bool flag);
void dump_put_yes_no(bool flag);

// The place behind an option's code byte in the list, or null.
const uint8_t* dump_find_option(uint8_t code);
// An option's text value ("" when absent).
std::string dump_option_text(uint8_t code);
// LOCKS, OPTIONS and STATS take effect with a value beginning 'Y'.
bool dump_option_yes(uint8_t code);

// Thrown by a report that cannot go on after a deferred error was stored;
// stmt_dump ends the report there.
struct DumpEnded {};
// Raises n; when deferral stored it, ends the report.
[[noreturn]] void dump_fail(int32_t n);

// True while an interrupt is pending (the console is polled first).
bool dump_interrupted();

// Level sections (stmt_dump_levels.cpp).
// Writes the levels of a section that visits them (0-17 and RETRY), from
// the current one down to 0; false when an interrupt ended the visit.
bool dump_levels(uint8_t section, bool level_filter, uint16_t level_value);
void dump_active_programs(uint32_t depth);
void dump_common_globals();
uint32_t dump_call_depth();
void dump_put_value(const ValueCell& number);
void dump_put_string(const uint8_t* bytes, uint32_t length);

// Process-wide sections (stmt_dump_process.cpp).
void dump_escape_when();
void dump_addr_programs();
void dump_ghosts();
void dump_windows();
void dump_files();
void dump_printers();
void dump_terminals();
void dump_channels(uint8_t section);
void dump_ipl(uint8_t section);
void dump_system_variables(bool common_only);
void dump_formats();
// An empty pattern lists every name.
void dump_help(const std::string& pattern);
void dump_version();
