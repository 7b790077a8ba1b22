// TCB( and TSK(: one number from the task's control state, and what the
// task knows of itself, of the configured terminals and printers and of the
// other tasks holding a slot in the lock file "TERMINAL".
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "channels/os_error_map.h"
#include "channels/os_file.h"
#include "engine/call_frames.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/program_image.h"
#include "engine/public_slots.h"
#include "engine/value_stack.h"
#include "extdata/server_errors.h"
#include "functions/string_result.h"
#include "functions/system_functions.h"
#include "platform/file_lookup.h"
#include "startup/device_table.h"
#include "startup/install_paths.h"
#include "startup/monitor_link.h"
#include "startup/os_services.h"
#include "startup/task_id.h"

namespace {

constexpr int32_t kTcbTableFirst = 1001;
constexpr int32_t kTcbTableLast = 1030;
constexpr uint32_t kTaskPortBytes = 6;
constexpr uint32_t kIdBytes = 4;

// A line target as TCB( reports it: a label (negative) becomes its line.
int32_t line_of_target(int32_t target) {
  if (target >= 0) return target;
  const uint8_t* line = label_line(static_cast<uint16_t>(-target));
  return line != nullptr ? stored_line_number(line) : 0;
}

// The value of TCB(n); false for an index the table does not have.
bool tcb_value(int32_t n, int32_t* out) {
  if (n >= kTcbTableFirst && n <= kTcbTableLast) {
    // The byte table SET TCB would change; SET TCB is not available.
    *out = n == kTcbTableFirst ? 0 : 1;
    return true;
  }
  switch (n) {
    case 0: *out = monitor_digit(); return true;
    case 1: *out = static_cast<int32_t>(count_free_public_slots()); return true;
    case 2: *out = g_error_channel; return true;
    case 3: *out = g_os_error; return true;
    case 4: *out = g_line_number; return true;
    case 5: *out = g_error_line; return true;
    case 6: *out = line_of_target(g_setesc_line); return true;
    case 7: *out = line_of_target(g_seterr_armed); return true;
    case 8: *out = g_command_status >> 8; return true;
    case 9: *out = g_command_status & 0xFF; return true;
    case 13: *out = g_call_depth; return true;
    case 20: *out = g_server_error; return true;
    case 40:
    case 41:
    case 42:
    case 43: *out = g_remote_error_values[n - 40]; return true;
    default: return false;
  }
}

// ---- TSK(3) ------------------------------------------------------------------
// The lock file is asked, never locked: F_OFD_GETLK names one range another
// descriptor holds inside the range asked about, and the ranges before and
// behind it are asked again, so the IDs come out in ascending order and a
// task starting meanwhile is never refused its slot.

struct TaskIdList {
  int fd;
  std::string text;
};

void append_task_id(TaskIdList& list, int32_t number) {
  uint8_t id[kIdBytes] = {0, 0, 0, 0};
  if (task_number_to_id(number, id) < 0) return;
  for (uint8_t c : id) list.text += static_cast<char>(c == 0 ? ' ' : c);
}

void list_locked_task_ids(TaskIdList& list, int64_t from, int64_t to) {
  if (from >= to) return;
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = from;
  fl.l_len = to - from;
  if (::fcntl(list.fd, F_OFD_GETLK, &fl) != 0 || fl.l_type == F_UNLCK) return;
  const int64_t held_from = fl.l_start > from ? fl.l_start : from;
  const int64_t held_end = fl.l_len == 0 ? to : fl.l_start + fl.l_len;
  const int64_t held_to = held_end < to ? held_end : to;
  list_locked_task_ids(list, from, held_from);
  for (int64_t n = held_from; n < held_to; ++n) append_task_id(list, static_cast<int32_t>(n));
  list_locked_task_ids(list, held_to, to);
}

// A range of task numbers; the task's own number inside it is shown from
// g_task_id rather than asked for (the task holds that byte itself).
void list_task_ids_in_range(TaskIdList& list, int32_t first, int32_t last) {
  const int32_t own = g_task_number;
  if (own < first || own > last || g_task_id[0] == 'G') {
    list_locked_task_ids(list, first, static_cast<int64_t>(last) + 1);
    return;
  }
  list_locked_task_ids(list, first, own);
  for (uint32_t i = 0; i < kIdBytes; ++i) list.text += static_cast<char>(g_task_id[i] == 0 ? ' ' : g_task_id[i]);
  list_locked_task_ids(list, static_cast<int64_t>(own) + 1, static_cast<int64_t>(last) + 1);
}

bool list_all_task_ids(std::string* out) {
  const std::string path = find_host_file(g_install_dir, "TERMINAL");
  const int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    g_os_error = os_error_from_errno(path.empty() ? ENOENT : errno);
    return false;
  }
  TaskIdList list{fd, {}};
  list_task_ids_in_range(list, 0, 2541);
  list_task_ids_in_range(list, 9773990, 9931593);
  list_task_ids_in_range(list, 2542, 9773989);
  ::close(fd);
  *out = std::move(list.text);
  return true;
}

std::string task_port_records() {
  std::string out;
  for (uint32_t i = 0; g_device_table != nullptr && i < g_device_table_size; ++i) {
    const DeviceRecord& d = g_device_table[i];
    if (d.name[0] == 0 || (d.device_class != kClassPrinter && d.device_class != kClassTerminal)) continue;
    const bool terminal = d.device_class == kClassTerminal;
    out += d.name[0];
    out += d.name[1];
    out += d.fdt != nullptr ? '2' : '0';
    out += terminal ? d.name[2] : '\0';
    out += terminal ? d.name[3] : '\0';
    out += '\0';
  }
  return out;
}

std::string task_image_record() {
  std::string out(4, '\0');
  const uint8_t* image = g_main_program;
  uint32_t used = 0;
  if (image != nullptr) {
    const uint32_t size = image_u32(image, kHdrUsedSize);
    const uint32_t record = image_u32(image, kHdrRecordOffset);
    used = size > record ? size - record : 0;
  }
  const uint32_t units = (used + 255) / 256;
  out[2] = static_cast<char>(units >> 8);
  out[3] = static_cast<char>(units);
  out += static_cast<char>(g_task_id[0]);
  out += static_cast<char>(g_task_id[1]);
  for (int i = 2; i < 4 && g_task_id[i] != 0; ++i) out += static_cast<char>(g_task_id[i]);
  return out;
}

}  // namespace

uint32_t count_free_public_slots() {
  uint32_t n = 0;
  for (uint32_t i = 0; g_public_programs != nullptr && i < g_public_program_count; ++i)
    if (g_public_programs[i].kind == 0) ++n;
  return n;
}

ValueCell* fn_tcb(ValueCell* top) {
  int32_t value = 0;
  if (top->kind() != kCellInteger || !tcb_value(top->int_value(), &value)) {
    raise_error(kErrRange);
    return leave_integer(top, g_string_top, 0);
  }
  return leave_integer(top, g_string_top, value);
}

ValueCell* fn_tsk(ValueCell* top) {
  uint8_t* at = g_string_top;
  const int32_t n = top->int_value();
  if (top->kind() != kCellInteger || n < 0 || n > 8) {
    raise_error(kErrRange);
    return leave_string(top, at, 0);
  }
  std::string text;
  if (n == 0) {
    text = task_port_records();
  } else if (n == 1) {
    text = task_image_record();
  } else if (n == 3 && !list_all_task_ids(&text)) {
    raise_error(kErrUnexpectedOs);
    return leave_string(top, at, 0);
  }
  if (string_area_free() < text.size()) {
    raise_error(kErrMemory);
    return leave_string(top, at, 0);
  }
  std::memcpy(at, text.data(), text.size());
  return leave_string(top, at, static_cast<uint32_t>(text.size()));
}
