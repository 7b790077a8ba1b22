// An independent reader of the journal, of transaction logs and of
// Master.Log for the tests, written from the file layouts alone.
//
// Every log file opens with an 80-byte header (big-endian): 0 run number,
// 4 format 00 01 00 01, 8 'M', 9 kind ('a' journal, 'r' transaction log,
// 'm' Master.Log), 10 time, 14 reserved, 16 system name (16 bytes, zero
// padded), 32 computer name (16), 48 task ID (4), 52 journal size limit in
// MB, 54 compression flag, 55 process id, 59-79 FF.
//
// Records follow from byte 80: 0 total length (4), 4 channel (2), 6 type
// (two letters), 8 time (4), 12 requesting channel (2), 14 run number (4),
// 18 body; in the journal, records WR, IN and RM then carry a file part
// (optional 8-byte format name, mode letter, u16 record length, file name,
// u16 its length, optional "SORT-FILE=" name with u16 length + 10); every
// record ends with u16 line number, the program name and one byte, its
// length. Under journal compression each body is a run-length compressed
// string (items with a 16-bit header: bit 15 set, a literal of that many
// bytes; clear, one byte repeated that many times). Transaction logs are
// never compressed, carry no file parts, and end each record with four FF
// bytes that the next record overwrites: the records end at the first
// such marker.
//
// Image bodies (WR, IN, RM): a 7-byte locator (kind 'T', 'U', 'V' or 'W';
// bit 7 set when an OPT= text follows, up to a zero byte; 'T' and 'W'
// carry the key length in byte 6, 'U' and 'V' a 48-bit record index in
// bytes 1-6), then u16 (length + 2) and the first image, then optionally
// u16 (length + 2) and the second image.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace journalread {

struct LogHeader {
  uint32_t run = 0;
  uint32_t format = 0;
  char kind = 0;
  uint32_t time = 0;
  std::string system;    // zero padding dropped
  std::string computer;  // zero padding dropped
  std::string task_id;
  uint16_t size_limit_mb = 0;
  uint8_t compression = 0;
  uint32_t pid = 0;
};

struct FilePart {
  bool present = false;
  std::string format_name;  // empty unless a linked channel's
  uint8_t mode = 0;
  uint16_t record_length = 0;
  std::string file_name;
  std::string sort_file;  // the name after "SORT-FILE="
};

struct SortDefinition {  // AS, CM, CT
  std::string name;      // 20 characters as stored
  char uniqueness = 0;   // 'D' or 'U'
  std::vector<std::string> segments;  // 8 bytes each
};

struct LogRecord {
  uint64_t offset = 0;
  uint32_t length = 0;
  uint16_t channel = 0;
  std::string type;
  uint32_t time = 0;
  uint16_t requesting_channel = 0;
  uint32_t run = 0;
  std::string body;  // expanded when the journal is compressed
  uint16_t line = 0;
  std::string program;

  // WR, IN, RM
  uint8_t locator_kind = 0;  // without bit 7
  bool lock_option = false;
  std::string option_text;
  uint64_t record_index = 0;  // 'U', 'V'
  uint8_t key_length = 0;     // 'T', 'W'
  std::string first_image;
  bool has_second_image = false;
  std::string second_image;
  FilePart file;

  // Names a body carries: OP, ER, IF, FX, CA, CF, CS/CD/CI/CX/CP, CM/CT, AS,
  // RS one; RN and EN two (old, new); LO the log's own name.
  std::vector<std::string> names;
  // OP: the mode letter and the SIZ= size; LO: the inner header.
  uint8_t open_mode = 0;
  uint16_t open_size = 0;
  LogHeader inner_header;
  // CS, CD, CI, CP, CM, CT: the numbers in their body order.
  std::vector<uint64_t> numbers;
  std::vector<SortDefinition> sorts;
  std::string sort_name;  // RS: the 20-character name
};

struct LogFile {
  LogHeader header;
  std::vector<LogRecord> records;
  bool last_cut_short = false;  // a final record shorter than it claims (tolerated)
  std::vector<std::string> problems;  // damage anywhere else; empty = sound
};

// A journal (header kind 'a') or a transaction log ('r'), told apart by its
// header; bytes or a file.
LogFile read_log_bytes(const std::vector<uint8_t>& bytes);
LogFile read_log_file(const std::string& path);

struct MasterLog {
  LogHeader header;
  std::vector<std::pair<uint32_t, std::string>> slots;  // task number -> log name, used slots only
  std::vector<std::string> problems;
};
MasterLog read_master_log_bytes(const std::vector<uint8_t>& bytes);
MasterLog read_master_log_file(const std::string& path);

// For test messages: the problems one a line, and the records' types
// ("LO TB WR ... ").
std::string problems_text(const LogFile& log);
std::string record_types(const LogFile& log);

// Expands a run-length compressed string; false when it is malformed.
bool expand_compressed(const std::string& in, std::string* out);

}  // namespace journalread
