// ON ... GOTO/GOSUB whose selector ends in a comparison, LIKE or a logical
// condition: the operator must leave its 0/1 result for ON instead of taking
// the GOTO/GOSUB code behind it for a jump word.
#include <gtest/gtest.h>

#include <string>

#include "support/run_kbasic.h"

namespace {

std::string forms_session(const std::string& input) {
  KbasicRun r = run_kbasic(input, {}, {}, "", 120);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string banner_end = "READY\n";
  const size_t at = r.out.find(banner_end);
  return at == std::string::npos ? r.out : r.out.substr(at + banner_end.size());
}

TEST(OnForms, ConditionSelectorPicksTarget) {
  struct Case {
    const char* selector;
    const char* expected;  // 0 and 1 select the first and the second target
  } cases[] = {
      {"(1<=-1)", "FIRST"},
      {"(1>=-1)", "SECOND"},
      {"1<2", "SECOND"},
      {"A=0", "SECOND"},
      {"(A<>0)", "FIRST"},
      {"(A=0 OR B=2)", "SECOND"},
      {"(A=1 AND B=2)", "FIRST"},
      {"(A AND B)", "FIRST"},
      {"(B AND 1)", "SECOND"},
      {"A$ LIKE \"X*\"", "SECOND"},
      {"(A<B)+1", "SECOND"},  // 1+1: past the list, the last target
      {"-(A<B)", "FIRST"},
  };
  for (const Case& c : cases) {
    const std::string program = std::string("10 A=0; B=2; A$=\"XY\"\n20 ON ") + c.selector +
                                " GOTO 100,200\n30 PRINT \"NONE\"; END\n100 PRINT \"FIRST\"; END\n"
                                "200 PRINT \"SECOND\"; END\nRUN\n";
    const std::string out = forms_session(program);
    EXPECT_TRUE(contains(out, c.expected)) << c.selector << "\n" << out;
    EXPECT_FALSE(contains(out, "!ERROR")) << c.selector << "\n" << out;
  }
}

TEST(OnForms, GosubReturnsAfterConditionSelector) {
  const std::string out = forms_session(
      "10 ON (1<=-1) GOSUB 100,200; PRINT \"BACK\"\n20 ON 2>1 GOSUB 100,200; PRINT \"AGAIN\"; END\n"
      "100 PRINT \"FIRST\"; RETURN\n200 PRINT \"SECOND\"; RETURN\nRUN\n");
  EXPECT_TRUE(contains(out, "FIRST\nBACK\nSECOND\nAGAIN\n")) << out;
}

// Inside an IF the filler in front of ON's GOTO is not taken for a FI, and
// the listing gives back the source text.
TEST(OnForms, ListsAsTyped) {
  const std::string out = forms_session(
      "10 ON (1<=-1) GOTO 100,200\n20 IF 1 THEN ON A<B GOSUB 100 ELSE PRINT 1 FI\n"
      "30 ON (A=1 OR B=2) GOTO 100\nLIST\n");
  EXPECT_TRUE(contains(out, "00010 ON 1<=-1 GOTO 00100,00200\n")) << out;
  EXPECT_TRUE(contains(out, "ON A<B GOSUB 00100 ELSE PRINT 1 FI\n")) << out;
  EXPECT_TRUE(contains(out, "00030 ON (A=1 OR B=2) GOTO 00100\n")) << out;
}

}  // namespace
