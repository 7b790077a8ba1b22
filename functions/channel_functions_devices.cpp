// DSK(, CTC(, HSA(, SSZ( and UNT(: drives, configured disks and the channel
// a file or device is open on.
#include <cstring>

#include "channels/channel_layer.h"
#include "channels/channel_table.h"
#include "channels/file_descriptor.h"
#include "channels/os_file.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/main_loop.h"
#include "engine/value_stack.h"
#include "extdata/gateway_client.h"
#include "functions/channel_functions.h"
#include "functions/string_result.h"
#include "startup/device_table.h"

namespace {

// Both sides of a comparison are cut to this length, so two longer names that agree in their first
// 64 bytes count as equal.
constexpr uint32_t kUntCompareLimit = 64;

// Numbers run through digits, capitals, then small letters: 9 gives '9', 10 'A', 35 'Z', 36 'a'
// and 61 'z'. There is no range check here; fn_hsa_ssz refuses anything outside 0 to 61 first.
char disk_char(int32_t n) {
  if (n < 10) return static_cast<char>('0' + n);
  if (n < 36) return static_cast<char>('A' + n - 10);
  return static_cast<char>('a' + n - 36);
}

// The whole name must match, so "D1" does not find "D10". The table is searched in order and the
// result points into it; null means no entry in use has the name.
DeviceRecord* device_named(const char* name, uint32_t length) {
  for (uint32_t i = 0; i < g_device_table_size; ++i) {
    DeviceRecord& d = g_device_table[i];
    if (!d.in_use) continue;
    uint32_t n = 0;
    while (n < sizeof d.name && d.name[n] != 0) ++n;
    if (n == length && std::memcmp(d.name, name, length) == 0) return &d;
  }
  return nullptr;
}

// Stops at max, so a name that fills its field without a NUL is measured correctly.
uint32_t text_length(const char* text, uint32_t max) {
  uint32_t n = 0;
  while (n < max && text[n] != 0) ++n;
  return n;
}

}  // namespace

// Works with a drive number counted from 1, where 0 stands for the current drive. Integer 0 and
// "a:" both become 1 and give "A:"; an empty string and integer -1 both become 0.
ValueCell* fn_dsk(ValueCell* top) {
  int32_t drive;
  uint8_t* base = top->is_string() ? cell_string(*top) : g_string_top;
  if (top->kind() == kCellInteger) {
    drive = top->int_value() + 1;
  } else if (top->is_string() && top->str_length() == 0) {
    drive = 0;
  } else if (top->is_string() && top->str_length() == 2 && cell_string(*top)[1] == ':') {
    uint8_t letter = cell_string(*top)[0];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<uint8_t>(letter - 'a' + 'A');
    if (letter < 'A' || letter > 'Z') {
      // raise_error can return when the error is deferred, so an empty result is still left on the
      // stack.
      raise_error(kErrParameter);
      return leave_string(top, base, 0);
    }
    drive = letter - 'A' + 1;
  } else {
    raise_error(kErrParameter);
    return leave_string(top, base, 0);
  }
  // The range test comes first, so check_drive sees 0 to 26. For drive 0 its answer is used as the
  // zero-based drive; for a named drive it just tells whether the drive can be used. "c:" is drive
  // 3, zero-based 2, and comes back as "C:".
  const int32_t checked = drive < 0 || drive > 26 ? -1 : check_drive(drive);
  // A drive that was named is the drive itself once it can be selected.
  const int32_t zero_based = checked < 0 ? -1 : drive == 0 ? checked : drive - 1;
  if (zero_based < 0) {
    raise_error(kErrParameter);
    return leave_string(top, base, 0);
  }
  // The argument's bytes are given back before the room is measured, so the result can overwrite
  // them. The drive letter has already been read by then.
  g_string_top = base;
  if (string_area_free() < 2) {
    raise_error(kErrMemory);
    return leave_string(top, base, 0);
  }
  base[0] = static_cast<uint8_t>('A' + zero_based);
  base[1] = ':';
  g_opt_fn_err = 0;
  return leave_string(top, base, 2);
}

// Turns integer 3 into the name "D3", or takes a two-byte string as the name, and asks the gateway
// for the value of that device. The device must be of the socket server class.
ValueCell* fn_ctc(ValueCell* top) {
  char name[2];
  uint8_t* base = top->is_string() ? cell_string(*top) : g_string_top;
  bool named = false;
  if (top->kind() == kCellInteger && top->int_value() >= 0 && top->int_value() <= 9) {
    if (string_area_free() < 2) {
      raise_error(kErrMemory);
      return leave_integer(top, base, 0);
    }
    name[0] = 'D';
    name[1] = static_cast<char>('0' + top->int_value());
    named = true;
  } else if (top->is_string() && top->str_length() == 2) {
    std::memcpy(name, cell_string(*top), 2);
    named = true;
  }
  DeviceRecord* d = named ? device_named(name, 2) : nullptr;
  if (d == nullptr || d->device_class != kClassSocketServer) {
    g_cur_device = nullptr;
    raise_error(kErrUsage);
    return leave_integer(top, base, 0);
  }
  // gateway_get_ctc is given no device, so the one to ask is passed through g_cur_device. The
  // previous device is put back before the answer is judged, so the error path below leaves it
  // current too.
  DeviceRecord* const current = g_cur_device;
  g_cur_device = d;
  uint16_t value = 0;
  const bool asked = gateway_get_ctc(&value) != 0;
  g_cur_device = current;
  // A value of 0 is treated like a failed request.
  if (!asked || value == 0) {
    raise_error(kErrForeignServer);
    return leave_integer(top, base, 0);
  }
  g_opt_fn_err = 0;
  return leave_integer(top, base, value);
}

// One handler serves two functions. The byte before the code pointer tells them apart, and
// anything but the SSZ( code, or no code pointer, is taken as HSA(.
ValueCell* fn_hsa_ssz(ValueCell* top) {
  const bool hsa = g_code_ptr == nullptr || g_code_ptr[-1] != kCodeFnSsz;
  if (top->kind() != kCellInteger || top->int_value() < 0 || top->int_value() > 61) {
    raise_error(kErrRange);
    return leave_integer(top, consumed_strings_base(top, 1), 0);
  }
  // Disk 5 is "D5", disk 10 "DA" and disk 36 "Da".
  const char name[2] = {'D', disk_char(top->int_value())};
  const DeviceRecord* d = device_named(name, 2);
  if (d == nullptr || d->not_connected) {
    raise_error(kErrParameter);
    return leave_integer(top, g_string_top, 0);
  }
  if (d->disabled) {
    raise_error(kErrAccess);
    return leave_integer(top, g_string_top, 0);
  }
  g_opt_fn_err = 0;
  // The device is looked up just to validate the argument; the answers themselves are constants.
  return leave_integer(top, g_string_top, hsa ? 2147483647 : 512);
}

// Returns the channel of the first matching table entry, in table order. A name that no channel
// has open gives 0 and raises no error.
ValueCell* fn_unt(ValueCell* top) {
  uint8_t* base = top->is_string() ? cell_string(*top) : g_string_top;
  if (!top->is_string()) {
    raise_error(kErrRange);
    return leave_integer(top, base, 0);
  }
  // Trailing blanks and NULs are dropped before comparing, so a padded name still matches and a
  // string of blanks counts as empty.
  uint32_t n = top->str_length();
  const uint8_t* name = cell_string(*top);
  while (n > 0 && (name[n - 1] == ' ' || name[n - 1] == 0)) --n;
  if (n > kUntCompareLimit) n = kUntCompareLimit;
  if (n == 0 || g_channel_table == nullptr) return leave_integer(top, base, 0);
  const uint32_t limit = g_io_context_depth != 0 ? 65531 : 32764;
  auto same = [&](const char* text, uint32_t length) {
    if (length > kUntCompareLimit) length = kUntCompareLimit;
    return length == n && std::memcmp(text, name, n) == 0;
  };
  for (ChannelTableEntry* e = g_channel_table; e < g_channel_table_end; ++e) {
    // Free slots, the system channel and numbers above the limit cannot be reported, even if their
    // file has the name.
    if (e->number == kUnusedChannelSlot || e->number == kSystemChannel || e->number > limit) continue;
    const ChannelBlock* b = e->block;
    if (b == nullptr) continue;
    const FileDescriptor* fdt = b->fdt;
    const DeviceRecord* dev = b->device;
    bool match = false;
    if (fdt != nullptr && fdt->name_length != 0 && same(fdt->name, fdt->name_length)) match = true;
    // A channel opened through a link may hold a second file, whose descriptor hangs off the
    // entry's extension. It is consulted when the first file's name did not match.
    if (!match && b->open_dlink && b->ext_active && e->ext != nullptr && e->ext->fdt != nullptr)
      match = same(e->ext->fdt->name, e->ext->fdt->name_length);
    // A device opened without a file name is found by its two-character device name.
    if (!match && n == 2 && fdt != nullptr && fdt->name_length == 0 && fdt->device_class != 0 && dev != nullptr)
      match = same(dev->name, text_length(dev->name, 2));
    // A directory listing is also found by its disk, and here the argument may be a leading part
    // of the device name.
    if (!match && n >= 2 && n <= 4 && name[0] == 'D' && b->file_type == kTypeDirectory && dev != nullptr)
      match = std::memcmp(dev->name, name, n) == 0;
    if (match) {
      const int32_t number = e->number;
      g_opt_fn_err = 0;
      return leave_integer(top, base, number);
    }
  }
  return leave_integer(top, base, 0);
}
