#include "frontend/release_signals.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "platform/dde_console_input.h"
#include "startup/prm_options.h"
#include "statements/statement_table.h"

volatile sig_atomic_t g_release_signal = 0;

namespace {

constexpr sig_atomic_t kReleaseBySignal = 1;
constexpr sig_atomic_t kReleaseRequested = 2;
constexpr sig_atomic_t kReleaseByHangUp = 3;

// False when the task's input has hung up (its terminal closed, its pipe's
// writer gone): a task kept through a SIGHUP would run on for nobody.
bool input_still_there() {
  pollfd p{0, 0, 0};
  return poll(&p, 1, 0) <= 0 || (p.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0;
}

// The wake reaches a console wait that had not yet begun to poll when the
// signal came: the interrupted system call alone would leave it waiting.
void on_release_signal(int sig) {
  // A release asked for from within (request_release) stays one.
  if (g_release_signal == 0) g_release_signal = sig == SIGHUP ? kReleaseByHangUp : kReleaseBySignal;
  const int saved = errno;
  console_input_wake();
  errno = saved;
}

pthread_t s_main_thread;
bool s_installed = false;

}  // namespace

void install_release_signals() {
  console_input_prepare_wake();
  s_main_thread = pthread_self();
  s_installed = true;
  for (const int sig : {SIGTERM, SIGHUP}) {
    struct sigaction sa{};
    sa.sa_handler = on_release_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: a blocked read must come back to look
    struct sigaction previous{};
    sigaction(sig, &sa, &previous);
    if (previous.sa_handler == SIG_IGN) sigaction(sig, &previous, nullptr);
  }
}

void take_release_signal() {
  if (!g_release_signal) return;
  const sig_atomic_t how = g_release_signal;
  g_release_signal = 0;
  // PRM NOWINCLOSE: closing from outside does not end the task (RELEASE,
  // the companion's release, the end of the input or a terminal that has
  // gone do).
  if (g_prm_nowinclose && (how == kReleaseBySignal || (how == kReleaseByHangUp && input_still_there()))) {
    console_input_unwake();
    return;
  }
  stmt_release(nullptr);
  // RELEASE does not come back; should it, the process still ends.
  _exit(0);
}

void request_release() {
  g_release_signal = kReleaseRequested;
  console_input_prepare_wake();
  console_input_wake();
  if (s_installed) pthread_kill(s_main_thread, SIGTERM);
}
