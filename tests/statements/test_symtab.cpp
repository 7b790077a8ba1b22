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
  EXPECT_EQ(got[11].error, 17);
}

}  // namespace
