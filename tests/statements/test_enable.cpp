// ENABLE, DISABLE and RESERVE of disks, SET CTC and SET TERM as typed at
// the console.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/expect_printed.h"
#include "support/run_kbasic.h"

namespace {

// One typed line and the text it must print; several statements may share a line.
struct EnableCase {
  const char* statement;
  const char* printed;
};

// The cases share one session and depend on their order. The first leaves channel 1 open, which
// makes disk 0 busy; the second closes it and disables the disk, so the third fails on a disk
// already disabled. 0, "D0" and "." name the same disk.
TEST(Enable, DiskStates) {
  static const EnableCase cases[] = {
      {"SERIAL \"F1\",10,10; OPEN (1)\"F1\"; DISABLE 0", "!ERROR=0  (File or Record or Device Busy/Timeout Error)"},
      {"CLOSE (1); DISABLE 0; OPEN (1)\"F1\"", "!ERROR=12  (Undefined or Duplicate File ID)"},
      {"DISABLE \"D0\"", "!ERROR=14  (File/Device Usage)"},
      {"ENABLE 0; OPEN (1)\"F1\"; CLOSE (1); PRINT \"enabled\"", "enabled"},
      {"ENABLE 0", "!ERROR=14  (File/Device Usage)"},
      {"RESERVE 0; OPEN (1)\"F1\"; CLOSE (1); PRINT \"reserved\"", "reserved"},
      {"RESERVE \"D0\"", "!ERROR=14  (File/Device Usage)"},
      {"ENABLE \".\"; ENABLE 0", "!ERROR=14  (File/Device Usage)"},
      {"DISABLE 62", "!ERROR=41  (Integer Range)"},
      {"DISABLE 5", "!ERROR=17  (Invalid Parameter)"},
      {"ENABLE \"NOSUCH\"", "!ERROR=17  (Invalid Parameter)"},
      {"DISABLE 0,LOCAL; DISABLE 0,LOCAL", "!ERROR=14  (File/Device Usage)"},
      {"ENABLE 0,LOCAL; ENABLE 0,LOCAL", "!ERROR=14  (File/Device Usage)"},
      {"ENABLE 0,\"SHORT\"", "!ERROR=46  (String Size)"},
      {"ENABLE 0,\"RECONNECT\"", "!ERROR=17  (Invalid Parameter)"},
      {"SET CTC 1,5", "!ERROR=14  (File/Device Usage)"},
      {"SET CTC \"D1\",5.5", "!ERROR=41  (Integer Range)"},
      {"SET CTC \"DDD\",5", "!ERROR=14  (File/Device Usage)"},
      // The headless console takes a model as a terminal does, quietly.
      {"SET TERM \"STANDARD\"; PRINT \"loaded\"", "loaded"},
      {"SET TERM \"NOSUCH\"", "!ERROR=11  (Missing or Duplicate key)"},
  };
  expect_printed(cases);
}

TEST(Enable, DescriptionSetsTheDiskPathKeepingItsCase) {
  const std::string dir = make_temp_dir();
  ASSERT_EQ(system(("mkdir -p " + dir + "/Sub/Dir && touch " + dir + "/Sub/Dir/x").c_str()), 0);
  // 23 bytes of settings, then the path.
  std::string description(23, '\0');
  // Appends behind the 23 zero bytes, giving 30 bytes in all.
  description += "Sub/Dir";
  std::string hex;
  static const char digits[] = "0123456789ABCDEF";
  // unsigned char keeps the shift and the index from going negative. Each byte gives two digits: S
  // is 53.
  for (unsigned char c : description) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  // ATH turns the digits back into bytes, since zero bytes cannot be typed. DISABLE comes first
  // because enabling an enabled disk is error 14.
  const std::string input = "DISABLE 0\nENABLE 0,ATH(\"" + hex + "\")\nTEXT \"MADE\"\nPRINT \"done\"\n";
  const KbasicRun r = run_kbasic(input, {}, {}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  // A failing statement would add its error to the output, so "done" alone means each one worked.
  EXPECT_EQ(printed_lines(r.out), (std::vector<std::string>{"done"})) << r.out;
  std::ifstream made(dir + "/Sub/Dir/MADE");
  EXPECT_TRUE(made.good()) << r.out;
}

}  // namespace
