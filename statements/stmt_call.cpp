// CALL of a program held in memory, and ENTER, which binds its arguments.
#include <cstring>
#include <vector>

#include "engine/call_frames.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/value_stack.h"
#include "statements/statement_table.h"

namespace {


bool is_separator(uint8_t b) { return b == kCodeItem || b == kCodeStmtSep || b == kCodeLineEnd; }

// The resident program of that name (trailing blanks and zeros ignored,
// letters compared upper-cased).
PublicProgramSlot* find_resident_program(const uint8_t* name, uint32_t length) {
  while (length > 0 && (name[length - 1] == ' ' || name[length - 1] == 0)) --length;
  if (length > 64) length = 64;
  for (PublicProgramSlot* slot = g_public_programs_used; slot != nullptr; slot = slot->next_used) {
    if (slot->name_length != length) continue;
    bool same = true;
    for (uint32_t i = 0; i < length && same; ++i) {
      uint8_t c = name[i];
      if (c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 32);
      same = c == slot->name[i];
    }
    if (same) return slot;
  }
  return nullptr;
}

// A lone variable reference (with its "%" prefix) standing as a whole item.
const uint8_t* lone_reference(const uint8_t* p) {
  const uint8_t* ref = (*p == kCodeIntVar || *p == kCodeIntArray) ? p + 1 : p;
  if (*ref >= 0xC8 && *ref <= 0xCF && is_separator(ref[3])) return ref;
  return nullptr;
}

}  // namespace

ValueCell* stmt_call(ValueCell* top) {
  if (!top->is_string()) {
    raise_error(kErrSyntax);
    return top + 1;
  }
  PublicProgramSlot* slot = find_resident_program(cell_string(*top), top->str_length());
  if (slot == nullptr) {
    raise_error(kErrNotFound);
    return top + 1;
  }
  ++slot->active_calls;
  if (enter_called_program(slot) != 0) {
    --slot->active_calls;
    raise_error(kErrMemory);
    return top + 1;
  }
  if (!g_console_mode) g_escape_hold = 2;
  return g_eval_base;
}

ValueCell* stmt_enter(ValueCell* top) {
  if (!g_in_called_program || g_call_frames.empty() || g_call_frames.back().entered) {
    raise_error(kErrMismatch);
    return top;
  }
  CallFrame& frame = g_call_frames.back();
  frame.entered = true;
  const uint8_t* caller = caller_code(frame, frame.argument_position);
  const uint8_t* own = g_code_ptr;
  if (g_code_ptr[-1] != kCodeItem) {
    // ENTER alone takes no arguments and shares the caller's variables.
    if (*caller != kCodeStmtSep && *caller != kCodeLineEnd) throw_error(kErrMismatch);
    share_caller_variables(frame);
    return top;
  }
  bool own_done = false;
  for (;;) {
    const bool caller_done = *caller == kCodeStmtSep || *caller == kCodeLineEnd;
    if (own_done || caller_done) {
      if (own_done != caller_done) throw_error(kErrMismatch);
      break;
    }
    if (*caller == kCodeItem) ++caller;
    const uint8_t* own_ref = lone_reference(own);
    if (own_ref == nullptr) throw_error(kErrMismatch);
    const uint16_t own_flags = load_be16(own_ref) & 0xFDE0;
    const uint16_t own_name = load_be16(own_ref + 1) & kVarRefNumberMask;
    const uint8_t* caller_ref = lone_reference(caller);
    if (caller_ref != nullptr && (load_be16(caller_ref) & 0xFDE0) == own_flags) {
      // By reference: the parameter's name is bound to the caller's variable.
      const uint16_t caller_name = load_be16(caller_ref + 1) & kVarRefNumberMask;
      uint16_t number;
      if (frame.recursive) {
        const std::vector<uint16_t> saved = saved_bindings_of(frame);
        number = caller_name <= saved.size() ? saved[caller_name - 1u] & 0x7FFF : 0;
      } else {
        g_binding_handle = frame.caller_handle;
        number = program_binding(caller_name);
        g_binding_handle = 0;
      }
      set_program_binding(own_name, number);
    } else {
      // By value: the argument is evaluated in the caller's program.
      ValueCell* ref = push_variable_reference(g_eval_top, own, *own == kCodeIntVar, true);
      const uint8_t* saved_line = g_cur_line;
      const uint8_t* saved_code = g_code_ptr;
      g_binding_handle = frame.caller_handle;
      g_cur_line = caller_code(frame, frame.caller_line);
      g_code_ptr = caller;
      // A program that called itself reads the caller's variables through
      // the bindings saved for that activation.
      std::vector<uint16_t> own_bindings;
      if (frame.recursive) {
        own_bindings = save_program_bindings(frame.caller_handle);
        restore_program_bindings(frame.caller_handle, saved_bindings_of(frame));
      }
      ValueCell* value = nullptr;
      try {
        value = run_main_loop(kLoopValues);
      } catch (...) {
        if (frame.recursive) restore_program_bindings(frame.caller_handle, own_bindings);
        g_binding_handle = 0;
        throw;
      }
      if (frame.recursive) restore_program_bindings(frame.caller_handle, own_bindings);
      g_binding_handle = 0;
      g_code_ptr = saved_code;
      g_cur_line = saved_line;
      if (value != ref - 1 || value->is_string() != ((own_flags & kRefString) != 0)) throw_error(kErrMismatch);
      const uint8_t code = g_stmt_code;
      g_stmt_code = kStmtLet;
      g_eval_top = stmt_let(value);
      g_stmt_code = code;
    }
    caller = skip_argument_code(caller);
    own = skip_argument_code(own);
    if (*own == kCodeItem) {
      ++own;
    } else {
      own_done = true;
    }
  }
  g_code_ptr = own + 1;
  g_io_end_code = *own;
  if (*own == kCodeLineEnd) continue_with_next_line();
  return top;
}
