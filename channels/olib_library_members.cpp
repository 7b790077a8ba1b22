// The loaded I/O-trigger library members (record layout in the header).
#include "channels/olib_library_members.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "channels/channel_layer.h"
#include "channels/io_status.h"
#include "channels/native_access.h"
#include "channels/program_devices.h"
#include "engine/big_endian.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/main_loop.h"
#include "engine/variables.h"

namespace {

constexpr uint32_t kMemberListElement = 2;
constexpr uint8_t kStmtLibraryRead = 75;

// Entries are never erased: a dropped member keeps its place with name_length 0 until another
// takes it. Ordinals therefore stay equal to position plus one, and the pointers in s_index
// survive growth of the vector.
std::vector<std::unique_ptr<LibraryMember>> s_members;  // list order
// The live members sorted by their blank-padded names (bytes unsigned);
// equal names keep their list order.
std::vector<const LibraryMember*> s_index;
// Up to this many indexed members a scan finds a name as fast as a search.
constexpr size_t kScanLimit = 9;

int compare_names(const char* a, const char* b) { return std::memcmp(a, b, kMemberNameBytes); }

void index_library_member(const LibraryMember* m) {
  const auto at = std::upper_bound(s_index.begin(), s_index.end(), m, [](const LibraryMember* x, const LibraryMember* y) {
    return compare_names(x->name, y->name) < 0;
  });
  s_index.insert(at, m);
}

// Text longer than size is cut; shorter text is filled with blanks, so "AB" with size 4 becomes
// "AB" and two blanks.
void pad(char* out, const uint8_t* text, uint32_t length, uint32_t size) {
  std::memset(out, ' ', size);
  std::memcpy(out, text, std::min(length, size));
}

uint32_t trimmed(const char* text, uint32_t size) {
  while (size > 0 && text[size - 1] == ' ') --size;
  return size;
}

// One record: 1 read, 0 end of the directory's records, negative -error.
int32_t read_directory_record(bool by_key) {
  // The key option holds for this one read and is cleared afterwards, so the next read steps on in
  // key order.
  g_opt_key = by_key ? 1 : 0;
  read_record_as(kStmtLibraryRead);
  g_opt_key = 0;
  if (!(g_io_status & kStatusFailed)) return 1;
  // End of file arrives together with the failed bit, so it has to be told apart before the status
  // becomes an error number.
  if (g_io_status & kStatusEndOfFile) return 0;
  return -status_to_error(g_io_status);
}

// A record holds the directory key, the member name, the fields and one kind byte, in that order.
// A record with a blank name is skipped and not counted.
void take_member(const uint8_t* data, uint32_t& counted) {
  char name[kMemberNameBytes];
  std::memcpy(name, data + kDirectoryKeyBytes, sizeof name);
  const uint32_t name_length = trimmed(name, sizeof name);
  if (name_length == 0) return;
  // Counted before the duplicate test, so loading a directory whose members are all present still
  // succeeds. For equal names the member loaded first stays, even if it came from another
  // directory.
  ++counted;
  for (const auto& m : s_members)
    if (m->name_length != 0 && std::memcmp(m->name, name, sizeof name) == 0) return;
  LibraryMember* entry = nullptr;
  // The first free place is reused with its old ordinal; only when there is none does the list
  // grow.
  for (const auto& m : s_members)
    if (m->name_length == 0) {
      entry = m.get();
      break;
    }
  if (entry == nullptr) {
    s_members.push_back(std::make_unique<LibraryMember>());
    entry = s_members.back().get();
    entry->ordinal = static_cast<uint16_t>(s_members.size());
  }
  std::memcpy(entry->key, data, kDirectoryKeyBytes);
  std::memcpy(entry->name, name, sizeof name);
  entry->name_length = static_cast<uint8_t>(name_length);
  std::memcpy(entry->fields, data + kDirectoryKeyBytes + kMemberNameBytes, sizeof entry->fields);
  entry->kind = static_cast<char>(data[kDirectoryKeyBytes + kMemberNameBytes + sizeof entry->fields]);
}

}  // namespace

int32_t load_library_directory(const uint8_t* key, uint32_t length) {
  const uint32_t key_length = g_cur_channel.key_length;
  // These minimums guarantee that the key area holds a full directory key and that take_member
  // finds its fixed bytes in a record.
  if (key_length < kIotMinKeyLength || g_cur_channel.record_length < kIotMinRecordLength) return kErrParameter;
  char padded[kDirectoryKeyBytes];
  pad(padded, key, length, sizeof padded);
  // Key bytes behind the directory key are zero, so the search key sorts ahead of longer keys that
  // begin with the same directory key.
  std::memset(g_io_buffer, 0, key_length);
  std::memcpy(g_io_buffer, padded, sizeof padded);
  uint32_t counted = 0;
  for (bool first = true;; first = false) {
    int32_t got = read_directory_record(first);
    // No record of exactly this key: the directory's records follow it.
    if (first && got < 0 && -got == kErrMissingKey) got = read_directory_record(false);
    if (got == 0) break;
    if (got < 0) return -got;
    const uint8_t* data = g_io_buffer + key_length + 2;
    const uint32_t size = load_le16(g_io_buffer + key_length);
    // Records come in key order, so the first one with another directory key, or one too short,
    // ends the directory.
    if (size < kIotMinRecordLength || std::memcmp(data, padded, sizeof padded) != 0) break;
    take_member(data, counted);
  }
  if (counted == 0) return kErrAccess;
  return build_library_member_list();
}

// Must run after each change of s_members: it rebuilds the search index and the list string that
// programs read.
int32_t build_library_member_list() {
  s_index.clear();
  for (const auto& m : s_members)
    if (m->name_length != 0) index_library_member(m.get());
  std::string list;
  list.reserve(s_members.size() * kMemberListEntryBytes);
  for (const auto& m : s_members) {
    // A free place still takes up a blank entry, so the member with ordinal n stays at offset (n -
    // 1) * kMemberListEntryBytes.
    if (m->name_length == 0) {
      list.append(kMemberListEntryBytes, ' ');
      continue;
    }
    list.append(m->name, kMemberNameBytes);
    list.append(&m->fields[0][0], sizeof m->fields);
    list.push_back(m->kind);
  }
  if (!assign_string_element(kZzioStrings, kMemberListElement, reinterpret_cast<const uint8_t*>(list.data()),
                             static_cast<uint32_t>(list.size())))
    return kErrMemory;
  return 0;
}

int32_t drop_library_member(const uint8_t* key, uint32_t length) {
  // A key that is too long is refused here, since pad would cut it and could match a different
  // directory.
  if (length > kDirectoryKeyBytes) return kErrStringSize;
  char padded[kDirectoryKeyBytes];
  pad(padded, key, length, sizeof padded);
  if (s_members.empty()) return kErrAccess;
  // A member in use by a registered device channel stops the drop, before any entry has been
  // changed.
  for (const DeviceChannelEntry& e : registered_device_channels()) {
    const LibraryMember* m = library_member_at(e.ordinal);
    if (m != nullptr && m->name_length != 0 && std::memcmp(m->key, padded, sizeof padded) == 0) throw_error(kErrZero);
  }
  uint32_t dropped = 0;
  for (const auto& m : s_members)
    if (m->name_length != 0 && std::memcmp(m->key, padded, sizeof padded) == 0) {
      m->name_length = 0;
      ++dropped;
    }
  if (dropped == 0) return kErrAccess;
  return build_library_member_list();
}

// Returns the distinct directory keys one after another, each kDirectoryKeyBytes long, in the
// order of their first live member.
std::string list_loaded_library_members() {
  std::string keys;
  for (const auto& m : s_members) {
    if (m->name_length == 0) continue;
    bool seen = false;
    for (size_t i = 0; i < keys.size() && !seen; i += kDirectoryKeyBytes)
      seen = std::memcmp(keys.data() + i, m->key, kDirectoryKeyBytes) == 0;
    if (!seen) keys.append(m->key, kDirectoryKeyBytes);
  }
  return keys;
}

// Trailing blanks do not count, and a blank or overlong name finds nothing. Both search ways give
// the first of equal names.
const LibraryMember* find_library_member(const uint8_t* name, uint32_t length) {
  while (length > 0 && name[length - 1] == ' ') --length;
  if (length == 0 || length > kMemberNameBytes || s_index.empty()) return nullptr;
  char padded[kMemberNameBytes];
  pad(padded, name, length, sizeof padded);
  if (s_index.size() > kScanLimit) {
    const auto at = std::lower_bound(s_index.begin(), s_index.end(), padded,
                                     [](const LibraryMember* m, const char* n) { return compare_names(m->name, n) < 0; });
    return at != s_index.end() && compare_names((*at)->name, padded) == 0 ? *at : nullptr;
  }
  for (const LibraryMember* m : s_index) {
    const int c = compare_names(m->name, padded);
    if (c == 0) return m;
    // The index is sorted, so a greater name means the one sought is absent.
    if (c > 0) break;
  }
  return nullptr;
}

const LibraryMember* find_device_program(const uint8_t* name, uint32_t length) {
  const LibraryMember* m = find_library_member(name, length);
  return m != nullptr && m->kind == kDeviceProgramKind ? m : nullptr;
}

// Ordinals start at 1; 0 or one past the end gives null. A dropped member is still returned, so
// callers must test name_length, as drop_library_member does.
const LibraryMember* library_member_at(uint16_t ordinal) {
  return ordinal >= 1 && ordinal <= s_members.size() ? s_members[ordinal - 1u].get() : nullptr;
}
