// MSORT and KISAM files as a user drives them through kbasic: the bytes a
// creation and a short run of writes and removes leave, keyed and
// sequential reads, sorts (unique, descending, named), record limits, the
// file statements on pairs, and damaged pairs.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/statements/test_file_create_support.h"

namespace {

using filetest::hex;
using filetest::kOk;
using filetest::read_bytes;
using filetest::session_dir;
using filetest::type_lines;
using filetest::Typed;

// Every byte of the region is zero except those listed.
void expect_zero_except(const std::vector<uint8_t>& b, size_t from, size_t to, const std::vector<size_t>& set) {
  for (size_t i = from; i < to && i < b.size(); ++i) {
    bool listed = false;
    for (size_t s : set) listed |= s == i;
    if (!listed) {
      EXPECT_EQ(b[i], 0) << "byte " << i;
    }
  }
}

std::vector<size_t> range(size_t from, size_t count) {
  std::vector<size_t> r;
  for (size_t i = 0; i < count; ++i) r.push_back(from + i);
  return r;
}

std::vector<size_t> join(std::vector<std::vector<size_t>> parts) {
  std::vector<size_t> r;
  for (auto& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

const std::vector<std::string> kThreeRecords = {
    "KISAM \"T1.IDX\",[1:2],100,10", "OPEN (1)\"T1.IDX\"", "WRITE RECORD (1)\"B1aaaaaaaa\"",
    "WRITE RECORD (1)\"B3cccccccc\"", "WRITE RECORD (1)\"B5eeeeeeee\""};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TEST(KisamFiles, CreationWritesTheEmptyPairByteForByte) {
  const std::string dir = session_dir();
  const auto typed = type_lines(dir, {"KISAM \"T1.IDX\",[1:2],100,10"});
  ASSERT_EQ(typed.size(), 1u);
  EXPECT_EQ(typed[0].error, kOk);
  EXPECT_TRUE(read_bytes(dir + "/T1.dat").empty());
  const auto b = read_bytes(dir + "/T1.IDX");
  ASSERT_EQ(b.size(), 3072u);
  EXPECT_EQ(hex(b, 0, 16), "FE530202040403FF000107020000" "0A00");
  EXPECT_EQ(hex(b, 15, 4), "00000002");
  EXPECT_EQ(hex(b, 37, 12), "000000030000000100000001");
  expect_zero_except(b, 0, 1024,
                     join({range(0, 12), range(13, 6), range(37, 12)}));
  EXPECT_EQ(hex(b, 1024, 18), "001200000000000C0000000300000200" "0000");
  EXPECT_EQ(hex(b, 1024 + 1021, 3), "FF7E00");
  expect_zero_except(b, 1024, 2048, join({range(1024, 18), range(1024 + 1021, 3)}));
  EXPECT_EQ(hex(b, 2048, 2), "0002");
  expect_zero_except(b, 2048, 3072, range(2048, 2));
}

TEST(KisamFiles, WritesAndARemoveLeaveTheListedBytes) {
  const std::string dir = session_dir();
  const auto typed = type_lines(
      dir, with(kThreeRecords, {"REMOVE (1,KEY=\"B3\")", "WRITE RECORD (1)\"B4dddddddd\"", "CLOSE (1)"}));
  for (const Typed& t : typed) EXPECT_EQ(t.error, kOk);
  const auto d = read_bytes(dir + "/T1.dat");
  EXPECT_EQ(std::string(d.begin(), d.end()), "B1aaaaaaaa\nB4dddddddd\nB5eeeeeeee\n");
  const auto b = read_bytes(dir + "/T1.IDX");
  ASSERT_EQ(b.size(), 4096u);
  EXPECT_EQ(hex(b, 25, 4), "00000000");
  EXPECT_EQ(hex(b, 29, 4), "00000004");
  EXPECT_EQ(hex(b, 33, 4), "00000003");
  EXPECT_EQ(hex(b, 37, 4), "00000004");
  EXPECT_EQ(hex(b, 3072, 6), "000600000000");
  EXPECT_EQ(hex(b, 4093, 3), "FE7F00");
  expect_zero_except(b, 3072, 4096, join({range(3072, 2), range(4093, 2)}));
  EXPECT_EQ(hex(b, 2048, 20), "0014423100000001423400000002423500000003");
  expect_zero_except(b, 2048, 3072, range(2048, 20));
}

TEST(KisamFiles, KeyedAndSequentialReadsFollowTheCursor) {
  struct Case {
    std::vector<std::string> lines;
    int error;               // of the last line
    std::string printed;     // by the last line
  } cases[] = {
      {{"READ RECORD (1,KEY=\"B2\")R$"}, 11, ""},
      {{"READ RECORD (1,KEY=\"B2\")R$", "READ RECORD (1)R$", "PRINT R$"}, kOk, "B3cccccccc"},
      {{"READ RECORD (1,KEY=\"B3\")R$", "FIND RECORD (1,KEY=\"B2\")R$", "READ RECORD (1)R$", "PRINT R$"},
       kOk, "B5eeeeeeee"},
      {{"CLOSE (1)", "OPEN (1)\"T1.IDX\"", "PRINT KEY(1)"}, kOk, "B1"},
      {{"CLOSE (1)", "OPEN (1)\"T1.IDX\"", "PRINT KEY(1)", "PRINT KEY(1)", "READ RECORD (1)R$", "PRINT R$"}, kOk,
       "B1aaaaaaaa"},
      {{"WRITE RECORD (1)\"B3ZZZZZZZZ\"", "READ RECORD (1,KEY=\"B3\")R$", "PRINT R$"}, kOk, "B3ZZZZZZZZ"},
      {{"10 OPEN (2)\"T1.IDX\"", "20 WRITE RECORD (2,DOM=50)\"B3ZZZZZZZZ\"", "30 PRINT \"WRITTEN\"", "40 END",
        "50 READ RECORD (2,KEY=\"B3\")R$", "60 PRINT R$", "RUN"},
       kOk, "B3cccccccc"},
      {{"READ RECORD (1,KEY=\"B1X\")R$"}, 46, ""},
      {{"PRINT HTA(XFD(1,10))"}, kOk, "FFFFFFFFFF"},
      {{"X$=XFD(1,3)", "PRINT LEN(X$)"}, kOk, " 91"},
      {{"X$=XFD(1,3)", "PRINT HTA(X$(84))"}, kOk, "0000010241000000"},
      {{"READ RECORD (1,KEY=\"B5\")R$", "READ RECORD (1)R$"}, 2, ""},
      {{"READ RECORD (1,KEY=\"B5\")R$", "READ RECORD (1)R$", "PREAD RECORD (1)R$", "PRINT R$"}, kOk,
       "B5eeeeeeee"},
      {{"PRINT FKY(1),LKY(1)"}, kOk, "B1B5"},
      {{"REMOVE (1,KEY=\"B9\")"}, 11, ""},
  };
  for (const Case& c : cases) {
    const std::string dir = session_dir();
    std::string raw;
    const auto typed = type_lines(dir, with(kThreeRecords, c.lines), &raw);
    ASSERT_EQ(typed.size(), kThreeRecords.size() + c.lines.size()) << raw;
    const Typed& last = typed.back();
    EXPECT_EQ(last.error, c.error) << c.lines.back() << "\n" << raw;
    if (!c.printed.empty()) {
      ASSERT_EQ(last.printed.size(), 1u) << raw;
      EXPECT_EQ(last.printed[0], c.printed) << raw;
    }
  }
}

// The WRITE or REMOVE after an EXTRACT is the channel's next request: it
// lets the held record go, so the next READ steps on and another channel
// may hold the record at once.
TEST(IsamFiles, AWriteLetsGoOfTheRecordAnExtractHeld) {
  struct Case {
    std::vector<std::string> lines;
    std::string printed;  // by the last line
  } cases[] = {
      {{"EXTRACT RECORD (1,KEY=\"B3\")R$", "WRITE RECORD (1)\"B3ZZZZZZZZ\"", "READ RECORD (1)R$", "PRINT R$"},
       "B5eeeeeeee"},
      {{"OPEN (2)\"T1.IDX\"", "EXTRACT RECORD (1,KEY=\"B3\")R$", "WRITE RECORD (1)\"B3ZZZZZZZZ\"",
        "EXTRACT RECORD (2,KEY=\"B3\")R$", "PRINT R$"},
       "B3ZZZZZZZZ"},
      // The WRITE of another record lets the held one go too.
      {{"OPEN (2)\"T1.IDX\"", "EXTRACT RECORD (1,KEY=\"B3\")R$", "WRITE RECORD (1)\"B4dddddddd\"",
        "EXTRACT RECORD (2,KEY=\"B3\")R$", "PRINT R$"},
       "B3cccccccc"},
      // A REMOVE, of the held record or of another, lets it go too; the
      // READ goes on from the removed key.
      {{"EXTRACT RECORD (1,KEY=\"B3\")R$", "REMOVE (1,KEY=\"B3\")", "READ RECORD (1)R$", "PRINT R$"},
       "B5eeeeeeee"},
      {{"EXTRACT RECORD (1,KEY=\"B5\")R$", "REMOVE (1,KEY=\"B1\")", "READ RECORD (1)R$", "PRINT R$"},
       "B3cccccccc"},
      {{"OPEN (2)\"T1.IDX\"", "EXTRACT RECORD (1,KEY=\"B3\")R$", "REMOVE (1,KEY=\"B1\")",
        "EXTRACT RECORD (2,KEY=\"B3\")R$", "PRINT R$"},
       "B3cccccccc"},
  };
  const std::vector<std::string> msort = {"MSORT \"T1.IDX\",[1:2],100,10", "OPEN (1)\"T1.IDX\"",
                                          "WRITE RECORD (1)\"B1aaaaaaaa\"", "WRITE RECORD (1)\"B3cccccccc\"",
                                          "WRITE RECORD (1)\"B5eeeeeeee\""};
  for (const auto* setup : {&kThreeRecords, &msort}) {
    for (const Case& c : cases) {
      const std::string dir = session_dir();
      std::string raw;
      const auto typed = type_lines(dir, with(*setup, c.lines), &raw);
      ASSERT_EQ(typed.size(), setup->size() + c.lines.size()) << raw;
      for (const Typed& t : typed) EXPECT_EQ(t.error, kOk) << (*setup)[0] << "\n" << raw;
      ASSERT_EQ(typed.back().printed.size(), 1u) << raw;
      EXPECT_EQ(typed.back().printed[0], c.printed) << (*setup)[0] << "\n" << raw;
    }
  }
}

TEST(KisamFiles, SortsKeepTheirRules) {
  const std::string dir = session_dir();
  std::string raw;
  const auto typed = type_lines(dir,
                                {
                                    "KISAM \"T2.IDX\",[1:2],[3:2]:\"U\",100,10",
                                    "OPEN (1)\"T2.IDX\"",
                                    "WRITE RECORD (1)\"B1xxaaaaaa\"",
                                    "WRITE RECORD (1)\"B2xxaaaaaa\"",
                                    "KISAM \"T3.IDX\",[1:2:\"D\"],100,10",
                                    "OPEN (2)\"T3.IDX\"",
                                    "WRITE RECORD (2)\"B1aaaaaaaa\"",
                                    "WRITE RECORD (2)\"B5aaaaaaaa\"",
                                    "WRITE RECORD (2)\"B3aaaaaaaa\"",
                                    "CLOSE (2)",
                                    "OPEN (2)\"T3.IDX\"",
                                    "READ RECORD (2)A$",
                                    "READ RECORD (2)B$",
                                    "READ RECORD (2)C$",
                                    "PRINT A$(1,2),B$(1,2),C$(1,2)",
                                },
                                &raw);
  ASSERT_EQ(typed.size(), 15u) << raw;
  EXPECT_EQ(typed[3].error, 11) << raw;
  EXPECT_EQ(typed[14].printed.at(0), "B5B3B1") << raw;
}

TEST(MsortFiles, NamedSortsRecordLimitsAndFields) {
  const std::string dir = session_dir();
  std::string raw;
  const auto typed = type_lines(dir,
                                {
                                    "MSORT \"M1.IDX\",[1:2],\"BYNAME\":[3:8],100,10",
                                    "REMSORT \"M1.IDX\",SRT=\"0\"",
                                    "REMSORT \"M1.IDX\",SRT=\"BYNAME\"",
                                    "MSORT \"M2.IDX\",[1:2],10,10",
                                    "OPEN (3)\"M2.IDX\"",
                                    "WRITE RECORD (3)\"01\"", "WRITE RECORD (3)\"02\"", "WRITE RECORD (3)\"03\"",
                                    "WRITE RECORD (3)\"04\"", "WRITE RECORD (3)\"05\"", "WRITE RECORD (3)\"06\"",
                                    "WRITE RECORD (3)\"07\"", "WRITE RECORD (3)\"08\"", "WRITE RECORD (3)\"09\"",
                                    "WRITE RECORD (3)\"10\"",
                                    "WRITE RECORD (3)\"11\"",
                                    "REMOVE (3,KEY=\"01\")",
                                    "WRITE RECORD (3)\"11\"",
                                    "MSORT \"M3.IDX\",[3:1:5],100,10",
                                    "OPEN (4)\"M3.IDX\"",
                                    "WRITE RECORD (4)\"A\"+$8A$+\"B\"",
                                },
                                &raw);
  ASSERT_EQ(typed.size(), 21u) << raw;
  const int expected[] = {kOk, 50,  kOk, kOk, kOk, kOk, kOk, kOk, kOk, kOk, kOk,
                          kOk, kOk, kOk, kOk, 2,   kOk, kOk, kOk, kOk, 58};
  for (size_t i = 0; i < typed.size(); ++i) EXPECT_EQ(typed[i].error, expected[i]) << i << "\n" << raw;
  const auto b = read_bytes(dir + "/M2.IDX");
  ASSERT_GE(b.size(), 1024u);
  EXPECT_EQ(hex(b, 0, 2), "D4C2");
  EXPECT_EQ(hex(b, 49, 4), "0000000A");
}

TEST(IsamFiles, FileStatementsWorkOnBothFilesOfThePair) {
  const std::string dir = session_dir();
  std::string raw;
  std::vector<std::string> lines = with(kThreeRecords, {
                                                           "CLOSE (1)",
                                                           "ADDSORT \"T1.IDX\",[3:2:\"D\"],0",
                                                           "ADDSORT \"T1.IDX\",[3:2:\"D\"]:\"U\",0",
                                                           "OPEN (1)\"T1.IDX\"",
                                                           "READ RECORD (1,SRT=\"1\")R$",
                                                           "PRINT R$,LEN(XFD(1,3))",
                                                           "ADDSORT \"T1.IDX\",[5:1],0",
                                                           "REMSORT \"T1.IDX\",SRT=\"1\"",
                                                           "CLOSE (1)",
                                                           "KISAM \"T2.IDX\",[1:2],100,10",
                                                           "RENAME \"T1.IDX\",\"T2.IDX\"",
                                                           "RENAME \"T1.IDX\",\"T9.IDX\"",
                                                           "INITFILE \"T9.IDX\"",
                                                           "OPEN (1)\"T9.IDX\"",
                                                           "READ RECORD (1)R$",
                                                           "PRINT LEN(XFD(1,3))",
                                                           "CLOSE (1)",
                                                           "ERASE \"T9.IDX\"",
                                                           "REMSORT \"T2.IDX\",SRT=\"0\"",
                                                       });
  const auto typed = type_lines(dir, lines, &raw);
  ASSERT_EQ(typed.size(), lines.size()) << raw;
  const size_t base = kThreeRecords.size();
  const int expected[] = {kOk, kOk, 17, kOk, kOk, kOk, 14, 12, kOk, kOk, 12, kOk, kOk, kOk, 2, kOk, kOk, kOk, 50};
  for (size_t i = 0; i < std::size(expected); ++i)
    EXPECT_EQ(typed[base + i].error, expected[i]) << lines[base + i] << "\n" << raw;
  EXPECT_EQ(typed[base + 5].printed.at(0), "B5eeeeeeee 138") << raw;
  EXPECT_EQ(typed[base + 15].printed.at(0), " 138") << raw;  // emptied, sorts kept
  for (const char* gone : {"/T1.IDX", "/T1.dat", "/T9.IDX", "/T9.dat"})
    EXPECT_FALSE(filetest::exists(dir + gone)) << gone;
  EXPECT_TRUE(filetest::exists(dir + "/T2.dat"));
}

TEST(IsamFiles, SortCountsAndPartsHaveLimits) {
  const std::string dir = session_dir();
  std::vector<std::string> lines = {"KISAM \"T1.IDX\",[1:2],100,20",
                                    "ADDSORT \"T1.IDX\",[1:1]+[2:1]+[3:1]+[4:1]+[5:1]+[6:1]+[7:1]+[8:1]+[9:1],0"};
  for (int k = 2; k <= 16; ++k) lines.push_back("ADDSORT \"T1.IDX\",[" + std::to_string(k) + ":3],0");
  lines.push_back("ADDSORT \"T1.IDX\",[17:3],0");
  lines.push_back("OPEN (1)\"T1.IDX\"");
  lines.push_back("PRINT LEN(XFD(1,3))");
  std::string raw;
  const auto typed = type_lines(dir, lines, &raw);
  ASSERT_EQ(typed.size(), lines.size()) << raw;
  EXPECT_EQ(typed[1].error, 17) << raw;  // a KISAM sort has at most 8 parts
  for (size_t i = 2; i < 17; ++i) EXPECT_EQ(typed[i].error, kOk) << lines[i] << raw;
  EXPECT_EQ(typed[17].error, 17) << raw;  // a 17th sort
  EXPECT_EQ(typed[19].printed.at(0), " 796") << raw;
}

TEST(IsamFiles, RecordIndexFunctionsLocksAndCompanionNames) {
  struct Case {
    std::vector<std::string> lines;
    int error;
    std::string printed;
  } cases[] = {
      // A deleted record still holds its bytes, and IND= reads them; the
      // next read takes the record after it in key order.
      {{"REMOVE (1,KEY=\"B1\")", "READ RECORD (1,IND=0)R$", "PRINT R$"}, kOk, "B1aaaaaaaa"},
      {{"REMOVE (1,KEY=\"B3\")", "READ RECORD (1,IND=1)R$", "READ RECORD (1)R$", "PRINT R$"}, kOk, "B5eeeeeeee"},
      {{"MSORT \"M1.IDX\",[1:2],100,10", "OPEN (2)\"M1.IDX\"", "WRITE RECORD (2)\"M1xxxx\"",
        "REMOVE (2,KEY=\"M1\")", "READ RECORD (2,IND=0)R$", "PRINT R$(1,6)"},
       kOk, "M1xxxx"},
      {{"MSORT \"M1.IDX\",[1:2],100,10", "OPEN (2)\"M1.IDX\"", "WRITE RECORD (2)\"M1xxxx\"",
        "READ RECORD (2,IND=1)R$"},
       2, ""},
      {{"READ RECORD (1,IND=1)R$", "PRINT R$"}, kOk, "B3cccccccc"},
      {{"READ RECORD (1,IND=7)R$"}, 2, ""},
      {{"X$=XFD(1,5)", "PRINT LEN(X$)"}, kOk, " 114"},  // the file id, a NUL and the 91-byte record
      {{"F$=FST(\"T1.IDX\",1)", "PRINT ASC(F$(5,1)),ASC(F$(6,1))"}, kOk, " 0 7"},
      {{"LOCK (1)", "UNLOCK (1)", "READ RECORD (1,KEY=\"B5\")R$", "PRINT R$"}, kOk, "B5eeeeeeee"},
      {{"EXTRACT RECORD (1,KEY=\"B3\")R$", "READ RECORD (1)R$", "PRINT R$"}, kOk, "B3cccccccc"},
      {{"CLOSE (1)", "OPEN (1)\"T1.IDX\"", "PRINT PKY(1)"}, 2, ""},
      // Two channels on one pair see each other's changes at once.
      {{"OPEN (2)\"T1.IDX\"", "READ RECORD (2,KEY=\"B3\")R$", "REMOVE (1,KEY=\"B3\")",
        "WRITE RECORD (1)\"B4dddddddd\"", "READ RECORD (2)R$", "PRINT R$"},
       kOk, "B4dddddddd"},
      {{"OPEN (2)\"T1.IDX\"", "REMOVE (1,KEY=\"B5\")", "READ RECORD (2,KEY=\"B5\")R$"}, 11, ""},
  };
  for (const Case& c : cases) {
    const std::string dir = session_dir();
    std::string raw;
    const auto typed = type_lines(dir, with(kThreeRecords, c.lines), &raw);
    ASSERT_EQ(typed.size(), kThreeRecords.size() + c.lines.size()) << raw;
    EXPECT_EQ(typed.back().error, c.error) << c.lines.back() << "\n" << raw;
    if (!c.printed.empty()) {
      EXPECT_EQ(typed.back().printed.at(0), c.printed) << raw;
    }
  }
  // A data file whose name differs only in case is still the companion.
  const std::string dir = session_dir();
  ASSERT_EQ(filetest::last_error(dir, with(kThreeRecords, {"CLOSE (1)"})), kOk);
  ASSERT_EQ(std::rename((dir + "/T1.dat").c_str(), (dir + "/t1.DAT").c_str()), 0);
  const auto typed = type_lines(dir, {"OPEN (1)\"T1.IDX\"", "READ RECORD (1,KEY=\"B3\")R$", "PRINT R$"});
  ASSERT_EQ(typed.size(), 3u);
  EXPECT_EQ(typed[2].printed.at(0), "B3cccccccc");
}

TEST(IsamFiles, FileRecreatesThePairXfdDescribes) {
  const std::string dir = session_dir();
  std::string raw;
  const std::vector<std::string> lines = {
      "MSORT \"T1.IDX\",[1:2],\"BYNAME\":[3:4]:\"D\",100,10",
      "OPEN (1)\"T1.IDX\"",
      "X$=XFD(1,5)",
      "CLOSE (1)",
      "ERASE \"T1.IDX\"",
      "FILE X$",
      "OPEN (1)\"T1.IDX\"",
      "PRINT XFD(1,5)=X$",
      "KISAM \"K1.IDX\",[1:2],[3:2:\"D\"],100,10,0,512",
      "OPEN (2)\"K1.IDX\"",
      "Y$=XFD(2,5)",
      "CLOSE (2)",
      "ERASE \"K1.IDX\"",
      "FILE Y$",
      "OPEN (2)\"K1.IDX\"",
      "PRINT XFD(2,5)=Y$",
  };
  const auto typed = type_lines(dir, lines, &raw);
  ASSERT_EQ(typed.size(), lines.size()) << raw;
  for (const Typed& t : typed) EXPECT_EQ(t.error, kOk) << raw;
  EXPECT_EQ(typed[7].printed.at(0), " 1") << raw;
  EXPECT_EQ(typed[15].printed.at(0), " 1") << raw;
  EXPECT_EQ(read_bytes(dir + "/K1.IDX").size(), 4u * 512);  // the node size came along
}

// Past a file-size limit (a full disk as the task meets it) a WRITE gives
// the system's error through ERR= and the task lives on; every record
// written before reads back in order and the data file ends at the last.
TEST(IsamFiles, AFileSizeLimitIsAnErrorOfTheWrite) {
  const std::string dir = session_dir();
  const std::string program =
      "KISAM \"FULL.IDX\",[1:6],4000,2000\n"
      "10 OPEN (1)\"FULL.IDX\"; LET F$=\"0123456789\"; LET F$=F$+F$+F$+F$+F$; LET F$=F$+F$+F$+F$\n"
      "20 FOR I=1 TO 4000\n"
      "30 WRITE RECORD (1,ERR=60)STR(I:\"000000\")+F$\n"
      "40 NEXT I\n"
      "50 STOP\n"
      "60 PRINT \"ERR=\",STR(ERR),\" AT \",STR(I)\n"
      "70 CLOSE (1); OPEN (1)\"FULL.IDX\"; LET N=0\n"
      "80 READ RECORD (1,END=100)R$\n"
      "90 IF R$(1,6)=STR(N+1:\"000000\") THEN LET N=N+1; GOTO 80\n"
      "95 PRINT \"OUT OF ORDER \",R$(1,6)\n"
      "100 PRINT \"READ \",STR(N); CLOSE (1)\n"
      "RUN\n";
  struct rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit small = old;
  small.rlim_cur = 300000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const KbasicRun run = run_kbasic(program, {}, {}, dir, 60);
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(run.status, 0) << run.out;
  // A file-size limit (EFBIG) is a full disk, as native files report it.
  const size_t at = run.out.find("ERR=15 AT ");
  ASSERT_NE(at, std::string::npos) << run.out;
  const int failed_at = std::atoi(run.out.c_str() + at + 10);
  EXPECT_GT(failed_at, 100) << run.out;
  EXPECT_NE(run.out.find("READ " + std::to_string(failed_at - 1)), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("OUT OF ORDER"), std::string::npos) << run.out;
  EXPECT_EQ(read_bytes(dir + "/FULL.dat").size(), static_cast<size_t>(failed_at - 1) * 2001);
}

// Another program cuts the data file, then the index file, of a pair a task
// has open (and mapped): the request that meets the lost bytes ends with
// error 7 and the task lives on; the damaged pair serves no more requests
// and nothing more is written to it until it is opened again.
TEST(IsamFiles, AFileCutShortUnderAnOpenPairGivesCorruption) {
  const std::string dir = session_dir();
  const std::vector<std::string> lines = {
      "KISAM \"CUT.IDX\",[1:4],1000,100",
      "10 OPEN (1)\"CUT.IDX\"; FOR I=1 TO 300; WRITE RECORD (1)STR(I:\"0000\")+\"x\"; NEXT I",
      "RUN",
      "OPEN (1)\"CUT.IDX\"; OPEN (2)\"CUT.IDX\"",
      "READ RECORD (1,KEY=\"0250\")A$; PRINT A$(1,5)",
      "SYSTEM \"truncate -s 4096 CUT.dat\"",
      "READ RECORD (1,KEY=\"0250\")A$",
      "READ RECORD (1,KEY=\"0002\")A$",
      "WRITE RECORD (1)\"0999y\"",
      "REMOVE (2,KEY=\"0001\")",  // a channel whose map met no cut goes on
      "CLOSE (1); CLOSE (2); OPEN (1)\"CUT.IDX\"; READ RECORD (1,KEY=\"0002\")A$; PRINT A$(1,5)",
      "SYSTEM \"truncate -s 0 CUT.IDX\"",
      "READ RECORD (1,KEY=\"0003\")A$",
      "WRITE RECORD (1)\"0999y\"",
      "PRINT \"ALIVE\""};
  std::string raw;
  const std::vector<Typed> typed = type_lines(dir, lines, &raw);
  ASSERT_EQ(typed.size(), lines.size()) << raw;
  for (size_t i = 0; i < 6; ++i) ASSERT_EQ(typed[i].error, kOk) << lines[i] << "\n" << raw;
  EXPECT_EQ(typed[4].printed, std::vector<std::string>{"0250x"});
  for (size_t i = 6; i < 9; ++i) EXPECT_EQ(typed[i].error, 7) << lines[i] << "\n" << raw;
  EXPECT_EQ(typed[9].error, kOk) << raw;
  // Opened again, the pair reads the records the cut left.
  EXPECT_EQ(typed[10].printed, std::vector<std::string>{"0002x"}) << raw;
  EXPECT_EQ(typed[12].error, 7) << raw;
  EXPECT_EQ(typed[13].error, 7) << raw;
  EXPECT_EQ(typed[14].printed, std::vector<std::string>{"ALIVE"}) << raw;
  EXPECT_EQ(read_bytes(dir + "/CUT.dat").size(), 4096u);
  EXPECT_EQ(read_bytes(dir + "/CUT.IDX").size(), 0u);
}

// A cut that ends inside a page does not fault: the rest of the page reads
// as zeros. The request that meets them still gives error 7, and the pair
// takes no more writes (the data file does not grow back over the hole).
TEST(IsamFiles, AFileCutInsideAPageUnderAnOpenPairGivesCorruption) {
  struct Cut {
    const char* file;
    int size;
    const char* key;  // a record the cut leaves unreadable
  };
  // Records of 101 bytes: "0010" lies across byte 1000; the index loses
  // most of its first node.
  for (const Cut& cut : {Cut{"CUT.dat", 1000, "0010"}, Cut{"CUT.dat", 5000, "0060"}, Cut{"CUT.IDX", 1000, "0002"}}) {
    const std::string dir = session_dir();
    const std::vector<std::string> lines = {
        "KISAM \"CUT.IDX\",[1:4],1000,100",
        "10 OPEN (1)\"CUT.IDX\"; FOR I=1 TO 300; WRITE RECORD (1)STR(I:\"0000\")+\"x\"; NEXT I",
        "RUN",
        "OPEN (1)\"CUT.IDX\"; READ RECORD (1,KEY=\"0250\")A$",
        std::string("SYSTEM \"truncate -s ") + std::to_string(cut.size) + " " + cut.file + "\"",
        std::string("READ RECORD (1,KEY=\"") + cut.key + "\")A$",
        "WRITE RECORD (1)\"0999y\"",
        "PRINT \"ALIVE\""};
    std::string raw;
    const std::vector<Typed> typed = type_lines(dir, lines, &raw);
    ASSERT_EQ(typed.size(), lines.size()) << raw;
    for (size_t i = 0; i < 5; ++i) ASSERT_EQ(typed[i].error, kOk) << lines[i] << "\n" << raw;
    EXPECT_EQ(typed[5].error, 7) << cut.file << " " << cut.size << "\n" << raw;
    EXPECT_EQ(typed[6].error, 7) << cut.file << " " << cut.size << "\n" << raw;
    EXPECT_EQ(typed[7].printed, std::vector<std::string>{"ALIVE"}) << raw;
    EXPECT_EQ(read_bytes(dir + "/" + cut.file).size(), static_cast<size_t>(cut.size));
  }
}

// A damaged header whose highest record number lies far past the data
// file sends the next write gigabytes past the end: the gap stays a hole,
// the disk is not filled with blocks for it.
TEST(IsamFiles, AWriteFarPastTheEndLeavesAHole) {
  const std::string dir = session_dir();
  ASSERT_EQ(filetest::last_error(dir, {"KISAM \"FAR.IDX\",[1:4],0,100", "OPEN (1)\"FAR.IDX\"",
                                       "WRITE RECORD (1)\"0001x\"", "CLOSE (1)"}),
            kOk);
  std::vector<uint8_t> index = read_bytes(dir + "/FAR.IDX");
  ASSERT_GT(index.size(), 40u);
  const uint8_t far[4] = {0x10, 0x00, 0x00, 0x00};  // 2^28 records of 101 bytes: 27 GB
  std::copy(far, far + 4, index.begin() + 33);
  filetest::write_text(dir + "/FAR.IDX", std::string(index.begin(), index.end()));
  std::string raw;
  const std::vector<Typed> typed = type_lines(
      dir, {"OPEN (1)\"FAR.IDX\"", "WRITE RECORD (1)\"0002y\"", "WRITE RECORD (1)\"0003z\"", "PRINT \"ALIVE\""}, &raw);
  ASSERT_EQ(typed.size(), 4u) << raw;
  EXPECT_EQ(typed[3].printed, std::vector<std::string>{"ALIVE"}) << raw;
  struct stat st{};
  ASSERT_EQ(stat((dir + "/FAR.dat").c_str(), &st), 0);
  EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 256ULL << 20) << st.st_size;
}

// An index whose magic is lost (a zeroed first byte, a cut to 0 or 1 byte,
// a header overwritten with FF) beside its data file is a damaged pair: OPEN
// gives error 7, and neither file takes a byte. Read as plain bytes it
// would answer READ with zeros and take WRITE into the index.
TEST(IsamFiles, AnIndexWithADamagedMagicIsCorruptionAtOpen) {
  struct Damage {
    const char* what;
    size_t keep;  // the index is cut to this many bytes (SIZE_MAX: not cut)
    size_t overwrite;  // this many leading bytes become fill
    uint8_t fill;
  };
  for (const char* kind : {"KISAM", "MSORT"}) {
    for (const Damage& d : {Damage{"first byte zeroed", SIZE_MAX, 1, 0x00}, Damage{"cut to 0", 0, 0, 0},
                            Damage{"cut to 1", 1, 0, 0}, Damage{"FF header", SIZE_MAX, 1024, 0xFF}}) {
      SCOPED_TRACE(std::string(kind) + ": " + d.what);
      const std::string dir = session_dir();
      ASSERT_EQ(filetest::last_error(dir, {std::string(kind) + " \"K.IDX\",[1:4],0,20", "OPEN (1)\"K.IDX\"",
                                           "WRITE RECORD (1)\"0001first\"", "CLOSE (1)"}),
                kOk);
      std::vector<uint8_t> index = read_bytes(dir + "/K.IDX");
      if (d.keep != SIZE_MAX) index.resize(d.keep);
      for (size_t i = 0; i < d.overwrite && i < index.size(); ++i) index[i] = d.fill;
      filetest::write_text(dir + "/K.IDX", std::string(index.begin(), index.end()));
      const std::vector<uint8_t> data = read_bytes(dir + "/K.dat");
      std::string raw;
      const std::vector<Typed> typed = type_lines(
          dir, {"OPEN (1)\"K.IDX\"", "READ RECORD (1)A$", "WRITE RECORD (1)\"0002second\"", "PRINT \"ALIVE\""}, &raw);
      ASSERT_EQ(typed.size(), 4u) << raw;
      EXPECT_EQ(typed[0].error, 7) << raw;
      EXPECT_EQ(typed[3].printed, std::vector<std::string>{"ALIVE"}) << raw;
      EXPECT_EQ(read_bytes(dir + "/K.IDX"), index);
      EXPECT_EQ(read_bytes(dir + "/K.dat"), data);
    }
  }
}

// One changed byte in a branch key sent a read in key order back to keys it
// had passed, for ever: each step must move past the entry it leaves, or
// the read ends with the ISAM damage error, within records + 1 steps.
TEST(IsamFiles, ADamagedBranchKeyEndsAReadInKeyOrder) {
  for (const char* kind : {"KISAM", "MSORT"}) {
    SCOPED_TRACE(kind);
    const std::string dir = session_dir();
    ASSERT_EQ(filetest::last_error(dir, {std::string(kind) + " \"K.IDX\",[1:4],1000,50",
                                         "10 OPEN (1)\"K.IDX\"; FOR I=1 TO 300; WRITE RECORD "
                                         "(1)STR(I:\"0000\")+\"abcdefghijklmnopqrstuvwxyz\"; NEXT I; CLOSE (1)",
                                         "RUN"}),
              kOk);
    std::vector<uint8_t> index = read_bytes(dir + "/K.IDX");
    ASSERT_GT(index.size(), 2060u);
    index[2059] = 0x7F;  // the root's second branch key, now above every key
    filetest::write_text(dir + "/K.IDX", std::string(index.begin(), index.end()));
    const KbasicRun walk = run_kbasic(
        "10 OPEN (1)\"K.IDX\"; N=0\n"
        "20 READ RECORD (1,END=90,ERR=80)R$; N=N+1; IF N<=301 THEN GOTO 20\n"
        "30 PRINT \"ENDLESS\"; STOP\n80 PRINT \"ERR \"+STR(ERR); STOP\n90 PRINT \"END\"\nRUN\n",
        {}, {}, dir, 30);
    EXPECT_NE(walk.out.find("ERR 103"), std::string::npos) << walk.out;
  }
}

// A branch key changed on disk sends a descent to the wrong child: raised
// above keys its right-hand child holds, a search for one goes left of it;
// lowered below keys of its own child, right of it. The duplicate check of
// WRITE then missed the key and a second record of a unique key went in;
// it must give the damage error instead and write nothing, and a keyed
// read of the key must not answer "missing".
TEST(IsamFiles, ADamagedBranchKeyStopsAWriteOfAKeyInTheFile) {
  struct Damage {
    const char* what;
    int branch_key;  // the first branch key becomes its child's highest key + this
    int written;     // the key written and read: that highest key + this
  };
  for (const char* kind : {"KISAM", "MSORT"}) {
    for (const Damage& damage : {Damage{"raised", 2, 1}, Damage{"lowered", -2, 0}}) {
      SCOPED_TRACE(std::string(kind) + ": " + damage.what);
      const std::string dir = session_dir();
      ASSERT_EQ(filetest::last_error(dir, {std::string(kind) + " \"K.IDX\",[1:4],1000,50",
                                           "10 OPEN (1)\"K.IDX\"; FOR I=1 TO 300; WRITE RECORD "
                                           "(1)STR(I:\"0000\")+\"abcdefghijklmnopqrstuvwxyz\"; NEXT I; CLOSE (1)",
                                           "RUN"}),
                kOk);
      std::vector<uint8_t> index = read_bytes(dir + "/K.IDX");
      // The root, the one node of level 1: entries of a 4-byte key and a
      // 4-byte child, the first naming the highest key of the first leaf.
      const uint32_t node = (static_cast<uint32_t>(index[6]) << 8 | index[7]) + 1;
      size_t root = 0;
      for (size_t at = 2 * node; at + node <= index.size(); at += node)
        if (index[at + node - 2] == 1) root = at;
      ASSERT_NE(root, 0u);
      ASSERT_GE((index[root] << 8 | index[root + 1]), 2 + 2 * 8);
      const int first_high = std::atoi(std::string(index.begin() + root + 2, index.begin() + root + 6).c_str());
      ASSERT_GT(first_high, 2);
      ASSERT_LT(first_high, 298);
      char changed[16], key[16];
      std::snprintf(changed, sizeof changed, "%04d", first_high + damage.branch_key);
      std::snprintf(key, sizeof key, "%04d", first_high + damage.written);
      std::copy(changed, changed + 4, index.begin() + root + 2);
      filetest::write_text(dir + "/K.IDX", std::string(index.begin(), index.end()));
      const std::vector<uint8_t> data = read_bytes(dir + "/K.dat");
      std::string raw;
      const std::vector<Typed> typed =
          type_lines(dir,
                     {"OPEN (1)\"K.IDX\"", std::string("WRITE RECORD (1)\"") + key + "again\"",
                      std::string("READ RECORD (1,KEY=\"") + key + "\")A$", "PRINT \"ALIVE\""},
                     &raw);
      ASSERT_EQ(typed.size(), 4u) << raw;
      EXPECT_EQ(typed[0].error, kOk) << raw;
      EXPECT_EQ(typed[1].error, 103) << raw;
      EXPECT_EQ(typed[2].error, 103) << raw;
      EXPECT_EQ(typed[3].printed, std::vector<std::string>{"ALIVE"}) << raw;
      EXPECT_TRUE(read_bytes(dir + "/K.IDX") == index) << "the index was written";
      EXPECT_TRUE(read_bytes(dir + "/K.dat") == data) << "the data file was written";
    }
  }
}

// INITFILE builds the empty pair beside the old one and renames it over:
// the new files take the old ones' permissions and group, as a native file
// emptied in place keeps them (a private 0600 pair stays private).
TEST(IsamFiles, InitfileKeepsThePairsModeAndGroup) {
  for (const char* kind : {"KISAM", "MSORT"}) {
    SCOPED_TRACE(kind);
    const std::string dir = session_dir();
    ASSERT_EQ(filetest::last_error(dir, {std::string(kind) + " \"P.IDX\",[1:4],0,20", "OPEN (1)\"P.IDX\"",
                                         "WRITE RECORD (1)\"0001x\"", "CLOSE (1)"}),
              kOk);
    // A group other than the task's own where the test may set one.
    const gid_t group = geteuid() == 0 ? 4321 : getegid();
    for (const char* f : {"/P.IDX", "/P.dat"}) {
      ASSERT_EQ(chmod((dir + f).c_str(), 0600), 0);
      ASSERT_EQ(chown((dir + f).c_str(), static_cast<uid_t>(-1), group), 0);
    }
    ASSERT_EQ(filetest::last_error(dir, {"INITFILE \"P.IDX\"", "OPEN (1)\"P.IDX\"; READ RECORD (1)A$"}), 2);
    for (const char* f : {"/P.IDX", "/P.dat"}) {
      struct stat st{};
      ASSERT_EQ(stat((dir + f).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u) << f;
      EXPECT_EQ(st.st_gid, group) << f;
    }
  }
}
