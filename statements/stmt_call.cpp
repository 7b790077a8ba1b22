// LOAD, RUN with a name, CALL and ADDR bring a program into memory from its
// file (or, for ADDR, from a string holding the file's bytes); ENTER binds
// a called program's arguments.
#include <cstring>
#include <string>
#include <vector>

#include "channels/olib_library_members.h"
#include "channels/olib_table.h"
#include "engine/call_frames.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/opcode_table.h"
#include "engine/program_image.h"
#include "engine/step_markers.h"
#include "engine/value_stack.h"
#include "engine/variable_heap.h"
#include "engine/variables.h"
#include "engine/big_endian.h"
#include "statements/program_channel.h"
#include "statements/program_file.h"
#include "statements/statement_table.h"

uint8_t g_fixup_load = 0;

namespace {

// Members of the I/O-trigger library are named by keys of this length.
constexpr uint32_t kIotKeyLength = 8;
const uint8_t kTriggerLibrary[] = "ZZIOT0";

// LOAD key,OPT="IOT": the members of the directory key, read from the
// I/O-trigger library on the system channel.
int32_t load_io_trigger_directory(const ValueCell& key) {
  std::string text(reinterpret_cast<const char*>(cell_string(key)), key.str_length());
  return with_system_channel_file(
      kTriggerLibrary, sizeof kTriggerLibrary - 1,
      [](void* context) {
        const std::string& k = *static_cast<const std::string*>(context);
        return load_library_directory(reinterpret_cast<const uint8_t*>(k.data()), static_cast<uint32_t>(k.size()));
      },
      &text);
}

bool is_separator(uint8_t b) { return b == kCodeItem || b == kCodeStmtSep || b == kCodeLineEnd; }

// The program name as slots keep it: trailing blanks and zeros dropped, at
// most 64 characters, letters upper-cased.
std::string program_key_name(const uint8_t* name, uint32_t length) {
  while (length > 0 && (name[length - 1] == ' ' || name[length - 1] == 0)) --length;
  if (length > 64) length = 64;
  std::string key(reinterpret_cast<const char*>(name), length);
  for (char& c : key)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return key;
}

PublicProgramSlot* find_resident_program(const std::string& key) {
  for (PublicProgramSlot* slot = g_public_programs_used; slot != nullptr; slot = slot->next_used) {
    if (slot->name_length == key.size() && std::memcmp(slot->name, key.data(), key.size()) == 0) return slot;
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

PublicProgramSlot* find_public_program(const uint8_t* name, uint32_t length) {
  return find_resident_program(program_key_name(name, length));
}

namespace {


// The offset where a loaded program's record goes in the main area: behind
// the immediate line, which goes on running.
uint32_t main_record_offset() {
  const uint8_t* image = g_main_program;
  uint32_t end = kImmediateAreaOffset;
  if (image[kHdrImmediateFlag]) end += stored_line_length(image + kImmediateAreaOffset);
  const uint32_t stub = kStubTextOffset - kRecordFixedSize;
  return end > stub ? end : stub;
}

void load_into_main_area(const std::vector<uint8_t>& bytes, const CheckedProgram& program, uint8_t protection) {
  const uint32_t record_at = main_record_offset();
  const uint32_t need = record_at + installed_program_size(program);
  const uint32_t used = hdr_u32(g_main_program, kHdrUsedSize);
  if (need >= hdr_u32(g_main_program, kHdrAllocatedSize) &&
      !grow_program_area(need > used ? need - used : 0, kMainProgramHandle))
    throw_error(kErrMemory);
  install_program_file(g_main_program, record_at, bytes, program, protection, true);
  if (program.is_protected) std::memcpy(g_program_protection, program.protection, kProtectionBytes);
}

// Runs the code at `code` in the caller's program (mode 3, values only)
// and returns the top it leaves: the caller's bindings are in force, those
// saved for its activation when the program called itself.
ValueCell* evaluate_in_caller(const CallFrame& frame, const uint8_t* code) {
  const uint8_t* saved_line = g_cur_line;
  const uint8_t* saved_code = g_code_ptr;
  g_binding_handle = frame.caller_handle;
  g_cur_line = caller_code(frame, frame.caller_line);
  g_code_ptr = code;
  std::vector<uint16_t> own_bindings;
  if (frame.recursive) {
    own_bindings = save_program_bindings(frame.caller_handle);
    restore_program_bindings(frame.caller_handle, saved_bindings_of(frame));
  }
  struct Restore {
    const CallFrame& frame;
    const std::vector<uint16_t>& own;
    const uint8_t* line;
    const uint8_t* code;
    ~Restore() {
      if (frame.recursive) restore_program_bindings(frame.caller_handle, own);
      g_binding_handle = 0;
      g_code_ptr = code;
      g_cur_line = line;
    }
  } restore{frame, own_bindings, saved_line, saved_code};
  return run_main_loop(kLoopValues);
}

// The variable reference the argument [from, to) ends with, or null.
const uint8_t* final_reference(const uint8_t* from, const uint8_t* to) {
  const uint8_t* last = nullptr;
  for (const uint8_t* p = from; p < to;) {
    const uint32_t n = opcode_length(p, false);
    if (n == 0) return nullptr;
    last = p;
    p += n;
  }
  if (last == nullptr) return nullptr;
  if (*last == kCodeIntVar || *last == kCodeIntArray) ++last;
  return *last >= 0xC8 && *last <= 0xCF && last + 3 == to ? last : nullptr;
}

// ENTER of an argument that names an element or a substring of a global
// variable (its name, in the caller's program, begins with "]"): an alias
// block of the called level records the caller's variable, the parameter's
// binding and the positions, evaluated again in the caller as a reference.
void alias_global_argument(const CallFrame& frame, const uint8_t* from, const uint8_t* to, uint16_t own_name,
                           uint16_t own_flags) {
  const uint8_t* ref = final_reference(from, to);
  if (ref == nullptr) return;
  const uint16_t flags = static_cast<uint16_t>(load_be16(ref) & (kRefString | kRefSubscriptMask | kRefSubstringMask));
  const uint32_t positions = ((flags & kRefSubscriptMask) >> 7) + ((flags & kRefSubstringMask) >> 5);
  if (positions == 0 || positions > 2 || ((flags & kRefString) != 0) != ((own_flags & kRefString) != 0)) return;
  g_binding_handle = frame.caller_handle;
  uint32_t length = 0;
  const uint8_t* name = program_variable_name(static_cast<uint16_t>(load_be16(ref + 1) & kVarRefNumberMask), &length);
  g_binding_handle = 0;
  if (name == nullptr || length == 0 || name[0] != ']') return;
  // The positions, with the reference pushed as it stands (0xA2).
  std::vector<uint8_t> code(from, ref);
  code.push_back(kCodeRefOperand);
  code.insert(code.end(), ref, ref + 3);
  code.push_back(kCodeLineEnd);
  ValueCell* const base = g_eval_top;
  const ValueCell* cells = evaluate_in_caller(frame, code.data());
  g_eval_top = base;
  if (cells != base - 1 - positions || cells->kind() != kCellVarRef || cells->var_number() == 0) return;
  for (uint32_t i = 1; i <= positions; ++i)
    if (cells[i].kind() != kCellInteger) return;
  const uint16_t number = new_variable_number();
  if (number == 0) return;
  g_valloc_op = kHeapAllocate;
  g_valloc_type = kBlockAlias;
  g_valloc_var = number;
  g_valloc_size = 0;
  g_valloc_integer = 0;
  if (!heap_request()) throw_error(kErrMemory);
  uint8_t* block = variable_block(number);
  if (block == nullptr) throw_error(kErrMemory);
  put_le16(block + kAliasCallerVar, cells->var_number());
  put_le16(block + kAliasBinding, own_name);
  put_le16(block + kAliasFlagOrPos, flags);
  put_le16(block + kAliasPosCount, static_cast<uint16_t>(positions));
  put_le32(block + kAliasPos1, static_cast<uint32_t>(cells[1].int_value()));
  put_le32(block + kAliasPos2, positions > 1 ? static_cast<uint32_t>(cells[2].int_value()) : 0);
}

void set_program_name(const uint8_t* name, uint32_t length) {
  std::memset(g_program_name, 0, sizeof g_program_name);
  const uint32_t n = length < 64 ? length : 64;
  std::memcpy(g_program_name, name, n);
  g_program_name_len = static_cast<uint8_t>(n);
}

// LOAD and RUN once the program is in the main area: LOAD stays at the
// console, RUN starts it from its first line.
ValueCell* finish_main_load(ValueCell* top, bool load, ValueCell* result) {
  stmt_reset(top);
  g_next_line = 1;
  g_next_offset = 0;
  g_step_markers_set = 0;
  g_continue_pending = 0;
  load_program_escape_when();
  if (load) {
    g_console_mode = 1;
  } else {
    g_code_ptr = nullptr;
    g_branch_pending = 1;
    g_console_mode = 0;
    g_console_pending = 0;
  }
  return result;
}

}  // namespace

ValueCell* stmt_call(ValueCell* top) {
  const uint8_t code = g_stmt_code;
  const bool load = code == kStmtLoad;
  const bool run = code == kStmtRun;
  const bool addr = code == kStmtAddr;
  const bool to_main = load || run;
  const bool fixup = g_fixup_load != 0;
  ValueCell* name_cell = top;
  ValueCell* bytes_cell = nullptr;
  if (addr && g_eval_base - top >= 2) {
    bytes_cell = top;
    name_cell = top + 1;
  }
  ValueCell* result = to_main || addr ? name_cell + 1 : g_eval_base;
  if (!name_cell->is_string() || (bytes_cell != nullptr && !bytes_cell->is_string())) throw_error(kErrSyntax);
  if (load && g_opt_opt_set) {
    // The I/O-trigger library comes with the device programs.
    if (!opt_text_is("IOT")) throw_error(kErrSyntax);
    if (name_cell->str_length() > kIotKeyLength) throw_error(kErrStringSize);
    if (const int32_t error = load_io_trigger_directory(*name_cell)) throw_error(error);
    return result;
  }
  if (load && (g_line_number != 0 || g_in_called_program)) throw_error(kErrStatementUsage);
  const uint8_t* name = cell_string(*name_cell);
  const uint32_t name_length = name_cell->str_length();
  const std::string key = program_key_name(name, name_length);
  if (key.empty()) throw_error(kErrFileId);

  PublicProgramSlot* slot = nullptr;
  bool fresh_slot = false;
  if (!to_main && !fixup) slot = find_resident_program(key);
  if (slot == nullptr) {
    std::vector<uint8_t> bytes;
    uint8_t file_id[8] = {};
    // A member of an open object library comes before a file of its name.
    bool from_library = false;
    if (bytes_cell != nullptr) {
      bytes.assign(cell_string(*bytes_cell), cell_string(*bytes_cell) + bytes_cell->str_length());
    } else if (int32_t error = 0; !fixup && read_library_member(key, &bytes, &error)) {
      if (error != 0) throw_error(error);
      from_library = true;
    } else {
      if (const int32_t error = read_program_bytes(name, name_length, &bytes, file_id)) throw_error(error);
    }
    const bool named_file = bytes_cell == nullptr && !from_library;
    uint8_t key_block[8];
    const uint8_t* password = nullptr;
    if (g_opt_pwd_set) {
      std::memcpy(key_block, g_opt_pwd, 8);
      password = key_block;
    }
    CheckedProgram program;
    if (load && bytes_cell == nullptr && is_old_format_program(bytes)) {
      // Only LOAD takes the old format: converted line by line. It has no
      // protection header, so a password is one too many.
      if (password != nullptr) throw_error(kErrEncryption);
      if (named_file && !record_name_matches(bytes.data() + kRecordNameField, file_id))
        throw_error(kErrProgramFormat);
      if (const int32_t error = relist_program_lines(bytes)) throw_error(error);
      set_program_name(name, name_length);
      return finish_main_load(top, load, result);
    }
    if (const int32_t error = check_program_file(bytes, password, bytes_cell != nullptr, &program)) throw_error(error);
    if (named_file && !record_name_matches(bytes.data() + program.record + kRecordNameField, file_id))
      throw_error(kErrProgramFormat);
    const uint8_t protection = !program.is_protected ? kUnprotected
                               : password != nullptr ? kProtectedWithPassword
                                                     : kProtectedNoPassword;
    if (to_main) {
      load_into_main_area(bytes, program, protection);
      set_program_name(name, name_length);
    } else {
      if (const int error = allocate_public_slot(installed_program_size(program) + kStubTextOffset, &slot))
        throw_error(error);
      fresh_slot = true;
      slot->name_length = static_cast<uint8_t>(key.size());
      std::memcpy(slot->name, key.data(), key.size());
      install_program_file(slot->buffer, kStubTextOffset - kRecordFixedSize, bytes, program, protection, false);
    }
  }
  if (!addr && !g_console_mode) {
    g_escape_hold = 2;
    mark_statement_end_attention();
  }
  if (addr) {
    slot->kind = 2;
    return result;
  }
  if (to_main) return finish_main_load(top, load, result);
  ++slot->active_calls;
  auto give_back = [&]() {
    --slot->active_calls;
    if (fresh_slot && slot->active_calls == 0) release_public_slot(slot);
  };
  int entered = 0;
  try {
    entered = enter_called_program(slot);
  } catch (const BasicError&) {
    // An argument that could not be prepared (an undefined user function).
    give_back();
    throw;
  }
  if (entered != 0) {
    give_back();
    throw_error(kErrMemory);
  }
  return result;
}

namespace {

// The built-in arrays a device program's ENTER binds, in order.
constexpr uint16_t kDeviceCallArrays[] = {kZzioStrings, kZzioNumbers};

// A device call's ENTER: its first variable (a string array) is _ZZIO$ and
// its second (a numeric array), when given, _ZZIO.
ValueCell* bind_device_call_arrays(const uint8_t* own) {
  ValueCell* const top = g_eval_top;
  for (const uint16_t builtin : kDeviceCallArrays) {
    const uint8_t* own_ref = lone_reference(own);
    if (own_ref == nullptr) throw_error(kErrMismatch);
    const bool is_string = (load_be16(own_ref) & kRefString) != 0;
    if (is_string != (builtin == kDeviceCallArrays[0])) throw_error(kErrMismatch);
    set_program_binding(static_cast<uint16_t>(load_be16(own_ref + 1) & kVarRefNumberMask), builtin);
    own = skip_argument_code(own);
    if (*own != kCodeItem) break;
    ++own;
  }
  if (*own == kCodeItem) throw_error(kErrMismatch);
  g_code_ptr = own + 1;
  g_io_end_code = *own;
  if (*own == kCodeLineEnd) continue_with_next_line();
  return top;
}

}  // namespace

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
  if (frame.device_call) return bind_device_call_arrays(own);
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
      ValueCell* value = evaluate_in_caller(frame, caller);
      if (value != ref - 1 || value->is_string() != ((own_flags & kRefString) != 0)) throw_error(kErrMismatch);
      const uint8_t code = g_stmt_code;
      g_stmt_code = kStmtLet;
      g_eval_top = stmt_let(value);
      g_stmt_code = code;
      // An element or substring of a global ("]") variable gets the
      // parameter's final value back at the return.
      alias_global_argument(frame, caller, skip_argument_code(caller), own_name, own_flags);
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
