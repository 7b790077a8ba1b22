// The call of a DEF FN function. The call's code comes before its
// arguments: 0x8F n (one-letter name) or 0x8D 0xC9 hi lo (a name by its
// function-name number), then each argument followed by 0xF0, then 0xF8.
// The DEF line holds 0x44 0xF5, the same function code, each parameter
// (a variable reference) followed by 0xF0, 0xF8, and the expression.
// Parameters are ordinary variables of the program: each argument is
// assigned to its parameter through LET, then the expression is evaluated
// on the DEF line and its value left as the call's result.
#include <vector>

#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/line_lookup.h"
#include "engine/main_loop.h"
#include "engine/program_image.h"
#include "engine/value_stack.h"
#include "functions/system_functions.h"
#include "statements/statement_table.h"

namespace {

constexpr int kMaxCallDepth = 100;

int g_fn_call_depth = 0;

// The position of the code the call continues with, and the statement
// state the DEF's evaluation borrows; put back on both paths.
struct CallSiteGuard {
  const uint8_t* line = g_cur_line;
  const uint8_t* code = g_code_ptr;
  uint8_t stmt_code = g_stmt_code;
  uint8_t reset_pending = g_stmt_reset_pending;
  CallSiteGuard() {
    if (++g_fn_call_depth > kMaxCallDepth) {
      --g_fn_call_depth;
      throw_error(kErrMemory);
    }
  }
  ~CallSiteGuard() {
    --g_fn_call_depth;
    g_cur_line = line;
    g_code_ptr = code;
    g_stmt_code = stmt_code;
    g_stmt_reset_pending = reset_pending;
  }
  CallSiteGuard(const CallSiteGuard&) = delete;
  CallSiteGuard& operator=(const CallSiteGuard&) = delete;
};

// The stored line of the DEF for the function code at `fn` (0x8F n or
// 0x8D 0xC9 hi lo), or null when the program defines no such function. The
// program is the one whose names the code uses: while ENTER evaluates a
// caller's argument, the caller's.
const uint8_t* find_user_function(const uint8_t* fn) {
  uint8_t* image = program_image(current_program_handle());
  if (image == nullptr) return nullptr;
  uint32_t line_number = 0;
  if (fn[0] == kCodeUserFnLetter) {
    const uint32_t record = hdr_u32(image, kHdrRecordOffset);
    const uint32_t count = image[record + kRecordCountField];
    for (uint32_t i = 0; i < count && line_number == 0; ++i) {
      const uint8_t* e = image + record + kRecordFixedSize + kRecordEntrySize * i;
      if (e[0] == fn[1]) line_number = load_be16(e + 1);
    }
  } else {
    const uint32_t index = load_be16(fn + 2);
    const uint32_t table = hdr_u32(image, kHdrFnTableOffset);
    if (index == 0 || table == 0 || index > hdr_u32(image, kHdrFnCount)) return nullptr;
    line_number = load_le16(image + table + 2 * (index - 1));
  }
  if (line_number == 0 || line_number >= kLastLineNumber) return nullptr;
  uint32_t at = 0;
  {
    DeferredErrors deferred;
    at = find_line_in_program(static_cast<uint16_t>(line_number), image);
    if (deferred.stored() != DeferredErrors::kNone) at = 0;
  }
  if (at == 0 || stored_line_number(image + at) != line_number) return nullptr;
  return image + at;
}

// The first parameter of the DEF on the line, when it defines exactly the
// function code at `fn`; else null.
const uint8_t* def_parameters(const uint8_t* line, const uint8_t* fn, uint32_t fn_length) {
  const uint8_t* p = line + stored_line_header(line) + 2;
  if (*p == kCodeExtendedStmt && p[1] == kStmtLabel) {
    // A label statement in front: 0x8E 0x6B 0xF4 0xA1 hi lo, then 0xE7.
    p += 6;
    if (*p == kCodeStmtSep) ++p;
  }
  if (p[0] != kStmtDef || p[1] != kCodeNoExec) return nullptr;
  p += 2;
  for (uint32_t i = 0; i < fn_length; ++i)
    if (p[i] != fn[i]) return nullptr;
  return p + fn_length;
}

// A parameter: one variable reference (an integer one after 0xA3) and its
// 0xF0. Returns the reference, or null for any other parameter form.
const uint8_t* parameter_reference(const uint8_t* p, bool* integer) {
  *integer = *p == kCodeIntVar;
  const uint8_t* ref = *integer ? p + 1 : p;
  if (*ref >= 0xC8 && *ref <= 0xCF && ref[3] == kCodeItem) return ref;
  return nullptr;
}

// The code of a call: 2 bytes by letter, 4 by name number.
uint32_t call_code_length(const uint8_t* fn) { return fn[0] == kCodeUserFnLetter ? 2 : 4; }

}  // namespace

namespace {

bool is_user_function_call(const uint8_t* p) {
  return *p == kCodeUserFnLetter || (*p == kCodeExtendedExpr && p[1] == kXUserFnByName);
}

// The parameters of the function and of every function its expression
// calls, each DEF once.
bool resolve_parameters(const uint8_t* fn, std::vector<const uint8_t*>& resolved) {
  const uint8_t* def_line = find_user_function(fn);
  const uint8_t* param = def_line != nullptr ? def_parameters(def_line, fn, call_code_length(fn)) : nullptr;
  if (param == nullptr) return false;
  for (const uint8_t* seen : resolved)
    if (seen == def_line) return true;
  resolved.push_back(def_line);
  ValueCell* const top = g_eval_top;
  while (*param != kCodeStructEnd) {
    bool integer = false;
    const uint8_t* ref = parameter_reference(param, &integer);
    if (ref == nullptr) return true;  // the call itself reports the parameter
    push_variable_reference(g_eval_top, ref, integer, true);
    g_eval_top = top;
    param = ref + 4;
  }
  for (const uint8_t* p = param + 1; *p != kCodeLineEnd && *p != kCodeStmtSep;) {
    const uint32_t n = opcode_length(p, false);
    if (n == 0) break;
    if (is_user_function_call(p) && !resolve_parameters(p, resolved)) return false;
    p += n;
  }
  return true;
}

}  // namespace

bool resolve_user_function_params(const uint8_t* fn) {
  std::vector<const uint8_t*> resolved;
  return resolve_parameters(fn, resolved);
}

ValueCell* op_fn_call(ValueCell* top) {
  const bool by_letter = g_code_ptr[-1] == kCodeUserFnLetter;
  const uint8_t* fn = by_letter ? g_code_ptr - 1 : g_code_ptr - 2;
  const uint32_t fn_length = call_code_length(fn);
  const uint8_t* args = fn + fn_length;
  CallSiteGuard site;
  const uint8_t* def_line = find_user_function(fn);
  const uint8_t* param = def_line != nullptr ? def_parameters(def_line, fn, fn_length) : nullptr;
  if (param == nullptr) throw_error(kErrUndefinedFunction);
  g_code_ptr = args;
  while (*param != kCodeStructEnd) {
    bool integer = false;
    const uint8_t* ref = parameter_reference(param, &integer);
    if (ref == nullptr || *g_code_ptr == kCodeStructEnd) throw_error(kErrSyntax);
    // The parameter's reference is taken in the DEF's program, the
    // argument's value at the call; both are in the current program.
    ValueCell* target = push_variable_reference(g_eval_top, ref, integer, true);
    ValueCell* value = run_main_loop(kLoopValues);
    if (value != target - 1 || g_code_ptr[-1] != kCodeItem) throw_error(kErrSyntax);
    if (value->is_string() != ((target->ref_flags() & kRefString) != 0)) throw_error(kErrSyntax);
    g_stmt_code = kStmtLet;
    g_eval_top = stmt_let(value);
    param = ref + 4;
  }
  if (*g_code_ptr != kCodeStructEnd) throw_error(kErrSyntax);
  const uint8_t* after_call = g_code_ptr + 1;
  g_cur_line = def_line;
  g_code_ptr = param + 1;
  ValueCell* result = run_main_loop(kLoopValues);
  if (result != top - 1) throw_error(kErrSyntax);
  site.code = after_call;
  return result;
}
