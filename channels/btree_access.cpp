// The access routine of B-tree files. Record requests run under the
// per-operation file lock: the header area is read once, the request
// works on the descriptor's copy, and the area is written back at the end
// only when the request changed it, so a READ writes nothing. A record
// another task holds is waited for (PRM WAITLOCK) and the request tried
// again. Requests that do not differ from other native files (OPEN,
// CLOSE, ERASE, RENAME, LOCK, UNLOCK ...) go to native_access.
#include "channels/btree_file.h"

#include "channels/btree_nodes.h"
#include "channels/btree_records.h"
#include "channels/byte_locks.h"
#include "channels/channel_layer.h"
#include "channels/io_status.h"
#include "channels/native_access.h"
#include "channels/native_header.h"
#include "channels/os_file.h"
#include "channels/os_file_host.h"
#include "channels/record_locks.h"
#include "channels/record_transfer.h"
#include "engine/main_loop.h"
#include "startup/prm_options.h"

namespace {

bool is_backward_read(uint8_t code) {
  return code == kStmtPread || code == kStmtPreadRecord || code == kStmtPextract || code == kStmtPextractRecord;
}

void refuse_key_usage() { g_io_status |= kStatusFailed | kStatusKeyUsage; }

void record_path() {
  FileDescriptor& fdt = *g_cur_fdt;
  ChannelBlock& ch = g_cur_channel;
  g_access_flags = 0;
  const uint32_t op = g_io_op;
  int32_t mode = 2;
  if (op == kOpRemove || (op == kOpWrite && (g_opt_key || !ch.extract_held))) mode = 1;
  if (op == kOpWrite && mode == 2) g_access_flags |= kAccessHeldWrite;
  // Every write is made alone: a reader's lock is shared.
  if (!lock_file_for_op(fdt, op == kOpWrite ? 1 : mode)) return;
  g_access_flags |= kAccessOpLockHeld;
  if (!btree_read_header_area()) return;
  if (ch.raw_records && (op == kOpWrite || op == kOpRead || op == kOpReadRecord)) {
    // A channel opened with SIZ= reads and writes the file's bytes.
    native_keyed_io(op == kOpWrite ? 1 : 0);
    return;
  }
  switch (op) {
    case kOpWrite:
      btree_keyed_io(1);
      break;
    case kOpRead:
    case kOpReadRecord:
      if (is_backward_read(g_stmt_code)) g_access_flags |= kAccessBackward;
      btree_keyed_io(0);
      break;
    case kOpRemove:
      let_go_of_held_record_at_remove();
      btree_remove();
      break;
    case kOpKeyStep:
    case kOpKeyStepBack:
      if (op == kOpKeyStepBack) g_access_flags |= kAccessBackward;
      if (ch.key_length == 0)
        refuse_key_usage();
      else
        btree_key_step(op);
      break;
    case kOpRecordIndex:
      if (ch.key_length == 0)
        refuse_key_usage();
      else
        btree_record_index();
      break;
    case kOpLastKey:
    case kOpFirstKey:
      if (ch.key_length == 0)
        refuse_key_usage();
      else
        btree_first_last_key(op);
      break;
    default:
      break;
  }
  const uint32_t keep = g_io_status;
  if (!btree_store_header()) g_io_status |= keep | kStatusFailed;
  else g_io_status = keep;
}

int32_t btree_initfile() {
  FileDescriptor& fdt = *g_cur_fdt;
  int32_t ok = 0;
  if (set_file_lock(fdt, 1)) {
    ok = btree_create_file(true);
    const uint32_t keep = g_io_status;
    file_lock_command(fdt, 5);
    g_io_status = keep;
  }
  close_os_file(fdt);
  fdt.reclaimed = 0;
  fdt.kept_open = 0;
  fdt.in_use = 0;
  return ok;
}

}  // namespace

void btree_access() {
  FileDescriptor* fdt = g_cur_fdt;
  if (fdt == nullptr || !is_btree_file(*fdt)) {
    native_access();
    return;
  }
  g_access_flags = 0;
  g_io_status = 0;
  g_record_busy = false;
  if (fdt->device != nullptr) g_cur_device = fdt->device;
  switch (g_io_op) {
    case kOpCreate:
      if (fdt->record_capacity == 0)
        btree_create_file(g_stmt_code == kStmtInitfile);
      else
        native_create(g_stmt_code == kStmtInitfile);
      return;
    case kOpInitfile:
      btree_initfile();
      return;
    case kOpRefreshCounters:
      btree_read_header_area();
      return;
    case kOpTransferRead:
    case kOpSaveProgram:
      return;
    case kOpWrite:
    case kOpRead:
    case kOpReadRecord:
    case kOpRemove:
    case kOpKeyStep:
    case kOpKeyStepBack:
    case kOpRecordIndex:
    case kOpLastKey:
    case kOpFirstKey:
      run_record_request([](uint32_t) { record_path(); }, 0);
      return;
    default:
      native_access();
      return;
  }
}
