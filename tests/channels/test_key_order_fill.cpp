// Keys written in key order through kbasic leave the index blocks of
// classic and B-tree files full: a full block on the tree's right edge
// keeps all but one entry and the new key starts the next block, instead
// of a split in halves and evening out with the neighbour. Each file's
// tree is walked from its bytes alone: every block off the left and right
// edges of its level holds n - 1 entries, the keys come back in order,
// and reads in key order both ways, removes and rewrites still answer.
// (A classic file of capacity 600 takes no more keys than that.)
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/channels/btree_checker.h"
#include "tests/statements/test_file_create_support.h"

using filetest::kOk;

namespace {

uint64_t be(const std::vector<uint8_t>& f, uint64_t at, uint32_t n) { return btreecheck::be(f, at, static_cast<int>(n)); }

// One block of either layout as the walk needs it.
struct Block {
  uint32_t count = 0;
  std::vector<uint64_t> children;  // count + 1, all 0 in a leaf
  std::vector<std::string> keys;
};

struct Walk {
  std::function<Block(uint64_t)> read;
  uint32_t n = 0;
  bool full = true;               // blocks off the edges must hold n - 1
  std::vector<std::string> keys;  // in tree order
  std::string error;

  // edge: 1 on the left edge of its level, 2 on the right, 3 both.
  void visit(uint64_t at, int edge, int depth) {
    if (!error.empty()) return;
    if (depth > 16) {
      error = "tree too deep";
      return;
    }
    const Block b = read(at);
    if (full && edge == 0 && b.count != n - 1)
      error = "block at " + std::to_string(at) + " holds " + std::to_string(b.count) + " of " + std::to_string(n);
    for (uint32_t s = 0; s <= b.count; ++s) {
      if (b.children[s] != 0) {
        const int child_edge = (s == 0 ? edge & 1 : 0) | (s == b.count ? edge & 2 : 0);
        visit(b.children[s], child_edge, depth + 1);
      }
      if (s < b.count) keys.push_back(b.keys[s]);
    }
  }
};

// DIRECT classic: 512-byte index blocks behind the header block; with 40-byte
// keys, 8-byte records and a capacity of 600, 2-byte pointers and n = 11.
Walk classic_walk(const std::vector<uint8_t>& f) {
  constexpr uint32_t B = 512, K = 40, w = 2, i = 2, E = K + w + i;
  Walk walk;
  walk.n = (B - 2 * i - 1) / E;
  walk.read = [&f](uint64_t block) {
    const uint64_t at = (block + 1) * B;
    Block b;
    b.count = static_cast<uint32_t>(be(f, at, 1));
    b.children.push_back(be(f, at + 1 + i, i));
    for (uint32_t s = 0; s < b.count; ++s) {
      const uint64_t e = at + 1 + 2 * i + s * E;
      b.keys.emplace_back(f.begin() + static_cast<long>(e), f.begin() + static_cast<long>(e + K));
      b.children.push_back(be(f, e + K + w, i));
    }
    return b;
  };
  return walk;
}

// DIRECT B-tree (no capacity): nodes of a count, a 6-byte parent and child
// 0, then entries of key, 6-byte slot and 6-byte child.
Walk btree_walk(const std::vector<uint8_t>& f) {
  const btreecheck::Header h = btreecheck::header_of(f);
  Walk walk;
  walk.n = h.n;
  walk.read = [&f, h](uint64_t at) {
    Block b;
    b.count = static_cast<uint32_t>(be(f, at, 1));
    b.children.push_back(be(f, at + 7, 6));
    for (uint32_t s = 0; s < b.count; ++s) {
      const uint64_t e = at + 13 + s * h.E;
      b.keys.emplace_back(f.begin() + static_cast<long>(e), f.begin() + static_cast<long>(e + h.K));
      b.children.push_back(be(f, e + h.E - 6, 6));
    }
    return b;
  };
  return walk;
}

struct KeyOrderFillCase {
  const char* name;
  const char* create;
  uint64_t root;  // classic: block 1; B-tree: 0 takes the header's root
  std::function<Walk(const std::vector<uint8_t>&)> walk;
  uint32_t key_length;
};

}  // namespace

TEST(KeyOrderFill, KeysWrittenInOrderLeaveEveryBlockOffTheEdgesFull) {
  const std::vector<KeyOrderFillCase> cases = {
      {"classic", "DIRECT \"ASC\",40,600,8", 1, classic_walk, 40},
      {"btree", "DIRECT \"ASC\",10,0,8", 0, btree_walk, 10},
  };
  constexpr int kKeys = 600;
  for (const KeyOrderFillCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = filetest::session_dir();
    const std::vector<std::string> write = {
        c.create,
        "10 OPEN (1)\"ASC\"",
        "20 FOR I=0 TO " + std::to_string(kKeys - 1),
        "30 WRITE (1,KEY=STR(I+100000))\"R\"",
        "40 NEXT I",
        "RUN",
    };
    ASSERT_EQ(filetest::last_error(dir, write), kOk);
    const std::vector<uint8_t> f = filetest::read_bytes(dir + "/ASC");
    if (c.root == 0) {
      ASSERT_EQ(btreecheck::check(f).error, "");
    }
    Walk walk = c.walk(f);
    ASSERT_GT(walk.n, 4u);
    walk.visit(c.root != 0 ? c.root : btreecheck::header_of(f).root, 3, 0);
    ASSERT_EQ(walk.error, "");
    ASSERT_EQ(walk.keys.size(), static_cast<size_t>(kKeys));
    for (int k = 0; k < kKeys; ++k) {
      std::string want = std::to_string(k + 100000);
      want.resize(c.key_length, '\0');
      ASSERT_EQ(walk.keys[static_cast<size_t>(k)], want);
    }

    // The full blocks answer as any others: both ways in key order, and
    // removed from the end and written again in order.
    const std::vector<std::string> use = {
        "10 OPEN (1)\"ASC\"",
        "20 LET N=0",
        "30 READ (1,END=50)A$",
        "40 LET N=N+1; GOTO 30",
        "50 READ (1,KEY=STR(" + std::to_string(kKeys - 1 + 100000) + "))A$; LET N=N+1",
        "60 PREAD (1,END=70)A$; LET N=N+1; GOTO 60",
        "70 FOR I=" + std::to_string(kKeys - 1) + " TO 300 STEP -1",
        "80 REMOVE (1,KEY=STR(I+100000))",
        "90 NEXT I",
        "100 FOR I=300 TO " + std::to_string(kKeys - 1),
        "110 WRITE (1,KEY=STR(I+100000))\"S\"",
        "120 NEXT I",
        "130 READ (1,KEY=STR(100300))A$",
        "140 PRINT STR(N)+A$",
        "RUN",
    };
    std::string raw;
    const auto typed = filetest::type_lines(dir, use, &raw);
    ASSERT_FALSE(typed.empty());
    for (const filetest::Typed& t : typed) EXPECT_EQ(t.error, kOk) << raw;
    EXPECT_EQ(typed.back().printed, std::vector<std::string>{std::to_string(2 * kKeys) + "S"}) << raw;
    const std::vector<uint8_t> rewritten = filetest::read_bytes(dir + "/ASC");
    if (c.root == 0) {
      EXPECT_EQ(btreecheck::check(rewritten).error, "");
    }
    Walk again = c.walk(rewritten);
    again.full = false;
    again.visit(c.root != 0 ? c.root : btreecheck::header_of(rewritten).root, 3, 0);
    EXPECT_EQ(again.error, "");
    EXPECT_EQ(again.keys.size(), static_cast<size_t>(kKeys));
  }
}
