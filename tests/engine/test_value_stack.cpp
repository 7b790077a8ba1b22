/*
 * Exercises the evaluation stack and the string area that share one partition. Value cells are
 * pushed downwards from g_eval_base to g_eval_limit, while string bytes grow upwards from
 * g_string_floor to g_string_end, and a string cell refers to its bytes by length and partition
 * offset. Failures are checked both ways: thrown as a BasicError, or stored under DeferredErrors,
 * where the push returns the unchanged top. Resetting empties both regions, and the string area
 * can slide down when the heap shrinks.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/errors.h"
#include "engine/value_stack.h"

namespace {

class ValueStack : public ::testing::Test {
 protected:
  void SetUp() override { init_value_regions(kPartition); }
  void TearDown() override { free_value_regions(); }

  // Takes the length from the cell, and returns a copy that stays valid when the string area
  // moves.
  static std::string text_of(const ValueCell* c) {
    return std::string(reinterpret_cast<const char*>(cell_string(*c)), c->str_length());
  }
  static ValueCell* push_text(const std::string& s) {
    return push_string(reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint32_t>(s.size()));
  }
  // Returns the number of the BasicError that f throws, or 0 when it throws none.
  static int raised_by(const std::function<void()>& f) {
    try {
      f();
    } catch (const BasicError& e) {
      return e.number;
    }
    return 0;
  }

  static constexpr uint32_t kPartition = 200000;
};

}  // namespace

TEST_F(ValueStack, InitialLayout) {
  EXPECT_EQ(g_eval_base - g_eval_limit, 1499);
  EXPECT_EQ(g_eval_top, g_eval_base);
  EXPECT_EQ(g_string_floor, g_heap_end + 20);
  EXPECT_EQ(g_string_top, g_string_floor);
  EXPECT_EQ(g_string_end, g_partition_base + kPartition);
  EXPECT_EQ(value_stack_free_cells(), 1499u);
}

TEST_F(ValueStack, CellsPushDownwardsUntilTheLimit) {
  ValueCell* first = push_integer(7);
  EXPECT_EQ(first, g_eval_base - 1);  // one cell short of the base
  EXPECT_EQ(first->int_value(), 7);
  // With the first push this makes 1499 cells, the full capacity, so the top meets the limit.
  for (int i = 1; i < 1499; ++i) push_integer(i);
  EXPECT_EQ(g_eval_top, g_eval_limit);
  EXPECT_EQ(raised_by([] { push_integer(1); }), 33);
  EXPECT_EQ(g_eval_top, g_eval_limit);
  {
    DeferredErrors deferred;
    ValueCell before = g_eval_limit[0];
    EXPECT_EQ(push_integer(99), g_eval_limit);
    EXPECT_EQ(deferred.stored(), 33);
    EXPECT_EQ(std::memcmp(&before, g_eval_limit, 8), 0);  // nothing written
  }
  reset_value_regions();
  EXPECT_EQ(g_eval_top, g_eval_base);
}

TEST_F(ValueStack, StringLengthLimits) {
  std::string big(65000, 'x');
  ValueCell* c = push_text(big);
  EXPECT_EQ(c->str_length(), 65000);
  EXPECT_EQ(text_of(c), big);
  // Both tops are kept because a refused string must use up neither string bytes nor a cell.
  uint8_t* top = g_string_top;
  ValueCell* cell_top = g_eval_top;
  std::string over(65001, 'y');
  EXPECT_EQ(raised_by([&] { push_text(over); }), 46);
  EXPECT_EQ(raised_by([] { push_string_space(70000); }), 46);
  {
    DeferredErrors deferred;
    EXPECT_EQ(push_text(over), cell_top);
    EXPECT_EQ(deferred.stored(), 46);
  }
  EXPECT_EQ(g_string_top, top);
  EXPECT_EQ(g_eval_top, cell_top);
}

TEST_F(ValueStack, StringAreaFillsToItsEndExactly) {
  // Fill the area up to 10 bytes short of the end.
  while (string_area_free() > 65000 + 10) push_string_space(65000);
  // The loop leaves more than 10 and at most 65010 bytes free, so this last filler is at most
  // 65000 bytes long and stays within the string length limit.
  push_string_space(string_area_free() - 10);
  ValueCell* before = g_eval_top;
  EXPECT_EQ(raised_by([] { push_text("ABCDEFGHIJK"); }), 33);  // one byte too many
  EXPECT_EQ(g_eval_top, before);
  {
    DeferredErrors deferred;
    EXPECT_EQ(push_text("ABCDEFGHIJK"), before);
    EXPECT_EQ(deferred.stored(), 33);
  }
  ValueCell* c = push_text("ABCDEFGHIJ");  // ends exactly at the end
  EXPECT_EQ(text_of(c), "ABCDEFGHIJ");
  EXPECT_EQ(g_string_top, g_string_end);
  // An empty string needs no bytes, so it still fits in the full area; a single character does
  // not.
  ValueCell* empty = push_text("");
  EXPECT_EQ(empty->str_length(), 0);
  EXPECT_EQ(cell_string(*empty), g_string_top);
  EXPECT_EQ(raised_by([] { push_text("A"); }), 33);
  reset_value_regions();
  EXPECT_EQ(g_string_top, g_string_floor);
  EXPECT_EQ(g_eval_top, g_eval_base);
}

TEST_F(ValueStack, EmptyStringSitsAtTheTop) {
  push_text("AB");
  ValueCell* e = push_text("");
  EXPECT_EQ(e->kind(), kCellString);
  EXPECT_EQ(e->str_length(), 0);
  EXPECT_EQ(e->str_offset(), partition_offset(g_string_top));
}

TEST_F(ValueStack, MovingTheAreaDownKeepsEveryString) {
  // The reset places the floor 20 bytes above the new heap end, at offset 1020. Offset 100 then
  // lies in the heap, outside the area that moves.
  g_heap_end = g_partition_base + 1000;
  reset_value_regions();
  // A variable's string inside the heap must stay where it is.
  std::memcpy(g_partition_base + 100, "HEAP", 4);
  ValueCell heap_ref{};
  heap_ref.b[0] = kCellString;
  heap_ref.set_str_length(4);
  heap_ref.set_str_offset(100);

  std::vector<std::string> texts;
  // Lengths run from 0 to 22, with empty strings at i = 0 and i = 23, and each text has its own
  // letter, so mixed-up offsets are noticed.
  for (int i = 0; i < 30; ++i) texts.push_back(std::string(static_cast<size_t>(i * 7 % 23), static_cast<char>('A' + i)));
  std::vector<ValueCell*> cells;
  for (int i = 0; i < 30; ++i) {
    cells.push_back(push_text(texts[static_cast<size_t>(i)]));
    // Integers and the heap reference sit between the string cells, so the move has to tell apart
    // which cells to adjust.
    if (i % 5 == 0) push_integer(i);
    if (i == 10) push_cell(heap_ref);
  }
  uint32_t used = static_cast<uint32_t>(g_string_top - g_string_floor);

  // The heap shrinks by less than the area's size: source and target overlap.
  g_heap_end = g_partition_base + 997;
  move_string_area_down();
  EXPECT_EQ(g_string_floor, g_partition_base + 1017);
  EXPECT_EQ(g_string_top, g_string_floor + used);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(text_of(cells[static_cast<size_t>(i)]), texts[static_cast<size_t>(i)]) << i;

  // This time the floor drops from 1017 to 220, by 797 bytes, more than the 331 bytes in use, so
  // source and target do not overlap.
  g_heap_end = g_partition_base + 200;
  move_string_area_down();
  EXPECT_EQ(g_string_floor, g_partition_base + 220);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(text_of(cells[static_cast<size_t>(i)]), texts[static_cast<size_t>(i)]) << i;
  bool found_heap = false;
  // Strings of the area now start at 220 or higher, so offset 100 can only be the heap reference,
  // left unadjusted by both moves.
  for (ValueCell* c = g_eval_top; c < g_eval_base; ++c)
    if (c->is_string() && c->str_offset() == 100) found_heap = true;
  EXPECT_TRUE(found_heap);

  // A floor that is not above the heap end + 20 stays put.
  uint8_t* floor = g_string_floor;
  // The floor would have to rise from 220 to 320, and the area is only ever moved down.
  g_heap_end = g_partition_base + 300;
  move_string_area_down();
  EXPECT_EQ(g_string_floor, floor);
}
