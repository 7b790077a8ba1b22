// Line plans: the two commonest lines of a counting loop decoded once, so
// that the main loop can carry them out without walking their code byte by
// byte:
//   LET v = a [op b]              alone on its line
//   IF a relop b THEN GOTO line   (a simple condition, no AND/OR)
// where a and b are plain numeric variables (bound, no subscript) or integer
// constants, op is one of the operators the loop itself takes for integers
// (integer_operators.h). A plan holds the variable blocks it found, so it is
// trusted only under the binding shape it was made under (binding_shape.h),
// for the line it was made from and the program whose names bind it.
//
// A plan covers only the case the loop's own fast paths cover (integer
// operands, no overflow, an IF whose condition holds): the loop looks at
// the operands first and leaves anything else, before it has changed any
// state, to the byte-by-byte walk, which then gives the same results and
// errors as it always did.
#pragma once
#include <cstdint>

#include "engine/binding_shape.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/program_image.h"
#include "engine/value_cell.h"

enum LinePlanKind : uint8_t {
  kPlanNone = 0,    // the line is walked byte by byte
  kPlanLet = 1,     // LET of a plain numeric variable, then the line's end
  kPlanIfGoto = 2,  // IF simple condition THEN GOTO a line number
};

struct LinePlan {
  uint64_t shape;
  const uint8_t* line;
  uint32_t handle;
  uint8_t kind;
  uint8_t op;             // the operator's code; 0: a LET of one operand
  uint16_t goto_line;     // IF-GOTO: the target line
  int32_t goto_offset;    // IF-GOTO: the GOTO's statement offset in the line
  uint32_t after_end;     // LET: the code position after the line's end
  uint8_t target_integer; // LET: the target is an integer ("%") variable
  uint8_t* target;        // LET: the value bytes of the target's block
  // The value bytes of each operand: the variable's block, or `constants`.
  const uint8_t* left;
  const uint8_t* right;
  ValueCell constants[2];
  // The plan of the line run next (the line after a LET, the GOTO's
  // target) the last time, trusted while its entry still holds that line's
  // plan under the same shape and program: the loop then spares itself the
  // lookup.
  LinePlan* following;
};

constexpr uint32_t kLinePlans = 128;
extern LinePlan g_line_plans[kLinePlans];

// Decodes the line into its entry (kPlanNone when it has no plan).
LinePlan* make_line_plan(const uint8_t* line, uint32_t handle) noexcept;

// Whether the code a line starts with may have a plan: a LET of a numeric
// variable, an IF whose condition starts with one. The test of a few bytes
// spares every other line the plan's lookup.
[[gnu::always_inline]] inline bool may_have_plan(const uint8_t* code) {
  uint8_t first;
  if (code[0] == kStmtLet) {
    first = code[1];
  } else if (code[0] == kCodeExtendedStmt && code[1] == kStmtIf) {
    first = code[2];
  } else {
    return false;
  }
  // A numeric variable's reference: bit 2 of its first byte is the string
  // flag.
  return (first & 0xF4) == 0xC0 || first == kCodeIntVar;
}

// The plan of the line just entered at its first statement (at `code`), or
// null when it has none.
[[gnu::always_inline]] inline LinePlan* line_plan(const uint8_t* line, const uint8_t* code) {
  if (!may_have_plan(code)) return nullptr;
  const uint32_t handle = g_binding_handle != 0 ? g_binding_handle : g_cur_program;
  LinePlan* e = &g_line_plans[(reinterpret_cast<uintptr_t>(line) >> 2) % kLinePlans];
  if (e->line != line || e->shape != g_binding_shape || e->handle != handle) e = make_line_plan(line, handle);
  return e->kind != kPlanNone ? e : nullptr;
}

// The plan of the line just entered after `plan` ran: its kept follower
// when that still holds, else the lookup's (and kept); null when none.
[[gnu::always_inline]] inline LinePlan* following_plan(LinePlan* plan, const uint8_t* line, const uint8_t* code) {
  LinePlan* next = plan->following;
  if (next != nullptr && next->line == line && next->shape == g_binding_shape && next->handle == plan->handle) return next;
  next = line_plan(line, code);
  plan->following = next;
  return next;
}
