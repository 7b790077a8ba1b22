// The journal's life in a task: started once at start-up (run number taken
// from and written back into its header under its lock, LO, OP for every
// open channel, TB), checked against the file at the journal path (another
// task may have switched it), switched to a numbered file when it passes
// its size limit, and stopped by RELEASE (TC, LC) or by the stop marker
// an administrator places beside it. Failures of log writing never raise
// while journaling is on: each adds an entry to the error log (room for it
// is kept on the journal's file system), and the COMMIT of a transaction
// that lost a record fails instead.
//
// Companion files of the journal path P: P.NNNNNN earlier journals (six
// digits at least), P.tmp the next journal during a switch, P.stop the stop
// marker, P.stopx a spare marker moved to P.stop when the error log cannot
// be written, P.errlog the error log (text, appended).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "channels/byte_locks.h"
#include "channels/channel_layer.h"
#include "channels/channel_open.h"
#include "channels/channel_table.h"
#include "channels/log_file_io.h"
#include "channels/journal.h"
#include "channels/os_file_host.h"
#include "channels/os_file.h"
#include "engine/big_endian.h"
#include "platform/positioned_write.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/main_loop.h"
#include "functions/checksum_functions.h"
#include "startup/device_table.h"
#include "startup/prm_options.h"
#include "startup/session_stage.h"

namespace {

constexpr int kLockTries = 2;
constexpr int kMissingRetries = 5;
constexpr uint32_t kLastSequence = 999999;

// Room kept for the error log on the journal's file system: an unnamed
// file holding a few blocks, given back when an entry does not fit, so that
// a full disk still gets the entry that says why records were lost.
constexpr off_t kErrlogRoomBytes = 16384;
int s_errlog_room = -1;

bool s_stop_flag = false;
time_t s_next_check = 0;
int32_t s_failure_position = 0;

bool exists(const std::string& p) {
  struct stat st{};
  return stat(p.c_str(), &st) == 0;
}

bool lock_fd(int fd, bool lock) { return lock_journal_fd(fd, lock); }

// The journal's channel on a remote file server's disk closes as any
// channel does; the channel that was current comes back.
void close_remote_journal_channel() {
  const uint16_t current = g_channel_number;
  if (select_channel(kJournalChannel) == 0 && !g_call_failed) close_channel();
  g_call_failed = 0;
  select_channel(current);
  g_io_status = 0;
}

void close_journal_file() {
  let_go_of_kept_journal_lock();
  if (log_is_remote(g_journal_context)) close_remote_journal_channel();
  if (g_journal_context.fd >= 0) close(g_journal_context.fd);
  log_forget(g_journal_context);
  g_journal_context.active = 0;
}

void stop_by_marker() {
  close_journal_file();
  g_journal_state = static_cast<uint8_t>(g_journal_state & ~kJournalingBit);
  g_journaling = 0;
  s_stop_flag = true;
}

void write_journal(const char* type, const uint8_t* body, uint32_t n, bool no_lock) {
  LogContext* saved = g_log_context;
  g_log_context = &g_journal_context;
  g_record_channel_override = kJournalStartChannel;
  write_journal_record(n, type, body, no_lock);
  g_record_channel_override = 0;
  g_log_context = saved;
}

uint32_t fail(uint32_t status, int32_t position) {
  s_failure_position = position;
  return status;
}

// The build date as MM/DD/YY.
std::string build_date() {
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const char* d = __DATE__;  // "Mmm dd yyyy"
  int month = 1;
  for (int i = 0; i < 12; ++i)
    if (std::memcmp(kMonths + 3 * i, d, 3) == 0) month = i + 1;
  const int day = std::atoi(d + 4);
  std::string out;
  out += static_cast<char>('0' + month / 10);
  out += static_cast<char>('0' + month % 10);
  out += '/';
  out += static_cast<char>('0' + day / 10);
  out += static_cast<char>('0' + day % 10);
  out += '/';
  out += d[9];
  out += d[10];
  return out;
}

void (*s_previous_stage_hook)(int) = nullptr;
bool s_stage_hook_installed = false;

// The end of the task, however it comes, ends its transaction and its
// journal as RELEASE does.
void end_of_task_stage(int stage) {
  if (stage == kStageNormalEnd || stage == kStageAbnormalEnd) {
    try {
      if (g_journal_state & kTransactionBit) transaction_rollback(false);
      if (g_journal_state & kLogOpenBit) log_close();
      stop_journaling();
    } catch (const BasicError&) {
      // The task ends regardless.
    }
  }
  if (s_previous_stage_hook != nullptr) s_previous_stage_hook(stage);
}

}  // namespace

void install_journal_stage_hook() {
  if (s_stage_hook_installed) return;
  s_previous_stage_hook = g_file_layer_stage_hook;
  g_file_layer_stage_hook = end_of_task_stage;
  s_stage_hook_installed = true;
}

std::string format_sequence_number(uint32_t n) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%06u", n);
  return digits;
}

std::string journal_numbered_path(uint32_t n) { return g_journal_path + "." + format_sequence_number(n); }

bool journal_stop_requested() { return exists(g_journal_path + ".stop"); }

bool journal_check_due() {
  return g_journal_context.fd >= 0 && g_prm_journal_args.third_number > 0 && std::time(nullptr) >= s_next_check;
}

void set_journal_check_time() {
  s_next_check = std::time(nullptr) + static_cast<time_t>(g_prm_journal_args.third_number) * 60;
}

int32_t journal_check_switch(int32_t periodic) {
  for (;;) {
    struct stat at_path{};
    int tries = 0;
    while (stat(g_journal_path.c_str(), &at_path) != 0) {
      if (errno != ENOENT) return static_cast<int32_t>(fail(kStatusFailOs, 25));
      if (++tries > kMissingRetries) return static_cast<int32_t>(fail(kStatusFailNotFound, 24));
      sleep(1);
    }
    struct stat open_file{};
    if (fstat(g_journal_context.fd, &open_file) != 0) return static_cast<int32_t>(fail(kStatusFailOs, 26));
    if (open_file.st_dev == at_path.st_dev && open_file.st_ino == at_path.st_ino) return 0;
    // Another task has switched the journal: this one goes on in the file
    // now at the path, unless journaling is to stop.
    if (journal_stop_requested()) {
      stop_by_marker();
      return -1;
    }
    let_go_of_kept_journal_lock();
    close(g_journal_context.fd);  // its lock goes with it
    int fd = open(g_journal_path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      if (periodic) sleep(1);
      fd = open(g_journal_path.c_str(), O_RDWR | O_CLOEXEC);
    }
    if (fd >= 0) hold_journal_users_byte(fd);
    g_journal_context.fd = fd;
    if (fd < 0) {
      g_journal_context.active = 0;
      return static_cast<int32_t>(fail(kStatusFailNotFound, 27));
    }
    if (periodic) return 0;
    if (!lock_fd(fd, true)) return static_cast<int32_t>(fail(kStatusFailHeld, 28));
  }
}

int32_t switch_journal_file() {
  struct stat st{};
  if (fstat(g_journal_context.fd, &st) != 0) return static_cast<int32_t>(fail(kStatusFailOs, 29));
  if (static_cast<uint64_t>(st.st_size) <= g_prm_journal_args.size_bytes) return 0;
  if (journal_stop_requested()) {
    stop_by_marker();
    return -1;
  }
  const int fd = g_journal_context.fd;
  uint8_t header[kLogHeaderBytes];
  uint8_t first[kRecordHeaderBytes];
  if (pread(fd, header, kLogHeaderBytes, 0) != static_cast<ssize_t>(kLogHeaderBytes))
    return static_cast<int32_t>(fail(kStatusFailed | kStatusRecordTooLarge, 29));
  if (pread(fd, first, kRecordHeaderBytes, kLogHeaderBytes) != static_cast<ssize_t>(kRecordHeaderBytes))
    return static_cast<int32_t>(fail(kStatusFailed | kStatusRecordTooLarge, 30));
  uint32_t number = 0;
  if (first[6] == 'C' && first[7] == 'F') {
    const uint32_t length = load_be32(first);
    if (length < kRecordHeaderBytes + 3 || length > st.st_size - kLogHeaderBytes)
      return static_cast<int32_t>(fail(kStatusFailCorrupt, 31));
    std::vector<uint8_t> record(length);
    if (pread(fd, record.data(), length, kLogHeaderBytes) != static_cast<ssize_t>(length))
      return static_cast<int32_t>(fail(kStatusFailed | kStatusRecordTooLarge, 31));
    const uint32_t trailer = record[length - 1] + 3u;
    if (trailer + kRecordHeaderBytes > length) return static_cast<int32_t>(fail(kStatusFailCorrupt, 31));
    std::vector<uint8_t> name(record.begin() + kRecordHeaderBytes, record.end() - trailer);
    if (header[54] != 0 && header[54] != 0xFF) {
      std::vector<uint8_t> plain;
      if (expand_bytes(name.data(), static_cast<uint32_t>(name.size()), 65000, &plain) != 0)
        return static_cast<int32_t>(fail(kStatusFailCorrupt, 31));
      name.swap(plain);
    }
    // The digits after the last point, looked for at most 64 characters back.
    size_t i = name.size();
    const size_t stop = name.size() > 64 ? name.size() - 64 : 0;
    while (i > stop && name[i - 1] != '.') --i;
    const bool found = i > stop;
    for (size_t k = i; found && k < name.size() && name[k] >= '0' && name[k] <= '9'; ++k)
      number = number * 10 + static_cast<uint32_t>(name[k] - '0');
  } else if (!(first[6] == 'L' && first[7] == 'O')) {
    return 0;  // not a journal this system switches
  }
  uint32_t n = number + 1;
  if (n > kLastSequence) n = 1;
  const uint32_t next = n + 1 > kLastSequence ? 1 : n + 1;
  const std::string ca = journal_numbered_path(next);
  write_journal("CA", reinterpret_cast<const uint8_t*>(ca.data()), static_cast<uint32_t>(ca.size()), true);
  g_journal_context.start_mark = g_journal_context.end_mark;
  if (grow_journal_buffer() != 0) journal_error(kErrMemory, 32);
  const std::string tmp = g_journal_path + ".tmp";
  const int nfd = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode);
  if (nfd < 0) return static_cast<int32_t>(fail(kStatusFailNotFound, 34));
  const std::string moved = journal_numbered_path(n);
  if (rename(g_journal_path.c_str(), moved.c_str()) != 0) {
    g_os_error = errno;
    close(nfd);
    unlink(tmp.c_str());
    return static_cast<int32_t>(fail(kStatusFailOs, 33));
  }
  let_go_of_kept_journal_lock();
  close(fd);
  hold_journal_users_byte(nfd);
  g_journal_context.fd = nfd;
  uint8_t fresh[kLogHeaderBytes];
  build_master_log_header(fresh, 'J');
  std::memcpy(fresh, header, 4);  // the run number goes on
  if (!write_all_at(nfd, 0, fresh, kLogHeaderBytes)) return static_cast<int32_t>(fail(kStatusFailOs, 35));
  write_journal("CF", reinterpret_cast<const uint8_t*>(moved.data()), static_cast<uint32_t>(moved.size()), true);
  g_journal_context.start_mark = g_journal_context.end_mark;
  if (grow_journal_buffer() != 0) journal_error(kErrMemory, 36);
  if (rename(tmp.c_str(), g_journal_path.c_str()) != 0) {
    g_os_error = errno;
    return static_cast<int32_t>(fail(kStatusFailOs, 37));
  }
  // The lock the append holds is the new file's from here on.
  lock_fd(nfd, true);
  return 0;
}

int32_t journal_failure_position() { return s_failure_position; }

namespace {

void keep_errlog_room() {
  if (s_errlog_room >= 0) return;
  const size_t slash = g_journal_path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : g_journal_path.substr(0, slash);
  const int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return;  // a file system without unnamed files keeps no room
  if (posix_fallocate(fd, 0, kErrlogRoomBytes) != 0) {
    close(fd);
    return;
  }
  s_errlog_room = fd;
}

bool give_back_errlog_room() {
  if (s_errlog_room < 0) return false;
  close(s_errlog_room);
  s_errlog_room = -1;
  return true;
}

bool write_whole(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t w = write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    left -= static_cast<size_t>(w);
  }
  return true;
}

// The records that open this task's run in a journal whose header is
// written: LO (a fresh header and the journal's name), OP for every open
// channel, then TB; journaling is on from here.
void begin_journal_run(const std::string& name) {
  std::vector<uint8_t> lo(kLogHeaderBytes + name.size());
  build_master_log_header(lo.data(), 'J');
  std::memcpy(lo.data() + kLogHeaderBytes, name.data(), name.size());
  write_journal("LO", lo.data(), static_cast<uint32_t>(lo.size()), false);
  LogContext* saved = g_log_context;
  g_log_context = &g_journal_context;
  journal_open_channels();
  g_log_context = saved;
  g_journal_state |= kJournalingBit;
  log_state_notice(g_journal_context);
  g_journal_context.start_mark = g_journal_context.end_mark;
  write_journal("TB", nullptr, 0, false);
  g_journal_context.active = 1;
  g_io_status = 0;
}

}  // namespace

void journal_error(int32_t error, int32_t position) {
  if (s_failure_position != 0) position = s_failure_position;
  s_failure_position = 0;
  if (!g_journaling) {
    raise_error(s_stop_flag ? kErrRestart : error);
    return;
  }
  g_io_status = 0;
  const int32_t os_error = g_os_error;
  const std::string log = g_journal_path + ".errlog";
  // Appended, so that every lost record leaves an entry.
  const std::string stop_spare = g_journal_path + ".stopx";
  const std::string stop = g_journal_path + ".stop";
  char type[2];
  uint16_t channel = 0;
  journal_record_identity(type, &channel);
  const time_t now = std::time(nullptr);
  struct tm local{};
  localtime_r(&now, &local);
  char when[64];
  asctime_r(&local, when);
  std::string text = when;
  text += "Log entry type is ";
  text += type[0];
  text += type[1];
  text += "\n";
  char line[96];
  std::snprintf(line, sizeof line, "Channel is %d\n", channel);
  text += line;
  std::snprintf(line, sizeof line, "Kestrelmount error is %d\n", error);
  text += line;
  std::snprintf(line, sizeof line, "Operating system error is %d\n", os_error);
  text += line;
  std::snprintf(line, sizeof line, "Debug position is %d\n", position);
  text += line;
  text += "Basic made on " + build_date();
  text += "\n==============================\n";
  bool ok = false;
  for (int attempt = 0; attempt < 2 && !ok; ++attempt) {
    // On a full disk the room kept for this entry is given back, once.
    if (attempt == 1 && !give_back_errlog_room()) break;
    const int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kNewFileMode);
    if (fd < 0) continue;
    const off_t before = lseek(fd, 0, SEEK_END);
    ok = before >= 0 && write_whole(fd, text);
    // A cut entry goes before the next try writes it whole.
    if (!ok && before >= 0 && ftruncate(fd, before) != 0) {
    }
    if (close(fd) != 0) ok = false;
  }
  keep_errlog_room();
  // No entry could be written: the spare marker still stops journaling.
  if (!ok) rename(stop_spare.c_str(), stop.c_str());
}

namespace {

// What every journal start begins with: the end of the task hooked, the
// journal's path and a fresh context, the record buffer grown (false when
// it cannot be, after the error log's entry).
bool prepare_journal_start(const std::string& path) {
  install_journal_stage_hook();
  g_journal_path = path;
  g_journal_context = LogContext{0, 0, 0, 'J', 0, 0, -1, path};
  if (grow_journal_buffer() != 0) {
    journal_error(kErrMemory, 3);
    return false;
  }
  return true;
}

}  // namespace

int32_t init_journaling(const std::string& path) {
  // A write past a file-size limit fails with its error instead of ending
  // the task: the error log records it.
  signal(SIGXFSZ, SIG_IGN);
  if (!prepare_journal_start(path)) return 0;
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  struct stat st{};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) close(fd);
    g_io_status = kStatusFailNotFound;
    return 0;
  }
  g_journal_context.fd = fd;
  hold_journal_users_byte(fd);
  g_journal_run_number = 0;
  if (!lock_fd(fd, true) && !lock_fd(fd, true)) {
    close_journal_file();
    g_io_status = kStatusFailHeld;
    return 0;
  }
  if (g_prm_journal_args.size_bytes != 0) {
    const int32_t r = journal_check_switch(0);
    if (r != 0) {
      if (g_journal_context.fd >= 0) close_journal_file();
      if (r != -1) g_io_status = static_cast<uint32_t>(r);
      return 0;
    }
  }
  const int jfd = g_journal_context.fd;
  uint8_t header[kLogHeaderBytes];
  if (fstat(jfd, &st) == 0 && st.st_size > 0) {
    if (pread(jfd, header, kLogHeaderBytes, 0) != static_cast<ssize_t>(kLogHeaderBytes) || header[8] != 'M' ||
        header[9] != 'a') {
      close_journal_file();
      return 0;
    }
    g_journal_run_number = load_be32(header) + 1;
    put_be32(header, g_journal_run_number);
  } else {
    build_master_log_header(header, 'J');
  }
  const bool written = write_all_at(jfd, 0, header, kLogHeaderBytes);
  lock_fd(jfd, false);
  if (!written) {
    close_journal_file();
    g_io_status = kStatusFailOs;
    return 0;
  }
  begin_journal_run(path);
  if (g_prm_journal_args.third_number > 0) set_journal_check_time();
  keep_errlog_room();
  return 1;
}

void stop_journaling() {
  if (!(g_journal_state & kJournalingBit) || !log_is_open(g_journal_context)) return;
  write_journal("TC", nullptr, 0, false);
  g_journal_context.active = 0;
  write_journal("LC", nullptr, 0, false);
  g_journal_state = static_cast<uint8_t>(g_journal_state & ~kJournalingBit);
  log_state_notice(g_journal_context);
  close_journal_file();
  give_back_errlog_room();
}

int32_t start_journal_at(const std::string& path) {
  g_journal_path = path;
  for (int round = 0;; ++round) {
    if (journal_stop_requested()) {
      g_journaling = 0;
      return 0;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      struct stat st{};
      if (fstat(fd, &st) == 0 && st.st_size > 0) {
        uint8_t header[kLogHeaderBytes];
        bool read = false;
        for (int t = 0; t < 15 && !read; ++t) {
          read = pread(fd, header, kLogHeaderBytes, 0) == static_cast<ssize_t>(kLogHeaderBytes);
          if (!read && t + 1 < 15) sleep(1);
        }
        if (!read) {
          close(fd);
          journal_error(kErrRestart, 0);
          return 0;
        }
        if (header[54] != 0xFF) g_prm_journal_args.first_number = header[54];
        if (header[52] != 0xFF && header[53] != 0xFF)
          g_prm_journal_args.size_bytes = static_cast<uint64_t>(load_be16(header + 52)) * 1048576u;
      }
      close(fd);
      break;
    }
    const int tmp = open((path + ".tmp").c_str(), O_RDONLY | O_CLOEXEC);
    if (tmp >= 0) {
      // Another task is making the journal.
      close(tmp);
      sleep(1);
      continue;
    }
    if (round == 0) {
      sleep(1);
      continue;
    }
    const int made = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kNewFileMode);
    if (made < 0) return -2;
    close(made);
    break;
  }
  if (!g_journaling) return 0;
  return init_journaling(path) == 1 && (g_io_status & kStatusFailed) == 0 ? 1 : -1;
}

namespace {

// Opens the name on the remote disk Dx alone, on channel 65533: 0 opened
// (the channel in the table, current), -2 the server has no such file, -1
// it could not be opened. On failure the channel that was current comes
// back.
int32_t open_on_remote_disk(uint8_t disk, const std::string& name, uint16_t current) {
  select_channel(kJournalChannel | kNoChannelFlag);
  if (g_call_failed || channel_table_op(3) != 0) {
    g_call_failed = 0;
    select_channel(current);
    return -1;
  }
  const auto fail = [&](int32_t result) {
    give_back_failed_open();
    channel_table_op(4);
    g_call_failed = 0;
    select_channel(current);
    g_io_status = 0;
    return result;
  };
  const int32_t resolved =
      resolve_open_name_bytes(reinterpret_cast<const uint8_t*>(name.data()), static_cast<uint32_t>(name.size()), -1);
  if (g_call_failed || resolved != kResolvedNewFile || g_cur_fdt == nullptr || g_cur_fdt->device_directory)
    return fail(-1);
  const uint8_t saved_disk = g_search_disk;
  const uint8_t saved_order = g_search_order;
  g_search_disk = disk;
  g_search_order = '=';
  const int32_t opened = open_resolved_name(kOpenLink);
  g_search_disk = saved_disk;
  g_search_order = saved_order;
  if (opened != 0) return fail((g_io_status & kStatusNotFound) ? -2 : -1);
  if (g_cur_fdt == nullptr || g_cur_fdt->device == nullptr || g_cur_fdt->device->device_class != kClassRemoteServer)
    return fail(-1);
  return 0;
}

}  // namespace

int32_t start_remote_journal(uint8_t disk, const std::string& name) {
  if (!prepare_journal_start(name)) return 0;
  const uint16_t current = g_channel_number;
  // The stop marker beside the journal on the server: while it exists,
  // journaling does not start.
  if (open_on_remote_disk(disk, name + ".stop", current) == 0) {
    channel_table_op(2);
    select_channel(current);
    close_remote_journal_channel();
    g_journaling = 0;
    return 0;
  }
  // The journal is the server's file, shared by every task that journals
  // there: it is opened as it is, and each append takes the server's
  // journal lock (50, 51).
  const int32_t opened = open_on_remote_disk(disk, name, current);
  if (opened != 0) return opened == -2 ? -2 : 0;
  g_journal_context.remote_device = g_cur_fdt->device;
  g_journal_context.remote_channel = kJournalChannel;
  channel_table_op(2);
  select_channel(current);
  g_journal_run_number = 0;
  const auto give_up = [&] {
    close_journal_file();
    return 0;
  };
  if (!log_lock(g_journal_context, true)) return give_up();
  uint64_t end = 0;
  uint8_t header[kLogHeaderBytes];
  bool ok = log_end(g_journal_context, &end);
  if (ok && end > 0) {
    ok = log_read_at(g_journal_context, 0, header, kLogHeaderBytes) && header[8] == 'M' && header[9] == 'a';
    if (ok) {
      g_journal_run_number = load_be32(header) + 1;
      put_be32(header, g_journal_run_number);
    }
  } else if (ok) {
    build_master_log_header(header, 'J');
  }
  ok = ok && log_write_at(g_journal_context, 0, header, kLogHeaderBytes);
  log_lock(g_journal_context, false);
  if (!ok) return give_up();
  begin_journal_run(name);
  return 1;
}
