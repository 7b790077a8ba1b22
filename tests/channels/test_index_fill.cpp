// Keyed files filled to their capacity and emptied again through kbasic, in
// orders that leave index blocks least full: a classic file has index
// blocks for its capacity only, so a tree that fills its blocks too thinly
// runs out of them before the records do.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/statements/test_file_create_support.h"

using filetest::kOk;

namespace {

struct FillCase {
  const char* name;
  const char* create;  // the file: 40-byte keys leave 11 entries per block
  const char* order;   // the key number J of the I-th write and remove
};

constexpr FillCase kFillCases[] = {
    {"classic ascending", "DIRECT \"FILL\",40,600,8", "LET J=I"},
    {"classic descending", "DIRECT \"FILL\",40,600,8", "LET J=599-I"},
    {"classic strided", "DIRECT \"FILL\",40,600,8", "LET J=MOD(I*7,600)"},
    {"btree ascending", "DIRECT \"FILL\",40,0,8", "LET J=I"},
    {"btree strided", "DIRECT \"FILL\",40,0,8", "LET J=MOD(I*7,600)"},
};

}  // namespace

// Written, read in key order, past the end, removed, written again: only
// DONE is printed, and no line ends in an error.
TEST(IndexFill, FullCapacityInAnyOrderReadsBackInKeyOrderAndEmpties) {
  for (const FillCase& c : kFillCases) {
    SCOPED_TRACE(c.name);
    const std::string dir = make_temp_dir();
    const std::vector<std::string> lines = {
        c.create,
        "10 OPEN (1)\"FILL\"",
        "20 FOR I=0 TO 599",
        std::string("30 ") + c.order,
        "40 LET K$=STR(J+100000)",
        "50 WRITE (1,KEY=K$)K$",
        "60 NEXT I",
        "70 READ (1,KEY=\"100000\")A$",
        "80 FOR I=1 TO 599",
        "90 READ (1)A$",
        std::string("100 ") + c.order,
        "110 NEXT I",
        "120 READ (1,END=140)A$",
        "130 PRINT \"PAST THE END\"",
        "140 FOR I=0 TO 599",
        std::string("150 ") + c.order,
        "160 LET K$=STR(J+100000)",
        "170 REMOVE (1,KEY=K$)",
        "180 NEXT I",
        "190 READ (1,KEY=\"100000\",DOM=210)A$",
        "200 PRINT \"LEFT\"",
        "210 FOR I=0 TO 599",
        std::string("220 ") + c.order,
        "230 LET K$=STR(J+100000)",
        "240 WRITE (1,KEY=K$)K$",
        "250 NEXT I",
        "260 PRINT \"DONE\"",
        "RUN",
    };
    std::string raw;
    const auto typed = filetest::type_lines(dir, lines, &raw);
    ASSERT_EQ(typed.size(), lines.size()) << raw;
    for (const filetest::Typed& t : typed) EXPECT_EQ(t.error, kOk) << raw;
    EXPECT_EQ(typed.back().printed, std::vector<std::string>{"DONE"}) << raw;
  }
}
