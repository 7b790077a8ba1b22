// Opening, creating, closing, deleting and renaming the files of
// descriptors. Windows' share-deny modes have no Linux counterpart: an
// exclusive open is the write range of the file-lock cells, taken at once.
#include "channels/os_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "channels/block_cache.h"
#include "channels/byte_locks.h"
#include "channels/channel_layer.h"
#include "channels/commit_sync.h"
#include "channels/io_status.h"
#include "channels/kept_op_locks.h"
#include "channels/os_error_map.h"
#include "engine/main_loop.h"

// Opens, locks and closes the files of descriptors, and builds deletion and renaming on that.
// native_open turns the descriptor's name into g_os_path, opens or creates the file, copies the
// device's lock rules into the descriptor and then takes the file lock; a refused lock undoes the
// open. delete_fdt_file and rename_file first close the file and reopen it exclusively, then work
// on the path this leaves in g_os_path, so that shared buffer must survive in between. Failures
// add bits to the status word g_io_status.
char g_os_path[kOsPathBytes] = {};
int32_t g_os_error = 0;
uint32_t g_usr_position = 0;
DeviceFileRulesHook g_device_file_rules = nullptr;

DeviceFileRules device_rules_of(const FileDescriptor& fdt) {
  DeviceFileRules rules;
  if (fdt.device != nullptr && g_device_file_rules != nullptr) g_device_file_rules(fdt.device, &rules);
  return rules;
}

// The bits are added to g_io_status, so those of an earlier failure stay set. The descriptor is
// looked at only for kCrtEBADF, where a read-only one makes it an access failure; it may be null.
uint32_t os_error_to_status(int32_t crt, const FileDescriptor* fdt) {
  g_os_error = crt;
  uint32_t bits;
  switch (crt) {
    case kCrtENOENT:
    case kCrtEEXIST:
    case kCrtENOTDIR:
      bits = kStatusFailNotFound;
      break;
    case kCrtEINTR:
      bits = kStatusFailed | kStatusBusy | kStatusHeld;
      break;
    case kCrtEPERM:
    case kCrtEAGAIN:
    case kCrtEACCES:
    case kCrtEDEADLOCK:
      bits = kStatusFailBusy;
      break;
    case kCrtEBADF:
      bits = (fdt != nullptr && fdt->read_only) ? kStatusFailAccess : kStatusFailOs;
      break;
    case kCrtEISDIR:
      bits = kStatusFailed | kStatusInvalidParameter;
      break;
    case kCrtENFILE:
    case kCrtEMFILE:
      bits = kStatusFailed | kStatusDirectoryFull;
      break;
    case kCrtENOSPC:
    case kCrtEFBIG:
      bits = kStatusFailed | kStatusDiskFull;
      break;
    default:
      bits = kStatusFailOs;
  }
  g_io_status |= bits;
  return g_io_status;
}

// Call this directly after the failed system call, before anything else can change errno.
uint32_t errno_to_status() { return os_error_to_status(os_error_from_errno(errno), g_cur_fdt); }

// Leaves g_io_status alone and gives -1 whatever the code. Code 32, for example, stores 13 in
// g_os_error.
int32_t set_errno_from_oserror(int32_t code) {
  g_os_error = crt_error_from_oserror(code);
  return -1;
}

static mode_t s_saved_mask = 022;
static bool s_mask_set = false;

// Codes 1 and 3 note the user's mask, and 1 also sets up the lock requests and the current
// directory; other codes put the noted mask back. Of several calls in a row the first one's mask
// is kept.
void file_layer_control(int32_t code) {
  if (code == 1 || code == 3) {
    // New files take 0666 less the user's own mask, so that the tasks of
    // other users can share them when the user's mask says so.
    const mode_t old = umask(022);
    // umask can only be read by setting it, so the old value goes straight back.
    umask(old);
    if (!s_mask_set) s_saved_mask = old;
    s_mask_set = true;
    // A file-size limit makes a write fail (disk full), not the process;
    // once for the process is enough.
    static const bool xfsz_ignored = signal(SIGXFSZ, SIG_IGN) != SIG_ERR;
    (void)xfsz_ignored;
    if (code == 1) {
      init_lock_requests();
      g_current_dir_len = 0;
      current_directory();
    }
    return;
  }
  if (s_mask_set) umask(s_saved_mask);
  s_mask_set = false;
}

// O_CLOEXEC keeps the file from programs this process starts. Callers test errno afterwards, so
// remember_access_mode has to leave it unchanged.
static int open_host(const char* path, int flags) {
  const int fd = open(path, flags | O_CLOEXEC, kNewFileMode);
  remember_access_mode(fd, (flags & O_ACCMODE) == O_RDONLY);
  return fd;
}

// Both notes are forgotten before the close, since the system may give the same number to the next
// file opened.
static void close_host(int fd) {
  forget_access_mode(fd);
  forget_settled_file(fd);
  close(fd);
}

// An open that the file's permissions or a read-only volume refuse is an
// access failure; only a lock conflict is busy.
static void open_failure_status(int err, FileDescriptor& fdt) {
  // The raw errno is tested because the table turns EACCES into 13, which os_error_to_status would
  // report as busy.
  if (err == EACCES || err == EPERM || err == EROFS) {
    g_os_error = os_error_from_errno(err);
    g_io_status |= kStatusFailAccess;
    return;
  }
  os_error_to_status(os_error_from_errno(err), &fdt);
}

// Opens a path given by the caller without building one or taking file locks. Mode 3 creates a
// file that must not exist yet; other modes open an existing one, read-only if writing is refused.
int32_t open_file_path(FileDescriptor& fdt, const char* path, int32_t mode) {
  int fd;
  if (mode == 3) {
    fd = open_host(path, O_RDWR | O_CREAT | O_EXCL);
  } else {
    fd = open_host(path, O_RDWR);
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
      fd = open_host(path, O_RDONLY);
      if (fd >= 0) fdt.read_only = 1;
    }
  }
  if (fd < 0) {
    open_failure_status(errno, fdt);
    return 0;
  }
  struct stat st{};
  fdt.fd = fd;
  fdt.file_kind = fstat(fd, &st) == 0 ? file_kind_code(st.st_mode) : kKindOther;
  fdt.os_file_open = mode == 3 ? kOsExclusive : kOsShared;
  fdt.cache_position = -1;
  return 1;
}

void close_file_path(FileDescriptor& fdt) {
  drop_file_cache(fdt);
  release_kept_op_lock(fdt);
  drop_block_cache(fdt);
  if (fdt.fd >= 0) close_host(fdt.fd);
  fdt.fd = -1;
  // drop_file_cache leaves the position at 0, which read_text_line would take for a cached file;
  // -1 makes it read the file directly.
  fdt.cache_position = -1;
  fdt.os_file_open = 0;
}

// Opens the path in g_os_path for the descriptor; 1 or 0 with the status set.
static int32_t open_existing(FileDescriptor& fdt, int32_t mode) {
  struct stat st{};
  if (stat(g_os_path, &st) != 0) {
    // The empty branch is the success case: the second stat has found the file under the retried
    // path and filled st for the kind test below.
    if (retry_in_usr_directory(fdt) && stat(g_os_path, &st) == 0) {
    } else {
      os_error_to_status(os_error_from_errno(errno), &fdt);
      return 0;
    }
  }
  const uint8_t kind = file_kind_code(st.st_mode);
  // A descriptor marked device_owned may open only a directory here; anything else is reported as
  // not found.
  if (fdt.device_owned && kind != kKindDirectory) {
    g_io_status |= kStatusFailNotFound;
    return 0;
  }
  int fd;
  if (kind == kKindDirectory) {
    fd = open_host(g_os_path, O_RDONLY | O_DIRECTORY);
    if (fd >= 0) fdt.device_directory = 1;
  } else {
    fd = open_host(g_os_path, O_RDWR);
    // Any refusal but a missing file gets a second try for reading alone, and read_only records
    // that it worked.
    if (fd < 0 && errno != ENOENT) {
      fd = open_host(g_os_path, O_RDONLY);
      if (fd >= 0) fdt.read_only = 1;
    }
  }
  if (fd < 0) {
    open_failure_status(errno, fdt);
    return 0;
  }
  fdt.fd = fd;
  fdt.os_file_open = static_cast<uint8_t>(mode == 1 ? kOsExclusive : kOsShared);
  return 1;
}

// Lock state left by an earlier open is cleared first. The kind is then taken from the open file,
// and the full path is stored only once the lock is held.
int32_t native_open(FileDescriptor& fdt, int32_t mode) {
  if (!build_native_path(fdt, g_os_path)) {
    g_io_status |= kStatusFailOs;
    return 0;
  }
  release_kept_op_lock(fdt);
  fdt.read_only = 0;
  fdt.file_lock_mode = 0;
  fdt.op_lock_mode = 0;
  fdt.lock_cells_held = 0;
  fdt.cache_position = -1;
  if (mode == 3 || mode == 4) {
    // Two tasks creating one file: the second finds it there (error 12)
    // rather than cutting the first one's file short.
    int fd = open_host(g_os_path, O_RDWR | O_CREAT | O_EXCL);
    // A file that already exists ends the attempt; only other errors lead to a try under the
    // second path.
    if (fd < 0 && errno != EEXIST && retry_in_usr_directory(fdt))
      fd = open_host(g_os_path, O_RDWR | O_CREAT | O_EXCL);
    if (fd < 0) {
      open_failure_status(errno, fdt);
      return 0;
    }
    fdt.fd = fd;
    fdt.os_file_open = kOsExclusive;
    // From here a created file is locked like one opened exclusively.
    mode = 1;
  } else if (!open_existing(fdt, mode)) {
    return 0;
  }
  struct stat st{};
  fdt.file_kind = fstat(fdt.fd, &st) == 0 ? file_kind_code(st.st_mode) : kKindOther;
  fdt.log_file = g_opening_log_file;
  const DeviceFileRules rules = device_rules_of(fdt);
  fdt.lock_base = rules.lock_base;
  fdt.lock_option = rules.lock_option;
  // The volume is asked about only for a PREFIX-search device, and its answer replaces the
  // device's own lock base. This has to be settled before file_lock_command runs on the
  // descriptor.
  if (rules.prefix_search && volume_is_ntfs(g_os_path, static_cast<uint32_t>(std::strlen(g_os_path))))
    fdt.lock_base = kNtfsPrefixLockBase;
  if (fdt.file_kind == kKindRegular && !file_lock_command(fdt, mode)) {
    close_host(fdt.fd);
    fdt.fd = -1;
    fdt.os_file_open = 0;
    fdt.file_lock_mode = 0;
    fdt.lock_cells_held = 0;
    return 0;
  }
  set_fdt_full_path(fdt, g_os_path);
  return 1;
}

// Does what close_file_path does and also clears the log mark and the lock fields. A second call
// finds fd at -1 and closes nothing.
void close_os_file(FileDescriptor& fdt) {
  drop_file_cache(fdt);
  release_kept_op_lock(fdt);
  drop_block_cache(fdt);
  // Closing the descriptor drops every lock it held.
  if (fdt.fd >= 0) close_host(fdt.fd);
  fdt.fd = -1;
  fdt.cache_position = -1;
  fdt.os_file_open = 0;
  fdt.log_file = 0;
  fdt.file_lock_mode = 0;
  fdt.op_lock_mode = 0;
  fdt.lock_cells_held = 0;
}

void close_isam_pair(FileDescriptor& fdt) {
  // 36 is the mark reopen_check leaves when it succeeds.
  if (fdt.reopen_marker == 36) release_file_locks(fdt);
  if (fdt.fd2 >= 0) close_host(fdt.fd2);
  fdt.fd2 = -1;
  close_os_file(fdt);
}

// Admits one more user to a descriptor that is already open. An exclusive file takes a single
// counted user: the first call raises reopen_count from 0 to 1, the next one finds 1 and reports
// busy. The system channel is not counted.
int32_t reopen_check(FileDescriptor& fdt) {
  if (!device_rules_of(fdt).printer && fdt.file_kind == kKindRegular) apply_read_file_lock(fdt, kLockCmdSet);
  if (fdt.os_file_open == kOsExclusive && fdt.reopen_count != 0) {
    g_io_status |= kStatusFailBusy;
    return 0;
  }
  if (fdt.os_file_open == kOsLocksDropped) {
    // The file gave up its locks earlier, so the shared one must be won again before the
    // descriptor counts as shared.
    if (!set_file_lock(fdt, 2)) {
      g_io_status |= kStatusFailBusy;
      return 0;
    }
    fdt.os_file_open = kOsShared;
  }
  if (g_channel_number != kSystemChannel) ++fdt.reopen_count;
  fdt.reopen_marker = 36;
  return 1;
}

// Closes, then proves by an exclusive open that no other task has the file.
static int32_t prove_file_free(FileDescriptor& fdt) {
  // On success the descriptor is left closed, and g_os_path holds the path under which the file
  // was found. The callers unlink or rename exactly that path.
  release_file_locks(fdt);
  close_os_file(fdt);
  if (!native_open(fdt, 1)) return 0;
  close_os_file(fdt);
  return 1;
}

int32_t delete_fdt_file(FileDescriptor& fdt) {
  if (fdt.file_kind == kKindDirectory || fdt.device_directory) {
    g_io_status |= kStatusFailNotFound;
    return 0;
  }
  if (fdt.reopen_count != 0) {
    g_io_status |= kStatusFailBusy;
    return 0;
  }
  if (!prove_file_free(fdt)) return 0;
  if (unlink(g_os_path) != 0) {
    os_error_to_status(os_error_from_errno(errno), &fdt);
    return 0;
  }
  return 1;
}

// Exchanges name and new_name and derives the length and file id afresh. A second call undoes the
// first, which is how the renames back out of a failure.
static void swap_names(FileDescriptor& fdt) {
  char old[kFdtNameBytes];
  std::memcpy(old, fdt.name, kFdtNameBytes);
  std::memcpy(fdt.name, fdt.new_name, kFdtNameBytes);
  std::memcpy(fdt.new_name, old, kFdtNameBytes);
  fdt.name[kFdtNameBytes - 1] = '\0';
  fdt.name_length = static_cast<uint8_t>(std::strlen(fdt.name));
  file_id_from_name(fdt.name, fdt.name_length, fdt.file_id);
}

int32_t rename_file(FileDescriptor& fdt) {
  if (!prove_file_free(fdt)) return 0;
  char from[kOsPathBytes];
  // build_native_path is about to overwrite g_os_path with the target, so the source path is
  // copied out first.
  std::memcpy(from, g_os_path, kOsPathBytes);
  swap_names(fdt);
  const uint8_t saved_state = fdt.subdir_state;
  if (!build_native_path(fdt, g_os_path)) {
    swap_names(fdt);
    g_io_status |= kStatusFailOs;
    return 0;
  }
  struct stat st{};
  bool done = false;
  // On Linux rename silently replaces an existing target, so the new name must be absent first. A
  // target that exists leaves done false and fails.
  if (stat(g_os_path, &st) != 0) {
    done = std::rename(from, g_os_path) == 0;
    if (!done && retry_in_usr_directory(fdt)) done = stat(g_os_path, &st) != 0 && std::rename(from, g_os_path) == 0;
  }
  if (!done) {
    swap_names(fdt);
    fdt.subdir_state = saved_state;
    g_io_status |= kStatusFailNotFound;
    return 0;
  }
  set_fdt_full_path(fdt, g_os_path);
  return 1;
}

// Renames without closing, as an open file stays usable under its new name. Unlike rename_file it
// does not look for an existing target, which rename would replace.
int32_t rename_fdt_file(FileDescriptor& fdt) {
  char from[kOsPathBytes];
  if (!build_native_path(fdt, from)) {
    g_io_status |= kStatusFailOs;
    return 0;
  }
  swap_names(fdt);
  if (!build_native_path(fdt, g_os_path) || std::rename(from, g_os_path) != 0) {
    swap_names(fdt);
    g_os_error = os_error_from_errno(errno);
    g_io_status |= kStatusFailOs;
    return 0;
  }
  return 1;
}

// Both caches go first, since they may hold bytes beyond the 26 that remain.
int32_t truncate_to_header(FileDescriptor& fdt) {
  drop_file_cache(fdt);
  drop_block_cache(fdt);
  if (ftruncate(fdt.fd, kNativeHeaderBytes) != 0) {
    os_error_to_status(os_error_from_errno(errno), &fdt);
    return 0;
  }
  return 1;
}

void cut_file_back(FileDescriptor& fdt, uint64_t size) {
  drop_file_cache(fdt);
  // The block cache stays: its change counter still has to tell other
  // tasks about this task's next changes.
  block_cache_cut(fdt, size);
  if (ftruncate(fdt.fd, static_cast<off_t>(size)) != 0) {
    // The failure that brought us here is the one reported.
  }
}

int32_t flush_file() {
  FileDescriptor* fdt = g_cur_fdt;
  if (fdt == nullptr || fdt->fd < 0) return 0;
  // EINVAL means that this kind of file cannot be synced, and it counts as success. Without an
  // open file the result is 0 and no status is set.
  if (fdatasync(fdt->fd) != 0 && errno != EINVAL) {
    os_error_to_status(os_error_from_errno(errno), fdt);
    return 0;
  }
  return 1;
}

int64_t file_size(FileDescriptor& fdt) {
  struct stat st{};
  if (fstat(fdt.fd, &st) != 0) {
    os_error_to_status(os_error_from_errno(errno), &fdt);
    return -1;
  }
  return static_cast<int64_t>(st.st_size);
}
