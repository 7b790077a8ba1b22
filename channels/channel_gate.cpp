// The request gate: while the transaction log is open, a transaction is in
// progress or journaling has started, every channel request comes here and
// the operations that change files are handed to their capture routines,
// which record before-images for ROLLBACK and after-images for the journal
// around the access routine's work.
#include "channels/access_methods.h"
#include "channels/byte_locks.h"
#include "channels/journal.h"
#include "channels/os_file_host.h"
#include "channels/native_access.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/main_loop.h"
#include "startup/device_table.h"
#include "startup/prm_options.h"

namespace {

constexpr uint8_t kStmtOpen = 32;

void plain_call() {
  if (g_cur_access != nullptr)
    g_cur_access();
  else
    g_io_status |= kStatusFailed;
}

bool bypasses_capture() {
  const FileDescriptor* f = g_cur_fdt;
  // Files of a remote file server are files like the local ones; other
  // device classes carry their own access routines.
  if (f == nullptr || (f->device_class != 0 && f->device_class != kClassRemoteServer)) return true;
  if (g_stmt_code == kStmtCall) return true;
  if (g_cur_access == ffs_tcp_access) return true;
  return g_channel_number == kSystemChannel && g_stmt_code == kStmtOpen;
}

// The per-operation lock a capture kept for the transaction goes now.
void release_kept_op_lock() {
  FileDescriptor* f = g_cur_fdt;
  if (f == nullptr || f->op_lock_mode == 0) return;
  const uint8_t keep = g_journal_holds_locks;
  g_journal_holds_locks = 0;
  lock_file_for_op(*f, 0);
  g_journal_holds_locks = keep;
}

}  // namespace

uint8_t g_encrypt_file_step = 0;

void close_unless_transaction() {
  if (g_journal_state & kTransactionBit) {
    g_io_status |= kStatusFailed | kStatusTransaction;
    return;
  }
  plain_call();
}

void channel_gate() {
  if (bypasses_capture()) {
    plain_call();
    return;
  }
  ChannelBlock& ch = g_cur_channel;
  if (g_journaling && ch.journal_excluded) {
    if (g_io_op == kOpClose) ch.journal_excluded = 0;
    if (!(g_journal_state & kTransactionBit)) {
      plain_call();
      release_kept_op_lock();
      return;
    }
  }
  if (grow_journal_buffer() != 0) {
    raise_error(kErrMemory);
    return;
  }
  // ENCRYPT's own creates, copies, erases and renames are one change,
  // recorded once by its closing operation 19.
  const bool encrypt_steps = g_encrypt_file_step != 0;
  switch (g_io_op) {
    case kOpClose:
      if (g_cur_fdt->file_type == kTypeText)
        close_unless_transaction();
      else
        plain_call();
      break;
    case kOpWrite:
      journal_write();
      break;
    case kOpRemove:
      journal_remove();
      break;
    case kOpReopen:
      journal_reopen();
      break;
    case kOpCloseKeep:
      close_unless_transaction();
      break;
    case kOpInitfile:
      journal_initfile();
      break;
    case kOpAddsort:
      journal_addsort();
      break;
    case kOpRemsort:
      journal_remsort();
      break;
    case kOpCreate:
      if (encrypt_steps) plain_call(); else journal_create();
      break;
    case kOpErase:
      if (encrypt_steps) plain_call(); else journal_erase();
      break;
    case kOpRename:
      if (encrypt_steps) plain_call(); else journal_rename();
      break;
    case kOpEncrypt:
      if (g_journaling && !encrypt_steps) journal_encrypt(); else plain_call();
      break;
    case kOpFixup:
      // FIXUP through a channel exists to be logged; no file work is done.
      if (g_journaling || (g_journal_state & kTransactionBit)) journal_fixup();
      break;
    default:
      plain_call();
      break;
  }
  release_kept_op_lock();
}

uint32_t read_record_as(uint8_t stmt_code) {
  const uint8_t saved_code = g_stmt_code;
  g_stmt_code = stmt_code;
  g_io_op = kOpReadRecord;
  g_io_status = 0;
  issue_channel_request();
  g_stmt_code = saved_code;
  return g_io_status;
}
