// The 80-byte header of the journal, of every transaction log and of
// Master.Log, and Master.Log itself: the installation-wide register of the
// transaction log each task has open.
//
// Header (big-endian):
//   0  u32  run number (journal: count of journaling starts; else 0)
//   4  u32  format number 0x00010001
//   8  'M', 9 kind: 'a' journal, 'r' transaction log, 'm' Master.Log
//  10  u32  time written, seconds since 1970
//  14  2    reserved
//  16  16   system name "MS-WINNT", zero-padded (a format constant)
//  32  16   computer name (at most 14 characters), zero-padded
//  48  4    task ID
//  52  u16  journal size limit in megabytes (journal only)
//  54  u8   journal compression flag (journal only)
//  55  u32  process id
//  59  21   0xFF
// A reader tests only the 'M' and the kind.
//
// Master.Log: the header (kind 'm'), then one 194-byte slot per task
// number at 80 + 194 x task number holding the name of the transaction log
// the task has open, zero-padded; a slot starting with a zero byte is free.
// It is written only under its exclusive per-operation lock.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "channels/byte_locks.h"
#include "channels/journal.h"
#include "channels/os_file_host.h"
#include "channels/os_file.h"
#include "engine/big_endian.h"
#include "platform/positioned_write.h"
#include "startup/install_paths.h"
#include "startup/prm_options.h"
#include "startup/task_id.h"

namespace {

constexpr uint32_t kFormatNumber = 0x00010001;
constexpr uint32_t kSystemRecordBytes = 57;

int s_master_fd = -1;

std::string master_log_path() { return g_install_dir + "Master.Log"; }

// Master.Log is locked as the journal is: the per-operation byte, waited for.
bool lock_master(int fd, bool lock) { return lock_journal_fd(fd, lock); }

}  // namespace

int32_t make_system_record(uint8_t* out) {
  std::memset(out, 0, kSystemRecordBytes);
  std::memcpy(out, "MS-WINNT", 8);
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
  std::memcpy(out + 9, host, strnlen(host, 14));
  struct utsname u{};
  int major = 0, minor = 0, build = 0;
  if (uname(&u) == 0) std::sscanf(u.release, "%d.%d.%d", &major, &minor, &build);
  char version[32];
  std::snprintf(version, sizeof version, "%d.%d.%d", major, minor, build);
  std::memcpy(out + 24, version, strnlen(version, 8));
  std::memcpy(out + 33, "INTELx86", 8);
  std::memset(out + 42, ' ', 14);
  return 1;
}

void build_master_log_header(uint8_t* out, uint8_t kind) {
  std::memset(out, 0, kLogHeaderBytes);
  const bool journal = kind == 'J';
  put_be32(out, journal ? g_journal_run_number : 0);
  put_be32(out + 4, kFormatNumber);
  out[8] = 'M';
  out[9] = journal ? 'a' : 'r';
  put_be32(out + 10, static_cast<uint32_t>(std::time(nullptr)));
  uint8_t system[kSystemRecordBytes];
  make_system_record(system);
  std::memcpy(out + 16, system, strnlen(reinterpret_cast<const char*>(system), 16));
  std::memcpy(out + 32, system + 9, strnlen(reinterpret_cast<const char*>(system + 9), 16));
  std::memcpy(out + 48, g_task_id, 4);
  if (journal) {
    put_be16(out + 52, static_cast<uint16_t>(g_prm_journal_args.size_bytes / 1048576u));
    out[54] = static_cast<uint8_t>(g_prm_journal_args.first_number);
  }
  put_be32(out + 55, static_cast<uint32_t>(getpid()));
  std::memset(out + 59, 0xFF, kLogHeaderBytes - 59);
}

int32_t open_master_log() {
  close_master_log();
  // Opened without truncation: a header goes only into an empty file.
  const int fd = open(master_log_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kNewFileMode);
  if (fd < 0) {
    g_os_error = errno;
    g_io_status = kStatusFailNotFound;
    return 1;
  }
  if (!lock_master(fd, true)) {
    close(fd);
    g_io_status = kStatusFailHeld;
    return 1;
  }
  struct stat st{};
  if (fstat(fd, &st) != 0) {
    close(fd);
    g_io_status = kStatusFailOs;
    return 1;
  }
  uint8_t header[kLogHeaderBytes];
  if (st.st_size == 0) {
    build_master_log_header(header, 'M');
    header[9] = 'm';
    if (!write_all_at(fd, 0, header, kLogHeaderBytes)) {
      close(fd);
      g_io_status = kStatusFailOs;
      return 1;
    }
  } else if (pread(fd, header, 10, 0) != 10 || header[8] != 'M' || header[9] != 'm') {
    close(fd);
    g_io_status = kStatusFailCorrupt;
    return 1;
  }
  s_master_fd = fd;
  return 0;
}

void close_master_log() {
  if (s_master_fd >= 0) close(s_master_fd);  // the lock goes with it
  s_master_fd = -1;
}

void write_master_log_slot() {
  if (s_master_fd < 0 && open_master_log() != 0) {
    g_io_status = 0;
    return;
  }
  uint8_t slot[kMasterSlotBytes] = {};
  const std::string& name = g_tlog_context.path;
  std::memcpy(slot, name.data(), name.size() < kMasterSlotBytes ? name.size() : kMasterSlotBytes - 1);
  const uint64_t at = kLogHeaderBytes + static_cast<uint64_t>(kMasterSlotBytes) * static_cast<uint32_t>(g_task_number);
  write_all_at(s_master_fd, at, slot, kMasterSlotBytes);
  close_master_log();
}

void clear_master_log_slot() {
  const int fd = open(master_log_path().c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  if (lock_master(fd, true)) {
    const uint8_t zero = 0;
    const uint64_t at = kLogHeaderBytes + static_cast<uint64_t>(kMasterSlotBytes) * static_cast<uint32_t>(g_task_number);
    write_all_at(fd, at, &zero, 1);
  }
  close(fd);
}
