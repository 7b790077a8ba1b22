/*
 * Puts the heap that holds a BASIC interpreter's variables through its operations and checks the
 * resulting layout in bytes. Tests work through helpers such as make_var and set_string, or fill
 * in the g_valloc globals and then call heap_request, which takes its operation, block type and
 * variable number from them. Requests and compactions can move blocks, so a variable is known by
 * its number and its address is looked up again with variable_block. The string area lies above
 * the heap end and moves with it, while the stack cells that refer to it stay put.
 */
#include <random>

#include "heap_test_support.h"

namespace {

using VariableHeap = HeapTest;

uint32_t heap_used() { return static_cast<uint32_t>(g_heap_end - g_partition_base); }

// The variable table is 12 bytes plus 64 slots of 4, 268 in all, for numbers 0 to 63. With the 160
// bytes of the name table behind it the heap end is at 428. The string floor stays 20 bytes above
// the heap end, as much as a string block has in front of its bytes.
TEST_F(VariableHeap, StartsWithBothTablesAndTheStringFloor) {
  EXPECT_EQ(g_var_table, g_partition_base);
  EXPECT_EQ(block_kind(g_var_table), kBlockVarTable);
  EXPECT_EQ(block_size(g_var_table), 268u);
  EXPECT_EQ(var_table_highest(), 63u);
  EXPECT_EQ(g_name_table, g_partition_base + 268);
  EXPECT_EQ(block_size(g_name_table), 160u);
  EXPECT_EQ(block_u32(g_name_table, kNameFree), 128u);
  EXPECT_EQ(heap_used(), 428u);
  EXPECT_EQ(g_string_floor, g_heap_end + 20);
  EXPECT_EQ(heap_bytes_left(), 64u * 1024 - 428);
  expect_consistent();
}

// A string block is its capacity plus 20 bytes, so a new one of 52 holds 32. Exactly 32 bytes
// still fit and 33 force growth, to 96 rather than to the bare length. An empty assignment keeps
// the block as it is.
TEST_F(VariableHeap, StringBlocksGetSlackAndGrowByTheRule) {
  uint16_t a = make_var("A$", kRefString);
  uint8_t* b = variable_block(a);
  EXPECT_EQ(block_size(b), 52u);
  EXPECT_EQ(block_u32(b, kStrCapacity), 32u);
  set_string(a, "");
  EXPECT_EQ(block_size(variable_block(a)), 52u);
  set_string(a, std::string(32, 'x'));
  EXPECT_EQ(block_u32(variable_block(a), kStrCapacity), 32u);
  set_string(a, std::string(33, 'y'));
  EXPECT_EQ(block_u32(variable_block(a), kStrCapacity), 96u);
  EXPECT_EQ(var_string(a), std::string(33, 'y'));
  expect_consistent();
  // A numeric variable is 20 bytes.
  EXPECT_EQ(block_size(variable_block(make_var("N"))), 20u);
  // String elements: (length + 4) rounded down to 4 when made, then
  // (length + 16) rounded down to 8 when grown.
  uint16_t s = make_var("S$[", kRefString | 0x80);
  // A hi value is the highest offset from the lower bound, not a count: 4 gives the five elements
  // 0 to 4.
  const int32_t lower[3] = {0, 0, 0};
  const uint32_t hi[3] = {4, 0, 0};
  ASSERT_TRUE(dimension_array(s, true, 1, lower, hi, false));
  ASSERT_TRUE(assign_string_element(s, 2, reinterpret_cast<const uint8_t*>("abcde"), 5));
  EXPECT_EQ(block_u32(string_element_block(variable_block(s), 2), kStrCapacity), 8u);
  ASSERT_TRUE(assign_string_element(s, 2, reinterpret_cast<const uint8_t*>("abcdefghi"), 9));
  EXPECT_EQ(block_u32(string_element_block(variable_block(s), 2), kStrCapacity), 24u);
  EXPECT_EQ(element_string(s, 2), "abcdefghi");
  expect_consistent();
}

// The three released neighbours of 52 bytes form a run of 156 behind E$. LAST$ stays live after
// them, so the run is a hole inside the heap and not its open end.
TEST_F(VariableHeap, GrowthTakesTheFollowingFreeBlocksInPlace) {
  uint16_t e = make_var("E$", kRefString);
  uint16_t f = make_var("F$", kRefString);
  uint16_t g = make_var("G$", kRefString);
  uint16_t h = make_var("H$", kRefString);
  make_var("LAST$", kRefString);
  uint8_t* block_e = variable_block(e);
  release_variable(f);
  release_variable(g);
  release_variable(h);
  EXPECT_EQ(g_heap_free, 156u);
  // Capacity 96 needs 116 bytes: 52 of its own and 64 of the free run; the
  // remaining 92 stay a free block.
  set_string(e, std::string(60, 'w'));
  EXPECT_EQ(variable_block(e), block_e);
  EXPECT_EQ(block_u32(block_e, kStrCapacity), 96u);
  EXPECT_EQ(g_heap_free, 92u);
  EXPECT_EQ(var_string(e), std::string(60, 'w'));
  expect_consistent();
  // Too big for the hole: a new block at the heap end, the old one freed.
  set_string(e, std::string(200, 'v'));
  // E$'s own 116 bytes and the 92 behind them make 208. Less the 20 in front of the string bytes
  // that leaves 188, too few for 200, so the block cannot grow in place.
  EXPECT_NE(variable_block(e), block_e);
  EXPECT_EQ(variable_block(e) + block_size(variable_block(e)), g_heap_end);
  EXPECT_EQ(g_heap_free, 92u + 116);
  EXPECT_EQ(var_string(e), std::string(200, 'v'));
  expect_consistent();
}

// The first variable made gets number 9, so 55 of them use up 9 to 63. Another 256 bytes are 64
// more slots of 4, which makes 127 the highest number.
TEST_F(VariableHeap, VariableTableGrowsBy256BytesAndStaysFirst) {
  // Numbers 9..63 fit the first table; the 64th number grows it.
  std::vector<uint16_t> numbers;
  for (int i = 0; i < 55; ++i) numbers.push_back(make_var("V" + std::to_string(100 + i)));
  EXPECT_EQ(numbers.back(), 63);
  EXPECT_EQ(block_size(g_var_table), 268u);
  uint16_t n64 = make_var("W1");
  EXPECT_EQ(n64, 64);
  EXPECT_EQ(block_size(g_var_table), 268u + 256);
  EXPECT_EQ(var_table_highest(), 127u);
  expect_consistent();
  // The grown table lives at the heap end until a compaction puts it back
  // at offset 0 (a slot of 0 means "no block").
  compact_heap(kCompactPlain);
  EXPECT_EQ(g_var_table, g_partition_base);
  EXPECT_EQ(g_heap_free, 0u);
  expect_consistent();
  for (size_t i = 0; i < numbers.size(); ++i) {
    EXPECT_EQ(lookup("V" + std::to_string(100 + i)), numbers[i]);
    EXPECT_EQ(block_kind(variable_block(numbers[i])), kBlockNumeric);
  }
}

// Each string has its own length and letter, from 10 bytes of a to 29 of t, so bytes taken from a
// neighbour would show. Releasing every second one leaves holes between live blocks for the
// compaction to close.
TEST_F(VariableHeap, CompactionKeepsBlocksAndStackStringsIntact) {
  std::vector<uint16_t> vars;
  for (int i = 0; i < 20; ++i) {
    uint16_t n = make_var("S" + std::to_string(i) + "$", kRefString);
    set_string(n, std::string(static_cast<size_t>(10 + i), static_cast<char>('a' + i)));
    vars.push_back(n);
  }
  // These pointers are used again after the compaction. That works because the cells do not move;
  // only the string bytes they refer to do, and cell_text finds them at the new place.
  ValueCell* one = push_text("first string on the stack");
  push_integer(7);
  ValueCell* two = push_text("second");
  for (int i = 0; i < 20; i += 2) release_variable(vars[static_cast<size_t>(i)]);
  EXPECT_GT(g_heap_free, 0u);
  uint8_t* end_before = g_heap_end;
  compact_heap(kCompactPlain);
  EXPECT_EQ(g_heap_free, 0u);
  EXPECT_LT(g_heap_end, end_before);
  EXPECT_EQ(g_string_floor, g_heap_end + 20);
  EXPECT_EQ(cell_text(one), "first string on the stack");
  EXPECT_EQ(cell_text(two), "second");
  for (int i = 1; i < 20; i += 2) {
    EXPECT_EQ(var_string(vars[static_cast<size_t>(i)]),
              std::string(static_cast<size_t>(10 + i), static_cast<char>('a' + i)));
  }
  expect_consistent();
}

// A new block goes at the heap end, just below the string area, so the whole area has to shift up
// first. The cells must still find their text, and the 20-byte gap below the floor is kept.
TEST_F(VariableHeap, AllocationMovesTheStringAreaUpWithItsCells) {
  ValueCell* one = push_text("alpha");
  ValueCell* two = push_text("beta gamma");
  uint8_t* floor_before = g_string_floor;
  uint16_t n = make_var("X$", kRefString);
  EXPECT_GT(g_string_floor, floor_before);
  EXPECT_EQ(cell_text(one), "alpha");
  EXPECT_EQ(cell_text(two), "beta gamma");
  EXPECT_EQ(g_string_floor, g_heap_end + 20);
  set_string(n, cell_text(two));
  EXPECT_EQ(var_string(n), "beta gamma");
  expect_consistent();
}

// The source pointer is taken before the block grows, and the growth moves the bytes it points to.
// The assignment has to follow them to the new place, or it would copy from an address that no
// longer holds the value.
TEST_F(VariableHeap, AssignmentFromTheStringAreaSurvivesAMove) {
  uint16_t n = make_var("X$", kRefString);
  ValueCell* v = push_text(std::string(500, 'k'));
  // The value lies in the string area that growing X$ moves.
  ASSERT_TRUE(assign_string(n, cell_string(*v), v->str_length()));
  EXPECT_EQ(var_string(n), std::string(500, 'k'));
  EXPECT_EQ(cell_text(v), std::string(500, 'k'));
  expect_consistent();
}

TEST_F(VariableHeap, HintedStringAtTheFloorBecomesTheBlockWithoutACopy) {
  // The value of an assignment sits at the string floor and no string cell
  // holds it any more: the new block is placed so that its bytes are the
  // value's bytes.
  uint16_t number = new_variable_number();
  // String bytes start kStrBytes into a block, and the floor is 20 bytes above the heap end. A
  // block made right at the heap end therefore has its bytes at the floor, where the value already
  // lies.
  uint8_t* at = g_heap_end + 20;
  ASSERT_EQ(at, g_string_floor);
  std::memcpy(at, "in place", 8);
  g_valloc_op = kHeapAllocate;
  g_valloc_type = kBlockString;
  g_valloc_var = number;
  g_valloc_size = 8;
  g_valloc_hint = at;
  ASSERT_TRUE(heap_request());
  EXPECT_EQ(g_valloc_in_place, 1);
  uint8_t* b = g_valloc_block;
  EXPECT_EQ(b + kStrBytes, at);
  EXPECT_EQ(std::memcmp(b + kStrBytes, "in place", 8), 0);
  EXPECT_EQ(g_string_floor, g_heap_end + 20);
  set_block_u32(b, kStrLength, 8);
  EXPECT_EQ(var_string(number), "in place");
  // Without the hint the bytes are cleared as usual.
  g_valloc_var = new_variable_number();
  g_valloc_op = kHeapAllocate;
  g_valloc_type = kBlockString;
  g_valloc_size = 8;
  ASSERT_TRUE(heap_request());
  // No hint is set for this second request, so the 0 also shows that the hint of the first one has
  // no effect on it.
  EXPECT_EQ(g_valloc_in_place, 0);
}

TEST_F(VariableHeap, OutOfMemoryRaises33AndUndoesTheVariable) {
  start(4096);
  std::vector<uint16_t> made;
  int32_t error = 0;
  uint16_t last_free = 0;
  for (int i = 0; i < 200 && error == 0; ++i) {
    try {
      uint16_t n = make_var("BIG" + std::to_string(i) + "$", kRefString);
      // The number is recorded before the value is set. If set_string fails, the last entry is a
      // variable without its text, which is why the check after the loop leaves the last entry
      // out.
      made.push_back(n);
      set_string(n, std::string(200, 'm'));
    } catch (const BasicError& e) {
      error = e.number;
      last_free = static_cast<uint16_t>(level_free_head(g_cur_call_level));
    }
  }
  EXPECT_EQ(error, 33);
  expect_consistent();
  // Everything made before the failure is intact.
  for (size_t i = 0; i + 1 < made.size(); ++i) EXPECT_EQ(var_string(made[i]), std::string(200, 'm'));
  (void)last_free;
  // A new variable whose block cannot be had leaves no half-made variable:
  // its number goes back to the free list and its name never appears.
  int32_t err2 = 0;
  // With no free number waiting, new_variable_number takes the level's next number. It is read
  // before the request because that same number must head the free list after the undo.
  uint32_t next_before = level_next_number(g_cur_call_level);
  try {
    g_valloc_op = kHeapAllocate;
    g_valloc_type = kBlockNumArray;
    g_valloc_var = new_variable_number();
    g_valloc_size = 100000;
    heap_request();
  } catch (const BasicError& e) {
    err2 = e.number;
  }
  EXPECT_EQ(err2, 33);
  EXPECT_EQ(level_free_head(g_cur_call_level), next_before);
  expect_consistent();
}

// With a DeferredErrors object in scope a failure does not throw: make_var gives 0 or
// assign_string gives false, and stored() tells the error. Each result must be tested before the
// next step, as the loop does.
TEST_F(VariableHeap, DeferredOutOfMemoryStoresTheErrorAndReturns) {
  start(2048);
  DeferredErrors deferred;
  bool ok = true;
  for (int i = 0; i < 100 && ok; ++i) {
    uint16_t n = make_var("D" + std::to_string(i) + "$", kRefString);
    ok = n != 0 && assign_string(n, reinterpret_cast<const uint8_t*>("0123456789012345678901234567890123456789"), 40);
  }
  EXPECT_FALSE(ok);
  EXPECT_EQ(deferred.stored(), 33);
  expect_consistent();
}

// A save list that cannot be had makes heap_request return false without raising 33, although
// errors are not deferred here. The result is the only sign of the failure.
TEST_F(VariableHeap, BindingSaveListFailsQuietly) {
  start(2048);
  g_valloc_op = kHeapAllocate;
  g_valloc_type = kBlockSaveList;
  g_valloc_var = new_variable_number();
  g_valloc_size = 100000;
  EXPECT_FALSE(heap_request());
  expect_consistent();
  // Its number was the level's last one and is simply taken back.
  EXPECT_EQ(level_next_number(g_cur_call_level), g_valloc_var);
}

TEST_F(VariableHeap, CollectionReleasesUnusedVariablesButNotLiveOnes) {
  uint16_t zero = make_var("Z");
  uint16_t one = make_var("O");
  ASSERT_TRUE(assign_numeric(one, make_integer_cell(1)));
  uint16_t loop = make_var("I");
  uint16_t empty = make_var("E$", kRefString);
  uint16_t full = make_var("F$", kRefString);
  set_string(full, "x");
  uint16_t on_stack = make_var("K");
  uint8_t* frame = push_fig_frame(kFigFor);
  set_fig_u16(frame, kForVariable, loop);
  push_cell(var_ref(0, on_stack));
  compact_heap(kCompactCollect);
  EXPECT_EQ(lookup("Z"), 0);
  EXPECT_EQ(lookup("E$"), 0);
  EXPECT_EQ(lookup("O"), one);
  EXPECT_EQ(lookup("F$"), full);
  EXPECT_EQ(lookup("I"), loop);
  EXPECT_EQ(lookup("K"), on_stack);
  // Their numbers are free again, in ascending order after the trim.
  EXPECT_EQ(level_free_head(g_cur_call_level), zero);
  // The slot of a free number holds the next free number instead of a block's place. Here the list
  // starts at 9, which was Z, and goes on to 12, which was E$.
  EXPECT_EQ(var_slot(zero), empty);
  expect_consistent();
}

// When reading an unset variable is an error, a variable that was collected no longer reads like
// one that holds 0. The collection must then leave both the assigned zero and the empty S$ alone.
TEST_F(VariableHeap, CollectionKeepsAssignedZeroesWhenUnsetVariablesAreErrors) {
  // 10 A=0 / 20 X=DSZ / 30 PRINT A must print 0, not raise 22.
  g_var_notset_err = 1;
  uint16_t a = make_var("A");
  ASSERT_TRUE(assign_numeric(a, make_integer_cell(0)));
  uint16_t s = make_var("S$", kRefString);
  compact_heap(kCompactCollect);
  EXPECT_EQ(lookup("A"), a);
  EXPECT_EQ(lookup("S$"), s);
  push_cell(var_ref(0, a));
  ValueCell* v = fetch_variable_value(g_eval_top);
  EXPECT_EQ(v->kind(), kCellInteger);
  EXPECT_EQ(v->int_value(), 0);
  expect_consistent();
}

// v[0] to v[7] are the numbers 9 to 16. The free list works as a stack, so v[5], which is 14,
// comes back first and goes to R1. After the later releases 10, 11, 12, 15 and 16 are free.
TEST_F(VariableHeap, FreeNumbersAreReusedLastFirstAndTrimmedInOrder) {
  std::vector<uint16_t> v;
  for (int i = 0; i < 8; ++i) v.push_back(make_var("N" + std::to_string(i)));
  release_variable(v[2]);
  release_variable(v[5]);
  EXPECT_EQ(level_free_head(g_cur_call_level), v[5]);
  EXPECT_EQ(make_var("R1"), v[5]);  // the number released last comes first
  release_variable(v[1]);
  release_variable(v[3]);
  release_variable(v[7]);
  release_variable(v[6]);
  // Trimming lowers the next number past the free numbers at the top and
  // links the others again in ascending order.
  uint32_t next = level_next_number(g_cur_call_level);
  compact_heap(kCompactTrim);
  // 15 and 16 are dropped from the top, so the next number falls from 17 to 15; 14 belongs to R1
  // and stops the trim. The list then reads 10, 11, 12 and ends with a slot of 0. Once it is used
  // up, R5 gets 15 from the counter.
  EXPECT_EQ(level_next_number(g_cur_call_level), next - 2);
  EXPECT_EQ(level_free_head(g_cur_call_level), v[1]);
  EXPECT_EQ(var_slot(v[1]), v[2]);
  EXPECT_EQ(var_slot(v[2]), v[3]);
  EXPECT_EQ(var_slot(v[3]), 0u);
  expect_consistent();
  EXPECT_EQ(make_var("R2"), v[1]);
  EXPECT_EQ(make_var("R3"), v[2]);
  EXPECT_EQ(make_var("R4"), v[3]);
  EXPECT_EQ(make_var("R5"), v[6]);
  expect_consistent();
}

// A number taken off the free list has no block yet, so a trim could take it for unused. Here v[3]
// is 13 and the next number 14; if the trim lowered that to 13, a later variable would be given
// the same number as NEW.
TEST_F(VariableHeap, ANumberBeingMadeSurvivesTheTrimOfItsOwnAllocation) {
  start(8192);
  uint16_t a = make_var("A$", kRefString);
  set_string(a, std::string(1000, 'x'));
  set_string(a, "y");  // 1000 bytes of slack for the compaction to win back
  std::vector<uint16_t> v;
  for (int i = 0; i < 4; ++i) v.push_back(make_var("N" + std::to_string(i)));
  release_variable(v[1]);
  release_variable(v[3]);  // the free list is v[3], v[1]
  uint32_t room = static_cast<uint32_t>(g_string_end - g_string_top);
  ValueCell* filler = push_text(std::string(room - 300, 'f'));
  // Taking v[3] (the top number) off the list and making its block needs a
  // compaction, whose trim must not lower the next number past it.
  uint16_t made = make_var("NEW");
  EXPECT_EQ(made, v[3]);
  EXPECT_EQ(level_next_number(g_cur_call_level), v[3] + 1u);
  EXPECT_EQ(block_u32(variable_block(a), kStrCapacity), 4u);  // the compaction did run
  EXPECT_EQ(cell_text(filler), std::string(room - 300, 'f'));  // and moved the statement's string
  expect_consistent();
  EXPECT_EQ(make_var("NEW2"), v[1]);
  EXPECT_EQ(make_var("NEW3"), v[3] + 1);
  expect_consistent();
}

// The array starts as e0 to e9. Inserting 3 elements at index 2 moves e2 to 5 and e9 to 12, with
// 16 spare elements behind them. Deleting 2 at index 5 drops e2 and e3, brings e4 to 5, and adds
// their places to the spare ones, 18 in all.
TEST_F(VariableHeap, InsertAndDeleteElementsKeepSpareAndFreeBlocks) {
  uint16_t s = make_var("S$[", kRefString | 0x80);
  const int32_t lower[3] = {0, 0, 0};
  const uint32_t hi[3] = {9, 0, 0};
  ASSERT_TRUE(dimension_array(s, true, 1, lower, hi, false));
  compact_heap(kCompactTrim);  // leaves no spare elements beyond 16... and none were there
  for (uint32_t i = 0; i < 10; ++i) {
    std::string t = "e" + std::to_string(i);
    ASSERT_TRUE(assign_string_element(s, i, reinterpret_cast<const uint8_t*>(t.data()), static_cast<uint32_t>(t.size())));
  }
  EXPECT_EQ(block_u32(variable_block(s), kArrSpare), 0u);
  // For an insert or delete, g_valloc_element is the first index concerned and g_valloc_size
  // counts elements, not bytes.
  g_valloc_op = kHeapInsertElements;
  g_valloc_type = kBlockStrArray;
  g_valloc_var = s;
  g_valloc_element = 2;
  g_valloc_size = 3;
  ASSERT_TRUE(heap_request());
  uint8_t* a = variable_block(s);
  EXPECT_EQ(block_u32(a, kArrCount), 13u);
  EXPECT_EQ(block_u32(a, kArrSpare), 16u);
  for (uint32_t i = 2; i < 5; ++i) EXPECT_EQ(string_element_block(a, i), nullptr);
  EXPECT_EQ(element_string(s, 1), "e1");
  EXPECT_EQ(element_string(s, 5), "e2");
  EXPECT_EQ(element_string(s, 12), "e9");
  // The array's dimensions are the statement's to set again.
  set_block_u32(a, kArrBounds + 4, 12);
  expect_consistent();
  uint32_t free_before = g_heap_free;
  g_valloc_op = kHeapDeleteElements;
  g_valloc_type = kBlockStrArray;
  g_valloc_var = s;
  g_valloc_element = 5;
  g_valloc_size = 2;
  ASSERT_TRUE(heap_request());
  a = variable_block(s);
  set_block_u32(a, kArrBounds + 4, 10);
  EXPECT_EQ(block_u32(a, kArrCount), 11u);
  EXPECT_EQ(block_u32(a, kArrSpare), 18u);
  EXPECT_GT(g_heap_free, free_before);  // e2's and e3's blocks went
  EXPECT_EQ(element_string(s, 5), "e4");
  EXPECT_EQ(element_string(s, 10), "e9");
  expect_consistent();
  compact_heap(kCompactTrim);
  EXPECT_EQ(block_u32(variable_block(s), kArrSpare), 16u);
  expect_consistent();
}

// Inserting at index 4 of a four-element array appends, so no value changes its index. With no
// spare element and AFTER right behind it, the array needs a bigger block elsewhere, and its
// values must come along.
TEST_F(VariableHeap, NumericInsertIntoAnArrayWithoutSpareLeavesSixteen) {
  uint16_t x = make_var("X[", 0x80);
  const int32_t lower[3] = {0, 0, 0};
  const uint32_t hi[3] = {3, 0, 0};
  ASSERT_TRUE(dimension_array(x, false, 1, lower, hi, false));
  for (uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(assign_numeric_element(x, i, make_integer_cell(static_cast<int32_t>(i + 1))));
  make_var("AFTER");  // something behind the array, so it must move
  g_valloc_op = kHeapInsertElements;
  g_valloc_type = kBlockNumArray;
  g_valloc_var = x;
  g_valloc_element = 4;
  g_valloc_size = 1;
  ASSERT_TRUE(heap_request());
  uint8_t* a = variable_block(x);
  EXPECT_EQ(block_u32(a, kArrCount), 5u);
  EXPECT_EQ(block_u32(a, kArrSpare), 16u);
  EXPECT_EQ(load_le32(a + kArrElements + 8 * 3 + 4), 4u);
  EXPECT_EQ(load_le32(a + kArrElements + 8 * 4 + 4), 0u);
}

TEST_F(VariableHeap, RedimensioningAStringArrayFreesItsElements) {
  uint16_t s = make_var("S$[", kRefString | 0x80);
  const int32_t lower[3] = {0, 0, 0};
  const uint32_t hi[3] = {20, 0, 0};
  ASSERT_TRUE(dimension_array(s, true, 1, lower, hi, false));
  for (uint32_t i = 0; i <= 20; ++i) ASSERT_TRUE(assign_string_element(s, i, reinterpret_cast<const uint8_t*>("abc"), 3));
  uint32_t free_before = g_heap_free;
  const uint32_t hi2[3] = {2, 3, 0};
  ASSERT_TRUE(dimension_array(s, true, 2, lower, hi2, false));
  // Three bytes get a capacity of (3 + 4) rounded down to a multiple of 4, which is 4, so each
  // element block takes 24 bytes. The test is for at least that much because the old array's own
  // block may be freed too.
  EXPECT_GE(g_heap_free, free_before + 21 * 24);
  expect_consistent();
  compact_heap(kCompactTrim);
  expect_consistent();
  uint8_t* a = variable_block(s);
  EXPECT_EQ(block_u32(a, kArrCount), 12u);
  for (uint32_t i = 0; i < 12; ++i) EXPECT_EQ(string_element_block(a, i), nullptr);
}

TEST_F(VariableHeap, AliasAndBindingSaveListBlocks) {
  uint16_t named = make_var("KEEP");
  uint16_t alias = new_variable_number();
  g_valloc_op = kHeapAllocate;
  g_valloc_type = kBlockAlias;
  g_valloc_var = alias;
  ASSERT_TRUE(heap_request());
  EXPECT_EQ(block_size(variable_block(alias)), 24u);
  uint16_t save = new_variable_number();
  g_valloc_op = kHeapAllocate;
  g_valloc_type = kBlockSaveList;
  g_valloc_var = save;
  g_valloc_size = 2 * 5;  // five bindings
  ASSERT_TRUE(heap_request());
  // The ten bytes are rounded up to 12 and another 12 come on top, giving 24. The 80 bytes of the
  // resize need no rounding and give 92.
  EXPECT_EQ(block_size(variable_block(save)), 12u + 12);
  g_valloc_op = kHeapResize;
  g_valloc_type = kBlockSaveList;
  g_valloc_var = save;
  g_valloc_size = 2 * 40;
  ASSERT_TRUE(heap_request());
  EXPECT_EQ(block_size(variable_block(save)), 80u + 12);
  expect_consistent();
  // Releasing the save list's number lowers the next number; an alias's
  // goes to the free list; neither touches the names.
  uint32_t next = level_next_number(g_cur_call_level);
  g_valloc_op = kHeapFree;
  g_valloc_type = kBlockSaveList;
  g_valloc_var = save;
  ASSERT_TRUE(heap_request());
  g_valloc_op = kHeapReleaseNumber;
  g_valloc_type = kBlockSaveList;
  g_valloc_var = save;
  ASSERT_TRUE(heap_request());
  EXPECT_EQ(level_next_number(g_cur_call_level), next - 1);
  g_valloc_op = kHeapFree;
  g_valloc_type = kBlockAlias;
  g_valloc_var = alias;
  // With g_valloc_release set, one request frees the block and gives up the number, which took two
  // requests for the save list. The number goes on the free list although it is now the highest
  // one in use.
  g_valloc_release = 1;
  ASSERT_TRUE(heap_request());
  EXPECT_EQ(level_free_head(g_cur_call_level), alias);
  EXPECT_EQ(lookup("KEEP"), named);
  expect_consistent();
}

// Clearing keeps the block and sets the value in it to 0. The block type selects what is cleared,
// and a table is not a value, so asking for one raises error -1.
TEST_F(VariableHeap, ClearingValuesByKindAndRefusingTables) {
  uint16_t n = make_var("N");
  ASSERT_TRUE(assign_numeric(n, make_integer_cell(5)));
  g_valloc_op = kHeapClearValue;
  g_valloc_type = kBlockNumeric;
  g_valloc_var = n;
  ASSERT_TRUE(heap_request());
  EXPECT_EQ(load_le32(variable_block(n) + kNumValue + 4), 0u);
  g_valloc_op = kHeapClearValue;
  g_valloc_type = kBlockVarTable;
  EXPECT_EQ(error_of([] { heap_request(); }), -1);
}

// A bounded randomized run: every step is followed by the full check.
TEST_F(VariableHeap, RandomizedOperationsKeepTheHeapConsistent) {
  start(12 * 1024);
  std::mt19937 rng(12345);
  std::vector<uint16_t> strings, numbers, arrays;
  // Runs in step with strings, one text for each number, so whatever is added to or erased from
  // one must be added to or erased from the other.
  std::vector<std::string> expected_strings;
  std::vector<std::pair<ValueCell*, std::string>> on_stack;
  int errors = 0;
  for (int step = 0; step < 1500; ++step) {
    int op = static_cast<int>(rng() % 9);
    try {
      switch (op) {
        case 0: {
          uint16_t n = make_var("S" + std::to_string(step) + "$", kRefString);
          strings.push_back(n);
          expected_strings.push_back("");
          break;
        }
        case 1:
          if (!strings.empty()) {
            size_t i = rng() % strings.size();
            std::string v(rng() % 300, static_cast<char>('a' + step % 26));
            // The expected text changes only once set_string has returned. If it throws, the
            // variable has to keep its former text, which the loop at the end checks.
            set_string(strings[i], v);
            expected_strings[i] = v;
          }
          break;
        case 2:
          if (!strings.empty()) {
            size_t i = rng() % strings.size();
            release_variable(strings[i]);
            strings.erase(strings.begin() + static_cast<long>(i));
            expected_strings.erase(expected_strings.begin() + static_cast<long>(i));
          }
          break;
        case 3: numbers.push_back(make_var("N" + std::to_string(step))); break;
        case 4: {
          uint16_t a = make_var("A" + std::to_string(step) + "$[", kRefString | 0x80);
          const int32_t lower[3] = {0, 0, 0};
          const uint32_t hi[3] = {static_cast<uint32_t>(rng() % 12), 0, 0};
          dimension_array(a, true, 1, lower, hi, false);
          // The array is listed only after it has been dimensioned. If dimension_array throws, the
          // variable stays in the heap but is not picked later, so every listed array has a block
          // and at least one element, as the modulo by count needs.
          arrays.push_back(a);
          break;
        }
        case 5:
          if (!arrays.empty()) {
            uint16_t a = arrays[rng() % arrays.size()];
            uint32_t count = block_u32(variable_block(a), kArrCount);
            std::string v(rng() % 60, 'e');
            assign_string_element(a, static_cast<uint32_t>(rng() % count), reinterpret_cast<const uint8_t*>(v.data()),
                                  static_cast<uint32_t>(v.size()));
          }
          break;
        case 6:
          if (!arrays.empty()) {
            size_t i = rng() % arrays.size();
            release_variable(arrays[i]);
            arrays.erase(arrays.begin() + static_cast<long>(i));
          }
          break;
        case 7:
          // The evaluation stack grows down toward its limit, so the difference is the number of
          // cells still free.
          if (g_eval_top - g_eval_limit > 10) {
            std::string t(rng() % 100, static_cast<char>('A' + step % 26));
            on_stack.emplace_back(push_text(t), t);
          }
          break;
        // Only plain and trimming compactions are drawn. A collecting one would release empty
        // strings and unset numbers that the lists still refer to.
        case 8: compact_heap(rng() % 2 ? kCompactPlain : kCompactTrim); break;
      }
    } catch (const BasicError& e) {
      ASSERT_EQ(e.number, 33) << "step " << step;
      ++errors;
      // The failed statement's stack is gone; the next one starts afresh.
      reset_value_regions();
      on_stack.clear();
    }
    // Emptying the stack every 40 steps gives the string area back. The recorded pointers must go
    // at the same time, since their cells no longer hold those strings.
    if (step % 40 == 0) {
      reset_value_regions();
      on_stack.clear();
    }
    for (const auto& [cell, text] : on_stack) ASSERT_EQ(cell_text(cell), text) << "after step " << step;
    std::string fault = check_heap_consistency();
    ASSERT_EQ(fault, "") << "after step " << step << " (op " << op << ")";
  }
  for (size_t i = 0; i < strings.size(); ++i) EXPECT_EQ(var_string(strings[i]), expected_strings[i]);
  // The partition is small enough for the run to hit "Memory Capacity" and
  // recover from it, and long enough to grow the variable table.
  EXPECT_GT(errors, 0);
  EXPECT_GT(block_size(g_var_table), 268u + 256);
}

}  // namespace
