// Space in an ISAM pair: index nodes and record numbers, with their free
// lists of list nodes inside the index file, and kind 191's data slots
// (layouts in isam_engine.h).
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/big_endian.h"
#include "isam/isam_engine.h"
#include "isam/isam_files.h"

namespace {

// A list node begins with its used length (2 bytes) and the number of the next list node (4
// bytes), so the first entry lies at byte 6.
constexpr uint32_t kListHeader = 6;
constexpr uint32_t kMaxListNodes = 1u << 24;

// Gives 0 because callers take 0 as failure; functions that report failure by -1 set g_isam_errno
// themselves.
int32_t fail(int32_t error) {
  g_isam_errno = error;
  return 0;
}

// Trailer marks: kinds 6 and 7 FE 7F free nodes, FF 7F free records;
// kind 191 FF 7F and FE FF.
void init_list_node(IsamOpenFile& f, uint8_t* b, uint32_t next, bool records) {
  std::memset(b, 0, f.node_size);
  put_be16(b, kListHeader);
  put_be32(b + 2, next);
  const bool compat = f.kind == kIsamKindCompat;
  // For kinds 6 and 7 the first byte is FF for records and FE for nodes; for kind 191 the test
  // turns round, so a node list gets FF 7F and a record list FE FF.
  b[f.trailer] = (records != compat) ? 0xFF : 0xFE;
  b[f.trailer + 1] = compat && records ? 0xFF : 0x7F;
}

// The used length includes the header: 6 is an empty list, 14 holds two entries. It is checked
// before it serves as an offset into the node.
bool list_used_ok(const IsamOpenFile& f, uint32_t used) {
  return used >= kListHeader && used <= f.trailer && (used - kListHeader) % 4 == 0;
}

// The entry count comes from the used length in the buffer, so that length must be updated before
// the call: 14 gives (14 - 6) / 4 = 2.
int32_t write_list_node(IsamOpenFile& f, uint32_t node, uint8_t* b) {
  return isam_write_node(f, node, b, static_cast<int32_t>((load_be16(b) - kListHeader) / 4));
}

// The most nodes a list can hold before it must be looping.
uint32_t node_bound(IsamOpenFile& f) {
  if (f.kind == kIsamKindCompat) return std::min(isam_header_u32(f, kHdr191IndexEnd) / f.node_size, kMaxListNodes);
  return std::min(isam_header_u32(f, kHdrHighNode), kMaxListNodes);
}

// Kind 191 variable-length slots: the chain of slot size s is headed at
// data offset max(s - 8, 0) of the free-space table. A slot of 4 bytes has
// no room for a link and joins no chain; nor does a size whose head would
// lie past the table's L bytes.
bool chain_head_at(IsamOpenFile& f, uint32_t size, uint64_t* at) {
  if (size < 8) return false;
  const uint32_t d = size - 8;
  // With L = 100, size 104 gives d = 96 and its 4-byte head just fits; size 108 would need bytes
  // 100 to 103 and joins no chain.
  if (d + 4 > f.record_length) return false;
  *at = static_cast<uint64_t>(isam_header_u32(f, f.hdr.free_records)) + f.prefix_width + d;
  return true;
}

// Only the first slot of the chain is tried; if it does not fit, the data file grows.
uint32_t take_chain_slot(IsamOpenFile& f, uint32_t length) {
  const uint32_t size = isam_slot_size(f, length);
  uint64_t at = 0;
  uint8_t b[4] = {};
  if (chain_head_at(f, size, &at)) {
    if (pread_retry(at, b, 4, 1) != 4) return fail(kIsamEFreeList);
    const uint32_t slot = load_be32(b);
    uint32_t state = 0, stored = 0;
    if (slot != 0) {
      if (slot < kIsamDataHeader || isam_read_slot_prefix(f, slot, &state, &stored) != 0) return 0;
      if (state != 2) return fail(kIsamEChainSlot);
      // A slot of another size on the chain is left where it is.
      if (stored + f.prefix_width == size) {
        // The free slot keeps the next slot's offset right after its prefix; storing that in the
        // head takes the slot off the chain. The prefix still reads state 2 on return.
        uint8_t link[4] = {};
        if (pread_retry(slot + f.prefix_width, link, 4, 1) != 4) return fail(kIsamEFreeList);
        if (pwrite_retry(at, link, 4, 1) != 4) return fail(kIsamEFreeList);
        return slot;
      }
    }
  }
  return isam_alloc_data_space(f, length);
}

int32_t give_chain_slot(IsamOpenFile& f, uint32_t slot) {
  uint32_t state = 0, stored = 0;
  if (isam_read_slot_prefix(f, slot, &state, &stored) != 0) {
    g_isam_errno = kIsamEFreeList;
    return -1;
  }
  const uint32_t size = state == 2 ? stored + f.prefix_width : isam_slot_size(f, stored);
  uint64_t at = 0;
  uint8_t head[4] = {};
  const bool chained = chain_head_at(f, size, &at);
  if (chained && pread_retry(at, head, 4, 1) != 4) {
    g_isam_errno = kIsamEFreeList;
    return -1;
  }
  if (isam_write_slot_prefix(f, slot, 2, size - f.prefix_width) != 0) return -1;
  if (!chained) return 0;
  uint8_t link[4];
  put_be32(link, slot);
  // The slot's link to the old head is written before the head moves to the slot, so a failure
  // between the two leaves the old chain whole.
  if (pwrite_retry(slot + f.prefix_width, head, 4, 1) != 4 || pwrite_retry(at, link, 4, 1) != 4) {
    g_isam_errno = kIsamEFreeList;
    return -1;
  }
  return 0;
}

}  // namespace

// Takes the last entry of the first list node, or that list node itself when it has no entries;
// with no list the index grows by one node. Returns 0 on failure.
uint32_t isam_alloc_node(IsamOpenFile& f) {
  const uint32_t head = isam_header_u32(f, f.hdr.free_nodes);
  // The header read returns the value itself, so its failure shows only in g_isam_errno, which
  // must not hold kIsamEBadFile on entry.
  if (g_isam_errno == kIsamEBadFile) return 0;
  if (head == 0 && f.kind == kIsamKindCompat) {
    const uint32_t end = isam_header_u32(f, kHdr191IndexEnd);
    // Kind 191 names a node by its byte offset: with nodes of 1024 bytes and an end of 3072, the
    // header gets 4096 and 3072 is returned.
    if (end < 3 * f.node_size || end % f.node_size != 0 || end > 0xFFFFFFFFu - f.node_size) return fail(kIsamEBadFile);
    if (isam_put_header_u32(f, kHdr191IndexEnd, end + f.node_size) != 0) return 0;
    return end;
  }
  if (head == 0) {
    // The count goes up before the caller writes the node; isam_repair_interrupted reckons with a
    // header that is ahead of the file.
    const uint32_t n = isam_header_u32(f, kHdrHighNode) + 1;
    if (n <= 1 || isam_put_header_u32(f, kHdrHighNode, n) != 0) return fail(kIsamEBadFile);
    return n;
  }
  std::vector<uint8_t> b(f.node_size);
  if (isam_read_node(f, head, b.data()) != 0) return 0;
  const uint32_t used = load_be16(b.data());
  if (!list_used_ok(f, used)) return fail(kIsamEStructure);
  if (used > kListHeader) {
    const uint32_t n = load_be32(b.data() + used - 4);
    std::memset(b.data() + used - 4, 0, 4);
    put_be16(b.data(), static_cast<uint16_t>(used - 4));
    if (write_list_node(f, head, b.data()) != 0) return 0;
    if (n == 0) return fail(kIsamEStructure);
    return n;
  }
  // An empty list node is itself handed out.
  if (isam_put_header_u32(f, f.hdr.free_nodes, load_be32(b.data() + 2)) != 0) return 0;
  return head;
}

int32_t isam_free_node(IsamOpenFile& f, uint32_t node) {
  std::vector<uint8_t> b(f.node_size, 0);
  put_be16(b.data(), f.kind == kIsamKindCompat ? 10 : 2);
  if (isam_write_node(f, node, b.data()) != 0) return -1;
  const uint32_t head = isam_header_u32(f, f.hdr.free_nodes);
  if (head != 0) {
    if (isam_read_node(f, head, b.data()) != 0) return -1;
    const uint32_t used = load_be16(b.data());
    if (!list_used_ok(f, used)) {
      g_isam_errno = kIsamEStructure;
      return -1;
    }
    // With nodes of 1024 bytes the last entry goes in at 1014 and makes the length 1018; the next
    // freed node then starts a new list node.
    if (used < f.node_size - 6) {
      put_be32(b.data() + used, node);
      put_be16(b.data(), static_cast<uint16_t>(used + 4));
      return write_list_node(f, head, b.data());
    }
  }
  // The freed node becomes the new head, linked to the old one and without entries. It is written
  // before the header names it.
  init_list_node(f, b.data(), head, false);
  if (write_list_node(f, node, b.data()) != 0) return -1;
  return isam_put_header_u32(f, f.hdr.free_nodes, node);
}

uint32_t isam_alloc_data_space(IsamOpenFile& f, uint32_t length) {
  const uint32_t end = isam_header_u32(f, kHdr191DataEnd);
  if (g_isam_errno == kIsamEBadFile) return 0;
  if (end < kIsamDataHeader) return fail(kIsamEDataEnd);
  const uint32_t size = isam_slot_size(f, length);
  if (end > 0x7FFFFFFFu - size) return fail(kIsamELimit);
  if (isam_put_header_u32(f, kHdr191DataEnd, end + size) != 0) return 0;
  return end;
}

// Gives back a freed number if there is one, else a new one. For kind 191 the number is a byte
// offset in the data file, for kinds 6 and 7 a count from 1.
uint32_t isam_new_record_number(IsamOpenFile& f, uint32_t length) {
  if (f.kind == kIsamKindCompat && f.record_mode == 1) return take_chain_slot(f, length);
  // Kinds 6 and 7 keep what a new number needs side by side, from the
  // free-record head (25) to the change counter (41): one read serves.
  uint8_t h[kHdrChangeCounter + 4 - kHdrFreeRecords] = {};
  const bool compat = f.kind == kIsamKindCompat;
  if (!compat && isam_header_bytes(f, kHdrFreeRecords, h, sizeof h) != 0) return 0;
  const uint32_t head = compat ? isam_header_u32(f, f.hdr.free_records) : load_be32(h);
  if (g_isam_errno == kIsamEBadFile) return 0;
  if (head != 0) {
    std::vector<uint8_t> b(f.node_size);
    if (isam_read_node(f, head, b.data()) != 0) return 0;
    const uint32_t used = load_be16(b.data());
    // An empty node is an error in this list, unlike the node list: the code below gives a list
    // node back as soon as its last entry is taken.
    if (!list_used_ok(f, used) || used == kListHeader) return fail(kIsamEFreeList);
    const uint32_t n = load_be32(b.data() + used - 4);
    if (n == 0) return fail(kIsamEFreeList);
    if (used > kListHeader + 4) {
      std::memset(b.data() + used - 4, 0, 4);
      put_be16(b.data(), static_cast<uint16_t>(used - 4));
      if (write_list_node(f, head, b.data()) != 0) return fail(kIsamEFreeList);
    } else {
      // The header moves past the list node before isam_free_node overwrites it and files it as a
      // free index node.
      if (isam_put_header_u32(f, f.hdr.free_records, load_be32(b.data() + 2)) != 0) return 0;
      if (isam_free_node(f, head) != 0) return 0;
    }
    return n;
  }
  if (f.kind == kIsamKindCompat) return isam_alloc_data_space(f, f.record_length);
  static_assert(kHdrHighRecord > kHdrFreeRecords && kHdrHighNode == kHdrHighRecord + 4 && kHdrChangeCounter == kHdrHighNode + 4);
  const uint32_t n = load_be32(h + (kHdrHighRecord - kHdrFreeRecords)) + 1;
  if (f.kind == kIsamKindMsort && f.record_limit != 0 && n > f.record_limit) return fail(kIsamELimit);
  if (n == 0 || n > 0x7FFFFFFF) return fail(kIsamELimit);
  // The new highest number and the raised change counter lie side by side
  // (33, 37, 41): one write serves both.
  uint8_t span[12];
  put_be32(span, n);
  std::memcpy(span + 4, h + (kHdrHighNode - kHdrFreeRecords), 4);
  const uint32_t counter = load_be32(h + (kHdrChangeCounter - kHdrFreeRecords));
  put_be32(span + 8, counter + 1);
  if (isam_put_header_bytes(f, kHdrHighRecord, span, sizeof span) != 0) return 0;
  // Numbers from the free list do not come this way, so counter_raised tells whether the counter
  // went up here.
  f.cached_counter = counter + 1;
  f.counter_raised = true;
  return n;
}

int32_t isam_free_record_number(IsamOpenFile& f, uint32_t record) {
  if (f.kind == kIsamKindCompat && f.record_mode == 1) return give_chain_slot(f, record);
  std::vector<uint8_t> b(f.node_size);
  const uint32_t head = isam_header_u32(f, f.hdr.free_records);
  if (head != 0) {
    if (isam_read_node(f, head, b.data()) != 0) return -1;
    const uint32_t used = load_be16(b.data());
    if (!list_used_ok(f, used)) {
      g_isam_errno = kIsamEFreeList;
      return -1;
    }
    if (used < f.node_size - 6) {
      put_be32(b.data() + used, record);
      put_be16(b.data(), static_cast<uint16_t>(used + 4));
      return write_list_node(f, head, b.data());
    }
  }
  // With no list or a full head, an index node becomes the new list node, with this record as its
  // first entry.
  const uint32_t node = isam_alloc_node(f);
  if (node == 0) return -1;
  init_list_node(f, b.data(), head, true);
  put_be32(b.data() + kListHeader, record);
  put_be16(b.data(), kListHeader + 4);
  if (write_list_node(f, node, b.data()) != 0) return -1;
  return isam_put_header_u32(f, f.hdr.free_records, node);
}

int64_t isam_count_free_records(IsamOpenFile& f) {
  std::vector<uint8_t> b(f.node_size);
  int64_t total = 0;
  // A list longer than the file has nodes loops.
  const uint32_t nodes = node_bound(f);
  uint32_t node = isam_header_u32(f, f.hdr.free_records);
  for (uint32_t hops = 0; node != 0; ++hops) {
    if (hops > nodes || isam_read_node(f, node, b.data()) != 0) return -1;
    const uint32_t used = load_be16(b.data());
    if (!list_used_ok(f, used)) return -1;
    total += (used - kListHeader) / 4;
    node = load_be32(b.data() + 2);
  }
  return total;
}

// False also stands for a list that cannot be read or is damaged, so it does not prove that the
// record is in use.
bool isam_record_number_is_free(IsamOpenFile& f, uint32_t record) {
  std::vector<uint8_t> b(f.node_size);
  const uint32_t nodes = node_bound(f);
  uint32_t node = isam_header_u32(f, f.hdr.free_records);
  for (uint32_t hops = 0; node != 0 && hops <= nodes; ++hops) {
    if (isam_read_node(f, node, b.data()) != 0) return false;
    const uint32_t used = load_be16(b.data());
    if (!list_used_ok(f, used)) return false;
    for (uint32_t at = kListHeader; at < used; at += 4)
      if (load_be32(b.data() + at) == record) return true;
    node = load_be32(b.data() + 2);
  }
  return false;
}
