// SIGTERM and SIGHUP end the task as RELEASE does, settings saved: nobody is
// there to answer a quit question. The handler only marks the signal; the
// task ends at the next place that looks (a pump, a WAIT, a wait for input). Under
// PRM NOWINCLOSE the two signals are passed over there, as a window's close
// button is (a SIGHUP whose terminal has gone is not); a release asked for
// from within still ends the task.
#pragma once
#include <csignal>

// 0, or how the end was asked for: by one of the signals, or from within.
extern volatile sig_atomic_t g_release_signal;

// Installs the handlers; a signal the process was started to ignore stays
// ignored.
void install_release_signals();
// Ends the task when one of the signals came; returns otherwise.
void take_release_signal();
// Asks for the same end from any thread: the main thread is woken by the
// signal and ends the task at its next look.
void request_release();
