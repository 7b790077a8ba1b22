// The file-creation statements end to end: the headers of the files they
// make, the errors they end with, FILE from a FID( record, and records
// written into a new file read back by a later process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/typed_cases.h"

using filetest::hex;
using filetest::read_bytes;

TEST(FileCreate, NewFilesCarryTheirHeaders) {
  const std::string dir = filetest::session_dir();
  const auto errors = filetest::typed_errors(dir, {
                                                      "INDEXED \"CUST\",10,20",
                                                      "SERIAL \"SER\",5,30",
                                                      "DIRECT \"DIR\",8,10,40",
                                                      "SORT \"SRT\",6,10",
                                                      "DIRECT \"BIGKEY\",80,10,40",
                                                      "PROGRAM \"PRG\",1000",
                                                  });
  ASSERT_EQ(errors, std::vector<int>(6, filetest::kOk));
  struct Golden {
    const char* file;
    size_t bytes;  // how many header bytes are fixed by the statement alone
    const char* header;
  };
  const Golden golden[] = {
      // id (8), type, key length, record length, capacity, block size, 0, data blocks
      {"CUST", 26, "4355535420202020" "00" "00" "0014" "0000000A" "0200" "00000000" "00000001"},
      {"SER", 26, "5345522020202020" "01" "00" "001E" "00000005" "0200" "00000000" "00000001"},
      // keyed files: the data blocks include the index, whose size is the
      // index's own business
      {"DIR", 22, "4449522020202020" "02" "08" "0028" "0000000A" "0200" "00000000"},
      {"SRT", 22, "5352542020202020" "02" "06" "0000" "0000000A" "0200" "00000000"},
      {"BIGKEY", 22, "4249474B45592020" "02" "50" "0028" "0000000A" "0400" "00000000"},
      {"PRG", 10, "5052472020202020" "04" "00"},
  };
  for (const Golden& g : golden) {
    const std::vector<uint8_t> bytes = read_bytes(dir + "/" + g.file);
    ASSERT_GE(bytes.size(), 26u) << g.file;
    EXPECT_EQ(hex(bytes, 0, g.bytes), g.header) << g.file;
  }
  // A program file holds one record of one block.
  const std::vector<uint8_t> prg = read_bytes(dir + "/PRG");
  EXPECT_EQ(hex(prg, 12, 4), "00000001");
  EXPECT_EQ(hex(prg, 10, 2), hex(prg, 16, 2));
  // A new SERIAL file is its two headers and nothing else.
  const std::vector<uint8_t> ser = read_bytes(dir + "/SER");
  EXPECT_EQ(ser.size(), 37u);
  EXPECT_EQ(hex(ser, 26, 11), "0000010000000B00005301");
}

TEST(FileCreate, ErrorsOfTheStatements) {
  const std::string dir = filetest::session_dir();
  struct Case {
    const char* statement;
    int error;
  };
  const Case cases[] = {
      {"DIRECT \"E1\",8,10,3", 41},          // a DIRECT record needs 4 bytes
      {"DIRECT \"E3\",8,0,5", 41},           // no record count: 6 bytes at least
      {"SORT \"E4\",0,10", 41},              // a SORT file needs a key
      {"DIRECT \"E4B\",145,10,40", 41},      // keys of at most 144 bytes
      {"INDEXED \"E5\",10,65001", 41},
      {"PROGRAM \"E7\",5242881", 41},
      {"SERIAL \"E10\",0,20", 41},           // only SORT and DIRECT go without a count
      {"INDEXED \"E11\",10,20,0,-1", 41},    // INDEXED has no layout variants
      {"INDEXED \"E8\",10,20,62,0", 41},
      {"INDEXED \"E9\",10,20,5,0", 17},      // no disk D5
      {"INDEXED \"\",10,20", 10},
      {"INDEXED \"T0\",10,20", 12},          // the console's name
      {"INDEXED \"TWICE\",10,20", filetest::kOk},
      {"INDEXED \"TWICE\",10,20", 12},       // it exists now
      {"DIRECT \"TWICE\",8,10,40", 12},
      {"FILE \"123456789012345678901\"", 46},
      {"FILE \"1234567890123456789\"", 46},
  };
  std::vector<std::string> lines;
  for (const Case& c : cases) lines.push_back(c.statement);
  const auto errors = filetest::typed_errors(dir, lines);
  ASSERT_EQ(errors.size(), std::size(cases));
  for (size_t i = 0; i < errors.size(); ++i) EXPECT_EQ(errors[i], cases[i].error) << cases[i].statement;
  EXPECT_FALSE(filetest::exists(dir + "/E1"));
  EXPECT_FALSE(filetest::exists(dir + "/E5"));
}

TEST(FileCreate, LimitsThatAreAccepted) {
  const std::string dir = filetest::session_dir();
  const auto errors = filetest::typed_errors(dir, {
                                                      "PROGRAM \"BIGPRG\",5242880",
                                                      "SERIAL \"VAR\",10,20,0,-6",
                                                      "INDEXED \"ONE\",1,65000",
                                                  });
  EXPECT_EQ(errors, std::vector<int>(3, filetest::kOk));
  EXPECT_TRUE(filetest::exists(dir + "/BIGPRG"));
  EXPECT_TRUE(filetest::exists(dir + "/ONE"));
}

TEST(FileCreate, IsamFilesAreMadeAsPairs) {
  const std::string dir = filetest::session_dir();
  const auto errors = filetest::typed_errors(dir, {
                                                      "MSORT \"M1\",[1:5]:\"U\",[6:4],10,20",
                                                      "KISAM \"K1\",[1:5]:\"U\",10,20",
                                                      "KISAM \"K1\",[1:5]:\"U\",10,20",
                                                  });
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0], filetest::kOk);
  EXPECT_EQ(errors[1], filetest::kOk);
  EXPECT_EQ(errors[2], 12);  // the pair exists
  for (const char* name : {"/M1", "/M1.dat", "/K1", "/K1.dat"}) EXPECT_TRUE(filetest::exists(dir + name)) << name;
}

TEST(FileCreate, FileRecreatesWhatFidDescribes) {
  const std::string dir = filetest::session_dir();
  std::string raw;
  const auto typed = filetest::type_lines(dir,
                                          {
                                              "SERIAL \"CUSTOMER\",7,33",
                                              "OPEN (1)\"CUSTOMER\"",
                                              "A$=FID(1)",
                                              "CLOSE (1)",
                                              "ERASE \"CUSTOMER\"",
                                              "FILE A$",
                                              "FILE A$(1,3)+\"NEWONE\"+A$(10)",
                                              "T$=A$(1,9)+CHR(3)+A$(11,10)+\"NOTE\"",
                                              "FILE T$",
                                          },
                                          &raw);
  ASSERT_EQ(typed.size(), 9u) << raw;
  for (const auto& t : typed) EXPECT_EQ(t.error, filetest::kOk) << raw;
  const std::vector<uint8_t> again = read_bytes(dir + "/CUSTOMER");
  EXPECT_EQ(hex(again, 0, 26), "435553544F4D4552" "01" "00" "0021" "00000007" "0200" "00000000" "00000001");
  const std::vector<uint8_t> renamed = read_bytes(dir + "/NEWONEER");
  EXPECT_EQ(hex(renamed, 8, 18), hex(again, 8, 18));
  // A TEXT description makes an empty text file.
  EXPECT_TRUE(filetest::exists(dir + "/CUSTOMNOTE"));
  EXPECT_EQ(read_bytes(dir + "/CUSTOMNOTE").size(), 0u);
}

// An error 26 in a READ leaves the channel where it was before the READ:
// the next READ takes the same record. Another error keeps the position
// the READ moved to.
TEST(FileCreate, UsageErrorInAReadLeavesTheChannelWhereItWas) {
  using filetest::kOk;
  const filetest::Case cases[] = {
      {"INDEXED \"F\",10,20", kOk, nullptr},
      {"OPEN (1)\"F\"", kOk, nullptr},
      {"WRITE (1,IND=0)\"ABC\"", kOk, nullptr},
      {"WRITE (1,IND=1)\"DEF\"", kOk, nullptr},
      {"CLOSE (1)", kOk, nullptr},
      {"OPEN (1)\"F\"", kOk, nullptr},
      // The record is read, then storing into the item fails with 26.
      {"READ (1)A$(1,\"A\"-\"B\")", 26, nullptr},
      {"PRINT IND(1)", kOk, " 0"},
      {"READ (1)B$", kOk, nullptr},
      {"PRINT B$", kOk, "ABC"},
      // "DEF" is no number: 20, and the READ's move stands.
      {"READ (1)N", 20, nullptr},
      {"PRINT IND(1)", kOk, " 2"},
  };
  filetest::expect_cases(filetest::session_dir(), cases);
}

TEST(FileCreate, RecordsWrittenReadBackInANewProcess) {
  const std::string dir = filetest::session_dir();
  const auto first = filetest::typed_errors(dir, {
                                                     "INDEXED \"CUST\",10,20",
                                                     "SERIAL \"LOG\",10,40",
                                                     "DIRECT \"ACCT\",6,10,30",
                                                     "OPEN (1)\"CUST\"",
                                                     "WRITE (1,IND=3)\"THIRD\",33",
                                                     "CLOSE (1)",
                                                     "OPEN (2)\"LOG\"",
                                                     "LOCK (2)",
                                                     "WRITE (2)\"ONE\"",
                                                     "WRITE (2)\"TWO\"",
                                                     "CLOSE (2)",
                                                     "OPEN (3)\"ACCT\"",
                                                     "WRITE (3,KEY=\"B200\")\"BETA\",200",
                                                     "WRITE (3,KEY=\"A100\")\"ALPHA\",100",
                                                     "CLOSE (3)",
                                                 });
  ASSERT_EQ(first, std::vector<int>(15, filetest::kOk));
  std::string raw;
  const auto second = filetest::type_lines(dir,
                                           {
                                               "OPEN (1)\"CUST\"",
                                               "READ (1,IND=3)A$,N",
                                               "PRINT A$,N",
                                               "OPEN (2)\"LOG\"",
                                               "READ (2)A$",
                                               "READ (2)B$",
                                               "PRINT A$,B$",
                                               "OPEN (3)\"ACCT\"",
                                               "READ (3,KEY=\"A100\")A$,N",
                                               "PRINT A$,N",
                                               "READ (3)A$,N",
                                               "PRINT A$,N",
                                           },
                                           &raw);
  ASSERT_EQ(second.size(), 12u) << raw;
  for (const auto& t : second) EXPECT_EQ(t.error, filetest::kOk) << raw;
  EXPECT_EQ(second[2].printed, std::vector<std::string>{"THIRD 33"});
  EXPECT_EQ(second[6].printed, std::vector<std::string>{"ONETWO"});
  EXPECT_EQ(second[9].printed, std::vector<std::string>{"ALPHA 100"});
  EXPECT_EQ(second[11].printed, std::vector<std::string>{"BETA 200"});
}
