// The keyword table: every keyword of the language with the grammar
// terminal it is parsed as and the code byte it compiles to. Stored as one
// byte array of entries {text, terminal (16-bit big-endian), code}, grouped
// by text length and sorted by unsigned bytes within a group, with a
// directory of 19 records {16-bit big-endian offset, count} for lengths 0-18.
#pragma once
#include <cstdint>

// Terminal numbers of the grammar, shared with the parse tables.
enum Terminal : uint16_t {
  T_NONE = 0,
#define X(name) T_##name,
#include "engine/grammar/terminals.def"
#undef X
  T_COUNT
};

constexpr int kMaxKeywordLength = 18;
constexpr int kKeywordDirectoryEntries = 19;

struct KeywordEntry {
  const uint8_t* text;  // points into the table; not terminated
  uint8_t length;
  uint16_t terminal;
  uint8_t code;
};

// The packed table and its directory (built once, constant afterwards).
const uint8_t* keyword_table_bytes();
uint32_t keyword_table_size();
const uint8_t* keyword_directory();  // 19 * 3 bytes

// Iteration over every entry in table order (by length, then by bytes).
int keyword_count();
KeywordEntry keyword_at(int index);

// Bisection within the group of the text's length; true when found.
bool find_keyword(const uint8_t* text, int length, KeywordEntry* out);

// Name of a terminal as the grammar text spells it (for the generator and
// diagnostics).
const char* terminal_name(uint16_t terminal);
