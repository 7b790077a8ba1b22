/*
 * Carries out three of the configuration's line kinds and so sizes and builds the tables and
 * memory areas the task runs on. g_ipl_phase enforces their order: the CNF handler needs 0 and
 * leaves 1, PTN takes it from 1 to 2, and IPL needs 3 and leaves 4. Each handler parses the fields
 * of the current line and allocates from them; on failure it reports through fail and returns
 * false with the phase unchanged. reset_ipl_lines has to come before a new reading, since it puts
 * back the defaults that omitted fields leave alone.
 */
#include "startup/ipl_lines.h"

#include <sys/resource.h>

#include <cstring>
#include <vector>

#include "engine/fig_stack.h"
#include "engine/program_image.h"
#include "engine/public_slots.h"
#include "engine/top_level.h"
#include "engine/value_stack.h"
#include "engine/variable_heap.h"
#include "engine/variables.h"
#include "functions/date_functions.h"
#include "platform/ini_file.h"
#include "startup/device_table.h"
#include "startup/install_paths.h"
#include "startup/ipl_reader.h"
#include "startup/prm_options.h"
#include "startup/task_id.h"

uint32_t g_fdt_count = 0;
FileDescriptor* g_fdt_table = nullptr;
ChannelBlock* g_channel_blocks = nullptr;
FileDescriptor* g_fdt_list_head = nullptr;
FileDescriptor* g_fdt_list_tail = nullptr;
uint8_t g_date_format = 'M';
uint8_t g_date_delimiter = '/';
uint8_t g_prefix_device_exists = 0;
std::string g_prefix_list;
uint32_t g_program_area_bytes = 0;

namespace {

// The descriptors own the block caches of the files left open: a task that
// ends without closing them frees them with the table.
struct DescriptorTable : std::vector<FileDescriptor> {
  // Has to run before the table is cleared or reassigned, because the caches are reached through
  // the descriptors that this destroys.
  void drop_caches() {
    for (FileDescriptor& f : *this) drop_block_cache(f);
  }
  ~DescriptorTable() { drop_caches(); }
};

DescriptorTable s_fdts;
std::vector<ChannelBlock> s_blocks;

// The most descriptors a task may ask for: channel numbers stop at 65535.
constexpr uint32_t kMaxFdts = 65535;

bool fail(const char* message) {
  report_ipl_error(message);
  return false;
}

// A daylight-saving field: day, then optionally ':' and the hour 1-23. The
// ':' may follow the digits directly ("100:3") or after blanks.
const uint8_t* read_dst_field(const uint8_t* p, int32_t* day, int32_t* minutes) {
  // q looks ahead for the ':' while p stays at the start, so a field without an hour is read again
  // by parse_ipl_number, which also steps over the comma. "100:3" gives day 100 and 180 minutes; a
  // day over 366 becomes 0, and an hour outside 1-23 leaves *minutes as it was.
  const uint8_t* q = p;
  uint64_t d = 0;
  while (*q >= '0' && *q <= '9') {
    d = d * 10 + (*q++ - '0');
    if (d > 0xFFFFFFFFu) d = 0xFFFFFFFFu;
  }
  while (*q == ' ') ++q;
  uint32_t value = 0;
  if (*q != ':') {
    q = parse_ipl_number(p, &value);
    *day = value > 366 ? 0 : static_cast<int32_t>(value);
    return q;
  }
  *day = d > 366 ? 0 : static_cast<int32_t>(d);
  uint32_t hour = 0;
  q = parse_ipl_number(q + 1, &hour);
  if (hour >= 1 && hour <= 23) *minutes = static_cast<int32_t>(hour * 60);
  return q;
}

}  // namespace

void reset_ipl_lines() {
  s_fdts.drop_caches();
  s_fdts.clear();
  s_blocks.clear();
  g_fdt_count = 0;
  g_fdt_table = nullptr;
  g_channel_blocks = nullptr;
  g_fdt_list_head = g_fdt_list_tail = nullptr;
  g_date_format = 'M';
  g_date_delimiter = '/';
  g_dst_start_day = g_dst_end_day = 0;
  g_dst_start_minute = g_dst_end_minute = 120;
  g_dst_fixed = 0;
  g_prefix_device_exists = 0;
  g_prefix_list.clear();
  g_program_area_bytes = 0;
  g_exception_program[0] = 0;
  g_exception_no_console = 0;
}

uint32_t available_file_descriptors(uint32_t count) {
  // Up to 15 the count stands; above that a margin is added: 16 gives 21 and 17 gives 23.
  if (count <= 15) return count;
  return count + (count % 2 == 0 ? 5 : 6);
}

void set_prefix_from_device(DeviceRecord* device) {
  g_prefix_list.assign(device->argument, device->argument_length);
  g_prefix_device_exists = 1;
}

bool ipl_line_cnf() {
  if (g_ipl_phase != 0) return fail("IPL sequence error");
  const uint8_t* p = ipl_fields();
  uint32_t n[4];
  for (uint32_t& v : n) p = parse_ipl_number(p, &v);
  // The last number is the file count; it must not be 0, since the list head and tail below index
  // the table with 0 and count - 1.
  for (uint32_t v : n)
    if (v == 0) return fail("Invalid parameter");
  if (n[3] > kMaxFdts) return fail("Invalid parameter");
  rlimit lim{};
  const uint64_t open_limit = getrlimit(RLIMIT_NOFILE, &lim) == 0 ? lim.rlim_cur : 1024;
  if (available_file_descriptors(n[3]) > open_limit)
    return fail("Number of FDT's greater than available file descriptor");
  g_fdt_count = n[3];
  // g_device_count comes from the reader's first pass, which has to be over before this line is
  // handled.
  if (!allocate_device_table(g_device_count)) return fail("Not enough memory");
  s_fdts.drop_caches();
  s_fdts.assign(g_fdt_count, FileDescriptor{});
  s_blocks.assign(g_fdt_count, ChannelBlock{});
  // These pointers, and the links set below, point into the vectors' storage; they hold until the
  // next assign or clear, so nothing may resize either vector in between.
  g_fdt_table = s_fdts.data();
  g_channel_blocks = s_blocks.data();
  if (channel_table_op(5) != 0) return fail("Not enough memory");
  for (uint32_t i = 0; i < g_fdt_count; ++i) {
    // Numbers start at 1: with 3 descriptors, entry 0 has index 1 and links to entry 1, and entry
    // 2 ends the list.
    g_fdt_table[i].index = i + 1;
    g_fdt_table[i].next = i + 1 < g_fdt_count ? &g_fdt_table[i + 1] : nullptr;
  }
  g_fdt_list_head = &g_fdt_table[0];
  g_fdt_list_tail = &g_fdt_table[g_fdt_count - 1];

  p = copy_ipl_text(p, g_exception_program, 64);
  uint32_t escape_flag = 0, cache = 0;
  p = parse_ipl_number(p, &escape_flag);
  g_exception_no_console = escape_flag != 0;
  p = parse_ipl_number(p, &cache);
  // 2 turns caching on, 3 turns caching on and sharing off, 4 leaves both off; any other value, or
  // none, gives no caching with sharing.
  g_default_no_caching = (cache == 2 || cache == 3) ? 0 : 1;
  g_default_no_share = (cache == 3 || cache == 4) ? 1 : 0;
  if (*p != 0) {
    const uint8_t order = *p;
    g_date_format = (order == 'M' || order == 'D' || order == 'Y') ? order : 'M';
    p = skip_ipl_field(p);
    if (*p >= 33 && *p <= 126 && *p != ',') g_date_delimiter = *p;
    p = skip_ipl_field(p);
    p = read_dst_field(p, &g_dst_start_day, &g_dst_start_minute);
    p = read_dst_field(p, &g_dst_end_day, &g_dst_end_minute);
    // Both days are needed; with one missing or out of range the other is dropped too, and both
    // times go back to 120 minutes.
    if (g_dst_start_day == 0 || g_dst_end_day == 0) {
      g_dst_start_day = g_dst_end_day = 0;
      g_dst_start_minute = g_dst_end_minute = 120;
      g_dst_fixed = 0;
    } else {
      g_dst_fixed = 1;
    }
  }
  g_ipl_phase = 1;
  return true;
}

bool ipl_line_ptn() {
  if (g_ipl_phase != 1) return fail("IPL sequence error");
  const uint8_t* p = ipl_fields();
  uint32_t n[7] = {};
  for (uint32_t& v : n) p = parse_ipl_number(p, &v);
  if (n[0] == 0 || n[1] == 0 || n[1] > kMaxPartitionBytes) return fail("Invalid parameter");
  // Rounds up to a multiple of 4, and the reserve is taken from the rounded size: 30001 becomes
  // 30004 and reserves 30004 / 4 = 7501 bytes. Below 5000 nothing is reserved.
  const uint32_t size = (n[1] + 3) & ~3u;
  uint32_t reserve = 0;
  if (size >= 75000)
    reserve = size / 2;
  else if (size >= 50000)
    reserve = size / 3;
  else if (size >= 25000)
    reserve = size / 4;
  else if (size >= 20000)
    reserve = 4096;
  else if (size >= 15000)
    reserve = 2560;
  else if (size >= 10000)
    reserve = 1536;
  else if (size >= 5000)
    reserve = 512;
  g_partition_reserve = reserve;
  init_value_regions(size);
  if (g_partition_base == nullptr || g_eval_base == nullptr) return fail("Not enough memory");
  g_ipl_phase = 2;
  return true;
}

bool ipl_line_ipl() {
  if (g_ipl_phase != 3) return fail("IPL sequence error");
  const uint8_t* p = ipl_fields();
  uint32_t first = 0, pages = 0;
  p = parse_ipl_number(p, &first);
  p = parse_ipl_number(p, &pages);
  // Only the low 8 bits count: 300 becomes 44 pages, 44 * 256 = 11264 bytes, while 256 becomes 0
  // and is refused.
  pages &= 0xFF;
  if (pages == 0) return fail("Invalid parameter");
  char start[65] = {};
  copy_ipl_text(p, start, 64);

  if (!init_fig_stack(g_prm_stack)) return fail("Not enough memory to allocate CALL stack");
  init_variable_heap();
  create_builtin_variables();
  g_program_area_bytes = pages * 256;
  if (!init_main_program_area(g_program_area_bytes)) return fail("Not enough memory");
  if (!init_public_slots(g_prm_publics)) return fail("Not enough memory");

  // A start program set by an installer runs once.
  const std::string once = ini_read_string(g_product_ini_path, "KMX", "installprogram");
  if (!once.empty()) {
    std::memset(start, 0, sizeof start);
    std::memcpy(start, once.data(), once.size() < 64 ? once.size() : 64);
    ini_write_string(g_product_ini_path, "KMX", "installprogram", "");
  }
  std::memset(g_program_name, 0, sizeof g_program_name);
  std::memcpy(g_program_name, start, 64);
  uint8_t len = 0;
  while (len < 64 && g_program_name[len] >= 32 && g_program_name[len] <= 126) ++len;
  g_program_name_len = len;

  DeviceRecord* control = nullptr;
  for (uint32_t i = 0; i < g_device_table_size; ++i) {
    DeviceRecord& d = g_device_table[i];
    if (!d.in_use) continue;
    // The first terminal found becomes the control terminal, whereas a later PREFIX device
    // replaces an earlier one, as set_prefix_from_device overwrites.
    if (control == nullptr && d.device_class == kClassTerminal) control = &d;
    if ((d.device_class == kClassDisk || d.device_class == kClassRemoteServer) && d.prefix)
      set_prefix_from_device(&d);
  }
  if (control == nullptr) return fail("No control task T0 defined");
  // The control terminal carries the task's ID (the task slot may have
  // renamed the task).
  std::memset(control->name, 0, 4);
  std::memcpy(control->name, g_task_id, 4);
  if (g_journaling && !g_prefix_device_exists)
    return fail("A PREFIX directory must be defined to use PRM JOURNALING");
  g_ipl_phase = 4;
  return true;
}
