// PROGRAM, INDEXED, SERIAL, SORT and DIRECT: a new native file on a disk,
// made by the access routine's create operation on the system channel and
// left closed. The first four bring their values into DIRECT's shape.
#include "statements/stmt_file_create.h"

#include <cstring>

#include "channels/access_methods.h"
#include "channels/channel_layer.h"
#include "channels/channel_open.h"
#include "channels/file_descriptor.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/value_stack.h"
#include "startup/device_table.h"
#include "startup/prm_options.h"
#include "statements/stmt_file_create_internal.h"

// Turns a statement's values into a new, closed file on a disk. The executors bring the value
// stack to six cells, direct_values_error checks them and packs them into a CreateValues, and
// create_on_disk does the work on the system channel: it resolves the name, chooses the device,
// checks the sizes, probes for an existing file, then creates and closes. Requests pass through
// globals: g_io_op and g_io_status are set before a request, and the status is copied before later
// calls can overwrite it. The error number travels back to finish_create, which raises it or
// leaves it in g_capture_error.
uint8_t g_capture_error = 0;
int8_t g_create_layout = 0;

namespace {

constexpr uint32_t kBelow24Bits = 1u << 24;
constexpr uint32_t kMaxProgramSize = 0x500000;
constexpr uint32_t kMaxRecord = 65000;
constexpr uint32_t kMaxKey = 144;
constexpr uint32_t kOpOpenFile = 1;
constexpr uint32_t kOpCreateFile = 7;

bool below_24_bits(const ValueCell& c) {
  return c.kind() == kCellInteger && c.int_value() >= 0 && static_cast<uint32_t>(c.int_value()) < kBelow24Bits;
}

// The layout variants a file type takes; anything else negative is 41.
bool layout_allowed(int32_t layout, CreateKind kind) {
  // Zero and positive values pass for every kind. A value of -6 passes for SERIAL but not for
  // DIRECT, and PROGRAM or INDEXED take no negative value.
  if (layout >= 0) return true;
  switch (kind) {
    case CreateKind::kSort:
    case CreateKind::kDirect: return layout >= -5;
    case CreateKind::kSerial: return layout >= -6;
    default: return false;
  }
}

CreateKind kind_of_statement(uint8_t code) {
  switch (code) {
    case kStmtProgram:
    case kStmtSave:
    case kStmtPsave:
    case kStmtEncrypt: return CreateKind::kProgram;
    case kStmtIndexed: return CreateKind::kIndexed;
    case kStmtSerial: return CreateKind::kSerial;
    case kStmtSort: return CreateKind::kSort;
    default: return CreateKind::kDirect;
  }
}

// The size rules of one kind (the values are already below 2^24).
int32_t check_sizes(CreateKind kind, uint32_t key, uint32_t count, uint32_t length) {
  const uint32_t max_length = kind == CreateKind::kProgram ? kMaxProgramSize : kMaxRecord;
  if (length > max_length) return kErrRange;
  if (kind != CreateKind::kSerial && length == 0 && kind != CreateKind::kProgram && kind != CreateKind::kSort)
    return kErrRange;
  if (kind == CreateKind::kDirect && length < 4) return kErrRange;
  // A DIRECT file may have a record count of 0 only with records of at least 6 bytes: length 6
  // with count 0 passes, length 5 with count 0 is a range error.
  if (count == 0 && kind != CreateKind::kSort && !(kind == CreateKind::kDirect && length >= 6)) return kErrRange;
  if (key > kMaxKey) return kErrRange;
  if ((kind == CreateKind::kSort || kind == CreateKind::kDirect) && key < 1) return kErrRange;
  return 0;
}

uint8_t file_type_of(CreateKind kind) {
  switch (kind) {
    case CreateKind::kProgram: return kTypeProgram;
    case CreateKind::kIndexed: return kTypeIndexed;
    case CreateKind::kSerial: return kTypeSerial;
    case CreateKind::kText: return kTypeText;
    case CreateKind::kOther: return kTypeOther;
    // SORT and DIRECT share one file type; a SORT is told apart by its record length of 0. An ISAM
    // file does not come here, since create_on_disk takes its type from the values.
    default: return kTypeSortDirect;
  }
}

}  // namespace

// ---- Shared with FILE, MSORT, KISAM and the maintenance statements ----------

SystemChannelScope::SystemChannelScope() : previous_(select_channel(kSystemChannel | kNoChannelFlag)) {}

SystemChannelScope::~SystemChannelScope() {
  // The scratch channel keeps nothing: its working area is dropped rather
  // than saved into the table.
  g_cur_channel = ChannelBlock{};
  g_cur_channel_ext = ChannelBlock{};
  // The switch comes after the clearing; the other way round, the clearing would wipe the channel
  // just brought back.
  select_channel(static_cast<uint32_t>(previous_));
}

// "\dir\f", "C:f" and "abc:/f" count as paths, "\\srv\f" does not. Each length test guards the
// index behind it, so a null name with length 0 is not read.
bool is_explicit_path_name(const uint8_t* name, uint32_t length) {
  auto sep = [](uint8_t c) { return c == '\\' || c == '/'; };
  if (length >= 1 && sep(name[0]) && !(length >= 2 && sep(name[1]))) return true;
  if (length >= 2 && name[1] == ':') return true;
  if (length >= 5 && name[3] == ':' && sep(name[4])) return true;
  return false;
}

int32_t choose_create_disk(const uint8_t* name, uint32_t length, int32_t disk, DeviceRecord** device) {
  DeviceRecord* d = nullptr;
  // A path name without a PREFIX device falls through to the numbered disk. The caller's device
  // pointer is written only on success.
  if (is_explicit_path_name(name, length)) d = find_prefix_device();
  if (d == nullptr) d = find_disk_device(disk);
  if (d == nullptr) return kErrParameter;
  if (d->disabled || d->reserved || d->not_connected) return kErrZero;
  *device = d;
  return 0;
}

uint8_t create_access_kind() {
  if (g_prm_btrieve) return kAccessBtrieve;
  if (g_prm_cobol) return kAccessCompatIsam;
  return kAccessNative;
}

// Here a failed open is the good outcome: only the not-found status gives 0. The busy and held
// bits are tested first, so they win if several bits are set.
int32_t look_for_new_file(FileDescriptor* fdt, DeviceRecord* device) {
  fdt->device = device;
  g_cur_device = device;
  g_io_status = 0;
  g_io_op = kOpOpenFile;
  if (device->prefix)
    open_with_prefixes(device);
  else
    issue_channel_request();
  const uint32_t status = g_io_status;
  if ((status & kStatusFailed) == 0) {
    // There is a file of that name already: close what the look opened.
    g_io_status = 0;
    g_io_op = kOpClose;
    issue_channel_request();
    return kErrNotFound;
  }
  if (status & (kStatusBusy | kStatusHeld)) return kErrZero;
  if (status & kStatusNotFound) return 0;
  return status_to_error(status);
}

int32_t issue_create_and_close(FileDescriptor* fdt) {
  g_io_status = 0;
  g_io_op = kOpCreateFile;
  issue_channel_request();
  // The status is kept across the close and the release and put back afterwards, because
  // create_on_disk reads it again to map a failed ISAM create. The descriptor is released on
  // success and failure alike, so the caller must not release it again.
  const uint32_t status = g_io_status;
  close_fdt_file(fdt);
  claim_release_fdt(2, fdt);
  g_io_status = status;
  return (status & kStatusFailed) ? status_to_error(status) : 0;
}

ValueCell* finish_create(ValueCell* result, int32_t error) {
  // The byte is both the request for capture and its answer: non-zero on entry, then overwritten
  // with the error. Success stores 0, which also ends the capture, so it must be set again before
  // the next creation.
  if (g_capture_error) {
    g_capture_error = static_cast<uint8_t>(error & 0xFF);
    if (error == 0) g_opt_fn_err = 0;
    return nullptr;
  }
  if (error == 0) {
    g_opt_fn_err = 0;
    return result;
  }
  raise_error(error);
  return result;
}

int32_t create_on_disk(const ValueCell& name, CreateKind kind, const CreateValues& v) {
  SystemChannelScope scope;
  const int32_t resolved = resolve_open_name(&name, -1);
  if (g_call_failed) return resolved;
  FileDescriptor* fdt = g_cur_fdt;
  const bool fresh = resolved == kResolvedNewFile;
  // Gives the descriptor back on an error before the create is issued. The release code depends on
  // whether the name resolved to a new file (2) or not (3).
  auto fail = [&](int32_t error) {
    g_io_status = 0;
    claim_release_fdt(fresh ? 2 : 3, fdt);
    return error;
  };
  // A name that resolves to anything but a new file gets the same error as a file the probe finds
  // on the disk.
  if (!fresh) return fail(kErrNotFound);
  if (v.disk > 61) return fail(kErrRange);
  const uint8_t* text = name.is_string() ? cell_string(name) : nullptr;
  const uint32_t length = name.is_string() ? name.str_length() : 0;
  DeviceRecord* device = nullptr;
  int32_t error = choose_create_disk(text, length, static_cast<int32_t>(v.disk), &device);
  if (error != 0) return fail(error);
  // Text and ISAM files skip the size rules; for ISAM, the code that fills the values makes its
  // own checks.
  if (kind != CreateKind::kText && kind != CreateKind::kIsam) {
    error = check_sizes(kind, v.key_length, v.record_count, v.record_length);
    if (error != 0) return fail(error);
  }
  error = look_for_new_file(fdt, device);
  if (error != 0) return fail(error);

  const uint8_t type = kind == CreateKind::kIsam ? v.isam_type : file_type_of(kind);
  const uint8_t access = kind == CreateKind::kIsam ? v.isam_access_kind : create_access_kind();
  fdt->device = device;
  fdt->file_type = type;
  fdt->access_kind = access;
  // A program file's record is one block of the file, whatever size the
  // statement allowed it; the size is not a record length to the file.
  fdt->record_length = kind == CreateKind::kProgram ? 0 : v.record_length;
  fdt->record_capacity = v.record_count;
  fdt->key_length = static_cast<uint8_t>(v.key_length);
  g_cur_channel.file_type = type;
  const AccessRoutine routine = device_access_routine(device, access, type);
  if (routine == nullptr) return fail(19);
  g_cur_access = routine;
  // The layout reaches the access routine through this global, so it is set just before the create
  // and cleared right after, or a later create would inherit it.
  g_create_layout = static_cast<int8_t>(v.layout);
  error = issue_create_and_close(fdt);
  g_create_layout = 0;
  // The descriptor is already released at this point, so these returns must not go through the
  // fail helper.
  if (error != 0 && v.isam_description) {
    // A description's ISAM create reports busy, not found, or a failure.
    const uint32_t status = g_io_status;
    if (status & (kStatusBusy | kStatusHeld)) return kErrZero;
    if (status & kStatusNotFound) return kErrNotFound;
    return 103;
  }
  return error;
}

// ---- The executors ----------------------------------------------------------

int32_t direct_values_error(ValueCell* top, CreateKind kind) {
  // top: layout value, disk, record length, record count, key length, name.
  const ValueCell& name = top[5];
  // The layout value, at index 0, may be any integer here, negative ones included, because
  // layout_allowed judges it next. Disk, record length and record count must lie in 0 to 2^24 - 1.
  for (int i = 0; i < 4; ++i)
    if (!below_24_bits(top[i]) && !(i == 0 && top[0].kind() == kCellInteger)) return kErrRange;
  const int32_t layout = top[0].int_value();
  if (!layout_allowed(layout, kind)) return kErrRange;
  if (top[4].kind() != kCellInteger || top[4].int_value() < 0) return kErrRange;
  CreateValues v{};
  v.key_length = static_cast<uint32_t>(top[4].int_value());
  v.record_count = static_cast<uint32_t>(top[3].int_value());
  v.record_length = static_cast<uint32_t>(top[2].int_value());
  v.disk = static_cast<uint32_t>(top[1].int_value());
  v.layout = layout;
  const int32_t error = create_on_disk(name, kind, v);
  // The name is the deepest string of the statement, so setting the string top to its start drops
  // it and whatever was pushed after it.
  if (name.is_string()) g_string_top = cell_string(name);
  return error;
}

ValueCell* create_from_direct_values(ValueCell* top, CreateKind kind) {
  // The stack grows towards lower addresses, so top + 6 is the cell left once all six values are
  // consumed.
  return finish_create(top + 6, direct_values_error(top, kind));
}

ValueCell* stmt_direct(ValueCell* top) { return create_from_direct_values(top, kind_of_statement(g_stmt_code)); }

ValueCell* stmt_create_file(ValueCell* top) {
  // PROGRAM has three values after the name and gets two inserted; the
  // others have four and get one.
  const bool program = g_stmt_code == kStmtProgram;
  const int given = program ? 3 : 4;
  const int inserted = program ? 2 : 1;
  // The inserted cells lie below the current top, so room for them must be certain before anything
  // is written there.
  if (value_stack_free_cells() < static_cast<uint32_t>(inserted)) {
    raise_error(kErrMemory);
    return top + given + 1;
  }
  // The values go through a local array because the shaped block overlaps the original cells. With
  // INDEXED, the key length 0 lands in the cell that held the record count.
  ValueCell values[6];
  values[0] = top[given];  // the name
  int n = 1;
  if (g_stmt_code == kStmtSort) {
    // key length, record count, then record length 0
    values[n++] = top[3];
    values[n++] = top[2];
    values[n++] = make_integer_cell(0);
  } else {
    values[n++] = make_integer_cell(0);  // key length
    // PROGRAM states no record count, and check_sizes refuses 0 for it, so 1 is supplied. The six
    // values become name, 0, 1, size, disk and layout.
    if (program) values[n++] = make_integer_cell(1);
    for (int i = given - 1; i >= 2; --i) values[n++] = top[i];
  }
  values[n++] = top[1];  // disk
  values[n++] = top[0];  // layout value
  ValueCell* shaped = top - inserted;
  for (int i = 0; i < 6; ++i) shaped[5 - i] = values[i];
  // The stack top must cover the inserted cells before the creation starts, or a push during it
  // could overwrite them.
  g_eval_top = shaped;
  return create_from_direct_values(shaped, kind_of_statement(g_stmt_code));
}
