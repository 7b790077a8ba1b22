// OPEN names: resolution to a device, a shared or kept descriptor or a new
// one, and the open that follows.
#include "channels/channel_open.h"

#include <algorithm>
#include <cstring>

#include "channels/access_methods.h"
#include "channels/native_access.h"
#include "channels/channel_table.h"
#include "channels/os_file.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/main_loop.h"
#include "engine/value_stack.h"
#include "startup/device_table.h"
#include "startup/ipl_lines.h"
#include "startup/prm_options.h"

// An OPEN runs in two steps: resolve_open_name_bytes puts a device, a descriptor and an access
// routine in the working area, then open_resolved_name sends the requests that open them. The two
// share g_cur_fdt, g_cur_device and g_cur_channel, so the working area must not change in between.
// The resolve result tells the caller whether the descriptor is a device's, a known file's or new;
// a new file gets its device from search_disks. Resolving adds a user to the descriptor, which
// release_open_name or give_back_failed_open must drop again when no channel results.
uint8_t g_open_reversed = 0;
uint8_t g_resolve_for_link = 0;

namespace {
// The routine that serves the task's terminal while its device has no
// driver of its own (set when channel 0 is attached).
AccessRoutine s_terminal_fallback = nullptr;
}  // namespace

namespace {

// Names of up to 128 bytes are accepted so that a long configured device text or directory can
// still match; a name that matches no device is held to kMaxFileName further on.
constexpr uint32_t kMaxOpenName = 128;
constexpr uint32_t kMaxFileName = kMaxPlainOpenName;
constexpr uint8_t kStatementAdd = 25;
constexpr uint8_t kStatementOpen = 32;
// The largest signed 64-bit value, so a freshly opened channel starts with practically no walk
// limit.
constexpr uint64_t kWalkLimit = 0x7FFFFFFFFFFFFFFFULL;

// Sets g_call_failed so that the caller can tell an error number from the kResolved results, which
// are small integers too. The successful exits of the resolution clear the flag.
int32_t fail(int32_t err) {
  g_call_failed = 1;
  return err;
}

// The name field holds up to four characters and has no NUL when all four are used, so the count
// stops at four.
uint32_t id_length(const DeviceRecord& d) {
  uint32_t n = 0;
  while (n < 4 && d.name[n] != 0) ++n;
  return n;
}

bool device_usable(const DeviceRecord* d) { return d != nullptr && !d->disabled && !d->not_connected; }

bool device_matches(const DeviceRecord& d, const char* name, uint32_t length) {
  const uint32_t idn = id_length(d);
  if (length == 2 && idn == 2 && std::memcmp(d.name, name, 2) == 0) return true;
  // Devices opened as a whole are also known by their configured name
  // ("CON", "LPT1"); a file system's configured text is its directory.
  if (!device_is_file_system(&d) && d.argument_length == length && length > 0 &&
      std::memcmp(d.argument, name, length) == 0)
    return true;
  // A terminal also answers to a name of three or four characters that begins its id: with an id
  // of four characters, its first three are enough.
  return d.device_class == kClassTerminal && (length == 3 || length == 4) && idn >= length &&
         std::memcmp(d.name, name, length) == 0;
}

// True for a device opened as a whole and for a device's directory. Both are reached through the
// device's fdt pointer, so the search by file name passes over them.
bool is_device_descriptor(const FileDescriptor& f) { return f.device_class != 0 || f.device_owned; }

// The routine for the access kind and file type comes first; the device's own driver serves when
// there is none.
AccessRoutine routine_of(const FileDescriptor& f) {
  AccessRoutine r = device_access_routine(f.device, f.access_kind, f.file_type);
  if (r == nullptr && f.device != nullptr) r = f.device->driver;
  return r;
}

// A shared or reclaimed descriptor becomes the channel's.
int32_t use_known_descriptor(FileDescriptor* f, bool directory_open) {
  g_cur_fdt = f;
  g_cur_device = f->device;
  g_cur_channel.file_type = f->file_type;
  g_cur_access = routine_of(*f);
  g_cur_channel.lock_pair = const_cast<RecordLockPair*>(lock_pair_for_type(f->file_type));
  // The new channel is counted here, so a caller that gives up afterwards must drop this user
  // again.
  ++f->users;
  f->in_use = 1;
  if (directory_open) {
    f->device_owned = 1;
    f->device_directory = 1;
  }
  g_call_failed = 0;
  return kResolvedKnownFile;
}

// Whether the descriptor may stand for this OPEN of the name.
bool descriptor_matches(const FileDescriptor& f, const char* name, uint32_t length, uint8_t disk_char) {
  // A descriptor qualifies while some channel uses it, or while it sits unused with its file kept
  // open for the next OPEN.
  if (!(f.in_use && f.users > 0) && !f.kept_open) return false;
  if (is_device_descriptor(f)) return false;
  const DeviceRecord* d = f.device;
  // With a disk named, the descriptor must already be on that disk: for disk character '1' only a
  // device whose name starts with "D1" passes.
  if (disk_char != 0 && (d == nullptr || d->name[0] != 'D' || static_cast<uint8_t>(d->name[1]) != disk_char))
    return false;
  if (g_search_disk != 0 && g_channel_number != kSystemChannel && d != nullptr && disk_excluded_by_search(d))
    return false;
  if (f.name_length != length || std::memcmp(f.name, name, length) != 0) return false;
  if (d != nullptr && !device_usable(d)) return false;
  if (d != nullptr && d->server_type != 0 && !g_resolve_for_link) return false;
  // A channel on a remote server's file is a channel of the server too: a
  // second OPEN of the file asks the server again instead of sharing (what
  // names the file without a channel of its own still finds it).
  if (d != nullptr && d->device_class == kClassRemoteServer && f.in_use && f.users > 0 && g_channel_number != kSystemChannel)
    return false;
  return true;
}

bool is_foreign_table(const FileDescriptor& f) {
  return f.device != nullptr && (f.access_kind == kAccessForeignTcp || f.access_kind == kAccessForeignOdbc);
}

// The channel's record geometry after the file is open.
void set_channel_geometry() {
  FileDescriptor* f = g_cur_fdt;
  const bool file = f != nullptr && !is_device_descriptor(*f);
  // A file opened without a size option takes its lengths from the descriptor. With g_opt_siz set,
  // say to 256, the channel reads raw records of 256 bytes with no key; a device takes this path
  // too, even when the size is 0.
  if (file && g_opt_siz == 0) {
    g_cur_channel.raw_records = 0;
    g_cur_channel.record_length = f->record_length;
    g_cur_channel.key_length = f->key_length;
  } else {
    g_cur_channel.raw_records = 1;
    g_cur_channel.record_length = g_opt_siz;
    g_cur_channel.key_length = 0;
  }
  if (f != nullptr) {
    g_cur_channel.file_type = f->file_type;
    // The first open may have told the file's real type: the native routine
    // hands MSORT and TEXT files on to theirs.
    if (g_cur_access == access_routine_for(kAccessNative, kTypeIndexed)) {
      if (AccessRoutine r = device_access_routine(f->device, f->access_kind, f->file_type)) g_cur_access = r;
    }
    g_cur_channel.lock_pair = const_cast<RecordLockPair*>(lock_pair_for_type(f->file_type));
  }
}

// The status is cleared first because access routines report through it alone, and a bit left from
// an earlier request would look like a failure of this one.
void send(uint32_t op) {
  g_io_op = op;
  g_io_status = 0;
  issue_channel_request();
}

bool failed() { return (g_io_status & kStatusFailed) != 0; }

// Walks the disk devices in table order and opens the file on the first
// that has it.
int32_t search_disks(int32_t mode) {
  FileDescriptor* f = g_cur_fdt;
  const char* n = f->name;
  const uint32_t len = f->name_length;
  // A leading single backslash or a drive letter makes a full path, as in "\DIR\F" or "C:\F". A
  // name that begins with two backslashes does not count as one here.
  const bool explicit_path = (len > 0 && n[0] == '\\' && !(len > 1 && n[1] == '\\')) || (len > 1 && n[1] == ':') ||
                             (len > 4 && n[3] == ':' && n[4] == '\\');
  // The resolution has already fixed the server for such a table, so one request to that device
  // replaces the walk over the disks.
  if (is_foreign_table(*f)) {
    g_cur_device = f->device;
    send(kOpOpen);
    return failed() ? status_to_error(g_io_status) : 0;
  }
  const bool restricted = g_search_disk != 0 && g_channel_number != kSystemChannel;
  // A full path names one file wherever it is looked for: the PREFIX device
  // opens it, or, when there is none, the first disk, as creation does.
  bool explicit_on_disk = explicit_path && find_prefix_device() == nullptr;
  bool past_given = false;
  // Set before the loop so that a walk in which no device qualifies still ends as "not found".
  g_io_status = kStatusFailNotFound;
  for (uint32_t i = 0; i < g_device_table_size; ++i) {
    DeviceRecord* d = &g_device_table[i];
    if (!device_searchable(d)) continue;
    if (restricted) {
      // The order character takes effect around the named disk. With D0, D1, D2 in the table and
      // disk 1 named, '<' tries D0 and stops at D1, '>' skips D0 and D1 and tries D2, and '='
      // skips D0, tries D1 and stops at D2.
      const bool given = d->name[0] == 'D' && static_cast<uint8_t>(d->name[1]) == g_search_disk && d->name[2] == 0;
      if (given) {
        past_given = true;
        if (g_search_order == '<') break;
        if (g_search_order == '>') continue;
      } else if (!past_given) {
        if (g_search_order != '<') continue;
      } else {
        if (g_search_order != '>') break;
      }
    }
    g_cur_device = d;
    // The descriptor must name the device before the request goes out; it keeps the last one
    // tried, which on success is the one that has the file.
    f->device = d;
    g_io_op = kOpOpen;
    if (d->device_class == kClassDisk && d->prefix != 0) {
      open_with_prefixes(d);
    } else {
      if (explicit_path && !(explicit_on_disk && d->device_class == kClassDisk)) continue;
      // Cleared at the first disk asked, so a full path is not put to a second one.
      explicit_on_disk = false;
      g_open_device_search = 1;
      g_search_devices_asked = 0;
      send(kOpOpen);
      g_open_device_search = 0;
      // Passes over the devices the request has already covered. With i at 2 in a table of 10 and
      // 3 more devices asked, i becomes 5 and the loop goes on at 6; the minimum keeps i inside
      // the table.
      if (failed() && (g_io_status & kStatusNotFound))
        i += std::min<uint32_t>(g_search_devices_asked, g_device_table_size - 1 - i);
    }
    if (!failed()) return 0;
    // Only "not found" moves the search on. Another failure means that this device gave a definite
    // answer, and a file of the same name on a later disk must not be opened in its place.
    if ((g_io_status & kStatusNotFound) == 0) break;
    if (explicit_path && !(d->device_class == kClassDisk && d->prefix != 0)) break;
  }
  const int32_t err = status_to_error(g_io_status);
  if (!failed() || err == 0) return kErrNotFound;
  f->device = nullptr;
  g_cur_device = nullptr;
  // The resolution's user is dropped here and g_cur_fdt cleared, so a later give_back_failed_open
  // finds no descriptor to release twice. With kOpenOnly the caller still holds the descriptor.
  if (mode != kOpenOnly) {
    const bool open_or_add = g_stmt_code == kStatementOpen || g_stmt_code == kStatementAdd;
    claim_release_fdt(open_or_add ? 2 : 0, f);
    g_cur_fdt = nullptr;
  }
  return err;
}

}  // namespace

DeviceRecord* foreign_table_device(const char* name, uint32_t length) {
  // Only the letter and the colon are tested here; the lookup of the two-character id decides
  // about the disk character between them.
  if (length < 4 || name[0] != 'D' || name[2] != ':') return nullptr;
  DeviceRecord* d = find_device(name, 2);
  if (d == nullptr || !d->in_use || d->server_type == 0 || !device_usable(d)) return nullptr;
  if (d->device_class != kClassSocketServer && d->device_class != kClassOdbcServer) return nullptr;
  return d;
}

int32_t resolve_open_name(const ValueCell* name, int32_t disk) {
  if (name == nullptr || !name->is_string()) return fail(kErrFileId);
  return resolve_open_name_bytes(cell_string(*name), name->str_length(), disk);
}

int32_t resolve_open_name_bytes(const uint8_t* bytes, uint32_t length, int32_t disk) {
  const uint8_t disk_char = disk < 0 ? 0 : disk_character(disk);
  if (length == 0 || length > kMaxOpenName) return fail(kErrFileId);
  // One byte longer than the longest name, so the terminating NUL always has room.
  char name[kMaxOpenName + 1] = {};
  std::memcpy(name, bytes, length);
  int32_t n = static_cast<int32_t>(length);
  while (n > 0 && (name[n - 1] == ' ' || name[n - 1] == '\0')) --n;
  // Trailing blanks and NULs are already gone, so a NUL found now lies inside the name and would
  // cut it short for code that reads it as a C string.
  if (n == 0 || std::memchr(name, '\0', static_cast<size_t>(n)) != nullptr) return fail(kErrFileId);
  n = check_file_name(name, n);
  if (n <= 0) return fail(kErrFileId);
  auto len = static_cast<uint32_t>(n);
  name[len] = 0;

  DeviceRecord* matched = nullptr;
  for (uint32_t i = 0; i < g_device_table_size && matched == nullptr; ++i) {
    DeviceRecord& d = g_device_table[i];
    if (!d.in_use) continue;
    // The first match in table order wins, and a device name therefore goes before a file of the
    // same name.
    if (device_matches(d, name, len)) matched = &d;
  }

  // Such a file is opened by its link only and never shares a descriptor:
  // each channel opens its own table on the server.
  DeviceRecord* table_server = matched == nullptr && g_resolve_for_link ? foreign_table_device(name, len) : nullptr;
  if (table_server != nullptr) {
    FileDescriptor* f = take_free_fdt();
    if (f == nullptr) return fail(kErrDirectoryCapacity);
    std::memcpy(f->name, name, len);
    f->name_length = static_cast<uint8_t>(len);
    file_id_from_name(f->name, len, f->file_id);
    f->device = table_server;
    f->access_kind = table_server->device_class == kClassOdbcServer ? kAccessForeignOdbc : kAccessForeignTcp;
    f->file_type = kTypeMsort;
    f->users = 1;
    g_cur_fdt = f;
    g_cur_device = table_server;
    g_cur_access = access_routine_for(f->access_kind, kTypeMsort);
    g_cur_channel.lock_pair = const_cast<RecordLockPair*>(&g_native_lock_pair);
    g_cur_channel.file_type = 0;
    g_call_failed = 0;
    return kResolvedNewFile;
  }

  bool directory_open = false;
  if (matched == nullptr) {
    if (len > kMaxFileName) return fail(kErrFileId);
  } else if (!device_is_file_system(matched)) {
    // A whole device has one descriptor, made at its first OPEN and found through matched->fdt
    // afterwards; later channels just add to its users.
    FileDescriptor* f = matched->fdt;
    if (f == nullptr) {
      f = take_free_fdt();
      if (f == nullptr) return fail(kErrDirectoryCapacity);
      matched->fdt = f;
      f->device = matched;
      std::memcpy(f->name, name, len);
      f->name_length = static_cast<uint8_t>(len);
      file_id_from_name(f->name, len, f->file_id);
    }
    ++f->users;
    f->in_use = 1;
    f->device_class = matched->device_class;
    g_cur_device = matched;
    g_cur_fdt = f;
    g_cur_access = matched->driver;
    if (g_cur_access == nullptr && matched == g_task_terminal) g_cur_access = s_terminal_fallback;
    g_cur_channel.file_type = f->file_type;
    g_call_failed = 0;
    return kResolvedDevice;
  } else {
    // A directory name already fixes its device, so a disk given as well is a syntax error.
    if (disk >= 0) return fail(kErrSyntax);
    directory_open = true;
    if (device_usable(matched) && matched->fdt != nullptr) return use_known_descriptor(matched->fdt, true);
  }

  if (!directory_open) {
    for (uint32_t i = 0; i < g_fdt_count; ++i) {
      FileDescriptor* f = &g_fdt_table[i];
      if (!descriptor_matches(*f, name, len, disk_char)) continue;
      f->reclaimed = 0;
      if (!f->kept_open) return use_known_descriptor(f, false);
      const bool remote = f->device != nullptr && f->device->device_class == kClassRemoteServer;
      // A kept file may have changed on disk while no channel held it, so it is checked before
      // reuse; for a remote server's file the local check is skipped.
      if (remote || cached_file_still_valid(f) == 0) {
        // Takes the descriptor off the reuse list before it gets a user; left there, it could be
        // handed out for another file while this channel works with it.
        claim_release_fdt(4, f);
        f->kept_open = 0;
        f->reclaimed = 1;
        return use_known_descriptor(f, false);
      }
      // The kept file was deleted or replaced: its descriptor is of no use.
      close_fdt_file(f);
    }
  }

  FileDescriptor* f = take_free_fdt();
  if (f == nullptr) return fail(kErrDirectoryCapacity);
  std::memcpy(f->name, name, len);
  f->name_length = static_cast<uint8_t>(len);
  file_id_from_name(f->name, len, f->file_id);
  g_cur_fdt = f;
  g_cur_device = nullptr;
  // The file type the caller left in the working area is read here to keep programs on native
  // access, so it must not be cleared until after this test.
  if (g_prm_btrieve && g_cur_channel.file_type != kTypeProgram) {
    f->access_kind = kAccessBtrieve;
    g_cur_access = access_routine_for(kAccessBtrieve, kTypeSortDirect);
  } else {
    f->access_kind = kAccessNative;
    g_cur_access = access_routine_for(kAccessNative, kTypeIndexed);
  }
  g_cur_channel.lock_pair = const_cast<RecordLockPair*>(&g_native_lock_pair);
  g_cur_channel.file_type = 0;
  if (directory_open) {
    // Ties the descriptor to the device, so the next OPEN of this directory shares it.
    matched->fdt = f;
    f->device = matched;
    g_cur_device = matched;
    f->device_owned = 1;
    f->device_directory = 1;
  }
  f->users = 1;
  g_call_failed = 0;
  return kResolvedNewFile;
}

int32_t open_resolved_name(int32_t mode) {
  // The exits that return kErrNotFound before a request is sent leave this status as the reason.
  g_io_status = kStatusFailNotFound;
  FileDescriptor* f = g_cur_fdt;
  if (mode == kOpenDevice) {
    send(kOpDeviceOpen);
    if (failed()) return status_to_error(g_io_status);
  } else if (mode == kOpenDirectory) {
    DeviceRecord* d = f != nullptr ? f->device : nullptr;
    if (d == nullptr || !device_is_file_system(d) || !device_usable(d)) return kErrNotFound;
    g_cur_device = d;
    send(kOpOpen);
    if (failed()) return status_to_error(g_io_status);
  } else if (mode == kOpenKnown) {
    // The file is open already, so no open request goes out; just a size given with this OPEN is
    // taken over.
    if (g_opt_siz != 0) g_cur_channel.record_length = g_opt_siz;
  } else {
    if (f == nullptr) return kErrNotFound;
    if (const int32_t err = search_disks(mode)) return err;
  }

  g_cur_channel.separator = g_sep_char;
  // The separator option holds for one open: the channel has taken it, and the configured default
  // is put back for the next.
  g_sep_char = g_prm_sep;
  if (mode == kOpenOnly) return 0;

  f = g_cur_fdt;
  if (f != nullptr) g_cur_device = f->device != nullptr ? f->device : g_cur_device;
  // The lengths, file type and access routine must be settled before kOpReopen, which is sent
  // through the routine chosen here.
  set_channel_geometry();
  g_cur_channel.walk_limit = kWalkLimit;
  send(kOpReopen);
  if (failed()) return status_to_error(g_io_status);

  if (g_open_reversed && g_channel_number != kSystemChannel) {
    g_cur_channel.reversed = 1;
    const uint32_t key = g_cur_channel.key_length;
    if (key != 0 && !g_cur_channel_ext.ext_active && grow_io_buffer(key + 2) == 0) {
      // Reading at a key above the stored ones puts the channel at the end of the file. For a key
      // length of 4 the key is FF FF FF FF, or FF 00 00 00 when open_dlink is set.
      std::memset(g_io_buffer, 0xFF, key);
      if (g_cur_channel.open_dlink) {
        std::memset(g_io_buffer, 0, key);
        g_io_buffer[0] = 0xFF;
      }
      const uint8_t saved_key = g_opt_key;
      g_opt_key = 1;
      send(kOpRead);
      g_opt_key = saved_key;
      // The read serves to position the channel; finding no record with that key is no failure of
      // the OPEN.
      g_io_status = 0;
    }
  }
  if (mode == kOpenLink) return 0;

  if (g_stmt_code == kStatementAdd) {
    if (f != nullptr) {
      // The first ADD of a file keeps the user the resolution counted, and later ones drop theirs
      // again. A second ADD raises the users from 1 to 2 and this puts them back to 1.
      if (!f->add_counted)
        f->add_counted = 1;
      else if (f->users > 1)
        --f->users;
      if (f->reopen_marker == 36) send(kOpCloseKeep);
    }
    g_io_status = 0;
    // ADD leaves no channel behind, so the working area is emptied instead of being saved to the
    // channel table.
    g_cur_channel = ChannelBlock{};
    return 0;
  }
  if (g_stmt_code == kStatementOpen && f != nullptr && !is_device_descriptor(*f) && f->file_type == kTypeProgram)
    g_cur_channel.raw_records = 1;
  // The channel stays in the working area for the caller in this mode; a plain OPEN goes on to
  // save it in the table and clear the area.
  if (mode == kOpenKnown) return 0;
  return channel_table_op(2);
}

void release_open_name() {
  FileDescriptor* f = g_cur_fdt;
  if (f == nullptr) {
    claim_release_fdt(2, nullptr);
    return;
  }
  const DeviceRecord* d = f->device;
  const bool reuse_off = g_default_no_caching || (d != nullptr && d->no_caching);
  const bool last = f->users <= 1;
  // The file is really closed only for the last user with caching off. Otherwise it is kept open,
  // and the list code below must agree: 3 for a kept file, 2 for a closed one.
  const uint32_t op = last && reuse_off ? kOpClose : kOpCloseKeep;
  if (d != nullptr && d->in_use && f->os_file_open != 0) send(op);
  g_io_status = 0;
  claim_release_fdt(op == kOpCloseKeep ? 3 : 2, f);
}

void give_back_failed_open() {
  FileDescriptor* f = g_cur_fdt;
  if (f != nullptr) {
    // The close request needs the device and access routine in the working area, so it goes out
    // before the area is cleared, and not at all while another channel uses the file.
    if (f->users <= 1 && f->os_file_open != 0) send(kOpClose);
    claim_release_fdt(0, f);
  }
  g_cur_channel = ChannelBlock{};
  g_cur_channel_ext = ChannelBlock{};
  g_io_status = 0;
}

void attach_task_terminal(DeviceRecord* stand_in, AccessRoutine fallback_access) {
  DeviceRecord* terminal = g_task_terminal;
  // Remembered so that a later OPEN of the terminal by name gets the same routine while the device
  // has no driver.
  s_terminal_fallback = fallback_access;
  if (terminal == nullptr || terminal->driver == nullptr) {
    // No driver for the terminal yet: the console path serves channel 0,
    // on the terminal's record when the configuration has one.
    g_cur_channel.device = terminal != nullptr ? terminal : stand_in;
    g_cur_channel.access = fallback_access;
  } else {
    g_cur_channel.device = terminal;
    g_cur_channel.access = terminal->driver;
  }
  if (terminal == nullptr) return;
  FileDescriptor* f = terminal->fdt;
  if (f == nullptr) {
    f = take_free_fdt();
    // With no free descriptor the channel still has its device and access routine, but no fdt.
    if (f == nullptr) return;
    terminal->fdt = f;
    f->device = terminal;
    const uint32_t n = id_length(*terminal);
    std::memcpy(f->name, terminal->name, n);
    f->name_length = static_cast<uint8_t>(n);
    file_id_from_name(f->name, n, f->file_id);
  }
  // Channel 0 counts as a user like any other, so closing another channel on the terminal does not
  // free the descriptor.
  ++f->users;
  f->in_use = 1;
  f->device_class = terminal->device_class;
  g_cur_channel.fdt = f;
}
