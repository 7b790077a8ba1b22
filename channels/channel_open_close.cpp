// Closing the current channel: its descriptor loses a user, the file is
// closed or kept open for reuse, and the channel's entry goes.
#include <cstring>
#include <vector>

#include "channels/program_devices.h"
#include "channels/access_methods.h"
#include "channels/native_access.h"
#include "channels/channel_open.h"
#include "channels/channel_table.h"
#include "channels/commit_sync.h"
#include "channels/directory_listing.h"
#include "channels/journal.h"
#include "channels/olib_table.h"
#include "channels/temp_channel.h"
#include "engine/main_loop.h"
#include "startup/device_table.h"

namespace {

uint32_t s_close_failure = 0;

void send(uint32_t op) {
  g_io_op = op;
  g_io_status = 0;
  issue_channel_request();
  if ((g_io_status & kStatusFailed) && s_close_failure == 0) s_close_failure = g_io_status;
}

bool is_device_descriptor(const FileDescriptor& f) { return f.device_class != 0 || f.device_owned; }

// Steps the close takes for one descriptor of the channel (the channel's own
// file, or the linked second file of a DLINK channel).
void close_descriptor(FileDescriptor* f) {
  if (f == nullptr) return;
  // A descriptor kept for reuse holds no lock: other tasks may cut and
  // grow its file before it is used again, and its blocks are then
  // nothing a sync of ours left on disk.
  forget_settled_file(f->fd);
  forget_settled_file(f->fd2);
  DeviceRecord* d = f->device;
  const bool last = f->users <= 1;
  const bool locked_here = f->file_locked != 0 && f->lock_channel == g_channel_number;
  // The LOCK of this channel ends with it, also while other channels keep
  // the file open.
  if (locked_here && f->os_file_open != 0 && !is_device_descriptor(*f)) send(kOpUnlock);
  if (locked_here) {
    f->file_locked = 0;
    f->lock_channel = 0;
  }
  const bool reuse_off = g_default_no_caching != 0 || (d != nullptr && d->no_caching != 0);
  const bool prefix_device = d != nullptr && d->device_class == kClassDisk && d->prefix != 0;
  // A file other channels still use stays open whatever the reuse setting.
  // A foreign table's descriptor is its channel's alone: nothing to keep.
  const bool foreign_table = f->access_kind == kAccessForeignTcp || f->access_kind == kAccessForeignOdbc;
  const bool really =
      last && (d == nullptr || is_device_descriptor(*f) || reuse_off || prefix_device || foreign_table);
  bool kept = false;
  const bool remote = d != nullptr && d->device_class == kClassRemoteServer && d->driver != nullptr;
  if (remote) {
    // The server keeps the channel's own state (its position, its locks):
    // it hears of every channel that closes, and nothing is kept here.
    if (f->os_file_open != 0) send(kOpClose);
  } else if (really) {
    const bool own_terminal = d != nullptr && d->device_class == kClassTerminal && d->control_terminal != 0;
    if (own_terminal) {
      // The task's terminal stays open for the life of the task.
    } else if (d != nullptr && d->server_type != 0) {
      send(kOpClose);
    } else {
      if (f->reopen_marker == 36) send(kOpCloseKeep);
      if (f->os_file_open != 0 || is_device_descriptor(*f)) send(kOpClose);
    }
  } else if (f->access_kind == kAccessBtrieve && g_cur_channel.btrieve_state != 0) {
    // A Btrieve channel has a record-manager handle of its own: it goes
    // with the channel, while the file stays open for the other channels.
    send(kOpClose);
  } else if (f->reopen_marker == 36 || (d != nullptr && (d->server_type != 0 || d->device_class == kClassRemoteServer))) {
    send(kOpCloseKeep);
    kept = true;
  }
  if (kept) {
    claim_release_fdt(1, f);
  } else {
    if (last) f->kept_open = 0;
    claim_release_fdt(0, f);
  }
}

}  // namespace

void (*g_linked_channel_closed)(uint16_t channel) = nullptr;

void close_channel() {
  s_close_failure = 0;
  ChannelBlock& c = g_cur_channel;
  if (c.linked && g_linked_channel_closed != nullptr) g_linked_channel_closed(g_channel_number);
  FileDescriptor* f = c.fdt;
  if (f != nullptr && c.image_owner && f->image_entry != nullptr) {
    if (f->image_users > 0) --f->image_users;
    if (f->image_users == 0) {
      drop_object_library(f);
      f->image_entry = nullptr;
    }
  }
  c.image_owner = 0;
  if (f != nullptr && (f->device_class == kClassSocketChannel || f->device_class == kClassShmemChannel)) {
    send(kOpClose);
    channel_table_op(4);
    g_io_status = s_close_failure;
    return;
  }
  release_directory_listing(c);
  close_descriptor(f);
  // A DLINK channel's linked second file closes the same way.
  if (!c.ext_active && g_cur_channel_ext.ext_active && g_cur_channel_ext.fdt != nullptr) {
    const ChannelBlock first = g_cur_channel;
    g_cur_channel = g_cur_channel_ext;
    close_descriptor(g_cur_channel.fdt);
    g_cur_channel = first;
  }
  channel_table_op(4);
  g_io_status = s_close_failure;
}

void close_all_channels() {
  // Device channels close first, each after its device program was told.
  if (!registered_device_channels().empty()) {
    const uint16_t number = g_channel_number;
    if (g_cur_channel.device != nullptr) channel_table_op(2);
    close_program_device_channels();
    g_channel_number = number;
  }
  // An open transaction is rolled back first; the transaction log closes
  // with the channels, the journal stays.
  if (g_journal_state & kTransactionBit) transaction_rollback(false);
  if (g_journal_state & kLogOpenBit) log_close();
  const uint16_t saved_number = g_channel_number;
  if (g_cur_channel.device != nullptr) channel_table_op(2);
  std::vector<uint16_t> numbers;
  for (ChannelTableEntry* e = g_channel_table; e != nullptr && e < g_channel_table_end; ++e) {
    const uint16_t n = e->number;
    if (n == kConsoleChannel || n == kTransactionLogChannel || n == kJournalChannel || n == kSystemChannel) continue;
    // A library channel owns its directory: it stays open for the task.
    if (e->block != nullptr && e->block->image_owner) continue;
    numbers.push_back(n);
  }
  for (const uint16_t n : numbers) {
    g_channel_number = n;
    if (channel_table_op(6) != 0) continue;
    g_cur_channel.closing = 1;
    close_channel();
  }
  g_io_status = 0;
  g_channel_number = saved_number;
}

void close_task_files() {
  // Nothing is kept open for reuse: the task is going.
  g_default_no_caching = 1;
  close_all_channels();
  stop_journaling();
}
