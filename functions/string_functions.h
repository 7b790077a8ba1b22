// String built-in functions: bytewise logic, character codes, length,
// string building, searching, conversion by flags, Soundex codes and the
// separated-text / fixed-field conversions. Every handler follows the
// expression-table convention: it takes the top cell, consumes its operands,
// leaves the result in the deepest operand's cell and returns that cell.
// String results are built in place of the first string operand, and the
// string-area top ends just past the result.
#pragma once
#include <cstdint>

#include "engine/value_cell.h"

// PRM settings these functions read. The PRM subsystem owns them; weak
// stand-ins keep the functions usable until it links its own.
extern uint8_t g_prm_sep;       // default field separator (0x8A)
extern uint8_t g_prm_cvtstrip;  // CVTSTRIP: CVT( classifies bytes with bit 7 cleared

// CVT( flag bits.
constexpr uint16_t kCvtClearBit7 = 0x0001;
constexpr uint16_t kCvtDropBlanks = 0x0002;
constexpr uint16_t kCvtDropControls = 0x0004;
constexpr uint16_t kCvtStripLeading = 0x0008;
constexpr uint16_t kCvtCollapseBlanks = 0x0010;
constexpr uint16_t kCvtUpper = 0x0020;
constexpr uint16_t kCvtBrackets = 0x0040;
constexpr uint16_t kCvtStripTrailing = 0x0080;
constexpr uint16_t kCvtKeepQuoted = 0x0100;
constexpr uint16_t kCvtSwapPairs = 0x0200;
constexpr uint16_t kCvtAlphanumeric = 0x0400;
constexpr uint16_t kCvtClearBit7ButSep = 0x0800;
constexpr uint16_t kCvtLower = 0x1000;
constexpr uint16_t kCvtReverse = 0x2000;
constexpr uint16_t kCvtBlankControls = 0x4000;
constexpr uint16_t kCvtStripLineEnds = 0x8000;

// Converts the n bytes at s in place by the CVT( flags; returns the new
// length (never longer). Shared with SDX( and the record code.
uint32_t convert_string_bytes(uint8_t* s, uint32_t n, uint16_t flags);

// The separator RTD( and DTR( use: the statement's SEP= character, else the
// PRM default. Taking it gives the statement separator back to the default,
// so a SEP= option applies to one use.
uint8_t take_field_separator();

ValueCell* fn_and(ValueCell* top);
ValueCell* fn_ior(ValueCell* top);
ValueCell* fn_xor(ValueCell* top);
ValueCell* fn_not(ValueCell* top);
ValueCell* fn_asc(ValueCell* top);
ValueCell* fn_chr(ValueCell* top);
ValueCell* fn_len(ValueCell* top);
ValueCell* fn_dim(ValueCell* top);
ValueCell* fn_pad(ValueCell* top);
ValueCell* fn_pos(ValueCell* top);
ValueCell* fn_cvt(ValueCell* top);
ValueCell* fn_sdx(ValueCell* top);
ValueCell* fn_rtd(ValueCell* top);
ValueCell* fn_dtr(ValueCell* top);
