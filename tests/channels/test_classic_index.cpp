// The classic keyed index under random inserts and removes, checked
// structurally after every batch and against a std::map model, across a
// close and reopen; the key steps; damaged blocks.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "channels/channel_layer.h"
#include "channels/classic_index.h"
#include "channels/io_status.h"
#include "channels/native_header.h"
#include "channels/os_file.h"
#include "engine/big_endian.h"
#include "tests/channels/index_fixture.h"
#include "tests/support/run_kbasic.h"

namespace {

using Key = std::string;

// Reads a big-endian number whose width depends on the file. A width other than 2 or 3 gives 0,
// which covers files whose entries hold no record number.
uint32_t load_w(const uint8_t* p, uint32_t w) { return w == 2 ? load_be16(p) : w == 3 ? load_be24(p) : 0; }

// Reads past the cached state, straight from the file. The buffer starts as zeros, so a block cut
// short by the end of the file reads as zeros behind that point, and only a failed read is
// reported.
std::vector<uint8_t> raw_block(const FileDescriptor& fdt, uint64_t offset, uint32_t size) {
  std::vector<uint8_t> b(size, 0);
  EXPECT_GE(pread(fdt.fd, b.data(), size, static_cast<off_t>(offset)), 0);
  return b;
}

// Walks the whole index from the file's bytes and reports the first thing
// that is wrong, or "" when the structure holds and matches the model.
struct IndexChecker {
  const FileDescriptor& fdt;
  IndexGeometry g;
  std::set<uint32_t> seen;
  // Filled by walk in key order, each key with its record number, for comparison with the model
  // afterwards.
  std::vector<std::pair<Key, uint32_t>> inorder;
  // Depth of the first leaf met, or -1 before that. The other leaves must match it.
  int leaf_depth = -1;
  std::string error;

  explicit IndexChecker(const FileDescriptor& f) : fdt(f), g(load_index_work(f)) {}

  void fail(const std::string& what) {
    // Keeps the first message only, since later ones may just follow from the same damage.
    if (error.empty()) error = what;
  }

  // Block numbers start at 1, and the index header fills the slot before that. With 512-byte
  // blocks, block 1 lies at 1024 and block 2 at 1536.
  uint64_t offset(uint32_t block) const { return (static_cast<uint64_t>(block) + 1) * g.B; }

  // Visits a block and its subtrees in key order. A block holds a count byte, the parent number,
  // child 0, then the entries, each a key, a record number and the child behind that key. It stops
  // as soon as an error is noted.
  void walk(uint32_t block, uint32_t parent, int depth) {
    if (!error.empty()) return;
    if (block < 1 || block >= fdt.next_index_block) return fail("block out of range " + std::to_string(block));
    // Also what ends the recursion when damaged child numbers form a loop.
    if (!seen.insert(block).second) return fail("block reached twice " + std::to_string(block));
    const std::vector<uint8_t> b = raw_block(fdt, offset(block), g.B);
    const uint32_t count = b[0];
    if (count > g.n) return fail("count above n");
    // Only the root, block 1, may be empty, as it is in a file without records.
    if (block != 1 && count == 0) return fail("empty block in the tree " + std::to_string(block));
    if (load_w(&b[1], g.i) != parent) return fail("wrong parent in block " + std::to_string(block));
    const uint32_t child0 = load_w(&b[1 + g.i], g.i);
    auto entry = [&](uint32_t s) { return &b[1 + 2 * g.i + s * g.E]; };
    for (uint32_t k = 1 + 2 * g.i + count * g.E; k < g.B; ++k)
      if (b[k] != 0) return fail("unused tail not zero in block " + std::to_string(block));
    if (child0 == 0) {
      if (leaf_depth == -1) leaf_depth = depth;
      if (leaf_depth != depth) return fail("leaves at different depths");
    }
    for (uint32_t s = 0; s <= count; ++s) {
      // A block with count keys has count + 1 children, so the loop runs one step further than the
      // entries. Child s is walked before key s is added, which puts the keys in ascending order.
      const uint32_t child = s == 0 ? child0 : load_w(entry(s - 1) + g.K + g.w, g.i);
      // In a leaf all the child numbers are 0 and in an inner block none is, so child 0 speaks for
      // the whole block.
      if ((child == 0) != (child0 == 0)) return fail("mixed leaf and inner children");
      if (child != 0) walk(child, block, depth + 1);
      if (s < count) {
        const uint8_t* e = entry(s);
        inorder.emplace_back(Key(reinterpret_cast<const char*>(e), g.K), load_w(e + g.K, g.w));
      }
    }
  }

  // Compares the header, the tree and both free chains with the model. The tree is walked first
  // because the free-block check needs the set of blocks it reached.
  std::string check(const std::map<Key, uint32_t>& model) {
    const std::vector<uint8_t> h = raw_block(fdt, g.B, kIndexHeaderBytes);
    if (load_be32(&h[36]) != model.size()) fail("records in use differ from the model");
    if (load_be32(&h[16]) != fdt.next_index_block) fail("next index block not on file");
    walk(1, 0, 0);
    if (!error.empty()) return error;
    for (size_t k = 1; k < inorder.size(); ++k)
      if (!(inorder[k - 1].first < inorder[k].first)) return "keys out of order";
    if (inorder.size() != model.size()) return "key count differs from the model";
    size_t k = 0;
    // The map also runs in key order, so the k-th entry on each side must be the same.
    for (const auto& [key, rec] : model) {
      if (inorder[k].first != key) return "key differs from the model";
      if (g.w != 0 && inorder[k].second != rec) return "record number differs from the model";
      ++k;
    }
    // Free blocks: the chain holds exactly the blocks the tree does not.
    std::set<uint32_t> chain;
    for (uint64_t link = load_be32(&h[20]); link != 0;) {
      if (link < 2 || link >= fdt.next_index_block) return "free chain leaves the index";
      // A block inserted twice means the chain has looped, so the check ends instead of circling.
      // Numbers below 2 were refused above, since the root is never free.
      if (seen.count(static_cast<uint32_t>(link)) || !chain.insert(static_cast<uint32_t>(link)).second)
        return "free chain meets a used block or loops";
      const std::vector<uint8_t> b = raw_block(fdt, offset(static_cast<uint32_t>(link)), g.B);
      // The first four bytes of a free block link to the next one, and the rest must be zero.
      for (uint32_t j = 4; j < g.B; ++j)
        if (b[j] != 0) return "free block not zeroed";
      link = load_be32(b.data());
    }
    // Numbers 1 up to next_index_block - 1 are handed out, so used and free blocks together must
    // make exactly that many.
    if (seen.size() + chain.size() != fdt.next_index_block - 1) return "index blocks lost";
    // Free records: the chain holds every allocated record not in use.
    if (fdt.record_length != 0) {
      std::set<uint64_t> free_records;
      for (uint64_t head = load_be32(&h[12]); head != 0;) {
        // The chain stores record numbers plus one so that 0 can end it: a head of 1 means record
        // 0. A number seen twice shows a loop.
        if (head > fdt.records_allocated || !free_records.insert(head - 1).second) return "free-record chain broken";
        const std::vector<uint8_t> r = raw_block(fdt, keyed_record_offset(fdt, head - 1), 4);
        head = load_be32(r.data());
      }
      if (free_records.size() + model.size() != load_be32(&h[8])) return "records lost";
    }
    return "";
  }
};

// Record numbers as the record transfer hands them out: the head of the
// free-record chain first, else the next never-used record.
uint32_t take_record(FileDescriptor& fdt) {
  // The head is also stored plus one, and the freed record's first four bytes hold the next head.
  // Only the descriptor in memory is advanced here.
  if (fdt.free_record_head != 0) {
    const uint32_t r = static_cast<uint32_t>(fdt.free_record_head - 1);
    const std::vector<uint8_t> b = raw_block(fdt, keyed_record_offset(fdt, r), 4);
    fdt.free_record_head = load_be32(b.data());
    return r;
  }
  return static_cast<uint32_t>(fdt.records_allocated++);
}

// The number goes in high byte first, so keys sort as their numbers do. The remaining bytes are
// filler: number 1 with length 8 gives 0, 0, 0, 1 and then "fghi".
Key make_key(uint32_t v, uint32_t K) {
  Key k(K, '\0');
  for (uint32_t i = 0; i < 4 && i < K; ++i) k[i] = static_cast<char>(v >> (24 - 8 * i));
  for (uint32_t i = 4; i < K; ++i) k[i] = static_cast<char>('a' + (v + i) % 26);
  return k;
}

const uint8_t* bytes(const Key& k) { return reinterpret_cast<const uint8_t*>(k.data()); }

// The record number is taken before the insert, as the index entry stores it. The model changes
// only when the insert succeeds, so it keeps matching the file.
bool insert(SortFileFixture& f, const Key& key, std::map<Key, uint32_t>& model) {
  const uint32_t rec = take_record(f.fdt);
  if (!index_insert_key(bytes(key), static_cast<uint32_t>(key.size()), rec)) return false;
  model[key] = rec;
  return true;
}

bool remove(SortFileFixture&, const Key& key, std::map<Key, uint32_t>& model) {
  // native_remove takes its key from the start of the record buffer, so the buffer must be large
  // enough before the copy.
  grow_io_buffer(256);
  std::memcpy(g_io_buffer, key.data(), key.size());
  if (!native_remove()) return false;
  model.erase(key);
  return true;
}

// KB_INDEX_OPS overrides the count; sanitizer builds run fewer.
int scaled_ops() {
  const char* env = std::getenv("KB_INDEX_OPS");
  // atoi gives 0 for text that is not a number, and the random loop then does nothing.
  if (env != nullptr) return std::atoi(env);
#if defined(__SANITIZE_ADDRESS__)
  return 15000;
#else
  return 100000;
#endif
}

}  // namespace

TEST(ClassicIndex, RandomInsertsAndRemovesKeepTheTreeSound) {
  const std::string dir = make_temp_dir();
  SortFileFixture f;
  // Keys of 40 bytes leave 11 entries per block: many splits and merges.
  constexpr uint32_t K = 40;
  ASSERT_TRUE(f.create(dir, "RANDOM", K, 8, 3000));
  // The five bytes of count, parent and child 0 leave 507 of 512, and an entry takes 40 + 2 + 2 =
  // 44 bytes, so 11 fit.
  ASSERT_EQ(load_index_work(f.fdt).n, 11);
  std::map<Key, uint32_t> model;
  // A fixed seed gives the same sequence in each run, so the operation number in a failure message
  // can be reached again.
  std::mt19937 rng(20261215);
  const int ops = scaled_ops();
  const int batch = 1000;
  for (int op = 0; op < ops; ++op) {
    // Drift the fill between nearly empty and nearly full.
    const int phase = (op / 5000) % 2;
    const uint32_t v = rng() % 2400;
    const Key key = make_key(v, K);
    const bool present = model.count(key) != 0;
    const bool want_insert = phase == 0 ? (rng() % 100 < 65) : (rng() % 100 < 35);
    g_io_status = 0;
    if (!present && want_insert) {
      ASSERT_TRUE(insert(f, key, model)) << "status " << std::hex << g_io_status;
    } else if (present && !want_insert) {
      ASSERT_TRUE(remove(f, key, model)) << "status " << std::hex << g_io_status;
    } else {
      // An insert of a present key or a remove of an absent one becomes a lookup, which must agree
      // with the model either way.
      ASSERT_EQ(index_search(bytes(key)), 1);
      ASSERT_EQ(g_index_place.found, present);
      if (present) {
        ASSERT_EQ(g_index_place.record, model[key]);
      }
    }
    // The full walk reads the whole index, so it runs once per 1000 operations and not after each
    // one.
    if ((op + 1) % batch == 0) {
      IndexChecker checker(f.fdt);
      ASSERT_EQ(checker.check(model), "") << "after op " << op;
    }
  }
  f.fdt.closed_cleanly = 0;  // as after a crash: the check at OPEN runs
  // The cleared flag has to reach the file, because the reopen judges by what is stored there.
  ASSERT_EQ(write_index_header(), 1);
  ASSERT_TRUE(f.reopen()) << std::hex << g_io_status;
  EXPECT_EQ(f.fdt.closed_cleanly, kClosedCleanly);
  IndexChecker checker(f.fdt);
  EXPECT_EQ(checker.check(model), "");
  for (const auto& [key, rec] : model) {
    ASSERT_EQ(index_search(bytes(key)), 1);
    ASSERT_TRUE(g_index_place.found);
    ASSERT_EQ(g_index_place.record, rec);
  }
  // Emptying the file leaves a sound empty root.
  while (!model.empty()) ASSERT_TRUE(remove(f, model.begin()->first, model));
  IndexChecker empty(f.fdt);
  EXPECT_EQ(empty.check(model), "");
}

TEST(ClassicIndex, AscendingInsertsSplitTheRootIntoTwoChildren) {
  const std::string dir = make_temp_dir();
  SortFileFixture f;
  ASSERT_TRUE(f.create(dir, "ASC", 40, 8, 200));
  std::map<Key, uint32_t> model;
  const uint32_t n = load_index_work(f.fdt).n;
  // Inserts n + 1 keys, 12 here, one more than a block holds, so exactly the last one splits the
  // root.
  for (uint32_t v = 0; v <= n; ++v) ASSERT_TRUE(insert(f, make_key(v, 40), model));
  // The root stays block 1 at offset 1024 when it splits, and its keys move out into two new
  // blocks.
  const std::vector<uint8_t> root = raw_block(f.fdt, 2 * 512, 512);
  EXPECT_EQ(root[0], 1);                      // one key
  EXPECT_EQ(load_be16(&root[3]), 2u);         // child 0: the first new block
  // Five bytes of block head, the 40-byte key and its 2-byte record number come before the child
  // behind the first key.
  EXPECT_EQ(load_be16(&root[5 + 40 + 2]), 3u);  // behind the key: the second
  IndexChecker checker(f.fdt);
  EXPECT_EQ(checker.check(model), "");
}

TEST(ClassicIndex, RemovedRecordIsTheNextOneHandedOut) {
  const std::string dir = make_temp_dir();
  SortFileFixture f;
  ASSERT_TRUE(f.create(dir, "REUSE", 8, 16, 100));
  std::map<Key, uint32_t> model;
  for (uint32_t v = 0; v < 5; ++v) ASSERT_TRUE(insert(f, make_key(v, 8), model));
  // Noted before the removal, which also erases the key from the model.
  const uint32_t freed = model[make_key(2, 8)];
  ASSERT_TRUE(remove(f, make_key(2, 8), model));
  ASSERT_TRUE(insert(f, make_key(77, 8), model));
  EXPECT_EQ(model[make_key(77, 8)], freed);
}

TEST(ClassicIndex, KeysTooLongOrPresentAreRefused) {
  const std::string dir = make_temp_dir();
  SortFileFixture f;
  ASSERT_TRUE(f.create(dir, "REFUSE", 8, 16, 100));
  const Key long_key(9, 'x');
  g_io_status = 0;
  // Nine bytes against a key length of eight: refused as wrong key usage, before any question of
  // presence.
  EXPECT_EQ(index_insert_key(bytes(long_key), 9, 0), 0);
  EXPECT_EQ(g_io_status, kStatusFailed | kStatusKeyUsage);
  std::map<Key, uint32_t> model;
  ASSERT_TRUE(insert(f, make_key(1, 8), model));
  g_io_status = 0;
  EXPECT_EQ(index_insert_key(bytes(make_key(1, 8)), 8, 9), 0);
  // Inserting a key that is there and removing one that is not give the same status.
  EXPECT_EQ(g_io_status, kStatusFailMissingKey);
  g_io_status = 0;
  grow_io_buffer(64);
  std::memcpy(g_io_buffer, make_key(5, 8).data(), 8);
  EXPECT_EQ(native_remove(), 0);
  EXPECT_EQ(g_io_status, kStatusFailMissingKey);
}

TEST(ClassicIndex, KeyStepsLookAheadWithoutMoving) {
  const std::string dir = make_temp_dir();
  SortFileFixture f;
  ASSERT_TRUE(f.create(dir, "STEPS", 4, 8, 300));
  std::map<Key, uint32_t> model;
  // Enough keys for a three-level tree of 4-byte keys is too many; two
  // levels still make the steps cross blocks.
  for (uint32_t v = 10; v < 400; v += 3) ASSERT_TRUE(insert(f, make_key(v, 4), model));
  // Operations 9 and 16 step forward and back from the channel's position, while 30 and 20 ask for
  // the first and last key. The key found begins at byte 6 of the record buffer, and a failed step
  // comes back as "EOF".
  auto step_key = [&](uint32_t op) {
    g_io_status = 0;
    const int32_t ok = op == 9 || op == 16 ? native_key_step(op) : native_first_last_key(op);
    if (!ok) return std::string("EOF");
    return Key(reinterpret_cast<const char*>(g_io_buffer + 6), 4);
  };
  EXPECT_EQ(step_key(30), make_key(10, 4));
  EXPECT_EQ(step_key(20), make_key(397, 4));
  // Positioned on key 101 (not present): KEY( gives 103 twice, PKY( 100.
  g_cur_channel = ChannelBlock{};
  g_cur_channel.fdt = &f.fdt;
  std::memcpy(g_cur_channel.key_area1, make_key(101, 4).data(), 4);
  EXPECT_EQ(step_key(9), make_key(103, 4));
  // The same step again gives the same key, since looking ahead must not move the position.
  EXPECT_EQ(step_key(9), make_key(103, 4));
  EXPECT_EQ(step_key(16), make_key(100, 4));
  // On an existing key a positioned channel looks past it.
  g_cur_channel = ChannelBlock{};
  g_cur_channel.fdt = &f.fdt;
  std::memcpy(g_cur_channel.key_area1, make_key(103, 4).data(), 4);
  EXPECT_EQ(step_key(9), make_key(106, 4));
  EXPECT_EQ(step_key(16), make_key(100, 4));
  // The record comes from the last forward step, key 106, although a backward step was made in
  // between.
  ASSERT_EQ(native_record_index(), 1);
  EXPECT_EQ(g_cur_channel.position, model[make_key(106, 4)]);
  // Past the last key.
  std::memcpy(g_cur_channel.key_area1, make_key(397, 4).data(), 4);
  // Dropped so that the forward key saved for 106 does not answer in place of a search from the
  // new position.
  g_cur_channel.forward_key_saved = 0;
  EXPECT_EQ(step_key(9), "EOF");
  EXPECT_EQ(g_io_status, kStatusFailEndOfFile);
}

TEST(ClassicIndex, DamagedIndexBlocksReportCorruption) {
  const std::string dir = make_temp_dir();
  std::map<Key, uint32_t> model;
  SortFileFixture f;
  ASSERT_TRUE(f.create(dir, "DAMAGE", 40, 8, 400));
  // 7 and 120 have no common factor, so v * 7 % 120 gives each number from 0 to 119 once, in the
  // order 0, 7, 14 and so on.
  for (uint32_t v = 0; v < 120; ++v) ASSERT_TRUE(insert(f, make_key(v * 7 % 120, 40), model));
  const uint32_t used = f.fdt.next_index_block;
  close_os_file(f.fdt);
  const std::vector<uint8_t> pristine = [&] {
    // The last block, used - 1, begins at used * 512, so the header and all index blocks end at
    // (used + 1) * 512.
    std::vector<uint8_t> all((used + 1) * 512);
    int fd = open(f.path.c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, all.data(), all.size(), 0), static_cast<ssize_t>(all.size()));
    close(fd);
    return all;
  }();
  struct Flip {
    const char* what;
    uint64_t offset;
    uint8_t value;
  };
  // Offset 512 is the index header, 2 * 512 the root and 3 * 512 block 2. Each entry changes a
  // single byte, enough to break one rule of the structure.
  const Flip flips[] = {
      {"root count above n", 2 * 512 + 0, 200},
      {"root child beyond the index", 2 * 512 + 3, 0xFF},
      {"child block's parent", 3 * 512 + 1, 0x7F},
      {"child block emptied", 3 * 512 + 0, 0},
      {"next index block in the header", 512 + 16, 0xFF},
      {"free-block head beyond the index", 512 + 20, 0x7F},
      {"key length in the header", 512 + 1, 41},
      {"index format byte", 512 + 0, 9},
  };
  for (const Flip& flip : flips) {
    int fd = open(f.path.c_str(), O_RDWR);
    // Restores the undamaged bytes first, so that each round has only its own damage.
    ASSERT_EQ(pwrite(fd, pristine.data(), pristine.size(), 0), static_cast<ssize_t>(pristine.size()));
    ASSERT_EQ(pwrite(fd, &flip.value, 1, static_cast<off_t>(flip.offset)), 1);
    close(fd);
    const bool opened = f.reopen();
    // Header damage may already stop the open. Otherwise the keys are searched one by one until a
    // search fails, and g_io_status then holds the status checked below.
    if (opened) {
      // The damage lies in a block: the first search through it reports it.
      bool reported = false;
      for (const auto& entry : model) {
        g_io_status = 0;
        if (!index_search(bytes(entry.first))) {
          reported = true;
          break;
        }
      }
      EXPECT_TRUE(reported) << flip.what;
    }
    EXPECT_NE(g_io_status & (kStatusCorrupt | kStatusNotValidFile), 0u) << flip.what << std::hex << " " << g_io_status;
    EXPECT_NE(g_io_status & kStatusFailed, 0u) << flip.what;
  }
  // Counts that do not add up after an unclean close are repaired from
  // the index at the open: every key is there, and the file is clean.
  int fd = open(f.path.c_str(), O_RDWR);
  ASSERT_EQ(pwrite(fd, pristine.data(), pristine.size(), 0), static_cast<ssize_t>(pristine.size()));
  const uint8_t unclean[4] = {0, 0, 0, 99};
  // The header's count of records in use becomes 99 against 120 keys, and the next write clears
  // the byte that marks a clean close. That makes the open recount from the index.
  ASSERT_EQ(pwrite(fd, unclean, 4, 512 + 36), 4);
  const uint8_t zero = 0;
  ASSERT_EQ(pwrite(fd, &zero, 1, 512 + 40), 1);
  close(fd);
  ASSERT_TRUE(f.reopen()) << std::hex << g_io_status;
  EXPECT_EQ(f.fdt.records_in_use, 120u);
  EXPECT_EQ(f.fdt.closed_cleanly, kClosedCleanly);
  for (const auto& entry : model) {
    ASSERT_TRUE(index_search(bytes(entry.first)));
    EXPECT_TRUE(g_index_place.found);
  }
}
