// The test peer's file store (layout in remote_peer_store.h).
#include "support/remote_peer_store.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/big_endian.h"

namespace remote_peer {

namespace {

constexpr char kMagic[] = "KBRPEER1";
constexpr size_t kMagicBytes = 8;
constexpr size_t kFixedBytes = 22;

bool is_record_file(uint8_t type) { return type != kFileText && type != kFileProgram; }

std::vector<uint8_t> index_key(uint64_t index) {
  std::vector<uint8_t> k(6);
  put_be16(k.data(), static_cast<uint16_t>(index >> 32));
  put_be32(k.data() + 2, static_cast<uint32_t>(index));
  return k;
}

std::vector<uint8_t> serialise(const StoredFile& f) {
  if (!is_record_file(f.type)) return f.bytes;
  std::vector<uint8_t> out(kFixedBytes);
  std::memcpy(out.data(), kMagic, kMagicBytes);
  out[8] = f.type;
  out[9] = f.key_length;
  put_be32(out.data() + 10, f.record_length);
  put_be32(out.data() + 14, f.capacity);
  const bool by_index = f.type == kFileIndexed || f.type == kFileSerial;
  put_be32(out.data() + 18, static_cast<uint32_t>(by_index ? f.indexed.size() : f.keyed.size()));
  auto add = [&out](const uint8_t* key, size_t key_bytes, const std::vector<uint8_t>& data) {
    uint8_t n[4];
    put_be16(n, static_cast<uint16_t>(key_bytes));
    out.insert(out.end(), n, n + 2);
    out.insert(out.end(), key, key + key_bytes);
    put_be32(n, static_cast<uint32_t>(data.size()));
    out.insert(out.end(), n, n + 4);
    out.insert(out.end(), data.begin(), data.end());
  };
  if (by_index) {
    for (const auto& [index, data] : f.indexed) {
      const std::vector<uint8_t> k = index_key(index);
      add(k.data(), k.size(), data);
    }
  } else {
    for (const auto& [key, data] : f.keyed) add(reinterpret_cast<const uint8_t*>(key.data()), key.size(), data);
  }
  if (f.sorts.empty()) return out;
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
  return out;
}

// The sorts behind the entries (MSORT and KISAM files); a file that ends
// with its entries has none.
void read_sorts(const std::vector<uint8_t>& bytes, size_t at, StoredFile& f) {
  if (at >= bytes.size()) return;
  const uint8_t count = bytes[at++];
  for (uint8_t s = 0; s < count; ++s) {
    SortDescription d;
    if (at >= bytes.size() || bytes.size() - at < 1u + bytes[at] + 2u) return;
    const uint8_t name_length = bytes[at++];
    d.name.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + name_length));
    at += name_length;
    d.duplicates = bytes[at++] != 0;
    const uint8_t parts = bytes[at++];
    if (bytes.size() - at < 7u * parts) return;
    for (uint8_t p = 0; p < parts; ++p, at += 7) {
      const uint8_t* b = bytes.data() + at;
      d.parts.push_back(SortPart{load_be16(b), load_be16(b + 2), load_be16(b + 4), b[6] != 0});
    }
    f.sorts.push_back(std::move(d));
  }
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
  const uint32_t count = load_be32(bytes.data() + 18);
  const bool by_index = f.type == kFileIndexed || f.type == kFileSerial;
  size_t at = kFixedBytes;
  for (uint32_t i = 0; i < count; ++i) {
    if (bytes.size() - at < 2) return f;
    const uint16_t kn = load_be16(bytes.data() + at);
    at += 2;
    if (bytes.size() - at < kn + 4u) return f;
    const uint8_t* key = bytes.data() + at;
    at += kn;
    const uint32_t dn = load_be32(bytes.data() + at);
    at += 4;
    if (bytes.size() - at < dn) return f;
    std::vector<uint8_t> data(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                              bytes.begin() + static_cast<std::ptrdiff_t>(at + dn));
    at += dn;
    if (by_index && kn == 6) {
      f.indexed[load_be48(key)] = std::move(data);
    } else {
      f.keyed[std::string(reinterpret_cast<const char*>(key), kn)] = std::move(data);
    }
  }
  read_sorts(bytes, at, f);
  return f;
}

}  // namespace

std::string FileStore::key_of(const std::string& server_path) const {
  std::string key;
  std::string part;
  auto flush_part = [&]() -> bool {
    if (part == "..") return false;
    if (!part.empty() && part != ".") key += (key.empty() ? "" : "/") + part;
    part.clear();
    return true;
  };
  for (char c : server_path) {
    if (c == '\0') return {};
    if (c == '/' || c == '\\') {
      if (!flush_part()) return {};
    } else {
      part += c;
    }
  }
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
  if (it != open_.end()) return it->second.get();
  const std::string path = root_ + "/" + key;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return nullptr;
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A program image starts with a native header whose type byte (8) is 4.
  const bool program = bytes.size() >= 26 && bytes[8] == kFileProgram;
  auto file = std::make_unique<StoredFile>(deserialise(bytes, program));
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
  file.dirty = true;
  open_[key] = std::make_unique<StoredFile>(std::move(file));
  flush(server_path);
  return std::filesystem::is_regular_file(path, ec);
}

bool FileStore::erase(const std::string& server_path) {
  const std::string key = key_of(server_path);
  if (key.empty() || !exists(server_path)) return false;
  open_.erase(key);
  std::error_code ec;
  return std::filesystem::remove(root_ + "/" + key, ec);
}

bool FileStore::rename(const std::string& from, const std::string& to) {
  const std::string a = key_of(from);
  const std::string b = key_of(to);
  if (a.empty() || b.empty() || !exists(from) || exists(to)) return false;
  flush(from);
  open_.erase(a);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(root_ + "/" + b).parent_path(), ec);
  std::filesystem::rename(root_ + "/" + a, root_ + "/" + b, ec);
  return !ec;
}

void FileStore::flush(const std::string& server_path) {
  const std::string key = key_of(server_path);
  auto it = open_.find(key);
  if (it == open_.end() || !it->second->dirty) return;
  const std::vector<uint8_t> bytes = serialise(*it->second);
  std::ofstream out(root_ + "/" + key, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  it->second->dirty = false;
}

void FileStore::flush_all() {
  for (auto& [key, file] : open_) {
    if (!file->dirty) continue;
    const std::vector<uint8_t> bytes = serialise(*file);
    std::ofstream out(root_ + "/" + key, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    file->dirty = false;
  }
}

std::vector<uint8_t> msort_key(const StoredFile& file, const std::vector<uint8_t>& record, size_t sort) {
  std::vector<uint8_t> key;
  if (sort >= file.sorts.size()) return key;
  for (const SortPart& p : file.sorts[sort].parts) {
    for (uint32_t i = 0; i < p.length; ++i) {
      const size_t at = static_cast<size_t>(p.offset) + i;
      const uint8_t b = at < record.size() ? record[at] : 0;
      key.push_back(p.descending ? static_cast<uint8_t>(~b) : b);
    }
  }
  return key;
}

}  // namespace remote_peer
