// Search, steps, insertion with splits and balancing, removal with merges.
#include <cstring>
#include <vector>

#include "channels/block_cache.h"
#include "channels/channel_layer.h"
#include "channels/classic_index.h"
#include "channels/classic_index_blocks.h"
#include "channels/entry_runs.h"
#include "channels/io_status.h"
#include "channels/native_header.h"
#include "channels/os_file.h"

namespace {

// Deeper than any tree of 16M keys; a longer walk means the links loop.
constexpr uint32_t kMaxDepth = 64;

void place_at(uint32_t block, uint32_t slot, const BlockView& v) {
  g_index_place.block = block;
  g_index_place.slot = slot;
  g_index_place.parent = v.parent;
  g_index_place.record = slot < v.count ? v.record(slot) : -2;
}

void place_end() {
  g_index_place.block = 0;
  g_index_place.slot = 0;
  g_index_place.record = -2;
}

void search(const uint8_t* key) {
  uint32_t block = 1;
  g_index_place.found = false;
  for (uint32_t depth = 0; depth < kMaxDepth; ++depth) {
    const BlockView v = view_block(block);
    const uint32_t s = v.lower_bound(key);
    if (s < v.count && key_compare(v.key(s), key) == 0) {
      g_index_place.found = true;
      place_at(block, s, v);
      return;
    }
    const uint32_t child = v.child_at(s);
    if (child == 0) {
      place_at(block, s, v);
      return;
    }
    block = child;
  }
  index_corrupt();
}

// From position s of a block just viewed (s may be past its last entry):
// the entry at or after it, climbing while a block is used up. Each block
// on the way is viewed once.
void settle_forward(BlockView v, uint32_t s) {
  for (uint32_t depth = 0; depth < kMaxDepth; ++depth) {
    if (s < v.count) {
      place_at(v.number, s, v);
      return;
    }
    if (v.number == 1) {
      place_end();
      return;
    }
    const BlockView parent = view_block(v.parent);
    s = find_child_slot(parent, v.number);
    v = parent;
  }
  index_corrupt();
}

void step_forward() {
  if (g_index_place.block == 0) return place_end();
  BlockView v = view_block(g_index_place.block);
  const uint32_t s = g_index_place.slot;
  if (s >= v.count) return settle_forward(v, s);
  uint32_t child = v.child_at(s + 1);
  if (child == 0) return settle_forward(v, s + 1);
  for (uint32_t depth = 0; depth < kMaxDepth; ++depth) {
    v = view_block(child);
    if (v.leaf()) {
      if (v.count == 0) index_corrupt();
      return place_at(child, 0, v);
    }
    child = v.child0;
  }
  index_corrupt();
}

void step_backward() {
  if (g_index_place.block == 0) return place_end();
  BlockView v = view_block(g_index_place.block);
  uint32_t s = std::min(g_index_place.slot, v.count);
  uint32_t child = v.child_at(s);
  if (child != 0) {
    for (uint32_t depth = 0; depth < kMaxDepth; ++depth) {
      v = view_block(child);
      if (v.count == 0) index_corrupt();
      if (v.leaf()) return place_at(child, v.count - 1, v);
      child = v.child_at(v.count);
    }
    index_corrupt();
  }
  uint32_t b = v.number;
  for (uint32_t depth = 0; depth < kMaxDepth; ++depth) {
    if (s > 0) return place_at(b, s - 1, v);
    if (b == 1) return place_end();
    const BlockView parent = view_block(v.parent);
    s = find_child_slot(parent, b);
    b = parent.number;
    v = parent;
  }
  index_corrupt();
}

// The neighbour index_parent_slot names: 2 the next child, 1 the previous.
struct Neighbour {
  int32_t answer = 0;
  uint32_t parent = 0;
  uint32_t left_slot = 0;  // slot of the left block of the pair in the parent
  uint32_t left = 0;
  uint32_t right = 0;
  uint32_t other_count = 0;  // entries of the block that is not the one asked about
};

Neighbour neighbour_of(uint32_t block, bool any) {
  Neighbour nb;
  if (block == 1) return nb;
  const BlockView node = view_block(block);
  const BlockView parent = view_block(node.parent);
  const uint32_t j = find_child_slot(parent, block);
  uint32_t other_block;
  if (j < parent.count) {
    nb.answer = 2;
    other_block = parent.child_at(j + 1);
    nb.left_slot = j;
    nb.left = block;
    nb.right = other_block;
  } else {
    if (j == 0) index_corrupt();
    nb.answer = 1;
    other_block = parent.child_at(j - 1);
    nb.left_slot = j - 1;
    nb.left = other_block;
    nb.right = block;
  }
  nb.parent = parent.number;
  const BlockView other = view_block(other_block);
  nb.other_count = other.count;
  if (!any && !(other.count < node.count || other.count > node.count + 2)) nb.answer = 0;
  return nb;
}

// Evens out the pair, the parent's separating entry moving through it; a
// new entry can take part at its slot in the block that receives it.
// landed, when given with added, gets where the added entry ends.
void balance_pair(const Neighbour& nb, const IndexEntry* added, uint32_t added_block, uint32_t added_slot,
                  IndexPlace* landed = nullptr) {
  const uint32_t E = g_index_geometry.E;
  const BlockView left = view_block(nb.left);
  const BlockView right = view_block(nb.right);
  const BlockView parent = view_block(nb.parent);
  check_children(left);
  check_children(right);
  check_children(parent);
  if (nb.left_slot >= parent.count) index_corrupt();
  EntryScratch& buf = entry_scratch();
  uint8_t added_bytes[kMaxEntryBytes];
  if (added != nullptr) encode_entry(*added, added_bytes);
  const uint32_t at = added_block == nb.left ? added_slot : left.count + 1 + added_slot;
  const uint32_t sep_at = gather_pair(buf.all, E, left.entries, left.count, parent.key(nb.left_slot), right.entries,
                                      right.count, added != nullptr ? added_bytes : nullptr, at);
  uint8_t* p = buf.all.data();
  set_entry_child(p + sep_at * E, right.child0);
  const uint32_t F = static_cast<uint32_t>(buf.all.size() / E) - 1;
  const uint32_t take = F / 2;
  const uint8_t* up = p + take * E;
  const uint32_t right_child0 = entry_child(up);
  buf.parent.assign(parent.entries, parent.entries + static_cast<size_t>(parent.count) * E);
  std::memcpy(buf.parent.data() + nb.left_slot * E, up, E);
  set_entry_child(buf.parent.data() + nb.left_slot * E, right.number);
  const uint8_t* right_entries = up + E;
  const uint32_t right_count = F - take;
  // From here on only the views' fields are used: their bytes change.
  // Entries move one way: the block that gains them is written first, the
  // one that loses them last, so that a crash in between leaves every key
  // in some block.
  auto write_left = [&] { write_block(left.number, left.parent, left.child0, p, take); };
  auto write_right = [&] { write_block(right.number, right.parent, right_child0, right_entries, right_count); };
  const bool left_gains = take > left.count;
  if (left_gains)
    write_left();
  else
    write_right();
  write_block(parent.number, parent.parent, parent.child0, buf.parent.data(), parent.count);
  if (left_gains)
    write_right();
  else
    write_left();
  fix_child_parents(left.number, left.child0, p, take);
  fix_child_parents(right.number, right_child0, right_entries, right_count);
  if (added != nullptr && landed != nullptr) {
    // The entries keep their order: the added one is entry at of the pair.
    const int64_t record = added->record;
    if (at < take)
      *landed = IndexPlace{left.number, at, left.parent, true, record};
    else if (at == take)
      *landed = IndexPlace{parent.number, nb.left_slot, parent.parent, true, record};
    else
      *landed = IndexPlace{right.number, at - take - 1, right.parent, true, record};
  }
}

// The plain insertion of e at slot of a block with room. The block was
// checked and the new entry's child is what its kind of block holds, so
// the written block counts as checked.
void insert_entry(const BlockView& v, uint32_t slot, const IndexEntry& e) {
  check_children(v);
  if (slot > v.count) index_corrupt();
  const IndexGeometry& g = g_index_geometry;
  if (v.leaf() ? e.child != 0 : e.child == 0 || e.child >= g.d) index_corrupt();
  uint8_t bytes[kMaxEntryBytes];
  encode_entry(e, bytes);
  write_block_with(v, slot, bytes);
  block_cache_mark_checked(*g_cur_fdt, index_block_offset(v.number), g.B);
}

// Whether a block is the last child of its parent all the way up: a key
// above all of its keys is then above every key of the tree.
bool on_right_edge(const BlockView& v) {
  BlockView b = v;
  for (uint32_t depth = 0; b.number != 1; ++depth) {
    if (depth >= kMaxDepth) index_corrupt();
    const BlockView parent = view_block(b.parent);
    if (find_child_slot(parent, b.number) != parent.count) return false;
    b = parent;
  }
  return true;
}

// The removal of the entry at slot.
// The removal of the entry at slot. What stays was checked: the written
// block counts as checked, as after an insertion.
void erase_entry(const BlockView& v, uint32_t slot) {
  check_children(v);
  if (slot >= v.count) index_corrupt();
  write_block_without(v, slot);
  block_cache_mark_checked(*g_cur_fdt, index_block_offset(v.number), g_index_geometry.B);
}

uint32_t take_index_block() {
  const uint32_t block = alloc_index_block();
  if (block == 0) index_corrupt();
  return block;
}

void new_root(IndexNode& root, uint32_t slot, const IndexEntry& e) {
  const uint32_t n = g_index_geometry.n;
  std::vector<IndexEntry> all = root.entries;
  all.insert(all.begin() + slot, e);
  IndexNode a, b;
  a.number = take_index_block();
  b.number = take_index_block();
  a.parent = b.parent = 1;
  a.child0 = root.child0;
  a.entries.assign(all.begin(), all.begin() + n / 2);
  IndexEntry mid = all[n / 2];
  b.child0 = mid.child;
  b.entries.assign(all.begin() + n / 2 + 1, all.end());
  mid.child = b.number;
  root.child0 = a.number;
  root.parent = 0;
  root.entries.assign(1, mid);
  write_node(a);
  write_node(b);
  write_node(root);
  fix_child_parents(a);
  fix_child_parents(b);
}

void insert_upward(IndexNode& node, uint32_t slot, const IndexEntry& e);

void append_upward(uint32_t number, const IndexEntry& e);

// A full block on the tree's right edge taking a key above all of the
// tree's keys (keys written in order): it keeps all of its entries but the
// last, which goes up, and the new key starts a new block. Blocks filled in
// key order so stay full instead of half full, and no neighbour is evened
// out. The order of the writes is split_node's: the new block first, the
// entry going up stays in the split block until the parent holds it.
// Returns the new block, where the key stands at slot 0.
uint32_t append_split(const BlockView& v, const IndexEntry& e) {
  const IndexGeometry& g = g_index_geometry;
  check_children(v);
  if (v.count == 0) index_corrupt();
  const uint8_t* last = v.key(v.count - 1);
  IndexEntry up{};
  std::memcpy(up.key, last, g.K);
  up.record = v.record(v.count - 1);
  const uint32_t right_child0 = v.child_at(v.count);
  if ((right_child0 == 0) != (e.child == 0)) index_corrupt();
  up.child = take_index_block();
  uint8_t bytes[kMaxEntryBytes];
  encode_entry(e, bytes);
  write_block(up.child, v.parent, right_child0, bytes, 1);
  fix_child_parents(up.child, right_child0, bytes, 1);
  const uint32_t number = v.number, count = v.count;
  append_upward(v.parent, up);
  const BlockView done = view_block(number);
  if (done.count != count || key_compare(done.key(count - 1), up.key) != 0) index_corrupt();
  write_block(number, done.parent, done.child0, done.entries, count - 1);
  return up.child;
}

// Puts e behind the last entry of block number, on the tree's right edge.
void append_upward(uint32_t number, const IndexEntry& e) {
  const BlockView v = view_block(number);
  if (v.count < g_index_geometry.n) return insert_entry(v, v.count, e);
  if (number != 1) {
    append_split(v, e);
    return;
  }
  IndexNode root;
  read_node(1, root);
  new_root(root, root.count(), e);
}

void split_node(IndexNode& node, uint32_t slot, const IndexEntry& e) {
  const uint32_t n = g_index_geometry.n;
  std::vector<IndexEntry> all = node.entries;
  all.insert(all.begin() + slot, e);
  const uint32_t keep = (n + 1) / 2;
  IndexNode right;
  right.number = take_index_block();
  right.parent = node.parent;
  IndexEntry up = all[keep];
  right.child0 = up.child;
  right.entries.assign(all.begin() + keep + 1, all.end());
  up.child = right.number;
  // The new block first; the split block keeps the entry that goes up
  // until the parent holds it, so that a crash loses no key.
  write_node(right);
  node.entries.assign(all.begin(), all.begin() + keep + 1);
  node.entries.back().child = all[keep].child;
  write_node(node);
  fix_child_parents(right);
  IndexNode parent;
  read_node(node.parent, parent);
  insert_upward(parent, find_child_slot(parent, node.number), up);
  IndexNode done;
  read_node(node.number, done);
  if (done.count() != keep + 1 || key_compare(done.entries.back().key, up.key) != 0) index_corrupt();
  done.entries.pop_back();
  write_node(done);
}

// Puts e at slot of an inner block, splitting upward while blocks are full.
void insert_upward(IndexNode& node, uint32_t slot, const IndexEntry& e) {
  if (node.count() >= g_index_geometry.n) {
    if (node.number == 1)
      new_root(node, slot, e);
    else
      split_node(node, slot, e);
    return;
  }
  node.entries.insert(node.entries.begin() + slot, e);
  write_node(node);
}

IndexEntry pending_entry{};

}  // namespace

uint32_t alloc_index_block() {
  FileDescriptor& fdt = *g_cur_fdt;
  if (fdt.free_block_head != 0) {
    const uint32_t block = static_cast<uint32_t>(fdt.free_block_head);
    if (block < 2 || block >= fdt.next_index_block) return 0;
    uint8_t link[4];
    if (read_at_retry(index_block_offset(block), link, 4) == 0) return 0;
    const uint32_t next = (static_cast<uint32_t>(link[0]) << 24) | (link[1] << 16) | (link[2] << 8) | link[3];
    if (next != 0 && (next < 2 || next >= fdt.next_index_block || next == block)) return 0;
    fdt.free_block_head = next;
    return block;
  }
  if (fdt.next_index_block >= g_index_geometry.d) return 0;
  return fdt.next_index_block++;
}

int32_t index_search(const uint8_t* key) {
  load_geometry();
  try {
    search(key);
  } catch (const IndexFault&) {
    return 0;
  }
  return 1;
}

namespace {

// One step in key order that must move past the entry it leaves: a damaged
// link that sends the walk back would make a read in key order endless.
int32_t checked_step(void (*step)(), int direction) {
  load_geometry();
  try {
    uint8_t left[kMaxKeyLength];
    bool from_entry = false;
    if (g_index_place.block != 0) {
      const BlockView v = view_block(g_index_place.block);
      if (g_index_place.slot < v.count) {
        std::memcpy(left, v.key(g_index_place.slot), g_index_geometry.K);
        from_entry = true;
      }
    }
    step();
    if (from_entry && g_index_place.block != 0) {
      const BlockView v = view_block(g_index_place.block);
      if (g_index_place.slot < v.count && key_compare(v.key(g_index_place.slot), left) * direction <= 0)
        index_corrupt();
    }
  } catch (const IndexFault&) {
    return 0;
  }
  return 1;
}

}  // namespace

int32_t index_step_forward() { return checked_step(step_forward, 1); }

int32_t index_step_backward() { return checked_step(step_backward, -1); }

int32_t index_parent_slot(uint32_t block) {
  load_geometry();
  try {
    return neighbour_of(block, false).answer;
  } catch (const IndexFault&) {
    return 0;
  }
}

int32_t index_balance_with_sibling(uint32_t block, uint32_t slot, bool with_new_key) {
  load_geometry();
  try {
    const Neighbour nb = neighbour_of(block, true);
    if (nb.answer == 0) return 1;
    balance_pair(nb, with_new_key ? &pending_entry : nullptr, block, slot);
  } catch (const IndexFault&) {
    return 0;
  }
  return 1;
}

int32_t index_insert_key(const uint8_t* key, uint32_t key_length, uint32_t record, bool counted,
                         const IndexPlace* place) {
  load_geometry();
  FileDescriptor& fdt = *g_cur_fdt;
  const IndexGeometry& g = g_index_geometry;
  if (key_length > g.K) {
    g_io_status |= kStatusFailed | kStatusKeyUsage;
    return 0;
  }
  IndexEntry e{};
  std::memcpy(e.key, key, key_length);
  e.record = g.w == 0 ? 0 : record;
  pending_entry = e;
  const uint32_t blocks_before = fdt.next_index_block;
  const uint64_t free_before = fdt.free_block_head;
  try {
    if (place != nullptr && !place->found && place->block != 0)
      g_index_place = *place;
    else
      search(e.key);
    if (g_index_place.found) {
      g_io_status |= kStatusFailMissingKey;
      return 0;
    }
    const BlockView view = view_block(g_index_place.block);
    const uint32_t slot = g_index_place.slot;
    // A block with room takes the key as it stands; a full one shares
    // with a neighbour that has room, or splits. in_place: where the key
    // stands afterwards is known; else it is found again.
    bool in_place = false;
    if (view.count < g.n) {
      insert_entry(view, slot, e);
      in_place = true;
    } else if (view.number != 1 && slot == view.count && on_right_edge(view)) {
      const uint32_t landed = append_split(view, e);
      g_index_place = IndexPlace{landed, 0, view_block(landed).parent, true, e.record};
      in_place = true;
    } else {
      const Neighbour nb = view.number == 1 ? Neighbour{} : neighbour_of(view.number, true);
      if (nb.answer != 0 && room_to_share(nb.other_count, g.n)) {
        IndexPlace landed{};
        balance_pair(nb, &e, view.number, slot, &landed);
        if (landed.block != 0) {
          g_index_place = landed;
          in_place = true;
        }
      } else {
        IndexNode leaf;
        read_node(view.number, leaf);
        if (leaf.number == 1)
          new_root(leaf, slot, e);
        else
          split_node(leaf, slot, e);
      }
    }
    if (!counted) {
      fdt.records_in_use += 1;
      store_header();
    } else if (fdt.next_index_block != blocks_before || fdt.free_block_head != free_before) {
      store_header();
    }
    if (in_place && g_index_place.block == view.number && g_index_place.slot == slot) {
      g_index_place.found = true;
      g_index_place.parent = view.parent;
      g_index_place.record = e.record;
    } else if (!in_place) {
      search(e.key);
    }
    g_cur_channel.index_node = g_index_place.block;
    g_cur_channel.index_slot = static_cast<uint8_t>(g_index_place.slot);
  } catch (const IndexFault&) {
    return 0;
  }
  return 1;
}

// Takes the entry at (block, slot) out of the tree and merges or evens out
// the blocks left too empty. The caller has refreshed the counters.
int32_t index_delete_entry(uint32_t block, uint32_t slot) {
  load_geometry();
  const uint32_t n = g_index_geometry.n;
  try {
    AllowEmptyBlocks rebuilding;
    const BlockView view = view_block(block);
    if (slot >= view.count) index_corrupt();
    uint32_t start = block;
    const uint32_t before = view.child_at(slot);
    if (before != 0) {
      IndexNode node;
      read_node(block, node);
      // An inner entry gives way to the highest key below it.
      IndexNode leaf;
      uint32_t c = before;
      for (uint32_t depth = 0;; ++depth) {
        if (depth >= kMaxDepth) index_corrupt();
        read_node(c, leaf);
        if (leaf.count() == 0) index_corrupt();
        if (leaf.leaf()) break;
        c = leaf.child_at(leaf.count());
      }
      std::memcpy(node.entries[slot].key, leaf.entries.back().key, g_index_geometry.K);
      node.entries[slot].record = leaf.entries.back().record;
      write_node(node);
      leaf.entries.pop_back();
      write_node(leaf);
      start = leaf.number;
    } else {
      erase_entry(view, slot);
    }

    // A block stays as it is while at least half full; one below that
    // merges with its neighbour when the pair fits one block, and is
    // evened out with it otherwise.
    const uint32_t low = fewest_kept(n);
    uint32_t cur = start;
    for (uint32_t depth = 0; cur != 1; ++depth) {
      if (depth >= kMaxDepth) index_corrupt();
      if (view_block(cur).count >= low) break;
      const Neighbour nb = neighbour_of(cur, true);
      if (view_block(nb.left).count + view_block(nb.right).count >= n) {
        balance_pair(nb, nullptr, 0, 0);
        break;
      }
      IndexNode left, right, parent;
      read_node(nb.left, left);
      read_node(nb.right, right);
      read_node(nb.parent, parent);
      IndexNode merged;
      merged.child0 = left.child0;
      merged.entries = left.entries;
      IndexEntry sep = parent.entries[nb.left_slot];
      sep.child = right.child0;
      merged.entries.push_back(sep);
      merged.entries.insert(merged.entries.end(), right.entries.begin(), right.entries.end());
      if (parent.number == 1 && parent.count() == 1) {
        merged.number = 1;
        merged.parent = 0;
        write_node(merged);
        fix_child_parents(merged);
        free_index_block(left.number);
        free_index_block(right.number);
        break;
      }
      merged.number = right.number;
      merged.parent = parent.number;
      write_node(merged);
      fix_child_parents(merged);
      free_index_block(left.number);
      if (nb.left_slot == 0) {
        parent.child0 = parent.entries[0].child;
        parent.entries.erase(parent.entries.begin());
      } else {
        parent.entries[nb.left_slot - 1].child = parent.entries[nb.left_slot].child;
        parent.entries.erase(parent.entries.begin() + nb.left_slot);
      }
      write_node(parent);
      cur = parent.number;
    }
  } catch (const IndexFault&) {
    return 0;
  }
  return 1;
}
