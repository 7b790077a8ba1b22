// Undoing what a task killed inside a transaction left behind. Its changes
// so far are in the files (its record locks died with it) and its
// before-images in its transaction log; before LOG OPEN rewrites a log, the
// log is read, and when its records end inside a transaction (a TB with
// neither TC nor TR after it) that transaction's changes are undone newest
// first on the files its OP records name:
//   WR  the before-image goes back, unless the record no longer holds what
//       the transaction wrote (another task has changed it since);
//   IN  the record is removed, on the same condition (a key already gone
//       counts as done);
//   RM  an interrupted COMMIT may have removed it: a key that is gone gets
//       back the record the RM carries.
// After its last record the log holds its end marker and then nothing but
// zeros to the file's end (or a rewind's tag, below): a rewind stores the
// marker where the transaction's records began and zeros over them (or
// cuts them away), and
// inside a transaction the file grows in steps ahead of its records, which
// are stored through a map, the marker last. The marker may be missing at
// the file's end (a crash right after a cut, or a last record cut short:
// the record and its marker go out in one write, so such a record counts
// as never written, and its change was never made); a record followed by
// zeros alone was being stored when the task died (it counts as never
// written, as a record cut short does); zeros where a record would start,
// with only zeros after them, are the end as well. A rewind stores its
// marker over the length of the transaction's TB and leaves the TB's
// channel and type behind it: a marker with "TB" in the type's place
// behind it ends the log whatever lies behind that (zeros, or records a
// kill or a stopped system kept from being zeroed).
// Anything else malformed before the end - a marker with anything but
// zeros behind it, a length that cannot be, a type no log record has - is
// damage: the log is kept as it is, and LOG OPEN fails with 65, rather
// than leave a change silently in place.
// Every file is opened once for the whole undo and put on disk, all its
// changes undone, before the log is cut: a crash then finds either the
// undo on disk or the log that does it again.
// A log on a remote file server's disk is read and cut the same way,
// through the server's log requests; the files it names are opened as OPEN
// opens them, on their servers or here.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "channels/channel_open.h"
#include "channels/channel_table.h"
#include "channels/journal.h"
#include "channels/log_file_io.h"
#include "channels/native_access.h"
#include "engine/big_endian.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/main_loop.h"

namespace {

constexpr uint32_t kNoMarker = 0xFFFFFFFFu;
constexpr uint32_t kMinRecord = kRecordHeaderBytes + 3;

struct LogRecord {
  uint32_t at;
  uint32_t length;
  uint16_t channel;
  char type[2];
  std::vector<uint8_t> body;  // without the trailer
};

bool is_type(const LogRecord& r, const char* t) { return r.type[0] == t[0] && r.type[1] == t[1]; }

bool is_log_type(const uint8_t* t) {
  static const char* const kTypes[] = {"WR", "IN", "RM", "OP", "LO", "TB", "TC", "TR", "LC", "FX", "EN"};
  for (const char* k : kTypes)
    if (t[0] == k[0] && t[1] == k[1]) return true;
  return false;
}

bool zeros_from(const std::vector<uint8_t>& f, uint64_t from) {
  return std::all_of(f.begin() + static_cast<long>(std::min<uint64_t>(from, f.size())), f.end(),
                     [](uint8_t b) { return b == 0; });
}

// The whole records of the log; false when the log is not one or damaged.
bool read_log(const LogContext& log, std::vector<LogRecord>* out, uint32_t* end) {
  uint64_t size = 0;
  if (!log_end(log, &size)) return false;
  *end = kLogHeaderBytes;
  if (size < kLogHeaderBytes) return true;
  // A log past what its positions can address is none this system wrote.
  if (size > UINT32_MAX) return false;
  std::vector<uint8_t> f(size);
  if (!log_read_at(log, 0, f.data(), static_cast<uint32_t>(size))) return false;
  if (f[8] != 'M' || f[9] != 'r') return false;
  // Where the file ends but for the zeros of a step it grew by.
  uint64_t filled = size;
  while (filled > kLogHeaderBytes && f[filled - 1] == 0) --filled;
  const bool marked_end =
      filled >= kLogHeaderBytes + kEndMarkerBytes && load_be32(f.data() + filled - 4) == kNoMarker;
  uint64_t at = kLogHeaderBytes;
  while (at + kEndMarkerBytes <= size) {
    const uint32_t n = load_be32(f.data() + at);
    if (n == kNoMarker) {
      // A rewind: the rest of the transaction's TB behind its marker.
      const bool rewinding = at + 8 <= size && f[at + 6] == 'T' && f[at + 7] == 'B';
      if (!rewinding && !zeros_from(f, at + kEndMarkerBytes)) return false;
      break;
    }
    if (n == 0) {
      if (!zeros_from(f, at)) return false;
      break;
    }
    if (n < kMinRecord) return false;
    // Cut short by a crash, unless the file still ends in its marker.
    if (at + n + kEndMarkerBytes > size) {
      if (marked_end) return false;
      break;
    }
    // Stored without its marker: the task died storing it.
    if (load_be32(f.data() + at + n) == 0 && zeros_from(f, at + n)) break;
    const uint8_t* r = f.data() + at;
    const uint8_t k = r[n - 1];
    if (!is_log_type(r + 6) || k > 64 || kMinRecord + k > n) return false;
    LogRecord rec;
    rec.at = static_cast<uint32_t>(at);
    rec.length = n;
    rec.channel = load_be16(r + 4);
    rec.type[0] = static_cast<char>(r[6]);
    rec.type[1] = static_cast<char>(r[7]);
    rec.body.assign(r + kRecordHeaderBytes, r + n - 3 - k);
    out->push_back(std::move(rec));
    at += n;
  }
  *end = static_cast<uint32_t>(at);
  return true;
}

// The file name an OP body gives.
std::string op_file_name(const std::vector<uint8_t>& body) {
  if (body.size() < 3) return {};
  const uint8_t letter = body[0];
  const bool linked = letter == 'c' || letter == 't' || letter == 'L' || letter == 'd' || letter == 'D';
  const size_t from = 3 + (linked ? 8 : 0);
  if (from >= body.size()) return {};
  return std::string(body.begin() + static_cast<long>(from), body.end());
}

uint16_t free_scratch_channel() {
  const uint16_t saved = g_channel_number;
  uint16_t n = kHighestFreeChannel;
  for (; n > 1; --n) {
    g_channel_number = n;
    if (find_channel_entry() == nullptr) break;
  }
  g_channel_number = saved;
  return n;
}

// Opens the file on channel n as OPEN would; 0 or an error number.
int32_t open_scratch(uint16_t n, const std::string& name) {
  select_channel(n | kNoChannelFlag);
  if (const int32_t err = channel_table_op(3)) return err;
  const int32_t resolved =
      resolve_open_name_bytes(reinterpret_cast<const uint8_t*>(name.data()), static_cast<uint32_t>(name.size()), -1);
  int32_t err = g_call_failed ? resolved : 0;
  if (err == 0 && resolved == kResolvedDevice) err = kErrAccess;
  if (err == 0) {
    const bool known = resolved == kResolvedKnownFile;
    err = open_resolved_name(known ? kOpenKnown : kOpenNormal);
    if (err == 0 && known) err = channel_table_op(2);
  }
  if (err != 0) {
    give_back_failed_open();
    channel_table_op(4);
    return err;
  }
  // The open leaves the channel in the table; it is worked on current.
  return channel_table_op(1);
}

struct Image {
  bool keyed;
  std::vector<uint8_t> key;
  uint64_t address;
  std::vector<uint8_t> first;   // the record the change wrote (key removed)
  std::vector<uint8_t> second;  // the record before the change
  bool has_second;
};

bool parse(const std::vector<uint8_t>& b, Image* im) {
  if (b.size() < kLocatorBytes + 2) return false;
  size_t p = kLocatorBytes;
  if (b[0] & 0x80) {
    while (p < b.size() && b[p] != 0) ++p;
    if (p >= b.size()) return false;
    ++p;
  }
  const uint8_t kind = b[0] & 0x7F;
  if (kind != 'T' && kind != 'U' && kind != 'V' && kind != 'W') return false;
  im->keyed = kind == 'T' || kind == 'W';
  im->address = load_be48(b.data() + 1);
  if (p + 2 > b.size()) return false;
  const uint32_t a = load_be16(b.data() + p);
  if (a < 2 || p + a > b.size()) return false;
  const uint32_t kl = im->keyed ? b[6] : 0;
  if (kl > a - 2) return false;
  im->key.assign(b.begin() + static_cast<long>(p + 2), b.begin() + static_cast<long>(p + 2 + kl));
  im->first.assign(b.begin() + static_cast<long>(p + 2 + kl), b.begin() + static_cast<long>(p + a));
  im->has_second = false;
  // The images fill the body exactly: a length that leaves bytes over, or
  // a stray byte after them, is damage.
  if (p + a == b.size()) return true;
  if (p + a + 2 > b.size()) return false;
  const uint32_t s = load_be16(b.data() + p + a);
  if (s < 2 || p + a + s != b.size()) return false;
  im->second.assign(b.begin() + static_cast<long>(p + a + 2), b.begin() + static_cast<long>(p + a + s));
  im->has_second = true;
  return true;
}

// What a change is checked against before anything is undone: the file's
// key and record length, learnt by opening it once.
struct FileShape {
  bool opens;
  uint32_t key_length;
  uint32_t record_length;
  bool sort_file;
};

// A sort file's entries are keys without a body.
bool is_sort_file() { return g_cur_channel.record_length == 0 && g_cur_channel.file_type == kTypeSortDirect; }

// Reads the record the image addresses on the current channel: 1 read
// (its bytes, trailing zeros removed, in *out), 0 not there, -1 failed.
int32_t read_current(const Image& im, std::vector<uint8_t>* out) {
  const uint32_t K = g_cur_channel.key_length;
  if (grow_io_buffer(K + 2) != 0) return -1;
  std::memset(g_io_buffer, 0, K);
  g_opt_key = 0;
  g_opt_ind = 0;
  if (im.keyed) {
    if (!im.key.empty()) std::memcpy(g_io_buffer, im.key.data(), im.key.size() < K ? im.key.size() : K);
    g_opt_key = 1;
  } else {
    g_cur_channel.position = im.address;
    g_opt_ind = 1;
  }
  put_le16(g_io_buffer + K, 0);
  g_io_status = 0;
  g_io_op = kOpRead;
  if (g_cur_access != nullptr) g_cur_access();
  const uint32_t status = g_io_status;
  g_io_status = 0;
  g_opt_key = 0;
  g_opt_ind = 0;
  if (status & kStatusFailed) return (status & (kStatusMissingKey | kStatusEndOfFile)) ? 0 : -1;
  // A sort file's entry is its key alone: what a read answers is no body.
  if (is_sort_file()) {
    out->clear();
    return 1;
  }
  uint32_t n = load_le16(g_io_buffer + K);
  const uint8_t* r = g_io_buffer + K + 2;
  while (n > 0 && r[n - 1] == 0) --n;
  out->assign(r, r + n);
  return 1;
}

// Writes a sort-file entry (a key without body) on the current channel.
uint32_t write_key_back(const std::vector<uint8_t>& key) {
  const uint32_t K = g_cur_channel.key_length;
  if (K == 0 || key.size() > K || grow_io_buffer(K + 2) != 0) return kStatusFailCorrupt;
  std::memset(g_io_buffer, 0, K);
  if (!key.empty()) std::memcpy(g_io_buffer, key.data(), key.size());
  put_le16(g_io_buffer + K, 0);
  g_opt_key = 1;
  g_opt_ind = 0;
  g_io_status = 0;
  g_io_op = kOpWrite;
  if (g_cur_access != nullptr) g_cur_access();
  return g_io_status;
}

// Undoes one change on the current channel: 0 done or left alone, else a
// status.
uint32_t undo_one(const LogRecord& r) {
  Image im{};
  if (!parse(r.body, &im)) return kStatusFailCorrupt;
  std::vector<uint8_t> now;
  const int32_t found = read_current(im, &now);
  if (found < 0) return kStatusFailOs;
  uint32_t status = 0;
  if (is_type(r, "WR")) {
    if (found == 1 && now == im.first) status = undo_write(r.body.data(), static_cast<uint32_t>(r.body.size()));
  } else if (is_type(r, "IN")) {
    if (found == 1 && now == im.first) status = undo_insert(r.body.data(), static_cast<uint32_t>(r.body.size()));
  } else if (is_type(r, "RM")) {
    if (found == 0 && im.keyed && is_sort_file()) {
      // A sort file's entry is its key: the key goes back.
      status = write_key_back(im.key);
    } else if (found == 0 && im.has_second && im.keyed) {
      // The RM's own images as a WR that writes the record back.
      std::vector<uint8_t> wr(r.body.begin(), r.body.begin() + kLocatorBytes);
      wr[0] &= 0x7F;
      const uint32_t kl = static_cast<uint32_t>(im.key.size());
      std::vector<uint8_t> first(2 + kl);
      put_be16(first.data(), static_cast<uint16_t>(kl + 2));
      std::memcpy(first.data() + 2, im.key.data(), kl);
      std::vector<uint8_t> second(2 + im.second.size());
      put_be16(second.data(), static_cast<uint16_t>(im.second.size() + 2));
      if (!im.second.empty()) std::memcpy(second.data() + 2, im.second.data(), im.second.size());
      wr.insert(wr.end(), first.begin(), first.end());
      wr.insert(wr.end(), second.begin(), second.end());
      status = undo_write(wr.data(), static_cast<uint32_t>(wr.size()));
    }
  }
  g_opt_key = 0;
  g_opt_ind = 0;
  return status & kStatusFailed;
}

// The files the undo works on, each opened once on a channel of its own
// and kept open until every change is undone: opening a file anew for
// every change would map it, grow it by a step and sync it at its close
// once a change.
struct UndoFile {
  FileShape shape;
  uint16_t channel;  // 0 when the file does not open
};
using UndoFiles = std::map<std::string, UndoFile>;

// The named file, opened the first time it is asked for.
const UndoFile& file_named(const std::string& name, UndoFiles& files) {
  auto known = files.find(name);
  if (known != files.end()) return known->second;
  UndoFile file{FileShape{false, 0, 0, false}, 0};
  const uint16_t n = free_scratch_channel();
  if (n > 1 && open_scratch(n, name) == 0) {
    file = UndoFile{FileShape{true, g_cur_channel.key_length, g_cur_channel.record_length, is_sort_file()}, n};
    // Kept in the table while others open and changes are undone.
    channel_table_op(2);
  }
  g_io_status = 0;
  return files.emplace(name, file).first->second;
}

const FileShape& shape_of(const std::string& name, UndoFiles& files) { return file_named(name, files).shape; }

// Closes every file the undo opened; false when a close failed, which for
// a file that was written means its undo may not be on disk.
bool close_undo_files(const UndoFiles& files) {
  bool closed = true;
  for (const auto& [name, file] : files) {
    if (file.channel == 0) continue;
    g_channel_number = file.channel;
    if (channel_table_op(1) != 0) {
      closed = false;
      continue;
    }
    g_cur_channel.closing = 1;
    close_channel();
    if (g_io_status & kStatusFailed) closed = false;
    g_io_status = 0;
  }
  g_cur_channel = ChannelBlock{};
  return closed;
}

// Whether a change's images can be a change of a file of that shape: a key
// (stripped of its trailing zeros, as the capture writes it, so never
// empty nor ending in one) for a keyed file only and no longer than its
// keys, no image longer than its records, no record at all in a sort file.
bool fits_file(const Image& im, const FileShape& f) {
  if (im.keyed && (f.key_length == 0 || im.key.empty() || im.key.size() > f.key_length || im.key.back() == 0))
    return false;
  if (f.sort_file) return im.first.empty() && im.second.empty();
  if (f.record_length != 0 && (im.first.size() > f.record_length || im.second.size() > f.record_length))
    return false;
  return true;
}

// Of the files of a DLINK open, the one a change was made on: a record
// of the sort or text file has a key longer than the data file's (a sort
// number or 0xFF in front of the record's key), so the change belongs to
// the file of the shortest key that holds its key; a change by position
// to a file without key. The number of files when none fits.
size_t file_of_change(const Image& im, const std::vector<std::string>& names, UndoFiles& files) {
  if (names.size() == 1) return 0;
  size_t best = names.size();
  uint32_t best_length = 0;
  for (size_t k = 0; k < names.size(); ++k) {
    const FileShape& f = shape_of(names[k], files);
    if (!f.opens) return names.size();
    const uint32_t K = f.key_length;
    const bool fits = im.keyed ? K != 0 && im.key.size() <= K : K == 0;
    if (fits && (best == names.size() || K < best_length)) {
      best = k;
      best_length = K;
    }
  }
  return best;
}

}  // namespace

int32_t recover_transaction_log(const LogContext& log) {
  std::vector<LogRecord> records;
  uint32_t end = 0;
  if (!read_log(log, &records, &end)) return kErrTlogInProgress;
  size_t last_begin = records.size();
  for (size_t i = records.size(); i-- > 0;) {
    if (is_type(records[i], "TC") || is_type(records[i], "TR")) break;
    if (is_type(records[i], "TB")) {
      last_begin = i;
      break;
    }
  }
  if (last_begin == records.size()) return 0;
  // The files each change may have been made on: those the OP records of
  // its channel's open named. A DLINK open names two in a row, the data
  // file and its sort or text file, and its changes go to either.
  struct Change {
    const LogRecord* record;
    std::vector<std::string> files;
  };
  std::vector<Change> changes;
  std::map<uint16_t, std::vector<std::string>> files;
  for (size_t i = 0; i < records.size(); ++i) {
    const LogRecord& r = records[i];
    if (is_type(r, "OP")) {
      const bool same_open = i > 0 && is_type(records[i - 1], "OP") && records[i - 1].channel == r.channel;
      if (!same_open) files[r.channel].clear();
      files[r.channel].push_back(op_file_name(r.body));
    }
    if (i <= last_begin) continue;
    // Inside the transaction only opens and changes: a begin, an end or a
    // log's own record there is damage.
    if (is_type(r, "TB") || is_type(r, "TC") || is_type(r, "TR") || is_type(r, "LO") || is_type(r, "LC"))
      return kErrTlogInProgress;
    if (is_type(r, "WR") || is_type(r, "IN") || is_type(r, "RM")) {
      const auto it = files.find(r.channel);
      if (it == files.end() || it->second.empty()) return kErrTlogInProgress;
      for (const std::string& name : it->second)
        if (name.empty()) return kErrTlogInProgress;
      // A body that does not parse is damage too, found before any change
      // is undone, so that a damaged log leaves the files as they are.
      Image im{};
      if (!parse(r.body, &im)) return kErrTlogInProgress;
      changes.push_back(Change{&r, it->second});
    }
  }
  const uint16_t saved_number = g_channel_number;
  const bool had = g_cur_channel.device != nullptr;
  if (had) channel_table_op(2);
  const uint8_t saved_key = g_opt_key, saved_ind = g_opt_ind;
  const int32_t saved_dom = g_opt_dom;
  g_opt_dom = 0;
  const uint8_t saved_state = g_journal_state;
  g_journal_state = static_cast<uint8_t>(g_journal_state & ~(kTransactionBit | kLogOpenBit));
  int32_t result = 0;
  // The whole transaction is checked before any change is undone: every
  // file its opens name must open, and every change must fit the file it
  // was made on. Any that does not is damage, and no file is touched.
  UndoFiles undo_files;
  std::vector<uint16_t> targets;
  for (const Change& c : changes) {
    Image im{};
    parse(c.record->body, &im);
    for (const std::string& name : c.files)
      if (!shape_of(name, undo_files).opens) result = kErrTlogInProgress;
    const size_t k = result == 0 ? file_of_change(im, c.files, undo_files) : c.files.size();
    if (k >= c.files.size() || !fits_file(im, shape_of(c.files[k], undo_files))) {
      result = kErrTlogInProgress;
      break;
    }
    targets.push_back(undo_files.at(c.files[k]).channel);
  }
  for (size_t n = changes.size(); result == 0 && n-- > 0;) {
    select_channel(targets[n]);
    if (g_call_failed) {
      result = kErrTlogInProgress;
      break;
    }
    if (undo_one(*changes[n].record) != 0) result = kErrTlogInProgress;
    g_io_status = 0;
  }
  if (g_cur_channel.device != nullptr) channel_table_op(2);
  // Each file's close syncs what its undo wrote: all of it is on disk
  // before the log below loses the records that undo it again.
  if (!close_undo_files(undo_files) && result == 0) result = kErrTlogInProgress;
  g_journal_state = saved_state;
  g_opt_key = saved_key;
  g_opt_ind = saved_ind;
  g_opt_dom = saved_dom;
  g_channel_number = saved_number;
  g_cur_channel = ChannelBlock{};
  g_cur_channel_ext = ChannelBlock{};
  if (had) channel_table_op(1);
  if (result != 0) return result;
  // The transaction is over: TR after its last record.
  std::vector<uint8_t> tr(kMinRecord + 4, 0);
  put_be32(tr.data(), kMinRecord);
  put_be16(tr.data() + 4, kLogOpenChannel);
  tr[6] = 'T';
  tr[7] = 'R';
  std::memset(tr.data() + kMinRecord, 0xFF, kEndMarkerBytes);
  if (!log_cut(log, end) || !log_write_at(log, end, tr.data(), static_cast<uint32_t>(tr.size())))
    return kErrTlogInProgress;
  log_sync(log);
  return 0;
}
