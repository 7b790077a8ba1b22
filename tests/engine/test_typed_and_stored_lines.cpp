// Lines as a new user types them at a headless kbasic: typed GOTO, empty
// statements, DIM with bounds and of string arrays, string-array elements
// as targets, the listing of a line that did not compile, and WHILE under
// SET ERC.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_kbasic.h"

namespace {

struct Session {
  const char* name;
  std::vector<std::string> typed;
  std::vector<std::string> printed;
};

void expect_sessions(const std::vector<Session>& sessions) {
  for (const Session& s : sessions) {
    std::string input;
    for (const std::string& line : s.typed) input += line + "\n";
    const KbasicRun run = run_kbasic(input);
    EXPECT_EQ(printed_lines(run.out), s.printed) << s.name << "\n" << run.out;
  }
}

const std::string kSyntax = "!ERROR=20  (Statement Structure (Syntax))";
const std::string kSubscript = "!ERROR=42  (Nonexistent Subscript)";
const std::string kRange = "!ERROR=41  (Integer Range)";

}  // namespace

TEST(TypedAndStoredLines, TypedGotoRunsTheProgramAndLaterLinesRunWhole) {
  expect_sessions({
      {"goto, then typed lines with several statements",
       {"10 PRINT \"L10\"", "20 PRINT X", "X=5", "GOTO 10", "PRINT \"A\"; PRINT \"B\"", "IF 1 THEN PRINT \"X\""},
       {"L10", " 5", "A", "B", "X"}},
      {"goto to a label-less missing line ends the run", {"10 PRINT 1", "GOTO 5", "PRINT 2"}, {" 1", " 2"}},
  });
}

TEST(TypedAndStoredLines, EmptyLastStatementDoesNothing) {
  expect_sessions({
      {"stored", {"10 X=1;", "20 PRINT X+1;", "RUN"}, {" 2"}},
      {"typed", {"X=3;", "PRINT X;"}, {" 3"}},
  });
}

TEST(TypedAndStoredLines, DimWithBounds) {
  expect_sessions({
      {"one dimension",
       {"DIM W(5:7)", "W(5)=1", "W(7)=2", "PRINT W(5),W(6),W(7)", "W(4)=1", "W(8)=1", "PRINT W(0)"},
       {" 1 0 2", kSubscript, kSubscript, kSubscript}},
      {"two dimensions, negative bounds",
       {"DIM V(-2:2,1:3)", "V(-2,3)=4", "V(2,1)=5", "PRINT V(-2,3),V(2,1)", "V(-3,1)=1", "V(0,0)=1"},
       {" 4 5", kSubscript, kSubscript}},
      {"a lower bound above the upper", {"DIM W(7:5)"}, {kRange}},
  });
}

TEST(TypedAndStoredLines, DimOfStringArrayGivesEveryElementItsLengthAndFill) {
  expect_sessions({
      {"length and fill",
       {"DIM S$[1](3,\"P\")", "PRINT S$[0],S$[1],LEN(S$[1])", "DIM T$[2](2)", "PRINT \"<\",T$[2],\">\""},
       {"PPPPPP 3", "<  >"}},
      {"with bounds", {"DIM B$[1:2](2,\"*\")", "PRINT B$[1],B$[2]"}, {"****"}},
      {"element too long", {"DIM S$[1](65001)", "DIM S$[1](-1)"}, {kRange, kRange}},
  });
}

TEST(TypedAndStoredLines, StringArrayElementsAreTargets) {
  expect_sessions({
      {"let", {"DIM S$[2]", "S$[0]=\"P\"", "LET S$[1]=\"Q\",S$[2]=\"R\"", "PRINT S$[0],S$[1],S$[2]"}, {"PQR"}},
      {"a substring of an element still is", {"DIM S$[1](4,\"-\")", "S$[1](2,2)=\"AB\"", "PRINT S$[1]"}, {"-AB-"}},
      {"compared, not assigned, in an IF", {"DIM S$[1]", "S$[0]=\"T\"", "IF S$[0]=\"T\" THEN PRINT \"EQ\""}, {"EQ"}},
      {"input", {"10 DIM S$[1]", "20 INPUT S$[1]", "30 PRINT S$[1]", "RUN", "HELLO"}, {"HELLO"}},
  });
}

TEST(TypedAndStoredLines, LineThatDidNotCompileListsAsTyped) {
  expect_sessions({
      {"listing and the error display",
       {"10 ZZZ=1", "40 B$=$0D0$", "50 X=1;;Y=2", "LIST", "RUN"},
       // LIST leads a line that did not compile by a marker record ("*ERR"
       // and the error's column, which a terminal shows as a "V" above it).
       {"00010 LET ZZZ=1", "*ERRV", "00040 B$=$0D0$", "*ERRV", "00050 X=1;;Y=2", kSyntax, "00040 B$=$0D0$"}},
  });
}

TEST(TypedAndStoredLines, WhileConditionFailingUnderErcEndsTheLoop) {
  expect_sessions({
      {"at the WHILE",
       {"10 SET ERC 5", "20 WHILE 1/X", "30 PRINT \"IN\"", "40 WEND", "50 PRINT \"OUT\"", "RUN"},
       {"OUT"}},
      {"at the WEND",
       {"10 SET ERC 5", "15 X=1", "20 WHILE 1/X", "30 PRINT \"IN\"; X=0", "40 WEND", "50 PRINT \"OUT\"",
        "RUN"},
       {"IN", "OUT"}},
  });
}

// A program stopped inside a line by ESCAPE goes on with RUN. When that line
// is typed anew, appended to or deleted meanwhile, the place kept inside
// its old text means nothing: it goes on at the new line's start, or at
// the line after the one deleted.
TEST(TypedAndStoredLines, LineRetypedWhileStoppedInsideItRunsFromItsStart) {
  const std::vector<std::string> program = {"10 I=0", "20 I=I+1",
                                            "30 PRINT \"A\",I; IF I=2 THEN ESCAPE; PRINT \"NOT\",I",
                                            "40 PRINT \"AFTER\",I; IF I<3 THEN GOTO 20", "RUN"};
  const std::string stop = "00030 PRINT \"A\",I; IF I=2 THEN ESCAPE ; PRINT \"NOT\",I";
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> typed = program;
    typed.insert(typed.end(), more.begin(), more.end());
    return typed;
  };
  expect_sessions({
      {"retyped, longer",
       with({"30 PRINT \"NEW LONGER LINE THAN BEFORE\",I; PRINT \"MORE\"", "RUN"}),
       {"A 1", "AFTER 1", "A 2", stop, "NEW LONGER LINE THAN BEFORE 2", "MORE", "AFTER 2",
        "NEW LONGER LINE THAN BEFORE 3", "MORE", "AFTER 3"}},
      {"retyped, shorter", with({"30 PRINT \"B\",I", "RUN"}), {"A 1", "AFTER 1", "A 2", stop, "B 2", "AFTER 2", "B 3", "AFTER 3"}},
      {"deleted", with({"30", "RUN"}), {"A 1", "AFTER 1", "A 2", stop, "AFTER 2", "AFTER 3"}},
  });
}
