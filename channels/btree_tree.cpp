// Search, steps, insertion with splits and balancing, and removal with
// merges in B-tree files. The root keeps its offset for the life of the
// file: a full root hands its entries to two new nodes, and a merge into
// the root's last separator is written back at the root's offset.
#include <cstring>
#include <vector>

#include "channels/block_cache.h"
#include "channels/btree_nodes.h"
#include "channels/channel_layer.h"
#include "channels/entry_runs.h"
#include "channels/io_status.h"

namespace {

uint64_t root() { return g_cur_fdt->root_offset; }

// A new entry passes the checks btree_view_node makes of the entries of a
// node whose children are (or, leaf, are not) nodes.
bool entry_passes(const BtreeEntry& e, bool leaf) {
  if (leaf ? e.child != 0 : !btree_valid_node(e.child)) return false;
  return !g_btree_geometry.records || btree_valid_slot(e.slot);
}

// Nodes written from the entries of nodes just viewed (which passed their
// checks) and a new entry that passes them hold nothing the checks would
// refuse: they are not checked again before the next change.
void mark_written_checked(uint64_t offset) { block_cache_mark_checked(*g_cur_fdt, offset, g_btree_geometry.B); }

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
uint32_t search_node(const BtreeView& node, const uint8_t* key) {
  uint32_t s = 0;
  const uint32_t count = node.count;
  while (s + 8 < count && btree_key_compare(node.key(s + 8), key) < 0) s += 8;
  while (s < count && btree_key_compare(node.key(s), key) < 0) ++s;
  return s;
}

// From position s of a node just viewed (s may be past its last entry):
// the entry at or after it, climbing while a node is used up. Each node on
// the way is viewed once.
void settle_forward(BtreeView node, uint32_t s, BtreeView* landed) {
  for (uint32_t depth = 0; depth < kBtreeMaxDepth; ++depth) {
    if (s < node.count) {
      if (landed != nullptr) *landed = node;
      return place_at(node.offset, s);
    }
    if (node.offset == root()) return place_end();
    const BtreeView parent = btree_view_node(node.parent);
    s = btree_find_child_slot(parent, node.offset);
    node = parent;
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
  uint32_t other_count = 0;  // entries of the node that is not the one asked about
};

Neighbour neighbour_of(uint64_t offset, bool any) {
  Neighbour nb;
  if (offset == root()) return nb;
  const BtreeView node = btree_view_node(offset);
  const BtreeView parent = btree_view_node(node.parent);
  const uint32_t j = btree_find_child_slot(parent, offset);
  uint64_t other_offset;
  if (j < parent.count) {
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
  const BtreeView other = btree_view_node(other_offset);
  if (other.parent != parent.offset) btree_corrupt();
  nb.other_count = other.count;
  if (!any && !(other.count < node.count || other.count > node.count + 2)) nb.answer = 0;
  return nb;
}

// Evens out the pair, the parent's separator moving through it; a new
// entry can take part at its slot in the node that receives it.
// landed, when given with added, gets where the added entry ends.
void balance_pair(const Neighbour& nb, const BtreeEntry* added, uint64_t added_node, uint32_t added_slot,
                  BtreePlace* landed = nullptr) {
  const uint32_t E = g_btree_geometry.E;
  const BtreeView left = btree_view_node(nb.left);
  const BtreeView right = btree_view_node(nb.right);
  const BtreeView parent = btree_view_node(nb.parent);
  if (nb.left_slot >= parent.count) btree_corrupt();
  EntryScratch& buf = entry_scratch();
  uint8_t added_bytes[kMaxEntryBytes];
  if (added != nullptr) btree_encode_entry(*added, added_bytes);
  const uint32_t at = added_node == nb.left ? added_slot : left.count + 1 + added_slot;
  const uint32_t sep_at = gather_pair(buf.all, E, left.entries, left.count, parent.entry(nb.left_slot),
                                      right.entries, right.count, added != nullptr ? added_bytes : nullptr, at);
  uint8_t* p = buf.all.data();
  btree_set_entry_child(p + sep_at * E, right.child0);
  const uint32_t F = static_cast<uint32_t>(buf.all.size() / E) - 1;
  const uint32_t take = F / 2;
  const uint8_t* up = p + take * E;
  const uint64_t right_child0 = btree_entry_child(up);
  buf.parent.assign(parent.entries, parent.entries + static_cast<size_t>(parent.count) * E);
  uint8_t* separator = buf.parent.data() + nb.left_slot * E;
  std::memcpy(separator, up, E);
  btree_set_entry_child(separator, right.offset);
  const uint8_t* right_entries = up + E;
  const uint32_t right_count = F - take;
  // From here on only the views' fields are used: their bytes change.
  btree_write_entries(left.offset, left.parent, left.child0, p, take);
  btree_write_entries(right.offset, right.parent, right_child0, right_entries, right_count);
  btree_write_entries(parent.offset, parent.parent, parent.child0, buf.parent.data(), parent.count);
  btree_update_child_parents(left.offset, left.child0, p, take);
  btree_update_child_parents(right.offset, right_child0, right_entries, right_count);
  if ((added == nullptr || entry_passes(*added, left.leaf())) && take != 0 && right_count != 0) {
    mark_written_checked(left.offset);
    mark_written_checked(right.offset);
    mark_written_checked(parent.offset);
  }
  if (added != nullptr && landed != nullptr) {
    // The entries keep their order: the added one is entry at of the pair.
    if (at < take)
      *landed = BtreePlace{left.offset, at, true};
    else if (at == take)
      *landed = BtreePlace{parent.offset, nb.left_slot, true};
    else
      *landed = BtreePlace{right.offset, at - take - 1, true};
  }
}

// The plain insertion of e at slot of a node with room.
void insert_entry(const BtreeView& v, uint32_t slot, const BtreeEntry& e) {
  if (slot > v.count) btree_corrupt();
  uint8_t bytes[kMaxEntryBytes];
  btree_encode_entry(e, bytes);
  btree_write_entries_with(v, slot, bytes);
  if (entry_passes(e, v.leaf())) mark_written_checked(v.offset);
}

// The removal of the entry at slot. The entries that stay passed their
// checks when the node was viewed; an emptied node other than the root is
// checked again when next viewed, as btree_view_node would.
void erase_entry(const BtreeView& v, uint32_t slot) {
  if (slot >= v.count) btree_corrupt();
  btree_write_entries_without(v, slot);
  if (v.count > 1 || v.offset == root()) mark_written_checked(v.offset);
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

// Whether a node is the last child of its parent all the way up: a key
// above all of its keys is then above every key of the tree.
bool on_right_edge(const BtreeView& v) {
  BtreeView node = v;
  for (uint32_t depth = 0; node.offset != root(); ++depth) {
    if (depth >= kBtreeMaxDepth) btree_corrupt();
    const BtreeView parent = btree_view_node(node.parent);
    if (btree_find_child_slot(parent, node.offset) != parent.count) return false;
    node = parent;
  }
  return true;
}

void append_upward(uint64_t offset, const BtreeEntry& e);

// A full node on the tree's right edge taking a key above all of the
// tree's keys (keys written in order): it keeps all of its entries but the
// last, which goes up, and the new key starts a new node. Nodes filled in
// key order so stay full instead of half full, and no neighbour is evened
// out. The new node is written first and the entry going up stays in the
// split node until the parent holds it, so that a crash loses no key.
// Returns the new node, where the key stands at slot 0.
uint64_t append_split(const BtreeView& v, const BtreeEntry& e) {
  if (v.count == 0) btree_corrupt();
  BtreeEntry up{};
  std::memcpy(up.key, v.key(v.count - 1), g_btree_geometry.K);
  up.slot = v.slot(v.count - 1);
  const uint64_t right_child0 = v.child_at(v.count);
  if ((right_child0 == 0) != (e.child == 0) || !entry_passes(e, v.leaf())) btree_corrupt();
  const uint64_t offset = v.offset, parent = v.parent;
  const uint32_t count = v.count;
  up.child = btree_alloc_node();
  uint8_t bytes[kMaxEntryBytes];
  btree_encode_entry(e, bytes);
  btree_write_entries(up.child, parent, right_child0, bytes, 1);
  mark_written_checked(up.child);
  btree_update_child_parents(up.child, right_child0, bytes, 1);
  append_upward(parent, up);
  const BtreeView done = btree_view_node(offset);
  if (done.count != count || btree_key_compare(done.key(count - 1), up.key) != 0) btree_corrupt();
  btree_write_entries(offset, done.parent, done.child0, done.entries, count - 1);
  mark_written_checked(offset);
  return up.child;
}

// Puts e behind the last entry of a node on the tree's right edge.
void append_upward(uint64_t offset, const BtreeEntry& e) {
  const BtreeView v = btree_view_node(offset);
  if (v.count < g_btree_geometry.n) return insert_entry(v, v.count, e);
  if (offset != root()) {
    append_split(v, e);
    return;
  }
  BtreeNode r;
  btree_read_node(offset, r);
  node_insert_root(r, r.count(), e);
}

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
}

}  // namespace

void btree_search(const uint8_t* key) {
  uint64_t offset = root();
  uint64_t parent = 0;
  g_btree_place.found = false;
  for (uint32_t depth = 0; depth < kBtreeMaxDepth; ++depth) {
    const BtreeView node = btree_view_node(offset);
    if (node.parent != parent) btree_corrupt();
    const uint32_t s = search_node(node, key);
    if (s < node.count && btree_key_compare(node.key(s), key) == 0) {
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

void btree_step_forward(BtreeView* landed) {
  if (g_btree_place.node == 0) return place_end();
  BtreeView node = btree_view_node(g_btree_place.node);
  const uint32_t s = g_btree_place.slot;
  if (s >= node.count) return settle_forward(node, s, landed);
  uint64_t child = node.child_at(s + 1);
  if (child == 0) return settle_forward(node, s + 1, landed);
  for (uint32_t depth = 0; depth < kBtreeMaxDepth; ++depth) {
    node = btree_view_node(child);
    if (node.leaf()) {
      if (node.count == 0) btree_corrupt();
      if (landed != nullptr) *landed = node;
      return place_at(child, 0);
    }
    child = node.child0;
  }
  btree_corrupt();
}

void btree_step_backward() {
  if (g_btree_place.node == 0) return place_end();
  BtreeView node = btree_view_node(g_btree_place.node);
  uint32_t s = std::min(g_btree_place.slot, node.count);
  uint64_t child = node.child_at(s);
  if (child != 0) {
    for (uint32_t depth = 0; depth < kBtreeMaxDepth; ++depth) {
      node = btree_view_node(child);
      if (node.count == 0) btree_corrupt();
      if (node.leaf()) return place_at(child, node.count - 1);
      child = node.child_at(node.count);
    }
    btree_corrupt();
  }
  uint64_t offset = node.offset;
  for (uint32_t depth = 0; depth < kBtreeMaxDepth; ++depth) {
    if (s > 0) return place_at(offset, s - 1);
    if (offset == root()) return place_end();
    const BtreeView parent = btree_view_node(node.parent);
    s = btree_find_child_slot(parent, offset);
    offset = parent.offset;
    node = parent;
  }
  btree_corrupt();
}

bool btree_entry_at_place(BtreeEntry& out, const BtreeView* known) {
  if (g_btree_place.node == 0) return false;
  const BtreeView node =
      known != nullptr && known->offset == g_btree_place.node ? *known : btree_view_node(g_btree_place.node);
  const uint32_t s = g_btree_place.slot;
  if (s >= node.count) return false;
  std::memcpy(out.key, node.key(s), g_btree_geometry.K);
  out.slot = node.slot(s);
  out.child = node.child_at(s + 1);
  // The slot a request is about to follow is checked again, whether or not
  // the node's checks were made afresh.
  if (g_btree_geometry.records && !btree_valid_slot(out.slot)) btree_corrupt();
  return true;
}

bool btree_place_past_node_end() {
  if (g_btree_place.node == 0) return false;
  return g_btree_place.slot >= btree_view_node(g_btree_place.node).count;
}

namespace {

// A search's place still fits the key: a leaf whose neighbours of the
// slot lie below and above it (v gets the node viewed).
bool place_fits(const BtreePlace& place, const uint8_t* key, BtreeView& v) {
  if (place.found || place.node == 0) return false;
  v = btree_view_node(place.node);
  const uint32_t s = place.slot;
  return v.leaf() && s <= v.count && (s == 0 || btree_key_compare(v.key(s - 1), key) < 0) &&
         (s == v.count || btree_key_compare(v.key(s), key) > 0);
}

}  // namespace

void btree_insert(const uint8_t* key, uint64_t slot, const BtreePlace* place) {
  const BtreeGeometry& g = g_btree_geometry;
  BtreeEntry e{};
  std::memcpy(e.key, key, g.K);
  e.slot = g.records ? slot : 0;
  BtreeView view;
  if (place != nullptr && place_fits(*place, e.key, view)) {
    g_btree_place = *place;
  } else {
    btree_search(e.key);
    if (g_btree_place.found) {
      g_io_status |= kStatusFailMissingKey;
      throw BtreeFault{};
    }
    view = btree_view_node(g_btree_place.node);
  }
  const uint32_t at = g_btree_place.slot;
  // A node with room takes the key as it stands; a full one shares with a
  // neighbour that has room, or splits.
  if (view.count < g.n) {
    insert_entry(view, at, e);
    // The key stands where it went in.
    g_btree_place.found = true;
    return;
  }
  if (view.offset != root() && at == view.count && on_right_edge(view)) {
    g_btree_place = BtreePlace{append_split(view, e), 0, true};
    return;
  }
  const Neighbour nb = view.offset == root() ? Neighbour{} : neighbour_of(view.offset, true);
  if (nb.answer != 0 && room_to_share(nb.other_count, g.n)) {
    BtreePlace landed{};
    balance_pair(nb, &e, view.offset, at, &landed);
    if (landed.node != 0) {
      g_btree_place = landed;
      return;
    }
  } else {
    BtreeNode leaf;
    btree_read_node(view.offset, leaf);
    if (leaf.offset == root())
      node_insert_root(leaf, at, e);
    else
      split_node(leaf, at, e);
  }
  btree_search(e.key);
}

void btree_delete_entry(uint64_t offset, uint32_t slot) {
  const uint32_t n = g_btree_geometry.n;
  BtreeAllowEmpty rebuilding;
  const BtreeView view = btree_view_node(offset);
  if (slot >= view.count) btree_corrupt();
  uint64_t start = offset;
  const uint64_t before = view.child_at(slot);
  if (before != 0) {
    BtreeNode node;
    btree_read_node(offset, node);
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
    erase_entry(view, slot);
  }

  // A node stays as it is while at least half full; one below that merges
  // with its neighbour when the pair fits one node, and is evened out with
  // it otherwise.
  const uint32_t low = fewest_kept(n);
  uint64_t cur = start;
  for (uint32_t depth = 0; cur != root(); ++depth) {
    if (depth >= kBtreeMaxDepth) btree_corrupt();
    if (btree_view_node(cur).count >= low) break;
    const Neighbour nb = neighbour_of(cur, true);
    if (btree_view_node(nb.left).count + btree_view_node(nb.right).count >= n) {
      balance_pair(nb, nullptr, 0, 0);
      break;
    }
    BtreeNode left, right, parent;
    btree_read_node(nb.left, left);
    btree_read_node(nb.right, right);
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
    cur = parent.offset;
  }
}
