/*
 * Switches a terminal to raw mode and gives it back on normal exit, on ending signals and around a
 * stop. Entering saves the settings and copies both texts into fixed buffers before the handlers
 * are installed, because the handlers work from those globals alone. A single state variable
 * decides whether there is anything to restore, which lets the leave function, the exit hook and
 * the handlers share one restore routine. Resize and continue only raise flags for the main
 * program to act on.
 */
#include "platform/host_tty.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

volatile sig_atomic_t g_host_tty_resized = 0;
volatile sig_atomic_t g_host_tty_continued = 0;

namespace {

// Everything the handlers touch is fixed storage: they may run at any time.
int g_tty_fd = -1;
// 0: not raw; 1: raw mode in force; 2: given back for a stop, to be resumed by on_continue.
volatile sig_atomic_t g_tty_raw = 0;
struct termios g_saved_termios;
struct termios g_raw_termios;
char g_enter_text[256];
size_t g_enter_length = 0;
char g_leave_text[256];
size_t g_leave_length = 0;
bool g_atexit_registered = false;

// The signals that end the process, and the stop/continue pair.
const int kEndingSignals[] = {SIGTERM, SIGHUP,  SIGINT,  SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE,
                              SIGILL,  SIGXCPU, SIGXFSZ, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE};
struct sigaction g_previous[sizeof kEndingSignals / sizeof kEndingSignals[0]];
struct sigaction g_previous_tstp, g_previous_cont, g_previous_winch;

// Carries on after partial writes and interruptions. On another error the rest of the text is
// dropped, as a handler has nobody to report to.
void write_raw(const char* text, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::write(g_tty_fd, text + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Async-signal-safe: write(2) and tcsetattr(3) only.
void restore_now() {
  if (!g_tty_raw) return;
  // Cleared before the writes, so a handler that interrupts them does not begin a second restore.
  g_tty_raw = 0;
  int saved_errno = errno;
  write_raw(g_leave_text, g_leave_length);
  tcsetattr(g_tty_fd, TCSAFLUSH, &g_saved_termios);
  errno = saved_errno;
}

void on_ending_signal(int sig) {
  restore_now();
  // Let the previous disposition end the process as it would have.
  for (size_t i = 0; i < sizeof kEndingSignals / sizeof kEndingSignals[0]; ++i)
    if (kEndingSignals[i] == sig) sigaction(sig, &g_previous[i], nullptr);
  // The signal is blocked while its own handler runs, so the raised one stays pending and is
  // delivered under the previous disposition once this returns.
  raise(sig);
}

void on_stop(int) {
  int saved_errno = errno;
  bool was_raw = g_tty_raw;
  restore_now();
  g_tty_raw = was_raw ? 2 : 0;  // 2: to be taken up again on continue
  // The default action has to be in place for the raised signal to stop the process. on_continue
  // puts on_stop back, ready for the next stop.
  signal(SIGTSTP, SIG_DFL);
  raise(SIGTSTP);
  errno = saved_errno;
}

void on_continue(int) {
  int saved_errno = errno;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTSTP, &sa, nullptr);
  if (g_tty_raw == 2) {
    tcsetattr(g_tty_fd, TCSAFLUSH, &g_raw_termios);
    write_raw(g_enter_text, g_enter_length);
    g_tty_raw = 1;
    g_host_tty_continued = 1;
  }
  errno = saved_errno;
}

void on_resize(int) { g_host_tty_resized = 1; }

void at_exit_restore() { host_tty_leave(); }

void install(int sig, void (*handler)(int), struct sigaction* previous) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART resumes a plain read after a resize or continue. poll is interrupted all the same,
  // so host_tty_read returns 0 and its caller gets to look at the flags.
  sa.sa_flags = sig == SIGWINCH || sig == SIGCONT ? SA_RESTART : 0;
  sigaction(sig, &sa, previous);
  // A signal the process was started to ignore (nohup, a SIGPIPE ignored
  // by the parent) stays ignored: it ends nothing.
  if (previous->sa_handler == SIG_IGN) sigaction(sig, previous, nullptr);
  // A signal the process handles itself keeps its handler: the process
  // ends through its own path, which gives the terminal back.
  if (handler == on_ending_signal && previous->sa_handler != SIG_DFL && previous->sa_handler != SIG_IGN &&
      (previous->sa_flags & SA_SIGINFO) == 0)
    sigaction(sig, previous, nullptr);
}

// Text beyond the room is cut off and no terminator is added, so the returned length must be kept
// with the buffer.
size_t copy_text(char* to, size_t room, const std::string& text) {
  size_t n = text.size() < room ? text.size() : room;
  std::memcpy(to, text.data(), n);
  return n;
}

}  // namespace

bool host_tty_enter(int fd, const std::string& enter, const std::string& leave) {
  if (g_tty_raw) return false;  // one session at a time
  if (!isatty(fd) || tcgetattr(fd, &g_saved_termios) != 0) return false;
  g_tty_fd = fd;
  g_enter_length = copy_text(g_enter_text, sizeof g_enter_text, enter);
  g_leave_length = copy_text(g_leave_text, sizeof g_leave_text, leave);
  g_raw_termios = g_saved_termios;
  g_raw_termios.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                                   ICRNL | IXON | IXOFF);
  g_raw_termios.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  g_raw_termios.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  g_raw_termios.c_cflag |= CS8;
  // A read returns as soon as one byte is there; time limits are left to poll in host_tty_read.
  g_raw_termios.c_cc[VMIN] = 1;
  g_raw_termios.c_cc[VTIME] = 0;
  for (size_t i = 0; i < sizeof kEndingSignals / sizeof kEndingSignals[0]; ++i)
    install(kEndingSignals[i], on_ending_signal, &g_previous[i]);
  install(SIGTSTP, on_stop, &g_previous_tstp);
  install(SIGCONT, on_continue, &g_previous_cont);
  install(SIGWINCH, on_resize, &g_previous_winch);
  if (!g_atexit_registered) {
    // Registered once for the whole process. After a session has ended the hook finds g_tty_fd at
    // -1 and does nothing.
    std::atexit(at_exit_restore);
    g_atexit_registered = true;
  }
  // TCSANOW: keys typed while the task was starting stay to be read.
  if (tcsetattr(fd, TCSANOW, &g_raw_termios) != 0) {
    // g_tty_raw is still 0 here, so this writes no leave text; it puts the signal handlers back
    // and frees the descriptor slot.
    host_tty_leave();
    return false;
  }
  g_tty_raw = 1;
  write_raw(g_enter_text, g_enter_length);
  return true;
}

// The terminal is restored while the handlers are still installed, and the previous ones return
// afterwards. Setting g_tty_fd to -1 makes a repeated call return at once.
void host_tty_leave() {
  if (g_tty_fd < 0) return;
  restore_now();
  for (size_t i = 0; i < sizeof kEndingSignals / sizeof kEndingSignals[0]; ++i)
    sigaction(kEndingSignals[i], &g_previous[i], nullptr);
  sigaction(SIGTSTP, &g_previous_tstp, nullptr);
  sigaction(SIGCONT, &g_previous_cont, nullptr);
  sigaction(SIGWINCH, &g_previous_winch, nullptr);
  g_tty_fd = -1;
}

bool host_tty_active() { return g_tty_raw != 0; }

bool host_tty_size(int fd, int* rows, int* columns) {
  struct winsize ws;
  std::memset(&ws, 0, sizeof ws);
  // Some terminals report a size of zero; that counts as unknown, and the caller's values stay
  // untouched.
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0 || ws.ws_col == 0) return false;
  *rows = ws.ws_row;
  *columns = ws.ws_col;
  return true;
}

int host_tty_read(int fd, uint8_t* buffer, size_t size, int timeout_ms) {
  struct pollfd p;
  p.fd = fd;
  p.events = POLLIN;
  p.revents = 0;
  // A hang-up also wakes poll, though only POLLIN was asked for; the read that follows then tells
  // end of input from data.
  int r = poll(&p, 1, timeout_ms);
  if (r == 0) return 0;
  if (r < 0) return errno == EINTR ? 0 : -1;
  ssize_t n = ::read(fd, buffer, size);
  if (n < 0) return errno == EINTR || errno == EAGAIN ? 0 : -1;
  if (n == 0) return -1;
  return static_cast<int>(n);
}
