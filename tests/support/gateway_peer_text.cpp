// The gateway test peer's text tables: request 43 opens one, reads answer
// with the row's first line and leave the others for request 44, writes
// take their text in batches (102/103 then 145 and 45). Layouts in
// extdata/gateway_protocol.h; the peer was written from them.
#include <algorithm>
#include <cstring>

#include "engine/big_endian.h"
#include "extdata/gateway_protocol.h"
#include "support/gateway_peer.h"
#include "support/gateway_peer_tables.h"

namespace gateway_peer {

namespace {

using namespace gateway;

// Bytes between the key and the first batch in a write: the created date, the changed date and the
// width digits.
constexpr size_t kRowHead = 2 * kGwTextDateWidth + kGwTextWidthDigits;

// The lines of a batch; false when it does not hold what its count says.
bool take_batch(const uint8_t* p, size_t n, std::vector<std::string>* lines) {
  // A batch opens with a two-byte count of everything after it, then gives each line its own
  // two-byte length. The lines "AB" and "" arrive as 00 06 00 02 41 42 00 00, where the count 6
  // equals n - 2. Lines read before a failure stay in *lines, so a caller has to drop them.
  if (n < 2) return false;
  const size_t total = load_be16(p);
  if (total != n - 2) return false;
  size_t at = 2;
  while (at < n) {
    if (at + 2 > n) return false;
    const size_t len = load_be16(p + at);
    at += 2;
    if (at + len > n) return false;
    lines->emplace_back(reinterpret_cast<const char*>(p + at), len);
    at += len;
  }
  return true;
}

void put(std::vector<uint8_t>& out, const std::string& s) { out.insert(out.end(), s.begin(), s.end()); }

TextTable* text_of(Server& server, const Cursor& c) {
  auto it = server.texts.find(c.table);
  return it == server.texts.end() ? nullptr : &it->second;
}

Answer text_read(TextTable& t, Cursor& c, uint16_t code, const uint8_t* data, size_t n) {
  // The lock and keep variants are offsets on a plain read code, taken off in this order. A locked
  // read then runs like a plain one, and no lock is recorded for a text row.
  if (code >= kGwReadLocked) code -= kGwReadLocked;
  const bool keep = code >= kGwReadKeep && code < kGwReadIndexed;
  if (keep) code -= kGwReadKeep;
  if (n < 4 || load_be32(data) != 0) return status(kStatusParameter);
  std::string key(reinterpret_cast<const char*>(data + 4), n - 4);
  // A short key is padded with blanks to the table's width and a longer one is cut, so it can
  // match the stored keys.
  key.resize(t.key_width, ' ');
  auto& rows = t.rows;
  auto found = rows.end();
  switch (code) {
    case kGwReadKey:
    case kGwReadExact:
      found = rows.find(key);
      if (found == rows.end()) return status(kStatusMissingKey);
      break;
    case kGwReadAtOrAfter:
      found = rows.lower_bound(key);
      break;
    case kGwReadAfter:
      found = rows.upper_bound(key);
      break;
    case kGwReadNext:
      // Searching above the last key, not from a stored iterator, keeps the next read correct
      // after the current row has been deleted.
      found = c.at ? rows.upper_bound(*c.at) : rows.begin();
      break;
    case kGwReadFirst:
      found = rows.begin();
      break;
    case kGwReadLast:
      if (!rows.empty()) found = std::prev(rows.end());
      break;
    default:
      return status(kStatusParameter);
  }
  if (found == rows.end()) return status(kStatusEndOfFile);
  // A keep read answers with the row but leaves the cursor where it was. A read that ended above
  // with an error does not move it either.
  if (!keep) c.at = found->first;
  Answer a;
  put(a.data, found->first);
  c.pending.clear();
  c.next_pending = 0;
  // An exact read answers with the key alone, yet it has already moved the cursor.
  if (code == kGwReadExact) return a;
  const TextRow& row = found->second;
  put(a.data, row.created);
  put(a.data, row.changed);
  put(a.data, row.width);
  if (!row.lines.empty()) put(a.data, row.lines[0]);
  // The first line went out with this reply; the others wait for request 44, which hands out one a
  // call.
  if (!keep && row.lines.size() > 1) c.pending.assign(row.lines.begin() + 1, row.lines.end());
  return a;
}

void commit(TextTable& t, Cursor& c) {
  TextRow row = std::move(c.write_row);
  // An update whose created date is all blanks keeps the date already stored; an insert stores
  // what it was sent.
  if (!c.write_insert) {
    auto it = t.rows.find(c.write_key);
    if (it != t.rows.end() && row.created == std::string(kGwTextDateWidth, ' ')) row.created = it->second.created;
  }
  t.rows[c.write_key] = std::move(row);
  c.writing = false;
}

Answer text_write(TextTable& t, Cursor& c, uint16_t code, const uint8_t* data, size_t n) {
  const size_t W = t.key_width;
  if (n < W + kRowHead) return status(kStatusParameter);
  const std::string key(reinterpret_cast<const char*>(data), W);
  const bool insert = code == kGwInsert || code == kGwInsertMore;
  const bool exists = t.rows.count(key) != 0;
  // An insert needs the key absent and an update needs it present. Equal flags mean either rule is
  // broken, and both cases answer with the same status.
  if (insert == exists) return status(kStatusMissingKey);
  TextRow row;
  row.created.assign(reinterpret_cast<const char*>(data + W), kGwTextDateWidth);
  row.changed.assign(reinterpret_cast<const char*>(data + W + kGwTextDateWidth), kGwTextDateWidth);
  row.width.assign(reinterpret_cast<const char*>(data + W + 2 * kGwTextDateWidth), kGwTextWidthDigits);
  if (!take_batch(data + W + kRowHead, n - W - kRowHead, &row.lines)) return status(kStatusParameter);
  c.write_key = key;
  c.write_row = std::move(row);
  c.write_insert = insert;
  c.writing = true;
  // The plain codes carry the whole text and are stored at once. The "More" codes leave the row in
  // the cursor, out of the table, until the last batch comes.
  if (code == kGwInsert || code == kGwUpdate) commit(t, c);
  return status(0);
}

Answer text_batch(TextTable& t, Cursor& c, uint16_t code, const uint8_t* data, size_t n) {
  if (!c.writing) return status(kStatusParameter);
  if (!take_batch(data, n, &c.write_row.lines)) {
    // One malformed batch abandons the whole write. The table is unchanged, because rows are
    // written only in commit.
    c.writing = false;
    return status(kStatusParameter);
  }
  if (code == kGwTextChunkWrite) commit(t, c);
  return status(0);
}

}  // namespace

Answer open_text_table(Server& server, Session& session, const std::vector<uint8_t>& m) {
  const size_t length = std::min<size_t>(load_be16(m.data()), m.size());
  if (length < kGwRequestHeaderSize + 3) return status(kStatusParameter);
  const uint8_t* d = m.data() + kGwRequestHeaderSize;
  const size_t n = length - kGwRequestHeaderSize;
  const size_t name_length = d[0];
  if (1 + name_length + 2 > n) return status(kStatusParameter);
  const std::string name(reinterpret_cast<const char*>(d + 1), name_length);
  auto it = server.texts.find(name);
  if (it == server.texts.end()) return status(kStatusNotFound);
  if (d[1 + name_length] != it->second.key_width) return status(kStatusParameter);
  // The handle is taken from bytes 4-5 of the request. Opening on a handle in use resets its
  // cursor, with any lines or write it still held.
  Cursor& c = session.cursors[load_be16(m.data() + 4)];
  c = Cursor{};
  c.table = name;
  c.text = true;
  Answer a;
  a.data = {0xFF, 0xFF, 0, 1, 0, 0, 0, 0, 0};
  return a;
}

Answer answer_text_request(Server& server, Cursor& c, const std::vector<uint8_t>& m) {
  const size_t length = std::min<size_t>(load_be16(m.data()), m.size());
  const uint16_t code = load_be16(m.data() + 2);
  const uint8_t* data = m.data() + kGwRequestHeaderSize;
  const size_t n = length > kGwRequestHeaderSize ? length - kGwRequestHeaderSize : 0;
  TextTable* t = text_of(server, c);
  if (t == nullptr) return status(kStatusFailed);
  // A batch is owed to the write in progress; anything else drops it.
  if (code != kGwTextChunkWrite && code != kGwTextChunkWriteMore) c.writing = false;
  if (code != kGwTextChunkRead && code != kGwClose) {
    c.pending.clear();
    c.next_pending = 0;
  }
  switch (code) {
    case kGwTextChunkRead: {
      Answer a;
      // Once the lines run out the reply is empty with status 0, which is how the reader learns
      // the text has ended.
      if (c.next_pending < c.pending.size()) put(a.data, c.pending[c.next_pending++]);
      return a;
    }
    case kGwInsert:
    case kGwInsertMore:
    case kGwUpdate:
    case kGwUpdateMore:
      return text_write(*t, c, code, data, n);
    case kGwTextChunkWrite:
    case kGwTextChunkWriteMore:
      return text_batch(*t, c, code, data, n);
    case kGwDelete: {
      std::string key(reinterpret_cast<const char*>(data), n);
      key.resize(t->key_width, ' ');
      return status(t->rows.erase(key) != 0 ? 0 : kStatusMissingKey);
    }
    case kGwEndLockedRead:
    case kGwLockTable:
    case kGwUnlockTable:
      return status(0);
    // Any other code is tried as a read, and text_read refuses the ones it does not know.
    default:
      return text_read(*t, c, code, data, n);
  }
}

}  // namespace gateway_peer
