// The listing of a directory channel: read once with opendir/readdir when it
// starts, sorted, then handed out one entry per request.
#include "channels/directory_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "channels/file_descriptor.h"
#include "channels/io_status.h"
#include "channels/native_header.h"
#include "channels/os_error_map.h"
#include "channels/os_file.h"
#include "engine/big_endian.h"
#include "engine/main_loop.h"

namespace {

constexpr uint8_t kAttrDirectory = 0x10;
constexpr uint8_t kAttrOther = 0x20;
constexpr uint8_t kAttrReadOnly = 0x01;
constexpr uint8_t kEntryMark = 0x01;
constexpr uint32_t kEntryMinBytes = 16;
constexpr uint32_t kSubdirThreeWide = 1;  // the DEV line's 1 means 3 characters

// Owned by the channel through its aux_block pointer; release_directory_listing deletes it.
struct DirectoryListing {
  std::vector<std::string> entries;
  size_t current = 0;
};

DirectoryListing* listing_of(const ChannelBlock& ch) { return static_cast<DirectoryListing*>(ch.aux_block); }

struct Name {
  std::string name;
  bool directory;
  bool writable;
};

// The byte comparison settles names that differ only in case, so the order does not depend on the
// directory's own: "README" comes before "Readme".
bool name_before(const Name& a, const Name& b) {
  const int c = strcasecmp(a.name.c_str(), b.name.c_str());
  return c != 0 ? c < 0 : a.name < b.name;
}

// A writable file "A#1" becomes 0x20, 0x01, "A*1" and 11 zero bytes; a read-only directory starts
// with 0x11. Names of 14 bytes or more get no padding.
std::string encode_entry(const Name& n) {
  std::string e;
  e += static_cast<char>((n.directory ? kAttrDirectory : kAttrOther) | (n.writable ? 0 : kAttrReadOnly));
  e += static_cast<char>(kEntryMark);
  for (char c : n.name) e += c == '#' ? '*' : c;
  if (e.size() < kEntryMinBytes) e.resize(kEntryMinBytes, '\0');
  return e;
}

// The names of the directory open on fd, "." and ".." first when wanted,
// the others sorted. False with the status set when it cannot be read.
bool list_names(int fd, bool with_dots, std::vector<Name>* out) {
  // closedir closes the descriptor the stream was made from, so the stream gets a duplicate and
  // the caller's fd stays open.
  const int copy = dup(fd);
  if (copy < 0) {
    g_os_error = os_error_from_errno(errno);
    g_io_status |= kStatusOsError;
    return false;
  }
  DIR* dir = fdopendir(copy);
  if (dir == nullptr) {
    g_os_error = os_error_from_errno(errno);
    g_io_status |= kStatusOsError;
    close(copy);
    return false;
  }
  // The duplicate shares its read position with fd. Without the rewind a second listing would
  // begin where the last one stopped, at the end.
  rewinddir(dir);
  std::vector<Name> names;
  while (dirent* d = readdir(dir)) {
    const std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = false;
    struct stat st{};
    // Links are followed, so a link to a directory counts as one. An entry that cannot be
    // examined, such as a dangling link, is listed as a non-directory.
    if (fstatat(fd, d->d_name, &st, 0) == 0) is_dir = S_ISDIR(st.st_mode);
    const bool writable = faccessat(fd, d->d_name, W_OK, 0) == 0;
    names.push_back({name, is_dir, writable});
  }
  closedir(dir);
  std::sort(names.begin(), names.end(), name_before);
  out->clear();
  // Added after the sort, because names such as "!A" would otherwise come before them.
  if (with_dots) {
    out->push_back({".", true, faccessat(fd, ".", W_OK, 0) == 0});
    out->push_back({"..", true, faccessat(fd, "..", W_OK, 0) == 0});
  }
  out->insert(out->end(), names.begin(), names.end());
  return true;
}

bool is_name_subdirectory(const Name& n, uint8_t width) {
  if (!n.directory || width == 0) return false;
  // Width 1 asks for names of 3 characters, width 2 for names of 2. "USR" qualifies at every width
  // but 0, in upper or lower case.
  const size_t wanted = width == kSubdirThreeWide ? 3 : width;
  return n.name.size() == wanted || strcasecmp(n.name.c_str(), "USR") == 0;
}

bool build_listing(DirectoryListing& listing) {
  FileDescriptor& fdt = *g_cur_fdt;
  std::vector<Name> names;
  if (!list_names(fdt.fd, true, &names)) return false;
  const uint8_t width = device_rules_of(fdt).subdir_width;
  listing.entries.clear();
  for (const Name& n : names) {
    listing.entries.push_back(encode_entry(n));
    // With width 2 the name ".." would qualify by its length, and the parent's entries would be
    // mixed in. Entries of a sub-directory are not searched further, so the listing goes one level
    // deep.
    if (n.name == "." || n.name == ".." || !is_name_subdirectory(n, width)) continue;
    // A sub-directory that cannot be opened keeps its own entry; only its contents are left out.
    const int sub = openat(fdt.fd, n.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (sub < 0) continue;
    std::vector<Name> inner;
    if (list_names(sub, false, &inner))
      for (const Name& m : inner) listing.entries.push_back(encode_entry(m));
    close(sub);
  }
  listing.current = 0;
  return true;
}

}  // namespace

int32_t read_directory_entry(int32_t mode) {
  ChannelBlock& ch = g_cur_channel;
  DirectoryListing* listing = listing_of(ch);
  // The first request on a channel builds the listing whatever its mode; mode 0 builds it again
  // even when there is one.
  if (mode == 0 || listing == nullptr) {
    if (listing == nullptr) {
      listing = new (std::nothrow) DirectoryListing;
      if (listing == nullptr) {
        g_io_status |= kStatusFailed | kStatusRecordTooLarge;
        return 0;
      }
      ch.aux_block = listing;
    }
    try {
      if (!build_listing(*listing)) {
        g_io_status |= kStatusOsError;
        return 0;
      }
    } catch (const std::bad_alloc&) {
      g_io_status |= kStatusFailed | kStatusRecordTooLarge;
      return 0;
    }
    ch.walk_limit = 0;
    ch.method_flag = 0;
    if (mode == 0) return 1;
  }
  // walk_limit is the index of the next entry in sequence, one past the last one returned.
  uint64_t wanted = ch.walk_limit;
  if (mode == 2) {
    wanted = ch.position;
    // An index behind the entries handed out starts the listing afresh.
    if (wanted < ch.walk_limit) {
      // After entries 0 to 4 walk_limit is 5, so IND=2 reads the directory again and returns entry
      // 2 of the new listing, while IND=7 skips ahead in the present one. The inner call has mode
      // 0 and returns before this point, so it goes no deeper.
      if (!read_directory_entry(0)) return 0;
      listing = listing_of(ch);
    }
  }
  if (wanted >= listing->entries.size()) {
    ch.method_flag = 1;
    // Kept at the end, so the next READ without IND= reports end of file again.
    ch.walk_limit = listing->entries.size();
    g_io_status |= kStatusFailEndOfFile;
    return 0;
  }
  listing->current = static_cast<size_t>(wanted);
  ch.walk_limit = wanted + 1;
  ch.position = wanted;
  return 1;
}

uint32_t copy_directory_entry(uint8_t* buffer, uint32_t count) {
  const DirectoryListing* listing = listing_of(g_cur_channel);
  if (listing == nullptr || listing->current >= listing->entries.size()) return 0;
  const std::string& e = listing->entries[listing->current];
  const uint32_t n = static_cast<uint32_t>(std::min<size_t>(e.size(), count));
  std::memcpy(buffer, e.data(), n);
  return n;
}

void directory_read_request() {
  ChannelBlock& ch = g_cur_channel;
  const bool by_index = g_opt_ind != 0;
  // The index option is used up by this request, so the next READ goes on in sequence unless it
  // gives its own.
  g_opt_ind = 0;
  if (!read_directory_entry(by_index ? 2 : 1)) return;
  const DirectoryListing* listing = listing_of(ch);
  const uint32_t size = static_cast<uint32_t>(listing->entries[listing->current].size());
  const uint32_t K = ch.key_length;
  if (grow_io_buffer(K + 2 + size) != 0) {
    g_io_status |= kStatusFailed | kStatusRecordTooLarge;
    return;
  }
  const int64_t n = read_block_at(0, g_io_buffer + K + 2, size);
  // A read that fails or brings nothing leaves a record of length 0.
  put_le16(g_io_buffer + K, static_cast<uint16_t>(n > 0 ? n : 0));
  ch.position_by_index = by_index ? 1 : 0;
}

void release_directory_listing(ChannelBlock& ch) {
  // aux_block is taken for a listing only on directory channels, so on others it must not be
  // deleted here. Clearing the pointer makes a second release harmless.
  if (ch.fdt == nullptr || !(ch.fdt->device_directory || ch.fdt->file_kind == kKindDirectory)) return;
  delete listing_of(ch);
  ch.aux_block = nullptr;
}
