// Mnemonics in PRINT on the headless console (standard output a pipe): a
// stray "SL" (the start of a terminal-model load) takes in at most the rest
// of its own write, an undefined mnemonic is error 29 unless EM passes
// over it, and a mnemonic the console's model defines is taken.
#include <gtest/gtest.h>

#include <string>

#include "support/shell_text.h"
#include "tests/support/run_kbasic.h"

namespace {

std::string tconfig_tool() {
  std::string k = KBASIC_PATH;
  return k.substr(0, k.rfind('/')) + "/tools/tconfig_build/tconfig_build";
}

std::string after_banner(const std::string& out) {
  const size_t at = out.find("READY\n");
  return at == std::string::npos ? out : out.substr(at + 6);
}

}  // namespace

// The text behind a stray SL stays unshown, but the line end its PRINT
// ends with comes out: the next output starts its own line, as at a
// terminal. A PRINT without a line end leaves the line open.
TEST(HeadlessMnemonics, AStraySlEndsWithItsWrite) {
  const KbasicRun r = run_kbasic("PRINT \"c\",'SL',\"hidden\"\nPRINT \"after\"\nPRINT \"d\",'SL',\"hidden\",\n"
                                 "PRINT \"e\"\nPRINT 1/0\nPRINT \"end\"\n");
  const std::string out = after_banner(r.out);
  EXPECT_EQ(out.rfind("c\nafter\nde\n", 0), 0u) << r.out;
  EXPECT_NE(out.find("!ERROR=40"), std::string::npos) << r.out;
  EXPECT_NE(out.find("end\n"), std::string::npos) << r.out;
  EXPECT_EQ(out.find("hidden"), std::string::npos) << r.out;
  EXPECT_EQ(r.status, script_status(r.out)) << r.err;
}

TEST(HeadlessMnemonics, UndefinedMnemonicsAreError29UnlessIgnored) {
  const std::string dir = make_temp_dir();
  // A model of the console that defines a mnemonic of its own.
  shell_text::write_file(dir + "/models.txt",
                         "MAP T0 OWN\nMODEL OWN\nROWS 24\nCOLUMNS 80\nMNEMONIC CS : 1B 5B 32 4A\nMNEMONIC LF : 0D 0A\n"
                         "MNEMONIC CN : 00\nMNEMONIC AA : 41\nMNEMONIC BB : 42\nMNEMONIC QQ : 51\nEND\n");
  ASSERT_EQ(std::system((tconfig_tool() + " " + dir + "/models.txt " + dir + "/TCONFIG8").c_str()), 0);
  const KbasicRun r = run_kbasic(
      "PRINT \"A\",'ZQ',\"B\"\n"
      "10 PRINT (0,ERR=20)\"C\",$1B0B$,\"D\"\n"
      "20 PRINT \"ERR \",ERR; PRINT 'EM',\"E\",'ZQ',\"F\"\n"
      "30 PRINT 'BM',\"G\",'QQ',\"H\"; PRINT (0,ERR=40)\"I\",'ZQ',\"J\"\n"
      "40 PRINT \"ERR \",ERR\n"
      "RUN\n",
      {}, {}, dir);
  const std::string out = after_banner(r.out);
  // The text before the mnemonic is written; the rest of the write is not.
  EXPECT_NE(out.find("A\n!ERROR=29"), std::string::npos) << r.out;
  EXPECT_EQ(out.find("B"), std::string::npos) << r.out;
  // ESC and a byte 9-26 is no mnemonic either; EM passes over undefined
  // ones until BM; QQ is the model's own.
  EXPECT_NE(out.find("CERR  29\nEF\nGH\nIERR  29\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.status, script_status(r.out)) << r.err;
}
