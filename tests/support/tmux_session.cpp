#include "support/tmux_session.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace {

// `pid` and every process below it, parents first.
void add_process_tree(const std::string& pid, std::vector<std::string>& out) {
  out.push_back(pid);
  std::error_code ec;
  for (const auto& thread : std::filesystem::directory_iterator("/proc/" + pid + "/task", ec)) {
    std::ifstream children(thread.path() / "children");
    for (std::string child; children >> child;) add_process_tree(child, out);
  }
}

// Still running: a zombie has ended all but its reaping.
bool process_runs(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string rest;
  std::getline(stat, rest, ')');  // past the command name, which may hold blanks
  char state = 0;
  return stat >> state && state != 'Z';
}

}  // namespace

std::string shell_output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

bool have_tmux() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

std::string task_pane(const std::string& command, const std::string& after, int seconds) {
  // `trap : INT` lets the shell outlive a Ctrl-C while the signal's default
  // still reaches the command; `trap "" INT` is inherited by what follows.
  return "\"sh -c 'trap : INT; " + command + "; echo EXIT=\\$?; trap \\\"\\\" INT; " +
         (after.empty() ? std::string() : after + "; ") + "sleep " + std::to_string(seconds) + "'\"";
}

TmuxServer::TmuxServer(const std::string& prefix) : socket_(prefix + std::to_string(getpid())) {}

TmuxServer::~TmuxServer() { kill_server(); }

std::string TmuxServer::tmux(const std::string& args) const {
  return shell_output("tmux -L " + socket_ + " " + args + " 2>/dev/null");
}

// "t:", the session's current window: a bare "t" would be taken for a
// window whose name starts with it first ("tmux", while a command starts).
std::string TmuxServer::screen() const { return tmux("capture-pane -p -t t:"); }

bool TmuxServer::wait_for(const std::string& text, int count) const {
  // Up to half a minute: a sanitized start-up under a fully loaded test run
  // can take several seconds before it draws anything.
  for (int i = 0; i < 600; ++i) {
    const std::string s = screen();
    // A live pane always shows its rows, blank or not; nothing at all means
    // there is no pane to read, and waiting longer cannot change that.
    if (s.empty() && std::system(("tmux -L " + socket_ + " has-session -t t 2>/dev/null").c_str()) != 0)
      return false;
    int seen = 0;
    for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++seen;
    if (seen >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void TmuxServer::kill_server() {
  if (killed_) return;
  killed_ = true;
  std::vector<std::string> running;
  std::istringstream panes(tmux("list-panes -a -F '#{pane_pid}'"));
  for (std::string pid; panes >> pid;) add_process_tree(pid, running);
  tmux("kill-server");
  // The hang-up the panes get ends their tasks, but not at once: a task
  // still writing its settings or holding its companion socket would meet
  // the next test's task of the same ID and directory.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (const std::string& pid : running)
    while (process_runs(pid) && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
}
