// The operand checks of the file-creation executors, run in-process on a
// value stack built as the compiler's code would build it: the errors that
// come before any file is looked at, error capture, and the sort table of
// MSORT and KISAM.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/value_stack.h"
#include "statements/stmt_file_create.h"

namespace {

// A value pushed in source order: an integer or a string.
struct V {
  bool text;
  int32_t n;
  std::string s;
  V(int32_t v) : text(false), n(v) {}  // NOLINT: the tables read better without braces
  V(const char* v) : text(true), n(0), s(v) {}
};

class CreateValues : public ::testing::Test {
 protected:
  // The interpreter's own partition, kept for the tests after these: a
  // partition replaced or freed here would leave the variable heap and the
  // main program's bindings an earlier test built pointing into freed memory.
  void SetUp() override {
    ensure_interpreter_memory();
    reset_value_regions();
    g_deferred_error = 0;
    g_capture_error = 0;
  }
  void TearDown() override {
    g_capture_error = 0;
    reset_value_regions();
  }
  ValueCell* push_all(const std::vector<V>& values) {
    reset_value_regions();
    for (const V& v : values) {
      if (v.text)
        push_string(reinterpret_cast<const uint8_t*>(v.s.data()), static_cast<uint32_t>(v.s.size()));
      else
        push_integer(v.n);
    }
    return g_eval_top;
  }
  // The error the executor raises for the values (0 when none).
  int32_t raised(uint8_t stmt, ValueCell* (*executor)(ValueCell*), const std::vector<V>& values) {
    g_stmt_code = stmt;
    ValueCell* top = push_all(values);
    try {
      executor(top);
    } catch (const BasicError& e) {
      return e.number;
    }
    return 0;
  }
};

// One sort of MSORT/KISAM in source order: name, segments, mode, count.
std::vector<V> sort_def(const char* name, const std::vector<std::vector<V>>& segments, const char* mode) {
  std::vector<V> out{V(name)};
  for (const auto& s : segments) out.insert(out.end(), s.begin(), s.end());
  out.push_back(V(mode));
  out.push_back(V(static_cast<int32_t>(segments.size())));
  return out;
}

std::vector<V> seg(int32_t field, int32_t offset, int32_t length, const char* modes = "") {
  return {V(field), V(offset), V(length), V(modes)};
}

// MSORT name, sorts..., count, record count, record length, disk, layout.
std::vector<V> msort(const std::vector<std::vector<V>>& sorts, std::vector<V> tail = {100, 50, 0, 0}) {
  std::vector<V> out{V("ISAMFILE")};
  for (const auto& s : sorts) out.insert(out.end(), s.begin(), s.end());
  out.push_back(V(static_cast<int32_t>(sorts.size())));
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

}  // namespace

TEST_F(CreateValues, SizesAndLayoutsRefusedBeforeAnyFileIsTouched) {
  struct Case {
    uint8_t stmt;
    std::vector<V> values;
    int32_t error;
  };
  // Every case fails on its numbers alone; none reaches the channel layer.
  const Case cases[] = {
      {kStmtDirect, {"F", 8, 10, 40, 0, -6}, 41},        // a variant DIRECT does not have
      {kStmtIndexed, {"F", 10, 20, 0, -1}, 41},          // INDEXED has no variants
      {kStmtProgram, {"F", 100, 0, -1}, 41},
      {kStmtDirect, {"F", 8, 10, 1 << 24, 0, 0}, 41},    // record length not below 2^24
      {kStmtDirect, {"F", 8, 10, 40, -1, 0}, 41},        // a negative disk
      {kStmtDirect, {"F", 8, "10", 40, 0, 0}, 41},       // a string where a number belongs
      {kStmtDirect, {"F", -1, 10, 40, 0, 0}, 41},        // a negative key length
  };
  for (const Case& c : cases) {
    EXPECT_EQ(raised(c.stmt, c.stmt == kStmtDirect ? stmt_direct : stmt_create_file, c.values), c.error)
        << int(c.stmt);
  }
}

TEST_F(CreateValues, CaptureStoresTheErrorAndReturnsNull) {
  g_stmt_code = kStmtDirect;
  ValueCell* top = push_all({"F", 8, 10, 40, 0, -6});
  g_capture_error = 1;
  EXPECT_EQ(stmt_direct(top), nullptr);
  EXPECT_EQ(g_capture_error, 41);
}

TEST_F(CreateValues, DeferredErrorContinuesBelowTheOperands) {
  g_stmt_code = kStmtIndexed;
  ValueCell* top = push_all({"F", 10, 20, 0, -1});
  ValueCell* name = top + 4;
  DeferredErrors deferred;
  // PROGRAM, INDEXED ... insert values; the executor still ends below the
  // name it was given.
  EXPECT_EQ(stmt_create_file(top), name + 1);
  EXPECT_EQ(deferred.stored(), 41);
}

TEST_F(CreateValues, MsortAndKisamSortChecks) {
  const auto unique1 = sort_def("", {seg(0, 1, 5)}, "U");
  const auto dup2 = sort_def("", {seg(0, 6, 4)}, "D");
  std::vector<std::vector<V>> seventeen(17, dup2);
  seventeen[0] = unique1;
  std::vector<std::vector<V>> nine_segments = {sort_def("", std::vector<std::vector<V>>(9, seg(0, 1, 2)), "")};
  struct Case {
    uint8_t stmt;
    std::vector<V> values;
    int32_t error;
    const char* what;
  };
  const Case cases[] = {
      {kStmtMsort, msort(seventeen), 51, "17 sorts on MSORT"},
      {kStmtKisam, msort(seventeen), 52, "17 sorts on KISAM"},
      {kStmtKisam, msort(nine_segments), 53, "9 segments on KISAM"},
      {kStmtMsort, msort({sort_def("", {seg(0, 1, 5)}, "D")}), 54, "first sort with duplicates"},
      {kStmtMsort, msort({sort_def("", {seg(0, 1, 5)}, "X")}), 57, "a mode letter that is none"},
      {kStmtMsort, msort({sort_def("", {seg(256, 1, 5)}, "")}), 56, "field number 256"},
      {kStmtMsort, msort({sort_def("", {seg(0, 0, 5)}, "")}), 41, "offset 0 (offsets count from 1)"},
      {kStmtKisam, msort({sort_def("NAMED", {seg(0, 1, 5)}, "")}), 17, "a named KISAM sort"},
      {kStmtMsort, msort({sort_def("ABCDEFGHIJKLMNOPQRSTU", {seg(0, 1, 5)}, "")}), 55, "21-character name"},
      {kStmtMsort, msort({sort_def("", {seg(0, 1, 100), seg(0, 101, 45)}, "")}), 41, "key of 145 bytes"},
      {kStmtKisam, msort({unique1}, {100, 50, 0, 129}), 41, "odd KISAM node size"},
      {kStmtKisam, msort({unique1}, {100, 50, 0, 64}), 41, "KISAM node size below 128"},
      {kStmtMsort, msort({unique1}, {100, 50, 0, -4}), 41, "layout value below -3"},
      {kStmtMsort, msort({unique1}, {100, 65001, 0, 0}), 41, "record length above 65000"},
      {kStmtMsort, msort({unique1}, {1 << 28, 50, 0, 0}), 41, "record count of 2^28"},
  };
  for (const Case& c : cases) EXPECT_EQ(raised(c.stmt, stmt_msort, c.values), c.error) << c.what;
}

TEST_F(CreateValues, ModeTextErrorIsRaisedEvenUnderCapture) {
  g_stmt_code = kStmtMsort;
  ValueCell* top = push_all(msort({sort_def("", {seg(0, 1, 5)}, "Q")}));
  g_capture_error = 1;
  int32_t error = 0;
  try {
    stmt_msort(top);
  } catch (const BasicError& e) {
    error = e.number;
  }
  EXPECT_EQ(error, 57);
}

TEST_F(CreateValues, SegmentsAreReadIntoTheSortTable) {
  // The sorts are read from the last back to the first; a failure after
  // the sort definitions (here: the file name resolves nowhere) leaves the
  // table as parsed.
  g_stmt_code = kStmtMsort;
  ValueCell* top = push_all(msort({sort_def("", {seg(0, 3, 4, "a"), seg(2, 10, 6, "D")}, "U"),
                                   sort_def("BYNAME", {seg(0, 20, 8)}, "")}));
  try {
    stmt_msort(top);
  } catch (const BasicError&) {
  }
  const IsamKeyDescription& first = g_sort_table[0];
  EXPECT_EQ(first.flags & 1, 0);
  ASSERT_EQ(first.part_count, 2);
  EXPECT_EQ(first.parts[0].position, 2);
  EXPECT_EQ(first.parts[0].length, 4);
  EXPECT_EQ(first.parts[0].type, 0);
  EXPECT_EQ(first.parts[1].field, 2);
  EXPECT_EQ(first.parts[1].position, 9);
  EXPECT_EQ(first.parts[1].type, 0x80);
  EXPECT_EQ(first.key_length, 10);
  EXPECT_STREQ(std::string(first.name, 20).c_str(), "0");
  const IsamKeyDescription& second = g_sort_table[1];
  EXPECT_EQ(second.flags & 1, 1);  // later sorts allow duplicates by default
  EXPECT_EQ(std::string(second.name, 6), "BYNAME");
  EXPECT_EQ(g_isam_create_block.sort_count, 2);
  EXPECT_EQ(g_isam_create_block.node_size, 1024);
  EXPECT_EQ(g_isam_create_block.record_count, 100u);
  EXPECT_EQ(g_isam_create_block.record_length, 50);
}

TEST(DefaultSortNames, UnnamedSortsTakeTheSmallestFreeNumbers) {
  IsamKeyDescription table[3]{};
  assign_default_sort_names(3, table);
  EXPECT_STREQ(table[0].name, "0");
  EXPECT_STREQ(table[1].name, "1");
  EXPECT_STREQ(table[2].name, "2");

  IsamKeyDescription named[3]{};
  std::memcpy(named[1].name, "1", 1);
  assign_default_sort_names(3, named);
  EXPECT_STREQ(named[0].name, "0");
  EXPECT_STREQ(named[1].name, "1");
  EXPECT_STREQ(named[2].name, "2");

  IsamKeyDescription taken[3]{};
  std::memcpy(taken[0].name, "0", 1);
  assign_default_sort_names(3, taken);
  EXPECT_STREQ(taken[1].name, "1");
  EXPECT_STREQ(taken[2].name, "2");
}
