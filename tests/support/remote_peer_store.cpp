// The test peer's file store (layout in remote_peer_store.h).
#include "support/remote_peer_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/big_endian.h"
#include "platform/positioned_write.h"

namespace remote_peer {

namespace {

constexpr char kMagic[] = "KBRPEER2";
constexpr size_t kMagicBytes = 8;
// The magic, the type and key length bytes and four u32 fields: 8 + 1 + 1 + 16 = 26. Whatever
// follows varies in length and is appended or read in sequence.
constexpr size_t kFixedBytes = 26;
constexpr uint8_t kChangePut = 'P';
constexpr uint8_t kChangeDelete = 'D';

// A type number outside the two named here counts as a record file, so a new byte-stream type must
// be added here as well.
bool is_record_file(uint8_t type) { return type != kFileText && type != kFileProgram; }
// Picks which of the two maps holds a record file's entries. Writing, loading and deleting have to
// agree on it, or entries land in a map that the others never look at.
bool by_index(const StoredFile& f) { return f.type == kFileIndexed || f.type == kFileSerial; }

// High byte first: index 258 becomes 00 00 00 00 01 02. Only 48 bits of the index fit.
std::string index_key(uint64_t index) {
  uint8_t k[6];
  put_be48(k, index);
  return std::string(reinterpret_cast<const char*>(k), 6);
}

void add_u16(std::vector<uint8_t>& out, uint16_t v) {
  uint8_t b[2];
  put_be16(b, v);
  out.insert(out.end(), b, b + 2);
}
void add_u32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  put_be32(b, v);
  out.insert(out.end(), b, b + 4);
}

// An entry as a snapshot holds it and a put change carries it.
void add_entry(std::vector<uint8_t>& out, const std::string& key, uint64_t number, const std::vector<uint8_t>& data) {
  // The lengths go out as 16 and 32 bits and the number as 32, so a key may have at most 65535
  // bytes. A reader finds the next entry by these lengths alone.
  add_u16(out, static_cast<uint16_t>(key.size()));
  out.insert(out.end(), key.begin(), key.end());
  add_u32(out, static_cast<uint32_t>(number));
  add_u32(out, static_cast<uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
}

// Builds the complete image of the file as it stands in memory. Byte files have no header and are
// their own image, which is why loading falls back to raw bytes when the magic is missing.
std::vector<uint8_t> serialise(const StoredFile& f) {
  if (!is_record_file(f.type)) return f.bytes;
  std::vector<uint8_t> out(kFixedBytes);
  std::memcpy(out.data(), kMagic, kMagicBytes);
  out[8] = f.type;
  out[9] = f.key_length;
  put_be32(out.data() + 10, f.record_length);
  put_be32(out.data() + 14, f.capacity);
  put_be32(out.data() + 18, static_cast<uint32_t>(f.next_record));
  put_be32(out.data() + 22, static_cast<uint32_t>(f.free_records.size()));
  for (uint64_t n : f.free_records) add_u32(out, static_cast<uint32_t>(n));
  out.push_back(static_cast<uint8_t>(f.sorts.size()));
  for (const SortDescription& d : f.sorts) {
    out.push_back(static_cast<uint8_t>(d.name.size()));
    out.insert(out.end(), d.name.begin(), d.name.end());
    out.push_back(d.duplicates ? 1 : 0);
    out.push_back(static_cast<uint8_t>(d.parts.size()));
    for (const SortPart& part : d.parts) {
      uint8_t b[7];
      put_be16(b, part.offset);
      put_be16(b + 2, part.length);
      put_be16(b + 4, part.field);
      b[6] = part.descending ? 1 : 0;
      out.insert(out.end(), b, b + 7);
    }
  }
  add_u32(out, static_cast<uint32_t>(by_index(f) ? f.indexed.size() : f.keyed.size()));
  if (by_index(f)) {
    // The index is written twice, as the six-byte key and as the 32-bit number. Loading takes it
    // from the key, so an index above 32 bits still comes back whole.
    for (const auto& [index, data] : f.indexed) add_entry(out, index_key(index), index, data);
  } else {
    for (const auto& [key, data] : f.keyed) {
      auto n = f.record_of.find(key);
      add_entry(out, key, n == f.record_of.end() ? 0 : n->second, data);
    }
  }
  return out;
}

// Reads a snapshot and replays the changes behind it. Returns false where
// the bytes stop making sense; what was read up to there stands.
class Reader {
 public:
  // Holds a reference only, so the byte vector must outlive the reader.
  explicit Reader(const std::vector<uint8_t>& b) : b_(b) {}
  // The subtraction cannot wrap as long as the position never passes the end. The u8, u16, u32 and
  // text readers do no checking themselves, so callers ask here first.
  bool left(size_t n) const { return b_.size() - at_ >= n; }
  bool done() const { return at_ >= b_.size(); }
  uint8_t u8() { return b_[at_++]; }
  uint16_t u16() {
    const uint16_t v = load_be16(b_.data() + at_);
    at_ += 2;
    return v;
  }
  uint32_t u32() {
    const uint32_t v = load_be32(b_.data() + at_);
    at_ += 4;
    return v;
  }
  std::string text(size_t n) {
    std::string s(reinterpret_cast<const char*>(b_.data() + at_), n);
    at_ += n;
    return s;
  }
  void seek(size_t at) { at_ = at; }
  size_t at() const { return at_; }
  // An entry: key, record number, data; false when it is cut short.
  bool entry(std::string* key, uint64_t* number, std::vector<uint8_t>* data) {
    if (!left(2)) return false;
    const uint16_t kn = u16();
    // Covers the key plus the two u32 fields behind it in one test: a 3-byte key needs 11 more
    // bytes.
    if (!left(kn + 8u)) return false;
    *key = text(kn);
    *number = u32();
    const uint32_t dn = u32();
    if (!left(dn)) return false;
    const std::string d = text(dn);
    data->assign(d.begin(), d.end());
    return true;
  }

 private:
  const std::vector<uint8_t>& b_;
  size_t at_ = 0;
};

// Shared by loading, replay and new puts, so all three leave the same numbering behind. The
// entry's number leaves the free list if it was there, and the next unused number is pushed past
// it: with next at 4, storing number 6 makes it 7.
void put_entry(StoredFile& f, const std::string& key, uint64_t number, std::vector<uint8_t> data) {
  if (by_index(f)) {
    // An index entry whose key is not six bytes long cannot name an index and is ignored.
    if (key.size() == 6) f.indexed[load_be48(reinterpret_cast<const uint8_t*>(key.data()))] = std::move(data);
    return;
  }
  f.keyed[key] = std::move(data);
  f.record_of[key] = number;
  auto freed = std::find(f.free_records.begin(), f.free_records.end(), number);
  if (freed != f.free_records.end()) f.free_records.erase(freed);
  f.next_record = std::max(f.next_record, number + 1);
}

void delete_entry(StoredFile& f, const std::string& key) {
  if (by_index(f)) {
    if (key.size() == 6) f.indexed.erase(load_be48(reinterpret_cast<const uint8_t*>(key.data())));
    return;
  }
  auto n = f.record_of.find(key);
  if (n != f.record_of.end()) {
    // Goes in at the front, so the last number freed is the first reused: deleting records 2 and
    // then 5 leaves 5, 2. Replaying the deletes in order rebuilds the same list.
    f.free_records.insert(f.free_records.begin(), n->second);
    f.record_of.erase(n);
  }
  f.keyed.erase(key);
}

// Sorts read in full before the bytes run out stay in the file; the one that was cut short is left
// out.
bool read_sorts(Reader& r, StoredFile& f) {
  if (!r.left(1)) return false;
  const uint8_t count = r.u8();
  for (uint8_t s = 0; s < count; ++s) {
    SortDescription d;
    if (!r.left(1)) return false;
    const uint8_t name_length = r.u8();
    // The two extra bytes are the duplicates flag and the part count, both read without a further
    // check.
    if (!r.left(name_length + 2u)) return false;
    d.name = r.text(name_length);
    d.duplicates = r.u8() != 0;
    const uint8_t parts = r.u8();
    // Each part takes 7 bytes: three u16 values and the descending flag.
    if (!r.left(7u * parts)) return false;
    for (uint8_t p = 0; p < parts; ++p) {
      SortPart part;
      part.offset = r.u16();
      part.length = r.u16();
      part.field = r.u16();
      part.descending = r.u8() != 0;
      d.parts.push_back(part);
    }
    f.sorts.push_back(std::move(d));
  }
  return true;
}

// A file the peer did not write (or a damaged one) is read as a TEXT file.
StoredFile deserialise(const std::vector<uint8_t>& bytes, bool program) {
  StoredFile f;
  if (bytes.size() < kFixedBytes || std::memcmp(bytes.data(), kMagic, kMagicBytes) != 0) {
    f.type = program ? kFileProgram : kFileText;
    f.bytes = bytes;
    return f;
  }
  f.type = bytes[8];
  f.key_length = bytes[9];
  f.record_length = load_be32(bytes.data() + 10);
  f.capacity = load_be32(bytes.data() + 14);
  f.next_record = load_be32(bytes.data() + 18);
  Reader r(bytes);
  // Goes back to the free count, the last of the fixed fields, because the list it counts starts
  // right behind it.
  r.seek(22);
  const uint32_t freed = r.u32();
  // The multiplication is done in 64 bits. A damaged count of 0x40000000 times 4 would come to 0
  // in 32 bits and pass the test.
  if (!r.left(4ull * freed)) return f;
  for (uint32_t i = 0; i < freed; ++i) f.free_records.push_back(r.u32());
  if (!read_sorts(r, f) || !r.left(4)) return f;
  const uint32_t count = r.u32();
  std::string key;
  uint64_t number = 0;
  std::vector<uint8_t> data;
  for (uint32_t i = 0; i < count; ++i) {
    if (!r.entry(&key, &number, &data)) return f;
    // The moved-from vector is used again on the next round, which works because entry() assigns
    // it fresh contents.
    put_entry(f, key, number, std::move(data));
  }
  // Changes are applied in the order they were appended, so a later one for the same key wins. The
  // dirty flag makes the next flush fold them into a snapshot.
  while (!r.done()) {
    const uint8_t tag = r.u8();
    if (tag == kChangePut) {
      if (!r.entry(&key, &number, &data)) break;
      put_entry(f, key, number, std::move(data));
      f.dirty = true;
    } else if (tag == kChangeDelete && r.left(2)) {
      const uint16_t kn = r.u16();
      if (!r.left(kn)) break;
      delete_entry(f, r.text(kn));
      f.dirty = true;
    } else {
      // Changes carry no total length, so after an unknown tag there is no telling where the next
      // one starts, and replay ends.
      break;
    }
  }
  return f;
}

// Writes the file's snapshot under a new name and puts it in place of the
// old one, so that a kill while it is written leaves the old one whole.
bool write_snapshot(StoredFile& f) {
  // This descriptor belongs to the file about to be replaced. If it were kept, later changes would
  // go to a file that no longer has a name.
  if (f.fd >= 0) {
    ::close(f.fd);
    f.fd = -1;
  }
  const std::vector<uint8_t> bytes = serialise(f);
  const std::string fresh = f.host + ".new";
  const int fd = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  if (!write_all_at(fd, 0, bytes.data(), bytes.size()) || ::rename(fresh.c_str(), f.host.c_str()) != 0) {
    ::close(fd);
    ::unlink(fresh.c_str());
    return false;
  }
  // The descriptor follows the file through the rename, so the next change is appended straight
  // behind the new snapshot.
  f.fd = fd;
  f.disk_size = bytes.size();
  f.dirty = false;
  return true;
}

// Opens on the first change after a load or a close and takes the append position from the end of
// the file. It does not create one: the file must already exist on disk.
bool open_for_changes(StoredFile& f) {
  if (f.fd >= 0) return true;
  f.fd = ::open(f.host.c_str(), O_RDWR | O_CLOEXEC);
  if (f.fd < 0) return false;
  const off_t end = ::lseek(f.fd, 0, SEEK_END);
  f.disk_size = end < 0 ? 0 : static_cast<uint64_t>(end);
  return true;
}

bool append_change(StoredFile& f, const std::vector<uint8_t>& change) {
  if (!open_for_changes(f)) return false;
  if (!write_all_at(f.fd, f.disk_size, change.data(), change.size())) {
    // What went out of a failed change is cut off again.
    if (::ftruncate(f.fd, static_cast<off_t>(f.disk_size)) != 0) return false;
    return false;
  }
  // Moves on only after the whole change is written, so after a failure the next change starts at
  // the same place.
  f.disk_size += change.size();
  f.dirty = true;
  return true;
}

void close_file(StoredFile& f) {
  if (f.fd >= 0) ::close(f.fd);
  f.fd = -1;
}

// The change that brings the file's entry of `key` to what it is now: its
// data under its record number, or gone when there is no data.
std::vector<uint8_t> change_for(const std::string& key, uint64_t number, const std::vector<uint8_t>* data) {
  // A delete carries no record number, since replay looks it up by key before freeing it.
  std::vector<uint8_t> change;
  if (data == nullptr) {
    change.push_back(kChangeDelete);
    add_u16(change, static_cast<uint16_t>(key.size()));
    change.insert(change.end(), key.begin(), key.end());
  } else {
    change.push_back(kChangePut);
    add_entry(change, key, number, *data);
  }
  return change;
}

}  // namespace

// Changes memory only; keep_key then writes the result to disk. With 5 and 2 freed and 9 the next
// unused, three new keys get 5, 2 and 9, and the next unused becomes 10.
void put_keyed(StoredFile& f, const std::string& key, std::vector<uint8_t> data) {
  if (f.record_of.count(key) == 0) {
    uint64_t n = f.next_record;
    if (!f.free_records.empty()) n = f.free_records.front();
    put_entry(f, key, n, std::move(data));
  } else {
    // A key that exists keeps its record number; just the data is replaced.
    f.keyed[key] = std::move(data);
  }
}

void erase_keyed(StoredFile& f, const std::string& key) { delete_entry(f, key); }

// Call it after the change in memory, because it records whatever it finds there: a put if the key
// is present, a delete if it is not.
bool FileStore::keep_key(StoredFile& f, const std::string& key) {
  auto it = f.keyed.find(key);
  auto n = f.record_of.find(key);
  const uint64_t number = n == f.record_of.end() ? 0 : n->second;
  return append_change(f, change_for(key, number, it == f.keyed.end() ? nullptr : &it->second));
}

bool FileStore::keep_index(StoredFile& f, uint64_t index) {
  auto it = f.indexed.find(index);
  return append_change(f, change_for(index_key(index), index, it == f.indexed.end() ? nullptr : &it->second));
}

bool FileStore::keep_bytes(StoredFile& f, size_t from) {
  // A byte offset means nothing in a record file's layout, so the whole snapshot is written
  // instead.
  if (is_record_file(f.type)) return keep_all(f);
  if (!open_for_changes(f)) return false;
  // A start beyond the end writes nothing but still shortens the file: with 40 bytes in memory and
  // 100 on disk, a start of 60 becomes 40 and the file is cut to 40.
  from = std::min(from, f.bytes.size());
  if (!write_all_at(f.fd, from, f.bytes.data() + from, f.bytes.size() - from)) return false;
  if (f.disk_size != f.bytes.size() && ::ftruncate(f.fd, static_cast<off_t>(f.bytes.size())) != 0) return false;
  f.disk_size = f.bytes.size();
  return true;
}

bool FileStore::keep_all(StoredFile& f) {
  if (!is_record_file(f.type)) {
    // Has to come before the size is overwritten, as opening sets disk_size itself. The later call
    // in keep_bytes then finds the descriptor open and leaves the size alone.
    if (!open_for_changes(f)) return false;
    f.disk_size = ~0ull;  // cut to the new size whatever it is
    return keep_bytes(f, 0);
  }
  return write_snapshot(f);
}

// Brings the spellings of one path to a single key, used both in the map of open files and below
// the root: "\a\.\b//c" gives "a/b/c". An empty result means the path was refused or named
// nothing.
std::string FileStore::key_of(const std::string& server_path) const {
  std::string key;
  std::string part;
  auto flush_part = [&]() -> bool {
    // Refused wherever it appears, even in "a/../b", which would stay inside the root.
    if (part == "..") return false;
    if (!part.empty() && part != ".") key += (key.empty() ? "" : "/") + part;
    part.clear();
    return true;
  };
  for (char c : server_path) {
    // Host calls take C strings and would stop at a NUL, so the key and the file opened could
    // differ.
    if (c == '\0') return {};
    if (c == '/' || c == '\\') {
      if (!flush_part()) return {};
    } else {
      part += c;
    }
  }
  // The last part has no separator behind it to trigger this.
  if (!flush_part()) return {};
  return key;
}

std::string FileStore::host_path(const std::string& server_path) const {
  const std::string key = key_of(server_path);
  return key.empty() ? std::string() : root_ + "/" + key;
}

bool FileStore::exists(const std::string& server_path) const {
  const std::string key = key_of(server_path);
  if (key.empty()) return false;
  if (open_.count(key)) return true;
  std::error_code ec;
  return std::filesystem::is_regular_file(root_ + "/" + key, ec);
}

StoredFile* FileStore::load(const std::string& server_path) {
  const std::string key = key_of(server_path);
  if (key.empty()) return nullptr;
  auto it = open_.find(key);
  // Everyone who loads the same path shares one StoredFile, so a change made through one channel
  // is seen by the others. The store owns it, and the pointer holds until erase.
  if (it != open_.end()) return it->second.get();
  const std::string path = root_ + "/" + key;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return nullptr;
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A program image starts with a native header whose type byte (8) is 4.
  const bool program = bytes.size() >= 26 && bytes[8] == kFileProgram;
  auto file = std::make_unique<StoredFile>(deserialise(bytes, program));
  file->host = path;
  StoredFile* raw = file.get();
  open_[key] = std::move(file);
  return raw;
}

bool FileStore::create(const std::string& server_path, StoredFile file) {
  const std::string key = key_of(server_path);
  if (key.empty() || exists(server_path)) return false;
  const std::string path = root_ + "/" + key;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  file.host = path;
  auto made = std::make_unique<StoredFile>(std::move(file));
  if (!write_snapshot(*made)) return false;
  // Left closed until the first change, when open_for_changes opens it again.
  close_file(*made);
  open_[key] = std::move(made);
  return true;
}

bool FileStore::erase(const std::string& server_path) {
  const std::string key = key_of(server_path);
  if (key.empty() || !exists(server_path)) return false;
  auto it = open_.find(key);
  if (it != open_.end()) {
    // Destroys the StoredFile, so pointers that load gave out for this path must not be used
    // afterwards.
    close_file(*it->second);
    open_.erase(it);
  }
  std::error_code ec;
  return std::filesystem::remove(root_ + "/" + key, ec);
}

bool FileStore::rename(const std::string& from, const std::string& to) {
  const std::string a = key_of(from);
  const std::string b = key_of(to);
  // The target is checked first because the filesystem rename would replace an existing file.
  // Renaming a file to its own name fails here too.
  if (a.empty() || b.empty() || !exists(from) || exists(to)) return false;
  flush(from);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(root_ + "/" + b).parent_path(), ec);
  std::filesystem::rename(root_ + "/" + a, root_ + "/" + b, ec);
  if (ec) return false;
  // A channel that has the file open keeps it under its new name.
  auto node = open_.extract(a);
  // Empty when the file was never loaded. Otherwise the map node moves without its StoredFile
  // moving, so pointers held by channels stay valid.
  if (!node.empty()) {
    node.key() = b;
    node.mapped()->host = root_ + "/" + b;
    open_.insert(std::move(node));
  }
  return true;
}

// Every change is on disk already: what is left is folding the changes of
// a record file into a new snapshot, so that the next load reads it whole.
void FileStore::flush(const std::string& server_path) {
  auto it = open_.find(key_of(server_path));
  if (it == open_.end()) return;
  if (it->second->dirty) write_snapshot(*it->second);
  // The contents stay loaded; just the descriptor goes, and the next change opens it again.
  close_file(*it->second);
}

void FileStore::flush_all() {
  for (auto& [key, file] : open_) {
    if (file->dirty) write_snapshot(*file);
    close_file(*file);
  }
}

// The key's length is the sum of the part lengths whatever the record's size, and an unknown sort
// number gives an empty key.
std::vector<uint8_t> msort_key(const StoredFile& file, const std::vector<uint8_t>& record, size_t sort) {
  std::vector<uint8_t> key;
  if (sort >= file.sorts.size()) return key;
  for (const SortPart& p : file.sorts[sort].parts) {
    for (uint32_t i = 0; i < p.length; ++i) {
      const size_t at = static_cast<size_t>(p.offset) + i;
      // Bytes past the end of a short record count as 0, so it still gets a full-length key.
      const uint8_t b = at < record.size() ? record[at] : 0;
      // Inverting the bytes makes plain ascending byte order run backwards for this part: 41 and
      // 42 become BE and BD, so 42 sorts first.
      key.push_back(p.descending ? static_cast<uint8_t>(~b) : b);
    }
  }
  return key;
}

}  // namespace remote_peer
