// DUMP against a damaged variable table, which no BASIC statement can make:
// the test damages the blocks behind the names of the main program (a count
// past its block, a length past its block, a slot outside the heap) and the
// report ends with 103 instead of reading outside the partition.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/errors.h"
#include "engine/main_loop.h"
#include "engine/value_stack.h"
#include "engine/variable_heap.h"
#include "engine/variables.h"
#include "statements/stmt_dump.h"

namespace {

class DumpDamage : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_interpreter_memory();
    clear_variables();
    reset_value_regions();
    g_deferred_error = 0;
    g_escape_pending = 0;
  }
  void TearDown() override {
    clear_variables();
    reset_value_regions();
    g_stmt_code = 0;
  }

  uint16_t variable(const char* name, uint16_t flags) {
    const uint16_t n = create_variable(reinterpret_cast<const uint8_t*>(name), std::strlen(name), flags, false);
    bind_program_name(reinterpret_cast<const uint8_t*>(name), std::strlen(name), n);
    return n;
  }

  // DUMPVARS into R$: 0 when the report ended, else the error raised.
  int32_t dump_vars() {
    const uint16_t target = variable("R$[", kRefString | 0x80);
    reset_value_regions();
    push_integer(kDumpVars);
    ValueCell* top = push_cell(make_var_ref_cell(kRefString | 0x80 | 0x60, target));
    g_stmt_code = 120;
    try {
      stmt_dump(top);
    } catch (const BasicError& e) {
      return e.number;
    }
    return 0;
  }
};

TEST_F(DumpDamage, SoundBlocksGiveAReport) {
  const uint16_t s = variable("S$", kRefString);
  assign_string(s, reinterpret_cast<const uint8_t*>("ABC"), 3);
  EXPECT_EQ(dump_vars(), 0);
}

TEST_F(DumpDamage, ACountOrLengthPastItsBlockEndsTheReportWith103) {
  const uint16_t s = variable("S$", kRefString);
  assign_string(s, reinterpret_cast<const uint8_t*>("ABC"), 3);
  set_block_u32(variable_block(s), kStrLength, 1u << 30);
  EXPECT_EQ(dump_vars(), 103);
  set_block_u32(variable_block(s), kStrLength, 3);

  clear_variables();
  const uint16_t a = variable("A[", 0x80);
  const int32_t lower[3] = {0, 0, 0};
  const uint32_t highest[3] = {9, 0, 0};
  ASSERT_TRUE(dimension_array(a, false, 1, lower, highest, false));
  const uint32_t count = block_u32(variable_block(a), kArrCount);
  set_block_u32(variable_block(a), kArrCount, 1u << 30);
  EXPECT_EQ(dump_vars(), 103);
  set_block_u32(variable_block(a), kArrCount, count);

  clear_variables();
  const uint16_t d = variable("D[", 0x80);
  ASSERT_TRUE(dimension_array(d, false, 1, lower, highest, false));
  set_block_u32(variable_block(d), kArrDims, 7);
  EXPECT_EQ(dump_vars(), 103);
  set_block_u32(variable_block(d), kArrDims, 1);
}

TEST_F(DumpDamage, ASlotOutsideTheHeapEndsTheReportWith103) {
  const uint16_t s = variable("S$", kRefString);
  const uint32_t slot = var_slot(s);
  set_var_slot(s, static_cast<uint32_t>(g_string_end - g_partition_base) + 4096);
  EXPECT_EQ(dump_vars(), 103);
  set_var_slot(s, slot);
}

}  // namespace
