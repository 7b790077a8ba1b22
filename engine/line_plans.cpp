// Decoding a line into its plan (engine/line_plans.h). The decoding accepts
// exactly the code the main loop's walk takes through its plain paths
// (push_plain_variable, the integer constants, integer_operator) and
// nothing else: every other line keeps kPlanNone.
#include "engine/line_plans.h"

#include "engine/internal_code.h"
#include "engine/variable_heap.h"
#include "engine/variable_lookup.h"
#include "statements/statement_table.h"

LinePlan g_line_plans[kLinePlans];

namespace {

// One operand at p: its value bytes (in `constant` for a constant) and the
// position after it; null when the operand is not one a plan takes. A
// target is the variable of a LET (its reference has the target flag);
// *integer tells whether it is an integer variable.
const uint8_t* decode_operand(const uint8_t* p, bool target, ValueCell* constant, uint8_t** value, bool* integer) {
  const uint8_t* ref;
  const uint8_t* after;
  *integer = false;
  if (*p >= 0xC0 && *p <= 0xCF) {
    ref = p;
    after = p + 3;
  } else if (*p == kCodeIntVar) {
    ref = p + 1;
    after = p + 4;
  } else if (!target && *p == kCodeByte) {
    *constant = make_integer_cell(p[1]);
    *value = constant->b;
    return p + 2;
  } else if (!target && *p == kCodeInt32) {
    *constant = make_integer_cell(static_cast<int32_t>(load_be32(p + 1)));
    *value = constant->b;
    return p + 5;
  } else {
    return nullptr;
  }
  const uint16_t flags = static_cast<uint16_t>(load_be16(ref) & 0xFFE0);
  if ((flags & (kRefString | kRefSubscriptMask | kRefSubstringMask)) != 0) return nullptr;
  if (((flags & kRefTarget) != 0) != target) return nullptr;
  const BoundName* bound = bound_name(static_cast<uint16_t>(load_be16(ref + 1) & kVarRefNumberMask));
  if (bound == nullptr) return nullptr;
  // The block the assignment stores into is the one its number names now.
  uint8_t* block = target ? variable_block_inline(bound->number) : bound->block;
  if (block == nullptr || block_kind(block) != kBlockNumeric) return nullptr;
  *value = block + kNumValue;
  // An integer variable takes integers only: its block says so (a name
  // without "%" may be bound to one).
  if (target) *integer = block_u32(block, kNumInteger) != 0;
  return after;
}

bool is_plan_operator(uint8_t code, bool condition) {
  return (code >= kOpEq && code <= kOpLt) || (!condition && code == kOpAdd);
}

// The two operands and the operator of a LET's value or an IF's condition.
const uint8_t* decode_expression(const uint8_t* p, LinePlan* plan, bool condition) {
  uint8_t* value;
  bool integer;
  p = decode_operand(p, false, &plan->constants[0], &value, &integer);
  if (p == nullptr) return nullptr;
  plan->left = value;
  if (!condition && *p == kCodeLineEnd) return p;
  p = decode_operand(p, false, &plan->constants[1], &value, &integer);
  if (p == nullptr || !is_plan_operator(*p, condition)) return nullptr;
  plan->right = value;
  plan->op = *p;
  return p + 1;
}

uint8_t decode_line(const uint8_t* line, LinePlan* plan) {
  const uint8_t* p = line + stored_line_header(line) + 2;
  if (p[0] == kStmtLet) {
    uint8_t* target;
    bool integer;
    ValueCell unused;
    p = decode_operand(p + 1, true, &unused, &target, &integer);
    if (p == nullptr) return kPlanNone;
    p = decode_expression(p, plan, false);
    if (p == nullptr || *p != kCodeLineEnd) return kPlanNone;
    plan->target = target;
    plan->target_integer = integer ? 1 : 0;
    plan->after_end = static_cast<uint32_t>(p + 1 - line);
    return kPlanLet;
  }
  if (p[0] == kCodeExtendedStmt && p[1] == kStmtIf) {
    p = decode_expression(p + 2, plan, true);
    // A condition with AND/OR has a jump word after its comparisons.
    if (p == nullptr || *p != kCodeStmtSep) return kPlanNone;
    ++p;
    // The IF's own operand (where its condition's false branch goes).
    if (*p == kCodeByte) {
      p += 2;
    } else if (*p == kCodeInt32) {
      p += 5;
    } else {
      return kPlanNone;
    }
    if (p[0] != kStmtGoto || p[1] != kCodeLineRef) return kPlanNone;
    const uint16_t target = load_be16(p + 2);
    if (target == 0) return kPlanNone;
    plan->goto_line = target;
    plan->goto_offset = static_cast<int32_t>(p - line);
    return kPlanIfGoto;
  }
  return kPlanNone;
}

}  // namespace

LinePlan* make_line_plan(const uint8_t* line, uint32_t handle) noexcept {
  LinePlan& e = g_line_plans[(reinterpret_cast<uintptr_t>(line) >> 2) % kLinePlans];
  e = LinePlan{};
  const uint64_t shape = g_binding_shape;
  e.kind = decode_line(line, &e);
  // A search that changed the shape leaves blocks found under the old one:
  // the entry is not trusted, and the next entry of the line decodes again.
  if (g_binding_shape != shape) e.kind = kPlanNone;
  e.shape = shape;
  e.line = line;
  e.handle = handle;
  return &e;
}
