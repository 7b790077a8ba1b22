// The statements whose reset has only the value stack and the statement
// code to clear: every code fetched since the reset was plain (numbers,
// numeric variables, the main loop's own integer sums and comparisons) and
// so was the executor (IF, a plain numeric LET).
#pragma once
#include <cstdint>

// A g_stmt_state_clean value: the reset is reset_after_plain_statement.
constexpr uint8_t kStateCleanPlain = 3;

// Set by an executor that leaves the statement reset nothing but the value
// stack and the statement code; cleared before every executor and on the
// way out of every run of the loop.
extern uint8_t g_plain_statement;
