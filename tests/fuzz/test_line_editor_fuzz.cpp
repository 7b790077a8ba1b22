// Random key streams into the line editor, typed the way a terminal user
// types them: kbasic runs with its task terminal on a pseudo-terminal port,
// so every key goes through the default model's key table. Each session
// stores a line (short, over several rows, or longer than the screen),
// opens it with EDIT or the apostrophe recall, and types cursor, editing
// and function keys among characters at both ends of the text, with
// repeated inserts and deletes. A crash, a sanitizer report or a task that
// stops answering is a finding. Some sessions run on a terminal model of
// another size, down to screens too small to edit on. FUZZ_SECONDS and
// FUZZ_SEED make a long run.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <string>

#include "fuzz_runner.h"
#include "support/run_kbasic.h"

namespace {

// The default model's keys (tools/tconfig_build/models.txt) as the
// terminal sends them.
const char* const kKeys[] = {
    "\x9C", "\x9B", "\x9A", "\x99", "\x9E", "\x9D", "\x9F", "\x97", "\x96",  // arrows, delete, insert, home, pages
    "\x02", "\x0F", "\x04", "\x05", "\x14", "\x98",                          // back, line insert/delete, erase, tabs
    "\x08", "\x09",                                                          // backspace, tab
    "\x81" "A", "\x81" "C", "\x81" "E", "\x81" "F", "\x81" "I",              // F1 F3 F5 F6 F9
};
// Keys that end the edit: F4 (the text as it was), F2, a shifted F-key.
const char* const kEndingKeys[] = {"\x81" "D", "\x81" "B", "\x81" "P"};

std::string random_text(FuzzRng& rng, size_t n) {
  std::string t;
  for (size_t i = 0; i < n; ++i) t += static_cast<char>(rng.chance(3) ? 0xA0 + rng.below(0x5F) : 'A' + rng.below(26));
  return t;
}

std::string random_keys(FuzzRng& rng) {
  std::string k;
  const uint32_t n = 10 + rng.below(200);
  // Runs of one key: inserts and deletes again and again, to both ends.
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t what = rng.below(100);
    const std::string key = what < 45 ? std::string(1, static_cast<char>(0x20 + rng.below(95)))
                            : what < 98 ? std::string(rng.pick(kKeys))
                                        : std::string(rng.pick(kEndingKeys));
    const uint32_t repeat = rng.chance(10) ? 1 + rng.below(80) : 1;
    for (uint32_t r = 0; r < repeat; ++r) k += key;
  }
  return k;
}

// One session's typing: rounds of a stored line and an edit of it.
std::string session_input(FuzzRng& rng) {
  std::string in;
  const uint32_t rounds = 3 + rng.below(5);
  for (uint32_t r = 0; r < rounds; ++r) {
    const uint32_t size = rng.chance(20) ? 1000 + rng.below(1500) : rng.below(300);
    in += "100 REM " + random_text(rng, size) + "\r";
    in += rng.chance(25) ? "'\r" : "EDIT 100\r";
    in += random_keys(rng);
    in += "\r";
  }
  return in;
}

// The shipped model text with another screen size.
std::string model_text(int rows, int columns) {
  std::string text = fuzz_read_file(std::string(KB_SOURCE_DIR) + "/tools/tconfig_build/models.txt");
  auto set = [&](const std::string& key, int value) {
    const size_t at = text.find("\n" + key + " ");
    if (at == std::string::npos) return;
    const size_t end = text.find('\n', at + 1);
    text.replace(at + 1, end - at - 1, key + " " + std::to_string(value));
  };
  set("ROWS", rows);
  set("COLUMNS", columns);
  return text;
}

bool build_config(const std::string& dir, int rows, int columns) {
  std::ofstream(dir + "/models.txt") << model_text(rows, columns);
  std::string tool = KBASIC_PATH;
  tool = tool.substr(0, tool.rfind('/')) + "/tools/tconfig_build/tconfig_build";
  const std::string cmd = tool + " " + dir + "/models.txt " + dir + "/TCONFIG8 >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

struct PtySession {
  int master = -1;
  int keep = -1;
  pid_t pid = -1;
  std::string dir;
  std::string seen;

  bool start(int rows, int columns) {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
    const std::string slave = ptsname(master);
    dir = make_temp_dir();
    std::ofstream(dir + "/TERMINAL") << "";
    std::ofstream(dir + "/IPLINPUT.TXT") << "CNF 1,1,1,32,,0,0,M,/\nPTN 1,4194304\nPRM WAITLOCK=15,STACK=2048\n"
                                            "DEV T0,7,9600,0,8,1,0,COM1\nDEV D0,1,0,,0,0,0,.\nIPL 0,255,\nEND\n";
    if (rows != 24 || columns != 80) {
      if (!build_config(dir, rows, columns)) return false;
    }
    keep = open(slave.c_str(), O_RDWR | O_NOCTTY);
    if (keep < 0) return false;
    pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      const int null = open("/dev/null", O_RDWR);
      const int err = open((dir + "/err").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
      dup2(null, 0);
      dup2(null, 1);
      dup2(err, 2);
      if (chdir(dir.c_str()) != 0) _exit(99);
      setenv("KSTRL_COM1", slave.c_str(), 1);
      execl(KBASIC_PATH, KBASIC_PATH, static_cast<char*>(nullptr));
      _exit(98);
    }
    return true;
  }

  void drain(int ms) {
    pollfd p{master, POLLIN, 0};
    while (poll(&p, 1, ms) > 0) {
      char buf[4096];
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      // Only the tail is searched for the end mark.
      seen.append(buf, static_cast<size_t>(n));
      if (seen.size() > 65536) seen.erase(0, seen.size() - 4096);
      ms = 0;
    }
  }

  // Types everything while reading what comes back, so neither side
  // blocks on a full terminal buffer.
  bool type(const std::string& bytes, std::chrono::steady_clock::time_point until) {
    size_t at = 0;
    while (at < bytes.size()) {
      if (std::chrono::steady_clock::now() > until) return false;
      pollfd p{master, POLLOUT, 0};
      if (poll(&p, 1, 10) > 0) {
        const size_t piece = std::min<size_t>(256, bytes.size() - at);
        const ssize_t n = write(master, bytes.data() + at, piece);
        if (n > 0) at += static_cast<size_t>(n);
      }
      drain(0);
    }
    return true;
  }

  bool wait_for(const std::string& text, std::chrono::steady_clock::time_point until) {
    while (seen.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      drain(20);
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        return false;
      }
    }
    return true;
  }

  // The verdict once the task has been asked to end.
  FuzzOutcome finish(bool answered) {
    FuzzOutcome r;
    int status = 0;
    if (pid > 0) {
      for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i) {
        drain(0);
        usleep(20000);
      }
      if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        r.timed_out = true;
      }
    }
    r.err = fuzz_read_file(dir + "/err");
    fuzz_judge(status, &r);
    if (!answered && !r.finding) r.timed_out = true;
    if (keep >= 0) close(keep);
    if (master >= 0) close(master);
    return r;
  }
};

FuzzOutcome run_editor_session(const std::string& input, int rows, int columns) {
  PtySession s;
  if (!s.start(rows, columns)) {
    FuzzOutcome r;
    r.finding = true;
    r.what = "no pseudo-terminal";
    return r;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool answered = s.wait_for("READY", until) && s.type(input, until);
  // A mark the task can only show once it has taken every key before it.
  answered = answered && s.type("\x03\rPRINT \"FUZ\"+\"ZEND\"\r", until) && s.wait_for("FUZZEND", until);
  if (answered) s.type("RELEASE\r", until);
  FuzzOutcome r = s.finish(answered);
  if (!answered && !r.finding) r.what = "no answer";
  return r;
}

TEST(LineEditorFuzz, RandomKeyStreamsEndCleanly) {
  const uint64_t seed = fuzz_seed(0x4544);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(fuzz_seconds(3));
  unsigned runs = 0, findings = 0, silent = 0;
  for (uint64_t i = 0; runs == 0 || std::chrono::steady_clock::now() < deadline; ++i) {
    FuzzRng rng(seed + i);
    const std::string input = session_input(rng);
    int rows = 24, columns = 80;
    if (rng.chance(30)) {
      rows = 1 + static_cast<int>(rng.below(8));
      columns = 6 + static_cast<int>(rng.below(40));
    }
    const FuzzOutcome r = run_editor_session(input, rows, columns);
    ++runs;
    if (r.timed_out) ++silent;
    if (r.finding || r.timed_out) {
      ++findings;
      fuzz_save_finding("line_editor", input, seed + i);
      ADD_FAILURE() << "seed " << (seed + i) << " (" << rows << "x" << columns << "): " << (r.finding ? r.what : "no answer") << "\n" << r.err;
      if (findings >= 3) break;
    }
  }
  std::cout << "line editor sessions: " << runs << " runs, " << silent << " without answer, " << findings
            << " findings\n";
}

}  // namespace
