// The interrupt key at a real terminal (tmux). Pressed three times: with
// PRM DEBUG the debug program is CALLed from between two statements;
// without it the quit question is asked, and N lets the program go on where
// it was (an input keeps what was typed into it). Pressed once in a called
// program stopped for editing (PRM EDITPUBLICS): the first error at the
// console ends the escape without a message.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <unistd.h>
#include <string>

#include "support/run_kbasic.h"
#include "support/tmux_session.h"

namespace {

// A task directory with the programs DBG (it shows CTL and EXITs with 99)
// and LOOP (it loops), configured with the given PRM line ("" none).
std::string interrupt_task_dir(const std::string& prm) {
  const std::string dir = make_temp_dir();
  std::ofstream(dir + "/TERMINAL");
  run_kbasic("10 PRINT \"DEBUG\",CTL\n20 EXIT 99\nPROGRAM \"DBG\",4000\nSAVE \"DBG\"\nNEW\n"
             "10 PRINT \"IN LOOP\"\n20 GOTO 20\nPROGRAM \"LOOP\",4000\nSAVE \"LOOP\"\n",
             {}, {}, dir);
  std::ofstream(dir + "/IPLINPUT.TXT") << "CNF 1,1,1,32,,0,0,M,/\nPTN 1,64000\n"
                                       << prm
                                       << "DEV T0,7,0,0,0,0,0,CON\nDEV D0,1,0,,0,0,0,.\nIPL 0,255,\nEND\n";
  return dir;
}

class InterruptTmux : public ::testing::Test, protected TmuxServer {
 protected:
  InterruptTmux() : TmuxServer("kbintr") {}
  void start(const std::string& prm) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    const std::string dir = interrupt_task_dir(prm);
    tmux("new-session -d -x 100 -y 30 -s t " + task_pane("cd " + dir + " && " KBASIC_PATH));
    ASSERT_TRUE(wait_for("READY")) << screen();
  }
  void type(const std::string& line) { tmux("send-keys -t t '" + line + "' Enter"); }
  // Waits (up to half a minute) until `text` shows after the last `mark`.
  bool wait_after(const std::string& mark, const std::string& text) const {
    for (int i = 0; i < 300; ++i) {
      const std::string s = screen();
      const size_t at = s.rfind(mark);
      if (at != std::string::npos && s.find(text, at + mark.size()) != std::string::npos) return true;
      usleep(100000);
    }
    return false;
  }
};

TEST_F(InterruptTmux, DebugProgramIsCalledFromARunningLoop) {
  start("PRM DEBUG=DBG\n");
  if (IsSkipped()) return;
  // The loop's boundary has no code position (the GOTO asked for its
  // line): the CALL goes back there, and EXIT 99 raises 99 at line 20.
  type("10 SETESC 100");
  type("20 GOTO 20");
  type("100 RETURN");
  type("RUN");
  ASSERT_TRUE(wait_for(">RUN")) << screen();
  tmux("send-keys -t t C-c C-c C-c");
  ASSERT_TRUE(wait_for("DEBUG -99999")) << screen();
  ASSERT_TRUE(wait_for("READY", 2)) << screen();
  EXPECT_NE(screen().find("!ERROR=99"), std::string::npos) << screen();
  type("RELEASE");
  ASSERT_TRUE(wait_for("EXIT=")) << screen();
  EXPECT_NE(screen().find("EXIT=0"), std::string::npos) << screen();
}

TEST_F(InterruptTmux, NoAtAnInputKeepsTheInputWithItsTypedText) {
  start("");
  if (IsSkipped()) return;
  type("10 INPUT \"NAME? \",N$");
  type("20 PRINT \"GOT[\",N$,\"] CTL=\",CTL");
  type("RUN");
  ASSERT_TRUE(wait_for("NAME? ")) << screen();
  tmux("send-keys -t t abc");
  ASSERT_TRUE(wait_for("NAME? abc")) << screen();
  tmux("send-keys -t t C-c C-c C-c");
  ASSERT_TRUE(wait_for("Return to WINDOWS (Y/N)?")) << screen();
  tmux("send-keys -t t N");
  // The question goes; the input waits again with "abc", and what is
  // typed now follows it. CTL is the input's own, not the question's.
  ASSERT_TRUE(wait_for("NAME? abc", 2)) << screen();
  tmux("send-keys -t t de Enter");
  ASSERT_TRUE(wait_for("GOT[abcde] CTL= 0")) << screen();
  EXPECT_EQ(screen().find("Return to WINDOWS"), std::string::npos) << screen();
  EXPECT_EQ(screen().find("GOT[]"), std::string::npos) << screen();
}

TEST_F(InterruptTmux, ErrorEndingAnEscapeInACalledProgramShowsNoMessage) {
  start("PRM EDITPUBLICS\n");
  if (IsSkipped()) return;
  type("10 CALL \"LOOP\"");
  type("RUN");
  ASSERT_TRUE(wait_for("IN LOOP")) << screen();
  tmux("send-keys -t t C-c");
  ASSERT_TRUE(wait_for("READY", 2)) << screen();
  type("PRINT 1/0");
  type("PRINT 2/0");
  ASSERT_TRUE(wait_for("READY", 4)) << screen();
  const std::string s = screen();
  EXPECT_NE(s.find(">PRINT 1/0\n\nREADY\n>PRINT 2/0\n\n!ERROR=40"), std::string::npos) << s;
}

// Loops a called program can run from its first statement on, each of a
// path the main loop takes without the statement end's work: a GOTO
// carried out inline, a GOSUB with its RETURN, a GOTO after THEN, a LET and
// a GOTO after a separator, a false IF, the NEXT that goes back to its
// loop's body itself, and the branches WEND and ON GOTO ask for.
struct CalledLoop {
  const char* name;
  const char* program;
};
constexpr CalledLoop kCalledLoops[] = {
    {"GOTO itself", "10 GOTO 10"},
    {"two GOTOs", "10 GOTO 20\n20 GOTO 10"},
    {"REM first", "10 REM\n20 GOTO 20"},
    {"GOTO after THEN", "10 IF 1 THEN GOTO 10"},
    {"LET; GOTO", "10 X=X+1; GOTO 10"},
    {"GOSUB and RETURN", "10 GOSUB 30\n20 GOTO 10\n30 RETURN"},
    {"false IF", "10 IF 0 THEN STOP\n20 GOTO 10"},
    {"FOR and NEXT", "10 FOR I=1 TO 2000000000\n20 NEXT I"},
    {"WHILE and WEND", "10 WHILE 1\n20 WEND"},
    {"WHILE on one line", "10 X=X+1; WHILE 1; WEND"},
    {"ON GOTO itself", "10 ON 1 GOTO 10"},
    {"ON GOTO back", "10 X=X+1\n20 ON 2 GOTO 30,10\n30 STOP"},
};

TEST_F(InterruptTmux, OnePressStopsALoopOfACalledProgramWith39) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  const std::string dir = interrupt_task_dir("");
  std::string saves;
  for (size_t i = 0; i < std::size(kCalledLoops); ++i) {
    const std::string name = "CP" + std::to_string(i);
    saves += "DELETE\n" + std::string(kCalledLoops[i].program) + "\nPROGRAM \"" + name + "\",2000\nSAVE \"" + name + "\"\n";
  }
  run_kbasic(saves, {}, {}, dir);
  tmux("new-session -d -x 100 -y 30 -s t " + task_pane("cd " + dir + " && " KBASIC_PATH));
  ASSERT_TRUE(wait_for("READY")) << screen();
  for (size_t i = 0; i < std::size(kCalledLoops); ++i) {
    SCOPED_TRACE(kCalledLoops[i].name);
    const std::string name = "CP" + std::to_string(i);
    // Printed as "GO" and the name run together, which the typed line
    // does not hold.
    type("10 PRINT \"GO\",\"" + name + "\"");
    type("20 CALL \"" + name + "\"");
    type("RUN");
    ASSERT_TRUE(wait_for("GO" + name)) << screen();
    // The called program is in its loop well before the key comes, and
    // presses a second apart are no quick repeat (three of those ask the
    // quit question).
    usleep(1200000);
    tmux("send-keys -t t C-c");
    // Stopped at the first press: the error comes back to the caller, and
    // the console answers the next line.
    ASSERT_TRUE(wait_after("GO" + name, "!ERROR=39")) << screen();
    type("PRINT \"DONE\",\"" + name + "\"");
    ASSERT_TRUE(wait_after("GO" + name, "DONE" + name)) << screen();
    const std::string s = screen();
    EXPECT_EQ(s.find("Return to WINDOWS", s.rfind("GO" + name)), std::string::npos) << s;
  }
}

}  // namespace
