// CALL frames: the caller's execution state saved while a CALLed program
// runs, and the entry to and return from that program.
#pragma once
#include <cstdint>
#include <vector>

#include "engine/public_slots.h"
#include "engine/value_cell.h"

struct CallFrame {
  PublicProgramSlot* slot;
  // The caller's program and positions in it as offsets from its image
  // start: the image moves when it grows, and its text moves when lines are
  // entered (every frame of a caller running that program follows).
  uint32_t caller_handle;
  uint32_t caller_line;         // the line holding the CALL
  uint32_t argument_position;   // the caller's first argument
  uint32_t return_position;     // behind the CALL's end code
  uint8_t return_end_code;
  // A recursive activation: the variable number of the binding save list
  // block holding the program's bindings as the caller had them (negative
  // when the caller is another program), else 0.
  int32_t save_list;
  bool recursive;
  bool entered;
  bool shares_variables;  // ENTER without arguments: the caller's variables are used
  int32_t seterr_line, seterr_armed, setesc_line;
  int32_t opt_err, opt_fn_err, set_erc, opt_erc, opt_fn_erc;
  uint16_t next_line;
  int32_t next_offset;
  uint16_t line_number;
  int32_t stmt_offset;
  uint16_t error_line;
  int32_t error_offset;
  uint8_t console_mode, was_in_called_program, saved_stmt_code;
  int8_t precision;
  int32_t io_resume_count;  // the caller's completed I/O requests
  // A CALL the hot key started (kHotkeyCall...): the return goes back to
  // where the key interrupted the caller, not behind a CALL statement.
  uint8_t hotkey_mark;
  uint8_t resume_branch;  // hot key between statements: a branch was pending
  uint8_t trace_suspended;  // SKIPCALLS: the program runs untraced until its return
  uint8_t exception_mark;   // the caller's g_exception_program_mark
  // CALLed by the interpreter itself inside a statement (a re-entrant run
  // of the main loop): its return ends that run instead of going back into
  // the caller's code.
  uint8_t nested_run;
  // A device program's call: ENTER binds _ZZIO$ and _ZZIO, not arguments.
  uint8_t device_call;
};

// Set before a CALL the interpreter makes inside a statement: the frame is
// marked nested_run and ENTER finds no arguments (a device call: ENTER's
// first two arrays are _ZZIO$ and _ZZIO).
extern uint8_t g_nested_call;
constexpr uint8_t kNestedPlainCall = 1;
constexpr uint8_t kNestedDeviceCall = 2;
// Thrown by the return from a nested_run frame (EXIT, END, or an error the
// program did not handle, in `error`) to the re-entrant run that made it;
// `stmt_code` is the statement that left (EXIT, END, STOP), 0 for an error.
struct NestedRunReturn {
  int32_t error;
  uint8_t stmt_code;
};

constexpr uint8_t kHotkeyCallNone = 0;
constexpr uint8_t kHotkeyCallStatement = 1;  // the interrupted input statement runs again
constexpr uint8_t kHotkeyCallBoundary = 2;   // the program goes on from the boundary

extern std::vector<CallFrame> g_call_frames;
extern uint16_t g_call_depth;
constexpr uint32_t kMaxActiveCalls = 126;

// 0 when the called program is current, 1 when a recursive activation found
// no room for its binding save list, 2 when the CALL is refused (already
// active 126 times, or the control stack is full).
int enter_called_program(PublicProgramSlot* slot);
// The bindings a recursive activation keeps in its binding save list.
std::vector<uint16_t> saved_bindings_of(const CallFrame& frame);
// Set by the statement boundary while its hot-key CALL runs: the CALL has
// no statement of its own, so the frame keeps the boundary's position.
extern uint8_t g_hotkey_call;
// Back to the caller; a non-zero error is raised there (EXIT n, or an error
// the called program did not handle). Returns the top.
ValueCell* return_from_called_program(ValueCell* top, uint8_t stmt_code, int32_t error);
// ENTER without arguments: the called program uses its caller's variables
// by name, and the variables it makes stay with the caller.
void share_caller_variables(CallFrame& frame);
// A position kept in a frame, resolved against the caller's image now.
const uint8_t* caller_code(const CallFrame& frame, uint32_t offset);
// Installed as g_program_text_changed: the kept positions of every frame
// whose caller runs the program move with its text.
void move_call_frame_positions(uint32_t handle, uint32_t position, int32_t delta);

// The position behind one CALL argument's code (at its separator).
const uint8_t* skip_argument_code(const uint8_t* p);
