// The hot key on a real terminal: kbasic's start-up in a private tmux
// server, keys typed with send-keys. The test executable is its own
// subject: started with KB_HOTKEY_SUBJECT set and only the subject test
// selected, it starts like kbasic with programs held in memory for CALL.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "engine/main_loop.h"
#include "support/held_program.h"
#include "engine/top_level.h"
#include "frontend/instance.h"
#include "startup/install_paths.h"
#include "support/run_kbasic.h"
#include "support/tmux_session.h"

namespace {

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class HotkeyOnTerminal : public ::testing::Test, protected TmuxServer {
 protected:
  HotkeyOnTerminal() : TmuxServer("kbhot") {}
  void SetUp() override {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    const std::string dir = make_temp_dir();
    tmux("-f /dev/null new-session -d -x 140 -y 40 -s t \"cd " + dir + " && KB_HOTKEY_SUBJECT=1 " +
         std::string(self) + " --gtest_filter=HotkeySubject.Session; sleep 60\"");
    ASSERT_TRUE(wait_for("READY")) << screen();
  }
  // How often the screen shows the text now.
  int seen(const std::string& text) const { return count_of(screen(), text); }
  // Types a line and waits until its echo shows.
  void type_line(const std::string& text) {
    const int before = seen(text);
    tmux("send-keys -t t -l '" + text + "'");
    tmux("send-keys -t t Enter");
    ASSERT_TRUE(wait_for(text, before + 1)) << screen();
  }
};

}  // namespace

TEST(HotkeySubject, Session) {
  if (std::getenv("KB_HOTKEY_SUBJECT") == nullptr) GTEST_SKIP() << "the subject of the hot-key tests";
  char name[] = "kbasic";
  char* argv[] = {name, nullptr};
  init_install_paths(1);
  if (!init_instance(1, argv)) std::_Exit(1);
  hold_program_in_memory("HK", {"10 PRINT \"HOTKEY RAN\"", "20 EXIT"});
  hold_program_in_memory("ASK", {"10 INPUT \"INNER?\",X$", "20 PRINT \"INNER GOT \"+X$", "30 EXIT"});
  std::_Exit(run_top_level());
}

TEST_F(HotkeyOnTerminal, InputRunsAgainAtTheFirstItemNotYetRead) {
  type_line("10 SET HOTKEY \"~\",\"HK\"");
  type_line("20 INPUT \"FIRST?\",A$,\"SECOND?\",B$");
  type_line("30 PRINT \"GOT \"+A$+\"/\"+B$");
  const int first = seen("FIRST?"), second = seen("SECOND?"), keys = seen("~");
  type_line("RUN");
  ASSERT_TRUE(wait_for("FIRST?", first + 1)) << screen();

  // The key ends the first read: the program runs, and the INPUT asks
  // again from its first item.
  tmux("send-keys -t t '~'");
  ASSERT_TRUE(wait_for("HOTKEY RAN")) << screen();
  ASSERT_TRUE(wait_for("FIRST?", first + 2)) << screen();
  tmux("send-keys -t t 'ONE' Enter");
  ASSERT_TRUE(wait_for("SECOND?", second + 1)) << screen();

  // Pressed at the second item, the INPUT goes on with that item: the
  // first answer is kept and not asked for again.
  tmux("send-keys -t t '~'");
  ASSERT_TRUE(wait_for("HOTKEY RAN", 2)) << screen();
  ASSERT_TRUE(wait_for("SECOND?", second + 2)) << screen();
  tmux("send-keys -t t 'TWO' Enter");
  ASSERT_TRUE(wait_for("GOT ONE/TWO")) << screen();
  EXPECT_EQ(seen("FIRST?"), first + 2) << screen();
  EXPECT_EQ(seen("~"), keys) << screen();  // the key itself is never echoed

  // At READY the key CALLs the program too, and the console comes back.
  tmux("send-keys -t t '~'");
  ASSERT_TRUE(wait_for("HOTKEY RAN", 3)) << screen();
  type_line("PRINT \"STILL\"+\" HERE\"");
  ASSERT_TRUE(wait_for("STILL HERE")) << screen();

  // An INPUT typed at the console is asked again after the program, too.
  const int typed = seen("TYPED?");
  type_line("INPUT \"TYPED?\",Z$; PRINT \"Z=\"+Z$");
  ASSERT_TRUE(wait_for("TYPED?", typed + 2)) << screen();
  tmux("send-keys -t t '~'");
  ASSERT_TRUE(wait_for("HOTKEY RAN", 4)) << screen();
  ASSERT_TRUE(wait_for("TYPED?", typed + 3)) << screen();
  tmux("send-keys -t t 'ZZ' Enter");
  ASSERT_TRUE(wait_for("Z=ZZ")) << screen();
  EXPECT_EQ(screen().find("!ERROR"), std::string::npos) << screen();
}

TEST_F(HotkeyOnTerminal, KeyCodeAndRemovalByEmptyText) {
  // F3 is key code 3 of the built-in terminal model; the text names the
  // program up to its first blank.
  type_line("SET HOTKEY 3,\"HK IGNORED\"");
  type_line("10 INPUT \"NAME?\",A$");
  type_line("20 PRINT \"GOT\"+\"=\"+A$+\".\"");
  const int asked = seen("NAME?");
  type_line("RUN");
  ASSERT_TRUE(wait_for("NAME?", asked + 1)) << screen();
  tmux("send-keys -t t F3");
  ASSERT_TRUE(wait_for("HOTKEY RAN")) << screen();
  ASSERT_TRUE(wait_for("NAME?", asked + 2)) << screen();
  tmux("send-keys -t t 'ZED' Enter");
  ASSERT_TRUE(wait_for("GOT=ZED.")) << screen();

  // An empty text takes the hot key away: F3 is an ordinary function key
  // again and ends the INPUT with nothing typed.
  type_line("SET HOTKEY 3,\"\"");
  type_line("RUN");
  ASSERT_TRUE(wait_for("NAME?", asked + 3)) << screen();
  tmux("send-keys -t t F3");
  ASSERT_TRUE(wait_for("GOT=.")) << screen();
  EXPECT_EQ(seen("HOTKEY RAN"), 1) << screen();
  EXPECT_EQ(screen().find("!ERROR"), std::string::npos) << screen();
}

TEST_F(HotkeyOnTerminal, KeyOfTwoBytesInACalledProgram) {
  type_line("SET HOTKEY \"%%\",\"HK\"");
  type_line("10 CALL \"ASK\"");
  type_line("20 PRINT \"OUTER\"+\" DONE\"");
  type_line("RUN");
  ASSERT_TRUE(wait_for("INNER?")) << screen();
  // Back from the hot key's program in the called program's INPUT, not in
  // its caller.
  tmux("send-keys -t t -l '%%'");
  ASSERT_TRUE(wait_for("HOTKEY RAN")) << screen();
  ASSERT_TRUE(wait_for("INNER?", 2)) << screen();
  // A single byte of the key is ordinary input.
  tmux("send-keys -t t -l '5%A'");
  tmux("send-keys -t t Enter");
  ASSERT_TRUE(wait_for("INNER GOT 5%A")) << screen();
  ASSERT_TRUE(wait_for("OUTER DONE")) << screen();
  EXPECT_EQ(screen().find("!ERROR"), std::string::npos) << screen();
}

TEST_F(HotkeyOnTerminal, MissingProgramFailsOncePerPress) {
  type_line("SET HOTKEY \"~\",\"NOPE\"");
  type_line("10 INPUT \"Q?\",A$");
  type_line("RUN");
  ASSERT_TRUE(wait_for("Q?", 2)) << screen();
  tmux("send-keys -t t '~'");
  ASSERT_TRUE(wait_for("!ERROR=12")) << screen();
  ASSERT_TRUE(wait_for("READY", 2)) << screen();
  tmux("send-keys -t t '~'");
  ASSERT_TRUE(wait_for("!ERROR=12", 2)) << screen();
  type_line("PRINT \"ALI\"+\"VE\"");
  ASSERT_TRUE(wait_for("ALIVE")) << screen();
  EXPECT_EQ(seen("!ERROR=12"), 2) << screen();

  // An empty text removes the hot key, whatever key it names: "~" is an
  // ordinary character again.
  type_line("SET HOTKEY \"X\",\"\"");
  type_line("PRINT \"A~\"+\"B\"");
  ASSERT_TRUE(wait_for("A~B")) << screen();
  EXPECT_EQ(seen("!ERROR=12"), 2) << screen();
}

TEST_F(HotkeyOnTerminal, WholeArrayIsAskedAgainFromItsStart) {
  // The array takes a line per element; pressed at its second element, the
  // key leaves the answers before the array kept and the array read anew.
  type_line("10 SET HOTKEY \"~\",\"HK\"");
  type_line("20 DIM X$[2]");
  type_line("30 INPUT \"P?\",A$,X$[ALL]");
  type_line("40 PRINT \"R=\"+A$+X$[0]+X$[1]+X$[2]");
  type_line("RUN");
  ASSERT_TRUE(wait_for("P?", 2)) << screen();
  tmux("send-keys -t t 'a' Enter 'b' Enter '~'");
  ASSERT_TRUE(wait_for("HOTKEY RAN")) << screen();
  tmux("send-keys -t t 'c' Enter 'd' Enter 'e' Enter");
  ASSERT_TRUE(wait_for("R=acde")) << screen();
  EXPECT_EQ(seen("P?"), 2) << screen();
}
