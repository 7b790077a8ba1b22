#include "platform/host_window.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <map>
#include <vector>

extern char** environ;

HostMessageSource g_host_message_source = nullptr;
uint64_t g_host_fake_clock_ms = 0;
HostCaret g_host_caret;
HostWindow g_host_capture = 0;
uint32_t g_host_beep_count = 0;
uint32_t g_host_bells_pending = 0;
HostMessageBox g_host_last_box;
uint32_t g_host_box_count = 0;
void (*g_host_box_shower)(const HostMessageBox& box) = nullptr;
bool g_host_focus_in_frame = true;
HostTerminalMenu g_host_terminal_menu;
int (*g_host_shell_opener)(const std::string& file, const std::string& parameters) = nullptr;

namespace {

// Built on first use, so that a window can be created even from another file's static
// initialisation.
std::map<HostWindow, HostWindowProc>& windows() {
  static std::map<HostWindow, HostWindowProc> table;
  return table;
}
// Starts at 1 because 0 stands for no window, as in g_host_capture.
HostWindow g_next_window = 1;

std::deque<HostMessage>& queue() {
  static std::deque<HostMessage> q;
  return q;
}

struct HostTimer {
  HostWindow window;
  uint32_t id;
  uint32_t interval;
  uint64_t due;
};
std::vector<HostTimer>& timers() {
  static std::vector<HostTimer> t;
  return t;
}

// Queues a kMsgTimer for every timer whose time has come; the timer runs on.
void queue_due_timers() {
  uint64_t now = host_clock_ms();
  for (HostTimer& t : timers()) {
    if (t.due <= now) {
      queue().push_back(HostMessage{t.window, kMsgTimer, t.id, 0});
      // Counted from now rather than from the old due time, so a late timer sends one message and
      // not a burst. With an interval of 50, due at 100 but seen at 230, it sends one and is next
      // due at 280.
      t.due = now + t.interval;
    }
  }
}

// The time until the next timer is due, or -1 without timers.
int next_timer_wait() {
  if (timers().empty()) return -1;
  uint64_t now = host_clock_ms();
  uint64_t best = UINT64_MAX;
  for (const HostTimer& t : timers()) best = t.due < best ? t.due : best;
  // An overdue timer gives 0, which also keeps the unsigned subtraction from wrapping.
  return best <= now ? 0 : static_cast<int>(best - now);
}

}  // namespace

HostWindow host_window_create(HostWindowProc proc) {
  HostWindow h = g_next_window++;
  windows()[h] = proc;
  return h;
}

// Messages already queued for the window stay there; host_send_message finds no procedure for them
// and returns 0. Timers are erased from the back so that the indexes still to be visited do not
// shift.
void host_window_destroy(HostWindow window) {
  windows().erase(window);
  auto& t = timers();
  for (size_t i = t.size(); i-- > 0;)
    if (t[i].window == window) t.erase(t.begin() + static_cast<std::ptrdiff_t>(i));
  if (g_host_caret.owner == window) host_destroy_caret();
  if (g_host_capture == window) g_host_capture = 0;
}

bool host_is_window(HostWindow window) { return window != 0 && windows().count(window) != 0; }

intptr_t host_send_message(HostWindow window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  auto it = windows().find(window);
  if (it == windows().end() || it->second == nullptr) return 0;
  return it->second(window, message, wparam, lparam);
}

void host_post_message(HostWindow window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  queue().push_back(HostMessage{window, message, wparam, lparam});
}

bool host_peek_message(HostMessage& out) {
  // Timers are looked at only when the queue is empty, so posted messages go ahead of them. The
  // source comes last, with a wait of 0, and whatever it queues is picked up below.
  if (queue().empty()) queue_due_timers();
  if (queue().empty() && g_host_message_source != nullptr) g_host_message_source(0);
  if (queue().empty()) return false;
  out = queue().front();
  queue().pop_front();
  return true;
}

// False means that a quit message was taken, that there is no source to wait on, or that the
// source returned false. Otherwise it goes round again, because a wait may end with only a timer
// due, which the next peek turns into a message.
bool host_get_message(HostMessage& out) {
  for (;;) {
    if (host_peek_message(out)) return out.message != kMsgQuit;
    if (g_host_message_source == nullptr) return false;
    if (!g_host_message_source(next_timer_wait())) return false;
  }
}

void host_dispatch_message(const HostMessage& message) {
  if (message.message == kMsgQuit) return;
  host_send_message(message.window, message.message, message.wparam, message.lparam);
}

// Handles at most the messages queued at the start plus 16, which leaves room for timers and fresh
// input. With 3 waiting, it stops after 19 at the latest.
void host_pump_messages() {
  HostMessage m;
  // Bounded: a procedure that posts while being pumped waits for the next pump.
  for (size_t n = queue().size() + 16; n > 0 && host_peek_message(m); --n) {
    if (m.message == kMsgQuit) {
      queue().push_front(m);  // the loop that owns the queue must see it
      return;
    }
    host_dispatch_message(m);
  }
}

size_t host_queued_messages() { return queue().size(); }
void host_clear_messages() { queue().clear(); }

void host_set_timer(HostWindow window, uint32_t id, uint32_t milliseconds) {
  // Keeps one timer for each window and id: setting it again restarts the interval and drops a
  // tick still waiting in the queue.
  host_kill_timer(window, id);
  timers().push_back(HostTimer{window, id, milliseconds, host_clock_ms() + milliseconds});
}

// Ticks already queued go too, so the window gets none from this timer after the call.
void host_kill_timer(HostWindow window, uint32_t id) {
  auto& t = timers();
  for (size_t i = t.size(); i-- > 0;)
    if (t[i].window == window && t[i].id == id) t.erase(t.begin() + static_cast<std::ptrdiff_t>(i));
  auto& q = queue();
  for (size_t i = q.size(); i-- > 0;)
    if (q[i].window == window && q[i].message == kMsgTimer && q[i].wparam == id)
      q.erase(q.begin() + static_cast<std::ptrdiff_t>(i));
}

bool host_timer_running(HostWindow window, uint32_t id) {
  for (const HostTimer& t : timers())
    if (t.window == window && t.id == id) return true;
  return false;
}

uint64_t host_clock_ms() {
  // A non-zero fake clock replaces real time for timers as well; they then move only when its
  // value is changed. The steady clock below is not affected by changes to the system's date.
  if (g_host_fake_clock_ms != 0) return g_host_fake_clock_ms;
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

uint32_t host_double_click_ms() { return 500; }

void host_create_caret(HostWindow window, int width, int height) {
  // Replaces the caret whoever owned it, position and hide count included.
  g_host_caret = HostCaret{};
  g_host_caret.owner = window;
  g_host_caret.exists = true;
  g_host_caret.width = width;
  g_host_caret.height = height;
}

void host_destroy_caret() { g_host_caret = HostCaret{}; }

// Hides nest: after two hides it takes two shows to bring the caret back. The count stops at 0, so
// an extra show does not cancel a later hide.
void host_show_caret() {
  if (g_host_caret.exists && g_host_caret.hide_count > 0) --g_host_caret.hide_count;
}

void host_hide_caret() {
  if (g_host_caret.exists) ++g_host_caret.hide_count;
}

void host_set_caret_pos(int x, int y) {
  g_host_caret.x = x;
  g_host_caret.y = y;
}

bool host_caret_visible() { return g_host_caret.exists && g_host_caret.hide_count == 0; }

uint32_t host_system_colour(int id) {
  // The classic desktop scheme.
  static const uint32_t scheme[21] = {
      0xC0C0C0, 0x808000, 0x800000, 0x808080, 0xC0C0C0, 0xFFFFFF, 0x000000,
      0x000000, 0x000000, 0xFFFFFF, 0xC0C0C0, 0xC0C0C0, 0x808080, 0x800000,
      0xFFFFFF, 0xC0C0C0, 0x808080, 0x808080, 0x000000, 0xC0C0C0, 0xFFFFFF};
  // An id outside the table gives 0, which is black.
  return id >= 0 && id < 21 ? scheme[id] : 0;
}

void host_set_capture(HostWindow window) { g_host_capture = window; }
void host_release_capture() { g_host_capture = 0; }

void host_beep(uint32_t) {
  ++g_host_beep_count;
  ++g_host_bells_pending;
}

// The box is recorded before the hook runs, so the hook can read the globals. Without a hook
// nothing is shown and the call returns at once.
void host_message_box(const std::string& text, const std::string& caption, uint32_t kind) {
  g_host_last_box = HostMessageBox{caption, text, kind};
  ++g_host_box_count;
  if (g_host_box_shower != nullptr) g_host_box_shower(g_host_last_box);
}

namespace {


// Returns 33 once the child has started and 2 when it could not be, in the manner of ShellExecute,
// where results above 32 mean success. The child's own outcome is not reported.
int spawn_detached(const std::vector<std::string>& argv_text, bool search_path) {
  std::vector<char*> argv;
  // These pointers borrow from argv_text, which must stay unchanged until the spawn call returns.
  for (const std::string& s : argv_text) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The opener must not read the keyboard or draw over the screen.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", 0, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 1, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 1, 0);
  pid_t pid = 0;
  int rc = search_path ? posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ)
                       : posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return 2;
  // Reap it when it ends quickly; otherwise it runs on alone.
  int status = 0;
  waitpid(pid, &status, WNOHANG);
  return 33;
}

}  // namespace

int host_shell_open(const std::string& file, const std::string& parameters) {
  if (g_host_shell_opener != nullptr) return g_host_shell_opener(file, parameters);
  return host_shell_open_safely(file, parameters);
}

// A name that reaches here came from a program's output: it may show a
// document or a web page, never start a program. Only a web address or an
// existing regular file that is not executable goes to the desktop's
// opener; the parameters are not passed on.
int host_shell_open_safely(const std::string& file, const std::string& parameters) {
  (void)parameters;
  // The opener would take a name with a leading dash as an option.
  if (file.empty() || file[0] == '-') return 2;
  // Searching from position 0 matches a prefix only. The match is case-sensitive, so an address in
  // capitals is treated as a file name.
  const bool web = file.rfind("http://", 0) == 0 || file.rfind("https://", 0) == 0;
  if (!web) {
    struct stat st {};
    if (stat(file.c_str(), &st) != 0) return 2;  // file not found
    // stat follows symbolic links, so the target's mode counts. Mode 0644 passes; 0755 gives 5,
    // and so does a directory.
    if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return 5;  // access denied
  }
  // The name travels as one argument with no command line built from it, so spaces and quotes need
  // no escaping here.
  return spawn_detached({"xdg-open", file}, true);
}
