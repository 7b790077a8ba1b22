// The test peer's files: what a remote file server keeps for its clients.
// Files live in memory while open and in the peer's directory otherwise,
// under the server path the client sent (the leading separator dropped,
// "\" read as "/"). TEXT and PROGRAM files are stored as their bytes; the
// record files in a layout of the peer's own:
//
//   0  "KBRPEER1"       8 bytes
//   8  u8 file type     9 u8 key length   10 u32 record length
//  14  u32 capacity    18 u32 entry count
//  22  entries: u16 key length, key, u32 data length, data
//      (INDEXED and SERIAL: the key is the record index as a u48)
//      then, for a file with sorts (MSORT, KISAM): u8 sort count, each
//      sort u8 name length, name, u8 duplicates, u8 part count, and per
//      part u16 offset, u16 length, u16 field, u8 descending
//
// Record files: INDEXED by index (0 up to the capacity; 0 = no limit),
// SERIAL in order of writing, SORT (no record length) and DIRECT by key in
// byte order, MSORT by the key its first sort builds from the record.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace remote_peer {

// File types as the open reply carries them.
constexpr uint8_t kFileIndexed = 0;
constexpr uint8_t kFileSerial = 1;
constexpr uint8_t kFileSortDirect = 2;
constexpr uint8_t kFileText = 3;
constexpr uint8_t kFileProgram = 4;
constexpr uint8_t kFileMsort = 6;
constexpr uint8_t kFileKisam = 7;

struct SortPart {
  uint16_t offset = 0;  // in the record, from 0
  uint16_t length = 0;
  uint16_t field = 0;
  bool descending = false;
};
struct SortDescription {
  std::string name;
  std::vector<SortPart> parts;
  bool duplicates = false;
};

struct StoredFile {
  uint8_t type = kFileIndexed;
  uint8_t key_length = 0;
  uint32_t record_length = 0;
  uint32_t capacity = 0;
  std::map<std::string, std::vector<uint8_t>> keyed;   // SORT, DIRECT, MSORT
  std::map<uint64_t, std::vector<uint8_t>> indexed;    // INDEXED, SERIAL
  std::vector<uint8_t> bytes;                          // TEXT, PROGRAM
  std::vector<SortDescription> sorts;                  // MSORT
  bool dirty = false;
  int users = 0;
  int locked_by = 0;  // connection holding the file lock, 0 = none
};

class FileStore {
 public:
  explicit FileStore(std::string root) : root_(std::move(root)) {}
  // The host path of a server path; empty when it climbs out of the root.
  std::string host_path(const std::string& server_path) const;
  bool exists(const std::string& server_path) const;
  // nullptr when there is no such file.
  StoredFile* load(const std::string& server_path);
  // false when the file exists already or cannot be made.
  bool create(const std::string& server_path, StoredFile file);
  bool erase(const std::string& server_path);
  bool rename(const std::string& from, const std::string& to);
  void flush(const std::string& server_path);
  void flush_all();

 private:
  std::string key_of(const std::string& server_path) const;
  std::string root_;
  std::map<std::string, std::unique_ptr<StoredFile>> open_;
};

std::vector<uint8_t> msort_key(const StoredFile& file, const std::vector<uint8_t>& record, size_t sort);

}  // namespace remote_peer
