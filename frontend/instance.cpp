#include "frontend/instance.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string>

#include "channels/channel_layer.h"
#include "channels/channel_open.h"
#include "channels/os_file.h"
#include "engine/console_output.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/main_loop.h"
#include "extdata/btrieve_call.h"
#include "extdata/remote_boxes.h"
#include "engine/top_level.h"
#include "frontend/front_end_flags.h"
#include "frontend/gui_message.h"
#include "frontend/gui_settings.h"
#include "frontend/termwin.h"
#include "frontend/termwin_host.h"
#include "frontend/release_signals.h"
#include "frontend/remote_console.h"
#include "functions/date_functions.h"
#include "platform/file_lookup.h"
#include "platform/host_window.h"
#include "startup/environment.h"
#include "startup/event_log.h"
#include "startup/install_paths.h"
#include "startup/os_services.h"
#include "startup/ipl_reader.h"
#include "startup/prm_options.h"
#include "startup/session_stage.h"
#include "channels/dde_channel.h"
#include "startup/task_id.h"
#include "startup/terminal_config.h"
#include "terminals/host_console.h"
#include "terminals/terminal_transport.h"

uint8_t g_gui_ready = 0;

namespace {

constexpr uint32_t kRecordBufferBytes = 40000;

// The built-in configuration is what a task runs with when nobody has set
// one up; it names no file, so it cannot ask for a lock file either. Such a
// task still claims its slot, so that two of them get different IDs, in a
// "TERMINAL" made empty on first use. A named configuration keeps requiring
// the file an installation provides.
void provide_default_lock_file() {
  if (!find_host_file(g_install_dir, "TERMINAL").empty()) return;
  const std::string path = g_install_dir + "TERMINAL";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

bool uses_builtin_configuration() {
  if (g_ipl_file_name.size() != 12) return false;
  for (size_t i = 0; i < 12; ++i)
    if (std::toupper(static_cast<unsigned char>(g_ipl_file_name[i])) != "IPLINPUT.TXT"[i]) return false;
  return find_host_file("", g_ipl_file_name).empty();
}

// An argument of up to four characters is the task ID, valid or not: the
// start-up itself refuses an ID that names no task, with its own message.
// A longer one is a configuration file that exists. An option (a leading
// '-') or a file that does not exist is a mistake or a request for help.
bool known_argument(const std::string& arg) {
  if (arg.empty()) return true;
  if (arg[0] == '-') return false;
  return arg.size() <= 4 || !find_host_file("", arg).empty();
}

}  // namespace

int command_line_outcome(int argc, char** argv) {
  const std::string usage = "usage: kbasic [TASK-ID] [CONFIGURATION-FILE]\n";
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    const std::string arg = argv[i];
    if (arg == "--version" || arg == "--help") {
      const std::string text = arg == "--help" ? usage : std::string(kBannerLine) + "\n";
      return write(1, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
    }
    if (known_argument(arg)) continue;
    if (write(2, usage.data(), usage.size()) < 0) {
      // Nowhere to say it; the exit status still does.
    }
    return 2;
  }
  return -1;
}

// Channel 0 is the task's terminal from the start.
void open_console_channel() {
  if (const int32_t err = channel_table_op(5)) throw_error(err);
  select_channel(kConsoleChannel | kNoChannelFlag);
  attach_task_terminal(host_console_device(), host_console_access);
  g_io_op = kOpDeviceOpen;
  g_io_status = 0;
  issue_channel_request();
  if (const int32_t err = channel_table_op(2)) throw_error(err);
}

void report_startup_error(int32_t number) {
  if (number == kErrZero) number = 0;
  const std::string text = "Error " + std::to_string(number) + " occurred during startup\r\n";
  // At the remote console the box is what the peer sees; elsewhere the
  // error output is where a failed start is looked for.
  if (g_remote_console) {
    show_error_box(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    return;
  }
  if (write(2, text.data(), text.size()) < 0) {
    // Nowhere left to report it; the failed start-up still ends the process.
  }
}

int init_instance(int argc, char** argv) {
  if (g_remote_console) {
    // Nothing of the task's goes to the standard streams: the peer is its
    // terminal.
    host_console_start_mode(0, 1, false);
    route_boxes_to_connector();
    if (!adopt_connector_socket()) return 0;
  } else {
    g_frame_title = build_frame_title(false);
    // The frame's settings matter only where there is a frame: the host
    // terminal. They are read before its window is made.
    if (isatty(0) == 1 && isatty(1) == 1) {
      read_gui_settings();
      g_host_terminal_menu.checked[1] = g_autosize != 0;
      g_host_terminal_menu.checked[2] = g_132_columns != 0;
      g_window_settings_hook = collect_gui_settings;
    } else {
      read_printer_font();
    }
    host_console_start(0, 1);
  }
  g_terminal_stage_hook = host_console_session_stage;
  try {
    if (grow_io_buffer(kRecordBufferBytes) != 0) throw_error(kErrRecordTooLarge);
    init_environment(argc, argv);
    file_layer_control(1);
    init_install_paths(2);
    if (uses_builtin_configuration()) provide_default_lock_file();
    // A remote server's box comes while the configuration is read, before
    // the console can show it; it is shown once the console is open, or on
    // the error output when the start-up ends first.
    if (!g_remote_console) remote_hold_boxes(true);
    // The reader has reported why it stopped.
    if (!read_ipl_configuration()) {
      host_console_stop();
      remote_hold_boxes(false);
      return 0;
    }
    // PRM BTRIEVE without a record manager that answers: native files.
    const bool btrieve_failed = g_prm_btrieve && !load_btrieve();
    if (btrieve_failed) g_prm_btrieve = 0;
    open_console_channel();
    remote_hold_boxes(false);
    // At a terminal the box needs the console's window; written before it
    // opens, the message would be drawn over unseen.
    if (btrieve_failed)
      show_message_box_text("Kestrelmount Error", "Unable to initialize Btrieve! Using native file system.");
    load_terminal_configuration();
    // A task without the service still runs; its clients reach another task.
    dde_init();
    if (!g_remote_console && g_dde_active) {
      g_frame_title = build_frame_title(true);
      termwin_host_show_title();
    }
  } catch (const BasicError& e) {
    report_startup_error(e.number);
    host_console_stop();
    remote_hold_boxes(false);
    return 0;
  }
  return 1;
}

void (*g_install_paths_hook)() = nullptr;

int WinMain(int argc, char** argv) {
  detect_os_version();
  init_install_paths(1);
  if (g_install_paths_hook) g_install_paths_hook();
  g_remote_console = 0;
  if (term_selects_remote_console(std::getenv("TERM"))) {
    g_remote_console = 1;
    mark_statement_end_attention();
    if (::chdir(g_install_dir.c_str()) != 0) return 0;
    g_eventlog_groups = parse_eventlog_groups(std::getenv("KJELGROUP"));
    eventlog_open(1);
  } else {
    register_window_classes();
  }
  install_release_signals();
  if (!init_instance(argc, argv)) return 0;
  if (g_remote_console) start_connector_statement_count();
  if (!g_remote_console && register_gui_message() && g_exit_detach_hook == nullptr)
    g_exit_detach_hook = stop_gui_message;
  g_gui_ready = 1;
  if (g_eventlog_open) {
    const char* first = g_arguments.empty() ? "" : g_arguments[0].c_str();
    eventlog_report(kEventTaskStart, 1, 0, 0, first);
  }
  return run_top_level();
}
