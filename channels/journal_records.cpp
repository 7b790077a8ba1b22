// Finishing and appending log records: the header stamp, the journal's file
// part, the trailer naming the program and line, and the append under the
// journal's per-operation lock (the transaction log is the task's own and
// is written at its end mark without a lock). The layout is in journal.h.
//
// Locks on the journal file (absolute offsets, not the data files' base):
//   15  the append lock, exclusive for one append (or a header update)
//   16  the users byte, held shared by every task that has the journal
//       open: a task that finds nobody else there keeps the append lock
//       from one record to the next, and with it the journal's end, so
//       that an append is one write (kept_op_locks.h lets it go)
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "channels/byte_locks.h"
#include "channels/channel_table.h"
#include "channels/kept_op_locks.h"
#include "channels/os_error_map.h"
#include "channels/os_file.h"
#include "channels/journal.h"
#include "channels/log_file_io.h"
#include "channels/os_file_host.h"
#include "channels/text_access.h"
#include "engine/big_endian.h"
#include "engine/call_frames.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/main_loop.h"
#include "functions/checksum_functions.h"
#include "engine/program_image.h"
#include "startup/device_table.h"
#include "startup/prm_options.h"

LogContext g_journal_context{0, 0, 0, 'J', 0, 0, -1, {}, nullptr, 0};
LogContext g_tlog_context{0, 0, 0, 'M', 0, 0, -1, {}, nullptr, 0};
LogContext* g_log_context = nullptr;
uint32_t g_journal_run_number = 0;
std::string g_journal_path;
uint16_t g_record_channel_override = 0;
uint16_t g_record_requesting_channel = 0;
bool (*g_link_format_of_channel)(uint16_t channel, uint8_t* name8) = nullptr;
uint32_t g_log_records_lost = 0;
int32_t g_log_lost_error = 0;

namespace {

constexpr uint32_t kRecordSlack = 25;
constexpr uint32_t kTrailerMax = 2 + 64 + 1;
constexpr uint32_t kSortFileTag = 10;  // "SORT-FILE="
constexpr uint32_t kFilePartMax = 8 + 1 + 2 + 255 + 2 + kSortFileTag + 255 + 2;

std::vector<uint8_t> s_record;
std::vector<uint8_t> s_compressed;

// The application program behind the I/O-trigger programs: "ZZ9IO" called
// by it, and "ZZ9UPD" above that.
void trailer_program(const uint8_t** name, uint32_t* length, uint16_t* line) {
  *name = g_program_name;
  *length = g_program_name_len;
  *line = g_line_number;
  const size_t depth = g_call_frames.size();
  if (depth == 0 || g_call_frames.back().slot == nullptr) return;
  auto slot_name = [](const CallFrame& f, const char* text) {
    const size_t n = std::strlen(text);
    return f.slot != nullptr && f.slot->name_length == n && std::memcmp(f.slot->name, text, n) == 0;
  };
  size_t level = depth - 1;
  if (slot_name(g_call_frames[level], "ZZ9IO") && depth >= 2) {
    *line = g_call_frames[level].line_number;
    --level;
    if (slot_name(g_call_frames[level], "ZZ9UPD") && depth >= 3) {
      *line = g_call_frames[level].line_number;
      --level;
    }
  }
  // The frame at `level` is the running program's; its caller's line is in
  // the frame itself, its name in the slot.
  const CallFrame& f = g_call_frames[level];
  if (level + 1 == depth) {
    *name = f.slot->name;
    *length = f.slot->name_length;
    return;
  }
  if (level == 0) {
    *name = g_program_name;
    *length = g_program_name_len;
  } else {
    *name = g_call_frames[level - 1].slot->name;
    *length = g_call_frames[level - 1].slot->name_length;
  }
}

// The name log_file_name gives, cut to 255 bytes, written at out without a
// string of its own: every image record of the journal carries it.
uint32_t file_name_of(const FileDescriptor* f, uint8_t* out) {
  if (f == nullptr) return 0;
  constexpr uint32_t kLongest = 255;
  uint32_t n = 0;
  auto put = [&](const char* p, size_t length) {
    const size_t room = kLongest - n;
    const size_t take = length < room ? length : room;
    std::memcpy(out + n, p, take);
    n += static_cast<uint32_t>(take);
  };
  if (f->device != nullptr && f->device->device_class == kClassRemoteServer && f->full_path[0] != 0) {
    put(f->device->name, strnlen(f->device->name, sizeof f->device->name));
    put(":", 1);
    put(f->full_path, strnlen(f->full_path, sizeof f->full_path));
  } else {
    put(f->name, f->name_length);
  }
  return n;
}

uint32_t append_file_part(uint8_t* p) {
  const ChannelBlock& c = g_cur_channel;
  uint8_t* start = p;
  const uint8_t letter = channel_mode_letter();
  if (c.linked && letter != 0) {
    journal_link_format_name(p);
    p += 8;
  }
  *p++ = letter;
  put_be16(p, static_cast<uint16_t>(c.raw_records ? c.record_length : 0));
  p += 2;
  const uint32_t n = journal_file_name(p);
  p += n;
  put_be16(p, static_cast<uint16_t>(n));
  p += 2;
  // A DLINK channel's second file rides in the extension block.
  const ChannelBlock& ext = g_cur_channel_ext;
  if (c.linked && c.open_dlink && ext.ext_active && ext.fdt != nullptr && ext.fdt->name_length != 0) {
    std::memcpy(p, "SORT-FILE=", kSortFileTag);
    const uint32_t m = file_name_of(ext.fdt, p + kSortFileTag);
    p += kSortFileTag + m;
    put_be16(p, static_cast<uint16_t>(m + kSortFileTag));
    p += 2;
  }
  return static_cast<uint32_t>(p - start);
}

// A record that goes unwritten: its error-log entry, and the count a
// transaction's COMMIT looks at.
void lose_record(int32_t error, int32_t position) {
  ++g_log_records_lost;
  g_log_lost_error = error;
  journal_error(error, position);
}

}  // namespace

std::string log_file_name(const FileDescriptor& f) {
  // A file on a remote file server: its disk's name and ':' before the
  // server's own path, which names it for every task.
  if (f.device != nullptr && f.device->device_class == kClassRemoteServer && f.full_path[0] != 0)
    return std::string(f.device->name) + ":" + std::string(f.full_path);
  return std::string(f.name, f.name_length);
}

namespace {

constexpr uint64_t kJournalUsersByte = 16;

// The append lock kept from the last record, and the end that record left:
// nobody else can have appended since.
struct KeptJournalLock {
  bool kept = false;
  int fd = -1;
  uint64_t end = 0;
  int64_t checked_at = 0;
  bool alone = false;
};
KeptJournalLock s_kept_journal;

bool journal_users_elsewhere(const void*) {
  return region_locked_elsewhere(g_journal_context.fd, kJournalUsersByte, 1) != 0;
}

bool journal_lock_call(int fd, bool lock) {
  struct flock f{};
  f.l_type = lock ? F_WRLCK : F_UNLCK;
  f.l_whence = SEEK_SET;
  f.l_start = static_cast<off_t>(kOpLockOffset);
  f.l_len = 1;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (fcntl(fd, lock ? F_OFD_SETLKW : F_OFD_SETLK, &f) == 0) return true;
    if (errno != EINTR) break;
  }
  g_os_error = errno;
  return false;
}

// At the start of an append: true when the lock kept from the last record
// is still held, on the file still open.
bool resume_journal_lock() {
  if (!s_kept_journal.kept) return false;
  if (s_kept_journal.fd == g_journal_context.fd && resume_kept_lock(&s_kept_journal)) return true;
  let_go_of_kept_journal_lock();
  return false;
}

// At the end of an append that holds the lock: kept while this task is the
// journal's only user and the journal never switches by size (a switch
// moves the file under the other tasks), else let go.
void end_journal_append(bool written, uint64_t end) {
  const int fd = g_journal_context.fd;
  s_kept_journal.alone = written && g_prm_journal_args.size_bytes == 0 &&
                         alone_by_check(s_kept_journal.checked_at, s_kept_journal.alone, s_kept_journal.kept,
                                        journal_users_elsewhere, nullptr);
  if (!s_kept_journal.alone) {
    if (s_kept_journal.kept)
      let_go_of_kept_journal_lock();
    else
      journal_lock_call(fd, false);
    return;
  }
  keep_lock(&s_kept_journal, fd, kOpLockOffset);
  s_kept_journal.kept = true;
  s_kept_journal.fd = fd;
  s_kept_journal.end = end;
}

}  // namespace

void let_go_of_kept_journal_lock() {
  if (!s_kept_journal.kept) return;
  release_kept_lock(&s_kept_journal);
  s_kept_journal.kept = false;
  s_kept_journal.fd = -1;
}

bool hold_journal_users_byte(int fd) {
  LockRequest users{kLockShared, SEEK_SET, kJournalUsersByte, 1, 0};
  return lock_region_wait(fd, kLockCmdSet, users) == 0;
}

// The journal's per-operation lock: every task appends under it, and it is
// held only for one append, so it is waited for without a limit. A lock
// this task kept from its last record goes first: the caller's own lock and
// unlock are the whole of it.
bool lock_journal_fd(int fd, bool lock) {
  if (s_kept_journal.kept && fd == s_kept_journal.fd) let_go_of_kept_journal_lock();
  return journal_lock_call(fd, lock);
}

uint8_t* journal_body() {
  if (s_record.size() < kRecordHeaderBytes + kTrailerMax + kFilePartMax) grow_journal_buffer();
  return s_record.data() + kRecordHeaderBytes;
}

uint32_t journal_body_capacity() {
  const size_t fixed = kRecordHeaderBytes + kTrailerMax + kFilePartMax;
  return s_record.size() > fixed ? static_cast<uint32_t>(s_record.size() - fixed) : 0;
}

int32_t grow_journal_buffer() {
  const size_t want = 2ull * g_io_buffer_size + kRecordSlack + kRecordHeaderBytes + kTrailerMax + kFilePartMax + 8;
  if (s_record.size() >= want) return 0;
  try {
    s_record.resize(want);
  } catch (const std::bad_alloc&) {
    return 1;
  }
  return 0;
}

void journal_record_identity(char* type, uint16_t* channel) {
  if (s_record.size() < kRecordHeaderBytes) {
    type[0] = type[1] = ' ';
    *channel = 0;
    return;
  }
  type[0] = static_cast<char>(s_record[6]);
  type[1] = static_cast<char>(s_record[7]);
  *channel = load_be16(s_record.data() + 4);
}

uint8_t channel_mode_letter() {
  const ChannelBlock& c = g_cur_channel;
  if (c.linked) {
    if (c.link_number == 0) return 0;
    if (c.open_dlink) return c.open_create ? 'd' : 'D';
    return c.open_create ? 'c' : c.open_text ? 't' : 'L';
  }
  if (c.access == text_access) return 'T';
  if (c.image_owner) return 'O';
  if (c.raw_records) return 'I';
  return 0;
}

uint32_t journal_file_name(uint8_t* out) { return file_name_of(g_cur_fdt, out); }

void journal_link_format_name(uint8_t* out) {
  std::memset(out, 0, 8);
  if (g_link_format_of_channel != nullptr && !g_link_format_of_channel(g_channel_number, out)) std::memset(out, 0, 8);
}

int32_t write_journal_record(uint32_t n, const char* type, const uint8_t* body, bool no_lock) {
  LogContext* ctx = g_log_context;
  if (ctx == nullptr || !log_is_open(*ctx)) return 0;
  const bool journal = ctx == &g_journal_context;
  if (grow_journal_buffer() != 0 || n > journal_body_capacity()) {
    lose_record(kErrMemory, 18);
    return 0;
  }
  uint8_t* r = s_record.data();
  if (body != nullptr && body != r + kRecordHeaderBytes) std::memmove(r + kRecordHeaderBytes, body, n);
  // Stamp the header.
  const uint16_t channel = g_record_channel_override != 0 ? g_record_channel_override : g_channel_number;
  put_be16(r + 4, channel);
  r[6] = static_cast<uint8_t>(type[0]);
  r[7] = static_cast<uint8_t>(type[1]);
  put_be32(r + 8, static_cast<uint32_t>(std::time(nullptr)));
  put_be16(r + 12, g_record_requesting_channel);
  put_be32(r + 14, g_journal_run_number);
  g_io_status = 0;
  // Journal compression: the body's run-length form; file part and trailer
  // stay plain.
  if (journal && g_prm_journal_args.first_number != 0 && n != 0) {
    s_compressed.clear();
    if (compress_bytes(r + kRecordHeaderBytes, n, journal_body_capacity(), &s_compressed) != 0) {
      lose_record(kErrMemory, 18);
      return 0;
    }
    n = static_cast<uint32_t>(s_compressed.size());
    std::memcpy(r + kRecordHeaderBytes, s_compressed.data(), n);
  }
  uint32_t length = kRecordHeaderBytes + n;
  const bool image = (type[0] == 'W' && type[1] == 'R') || (type[0] == 'I' && type[1] == 'N') ||
                     (type[0] == 'R' && type[1] == 'M');
  if (journal && image) length += append_file_part(r + length);
  const uint8_t* name;
  uint32_t name_length;
  uint16_t line;
  trailer_program(&name, &name_length, &line);
  if (name_length > 64) name_length = 64;
  put_be16(r + length, line);
  std::memcpy(r + length + 2, name, name_length);
  r[length + 2 + name_length] = static_cast<uint8_t>(name_length);
  length += 3 + name_length;
  put_be32(r, length);
  ctx->record_length = length;

  int32_t position_code = 0;
  bool locked = false;
  const bool resumed = journal && !no_lock && resume_journal_lock();
  uint64_t append_end = 0;
  if (journal && !no_lock) {
    if (!resumed && !log_lock(*ctx, true)) {
      g_io_status = kStatusFailed | kStatusHeld;
      position_code = 19;
    } else {
      locked = true;
      // A journal on a remote server's disk is switched by its server.
      if (g_prm_journal_args.size_bytes != 0 && !log_is_remote(*ctx)) {
        const int32_t r2 = journal_check_switch(0);
        if (r2 == -1) {
          return 0;  // journaling stopped: the record is abandoned
        }
        if (r2 != 0) {
          g_io_status |= static_cast<uint32_t>(r2);
          position_code = 24;
        }
      }
    }
  }
  if (position_code == 0) {
    uint64_t at;
    if (resumed) {
      at = s_kept_journal.end;
    } else if (journal) {
      at = 0;
      if (!log_end(*ctx, &at)) position_code = 20;
    } else {
      at = ctx->end_mark;
      // The end marker goes out with the record, so that a record is either
      // whole and marked or counts as never written.
      std::memset(r + length, 0xFF, kEndMarkerBytes);
    }
    if (position_code == 0) {
      ctx->last_record = static_cast<uint32_t>(at);
      // Inside a transaction the log's records go through its map; outside
      // one (its opening records, TB, TR, LC) they are written, as the
      // journal's are.
      const bool written = journal ? log_write_at(*ctx, at, r, length)
                                   : log_append_marked(*ctx, at, r, length, (g_journal_state & kTransactionBit) != 0);
      if (!written) {
        // ENOSPC and EFBIG give the full disk's status, as data files do.
        if (log_is_remote(*ctx)) {
          g_io_status |= kStatusFailOs;
        } else {
          g_os_error = os_error_from_errno(errno);
          g_io_status |= os_error_to_status(g_os_error, nullptr);
        }
        position_code = 20;
        // A journal record cut short (a full disk, a size limit) would send
        // every reader past it astray, and the next record would follow it:
        // under the journal lock nothing can lie behind it, so it goes.
        // The transaction log's reader takes anything malformed before the
        // file's end for damage, so a cut record of it goes as well.
        if (!journal || locked) log_cut(*ctx, at);
      } else if (!journal) {
        ctx->end_mark += length;
      } else {
        append_end = at + length;
      }
    }
  }
  if (locked) {
    if (position_code == 0 && g_prm_journal_args.size_bytes != 0 && !log_is_remote(*ctx)) {
      const int32_t r3 = switch_journal_file();
      if (r3 != 0 && r3 != -1) {
        g_io_status |= static_cast<uint32_t>(r3);
        position_code = 29;
      }
      if (r3 == -1) return 0;
    }
    if (log_is_remote(*ctx))
      log_lock(*ctx, false);
    else
      end_journal_append(position_code == 0, append_end);
  }
  if (g_io_status != 0) lose_record(status_to_error(g_io_status), position_code != 0 ? position_code : 20);
  return 0;
}
