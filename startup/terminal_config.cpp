#include "startup/terminal_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "channels/channel_layer.h"
#include "channels/channel_open.h"
#include "channels/classic_index.h"
#include "channels/file_descriptor.h"
#include "channels/io_status.h"
#include "channels/native_header.h"
#include "channels/os_file.h"
#include "engine/big_endian.h"
#include "engine/console_output.h"
#include "engine/errors.h"
#include "engine/main_loop.h"
#include "platform/file_lookup.h"
#include "startup/console_message.h"
#include "startup/device_table.h"
#include "startup/environment.h"
#include "startup/host_time.h"
#include "startup/install_paths.h"
#include "startup/ipl_reader.h"
#include "startup/task_id.h"
#include "terminals/terminal_model.h"
#include "terminals/terminal_links.h"

const char* g_tconfig_name = "TCONFIG8";

struct TerminalConfigFile {
  FileDescriptor fdt{};
};

namespace {

// Tries of a busy open, a hundredth apart.
constexpr int kBusyTries = 500;

// The file is read on a channel of its own; whatever channel was current
// comes back afterwards.
class ChannelScope {
 public:
  explicit ChannelScope(TerminalConfigFile* f) : saved_(g_cur_channel), saved_status_(g_io_status) {
    g_cur_channel = ChannelBlock{};
    g_cur_channel.fdt = &f->fdt;
    g_cur_channel.key_length = f->fdt.key_length;
    g_cur_channel.record_length = f->fdt.record_length;
    g_io_status = 0;
  }
  ~ChannelScope() {
    g_cur_channel = saved_;
    g_io_status = saved_status_;
  }
  ChannelScope(const ChannelScope&) = delete;
  ChannelScope& operator=(const ChannelScope&) = delete;

 private:
  ChannelBlock saved_;
  uint32_t saved_status_;
};

// One try of the open; true when it is to be tried again (another task
// held the file for a moment).
bool try_open_for_path(const std::string& name, std::string& path) {
  g_cur_channel = ChannelBlock{};
  g_cur_channel_ext = ChannelBlock{};
  g_channel_number = kSystemChannel;
  g_io_status = 0;
  try {
    const int32_t resolved =
        resolve_open_name_bytes(reinterpret_cast<const uint8_t*>(name.data()), static_cast<uint32_t>(name.size()), -1);
    if (g_call_failed) {
      g_call_failed = 0;
      return false;
    }
    if (resolved == kResolvedDevice) {
      release_open_name();
      return false;
    }
    int32_t err = open_resolved_name(resolved == kResolvedKnownFile ? kOpenKnown : kOpenNormal);
    if (err == 0 && g_cur_channel.device == nullptr) err = channel_table_op(1);
    if (err == 0) {
      if (g_cur_channel.fdt != nullptr) path = g_cur_channel.fdt->full_path;
      g_channel_number = kSystemChannel;
      close_channel();
      return false;
    }
    const bool busy = (g_io_status & kStatusBusy) != 0;
    g_call_failed = 0;
    if (g_cur_fdt != nullptr) release_open_name();
    return busy;
  } catch (const BasicError&) {
    g_call_failed = 0;
    return false;
  }
}

// The file an OPEN of the name on channel 65534 finds (the devices in table
// order, the PREFIX directories); empty when none holds it or the name is
// a device. The channel is closed again at once: the reader opens the file
// by this path on its own terms. Tasks starting together each open it for a
// moment: one that finds it busy tries again for a while.
std::string path_by_open_rules(const std::string& name) {
  const ChannelBlock saved_block = g_cur_channel;
  const ChannelBlock saved_ext = g_cur_channel_ext;
  const uint16_t saved_number = g_channel_number;
  const uint32_t saved_status = g_io_status;
  const uint16_t saved_siz = g_opt_siz;
  g_opt_siz = 0;  // the file's own geometry
  std::string path;
  for (int tries = 0; tries < kBusyTries && try_open_for_path(name, path); ++tries) delay_hundredths(1);
  g_cur_channel = saved_block;
  g_cur_channel_ext = saved_ext;
  g_channel_number = saved_number;
  g_io_status = saved_status;
  g_opt_siz = saved_siz;
  return path;
}

// The messages wait for the banner, whose clear screen would erase them.
std::vector<std::string>* s_messages = nullptr;
void console_message(const std::string& text) { s_messages->push_back(text); }


}  // namespace

std::string find_terminal_config(const std::string& name) {
  std::string found = path_by_open_rules(name);
  // Only a task on the built-in configuration, which no installation has
  // set up, falls back to the file shipped beside the program.
  if (found.empty() && g_ipl_builtin_config) {
    const std::string exe = executable_directory();
    if (!exe.empty()) found = find_host_file(exe, name);
  }
  return found;
}

TerminalConfigFile* open_terminal_config(const std::string& path, int* error) {
  auto file = std::make_unique<TerminalConfigFile>();
  FileDescriptor& fdt = file->fdt;
  clear_file_descriptor(fdt);
  if (path.size() >= sizeof fdt.name) {
    *error = 1;
    return nullptr;
  }
  std::strncpy(fdt.name, path.c_str(), sizeof fdt.name - 1);
  fdt.name_length = static_cast<uint8_t>(path.size());
  file_id_from_name(fdt.name, fdt.name_length, fdt.file_id);
  ChannelScope scope(file.get());
  // Every task reads this file as it starts, often many at once and from
  // installations of their own whose task slots coincide: it is opened for
  // reading without the per-task open cells, and its operation locks are
  // read locks, so simultaneous starts never turn each other away as busy.
  fdt.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fdt.fd < 0) {
    *error = 1;
    return nullptr;
  }
  fdt.os_file_open = kOsShared;
  fdt.read_only = 1;
  fdt.file_kind = kKindRegular;
  bool valid = open_native_header() && fdt.file_type == kTypeSortDirect && fdt.key_length == 8 &&
               fdt.record_length > 0;
  if (valid) {
    g_cur_channel.key_length = fdt.key_length;
    g_cur_channel.record_length = fdt.record_length;
    valid = open_classic_index() == 1 && fdt.records_in_use > 0;
  }
  if (!valid) {
    close_os_file(fdt);
    *error = 2;
    return nullptr;
  }
  *error = 0;
  return file.release();
}

bool read_terminal_config_record(TerminalConfigFile* file, const uint8_t key[8], std::vector<uint8_t>& record) {
  FileDescriptor& fdt = file->fdt;
  ChannelScope scope(file);
  if (index_search(key) != 1 || !g_index_place.found || g_index_place.record < 0) return false;
  const uint64_t r = static_cast<uint64_t>(g_index_place.record);
  if (r >= fdt.record_capacity) return false;
  const size_t n = fdt.record_length > 65535 ? 65535 : fdt.record_length;
  record.assign(n + 2, 0);
  put_le16(record.data(), static_cast<uint16_t>(n));
  const ssize_t got = pread(fdt.fd, record.data() + 2, n, static_cast<off_t>(keyed_record_offset(fdt, r)));
  return got == static_cast<ssize_t>(n);
}

void close_terminal_config(TerminalConfigFile* file) {
  if (file == nullptr) return;
  close_os_file(file->fdt);
  delete file;
}

namespace {

// Until the file gives them a model, the window terminals have none.
void mark_window_terminals_unmodelled() {
  for (uint32_t i = 0; i < g_device_table_size; ++i) {
    DeviceRecord& d = g_device_table[i];
    if (d.in_use && d.device_class == kClassTerminal && d.window_kind == 1)
      terminal_state(&d).window_model_missing = true;
  }
}

}  // namespace

void read_terminal_models(std::vector<std::string>& messages) {
  s_messages = &messages;
  g_tconfig_name = g_window_terminal_config ? "TCONFIGW" : "TCONFIG8";
  const std::string name = g_tconfig_name;
  const std::string path = find_terminal_config(name);
  mark_window_terminals_unmodelled();
  int error = 1;
  TerminalConfigFile* file = path.empty() ? nullptr : open_terminal_config(path, &error);
  if (file == nullptr) {
    if (error == 2) {
      console_message("Invalid configuration file " + name);
    } else {
      // A window terminal cannot start without its definitions; the error
      // box and the abnormal end belong to its driver, which finds none.
      console_message("Cannot open terminal configuration file " + name);
    }
    return;
  }
  std::vector<uint8_t> map;
  const uint8_t blank[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  if (!read_terminal_config_record(file, blank, map)) {
    console_message("Missing terminal/model map record in configuration file " + name);
    close_terminal_config(file);
    return;
  }
  // The map: the record's 2-byte count is its head, the 10-byte entries
  // follow it.
  const size_t map_end = map.size();
  const std::string task_id(reinterpret_cast<const char*>(g_task_id), strnlen(reinterpret_cast<const char*>(g_task_id), 4));
  const bool term_named = std::memcmp(g_term_name, "        ", 8) != 0 && g_term_name[0] != 0;
  for (uint32_t i = 0; i < g_device_table_size; ++i) {
    DeviceRecord& d = g_device_table[i];
    if (!d.in_use || d.device_class != kClassTerminal) continue;
    const std::string device_name(d.name, strnlen(d.name, 4));
    uint8_t key[8];
    bool chosen = false;
    if (device_name == task_id && term_named) {
      std::memcpy(key, g_term_name, 8);
      chosen = true;
    } else if (task_id.size() == 2) {
      for (size_t at = 2; at + 10 <= map_end && map[at] != 0; at += 10) {
        if (map[at] == static_cast<uint8_t>(task_id[0]) && map[at + 1] == static_cast<uint8_t>(task_id[1])) {
          std::memcpy(key, map.data() + at + 2, 8);
          chosen = true;
          break;
        }
      }
    }
    if (!chosen) continue;
    const std::string model_name(reinterpret_cast<const char*>(key), 8);
    std::vector<uint8_t> record;
    if (!read_terminal_config_record(file, key, record)) {
      console_message("No record for '" + model_name + "' in configuration file " + name);
      continue;
    }
    uint32_t length = 0;
    const int32_t at = parse_model_record(record.data(), record.size(), &length);
    if (at < 0) {
      console_message("Invalid record '" + model_name + "' in terminal configuration file " + name);
      if (at == -2) console_message("Level 8 TCONFIG required.");
      continue;
    }
    set_device_model(&d, record.data() + at, length);
    terminal_state(&d).model_name = model_name;
    terminal_state(&d).window_model_missing = false;
    if (apply_terminal_model(&d) != 1) {
      // Memory ran short: the terminal keeps the built-in model.
      set_device_model(&d, nullptr, 0);
      apply_terminal_model(&d);
    }
    if (&d == g_task_terminal) load_slave_printer_sequences(&d);
  }
  close_terminal_config(file);
}
