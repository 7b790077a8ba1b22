/*
 * Checks how variables are named, dimensioned, read and cleared in a BASIC interpreter. A read
 * pushes subscripts and substring positions on the evaluation stack, then a reference whose flags
 * say how many there are, and fetch_variable_value replaces them all with the value. Results stay
 * on the stack, so tests call reset_value_regions between reads that must not build on each other.
 * Names live in a sorted table that leads to variable numbers, and a program image has bindings of
 * its own to the same numbers; removing or clearing a variable has to keep the two in agreement.
 */
#include <algorithm>
#include <random>

#include "heap_test_support.h"

namespace {

using Variables = HeapTest;

// The number of subscripts is counted in steps of 0x80. The same flags go to make_var when an
// array name is made and into each reference to one of its elements.
constexpr uint16_t kOneSub = 0x80, kTwoSubs = 0x100, kThreeSubs = 0x180;
constexpr uint16_t kFrom = 0x20, kFromFor = 0x40;

// The operands are pushed in order, so the first is the deepest: subscripts, then the start, then
// the length, with the reference on top. {1, 2, 2, 3} with kTwoSubs and kFromFor is element (1,
// 2), from position 2, for 3 bytes. The flags must match the operands pushed.
ValueCell* fetch_with(const std::vector<ValueCell>& operands, uint16_t flags, uint16_t number) {
  for (const ValueCell& c : operands) push_cell(c);
  push_cell(var_ref(flags, number));
  return fetch_variable_value(g_eval_top);
}

ValueCell I(int32_t v) { return make_integer_cell(v); }

// Starts from an empty stack, because a failed fetch may leave its operands behind. Cells fetched
// before the call must not be used after it. A result of 0 means that no error was raised.
int32_t fetch_error(const std::vector<ValueCell>& operands, uint16_t flags, uint16_t number) {
  reset_value_regions();
  try {
    fetch_with(operands, flags, number);
  } catch (const BasicError& e) {
    return e.number;
  }
  return 0;
}

// Names are made in shuffled order and every fourth step releases one at random, so entries come
// and go in the middle of the table. std::shuffle may order them differently in another library,
// so nothing here depends on a particular order.
TEST_F(Variables, NamesAreFoundByNameAndStaySorted) {
  std::mt19937 rng(7);
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) names.push_back("V" + std::to_string(rng() % 100000) + (i % 3 ? "$" : ""));
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::vector<std::string> order = names;
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<std::pair<std::string, uint16_t>> live;
  for (size_t i = 0; i < order.size(); ++i) {
    bool str = order[i].back() == '$';
    uint16_t n = make_var(order[i], str ? kRefString : 0);
    live.emplace_back(order[i], n);
    if (i % 4 == 3) {  // remove one of the earlier names now and then
      size_t k = rng() % live.size();
      release_variable(live[k].second);
      live.erase(live.begin() + static_cast<long>(k));
    }
  }
  EXPECT_GT(block_size(g_name_table), 160u);  // grew in 256-byte steps
  EXPECT_EQ((block_size(g_name_table) - 160) % 256, 0u);
  EXPECT_EQ(name_table_count(), live.size());
  for (const auto& [name, number] : live) EXPECT_EQ(lookup(name), number) << name;
  for (uint32_t i = 0; i + 1 < name_table_count(); ++i) {
    const uint8_t* a = name_table_entry(i);
    const uint8_t* b = name_table_entry(i + 1);
    // Strictly less, not less or equal, so the loop also shows that no name is in the table twice.
    EXPECT_LT(compare_names(name_entry_text(a), name_entry_length(a), name_entry_text(b), name_entry_length(b)), 0);
  }
  expect_consistent();
  // Remove most names, then let compaction trim the table's free bytes to
  // below 128: every remaining name is still found.
  while (live.size() > 10) {
    release_variable(live.back().second);
    live.pop_back();
  }
  EXPECT_GT(block_u32(g_name_table, kNameFree), 128u);
  compact_heap(kCompactTrim);
  EXPECT_LT(block_u32(g_name_table, kNameFree), 128u);
  for (const auto& [name, number] : live) EXPECT_EQ(lookup(name), number) << name;
  expect_consistent();
  uint16_t after = make_var("AFTER$", kRefString);
  EXPECT_NE(after, 0);
  EXPECT_EQ(lookup("AFTER$"), after);
  expect_consistent();
}

// The partition is large enough that the name table's limit is met before memory runs out.
// Starting at 10000 keeps five digits in each name while made stays below 5000, so every name is
// 33 bytes long and sorts behind the ones before it.
TEST_F(Variables, TheNameTableStopsGrowingPast64000Bytes) {
  start(400 * 1024);
  int32_t error = 0;
  uint32_t made = 0;
  std::string pad(28, 'X');
  while (error == 0 && made < 5000) {
    try {
      make_var(pad + std::to_string(10000 + made));
      ++made;
    } catch (const BasicError& e) {
      error = e.number;
    }
  }
  EXPECT_EQ(error, 33);
  EXPECT_GT(block_size(g_name_table), kNameTableLimit);
  EXPECT_EQ(name_table_count(), made);
  // The variable whose name found no room was undone.
  EXPECT_EQ(lookup(pad + std::to_string(10000 + made)), 0);
  // The first variable made gets number 9, so the last of them has the count plus 8.
  EXPECT_EQ(lookup(pad + std::to_string(10000 + made - 1)), made + 8);
  expect_consistent();
}

// With B and D in the table, mode 0 gives the number, or 0 if the name is absent. Mode 1 gives the
// position where the name is or would go, 0 for B and 1 for C. Mode 2 gives that position only for
// an absent name and its complement for a present one: B at 0 becomes -1, so even position 0 can
// be told apart.
TEST_F(Variables, SearchModesGivePositionsAndComplements) {
  uint16_t b = make_var("B");
  make_var("D");
  const uint8_t* B = reinterpret_cast<const uint8_t*>("B");
  const uint8_t* C = reinterpret_cast<const uint8_t*>("C");
  const uint8_t* BB = reinterpret_cast<const uint8_t*>("BB");
  EXPECT_EQ(find_variable_name(B, 1, 0), b);
  EXPECT_EQ(find_variable_name(C, 1, 0), 0);
  EXPECT_EQ(find_variable_name(B, 1, 1), 0);
  EXPECT_EQ(find_variable_name(C, 1, 1), 1);
  EXPECT_EQ(find_variable_name(B, 1, 2), -1);
  EXPECT_EQ(find_variable_name(C, 1, 2), 1);
  // On a common prefix the shorter name sorts first; bytes are unsigned.
  EXPECT_EQ(find_variable_name(BB, 2, 1), 1);
  EXPECT_LT(compare_names(reinterpret_cast<const uint8_t*>("A"), 1, reinterpret_cast<const uint8_t*>("\xC0"), 1), 0);
}

// An array name has a number and can be looked up before it has a block, so code that takes
// variable_block of an array must expect null until it is dimensioned. Reading an element in that
// state raises 42.
TEST_F(Variables, ScalarsGetBlocksArraysWaitForDim) {
  uint16_t n = make_var("N");
  uint16_t i = make_var("I%", 0, true);
  uint16_t s = make_var("S$", kRefString);
  uint16_t a = make_var("A[", kOneSub);
  EXPECT_EQ(block_kind(variable_block(n)), kBlockNumeric);
  EXPECT_EQ(block_u32(variable_block(n), kNumInteger), 0u);
  EXPECT_EQ(block_u32(variable_block(i), kNumInteger), 1u);
  EXPECT_EQ(block_kind(variable_block(s)), kBlockString);
  EXPECT_EQ(variable_block(a), nullptr);
  EXPECT_EQ(lookup("A["), a);
  EXPECT_EQ(fetch_error({I(1)}, kOneSub, a), 42);  // not dimensioned
  // Integer-only variables take only integers.
  EXPECT_EQ(error_of([] { assign_numeric(lookup("I%"), make_hundredths_cell(150)); }), 41);
  ASSERT_TRUE(assign_numeric(i, I(2)));
  ASSERT_TRUE(assign_numeric(n, make_hundredths_cell(150)));
  reset_value_regions();
  EXPECT_EQ(fetch_with({}, 0, i)->int_value(), 2);
  ValueCell* v = fetch_with({}, 0, n);
  EXPECT_EQ(v->kind(), kCellHundredths);
  EXPECT_EQ(v->int_value(), 150);
}

// The called program's variable takes the next number in the same sequence and gets a block as
// usual. Only its name is left out, so lookup cannot find it and the table still counts just
// OUTER.
TEST_F(Variables, VariablesOfACalledProgramStayOutOfTheNameTable) {
  make_var("OUTER");
  uint32_t next = level_next_number(g_cur_call_level);
  ASSERT_NE(push_call_level(kMainProgramHandle), nullptr);
  uint16_t inner = make_var("INNER");
  EXPECT_EQ(inner, next);
  EXPECT_EQ(lookup("INNER"), 0);
  EXPECT_EQ(name_table_count(), 1u);
  EXPECT_EQ(block_kind(variable_block(inner)), kBlockNumeric);
  expect_consistent();
}

TEST_F(Variables, SubstringsOfAStringVariable) {
  uint16_t a = make_var("A$", kRefString);
  set_string(a, "ABCDEF");
  // For a text of 6 bytes the start may be 1 to 7, and start plus length may be at most 7: 5 and 2
  // give EF, while 5 and 3 make 8 and raise 47. A start below 1, a negative length or a fraction
  // raises 41 instead. Error cases need at least one position, since the failure message prints
  // the first.
  const struct {
    std::vector<ValueCell> positions;
    uint16_t form;
    const char* text;  // null: error expected
    int32_t error;
  } cases[] = {
      {{}, 0, "ABCDEF", 0},
      {{I(1)}, kFrom, "ABCDEF", 0},
      {{I(3)}, kFrom, "CDEF", 0},
      {{I(7)}, kFrom, "", 0},  // LEN + 1 is the empty string
      {{I(8)}, kFrom, nullptr, 47},
      {{I(0)}, kFrom, nullptr, 41},
      {{make_hundredths_cell(150)}, kFrom, nullptr, 41},
      {{I(3), I(0)}, kFromFor, "", 0},
      {{I(3), I(2)}, kFromFor, "CD", 0},
      {{I(5), I(2)}, kFromFor, "EF", 0},
      {{I(5), I(3)}, kFromFor, nullptr, 47},
      {{I(7), I(0)}, kFromFor, "", 0},
      {{I(2), I(-1)}, kFromFor, nullptr, 41},
  };
  for (const auto& c : cases) {
    reset_value_regions();
    if (c.text) {
      ValueCell* v = fetch_with(c.positions, kRefString | c.form, a);
      EXPECT_EQ(v, g_eval_base - 1);  // the deepest operand holds the result
      EXPECT_EQ(cell_text(v), c.text);
      // The string area has to end right behind the result, with nothing left over from the fetch.
      EXPECT_EQ(g_string_top, cell_string(*v) + v->str_length());
    } else {
      EXPECT_EQ(fetch_error(c.positions, kRefString | c.form, a), c.error)
          << "start " << c.positions[0].int_value();
    }
  }
  // In an IF with IF47 on, a substring past the end is empty.
  g_prm_if47 = 1;
  g_stmt_code = kStmtIf;
  reset_value_regions();
  EXPECT_EQ(cell_text(fetch_with({I(8)}, kRefString | kFrom, a)), "");
  // The IF47 setting only softens the range error 47; a start of 0 is still refused with 41.
  EXPECT_EQ(fetch_error({I(0)}, kRefString | kFrom, a), 41);
}

// A multiplier is the number of elements that one step in its subscript passes over: 4 * 5 = 20
// for the first and 5 for the second. The upper bounds give 2*20 + 3*5 + 4 = 59, the last of the
// 60 elements. A subscript out of bounds raises 42, a fractional one 41.
TEST_F(Variables, ArrayElementsInRowMajorOrder) {
  uint16_t x = make_var("X[", kThreeSubs);
  const int32_t lower[3] = {0, 0, 0};
  const uint32_t hi[3] = {2, 3, 4};
  ASSERT_TRUE(dimension_array(x, false, 3, lower, hi, false));
  uint8_t* a = variable_block(x);
  EXPECT_EQ(block_u32(a, kArrCount), 60u);
  EXPECT_EQ(block_u32(a, kArrMultipliers), 20u);
  EXPECT_EQ(block_u32(a, kArrMultipliers + 4), 5u);
  for (uint32_t i = 0; i < 60; ++i) ASSERT_TRUE(assign_numeric_element(x, i, I(static_cast<int32_t>(i * 10))));
  reset_value_regions();
  EXPECT_EQ(fetch_with({I(1), I(2), I(3)}, kThreeSubs, x)->int_value(), 330);  // 1*20 + 2*5 + 3
  reset_value_regions();
  EXPECT_EQ(fetch_with({I(2), I(3), I(4)}, kThreeSubs, x)->int_value(), 590);  // the upper bounds
  EXPECT_EQ(fetch_error({I(3), I(0), I(0)}, kThreeSubs, x), 42);
  EXPECT_EQ(fetch_error({I(0), I(0), I(5)}, kThreeSubs, x), 42);
  EXPECT_EQ(fetch_error({I(0), I(-1), I(0)}, kThreeSubs, x), 42);
  EXPECT_EQ(fetch_error({I(0), make_hundredths_cell(150), I(0)}, kThreeSubs, x), 41);
  EXPECT_EQ(fetch_error({I(0), I(0)}, kTwoSubs, x), 42);

  // Two dimensions with lower bounds; one dimension of bounds 5 to 9.
  uint16_t y = make_var("Y[", kTwoSubs);
  // Bounds are a lower value and the highest offset from it, so -2 with 3 means -2 to 1. The lower
  // bound is subtracted before multiplying, which makes negative subscripts valid here, while -3
  // would give a negative offset and is refused.
  const int32_t low2[3] = {-2, 10, 0};
  const uint32_t hi2[3] = {3, 1, 0};  // -2..1, 10..11
  ASSERT_TRUE(dimension_array(y, false, 2, low2, hi2, false));
  ASSERT_TRUE(assign_numeric_element(y, 5, I(55)));  // (0 - -2) * 2 + (11 - 10)
  reset_value_regions();
  EXPECT_EQ(fetch_with({I(0), I(11)}, kTwoSubs, y)->int_value(), 55);
  EXPECT_EQ(fetch_error({I(-3), I(10)}, kTwoSubs, y), 42);
  EXPECT_EQ(fetch_error({I(1), I(12)}, kTwoSubs, y), 42);
  uint16_t z = make_var("Z[", kOneSub);
  const int32_t low1[3] = {5, 0, 0};
  const uint32_t hi1[3] = {4, 0, 0};
  ASSERT_TRUE(dimension_array(z, false, 1, low1, hi1, false));
  ASSERT_TRUE(assign_numeric_element(z, 0, I(123)));
  reset_value_regions();
  EXPECT_EQ(fetch_with({I(5)}, kOneSub, z)->int_value(), 123);
  EXPECT_EQ(fetch_error({I(4)}, kOneSub, z), 42);
  EXPECT_EQ(fetch_error({I(10)}, kOneSub, z), 42);

  // Integer arrays take only integers.
  uint16_t w = make_var("W%[", kOneSub);
  ASSERT_TRUE(dimension_array(w, false, 1, lower, hi, true));
  EXPECT_EQ(error_of([] { assign_numeric_element(lookup("W%["), 0, make_hundredths_cell(150)); }), 41);
  // A whole-array reference is not a value.
  EXPECT_EQ(fetch_error({}, 0x80 | 0x60, x), 42);
  expect_consistent();
}

// With two rows of three, element (1, 2) is number 1*3 + 2 = 5. Substring positions follow the
// subscripts on the stack, so 1, 2, 2, 3 picks ELL out of HELLO. Start 7 is past the allowed 6 and
// raises 47, while a bad subscript raises 42.
TEST_F(Variables, StringArrayElementsAndTheirSubstrings) {
  uint16_t s = make_var("S$[", kRefString | kTwoSubs);
  const int32_t lower[3] = {0, 0, 0};
  const uint32_t hi[3] = {1, 2, 0};
  ASSERT_TRUE(dimension_array(s, true, 2, lower, hi, false));
  ASSERT_TRUE(assign_string_element(s, 5, reinterpret_cast<const uint8_t*>("HELLO"), 5));  // (1, 2)
  reset_value_regions();
  EXPECT_EQ(cell_text(fetch_with({I(1), I(2)}, kRefString | kTwoSubs, s)), "HELLO");
  reset_value_regions();
  EXPECT_EQ(cell_text(fetch_with({I(1), I(2), I(2), I(3)}, kRefString | kTwoSubs | kFromFor, s)), "ELL");
  reset_value_regions();
  EXPECT_EQ(cell_text(fetch_with({I(0), I(0)}, kRefString | kTwoSubs, s)), "");  // never assigned
  EXPECT_EQ(fetch_error({I(1), I(2), I(7)}, kRefString | kTwoSubs | kFrom, s), 47);
  EXPECT_EQ(fetch_error({I(2), I(0)}, kRefString | kTwoSubs, s), 42);
  expect_consistent();
}

// Forty released strings leave holes, so there is space for a compaction to win back. The filler
// leaves 700 bytes, which would hold the 600 of A$ but not the margin that the fetch wants as
// well. The compaction moves the filler's bytes, so its cell must still read the same.
TEST_F(Variables, FetchCompactsWhenTheStringAreaRunsShort) {
  start(8192);
  uint16_t a = make_var("A$", kRefString);
  set_string(a, std::string(600, 'a'));
  std::vector<uint16_t> junk;
  for (int i = 0; i < 40; ++i) {
    uint16_t n = make_var("J" + std::to_string(i) + "$", kRefString);
    set_string(n, std::string(60, 'j'));
    junk.push_back(n);
  }
  for (uint16_t n : junk) release_variable(n);
  // Fill the string area so that less than 600 + 513 bytes remain.
  uint32_t room = static_cast<uint32_t>(g_string_end - g_string_top);
  ValueCell* filler = push_text(std::string(room - 700, 'f'));
  EXPECT_GT(g_heap_free, 0u);
  push_cell(var_ref(kRefString, a));
  ValueCell* v = fetch_variable_value(g_eval_top);
  EXPECT_EQ(g_heap_free, 0u);  // compacted first
  EXPECT_EQ(cell_text(v), std::string(600, 'a'));
  EXPECT_EQ(cell_text(filler), std::string(room - 700, 'f'));
  expect_consistent();
  // No room even after compaction: 33.
  push_text(std::string(static_cast<uint32_t>(g_string_end - g_string_top) - 100, 'g'));
  push_cell(var_ref(kRefString, a));
  EXPECT_EQ(error_of([] { fetch_variable_value(g_eval_top); }), 33);
}

// Number 0 stands for a variable that does not exist. Plain reads give 0 or an empty string, but a
// subscript raises 42 and a substring raises 47 even from position 1. Positions that are invalid
// in themselves, such as 0, 32768 or a negative length, raise 41 instead.
TEST_F(Variables, MissingVariablesReadAsZeroOrRaise) {
  const uint16_t missing = 0;
  reset_value_regions();
  push_cell(var_ref(0, missing));
  ValueCell* v = read_missing_variable(g_eval_top);
  EXPECT_EQ(v->kind(), kCellInteger);
  EXPECT_EQ(v->int_value(), 0);
  reset_value_regions();
  push_cell(var_ref(kRefString, missing));
  EXPECT_EQ(cell_text(read_missing_variable(g_eval_top)), "");
  auto missing_error = [](std::vector<ValueCell> ops, uint16_t flags) {
    reset_value_regions();
    for (const ValueCell& c : ops) push_cell(c);
    push_cell(var_ref(flags, 0));
    try {
      read_missing_variable(g_eval_top);
    } catch (const BasicError& e) {
      return e.number;
    }
    return 0;
  };
  EXPECT_EQ(missing_error({I(1)}, kOneSub), 42);
  EXPECT_EQ(missing_error({I(1)}, kRefString | kFrom), 47);
  EXPECT_EQ(missing_error({I(0)}, kRefString | kFrom), 41);
  EXPECT_EQ(missing_error({I(32768)}, kRefString | kFrom), 41);
  EXPECT_EQ(missing_error({I(2), I(-1)}, kRefString | kFromFor), 41);
  g_prm_if47 = 1;
  g_stmt_code = kStmtIf;
  EXPECT_EQ(missing_error({I(1)}, kRefString | kFrom), 0);
  g_prm_if47 = 0;
  g_var_notset_err = 1;
  EXPECT_EQ(missing_error({}, 0), 22);
  EXPECT_EQ(missing_error({}, kRefString), 22);
}

// The failed fetch has to leave the stack just as a successful one would, with one value of the
// right type in the deepest operand's cell, so that the caller can go on and look at the stored
// error later.
TEST_F(Variables, DeferredErrorsGiveAHarmlessValue) {
  uint16_t x = make_var("X[", kOneSub);
  const int32_t lower[3] = {0, 0, 0};
  const uint32_t hi[3] = {3, 0, 0};
  ASSERT_TRUE(dimension_array(x, false, 1, lower, hi, false));
  uint16_t a = make_var("A$", kRefString);
  set_string(a, "ABC");
  DeferredErrors deferred;
  ValueCell* v = fetch_with({I(9)}, kOneSub, x);
  EXPECT_EQ(deferred.stored(), 42);
  EXPECT_EQ(v, g_eval_base - 1);
  EXPECT_EQ(v->int_value(), 0);
  // The first error is still stored, so the deferral is armed again before the next fetch;
  // otherwise 42 could be mistaken for the result of the second one.
  g_deferred_error = kDeferArmed;
  reset_value_regions();
  v = fetch_with({I(9)}, kRefString | kFrom, a);
  EXPECT_EQ(deferred.stored(), 47);
  EXPECT_TRUE(v->is_string());
  EXPECT_EQ(v->str_length(), 0);
}

// A name can be recorded in the name table and in the program's bindings. Removing it has to clear
// both, or the program would go on using a number that may be given to another variable. Removing
// the same number twice is harmless and returns 0.
TEST_F(Variables, RemovingNamesClearsTheProgramBinding) {
  set_program_names({"A", "B$"});
  uint16_t a = make_var("A");
  uint16_t b = make_var("B$", kRefString);
  set_binding_number(g_main_program, 0, a);
  set_binding_number(g_main_program, 1, b);
  uint32_t len = 0;
  const uint8_t* name = binding_name(g_main_program, 1, &len);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(name), len), "B$");
  EXPECT_TRUE(number_is_named(a));
  EXPECT_EQ(remove_variable_name(a), 1);
  EXPECT_EQ(lookup("A"), 0);
  EXPECT_EQ(binding_number(g_main_program, 0), 0);
  EXPECT_EQ(binding_number(g_main_program, 1), b);
  EXPECT_EQ(remove_variable_name(a), 0);
  // set_runtime_binding renumbers or, with 0, removes a runtime name.
  set_runtime_binding(reinterpret_cast<const uint8_t*>("B$"), 2, 40);
  EXPECT_EQ(lookup("B$"), 40);
  set_runtime_binding(reinterpret_cast<const uint8_t*>("B$"), 2, b);
  set_runtime_binding(reinterpret_cast<const uint8_t*>("B$"), 2, 0);
  EXPECT_EQ(lookup("B$"), 0);
  EXPECT_EQ(binding_number(g_main_program, 1), 0);
  set_runtime_binding(reinterpret_cast<const uint8_t*>("ZZ"), 2, 5);  // absent: nothing
  EXPECT_EQ(name_table_count(), 0u);
  // A binding table or name said to lie past the image's end is ignored.
  set_image_u32(g_main_program, kHdrVarCount, 1u << 28);
  EXPECT_EQ(binding_count(g_main_program), 0u);
  EXPECT_FALSE(number_is_named(b));
  set_image_u32(g_main_program, kHdrVarCount, 2);
  // The first binding entry keeps its name's place in the two bytes at offset 2. With 60000 there
  // the name would lie outside the image, so the reader gives null and sets the length to 0.
  put_le16(g_main_program + image_u32(g_main_program, kHdrVarTableOffset) + 2, 60000);
  EXPECT_EQ(binding_name(g_main_program, 0, &len), nullptr);
  EXPECT_EQ(len, 0u);
}

// Each name stands for one rule of CLEAR. Names beginning with ] keep their strings and arrays,
// but the numeric scalar ]N goes; K stays only because it is marked. Whatever goes must lose its
// name, its binding and its number together.
TEST_F(Variables, ClearKeepsGlobalStringsAndArraysAndMarkedNames) {
  set_program_names({"A", "]G$", "]N", "]T$[", "K", "S$"});
  uint16_t a = make_var("A");
  uint16_t g = make_var("]G$", kRefString);
  uint16_t gn = make_var("]N");
  uint16_t t = make_var("]T$[", kRefString | kOneSub);
  const int32_t lower[3] = {0, 0, 0};
  const uint32_t hi[3] = {3, 0, 0};
  ASSERT_TRUE(dimension_array(t, true, 1, lower, hi, false));
  ASSERT_TRUE(assign_string_element(t, 1, reinterpret_cast<const uint8_t*>("kept"), 4));
  uint16_t k = make_var("K");
  uint16_t s = make_var("S$", kRefString);
  set_string(g, "global");
  set_string(s, "gone");
  ASSERT_TRUE(assign_numeric(gn, I(5)));
  ASSERT_TRUE(assign_numeric(k, I(9)));
  const uint16_t numbers[] = {a, g, gn, t, k, s};
  for (uint32_t i = 0; i < 6; ++i) set_binding_number(g_main_program, i, numbers[i]);
  // CLEAR EXCEPT K: its name and binding carry the keep mark.
  put_le16(name_table_entry(static_cast<uint32_t>(find_variable_name(reinterpret_cast<const uint8_t*>("K"), 1, 1))),
           k | kNameKeepMark);
  set_binding_number(g_main_program, 4, k | kNameKeepMark);
  clear_variables();
  EXPECT_EQ(lookup("A"), 0);
  EXPECT_EQ(lookup("S$"), 0);
  EXPECT_EQ(lookup("]N"), 0);  // a global numeric scalar goes
  EXPECT_EQ(lookup("]G$"), g);
  EXPECT_EQ(lookup("]T$["), t);
  EXPECT_EQ(lookup("K"), k);
  EXPECT_EQ(var_string(g), "global");
  EXPECT_EQ(element_string(t, 1), "kept");
  EXPECT_EQ(load_le32(variable_block(k) + kNumValue + 4), 9u);
  const uint16_t after[] = {0, g, 0, t, k, 0};
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(binding_number(g_main_program, i), after[i]) << i;
  // The marks serve for one CLEAR only. One left behind would make the number in the entry wrong
  // and protect K from the next CLEAR too.
  for (uint32_t i = 0; i < name_table_count(); ++i)
    EXPECT_EQ(name_entry_number(name_table_entry(i)) & kNameKeepMark, 0);
  expect_consistent();
  // Compaction afterwards leaves no free bytes and the floor 20 bytes up.
  compact_heap(kCompactTrim);
  EXPECT_EQ(g_heap_free, 0u);
  EXPECT_EQ(g_string_floor, g_heap_end + 20);
  expect_consistent();
  // The freed numbers are reused.
  uint16_t again = make_var("NEW");
  EXPECT_TRUE(again == a || again == gn || again == s);
}

// Binding 0 leads to a variable that the caller made before the new level was pushed. Clearing
// empties it but may not release its number or name, which the caller still uses. L belongs to the
// called level, so its block and binding go.
TEST_F(Variables, ClearInsideACalledProgramFreesItsOwnVariables) {
  uint16_t outer = make_var("O$", kRefString);
  set_string(outer, "outer");
  ASSERT_NE(push_call_level(kMainProgramHandle), nullptr);
  set_program_names({"O$", "L"});
  uint16_t local = make_var("L");
  ASSERT_TRUE(assign_numeric(local, I(3)));
  set_binding_number(g_main_program, 0, outer);
  set_binding_number(g_main_program, 1, local);
  clear_variables();
  // The caller's variable below the level is cleared but stays bound.
  EXPECT_EQ(binding_number(g_main_program, 0), outer);
  EXPECT_EQ(var_string(outer), "");
  EXPECT_EQ(binding_number(g_main_program, 1), 0);
  EXPECT_EQ(variable_block(local), nullptr);
  EXPECT_EQ(lookup("O$"), outer);
  pop_call_level();
  expect_consistent();
}

// The built-in variables have the fixed numbers 2 to 8, which is why the first ordinary variable
// gets 9. They are empty here, as a collected variable would be, yet a collecting compaction must
// leave their blocks in place.
TEST_F(Variables, BuiltInVariablesAreMadeAndNeverCollected) {
  create_builtin_variables();
  EXPECT_EQ(block_kind(variable_block(2)), kBlockString);
  EXPECT_EQ(block_kind(variable_block(4)), kBlockString);
  for (uint16_t n : {3, 7, 8}) {
    ASSERT_EQ(block_kind(variable_block(n)), kBlockStrArray);
    EXPECT_EQ(block_u32(variable_block(n), kArrCount), 2u);
  }
  EXPECT_EQ(block_u32(variable_block(5), kArrCount), 20u);
  EXPECT_EQ(block_kind(variable_block(6)), kBlockNumArray);
  EXPECT_EQ(block_u32(variable_block(6), kArrCount), 20u);
  compact_heap(kCompactCollect);
  for (uint16_t n = 2; n <= 8; ++n) EXPECT_NE(variable_block(n), nullptr) << n;
  EXPECT_EQ(make_var("FIRST"), 9);
  expect_consistent();
}

}  // namespace
