// kbasic (or any program) on a real terminal: a private tmux server, on its
// own socket so the user's sessions are never touched, whose window "t" the
// test types into and reads back.
#pragma once
#include <string>

// What a shell command wrote to its standard output.
std::string shell_output(const std::string& command);

bool have_tmux();

// A new-session's command, quoted for it, that runs `command` (through
// sh -c, so it may hold "cd DIR &&" or variable settings) with Ctrl-C
// passed to it, shows "EXIT=<status>" once it has ended, runs `after` if
// given, and then keeps the pane open for `seconds` so its end can be
// read. Ctrl-C is ignored from the end on: a press that comes as the task
// ends must not end the closing sleep, and with it the pane and the
// server.
std::string task_pane(const std::string& command, const std::string& after = "", int seconds = 60);

class TmuxServer {
 public:
  // The socket is named `prefix` and the process id, so parallel runs of
  // the same test keep apart. Nothing starts until a new-session is sent.
  explicit TmuxServer(const std::string& prefix);
  ~TmuxServer();
  TmuxServer(const TmuxServer&) = delete;
  TmuxServer& operator=(const TmuxServer&) = delete;

  // Runs a tmux command against this server; its output, errors dropped.
  std::string tmux(const std::string& args) const;
  // The visible text of session "t"'s current window.
  std::string screen() const;
  // Waits (up to half a minute) until the screen holds `text` `count`
  // times. Gives up at once when the session is gone.
  bool wait_for(const std::string& text, int count = 1) const;
  // Ends the server and everything running in it, and waits (up to twenty
  // seconds) until what ran in its panes has gone; later calls do nothing.
  void kill_server();

  const std::string& socket_name() const { return socket_; }

 private:
  std::string socket_;
  bool killed_ = false;
};
