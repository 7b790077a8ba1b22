// The dictionary builder refuses what FORMATINCLUDE refuses: a sweep of
// field types, lengths and precisions, every definition the builder takes
// loading in kbasic and every one it refuses giving 169 there; and the
// tool itself naming the line it refuses.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/shell_text.h"
#include "tests/formats/format_session.h"

namespace {

// The tool is found from kbasic's own directory: /b/kbasic gives /b/tools/dict_build/dict_build.
std::string dict_build_tool() {
  std::string k = KBASIC_PATH;
  return k.substr(0, k.rfind('/')) + "/tools/dict_build/dict_build";
}

// check_format refuses by throwing std::runtime_error; another kind of exception passes through
// and fails the test.
bool builder_takes(const dictbuild::Format& f) {
  try {
    dictbuild::check_format(f);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

}  // namespace

TEST(DictBuildChecks, TakesExactlyTheFieldsFormatincludeLoads) {
  // Both vectors share one index, which is also the number in the format's name: FM12 is
  // formats[12], and taken[12] is the builder's verdict on it.
  std::vector<dictbuild::Format> formats;
  std::vector<bool> taken;
  std::vector<dictbuild::Record> records;
  // 16 types, 7 lengths and 2 precisions make 224 formats, which one task can still hold together.
  for (uint32_t type = 0; type <= 15; ++type)
    for (uint32_t length : {1u, 2u, 4u, 8u, 10u, 16u, 17u})
      for (uint32_t prec : {0u, 3u}) {
        dictbuild::Format f;
        f.name = "FM" + std::to_string(formats.size());
        dictbuild::Field x;
        x.name = "V";
        x.length = length;
        x.type = type;
        x.prec = prec;
        f.fields.push_back(x);
        taken.push_back(builder_takes(f));
        // (A task holds at most 255 formats.) Written whatever the builder says, to see what kbasic makes of it.
        for (dictbuild::Record& r : dictbuild::format_records(f)) records.push_back(r);
        formats.push_back(f);
      }
  const std::string dir = filetest::session_dir();
  const KbasicRun made = run_kbasic(dictbuild::basic_script(records), {}, {}, dir, 120);
  ASSERT_EQ(made.out.find("!ERROR"), std::string::npos) << made.out;
  // The program prints one line per format, "R", its number and the error, 0 if it loaded. ERR=20
  // catches a refusal, so the loop goes on to the next format.
  const KbasicRun r = run_kbasic(
      "10 FOR I=0 TO " + std::to_string(formats.size() - 1) +
          "; A$=\"#FM\"+STR(I); E=0; FORMATINCLUDE #A$,ERR=20\n"
          "15 GOTO 30\n"
          "20 E=ERR\n"
          "30 PRINT \"R\",STR(I),\" \",STR(E); NEXT I\n"
          "RUN\n",
      {}, {}, dir, 120);
  size_t refused = 0;
  for (size_t i = 0; i < formats.size(); ++i) {
    // The R in front and the blank after the number keep format 1 from matching the lines of 11 or
    // 21.
    const std::string loaded = "R" + std::to_string(i) + " 0\n";
    const std::string corrupt = "R" + std::to_string(i) + " 169\n";
    const dictbuild::Field& x = formats[i].fields[0];
    const std::string what = "TYPE=" + std::to_string(x.type) + " LEN=" + std::to_string(x.length) +
                             " PREC=" + std::to_string(x.prec);
    if (taken[i]) {
      EXPECT_NE(r.out.find(loaded), std::string::npos) << what << "\n" << r.out.substr(0, 2000);
    } else {
      ++refused;
      EXPECT_NE(r.out.find(corrupt), std::string::npos) << what << "\n" << r.out.substr(0, 2000);
    }
  }
  // The sweep meets both sides.
  EXPECT_GT(refused, 40u);
  // With 224 formats, between 41 and 183 must be refused; a builder that took or refused
  // everything would fail here even if kbasic agreed with it.
  EXPECT_LT(refused, formats.size() - 40);
}

TEST(DictBuildChecks, TheToolNamesTheLineItRefuses) {
  const std::string dir = make_temp_dir();
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"FORMAT ORDERS\nFIELD NAME LEN=5\n! binary types take 1 to 8 bytes\nFIELD TOTAL LEN=10 TYPE=3 PREC=3\n",
       "line 4: FIELD TOTAL: LEN=10 TYPE=3 PREC=3"},
      {"FORMAT EMPTY\nFORMAT ORDERS\nFIELD NAME LEN=5\n", "line 1: FORMAT EMPTY has no FIELD"},
      {"FORMAT ORDERS\nFIELD NAME LEN=300\n", "line 2: FIELD NAME: LEN=300 is above 255"},
      {"FORMAT ORDERS\nFIELD WHEN LEN=6 DATE=15\n", "line 2: FIELD WHEN: DATE=15 is above 14"},
      {"FORMAT ORDERS\nFIELD BIG LEN=250 OCCURS=300\n", "line 1: FORMAT ORDERS: its record image of 75000 bytes"},
  };
  for (const Case& c : cases) {
    shell_text::write_file(dir + "/dict.txt", c.text);
    const std::string command = dict_build_tool() + " " + dir + "/dict.txt >" + dir + "/out.txt 2>" + dir + "/err.txt";
    const int status = std::system(command.c_str());
    // std::system returns a wait status, not the exit code. Asking for exactly 1 tells a refusal
    // from a crash or from the shell's 127 for a tool it cannot find.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.text;
    EXPECT_NE(shell_text::read_file(dir + "/err.txt").find(c.message), std::string::npos)
        << c.text << "\n" << shell_text::read_file(dir + "/err.txt");
    // A refused text must leave standard output empty, so no partial script can be taken for a
    // dictionary.
    EXPECT_EQ(shell_text::read_file(dir + "/out.txt"), "") << c.text;
  }
  // A sound text still gives its script.
  shell_text::write_file(dir + "/dict.txt", fmttest::kOrdersText);
  EXPECT_EQ(std::system((dict_build_tool() + " " + dir + "/dict.txt >" + dir + "/out.txt").c_str()), 0);
  EXPECT_NE(shell_text::read_file(dir + "/out.txt").find("DIRECT \"QDDBD\""), std::string::npos);
}
