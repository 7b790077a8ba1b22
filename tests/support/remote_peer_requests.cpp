// The test peer's request handlers, one table slot per request code. Each
// handler reads the fields and items of the fixed request layout (see
// remote_peer.h) and answers with a data reply, an error reply or nothing.
#include "support/remote_peer_requests.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "channels/native_header.h"
#include "engine/big_endian.h"

namespace remote_peer {

namespace {

using namespace remote;
constexpr size_t kNativeHeader = 26;
constexpr size_t kServerInfoBytes = 32;
constexpr size_t kFileIdBytes = 40;
constexpr uint16_t kDefaultBlock = 512;
// A line read from a TEXT file reaches the program with each CR and LF of
// its terminator turned into the field separator, as a local read gives it.
constexpr uint8_t kFieldSeparator = 0x8A;

struct Request {
  explicit Request(const std::vector<uint8_t>& message) : m(message) {}
  const std::vector<uint8_t>& m;
  uint16_t sequence = 0;
  uint16_t code = 0;
  uint16_t channel = 0;
  uint32_t count = 0;
  uint8_t key_length = 0;
  uint32_t record_count = 0;
  uint32_t record_length = 0;
  uint8_t mode = 0;
  uint8_t flags = 0;
  uint64_t position = 0;
  uint32_t value = 0;
  uint16_t siz = 0;
  std::string items[5];
  size_t link_block_at = 0;  // OPEN with a link block: where it starts
  size_t items_end = kFixedPart;
  bool ok = true;
};

std::string text_of(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }
std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

Answer data(std::vector<uint8_t> body = {}) {
  Answer a;
  a.body = std::move(body);
  return a;
}
Answer error(uint32_t number) {
  Answer a;
  a.kind = Answer::kError;
  a.number = number;
  return a;
}
// A change the disk refused: nothing is acknowledged that is not in the file.
Answer disk_failure() { return error(errno == ENOSPC ? kPeerDiskSpace : kPeerOsFailure); }
Answer kept(bool written) { return written ? data() : disk_failure(); }
Answer u32_answer(uint32_t v) {
  std::vector<uint8_t> b(4);
  put_be32(b.data(), v);
  return data(std::move(b));
}

Request parse(const std::vector<uint8_t>& m) {
  Request r(m);
  if (m.size() < kFixedPart) {
    r.ok = false;
    return r;
  }
  const uint8_t* p = m.data();
  r.sequence = load_be16(p + 4);
  r.code = load_be16(p + 6);
  r.channel = load_be16(p + 8);
  r.count = load_be32(p + 10);
  r.key_length = p[14];
  r.record_count = load_be32(p + 15);
  r.record_length = load_be32(p + 19);
  r.mode = p[23];
  r.flags = p[24];
  r.position = load_be48(p + 25);
  r.value = load_be32(p + 31);
  r.siz = load_be16(p + 31);
  size_t at = (r.code == kReqLoadFormat || r.code == kReqLoadLink) ? kDictPathAt : kFixedPart;
  if ((r.code == 7 || r.code == 43) && (r.flags & kOpenLinkBlock)) {
    if (m.size() < at + 3) {
      r.ok = false;
      return r;
    }
    r.link_block_at = at;
    at += 3 + load_be24(p + at);
  }
  const bool search = (r.code == 7 || r.code == 43) && (r.flags & kOpenDeviceSearch);
  // Field 39 counts a data item only where one follows; elsewhere it holds
  // a value of its own (a task number, journal state bits, a length to read).
  const bool has_data = r.code == 19 || r.code == 20 || r.code == kReqWriteBlock || r.code == 42 ||
                        r.code == 55 || r.code == 69;
  const size_t lengths[5] = {search ? 0u : p[35], p[36], p[37], p[38], has_data ? load_be32(p + 39) : 0u};
  size_t first = 0;
  if (search) {
    // Item 1 is a run of {device, length, path}; byte 35 counts them.
    const size_t from = at;
    for (uint8_t i = 0; i < p[35]; ++i) {
      if (at + 2 > m.size() || at + 2 + p[at + 1] > m.size()) {
        r.ok = false;
        return r;
      }
      at += 2 + p[at + 1];
    }
    r.items[0].assign(reinterpret_cast<const char*>(p + from), at - from);
    first = 1;
  }
  for (size_t i = first; i < 5; ++i) {
    if (at > m.size() || lengths[i] > m.size() - at) {
      r.ok = false;
      return r;
    }
    r.items[i].assign(reinterpret_cast<const char*>(p + at), lengths[i]);
    at += lengths[i];
  }
  r.items_end = at;
  return r;
}

struct Ctx {
  ServerState& server;
  Session& session;
};

ChannelState* channel_of(Ctx& c, const Request& r) {
  auto it = c.session.channels.find(r.channel);
  return it == c.session.channels.end() || it->second.file == nullptr ? nullptr : &it->second;
}

std::string hold_id(const ChannelState& ch, const std::string& record) { return ch.path + '\0' + record; }

// 0 when the record is free for this channel, else the error to answer.
bool held_by_other(Ctx& c, const Request& r, const ChannelState& ch, const std::string& record) {
  auto it = c.server.holds.find(hold_id(ch, record));
  return it != c.server.holds.end() && it->second != std::make_pair(c.session.id, r.channel);
}

void drop_hold(Ctx& c, ChannelState& ch) {
  if (ch.held) c.server.holds.erase(hold_id(ch, *ch.held));
  ch.held.reset();
}

void release_task_number(ServerState& server, Session& session) {
  if (!session.task_number) return;
  auto it = server.task_numbers.find(*session.task_number);
  if (it != server.task_numbers.end() && it->second == session.id) server.task_numbers.erase(it);
  session.task_number.reset();
}

std::string index_id(uint64_t i) { return "#" + std::to_string(i); }

std::vector<uint8_t> padded(std::vector<uint8_t> rec, uint32_t length) {
  if (length != 0 && rec.size() < length) rec.resize(length, 0);
  return rec;
}

// The sorts of an MSORT file read from the creation request.
bool parse_sorts(const Request& r, std::vector<SortDescription>* out) {
  size_t at = r.items_end;
  for (uint32_t s = 0; s < r.count; ++s) {
    if (r.m.size() < at + 14) return false;
    const uint8_t* d = r.m.data() + at;
    const uint16_t parts = load_be16(d + 2);
    const uint16_t name_length = std::min<uint16_t>(load_be16(d + 10), 20);
    if (parts > kMaxSortParts) return false;
    const size_t need = 32 + parts * 8u;
    if (r.m.size() < at + need) return false;
    SortDescription sd;
    sd.name.assign(reinterpret_cast<const char*>(d + 12), name_length);
    sd.duplicates = s != 0;
    for (uint16_t i = 0; i < parts; ++i) {
      const uint8_t* q = d + 32 + i * 8;
      SortPart part;
      part.offset = load_be16(q);
      part.length = load_be16(q + 2);
      part.field = load_be16(q + 4);
      part.descending = load_be16(q + 6) != 0;
      sd.parts.push_back(part);
    }
    out->push_back(std::move(sd));
    at += std::min(kSortDescriptionSize, r.m.size() - at);
  }
  return true;
}

Answer create_file(Ctx& c, const Request& r, uint8_t type) {
  StoredFile f;
  f.type = type;
  f.capacity = r.record_count;
  switch (r.code) {
    case 0:  // DIRECT: key and record; SORT when there is no record length
      f.key_length = r.key_length;
      f.record_length = r.record_length;
      break;
    case 3:
      f.key_length = r.key_length;
      break;
    case 6:
      f.capacity = 0;
      break;
    default:
      f.record_length = r.record_length;
  }
  if (type == kFileMsort || type == kFileKisam) {
    if (!parse_sorts(r, &f.sorts) || f.sorts.empty()) return error(kPeerParameter);
    f.key_length = static_cast<uint8_t>(msort_key(f, {}, 0).size());
  }
  if (type == kFileProgram) f.capacity = 1;
  if (r.items[0].empty()) return error(kPeerParameter);
  return c.server.store.create(r.items[0], std::move(f)) ? data() : error(kPeerNotFound);
}

// ADDSORT: the descriptions count their record offsets from 1.
Answer add_sort(Ctx& c, const Request& r) {
  StoredFile* f = r.items[0].empty() ? nullptr : c.server.store.load(r.items[0]);
  if (f == nullptr) return error(kPeerNotFound);
  if (f->type != kFileMsort && f->type != kFileKisam) return error(kPeerParameter);
  std::vector<SortDescription> added;
  if (!parse_sorts(r, &added) || added.empty()) return error(kPeerParameter);
  for (SortDescription& sd : added) {
    for (SortPart& p : sd.parts) {
      if (p.offset == 0) return error(kPeerParameter);
      --p.offset;
    }
    sd.duplicates = true;
    f->sorts.push_back(std::move(sd));
  }
  return kept(c.server.store.keep_all(*f));
}

Answer remove_sort(Ctx& c, const Request& r) {
  StoredFile* f = r.items[0].empty() ? nullptr : c.server.store.load(r.items[0]);
  if (f == nullptr) return error(kPeerNotFound);
  for (size_t s = 1; s < f->sorts.size(); ++s) {
    if (f->sorts[s].name != r.items[3]) continue;
    f->sorts.erase(f->sorts.begin() + static_cast<std::ptrdiff_t>(s));
    return kept(c.server.store.keep_all(*f));
  }
  return error(kPeerNotFound);
}

Answer create_direct(Ctx& c, const Request& r) { return create_file(c, r, kFileSortDirect); }
Answer create_indexed(Ctx& c, const Request& r) { return create_file(c, r, kFileIndexed); }
Answer create_serial(Ctx& c, const Request& r) { return create_file(c, r, kFileSerial); }
Answer create_sort(Ctx& c, const Request& r) { return create_file(c, r, kFileSortDirect); }
Answer create_msort(Ctx& c, const Request& r) { return create_file(c, r, kFileMsort); }
Answer create_kisam(Ctx& c, const Request& r) { return create_file(c, r, kFileKisam); }
Answer create_text(Ctx& c, const Request& r) { return create_file(c, r, kFileText); }
Answer create_program(Ctx& c, const Request& r) { return create_file(c, r, kFileProgram); }

void append_fin_record(const StoredFile& f, std::vector<uint8_t>& out) {
  std::vector<uint8_t> fin(44, 0);
  fin[0] = 1;
  fin[1] = 'S';
  fin[2] = static_cast<uint8_t>(f.sorts.size());
  fin[4] = 'N';
  fin[5] = 'N';
  fin[6] = 'Y';
  put_be16(fin.data() + 12, kDefaultBlock);
  for (size_t s = 0; s < f.sorts.size(); ++s) {
    const SortDescription& sd = f.sorts[s];
    std::vector<uint8_t> key(39, 0);
    uint32_t length = 0;
    for (const SortPart& p : sd.parts) length += p.length;
    key[0] = static_cast<uint8_t>(length);
    key[1] = static_cast<uint8_t>(sd.parts.size());
    std::memset(key.data() + 3, ' ', 20);
    std::memcpy(key.data() + 3, sd.name.data(), std::min<size_t>(sd.name.size(), 20));
    key[23] = s == 0 ? 'N' : 'Y';
    key[24] = sd.duplicates ? 'Y' : 'N';
    for (const SortPart& p : sd.parts) {
      uint8_t part[8] = {};
      part[0] = static_cast<uint8_t>(p.field);
      put_be16(part + 1, static_cast<uint16_t>(p.offset + 1));
      part[3] = static_cast<uint8_t>(p.length);
      part[4] = p.descending ? 'D' : 'A';
      key.insert(key.end(), part, part + 8);
    }
    fin.insert(fin.end(), key.begin(), key.end());
  }
  out.insert(out.end(), fin.begin(), fin.end());
}

std::vector<uint8_t> geometry(const StoredFile& f) {
  std::vector<uint8_t> g(14, 0);
  g[0] = f.type;
  uint32_t capacity = f.capacity;
  uint16_t record_length = static_cast<uint16_t>(f.record_length);
  uint16_t block = kDefaultBlock;
  uint32_t blocks = 0;
  if (f.type == kFileProgram && f.bytes.size() >= kNativeHeader) {
    const NativeFileHeader h = decode_native_header(f.bytes.data());
    capacity = h.record_capacity;
    record_length = h.record_length;
    block = h.block_size;
    blocks = h.data_blocks;
  } else if (f.type == kFileText) {
    blocks = static_cast<uint32_t>(f.bytes.size() / kDefaultBlock + 1);
  } else {
    blocks = static_cast<uint32_t>(std::max(f.keyed.size(), f.indexed.size()));
  }
  put_be32(g.data() + 1, capacity);
  g[5] = f.key_length;
  put_be16(g.data() + 6, record_length);
  put_be16(g.data() + 8, block);
  put_be32(g.data() + 10, blocks);
  if (f.type == kFileMsort || f.type == kFileKisam) append_fin_record(f, g);
  return g;
}

Answer open_file(Ctx& c, const Request& r) {
  std::string path = r.items[0];
  std::vector<uint8_t> prefix;
  if (r.flags & kOpenDeviceSearch) {
    // The first entry whose file exists answers, its device and path first.
    path.clear();
    const std::string& run = r.items[0];
    for (size_t at = 0; at + 2 <= run.size();) {
      const uint8_t n = static_cast<uint8_t>(run[at + 1]);
      const std::string candidate = run.substr(at + 2, n);
      if (c.server.store.exists(candidate)) {
        path = candidate;
        prefix.push_back(static_cast<uint8_t>(run[at]));
        prefix.push_back(n);
        prefix.insert(prefix.end(), candidate.begin(), candidate.end());
        break;
      }
      at += 2 + n;
    }
  }
  StoredFile* f = path.empty() ? nullptr : c.server.store.load(path);
  if (f == nullptr) return error(kPeerNotFound);
  ChannelState& ch = c.session.channels[r.channel];
  // The second file of a DLINK channel (its sort file, or text file) is
  // the server's to keep in step: the channel stays on its data file.
  if ((r.flags & (kOpenLinkIndex | kOpenLinkSorts)) && ch.file != nullptr) {
    ch.second_path = path;
    std::vector<uint8_t> body = prefix;
    const std::vector<uint8_t> g = geometry(*f);
    body.insert(body.end(), g.begin(), g.end());
    return data(std::move(body));
  }
  drop_hold(c, ch);
  if (ch.file != nullptr) --ch.file->users;
  ch = ChannelState{};
  ch.path = path;
  ch.file = f;
  ++f->users;
  std::vector<uint8_t> body = prefix;
  const std::vector<uint8_t> g = geometry(*f);
  body.insert(body.end(), g.begin(), g.end());
  return data(std::move(body));
}

Answer close_channel(Ctx& c, const Request& r) {
  auto it = c.session.channels.find(r.channel);
  if (it == c.session.channels.end()) return data();
  drop_hold(c, it->second);
  if (it->second.file != nullptr) {
    if (it->second.file->locked_by == c.session.id) it->second.file->locked_by = 0;
    if (--it->second.file->users <= 0) c.server.store.flush(it->second.path);
  }
  c.session.channels.erase(it);
  return data();
}

// Keyed files: the ordered keys of the channel's sort (MSORT: the sort key,
// then the primary key, so that duplicates keep an order).
std::vector<std::pair<std::string, std::string>> sort_order(const StoredFile& f, size_t sort) {
  std::vector<std::pair<std::string, std::string>> order;
  for (const auto& [key, rec] : f.keyed) {
    if (f.type == kFileMsort || f.type == kFileKisam) {
      const std::vector<uint8_t> k = msort_key(f, rec, sort);
      order.emplace_back(text_of(k) + std::string(1, '\0') + key, key);
    } else {
      order.emplace_back(key, key);
    }
  }
  if (sort != 0) std::sort(order.begin(), order.end());
  return order;
}

bool keyed_type(const StoredFile& f) {
  return f.type == kFileSortDirect || f.type == kFileMsort || f.type == kFileKisam;
}

void select_sort(ChannelState& ch, const Request& r) {
  if (!(r.flags & kIoSrt)) return;
  const std::string& name = r.items[3];
  for (size_t s = 0; s < ch.file->sorts.size(); ++s) {
    if (ch.file->sorts[s].name == name && ch.sort != s) {
      ch.sort = s;
      ch.cursor.reset();
    }
  }
}

// The record a keyed read lands on: the primary key, or an error.
// SORT and DIRECT files step through their own key map, so that reading
// in sequence stays a tree step per record however large the file grows.
Answer find_plain_keyed(ChannelState& ch, const Request& r, bool backward, bool find, std::string* primary) {
  const auto& keys = ch.file->keyed;
  auto it = keys.end();
  if (r.flags & kIoKey) {
    it = keys.find(r.items[2]);
    if (it == keys.end()) {
      if (!find) ch.cursor = r.items[2];
      return error(kPeerMissingKey);
    }
  } else if (r.flags & kIoInd) {
    if (r.position >= keys.size()) return error(kPeerEndOfFile);
    it = std::next(keys.begin(), static_cast<std::ptrdiff_t>(r.position));
  } else if (backward) {
    // A channel that has not been placed yet stands before the first key:
    // there is nothing behind it.
    if (!ch.cursor) return error(kPeerEndOfFile);
    auto at = keys.lower_bound(*ch.cursor);
    if (at == keys.begin()) return error(kPeerEndOfFile);
    it = std::prev(at);
  } else {
    it = ch.cursor ? keys.upper_bound(*ch.cursor) : keys.begin();
    if (it == keys.end()) return error(kPeerEndOfFile);
  }
  ch.cursor = it->first;
  *primary = it->first;
  return data();
}

Answer find_keyed(ChannelState& ch, const Request& r, bool backward, bool find, std::string* primary) {
  const StoredFile& f = *ch.file;
  if (f.type == kFileSortDirect) return find_plain_keyed(ch, r, backward, find, primary);
  const auto order = sort_order(f, ch.sort);
  const bool by_sort = ch.sort != 0;
  auto key_of = [&](const std::pair<std::string, std::string>& e) { return e.first; };
  if (r.flags & kIoKey) {
    // The key as the program gave it; the sort keeps descending parts
    // inverted (msort_key).
    std::string want = r.items[2];
    if (ch.sort < f.sorts.size()) {
      size_t at = 0;
      for (const SortPart& part : f.sorts[ch.sort].parts)
        for (uint32_t i = 0; i < part.length && at < want.size(); ++i, ++at)
          if (part.descending) want[at] = static_cast<char>(~static_cast<uint8_t>(want[at]));
    }
    auto it = std::find_if(order.begin(), order.end(), [&](const auto& e) {
      // An entry is the sort key, a NUL and the primary key.
      return e.first.size() > want.size() && e.first.compare(0, want.size(), want) == 0 &&
             (by_sort || e.first[want.size()] == '\0');
    });
    if (it == order.end()) {
      if (!find) ch.cursor = want;
      return error(kPeerMissingKey);
    }
    ch.cursor = key_of(*it);
    *primary = it->second;
    return data();
  }
  if (r.flags & kIoInd) {
    if (r.position >= order.size()) return error(kPeerEndOfFile);
    const auto& e = order[static_cast<size_t>(r.position)];
    ch.cursor = key_of(e);
    *primary = e.second;
    return data();
  }
  auto it = order.begin();
  if (backward) {
    auto at = ch.cursor ? std::lower_bound(order.begin(), order.end(), *ch.cursor,
                                           [](const auto& e, const std::string& k) { return e.first < k; })
                        : order.end();
    if (at == order.begin()) return error(kPeerEndOfFile);
    it = at - 1;
  } else if (ch.cursor) {
    it = std::upper_bound(order.begin(), order.end(), *ch.cursor,
                          [](const std::string& k, const auto& e) { return k < e.first; });
  }
  if (it == order.end()) return error(kPeerEndOfFile);
  ch.cursor = key_of(*it);
  *primary = it->second;
  return data();
}

// A DIRECT file's records have numbers in the order they were written (a
// freed number is taken again first); IND= names one of them. Key-only
// SORT files have no records of their own: IND= counts their keys.
bool numbered(const StoredFile& f) { return f.type == kFileSortDirect && f.record_length != 0; }

const std::string* key_of_record(const StoredFile& f, uint64_t number) {
  for (const auto& [key, n] : f.record_of)
    if (n == number) return &key;
  return nullptr;
}

Answer read_record(Ctx& c, const Request& r) {
  ChannelState* ch = channel_of(c, r);
  if (ch == nullptr) return error(kPeerUsage);
  StoredFile& f = *ch->file;
  const bool backward = r.code == 11 || r.code == 12 || r.code == 15 || r.code == 16;
  const bool extract = r.code >= 15 && r.code <= 18;
  const bool find = r.code == 9 || r.code == 10;
  // A record the channel holds is read again by a request without KEY= or
  // IND=, whatever its direction, and the channel's place stays where the
  // EXTRACT left it.
  const std::optional<std::string> held = (r.flags & (kIoKey | kIoInd)) ? std::nullopt : ch->held;
  const uint64_t held_index = ch->held_index;
  drop_hold(c, *ch);
  if (f.type == kFileText) {
    const uint64_t at = r.position;
    if (at >= f.bytes.size()) return error(kPeerEndOfFile);
    size_t n = r.siz;
    if (n == 0) {
      const auto lf = std::find(f.bytes.begin() + static_cast<std::ptrdiff_t>(at), f.bytes.end(), '\n');
      n = static_cast<size_t>(lf - f.bytes.begin()) - static_cast<size_t>(at) + (lf == f.bytes.end() ? 0 : 1);
    }
    n = std::min<size_t>(n, f.bytes.size() - static_cast<size_t>(at));
    ch->text_position = at + n;
    const auto from = f.bytes.begin() + static_cast<std::ptrdiff_t>(at);
    std::vector<uint8_t> line(from, from + static_cast<std::ptrdiff_t>(n));
    const bool record = r.code % 2 == 0;  // the RECORD forms read the bytes as they stand
    if (!record)
      for (uint8_t& b : line)
        if (b == '\r' || b == '\n') b = kFieldSeparator;
    return data(line);
  }
  if (f.type == kFileProgram) return data(f.bytes);
  std::string record_id;
  uint64_t number = 0;
  std::vector<uint8_t> body;
  // A record held elsewhere leaves the channel where it was.
  const std::optional<std::string> cursor = ch->cursor;
  const uint64_t next_index = ch->next_index;
  if (keyed_type(f)) {
    select_sort(*ch, r);
    std::string primary;
    if (held && f.keyed.count(*held)) {
      primary = *held;
    } else if ((r.flags & kIoInd) && numbered(f)) {
      number = r.position;
      ch->by_index = number;
      if (f.capacity != 0 ? number >= f.capacity : number >= f.next_record) return error(kPeerEndOfFile);
      const std::string* key = key_of_record(f, number);
      if (key != nullptr) primary = *key;
    } else {
      ch->by_index.reset();
      Answer a = find_keyed(*ch, r, backward, find, &primary);
      if (a.kind != Answer::kData) return a;
    }
    if (primary.empty() && !f.keyed.count(primary)) {
      // A record number no key uses: the bytes a local read finds there.
      record_id = index_id(number);
      body.assign(f.record_length, 0);
    } else {
      record_id = primary;
      auto n = f.record_of.find(primary);
      if (n != f.record_of.end()) number = n->second;
      const std::vector<uint8_t>& rec = f.keyed[primary];
      body = f.record_length == 0 && f.type == kFileSortDirect ? bytes_of(primary) : padded(rec, f.record_length);
    }
  } else {
    // The channel's own place, as the peer keeps it, names the next record
    // of a read in sequence: a record read again while it was held leaves
    // the place where it was, whatever the client counted.
    uint64_t i = held                                               ? held_index
                 : (r.flags & kIoInd) || (f.type == kFileIndexed && backward) ? r.position
                                                                    : ch->next_index;
    if (backward && !held) {
      if (i == 0) return error(kPeerEndOfFile);
      --i;
    }
    if (f.type == kFileSerial ? f.indexed.count(i) == 0 : (f.capacity != 0 && i >= f.capacity))
      return error(kPeerEndOfFile);
    auto it = f.indexed.find(i);
    body = padded(it == f.indexed.end() ? std::vector<uint8_t>{} : it->second, f.record_length);
    record_id = index_id(i);
    number = i;
    ch->next_index = i + 1;
  }
  if (held_by_other(c, r, *ch, record_id)) {
    ch->cursor = cursor;
    ch->next_index = next_index;
    return error(kPeerBusy);
  }
  if (extract || (r.flags & kIoLock)) {
    ch->held = record_id;
    ch->held_index = number;
    c.server.holds[hold_id(*ch, record_id)] = {c.session.id, r.channel};
  }
  return data(std::move(body));
}

Answer write_record(Ctx& c, const Request& r) {
  ChannelState* ch = channel_of(c, r);
  if (ch == nullptr) return error(kPeerUsage);
  StoredFile& f = *ch->file;
  const std::vector<uint8_t> rec(r.items[4].begin(), r.items[4].end());
  if (f.type == kFileText || f.type == kFileProgram) {
    uint64_t at = (r.flags & kIoInd) ? r.position : ch->text_position;
    if (r.flags & kIoAppend) at = f.bytes.size();
    if (f.bytes.size() < at + rec.size()) f.bytes.resize(static_cast<size_t>(at + rec.size()), 0);
    std::copy(rec.begin(), rec.end(), f.bytes.begin() + static_cast<std::ptrdiff_t>(at));
    ch->text_position = at + rec.size();
    drop_hold(c, *ch);
    return kept(c.server.store.keep_bytes(f, static_cast<size_t>(at)));
  }
  std::vector<uint8_t> stored = rec;
  if (f.record_length != 0 && stored.size() > f.record_length) stored.resize(f.record_length);
  // A write without KEY= or IND= on a channel that holds its record
  // rewrites that record.
  const bool on_held = ch->held && !(r.flags & (kIoKey | kIoInd));
  bool written = true;
  if (keyed_type(f)) {
    std::string key = r.items[2];
    if (f.type != kFileSortDirect) key = text_of(msort_key(f, rec, 0));
    if (key.empty() && on_held) key = *ch->held;
    if (key.empty()) return error(kPeerMissingKey);
    if (held_by_other(c, r, *ch, key)) return error(kPeerBusy);
    const bool known = f.keyed.count(key) != 0;
    if ((r.flags & kIoDom) && known) return error(kPeerMissingKey);
    if (f.type == kFileSortDirect) ch->cursor = key;
    ch->by_index.reset();
    if (!known && f.capacity != 0 && f.keyed.size() >= f.capacity) return error(kPeerEndOfFile);
    const std::optional<std::vector<uint8_t>> before = known ? std::optional(f.keyed[key]) : std::nullopt;
    put_keyed(f, key, std::move(stored));
    written = c.server.store.keep_key(f, key);
    if (!written) {
      if (before) f.keyed[key] = *before;
      else erase_keyed(f, key);
    }
    if (f.type != kFileSortDirect) ch->cursor = text_of(msort_key(f, f.keyed[key], ch->sort)) + std::string(1, '\0') + key;
  } else {
    uint64_t i = f.type == kFileSerial ? f.indexed.size()
                 : (r.flags & kIoInd)  ? r.position
                 : on_held             ? ch->held_index
                                       : ch->next_index;
    if (f.type == kFileIndexed && f.capacity != 0 && i >= f.capacity) return error(kPeerEndOfFile);
    if (held_by_other(c, r, *ch, index_id(i))) return error(kPeerBusy);
    auto it = f.indexed.find(i);
    const std::optional<std::vector<uint8_t>> before = it == f.indexed.end() ? std::nullopt : std::optional(it->second);
    f.indexed[i] = std::move(stored);
    written = c.server.store.keep_index(f, i);
    if (!written) {
      if (before) f.indexed[i] = *before;
      else f.indexed.erase(i);
    }
    ch->next_index = i + 1;
  }
  drop_hold(c, *ch);
  return kept(written);
}

Answer key_of_position(Ctx& c, const Request& r) {
  ChannelState* ch = channel_of(c, r);
  if (ch == nullptr) return error(kPeerUsage);
  if (!keyed_type(*ch->file)) return error(kPeerUsage);
  select_sort(*ch, r);
  const auto order = sort_order(*ch->file, ch->sort);
  if (order.empty()) return error(kPeerEndOfFile);
  const std::pair<std::string, std::string>* e = nullptr;
  // KEY( and PKY( of a channel that holds its record give that record's
  // key, as they do on a local channel.
  if ((r.code == 22 || r.code == 23) && ch->held && ch->file->keyed.count(*ch->held)) {
    auto held = std::find_if(order.begin(), order.end(), [&](const auto& x) { return x.second == *ch->held; });
    if (held != order.end()) e = &*held;
  }
  auto after = ch->cursor ? std::upper_bound(order.begin(), order.end(), *ch->cursor,
                                             [](const std::string& k, const auto& x) { return k < x.first; })
                          : order.begin();
  switch (e != nullptr ? 0 : r.code) {
    case 0: break;
    case 21: e = &order.front(); break;
    case 24: e = &order.back(); break;
    case 23:
      if (after != order.end()) e = &*after;
      break;
    default: {  // 22 PKY(: the key before the current one
      auto at = ch->cursor ? std::lower_bound(order.begin(), order.end(), *ch->cursor,
                                              [](const auto& x, const std::string& k) { return x.first < k; })
                           : order.begin();
      if (at != order.begin()) e = &*(at - 1);
    }
  }
  if (e == nullptr) return error(kPeerEndOfFile);
  std::string key = e->first;
  if (ch->file->type != kFileSortDirect) key = key.substr(0, key.find('\0'));
  return data(bytes_of(key));
}

// IND(: the client takes 1 off the answer where the channel has no key or
// was placed by IND=, so the answer is one above what a local channel
// gives there. A local channel gives the record it holds, else the record
// after its place (INDEXED, SERIAL), the record of the next key (DIRECT)
// or, placed by IND=, the record after the one named.
Answer record_index(Ctx& c, const Request& r) {
  ChannelState* ch = channel_of(c, r);
  if (ch == nullptr) return error(kPeerUsage);
  const StoredFile& f = *ch->file;
  uint64_t index = ch->next_index + 1;
  if (ch->held && !keyed_type(f)) {
    index = ch->held_index + 1;
  } else if (numbered(f) && ch->by_index) {
    index = ch->held ? ch->held_index + 1 : *ch->by_index + 2;
  } else if (numbered(f)) {
    std::string key;
    if (ch->held && f.record_of.count(*ch->held)) {
      key = *ch->held;
    } else {
      auto next = ch->cursor ? f.keyed.upper_bound(*ch->cursor) : f.keyed.begin();
      if (next == f.keyed.end()) return error(kPeerEndOfFile);
      key = next->first;
    }
    index = f.record_of.at(key);
  } else if (keyed_type(f) && ch->cursor) {
    const auto order = sort_order(f, ch->sort);
    index = static_cast<uint64_t>(std::upper_bound(order.begin(), order.end(), *ch->cursor,
                                                   [](const std::string& k, const auto& x) { return k < x.first; }) -
                                  order.begin());
  } else if (f.type == kFileText) {
    index = ch->text_position;
  }
  std::vector<uint8_t> b(6);
  put_be48(b.data(), index);
  return data(std::move(b));
}

Answer erase_file(Ctx& c, const Request& r) {
  const StoredFile* f = c.server.store.load(r.items[0]);
  if (f == nullptr) return error(kPeerNotFound);
  if (f->users > 0) return error(kPeerBusy);
  return c.server.store.erase(r.items[0]) ? data() : error(kPeerNotFound);
}

Answer rename_file(Ctx& c, const Request& r) {
  if (!c.server.store.exists(r.items[0])) return error(kPeerNotFound);
  return c.server.store.rename(r.items[0], r.items[1]) ? data() : error(kPeerNotFound);
}

Answer lock_file(Ctx& c, const Request& r) {
  ChannelState* ch = channel_of(c, r);
  if (ch == nullptr) return error(kPeerUsage);
  if (ch->file->locked_by != 0 && ch->file->locked_by != c.session.id) return error(kPeerBusy);
  ch->file->locked_by = c.session.id;
  return data();
}

Answer unlock_file(Ctx& c, const Request& r) {
  ChannelState* ch = channel_of(c, r);
  if (ch == nullptr) return error(kPeerUsage);
  if (ch->file->locked_by == c.session.id) ch->file->locked_by = 0;
  return data();
}

Answer init_file(Ctx& c, const Request& r) {
  StoredFile* f = c.server.store.load(r.items[0]);
  if (f == nullptr) return error(kPeerNotFound);
  f->keyed.clear();
  f->indexed.clear();
  f->bytes.clear();
  f->record_of.clear();
  f->free_records.clear();
  f->next_record = 0;
  return kept(c.server.store.keep_all(*f));
}

// REMOVE as a local keyed file does it: the channel lets go of the record
// it held, whatever key it names; the key given becomes the channel's place
// whether or not it is found (the next READ goes on with the key above
// it), and a record another channel holds is busy and stays.
Answer remove_record(Ctx& c, const Request& r) {
  ChannelState* ch = channel_of(c, r);
  if (ch == nullptr) return error(kPeerUsage);
  StoredFile& f = *ch->file;
  if (!keyed_type(f)) return error(kPeerUsage);
  std::string key = r.items[2];
  ch->by_index.reset();
  drop_hold(c, *ch);
  if (f.type == kFileSortDirect) {
    ch->cursor = key;
  } else {
    // MSORT: the key given is of the primary sort.
    auto it = std::find_if(f.keyed.begin(), f.keyed.end(),
                           [&](const auto& e) { return text_of(msort_key(f, e.second, 0)) == key; });
    if (it == f.keyed.end()) return error(kPeerMissingKey);
    key = it->first;
    ch->cursor = text_of(msort_key(f, it->second, ch->sort)) + std::string(1, '\0') + key;
  }
  if (f.keyed.count(key) == 0) return error(kPeerMissingKey);
  if (held_by_other(c, r, *ch, key)) return error(kPeerBusy);
  std::vector<uint8_t> removed = std::move(f.keyed[key]);
  erase_keyed(f, key);
  if (c.server.store.keep_key(f, key)) return data();
  const Answer failed = disk_failure();
  put_keyed(f, key, std::move(removed));  // takes back the number it just freed
  return failed;
}

Answer ack(Ctx&, const Request&) { return data(); }

Answer file_id(Ctx& c, const Request& r) {
  ChannelState* ch = channel_of(c, r);
  if (ch == nullptr) return error(kPeerUsage);
  std::vector<uint8_t> id(kFileIdBytes, 0);
  id[0] = ch->file->type;
  id[1] = ch->file->key_length;
  put_be16(id.data() + 9, static_cast<uint16_t>(ch->file->record_length));
  put_be32(id.data() + 11, ch->file->capacity);
  return data(std::move(id));
}

Answer file_status(Ctx& c, const Request& r) {
  const StoredFile* f = c.server.store.load(r.items[0]);
  if (f == nullptr) return error(kPeerNotFound);
  return data(geometry(*f));
}

Answer file_information(Ctx& c, const Request& r) {
  ChannelState* ch = channel_of(c, r);
  if (ch == nullptr) return error(kPeerUsage);
  std::vector<uint8_t> body = geometry(*ch->file);
  body.resize(std::max<size_t>(body.size(), kFileIdBytes), 0);
  return data(std::move(body));
}

Answer write_block(Ctx& c, const Request& r) {
  ChannelState* ch = channel_of(c, r);
  if (ch == nullptr) return error(kPeerUsage);
  // The offset is a 32-bit value sign-extended to 48 bits.
  const uint64_t at = r.position & 0xFFFFFFFFu;
  const size_t n = r.m.size() - kFixedPart;
  StoredFile& f = *ch->file;
  if (f.bytes.size() < at + n) f.bytes.resize(static_cast<size_t>(at + n), 0);
  std::copy(r.m.begin() + static_cast<std::ptrdiff_t>(kFixedPart), r.m.end(),
            f.bytes.begin() + static_cast<std::ptrdiff_t>(at));
  return kept(c.server.store.keep_bytes(f, static_cast<size_t>(at)));
}

Answer read_file(Ctx& c, const Request& r) {
  ChannelState* ch = channel_of(c, r);
  if (ch == nullptr) return error(kPeerUsage);
  const std::vector<uint8_t>& b = ch->file->bytes;
  // The data part of the file, behind its native header.
  const size_t from = ch->file->type == kFileProgram ? std::min(b.size(), kNativeHeader) : 0;
  const size_t n = std::min<size_t>(b.size() - from, r.value);
  return data(std::vector<uint8_t>(b.begin() + static_cast<std::ptrdiff_t>(from),
                                   b.begin() + static_cast<std::ptrdiff_t>(from + n)));
}

Answer task_end(Ctx&, const Request&) {
  Answer a;
  a.kind = Answer::kNone;
  return a;
}

Answer before_image(Ctx& c, const Request& r) {
  ChannelState* ch = channel_of(c, r);
  if (ch == nullptr) return error(kPeerUsage);
  const StoredFile& f = *ch->file;
  std::vector<uint8_t> part(kReplyHeader, 0);
  // The key area, and behind it (u16 length, record) the record whose key
  // an MSORT file builds itself unless the flags say the key was given.
  const std::string& d = r.items[4];
  std::string key = d.substr(0, std::min<size_t>(f.key_length, d.size()));
  constexpr uint8_t kKeyGiven = 175;
  if (f.type == kFileMsort && r.flags != kKeyGiven && d.size() >= f.key_length + 2u) {
    const std::vector<uint8_t> record(d.begin() + f.key_length + 2, d.end());
    key = text_of(msort_key(f, record, 0));
  }
  auto it = f.keyed.find(key);
  if (it == f.keyed.end()) {
    part[0] = 1;
    put_be24(part.data() + 1, kPeerMissingKey);
  } else {
    put_be24(part.data() + 1, static_cast<uint32_t>(it->second.size()));
    part.insert(part.end(), it->second.begin(), it->second.end());
  }
  return data(std::move(part));
}

Answer drop_file(Ctx& c, const Request& r) {
  return c.server.store.exists(r.items[0]) ? data() : error(kPeerNotFound);
}

// The log a log request (50-55) works on: the bytes of the file the
// session has open on the request's channel (its journal or transaction
// log), else the server's own scratch log.
StoredFile* log_file(Ctx& c, const Request& r) {
  ChannelState* ch = channel_of(c, r);
  return ch == nullptr ? nullptr : ch->file;
}
std::vector<uint8_t>& log_of(Ctx& c, const Request& r) {
  StoredFile* f = log_file(c, r);
  return f == nullptr ? c.server.transaction_log : f->bytes;
}
// A log block changed from `from` on is in the file before the answer.
bool keep_log(Ctx& c, const Request& r, size_t from) {
  StoredFile* f = log_file(c, r);
  return f == nullptr || c.server.store.keep_bytes(*f, from);
}

Answer journal_value(Ctx& c, const Request&) { return u32_answer(++c.server.journal_counter); }

Answer journal_end(Ctx& c, const Request& r) { return u32_answer(static_cast<uint32_t>(log_of(c, r).size())); }

Answer cut_log(Ctx& c, const Request& r) {
  std::vector<uint8_t>& log = log_of(c, r);
  if (r.value >= log.size()) return u32_answer(r.value);
  log.resize(r.value);
  return keep_log(c, r, r.value) ? u32_answer(r.value) : disk_failure();
}

Answer read_log(Ctx& c, const Request& r) {
  const std::vector<uint8_t>& log = log_of(c, r);
  if (r.position >= log.size()) return error(kPeerEndOfFile);
  const size_t n = std::min<size_t>(load_be32(r.m.data() + 39), log.size() - static_cast<size_t>(r.position));
  const auto from = log.begin() + static_cast<std::ptrdiff_t>(r.position);
  return data(std::vector<uint8_t>(from, from + static_cast<std::ptrdiff_t>(n)));
}

Answer write_log(Ctx& c, const Request& r) {
  std::vector<uint8_t>& log = log_of(c, r);
  const std::string& d = r.items[4];
  if (log.size() < r.position + d.size()) log.resize(static_cast<size_t>(r.position + d.size()), 0);
  std::copy(d.begin(), d.end(), log.begin() + static_cast<std::ptrdiff_t>(r.position));
  if (!keep_log(c, r, static_cast<size_t>(r.position))) return disk_failure();
  return u32_answer(static_cast<uint32_t>(log.size()));
}

Answer session_info(Ctx& c, const Request&) {
  std::vector<uint8_t> info(kSessionInfoSize, 0);
  info[kSessionInfoSeedAt] = c.server.options.seed;
  return data(std::move(info));
}

// Servers identify sessions and their record locks by task number, so a
// number that a live session holds is refused: the answer is the first
// number from the proposal on that no other session holds, and the client
// proposes that one in its next pass. The session holds the number it was
// last answered until its connection ends.
Answer task_number(Ctx& c, const Request& r) {
  const uint32_t proposed = load_be32(r.m.data() + 39);
  if (c.server.task_number >= 0) return u32_answer(static_cast<uint32_t>(c.server.task_number));
  uint32_t n = proposed;
  for (auto it = c.server.task_numbers.find(n); it != c.server.task_numbers.end() && it->second != c.session.id;
       it = c.server.task_numbers.find(n))
    ++n;
  release_task_number(c.server, c.session);
  c.server.task_numbers[n] = c.session.id;
  c.session.task_number = n;
  return u32_answer(n);
}

Answer begin_program(Ctx& c, const Request& r) {
  ChannelState* ch = channel_of(c, r);
  if (ch == nullptr) return error(kPeerUsage);
  ch->file->type = kFileProgram;
  ch->file->bytes.clear();
  return kept(c.server.store.keep_all(*ch->file));
}

Answer server_check(Ctx& c, const Request&) {
  std::vector<uint8_t> info(kServerInfoBytes, 0);
  const char ident[] = "KBTESTPEER";
  std::memcpy(info.data(), ident, 10);
  info[10] = static_cast<uint8_t>(c.server.options.system);
  info[11] = 0;
  info[kServerCheckLevelAt] = c.server.options.level;
  return data(std::move(info));
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// Formats (66) and links (67) by name; the name as written may lead with
// its view sigil. A name the dictionary lacks is 161 or 171; a dictionary
// holding nothing of the kind is missing (168).
Answer dictionary(Ctx& c, const Request& r) {
  const size_t length = std::min<size_t>(load_be16(r.m.data() + kDictNameLengthAt), 9);
  std::string name = trimmed(std::string(reinterpret_cast<const char*>(r.m.data() + kDictNameAt), length));
  if (!name.empty() && (name[0] == '#' || name[0] == '%' || name[0] == '&')) name.erase(0, 1);
  auto it = c.server.dictionary.find({r.code, name});
  if (it != c.server.dictionary.end()) return data(it->second);
  const bool any = std::any_of(c.server.dictionary.begin(), c.server.dictionary.end(),
                               [&](const auto& e) { return e.first.first == r.code; });
  if (!any) return error(kPeerNoDictionary);
  return error(r.code == kReqLoadFormat ? kPeerNoFormat : kPeerNoLink);
}

Answer translation_table(Ctx& c, const Request& r) {
  auto it = c.server.dictionary.find({kReqTable, trimmed(r.items[0])});
  if (it == c.server.dictionary.end()) return error(kPeerNotFound);
  return data(it->second);
}

Answer format_io(Ctx& c, const Request& r);

Answer reconnect(Ctx& c, const Request& r) {
  c.session.session_value = r.value;
  return u32_answer(r.value);
}

using Handler = Answer (*)(Ctx&, const Request&);

// Indexed by request code; nullptr: the peer does not know the code.
constexpr Handler kHandlers[kRequestCodes] = {
    create_direct, create_indexed, create_serial, create_sort,      // 0-3
    create_msort, create_kisam, create_text, open_file,             // 4-7
    close_channel, read_record, read_record, read_record,          // 8-11
    read_record, read_record, read_record, read_record,            // 12-15
    read_record, read_record, read_record, write_record,           // 16-19
    write_record, key_of_position, key_of_position, key_of_position,  // 20-23
    key_of_position, record_index, erase_file, rename_file,        // 24-27
    lock_file, unlock_file, init_file, remove_record,              // 28-31
    add_sort, remove_sort, file_id, file_status,                   // 32-35
    file_information, create_program, write_block, read_file,      // 36-39
    nullptr, task_end, before_image, open_file,                    // 40-43
    drop_file, ack, ack, ack,                                      // 44-47 (header check, ENCRYPT)
    ack, ack, journal_value, journal_value,                        // 48-51
    cut_log, journal_end, read_log, write_log,                     // 52-55
    ack, ack, session_info, nullptr,                               // 56-59
    nullptr, task_number, ack, begin_program,                      // 60-63
    ack, server_check, dictionary, dictionary,                     // 64-67
    translation_table, format_io, ack, reconnect,                  // 68-71
};

// Request 69 carries the operation code of the channel layer in its
// record-length field; the peer answers it as the plain request for that
// operation.
Answer format_io(Ctx& c, const Request& r) {
  switch (r.record_length) {
    case 3: {
      // A record written without KEY= keys itself: the link's key fields
      // lead the record (the peer does not run the key program).
      ChannelState* ch = channel_of(c, r);
      if (ch == nullptr || (r.flags & kIoKey) || ch->file->key_length == 0) return write_record(c, r);
      Request keyed = r;
      keyed.items[2] = r.items[4].substr(0, ch->file->key_length);
      return write_record(c, keyed);
    }
    case 4:
    case 5: {
      Request plain = r;
      plain.code = 13;
      return read_record(c, plain);
    }
    case 6: return remove_record(c, r);
    case 9:
    case 16:
    case 20:
    case 30: {
      Request plain = r;
      plain.code = r.record_length == 9 ? 23 : r.record_length == 16 ? 22 : r.record_length == 20 ? 24 : 21;
      return key_of_position(c, plain);
    }
    default: return error(kPeerParameter);
  }
}

}  // namespace

Answer answer_request(ServerState& server, Session& session, const std::vector<uint8_t>& plain) {
  const Request r = parse(plain);
  if (!r.ok) return error(kPeerParameter);
  if (r.code >= kRequestCodes || kHandlers[r.code] == nullptr) return error(kPeerParameter);
  Ctx c{server, session};
  return kHandlers[r.code](c, r);
}

void end_session(ServerState& server, Session& session) {
  Ctx c{server, session};
  for (auto& [number, ch] : session.channels) {
    drop_hold(c, ch);
    if (ch.file != nullptr) {
      if (ch.file->locked_by == session.id) ch.file->locked_by = 0;
      if (--ch.file->users <= 0) server.store.flush(ch.path);
    }
  }
  session.channels.clear();
  release_task_number(server, session);
}

}  // namespace remote_peer
