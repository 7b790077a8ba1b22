// SET HOTKEY typed at a headless console: what it accepts, what it refuses
// with which error, and its listing. Pressing the key needs a terminal
// (tests/terminals/test_hotkey_tmux.cpp).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/console_session.h"
#include "support/run_kbasic.h"

namespace {

TEST(SetHotkey, AcceptsAndRefuses) {
  const std::string a64(64, 'A');
  struct Case {
    std::string statement;
    const char* printed;  // the error line, or "OK" when accepted
  } cases[] = {
      {"SET HOTKEY \"~\",\"HK\"", "OK"},
      {"SET HOTKEY \"0123456789ABCDE\",\"HK\"", "OK"},  // 15 key bytes fit before the text
      {"SET HOTKEY \"0123456789ABCDEF\",\"HK\"", "!ERROR=41  (Integer Range)"},
      {"SET HOTKEY \"K\",\"" + a64 + "\"", "OK"},
      {"SET HOTKEY \"K\",\"" + a64 + "B\"", "!ERROR=46  (String Size)"},
      {"SET HOTKEY \"~\",5", "!ERROR=20  (Statement Structure (Syntax))"},
      {"SET HOTKEY 300,5", "!ERROR=20  (Statement Structure (Syntax))"},  // the text is looked at first
      {"SET HOTKEY 255,\"HK\"", "OK"},
      {"SET HOTKEY -255,\"HK\"", "OK"},
      {"SET HOTKEY 256,\"HK\"", "!ERROR=41  (Integer Range)"},
      {"SET HOTKEY -256,\"HK\"", "!ERROR=41  (Integer Range)"},
      {"SET HOTKEY 256,\"\"", "!ERROR=41  (Integer Range)"},  // out of range even when clearing
      {"SET HOTKEY 1.5,\"HK\"", "!ERROR=41  (Integer Range)"},
      {"SET HOTKEY \"~\",\"\"", "OK"},
  };
  std::string input;
  for (const Case& c : cases) input += c.statement + "; PRINT \"OK\"\n";
  const std::vector<std::string> lines = printed_lines(run_kbasic(input).out);
  ASSERT_EQ(lines.size(), std::size(cases)) << input;
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], cases[i].printed) << cases[i].statement;
}

TEST(SetHotkey, ErrorGoesToTheStatementsErrTarget) {
  const std::string out = console_after_banner(
      "10 SET HOTKEY 300,\"HK\",ERR=40\n20 PRINT \"NOT TAKEN\"\n30 END\n40 PRINT \"TRAPPED\"\nRUN\n");
  EXPECT_TRUE(contains(out, "TRAPPED\n")) << out;
  EXPECT_FALSE(contains(out, "NOT TAKEN")) << out;
}

TEST(SetHotkey, ListsAsTyped) {
  const std::string out =
      console_after_banner("10 SET HOTKEY \"~\",\"HK\",ERR=100\n20 SET HOTKEY -5,\"PRG\"\nLIST\n");
  EXPECT_TRUE(contains(out, "00010 SET HOTKEY \"~\",\"HK\",ERR=00100\n00020 SET HOTKEY -5,\"PRG\"\n")) << out;
}

}  // namespace
