// The exception program named on the CNF line: an error without a handler
// asks "PROGRAM EXCEPTION ENCOUNTERED" and the operator's answer starts the
// program (RETURN), goes on (R), stops at the console (C) or traces (T).
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/console_session.h"
#include "support/run_kbasic.h"

namespace {

const char kFailing[] = "10 PRINT \"MAIN\"\n20 X=1/0\n30 PRINT \"AFTER\"\nRUN\n";
const char kPrompt[] = "PROGRAM EXCEPTION ENCOUNTERED, RETURN TO CONTINUE. ";

// A directory holding the programs EXC (RUN: it ends), SUB (CALLed: it
// EXITs) and SUB12 (CALLed: it EXITs with 12), configured with the given
// exception program.
std::string task_dir(const std::string& exception_program) {
  const std::string dir = make_temp_dir();
  std::ofstream(dir + "/TERMINAL");
  run_kbasic("10 PRINT \"IN EXC\"\n20 END\nPROGRAM \"EXC\",4000\nSAVE \"EXC\"\nNEW\n"
             "10 PRINT \"IN SUB\"\n20 EXIT\nPROGRAM \"SUB\",4000\nSAVE \"SUB\"\nNEW\n"
             "10 PRINT \"IN SUB12\"\n20 EXIT 12\nPROGRAM \"SUB12\",4000\nSAVE \"SUB12\"\n",
             {}, {}, dir);
  std::ofstream(dir + "/IPLINPUT.TXT") << "CNF 1,1,1,32," << exception_program
                                       << ",0,0,M,/\nPTN 1,64000\nDEV T0,7,0,0,0,0,0,CON\n"
                                          "DEV D0,1,0,,0,0,0,.\nIPL 0,255,\nEND\n";
  return dir;
}

std::string answered(const std::string& exception_program, const std::string& answers) {
  return run_kbasic(kFailing + answers, {}, {}, task_dir(exception_program)).out;
}

TEST(ExceptionProgram, ErrorOfACalledExceptionProgramReachesTheFailingLine) {
  // EXIT 12 carries 12 back into the failing program, which has no handler
  // for it: the prompt comes again, and C shows 12 at the failing line.
  const std::string out = answered(".SUB12", "\nC\nPRINT 5\n");
  EXPECT_TRUE(contains(out, std::string(kPrompt) + "IN SUB12\n" + kPrompt +
                                "\n!ERROR=12  (Undefined or Duplicate File ID)\n00020 LET X=1/0\n"))
      << out;
  EXPECT_FALSE(contains(out, "AFTER")) << out;
}

}  // namespace

TEST(ExceptionProgram, ReturnRunsOrCallsTheProgram) {
  const std::string run = answered("EXC", "\n");
  EXPECT_TRUE(contains(run, std::string("MAIN\n") + kPrompt + "IN EXC\n")) << run;
  EXPECT_FALSE(contains(run, "AFTER")) << run;
  EXPECT_FALSE(contains(run, "!ERROR")) << run;
  // A leading "." CALLs it: the failing program goes on when it EXITs.
  const std::string call = answered(".SUB", "\n");
  EXPECT_TRUE(contains(call, std::string(kPrompt) + "IN SUB\nAFTER\n")) << call;
}

TEST(ExceptionProgram, OtherAnswers) {
  const std::string resume = answered("EXC", "R\n");
  EXPECT_TRUE(contains(resume, std::string(kPrompt) + "AFTER\n")) << resume;
  const std::string console = answered("EXC", "C\nPRINT 5\n");
  EXPECT_TRUE(contains(console, "!ERROR=40  (Numeric Value Overflow)\n00020 LET X=1/0\n\nREADY\n 5\n")) << console;
  const std::string traced = answered("EXC", "T\n");
  EXPECT_TRUE(contains(traced, "00030 PRINT \"AFTER\"\nAFTER\n")) << traced;
  // The prompt repeats until a key it knows.
  const std::string again = answered("EXC", "Q\nR\n");
  EXPECT_TRUE(contains(again, std::string(kPrompt) + kPrompt + "AFTER\n")) << again;
}

TEST(ExceptionProgram, MissingProgramStopsAtTheConsole) {
  const std::string out = answered("NOPE", "\nPRINT 6\n");
  EXPECT_TRUE(contains(out, "!ERROR=12  (Undefined or Duplicate File ID)")) << out;
  EXPECT_TRUE(contains(out, "READY\n 6\n")) << out;
}
