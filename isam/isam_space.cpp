// Space in an ISAM pair: index nodes and record numbers, with their free
// lists of list nodes inside the index file (layout in isam_engine.h).
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/big_endian.h"
#include "isam/isam_engine.h"

namespace {

constexpr uint32_t kListHeader = 6;
constexpr uint32_t kMaxListNodes = 1u << 24;

int32_t fail(int32_t error) {
  g_isam_errno = error;
  return 0;
}

void init_list_node(IsamOpenFile& f, uint8_t* b, uint32_t next, bool records) {
  std::memset(b, 0, f.node_size);
  put_be16(b, kListHeader);
  put_be32(b + 2, next);
  b[f.node_size - 3] = records ? 0xFF : 0xFE;
  b[f.node_size - 2] = 0x7F;
}

bool list_used_ok(const IsamOpenFile& f, uint32_t used) {
  return used >= kListHeader && used <= f.node_size - 3 && (used - kListHeader) % 4 == 0;
}

}  // namespace

uint32_t isam_alloc_node(IsamOpenFile& f) {
  const uint32_t head = isam_header_u32(f, kHdrFreeNodes);
  if (g_isam_errno == kIsamEBadFile) return 0;
  if (head == 0) {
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
    if (isam_write_node(f, head, b.data()) != 0) return 0;
    if (n == 0) return fail(kIsamEStructure);
    return n;
  }
  // An empty list node is itself handed out.
  if (isam_put_header_u32(f, kHdrFreeNodes, load_be32(b.data() + 2)) != 0) return 0;
  return head;
}

int32_t isam_free_node(IsamOpenFile& f, uint32_t node) {
  std::vector<uint8_t> b(f.node_size, 0);
  put_be16(b.data(), 2);
  if (isam_write_node(f, node, b.data()) != 0) return -1;
  const uint32_t head = isam_header_u32(f, kHdrFreeNodes);
  if (head != 0) {
    if (isam_read_node(f, head, b.data()) != 0) return -1;
    const uint32_t used = load_be16(b.data());
    if (!list_used_ok(f, used)) {
      g_isam_errno = kIsamEStructure;
      return -1;
    }
    if (used < f.node_size - 6) {
      put_be32(b.data() + used, node);
      put_be16(b.data(), static_cast<uint16_t>(used + 4));
      return isam_write_node(f, head, b.data());
    }
  }
  init_list_node(f, b.data(), head, false);
  if (isam_write_node(f, node, b.data()) != 0) return -1;
  return isam_put_header_u32(f, kHdrFreeNodes, node);
}

uint32_t isam_new_record_number(IsamOpenFile& f) {
  const uint32_t head = isam_header_u32(f, kHdrFreeRecords);
  if (g_isam_errno == kIsamEBadFile) return 0;
  if (head != 0) {
    std::vector<uint8_t> b(f.node_size);
    if (isam_read_node(f, head, b.data()) != 0) return 0;
    const uint32_t used = load_be16(b.data());
    if (!list_used_ok(f, used) || used == kListHeader) return fail(kIsamEFreeList);
    const uint32_t n = load_be32(b.data() + used - 4);
    if (n == 0) return fail(kIsamEFreeList);
    if (used > kListHeader + 4) {
      std::memset(b.data() + used - 4, 0, 4);
      put_be16(b.data(), static_cast<uint16_t>(used - 4));
      if (isam_write_node(f, head, b.data()) != 0) return fail(kIsamEFreeList);
    } else {
      if (isam_put_header_u32(f, kHdrFreeRecords, load_be32(b.data() + 2)) != 0) return 0;
      if (isam_free_node(f, head) != 0) return 0;
    }
    return n;
  }
  const uint32_t n = isam_header_u32(f, kHdrHighRecord) + 1;
  if (f.kind == kIsamKindMsort && f.record_limit != 0 && n > f.record_limit) return fail(kIsamELimit);
  if (n == 0 || n > 0x7FFFFFFF) return fail(kIsamELimit);
  if (isam_put_header_u32(f, kHdrHighRecord, n) != 0) return 0;
  return n;
}

int32_t isam_free_record_number(IsamOpenFile& f, uint32_t record) {
  std::vector<uint8_t> b(f.node_size);
  const uint32_t head = isam_header_u32(f, kHdrFreeRecords);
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
      return isam_write_node(f, head, b.data());
    }
  }
  const uint32_t node = isam_alloc_node(f);
  if (node == 0) return -1;
  init_list_node(f, b.data(), head, true);
  put_be32(b.data() + kListHeader, record);
  put_be16(b.data(), kListHeader + 4);
  if (isam_write_node(f, node, b.data()) != 0) return -1;
  return isam_put_header_u32(f, kHdrFreeRecords, node);
}

int64_t isam_count_free_records(IsamOpenFile& f) {
  std::vector<uint8_t> b(f.node_size);
  int64_t total = 0;
  // A list longer than the file has nodes loops.
  const uint32_t nodes = std::min(isam_header_u32(f, kHdrHighNode), kMaxListNodes);
  uint32_t node = isam_header_u32(f, kHdrFreeRecords);
  for (uint32_t hops = 0; node != 0; ++hops) {
    if (hops > nodes || isam_read_node(f, node, b.data()) != 0) return -1;
    const uint32_t used = load_be16(b.data());
    if (!list_used_ok(f, used)) return -1;
    total += (used - kListHeader) / 4;
    node = load_be32(b.data() + 2);
  }
  return total;
}

bool isam_record_number_is_free(IsamOpenFile& f, uint32_t record) {
  std::vector<uint8_t> b(f.node_size);
  const uint32_t nodes = std::min(isam_header_u32(f, kHdrHighNode), kMaxListNodes);
  uint32_t node = isam_header_u32(f, kHdrFreeRecords);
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
