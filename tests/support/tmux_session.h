// kbasic (or any program) on a real terminal: a private tmux server, on its
// own socket so the user's sessions are never touched, whose window "t" the
// test types into and reads back.
#pragma once
#include <string>

// What a shell command wrote to its standard output.
std::string shell_output(const std::string& command);

bool have_tmux();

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
  // Waits (up to ten seconds) until the screen holds `text` `count` times.
  bool wait_for(const std::string& text, int count = 1) const;
  // Ends the server and everything running in it; later calls do nothing.
  void kill_server();

  const std::string& socket_name() const { return socket_; }

 private:
  std::string socket_;
  bool killed_ = false;
};
