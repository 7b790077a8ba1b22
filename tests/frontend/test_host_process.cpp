// kbasic as a Linux process: the command line, standard descriptors it was
// started without, the UTF-8 of the host against the 8-bit text of the
// system, and configuration files that are no files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "startup/default_config.h"
#include "support/kbasic_task.h"
#include "support/run_kbasic.h"
#include "support/shell_text.h"
#include "support/tmux_session.h"

namespace {

using shell_text::write_file;

using shell_text::read_file;

std::string after_banner(const std::string& out) {
  const size_t at = out.find("READY\n");
  return at == std::string::npos ? out : out.substr(at + 6);
}

// SIGTERM and SIGHUP close the task from outside, as a window's close
// button would: they end it as RELEASE does, but not under PRM NOWINCLOSE,
// where the task goes on (at its console and inside a WAIT) until its input
// ends.
TEST(HostProcess, NoWinCloseKeepsTheTaskThroughTheClosingSignals) {
  const struct {
    const char* prm;
    int sig;
    bool ends;
  } cases[] = {
      {"", SIGTERM, true},
      {"", SIGHUP, true},
      {"PRM NOWINCLOSE\n", SIGTERM, false},
      {"PRM NOWINCLOSE\n", SIGHUP, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.prm) + strsignal(c.sig));
    const std::string dir = make_temp_dir();
    write_file(dir + "/TERMINAL", "");
    write_file(dir + "/IPLINPUT.TXT", std::string("CNF 1,1,1,32,,0,0,M,/\nPTN 1,200000\n") + c.prm +
                                          "DEV T0,7,0,0,0,0,0,CON\nDEV D0,1,0,,0,1,0,.\nIPL 0,255,\nEND\n");
    install_terminal_config(dir);
    kbtask::Task task(dir);
    ASSERT_TRUE(task.run("PRINT 1")) << task.output();
    task.signal_task(c.sig);
    if (c.ends) {
      EXPECT_EQ(task.finish(10), 0) << task.output();
      continue;
    }
    ASSERT_TRUE(task.run("PRINT 2")) << task.output();
    // Inside a wait: the wait runs out, and so does the line.
    task.type("WAIT 1; PRINT \"WAITED\"");
    usleep(200000);
    task.signal_task(c.sig);
    ASSERT_TRUE(task.wait_for("WAITED\n", 30)) << task.output();
    ASSERT_TRUE(task.run("PRINT 3")) << task.output();
    EXPECT_EQ(task.finish(), 0) << task.output();
  }
}

// Headless, the closing signals end a running program too, not only a
// task idle at its prompt: inside a long WAIT, and in a loop of short ones.
// Neither the rest of the program nor the console line behind RUN runs.
TEST(HostProcess, ClosingSignalsEndARunningProgramHeadless) {
  const struct {
    const char* program;
    int sig;
  } cases[] = {
      {"20 WAIT 60\n30 PRINT \"AFTER\"", SIGTERM},
      {"20 WAIT 60\n30 PRINT \"AFTER\"", SIGHUP},
      {"20 WAIT 0.5\n30 GOTO 20", SIGTERM},
      {"20 WAIT 0.5\n30 GOTO 20", SIGHUP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + strsignal(c.sig));
    const std::string dir = make_temp_dir();
    kbtask::Task task(dir);
    task.type(std::string("10 PRINT \"STARTED\"\n") + c.program + "\nRUN\nPRINT \"CONSOLE\"");
    ASSERT_TRUE(task.wait_for("STARTED\n", 30)) << task.output();
    usleep(300000);
    task.signal_task(c.sig);
    // Until the output closes as the task ends; a task still running then
    // is killed, and its status tells.
    task.wait_for("\x01never\x01", 15);
    task.kill_now();
    EXPECT_EQ(task.finish(), 0) << task.output();
    EXPECT_FALSE(contains(task.output(), "AFTER")) << task.output();
    EXPECT_FALSE(contains(task.output(), "CONSOLE")) << task.output();
  }
}

// At a terminal under NOWINCLOSE a running program goes on through
// SIGTERM, but the terminal's closing (the SIGHUP of a terminal that has
// gone) ends the task: it does not run on for nobody.
TEST(HostProcess, NoWinCloseTaskEndsWhenItsTerminalCloses) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  const std::string dir = make_temp_dir();
  write_file(dir + "/TERMINAL", "");
  write_file(dir + "/IPLINPUT.TXT", "CNF 1,1,1,32,,0,0,M,/\nPTN 1,200000\nPRM NOWINCLOSE\n"
                                    "DEV T0,7,0,0,0,0,0,CON\nDEV D0,1,0,,0,1,0,.\nIPL 0,255,\nEND\n");
  install_terminal_config(dir);
  TmuxServer server("kbnwc");
  server.tmux("new-session -d -x 100 -y 30 -s t 'cd " + dir + " && exec " KBASIC_PATH "'");
  auto shows = [&](const std::string& text) {
    for (int n = 0; n < 300; ++n) {
      if (server.screen().find(text) != std::string::npos) return true;
      usleep(100000);
    }
    return false;
  };
  ASSERT_TRUE(shows("READY")) << server.screen();
  const pid_t task = static_cast<pid_t>(std::stol(server.tmux("list-panes -t t -F '#{pane_pid}'")));
  ASSERT_GT(task, 0);
  server.tmux("send-keys -t t '10 PRINT \"LOOPING\"' Enter '20 GOTO 20' Enter RUN Enter");
  ASSERT_TRUE(shows("LOOPING")) << server.screen();
  ASSERT_EQ(kill(task, SIGTERM), 0);
  usleep(500000);
  EXPECT_EQ(kill(task, 0), 0) << "SIGTERM ended the task";
  server.tmux("kill-session -t t");
  bool gone = false;
  for (int n = 0; n < 200 && !gone; ++n) {
    gone = kill(task, 0) != 0;
    if (!gone) usleep(100000);
  }
  EXPECT_TRUE(gone) << "the task ran on after its terminal closed";
  if (!gone) kill(task, SIGKILL);
}

TEST(HostProcess, UnknownArgumentGivesUsageAndStatusTwo) {
  for (const char* arg : {"-h", "-T5", "no-such-file.txt"}) {
    SCOPED_TRACE(arg);
    const KbasicRun r = run_kbasic("PRINT 1\n", {arg});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "usage: kbasic [TASK-ID] [CONFIGURATION-FILE]\n");
  }
  // Asked for, the usage text and the banner line go to the standard
  // output, and the task does not start.
  struct Asked {
    const char* arg;
    const char* out;
  };
  for (const Asked& a : {Asked{"--help", "usage: kbasic [TASK-ID] [CONFIGURATION-FILE]\n"},
                         Asked{"--version", "Kestrelmount Environment  Level 8.7.0\n"}}) {
    SCOPED_TRACE(a.arg);
    const KbasicRun r = run_kbasic("PRINT 1\n", {a.arg});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, a.out);
    EXPECT_EQ(r.err, "");
  }
  // A task ID and an existing configuration file are taken.
  const std::string dir = make_temp_dir();
  write_file(dir + "/TERMINAL", "");
  write_file(dir + "/MYCONFIG.TXT",
             "CNF 1,1,1,32,,0,0,M,/\nPTN 1,64000\nDEV T0,7,0,0,0,0,0,CON\nDEV D0,1,0,,0,0,0,.\nIPL 0,255,\nEND\n");
  const KbasicRun by_id = run_kbasic("PRINT 7\n", {"t5"}, {}, dir);
  EXPECT_EQ(by_id.status, 0) << by_id.err;
  EXPECT_EQ(after_banner(by_id.out), " 7\n");
  const KbasicRun by_file = run_kbasic("PRINT 8\n", {"MYCONFIG.TXT"}, {}, dir);
  EXPECT_EQ(by_file.status, 0) << by_file.err;
  EXPECT_EQ(after_banner(by_file.out), " 8\n");
}

// An argument of up to four characters is the task ID, valid or not: one
// that names no task (a first letter outside the task alphabet, a character
// no ID holds, a single character) ends the start with the message naming
// it, in upper case as the ID is taken, and the program never runs.
TEST(HostProcess, AnInvalidTaskIdEndsTheStartWithItsMessage) {
  struct Invalid {
    const char* arg;
    const char* shown;
  };
  for (const Invalid& i : {Invalid{"Q7", "Q7"}, Invalid{"qq", "QQ"}, Invalid{"T-", "T-"}, Invalid{"X", "X"},
                           Invalid{"T0-0", "T0-0"}}) {
    SCOPED_TRACE(i.arg);
    const std::string dir = make_temp_dir();
    write_file(dir + "/TERMINAL", "");
    const KbasicRun r = run_kbasic("PRINT 1\n", {i.arg}, {}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find(" 1\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, std::string("ERROR: Invalid Task ID specified: ") + i.shown + "\n");
  }
}

// A script learns from the exit status whether an error reached the
// console unhandled; the error lines stay on the standard output, and a
// RELEASE with a code still sets it.
TEST(HostProcess, ScriptExitStatusTellsOfAnUnhandledError) {
  struct Case {
    const char* input;
    int status;
    const char* shown;
  };
  const Case cases[] = {
      {"PRINT 1/0\n", 1, "!ERROR=40  (Numeric Value Overflow)"},
      {"PRINT 1\n", 0, " 1"},
      {"PRINT 1/0\nPRINT 2\nRELEASE\n", 1, " 2"},
      {"PRINT 1/0\nRELEASE 7\n", 7, "!ERROR=40  (Numeric Value Overflow)"},
      {"PRINT 3\nRELEASE 0\n", 0, " 3"},
      // An error the program takes itself never reaches the console.
      {"10 OPEN (1,ERR=30)\"NOSUCH\"\n20 END\n30 PRINT \"TAKEN\"\nRUN\n", 0, "TAKEN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const KbasicRun r = run_kbasic(c.input);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST(HostProcess, ClosedStandardDescriptorsAreNotTakenByFiles) {
  const std::string dir = make_temp_dir();
  const std::string kb = KBASIC_PATH;
  // Output closed: what the console writes must not land in the lock file
  // the task opens first.
  const std::string out_closed = "cd '" + dir + "' && printf 'PRINT 1234\\n' | '" + kb + "' >&- 2>/dev/null; echo $?";
  EXPECT_EQ(shell_output(out_closed), "0\n");
  EXPECT_EQ(read_file(dir + "/TERMINAL"), "");
  // Input closed: the lock file must not be read as console input.
  write_file(dir + "/TERMINAL", "PRINT 4321\n");
  const std::string in_closed = "cd '" + dir + "' && '" + kb + "' <&- 2>&1; echo $?";
  const std::string shown = shell_output(in_closed);
  EXPECT_EQ(shown.find("4321"), std::string::npos) << shown;
  EXPECT_EQ(shown.substr(shown.size() - 2), "0\n") << shown;
  EXPECT_EQ(read_file(dir + "/TERMINAL"), "PRINT 4321\n");
}

TEST(HostProcess, TextIsUtf8OnTheHostAndOneByteACharacterInside) {
  struct Case {
    const char* what;
    std::string input;
    std::string shown;
  };
  const Case cases[] = {
      {"typed umlauts count once each", "PRINT LEN(\"Gr\xC3\xBC\xC3\x9F" "e\")\n", " 5\n"},
      {"and come back as UTF-8", "PRINT \"Gr\xC3\xBC\xC3\x9F" "e\"\n", "Gr\xC3\xBC\xC3\x9F" "e\n"},
      {"the euro sign is byte 128", "PRINT ASC(\"\xE2\x82\xAC\")\n", " 128\n"},
      {"a byte that is no UTF-8 passes unchanged", "PRINT ASC(\"\xE9\")\n", " 233\n"},
      {"every byte has a UTF-8 form", "PRINT CHR(233),CHR(129),CHR(159)\n",
       "\xC3\xA9" "\xC2\x81" "\xC5\xB8" "\n"},
      {"a character the set lacks is a question mark", "PRINT \"\xE2\x94\x80\"\n", "?\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const KbasicRun r = run_kbasic(c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(after_banner(r.out), c.shown);
  }
}

TEST(HostProcess, IncludedDirectoryIsReportedAsAMissingFile) {
  const std::string dir = make_temp_dir();
  write_file(dir + "/TERMINAL", "");
  mkdir((dir + "/PARTS").c_str(), 0755);
  for (const std::string name : {"PARTS", "NOTHERE"}) {
    SCOPED_TRACE(name);
    write_file(dir + "/IPLINPUT.TXT", "CNF 1,1,1,32,,0,0,M,/\nPTN 1,64000\nINCLUDE " + dir + "/" + name +
                                          "\nDEV T0,7,0,0,0,0,0,CON\nDEV D0,1,0,,0,0,0,.\nIPL 0,255,\nEND\n");
    const KbasicRun r = run_kbasic("PRINT 1\n", {}, {}, dir);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("IPL open error"), std::string::npos) << r.err;
  }
}

}  // namespace

namespace {

// The README shows the built-in configuration so that a user can start an
// IPLINPUT.TXT from it; it must be the text the interpreter runs.
TEST(HostProcess, ReadmeShowsTheBuiltInConfiguration) {
  const std::string readme = read_file(std::string(KB_SOURCE_DIR) + "/README.md");
  std::string shown;
  for (const char* p = kDefaultIplText; *p != '\0';) {
    const char* end = std::strchr(p, '\n');
    shown += "    " + std::string(p, end) + "\n";
    p = end + 1;
  }
  EXPECT_NE(readme.find(shown), std::string::npos) << shown;
}

}  // namespace
