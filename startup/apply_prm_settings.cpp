#include "startup/apply_prm_settings.h"

#include <cstring>

#include "channels/channel_layer.h"
#include "channels/journal.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/value_stack.h"
#include "startup/console_message.h"
#include "startup/device_table.h"
#include "startup/install_paths.h"
#include "startup/prm_options.h"
#include "startup/session_stage.h"
#include "startup/task_id.h"
#include "statements/statement_table.h"
#include "statements/stmt_file_create_internal.h"
#include "statements/stmt_open.h"

namespace {

constexpr size_t kJournalDirectoryChars = 128;

[[noreturn]] void end_with_message(const std::string& text) {
  write_console_message(text.c_str());
  run_session_stage(kStageAbnormalEnd);
  process_exit(1);
}

void apply_tplog_defaults() {
  if (g_prm_tplog_path.empty()) g_prm_tplog_path = g_install_dir;
  if (g_prm_tplog_name.empty())
    g_prm_tplog_name = "TPLOG." + std::string(reinterpret_cast<const char*>(g_task_id),
                                              strnlen(reinterpret_cast<const char*>(g_task_id), 4));
}

void set_option_text(const char* text) {
  const size_t n = std::strlen(text);
  std::memcpy(g_opt_opt, text, n + 1);
  g_opt_opt_len = static_cast<uint16_t>(n + 1);
  g_opt_opt_set = 1;
}

// Hands the current channel's block back to its own entry, so that the
// next statement's channel number cannot take it over.
void park_current_channel() {
  if (g_cur_channel.device != nullptr) channel_table_op(2);
}

void clear_request() {
  park_current_channel();
  g_opt_opt_set = 0;
  g_opt_opt_len = 0;
  g_opt_err = 0;
  g_channel_number = 0;
  reset_value_regions();
}

// Runs one statement executor on a pushed name, as the statement would run
// it; a failure shows its message and goes on to the start-up trap.
template <typename Run>
void run_reporting(const std::string& name, Run run, const std::string& message) {
  park_current_channel();
  try {
    ValueCell* top = push_string(reinterpret_cast<const uint8_t*>(name.data()), static_cast<uint32_t>(name.size()));
    if (top == g_eval_base) throw_error(kErrMemory);
    run(top);
    clear_request();
  } catch (const BasicError& e) {
    clear_request();
    write_console_message(message.c_str());
    raise_error(e.number);
  }
}

void open_object_libraries() {
  for (uint32_t i = 0; i < g_prm_openlib_count; ++i) {
    const std::string& name = g_prm_openlib_names[i];
    run_reporting(
        name,
        [&](ValueCell* top) {
          g_stmt_code = kStmtOpen;
          g_channel_number = g_prm_openlib_channels[i];
          set_option_text("OLIB");
          stmt_open(top);
        },
        "Cannot open Object Library \"" + name + "\" for PRM OPENLIB");
  }
}

void load_io_triggers() {
  if (g_prm_loadtriggers.empty()) return;
  run_reporting(
      "ZZIO",
      [](ValueCell* top) {
        g_stmt_code = kStmtAddr;
        g_opt_opt_set = 0;
        stmt_call(top);
      },
      "Cannot load ZZIO");
  while (!g_prm_loadtriggers.empty()) {
    const std::string name = g_prm_loadtriggers.front();
    g_prm_loadtriggers.erase(g_prm_loadtriggers.begin());
    run_reporting(
        name,
        [](ValueCell* top) {
          g_stmt_code = kStmtLoad;
          set_option_text("IOT");
          stmt_call(top);
        },
        "Cannot load Trigger \"" + name + "\" for PRM LOADTRIGGER");
  }
}

// The disk number whose character disk_character gives.
int32_t disk_number(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return c - 'a' + 36;
}

// A journal the server does not hold yet is made there as a TEXT file,
// as a local one is made at its path. 1 started, 0 off (a stop marker),
// -2 it could not be made, -1 it did not start.
int32_t start_remote_journal_creating(uint8_t disk, const std::string& name) {
  int32_t started = start_remote_journal(disk, name);
  if (started == -2) {
    const ValueCell* cell = push_string(reinterpret_cast<const uint8_t*>(name.data()), static_cast<uint32_t>(name.size()));
    CreateValues values{};
    values.disk = static_cast<uint32_t>(disk_number(disk));
    if (create_on_disk(*cell, CreateKind::kText, values) != 0) return -2;
    started = start_remote_journal(disk, name);
  }
  if (!g_journaling) return 0;  // the stop marker keeps journaling off
  return started == 1 && (g_io_status & kStatusFailed) == 0 ? 1 : started == -2 ? -2 : -1;
}

}  // namespace

std::string journal_file_name(char* remote_disk) {
  *remote_disk = 0;
  const char* dir = g_prm_journal_args.directory;
  size_t n = strnlen(dir, kJournalDirectoryChars);
  while (n > 0 && dir[n - 1] == ' ') --n;
  if (n == 0) return "Journal";
  std::string directory;
  if (dir[0] == 'D' && n == 2) {
    const char name[2] = {dir[0], dir[1]};
    const std::string shown(name, 2);
    const DeviceRecord* d = find_device(name, 2);
    if (d == nullptr) end_with_message("DEV " + shown + " does not exist for PRM JOURNALING.");
    // The server keeps the journal on its disk; the name is the disk's own.
    if (d->device_class == kClassRemoteServer) {
      *remote_disk = name[1];
      return "Journal";
    }
    if (d->device_class != kClassDisk) end_with_message("DEV " + shown + " must be a local disk for PRM JOURNALING.");
    directory.assign(d->argument, d->argument_length);
  } else {
    const void* blank = std::memchr(dir, ' ', n);
    directory.assign(dir, blank != nullptr ? static_cast<size_t>(static_cast<const char*>(blank) - dir) : n);
  }
  if (directory.empty()) end_with_message("Invalid Directory for PRM JOURNALING.");
  return directory + "/Journal";
}

ValueCell* apply_prm_settings() {
  reset_value_regions();
  apply_tplog_defaults();
  if (g_journaling) {
    char remote_disk = 0;
    const std::string journal = journal_file_name(&remote_disk);
    const int32_t started =
        remote_disk != 0 ? start_remote_journal_creating(static_cast<uint8_t>(remote_disk), journal) : start_journal_at(journal);
    if (started == -2) end_with_message("Cannot create JOURNAL file " + journal);
    if (started < 0) end_with_message("Cannot lock JOURNAL file to establish unique user id");
  }
  open_object_libraries();
  load_io_triggers();
  reset_value_regions();
  return g_eval_top;
}
