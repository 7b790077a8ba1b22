// The access routine of native files: validates and dispatches every
// operation, holds the per-operation file lock around record work and
// waits for a record another task holds before trying the request again.
#include "channels/native_access.h"
#include "channels/access_methods.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "channels/block_cache.h"
#include "channels/btree_file.h"
#include "channels/byte_locks.h"
#include "channels/classic_index.h"
#include "channels/directory_listing.h"
#include "channels/file_replace.h"
#include "channels/io_status.h"
#include "channels/journal.h"
#include "channels/native_header.h"
#include "channels/os_file.h"
#include "channels/os_file_host.h"
#include "channels/record_locks.h"
#include "channels/record_transfer.h"
#include "channels/text_access.h"
#include "engine/big_endian.h"
#include "engine/main_loop.h"
#include "startup/device_table.h"
#include "startup/prm_options.h"
#include "startup/task_id.h"

namespace {

constexpr uint8_t kTypeCompatMsort = 191;
constexpr uint8_t kProgramSaveMark = 0x40;
constexpr uint8_t kProtectionMark = 0x80;
constexpr uint32_t kTextRecordSize = 65001;

bool is_backward_read(uint8_t code) {
  return code == kStmtPread || code == kStmtPreadRecord || code == kStmtPextract || code == kStmtPextractRecord;
}

// The requests a B-tree file answers its own way.
bool btree_serves(uint32_t op) {
  switch (op) {
    case kOpWrite: case kOpRead: case kOpReadRecord: case kOpRemove: case kOpCreate: case kOpKeyStep:
    case kOpTransferRead: case kOpSaveProgram: case kOpKeyStepBack: case kOpRecordIndex: case kOpLastKey:
    case kOpInitfile: case kOpRefreshCounters: case kOpFirstKey:
      return true;
    default:
      return false;
  }
}

bool is_device_directory(const FileDescriptor& fdt) {
  return fdt.device_directory || fdt.file_kind == kKindDirectory;
}

// A classic index that changed is marked clean again when its last user
// on this task closes it.
void mark_closed_cleanly(FileDescriptor& fdt) {
  if (fdt.node_code != kClassicIndexFormat || fdt.file_type != kTypeSortDirect || fdt.fd < 0 || fdt.read_only)
    return;
  if (fdt.closed_cleanly == kClosedCleanly || fdt.users > 1) return;
  const uint32_t keep = g_io_status;
  // Under the per-operation lock and onto the counters the file holds now:
  // another task may have changed them since this one last looked.
  const bool held = fdt.op_lock_mode != 0;
  const bool locked = held || lock_file_for_op(fdt, 1);
  if (locked && read_index_header()) {
    fdt.closed_cleanly = kClosedCleanly;
    if (!write_index_header()) fdt.closed_cleanly = 0;
  }
  if (locked && !held) lock_file_for_op(fdt, 0);
  g_io_status = keep;
}

// A keyed file grown ahead of its writes gets back, at its last close on
// this task, what no write reached: its contents end where its counters,
// read afresh under the exclusive per-operation lock, say they do.
void give_back_growth(FileDescriptor& fdt) {
  if (!block_cache_grew(fdt) || fdt.users > 1 || fdt.read_only || fdt.op_lock_mode == 2) return;
  const uint32_t keep = g_io_status;
  const bool held = fdt.op_lock_mode != 0;
  const bool locked = held || lock_file_for_op(fdt, 1);
  if (locked) {
    uint64_t end = 0;
    bool known = false;
    if (fdt.node_code == kClassicIndexFormat) {
      known = read_index_header() != 0;
      end = static_cast<uint64_t>(fdt.next_index_block + 1) * fdt.block_size;
      if (fdt.record_length != 0) end = std::max(end, keyed_record_offset(fdt, fdt.records_allocated));
    } else {
      known = btree_read_header_area() != 0;
      end = fdt.records_allocated;
    }
    if (known) block_cache_give_back(fdt, end);
  }
  if (locked && !held) lock_file_for_op(fdt, 0);
  g_io_status = keep;
}

// The record work of one request, under the per-operation lock.
void record_path(uint32_t base_flags) {
  FileDescriptor& fdt = *g_cur_fdt;
  ChannelBlock& ch = g_cur_channel;
  g_access_flags = base_flags;
  const uint32_t op = g_io_op;
  int32_t mode = 2;
  if (op == kOpRemove || (op == kOpWrite && (g_opt_key || !ch.extract_held))) mode = 1;
  if (op == kOpWrite && mode == 2) g_access_flags |= kAccessHeldWrite;
  // Every write is made alone: a reader's lock is shared.
  if (!lock_file_for_op(fdt, op == kOpWrite ? 1 : mode)) return;
  g_access_flags |= kAccessOpLockHeld;
  switch (op) {
    case kOpWrite:
      native_keyed_io(1);
      break;
    case kOpRead:
    case kOpReadRecord:
      if (is_backward_read(g_stmt_code)) g_access_flags |= kAccessBackward;
      native_keyed_io(0);
      break;
    case kOpRemove:
      let_go_of_held_record_at_remove();
      if (fdt.file_type == kTypeSortDirect && fdt.node_code == kClassicIndexFormat) {
        // The counters in memory may be older than another task's changes:
        // the mark goes onto what the file holds now, never over it.
        if (!read_index_header()) break;
        const uint32_t keep = g_io_status;
        if (fdt.closed_cleanly == kClosedCleanly) {
          fdt.closed_cleanly = 0;
          write_index_header();
        }
        g_io_status = keep;
        native_remove();
      } else {
        // Only keyed files have keys to remove.
        g_io_status |= kStatusFailed | kStatusKeyUsage;
      }
      break;
    case kOpKeyStep:
    case kOpKeyStepBack:
      if (op == kOpKeyStepBack) g_access_flags |= kAccessBackward;
      if (ch.key_length == 0 || fdt.node_code != kClassicIndexFormat)
        g_io_status |= kStatusFailed | kStatusKeyUsage;
      else
        native_key_step(op);
      break;
    case kOpTransferRead:
      g_access_flags |= kAccessTransferArea;
      native_keyed_io(0);
      break;
    case kOpSaveProgram:
      native_save_program();
      break;
    case kOpEncrypt:
      native_encrypt();
      break;
    case kOpRecordIndex:
      if (ch.key_length == 0 || fdt.node_code != kClassicIndexFormat)
        g_io_status |= kStatusFailed | kStatusKeyUsage;
      else
        native_record_index();
      break;
    case kOpLastKey:
    case kOpFirstKey:
      if (ch.key_length == 0 || fdt.node_code != kClassicIndexFormat)
        g_io_status |= kStatusFailed | kStatusKeyUsage;
      else
        native_first_last_key(op);
      break;
    default:
      break;
  }
}

void close_keeping_file(FileDescriptor& fdt) {
  release_channel_record_locks(kHeldByRead | kHeldByTransaction | kHeldByMethod);
  g_cur_channel.lock_entry = nullptr;
  mark_closed_cleanly(fdt);
  give_back_growth(fdt);
  if (fdt.reopen_marker == 36) {
    // A file only read needs no trip to the disk.
    if (fdt.written_since_sync) flush_file();
    fdt.written_since_sync = 0;
    const uint32_t keep = g_io_status;
    release_file_locks(fdt);
    g_io_status = keep;
  }
  if (fdt.users <= 1) file_lock_command(fdt, 5);
}

}  // namespace

void let_go_of_held_record_at_remove() {
  ChannelBlock& ch = g_cur_channel;
  if (!ch.extract_held) return;
  g_access_flags |= kAccessReleaseAfter;
  // A key-only file holds no record lock: only the mark is there to drop.
  if (ch.lock_entry == nullptr) ch.extract_held = 0;
}

int32_t ensure_record_buffer() {
  const FileDescriptor& fdt = *g_cur_fdt;
  uint32_t need = 0;
  if (g_opt_siz != 0)
    need = g_opt_siz + 2u;
  else if (fdt.file_type == kTypeSortDirect)
    need = fdt.key_length + fdt.record_length + 8;
  else if (fdt.file_type != kTypeSerial)
    need = fdt.record_length + 2;
  if (need != 0 && grow_io_buffer(need) != 0) {
    g_io_status |= kStatusFailed | kStatusRecordTooLarge;
    return 0;
  }
  return 1;
}

int32_t open_native_file() {
  FileDescriptor& fdt = *g_cur_fdt;
  ChannelBlock& ch = g_cur_channel;
  ch.position = ~0ULL;
  ch.walk_limit = static_cast<uint64_t>(INT64_MAX);
  ch.byte_position = 0;
  if (!open_native_header()) return 0;
  if (fdt.file_type == kTypeSortDirect) {
    uint8_t format = 0;
    if (fdt.record_capacity != 0 && fdt.data_blocks != 0) {
      if (!open_classic_index()) {
        if (g_opt_siz == 0) return 0;
        g_io_status = 0;
      }
    } else {
      // The growing keyed layout keeps its header area at offset 26.
      if (read_at_retry(kNativeHeaderBytes, &format, 1) == 0) return 0;
      if (is_btree_format(format)) {
        if (btree_open_file(format)) {
          ch.file_type = fdt.file_type;
          return 1;
        }
        if (g_opt_siz == 0) return 0;
        g_io_status = 0;
      } else if (g_opt_siz == 0) {
        // Without a capacity a keyed file can only be a B-tree file.
        g_io_status |= kStatusFailCorrupt;
        return 0;
      }
    }
  }
  ch.file_type = fdt.file_type;
  ch.access = native_access;
  ch.lock_pair = const_cast<RecordLockPair*>(&g_native_lock_pair);
  return 1;
}

int32_t native_open_create(int32_t mode) {
  FileDescriptor& fdt = *g_cur_fdt;
  ChannelBlock& ch = g_cur_channel;
  if (!native_open(fdt, mode == 1 ? 1 : 2)) return 0;
  fdt.access_kind = 1;
  if (fdt.file_kind == kKindDirectory || fdt.file_kind == kKindRegular || fdt.device_directory) {
    if (!lock_file_for_op(fdt, 2)) {
      close_os_file(fdt);
      return 0;
    }
    const int32_t ok = open_native_file();
    lock_file_for_op(fdt, 0);
    if (!ok) {
      g_io_status |= g_opt_siz != 0 ? kStatusFailAccess : kStatusFailOs;
      close_os_file(fdt);
      return 0;
    }
    return 1;
  }
  // Character devices and the like are read as text.
  fdt.file_type = kTypeText;
  ch.file_type = kTypeText;
  ch.access = text_access;
  ch.lock_pair = const_cast<RecordLockPair*>(&g_native_lock_pair);
  ch.record_length = g_opt_siz != 0 ? g_opt_siz : kTextRecordSize;
  if (!reopen_check(fdt)) {
    close_os_file(fdt);
    return 0;
  }
  return 1;
}

int32_t native_initfile() {
  FileDescriptor& fdt = *g_cur_fdt;
  int32_t ok = 1;
  if (is_device_directory(fdt)) {
    g_io_status |= kStatusFailNotFound;
    ok = 0;
  } else if (!set_file_lock(fdt, 1)) {
    ok = 0;
  } else {
    ok = native_create(true);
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

int32_t rewrite_program_name() {
  uint64_t base = kNativeHeaderBytes;
  uint8_t b = 0;
  if (read_at_retry(base, &b, 1) == 0) return 0;
  if (b == kProgramSaveMark) {
    base += kSaveRecordBytes;
    if (read_at_retry(base, &b, 1) == 0) return 0;
  }
  const uint64_t at = base + (b == kProtectionMark ? 18 : 3);
  return write_at(at, g_cur_fdt->file_id, kFileIdBytes) == kFileIdBytes ? 1 : 0;
}

int32_t native_rename() {
  FileDescriptor& fdt = *g_cur_fdt;
  if (!rename_file(fdt)) return 0;
  if (fdt.file_type == kTypeOther) return 1;
  int32_t ok = native_open_create(1);
  if (ok) ok = write_native_header();
  if (ok && fdt.file_type == kTypeProgram) ok = rewrite_program_name();
  if (fdt.fd >= 0) {
    const uint32_t keep = g_io_status;
    file_lock_command(fdt, 5);
    close_os_file(fdt);
    g_io_status = keep;
  }
  if (ok) return 1;
  // Back to the old name, header included.
  const uint32_t keep = g_io_status;
  if (rename_file(fdt) && native_open(fdt, 1)) {
    write_native_header();
    if (fdt.file_type == kTypeProgram) rewrite_program_name();
    file_lock_command(fdt, 5);
    close_os_file(fdt);
  }
  g_io_status = keep | kStatusFailed;
  return 0;
}

namespace {

// Operations 15 and 19: the program image in the transfer area, behind its
// save record and protection block, replaces the file's contents.
int32_t write_program_replacing(const std::string& temp_name) {
  FileDescriptor& fdt = *g_cur_fdt;
  if (fdt.file_type != kTypeProgram) {
    g_io_status |= kStatusFailed | kStatusNotValidFile;
    return 0;
  }
  // The old file stays locked, and whole, until the new one replaces it.
  if (!set_file_lock(fdt, 1)) return 0;
  const ProgramSaveValues& v = g_program_save_values;
  uint8_t rec[kSaveRecordBytes] = {};
  build_program_save_record(rec);
  const uint32_t protection = v.protection != nullptr ? kProtectionBlockBytes : 0;
  FileDescriptor header = fdt;
  if (header.block_size == 0) header.block_size = 512;
  header.record_length = header.block_size;
  header.record_capacity = 1;
  header.data_blocks = (kNativeHeaderBytes + kSaveRecordBytes + protection + g_transfer_size) / header.block_size + 1;
  uint8_t head[kNativeHeaderBytes];
  native_write_header(header, head);
  const FilePiece pieces[] = {{head, kNativeHeaderBytes},
                              {rec, kSaveRecordBytes},
                              {v.protection, protection},
                              {g_transfer_area, g_transfer_area != nullptr ? g_transfer_size : 0}};
  int32_t ok = replace_file_contents(fdt.full_path, pieces, 4, temp_name);
  if (ok) {
    fdt.data_blocks = header.data_blocks;
    fdt.record_length = header.record_length;
    fdt.record_capacity = 1;
  } else if ((g_io_status & kStatusDiskFull) == 0) {
    // A full disk keeps its own error; other failures report the file busy.
    g_io_status |= kStatusFailBusy;
  }
  const uint32_t keep = g_io_status;
  set_file_lock(fdt, 2);
  g_io_status = keep;
  // The descriptor's file is the one the rename replaced.
  if (ok) close_os_file(fdt);
  return ok;
}

}  // namespace

void build_program_save_record(uint8_t* rec) {
  const ProgramSaveValues& v = g_program_save_values;
  std::memset(rec, 0, kSaveRecordBytes);
  rec[0] = kProgramSaveMark;
  put_be16(rec + 2, v.first);
  put_be32(rec + 4, v.names_offset);
  put_be16(rec + 8, v.flags);
  put_be16(rec + 10, v.second);
}

int32_t native_save_program() { return write_program_replacing(""); }

// The enciphered copy ENCRYPT prepared goes in through a temporary file
// named "*EN" and the task ID, so that a copy onto its own source never
// leaves the source half written.
int32_t native_encrypt() {
  std::string temp = "*EN";
  for (uint32_t i = 0; i < 4 && g_task_id[i] != 0; ++i) temp += static_cast<char>(g_task_id[i]);
  return write_program_replacing(temp);
}

void native_access() {
  DeviceRecord* device = g_cur_device;
  if (device != nullptr && device->device_class == kClassRemoteServer && device->driver != nullptr &&
      device->driver != native_access) {
    device->driver();
    return;
  }
  g_access_flags = 0;
  g_io_status = 0;
  g_record_busy = false;
  FileDescriptor* fdt_ptr = g_cur_fdt;
  if (fdt_ptr == nullptr) {
    g_io_status = kStatusFailOs;
    return;
  }
  FileDescriptor& fdt = *fdt_ptr;
  ChannelBlock& ch = g_cur_channel;
  // A file statement that opened an ISAM pair natively hands it on.
  if ((fdt.file_type == kTypeMsort || fdt.file_type == kTypeKisam) && fdt.fd2 >= 0 && g_io_op != kOpOpen) {
    isam_access();
    return;
  }
  if (is_btree_file(fdt) && btree_serves(g_io_op)) {
    btree_access();
    return;
  }
  if (fdt.device != nullptr) g_cur_device = fdt.device;
  uint32_t base_flags = fdt.file_type >= 8 ? kAccessRawFile : 0;
  switch (g_io_op) {
    case kOpOpen:
      native_open_create(2);
      return;
    case kOpClose:
      release_channel_record_locks(kHeldByRead | kHeldByTransaction | kHeldByMethod);
      ch.lock_entry = nullptr;
      mark_closed_cleanly(fdt);
      give_back_growth(fdt);
      file_lock_command(fdt, 5);
      close_os_file(fdt);
      return;
    case kOpCreate:
      if (fdt.file_type == kTypeSortDirect && fdt.record_capacity == 0) {
        btree_create_file(g_stmt_code == kStmtInitfile);
        return;
      }
      native_create(g_stmt_code == kStmtInitfile);
      return;
    case kOpErase:
    case kOpRename:
    case kOpInitfile:
      if (is_device_directory(fdt)) {
        g_io_status |= kStatusFailNotFound;
        return;
      }
      if (g_io_op == kOpErase)
        delete_fdt_file(fdt);
      else if (g_io_op == kOpRename)
        native_rename();
      else
        native_initfile();
      return;
    case kOpReopen:
      if (!reopen_check(fdt)) {
        g_io_status |= kStatusFailOs;
        return;
      }
      if (!open_native_file()) return;
      ensure_record_buffer();
      return;
    case kOpLock:
      if (fdt.read_only) {
        g_io_status |= kStatusFailAccess;
        return;
      }
      if (set_file_lock(fdt, 1)) {
        unlock_all_records();
        fdt.file_locked = 1;
        fdt.lock_channel = g_channel_number;
      }
      return;
    case kOpUnlock:
      fdt.file_locked = 0;
      relock_all_records();
      set_file_lock(fdt, 2);
      return;
    case kOpEncrypt:
      run_record_request(record_path, base_flags);
      return;
    case kOpCloseKeep:
      close_keeping_file(fdt);
      return;
    case kOpAddsort:
    case kOpRemsort:
      g_io_status |= kStatusFailed | kStatusInvalidParameter;
      return;
    case kOpRefreshCounters:
      if (fdt.node_code == kClassicIndexFormat) read_index_header();
      return;
    case kOpReleaseLock:
      if (ch.lock_entry != nullptr) {
        release_current_record_lock();
        ch.extract_held = 0;
      }
      return;
    default:
      if (is_device_directory(fdt) && (g_io_op == kOpRead || g_io_op == kOpReadRecord)) {
        directory_read_request();
        return;
      }
      run_record_request(record_path, base_flags);
      return;
  }
}

void compat_msort_access() {
  ChannelBlock& ch = g_cur_channel;
  if (ch.file_type != kTypeMsort || g_isam_access == nullptr) {
    g_io_status = kStatusFailOs;
    return;
  }
  const uint8_t saved_type = ch.file_type;
  const uint8_t saved_cobol = g_prm_cobol;
  ch.file_type = kTypeCompatMsort;
  g_prm_cobol = 1;
  g_isam_access();
  g_cur_channel.file_type = saved_type;
  g_prm_cobol = saved_cobol;
}

// Releases what the request held: its record lock when asked, the
// per-operation lock; the status of the request is kept.
void finish_access_request() {
  FileDescriptor& fdt = *g_cur_fdt;
  ChannelBlock& ch = g_cur_channel;
  // What a request read from a file cut short under it means nothing. A
  // cut inside a page reads as zeros there instead of faulting, and a
  // request that fails (a key or record not found in zeroed blocks) asks
  // whether its file lost bytes, so that such a cut is reported too. The
  // capture's read of a key a write is about to insert is no such request:
  // the write that follows it is a plain one, with a plain write's checks.
  const bool inserting = g_before_image_read && (g_io_status & kStatusMissingKey) != 0;
  if ((g_io_status & kStatusFailed) != 0 && !inserting) block_cache_check_cut(fdt);
  if (block_cache_faulted(fdt)) g_io_status = kStatusFailCorrupt;
  const uint32_t keep = g_io_status;
  RecordLockEntry* e = ch.lock_entry;
  if (e != nullptr) {
    if (g_access_flags & kAccessReleaseAfter) {
      release_current_record_lock();
      ch.extract_held = 0;
    } else if (e->bits == 0 || e->channel == kFreeEntryChannel) {
      ch.lock_entry = nullptr;
    }
  }
  if (g_access_flags & kAccessOpLockHeld) lock_file_for_op(fdt, 0);
  g_access_flags &= ~kAccessOpLockHeld;
  g_io_status = keep;
}

// A read that found a record this channel's transaction removed (held back
// until COMMIT, still in the file and locked for other tasks): for the
// transaction's own reads it is gone, as after COMMIT.
uint8_t g_before_image_read = 0;

static bool read_found_removed_record(uint8_t opt_ind) {
  return (g_io_op == kOpRead || g_io_op == kOpReadRecord) && (g_io_status & kStatusFailed) == 0 && !opt_ind &&
         !g_before_image_read && g_read_met_removed;
}

void run_record_request(void (*path)(uint32_t), uint32_t base_flags) {
  FileDescriptor& fdt = *g_cur_fdt;
  ChannelBlock& ch = g_cur_channel;
  const uint8_t opt_ind = g_opt_ind;
  const uint8_t opt_key = g_opt_key;
  const uint8_t opt_lock = g_opt_lock;
  for (;;) {
    g_read_met_removed = 0;
    path(base_flags);
    if (read_found_removed_record(opt_ind)) {
      let_go_of_removed_record();
      if (opt_key) {
        g_io_status = kStatusFailMissingKey;
        break;
      }
      // In key order the read goes on to the next record.
      g_io_status = 0;
      if (g_access_flags & kAccessOpLockHeld) lock_file_for_op(fdt, 0);
      g_access_flags &= ~kAccessOpLockHeld;
      g_opt_ind = opt_ind;
      g_opt_lock = opt_lock;
      continue;
    }
    if (!g_record_busy || g_prm_waitlock == 0) break;
    g_io_status = 0;
    if (g_access_flags & kAccessOpLockHeld) lock_file_for_op(fdt, 0);
    g_access_flags &= ~kAccessOpLockHeld;
    g_record_busy = false;
    if (ch.lock_entry == nullptr || !lock_record(1)) {
      g_io_status |= kStatusFailBusy;
      break;
    }
    unlock_record();
    g_io_status = 0;
    g_opt_ind = opt_ind;
    g_opt_lock = opt_lock;
  }
  g_record_busy = false;
  finish_access_request();
}
