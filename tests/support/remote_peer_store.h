// The test peer's files: what a remote file server keeps for its clients,
// under the server path the client sent (the leading separator dropped,
// "\" read as "/"). Every change a request makes is in the file before the
// request is answered, so a peer that is killed keeps what it acknowledged.
// TEXT and PROGRAM files are stored as their bytes, written in place; the
// record files in a layout of the peer's own, a snapshot followed by the
// changes made since, which the last CLOSE folds into a new snapshot:
//
//   0  "KBRPEER2"       8 bytes
//   8  u8 file type     9 u8 key length   10 u32 record length
//  14  u32 capacity    18 u32 next never-used record number
//  22  u32 free count, then each freed record number as u32 (last freed first)
//      u8 sort count, each sort u8 name length, name, u8 duplicates,
//      u8 part count, and per part u16 offset, u16 length, u16 field,
//      u8 descending (MSORT, KISAM; 0 for the others)
//      u32 entry count
//      entries: u16 key length, key, u32 record number, u32 data length, data
//      (INDEXED and SERIAL: the key is the record index as a u48)
//  then the changes, in order:
//      'P' u16 key length, key, u32 record number, u32 data length, data
//      'D' u16 key length, key
//  A change cut short at the end of the file (a kill while it was written)
//  was never acknowledged and is dropped.
//
// Record files: INDEXED by index (0 up to the capacity; 0 = no limit),
// SERIAL in order of writing, SORT (no record length) and DIRECT by key in
// byte order, each DIRECT record also under the record number a local file
// gives it (a freed number is taken again first), MSORT by the key its
// first sort builds from the record.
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
  // Keyed files: the record number of each key, the numbers REMOVE freed
  // (the last one freed is the next taken) and the next never-used number.
  std::map<std::string, uint64_t> record_of;
  std::vector<uint64_t> free_records;
  uint64_t next_record = 0;
  // Where the file is kept: its host path, the descriptor the changes go
  // through (-1 until the first) and the size of what is on disk.
  std::string host;
  int fd = -1;
  uint64_t disk_size = 0;
  bool dirty = false;  // changes appended behind the snapshot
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

  // The write-through of one change, made before the request that made it
  // is answered; false when the disk refused it.
  // A keyed entry as it stands now (put, or deleted when it is gone).
  bool keep_key(StoredFile& f, const std::string& key);
  // An INDEXED or SERIAL record as it stands now.
  bool keep_index(StoredFile& f, uint64_t index);
  // TEXT, PROGRAM and log files: the bytes from `from` to the end, and the
  // file cut to their size.
  bool keep_bytes(StoredFile& f, size_t from);
  // The whole file written again (a new snapshot).
  bool keep_all(StoredFile& f);

 private:
  std::string key_of(const std::string& server_path) const;
  std::string root_;
  std::map<std::string, std::unique_ptr<StoredFile>> open_;
};

// A keyed file's record: a new key takes a record number (a freed one
// first); a removed one frees its number.
void put_keyed(StoredFile& f, const std::string& key, std::vector<uint8_t> data);
void erase_keyed(StoredFile& f, const std::string& key);

std::vector<uint8_t> msort_key(const StoredFile& file, const std::vector<uint8_t>& record, size_t sort);

}  // namespace remote_peer
