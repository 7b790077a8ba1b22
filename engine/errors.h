// BASIC errors. A raised error is a C++ exception carrying the error number;
// the innermost catch is the trap. While g_deferred_error is armed a raise
// stores its number there and returns, and the raiser goes on with a harmless
// result.
#pragma once
#include <cstdint>

// Jump values with a meaning of their own besides the error numbers.
constexpr int32_t kErrRestart = 32766;    // restart the top level, no error
constexpr int32_t kErrZero = 32767;       // error 0 travels as this value
constexpr int32_t kErrNotProvided = -1;   // statement or function not provided
constexpr int32_t kErrUnwindCalls = -5;   // END/STOP/EXIT typed while a CALL is active
constexpr int32_t kDeferArmed = 65535;    // value that arms the deferred-error word

struct BasicError {
  int32_t number;  // the jump value: 1..32765, 32766, 32767, -1, -5 ...
};

// Signed 32-bit: error -1 must never read as "no error". Zero: errors raise.
extern int32_t g_deferred_error;
// The number of the error being handled (the jump value modulo 65536).
extern uint16_t g_error_number;
// Set by a routine that reports a failure through its result instead of
// raising (select_channel, name resolution, format routines); cleared on
// success.
extern uint8_t g_call_failed;

// Raises error n: throws BasicError, or stores n in g_deferred_error and
// returns when deferral is armed. Error 0 is raised as 32767.
void raise_error(int32_t n);

// Raises regardless of deferral (for callers that cannot continue at all).
[[noreturn]] void throw_error(int32_t n);

// Deferred evaluation: arms the word for the lifetime of the object and
// restores the previous value afterwards. stored() is the number of the
// last raise since (each raise overwrites), or kNone.
class DeferredErrors {
 public:
  DeferredErrors() : saved_(g_deferred_error) { g_deferred_error = kDeferArmed; }
  ~DeferredErrors() { g_deferred_error = saved_; }
  DeferredErrors(const DeferredErrors&) = delete;
  DeferredErrors& operator=(const DeferredErrors&) = delete;
  // The stored error number, or -65536 when none was stored.
  int32_t stored() const { return g_deferred_error == kDeferArmed ? kNone : g_deferred_error; }
  static constexpr int32_t kNone = -65536;

 private:
  int32_t saved_;
};
