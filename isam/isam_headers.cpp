// The header node and the key-description chain of an ISAM index file
// (layouts in isam_engine.h), the header fields the engine keeps, and the
// checks a key description must pass.
#include <cstdio>
#include <cstring>

#include "engine/big_endian.h"
#include "isam/isam_engine.h"
#include "isam/isam_files.h"

namespace {

// Every node of the description chain starts with these 6 bytes: a big-endian count of the bytes
// in use, this header included, and at offset 2 the number of the next node, 0 in the last. A node
// without descriptions therefore says 6, not 0.
constexpr uint32_t kDescNodeHeader = 6;

int32_t fail(int32_t error) {
  g_isam_errno = error;
  return -1;
}

// An MSORT description is longer because a 20-byte name follows the 7 bytes of length, root and
// flags. Its parts take 6 bytes instead of 5, the extra one holding the field number. Two parts
// make 27 + 2 x 6 = 39 bytes there and 7 + 2 x 5 = 17 in the other kinds.
uint32_t desc_header_size(const IsamOpenFile& f) { return f.kind == kIsamKindMsort ? 27 : 7; }
uint32_t desc_part_size(const IsamOpenFile& f) { return f.kind == kIsamKindMsort ? 6 : 5; }

void init_desc_node(IsamOpenFile& f, uint8_t* b) {
  std::memset(b, 0, f.node_size);
  put_be16(b, kDescNodeHeader);
  b[f.trailer] = 0xFF;
  b[f.trailer + 1] = 0x7E;
}

// Byte offsets of the same header fields in the two header layouts. isam_set_geometry picks one
// for f.hdr, so the code below reaches a field without asking for the kind.
constexpr IsamHeaderFields kFields67{8, 15, kHdrFreeRecords, 29, kHdrChangeCounter};
constexpr IsamHeaderFields kFields191{140, 148, 156, 164, 104};

// Decodes one description; its length is checked by the caller.
void decode_description(const IsamOpenFile& f, const uint8_t* at, uint32_t length, int32_t number,
                        IsamKeyDescription* d) {
  *d = IsamKeyDescription{};
  const uint32_t hs = desc_header_size(f), ps = desc_part_size(f);
  d->part_count = static_cast<int16_t>((length - hs) / ps);
  d->root = load_be32(at + 2);
  // The stored byte has no room for the duplicates bit: it holds the other flags shifted down by
  // one, and duplicates travel in the top bit of the first part's length. Flags 0x03 are stored as
  // byte 1 and a length with 0x8000 set, and come back as 2 | 1.
  d->flags = static_cast<uint16_t>(at[6] * 2);
  if (f.kind == kIsamKindMsort) {
    std::memcpy(d->name, at + 7, sizeof d->name);
    // Trailing blanks become zeros because names are compared over all 20 bytes, so a blank-padded
    // name and a zero-padded one must end up alike.
    for (int k = 19; k >= 0 && (d->name[k] == ' ' || d->name[k] == 0); --k) d->name[k] = 0;
  } else {
    write_small_decimal(d->name, number);
  }
  int32_t key = 0;
  for (int16_t i = 0; i < d->part_count; ++i) {
    const uint8_t* p = at + hs + ps * static_cast<uint32_t>(i);
    uint16_t len = load_be16(p);
    if (i == 0 && (len & 0x8000)) {
      d->flags |= kIsamDuplicates;
      // The marker bit has to go before the length is summed into key_length, or the key would
      // seem 32768 bytes longer.
      len &= 0x7FFF;
    }
    d->parts[i].length = len;
    d->parts[i].position = load_be16(p + 2);
    d->parts[i].type = p[4];
    d->parts[i].field = f.kind == kIsamKindMsort ? p[5] : 0;
    key += len;
  }
  d->key_length = static_cast<int16_t>(key);
  d->compare_length = d->key_length;
}

// The inverse of decode_description. The buffer must have room for the longest form, 27 + 6 x
// kIsamMaxParts bytes, and the length returned is also the description's first two bytes.
uint32_t encode_description(const IsamOpenFile& f, const IsamKeyDescription& d, uint8_t* out) {
  const uint32_t hs = desc_header_size(f), ps = desc_part_size(f);
  const uint32_t length = hs + ps * static_cast<uint32_t>(d.part_count);
  std::memset(out, 0, length);
  put_be16(out, static_cast<uint16_t>(length));
  put_be32(out + 2, d.root);
  out[6] = static_cast<uint8_t>((d.flags & 0x1E) / 2);
  if (f.kind == kIsamKindMsort) std::memcpy(out + 7, d.name, strnlen(d.name, sizeof d.name));
  for (int16_t i = 0; i < d.part_count; ++i) {
    uint8_t* p = out + hs + ps * static_cast<uint32_t>(i);
    uint16_t len = d.parts[i].length;
    if (i == 0 && (d.flags & kIsamDuplicates)) len |= 0x8000;
    put_be16(p, len);
    put_be16(p + 2, d.parts[i].position);
    p[4] = static_cast<uint8_t>(d.parts[i].type);
    if (f.kind == kIsamKindMsort) p[5] = static_cast<uint8_t>(d.parts[i].field);
  }
  return length;
}

}  // namespace

// Must run before any header or description access, since those rely on the trailer, header node
// and field offsets set here. With 1024-byte nodes the trailer starts at 1020 for the compatible
// kind and at 1021 for the others.
void isam_set_geometry(IsamOpenFile& f, uint8_t kind, uint32_t node_size) {
  f.kind = kind;
  f.node_size = node_size;
  const bool compat = kind == kIsamKindCompat;
  f.trailer = node_size - (compat ? 4 : 3);
  f.header_node = compat ? 0 : 1;
  f.hdr = compat ? kFields191 : kFields67;
}

// Tries the mapping first, then the cached header node, and only then reads the whole node. The
// offset serves both as a file position and as an index into the node, which works because the
// header lies at the start of the file.
int32_t isam_header_bytes(IsamOpenFile& f, uint32_t offset, uint8_t* out, uint32_t n) {
  if (const uint8_t* mapped = isam_index_span(f, offset, n, false)) {
    std::memcpy(out, mapped, n);
    return 0;
  }
  // Through the node cache: the header is a node.
  const auto hit = f.nodes.find(f.header_node);
  if (hit != f.nodes.end()) {
    std::memcpy(out, hit->second.data() + offset, n);
    return 0;
  }
  std::vector<uint8_t> h(f.node_size);
  if (isam_read_node(f, f.header_node, h.data()) != 0) {
    g_isam_errno = kIsamEBadFile;
    return -1;
  }
  std::memcpy(out, h.data() + offset, n);
  return 0;
}

uint32_t isam_header_u32(IsamOpenFile& f, uint32_t offset) {
  if (const uint8_t* mapped = isam_index_span(f, offset, 4, false)) return load_be32(mapped);
  uint8_t b[4];
  // A failed read gives 0, the same as a stored zero. Where that matters the caller must treat 0
  // as an error, as isam_write_key_description does with the first description node.
  return isam_header_bytes(f, offset, b, sizeof b) == 0 ? load_be32(b) : 0;
}

// Writes header bytes; the cached header follows (or is dropped).
int32_t isam_put_header_bytes(IsamOpenFile& f, uint32_t offset, const uint8_t* b, uint32_t n) {
  if (uint8_t* mapped = isam_index_span(f, offset, n, true)) {
    std::memcpy(mapped, b, n);
    // A mapped index seldom has cached nodes: only what it read unmapped.
    if (!f.nodes.empty()) {
      const auto hit = f.nodes.find(f.header_node);
      if (hit != f.nodes.end()) std::memcpy(hit->second.data() + offset, b, n);
    }
    return 0;
  }
  const auto hit = f.nodes.find(f.header_node);
  if (pwrite_retry(offset, b, n, 0) != n) {
    // After a failed or short write it is unknown which bytes reached the file, so the cached copy
    // is dropped and the next access reads the header again.
    if (hit != f.nodes.end()) f.nodes.erase(hit);
    return fail(kIsamEBadFile);
  }
  if (hit != f.nodes.end()) std::memcpy(hit->second.data() + offset, b, n);
  return 0;
}

int32_t isam_put_header_u32(IsamOpenFile& f, uint32_t offset, uint32_t value) {
  uint8_t b[4];
  put_be32(b, value);
  return isam_put_header_bytes(f, offset, b, 4);
}

int32_t isam_put_header_u16(IsamOpenFile& f, uint32_t offset, uint16_t value) {
  uint8_t b[2];
  put_be16(b, value);
  return isam_put_header_bytes(f, offset, b, 2);
}

// Tells the kind by the leading bytes, or gives -1 when none fits. The buffer must hold at least
// 38 bytes, as the last test reads up to b[37].
int32_t isam_kind_from_header(const uint8_t* b) {
  if (b[0] == 0xFE && b[1] == 0x53) return kIsamKindKisam;
  if (b[0] == 0xD4 && b[1] == 0xC2) return kIsamKindMsort;
  if (b[0] == 0x31 && b[1] == 0xFE) return kIsamKindCompat;
  if (b[0] == 0x30 && b[36] == 0x00 && b[37] == 0x3E) return kIsamKindCompatData;
  return -1;
}

// The size a part's length must be a multiple of. 0 means any length will do, -1 an unknown type;
// the descending bit is ignored.
int32_t isam_key_type_size(uint16_t type) {
  switch (type & 0x7F) {
    case kIsamTypeChar:
    case kIsamTypeText:
      return 0;
    case kIsamTypeInt16:
      return 2;
    case kIsamTypeDouble:
      return 8;
    case kIsamTypeInt32:
    case kIsamTypeFloat:
    case kIsamTypeShortInLong:
    case kIsamTypeLong:
      return 4;
    default:
      return -1;
  }
}

// Writes no terminator and leaves the rest of the buffer alone, so the caller must hand over
// zeroed space. It serves 0 to 99: 12 gives "12", 7 gives "7".
void write_small_decimal(char* out, int32_t n) {
  if (n >= 10) {
    out[0] = static_cast<char>('0' + n / 10 % 10);
    out[1] = static_cast<char>('0' + n % 10);
  } else {
    out[0] = static_cast<char>('0' + n);
  }
}

// Two jobs in one: mode 2 looks for d among the file's keys and returns its index, while the other
// modes check d and return 0. Both fail with -1 and kIsamEBadKey. Without a file, the checks that
// depend on the kind are skipped.
int32_t isam_match_key_description(IsamOpenFile* f, const IsamKeyDescription& d, int32_t mode,
                                   uint32_t record_length) {
  if (mode == 2) {
    for (int16_t i = 0; f != nullptr && i < f->key_count; ++i) {
      const IsamKeyDescription& k = f->keys[i];
      bool same = k.part_count == d.part_count;
      for (int16_t p = 0; same && p < d.part_count; ++p)
        same = k.parts[p].position == d.parts[p].position && k.parts[p].length == d.parts[p].length &&
               k.parts[p].type == d.parts[p].type && k.parts[p].field == d.parts[p].field;
      // Equal parts are enough for a match, whatever the flags or root, and so is an equal name
      // that is not empty. The first key that fits by either test wins.
      if (same || (d.name[0] != 0 && std::memcmp(k.name, d.name, sizeof d.name) == 0)) return i;
    }
    return fail(kIsamEBadKey);
  }
  if (mode == 1 && f != nullptr) record_length = f->record_length;
  if (d.flags > 0x1F) return fail(kIsamEBadKey);
  if (d.part_count < 1 || d.part_count > kIsamMaxParts) return fail(kIsamEBadKey);
  uint32_t key = 0;
  for (int16_t i = 0; i < d.part_count; ++i) {
    const IsamKeyPart& p = d.parts[i];
    const int32_t size = isam_key_type_size(p.type);
    if ((p.type & 0x7F) > 7 || size < 0 || p.length == 0) return fail(kIsamEBadKey);
    // A part may hold several numbers in a row: an int32 part of 8 bytes passes as two values, one
    // of 6 bytes is refused.
    if (size > 0 && p.length % size != 0) return fail(kIsamEBadKey);
    // A part must end within the record: position 90 with length 10 fits a record of 100, position
    // 91 does not. Parts that name a separated field have no fixed position and skip this test.
    if (p.field == 0 && (static_cast<uint32_t>(p.position) + p.length > record_length || p.position > 65000))
      return fail(kIsamEBadKey);
    if (f != nullptr && f->kind == kIsamKindKisam && p.field != 0) return fail(kIsamEBadKey);
    if (f != nullptr && f->kind == kIsamKindCompat && (p.field != 0 || (p.type & kIsamDescending)))
      return fail(kIsamEBadKey);
    key += p.length;
  }
  if (key > kIsamMaxKeyLength) return fail(kIsamEBadKey);
  return 0;
}

// Needs the header node in f.node, because the number of stored descriptions is taken from there.
// It walks the chain from first_node and fills f.keys in stored order; damage of any sort ends it
// with kIsamEBadFile before key_count is set.
int32_t isam_read_key_descriptions(IsamOpenFile& f, uint32_t first_node) {
  std::vector<uint8_t> b(f.node_size);
  const uint32_t stored = load_be16(f.node.data() + f.hdr.key_count);
  uint32_t node = first_node;
  uint32_t at = kDescNodeHeader, used = 0;
  uint32_t seen_nodes = 0;
  int16_t count = 0;
  bool first = true;
  for (uint32_t n = 0; n < stored; ++n) {
    // Loads the first node, then moves on whenever the current one is used up. It loops because a
    // node may hold no descriptions at all, which happens once isam_remove_key_description has
    // emptied it. The limit of 64 nodes ends a chain that runs in a circle.
    while (node != 0 && (seen_nodes == 0 || at >= used)) {
      if (seen_nodes > 0) node = load_be32(b.data() + 2);
      if (node == 0) break;
      if (++seen_nodes > 64 || isam_read_node(f, node, b.data()) != 0) return fail(kIsamEBadFile);
      used = load_be16(b.data());
      if (used < kDescNodeHeader || used > f.trailer) return fail(kIsamEBadFile);
      at = kDescNodeHeader;
    }
    if (node == 0 || at + 2 > used) return fail(kIsamEBadFile);
    const uint32_t length = load_be16(b.data() + at);
    const uint32_t hs = desc_header_size(f), ps = desc_part_size(f);
    // These tests must come before the decoding, which trusts the length: it has to cover the
    // fixed part, stay within the used bytes and leave a whole number of parts, at most
    // kIsamMaxParts.
    if (length < hs || at + length > used || (length - hs) % ps != 0 || (length - hs) / ps > kIsamMaxParts)
      return fail(kIsamEBadFile);
    IsamKeyDescription d{};
    decode_description(f, b.data() + at, length, count, &d);
    at += length;
    // A first description without parts stands for a file with no index.
    if (d.part_count == 0 && first) {
      first = false;
      // The empty description counts in the stored number but gets no key index, so a stored count
      // of 3 that includes it gives key_count 2.
      continue;
    }
    first = false;
    if (isam_match_key_description(&f, d, 0, f.record_length) != 0 || d.root == 0) return fail(kIsamEBadFile);
    if (f.kind != kIsamKindMsort) write_small_decimal(d.name, count);
    f.keys[count++] = d;
  }
  f.key_count = count;
  // The cleared entry behind the last key is needed by isam_remove_key_description, which shifts
  // it down over the slot it frees.
  f.keys[count] = IsamKeyDescription{};
  return 0;
}

// Appends d to the last node of the chain, raises the stored count and writes an empty root leaf.
// It sets d.root but leaves f.keys and f.key_count to the caller.
int32_t isam_write_key_description(IsamOpenFile& f, IsamKeyDescription& d, bool adding) {
  if (adding) {
    d.root = isam_alloc_node(f);
    if (d.root == 0) return -1;
  } else {
    // The first index has a fixed root, so no node is allocated for it here: node 3, or twice the
    // node size in the compatible kind, 2048 with 1024-byte nodes.
    d.root = f.kind == kIsamKindCompat ? 2 * f.node_size : 3;
  }
  uint8_t enc[27 + 6 * kIsamMaxParts];
  const uint32_t length = encode_description(f, d, enc);
  std::vector<uint8_t> b(f.node_size);
  uint32_t node = isam_header_u32(f, f.hdr.first_description);
  for (uint32_t hops = 0;; ++hops) {
    if (node == 0 || hops > 64 || isam_read_node(f, node, b.data()) != 0) return fail(kIsamEBadFile);
    const uint32_t next = load_be32(b.data() + 2);
    // Stops with the last node still in b, as the new description is added to that buffer.
    if (next == 0) break;
    node = next;
  }
  uint32_t used = load_be16(b.data());
  // The descriptions end before the node's trailer.
  if (used + length > f.trailer) {
    const uint32_t fresh = isam_alloc_node(f);
    if (fresh == 0) return -1;
    put_be32(b.data() + 2, fresh);
    // The full node must be written with its new link before init_desc_node clears b, because the
    // same buffer then becomes the new node.
    if (isam_write_node(f, node, b.data()) != 0) return -1;
    node = fresh;
    init_desc_node(f, b.data());
    used = kDescNodeHeader;
  }
  std::memcpy(b.data() + used, enc, length);
  put_be16(b.data(), static_cast<uint16_t>(used + length));
  if (isam_write_node(f, node, b.data()) != 0) return -1;
  uint8_t kc[2] = {};
  if (pread_retry(f.hdr.key_count, kc, 2, 0) != 2) return fail(kIsamEBadFile);
  if (isam_put_header_u16(f, f.hdr.key_count, static_cast<uint16_t>(load_be16(kc) + 1)) != 0) return -1;
  // The new root: an empty leaf tagged with the index's number.
  std::vector<uint8_t> root(f.node_size);
  // The count from before the increase serves as the number: with two descriptions stored, the new
  // leaf is tagged 2.
  const uint16_t stored = load_be16(kc);
  isam_init_node(f, root.data(), stored, 0);
  return isam_write_node(f, d.root, root.data(), 0);
}

// Takes key n out of the stored chain, the header's count and f.keys. The nodes of its B-tree are
// not released here, and a description node left empty stays linked.
int32_t isam_remove_key_description(IsamOpenFile& f, int32_t n) {
  // The stored chain may begin with a description without parts.
  std::vector<uint8_t> b(f.node_size);
  const uint32_t first_node = isam_header_u32(f, f.hdr.first_description);
  uint32_t node = first_node;
  int32_t index = -1;
  for (uint32_t hops = 0; node != 0 && hops < 64; ++hops) {
    if (isam_read_node(f, node, b.data()) != 0) return -1;
    const uint32_t used = load_be16(b.data());
    for (uint32_t at = kDescNodeHeader; at + 2 <= used;) {
      const uint32_t length = load_be16(b.data() + at);
      // A zero length would keep the inner loop on the same spot for good.
      if (length == 0 || at + length > used) return fail(kIsamEBadFile);
      const bool empty = length == desc_header_size(f);
      // The leading empty description is passed over so that index counts as
      // isam_read_key_descriptions does and n means the same key in the file and in f.keys.
      if (!(empty && index == -1 && node == first_node && at == kDescNodeHeader)) ++index;
      if (index == n) {
        // Closes the gap and zeroes the tail. With descriptions of 12 and 17 bytes the node uses
        // 35; removing the first moves 17 bytes from 18 to 6, clears 23 to 34 and leaves 23 in
        // use.
        std::memmove(b.data() + at, b.data() + at + length, used - at - length);
        std::memset(b.data() + used - length, 0, length);
        put_be16(b.data(), static_cast<uint16_t>(used - length));
        if (isam_write_node(f, node, b.data()) != 0) return -1;
        uint8_t kc[2] = {};
        if (pread_retry(f.hdr.key_count, kc, 2, 0) != 2) return fail(kIsamEBadFile);
        if (isam_put_header_u16(f, f.hdr.key_count, static_cast<uint16_t>(load_be16(kc) - 1)) != 0) return -1;
        for (int32_t k = n; k < f.key_count; ++k) f.keys[k] = f.keys[k + 1];
        --f.key_count;
        for (int32_t k = 0; f.kind != kIsamKindMsort && k < f.key_count; ++k) {
          // In these kinds the name is the key's number, so later keys are renamed after the
          // shift. Clearing first matters when key 10 becomes 9: writing one digit over "10" would
          // leave "90".
          std::memset(f.keys[k].name, 0, sizeof f.keys[k].name);
          write_small_decimal(f.keys[k].name, k);
        }
        return 0;
      }
      at += length;
    }
    node = load_be32(b.data() + 2);
  }
  return fail(kIsamEBadKey);
}
