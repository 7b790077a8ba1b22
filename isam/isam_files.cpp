// The pair of an ISAM file on the operating system: opening, creating,
// erasing and renaming both files, positioned transfers, and the lock
// regions of isam_files.h.
#include "isam/isam_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "channels/access_methods.h"
#include "channels/byte_locks.h"
#include "channels/channel_layer.h"
#include "channels/commit_sync.h"
#include "channels/file_descriptor.h"
#include "channels/kept_op_locks.h"
#include "channels/os_error_map.h"
#include "channels/os_file.h"
#include "channels/os_file_host.h"
#include "channels/record_locks.h"
#include "engine/big_endian.h"
#include "engine/main_loop.h"
#include "startup/host_time.h"
#include "isam/isam_engine.h"
#include "startup/prm_options.h"

namespace {

constexpr uint32_t kMaxFileNamePart = 64;

// Where the file-name part of a path starts (after the last / or \).
size_t name_start(const char* path) {
  size_t start = 0;
  for (size_t i = 0; path[i] != 0; ++i)
    if (path[i] == '/' || path[i] == '\\') start = i + 1;
  return start;
}

// The length of path without its extension (the part after the last "."
// of the file-name part).
size_t stem_length(const char* path) {
  const size_t start = name_start(path);
  const char* dot = std::strrchr(path + start, '.');
  return dot != nullptr ? static_cast<size_t>(dot - path) : std::strlen(path);
}

// A name missing under its exact spelling is looked for in its directory
// without regard to case.
bool find_case_insensitive(const std::string& path, std::string* found) {
  const size_t start = name_start(path.c_str());
  const std::string dir = start == 0 ? "." : path.substr(0, start);
  const std::string name = path.substr(start);
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  bool ok = false;
  while (dirent* e = readdir(d)) {
    if (strcasecmp(e->d_name, name.c_str()) == 0) {
      *found = path.substr(0, start) + e->d_name;
      ok = true;
      break;
    }
  }
  closedir(d);
  return ok;
}

int open_rw(const char* path, int flags) { return open(path, flags | O_CLOEXEC, 0666); }

// One OFD lock call: type F_RDLCK, F_WRLCK or F_UNLCK; length 0 runs to
// the end of the lock space. wait_seconds < 0 blocks, 0 tries once.
int32_t ofd_lock(int fd, short type, uint64_t start, uint64_t length, int32_t wait_seconds) {
  struct flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(start);
  fl.l_len = static_cast<off_t>(length);
  if (wait_seconds < 0) {
    while (fcntl(fd, F_OFD_SETLKW, &fl) != 0) {
      if (errno == EINTR) continue;
      g_os_error = os_error_from_errno(errno);
      return 1;
    }
    return 0;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds);
  for (;;) {
    if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
      g_os_error = os_error_from_errno(errno);
      return 1;
    }
    g_os_error = kCrtEAGAIN;
    if (wait_seconds == 0 || std::chrono::steady_clock::now() >= deadline || g_escape_pending) return 1;
    if (g_wait_pump_hook) g_wait_pump_hook();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool held_elsewhere(int fd, uint64_t start, uint64_t length) {
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(start);
  fl.l_len = static_cast<off_t>(length);
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

// Every task (and every other descriptor of this one) that has the pair
// open holds its open-mode byte; a task opening it takes that byte before
// it waits for the file lock.
bool pair_open_elsewhere(const FileDescriptor& fdt) {
  return region_locked_elsewhere(fdt.fd, kIsamOpenModeRegion, 1) != 0;
}

void set_errno_status(int err) {
  g_os_error = os_error_from_errno(err);
  if (err == EEXIST || err == ENOENT)
    g_io_status |= kStatusFailNotFound;
  else if (err == EACCES || err == EPERM || err == EROFS)
    g_io_status |= kStatusFailAccess;
  else
    g_io_status |= kStatusFailOs;
}

// The OS path of a descriptor name (new_name when asked).
bool path_of_name(FileDescriptor& fdt, bool new_name, char* out) {
  if (!new_name) return build_native_path(fdt, out);
  char saved[kFdtNameBytes];
  std::memcpy(saved, fdt.name, kFdtNameBytes);
  const uint8_t saved_length = fdt.name_length;
  std::memcpy(fdt.name, fdt.new_name, kFdtNameBytes);
  fdt.name_length = static_cast<uint8_t>(strnlen(fdt.new_name, kFdtNameBytes - 1));
  const bool ok = build_native_path(fdt, out);
  std::memcpy(fdt.name, saved, kFdtNameBytes);
  fdt.name_length = saved_length;
  return ok;
}

// The index of a kind-191 data file named directly: the name with its
// extension replaced by ".idx" (added when it has none), found
// case-insensitively when the exact name is missing. False when too long.
bool isam_index_path(const char* data_path, char* out, uint32_t size) {
  std::string p = std::string(data_path, stem_length(data_path)) + ".idx";
  if (p.size() - name_start(p.c_str()) > kMaxFileNamePart) return false;
  struct stat st{};
  std::string found;
  if (stat(p.c_str(), &st) != 0 && find_case_insensitive(p, &found)) p = found;
  if (p.size() + 1 > size) return false;
  std::memcpy(out, p.c_str(), p.size() + 1);
  return true;
}

}  // namespace

IsamFiles isam_current_files() {
  FileDescriptor* fdt = g_cur_fdt;
  if (fdt == nullptr) return IsamFiles{};
  return IsamFiles{fdt->fd, fdt->fd2, fdt->read_only == 0, true, &fdt->written_since_sync};
}

int isam_mappable_fd(bool index, uint8_t** written) {
  FileDescriptor* fdt = g_cur_fdt;
  if (fdt == nullptr) return -1;
  *written = &fdt->written_since_sync;
  return index ? fdt->fd : fdt->fd2;
}

bool isam_is_compat(const FileDescriptor& fdt) {
  return fdt.access_kind == kAccessCompatIsam && fdt.file_type == kTypeMsort;
}

bool isam_data_path(const FileDescriptor& fdt, const char* index_path, char* out, uint32_t size, bool existing) {
  const size_t stem = stem_length(index_path);
  std::string p(index_path, stem);
  // Kind 191 names its data file without the index's extension; so does
  // every pair created under PRM COBOL.
  const bool stripped = isam_is_compat(fdt) || (!existing && g_prm_cobol);
  if (stripped && stem == std::strlen(index_path)) return false;
  if (!stripped) p += ".dat";
  if (p.size() - name_start(p.c_str()) > kMaxFileNamePart || p.size() + 1 > size) return false;
  struct stat st{};
  std::string found;
  if (existing && stat(p.c_str(), &st) != 0 && find_case_insensitive(p, &found)) p = found;
  // A companion named without any extension is the other naming style.
  if (existing && !stripped && stat(p.c_str(), &st) != 0) {
    const std::string bare(index_path, stem);
    if (bare != index_path && stat(bare.c_str(), &st) == 0) p = bare;
  }
  if (p.size() + 1 > size) return false;
  std::memcpy(out, p.c_str(), p.size() + 1);
  return true;
}

int32_t isam_open_mode_lock(FileDescriptor& fdt, int32_t mode) {
  if (fdt.fd < 0) return 1;
  int32_t failed;
  if (mode == 5) {
    failed = ofd_lock(fdt.fd, F_UNLCK, kIsamOpenModeRegion, 1, 0);
    fdt.os_file_open = kOsLocksDropped;
    return 0;
  }
  const short type = mode == 1 && !fdt.read_only ? F_WRLCK : F_RDLCK;
  failed = ofd_lock(fdt.fd, type, kIsamOpenModeRegion, 1, 0);
  if (failed) {
    g_io_status |= g_os_error == kCrtEAGAIN ? kStatusFailBusy : kStatusFailOs;
    return 1;
  }
  fdt.os_file_open = static_cast<uint8_t>(mode == 1 ? kOsExclusive : kOsShared);
  return 0;
}

namespace {

// Descriptors whose file lock one change holds across several requests,
// with the number of holds taken (a rollback's undo around a capture).
struct HeldAcross {
  FileDescriptor* fdt;
  int32_t holds;
};
std::vector<HeldAcross> s_held_across;

HeldAcross* held_across(const FileDescriptor& fdt) {
  for (HeldAcross& h : s_held_across)
    if (h.fdt == &fdt) return &h;
  return nullptr;
}

int32_t file_lock(FileDescriptor& fdt, int32_t mode) {
  if (fdt.file_locked || fdt.fd < 0) return 0;
  if (mode == 3) {
    // Alone on the pair, the exclusive lock stays for the next request.
    if (fdt.op_lock_alone && !fdt.op_lock_shared) {
      keep_op_lock(fdt, kIsamFileLockRegion);
    } else if (fdt.op_lock_kept) {
      release_kept_op_lock(fdt);
    } else if (ofd_lock(fdt.fd, F_UNLCK, kIsamFileLockRegion, 1, 0) != 0) {
      g_io_status |= kStatusFailOs;
      return 1;
    }
    return 0;
  }
  if (fdt.op_lock_kept && resume_kept_op_lock(fdt, kIsamFileLockRegion)) {
    // Held since the last request: nobody else reached the pair meanwhile.
    fdt.op_lock_alone = alone_on_file(fdt, true, pair_open_elsewhere);
    return 0;
  }
  // Alone last time: taken exclusive, so that it can stay after the request.
  const bool exclusive = mode == 2 || fdt.op_lock_alone;
  const bool shared = !exclusive || fdt.read_only;
  // The wait is bounded: a holder that never lets go (a task stopped while
  // it keeps the lock) makes the request busy, never hangs the others.
  int32_t failed = ofd_lock(fdt.fd, shared ? F_RDLCK : F_WRLCK, kIsamFileLockRegion, 1, 0);
  if (failed != 0 && g_os_error == kCrtEAGAIN) {
    LockRequest r{};
    r.type = shared ? kLockShared : kLockWrite;
    r.start = kIsamFileLockRegion;
    r.length = 1;
    g_lock_wait_limit = std::max<int32_t>(g_prm_waitlock, kOpLockLeastWaitSeconds);
    failed = lock_region_wait(fdt.fd, kLockCmdWait, r);
    g_lock_wait_limit = -1;
  }
  if (failed != 0) {
    fdt.op_lock_alone = 0;
    g_io_status |= (g_os_error == kCrtEAGAIN || g_os_error == kCrtEINTR) ? kStatusFailBusy : kStatusFailOs;
    return 1;
  }
  fdt.op_lock_shared = shared;
  fdt.op_lock_alone = !fdt.read_only && alone_on_file(fdt, false, pair_open_elsewhere);
  return 0;
}

}  // namespace

int32_t isam_file_lock(FileDescriptor& fdt, int32_t mode) {
  // Under a lock held across a change's requests each request runs under
  // it: none takes it again, none lets it go (another task's request
  // between them would change what the change read).
  if (!s_held_across.empty() && held_across(fdt) != nullptr) return 0;
  return file_lock(fdt, mode);
}

int32_t isam_hold_file_lock(FileDescriptor& fdt) {
  if (HeldAcross* h = held_across(fdt)) {
    ++h->holds;
    return 0;
  }
  if (file_lock(fdt, 2) != 0) return 1;
  s_held_across.push_back(HeldAcross{&fdt, 1});
  return 0;
}

void isam_let_go_file_lock(FileDescriptor& fdt) {
  HeldAcross* h = held_across(fdt);
  if (h == nullptr || --h->holds > 0) return;
  *h = s_held_across.back();
  s_held_across.pop_back();
  file_lock(fdt, 3);
}

int32_t isam_wait_out_file_lock(FileDescriptor& fdt, bool take_again) {
  HeldAcross* h = s_held_across.empty() ? nullptr : held_across(fdt);
  if (h == nullptr) return 0;
  if (!take_again) return file_lock(fdt, 3);
  if (file_lock(fdt, 2) == 0) return 0;
  // Not had again: the change's later requests take it each for itself.
  *h = s_held_across.back();
  s_held_across.pop_back();
  return 1;
}

uint64_t isam_record_region(const FileDescriptor& fdt, uint32_t record) {
  // Kind 191 names a record by its slot's offset.
  if (isam_is_compat(fdt)) return kIsamRecordRegion + record;
  return kIsamRecordRegion + static_cast<uint64_t>(record - 1) * (fdt.record_length + 1);
}

bool isam_record_held_elsewhere(FileDescriptor& fdt, uint32_t record) {
  // Alone on the pair (asked under the file lock this request holds), no
  // other task holds a record of it.
  if (fdt.file_locked || fdt.fd2 < 0 || fdt.op_lock_alone) return false;
  return held_elsewhere(fdt.fd2, isam_record_region(fdt, record), 1);
}

int32_t isam_record_lock(FileDescriptor& fdt, int32_t mode) {
  if (fdt.file_locked || fdt.fd2 < 0) return 0;
  const int32_t wait = (mode & 0x10) ? g_prm_waitlock : 0;
  mode &= 0x0F;
  const RecordLockEntry* e = g_cur_channel.lock_entry;
  const bool every = mode >= 5;
  if (!every && e == nullptr) return 0;
  const uint64_t start = every ? kIsamRecordRegion : e->region_start;
  const uint64_t length = every ? 0 : 1;
  const short by_mode = fdt.read_only ? F_RDLCK : F_WRLCK;
  int32_t failed = 0;
  switch (mode) {
    case 1:
      failed = ofd_lock(fdt.fd2, F_RDLCK, start, length, wait);
      break;
    case 2:
    case 5:
      failed = ofd_lock(fdt.fd2, by_mode, start, length, wait);
      break;
    case 4:
    case 6:
      failed = ofd_lock(fdt.fd2, F_UNLCK, start, length, 0);
      break;
    default:
      if (held_elsewhere(fdt.fd2, start, length == 0 ? 0x3FFFFFFF : length)) {
        g_io_status |= kStatusFailBusy;
        return -1;
      }
      return 0;
  }
  if (!failed) return 0;
  g_io_status |= (g_os_error == kCrtEAGAIN || g_os_error == kCrtEINTR) ? kStatusFailBusy : kStatusFailOs;
  return 1;
}

int32_t isam_open_files(FileDescriptor& fdt, int32_t mode) {
  char index[kOsPathBytes];
  if (!build_native_path(fdt, index)) {
    g_io_status |= kStatusFailed | kStatusKeyUsage;
    return 0;
  }
  if (mode != 3) {
    // Opening an existing pair goes through the native open and attach.
    g_io_status |= kStatusFailOs;
    return 0;
  }
  // Under PRM COBOL an MSORT or KISAM index must end in ".IDX"; a kind-191
  // name that does not gets ".idx" in place of its extension.
  const size_t length = std::strlen(index);
  const bool idx = length >= 4 && strcasecmp(index + length - 4, ".IDX") == 0;
  if (g_prm_cobol && !idx && !isam_is_compat(fdt)) {
    g_io_status |= kStatusFailed | kStatusKeyUsage;
    return 0;
  }
  if (isam_is_compat(fdt) && !idx) {
    const size_t stem = stem_length(index);
    if (stem + 5 > sizeof index) {
      g_io_status |= kStatusFailed | kStatusKeyUsage;
      return 0;
    }
    std::memcpy(index + stem, ".idx", 5);
  }
  char data[kOsPathBytes];
  if (!isam_data_path(fdt, index, data, sizeof data, false)) {
    g_io_status |= kStatusFailed | kStatusKeyUsage;
    return 0;
  }
  // Neither file may exist already: nothing is cut short.
  const int ifd = open_rw(index, O_RDWR | O_CREAT | O_EXCL);
  if (ifd < 0) {
    set_errno_status(errno);
    return 0;
  }
  const int dfd = open_rw(data, O_RDWR | O_CREAT | O_EXCL);
  if (dfd < 0) {
    const int err = errno;
    close(ifd);
    unlink(index);
    set_errno_status(err);
    return 0;
  }
  fdt.fd = ifd;
  fdt.fd2 = dfd;
  fdt.read_only = 0;
  fdt.file_kind = kKindRegular;
  fdt.cache_position = -1;
  set_fdt_full_path(fdt, index);
  if (isam_open_mode_lock(fdt, 1) != 0) {
    close(dfd);
    close(ifd);
    fdt.fd = fdt.fd2 = -1;
    return 0;
  }
  return 1;
}

int32_t isam_attach_files() {
  FileDescriptor& fdt = *g_cur_fdt;
  if (fdt.file_kind == kKindDirectory || fdt.device_directory) {
    g_io_status |= kStatusFailNotFound;
    return 0;
  }
  uint8_t header[kIsamHeaderRead] = {};
  const int64_t got = pread_retry(0, header, kIsamHeaderRead, fdt.fd);
  int32_t kind = got >= kIsamProbeBytes ? isam_kind_from_header(header) : -1;
  // A kind-191 data file named directly holds only its own 128-byte header;
  // its index, opened below, must hold the whole one.
  const bool named_data = kind == kIsamKindCompatData;
  if (!named_data && got != kIsamHeaderRead) kind = -1;
  if (kind != kIsamKindMsort && kind != kIsamKindKisam && kind != kIsamKindCompat && !named_data) {
    g_io_status |= kStatusFailed | kStatusNotValidFile;
    return 0;
  }
  // Kind 191 is served as a compatible-ISAM MSORT file.
  const uint8_t saved_access = fdt.access_kind, saved_type = fdt.file_type;
  const auto refuse = [&](uint32_t bits) {
    fdt.access_kind = saved_access;
    fdt.file_type = saved_type;
    g_io_status |= bits;
    return 0;
  };
  if (kind == kIsamKindCompat || named_data) {
    fdt.access_kind = kAccessCompatIsam;
    fdt.file_type = kTypeMsort;
  }
  char other[kOsPathBytes];
  const bool named = named_data ? isam_index_path(fdt.full_path, other, sizeof other)
                                : isam_data_path(fdt, fdt.full_path, other, sizeof other, true);
  if (!named) return refuse(kStatusFailed | kStatusKeyUsage);
  int ofd = open_rw(other, fdt.read_only ? O_RDONLY : O_RDWR);
  if (ofd < 0 && !fdt.read_only && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    ofd = open_rw(other, O_RDONLY);
    if (ofd >= 0) {
      // Reading only, both files: the first is opened again the same way.
      const int first = open_rw(fdt.full_path, O_RDONLY);
      if (first < 0) {
        const int err = errno;
        close(ofd);
        set_errno_status(err);
        return refuse(0);
      }
      release_file_locks(fdt);
      release_kept_op_lock(fdt);
      forget_settled_file(fdt.fd);
      close(fdt.fd);
      fdt.fd = first;
      fdt.read_only = 1;
    }
  }
  if (ofd < 0) {
    set_errno_status(errno);
    return refuse(0);
  }
  if (named_data) {
    // The index's own header decides; it must be a kind-191 one.
    std::memset(header, 0, sizeof header);
    const int64_t n = pread_retry(0, header, kIsamHeaderRead, ofd);
    if (n != kIsamHeaderRead || isam_kind_from_header(header) != kIsamKindCompat) {
      close(ofd);
      return refuse(kStatusFailed | kStatusNotValidFile);
    }
    kind = kIsamKindCompat;
  }
  const int32_t mode = fdt.os_file_open == kOsExclusive ? 1 : 2;
  // The native open's locks lie where the ISAM regions are: dropped first.
  lock_file_for_op(fdt, 0);
  release_file_locks(fdt);
  if (named_data) {
    // The index is the first file of the pair, whichever name was given.
    fdt.fd2 = fdt.fd;
    fdt.fd = ofd;
    set_fdt_full_path(fdt, other);
  } else {
    fdt.fd2 = ofd;
  }
  fdt.file_type = kind == kIsamKindCompat ? kTypeMsort : static_cast<uint8_t>(kind);
  if (isam_open_mode_lock(fdt, mode) != 0) {
    close(fdt.fd2);
    fdt.fd2 = -1;
    fdt.access_kind = saved_access;
    fdt.file_type = saved_type;
    g_io_status = kStatusFailBusy;
    return 0;
  }
  fdt.record_length = kind == kIsamKindCompat ? load_be16(header + 56) : load_be16(header + 13);
  fdt.record_capacity = kind == kIsamKindMsort ? load_be32(header + kHdrRecordLimit) : 0;
  fdt.key_length = 0;
  fdt.data_blocks = 0;
  return 1;
}

namespace {

// The byte counts a pair's files need: the index up to its highest node,
// the data file up to its highest record.
uint64_t index_end(IsamOpenFile& f) { return static_cast<uint64_t>(isam_header_u32(f, kHdrHighNode)) * f.node_size; }
uint64_t data_end(IsamOpenFile& f) {
  return static_cast<uint64_t>(isam_header_u32(f, kHdrHighRecord)) * (f.record_length + 1u);
}

uint64_t file_size(int fd) {
  struct stat st{};
  return fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Cuts fd back to end when all it holds past end are zero bytes; whatever
// else lies there is kept. A failed cut only leaves the file longer: its
// nodes and records are whole.
void cut_zero_tail(int fd, IsamFileMap& map, uint64_t end) {
  const uint64_t size = file_size(fd);
  if (end == 0 || size <= end || size - end > UINT32_MAX) return;
  const uint32_t tail = static_cast<uint32_t>(size - end);
  const uint8_t* m = map.span(fd, end, tail, false);
  if (m != nullptr && std::all_of(m, m + tail, [](uint8_t b) { return b == 0; }) &&
      ftruncate(fd, static_cast<off_t>(end)) == 0)
    map.cut(fd, end);
}

}  // namespace

void isam_trim_files(FileDescriptor& fdt, IsamOpenFile& f) {
  if (f.kind == kIsamKindCompat || fdt.read_only || fdt.fd < 0 || fdt.fd2 < 0 || fdt.users > 1) return;
  const bool index_ahead = f.map.mapped() && file_size(fdt.fd) > index_end(f);
  const bool data_ahead = f.data_map.mapped() && file_size(fdt.fd2) > data_end(f);
  if (!index_ahead && !data_ahead) return;
  // Under the file lock, so that a task opening the pair now maps it after
  // the cut (it holds the open mode first, which keeps the bytes).
  const uint32_t saved_status = g_io_status;
  const int32_t saved_os = g_os_error;
  if (isam_file_lock(fdt, 2) == 0) {
    if (!held_elsewhere(fdt.fd, kIsamOpenModeRegion, 1)) {
      if (index_ahead) cut_zero_tail(fdt.fd, f.map, index_end(f));
      if (data_ahead) cut_zero_tail(fdt.fd2, f.data_map, data_end(f));
    }
    isam_file_lock(fdt, 3);
  }
  g_io_status = saved_status;
  g_os_error = saved_os;
}

void isam_close_pair(FileDescriptor& fdt) {
  // Before the close: the helper lets a kept lock go by the descriptor's
  // number, which the next open may reuse.
  release_kept_op_lock(fdt);
  fdt.op_lock_alone = 0;
  forget_settled_file(fdt.fd2);
  forget_settled_file(fdt.fd);
  if (fdt.fd2 >= 0) close(fdt.fd2);
  fdt.fd2 = -1;
  if (fdt.fd >= 0) close(fdt.fd);
  fdt.fd = -1;
  fdt.os_file_open = 0;
  fdt.file_lock_mode = 0;
  fdt.op_lock_mode = 0;
  fdt.lock_cells_held = 0;
  fdt.cache_position = -1;
}

int32_t isam_erase() {
  FileDescriptor& fdt = *g_cur_fdt;
  // The exclusive open mode is held until both files are gone, so no other
  // task opens the pair half-way through.
  if (isam_open_mode_lock(fdt, 1) != 0) {
    g_io_status = kStatusFailBusy;
    return 0;
  }
  char index[kOsPathBytes];
  std::snprintf(index, sizeof index, "%s", fdt.full_path);
  char data[kOsPathBytes];
  if (!isam_data_path(fdt, index, data, sizeof data, true)) {
    g_io_status |= kStatusFailed | kStatusKeyUsage;
    return 0;
  }
  if (unlink(index) != 0) {
    set_errno_status(errno);
    return 0;
  }
  if (unlink(data) != 0 && errno != ENOENT) {
    set_errno_status(errno);
    return 0;
  }
  return 1;
}

int32_t isam_rename() {
  FileDescriptor& fdt = *g_cur_fdt;
  if (fdt.fd < 0 || fdt.fd2 < 0) {
    g_io_status |= kStatusFailNotFound;
    return 0;
  }
  if (isam_open_mode_lock(fdt, 1) != 0) {
    g_io_status = kStatusFailBusy;
    return 0;
  }
  char from_index[kOsPathBytes], from_data[kOsPathBytes], to_index[kOsPathBytes], to_data[kOsPathBytes];
  std::snprintf(from_index, sizeof from_index, "%s", fdt.full_path);
  if (!isam_data_path(fdt, from_index, from_data, sizeof from_data, true) || !path_of_name(fdt, true, to_index)) {
    g_io_status |= kStatusFailed | kStatusKeyUsage;
    return 0;
  }
  // The data file keeps the naming style it was found under.
  const bool bare = std::strlen(from_data) < 4 || std::strcmp(from_data + std::strlen(from_data) - 4, ".dat") != 0;
  if (bare) {
    std::string t(to_index, stem_length(to_index));
    if (t == to_index || t.size() + 1 > sizeof to_data) {
      g_io_status |= kStatusFailed | kStatusKeyUsage;
      return 0;
    }
    std::memcpy(to_data, t.c_str(), t.size() + 1);
  } else if (!isam_data_path(fdt, to_index, to_data, sizeof to_data, false)) {
    g_io_status |= kStatusFailed | kStatusKeyUsage;
    return 0;
  }
  if (renameat2(AT_FDCWD, from_index, AT_FDCWD, to_index, RENAME_NOREPLACE) != 0) {
    set_errno_status(errno == EEXIST ? EEXIST : errno);
    return 0;
  }
  if (renameat2(AT_FDCWD, from_data, AT_FDCWD, to_data, RENAME_NOREPLACE) != 0) {
    const int err = errno;
    renameat2(AT_FDCWD, to_index, AT_FDCWD, from_index, RENAME_NOREPLACE);
    set_errno_status(err);
    return 0;
  }
  set_fdt_full_path(fdt, to_index);
  return 1;
}

bool isam_index_beside_data(const FileDescriptor& fdt) {
  const char* path = fdt.full_path;
  const size_t stem = stem_length(path);
  if (strcasecmp(path + stem, ".idx") != 0) return false;
  const auto regular = [](const std::string& p) {
    struct stat st{};
    std::string found;
    if (stat(p.c_str(), &st) != 0) {
      if (!find_case_insensitive(p, &found) || stat(found.c_str(), &st) != 0) return false;
    }
    return S_ISREG(st.st_mode);
  };
  const std::string bare(path, stem);
  return regular(bare + ".dat") || regular(bare);
}

int32_t isam_file_type_of_header(const uint8_t* bytes, uint32_t count) {
  if (count < 2 || (bytes[0] == 0x30 && count < kIsamProbeBytes)) return -1;
  switch (isam_kind_from_header(bytes)) {
    case kIsamKindKisam:
      return kIsamKindKisam;
    case kIsamKindMsort:
    case kIsamKindCompat:
    case kIsamKindCompatData:
      return kIsamKindMsort;
    default:
      return -1;
  }
}
