// LOG OPEN and LOG CLOSE: the task's transaction log comes into use on
// channel 65532 (its name found as OPEN finds names, the file opened,
// locked and read as text, its header written, its opening records, the
// task's Master.Log slot) and goes again with the channel. TRANSACTION BEGIN without an open log opens the default one,
// PRM TPLOGPATH= and TPLOGNAME= (the start directory and "TPLOG." with the
// task ID when not given). Before a log is rewritten, an unfinished
// transaction it still holds is undone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "channels/access_methods.h"
#include "channels/channel_open.h"
#include "channels/channel_table.h"
#include "channels/journal.h"
#include "channels/log_file_io.h"
#include "channels/native_access.h"
#include "channels/os_file.h"
#include "channels/text_access.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/value_stack.h"
#include "startup/device_table.h"
#include "startup/install_paths.h"
#include "startup/ipl_lines.h"
#include "startup/prm_options.h"
#include "startup/task_id.h"

namespace {

bool notrans() { return g_prm_switches[kPrmNotrans] == 1; }

bool matches_option(const uint8_t* p, uint32_t n, const char* word) {
  const size_t w = std::strlen(word);
  if (n != w) return false;
  for (uint32_t i = 0; i < n; ++i)
    if (static_cast<char>(p[i] >= 'a' && p[i] <= 'z' ? p[i] - 32 : p[i]) != word[i]) return false;
  return true;
}

void write_tlog(const char* type, const uint8_t* body, uint32_t n) {
  LogContext* saved = g_log_context;
  g_log_context = &g_tlog_context;
  g_record_channel_override = kLogOpenChannel;
  write_journal_record(n, type, body, false);
  g_record_channel_override = 0;
  g_log_context = saved;
}

void send(uint32_t op) {
  g_io_op = op;
  g_io_status = 0;
  issue_channel_request();
}

bool same_file(int fd, const struct stat& st) {
  struct stat other{};
  return fd >= 0 && fstat(fd, &other) == 0 && other.st_dev == st.st_dev && other.st_ino == st.st_ino;
}

// Whether another descriptor of this task has the file open (under another
// name than the log's, or as the journal). A descriptor only kept for reuse
// has no channel: its file is closed, as the log's rewrite leaves nothing
// of what it may hold.
bool open_elsewhere(const FileDescriptor& log) {
  struct stat st{};
  if (fstat(log.fd, &st) != 0) return false;
  if (same_file(g_journal_context.fd, st)) return true;
  for (uint32_t i = 0; g_fdt_table != nullptr && i < g_fdt_count; ++i) {
    FileDescriptor& f = g_fdt_table[i];
    if (&f == &log || f.os_file_open == 0 || !(same_file(f.fd, st) || same_file(f.fd2, st))) continue;
    if (f.in_use && f.users > 0) return true;
    close_fdt_file(&f);
  }
  return false;
}

bool log_on_remote_disk(const FileDescriptor& f) {
  return f.device != nullptr && f.device->device_class == kClassRemoteServer;
}

// Opens the named file on channel 65532, the current channel, as OPEN
// resolves and opens names (the device search, PREFIX directories, shared
// and kept descriptors), then makes it the channel's TEXT file and locks
// it. 0, or the error number with what the open holds still held.
int32_t open_log_channel(const uint8_t* name, uint32_t length) {
  int32_t resolved = resolve_open_name_bytes(name, length, -1);
  if (g_call_failed) return resolved;
  // A descriptor kept from an earlier open is no file open now: opened
  // afresh, it is what the file holds today that decides.
  if (resolved == kResolvedKnownFile && g_cur_fdt->reclaimed && g_cur_fdt->users == 1) {
    give_back_failed_open();
    resolved = resolve_open_name_bytes(name, length, -1);
    if (g_call_failed) return resolved;
  }
  if (resolved != kResolvedNewFile || g_cur_fdt == nullptr || g_cur_fdt->device_directory) return kErrAccess;
  g_opening_log_file = 1;
  const int32_t err = open_resolved_name(kOpenLink);
  g_opening_log_file = 0;
  if (err != 0) return err;
  FileDescriptor* f = g_cur_fdt;
  // A log on a remote file server's disk is the server's file: it takes
  // the log's records through the server's log requests.
  if (f != nullptr && log_on_remote_disk(*f)) {
    send(kOpLock);
    return (g_io_status & kStatusFailed) ? status_to_error(g_io_status) : 0;
  }
  if (f == nullptr || f->file_type != kTypeOther || f->file_kind != kKindRegular) return kErrParameter;
  if (open_elsewhere(*f)) return kErrAccess;
  f->file_type = kTypeText;
  g_cur_channel.file_type = kTypeText;
  g_cur_channel.raw_records = 1;
  g_cur_channel.key_length = 0;
  g_cur_access = text_access;
  g_cur_channel.lock_pair = const_cast<RecordLockPair*>(lock_pair_for_type(kTypeText));
  send(kOpReopen);
  if (g_io_status & kStatusFailed) return status_to_error(g_io_status);
  send(kOpLock);
  if (g_io_status & kStatusFailed) return status_to_error(g_io_status);
  return 0;
}

// A LOG OPEN that fails leaves no channel 65532 and Master.Log closed.
void fail_log_open(int32_t err) {
  give_back_failed_open();
  channel_table_op(4);
  close_master_log();
  raise_error(err);
}

}  // namespace

void log_open_bytes(const uint8_t* name, uint32_t length, const uint8_t* option, uint32_t option_length) {
  if (notrans()) return;
  if (g_journal_state & kLogOpenBit) {
    raise_error(kErrTlogOpen);
    return;
  }
  select_channel(kTransactionLogChannel | kNoChannelFlag);
  g_journal_state = static_cast<uint8_t>(g_journal_state & ~kTransactionBit);
  if (!alloc_transaction_tables() || grow_journal_buffer() != 0) {
    raise_error(kErrMemory);
    return;
  }
  if (matches_option(option, option_length, "WRITE-THRU")) return;
  if (!matches_option(option, option_length, "REWIND")) {
    raise_error(kErrParameter);
    return;
  }
  g_tlog_context.kind = 'M';
  if (open_master_log() != 0) {
    const uint32_t status = g_io_status;
    g_io_status = 0;
    raise_error(g_deferred_error != 0 ? kErrTlogInProgress : status_to_error(status));
    return;
  }
  if (const int32_t err = channel_table_op(3)) {
    close_master_log();
    raise_error(err);
    return;
  }
  if (const int32_t err = open_log_channel(name, length)) {
    fail_log_open(err);
    return;
  }
  FileDescriptor* f = g_cur_fdt;
  const bool remote = log_on_remote_disk(*f);
  g_tlog_context.fd = remote ? -1 : f->fd;
  g_tlog_context.remote_device = remote ? f->device : nullptr;
  g_tlog_context.remote_channel = kTransactionLogChannel;
  // A task killed inside a transaction left it in its log: undone first,
  // wherever the log is held.
  if (recover_transaction_log(g_tlog_context) != 0) {
    log_forget(g_tlog_context);
    fail_log_open(kErrTlogInProgress);
    return;
  }
  f->log_file = 1;
  g_opening_log_file = 1;
  // Master.Log names the file by its path, which every task can open.
  g_tlog_context.path = remote ? log_file_name(*f)
                        : f->full_path[0] != 0 ? std::string(f->full_path) : std::string(f->name, f->name_length);
  g_tlog_context.active = 0;
  uint8_t header[kLogHeaderBytes];
  build_master_log_header(header, 'r');
  // What an earlier use left goes, so that the log's records run to its end.
  if (!log_cut(g_tlog_context, 0) || !log_write_at(g_tlog_context, 0, header, kLogHeaderBytes)) {
    if (!remote) g_os_error = errno;
    log_forget(g_tlog_context);
    g_opening_log_file = 0;
    fail_log_open(status_to_error(kStatusFailOs));
    return;
  }
  g_tlog_context.start_mark = g_tlog_context.end_mark = g_tlog_context.last_record = kLogHeaderBytes;
  // The opening records: LO (a fresh header and the log's name as given),
  // then OP for every open channel; they survive every rewind.
  std::vector<uint8_t> lo(kLogHeaderBytes + length);
  build_master_log_header(lo.data(), 'r');
  std::memcpy(lo.data() + kLogHeaderBytes, name, length);
  write_tlog("LO", lo.data(), static_cast<uint32_t>(lo.size()));
  g_tlog_context.start_mark = g_tlog_context.end_mark;
  LogContext* saved = g_log_context;
  g_log_context = &g_tlog_context;
  journal_open_channels();
  g_log_context = saved;
  write_master_log_slot();
  channel_table_op(2);
  g_io_status = 0;
  g_journal_state |= kLogOpenBit;
  log_state_notice(g_tlog_context);
  install_journal_stage_hook();
}

void log_open(const ValueCell* name, const ValueCell* option) {
  if (notrans()) return;
  if (g_journal_state & kLogOpenBit) {
    raise_error(kErrTlogOpen);
    return;
  }
  if (option == nullptr || !option->is_string()) {
    raise_error(kErrRange);
    return;
  }
  if (name == nullptr || !name->is_string()) {
    raise_error(kErrFileId);
    return;
  }
  log_open_bytes(cell_string(*name), name->str_length(), cell_string(*option), option->str_length());
}

void open_default_transaction_log() {
  std::string dir = g_prm_tplog_path.empty() ? g_install_dir : g_prm_tplog_path;
  if (!dir.empty() && dir.back() != '/' && dir.back() != '\\') dir += '/';
  std::string name = g_prm_tplog_name;
  if (name.empty()) name = "TPLOG." + std::string(reinterpret_cast<const char*>(g_task_id), strnlen(reinterpret_cast<const char*>(g_task_id), 4));
  std::string path = dir + name;
  const std::string made_at = path;
  bool made = true;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode);
  if (fd < 0 && errno == EEXIST) {
    made = false;
    fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  }
  if (fd < 0) {
    raise_error(kErrTlogCreate);
    return;
  }
  close(fd);
  // A log made here that OPEN then refuses (a name too long, no disk on
  // its directory) is not left behind as an empty file.
  struct Unmade {
    const std::string& path;
    bool armed;
    ~Unmade() {
      if (armed && !(g_journal_state & kLogOpenBit)) unlink(path.c_str());
    }
  } unmade{made_at, made};
  // The log is opened as an OPEN name, and a plain name is at most 64
  // characters: a log in or below the working directory (the installation
  // directory unless TPLOGPATH= says otherwise) is named from there, so that
  // a deep working directory still has its default log.
  if (path.size() > kMaxPlainOpenName) {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) != nullptr) {
      std::string here(cwd);
      if (here.empty() || here.back() != '/') here += '/';
      if (path.compare(0, here.size(), here) == 0) path = "./" + path.substr(here.size());
    }
  }
  static const uint8_t kRewind[] = {'R', 'E', 'W', 'I', 'N', 'D'};
  log_open_bytes(reinterpret_cast<const uint8_t*>(path.data()), static_cast<uint32_t>(path.size()), kRewind,
                 sizeof kRewind);
}

void clear_fdt_transaction_marks() {
  for (uint32_t i = 0; g_fdt_table != nullptr && i < g_fdt_count; ++i) g_fdt_table[i].log_file = 0;
}

void log_close() {
  if (notrans()) return;
  if (g_journal_state & kTransactionBit) {
    raise_error(kErrInTransaction);
    return;
  }
  if (!(g_journal_state & kLogOpenBit)) return;
  g_journal_state = static_cast<uint8_t>(g_journal_state & ~kLogOpenBit);
  g_opening_log_file = 0;
  const uint32_t before_lc = g_tlog_context.end_mark;
  {
    // A log too full to take its LC record (a full disk) still closes.
    const DeferredErrors lost;
    write_tlog("LC", nullptr, 0);
  }
  // The zeros the rewinds kept for the next transaction go: a closed log
  // ends with its records and their marker.
  if (!log_is_remote(g_tlog_context) && g_tlog_context.end_mark != before_lc)
    log_cut(g_tlog_context, uint64_t{g_tlog_context.end_mark} + kEndMarkerBytes);
  log_state_notice(g_tlog_context);
  log_forget(g_tlog_context);
  // The log's channel closes as any channel does; its LOCK goes first, so
  // that a descriptor kept for reuse holds no lock on the file.
  select_channel(kTransactionLogChannel);
  if (!g_call_failed) {
    send(kOpUnlock);
    close_channel();
  }
  clear_master_log_slot();
  clear_fdt_transaction_marks();
  g_io_status = 0;
}
