// Program-line lookup: exact and inexact hits, the end of the text, the
// recent-line cache's order, and a randomized run against a std::map model
// with edits in between (each edit must empty the cache).
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/compile_statement.h"
#include "engine/enter_lines.h"
#include "engine/errors.h"
#include "engine/fig_stack.h"
#include "engine/internal_code.h"
#include "engine/line_lookup.h"
#include "engine/program_image.h"
#include "engine/public_slots.h"
#include "engine/value_stack.h"
#include "engine/variable_heap.h"

namespace {

class LineLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    free_program_areas();
    init_value_regions(1u << 20);
    ASSERT_TRUE(init_fig_stack(8192));
    ASSERT_TRUE(init_main_program_area(4096));
    init_variable_heap();
    g_cur_program = kMainProgramHandle;
    make_stub_program();
  }
  void TearDown() override {
    free_program_areas();
    free_fig_stack();
    free_value_regions();
  }
  static void enter(uint32_t n, const std::string& text) {
    ValueCell* top = g_eval_top;
    uint8_t* strings = g_string_top;
    std::vector<uint8_t> prepared = prepare_statement_text(static_cast<uint16_t>(n), text);
    ValueCell* cell = push_string(prepared.data(), static_cast<uint32_t>(prepared.size()));
    EXPECT_EQ(enter_program_line(cell, n), 1);
    g_eval_top = top;
    g_string_top = strings;
  }
  static uint16_t number_at(uint32_t offset) { return stored_line_number(current_image() + offset); }
  static uint32_t cached() { return hdr_u32(current_image(), kHdrRecentCount); }
  static uint16_t cached_number(uint32_t i) {
    return load_le16(current_image() + kHdrRecentLines + i * kRecentLineEntrySize);
  }
};

TEST_F(LineLookupTest, ExactAndInexactLookups) {
  for (uint32_t n : {10, 20, 30}) enter(n, "REM");
  EXPECT_EQ(number_at(find_program_line_offset(20)), 20);
  EXPECT_EQ(g_call_failed, 0);
  // Between two lines: the higher one, inexact, also when answered from the cache.
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(number_at(find_program_line_offset(15)), 20) << pass;
    EXPECT_EQ(g_call_failed, 1) << pass;
  }
  // The line entered last stays cached beside the two looked up.
  EXPECT_EQ(cached(), 3u);
  EXPECT_EQ(number_at(find_program_line_offset(1)), 10);
  EXPECT_EQ(number_at(find_line_in_program(65535, g_main_program)), 65535);
  EXPECT_EQ(g_call_failed, 0);
}

TEST_F(LineLookupTest, PastTheLastLineIsAChecksumError) {
  // A program without the END line: its text ends at the marker.
  enter(10, "REM");
  enter(65535, "");
  try {
    find_program_line_offset(11);
    ADD_FAILURE() << "no error";
  } catch (const BasicError& e) {
    EXPECT_EQ(e.number, 30);
  }
  DeferredErrors deferred;
  EXPECT_EQ(find_program_line_offset(11), 0u);
  EXPECT_EQ(deferred.stored(), 30);
}

TEST_F(LineLookupTest, CacheOrder) {
  for (uint32_t n = 1; n <= 25; ++n) enter(n * 10, "REM");
  for (uint32_t n = 1; n <= 21; ++n) find_program_line_offset(static_cast<uint16_t>(n * 10));
  EXPECT_EQ(cached(), 20u);
  EXPECT_EQ(cached_number(0), 210);
  EXPECT_EQ(cached_number(19), 20);  // 10 has dropped out
  for (uint32_t i = 0; i < 20; ++i) EXPECT_NE(cached_number(i), 10);

  // A hit moves one place forwards; a hit at the front changes nothing.
  find_program_line_offset(20);
  EXPECT_EQ(cached_number(18), 20);
  EXPECT_EQ(cached_number(19), 30);
  find_program_line_offset(210);
  EXPECT_EQ(cached_number(0), 210);
  for (int i = 0; i < 30; ++i) find_program_line_offset(20);
  EXPECT_EQ(cached_number(0), 20);
  EXPECT_EQ(cached_number(1), 210);
  // A miss starts from the closest cached line below it and goes in front.
  EXPECT_EQ(number_at(find_program_line_offset(215)), 220);
  EXPECT_EQ(cached_number(0), 215);
  EXPECT_EQ(cached(), 20u);
}

TEST_F(LineLookupTest, RandomEditsAndLookupsAgreeWithAModel) {
  std::mt19937 rng(20261215);
  std::map<uint16_t, bool> model{{65535, true}};
  std::uniform_int_distribution<int> line(1, 300), op(0, 9);
  for (int step = 0; step < 400; ++step) {
    const uint16_t n = static_cast<uint16_t>(line(rng));
    if (op(rng) < 3) {
      bool changed = true;
      bool stored = false;
      if (op(rng) < 6) {
        enter(n, "PRINT " + std::to_string(n));
        model[n] = true;
        stored = true;
      } else {
        enter(n, "");
        changed = model.erase(n) == 1;
      }
      // An edit leaves in the cache at most the line it stored.
      if (stored) {
        ASSERT_EQ(cached(), 1u) << step;
        ASSERT_EQ(cached_number(0), n) << step;
      } else if (changed) {
        ASSERT_EQ(cached(), 0u) << step;
      }
    }
    // Lookups from a few hot numbers, so that hits and misses mix.
    for (int k = 0; k < 4; ++k) {
      const uint16_t want = static_cast<uint16_t>(k == 0 ? line(rng) : 1 + (n + k * 7) % 300);
      const auto expected = model.lower_bound(want);
      const uint32_t at = find_program_line_offset(want);
      ASSERT_EQ(number_at(at), expected->first) << "step " << step << " want " << want;
      ASSERT_EQ(g_call_failed, expected->first != want ? 1 : 0) << step;
      ASSERT_LE(cached(), 20u);
    }
  }
  std::vector<uint16_t> stored;
  for (uint32_t at = text_start(current_image()); number_at(at) != 0; at = next_line_offset(current_image(), at))
    stored.push_back(number_at(at));
  std::vector<uint16_t> expected;
  for (auto& [k, v] : model) expected.push_back(k);
  EXPECT_EQ(stored, expected);
}

}  // namespace
