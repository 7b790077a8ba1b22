// Bytes written to the terminal for one key typed in the line editor. The
// editor changes only the cells a key changes (the character typed, or the
// rest of the text when it moves); the host renderer then draws only the
// cells that differ from what the terminal shows.
//
// Two measurements, each on a pseudo-terminal with kbasic on its other side:
//   Renderer: kbasic's standard input and output are the terminal, so the
//     console is the terminal window drawn on the host screen; the count is
//     what the host renderer writes.
//   Stream: the task terminal is a port (COM1 on the pseudo-terminal); the
//     count is what the terminal driver sends in the model's own bytes.
// A line of 60 characters is open in the editor; the counters give the
// bytes per key for a character written over the text, a character
// inserted in front of the whole text, and the cursor moved right.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>


namespace {

std::string make_dir() {
  char name[] = "/tmp/kb_bench_editor_XXXXXX";
  return mkdtemp(name) != nullptr ? name : "/tmp";
}

class EditorSession {
 public:
  explicit EditorSession(bool renderer) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(master_);
    unlockpt(master_);
    const std::string slave = ptsname(master_);
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 80;
    ioctl(master_, TIOCSWINSZ, &ws);
    dir_ = make_dir();
    if (!renderer) {
      std::ofstream(dir_ + "/TERMINAL") << "";
      std::ofstream(dir_ + "/IPLINPUT.TXT") << "CNF 1,1,1,32,,0,0,M,/\nPTN 1,4194304\nPRM WAITLOCK=15,STACK=2048\n"
                                               "DEV T0,7,9600,0,8,1,0,COM1\nDEV D0,1,0,,0,0,0,.\nIPL 0,255,\nEND\n";
    }
    keep_ = open(slave.c_str(), O_RDWR | O_NOCTTY);
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      const int term = open(slave.c_str(), O_RDWR);
      const int null = open("/dev/null", O_RDWR);
      dup2(renderer ? term : null, 0);
      dup2(renderer ? term : null, 1);
      dup2(null, 2);
      if (chdir(dir_.c_str()) != 0) _exit(99);
      setenv("TERM", "xterm", 1);
      if (!renderer) setenv("KSTRL_COM1", slave.c_str(), 1);
      execl(KBASIC_PATH, KBASIC_PATH, static_cast<char*>(nullptr));
      _exit(98);
    }
    wait_for("READY");
    type("100 REM " + std::string(50, 'A') + "\r");
    type("EDIT 100\r");
    settle();
  }
  ~EditorSession() {
    type("\r");
    type("RELEASE\r");
    settle();
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(keep_);
    close(master_);
  }

  void type(const std::string& bytes) {
    if (write(master_, bytes.data(), bytes.size()) < 0) std::abort();
  }
  // Everything the task writes until it has been quiet for a while.
  size_t settle(int quiet_ms = 60) {
    size_t total = 0;
    pollfd p{master_, POLLIN, 0};
    while (poll(&p, 1, quiet_ms) > 0) {
      char buf[4096];
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      total += static_cast<size_t>(n);
      seen_.append(buf, static_cast<size_t>(n));
    }
    return total;
  }
  void wait_for(const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen_.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) settle(50);
  }

 private:
  int master_ = -1, keep_ = -1;
  pid_t pid_ = -1;
  std::string dir_, seen_;
};

// The bytes one key brings, averaged over the iterations. `before` runs
// once first (to set the mode); `undo` after each key keeps the line's
// length in bounds.
void measure(benchmark::State& state, bool renderer, const std::string& before, const std::string& key,
             const std::string& undo) {
  EditorSession s(renderer);
  if (!before.empty()) {
    s.type(before);
    s.settle();
  }
  size_t bytes = 0, keys = 0;
  for (auto _ : state) {
    s.type(key);
    bytes += s.settle();
    ++keys;
    if (!undo.empty()) {
      state.PauseTiming();
      s.type(undo);
      s.settle();
      state.ResumeTiming();
    }
  }
  state.counters["bytes_per_key"] = static_cast<double>(bytes) / static_cast<double>(keys ? keys : 1);
}

const std::string kRight = "\x9C", kLeft = "\x9B", kInsert = "\x9D", kDelete = "\x9E", kHome = "\x9F";
// The renderer's terminal sends the host's own key sequences.
const std::string kHostRight = "\x1b[C", kHostLeft = "\x1b[D", kHostInsert = "\x1b[2~", kHostDelete = "\x1b[3~";

void BM_RendererOverwrite(benchmark::State& s) { measure(s, true, kHostRight, "x", kHostLeft); }
void BM_RendererInsertAtStart(benchmark::State& s) { measure(s, true, kHostInsert, "x", kHostLeft + kHostDelete); }
void BM_RendererCursorRight(benchmark::State& s) { measure(s, true, "", kHostRight, kHostLeft); }
void BM_StreamOverwrite(benchmark::State& s) { measure(s, false, kRight, "x", kLeft); }
void BM_StreamInsertAtStart(benchmark::State& s) { measure(s, false, kInsert, "x", kLeft + kDelete); }
void BM_StreamCursorRight(benchmark::State& s) { measure(s, false, "", kRight, kLeft); }

BENCHMARK(BM_RendererOverwrite)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RendererInsertAtStart)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RendererCursorRight)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamOverwrite)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamInsertAtStart)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamCursorRight)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
