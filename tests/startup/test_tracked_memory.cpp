/*
 * Checks an allocator that pads and zeroes its blocks and links them in one global list, newest
 * first. Each block has a header in front of the bytes the caller gets, and the tests walk
 * g_block_list to compare those addresses with the returned pointers. The list is shared by the
 * whole process, so the fixture empties it before and after each test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/tracked_memory.h"

// The caller's pointer is the address just past the header.
static std::vector<void*> list_blocks() {
  std::vector<void*> out;
  for (MemBlockHeader* h = g_block_list; h; h = h->next) out.push_back(reinterpret_cast<uint8_t*>(h) + sizeof *h);
  return out;
}

class TrackedMemory : public ::testing::Test {
 protected:
  void SetUp() override { mem_free_all(); }
  void TearDown() override { mem_free_all(); }
};

// The request is rounded up to a multiple of 128 and 16 is added: 129 becomes 256+16 = 272, and 0
// still gives 16 usable bytes.
TEST_F(TrackedMemory, PadsToMultiplesOf128PlusSixteen) {
  struct Case {
    size_t request;
    uint32_t usable;
  } cases[] = {{0, 16}, {1, 144}, {128, 144}, {129, 272}, {256, 272}, {1000, 1040}};
  for (const Case& c : cases) {
    void* p = mem_alloc(c.request);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(mem_block_size(p), c.usable) << c.request;
    EXPECT_EQ(mem_padded_size(c.request), c.usable);
    // Zero-filled over the whole usable size, which callers may use.
    const uint8_t* b = static_cast<const uint8_t*>(p);
    for (uint32_t i = 0; i < c.usable; ++i) ASSERT_EQ(b[i], 0) << c.request << " at " << i;
    std::memset(p, 0xAB, c.usable);
  }
}

TEST_F(TrackedMemory, KeepsEveryBlockOnTheListNewestFirst) {
  void* a = mem_alloc(10);
  void* b = mem_alloc(20);
  void* c = mem_alloc(30);
  EXPECT_EQ(list_blocks(), (std::vector<void*>{c, b, a}));
  mem_free(b);
  EXPECT_EQ(list_blocks(), (std::vector<void*>{c, a}));
  mem_free(c);
  EXPECT_EQ(list_blocks(), (std::vector<void*>{a}));
  mem_free(a);
  EXPECT_EQ(g_block_list, nullptr);
  // Freeing null must be accepted.
  mem_free(nullptr);
}

TEST_F(TrackedMemory, GrowKeepsALargeEnoughBlockAndCopiesIntoANewOne) {
  void* a = mem_alloc(1);
  std::memset(a, 0x5A, 144);
  // A request for 1 byte has 144 usable, so growing up to 144 keeps the address; 200 needs 256+16
  // = 272 and moves the block.
  EXPECT_EQ(mem_grow(a, 100), a);
  EXPECT_EQ(mem_grow(a, 144), a);
  void* other = mem_alloc(5);
  void* g = mem_grow(a, 200);
  ASSERT_NE(g, a);
  EXPECT_EQ(mem_block_size(g), 272u);
  const uint8_t* b = static_cast<const uint8_t*>(g);
  for (int i = 0; i < 144; ++i) ASSERT_EQ(b[i], 0x5A);
  for (int i = 144; i < 272; ++i) ASSERT_EQ(b[i], 0);
  // The old block left the list; the others stay.
  EXPECT_EQ(list_blocks(), (std::vector<void*>{g, other}));
}

TEST_F(TrackedMemory, RefusedRequestsReturnNullAndGrowKeepsTheOldBlock) {
  void* a = mem_alloc(8);
  std::memset(a, 7, 8);
  // Rounding the largest size_t up would wrap round to a small number, so it has to be refused.
  EXPECT_EQ(mem_alloc(static_cast<size_t>(-1)), nullptr);
  EXPECT_EQ(mem_grow(a, static_cast<size_t>(-1)), nullptr);
  EXPECT_EQ(list_blocks(), (std::vector<void*>{a}));
  EXPECT_EQ(static_cast<uint8_t*>(a)[7], 7);
}

TEST_F(TrackedMemory, FreeAllEmptiesTheList) {
  // The first request is for 0 bytes and still gets a block.
  for (int i = 0; i < 100; ++i) ASSERT_NE(mem_alloc(static_cast<size_t>(i) * 37), nullptr);
  mem_free_all();
  EXPECT_EQ(g_block_list, nullptr);
  void* again = mem_alloc(3);
  EXPECT_EQ(list_blocks(), (std::vector<void*>{again}));
}
