// API( and XCALL end to end: programs typed at kbasic call the suite's own
// test library (and libc) with values, references and descriptors.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/run_kbasic.h"

namespace {

// Calls native procedures from BASIC programs that are built as strings and run through
// run_kbasic. XCALL finds its procedure through the library list that run_with_library puts in the
// environment, whereas API( names its library in the statement, which the helper api writes out.
// check_calls gives each case a run of its own, so variables and the TCB(3) result do not carry
// over from one case to the next.
const std::string kLib = KB_EXTERNAL_TEST_LIBRARY;

std::string run_with_library(const std::string& input) {
  // The first library in the list does not exist, so each XCALL here also shows that the search
  // goes on to the next entry.
  const KbasicRun r = run_kbasic(input, {}, {"KSTRL_EXTERNAL=/nonexistent/lib.so;\"" + kLib + "\""}, "", 60);
  // The wanted exit status is worked out from the output, because many inputs end in an error on
  // purpose.
  EXPECT_EQ(r.status, script_status(r.out)) << r.err;
  const std::string banner_end = "READY\n";
  const size_t at = r.out.find(banner_end);
  // Dropping the text up to READY keeps the banner from matching an expected string. Without READY
  // the whole output is kept for the failure message.
  return at == std::string::npos ? r.out : r.out.substr(at + banner_end.size());
}

struct CallCase {
  std::string input;
  std::string expected;
};

void check_calls(const std::vector<CallCase>& cases) {
  for (const CallCase& c : cases) {
    const std::string out = run_with_library(c.input);
    EXPECT_TRUE(contains(out, c.expected)) << c.input << "\n---\n" << out;
  }
}

// The args text must bring its own leading comma: ",1,2,3" follows the procedure name directly,
// and an empty one makes a call without arguments.
std::string api(const std::string& proc, const std::string& args = "") {
  return "API(\"" + kLib + "\",\"" + proc + "\"" + args + ")";
}

// The descriptor results pack three values: 264194 is 4*65536 + 8*256 + 2, where 2 is the low byte
// of 258, and 200289 is 3*65536 + 14*256 + 97, the length and type of "abc" and its first letter.
TEST(Xcall, ArgumentsByValueReferenceAndDescriptor) {
  check_calls({
      {"X=-2\nXCALL \"t_chkw\",\"D:W\",X\nPRINT TCB(3)\n", " 1\n"},
      {"XCALL \"t_chkw\",\"D:W\",-2\nPRINT TCB(3)\n", " 1\n"},
      // Length 4, type 8, low byte first.
      {"XCALL \"t_desc\",\"D:L\",258\nPRINT TCB(3)\n", " 264194\n"},
      {"XCALL \"t_desc\",\"D\",\"abc\"\nPRINT TCB(3)\n", " 200289\n"},
      {"XCALL \"t_sum\",\"V,V,V\",1,2,3\nPRINT TCB(3)\n", " 6\n"},
      {"XCALL \"t_sum\",\"V:B,V,V\",1,2,3\nPRINT TCB(3)\n", " 6\n"},
      // By reference: the variables get their data back.
      {"N=41\nXCALL \"t_incr\",\"R\",N\nPRINT N,TCB(3)\n", " 42 42\n"},
      {"N=41\nXCALL \"t_incr\",\"\",N\nPRINT N\n", " 42\n"},
      {"A$=\"abc\"\nXCALL \"t_upper\",\"R\",A$\nPRINT A$\n", "ABC\n"},
      {"A$=\"abc\"\nXCALL \"t_upper_desc\",\"D\",A$\nPRINT A$\n", "ABC\n"},
      // Fewer items than arguments: the rest go by reference.
      {"N=1\nM=5\nXCALL \"t_incr\",\"R\",N,M\nPRINT N,M\n", " 2 5\n"},
      {"N=0\nXCALL \"t_setmax\",\"D:W\",N\nPRINT N\n", " 32767\n"},
      {"N=0\nXCALL \"t_setmax\",\"D:BU\",N\nPRINT N\n", " 127\n"},
      {"N=0\nXCALL \"t_setmax\",\"D:L\",N\nPRINT N\n", " 2147483647\n"},
      // A call without arguments stores nothing back.
      {"XCALL \"t_text\"\nPRINT \"DONE\"\n", "DONE\n"},
      {"10 XCALL \"t_sum\",\"V,V,V\",4,5,6; PRINT TCB(3)\nRUN\n", " 15\n"},
  });
}

TEST(Xcall, Refusals) {
  std::string many;
  // Builds ",1,2" and so on up to 21, more arguments than a call accepts.
  for (int i = 1; i <= 21; ++i) many += "," + std::to_string(i);
  // The same X=-2 that passes as D:W above is refused with 40 as D:WU, since the value does not
  // fit the unsigned type.
  check_calls({
      {"XCALL \"nosuch\"\n", "!ERROR=12"},
      {"XCALL \"\"\n", "!ERROR=12"},
      {"XCALL \"t_chkw\",\"Q\",1\n", "!ERROR=17"},
      {"XCALL \"t_chkw\",\"R:XX\",1\n", "!ERROR=17"},
      {"XCALL \"t_chkw\",1,1\n", "!ERROR=17"},
      {"X=-2\nXCALL \"t_chkw\",\"D:WU\",X\n", "!ERROR=40"},
      {"XCALL \"t_chkw\",\"D:F\",1\n", "!ERROR=40"},
      {"XCALL \"t_chkw\",\"D:T\",1\n", "!ERROR=-1"},
      {"XCALL \"t_chkw\",\"V\",\"ABCDE\"\n", "!ERROR=46"},
      {"XCALL \"t_sum\",\"\"" + many + "\n", "!ERROR=36"},
      {"DIM A[3]\nXCALL \"t_incr\",\"R\",A[1]\n", "!ERROR=-1"},
  });
}

TEST(Api, CallsAndResults) {
  // The t_cellbad call appears twice, once for its error and once to show that N still prints 7
  // afterwards.
  check_calls({
      {"X=API(\"libc.so.6\",\"abs\",-5)\nPRINT X\n", " 5\n"},
      {"X=2*API(\"libc.so.6\",\"abs\",-5)+1\nPRINT X\n", " 11\n"},
      {"PRINT " + api("t_text") + "\n", "HELLO\n"},
      {"X=" + api("t_sum", ",1,2,3") + "\nPRINT X\n", " 6\n"},
      {"PRINT LEN(" + api("t_addr", ",0") + ")\n", " 0\n"},
      {"A$=\"abc\"\nX=" + api("t_upper", ",A$") + "\nPRINT A$,X\n", "ABC 3\n"},
      {"N=7\nX=" + api("t_cell42", ",N") + "\nPRINT N\n", " 42\n"},
      // A spoiled value cell leaves the variable as it was.
      {"N=7\nX=" + api("t_cellbad", ",N") + "\n", "!ERROR=26"},
      {"N=7\nX=" + api("t_cellbad", ",N") + "\nPRINT N\n", " 7\n"},
      {"PRINT " + api("t_addr", ",16") + "\n", "!ERROR=103"},
      {"PRINT " + api("t_noend") + "\n", "!ERROR=46"},
      {"PRINT API(\"libc.so.6\",\"nosuchprocedure\")\n", "!ERROR=103"},
      {"PRINT API(\"/nonexistent/lib.so\",\"abs\",1)\n", "!ERROR=103"},
      {"PRINT API(\"libc.so.6\",\"abs\",1.5)\n", "!ERROR=17"},
      {"PRINT API(\"libc.so.6\",\"abs\",1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21)\n", "!ERROR=36"},
  });
}

// Junk addresses as API( text results: every one gives a text or 103,
// never a crash.
TEST(Api, JunkAddressesNeverCrash) {
  std::mt19937_64 random(16);
  std::string program;
  for (int i = 0; i < 200; ++i) {
    const int64_t value = static_cast<int32_t>(random());
    const int line = 100 + 10 * i;
    program += std::to_string(line) + " X$=" + api("t_addr", "," + std::to_string(value) + ",ERR=" +
                                                   std::to_string(line + 5)) + "\n";
    program += std::to_string(line + 5) + " N=N+1\n";
  }
  program += "9010 PRINT \"END\",N\nRUN\n";
  const KbasicRun r = run_kbasic(program, {}, {}, "", 120);
  EXPECT_EQ(r.status, script_status(r.out)) << r.err;
  EXPECT_TRUE(contains(r.out, "END")) << r.out;
}

}  // namespace
