// LOG OPEN and LOG CLOSE: the task's transaction log comes into use (its
// header written, its opening records, the task's Master.Log slot) and goes
// again. TRANSACTION BEGIN without an open log opens the default one,
// PRM TPLOGPATH= and TPLOGNAME= (the start directory and "TPLOG." with the
// task ID when not given). Before a log is rewritten, an unfinished
// transaction it still holds is undone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "channels/channel_table.h"
#include "channels/journal.h"
#include "channels/os_file.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/value_stack.h"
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

// Whether the file is one this task holds open already.
bool already_open(const struct stat& st) {
  struct stat other{};
  if (g_journal_context.fd >= 0 && fstat(g_journal_context.fd, &other) == 0 && other.st_dev == st.st_dev &&
      other.st_ino == st.st_ino)
    return true;
  for (uint32_t i = 0; g_fdt_table != nullptr && i < g_fdt_count; ++i) {
    const FileDescriptor& f = g_fdt_table[i];
    if (f.fd < 0 || f.os_file_open == 0 || fstat(f.fd, &other) != 0) continue;
    if (other.st_dev == st.st_dev && other.st_ino == st.st_ino) return true;
  }
  return false;
}

}  // namespace

void close_transaction_log_file() {
  if (g_tlog_context.fd >= 0) close(g_tlog_context.fd);
  g_tlog_context.fd = -1;
}

void log_open_bytes(const uint8_t* name, uint32_t length, const uint8_t* option, uint32_t option_length) {
  if (notrans()) return;
  if (g_journal_state & kLogOpenBit) {
    raise_error(kErrTlogOpen);
    return;
  }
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
  if (length == 0 || length >= kMasterSlotBytes) {
    close_master_log();
    raise_error(kErrFileId);
    return;
  }
  const std::string path(reinterpret_cast<const char*>(name), length);
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    close_master_log();
    g_os_error = e;
    raise_error(e == ENOENT ? kErrNotFound : status_to_error(kStatusFailOs));
    return;
  }
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    close_master_log();
    raise_error(S_ISCHR(st.st_mode) ? kErrAccess : kErrParameter);
    return;
  }
  if (already_open(st)) {
    close(fd);
    close_master_log();
    raise_error(kErrAccess);
    return;
  }
  // A task killed inside a transaction left it in its log: undone first.
  if (recover_transaction_log(fd) != 0) {
    close(fd);
    close_master_log();
    raise_error(kErrTlogInProgress);
    return;
  }
  g_tlog_context.fd = fd;
  g_tlog_context.path = path;
  g_tlog_context.active = 0;
  uint8_t header[kLogHeaderBytes];
  build_master_log_header(header, 'r');
  // What an earlier use left goes, so that the log's records run to its end.
  if (ftruncate(fd, 0) != 0 || pwrite(fd, header, kLogHeaderBytes, 0) != static_cast<ssize_t>(kLogHeaderBytes)) {
    g_os_error = errno;
    close_transaction_log_file();
    close_master_log();
    raise_error(status_to_error(kStatusFailOs));
    return;
  }
  g_tlog_context.start_mark = g_tlog_context.end_mark = g_tlog_context.last_record = kLogHeaderBytes;
  // The opening records: LO (a fresh header and the log's name), then OP
  // for every open channel; they survive every rewind.
  std::vector<uint8_t> lo(kLogHeaderBytes + path.size());
  build_master_log_header(lo.data(), 'r');
  std::memcpy(lo.data() + kLogHeaderBytes, path.data(), path.size());
  write_tlog("LO", lo.data(), static_cast<uint32_t>(lo.size()));
  g_tlog_context.start_mark = g_tlog_context.end_mark;
  LogContext* saved = g_log_context;
  g_log_context = &g_tlog_context;
  journal_open_channels();
  g_log_context = saved;
  write_master_log_slot();
  g_io_status = 0;
  g_journal_state |= kLogOpenBit;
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
  const std::string path = dir + name;
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    raise_error(kErrTlogCreate);
    return;
  }
  close(fd);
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
  write_tlog("LC", nullptr, 0);
  close_transaction_log_file();
  clear_master_log_slot();
  clear_fdt_transaction_marks();
  g_io_status = 0;
}
