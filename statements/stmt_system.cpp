// SYSTEM ("!") runs an operating-system command, or an interactive shell
// without one; WAIT pauses the task.
#include <string>

#include "engine/console_output.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/value_stack.h"
#include "frontend/front_end_flags.h"
#include "frontend/release_signals.h"
#include "startup/host_time.h"
#include "startup/os_services.h"
#include "statements/stmt_settings.h"
#include "terminals/terminal_transport.h"

namespace {

constexpr uint32_t kMaxWaitHundredths = 99;
constexpr uint32_t kMaxWaitSeconds = 65535;

// A WAIT looks at what would end the task between its slices: a SIGTERM
// or SIGHUP ends it now, not when the wait is over (headless nothing else
// looks while the program waits). At the remote console it looks at the
// connector as the statement ends do: a peer that closes ends the task
// now, and the interrupt byte is taken in (the escape waits for the
// statement's end, as at a terminal). The hook found keeps its work.
void (*s_pump_outside_wait)() = nullptr;
void look_while_waiting() {
  take_release_signal();
  if (g_remote_console) connector_poll_now();
  if (s_pump_outside_wait != nullptr) s_pump_outside_wait();
}
struct LookDuringWait {
  void (*saved)() = g_wait_pump_hook;
  LookDuringWait() {
    s_pump_outside_wait = saved;
    g_wait_pump_hook = look_while_waiting;
  }
  ~LookDuringWait() { g_wait_pump_hook = saved; }
  LookDuringWait(const LookDuringWait&) = delete;
  LookDuringWait& operator=(const LookDuringWait&) = delete;
};

}  // namespace

ValueCell* stmt_system(ValueCell* top) {
  const bool has_command = top < g_eval_base;
  // The remote console has no terminal of its own to hand to a shell.
  if (!has_command && g_remote_console) {
    raise_error(kErrNotProvided);
    return top;
  }
  std::string command;
  if (has_command) {
    if (!top->is_string()) {
      raise_error(kErrVariableUsage);
      return top + 1;
    }
    command.assign(reinterpret_cast<const char*>(cell_string(*top)), top->str_length());
    // The text is the program's own command line; a zero byte ends it, as
    // it would for the system's command interpreter.
    const size_t nul = command.find('\0');
    if (nul != std::string::npos) command.resize(nul);
    uint8_t* text = cell_string(*top);
    if (text >= g_string_floor && text <= g_string_top) g_string_top = text;
  }
  run_os_command(command);
  return has_command ? top + 1 : top;
}

ValueCell* stmt_wait(ValueCell* top) {
  const LookDuringWait look;
  const uint32_t v = top->low_word();
  if (top->is_numeric() && v == 0xFFFFFFFFu && top->kind() != kCellDecimal) {
    // Only what is pending: console events, an escape, a quit request.
    pump_messages();
    return top;
  }
  if (top->kind() == kCellHundredths || (top->kind() == kCellInteger && v == 0)) {
    if (v > kMaxWaitHundredths) {
      raise_error(kErrRange);
      return top;
    }
    delay_hundredths_min1(static_cast<int32_t>(v));
    return top;
  }
  if (top->kind() != kCellInteger || v > kMaxWaitSeconds) {
    raise_error(kErrRange);
    return top;
  }
  delay_seconds(static_cast<int32_t>(v));
  return top;
}
