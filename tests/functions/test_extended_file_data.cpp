// XFD( end to end: the eleven selectors on files, directories and the
// console, the order of its checks, and the FIN record's lock flag.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/statements/test_file_create_support.h"
#include "tests/support/typed_cases.h"

using filetest::Case;
using filetest::expect_cases;
using filetest::kOk;

// Drives the file functions by typing statements into a session and comparing error codes and,
// where given, printed text. Cases depend on those before them: files are created, opened on a
// channel and then queried, and a record saved in A$ is a snapshot that has to be fetched again
// after LOCK or UNLOCK. The directory tests first lay out host files, then read the directory
// through a channel like a file. The last of them types a whole program, because it loops until
// the end of the file.
TEST(ExtendedFileData, SelectorsOnASerialFile) {
  const std::string dir = filetest::session_dir();
  // The 12 and 5 given to SERIAL come back in the records: XFD(1,10) ends in 0000000C, and
  // XFD(1,7) holds 0000000C and 0005 after the name. That name is split there, with CUSTOM in
  // bytes 4 to 9 and ER in bytes 21 and 22. The lock flag is byte 50 of XFD(1,0), the last of the
  // five N printed from byte 46.
  const Case cases[] = {
      {"SERIAL \"CUSTOMER\",12,5", kOk, nullptr},
      {"OPEN (1)\"CUSTOMER\"", kOk, nullptr},
      {"PRINT HTA(XFD(1,10))", kOk, "000000000C"},
      {"PRINT HTA(XFD(1,6))", kOk, "01FFFFFFFFFFFFFF435553544F4D4552"},
      // no dictionary link: a blank, 67 blanks, 15 zero bytes
      {"PRINT LEN(XFD(1,4))", kOk, " 83"},
      {"L$=XFD(1,4)", kOk, nullptr},
      {"PRINT HTA(L$(1,1)),HTA(L$(68,16))", kOk, "2020000000000000000000000000000000"},
      // the file id record and a NUL byte
      {"F$=XFD(1,5)", kOk, nullptr},
      {"PRINT LEN(F$),HTA(F$(23))", kOk, " 2300"},
      {"PRINT LEN(XFD(0,0))", kOk, " 0"},
      {"PRINT LEN(XFD(1,3))", kOk, " 0"},
      {"PRINT XFD(1,2)", 41, nullptr},
      {"PRINT XFD(1,8)", 41, nullptr},
      {"PRINT XFD(1,9)", 41, nullptr},
      {"PRINT XFD(1,11)", 41, nullptr},
      {"PRINT XFD(1,-1)", 41, nullptr},
      // the selector is checked before the channel, 2 after it
      {"PRINT XFD(7,11)", 41, nullptr},
      {"PRINT XFD(7,2)", 14, nullptr},
      {"PRINT XFD(7,0)", 14, nullptr},
      // FIN record: 85 bytes, then the path XFD(1,7) ends with
      {"A$=XFD(1,0),B$=XFD(1,7)", kOk, nullptr},
      {"PRINT LEN(A$)-85=LEN(B$)-32,A$(86)=B$(33)", kOk, " 1 1"},
      {"PRINT B$(LEN(B$)-8)", kOk, "/CUSTOMER"},
      {"PRINT HTA(B$(1,22))", kOk, "000000435553544F4D010000000C0005000001004552"},
      {"PRINT A$(46,5)", kOk, "NNNNN"},
      {"LOCK (1)", kOk, nullptr},
      {"A$=XFD(1,0)", kOk, nullptr},
      {"PRINT A$(50,1)", kOk, "Y"},
      {"UNLOCK (1)", kOk, nullptr},
      {"A$=XFD(1,0)", kOk, nullptr},
      {"PRINT A$(50,1)", kOk, "N"},
      // the console: its name for 6 and 7, its device record for 1
      {"PRINT XFD(0,6),XFD(0,7)", kOk, "T0T0"},
      {"A$=XFD(0,1),B$=XFD(1,1)", kOk, nullptr},
      {"PRINT HTA(A$(1,3)),HTA(B$(1,3))", kOk, "075430014430"},
      {"PRINT HTA(XFD(0,10))", kOk, "00FFFFFFFF"},
  };
  expect_cases(dir, cases);
}

TEST(ExtendedFileData, RecordCountsByFileKind) {
  const std::string dir = filetest::session_dir();
  // The INDEXED file reports the 300 records (hex 12C) it was created with, though none has been
  // written. The DIRECT file was created for 100 but reports 2 after two writes and 1 after the
  // REMOVE, so the order of these cases matters.
  const Case cases[] = {
      {"INDEXED \"IX\",300,10", kOk, nullptr},
      {"OPEN (1)\"IX\"", kOk, nullptr},
      {"PRINT HTA(XFD(1,10))", kOk, "000000012C"},
      {"PRINT HTA(XFD(1,6))", kOk, "00000000012C000A4958"},
      {"DIRECT \"DK\",5,100,10", kOk, nullptr},
      {"OPEN (2)\"DK\"", kOk, nullptr},
      {"WRITE (2,KEY=\"A\")\"X\"", kOk, nullptr},
      {"WRITE (2,KEY=\"B\")\"Y\"", kOk, nullptr},
      // SORT/DIRECT files count the records in use, read afresh
      {"PRINT HTA(XFD(2,10))", kOk, "0000000002"},
      {"REMOVE (2,KEY=\"A\")", kOk, nullptr},
      {"PRINT HTA(XFD(2,10))", kOk, "0000000001"},
  };
  expect_cases(dir, cases);
}

TEST(DirectoryAsFile, ListsSortedEntriesThenEndOfFile) {
  const std::string dir = filetest::session_dir("DEV D1,1,0,,0,0,0,d1\n");
  // The && and the check for 0 stop the test unless the whole tree exists. IN lies inside SUB and
  // must not appear in the listing of D1.
  ASSERT_EQ(std::system(("mkdir -p '" + dir + "/d1/SUB' && touch '" + dir + "/d1/bb' '" + dir + "/d1/AA' '" +
                         dir + "/d1/SUB/IN'")
                            .c_str()),
            0);
  // Each entry is 16 bytes: 10 for a directory or 20 for a file, then 01, then the name padded
  // with zero bytes. Sorting ignores case, since bb comes before SUB. Indexes start at 0, so the
  // five entries end at IND=4 and IND=5 gives error 2. A read with IND= also moves the position:
  // after IND=0 the next plain read returns "..".
  const Case cases[] = {
      {"OPEN (1)\"D1\"", kOk, nullptr},
      {"READ RECORD (1)A$", kOk, nullptr},
      {"PRINT HTA(A$)", kOk, "10012E00000000000000000000000000"},
      {"READ RECORD (1)A$", kOk, nullptr},
      {"PRINT HTA(A$)", kOk, "10012E2E000000000000000000000000"},
      {"READ RECORD (1)A$", kOk, nullptr},
      {"PRINT HTA(A$)", kOk, "20014141000000000000000000000000"},
      {"READ RECORD (1)A$", kOk, nullptr},
      {"PRINT HTA(A$)", kOk, "20016262000000000000000000000000"},
      {"READ RECORD (1)A$", kOk, nullptr},
      {"PRINT HTA(A$)", kOk, "10015355420000000000000000000000"},
      {"READ RECORD (1)A$", 2, nullptr},
      {"READ RECORD (1)A$", 2, nullptr},
      // IND= reads the entry of that index, also behind those read
      {"READ RECORD (1,IND=3)A$", kOk, nullptr},
      {"PRINT A$(3,2)", kOk, "bb"},
      {"READ RECORD (1,IND=0)A$", kOk, nullptr},
      {"PRINT A$(3,1)", kOk, "."},
      {"READ RECORD (1)A$", kOk, nullptr},
      {"PRINT A$(3,2)", kOk, ".."},
      {"READ RECORD (1,IND=5)A$", 2, nullptr},
      {"A$=FID(1),B$=XFD(1,7)", kOk, nullptr},
      {"PRINT HTA(A$(10,1)),HTA(B$(1,20)),B$(33)", kOk, "0A0000004431000000000A4F000000011300000001D1"},
      // a second channel walks the same directory on its own
      {"OPEN (2)\"D1\"", kOk, nullptr},
      {"READ RECORD (2,IND=4)A$", kOk, nullptr},
      {"PRINT A$(3,3)", kOk, "SUB"},
      {"CLOSE (1)", kOk, nullptr},
      {"OPEN (1)\"D1\"", kOk, nullptr},
      {"READ RECORD (1)A$", kOk, nullptr},
      {"PRINT A$(3,1)", kOk, "."},
  };
  expect_cases(dir, cases);
}

TEST(DirectoryAsFile, NameSubdirectoriesFollowTheirEntry) {
  // D1 keeps its files in sub-directories named by 2 characters.
  const std::string dir = filetest::session_dir("DEV D1,1,0,,2,0,0,d1\n");
  // CU has a name of two characters, so its files are listed after it; LONG has four, so X stays
  // hidden.
  ASSERT_EQ(std::system(("mkdir -p '" + dir + "/d1/CU' '" + dir + "/d1/LONG' && touch '" + dir +
                         "/d1/CU/CUSTOMER' '" + dir + "/d1/CU/CU#1' '" + dir + "/d1/LONG/X' '" + dir + "/d1/ZZ'")
                            .c_str()),
            0);
  std::vector<std::string> lines = {"OPEN (1)\"D1\"",
                                    "10 READ RECORD (1,END=90)A$",
                                    "20 N=POS($00$=A$(3))",
                                    "25 PRINT A$(3,N-1)",
                                    "30 GOTO 10",
                                    "90 PRINT \"END\"",
                                    "RUN"};
  std::string raw;
  const auto typed = filetest::type_lines(dir, lines, &raw);
  // One result per typed line is required before typed.back() can be taken as the output of RUN.
  ASSERT_EQ(typed.size(), lines.size()) << raw;
  // The host file CU#1 is listed as CU*1, so the name is translated on the way in.
  const std::vector<std::string> want = {".", "..", "CU", "CU*1", "CUSTOMER", "LONG", "ZZ", "END"};
  EXPECT_EQ(typed.back().printed, want) << raw;
}
