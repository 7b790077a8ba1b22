// The statement and opcode tables, the executor convention of the
// no-operation executors, the conditional jump and the nesting guard.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/compile_statement.h"
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/opcode_table.h"
#include "engine/value_stack.h"
#include "statements/statement_table.h"

namespace {

// These tests call the engine's functions directly and pass them input through process-wide
// globals such as g_stmt_code, g_code_ptr and the value stack. The fixture therefore empties the
// value regions and the deferred error before each test.
class TablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_interpreter_memory();
    reset_value_regions();
    g_deferred_error = 0;
  }
  // Tests point g_code_ptr at local arrays, so the pointers are cleared before a later test could
  // follow one into memory that is gone.
  void TearDown() override {
    g_stmt_code = 0;
    g_code_ptr = nullptr;
    g_cur_line = nullptr;
    g_deferred_error = 0;
  }
};

// Gives 0 when the executor returns normally, dropping the top it returned. Exceptions other than
// BasicError pass through to the test.
int32_t raised_by(StatementExecutor executor, ValueCell* top) {
  try {
    executor(top);
  } catch (const BasicError& e) {
    return e.number;
  }
  return 0;
}

TEST_F(TablesTest, EverySlotHasAnExecutorAndAName) {
  for (uint16_t slot = 0; slot < kStatementSlots; ++slot) {
    EXPECT_NE(g_statement_table[slot], nullptr) << slot;
    const StatementNameEntry& name = statement_name(slot);
    // The label slot is the one slot whose name must be empty.
    EXPECT_EQ(name.length == 0, slot == kStmtLabel) << slot;
    EXPECT_EQ(std::string(name.text).size(), name.length);
  }
  // The table holds one entry more than there are slots, and that last one is null.
  EXPECT_EQ(g_statement_table[kStatementSlots], nullptr);
  EXPECT_STREQ(statement_name(kStmtIfOld).text, "IF");
  EXPECT_STREQ(statement_name(kStmtIf).text, "IF");
  EXPECT_STREQ(statement_name(kStmtDim).text, "DIM");
  EXPECT_STREQ(statement_name(kStmtDimBounds).text, "DIM");
  EXPECT_STREQ(statement_name(kStmtSetCtc).text, "SET CTC");
  for (int slot = 0; slot < kOpcodeSlots; ++slot) EXPECT_NE(g_expr_opcode_table[slot], nullptr) << slot;
  EXPECT_EQ(g_expr_opcode_table[61], stmt_noop);
  EXPECT_EQ(g_expr_opcode_table[62], stmt_noop);
  EXPECT_EQ(g_expr_opcode_table[107], raise_not_available);
}

TEST_F(TablesTest, NoopReturnsTheTopOnlyForRemAndNoop) {
  ValueCell* top = push_integer(5);
  for (uint8_t code : {kStmtRem, kStmtNoop}) {
    // stmt_noop picks its behaviour from this global, not from an argument, so it must be set
    // before the call.
    g_stmt_code = code;
    EXPECT_EQ(stmt_noop(top), top);
  }
  for (uint8_t code : {kStmtStart, kStmtOn, kStmtTable, kStmtOpenCommand, kStmtFcreate, kStmtSetTcb}) {
    g_stmt_code = code;
    EXPECT_EQ(raised_by(stmt_noop, top), kErrNotProvided) << int(code);
  }
  EXPECT_EQ(raised_by(g_statement_table[kStmtPut], top), kErrNotProvided);
  EXPECT_EQ(raised_by(g_statement_table[kStmtGet], top), kErrNotProvided);
  // Under deferral the raise is stored and the top comes back.
  g_stmt_code = kStmtStart;
  {
    DeferredErrors deferred;
    EXPECT_EQ(stmt_noop(top), top);
    EXPECT_EQ(deferred.stored(), kErrNotProvided);
  }
}

TEST_F(TablesTest, ConditionalJumpKeepsOrDropsTheResult) {
  struct Case {
    uint8_t hi, lo;
    int result;
    bool taken;
  } cases[] = {
      {0x00, 0x05, 0, true},   // AND, false: jump
      {0x00, 0x05, 1, false},  // AND, true: go on
      {0x40, 0x07, 1, true},   // OR, true: jump
      {0x40, 0x07, 0, false},  // OR, false: go on
  };
  for (const Case& c : cases) {
    const uint8_t code[] = {c.hi, c.lo};
    g_code_ptr = code;
    ValueCell* cell = push_integer(c.result);
    ValueCell* top = take_conditional_jump(cell, c.result);
    // The stack grows downwards, so cell + 1 means the result was popped. A taken jump keeps it as
    // the value of the whole condition.
    EXPECT_EQ(top, c.taken ? cell : cell + 1);
    // The low six bits of the second byte are the distance, counted from behind the two-byte jump:
    // 0x40 0x07 with result 1 lands at 2 + 7 = 9, and with result 0 at 2.
    EXPECT_EQ(g_code_ptr, code + 2 + (c.taken ? (c.lo & 0x3F) : 0));
    reset_value_regions();
  }
}

// Evaluating the operands of a compiled line in mode 3 leaves the value.
TEST_F(TablesTest, ValuesModeEvaluatesAnExpression) {
  const std::vector<uint8_t> rec = compile_line_text(0, "PRINT 2+3*4");
  const uint8_t* line = set_immediate_line(rec.data(), static_cast<uint32_t>(rec.size()));
  g_cur_line = line;
  g_code_ptr = line + 3 + 3;  // behind PRINT, its head end and the item separator
  // Guards the hand-counted offset above: if the compiled layout changes, the test stops here
  // instead of evaluating from the wrong byte.
  ASSERT_EQ(g_code_ptr[-1], kCodeOutputItem);
  ValueCell* top = run_main_loop(kLoopValues);
  // Exactly one cell is left below the base, holding 2 + 12 = 14.
  EXPECT_EQ(top, g_eval_base - 1);
  EXPECT_EQ(top->kind(), kCellInteger);
  EXPECT_EQ(top->int_value(), 14);
  EXPECT_EQ(g_code_ptr[-1], kCodeLineEnd);
}

TEST_F(TablesTest, NestingDeeperThanTheGuardRaises31) {
  const int saved = g_loop_depth;
  // Starting at the limit makes a single call trip the guard, without real nesting.
  g_loop_depth = kMaxLoopDepth;
  int32_t raised = 0;
  try {
    run_main_loop(kLoopValues);
  } catch (const BasicError& e) {
    raised = e.number;
  }
  EXPECT_EQ(raised, 31);
  // The refused call must leave the depth as it found it.
  EXPECT_EQ(g_loop_depth, kMaxLoopDepth);
  // TearDown does not reset the depth, so it is restored here for later tests.
  g_loop_depth = saved;
}

}  // namespace
