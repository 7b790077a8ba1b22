#include "startup/task_slot.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "platform/file_lookup.h"
#include "platform/ini_file.h"
#include "startup/event_log.h"
#include "startup/install_paths.h"
#include "startup/task_id.h"

int g_terminal_lock_file = -1;
int32_t g_terminal_lock_offset = -1;

static void message_to_stderr(const std::string& title, const std::string& text, bool) {
  if (!title.empty()) std::fprintf(stderr, "%s\n", title.c_str());
  std::fputs(text.c_str(), stderr);
  // A box frames its text; on the error output the message ends its line.
  if (!text.empty() && text.back() != '\n') std::fputc('\n', stderr);
  std::fflush(stderr);
}

void (*g_system_message_hook)(const std::string& title, const std::string& text, bool error_icon) =
    message_to_stderr;

void show_system_message(const std::string& text, bool error_icon) {
  std::string title = ini_read_string(g_const_ini_path, "SECURITY", "const1");
  if (g_system_message_hook) g_system_message_hook(title, text, error_icon);
}

void report_terminal_file_error() {
  auto c = [](const char* key) { return ini_read_string(g_const_ini_path, "SECURITY", key); };
  std::string text = "ERROR: TERMINAL file cannot be opened!\n";
  // The installation's explanation follows when its settings give one;
  // without it the message stands alone.
  const std::string hint = c("const29") + c("const30");
  const std::string details = c("const16") + "\t" + c("const17") + "\t" + c("const18") + "\t";
  if (!hint.empty() || details != "\t\t\t") text += hint + "\n\n" + details + "\n";
  show_system_message(text, true);
}

static bool set_byte_lock(int fd, int32_t offset, short type) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = offset;
  fl.l_len = 1;
  fl.l_pid = 0;  // required for open-file-description locks
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

static void close_lock_file() {
  if (g_terminal_lock_file >= 0) ::close(g_terminal_lock_file);
  g_terminal_lock_file = -1;
  g_terminal_lock_offset = -1;
}

static bool open_lock_file() {
  // The start directory becomes current again, as the slot's callers expect.
  if (!g_install_dir.empty() && ::chdir(g_install_dir.c_str()) != 0) {
    // The lock file is still opened by its full path.
  }
  if (g_terminal_lock_file >= 0) return true;
  std::string path = find_host_file(g_install_dir, "TERMINAL");
  int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    if (g_eventlog_open) eventlog_report(kEventTerminalMissing, 0, 0, 0, nullptr);
    report_terminal_file_error();
    return false;
  }
  g_terminal_lock_file = fd;
  if (g_eventlog_open) eventlog_report(kEventTerminalOpened, 0, 0, 0, nullptr);
  return true;
}

int32_t claim_task_slot(int32_t first) {
  bool reclaim = g_terminal_lock_file >= 0;
  if (!open_lock_file()) return -1;
  if (reclaim) {
    if (g_terminal_lock_offset >= 0) set_byte_lock(g_terminal_lock_file, g_terminal_lock_offset, F_UNLCK);
    g_terminal_lock_offset = -1;
    g_task_id_arg = nullptr;
  }
  bool given = g_task_id_arg != nullptr;
  for (int32_t n = first < 0 ? 0 : first; n <= kTaskNumberLimit; ++n) {
    // A given ID holds the slot of its own number; without one the task
    // takes the ID of the slot it gets, so no two tasks share a name.
    if (set_task_id(n) && set_byte_lock(g_terminal_lock_file, g_task_number, F_WRLCK)) {
      g_terminal_lock_offset = g_task_number;
      return g_task_number;
    }
    if (given) {
      show_system_message("Task ID already in use by another process!\n", true);
      close_lock_file();
      return -1;
    }
    g_task_id_arg = nullptr;
  }
  show_system_message(
      "ERROR: TERMINAL file lists too many terminals\nRemove extra terminal entries from file.\n",
      true);
  close_lock_file();
  return -1;
}

void release_session_locks() {
  if (g_terminal_lock_file >= 0 && g_terminal_lock_offset >= 0)
    set_byte_lock(g_terminal_lock_file, g_terminal_lock_offset, F_UNLCK);
  close_lock_file();
}
