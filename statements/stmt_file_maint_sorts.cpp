// ADDSORT and REMSORT: add a sort to an MSORT or KISAM file, or remove one,
// through the file's access routine while no channel has the file open.
#include <cstring>

#include "channels/access_methods.h"
#include "channels/channel_layer.h"
#include "channels/channel_open.h"
#include "channels/file_descriptor.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/main_loop.h"
#include "engine/value_stack.h"
#include "startup/device_table.h"
#include "statements/stmt_file_create.h"
#include "statements/stmt_file_create_internal.h"
#include "statements/stmt_file_maint.h"

namespace {

constexpr uint32_t kOpAddSort = 26;
constexpr uint32_t kOpRemSort = 27;
constexpr uint32_t kOpCloseKeeping = 21;
constexpr uint32_t kMaxIsamKey = 144;
constexpr uint8_t kSortDuplicates = 1;

// Resolves the file a sort statement changes; a device or a file open on a
// channel gives in_use_error. 0 with the new descriptor current.
int32_t resolve_sort_file(const ValueCell& name, int32_t in_use_error) {
  const int32_t resolved = resolve_open_name(&name, -1);
  if (g_call_failed) return resolved;
  if (resolved != kResolvedNewFile) {
    claim_release_fdt(3, g_cur_fdt);
    return in_use_error;
  }
  return 0;
}

// Sends the sort operation on the opened file, then closes it keeping it and
// closes it for good; the sort operation's status decides.
int32_t sort_request_and_close(uint32_t op) {
  FileDescriptor* fdt = g_cur_fdt;
  g_io_status = 0;
  g_io_op = op;
  issue_channel_request();
  const uint32_t status = g_io_status;
  g_io_status = 0;
  g_io_op = kOpCloseKeeping;
  issue_channel_request();
  g_io_status = 0;
  g_io_op = kOpClose;
  issue_channel_request();
  give_back_descriptor(fdt);
  g_io_status = status;
  return (status & kStatusFailed) ? status_to_error(status) : 0;
}

int32_t add_sort(ValueCell* top, ValueCell** name_cell) {
  // disk, segment count, mode text, the segments (last first), sort name,
  // file name.
  ValueCell* p = top;
  if (p + 3 > g_eval_base) return kErrRange;
  if (!integer_between(p[0], 0, 61)) return kErrRange;
  const int32_t disk = p[0].int_value();
  if (!integer_between(p[1], 0, kMaxSegments)) return kErrRange;
  const int segments = p[1].int_value();
  if (!p[2].is_string()) return kErrRange;
  IsamKeyDescription& sort = g_sort_table[0];
  sort = IsamKeyDescription{};
  sort.flags = parse_sort_mode(p[2], kSortDuplicates);
  sort.part_count = static_cast<uint8_t>(segments);
  p += 3;
  uint32_t key = 0;
  for (int g = segments - 1; g >= 0; --g) {
    int32_t error = 0;
    p = parse_sort_segment(p, &sort, g, &error);
    if (p == nullptr) return error;
    key += sort.parts[g].length;
  }
  if (key > kMaxIsamKey) return kErrRange;
  sort.key_length = static_cast<uint16_t>(key);
  if (p + 2 > g_eval_base || !p[0].is_string()) return kErrRange;
  if (p[0].str_length() > sizeof sort.name) return kErrSortName;
  std::memcpy(sort.name, cell_string(p[0]), p[0].str_length());
  g_sort_count = 1;
  *name_cell = p + 1;
  const ValueCell& name = p[1];

  SystemChannelScope scope;
  int32_t error = resolve_sort_file(name, kErrUsage);
  if (error != 0) return error;
  FileDescriptor* fdt = g_cur_fdt;
  DeviceRecord* device = nullptr;
  error = name.is_string() ? choose_create_disk(cell_string(name), name.str_length(), disk, &device) : kErrRange;
  if (error != 0) {
    give_back_descriptor(fdt);
    return error;
  }
  // A failed search gives the descriptor back itself.
  error = open_resolved_name(kOpenLink);
  if (error != 0) return (g_io_status & (kStatusBusy | kStatusHeld)) ? kErrZero : error;
  return sort_request_and_close(kOpAddSort);
}

int32_t remove_sort(const ValueCell& name) {
  if (!g_opt_srt_set) return kErrRange;
  SystemChannelScope scope;
  int32_t error = resolve_sort_file(name, kErrNotFound);
  if (error != 0) return error;
  // A failed search gives the descriptor back itself.
  if (open_resolved_name(kOpenLink) != 0) return kErrNotFound;
  return sort_request_and_close(kOpRemSort);
}

}  // namespace

ValueCell* stmt_addsort(ValueCell* top) {
  ValueCell* name = nullptr;
  const int32_t error = add_sort(top, &name);
  ValueCell* result = name != nullptr ? name + 1 : g_eval_base;
  if (name != nullptr && name->is_string()) g_string_top = cell_string(*name);
  if (error != 0) {
    raise_error(error);
    return result;
  }
  g_opt_fn_err = 0;
  return result;
}

ValueCell* stmt_remsort(ValueCell* top) {
  const ValueCell name = *top;
  const int32_t error = remove_sort(name);
  if (name.is_string()) g_string_top = cell_string(name);
  if (error != 0) {
    raise_error(error);
    return top + 1;
  }
  g_opt_fn_err = 0;
  return top + 1;
}
