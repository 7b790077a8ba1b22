// RELEASE: the task's shut-down, also the common path of every other way
// the task ends.
#include "channels/channel_open.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/value_stack.h"
#include "startup/device_table.h"
#include "startup/session_stage.h"
#include "startup/task_id.h"
#include "statements/statement_table.h"

namespace {


// The 2-character name names this task's own terminal.
bool names_own_terminal(const uint8_t* name) {
  if (name[0] != g_task_id[0] || name[1] != g_task_id[1]) return false;
  // Two characters name the terminal only when the task id has nothing after them: "T1" does not
  // match an id of "T12", but it does match "T1" filled up with blanks or zeros.
  for (int i = 2; i < 4; ++i)
    if (g_task_id[i] != 0 && g_task_id[i] != ' ') return false;
  return true;
}

}  // namespace

ValueCell* stmt_release(ValueCell* top) {
  bool with_code = false;
  int exit_code = 0;
  if (top != nullptr && top < g_eval_base) {
    const ValueCell& arg = *top;
    if (arg.kind() == kCellInteger) {
      with_code = true;
      exit_code = arg.int_value();
    } else if (arg.is_string()) {
      // names_own_terminal reads two bytes without knowing the length, so the size is checked
      // first.
      if (arg.str_length() != 2) {
        raise_error(kErrStringSize);
        return top;
      }
      if (!names_own_terminal(cell_string(arg))) {
        raise_error(kErrAccess);
        return top;
      }
    } else {
      raise_error(kErrRange);
      return top;
    }
  }
  // A refused operand has returned by now, so an error leaves the task's files open; from here on
  // the shut-down begins.
  close_task_files();
  if (with_code) exit_after_release(exit_code);
  run_session_stage(kStageNormalEnd);
  return g_eval_top;
}
