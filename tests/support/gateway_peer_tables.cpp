// The gateway test peer's tables: opens, the reads of every code, inserts,
// updates, deletes and the table-level requests, on rows kept at full
// column width. Sort 0 is unique; the other sorts order duplicates by key 0.
#include "support/gateway_peer_tables.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/big_endian.h"
#include "extdata/gateway_protocol.h"

namespace gateway_peer {

namespace {

using namespace gateway;

struct Request {
  const std::vector<uint8_t>& m;
  uint16_t length;
  uint16_t code;
  uint16_t handle;
  const uint8_t* data() const { return m.data() + kGwRequestHeaderSize; }
  size_t data_length() const { return length > kGwRequestHeaderSize ? length - kGwRequestHeaderSize : 0; }
};

// Start counts from 1: in ABCDEF, start 3 with length 2 gives from 2 and n 2, so CD, and length 0
// gives CDEF. A field outside the row adds nothing to the key, and std::min keeps a part that
// reaches past the column inside it.
std::string part_text(const std::vector<std::string>& row, const KeyPart& p) {
  if (p.field == 0 || p.field > row.size()) return {};
  const std::string& col = row[p.field - 1];
  const size_t from = p.start ? std::min<size_t>(p.start - 1u, col.size()) : 0;
  const size_t n = p.length ? std::min<size_t>(p.length, col.size() - from) : col.size() - from;
  return col.substr(from, n);
}

std::string server_key(const Table& t, uint32_t sort, const std::vector<std::string>& row) {
  std::string k;
  for (const KeyPart& p : t.keys[sort]) k += part_text(row, p);
  return k;
}

// The key in the order the sort reads: descending parts inverted.
std::string ordering_form(const Table& t, uint32_t sort, std::string key) {
  size_t at = 0;
  // Widths come from the column layout, not the key, because a client's key may stop early; the
  // loop then ends at key.size(). Inverting makes an ascending sort run downwards: A is 0x41 and
  // becomes 0xBE, B is 0x42 and becomes 0xBD, so B comes first.
  for (const KeyPart& p : t.keys[sort]) {
    const size_t width = p.field >= 1 && p.field <= t.columns.size() ? t.columns[p.field - 1].width : 0;
    const size_t from = p.start ? std::min<size_t>(p.start - 1u, width) : 0;
    const size_t n = p.length ? std::min<size_t>(p.length, width - from) : width - from;
    for (size_t i = at; i < std::min(at + n, key.size()); ++i)
      if (p.descending) key[i] = static_cast<char>(~key[i]);
    at += n;
  }
  return key;
}

// Other sorts may hold equal keys, so a NUL and key 0 are added to tell the entries apart. Without
// that, the next and previous reads could not step from one duplicate to another.
std::string ordering_key(const Table& t, uint32_t sort, const std::vector<std::string>& row) {
  std::string k = ordering_form(t, sort, server_key(t, sort, row));
  if (sort != 0) k += std::string(1, '\0') + server_key(t, 0, row);
  return k;
}

std::vector<std::pair<std::string, size_t>> sorted_rows(const Table& t, uint32_t sort) {
  std::vector<std::pair<std::string, size_t>> order;
  for (size_t i = 0; i < t.rows.size(); ++i) order.emplace_back(ordering_key(t, sort, t.rows[i]), i);
  std::sort(order.begin(), order.end());
  return order;
}

// Only the first probe.size() bytes count, so the probe SM matches SMITH and an empty probe
// matches every row. The key 0 tail from ordering_key therefore does not disturb a match.
int compare_prefix(const std::string& ordering, const std::string& probe) {
  return ordering.compare(0, probe.size(), probe);
}

Table* table_of(Server& server, const Cursor& c) {
  auto it = server.tables.find(c.table);
  return it == server.tables.end() || !it->second.exists ? nullptr : &it->second;
}

// The NUL keeps table A with key BC apart from table AB with key C. Key 0 is used whatever the
// sort, so a row has the same lock in all of them.
std::string lock_id(const Cursor& c, const std::string& key0) { return c.table + '\0' + key0; }

// Must run while c.table still names the table the lock was taken in, because the lock's id is
// built from it.
void release_hold(Server& server, Cursor& c) {
  if (c.held) server.locks.erase(lock_id(c, *c.held));
  c.held.reset();
}

std::string table_name(const Request& r) {
  if (r.data_length() < 1) return {};
  const size_t n = std::min<size_t>(r.data()[0], r.data_length() - 1);
  return std::string(reinterpret_cast<const char*>(r.data() + 1), n);
}

// A key with one ascending part covering all of column 1 gives FF FF 00, then 01 00 00 00 00 for
// the part, then 00 as the end.
std::vector<uint8_t> key_block(const Table& t) {
  std::vector<uint8_t> b;
  for (size_t k = 0; k < t.keys.size(); ++k) {
    b.push_back(0xFF);
    b.push_back(0xFF);
    b.push_back(static_cast<uint8_t>(k));
    for (const KeyPart& p : t.keys[k]) {
      const uint8_t part[5] = {p.field, 0, static_cast<uint8_t>(p.descending ? 1 : 0), p.start, p.length};
      b.insert(b.end(), part, part + 5);
    }
    b.push_back(0);
  }
  return b;
}

// Create works only on a table that was put with exists false, as its columns and keys must be
// known; an unknown name and an existing table get the same status. Opening a handle already in
// use frees its lock before the cursor is reset.
Answer open_table(Server& server, Session& session, const Request& r) {
  const std::string name = table_name(r);
  auto it = server.tables.find(name);
  if (it == server.tables.end()) return status(kStatusNotFound);
  if (r.code == kGwCreate) {
    if (it->second.exists) return status(kStatusNotFound);
    it->second.exists = true;
  } else if (!it->second.exists) {
    return status(kStatusNotFound);
  }
  Cursor& c = session.cursors[r.handle];
  release_hold(server, c);
  c = Cursor{};
  c.table = name;
  Answer a;
  a.data = key_block(it->second);
  return a;
}

Answer close_table(Server& server, Session& session, const Request& r) {
  auto it = session.cursors.find(r.handle);
  if (it == session.cursors.end()) return status(kStatusFailed);
  release_hold(server, it->second);
  session.cursors.erase(it);
  return status(0);
}

std::string hex12(uint64_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "%012llX", static_cast<unsigned long long>(v & 0xFFFFFFFFFFFFull));
  return text;
}

bool parse_hex12(const uint8_t* p, size_t n, uint64_t* out) {
  if (n < kGwIndexDigits) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < kGwIndexDigits; ++i) {
    const char c = static_cast<char>(p[i]);
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return false;
    v = v * 16 + static_cast<uint64_t>(d);
  }
  *out = v;
  return true;
}

Answer read_row(Server& server, Session& session, const Request& r) {
  auto cit = session.cursors.find(r.handle);
  if (cit == session.cursors.end()) return status(kStatusFailed);
  Cursor& c = cit->second;
  Table* t = table_of(server, c);
  if (t == nullptr) return status(kStatusFailed);
  // The variants are offsets added to the base code. They come off in a fixed order, the locked
  // one first, and the rest is compared with the base codes; is_read_code must take them off the
  // same way.
  uint16_t code = r.code;
  const bool lock = code >= kGwReadLocked;
  if (lock) code -= kGwReadLocked;
  const bool indexed = code >= kGwReadIndexed;
  if (indexed) code -= kGwReadIndexed;
  const bool keep = code >= kGwReadKeep;
  if (keep) code -= kGwReadKeep;
  if (r.data_length() < 4) return status(kStatusParameter);
  const uint32_t sort = load_be32(r.data());
  if (sort >= t->keys.size() || t->keys[sort].empty()) return status(kStatusParameter);
  std::string key(reinterpret_cast<const char*>(r.data() + 4), r.data_length() - 4);
  // last_key is the key last asked for, not the key of the row found. A read-before without a key
  // uses it again; indexed reads neither use nor change it.
  if (!indexed && code == kGwReadBefore && key.empty()) key = c.last_key;
  if (!key.empty() && !indexed) c.last_key = key;
  const auto order = sorted_rows(*t, sort);
  const std::string probe = ordering_form(*t, sort, key);
  auto found = order.end();
  if (indexed && code == kGwReadKey) {
    uint64_t index = 0;
    if (!parse_hex12(r.data() + 4, r.data_length() - 4, &index)) return status(kStatusParameter);
    if (index < order.size()) found = order.begin() + static_cast<std::ptrdiff_t>(index);
  } else if (indexed && code == kGwReadAtOrAfter) {
    // The index query: the record index of the row with this key.
    auto it = std::find_if(order.begin(), order.end(), [&](const auto& e) { return compare_prefix(e.first, probe) == 0; });
    if (it == order.end()) return status(kStatusMissingKey);
    // For the third row the digits end in 2, and an indexed kGwReadKey read with them finds that
    // row again. Returning here leaves the locks and the cursor's position alone.
    Answer a;
    const std::string digits = hex12(static_cast<uint64_t>(it - order.begin()));
    a.data.assign(digits.begin(), digits.end());
    return a;
  } else {
    switch (code) {
      case kGwReadKey:
      case kGwReadExact:
        found = std::find_if(order.begin(), order.end(), [&](const auto& e) { return compare_prefix(e.first, probe) == 0; });
        if (found == order.end()) return status(kStatusMissingKey);
        break;
      case kGwReadNext:
        // c.at holds an ordering key, not an index, so the search works after rows have come or
        // gone: at B, with B deleted from A, B and C, next gives C and previous gives A. Without a
        // position, next starts at the first row and previous at the last.
        found = c.at ? std::upper_bound(order.begin(), order.end(), *c.at,
                                        [](const std::string& k, const auto& e) { return k < e.first; })
                     : order.begin();
        break;
      case kGwReadPrevious: {
        auto at = c.at ? std::lower_bound(order.begin(), order.end(), *c.at,
                                          [](const auto& e, const std::string& k) { return e.first < k; })
                       : order.end();
        if (at != order.begin()) found = at - 1;
        break;
      }
      case kGwReadAtOrAfter:
        found = std::find_if(order.begin(), order.end(), [&](const auto& e) { return compare_prefix(e.first, probe) >= 0; });
        break;
      case kGwReadAfter:
        found = std::find_if(order.begin(), order.end(), [&](const auto& e) { return compare_prefix(e.first, probe) > 0; });
        break;
      case kGwReadAtOrBefore:
      case kGwReadBefore: {
        const bool equal_ok = code == kGwReadAtOrBefore;
        // There is no break: the order is ascending, so the last row that qualifies is the
        // nearest. With A, B and D, probe C gives B in both cases, while probe B gives B when
        // equal_ok is set and A otherwise.
        for (auto it = order.begin(); it != order.end(); ++it) {
          const int cmp = compare_prefix(it->first, probe);
          if (cmp < 0 || (equal_ok && cmp == 0)) found = it;
        }
        break;
      }
      case kGwReadFirst:
        found = order.begin();
        break;
      case kGwReadLast:
        if (!order.empty()) found = order.end() - 1;
        break;
      default:
        return status(kStatusParameter);
    }
  }
  if (found == order.end()) return status(kStatusEndOfFile);
  const std::vector<std::string>& row = t->rows[found->second];
  const std::string key0 = server_key(*t, 0, row);
  // Only a locked read waits for another's lock, as a database's plain
  // SELECT does not.
  auto held = server.locks.find(lock_id(c, key0));
  // The holder is a session and a handle together, so another handle of the same session is
  // refused too. The refusal comes before any change to the cursor's hold or position.
  if (lock && held != server.locks.end() && held->second != std::make_pair(session.id, r.handle))
    return status(kStatusBusy);
  // A read that gets this far gives up the earlier hold, locked or not. This must come before the
  // new lock is stored: on a second locked read of the same row it would otherwise erase the lock
  // just taken.
  release_hold(server, c);
  if (lock) {
    c.held = key0;
    server.locks[lock_id(c, key0)] = {session.id, r.handle};
  }
  // A keep read leaves the position alone, so a later kGwReadNext goes on from where it was.
  if (!keep) {
    c.at = found->first;
    c.sort = sort;
  }
  Answer a;
  if (code == kGwReadExact) {
    a.data = pack_row({row[0]}, {t->columns[0]});
  } else {
    a.data = pack_row(row, t->columns);
  }
  return a;
}

// The row is unpacked in full, its key 0 taken and the stored row with that key looked for. A row
// locked by another cursor gives kStatusBusy before anything is changed, but the writer needs no
// lock of its own.
Answer write_row(Server& server, Session& session, const Request& r) {
  auto cit = session.cursors.find(r.handle);
  if (cit == session.cursors.end()) return status(kStatusFailed);
  Cursor& c = cit->second;
  Table* t = table_of(server, c);
  if (t == nullptr) return status(kStatusFailed);
  std::vector<std::string> row;
  if (!unpack_row(r.data(), r.data_length(), t->columns, &row)) return status(kStatusParameter);
  const std::string key0 = server_key(*t, 0, row);
  auto held = server.locks.find(lock_id(c, key0));
  if (held != server.locks.end() && held->second != std::make_pair(session.id, r.handle)) return status(kStatusBusy);
  auto same = std::find_if(t->rows.begin(), t->rows.end(), [&](const auto& x) { return server_key(*t, 0, x) == key0; });
  const bool insert = r.code == kGwInsert || r.code == kGwInsertMore;
  // A key already there on insert and a key not there on update get the same status. Update finds
  // its row by the new row's key 0, so it cannot move a row to another key.
  if (insert) {
    if (same != t->rows.end()) return status(kStatusMissingKey);
    t->rows.push_back(row);
  } else {
    if (same == t->rows.end()) return status(kStatusMissingKey);
    *same = row;
  }
  release_hold(server, c);
  return status(0);
}

// The data is the bare key 0, compared in full, so it must carry the blanks that fill its columns;
// a shorter key finds nothing.
Answer delete_row(Server& server, Session& session, const Request& r) {
  auto cit = session.cursors.find(r.handle);
  if (cit == session.cursors.end()) return status(kStatusFailed);
  Cursor& c = cit->second;
  Table* t = table_of(server, c);
  if (t == nullptr) return status(kStatusFailed);
  const std::string key0(reinterpret_cast<const char*>(r.data()), r.data_length());
  auto same = std::find_if(t->rows.begin(), t->rows.end(), [&](const auto& x) { return server_key(*t, 0, x) == key0; });
  if (same == t->rows.end()) return status(kStatusMissingKey);
  auto held = server.locks.find(lock_id(c, key0));
  if (held != server.locks.end() && held->second != std::make_pair(session.id, r.handle)) return status(kStatusBusy);
  t->rows.erase(same);
  release_hold(server, c);
  return status(0);
}

Answer end_locked_read(Server& server, Session& session, const Request& r) {
  auto cit = session.cursors.find(r.handle);
  if (cit != session.cursors.end()) release_hold(server, cit->second);
  return status(0);
}

Answer plain_ok(Server&, Session&, const Request&) { return status(0); }

Answer set_ctc(Server& server, Session&, const Request& r) {
  if (r.data_length() < 2) return status(kStatusParameter);
  server.ctc = load_be16(r.data());
  return status(0);
}

Answer get_ctc(Server& server, Session&, const Request&) {
  Answer a;
  a.data.resize(2);
  put_be16(a.data.data(), server.ctc);
  return a;
}

// ERASE and INITFILE: the name up to its NUL (a companion name follows).
Answer erase_or_clear(Server& server, Session&, const Request& r) {
  const std::string text(reinterpret_cast<const char*>(r.data()), r.data_length());
  const size_t nul = text.find('\0');
  const std::string name = text.substr(0, nul);
  // ERASE drops the companion text table the second name gives too.
  const std::string second = nul == std::string::npos ? std::string() : text.substr(nul + 1);
  if (r.code == kGwErase && !second.empty()) server.texts.erase(second);
  if (auto t = server.texts.find(name); t != server.texts.end()) {
    if (r.code == kGwErase) server.texts.erase(t);
    else t->second.rows.clear();
    return status(0);
  }
  auto it = server.tables.find(name);
  if (it == server.tables.end() || !it->second.exists) return status(kStatusNotFound);
  // Erasing removes the layout with the rows, so a later kGwCreate of that name finds nothing to
  // create. Clearing keeps columns and keys, and open cursors go on working.
  if (r.code == kGwErase) {
    server.tables.erase(it);
  } else {
    it->second.rows.clear();
  }
  return status(0);
}

// Each name follows its 16-bit length, and each length is checked before what it covers is read.
// For OLD and NEW1, a is 3, the second length is at 5, its name at 7, and n must be at least 11.
Answer rename_table(Server& server, Session&, const Request& r) {
  const uint8_t* p = r.data();
  const size_t n = r.data_length();
  if (n < 2) return status(kStatusParameter);
  const size_t a = load_be16(p);
  if (n < 2 + a + 2) return status(kStatusParameter);
  const size_t b = load_be16(p + 2 + a);
  if (n < 4 + a + b || b > kGwRenameNameMax) return status(kStatusParameter);
  const std::string from(reinterpret_cast<const char*>(p + 2), a);
  const std::string to(reinterpret_cast<const char*>(p + 4 + a), b);
  if (server.tables.count(to) || server.texts.count(to)) return status(kStatusNotFound);
  if (auto t = server.texts.find(from); t != server.texts.end()) {
    TextTable moved = std::move(t->second);
    server.texts.erase(t);
    server.texts[to] = std::move(moved);
    return status(0);
  }
  auto it = server.tables.find(from);
  if (it == server.tables.end()) return status(kStatusNotFound);
  Table t = std::move(it->second);
  server.tables.erase(it);
  server.tables[to] = std::move(t);
  return status(0);
}

Answer logout(Server&, Session&, const Request&) {
  Answer a;
  a.none = true;
  return a;
}

Answer text_chunk_end(Server&, Session&, const Request&) { return status(0); }

using Handler = Answer (*)(Server&, Session&, const Request&);
struct Entry {
  uint16_t code;
  Handler handler;
};

// Every code but the reads, whose codes carry their variants.
constexpr Entry kHandlers[] = {
    {kGwOpen, open_table},           {kGwCreate, open_table},         {kGwOpenDescribed, open_table},
    {kGwClose, close_table},         {kGwInsert, write_row},          {kGwInsertMore, write_row},
    {kGwUpdate, write_row},          {kGwUpdateMore, write_row},      {kGwDelete, delete_row},
    {kGwUnlockTable, plain_ok},      {kGwEndLockedRead, end_locked_read}, {kGwSetCtc, set_ctc},
    {kGwGetCtc, get_ctc},            {kGwErase, erase_or_clear},      {kGwLockTable, plain_ok},
    {kGwLogout, logout},             {kGwClear, erase_or_clear},      {kGwRename, rename_table},
    {kGwTextChunkRead, text_chunk_end}, {kGwTextChunkWrite, plain_ok}, {kGwTextChunkWriteMore, plain_ok},
};

bool is_read_code(uint16_t code) {
  if (code >= kGwReadLocked) code -= kGwReadLocked;
  if (code >= kGwReadIndexed) code -= kGwReadIndexed;
  if (code >= kGwReadKeep) code -= kGwReadKeep;
  return (code >= kGwReadKey && code <= kGwReadLast) || code == kGwReadExact;
}

}  // namespace

// Tries the text paths first: a text open, then requests on a text cursor, apart from close, which
// goes on to close_table. The reads come next and kHandlers last. The three header words need six
// bytes; take_messages delivers at least kGwMinimumSend.
Answer answer_table_request(Server& server, Session& session, const std::vector<uint8_t>& request) {
  Request r{request, load_be16(request.data()), load_be16(request.data() + 2), load_be16(request.data() + 4)};
  if (r.length > request.size()) r.length = static_cast<uint16_t>(request.size());
  if (r.code == kGwOpenText) return open_text_table(server, session, request);
  if (auto c = session.cursors.find(r.handle); c != session.cursors.end() && c->second.text && r.code != kGwClose)
    return answer_text_request(server, c->second, request);
  if (is_read_code(r.code) && r.code != kGwOpenText && r.code != kGwTextChunkRead) return read_row(server, session, r);
  for (const Entry& e : kHandlers)
    if (e.code == r.code) return e.handler(server, session, r);
  return status(kStatusParameter);
}

// release_hold needs the cursor's table and held key, so the locks go before the cursors.
void end_table_session(Server& server, Session& session) {
  for (auto& [handle, c] : session.cursors) release_hold(server, c);
  session.cursors.clear();
}

// Trailing blanks are replaced by kGwColumnEnd. In a column of 5, AB goes out as A, B and the end
// byte, ABCDE as five bytes with no end byte, and an all-blank one as the end byte alone.
std::vector<uint8_t> pack_row(const std::vector<std::string>& columns, const std::vector<Column>& layout) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < columns.size() && i < layout.size(); ++i) {
    std::string text = columns[i];
    text.resize(layout[i].width, ' ');
    size_t used = text.find_last_not_of(' ');
    used = used == std::string::npos ? 0 : used + 1;
    out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(used));
    if (used < layout[i].width) out.push_back(kGwColumnEnd);
  }
  return out;
}

// A column ends at its end byte or at full width, whichever is first; the byte after a full column
// belongs to the next. Padding restores the blanks pack_row dropped. Bytes behind the last column
// are ignored.
bool unpack_row(const uint8_t* data, size_t length, const std::vector<Column>& layout, std::vector<std::string>* out) {
  out->clear();
  size_t at = 0;
  for (const Column& col : layout) {
    std::string text;
    bool ended = false;
    while (text.size() < col.width && at < length) {
      const uint8_t b = data[at++];
      if (b == kGwColumnEnd) {
        ended = true;
        break;
      }
      text.push_back(static_cast<char>(b));
    }
    if (!ended && text.size() < col.width) return false;  // the row stops inside this column
    text.resize(col.width, ' ');
    out->push_back(std::move(text));
  }
  return true;
}

// Turns the whole text left by 3 bits as one ring, the last byte taking its low bits from the
// first, then inverts it. A alone is 0x41: 0x08 from itself and 0x02 from its neighbour, again
// itself, make 0x0A, inverted 0xF5.
std::string scramble_password(const std::string& plain) {
  const size_t n = plain.size();
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    const uint8_t here = static_cast<uint8_t>(plain[i]);
    const uint8_t next = static_cast<uint8_t>(plain[(i + 1) % n]);
    out[i] = static_cast<char>(~static_cast<uint8_t>((here << 3) | (next >> 5)));
  }
  return out;
}

// Runs the ring back: 0xF5 inverts to 0x0A, whose upper five bits give 0x01 and whose lower three
// give 0x40, so 0x41. Adding n before subtracting 1 keeps the index from wrapping when i is 0, and
// an empty text never reaches the modulo.
std::string unscramble_password(const std::string& wire) {
  const size_t n = wire.size();
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    const uint8_t here = static_cast<uint8_t>(~static_cast<uint8_t>(wire[i]));
    const uint8_t before = static_cast<uint8_t>(~static_cast<uint8_t>(wire[(i + n - 1) % n]));
    out[i] = static_cast<char>((here >> 3) | (before << 5));
  }
  return out;
}

}  // namespace gateway_peer
