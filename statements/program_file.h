// The program file: the bytes a SAVE writes behind the native header of a
// PROGRAM file, an ADDR string holds, and LOAD, RUN, CALL and ADDR read.
// All numbers big-endian.
//
//   extended header (12): 0x40, 0, u16 variable-name count (at most 4090),
//       u32 offset of the variable-name area from the program record
//       (12 to 0x500000), flags (0x80 label area, 0x40 function area,
//       0x20 format area present), 0, u16 variable-name area length
//       (at least twice the count, at most 65000)
//   protection block (15, when its first byte is 0x80): 0x80; bytes 1-8 the
//       working block of the PWD= key (the check value, and the key of the
//       enciphered stretch); bytes 9-10 the stretch's offset from the
//       program record and 11-12 its length; bytes 13-14 the 16-bit byte sum
//       of the plain stretch and the check value. Bytes 1-12 are stored
//       XORed with the pad of the installation key ("program_key").
//   program record (12): u24 length from the record to the end of the last
//       name area, the 8-character name, the count n of 3-byte entries
//   entries (3 x n)
//   program text: lines {length (1 byte, or 0 and u16), u16 number, code,
//       0xF2}, numbers ascending, ending with line 65535, then {3, 0, 0}
//   variable names: {length, characters} ..., 0
//   label area: 0xFF 0xFF, u16 size (head included), {length, name, u16
//       line, u16 offset of the line from the text} ..., 0
//   function area: 0xFF 0xFE, u16 size, {length, name, u16 line} ..., 0
//   format area: 0xFF 0xFD, u16 size, count of format names, {length,
//       name} ..., 0
//
// Program files are untrusted input: check_program_file verifies every
// offset, length, line and reference against the bytes read before any
// of them is installed as a program, and refuses anything else with 19.
#pragma once
#include <cstdint>
#include <vector>

#include "engine/program_areas.h"

constexpr uint32_t kSaveHeaderBytes = 12;
constexpr uint32_t kProtectionBytes = 15;
constexpr uint8_t kExtendedMark = 0x40;
constexpr uint8_t kProtectedMark = 0x80;
// Lines from this number on are enciphered by PSAVE and hidden from LIST
// in a program loaded without its password.
constexpr uint16_t kFirstProtectedLine = 100;
constexpr uint32_t kMaxProtectedStretch = 1024;

// Protection kinds kept in the image header.
constexpr uint8_t kUnprotected = 0;
constexpr uint8_t kProtectedNoPassword = 1;
constexpr uint8_t kProtectedWithPassword = 2;

// The protection block of the main program as it was loaded (unscrambled);
// PSAVE without PWD= protects again under it.
extern uint8_t g_program_protection[kProtectionBytes];

// A checked program file: where its parts lie in the bytes, its name areas
// read into lists, and its protection.
struct CheckedProgram {
  uint32_t record = 0;  // offset of the program record
  uint32_t names = 0;   // offset of the variable-name area
  uint32_t end = 0;     // end of the last name area
  uint32_t entries = 0;
  bool is_protected = false;
  uint8_t protection[kProtectionBytes] = {};
  ProgramNameAreas areas;
};

// Checks the bytes (deciphering a protected stretch in place) as a program
// for LOAD or RUN (old_format_ok) or for CALL and ADDR. key: the PWD= key
// block, or null when PWD= was not given. 0, 18 (wrong or needless
// password) or 19 (anything malformed).
int32_t check_program_file(std::vector<uint8_t>& bytes, const uint8_t* key, bool from_string,
                           CheckedProgram* out);

// A program file in the old format (neither the extended nor the protected
// mark in its first byte): the program record at its start, no name areas.
bool is_old_format_program(const std::vector<uint8_t>& bytes);
// LOAD of an old-format file: every line up to the end line 65535 is listed
// back to text and entered again into the main program, which is emptied
// first, so that its names are made as for typed lines. 0, or 19 when the
// file's record or lines are malformed.
int32_t relist_program_lines(const std::vector<uint8_t>& bytes);

// Bytes the image of a checked program takes in a program area.
uint32_t installed_program_size(const CheckedProgram& p);

// Lays the checked program out in the image of the handle, which holds at
// least installed_program_size bytes past `record_at`; its header is reset
// (from kHeaderSize on only the part below record_at is kept). Bindings are
// looked up in the runtime name table when bind is set.
void install_program_file(uint8_t* image, uint32_t record_at, const std::vector<uint8_t>& bytes,
                          const CheckedProgram& p, uint8_t protection, bool bind);

// The file form of the image: the save-record values and the bytes from the
// program record to the end of the name areas, with the variable names no
// line refers to dropped and the record's name set to file_id.
struct SaveRecordValues {
  uint16_t first = 0;         // number of variable names
  uint32_t names_offset = 0;  // of the variable-name area from the record
  uint16_t flags = 0;         // 0x8000 labels, 0x4000 functions, 0x2000 formats
  uint16_t second = 0;        // length of the variable-name area
  const uint8_t* protection = nullptr;
};
struct SavedProgram {
  SaveRecordValues values{};
  std::vector<uint8_t> body;
};
SavedProgram build_program_file(const uint8_t* image, const uint8_t* file_id);

// The label and function sections of the areas as a program file carries
// them: each label with its line and the offset of that line from the
// text, each function with the line of its DEF.
std::vector<uint8_t> label_section_bytes(const ProgramNameAreas& areas);
// SAVE's compaction of one name kind in the file being built (`body` from
// its program file record, the text at `text_at`): names no line refers to
// are dropped from `areas` and the references behind them renumbered.
void save_compact_labels(std::vector<uint8_t>& body, uint32_t text_at, ProgramNameAreas& areas);
void save_compact_functions(std::vector<uint8_t>& body, uint32_t text_at, ProgramNameAreas& areas);
void save_compact_data_names(std::vector<uint8_t>& body, uint32_t text_at, ProgramNameAreas& areas);
std::vector<uint8_t> function_section_bytes(const ProgramNameAreas& areas);

// Enciphers the stretch from line 100 of the body under the working block
// of the password and fills the (scrambled) protection block. 18 when there
// is no line 100.
int32_t protect_program_file(SavedProgram& saved, const uint8_t* working_block, uint8_t* block);

// The installation key block (setting "program_key" of section "KMX").
void installation_key_block(uint8_t* out);
// A PWD= value: the 8-byte key block, 8 random bytes when it was empty.
void password_key_block(uint8_t* out);
