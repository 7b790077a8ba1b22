// OPEN (slot 32) and ADD (slot 25): a channel number comes to refer to a
// file or device. ADD performs the same open on the system channel and
// leaves the file counted one user more.
#include "statements/stmt_open.h"

#include <cstring>
#include <string>

#include "channels/olib_library_members.h"
#include "channels/program_devices.h"
#include "channels/access_methods.h"
#include "channels/native_access.h"
#include "channels/channel_open.h"
#include "channels/channel_table.h"
#include "channels/dde_channel.h"
#include "channels/olib_table.h"
#include "channels/text_access.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/main_loop.h"
#include "engine/value_stack.h"
#include "formats/file_links.h"
#include "startup/device_table.h"
#include "terminals/printer_driver.h"
#include "startup/prm_options.h"
#include "statements/stmt_open_special.h"

namespace {

constexpr uint8_t kStatementAdd = 25;
constexpr uint16_t kHighestProgramChannel = 32764;
constexpr uint16_t kTextRecordSize = 65000;

void clear_open_state() {
  g_open_create = g_open_link = g_open_text = g_open_dlink = g_open_alias = 0;
  g_open_alias_percent = g_open_dlink_plain = 0;
  g_open_data_file = g_open_sort_file = g_open_text_file = g_open_check = g_open_dde = 0;
  std::memset(g_open_alias_name, ' ', sizeof g_open_alias_name);
  std::memset(g_open_table_name, ' ', sizeof g_open_table_name);
  g_open_table_request = 0;
  g_open_reversed = 0;
  g_search_disk = 0;
  g_search_order = 0;
}

void send(uint32_t op) {
  g_io_op = op;
  g_io_status = 0;
  issue_channel_request();
}

// The printer settings DEV= may change, kept so that a failed OPEN can put
// them back.
struct PrinterSettings {
  uint32_t buffer_size;
  uint8_t lock;
  uint8_t spool_type;
  uint16_t timeout;
  char argument[kDeviceArgumentMax + 1];
  uint8_t argument_length;
  uint8_t* buffer;
};
PrinterSettings s_saved_printer{};
DeviceRecord* s_changed_printer = nullptr;

void save_printer(DeviceRecord* d) {
  s_saved_printer.buffer_size = d->buffer_size;
  s_saved_printer.lock = d->printer_lock;
  s_saved_printer.spool_type = d->spool_type;
  s_saved_printer.timeout = d->printer_timeout;
  std::memcpy(s_saved_printer.argument, d->argument, sizeof d->argument);
  s_saved_printer.argument_length = d->argument_length;
  s_saved_printer.buffer = d->buffer;
  s_changed_printer = d;
}

void restore_printer() {
  DeviceRecord* d = s_changed_printer;
  if (d == nullptr) return;
  d->buffer_size = s_saved_printer.buffer_size;
  d->printer_lock = s_saved_printer.lock;
  d->spool_type = s_saved_printer.spool_type;
  d->printer_timeout = s_saved_printer.timeout;
  std::memcpy(d->argument, s_saved_printer.argument, sizeof d->argument);
  d->argument_length = s_saved_printer.argument_length;
  d->buffer = s_saved_printer.buffer;
  s_changed_printer = nullptr;
}

// Gives back what the failed OPEN holds and raises its error: the
// descriptor is closed when only this channel had it, the channel's entry
// goes again.
ValueCell* fail_open(ValueCell* top, int32_t err, bool add) {
  restore_printer();
  if (g_open_link) detach_linked_file(g_channel_number);
  give_back_failed_open();
  if (!add) channel_table_op(4);
  clear_open_state();
  g_io_status = 0;
  raise_error(err);
  return top + 1;
}

bool all_digits(const uint8_t* p, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i)
    if (p[i] < '0' || p[i] > '9') return false;
  return true;
}

// Completes a TEXT open: file type 3 and the text routine, position reset.
int32_t complete_text_open() {
  FileDescriptor* f = g_cur_fdt;
  if (f == nullptr) return kErrParameter;
  f->file_type = kTypeText;
  g_cur_device = f->device;
  g_cur_channel.file_type = kTypeText;
  g_cur_channel.raw_records = 1;
  g_cur_channel.record_length = kTextRecordSize;
  g_cur_channel.key_length = 0;
  g_cur_channel.walk_limit = 0x7FFFFFFFFFFFFFFFULL;
  g_cur_access = text_access;
  g_cur_channel.lock_pair = const_cast<RecordLockPair*>(lock_pair_for_type(kTypeText));
  g_cur_channel.open_text = 1;
  send(kOpReopen);
  if (g_io_status & kStatusFailed) return status_to_error(g_io_status);
  return 0;
}

// Gives back the descriptor of a file the working area holds, closing the
// file when no other channel uses it.
void release_open_file() {
  if (g_cur_fdt == nullptr) return;
  if (g_cur_fdt->users <= 1 && g_cur_fdt->os_file_open != 0) send(kOpClose);
  claim_release_fdt(0, g_cur_fdt);
  g_cur_fdt = nullptr;
}

// The second half of a DLINK channel, opened into the extension block,
// which travels with the channel's own block: the sort file of a kind "I"
// link, whose entries the link's key programs keep, or the text file of a
// kind "M" or "T" link, which holds the records' own entries (keys
// beginning with 0xFF) for an MSORT or KISAM file that keeps its sorts
// itself.
int32_t open_second_file_half(const std::string& name, bool sort_file) {
  const ChannelBlock first = g_cur_channel;
  g_open_second_half = sort_file ? kSecondHalfSortFile : kSecondHalfTextFile;
  struct Reset {
    ~Reset() { g_open_second_half = 0; }
  } reset;
  int32_t err = 0;
  for (bool created = false;; created = true) {
    g_cur_channel = ChannelBlock{};
    const int32_t resolved =
        resolve_open_name_bytes(reinterpret_cast<const uint8_t*>(name.data()), static_cast<uint32_t>(name.size()), -1);
    err = g_call_failed ? resolved : 0;
    if (err == 0 && resolved == kResolvedDevice) err = kErrParameter;
    if (err == 0) err = open_resolved_name(resolved == kResolvedKnownFile ? kOpenKnown : kOpenLink);
    if (err != kErrNotFound || !g_open_create || created) break;
    release_open_file();
    g_cur_channel = first;
    if ((err = create_linked_file()) != 0) break;
  }
  if (err == 0 && g_cur_channel.key_length == 0) err = kErrParameter;
  if (err == 0 && g_open_check && !check_file_matches_link(true)) err = kErrParameter;
  if (err != 0) {
    release_open_file();
    g_cur_channel = first;
    return err;
  }
  // A sort file named by SORT-FILE= is another file than the link's own:
  // its entries are the link's, so the key length is the one the link's
  // format gives, and entries too long for the file are refused rather
  // than cut.
  if (sort_file && g_open_sort_file) {
    const FileLink* link = link_of_channel(g_channel_number, nullptr);
    if (link != nullptr && link->sort_key_length != 0 && link->sort_key_length <= kKeyAreaBytes)
      g_cur_channel.key_length = link->sort_key_length;
  }
  g_cur_channel_ext = g_cur_channel;
  g_cur_channel_ext.ext_active = 1;
  g_cur_channel = first;
  g_cur_channel.link_has_sorts = 1;
  g_cur_channel.link_index_file = sort_file ? 1 : 0;
  return 0;
}

}  // namespace

int32_t parse_printer_open_params() {
  DeviceRecord* d = g_cur_device;
  if (d == nullptr) return kErrParameter;
  const uint8_t* text = g_opt_dev;
  const uint32_t kept = g_opt_dev_len > 0 ? g_opt_dev_len - 1u : 0u;  // counts the NUL
  const uint32_t len = kept < sizeof g_opt_dev ? kept : sizeof g_opt_dev - 1;
  uint32_t commas[4];
  uint32_t count = 0;
  for (uint32_t i = 0; i < len; ++i) {
    if (text[i] != ',') continue;
    if (count == 4) return kErrParameter;
    commas[count++] = i;
  }
  save_printer(d);
  auto field = [&](uint32_t k, const uint8_t** p, uint32_t* n) {
    const uint32_t from = k == 0 ? 0 : commas[k - 1] + 1;
    const uint32_t to = k < count ? commas[k] : len;
    *p = text + from;
    *n = k <= count ? (to > from ? to - from : 0) : 0;
  };
  auto number = [&](uint32_t k, uint64_t* out) -> int {
    const uint8_t* p;
    uint32_t n;
    field(k, &p, &n);
    if (k > count || n == 0) return 0;
    if (!all_digits(p, n)) return -1;
    uint64_t v = 0;
    for (uint32_t i = 0; i < n; ++i) v = v < 100000000 ? v * 10 + (p[i] - '0') : v;
    *out = v;
    return 1;
  };
  uint64_t width = 0, lock = 0, type = 0, timeout = 0;
  const int w = number(0, &width), l = number(1, &lock), t = number(2, &type), o = number(3, &timeout);
  int32_t err = 0;
  if (w < 0 || l < 0 || t < 0 || o < 0 || (l > 0 && lock > 1) || (t > 0 && type > 4)) err = kErrParameter;
  const uint8_t* cmd = nullptr;
  uint32_t cmd_len = 0;
  if (count == 4) {
    cmd = text + commas[3] + 1;
    cmd_len = len - commas[3] - 1;
    if (cmd_len > 129) err = kErrParameter;
  }
  if (err != 0) {
    restore_printer();
    return err;
  }
  if (w > 0) d->buffer_size = static_cast<uint32_t>((width < 32 ? 32 : width > 32763 ? 32763 : width) + 4);
  if (l > 0) d->printer_lock = static_cast<uint8_t>(lock);
  if (t > 0) d->spool_type = static_cast<uint8_t>(type);
  if (o > 0) d->printer_timeout = static_cast<uint16_t>(timeout);
  if (cmd_len >= 2) {
    std::memset(d->argument, 0, sizeof d->argument);
    std::memcpy(d->argument, cmd, cmd_len);
    d->argument_length = static_cast<uint8_t>(cmd_len);
  }
  if (w > 0) d->buffer = device_buffer(d->buffer_size + (d->spool_type == 2 ? 40 : 0));
  return 0;
}

ValueCell* stmt_open(ValueCell* top) {
  const bool add = g_stmt_code == kStatementAdd;
  if (add) {
    g_channel_number = kSystemChannel;
  } else {
    if (g_channel_number == kConsoleChannel) {
      raise_error(kErrUsage);
      return top + 1;
    }
    if (g_channel_number > kHighestProgramChannel) {
      raise_error(kErrRange);
      return top + 1;
    }
  }
  const uint16_t channel = g_channel_number;
  select_channel(channel | kNoChannelFlag);
  if (!add) {
    if (const int32_t err = channel_table_op(3)) {
      raise_error(err);
      return top + 1;
    }
  }
  clear_open_state();
  s_changed_printer = nullptr;
  uint32_t bits = 0;
  if (g_opt_opt_set && g_opt_opt_len > 1) bits = parse_open_options();
  // The name of a device program opens the file its member's link names,
  // and the program is shown the OPEN.
  const LibraryMember* device_program = nullptr;
  if (!add && !g_opt_opt_set && g_opt_siz == 0 && top->is_string())
    device_program = find_device_program(cell_string(*top), top->str_length());
  if (device_program != nullptr) {
    bits = kOptDlink;
    std::string link(device_program->fields[0], kMemberFieldBytes);
    while (!link.empty() && link.back() == ' ') link.pop_back();
    const ValueCell name =
        *push_string(reinterpret_cast<const uint8_t*>(link.data()), static_cast<uint32_t>(link.size()));
    g_eval_top = top;
    *top = name;
  }
  if (bits & kOptConflict) return fail_open(top, kErrParameter, add);
  if (bits & kOptExclusiveStop) return fail_open(top, kErrNotProvided, add);
  if (bits & kOptReversed) g_open_reversed = 1;

  const bool text_open = (bits & kOptOlib) || ((bits & kOptText) && !(bits & kOptLink));
  // LINK with TEXT opens the link's text file as a text channel.
  const bool linked_text = (bits & kOptText) && (bits & kOptLink);
  if (bits & kOptUnknown) return fail_open(top, kErrSyntax, add);
  if (text_open) {
    g_open_text = 1;
    g_opt_siz = kTextRecordSize;
  } else if (bits & (kOptInittab | kOptTable)) {
    g_open_table_request = 1;
  } else if (bits & (kOptLink | kOptDlink)) {
    if (!top->is_string()) return fail_open(top, kErrSyntax, add);
    const bool dlink = (bits & kOptDlink) != 0;
    const LinkFileNames names = parsed_link_file_names(bits);
    g_open_data_file = names.data.has_value();
    g_open_sort_file = names.sort.has_value();
    g_open_text_file = names.text.has_value();
    g_open_alias = (bits & kOptAlias) ? 1 : 0;
    g_open_dlink_plain = dlink && !g_open_alias ? 1 : 0;
    g_open_create = (bits & kOptCreate) ? 1 : 0;
    g_open_check = (bits & kOptCheck) ? 1 : 0;
    std::string os_name;
    try {
      attach_linked_file(cell_string(*top), top->str_length(), dlink, &os_name, names);
    } catch (const BasicError& e) {
      return fail_open(top, e.number, add);
    }
    g_open_link = 1;
    g_open_dlink = dlink ? 1 : 0;
    if (linked_text) {
      LinkChannelNode* node = nullptr;
      if (link_of_channel(g_channel_number, &node) == nullptr || node->text_os_name.empty())
        return fail_open(top, kErrNotFound, add);
      node->os_name = os_name = node->text_os_name;
      g_open_text = 1;
      g_opt_siz = kTextRecordSize;
    }
    // The file is opened by the name built from the link.
    const ValueCell name = *push_string(reinterpret_cast<const uint8_t*>(os_name.data()),
                                        static_cast<uint32_t>(os_name.size()));
    g_eval_top = top;
    *top = name;
  } else if (bits & (kOptShmem | kOptSocket)) {
    const int32_t e = (bits & kOptShmem) ? open_shmem_channel(*top) : open_socket_channel(*top);
    if (e != 0) return fail_open(top, e, add);
    clear_open_state();
    g_opt_err = 0;
    return top + 1;
  } else if (bits & kOptDde) {
    if (!top->is_string()) return fail_open(top, kErrSyntax, add);
    g_open_dde = 1;
    if (const int32_t e = open_dde_channel(cell_string(*top), top->str_length())) return fail_open(top, e, add);
    clear_open_state();
    g_opt_err = 0;
    return top + 1;
  }

  // A linked file missing on an OPEN with CREATE is made from its link,
  // then opened again.
  int32_t resolved = 0;
  FileDescriptor* f = nullptr;
  bool printer = false;
  DeviceRecord* printer_device = nullptr;
  int32_t err = 0;
  for (bool created = false;; created = true) {
    // A link's data file may name a table of a foreign server ("D5:CUST").
    g_resolve_for_link = g_open_link;
    resolved = resolve_open_name(top, -1);
    g_resolve_for_link = 0;
    if (g_call_failed) return fail_open(top, resolved, add);
    f = g_cur_fdt;
    if (f != nullptr && f->file_locked != 0 && g_prm_switches[kPrmLockByChannel]) return fail_open(top, kErrZero, add);
    if ((text_open || linked_text) && resolved == kResolvedDevice) return fail_open(top, kErrParameter, add);
    printer = resolved == kResolvedDevice && g_cur_device != nullptr && g_cur_device->device_class == kClassPrinter;
    if (printer) printer_device = g_cur_device;
    if (g_opt_dev_set && !(printer && f != nullptr && f->users == 1)) return fail_open(top, kErrParameter, add);

    if (resolved == kResolvedDevice) {
      if (printer && g_opt_dev_set) err = parse_printer_open_params();
      if (err == 0 && (!printer || f == nullptr || f->users == 1)) err = open_resolved_name(kOpenDevice);
    } else if (resolved == kResolvedKnownFile) {
      err = open_resolved_name(kOpenKnown);
    } else if (f != nullptr && f->device_directory) {
      err = open_resolved_name(kOpenDirectory);
    } else {
      err = open_resolved_name(text_open || linked_text ? kOpenOnly : kOpenNormal);
    }
    if (err != kErrNotFound || !g_open_link || !g_open_create || linked_text || created ||
        resolved != kResolvedNewFile)
      break;
    release_open_file();
    g_cur_channel = ChannelBlock{};
    if ((err = create_linked_file()) != 0) break;
  }
  if (err != 0) return fail_open(top, err, add);

  if (text_open || linked_text) {
    if (resolved != kResolvedKnownFile && resolved != kResolvedNewFile) return fail_open(top, kErrParameter, add);
    // A foreign server's text table stays with the server's access routine.
    const bool foreign = linked_text && g_cur_fdt != nullptr &&
                         (g_cur_fdt->access_kind == kAccessForeignTcp || g_cur_fdt->access_kind == kAccessForeignOdbc);
    if (foreign) g_cur_channel.open_text = 1;
    else if (const int32_t e = complete_text_open()) return fail_open(top, e, add);
    if (bits & kOptOlib) {
      if (const int32_t e = open_object_library()) return fail_open(top, e, add);
    }
  } else if (g_open_table_request) {
    if (!printer) return fail_open(top, kErrSyntax, add);
    const PrinterTableRequest request = (bits & kOptTable) ? PrinterTableRequest::kNamed : PrinterTableRequest::kInitTab;
    if (const int32_t e = load_printer_table(printer_device, request, g_open_table_name)) return fail_open(top, e, add);
  }
  if (g_open_link && !add) {
    // A plain open has put the block in the table already.
    const bool in_table = g_cur_channel.device == nullptr;
    if (in_table && channel_table_op(1) != 0) return fail_open(top, kErrUnexpectedOs, add);
    g_cur_channel.linked = 1;
    LinkChannelNode* node = nullptr;
    if (const FileLink* l = link_of_channel(g_channel_number, &node)) g_cur_channel.link_number = l->number;
    if (g_open_check && !check_file_matches_link(false)) return fail_open(top, kErrParameter, add);
    g_cur_channel.open_data_file = g_open_data_file;
    g_cur_channel.open_sort_file = g_open_sort_file;
    g_cur_channel.open_text_file = g_open_text_file;
    g_cur_channel.open_create = g_open_create;
    g_cur_channel.open_alias = g_open_alias;
    g_cur_channel.view_percent = g_open_alias_percent;
    if (g_open_dlink) {
      g_cur_channel.open_dlink = 1;
      g_cur_channel.view_ampersand = g_open_dlink_plain;
      const std::string* second = second_file_name(link_of_channel(g_channel_number, nullptr), node);
      if (second != nullptr) {
        if (const int32_t e = open_second_file_half(*second, second == &node->sort_os_name))
          return fail_open(top, e, add);
      }
    }
    if (in_table) channel_table_op(2);
  }
  if (add) {
    g_cur_channel = ChannelBlock{};
  } else if (g_cur_channel.device != nullptr) {
    if (const int32_t e = channel_table_op(2)) return fail_open(top, e, add);
  }
  clear_open_state();
  // Options or not, a file named like a device program is that program's
  // device (a record size or a text open keeps it a plain file).
  if (device_program != nullptr || (!add && g_opt_siz == 0 && !text_open && !linked_text))
    progdev_open(device_program);
  g_opt_err = 0;
  return top + 1;
}
