// Shared by the record-format tests: a kbasic directory whose data
// dictionary is built from a dictionary text by the fixture builder, and
// typed lines run against it.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/statements/test_file_create_support.h"
#include "tools/dict_build/dict_text.h"

namespace fmttest {

// The fixture formats most tests use: ORDERS with fields from offset 0 and
// CUST with two text fields and one with a "-" in its name.
inline const char* kOrdersText =
    "FORMAT ORDERS\n"
    "FIELD QTY LEN=1 TYPE=4 PREC=1\n"
    "FIELD AMT LEN=4 TYPE=3 PREC=3\n"
    "FIELD DUE LEN=6 DATE=2\n"
    "FIELD D7 LEN=3 DATE=7\n"
    "FIELD YN LEN=1 YESNO RULE=2\n"
    "FIELD PRICE LEN=8 TYPE=13 PREC=3\n"
    "FORMAT CUST\n"
    "FIELD NAME LEN=10\n"
    "FIELD CITY LEN=8\n"
    "FIELD CUST-NO LEN=4 TYPE=4 PREC=1\n"
    "FORMAT LINES\n"
    "FIELD CODE LEN=2 OCCURS=3 DEFAULT=AB\n"
    "FIELD NOTE LEN=5 DEFAULT=hello\n";

// A session directory holding a dictionary built from `text`.
inline std::string dictionary_dir(const std::string& text) {
  const std::string dir = filetest::session_dir();
  const KbasicRun run = run_kbasic(dictbuild::basic_script(dictbuild::build_records(text)), {}, {}, dir, 60);
  EXPECT_TRUE(filetest::exists(dir + "/QDDBD")) << run.out;
  EXPECT_EQ(run.out.find("!ERROR"), std::string::npos) << run.out;
  return dir;
}

// The lines that print the keys of a keyed file in order, one PRINT each
// (KEY( is the key of the record the next READ takes).
inline std::vector<std::string> keyed_file_listing(const std::string& file) {
  return {"5 OPEN (2)\"" + file + "\"", "10 K$=KEY(2,ERR=20); READ RECORD (2)Y$", "15 PRINT HTA(K$); GOTO 10",
          "20 CLOSE (2); END", "RUN"};
}

struct Line {
  std::string typed;
  int error;                  // filetest::kOk: none
  std::vector<std::string> printed;
};

// Types the lines in one session and checks each one's error and output.
inline void expect_lines(const std::string& dir, const std::vector<Line>& lines) {
  const size_t N = lines.size();
  std::vector<std::string> typed;
  for (const Line& l : lines) typed.push_back(l.typed);
  std::string raw;
  const auto got = filetest::type_lines(dir, typed, &raw);
  ASSERT_EQ(got.size(), N) << raw;
  for (size_t i = 0; i < N; ++i) {
    EXPECT_EQ(got[i].error, lines[i].error) << lines[i].typed << "\n" << raw;
    EXPECT_EQ(got[i].printed, lines[i].printed) << lines[i].typed;
  }
}

template <size_t N>
void expect_lines(const std::string& dir, const Line (&lines)[N]) {
  expect_lines(dir, std::vector<Line>(lines, lines + N));
}

}  // namespace fmttest
