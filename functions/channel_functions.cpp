// FID(, IND(, KEY(, PKY(, LKY( and FKY(: what a channel's file is and where
// the channel stands in it.
#include "functions/channel_functions.h"

#include <cstring>

#include "channels/channel_layer.h"
#include "channels/file_descriptor.h"
#include "channels/os_file.h"
#include "engine/big_endian.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/main_loop.h"
#include "engine/value_stack.h"
#include "extdata/remote_access.h"
#include "extdata/remote_request.h"
#include "formats/format_io.h"
#include "functions/channel_functions_internal.h"
#include "functions/string_result.h"
#include "startup/device_table.h"

// Answers questions about a channel by making it the current one for a moment.
// select_function_channel checks the argument and switches, the function reads the g_cur_ state or
// sends a request through g_io_op and g_io_status, and the earlier channel is put back before a
// result is returned. Successful functions clear the ERR= target, while an end-of-file first
// replaces it with the END= target, if there is one. Results take the place of the argument cell,
// with string bytes written at g_string_top.
uint8_t g_io_context_depth = 0;

namespace {

constexpr uint32_t kFileIdRoom = 142;
constexpr uint32_t kOpKeyForward = 9;
constexpr uint32_t kOpKeyBackward = 16;
constexpr uint32_t kOpIndex = 18;
constexpr uint32_t kOpLastKey = 20;
constexpr uint32_t kOpFirstKey = 30;

// Turns the second character of the device name into a number: digits give 0 to 9, capitals 10 to
// 35 and small letters 36 to 61, so "D3" gives 3 and "DA" gives 10. 255 stands for no device or
// any other character.
uint8_t volume_of(const DeviceRecord* d) {
  if (d == nullptr) return 255;
  const char c = d->name[1];
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'A' && c <= 'Z') return static_cast<uint8_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 'a' + 36);
  return 255;
}

// Fails the request's function: end-of-file moves END= to the function's
// ERR= target first.
void take_end_target_on_eof(uint32_t status) {
  // Must run before the error is raised. With no END= target the ERR= target stays as it is.
  if ((status & kStatusEndOfFile) && g_opt_end != 0) g_opt_fn_err = g_opt_end;
}

// The key as a string result: trailing NUL bytes go.
ValueCell* leave_key(ValueCell* cell, const uint8_t* key, uint32_t n) {
  while (n > 0 && key[n - 1] == 0) --n;
  // The key is trimmed before the room is tested, so only the bytes that remain need space. A key
  // of nothing but NULs gives an empty string.
  uint8_t* at = g_string_top;
  if (string_area_free() < n) {
    raise_error(kErrMemory);
    return leave_string(cell, at, 0);
  }
  std::memmove(at, key, n);
  return leave_string(cell, at, n);
}

bool device_like(const FileDescriptor* fdt) { return fdt != nullptr && fdt->device_class != 0; }

}  // namespace

// ---- The channel argument ----------------------------------------------------

bool select_function_channel(const ValueCell& c, int32_t* previous) {
  // The upper limit is wider while g_io_context_depth is not 0, which lets channel numbers above
  // 32764 through.
  const int32_t limit = g_io_context_depth != 0 ? 65531 : 32764;
  if (c.kind() != kCellInteger || c.int_value() < 0 || c.int_value() > limit) {
    raise_error(kErrRange);
    return false;
  }
  // The return value has two meanings: the channel that was current or, when g_call_failed is set,
  // an error number. The flag must be tested before the value is used, and *previous is written
  // only on success.
  const int32_t prev = select_channel(static_cast<uint32_t>(c.int_value()));
  if (g_call_failed) {
    raise_error(prev);
    return false;
  }
  *previous = prev;
  return true;
}

void restore_function_channel(int32_t previous) { select_channel(static_cast<uint32_t>(previous)); }

// ---- FID( --------------------------------------------------------------------

uint32_t build_file_id(uint8_t* out) {
  // Writes the id of the current channel at out and returns its length. The caller must provide 14
  // bytes plus the name's length, or 22 bytes for names shorter than 8. Numbers in the record are
  // stored with the high byte first.
  const ChannelBlock& ch = g_cur_channel;
  const FileDescriptor* fdt = g_cur_fdt;
  const DeviceRecord* dev = g_cur_device;
  if (fdt == nullptr || (fdt->device_class != kClassDisk && fdt->device_class != kClassSocketServer &&
                         fdt->device_class != kClassOdbcServer)) {
    // A device: its name.
    const DeviceRecord* d = dev != nullptr ? dev : (fdt != nullptr ? fdt->device : nullptr);
    // Two characters of the name are given, or up to four for a terminal. With no device at all
    // the id is empty.
    uint32_t n = 0;
    if (d != nullptr) {
      out[n++] = static_cast<uint8_t>(d->name[0]);
      out[n++] = static_cast<uint8_t>(d->name[1]);
      if (d->device_class == kClassTerminal) {
        for (int i = 2; i < 4 && d->name[i] != 0; ++i) out[n++] = static_cast<uint8_t>(d->name[i]);
      }
    }
    return n;
  }
  const uint32_t name_length = fdt->name_length;
  const uint32_t field = name_length > 8 ? name_length : 8;
  const uint32_t length = 14 + field;
  out[0] = out[1] = out[2] = 0;
  // Blanks first, so that a short name is padded: "CUST" fills bytes 3 to 6 and leaves 7, 8, 20
  // and 21 blank.
  std::memset(out + 3, ' ', length - 3);
  switch (fdt->access_kind) {
    case 3:
      out[0] = 'C';
      out[1] = fdt->os_file_open == kOsExclusive ? 1 : 2;
      break;
    case 4: out[0] = 'B'; break;
    case 5:
    case 6:
      out[0] = 'S';
      if (dev != nullptr) {
        out[1] = static_cast<uint8_t>(dev->argument_length > 0 ? dev->argument[0] : ' ');
        out[2] = static_cast<uint8_t>(dev->argument_length > 1 ? dev->argument[1] : ' ');
      }
      break;
    case 7: std::memcpy(out, "DDE", 3); break;
    default: break;
  }
  for (uint32_t i = 0; i < name_length; ++i) {
    const uint8_t c = fdt->access_kind == 7 && fdt->name[i] == 0 ? '|' : static_cast<uint8_t>(fdt->name[i]);
    // The name lies in two pieces around the fixed fields: its first six characters at bytes 3 to
    // 8, the rest from byte 20. A name of 10 thus ends at byte 23, the last of its 24-byte id.
    out[i < 6 ? 3 + i : 20 + (i - 6)] = c;
  }
  const uint8_t type = fdt->access_kind == 7 ? kTypeText : ch.file_type;
  out[9] = type;
  out[19] = volume_of(dev != nullptr ? dev : fdt->device);
  if (type == kTypeText) {
    // Clears bytes 10 to 17; byte 18 keeps its blank and byte 19 the volume number.
    std::memset(out + 10, 0, 8);
    return length;
  }
  const bool keyed = fdt->key_length != 0 && type != kTypeMsort && type != kTypeKisam;
  const uint32_t count = fdt->record_capacity;
  // The key's length plus 4, or plus 6 above 32767 records: a 10-byte key gives 14 for 5000
  // records and 16 for 40000. Files without a key, and the two types excluded above, give 0.
  out[10] = keyed ? static_cast<uint8_t>(fdt->key_length + 4 + (count > 32767 ? 2 : 0)) : 0;
  if (type == kTypeProgram) {
    int64_t size = file_size(*const_cast<FileDescriptor*>(fdt));
    // Raising the size to 26 keeps the unsigned subtraction below from wrapping round on a shorter
    // file.
    if (size < 26) size = 26;
    const uint64_t data = static_cast<uint64_t>(size) - 26;
    const uint32_t block = fdt->block_size != 0 ? fdt->block_size : 512;
    put_be24(out + 11, 1);
    put_be16(out + 14, static_cast<uint16_t>(data > 65535 ? 65535 : data));
    // There is at least one block, and an exactly full one counts one more: with 512-byte blocks,
    // 100 bytes give 1 and 512 bytes give 2.
    put_be24(out + 16, static_cast<uint32_t>((data + block) / block));
  } else {
    put_be24(out + 11, count & 0xFFFFFF);
    put_be16(out + 14, static_cast<uint16_t>(fdt->record_length));
    put_be24(out + 16, fdt->data_blocks & 0xFFFFFF);
  }
  return length;
}

ValueCell* fn_fid(ValueCell* top) {
  int32_t previous = 0;
  if (!select_function_channel(*top, &previous)) return leave_string(top, g_string_top, 0);
  const uint32_t name_length = g_cur_fdt != nullptr ? g_cur_fdt->name_length : 0;
  // At least 142 bytes, more for names over 128 characters: a name of 200 needs 214. This covers
  // what build_file_id can write.
  const uint32_t room = 14 + (name_length > kFileIdRoom - 14 ? name_length : kFileIdRoom - 14);
  if (string_area_free() < room) {
    raise_error(kErrMemory);
    return leave_string(top, g_string_top, 0);
  }
  uint8_t* at = g_string_top;
  uint32_t n = 0;
  if (device_is_remote(g_cur_device)) {
    // The server's file-id record, with the name and disk the client knows.
    const uint32_t status = remote_request(g_cur_fdt, remote::kReqFid);
    if (status != 0) {
      restore_function_channel(previous);
      raise_error(status_to_error(status));
      return leave_string(top, g_string_top, 0);
    }
    n = g_remote_result_length;
    // A server decides the length of its own record, so the room is tested again with the length
    // that came back.
    if (string_area_free() < n) {
      restore_function_channel(previous);
      raise_error(kErrMemory);
      return leave_string(top, g_string_top, 0);
    }
    std::memcpy(at, g_remote_file_record, n);
  } else {
    n = build_file_id(at);
  }
  restore_function_channel(previous);
  g_opt_fn_err = 0;
  return leave_string(top, at, n);
}

// ---- IND( --------------------------------------------------------------------

ValueCell* fn_ind(ValueCell* top) {
  // The index comes from one of three places: a request to the file's handler, the position itself
  // while a record is held by an extract, or the position plus one, checked against the end of the
  // file.
  int32_t previous = 0;
  if (!select_function_channel(*top, &previous)) return leave_integer(top, g_string_top, 0);
  ChannelBlock& ch = g_cur_channel;
  const FileDescriptor* fdt = g_cur_fdt;
  // The channel goes back before the error is raised, so the error is met with the caller's
  // channel current.
  auto fail = [&](int32_t error) {
    restore_function_channel(previous);
    raise_error(error);
    return leave_integer(top, g_string_top, 0);
  };
  if (device_like(fdt)) return fail(kErrZero);
  const uint32_t device_class = g_cur_device != nullptr ? g_cur_device->device_class : kClassDisk;
  const bool keyed = ch.key_length != 0;
  const bool ask = ch.file_type == kTypeText || device_class == kClassSocketServer ||
                   device_class == kClassOdbcServer || device_class == kClassRemoteServer ||
                   (keyed && !ch.raw_records && !ch.position_by_index && !ch.extract_held);
  uint64_t index;
  if (ask) {
    // The request answers in the channel's own position field. The old value is put back, even on
    // failure, so that asking does not move the channel.
    const uint64_t saved = ch.position;
    g_io_status = 0;
    g_io_op = kOpIndex;
    issue_channel_request();
    const uint32_t status = g_io_status;
    index = g_cur_channel.position;
    g_cur_channel.position = saved;
    if (status & kStatusFailed) {
      take_end_target_on_eof(status);
      return fail(status_to_error(status));
    }
  } else if (ch.extract_held) {
    index = ch.position;
  } else {
    index = ch.position + 1;
    if (!(ch.position_by_index && keyed)) {
      // Raw records are compared by byte offset: with 100-byte records and two 512-byte blocks,
      // index 10 starts at 1000 and is inside, while 11 starts at 1100 and is beyond 1024.
      // Otherwise the index must be below the record capacity. Without a file descriptor the limit
      // is 0, so the result is end-of-file.
      const bool beyond =
          ch.raw_records
              ? index * ch.record_length >= static_cast<uint64_t>(fdt != nullptr ? fdt->block_size : 0) *
                                                 (fdt != nullptr ? fdt->data_blocks : 0)
              : index >= (fdt != nullptr ? fdt->record_capacity : 0);
      if (beyond) {
        if (g_opt_end != 0) g_opt_fn_err = g_opt_end;
        return fail(kErrEndOfFile);
      }
    }
  }
  // Comes after the end test, so a channel with no record length can still report end-of-file.
  if (ch.record_length == 0) index = 0;
  restore_function_channel(previous);
  g_opt_fn_err = 0;
  // An integer cell holds 32 signed bits, so a larger index is returned as a decimal number.
  if (index > 2147483647ULL) {
    *top = make_decimal_cell(static_cast<int64_t>(index), 0);
    return top;
  }
  return leave_integer(top, g_string_top, static_cast<int32_t>(index));
}

// ---- KEY( PKY( LKY( FKY( -----------------------------------------------------

namespace {

// Serves all four functions: last_first picks the pair, and the code byte just before g_code_ptr
// tells the two of a pair apart.
ValueCell* key_function(ValueCell* top, bool last_first) {
  if (g_channel_number != 0) {
    raise_error(kErrSyntax);
    return leave_string(top, g_string_top, 0);
  }
  if (g_opt_ind) {
    raise_error(kErrParameter);
    return leave_string(top, g_string_top, 0);
  }
  int32_t previous = 0;
  if (!select_function_channel(*top, &previous)) return leave_string(top, g_string_top, 0);
  ChannelBlock& ch = g_cur_channel;
  auto fail = [&](int32_t error) {
    restore_function_channel(previous);
    raise_error(error);
    return leave_string(top, g_string_top, 0);
  };
  if (ch.key_length == 0 && !ch.open_dlink) return fail(kErrAccess);
  const uint8_t code = g_code_ptr != nullptr ? g_code_ptr[-1] : kCodeFnKey;
  // KEY( steps forward, PKY( backward, LKY( finds the last key, FKY( the
  // first; a REVERSED channel reads its file the other way round.
  bool second = last_first ? code == kCodeFnFky : code == kCodeFnPky;
  // On a reversed channel KEY( therefore asks for the backward step, and LKY( for the file's first
  // key.
  if (ch.reversed) second = !second;

  if (!last_first) {
    const bool isam = ch.file_type == kTypeMsort || ch.file_type == kTypeKisam;
    if (ch.extract_held && !g_opt_srt_set && !isam &&
        (!ch.position_by_index || (ch.open_dlink && ch.file_type == kTypeIndexed))) {
      // The held record's key is already in memory, so no request is made. It must be copied
      // before the channel is restored, because source refers to the global channel blocks, which
      // the restore may refill.
      const ChannelBlock& source = ch.ext_active ? g_cur_channel_ext : ch;
      uint8_t key[kKeyAreaBytes];
      const uint32_t n = source.key_length < kKeyAreaBytes ? source.key_length : kKeyAreaBytes;
      std::memcpy(key, source.key_area1, n);
      restore_function_channel(previous);
      g_opt_fn_err = 0;
      return leave_key(top, key, n);
    }
  }
  const uint32_t k = ch.key_length;
  // Room for the key area, a two-byte length and the key: with k = 10 that is 22 bytes, the length
  // at 10 and the answer from 12 on.
  if (const int32_t err = grow_io_buffer(2 * k + 2)) return fail(err);
  g_io_status = 0;
  g_io_op = last_first ? (second ? kOpFirstKey : kOpLastKey) : (second ? kOpKeyBackward : kOpKeyForward);
  // A DLINK channel's keys may come from its sort file.
  fmt_io_dispatch();
  const uint32_t status = g_io_status;
  if (status & kStatusFailed) {
    if (status & kStatusEndOfFile) {
      take_end_target_on_eof(status);
      return fail(kErrEndOfFile);
    }
    return fail(status_to_error(status));
  }
  // The answer: the length word behind the key area, then the key.
  uint32_t n = load_le16(g_io_buffer + k);
  // The length comes from the answer, so it is cut to the size of the local array before the copy.
  if (n > kKeyAreaBytes) n = kKeyAreaBytes;
  uint8_t key[kKeyAreaBytes];
  // Copied out of the shared buffer before the channel is switched back.
  std::memcpy(key, g_io_buffer + k + 2, n);
  restore_function_channel(previous);
  g_opt_fn_err = 0;
  return leave_key(top, key, n);
}

}  // namespace

ValueCell* fn_key_pky(ValueCell* top) { return key_function(top, false); }
ValueCell* fn_lky_fky(ValueCell* top) { return key_function(top, true); }
