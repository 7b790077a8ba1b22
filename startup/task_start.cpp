// The end of start-up: the terminal models, the session defaults, the stub
// program that RUNs the start program, the banner and the PRM settings that
// need the task's channels.
#include <cstring>
#include <string>
#include <vector>

#include "channels/channel_layer.h"
#include "channels/os_file.h"
#include "channels/socket_server.h"
#include "engine/big_endian.h"
#include "engine/console_output.h"
#include "engine/main_loop.h"
#include "engine/program_image.h"
#include "engine/value_stack.h"
#include "functions/date_functions.h"
#include "startup/apply_prm_settings.h"
#include "startup/console_message.h"
#include "startup/host_time.h"
#include "startup/prm_options.h"
#include "startup/terminal_config.h"
#include "statements/statement_table.h"
#include "statements/stmt_dates.h"
#include "startup/device_table.h"
#include "terminals/printer_driver.h"
#include "terminals/terminal_links.h"

namespace {

const std::string kBanner = std::string("\033CS") + kBannerLine + "\033LF\033CN";

void set_session_defaults() {
  reset_value_regions();
  stmt_set_datemask(push_string(nullptr, 0));
  reset_value_regions();
  compute_dst_window();
  clear_hotkey_settings();
  // Line 1 of the stub RUNs the start program named on the IPL line.
  make_stub_program();
  stmt_begin(g_eval_top);
  reset_value_regions();
}

// Channel 0 gets the banner, or an empty record under PRM NOBANNER.
void write_banner() {
  select_channel(kConsoleChannel);
  if (!g_prm_nobanner) {
    console_write_text(kBanner.c_str());
  } else {
    put_le16(g_io_buffer + g_cur_channel.key_length, 0);
    g_io_op = kOpWrite;
    g_io_status = 0;
    issue_channel_request();
  }
  channel_table_op(2);
}

// Each printer's set: its own table in the data dictionary, else "Default".
void load_printer_sets() {
  for (uint32_t i = 0; i < g_device_table_size; ++i) {
    DeviceRecord& d = g_device_table[i];
    if (d.in_use && d.device_class == kClassPrinter) load_printer_table(&d, PrinterTableRequest::kAtStart, nullptr);
  }
}

}  // namespace

void load_terminal_configuration() {
  std::vector<std::string> messages;
  read_terminal_models(messages);
  load_printer_sets();
  set_session_defaults();
  write_banner();
  if (const std::string m = start_socket_server(); !m.empty()) messages.push_back(m);
  for (const std::string& m : messages) write_console_message(m.c_str());
  select_channel(kConsoleChannel);
  apply_prm_settings();
  select_channel(kConsoleChannel | kNoChannelFlag);
  if (g_program_name_len == 0) {
    // No start program: the task begins at the console.
    g_line_number = 0;
    g_console_pending = 1;
  } else if (!g_prm_nobanner) {
    // The banner stays a second before the program takes the screen.
    delay_seconds(1);
  }
  g_os_error = 0;
}
