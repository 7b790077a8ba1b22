#include "engine/call_frames.h"

#include "engine/decimal.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/fig_stack.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/program_image.h"
#include "engine/top_level.h"
#include "engine/value_stack.h"
#include "engine/variable_heap.h"
#include "engine/variable_names.h"
#include "engine/variables.h"
#include "functions/system_functions.h"
#include "statements/statement_table.h"
#include "statements/stmt_io.h"
#include "terminals/terminal_links.h"

std::vector<CallFrame> g_call_frames;
uint16_t g_call_depth = 0;
uint8_t g_hotkey_call = 0;
uint8_t g_nested_call = 0;

namespace {

bool is_separator(uint8_t b) { return b == kCodeItem || b == kCodeStmtSep || b == kCodeLineEnd; }

// The user functions the arguments call have their DEF found and their
// parameters' variables made now, in the caller: ENTER evaluates the
// arguments after the called program became current. 25 for a function the
// caller does not define.
void prepare_user_function_arguments(const uint8_t* p) {
  while (*p != kCodeStmtSep && *p != kCodeLineEnd) {
    const uint32_t n = opcode_length(p, false);
    if (n == 0) return;
    const bool call = *p == kCodeUserFnLetter || (*p == kCodeExtendedExpr && p[1] == kXUserFnByName);
    if (call && !resolve_user_function_params(p)) throw_error(kErrUndefinedFunction);
    p += n;
  }
}

// By-reference arguments (a lone variable reference) get their variable
// made now, so that ENTER can bind to it.
void prepare_reference_arguments(const uint8_t* p) {
  prepare_user_function_arguments(p);
  while (!(*p == kCodeStmtSep || *p == kCodeLineEnd)) {
    if (*p == kCodeItem) ++p;
    const bool integer = *p == kCodeIntVar || *p == kCodeIntArray;
    const uint8_t* ref = integer ? p + 1 : p;
    if (*ref >= 0xC8 && *ref <= 0xCF && is_separator(ref[3])) {
      const uint16_t name = load_be16(ref + 1) & kVarRefNumberMask;
      if (program_binding(name) == 0) {
        uint32_t length = 0;
        const uint8_t* text = program_variable_name(name, &length);
        const uint16_t flags = static_cast<uint16_t>(load_be16(ref) & 0xFFE0);
        const uint16_t number = create_variable(text, length, flags, integer);
        if (number != 0) set_program_binding(name, number);
      }
    }
    p = skip_argument_code(p);
  }
}

// Binds every name of `to` that `from` also binds to the same variable;
// with `append`, names `to` lacks are added.
void copy_bindings_by_name(uint32_t from, const std::vector<uint16_t>* from_bindings, uint32_t to, bool append) {
  const uint32_t saved = g_binding_handle;
  g_binding_handle = from;
  std::vector<std::pair<std::vector<uint8_t>, uint16_t>> names;
  const std::vector<uint16_t> bound = from_bindings ? *from_bindings : save_program_bindings(from);
  for (uint32_t i = 0; i < bound.size(); ++i) {
    const uint16_t number = bound[i] & 0x7FFF;
    if (number == 0) continue;
    uint32_t length = 0;
    const uint8_t* text = program_variable_name(static_cast<uint16_t>(i + 1), &length);
    names.emplace_back(std::vector<uint8_t>(text, text + length), number);
  }
  g_binding_handle = to;
  for (const auto& [name, number] : names) {
    if (append || program_name_index(name.data(), static_cast<uint32_t>(name.size())) != 0) {
      bind_program_name(name.data(), static_cast<uint32_t>(name.size()), number);
      if (to == kMainProgramHandle && find_variable_name(name.data(), static_cast<uint32_t>(name.size()), 0) == 0)
        insert_variable_name(name.data(), static_cast<uint32_t>(name.size()), number);
    }
  }
  g_binding_handle = saved;
}

// Keeps the bindings in a binding save list block under a new variable
// number of the current level; 0 when the heap has no room for it.
uint16_t make_save_list(const std::vector<uint16_t>& bindings) {
  uint16_t number = 0;
  try {
    number = new_variable_number();
    if (number == 0) return 0;
    g_valloc_op = kHeapAllocate;
    g_valloc_type = kBlockSaveList;
    g_valloc_var = number;
    g_valloc_size = static_cast<uint32_t>(2 * bindings.size());
    g_valloc_integer = 0;
    if (!heap_request()) return 0;  // the number was given back
  } catch (const BasicError&) {
    return 0;  // no room for the variable table entry either
  }
  uint8_t* block = variable_block(number);
  if (block == nullptr) return 0;
  set_block_u32(block, kSaveCount, static_cast<uint32_t>(bindings.size()));
  for (size_t i = 0; i < bindings.size(); ++i) put_le16(block + kSaveBindings + 2 * i, bindings[i]);
  return number;
}

uint16_t save_list_number(const CallFrame& frame) {
  return static_cast<uint16_t>(frame.save_list < 0 ? -frame.save_list : frame.save_list);
}


// The parameters bound through element aliases (ENTER of an element or a
// substring of a global variable) give their final values back to those
// elements, through LET, before the level's variables go. A failing
// assignment (the global string became too short) is the error the return
// carries, unless one is carried already.
void write_back_element_aliases(uint32_t first, uint32_t next, int32_t* error) {
  for (uint32_t n = first; n < next && n <= var_table_highest(); ++n) {
    const uint8_t* block = variable_block(static_cast<uint16_t>(n));
    if (block == nullptr || block_kind(block) != kBlockAlias) continue;
    const uint16_t caller_var = load_le16(block + kAliasCallerVar);
    const uint16_t binding = load_le16(block + kAliasBinding);
    const uint16_t flags = load_le16(block + kAliasFlagOrPos);
    const uint32_t positions = load_le16(block + kAliasPosCount);
    const int32_t pos[2] = {static_cast<int32_t>(load_le32(block + kAliasPos1)),
                            static_cast<int32_t>(load_le32(block + kAliasPos2))};
    const uint16_t parameter = binding != 0 ? program_binding(binding) : 0;
    if (parameter == 0 || caller_var == 0 || positions == 0 || positions > 2) continue;
    const uint8_t saved_stmt = g_stmt_code;
    try {
      ValueCell* top = g_eval_top;
      for (uint32_t i = positions; i > 0; --i) top = push_onto(top, make_integer_cell(pos[i - 1]));
      top = push_onto(top, make_var_ref_cell(static_cast<uint16_t>(flags | kRefTarget), caller_var));
      top = push_onto(top, make_var_ref_cell(static_cast<uint16_t>(flags & kRefString), parameter));
      g_eval_top = top;
      top = fetch_variable_value(top);
      g_stmt_code = kStmtLet;
      g_eval_top = stmt_let(top);
    } catch (const BasicError& e) {
      if (*error == 0) *error = e.number;
    }
    g_stmt_code = saved_stmt;
    reset_value_regions();
  }
}
}  // namespace

std::vector<uint16_t> saved_bindings_of(const CallFrame& frame) {
  std::vector<uint16_t> bindings;
  const uint8_t* block = frame.save_list != 0 ? variable_block(save_list_number(frame)) : nullptr;
  if (block == nullptr || block_kind(block) != kBlockSaveList) return bindings;
  const uint32_t room = block_size(block) > kSaveBindings ? (block_size(block) - kSaveBindings) / 2 : 0;
  const uint32_t count = block_u32(block, kSaveCount);
  for (uint32_t i = 0; i < count && i < room; ++i) bindings.push_back(load_le16(block + kSaveBindings + 2 * i));
  return bindings;
}

void share_caller_variables(CallFrame& frame) {
  frame.shares_variables = true;
  const std::vector<uint16_t> saved = saved_bindings_of(frame);
  copy_bindings_by_name(frame.caller_handle, frame.recursive ? &saved : nullptr, slot_handle(frame.slot), false);
}

const uint8_t* skip_argument_code(const uint8_t* p) {
  // A user function's arguments, each ended by 0xF0 and all by 0xF8, stay
  // inside the argument that calls it.
  uint32_t calls = 0;
  while (calls > 0 || !is_separator(*p)) {
    const uint32_t n = opcode_length(p, false);
    if (n == 0) break;
    if (*p == kCodeUserFnLetter || (*p == kCodeExtendedExpr && p[1] == kXUserFnByName)) ++calls;
    if (*p == kCodeStructEnd && calls > 0) --calls;
    p += n;
  }
  return p;
}

const uint8_t* caller_code(const CallFrame& frame, uint32_t offset) {
  const uint8_t* image = program_image(frame.caller_handle);
  return image != nullptr ? image + offset : nullptr;
}

void move_call_frame_positions(uint32_t handle, uint32_t position, int32_t delta) {
  auto follow = [&](uint32_t& at) {
    if (at >= position) at = static_cast<uint32_t>(static_cast<int64_t>(at) + delta);
  };
  for (CallFrame& frame : g_call_frames) {
    if (frame.caller_handle != handle) continue;
    follow(frame.caller_line);
    follow(frame.argument_position);
    follow(frame.return_position);
  }
}

int enter_called_program(PublicProgramSlot* slot) {
  const bool nested = g_nested_call != 0;
  const bool device_call = g_nested_call == kNestedDeviceCall;
  g_nested_call = 0;
  const bool hotkey = g_hotkey_call != 0 || nested;
  g_hotkey_call = 0;
  // Without arguments the CALL ended at its end code, which then starts
  // the (empty) argument list.
  if (!hotkey && g_code_ptr[-1] != kCodeItem) --g_code_ptr;
  if (hotkey || g_hotkey_pending) {
    // The hot key's program is CALLed without arguments.
    g_hotkey_pending = 0;
  } else {
    prepare_reference_arguments(g_code_ptr);
  }
  if (slot->active_calls > kMaxActiveCalls) return 2;
  const uint32_t handle = slot_handle(slot);
  CallFrame frame{};
  frame.slot = slot;
  frame.caller_handle = g_cur_program;
  const uint8_t* image = current_image();
  frame.caller_line = static_cast<uint32_t>(g_cur_line - image);
  if (hotkey) {
    // Between statements: ENTER finds no arguments (the line's end code),
    // and the return goes back to the interrupted input statement, or to
    // where the boundary would have gone on.
    const uint32_t line_end = frame.caller_line + stored_line_length(g_cur_line) - 1;
    frame.argument_position = line_end;
    frame.hotkey_mark = nested                     ? kHotkeyCallNone
                        : g_io_hotkey_interrupted ? kHotkeyCallStatement
                                                  : kHotkeyCallBoundary;
    frame.nested_run = nested ? 1 : 0;
    frame.device_call = device_call ? 1 : 0;
    frame.resume_branch = g_branch_pending;
    if (g_code_ptr == nullptr || g_code_ptr[-1] == kCodeLineEnd) {
      frame.return_end_code = kCodeLineEnd;
      frame.return_position = line_end + 1;
    } else {
      frame.return_end_code = kCodeStmtSep;
      frame.return_position = static_cast<uint32_t>(g_code_ptr - image);
    }
  } else {
    frame.argument_position = static_cast<uint32_t>(g_code_ptr - image);
    const uint8_t* end = g_code_ptr;
    while (*end != kCodeStmtSep && *end != kCodeLineEnd) {
      if (*end == kCodeItem) ++end;
      end = skip_argument_code(end);
    }
    frame.return_end_code = *end;
    frame.return_position = static_cast<uint32_t>(end + 1 - image);
  }
  g_io_hotkey_interrupted = 0;
  if (push_call_level(handle) == nullptr) return 2;
  frame.recursive = slot->active_calls >= 2;
  frame.save_list = 0;
  if (frame.recursive) {
    // Every activation has its own variables: the caller's bindings wait in
    // the heap, where they count against the free space.
    const uint16_t number = make_save_list(save_program_bindings(handle));
    if (number == 0) {
      pop_call_level();
      return 1;
    }
    frame.save_list = frame.caller_handle == handle ? number : -static_cast<int32_t>(number);
  }
  clear_program_bindings(handle);
  frame.seterr_line = g_seterr_line;
  frame.seterr_armed = g_seterr_armed;
  frame.setesc_line = g_setesc_line;
  frame.opt_err = g_opt_err;
  frame.opt_fn_err = g_opt_fn_err;
  frame.set_erc = g_set_erc;
  frame.opt_erc = g_opt_erc;
  frame.opt_fn_erc = g_opt_fn_erc;
  frame.next_line = g_next_line;
  frame.next_offset = g_next_offset;
  frame.line_number = g_line_number;
  frame.stmt_offset = g_stmt_offset;
  frame.error_line = g_error_line;
  frame.error_offset = g_error_offset;
  frame.console_mode = g_console_mode;
  frame.was_in_called_program = g_in_called_program;
  frame.saved_stmt_code = g_saved_stmt_code;
  frame.precision = g_precision;
  frame.io_resume_count = g_io_resume_count;
  frame.exception_mark = g_exception_program_mark;
  g_exception_program_mark = 0;
  if (g_trace_mode[kTraceSkipCalls] != 0 && (g_trace_mode[kTraceActive] | g_trace_mode[kTraceStepMode]) != 0) {
    frame.trace_suspended = 1;
    suspend_trace_mode();
  }
  g_call_frames.push_back(std::move(frame));
  g_io_resume_count = 0;
  g_console_mode = 0;
  g_opt_err = g_opt_fn_err = g_opt_erc = g_opt_fn_erc = 0;
  g_seterr_line = g_seterr_armed = g_setesc_line = 0;
  g_set_erc = 0;
  g_next_offset = 0;
  g_line_number = 0;
  g_stmt_offset = 0;
  g_error_line = 0;
  g_error_offset = 0;
  g_saved_stmt_code = 0;
  g_in_called_program = 1;
  g_cur_program = handle;
  load_program_escape_when();  // the called program's own condition, kept in its image
  recompile_global_escape_when();
  ++g_call_depth;
  g_cur_line = nullptr;
  g_code_ptr = nullptr;
  g_next_line = 1;
  g_branch_pending = 1;
  return 0;
}

ValueCell* return_from_called_program(ValueCell* top, uint8_t stmt_code, int32_t error) {
  if (g_call_frames.empty()) return top;
  CallFrame frame = std::move(g_call_frames.back());
  g_call_frames.pop_back();
  if (stmt_code == kStmtExit && top != g_eval_base) {
    const ValueCell& n = *top;
    error = (n.kind() == kCellInteger && n.int_value() >= 0 && n.int_value() <= 255) ? n.int_value() : 41;
    if (error == 0) error = kErrZero;
  }
  reset_value_regions();
  const uint32_t handle = slot_handle(frame.slot);
  // The level's own variables go; arguments bound by reference belong to
  // the caller and stay.
  const std::vector<uint16_t> saved = saved_bindings_of(frame);
  // When the level's blocks become the caller's, only the save list goes.
  const uint16_t shared_save_list =
      frame.shares_variables && frame.recursive && variable_block(save_list_number(frame)) != nullptr
          ? save_list_number(frame)
          : 0;
  if (shared_save_list != 0) {
    g_valloc_op = kHeapFree;
    g_valloc_type = kBlockSaveList;
    g_valloc_var = shared_save_list;
    g_valloc_release = 0;
    heap_request();
  }
  const uint32_t first = level_first_number(g_cur_call_level);
  const uint32_t next = level_next_number(g_cur_call_level);
  if (frame.shares_variables) {
    // The variables made by the called program now belong to the caller.
    uint8_t* parent = level_parent(g_cur_call_level);
    set_level_next_number(parent, next);
    if (level_free_head(parent) == 0) set_level_free_head(parent, level_free_head(g_cur_call_level));
    if (shared_save_list != 0) {
      // Its number goes back to the caller, which takes the level's over.
      if (shared_save_list + 1u == next) {
        set_level_next_number(parent, shared_save_list);
      } else {
        set_var_slot(shared_save_list, level_free_head(parent));
        set_level_free_head(parent, shared_save_list);
      }
    }
    if (!frame.recursive) copy_bindings_by_name(handle, nullptr, frame.caller_handle, true);
  }
  if (!frame.shares_variables) write_back_element_aliases(first, next, &error);
  if (frame.recursive) {
    restore_program_bindings(handle, saved);
  } else {
    clear_program_bindings(handle);
  }
  for (uint32_t n = first; !frame.shares_variables && n < next && n <= var_table_highest(); ++n) {
    if (uint8_t* block = variable_block(n)) {
      g_valloc_op = kHeapFree;
      g_valloc_type = block_kind(block);
      g_valloc_var = static_cast<uint16_t>(n);
      g_valloc_release = 0;
      heap_request();
    }
    set_var_slot(n, 0);
  }
  pop_call_level();
  g_precision = frame.precision;
  g_declared_precision = frame.precision;
  g_line_number = frame.line_number;
  g_stmt_offset = frame.stmt_offset;
  g_next_line = frame.next_line;
  g_next_offset = frame.next_offset;
  g_error_line = frame.error_line;
  g_error_offset = frame.error_offset;
  g_saved_stmt_code = frame.saved_stmt_code;
  g_seterr_line = frame.seterr_line;
  g_seterr_armed = frame.seterr_armed;
  g_setesc_line = frame.setesc_line;
  g_opt_err = frame.opt_err;
  g_opt_fn_err = frame.opt_fn_err;
  g_set_erc = frame.set_erc;
  g_opt_erc = frame.opt_erc;
  g_opt_fn_erc = frame.opt_fn_erc;
  g_io_resume_count = frame.io_resume_count;
  g_exception_program_mark = frame.exception_mark;
  g_console_mode = frame.console_mode;
  g_in_called_program = frame.was_in_called_program;
  if (frame.trace_suspended) restore_suspended_trace_mode();
  --g_call_depth;
  if (frame.slot->active_calls > 0) --frame.slot->active_calls;
  if (frame.slot->kind == 1 && frame.slot->active_calls == 0) release_public_slot(frame.slot);
  g_cur_program = frame.caller_handle;
  load_program_escape_when();
  recompile_global_escape_when();
  g_cur_line = caller_code(frame, frame.caller_line);
  g_line_offset = static_cast<int32_t>(frame.caller_line);
  g_branch_pending = 0;
  g_position_changed = 1;
  g_code_ptr = caller_code(frame, frame.return_position);
  g_io_end_code = frame.return_end_code;
  if (frame.return_end_code == kCodeLineEnd) continue_with_next_line();
  if (frame.hotkey_mark != kHotkeyCallNone) {
    // Back where the hot key interrupted the caller, with a statement
    // reset before going on.
    g_position_changed = 0;
    g_stmt_reset_pending = 1;
    if (frame.hotkey_mark == kHotkeyCallStatement) {
      // The input statement runs again from its start; the resume count
      // makes it skip the requests it completed.
      g_code_ptr = g_cur_line + frame.stmt_offset;
      g_io_end_code = kCodeStmtSep;
    } else {
      g_branch_pending = frame.resume_branch;
    }
  }
  if (frame.nested_run) throw NestedRunReturn{error, stmt_code};
  if (error != 0) {
    g_position_changed = 0;
    if (g_exception_program_mark) g_code_ptr = nullptr;
    g_error_number = static_cast<uint16_t>(error);
    raise_error(error);
  } else {
    g_opt_err = 0;
  }
  return g_eval_base;
}
