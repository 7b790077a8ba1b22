// The B-trees of an ISAM index file: keys built from records and compared
// part by part, and the search, step, insert and remove of entries, with
// node splits, root growth and the freeing of emptied nodes. An entry is
// the key, the duplicate serial when duplicates are allowed, and a 4-byte
// record or child number; an index may store its keys compressed (a
// leading count of bytes shared with the previous key, a trailing count of
// pad bytes dropped, a repeated key reduced to its serial and pointer with
// bit 7 of the previous pointer set).
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "channels/os_error_map.h"
#include "engine/big_endian.h"
#include "engine/byte_primitives.h"
#include "isam/isam_engine.h"
#include "isam/isam_files.h"

uint8_t g_isam_field_separator = 0x8A;

namespace {

constexpr int32_t kMaxLevel = 100;
constexpr size_t kMaxCachedNodes = 4096;

int32_t fail(int32_t error) {
  g_isam_errno = error;
  return -1;
}

bool has_serial(const IsamKeyDescription& d) { return (d.flags & kIsamDuplicates) != 0; }

bool parity_marks(const IsamOpenFile& f);
uint8_t* writable_node(IsamOpenFile& f, uint32_t node, int32_t* result);

template <typename T>
int32_t sign_of(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// A sort of one character part orders its keys as their bytes: how many
// of length key bytes it compares, 0 for any other sort.
uint32_t single_char_part_bytes(const IsamKeyDescription& d, int32_t length) {
  if (d.part_count != 1 || (d.parts[0].type & 0x7F) != kIsamTypeChar || length <= 0) return 0;
  return std::min<uint32_t>(d.parts[0].length, static_cast<uint32_t>(length));
}

// Compares n bytes of one part by its type.
int32_t compare_part(uint16_t type, const uint8_t* a, const uint8_t* b, uint32_t n) {
  const int bytes = std::memcmp(a, b, n);
  if (bytes == 0) return 0;
  int32_t r = 0;
  const uint16_t base = type & 0x7F;
  // Character parts, the common kind, order as their bytes.
  if (base == kIsamTypeChar) return ((bytes < 0) != ((type & kIsamDescending) != 0)) ? -1 : 1;
  const int32_t size = isam_key_type_size(base);
  if (base == kIsamTypeText) {
    for (uint32_t i = 0; i < n && r == 0; ++i) {
      r = sign_of(a[i], b[i]);
      if (a[i] == 0 && b[i] == 0) break;
    }
  } else if (size <= 0) {
    r = bytes < 0 ? -1 : 1;
  } else {
    uint32_t i = 0;
    for (; r == 0 && i + static_cast<uint32_t>(size) <= n; i += static_cast<uint32_t>(size)) {
      const uint8_t* x = a + i;
      const uint8_t* y = b + i;
      switch (base) {
        case kIsamTypeInt16:
          r = sign_of(static_cast<int16_t>(load_be16(x)), static_cast<int16_t>(load_be16(y)));
          break;
        case kIsamTypeInt32:
          r = sign_of(static_cast<int32_t>(load_be32(x)), static_cast<int32_t>(load_be32(y)));
          break;
        case kIsamTypeDouble: {
          double u, v;
          uint64_t bu = static_cast<uint64_t>(load_le32(x)) | (static_cast<uint64_t>(load_le32(x + 4)) << 32);
          uint64_t bv = static_cast<uint64_t>(load_le32(y)) | (static_cast<uint64_t>(load_le32(y + 4)) << 32);
          std::memcpy(&u, &bu, 8);
          std::memcpy(&v, &bv, 8);
          r = sign_of(u, v);
          break;
        }
        case kIsamTypeFloat: {
          float u, v;
          const uint32_t bu = load_le32(x), bv = load_le32(y);
          std::memcpy(&u, &bu, 4);
          std::memcpy(&v, &bv, 4);
          r = sign_of(u, v);
          break;
        }
        case kIsamTypeShortInLong:
          r = sign_of(static_cast<int16_t>(load_le16(x)), static_cast<int16_t>(load_le16(y)));
          break;
        default:
          r = sign_of(static_cast<int32_t>(load_le32(x)), static_cast<int32_t>(load_le32(y)));
          break;
      }
    }
    if (r == 0 && i < n) {
      const int c = std::memcmp(a + i, b + i, n - i);
      r = c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
  }
  return (type & kIsamDescending) ? -r : r;
}

// How the expanded entries of one sort compare and read: a key, the
// serial when duplicates are allowed, a 4-byte pointer, E bytes each.
struct EntryRules {
  const IsamOpenFile& f;
  const IsamKeyDescription& d;
  uint32_t E;
  uint32_t char_bytes;  // a sort of one character part: its bytes compared
  bool descending;

  EntryRules(const IsamOpenFile& file, const IsamKeyDescription& desc)
      : f(file), d(desc), E(isam_entry_size(file, desc)) {
    // One character part: entries compare as bytes without a call.
    char_bytes = single_char_part_bytes(d, d.key_length);
    descending = char_bytes != 0 && (d.parts[0].type & kIsamDescending) != 0;
  }

  // Whether entry e lies below (key, serial, bound).
  [[gnu::always_inline]] int32_t compare(const uint8_t* e, const uint8_t* key, uint32_t serial, IsamSerialBound bound) const {
    int32_t c;
    if (char_bytes != 0) {
      c = compare_bytes_inlined(e, key, char_bytes);
      if (descending) c = -c;
    } else {
      c = isam_compare_keys(d, e, key, d.key_length);
    }
    if (c != 0 || !has_serial(d)) return c;
    if (bound == IsamSerialBound::kLow) return 1;
    if (bound == IsamSerialBound::kHigh) return -1;
    const uint32_t s = f.serial_width == 2 ? load_be16(e + d.key_length) : load_be32(e + d.key_length);
    return sign_of(s, serial);
  }

  // The first of the n entries at first not below the target (strict:
  // above it). Inline: a read in key order searches one leaf with it.
  [[gnu::always_inline]] int32_t bound_in(const uint8_t* first, int32_t n, const uint8_t* key, uint32_t serial, IsamSerialBound bound,
                   bool strict) const {
    int32_t lo = 0, hi = n;
    while (lo < hi) {
      const int32_t mid = (lo + hi) / 2;
      const int32_t c = compare(first + static_cast<uint32_t>(mid) * E, key, serial, bound);
      if (c < 0 || (strict && c == 0))
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo;
  }

  void take(const uint8_t* e, IsamEntry* out) const {
    std::memcpy(out->key, e, static_cast<uint32_t>(d.key_length));
    out->key[d.key_length] = 0;
    out->serial = !has_serial(d) ? 0 : f.serial_width == 2 ? load_be16(e + d.key_length) : load_be32(e + d.key_length);
    out->record = load_be32(e + E - 4) & 0x7FFFFFFF;
  }
};

// One level of a search path: the node, the entry chosen, the node's
// index tag and level.
struct Level {
  uint32_t node;
  int32_t pos;
  int32_t count;
  int32_t level;
  uint8_t tag;
};

// The buffers of one search. They outlive it in a pool, so that a search
// allocates nothing once the pool holds enough (searches may nest).
struct PathBuffers {
  std::vector<Level> levels;
  std::vector<std::vector<uint8_t>> bufs;  // spare ones beyond the depth keep their room
  std::vector<uint8_t> raw;
};

std::vector<std::unique_ptr<PathBuffers>>& path_pool() {
  static std::vector<std::unique_ptr<PathBuffers>> pool;
  return pool;
}

std::unique_ptr<PathBuffers> take_path_buffers(uint32_t node_size) {
  std::vector<std::unique_ptr<PathBuffers>>& pool = path_pool();
  std::unique_ptr<PathBuffers> b;
  if (pool.empty()) {
    b = std::make_unique<PathBuffers>();
  } else {
    b = std::move(pool.back());
    pool.pop_back();
  }
  b->levels.clear();
  b->raw.resize(node_size);
  return b;
}

// The nodes of one search, root first. Each node is held expanded: every
// entry whole (key, the serial when duplicates are allowed, the pointer),
// whatever compression the index stores it with; load decodes a node and
// write encodes it again.
struct Path {
  IsamOpenFile& f;
  const IsamKeyDescription& d;
  uint32_t E;  // an expanded entry
  bool compressed;
  std::unique_ptr<PathBuffers> held;
  std::vector<Level>& levels;
  std::vector<std::vector<uint8_t>>& bufs;
  std::vector<uint8_t>& raw;  // one node as stored
  EntryRules rules;
  // A split or a new root changed the levels above the leaf: the path no
  // longer holds the nodes from the root down to the leaf it was made for.
  bool reshaped = false;

  Path(IsamOpenFile& file, const IsamKeyDescription& desc) : Path(file, desc, take_path_buffers(file.node_size)) {}
  // A path that goes on from the nodes and positions a kept one holds.
  Path(IsamOpenFile& file, const IsamKeyDescription& desc, std::unique_ptr<PathBuffers> from)
      : f(file), d(desc), E(isam_entry_size(file, desc)), compressed((desc.flags & kIsamCompression) != 0),
        held(std::move(from)), levels(held->levels), bufs(held->bufs), raw(held->raw), rules(file, desc) {}
  Path(const Path&) = delete;
  Path& operator=(const Path&) = delete;
  ~Path() {
    if (held) path_pool().push_back(std::move(held));
  }

  uint32_t kl() const { return static_cast<uint32_t>(d.key_length); }
  uint32_t sw() const { return has_serial(d) ? f.serial_width : 0; }
  uint8_t* buf(size_t l) { return bufs[l].data(); }
  uint8_t* entry(size_t l, int32_t pos) { return buf(l) + 2 + static_cast<uint32_t>(pos) * E; }
  uint32_t pointer(size_t l, int32_t pos) { return load_be32(entry(l, pos) + E - 4) & 0x7FFFFFFF; }
  // Room for n entries at level l.
  void reserve(size_t l, int32_t n) {
    const size_t need = 2 + static_cast<size_t>(n) * E;
    if (bufs[l].size() < need) bufs[l].resize(need);
  }
  // The most bytes a node may use: 4 short of its end (kind 191: 5).
  uint32_t room() const { return f.node_size - 4 - (f.kind == kIsamKindCompat ? 1 : 0); }

  // Decodes a stored node into level depth's expanded buffer: its entry
  // count, or -1 when the entries do not fill the used length exactly.
  int32_t decode(size_t depth, const uint8_t* b, uint32_t used) {
    if (!compressed) {
      if ((used - 2) % E != 0) return -1;
      const int32_t count = static_cast<int32_t>((used - 2) / E);
      reserve(depth, count + 1);
      std::memcpy(buf(depth) + 2, b + 2, used - 2);
      return count;
    }
    const uint32_t k = kl(), w = sw();
    const uint8_t pad = (d.flags & kIsamZeroPad) ? 0x00 : 0x20;
    // Every stored entry takes at least its 4-byte pointer.
    reserve(depth, static_cast<int32_t>((used - 2) / 4) + 2);
    int32_t count = 0;
    bool dup_follows = false;
    const uint8_t* prev = nullptr;
    for (uint32_t at = 2; at < used; ++count) {
      uint8_t* e = entry(depth, count);
      if (dup_follows) {
        if (at + w + 4 > used) return -1;
        std::memcpy(e, prev, k);
      } else {
        uint32_t lead = 0, trail = 0;
        if (d.flags & kIsamLeadCompress) lead = b[at++];
        if (d.flags & kIsamTrailCompress) {
          if (at >= used) return -1;
          trail = b[at++];
        }
        if (lead + trail > k || (lead > 0 && prev == nullptr)) return -1;
        const uint32_t stored = k - lead - trail;
        if (at + stored + w + 4 > used) return -1;
        if (lead > 0) std::memcpy(e, prev, lead);
        std::memcpy(e + lead, b + at, stored);
        std::memset(e + lead + stored, pad, trail);
        at += stored;
      }
      std::memcpy(e + k, b + at, w + 4);
      at += w + 4;
      uint8_t* p = e + k + w;
      dup_follows = (d.flags & kIsamDupCompress) && (p[0] & 0x80);
      p[0] &= 0x7F;
      prev = e;
      if (at > used) return -1;
    }
    if (dup_follows) return -1;
    return count;
  }

  // Encodes count expanded entries into out (a node's bytes, trailer
  // included): the used length, or 0 when they need more than room().
  // ends, when given, takes where each entry's pointer ends.
  uint32_t encode(const uint8_t* x, int32_t count, uint8_t tag, int32_t level, uint8_t* out,
                  std::vector<uint32_t>* ends = nullptr) {
    const uint32_t k = kl(), w = sw();
    uint32_t at = 2;
    if (ends != nullptr) ends->clear();
    if (!compressed) {
      at += static_cast<uint32_t>(count) * E;
      if (at > f.trailer) return 0;
      std::memcpy(out + 2, x + 2, at - 2);
      if (ends != nullptr)
        for (int32_t i = 0; i < count; ++i) ends->push_back(2 + static_cast<uint32_t>(i + 1) * E);
    } else {
      const uint8_t pad = (d.flags & kIsamZeroPad) ? 0x00 : 0x20;
      uint8_t* last_pointer = nullptr;
      for (int32_t i = 0; i < count; ++i) {
        const uint8_t* e = x + 2 + static_cast<uint32_t>(i) * E;
        const uint8_t* prev = i > 0 ? e - E : nullptr;
        const bool same = prev != nullptr && (d.flags & kIsamDupCompress) && std::memcmp(prev, e, k) == 0;
        if (same) {
          if (at + w + 4 > f.trailer) return 0;
          last_pointer[0] |= 0x80;
        } else {
          uint32_t lead = 0, trail = 0;
          if (prev != nullptr && (d.flags & kIsamLeadCompress))
            while (lead < k && lead < 255 && prev[lead] == e[lead]) ++lead;
          if (d.flags & kIsamTrailCompress)
            while (trail < 255 && lead + trail < k && e[k - 1 - trail] == pad) ++trail;
          const uint32_t stored = k - lead - trail;
          const uint32_t counts = ((d.flags & kIsamLeadCompress) ? 1 : 0) + ((d.flags & kIsamTrailCompress) ? 1 : 0);
          if (at + counts + stored + w + 4 > f.trailer) return 0;
          if (d.flags & kIsamLeadCompress) out[at++] = static_cast<uint8_t>(lead);
          if (d.flags & kIsamTrailCompress) out[at++] = static_cast<uint8_t>(trail);
          std::memcpy(out + at, e + lead, stored);
          at += stored;
        }
        std::memcpy(out + at, e + k, w + 4);
        last_pointer = out + at + w;
        at += w + 4;
        if (ends != nullptr) ends->push_back(at);
      }
    }
    // The entries filled [2, at); the rest is zero but for the trailer.
    std::memset(out + at, 0, f.node_size - at);
    put_be16(out, static_cast<uint16_t>(at));
    out[f.trailer] = tag;
    out[f.trailer + 1] = static_cast<uint8_t>(level);
    return at;
  }

  // Reads node n as level depth of the path (the levels below are dropped).
  int32_t load(size_t depth, uint32_t n) {
    levels.resize(depth + 1);
    if (bufs.size() < depth + 1) bufs.resize(depth + 1);
    const uint8_t* b = isam_node_bytes(f, n, raw.data());
    if (b == nullptr) return -1;
    const uint32_t used = load_be16(b);
    const int32_t level = b[f.trailer + 1];
    if (level > kMaxLevel) return fail(kIsamEDamaged);
    if (depth > 0) {
      const int32_t parent = levels[depth - 1].level;
      if (level >= parent) return fail(kIsamEDamaged);
      if (level < parent - 1) return fail(kIsamEStructure);
    }
    if (used < 2 || used > f.trailer) return fail(kIsamEDamaged);
    const int32_t count = decode(depth, b, used);
    if (count < 0) return fail(kIsamEDamaged);
    if (count == 0 && (depth > 0 || level != 0)) return fail(kIsamEDamaged);
    levels[depth] = Level{n, 0, count, level, b[f.trailer]};
    return 0;
  }

  // Whether entry pos of level l lies below (key, serial, bound).
  int32_t compare_entry(size_t l, int32_t pos, const uint8_t* key, uint32_t serial, IsamSerialBound bound) {
    return rules.compare(entry(l, pos), key, serial, bound);
  }

  // The first entry of [0, n) not below the target (strict: above it).
  int32_t bound_in(size_t l, int32_t n, const uint8_t* key, uint32_t serial, IsamSerialBound bound, bool strict) {
    return rules.bound_in(entry(l, 0), n, key, serial, bound, strict);
  }

  // How entry a of level la orders against entry b of level lb: key, then
  // serial where duplicates are allowed.
  int32_t order(size_t la, int32_t a, size_t lb, int32_t b) {
    const uint8_t* other = entry(lb, b);
    const uint32_t serial = !has_serial(d) ? 0 : f.serial_width == 2 ? load_be16(other + kl()) : load_be32(other + kl());
    return rules.compare(entry(la, a), other, serial, IsamSerialBound::kExact);
  }

  // Whether the node of level l keeps within the branch entries above it:
  // its first entry not below the entry before the path's (lo, an entry of
  // level lo_l; none when lo_l < 0) and its last not above the path's own
  // (hi). A damaged branch key sends a descent to a child where the key is
  // not, past one that holds it; a search or an insert would then take a
  // key in the file for absent. Cheap: two comparisons on nodes already
  // read. A key a remove took from a child's end may stay in its branch
  // entry, so the lower bound is not strict.
  bool within(size_t l, int32_t lo_l, int32_t lo_pos, int32_t hi_l, int32_t hi_pos) {
    const int32_t last = levels[l].count - 1;
    if (last < 0) return true;
    if (lo_l >= 0 && order(l, 0, static_cast<size_t>(lo_l), lo_pos) < 0) return false;
    return hi_l < 0 || order(l, last, static_cast<size_t>(hi_l), hi_pos) <= 0;
  }

  // After a step to entry pos of branch level l and down its edge to the
  // leaf: the leaf's entries keep within the branch entries around pos.
  bool leaf_within(size_t l) {
    const int32_t pos = levels[l].pos;
    const int32_t lo_l = pos > 0 ? static_cast<int32_t>(l) : -1;
    const int32_t hi_l = pos < levels[l].count - 1 ? static_cast<int32_t>(l) : -1;
    return within(levels.size() - 1, lo_l, pos - 1, hi_l, pos);
  }

  // Descends from the root to the leaf position of the target.
  int32_t descend(const uint8_t* key, uint32_t serial, IsamSerialBound bound, bool strict) {
    uint32_t n = d.root;
    int32_t lo_l = -1, lo_pos = 0, hi_l = -1, hi_pos = 0;
    for (size_t depth = 0;; ++depth) {
      if (depth > kMaxLevel) return fail(kIsamEDamaged);
      if (load(depth, n) != 0) return -1;
      if (!within(depth, lo_l, lo_pos, hi_l, hi_pos)) return fail(kIsamEDamaged);
      Level& lv = levels[depth];
      if (lv.level == 0) {
        lv.pos = bound_in(depth, lv.count, key, serial, bound, strict);
        return 0;
      }
      // The last entry of a branch covers everything above the others.
      lv.pos = bound_in(depth, lv.count - 1, key, serial, bound, strict);
      if (lv.pos > 0) lo_l = static_cast<int32_t>(depth), lo_pos = lv.pos - 1;
      if (lv.pos < lv.count - 1) hi_l = static_cast<int32_t>(depth), hi_pos = lv.pos;
      n = pointer(depth, lv.pos);
      if (n == 0) return fail(kIsamEDamaged);
    }
  }

  // The descent descend would make to the target, taken from the levels
  // the path holds when it leads the same way: every branch entry the path
  // stands on is the one the search would choose (the entry before it lies
  // below the target, itself not), and only the leaf is searched again.
  // False leaves the path as it was: the caller descends from the root.
  bool reseek(const uint8_t* key, uint32_t serial, IsamSerialBound bound, bool strict) {
    const auto below = [&](size_t l, int32_t pos) {
      const int32_t c = compare_entry(l, pos, key, serial, bound);
      return c < 0 || (strict && c == 0);
    };
    if (levels.empty() || levels.back().level != 0) return false;
    const size_t leaf = levels.size() - 1;
    for (size_t l = 0; l < leaf; ++l) {
      const Level& lv = levels[l];
      if (lv.pos > 0 && !below(l, lv.pos - 1)) return false;
      if (lv.pos < lv.count - 1 && below(l, lv.pos)) return false;
    }
    // Keys written in key order go behind the leaf's last entry: one
    // comparison says so.
    const int32_t count = levels[leaf].count;
    levels[leaf].pos = count > 0 && below(leaf, count - 1) ? count : bound_in(leaf, count, key, serial, bound, strict);
    return true;
  }

  // From level l down, the first (or last) entry of each node.
  int32_t descend_edge(size_t l, bool last) {
    for (;;) {
      Level& lv = levels[l];
      lv.pos = last ? lv.count - 1 : 0;
      if (lv.level == 0) return 0;
      const uint32_t n = pointer(l, lv.pos);
      if (n == 0) return fail(kIsamEDamaged);
      if (load(l + 1, n) != 0) return -1;
      ++l;
    }
  }

  // Leaf position past the end of its node: on to the next leaf. 1 moved,
  // 0 at the end of the tree, -1 error.
  int32_t settle_forward() {
    size_t leaf = levels.size() - 1;
    if (levels[leaf].pos < levels[leaf].count) return 1;
    size_t l = leaf;
    while (l > 0) {
      --l;
      if (levels[l].pos + 1 < levels[l].count) {
        ++levels[l].pos;
        const uint32_t n = pointer(l, levels[l].pos);
        if (n == 0) return fail(kIsamEDamaged);
        if (load(l + 1, n) != 0) return -1;
        if (descend_edge(l + 1, false) != 0) return -1;
        if (!leaf_within(l)) return fail(kIsamEDamaged);
        return 1;
      }
    }
    return 0;
  }

  // The leaf entry before the current position. 1, 0 at the start, -1.
  int32_t step_back() {
    size_t leaf = levels.size() - 1;
    if (levels[leaf].pos > 0) {
      --levels[leaf].pos;
      return 1;
    }
    size_t l = leaf;
    while (l > 0) {
      --l;
      if (levels[l].pos > 0) {
        --levels[l].pos;
        const uint32_t n = pointer(l, levels[l].pos);
        if (n == 0) return fail(kIsamEDamaged);
        if (load(l + 1, n) != 0) return -1;
        if (descend_edge(l + 1, true) != 0) return -1;
        if (!leaf_within(l)) return fail(kIsamEDamaged);
        return 1;
      }
    }
    return 0;
  }

  int32_t step_forward() {
    ++levels.back().pos;
    return settle_forward();
  }

  void take(IsamEntry* out) {
    const size_t leaf = levels.size() - 1;
    rules.take(entry(leaf, levels[leaf].pos), out);
  }

  // Kind 191 counts a node's entries as if each held key length + 4 bytes.
  int32_t parity_of(uint32_t used) const { return static_cast<int32_t>((used - 2u) / (kl() + 4)); }

  // Whether level l's entries fit its node as stored.
  bool fits(size_t l) {
    if (!compressed) return 2 + static_cast<uint32_t>(levels[l].count) * E <= room();
    const uint32_t used = encode(buf(l), levels[l].count, levels[l].tag, levels[l].level, raw.data());
    return used != 0 && used <= room();
  }

  int32_t write_node(uint32_t node, const uint8_t* x, int32_t count, uint8_t tag, int32_t level) {
    // Entries stored as they are go straight into a mapped node, without a
    // copy of the node in between; they are known to fit before a byte of
    // it changes.
    if (!compressed && !parity_marks(f) && 2 + static_cast<uint32_t>(count) * E <= f.trailer) {
      int32_t result = 0;
      if (uint8_t* mapped = writable_node(f, node, &result)) {
        encode(x, count, tag, level, mapped);
        mapped[f.trailer + 2] = 0;
        return 0;
      }
      if (result != 0) return -1;
    }
    const uint32_t used = encode(x, count, tag, level, raw.data());
    if (used == 0) return fail(kIsamEDamaged);
    return isam_write_node(f, node, raw.data(), parity_of(used));
  }
  int32_t write(size_t l) { return write_node(levels[l].node, buf(l), levels[l].count, levels[l].tag, levels[l].level); }

  void put_at(size_t l, int32_t pos, const uint8_t* e) {
    Level& lv = levels[l];
    reserve(l, lv.count + 1);
    uint8_t* at = entry(l, pos);
    std::memmove(at + E, at, static_cast<uint32_t>(lv.count - pos) * E);
    std::memcpy(at, e, E);
    ++lv.count;
  }
  void cut_at(size_t l, int32_t pos) {
    Level& lv = levels[l];
    uint8_t* at = entry(l, pos);
    std::memmove(at, at + E, static_cast<uint32_t>(lv.count - pos - 1) * E);
    --lv.count;
  }

  // The parent's entry for level l takes the node's highest key, level by
  // level while the changed entry is the last of its node. A parent that
  // the new key no longer fits (compression) splits.
  int32_t propagate_high(size_t l) {
    // On the rightmost path every entry is the last of its node, and a
    // last branch entry covers every key above the others whatever key it
    // carries: nothing there needs the new key.
    bool rightmost = true;
    for (size_t k = 0; k < l && rightmost; ++k) rightmost = levels[k].pos == levels[k].count - 1;
    if (rightmost) return 0;
    while (l > 0) {
      Level& parent = levels[l - 1];
      if (l == 1 && f.kind == kIsamKindCompat && parent.pos == parent.count - 1) return 0;
      uint8_t* pe = entry(l - 1, parent.pos);
      std::memcpy(pe, entry(l, levels[l].count - 1), E - 4);
      if (!fits(l - 1)) {
        std::vector<uint8_t> e(pe, pe + E);
        const int32_t pos = parent.pos;
        cut_at(l - 1, pos);
        levels.resize(l);
        return l - 1 == 0 ? grow_root(pos, e.data()) : split(l - 1, pos, e.data());
      }
      if (write(l - 1) != 0) return -1;
      if (parent.pos != parent.count - 1) return 0;
      --l;
    }
    return 0;
  }

  // Inserts the E bytes of e at pos of level l, splitting when full.
  int32_t insert_at(size_t l, int32_t pos, const uint8_t* e) {
    put_at(l, pos, e);
    if (fits(l)) {
      if (write(l) != 0) return -1;
      if (pos == levels[l].count - 1 && l > 0) return propagate_high(l);
      return 0;
    }
    cut_at(l, pos);
    if (l == 0) return grow_root(pos, e);
    return split(l, pos, e);
  }

  // The root keeps its number: its content moves to a new node, which then
  // splits under a root one level higher.
  int32_t grow_root(int32_t pos, const uint8_t* e) {
    reshaped = true;
    const uint32_t moved = isam_alloc_node(f);
    if (moved == 0) return -1;
    const uint8_t tag = levels[0].tag;
    levels.insert(levels.begin(), Level{d.root, 0, 1, levels[0].level + 1, tag});
    bufs.insert(bufs.begin(), std::vector<uint8_t>(2 + 2 * E));
    levels.resize(2);
    levels[1].node = moved;
    std::memset(buf(0), 0, 2 + 2 * E);
    put_be32(entry(0, 0) + E - 4, moved);
    if (split(1, pos, e) != 0) return -1;
    // Both root entries carry the left half's highest key; kind 191's last
    // one holds FF bytes, above every key.
    std::memcpy(entry(0, 1), entry(0, 0), E - 4);
    if (f.kind == kIsamKindCompat) std::memset(entry(0, 1), 0xFF, kl());
    return write(0);
  }

  // Whether the nodes above level l are each at their last entry: a key
  // behind the last one of level l's node is then above every key.
  bool on_rightmost_path(size_t l) const {
    for (size_t k = 0; k < l; ++k)
      if (levels[k].pos != levels[k].count - 1) return false;
    return true;
  }

  int32_t split(size_t l, int32_t pos, const uint8_t* e) {
    reshaped = true;
    const int32_t count = levels[l].count;
    const uint32_t middle = f.node_size / 2;
    // Where the stored entries end decides the halves: the lower half is
    // the entries ending at or before the middle, and one more when the
    // new entry goes at or before it. A key above every key (keys written
    // in order) leaves all entries but one in the lower half, so that
    // nodes filled in key order stay full.
    std::vector<uint32_t> ends;
    std::vector<uint8_t> scratch(f.node_size);
    encode(buf(l), count, levels[l].tag, levels[l].level, scratch.data(), &ends);
    if (ends.size() != static_cast<size_t>(count)) return fail(kIsamEDamaged);
    int32_t lower = 0;
    if (pos == count && on_rightmost_path(l)) {
      lower = count - 1;
    } else {
      while (lower < count && ends[static_cast<size_t>(lower)] <= middle) ++lower;
      const uint32_t start = pos == 0 ? 2 : ends[static_cast<size_t>(pos - 1)];
      if (start <= middle) ++lower;
    }
    lower = std::clamp(lower, 1, std::max(1, count - 1));
    const uint32_t fresh = isam_alloc_node(f);
    if (fresh == 0) return -1;
    std::vector<uint8_t> low(2 + static_cast<size_t>(lower + 1) * E);
    std::memcpy(low.data() + 2, buf(l) + 2, static_cast<uint32_t>(lower) * E);
    int32_t low_count = lower;
    // The upper half stays under the old number.
    std::memmove(buf(l) + 2, buf(l) + 2 + static_cast<uint32_t>(lower) * E, static_cast<uint32_t>(count - lower) * E);
    levels[l].count = count - lower;
    bool upper_last = false;
    if (pos < lower) {
      uint8_t* at = low.data() + 2 + static_cast<uint32_t>(pos) * E;
      std::memmove(at + E, at, static_cast<uint32_t>(low_count - pos) * E);
      std::memcpy(at, e, E);
      ++low_count;
    } else {
      const int32_t p = pos - lower;
      put_at(l, p, e);
      upper_last = p == levels[l].count - 1;
    }
    if (write_node(fresh, low.data(), low_count, levels[l].tag, levels[l].level) != 0) return -1;
    if (write(l) != 0) return -1;
    if (upper_last && propagate_high(l) != 0) return -1;
    std::vector<uint8_t> up(E);
    std::memcpy(up.data(), low.data() + 2 + static_cast<uint32_t>(low_count - 1) * E, E - 4);
    put_be32(up.data() + E - 4, fresh);
    const size_t parent = l - 1;
    levels.resize(l);
    return insert_at(parent, levels[parent].pos, up.data());
  }

  // Removes entry pos of level l; an emptied node leaves the tree.
  int32_t remove_at(size_t l) {
    Level& lv = levels[l];
    if (lv.count == 1) {
      if (l == 0) {
        lv.count = 0;
        lv.level = 0;
        return write(0);
      }
      const uint32_t gone = lv.node;
      levels.resize(l);
      if (remove_at(l - 1) != 0) return -1;
      return isam_free_node(f, gone);
    }
    const int32_t pos = lv.pos;
    cut_at(l, pos);
    if (write(l) != 0) return -1;
    if (pos == levels[l].count && l > 0) return propagate_high(l);
    return 0;
  }
};

int32_t free_subtree(IsamOpenFile& f, const IsamKeyDescription& d, uint32_t n, int32_t depth) {
  if (depth > kMaxLevel) return fail(kIsamEDamaged);
  Path p(f, d);
  if (p.load(0, n) != 0) return -1;
  if (p.levels[0].level > 0) {
    for (int32_t i = 0; i < p.levels[0].count; ++i) {
      const uint32_t child = p.pointer(0, i);
      if (child == 0 || free_subtree(f, d, child, depth + 1) != 0) return -1;
    }
  }
  return isam_free_node(f, n);
}

// The descent of a search that found a new key absent from a sort without
// duplicates, kept for that key's insert: the same descent, while no index
// node was written since. A remove's search keeps its own (counter and
// record: the change counter then, and the entry's record).
struct KeptDescent {
  const IsamOpenFile* f = nullptr;
  const IsamKeyDescription* d = nullptr;
  uint64_t writes = 0;
  uint32_t counter = 0;
  uint32_t record = 0;
  uint8_t key[kIsamMaxKeyLength + 1] = {};
  std::unique_ptr<PathBuffers> buffers;
};

KeptDescent& kept_descent() {
  static KeptDescent k;
  return k;
}

// Keeps the descent whose nodes held has (held is left empty).
void keep_descent(KeptDescent& k, IsamOpenFile& f, const IsamKeyDescription& d, const uint8_t* key, uint32_t record,
                  std::unique_ptr<PathBuffers>& held) {
  k.f = &f;
  k.d = &d;
  k.writes = f.node_writes;
  k.counter = f.cached_counter;
  k.record = record;
  std::memcpy(k.key, key, static_cast<uint32_t>(d.key_length));
  k.buffers = std::move(held);
}

void forget(KeptDescent& k) {
  k.f = nullptr;
  if (k.buffers) path_pool().push_back(std::move(k.buffers));
}

// The path of the last insert into a sort without duplicates, from the
// root to the leaf as that insert left them, kept for the search of the
// next new key: keys written in key order all go to the same leaf, which
// the search then finds without reading the nodes above it again. Good
// while the change counter is the one that insert left (every update
// since, of any channel or task, raised it) and no index node was written
// since (the rest of the same update, or its undo): the nodes it holds are
// then the file's.
KeptDescent& kept_insert_path() {
  static KeptDescent k;
  return k;
}

void keep_insert_path(Path& p) {
  KeptDescent& k = kept_insert_path();
  forget(k);
  if (p.reshaped || has_serial(p.d) || p.levels.empty()) return;
  k.f = &p.f;
  k.d = &p.d;
  k.writes = p.f.node_writes;
  k.counter = p.f.cached_counter;
  k.buffers = std::move(p.held);
}

// The kept insert path of sort d of f, taken (null when it is not good).
std::unique_ptr<PathBuffers> take_insert_path(IsamOpenFile& f, const IsamKeyDescription& d) {
  KeptDescent& k = kept_insert_path();
  if (k.f != &f || k.d != &d || !k.buffers || k.writes != f.node_writes || k.counter != f.cached_counter) return nullptr;
  k.f = nullptr;
  return std::move(k.buffers);
}

}  // namespace

uint32_t isam_entry_size(const IsamOpenFile& f, const IsamKeyDescription& d) {
  return static_cast<uint32_t>(d.key_length) + 4 + (has_serial(d) ? f.serial_width : 0);
}

uint64_t isam_node_offset(const IsamOpenFile& f, uint32_t node) {
  if (f.kind == kIsamKindCompat) return node;
  return static_cast<uint64_t>(node - 1) * f.node_size;
}

namespace {

bool node_number_ok(const IsamOpenFile& f, uint32_t node) {
  if (f.kind == kIsamKindCompat) return node % f.node_size == 0;
  return node != 0 && node <= 0x7FFFFFFF;
}

// Kind 191's parity marks live in bit 7 of bytes 0 and N-3; a node size
// above 32768 needs bit 7 of byte 0 for the used length.
bool parity_marks(const IsamOpenFile& f) { return f.kind == kIsamKindCompat && f.node_size <= 32768; }

void remember(IsamOpenFile& f, uint32_t node, const uint8_t* buffer) {
  if (f.nodes.size() >= kMaxCachedNodes) f.nodes.clear();
  f.nodes[node].assign(buffer, buffer + f.node_size);
}

}  // namespace

uint8_t* isam_index_span(IsamOpenFile& f, uint64_t offset, uint32_t count, bool writing) {
  uint8_t* written = nullptr;
  const int fd = isam_mappable_fd(true, &written);
  if (fd < 0) return nullptr;
  uint8_t* p = f.map.span(fd, offset, count, writing);
  if (p != nullptr && writing && written != nullptr) *written = 1;
  return p;
}

namespace {

// A node past the index file's end: the file of a pair a channel opened
// grows a step ahead of its nodes, as data files grow ahead of their
// records, so that splits seldom call the system. The header's highest
// node stays the file's real end: the zero nodes past it are cut off at the
// last close, and until then read as missing (beyond_end). nullptr leaves
// the write to pwrite, or (*refused, g_isam_errno set) fails it: the disk
// refused the growth.
uint8_t* grown_index_span(IsamOpenFile& f, uint64_t at, bool* refused) {
  const IsamFiles files = isam_current_files();
  if (!f.index_grows_ahead || !files.mappable) return nullptr;
  if (const int err = f.map.extend(files.index_fd, at + f.node_size)) {
    g_isam_errno = os_error_from_errno(err);
    *refused = true;
    return nullptr;
  }
  return isam_index_span(f, at, f.node_size, true);
}

// A node of the zeros an index file was grown ahead with, past the
// header's highest node, is not there yet: reading it is what reading past
// the file's end was. Every node in use has a non-zero used length (the
// header its magic), so the header is asked only about zero ones.
bool beyond_end(IsamOpenFile& f, uint32_t node, const uint8_t* bytes) {
  return bytes[0] == 0 && bytes[1] == 0 && f.kind != kIsamKindCompat && node > isam_header_u32(f, kHdrHighNode);
}

}  // namespace

int32_t isam_read_node(IsamOpenFile& f, uint32_t node, uint8_t* buffer) {
  if (!node_number_ok(f, node)) return fail(kIsamEDamaged);
  const uint64_t at = isam_node_offset(f, node);
  const uint8_t* mapped = isam_index_span(f, at, f.node_size, false);
  if (mapped != nullptr && beyond_end(f, node, mapped)) return fail(kIsamEBadFile);
  if (mapped != nullptr) {
    std::memcpy(buffer, mapped, f.node_size);
  } else {
    const auto hit = f.nodes.find(node);
    if (hit != f.nodes.end()) {
      std::memcpy(buffer, hit->second.data(), f.node_size);
      return 0;
    }
    if (pread_retry(at, buffer, f.node_size, 0) != static_cast<int64_t>(f.node_size)) return fail(kIsamEBadFile);
  }
  if (parity_marks(f) && node != f.header_node) {
    buffer[0] &= 0x7F;
    buffer[f.node_size - 3] &= 0x7F;
  }
  if (mapped == nullptr) remember(f, node, buffer);
  return 0;
}

const uint8_t* isam_node_bytes(IsamOpenFile& f, uint32_t node, uint8_t* buffer) {
  if (!parity_marks(f) && node_number_ok(f, node)) {
    const uint8_t* mapped = isam_index_span(f, isam_node_offset(f, node), f.node_size, false);
    if (mapped != nullptr && !beyond_end(f, node, mapped)) return mapped;
  }
  return isam_read_node(f, node, buffer) == 0 ? buffer : nullptr;
}

void isam_begin_operation(IsamOpenFile& f) {
  isam_tree_forget_descent();
  uint8_t b[4] = {};
  const uint8_t* mapped = isam_index_span(f, f.hdr.change_counter, 4, false);
  if (mapped != nullptr) std::memcpy(b, mapped, 4);
  const bool read = mapped != nullptr || pread_retry(f.hdr.change_counter, b, 4, 0) == 4;
  const uint32_t counter = load_be32(b);
  if (!read || counter != f.cached_counter) {
    f.nodes.clear();
    isam_tree_forget_insert_path();
  }
  if (!read) f.leaf_hint.node = 0;
  f.cached_counter = counter;
  f.counter_raised = false;
  g_isam_errno = 0;
}

namespace {

// The mapped bytes of node for a write of the whole node, the write
// counted in node_writes; nullptr leaves it to pwrite (*result 0) or
// fails it (*result -1: a bad number, or the disk refused the growth).
uint8_t* writable_node(IsamOpenFile& f, uint32_t node, int32_t* result) {
  *result = 0;
  if (!node_number_ok(f, node) || (node == 0 && f.kind != kIsamKindCompat)) {
    *result = fail(kIsamEDamaged);
    return nullptr;
  }
  ++f.node_writes;
  const uint64_t at = isam_node_offset(f, node);
  uint8_t* mapped = isam_index_span(f, at, f.node_size, true);
  bool refused = false;
  if (mapped == nullptr) mapped = grown_index_span(f, at, &refused);
  if (refused) {
    f.nodes.erase(node);
    *result = -1;
    return nullptr;
  }
  if (mapped != nullptr && !f.nodes.empty()) f.nodes.erase(node);
  return mapped;
}

}  // namespace

int32_t isam_write_node(IsamOpenFile& f, uint32_t node, uint8_t* buffer, int32_t parity_entries) {
  int32_t result = 0;
  uint8_t* mapped = writable_node(f, node, &result);
  if (result != 0) return -1;
  buffer[f.trailer + 2] = 0;
  const uint8_t* out = buffer;
  std::vector<uint8_t> marked;
  if (parity_marks(f) && parity_entries >= 0 && parity_entries % 2 == 0) {
    marked.assign(buffer, buffer + f.node_size);
    marked[0] |= 0x80;
    marked[f.node_size - 3] |= 0x80;
    out = marked.data();
  }
  if (mapped != nullptr) {
    std::memcpy(mapped, out, f.node_size);
    return 0;
  }
  const uint64_t at = isam_node_offset(f, node);
  if (pwrite_retry(at, out, f.node_size, 0) != static_cast<int64_t>(f.node_size)) {
    f.nodes.erase(node);
    if (g_isam_errno == 0 || g_isam_errno == kIsamEEndFile) g_isam_errno = kIsamEBadFile;
    return -1;
  }
  if (const IsamFiles files = isam_current_files(); files.mappable) f.map.file_holds(files.index_fd, at, at + f.node_size);
  // A mapped index reads the node back from the mapping.
  if (!f.map.mapped()) remember(f, node, buffer);
  return 0;
}

void isam_init_node(IsamOpenFile& f, uint8_t* buffer, int32_t index, int32_t level) {
  std::memset(buffer, 0, f.node_size);
  put_be16(buffer, 2);
  buffer[f.trailer] = static_cast<uint8_t>(index);
  buffer[f.trailer + 1] = static_cast<uint8_t>(level);
}

int32_t isam_build_key(const IsamKeyDescription& d, const uint8_t* record, uint32_t length, uint8_t* out) {
  std::memset(out, 0, static_cast<uint32_t>(d.key_length) + 1);
  uint32_t at = 0;
  for (int16_t i = 0; i < d.part_count; ++i) {
    const IsamKeyPart& p = d.parts[i];
    uint8_t* to = out + at;
    if (p.field != 0) {
      // The n-th field of the record, fields divided by the separator.
      uint32_t start = 0;
      for (uint16_t k = 1; k < p.field; ++k) {
        while (start < length && record[start] != g_isam_field_separator) ++start;
        if (start >= length) return fail(kIsamENoField);
        ++start;
      }
      uint32_t n = 0;
      while (n < p.length && start + n < length && record[start + n] != g_isam_field_separator) ++n;
      std::memcpy(to, record + start, n);
    } else if ((p.type & 0x7F) == kIsamTypeText) {
      for (uint32_t n = 0; n < p.length && p.position + n < length; ++n) {
        to[n] = record[p.position + n];
        if (to[n] == 0) break;
      }
    } else {
      const uint32_t n = p.position >= length ? 0 : std::min<uint32_t>(p.length, length - p.position);
      std::memcpy(to, record + p.position, n);
    }
    at += p.length;
  }
  return 0;
}

int32_t isam_compare_keys(const IsamKeyDescription& d, const uint8_t* a, const uint8_t* b, int32_t length) {
  if (const uint32_t n = single_char_part_bytes(d, length)) {
    // One character part, the common sort: its bytes in order.
    const int32_t r = compare_bytes(a, b, n);
    return (d.parts[0].type & kIsamDescending) ? -r : r;
  }
  int32_t left = length;
  uint32_t at = 0;
  for (int16_t i = 0; i < d.part_count && left > 0; ++i) {
    const IsamKeyPart& p = d.parts[i];
    const uint32_t n = std::min<uint32_t>(p.length, static_cast<uint32_t>(left));
    const int32_t r = compare_part(p.type, a + at, b + at, n);
    if (r != 0) return r;
    at += p.length;
    left -= static_cast<int32_t>(p.length);
  }
  return 0;
}

namespace {

// The hinted leaf's seek where the leaf can be read where it lies (mapped,
// stored without compression or parity marks): the entries are searched in
// place, without a copy of the node. True with *out when the target lies
// strictly inside the leaf; false leaves the seek to the path, which also
// tells a damaged node.
bool seek_in_mapped_leaf(IsamOpenFile& f, const IsamKeyDescription& d, uint32_t node, const uint8_t* key,
                         uint32_t serial, IsamSerialBound bound, bool strict, IsamEntry* out) {
  if ((d.flags & kIsamCompression) || parity_marks(f) || !node_number_ok(f, node)) return false;
  const uint8_t* b = isam_index_span(f, isam_node_offset(f, node), f.node_size, false);
  if (b == nullptr || b[f.trailer + 1] != 0) return false;
  const uint32_t used = load_be16(b);
  const EntryRules rules(f, d);
  if (used < 2 || used > f.trailer || (used - 2) % rules.E != 0) return false;
  const auto count = static_cast<int32_t>((used - 2) / rules.E);
  const int32_t pos = rules.bound_in(b + 2, count, key, serial, bound, strict);
  if (pos <= 0 || pos >= count) return false;
  rules.take(b + 2 + static_cast<uint32_t>(pos) * rules.E, out);
  return true;
}

// A key that lands before the first entry of a leaf other than the tree's
// first lies between that leaf and the branch entry before the path's. A
// branch key lowered on disk sends a descent right of the child that holds
// the key, which the nodes on the path cannot tell; the leaf before must
// then end at or below that branch entry, as the step back to it checks.
// Only a key at a leaf's start pays the second descent (never one written
// in key order). 0, or -1 with the damage error.
int32_t check_leaf_before(IsamOpenFile& f, const IsamKeyDescription& d, const Path& p, const uint8_t* key,
                          uint32_t serial, IsamSerialBound bound, bool strict) {
  const size_t leaf = p.levels.size() - 1;
  if (p.levels[leaf].pos != 0) return 0;
  bool first_leaf = true;
  for (size_t l = 0; l < leaf && first_leaf; ++l) first_leaf = p.levels[l].pos == 0;
  if (first_leaf) return 0;
  Path back(f, d);
  if (back.descend(key, serial, bound, strict) != 0) return -1;
  return back.step_back() < 0 ? -1 : 0;
}

}  // namespace

int32_t isam_tree_seek_forward(IsamOpenFile& f, const IsamKeyDescription& d, const uint8_t* key, uint32_t serial,
                               IsamSerialBound bound, bool strict, IsamEntry* out) {
  IsamOpenFile::LeafHint& hint = f.leaf_hint;
  const bool hinted =
      hint.sort == &d && hint.node != 0 && hint.counter == f.cached_counter && hint.writes == f.node_writes;
  if (hinted && seek_in_mapped_leaf(f, d, hint.node, key, serial, bound, strict, out)) return 1;
  Path p(f, d);
  if (hinted) {
    // The tree is as the last seek found it: when the target lies strictly
    // inside that leaf (an entry below it there, and one not below it), the
    // first entry not below it is there too.
    const int32_t errno_before = g_isam_errno;
    if (p.load(0, hint.node) == 0 && p.levels[0].level == 0) {
      const int32_t pos = p.bound_in(0, p.levels[0].count, key, serial, bound, strict);
      if (pos > 0 && pos < p.levels[0].count) {
        p.levels[0].pos = pos;
        p.take(out);
        return 1;
      }
    }
    g_isam_errno = errno_before;
  }
  if (p.descend(key, serial, bound, strict) != 0) return -1;
  if (check_leaf_before(f, d, p, key, serial, bound, strict) != 0) return -1;
  const int32_t r = p.settle_forward();
  if (r == 1) {
    p.take(out);
    hint = IsamOpenFile::LeafHint{&d, p.levels.back().node, f.cached_counter, f.node_writes};
  }
  return r;
}

int32_t isam_tree_seek_new_key(IsamOpenFile& f, const IsamKeyDescription& d, const uint8_t* key, IsamEntry* out) {
  if (has_serial(d)) return isam_tree_seek_forward(f, d, key, 0, IsamSerialBound::kLow, false, out);
  isam_tree_forget_descent();
  std::unique_ptr<PathBuffers> kept = take_insert_path(f, d);
  const bool resumed = kept != nullptr;
  Path p(f, d, resumed ? std::move(kept) : take_path_buffers(f.node_size));
  if (!(resumed && p.reseek(key, 0, IsamSerialBound::kLow, false)) &&
      p.descend(key, 0, IsamSerialBound::kLow, false) != 0)
    return -1;
  if (check_leaf_before(f, d, p, key, 0, IsamSerialBound::kLow, false) != 0) return -1;
  // An insert descends to the first entry above the key, this search to the
  // first not below it: the same way down where no entry on it equals the
  // key (a branch entry carries its child's highest key, or one since
  // removed from it).
  bool keep = true;
  for (size_t l = 0; l < p.levels.size() && keep; ++l) {
    const Level& lv = p.levels[l];
    const int32_t n = lv.level == 0 ? lv.count : lv.count - 1;
    if (lv.pos < n) keep = p.compare_entry(l, lv.pos, key, 0, IsamSerialBound::kLow) != 0;
  }
  // Past a leaf's last entry this search goes on to the next leaf, where
  // the insert does not: kept only at the end of the tree.
  const size_t leaf = p.levels.size() - 1;
  if (p.levels[leaf].pos == p.levels[leaf].count)
    for (size_t l = 0; l < leaf && keep; ++l) keep = p.levels[l].pos + 1 == p.levels[l].count;
  const int32_t r = p.settle_forward();
  if (r == 1) {
    p.take(out);
    f.leaf_hint = IsamOpenFile::LeafHint{&d, p.levels.back().node, f.cached_counter, f.node_writes};
  }
  if (keep && r >= 0) keep_descent(kept_descent(), f, d, key, 0, p.held);
  return r;
}

void isam_tree_forget_descent() { forget(kept_descent()); }

void isam_tree_forget_insert_path() { forget(kept_insert_path()); }

namespace {

// The descent of a remove's search that found the entry to take out, kept
// for the isam_tree_remove of that entry: the same descent, while no index
// node was written and the change counter did not move since.
KeptDescent& kept_remove_path() {
  static KeptDescent k;
  return k;
}

}  // namespace

int32_t isam_tree_seek_entry_to_remove(IsamOpenFile& f, const IsamKeyDescription& d, const uint8_t* key,
                                       IsamEntry* out) {
  isam_tree_forget_remove_path();
  // Always from the root: the remove needs every level of the path.
  Path p(f, d);
  if (p.descend(key, 0, IsamSerialBound::kLow, false) != 0) return -1;
  const int32_t r = p.settle_forward();
  if (r != 1) return r;
  p.take(out);
  f.leaf_hint = IsamOpenFile::LeafHint{&d, p.levels.back().node, f.cached_counter, f.node_writes};
  if (std::memcmp(out->key, key, static_cast<uint32_t>(d.key_length)) == 0)
    keep_descent(kept_remove_path(), f, d, key, out->record, p.held);
  return r;
}

void isam_tree_forget_remove_path() { forget(kept_remove_path()); }

int32_t isam_tree_seek_backward(IsamOpenFile& f, const IsamKeyDescription& d, const uint8_t* key, uint32_t serial,
                                IsamSerialBound bound, bool strict, IsamEntry* out) {
  // The last entry at or below the target is the one before the first above it.
  Path p(f, d);
  if (p.descend(key, serial, bound, !strict) != 0) return -1;
  const int32_t r = p.step_back();
  if (r == 1) p.take(out);
  return r;
}

int32_t isam_tree_first(IsamOpenFile& f, const IsamKeyDescription& d, IsamEntry* out) {
  Path p(f, d);
  if (p.load(0, d.root) != 0) return -1;
  if (p.levels[0].count == 0) return 0;
  if (p.descend_edge(0, false) != 0) return -1;
  p.take(out);
  return 1;
}

int32_t isam_tree_last(IsamOpenFile& f, const IsamKeyDescription& d, IsamEntry* out) {
  Path p(f, d);
  if (p.load(0, d.root) != 0) return -1;
  if (p.levels[0].count == 0) return 0;
  if (p.descend_edge(0, true) != 0) return -1;
  p.take(out);
  return 1;
}

namespace {

// The entry of key, serial and record at the path's leaf position.
int32_t insert_entry(Path& p, const uint8_t* key, uint32_t serial, uint32_t record) {
  const IsamKeyDescription& d = p.d;
  uint8_t e[kIsamMaxKeyLength + 8] = {};
  std::memcpy(e, key, static_cast<uint32_t>(d.key_length));
  if (has_serial(d)) {
    if (p.f.serial_width == 2)
      put_be16(e + d.key_length, static_cast<uint16_t>(serial));
    else
      put_be32(e + d.key_length, serial);
  }
  put_be32(e + p.E - 4, record);
  const size_t leaf = p.levels.size() - 1;
  return p.insert_at(leaf, p.levels[leaf].pos, e);
}

}  // namespace

int32_t isam_tree_insert(IsamOpenFile& f, IsamKeyDescription& d, const uint8_t* key, uint32_t record,
                         uint32_t serial, uint32_t* serial_used) {
  if (has_serial(d) && serial == UINT32_MAX) {
    // The new entry goes after every one of its key; the one before it in
    // the same leaf, when there is one, tells the serial.
    Path p(f, d);
    if (p.descend(key, 0, IsamSerialBound::kHigh, false) != 0) return -1;
    const size_t leaf = p.levels.size() - 1;
    if (const int32_t pos = p.levels[leaf].pos; pos > 0) {
      const uint8_t* before = p.entry(leaf, pos - 1);
      serial = 0;
      if (isam_compare_keys(d, before, key, d.key_length) == 0)
        serial = (f.serial_width == 2 ? load_be16(before + d.key_length) : load_be32(before + d.key_length)) + 1;
      if (f.serial_width == 2 && serial > 0xFFFF) return fail(kIsamEDupl);
      if (serial_used != nullptr) *serial_used = serial;
      return insert_entry(p, key, serial, record);
    }
  }
  if (has_serial(d) && serial == UINT32_MAX) {
    IsamEntry last{};
    const int32_t r = isam_tree_seek_backward(f, d, key, 0, IsamSerialBound::kHigh, false, &last);
    if (r < 0) return -1;
    serial = r == 1 && isam_compare_keys(d, last.key, key, d.key_length) == 0 ? last.serial + 1 : 0;
    if (f.serial_width == 2 && serial > 0xFFFF) return fail(kIsamEDupl);
  }
  if (!has_serial(d)) serial = 0;
  if (serial_used != nullptr) *serial_used = serial;
  KeptDescent& k = kept_descent();
  if (!has_serial(d) && k.f == &f && k.d == &d && k.writes == f.node_writes && k.buffers &&
      std::memcmp(k.key, key, static_cast<uint32_t>(d.key_length)) == 0) {
    k.f = nullptr;
    Path p(f, d, std::move(k.buffers));
    if (insert_entry(p, key, serial, record) != 0) return -1;
    keep_insert_path(p);
    return 0;
  }
  Path p(f, d);
  if (p.descend(key, serial, IsamSerialBound::kExact, true) != 0) return -1;
  if (insert_entry(p, key, serial, record) != 0) return -1;
  keep_insert_path(p);
  return 0;
}

int32_t isam_tree_remove(IsamOpenFile& f, IsamKeyDescription& d, const uint8_t* key, uint32_t record) {
  KeptDescent& k = kept_remove_path();
  if (k.f == &f && k.d == &d && k.buffers && k.writes == f.node_writes && k.counter == f.cached_counter &&
      k.record == record && std::memcmp(k.key, key, static_cast<uint32_t>(d.key_length)) == 0) {
    // The search stood on this very entry: the loop below would stop there.
    k.f = nullptr;
    Path kept(f, d, std::move(k.buffers));
    if (kept.remove_at(kept.levels.size() - 1) != 0) return -1;
    return 1;
  }
  Path p(f, d);
  if (p.descend(key, 0, IsamSerialBound::kLow, false) != 0) return -1;
  for (int32_t r = p.settle_forward();; r = p.step_forward()) {
    if (r <= 0) return r;
    IsamEntry e{};
    p.take(&e);
    if (isam_compare_keys(d, e.key, key, d.key_length) != 0) return 0;
    if (e.record == record) break;
  }
  if (p.remove_at(p.levels.size() - 1) != 0) return -1;
  return 1;
}

int32_t isam_tree_free(IsamOpenFile& f, const IsamKeyDescription& d) { return free_subtree(f, d, d.root, 0); }
