// SYMTAB typed at kbasic: the program's symbol tables into a string array,
// dimensioned anew when the variable is not a one-dimensional array.
#include <gtest/gtest.h>

#include "tests/statements/test_file_create_support.h"

namespace {

TEST(Symtab, FillsTheElementsTheArrayHas) {
  const std::string dir = filetest::session_dir();
  const auto got = filetest::type_lines(
      dir, {"10 X=1", "20 FORMATINCLUDE #ORDERS", "SYMTAB 0,S$[ALL]", "PRINT HTA(S$[0]),\"|\",HTA(S$[4]),LEN(S$[4])",
            "PRINT LEN(S$[1])>0", "DIM T$[9]", "SYMTAB 1,T$[ALL]", "PRINT HTA(T$[0]),POS(\"#ORDERS\"=T$[4])>0",
            "DIM U$[3]", "SYMTAB 0,U$[ALL]", "PRINT HTA(U$[0])", "SYMTAB \"NOFILE\",U$[ALL]"});
  ASSERT_EQ(got.size(), 12u);
  EXPECT_EQ(got[3].printed, std::vector<std::string>{"000380|00 1"});
  EXPECT_EQ(got[4].printed, std::vector<std::string>{" 1"});
  EXPECT_EQ(got[7].printed, std::vector<std::string>{"000400 1"});
  EXPECT_EQ(got[10].printed, std::vector<std::string>{"000380"});
  EXPECT_EQ(got[11].error, 12);
}

// A program file gives the areas as the file stores them (the variables
// the lines use, the labels with their lines and offsets); a file of
// another type and a protected program are refused.
TEST(Symtab, ReadsTheAreasOfAProgramFile) {
  const std::string dir = filetest::session_dir();
  const auto got = filetest::type_lines(
      dir, {"10 X=1", "20 DEF FNA(Y)=Y+1", "30 TOP: Z$=\"A\"", "40 GOSUB TOP", "100 X=FNA(X)", "SAVE \"P\",2000",
            "SYMTAB \"P\",T$[ALL]",
            "PRINT HTA(T$[0]),\"|\",HTA(T$[1]),\"|\",HTA(T$[2]),\"|\",HTA(T$[3]),\"|\",HTA(T$[4])",
            "INDEXED \"D\",1,10", "SYMTAB \"D\",T$[ALL]", "PSAVE \"P\",PWD=\"KEY1\"", "SYMTAB \"P\",T$[ALL]"});
  ASSERT_EQ(got.size(), 12u);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(got[i].error, filetest::kOk) << i;
  EXPECT_EQ(got[7].printed, std::vector<std::string>{"000380|01580159025A2400|FFFF000D03544F50001E001D00||00"});
  EXPECT_EQ(got[9].error, 17);
  EXPECT_EQ(got[10].error, filetest::kOk);
  EXPECT_EQ(got[11].error, 18);
}

// A program in memory shows its labels with their lines and offsets and
// its functions with their lines, as the same program saved does.
TEST(Symtab, AProgramInMemoryFillsInLabelAndFunctionLines) {
  const std::string dir = filetest::session_dir();
  const auto got = filetest::type_lines(
      dir, {"20 DEF FNLONG(Y)=Y+2", "30 TOP: Z$=\"A\"", "40 GOSUB TOP", "50 NEXTONE: X=FNLONG(1)",
            "SYMTAB 0,M$[ALL]", "PRINT HTA(M$[2]),\"|\",HTA(M$[3])", "SAVE \"P\",2000", "SYMTAB \"P\",F$[ALL]",
            "PRINT M$[2]=F$[2],M$[3]=F$[3]"});
  ASSERT_EQ(got.size(), 9u);
  for (const auto& t : got) EXPECT_EQ(t.error, filetest::kOk);
  EXPECT_EQ(got[5].printed,
            std::vector<std::string>{"FFFF001903544F50001E0015074E4558544F4E450032002E00|FFFE000C044C4F4E47001400"});
  EXPECT_EQ(got[8].printed, std::vector<std::string>{" 1 1"});
}

// SAVE keeps only the labels and user functions a line still names (a
// label's own definition counts); the lines behind a dropped name still
// name what they named when the file is loaded again.
TEST(Symtab, SavedFileHoldsOnlyTheNamesStillReferenced) {
  const std::string dir = filetest::session_dir();
  const auto got = filetest::type_lines(
      dir, {"10 GONE: PRINT \"G\"", "20 GOSUB KEPT; PRINT FNKEPT(2)", "30 DEF FNGONE(X)=X+1",
            "40 DEF FNKEPT(X)=X*10", "50 END", "60 KEPT: PRINT \"K\"; RETURN", "10", "30", "SAVE \"P\",2000",
            "SYMTAB \"P\",T$[ALL]",
            "PRINT POS(\"GONE\"=T$[2]),POS(\"KEPT\"=T$[2])>0,POS(\"GONE\"=T$[3]),POS(\"KEPT\"=T$[3])>0",
            "LOAD \"P\"", "RUN"});
  ASSERT_EQ(got.size(), 13u);
  for (const auto& t : got) EXPECT_EQ(t.error, filetest::kOk);
  EXPECT_EQ(got[10].printed, std::vector<std::string>{" 0 1 0 1"});
  EXPECT_EQ(got[12].printed, (std::vector<std::string>{"K", " 20"}));
}

}  // namespace
