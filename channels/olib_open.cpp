// Opening object libraries and finding their members (layout in
// channels/olib_layout.h).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "channels/channel_layer.h"
#include "channels/olib_layout.h"
#include "channels/olib_table.h"
#include "engine/big_endian.h"
#include "engine/error_numbers.h"
#include "engine/main_loop.h"

// Keeps the directories of open object libraries in memory and looks program members up in them.
// The first open of a file checks its header, reads the whole directory into a table entry and
// hangs that entry on the descriptor; later opens of the same descriptor only raise its user
// count. A lookup goes through the table in opening order, searches the directories in memory and
// reads just the member's own bytes from the file.
std::vector<std::unique_ptr<ObjectLibrary>> g_library_table;

namespace {

int64_t size_of(const FileDescriptor& f) {
  struct stat st {};
  if (f.fd < 0 || fstat(f.fd, &st) != 0) return -1;
  return st.st_size;
}

// pread may deliver fewer bytes than asked, so the loop goes on until count is reached; the end of
// the file fails just like an error.
bool read_exactly(const FileDescriptor& f, uint64_t position, uint8_t* out, size_t count) {
  size_t done = 0;
  while (done < count) {
    const ssize_t n = pread(f.fd, out + done, count - done, static_cast<off_t>(position + done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

int32_t load_library(FileDescriptor& f, ObjectLibrary& lib) {
  const int64_t size = size_of(f);
  uint8_t h[kOlibHeaderBytes];
  if (size < static_cast<int64_t>(kOlibDataAt) || !read_exactly(f, kOlibHeaderAt, h, sizeof h)) return kErrParameter;
  if (h[kOlibMarkAt] != 'T' || h[kOlibMarkAt + 1] != 'A' || (h[0] != 0 && h[0] != 15)) return kErrParameter;
  const uint32_t at = load_be32(h + kOlibDirectoryAt);
  const uint32_t bytes = load_be16(h + kOlibDirSizeAt);
  // The offset is widened to 64 bits before the sum, so a large one cannot wrap round and pass the
  // size test.
  if (bytes % kOlibEntryBytes != 0 || static_cast<int64_t>(at) + bytes > size) return kErrParameter;
  lib.header_kind = h[0];
  lib.header_value = load_be16(h + kOlibValueAt);
  lib.directory_size = bytes;
  lib.directory.assign(bytes, 0);
  if (bytes != 0 && !read_exactly(f, at, lib.directory.data(), bytes)) return kErrParameter;
  return 0;
}

}  // namespace

int32_t open_object_library() {
  FileDescriptor* f = g_cur_fdt;
  if (f == nullptr) return kErrParameter;
  if (f->image_entry == nullptr) {
    if (g_library_table.size() >= kLibraryTableCapacity) return kErrDirectoryCapacity;
    auto lib = std::make_unique<ObjectLibrary>();
    // The entry joins the table only after a good load; on an error it is freed here and the
    // descriptor stays as it was.
    if (const int32_t e = load_library(*f, *lib)) return e;
    lib->fdt = f;
    lib->channel = static_cast<uint16_t>(g_channel_number);
    // The plain pointer stays good when the vector grows, because the entry itself lives on the
    // heap and only its owner moves.
    f->image_entry = lib.get();
    g_library_table.push_back(std::move(lib));
  }
  ++f->image_users;
  g_cur_channel.image_owner = 1;
  return 0;
}

void drop_object_library(FileDescriptor* fdt) {
  std::erase_if(g_library_table, [fdt](const std::unique_ptr<ObjectLibrary>& lib) { return lib->fdt == fdt; });
}

bool read_library_member(const std::string& name, std::vector<uint8_t>* bytes, int32_t* error) {
  if (name.empty() || name.size() > kOlibNameBytes) return false;
  uint8_t key[kOlibNameBytes];
  std::memset(key, ' ', sizeof key);
  std::memcpy(key, name.data(), name.size());
  // The first library with the name decides, even if reading the member then fails. The binary
  // search relies on a directory sorted by the bytes of the blank-padded names. With 5 entries and
  // the name in entry 3, mid goes 2, 4, 3.
  for (const std::unique_ptr<ObjectLibrary>& lib : g_library_table) {
    const size_t count = lib->directory.size() / kOlibEntryBytes;
    size_t low = 0, high = count;
    while (low < high) {
      const size_t mid = (low + high) / 2;
      const uint8_t* e = lib->directory.data() + mid * kOlibEntryBytes;
      const int c = std::memcmp(e, key, kOlibNameBytes);
      if (c == 0) {
        const uint32_t at = load_be32(e + kOlibNameBytes);
        const uint32_t size = load_be16(e + kOlibNameBytes + 4);
        const int64_t file = size_of(*lib->fdt);
        bytes->assign(size, 0);
        *error = size == 0 || static_cast<int64_t>(at) + size > file || !read_exactly(*lib->fdt, at, bytes->data(), size)
                     ? kErrProgramFormat
                     : 0;
        return true;
      }
      if (c < 0)
        low = mid + 1;
      else
        high = mid;
    }
  }
  return false;
}
