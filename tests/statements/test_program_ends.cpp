// END, STOP, EXIT, START, RESET, CLEAR, BEGIN and RELEASE end to end
// through the headless kbasic binary, and END inside a CALLed program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "channels/channel_layer.h"
#include "engine/decimal.h"
#include "engine/main_loop.h"
#include "engine/top_level.h"
#include "frontend/instance.h"
#include "statements/statement_table.h"
#include "support/resident_programs.h"
#include "support/run_kbasic.h"
#include "terminals/host_console.h"

namespace {

// What the task printed after its banner, and its exit status.
struct Session {
  std::string out;
  int status;
};

// Runs one script in a kbasic process of its own, so no variable, program or open channel passes
// from one case to the next.
Session run(const std::string& input, const std::vector<std::string>& args = {}) {
  KbasicRun r = run_kbasic(input, args, {}, "", 60);
  const std::string banner_end = "READY\n";
  // Only the first "READY" is cut away. A later one stays in the text, so a case can expect
  // "READY" followed by output to show that control came back to the console. Without a banner the
  // whole output is returned.
  const size_t at = r.out.find(banner_end);
  return {at == std::string::npos ? r.out : r.out.substr(at + banner_end.size()), r.status};
}

struct EndCase {
  const char* input;
  const char* expected;
  const char* absent;  // must not be shown (null: nothing)
};

// Both texts are searched as substrings, so an expected value may leave out what stands around it.
// The input is shown with each failure to tell which case it was.
void check_cases(const EndCase* cases, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const EndCase& c = cases[i];
    const Session s = run(c.input);
    EXPECT_EQ(s.status, script_status(s.out)) << c.input;
    EXPECT_TRUE(contains(s.out, c.expected)) << c.input << "\n" << s.out;
    if (c.absent) {
      EXPECT_FALSE(contains(s.out, c.absent)) << c.input << "\n" << s.out;
    }
  }
}

TEST(ProgramEnds, EndStopExitStart) {
  const EndCase cases[] = {
      // The program stops at END or STOP; its variables stay for the console.
      {"10 A=1\n20 END\n30 PRINT \"NO\"\nRUN\nPRINT A+1\n", "READY\n 2\n", "NO"},
      {"10 A=4\n20 STOP\n30 PRINT \"NO\"\nRUN\nPRINT A+1\n", "READY\n 5\n", "NO"},
      // The GOSUB return of the ended run is gone.
      {"10 GOSUB 100\n20 PRINT \"BACK\"\n100 END\nRUN\n10 RETURN\nRUN 10\n", "!ERROR=27", "BACK"},
      {"EXIT\n", "!ERROR=27  (RETURN Without GOSUB)", nullptr},
      {"10 PRINT \"IN\"\n20 EXIT\nRUN\n", "!ERROR=27", nullptr},
      {"START 1\n", "!ERROR=-1", nullptr},
  };
  check_cases(cases, std::size(cases));
}

TEST(ProgramEnds, ResetKeepsVariablesDropsFrames) {
  // Each program runs RESET inside an open GOSUB, FOR or WHILE, and the closing statement then
  // fails: RETURN with 27, NEXT with 28. For WEND any error number will do.
  const EndCase cases[] = {
      {"A=5\nRESET\nPRINT A\n", "5\n", nullptr},
      {"10 GOSUB 100\n20 PRINT \"BACK\"\n30 END\n100 RESET\n110 RETURN\nRUN\n", "!ERROR=27", "BACK"},
      {"10 FOR I=1 TO 3\n20 RESET\n30 NEXT I\nRUN\n", "!ERROR=28", nullptr},
      {"10 WHILE 1\n20 RESET\n30 WEND\nRUN\n", "!ERROR=", nullptr},
  };
  check_cases(cases, std::size(cases));
}

TEST(ProgramEnds, ClearAndBeginWithExcept) {
  // The printed bar makes an empty string visible: after a plain CLEAR, A prints as 0 and B$ adds
  // nothing before the bar. With EXCEPT, the listed names keep their values and the others print
  // as 0 or empty.
  const EndCase cases[] = {
      {"A=5\nB$=\"X\"\nCLEAR\nPRINT A,B$,\"|\"\n", "0|\n", nullptr},
      {"A=5\nB$=\"X\"\nC=7\nCLEAR EXCEPT A, B$\nPRINT A,B$,\"|\",C\n", " 5X| 0\n", nullptr},
      {"A%=3\nD=1\nCLEAR EXCEPT A%\nPRINT A%,\"|\",D\n", " 3| 0\n", nullptr},
      {"DIM A(3)\nA(1)=4\nB=1\nCLEAR EXCEPT A[ALL], B\nPRINT A(1),\"|\",B\n", " 4| 1\n", nullptr},
      // A listed variable that was never created is no error.
      {"CLEAR EXCEPT Q\nPRINT \"OK\"\n", "OK\n", "!ERROR"},
      // Global strings stay; a global numeric scalar goes.
      {"]G$=\"KEEP\"\n]N=3\nCLEAR\nPRINT ]G$,\"|\",]N\n", "KEEP| 0\n", nullptr},
      // The statement after the list runs.
      {"A=2\nB=3\nCLEAR EXCEPT A; PRINT A,\"|\",B\n", " 2| 0\n", nullptr},
      // Marks last for one clearing only.
      {"A=2\nCLEAR EXCEPT A\nCLEAR\nPRINT A\n", "0\n", nullptr},
      {"10 A=1; B=2\n20 CLEAR EXCEPT B\n30 PRINT A,\"|\",B\nRUN\n", " 0| 2\n", nullptr},
      {"A=5\nB$=\"X\"\nC=7\nBEGIN EXCEPT B$\nPRINT A,B$,\"|\",C\n", " 0X| 0\n", nullptr},
      // The program stays.
      {"10 PRINT \"KEPT\"\nBEGIN\nRUN\n", "KEPT\n", nullptr},
  };
  check_cases(cases, std::size(cases));
}

TEST(ProgramEnds, EndAndBeginCloseChannelsClearKeepsThem) {
  // Put in front of every case, because each session needs the file F before it can open it.
  const std::string make = "SERIAL \"F\",5,30\n";
  // Error 14 is the sign that channel 1 is still open. The first three cases must reopen it
  // without that error after END, STOP and BEGIN; the last expects the error, because CLEAR and
  // RESET leave the channel open.
  const EndCase cases[] = {
      {"10 OPEN (1)\"F\"\n20 END\nRUN\nOPEN (1)\"F\"\nPRINT \"REOPENED\"\n", "REOPENED\n", "!ERROR=14"},
      {"10 OPEN (1)\"F\"\n20 STOP\nRUN\nOPEN (1)\"F\"\nPRINT \"REOPENED\"\n", "REOPENED\n", "!ERROR=14"},
      {"OPEN (1)\"F\"\nBEGIN\nOPEN (1)\"F\"\nPRINT \"REOPENED\"\n", "REOPENED\n", "!ERROR=14"},
      {"OPEN (1)\"F\"\nCLEAR\nRESET\nOPEN (1)\"F\"\n", "!ERROR=14", nullptr},
  };
  std::vector<std::string> inputs;
  std::vector<EndCase> with_file;
  // All the strings are built before any c_str() is taken. EndCase holds bare pointers, and a
  // growing vector moves its strings, which could leave earlier pointers dangling. For the same
  // reason inputs must outlive the call to check_cases().
  for (const EndCase& c : cases) inputs.push_back(make + c.input);
  for (size_t i = 0; i < std::size(cases); ++i) with_file.push_back({inputs[i].c_str(), cases[i].expected, cases[i].absent});
  check_cases(with_file.data(), with_file.size());
}

TEST(ProgramEnds, ReleaseEndsTheProcess) {
  struct ReleaseCase {
    const char* input;
    int status;
    const char* expected;
  } cases[] = {
      {"RELEASE\nPRINT \"AFTER\"\n", 0, ""},
      {"RELEASE 3\nPRINT \"AFTER\"\n", 3, ""},
      {"10 PRINT \"BEFORE\"\n20 RELEASE 7\n30 PRINT \"AFTER\"\nRUN\n", 7, "BEFORE\n"},
      {"10 PRINT \"BEFORE\"\n20 RELEASE\n30 PRINT \"AFTER\"\nRUN\n", 0, "BEFORE\n"},
  };
  // The number after RELEASE becomes the exit status, and without one it is 0. An empty expected
  // text matches any output, so for the first two cases the status and the missing "AFTER" are the
  // real checks.
  for (const ReleaseCase& c : cases) {
    const Session s = run(c.input);
    EXPECT_EQ(s.status, c.status) << c.input;
    EXPECT_TRUE(contains(s.out, c.expected)) << c.input << "\n" << s.out;
    EXPECT_FALSE(contains(s.out, "AFTER")) << c.input << "\n" << s.out;
  }
  // The task's own terminal is released; another name is refused.
  const Session own = run("RELEASE \"T1\"\nPRINT \"AFTER\"\n", {"T1"});
  // The process was started with T1 as its argument, so RELEASE "T1" names its own terminal and
  // must end it before "AFTER" is printed.
  EXPECT_EQ(own.status, script_status(own.out));
  EXPECT_FALSE(contains(own.out, "AFTER")) << own.out;
}

TEST(ProgramEnds, ReleaseArgumentErrors) {
  // A refused RELEASE is an ordinary error: the task goes on.
  const EndCase cases[] = {
      {"RELEASE \"ABC\"\nPRINT \"GOES ON\"\n", "!ERROR=46  (String Size)\n\nREADY\nGOES ON\n", nullptr},
      {"RELEASE \"ZZ\"\nPRINT \"GOES ON\"\n", "!ERROR=13  (File/Device Access)\n\nREADY\nGOES ON\n", nullptr},
      {"RELEASE 1.5\nPRINT \"GOES ON\"\n", "!ERROR=41  (Integer Range)\n\nREADY\nGOES ON\n", nullptr},
      {"10 SETERR 30\n20 RELEASE \"ZZ\"\n30 PRINT \"TRAPPED\"\nRUN\n", "TRAPPED\n", nullptr},
  };
  check_cases(cases, std::size(cases));
}

TEST(ProgramEnds, ResetRestoresPrecisionAndRunState) {
  // This test calls stmt_reset() in the test process itself. Every global gets a value other than
  // the one expected afterwards, so a field that RESET skips shows up as a failure.
  g_precision = 4;
  g_declared_precision = 4;
  g_seterr_line = 100;
  g_seterr_armed = 100;
  g_set_erc = 5;
  g_setesc_line = 200;
  g_error_line = 30;
  g_escape_when_line = 40;
  ValueCell cell{};
  // The statement hands back the pointer it was given, and a null pointer is accepted and returned
  // as well.
  EXPECT_EQ(stmt_reset(&cell), &cell);
  EXPECT_EQ(stmt_reset(nullptr), nullptr);
  // Precision goes back to 2, not to 0 like the line numbers and error fields below.
  EXPECT_EQ(g_precision, 2);
  EXPECT_EQ(g_declared_precision, 2);
  EXPECT_EQ(g_seterr_line, 0);
  EXPECT_EQ(g_seterr_armed, 0);
  EXPECT_EQ(g_set_erc, 0);
  EXPECT_EQ(g_setesc_line, 0);
  EXPECT_EQ(g_error_line, 0);
  EXPECT_EQ(g_escape_when_line, 0);
}

// END, STOP and EXIT in a CALLed program go back to the caller.
std::string run_with_program(const std::vector<std::string>& lines, const std::string& input) {
  return run_with_programs({{"SUB", lines}}, input);
}

TEST(ProgramEnds, EndInCalledProgramReturnsToCaller) {
  // All three statements must behave alike in a called program, although at the console EXIT alone
  // gives error 27.
  for (const char* end : {"END", "STOP", "EXIT"}) {
    const std::string out = run_with_program({"10 PRINT \"IN\"", std::string("20 ") + end, "30 PRINT \"NO\""},
                                             "10 CALL \"SUB\"\n20 PRINT \"BACK\"\nRUN\n");
    // The two words must follow each other directly, so nothing may be printed between the end of
    // the called program and the caller's next line.
    EXPECT_TRUE(contains(out, "IN\nBACK\n")) << end << "\n" << out;
    EXPECT_FALSE(contains(out, "NO")) << end << "\n" << out;
    EXPECT_FALSE(contains(out, "!ERROR")) << end << "\n" << out;
  }
}

}  // namespace
