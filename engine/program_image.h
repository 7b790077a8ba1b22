// The program image: one contiguous block holding a header, the immediate
// line, the program-file record, the stored lines and the four name areas
// with their tables. Every offset in it is relative to the image start, so
// the image can move as a whole when its area grows; whatever must survive a
// move (CALL level frames, the code pointer, saved positions) names a program
// by a handle and an offset, and resolves the handle to the current base only
// when it reads or writes code.
#pragma once
#include <cstdint>

#include "engine/big_endian.h"
#include "engine/public_slots.h"

// ---- Handles ---------------------------------------------------------------
// kNoProgram (0) names nothing, kMainProgramHandle (1) the main program area,
// 2 + k public slot k (public_slots.h). The GLOBAL ESCAPE WHEN condition's
// code lives in a buffer of its own. The immediate line is part of its
// program's image (from kImmediateAreaOffset), so it is the program's handle
// with an offset inside the immediate area; kImmediateFlag on a handle asks
// for positions counted from the immediate area's start instead.
constexpr uint32_t kGlobalEscapeHandle = 0x7FFFFFFFu;
constexpr uint32_t kImmediateFlag = 0x80000000u;

// The buffer of the GLOBAL ESCAPE WHEN condition (owned by its statement);
// null when none is set.
extern uint8_t* g_global_escape_code;

// The program being run or edited (a handle; starts as the main program).
extern uint32_t g_cur_program;

// A position in code that stays valid across moves of its area.
struct CodePosition {
  uint32_t handle;  // kNoProgram when the position is unset
  uint32_t offset;  // from the base the handle resolves to
};

// The current start of the code the handle names (for kImmediateFlag the
// immediate area of the program), or null when it names nothing.
uint8_t* code_base(uint32_t handle);
// The byte a position names, or null when its handle names nothing.
uint8_t* resolve_code_position(CodePosition pos);
// The position of a byte that lies in the code the handle names.
CodePosition make_code_position(uint32_t handle, const uint8_t* at);
// The image of the current program (program_image(g_cur_program)).
uint8_t* current_image();
// The handle whose image or buffer holds the byte, or kNoProgram.
uint32_t handle_of_address(const uint8_t* at);

// ---- ProgramHeader ----------------------------------------------------------
// 250 bytes; 32-bit fields little-endian, the layout fixed because programs
// read header values through functions and the DUMP output shows them.
constexpr uint32_t kHeaderSize = 250;
constexpr uint32_t kImmediateAreaOffset = 250;
// kHdrUsedSize 0, kHdrAllocatedSize 4, kHdrVarNamesOffset 24,
// kHdrVarNamesSize 28, kHdrVarTableOffset 32, kHdrVarCount 36 and
// kHdrRecentCount 100 are in public_slots.h.
constexpr uint32_t kHdrSavedStmtOffset = 8;
constexpr uint32_t kHdrRecordOffset = 12;
constexpr uint32_t kHdrTextOffset = 16;
constexpr uint32_t kHdrStatementToRun = 20;
constexpr uint32_t kHdrLabelNamesOffset = 40;
constexpr uint32_t kHdrLabelCount = 44;
constexpr uint32_t kHdrLabelNamesSize = 48;
constexpr uint32_t kHdrLabelTableOffset = 52;
constexpr uint32_t kHdrDefinedLabels = 56;
constexpr uint32_t kHdrFnNamesOffset = 60;
constexpr uint32_t kHdrFnCount = 64;
constexpr uint32_t kHdrFnNamesSize = 68;
constexpr uint32_t kHdrFnTableOffset = 72;
constexpr uint32_t kHdrDefinedFns = 76;
constexpr uint32_t kHdrFmtNamesOffset = 80;
constexpr uint32_t kHdrFmtCount = 84;
constexpr uint32_t kHdrFmtNamesSize = 88;
constexpr uint32_t kHdrFmtTableOffset = 92;
constexpr uint32_t kHdrFmtTableSize = 96;
constexpr uint32_t kHdrEscapeWhenLine = 104;    // u16
constexpr uint32_t kHdrEscapeWhenOffset = 106;  // u32
constexpr uint32_t kHdrRecentLines = 110;       // 20 entries of 6 bytes
constexpr uint32_t kRecentLineEntrySize = 6;    // u16 line, u32 offset from the text
constexpr uint32_t kRecentLineCapacity = 20;
constexpr uint32_t kHdrLabelChangeFlag = 240;
constexpr uint32_t kHdrFnChangeFlag = 241;
constexpr uint32_t kHdrImmediateFlag = 242;
constexpr uint32_t kHdrProtection = 243;

// ---- Program-file record ----------------------------------------------------
// 24-bit big-endian length of the program from the record to its end, the
// 8-character name, the entry count, then 3-byte DEF FN entries
// {function code, u16 big-endian line}.
constexpr uint32_t kRecordFixedSize = 12;
constexpr uint32_t kRecordNameField = 3;
constexpr uint32_t kRecordCountField = 11;
constexpr uint32_t kRecordEntrySize = 3;
constexpr uint32_t kMaxRecordEntries = 255;

// ---- Name areas --------------------------------------------------------------
constexpr uint8_t kLabelAreaTag = 0xFF;     // then 0xFF
constexpr uint8_t kFunctionAreaTag = 0xFE;  // after 0xFF
constexpr uint8_t kFormatAreaTag = 0xFD;    // after 0xFF
constexpr uint32_t kLabelNameReserve = 4;
constexpr uint32_t kFunctionNameReserve = 2;
constexpr uint32_t kLabelTableEntrySize = 8;   // u32 line, u32 offset from the text
constexpr uint32_t kBindingEntrySize = 4;      // u16 variable number, u16 name offset

// Limits of one program.
constexpr uint32_t kProgramTextLimit = 0x500000;  // text, names and tables
constexpr uint32_t kNameAreaLimit = 65000;
constexpr uint32_t kMaxProgramVariables = 4090;
constexpr uint32_t kMaxProgramFormats = 255;
constexpr uint32_t kMaxProgramDataNames = 256;

// The stub line END and the end marker of the text.
constexpr uint16_t kLastLineNumber = 65535;
constexpr uint32_t kStubTextOffset = 370;

// The program name the stub's RUN line names (length 0: none).
extern uint8_t g_program_name[65];
extern uint8_t g_program_name_len;

inline uint32_t hdr_u32(const uint8_t* image, uint32_t field) { return load_le32(image + field); }
inline void set_hdr_u32(uint8_t* image, uint32_t field, uint32_t v) { put_le32(image + field, v); }

// Resets the main program area to the stub program (65535 END, with
// 1 RUN "name" in front of it when a program name is set). 33 when the area
// cannot hold it.
void make_stub_program();

// Lays out an empty image (stub text, no names) in a buffer of `allocated`
// bytes that already holds at least kHeaderSize + 140 bytes.
void lay_out_stub_image(uint8_t* image, uint32_t allocated, const uint8_t* name, uint32_t name_len);

// Offset of the first stored line, and of the end marker {3, 0, 0}.
uint32_t text_start(const uint8_t* image);
uint32_t text_end_marker(const uint8_t* image);
// Offset of the stored line after the one at `at`.
inline uint32_t next_line_offset(const uint8_t* image, uint32_t at) {
  const uint8_t* line = image + at;
  return at + (line[0] != 0 ? line[0] : load_be16(line + 1));
}
