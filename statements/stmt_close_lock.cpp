// CLOSE (slot 33) ends a channel or every channel; LOCK (34) and UNLOCK
// (35) take and release the whole-file lock of a disk file for a channel.
#include "channels/program_devices.h"
#include "channels/access_methods.h"
#include "channels/native_access.h"
#include "channels/channel_open.h"
#include "channels/channel_table.h"
#include "channels/journal.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/main_loop.h"
#include "startup/device_table.h"
#include "startup/prm_options.h"
#include "statements/stmt_open.h"

namespace {

constexpr uint16_t kHighestProgramChannel = 32764;
constexpr uint8_t kCodeByteConstant = 0xEB;
constexpr uint8_t kCodeChannelEndMark = 0xE1;
constexpr uint8_t kStmtCloseCode = 0x21;

void send(uint32_t op) {
  g_io_op = op;
  g_io_status = 0;
  issue_channel_request();
}

// Saves the working area back into the table and leaves no channel current.
void put_channel_back() {
  if (g_cur_channel.device != nullptr) channel_table_op(2);
  g_cur_channel = ChannelBlock{};
}

// LOCK and UNLOCK work on the channel the statement names; a channel that
// cannot be taken is a usage error.
bool select_lock_channel(uint16_t channel) {
  select_channel(channel);
  if (!g_call_failed) return true;
  raise_error(kErrUsage);
  return false;
}

// Records the file's new lock state once the request went through (err 0),
// puts the channel back and raises what refused it.
void end_lock_request(FileDescriptor* f, int32_t err, uint32_t locked, uint16_t lock_channel) {
  g_io_status = 0;
  if (err == 0) {
    f->file_locked = locked;
    f->lock_channel = lock_channel;
    g_opt_err = 0;
  }
  put_channel_back();
  if (err != 0) raise_error(err);
}

// CLOSE without a channel is compiled with the implicit channel 0 right
// behind the statement code.
bool names_no_channel() {
  if (g_cur_line == nullptr) return false;
  const uint8_t* stmt = g_cur_line + g_stmt_offset;
  return stmt[0] == kStmtCloseCode && stmt[1] == kCodeByteConstant && stmt[2] == 0 && stmt[3] == kCodeChannelEndMark;
}

// The descriptor under the current channel when it is a disk file.
FileDescriptor* disk_file() {
  FileDescriptor* f = g_cur_fdt;
  if (f == nullptr || f->device_class != 0 || f->device_owned) return nullptr;
  return f;
}

}  // namespace

ValueCell* stmt_close(ValueCell* top) {
  g_opt_fn_err = 0;
  const uint16_t channel = g_channel_number;
  if (channel > kHighestProgramChannel) {
    // Never goes on to the log or system channels, deferred or not.
    raise_error(kErrRange);
    return top;
  }
  if (channel == kConsoleChannel) {
    if (!names_no_channel()) {
      raise_error(kErrRange);
      return top;
    }
    close_all_channels();
    g_channel_number = kConsoleChannel;
    return top;
  }
  select_channel(channel | kNoChannelFlag);
  if (channel_table_op(6) != 0) {
    g_cur_channel = ChannelBlock{};
    return top;
  }
  if (g_cur_channel.program_device && !progdev_close()) return top;
  if (g_journal_state & kTransactionBit) {
    g_cur_channel.close_pending = 1;
    put_channel_back();
    return top;
  }
  // A print-out its printer could not finish (its command failed, its
  // file's last bytes did not go) is never lost in silence: that CLOSE
  // fails, ERR= or not.
  const bool printer = g_cur_fdt != nullptr && g_cur_fdt->device_class == kClassPrinter;
  g_cur_channel.closing = 1;
  close_channel();
  const uint32_t status = g_io_status;
  g_io_status = 0;
  if ((g_opt_err != 0 || printer) && (status & kStatusFailed)) raise_error(status_to_error(status));
  return top;
}

ValueCell* stmt_lock(ValueCell* top) {
  const uint16_t channel = g_channel_number;
  if (!select_lock_channel(channel)) return top;
  FileDescriptor* f = disk_file();
  int32_t err = 0;
  if (f == nullptr) {
    err = kErrZero;
  } else {
    const bool one_user = f->users <= 1 || (f->users == 2 && f->release_flag);
    if (!one_user && g_prm_switches[kPrmLockByChannel])
      err = kErrZero;
    else if (f->file_locked != 0)
      err = kErrUsage;
  }
  if (err == 0) {
    g_cur_device = f->device;
    send(kOpLock);
    if (g_io_status & kStatusFailed) err = status_to_error(g_io_status);
  }
  end_lock_request(f, err, 1, channel);
  return top;
}

ValueCell* stmt_unlock(ValueCell* top) {
  const uint16_t channel = g_channel_number;
  if (!select_lock_channel(channel)) return top;
  FileDescriptor* f = disk_file();
  int32_t err = 0;
  if (f == nullptr)
    err = kErrZero;
  else if (f->file_locked == 0 || f->lock_channel != channel)
    err = kErrUsage;
  if (err == 0) {
    g_cur_device = f->device;
    send(kOpUnlock);
    if (g_io_status & kStatusFailed) err = kErrZero;
  }
  end_lock_request(f, err, 0, 0);
  return top;
}
