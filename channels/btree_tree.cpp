// Search, steps, insertion with splits and balancing, and removal with
// merges in B-tree files. The root keeps its offset for the life of the
// file: a full root hands its entries to two new nodes, and a merge into
// the root's last separator is written back at the root's offset.
#include <cstring>

#include "channels/btree_nodes.h"
#include "channels/channel_layer.h"
#include "channels/io_status.h"

namespace {

uint64_t root() { return g_cur_fdt->root_offset; }

void place_at(uint64_t node, uint32_t slot) {
  g_btree_place.node = node;
  g_btree_place.slot = slot;
}

void place_end() {
  g_btree_place.node = 0;
  g_btree_place.slot = 0;
}

// In a node, the first entry not below the key: eight entries at a time
// while at least nine remain, then one by one.
uint32_t search_node(const BtreeNode& node, const uint8_t* key) {
  uint32_t s = 0;
  const uint32_t count = node.count();
  while (s + 8 < count && btree_key_compare(node.entries[s + 8].key, key) < 0) s += 8;
  while (s < count && btree_key_compare(node.entries[s].key, key) < 0) ++s;
  return s;
}

// From position s of a node (s may be past its last entry): the entry at
// or after it, climbing while a node is used up.
void settle_forward(uint64_t offset, uint32_t s) {
  BtreeNode node, parent;
  for (uint32_t depth = 0; depth < kBtreeMaxDepth; ++depth) {
    btree_read_node(offset, node);
    if (s < node.count()) return place_at(offset, s);
    if (offset == root()) return place_end();
    btree_read_node(node.parent, parent);
    s = btree_find_child_slot(parent, offset);
    offset = node.parent;
  }
  btree_corrupt();
}

// The neighbour a node is evened out or merged with: the next child of the
// parent, or the previous one for the last child. answer 2 names the next,
// 1 the previous, 0 none (the root, or a neighbour that needs no evening
// out when asked for one that does).
struct Neighbour {
  int32_t answer = 0;
  uint64_t parent = 0;
  uint32_t left_slot = 0;  // the slot of the pair's left node in the parent
  uint64_t left = 0;
  uint64_t right = 0;
};

Neighbour neighbour_of(uint64_t offset, bool any) {
  Neighbour nb;
  if (offset == root()) return nb;
  BtreeNode node, parent, other;
  btree_read_node(offset, node);
  btree_read_node(node.parent, parent);
  const uint32_t j = btree_find_child_slot(parent, offset);
  uint64_t other_offset;
  if (j < parent.count()) {
    nb.answer = 2;
    other_offset = parent.child_at(j + 1);
    nb.left_slot = j;
    nb.left = offset;
    nb.right = other_offset;
  } else {
    if (j == 0) btree_corrupt();
    nb.answer = 1;
    other_offset = parent.child_at(j - 1);
    nb.left_slot = j - 1;
    nb.left = other_offset;
    nb.right = offset;
  }
  nb.parent = parent.offset;
  btree_read_node(other_offset, other);
  if (other.parent != parent.offset) btree_corrupt();
  if (!any && !(other.count() < node.count() || other.count() > node.count() + 2)) nb.answer = 0;
  return nb;
}

// Evens out the pair, the parent's separator moving through it; a new
// entry can take part at its slot in the node that receives it.
void balance_pair(const Neighbour& nb, const BtreeEntry* added, uint64_t added_node, uint32_t added_slot) {
  BtreeNode left, right, parent;
  btree_read_node(nb.left, left);
  btree_read_node(nb.right, right);
  btree_read_node(nb.parent, parent);
  std::vector<BtreeEntry> all = left.entries;
  BtreeEntry sep = parent.entries[nb.left_slot];
  sep.child = right.child0;
  all.push_back(sep);
  all.insert(all.end(), right.entries.begin(), right.entries.end());
  if (added != nullptr) {
    const uint32_t at = added_node == nb.left ? added_slot : left.count() + 1 + added_slot;
    all.insert(all.begin() + at, *added);
  }
  const uint32_t F = static_cast<uint32_t>(all.size()) - 1;
  const uint32_t take = F / 2;
  left.entries.assign(all.begin(), all.begin() + take);
  BtreeEntry up = all[take];
  right.child0 = up.child;
  right.entries.assign(all.begin() + take + 1, all.end());
  up.child = right.offset;
  parent.entries[nb.left_slot] = up;
  btree_write_node(left);
  btree_write_node(right);
  btree_write_node(parent);
  btree_update_child_parents(left);
  btree_update_child_parents(right);
}

// The root split: its entries and the new one go to two new nodes, the
// middle entry stays as the root's only entry.
void node_insert_root(BtreeNode& r, uint32_t slot, const BtreeEntry& e) {
  const uint32_t n = g_btree_geometry.n;
  std::vector<BtreeEntry> all = r.entries;
  all.insert(all.begin() + slot, e);
  BtreeNode a, b;
  a.offset = btree_alloc_node();
  b.offset = btree_alloc_node();
  a.parent = b.parent = r.offset;
  a.child0 = r.child0;
  a.entries.assign(all.begin(), all.begin() + n / 2);
  BtreeEntry mid = all[n / 2];
  b.child0 = mid.child;
  b.entries.assign(all.begin() + n / 2 + 1, all.end());
  mid.child = b.offset;
  r.child0 = a.offset;
  r.parent = 0;
  r.entries.assign(1, mid);
  // The new nodes are complete before the root points at them.
  btree_write_node(a);
  btree_write_node(b);
  btree_write_node(r);
  btree_update_child_parents(a);
  btree_update_child_parents(b);
}

void insert_upward(BtreeNode& node, uint32_t slot, const BtreeEntry& e);

void split_node(BtreeNode& node, uint32_t slot, const BtreeEntry& e) {
  const uint32_t n = g_btree_geometry.n;
  std::vector<BtreeEntry> all = node.entries;
  all.insert(all.begin() + slot, e);
  const uint32_t keep = (n + 1) / 2;
  BtreeNode right;
  right.offset = btree_alloc_node();
  right.parent = node.parent;
  BtreeEntry up = all[keep];
  right.child0 = up.child;
  right.entries.assign(all.begin() + keep + 1, all.end());
  node.entries.assign(all.begin(), all.begin() + keep);
  up.child = right.offset;
  // The new node first: until the parent points at it, it is only leaked
  // space.
  btree_write_node(right);
  btree_write_node(node);
  btree_update_child_parents(right);
  BtreeNode parent;
  btree_read_node(node.parent, parent);
  insert_upward(parent, btree_find_child_slot(parent, node.offset), up);
}

// Puts e at slot of an inner node, splitting upward while nodes are full.
void insert_upward(BtreeNode& node, uint32_t slot, const BtreeEntry& e) {
  if (node.count() >= g_btree_geometry.n) {
    if (node.offset == root())
      node_insert_root(node, slot, e);
    else
      split_node(node, slot, e);
    return;
  }
  node.entries.insert(node.entries.begin() + slot, e);
  btree_write_node(node);
  const Neighbour nb = neighbour_of(node.offset, false);
  if (nb.answer != 0) balance_pair(nb, nullptr, 0, 0);
}

}  // namespace

void btree_search(const uint8_t* key) {
  uint64_t offset = root();
  uint64_t parent = 0;
  BtreeNode node;
  g_btree_place.found = false;
  for (uint32_t depth = 0; depth < kBtreeMaxDepth; ++depth) {
    btree_read_node(offset, node);
    if (node.parent != parent) btree_corrupt();
    const uint32_t s = search_node(node, key);
    if (s < node.count() && btree_key_compare(node.entries[s].key, key) == 0) {
      g_btree_place.found = true;
      return place_at(offset, s);
    }
    const uint64_t child = node.child_at(s);
    if (child == 0) return place_at(offset, s);
    parent = offset;
    offset = child;
  }
  btree_corrupt();
}

void btree_step_forward() {
  if (g_btree_place.node == 0) return place_end();
  BtreeNode node;
  btree_read_node(g_btree_place.node, node);
  const uint32_t s = g_btree_place.slot;
  if (s >= node.count()) return settle_forward(node.offset, s);
  uint64_t child = node.child_at(s + 1);
  if (child == 0) return settle_forward(node.offset, s + 1);
  for (uint32_t depth = 0; depth < kBtreeMaxDepth; ++depth) {
    btree_read_node(child, node);
    if (node.leaf()) {
      if (node.count() == 0) btree_corrupt();
      return place_at(child, 0);
    }
    child = node.child0;
  }
  btree_corrupt();
}

void btree_step_backward() {
  if (g_btree_place.node == 0) return place_end();
  BtreeNode node;
  btree_read_node(g_btree_place.node, node);
  uint32_t s = std::min(g_btree_place.slot, node.count());
  uint64_t child = node.child_at(s);
  if (child != 0) {
    for (uint32_t depth = 0; depth < kBtreeMaxDepth; ++depth) {
      btree_read_node(child, node);
      if (node.count() == 0) btree_corrupt();
      if (node.leaf()) return place_at(child, node.count() - 1);
      child = node.child_at(node.count());
    }
    btree_corrupt();
  }
  uint64_t offset = node.offset;
  for (uint32_t depth = 0; depth < kBtreeMaxDepth; ++depth) {
    if (s > 0) return place_at(offset, s - 1);
    if (offset == root()) return place_end();
    BtreeNode parent;
    btree_read_node(node.parent, parent);
    s = btree_find_child_slot(parent, offset);
    offset = parent.offset;
    node = parent;
  }
  btree_corrupt();
}

bool btree_entry_at_place(BtreeEntry& out) {
  if (g_btree_place.node == 0) return false;
  BtreeNode node;
  btree_read_node(g_btree_place.node, node);
  if (g_btree_place.slot >= node.count()) return false;
  out = node.entries[g_btree_place.slot];
  return true;
}

bool btree_place_past_node_end() {
  if (g_btree_place.node == 0) return false;
  BtreeNode node;
  btree_read_node(g_btree_place.node, node);
  return g_btree_place.slot >= node.count();
}

void btree_insert(const uint8_t* key, uint64_t slot) {
  const BtreeGeometry& g = g_btree_geometry;
  BtreeEntry e{};
  std::memcpy(e.key, key, g.K);
  e.slot = g.records ? slot : 0;
  btree_search(e.key);
  if (g_btree_place.found) {
    g_io_status |= kStatusFailMissingKey;
    throw BtreeFault{};
  }
  BtreeNode leaf;
  btree_read_node(g_btree_place.node, leaf);
  const uint32_t at = g_btree_place.slot;
  if (leaf.count() >= g.n) {
    if (leaf.offset == root())
      node_insert_root(leaf, at, e);
    else
      split_node(leaf, at, e);
  } else {
    const Neighbour nb = leaf.offset == root() ? Neighbour{} : neighbour_of(leaf.offset, false);
    if (nb.answer != 0) {
      balance_pair(nb, &e, leaf.offset, at);
    } else {
      leaf.entries.insert(leaf.entries.begin() + at, e);
      btree_write_node(leaf);
    }
  }
  btree_search(e.key);
}

void btree_delete_entry(uint64_t offset, uint32_t slot) {
  const uint32_t n = g_btree_geometry.n;
  BtreeAllowEmpty rebuilding;
  BtreeNode node;
  btree_read_node(offset, node);
  if (slot >= node.count()) btree_corrupt();
  uint64_t start = offset;
  const uint64_t before = node.child_at(slot);
  if (before != 0) {
    // An inner entry gives way to the highest key below it.
    BtreeNode leaf;
    uint64_t c = before;
    for (uint32_t depth = 0;; ++depth) {
      if (depth >= kBtreeMaxDepth) btree_corrupt();
      btree_read_node(c, leaf);
      if (leaf.count() == 0) btree_corrupt();
      if (leaf.leaf()) break;
      c = leaf.child_at(leaf.count());
    }
    std::memcpy(node.entries[slot].key, leaf.entries.back().key, g_btree_geometry.K);
    node.entries[slot].slot = leaf.entries.back().slot;
    btree_write_node(node);
    leaf.entries.pop_back();
    btree_write_node(leaf);
    start = leaf.offset;
  } else {
    node.entries.erase(node.entries.begin() + slot);
    btree_write_node(node);
  }

  bool first = true;
  bool balance_first = false;
  Neighbour first_pair;
  uint64_t cur = start;
  for (uint32_t depth = 0; cur != root(); ++depth) {
    if (depth >= kBtreeMaxDepth) btree_corrupt();
    const Neighbour nb = neighbour_of(cur, true);
    BtreeNode left, right, parent;
    btree_read_node(nb.left, left);
    btree_read_node(nb.right, right);
    if (left.count() + right.count() >= n) {
      const uint32_t a = left.count(), b = right.count();
      const bool uneven = (a > b ? a - b : b - a) > 1;
      if (first && uneven) {
        balance_first = true;
        first_pair = nb;
      } else if (!first && (cur == nb.left ? a : b) == 0) {
        // An inner node that lost its last entry cannot stay empty.
        balance_pair(nb, nullptr, 0, 0);
      }
      break;
    }
    btree_read_node(nb.parent, parent);
    BtreeNode merged;
    merged.child0 = left.child0;
    merged.entries = left.entries;
    BtreeEntry sep = parent.entries[nb.left_slot];
    sep.child = right.child0;
    merged.entries.push_back(sep);
    merged.entries.insert(merged.entries.end(), right.entries.begin(), right.entries.end());
    if (parent.offset == root() && parent.count() == 1) {
      merged.offset = root();
      merged.parent = 0;
      btree_write_node(merged);
      btree_update_child_parents(merged);
      btree_free_node(left.offset);
      btree_free_node(right.offset);
      break;
    }
    merged.offset = right.offset;
    merged.parent = parent.offset;
    btree_write_node(merged);
    btree_update_child_parents(merged);
    if (nb.left_slot == 0) {
      parent.child0 = parent.entries[0].child;
      parent.entries.erase(parent.entries.begin());
    } else {
      parent.entries[nb.left_slot - 1].child = parent.entries[nb.left_slot].child;
      parent.entries.erase(parent.entries.begin() + nb.left_slot);
    }
    btree_write_node(parent);
    // Freed once nothing points at it.
    btree_free_node(left.offset);
    first = false;
    cur = parent.offset;
  }
  if (balance_first) {
    balance_pair(first_pair, nullptr, 0, 0);
    uint64_t up = first_pair.parent;
    for (uint32_t depth = 0; up != root() && up != 0; ++depth) {
      if (depth >= kBtreeMaxDepth) btree_corrupt();
      const Neighbour nb = neighbour_of(up, false);
      if (nb.answer == 0) break;
      balance_pair(nb, nullptr, 0, 0);
      BtreeNode p;
      btree_read_node(up, p);
      up = p.parent;
    }
  }
}
