#include "frontend/release_signals.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "platform/dde_console_input.h"
#include "statements/statement_table.h"

volatile sig_atomic_t g_release_signal = 0;

namespace {

// The wake reaches a console wait that had not yet begun to poll when the
// signal came: the interrupted system call alone would leave it waiting.
void on_release_signal(int) {
  g_release_signal = 1;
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
  g_release_signal = 0;
  stmt_release(nullptr);
  // RELEASE does not come back; should it, the process still ends.
  _exit(0);
}

void request_release() {
  g_release_signal = 1;
  console_input_prepare_wake();
  console_input_wake();
  if (s_installed) pthread_kill(s_main_thread, SIGTERM);
}
