// Btrieve files as an installation with PRM BTRIEVE uses them through
// kbasic: DIRECT and MSORT files made and served by the record manager,
// other files natively, the sort-definition file, the channel requests and
// their refusals, LOCK between channels and tasks, and a kbasic that finds
// no record manager beside it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/extdata/btrieve_test_support.h"
#include "tests/statements/test_file_create_support.h"
#include "tests/support/kbasic_task.h"
#include "tests/support/kbasic_task_dir.h"

namespace {

using filetest::kOk;
using filetest::Typed;
using btrvtest::btrieve_dir;
using btrvtest::btrieve_ipl;
using btrvtest::type_program;

std::string head(const std::string& path, size_t n) {
  const std::vector<uint8_t> b = filetest::read_bytes(path);
  return std::string(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(n, b.size())));
}

off_t size_of(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

struct Line {
  std::string text;
  int error;
  std::vector<std::string> printed;
};

// Types the lines in one session and checks each line's error and output.
void expect_lines(const std::string& dir, const std::vector<Line>& lines) {
  std::vector<std::string> texts;
  for (const Line& l : lines) texts.push_back(l.text);
  std::string raw;
  const std::vector<Typed> typed = filetest::type_lines(dir, texts, &raw);
  ASSERT_EQ(typed.size(), lines.size()) << raw;
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(typed[i].error, lines[i].error) << lines[i].text << "\n" << raw;
    EXPECT_EQ(typed[i].printed, lines[i].printed) << lines[i].text << "\n" << raw;
  }
}

TEST(BtrieveFiles, DirectMakesABtrieveFileWithinTheManagersLimitsAndANativeOneBeyond) {
  const std::string dir = btrieve_dir();
  filetest::write_text(dir + "/NOTES.TXT", "FIRST LINE\nSECOND LINE\n");
  expect_lines(dir, {
                        {"DIRECT \"B1\",10,100,4078", kOk, {}},
                        {"DIRECT \"B2\",10,100,4079", kOk, {}},
                        {"DIRECT \"ABCDEFGHI.X\",10,10,10", 10, {}},
                        {"OPEN (1)\"B1\"", kOk, {}},
                        {"X$=FID(1); PRINT X$(1,1)", kOk, {"B"}},
                        // FST( mode 1 tells the file type the record manager knows.
                        {"X$=FST(\"B1\",1); PRINT ASC(X$(6,1))", kOk, {" 2"}},
                        {"CLOSE (1)", kOk, {}},
                        {"INDEXED \"I1\",10,20", kOk, {}},
                        {"OPEN (2)\"I1\"", kOk, {}},
                        {"WRITE (2,IND=3)\"NATIVE\"", kOk, {}},
                        {"READ (2,IND=3)A$", kOk, {}},
                        {"PRINT A$", kOk, {"NATIVE"}},
                        {"SERIAL \"T1\",10,20", kOk, {}},
                        {"OPEN (3)\"B2\"", kOk, {}},
                        {"WRITE (3,KEY=\"N1\")\"NATIVE DIRECT\"", kOk, {}},
                        {"READ (3,KEY=\"N1\")A$", kOk, {}},
                        {"PRINT A$", kOk, {"NATIVE DIRECT"}},
                        {"OPEN (4,OPT=\"TEXT\")\"NOTES.TXT\"", kOk, {}},
                        {"READ (4)A$", kOk, {}},
                        {"PRINT A$", kOk, {"FIRST LINE"}},
                    });
  EXPECT_EQ(head(dir + "/B1", 2), "FC");
  EXPECT_TRUE(filetest::exists(dir + "/B1.kbd"));
  EXPECT_NE(head(dir + "/B2", 2), "FC");
  EXPECT_FALSE(filetest::exists(dir + "/B2.kbd"));
  EXPECT_FALSE(filetest::exists(dir + "/ABCDEFGHI.X"));
  EXPECT_NE(head(dir + "/I1", 2), "FC");
  // A native file whose name breaks the 8.3 rule is refused at OPEN.
  const std::string plain = filetest::session_dir();
  expect_lines(plain, {{"DIRECT \"ABCDEFGHI.X\",10,10,10", kOk, {}}});
  filetest::write_text(plain + "/IPLINPUT.TXT", btrieve_ipl());
  expect_lines(plain, {{"OPEN (1)\"ABCDEFGHI.X\"", 10, {}}});
}

TEST(BtrieveFiles, KeyedRequestsOnADirectFileAndAgainInANewSession) {
  const std::string dir = btrieve_dir();
  expect_lines(dir, {
                        {"DIRECT \"B1\",10,100,40", kOk, {}},
                        {"OPEN (1)\"B1\"", kOk, {}},
                        {"WRITE (1,KEY=\"K1\")\"ONE\"", kOk, {}},
                        {"WRITE (1,KEY=\"K2\")\"TWO\"", kOk, {}},
                        {"WRITE (1,KEY=\"K3\")\"THREE\"", kOk, {}},
                        // A held record is read again.
                        {"EXTRACT (1,KEY=\"K1\")A$", kOk, {}},
                        {"READ (1)A$", kOk, {}},
                        {"PRINT A$", kOk, {"ONE"}},
                        // REMOVE without KEY= takes the held record only.
                        {"READ (1,KEY=\"K2\")A$", kOk, {}},
                        {"REMOVE (1)", 11, {}},
                        {"EXTRACT (1,KEY=\"K2\")A$", kOk, {}},
                        {"REMOVE (1)", kOk, {}},
                        {"READ (1,KEY=\"K2\")A$", 11, {}},
                        // WRITE on an existing key updates it; DOM= branches.
                        {"WRITE (1,KEY=\"K3\")\"NEW THREE\"", kOk, {}},
                        {"READ (1,KEY=\"K3\")A$", kOk, {}},
                        {"PRINT A$", kOk, {"NEW THREE"}},
                        {"10 WRITE (1,KEY=\"K3\",DOM=900)\"X\"", kOk, {}},
                        {"20 PRINT \"WRITTEN\"; END", kOk, {}},
                        {"900 PRINT \"DOM\"", kOk, {}},
                        {"RUN", kOk, {"DOM"}},
                        {"OPEN (1)\"B1\"", kOk, {}},
                        // The key functions leave the next READ where it was.
                        {"READ (1,KEY=\"K1\")A$", kOk, {}},
                        {"PRINT FKY(1),LKY(1),KEY(1)", kOk, {"K1K3K3"}},
                        {"READ (1)A$", kOk, {}},
                        {"PRINT A$", kOk, {"NEW THREE"}},
                        {"READ (1,KEY=\"K3\",SRT=\"0\")A$", 17, {}},
                        {"WRITE (1,KEY=\"K2\",OPT=\"LOCK\")\"X\"", 17, {}},
                        {"READ (1)A$", 2, {}},
                    });
  expect_lines(dir, {
                        {"OPEN (1)\"B1\"", kOk, {}},
                        {"READ (1)A$", kOk, {}},
                        {"PRINT A$", kOk, {"ONE"}},
                        {"READ (1)A$", kOk, {}},
                        {"PRINT A$", kOk, {"NEW THREE"}},
                        {"READ (1)A$", 2, {}},
                        {"PREAD (1)A$", kOk, {}},
                        {"PRINT A$", kOk, {"NEW THREE"}},
                        {"READ (1,KEY=\"K2\")A$", 11, {}},
                        {"READ (1)A$", kOk, {}},
                        {"PRINT A$", kOk, {"NEW THREE"}},
                    });
}

// A write by record number (IND=, or after an EXTRACT by IND=) on an
// existing record replaces its data and keeps its key; one on a free
// record number stores no record under a key it was not given.
TEST(BtrieveFiles, WritesByRecordNumberReplaceTheDataAndKeepTheKey) {
  const std::string dir = btrieve_dir();
  expect_lines(dir, {
                        {"DIRECT \"D1\",6,50,20", kOk, {}},
                        {"OPEN (1)\"D1\"", kOk, {}},
                        {"WRITE (1,KEY=\"AAA\")\"R1\"", kOk, {}},
                        {"WRITE (1,KEY=\"BBB\")\"R2\"", kOk, {}},
                        {"WRITE (1,KEY=\"CCC\")\"R3\"", kOk, {}},
                        {"WRITE (1,IND=1)\"R2X\"", kOk, {}},
                        {"READ (1,KEY=\"BBB\")A$", kOk, {}},
                        {"PRINT A$", kOk, {"R2X"}},
                        {"EXTRACT (1,IND=2)A$", kOk, {}},
                        {"WRITE (1)\"R3X\"", kOk, {}},
                        {"READ (1,IND=2)A$", kOk, {}},
                        {"PRINT A$", kOk, {"R3X"}},
                        // A free record number has no key to file a new
                        // record under: refused, nothing stored.
                        {"WRITE (1,IND=9)\"R9\"", 11, {}},
                        {"READ (1,IND=9)A$", 11, {}},
                    });
  expect_lines(dir, {
                        {"OPEN (1)\"D1\"", kOk, {}},
                        {"PRINT FKY(1),LKY(1)", kOk, {"AAACCC"}},
                        {"READ (1,KEY=\"AAA\")A$", kOk, {}},
                        {"READ (1)A$", kOk, {}},
                        {"PRINT A$,KEY(1)", kOk, {"R2XCCC"}},
                        {"READ (1)A$", kOk, {}},
                        {"PRINT A$", kOk, {"R3X"}},
                        {"READ (1)A$", 2, {}},
                    });
}

// A read or write by IND= leaves the key order where it was: the next
// READ, PREAD or key function goes on from the last key as it does on a
// native DIRECT file. Records 0-3 hold CCC, AAA, BBB, DDD.
TEST(BtrieveFiles, KeyOrderAfterRequestsByIndexIsTheNativeOrder) {
  const std::vector<std::string> setup = {
      "DIRECT \"D1\",6,50,20", "OPEN (1)\"D1\"",     "WRITE (1,KEY=\"CCC\")\"R1\"", "WRITE (1,KEY=\"AAA\")\"R2\"",
      "WRITE (1,KEY=\"BBB\")\"R3\"", "WRITE (1,KEY=\"DDD\")\"R4\"", "CLOSE (1)", "OPEN (1)\"D1\""};
  const std::vector<std::vector<std::string>> cases = {
      {"READ (1,IND=2)A$", "READ (1)A$", "PRINT A$"},
      {"READ (1,KEY=\"AAA\")A$", "READ (1,IND=3)A$", "READ (1)A$", "PRINT A$"},
      {"READ (1,KEY=\"DDD\")A$", "READ (1,IND=0)A$", "READ (1)A$", "PRINT A$"},
      {"READ (1,IND=1)A$", "PREAD (1)A$", "PRINT A$"},
      {"READ (1,KEY=\"BBB\")A$", "READ (1,IND=0)A$", "PREAD (1)A$", "PRINT A$"},
      {"READ (1,KEY=\"BBB\")A$", "READ (1,IND=0)A$", "PRINT KEY(1)", "PRINT PKY(1)", "READ (1)A$", "PRINT A$"},
      {"READ (1,KEY=\"AAA\")A$", "READ (1,IND=3)A$", "PRINT IND(1)", "READ (1)A$", "PRINT A$"},
      // A record held by IND= is read again by its number, then the key
      // order goes on.
      {"READ (1,KEY=\"BBB\")A$", "EXTRACT (1,IND=0)A$", "PRINT KEY(1)", "READ (1)A$", "PRINT A$", "READ (1)A$",
       "PRINT A$"},
      {"EXTRACT (1,KEY=\"BBB\")A$", "PRINT KEY(1)", "READ (1)A$", "PRINT A$", "READ (1)A$", "PRINT A$"},
      {"READ (1,KEY=\"BBB\")A$", "EXTRACT (1,IND=0)A$", "WRITE (1)\"X1\"", "READ (1)A$", "PRINT A$", "PREAD (1)A$",
       "PRINT A$"},
      {"READ (1,KEY=\"BBB\")A$", "WRITE (1,IND=0)\"X1\"", "READ (1)A$", "PRINT A$", "PREAD (1)A$", "PRINT A$"},
  };
  for (const std::vector<std::string>& c : cases) {
    std::vector<std::string> lines = setup;
    lines.insert(lines.end(), c.begin(), c.end());
    std::string native_raw, btrieve_raw;
    const std::string native = filetest::session_dir();
    const std::string btrieve = btrieve_dir();
    const std::vector<Typed> want = filetest::type_lines(native, lines, &native_raw);
    const std::vector<Typed> got = filetest::type_lines(btrieve, lines, &btrieve_raw);
    ASSERT_NE(head(native + "/D1", 2), "FC");
    ASSERT_EQ(head(btrieve + "/D1", 2), "FC");
    ASSERT_EQ(want.size(), lines.size()) << native_raw;
    ASSERT_EQ(got.size(), lines.size()) << btrieve_raw;
    for (size_t i = setup.size(); i < lines.size(); ++i) {
      EXPECT_EQ(got[i].error, want[i].error) << lines[i] << "\n" << btrieve_raw;
      EXPECT_EQ(got[i].printed, want[i].printed) << lines[i] << "\n" << btrieve_raw;
    }
  }
}

TEST(BtrieveFiles, MsortFilesKeepTheirSortsBesideThemOrTakeThemFromTheKeys) {
  const std::string dir = btrieve_dir();
  expect_lines(dir, {
                        {"MSORT \"M1\",[1:2],\"BYNAME\":[3:8],100,20", kOk, {}},
                        {"OPEN (1)\"M1\"", kOk, {}},
                        {"WRITE (1)\"01SMITH   X\"", kOk, {}},
                        {"WRITE (1)\"02JONES   X\"", kOk, {}},
                        {"WRITE (1)\"03ADAMS   X\"", kOk, {}},
                        {"READ (1,KEY=\"01\")A$", kOk, {}},
                        // The key functions read other records and come back.
                        {"PRINT KEY(1),FKY(1),LKY(1)", kOk, {"020103"}},
                        {"READ (1)A$", kOk, {}},
                        {"PRINT A$", kOk, {"02JONES   X"}},
                        {"READ (1)A$", kOk, {}},
                        {"PRINT A$", kOk, {"03ADAMS   X"}},
                        {"READ (1,KEY=\"ADAMS   \",SRT=\"BYNAME\")A$", kOk, {}},
                        {"PRINT KEY(1)", kOk, {"JONES   "}},
                        {"READ (1)A$", kOk, {}},
                        {"PRINT A$", kOk, {"02JONES   X"}},
                        {"PRINT PKY(1)", kOk, {"ADAMS   "}},
                        {"READ (1)A$", kOk, {}},
                        {"PRINT A$", kOk, {"01SMITH   X"}},
                        {"READ (1,IND=0)A$", 17, {}},
                        {"CLOSE (1)", kOk, {}},
                        {"X$=FST(\"M1\",1); PRINT ASC(X$(6,1))", kOk, {" 6"}},
                    });
  EXPECT_EQ(head(dir + "/M1", 2), "FC");
  EXPECT_TRUE(filetest::exists(dir + "/M1.kbd"));
  ASSERT_EQ(size_of(dir + "/M1.dat"), 368);
  const std::vector<uint8_t> dat = filetest::read_bytes(dir + "/M1.dat");
  // The second sort: duplicates, one part at position 2 (from 0) of 8
  // bytes, key length 8.
  EXPECT_EQ(filetest::hex(dat, 184, 4), "01000100");
  EXPECT_EQ(head(dir + "/M1.dat", 184 + 10).substr(188), "BYNAME");
  EXPECT_EQ(filetest::hex(dat, 184 + 24, 4), "02000800");
  EXPECT_EQ(filetest::hex(dat, 184 + 152, 2), "0800");
  expect_lines(dir, {
                        {"ADDSORT \"M1\",\"BYTAIL\":[7:1],0", kOk, {}},
                        {"REMSORT \"M1\",SRT=\"0\"", 50, {}},
                    });
  EXPECT_EQ(size_of(dir + "/M1.dat"), 3 * 184);
  expect_lines(dir, {
                        {"OPEN (1)\"M1\"", kOk, {}},
                        {"READ (1,KEY=\"H\",SRT=\"BYTAIL\")A$", kOk, {}},
                        {"PRINT A$", kOk, {"01SMITH   X"}},
                        {"CLOSE (1)", kOk, {}},
                        {"REMSORT \"M1\",SRT=\"BYNAME\"", kOk, {}},
                    });
  EXPECT_EQ(size_of(dir + "/M1.dat"), 368);
  // Without the sort-definition file the sorts are named by their numbers.
  ASSERT_EQ(unlink((dir + "/M1.dat").c_str()), 0);
  expect_lines(dir, {
                        {"OPEN (1)\"M1\"", kOk, {}},
                        {"READ (1,KEY=\"H\",SRT=\"1\")A$", kOk, {}},
                        {"PRINT A$", kOk, {"01SMITH   X"}},
                        {"READ (1,KEY=\"H\",SRT=\"BYTAIL\")A$", 17, {}},
                        {"X$=XFD(1,3); PRINT ASC(X$(2,1)),ASC(X$(3,1))", kOk, {" 131 2"}},
                        {"CLOSE (1)", kOk, {}},
                        {"INITFILE \"M1\"", 19, {}},
                        {"ERASE \"M1\"", kOk, {}},
                    });
  EXPECT_FALSE(filetest::exists(dir + "/M1"));
  EXPECT_FALSE(filetest::exists(dir + "/M1.kbd"));
}

// A sort-definition file that is short or does not fit the record counts
// as missing: the sorts come from the key descriptions.
TEST(BtrieveFiles, ADamagedSortDefinitionFileCountsAsMissing) {
  const std::string dir = btrieve_dir();
  expect_lines(dir, {{"MSORT \"M1\",[1:2],\"BYNAME\":[3:8],100,20", kOk, {}}});
  const std::vector<uint8_t> good = filetest::read_bytes(dir + "/M1.dat");
  ASSERT_EQ(good.size(), 368u);
  auto with = [&](size_t at, std::vector<uint8_t> bytes) {
    std::vector<uint8_t> b = good;
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return b;
  };
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"short", std::vector<uint8_t>(good.begin(), good.begin() + 300)},
      {"part beyond the record", with(184 + 24, {19, 0, 8, 0})},
      {"too many parts", with(184 + 2, {17, 0})},
      {"no parts", with(2, {0, 0})},
  };
  for (const auto& c : cases) {
    filetest::write_text(dir + "/M1.dat", std::string(c.bytes.begin(), c.bytes.end()));
    expect_lines(dir, {
                          {"OPEN (1)\"M1\"", kOk, {}},
                          {"X$=XFD(1,3); PRINT ASC(X$(2,1))", kOk, {" 131"}},
                          {"READ (1,KEY=\"A\",SRT=\"1\")A$", 11, {}},
                      });
  }
}

// A damaged header that claims a record longer than any Btrieve file of
// this program holds is refused at OPEN, before a request can copy such a
// record into the call's buffers.
TEST(BtrieveFiles, AHeaderClaimingAnOverlongRecordIsRefusedAtOpen) {
  const std::string dir = btrieve_dir();
  expect_lines(dir, {
                        {"DIRECT \"B1\",10,100,40", kOk, {}},
                        {"OPEN (1)\"B1\"", kOk, {}},
                        {"WRITE (1,KEY=\"K1\")\"ONE\"", kOk, {}},
                    });
  const std::vector<uint8_t> file = filetest::read_bytes(dir + "/B1");
  std::vector<uint8_t> b = btrvtest::engine_bytes(file);
  // The record length (key, data and record number: 54) stands big-endian
  // at the engine's byte 13; its page's check is made anew.
  ASSERT_EQ(filetest::hex(b, 13, 2), "0036");
  b[13] = 0x5e;
  b = btrvtest::paged_bytes(b, file);
  filetest::write_text(dir + "/B1", std::string(b.begin(), b.end()));
  expect_lines(dir, {
                        {"OPEN (1)\"B1\"", 19, {}},
                        {"WRITE (1,KEY=\"K2\")\"TWO\"", 14, {}},
                    });
}

// A damaged page of a Btrieve file is an error of the request that meets
// it: a walk in key order ends in an error, not early at the end of the
// file, and a READ KEY= of a record gives it unchanged or an error, never
// the DOM= of a missing key. A file of the manager's earlier format, whose
// pages carry no check, is refused at OPEN.
TEST(BtrieveFiles, ADamagedPageIsAnErrorNeverAShorterWalkOrAMissingKey) {
  const std::string dir = btrieve_dir();
  std::string raw;
  const std::vector<Typed> made = filetest::type_lines(
      dir, {"DIRECT \"DM\",4,700,20", "10 OPEN (1)\"DM\"; FOR I=0 TO 599",
            "20 WRITE (1,KEY=STR(I:\"0000\"))\"R\"+STR(I:\"0000\")", "30 NEXT I", "RUN"},
      &raw);
  ASSERT_EQ(made.size(), 5u) << raw;
  for (const Typed& t : made) ASSERT_EQ(t.error, kOk) << raw;
  const std::vector<uint8_t> index = filetest::read_bytes(dir + "/DM");
  const std::vector<uint8_t> data = filetest::read_bytes(dir + "/DM.kbd");
  ASSERT_GT(index.size(), 9216u);
  ASSERT_GT(data.size(), 9216u);
  auto zeroed = [](std::vector<uint8_t> b, size_t at) {
    std::fill(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + 1024), 0);
    return std::string(b.begin(), b.end());
  };
  struct Copy {
    const char* name;
    std::string index, data;
  } const copies[] = {
      {"ZI", zeroed(index, 8192), std::string(data.begin(), data.end())},
      {"ZD", std::string(index.begin(), index.end()), zeroed(data, 8192)},
      {"ZJ", zeroed(index, 1024), std::string(data.begin(), data.end())},
      // The index's mark itself: still the manager's file, never native.
      {"ZH", zeroed(index, 0), std::string(data.begin(), data.end())},
      {"ZM", "Z" + std::string(index.begin() + 1, index.end()), std::string(data.begin(), data.end())},
  };
  for (const Copy& c : copies) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    filetest::write_text(dir + "/" + name, c.index);
    filetest::write_text(dir + "/" + name + ".kbd", c.data);
    const KbasicRun r = run_kbasic(
        "10 OPEN (1,ERR=90)\"" + name + "\"\n"
        "20 LET N=0\n30 READ (1,END=50,ERR=55)A$\n40 IF A$(1,1)=\"R\" THEN LET N=N+1; GOTO 30\n"
        "45 PRINT \"CHANGED\"; GOTO 30\n50 PRINT \"WALK END\",N; GOTO 60\n55 PRINT \"WALK ERROR\",N\n"
        "60 LET M=0, E=0\n65 FOR I=0 TO 599\n70 READ (1,KEY=STR(I:\"0000\"),DOM=80,ERR=85)A$\n"
        "75 IF A$<>\"R\"+STR(I:\"0000\") THEN PRINT \"CHANGED\"\n76 GOTO 88\n80 LET M=M+1; GOTO 88\n"
        "85 LET E=E+1\n88 NEXT I\n89 PRINT \"MISSING\",M; STOP\n90 PRINT \"REFUSED\"\nRUN\n",
        {}, {}, dir, 120);
    const std::vector<std::string> lines = printed_lines(r.out);
    EXPECT_FALSE(kbtask::has(r.out, "CHANGED")) << r.out;
    EXPECT_FALSE(kbtask::has(r.out, "WALK END")) << r.out;
    if (!kbtask::has(r.out, "REFUSED")) {
      EXPECT_TRUE(kbtask::has(r.out, "WALK ERROR")) << r.out;
      EXPECT_TRUE(kbtask::has(r.out, "\nMISSING 0\n")) << r.out;
    }
  }
  // The earlier format: the engine's bytes as they stood, without pages.
  const std::vector<uint8_t> old_index = btrvtest::engine_bytes(index);
  filetest::write_text(dir + "/OLD", std::string(old_index.begin(), old_index.end()));
  const std::vector<uint8_t> old_data = btrvtest::engine_bytes(data);
  filetest::write_text(dir + "/OLD.kbd", std::string(old_data.begin(), old_data.end()));
  expect_lines(dir, {{"OPEN (1)\"OLD\"", 19, {}}});
}

// A data file cut short behind an open channel's back fails the requests
// that meet the lost bytes, and the task goes on.
TEST(BtrieveFiles, ADataFileCutBehindAChannelFailsItsRequestsAndTheTaskGoesOn) {
  const std::string dir = btrieve_dir();
  kbtask::Task t(dir);
  std::string out;
  for (const char* line : {"DIRECT \"B1\",4,50,4000", "10 OPEN (1)\"B1\"; FOR I=1 TO 20",
                           "20 WRITE (1,KEY=STR(I:\"000\"))\"RECORD\"+STR(I)", "30 NEXT I", "RUN",
                           "OPEN (1)\"B1\"", "READ (1,KEY=\"001\")A$", "READ (1,KEY=\"020\")A$"}) {
    ASSERT_TRUE(t.run(line, &out));
    ASSERT_FALSE(kbtask::has(out, "!ERROR")) << line << "\n" << out;
  }
  ASSERT_EQ(truncate((dir + "/B1.kbd").c_str(), 4096), 0);
  ASSERT_TRUE(t.run("READ (1,KEY=\"020\")A$", &out));
  EXPECT_TRUE(kbtask::has(out, "!ERROR=")) << out;
  ASSERT_TRUE(t.run("PRINT \"STILL HERE\"", &out));
  EXPECT_TRUE(kbtask::has(out, "STILL HERE")) << out;
  ASSERT_TRUE(t.run("CLOSE (1)", &out));
}

TEST(BtrieveFiles, InitfileEmptiesAndEraseAndRenameTakeEveryFile) {
  const std::string dir = btrieve_dir();
  expect_lines(dir, {
                        {"MSORT \"M2\",[1:2],\"BYNAME\":[3:8],100,20", kOk, {}},
                        {"OPEN (1)\"M2\"", kOk, {}},
                        {"WRITE (1)\"01SMITH   X\"", kOk, {}},
                        {"CLOSE (1)", kOk, {}},
                        {"INITFILE \"M2\"", kOk, {}},
                        {"OPEN (1)\"M2\"", kOk, {}},
                        {"READ (1)A$", 2, {}},
                        {"READ (1,KEY=\"A\",SRT=\"BYNAME\")A$", 11, {}},
                        {"CLOSE (1)", kOk, {}},
                        {"RENAME \"M2\",\"M3\"", kOk, {}},
                        {"DIRECT \"B1\",10,100,40", kOk, {}},
                        {"OPEN (1)\"B1\"", kOk, {}},
                        {"WRITE (1,KEY=\"K1\")\"ONE\"", kOk, {}},
                        {"CLOSE (1)", kOk, {}},
                        {"INITFILE \"B1\"", kOk, {}},
                        {"OPEN (1)\"B1\"", kOk, {}},
                        {"READ (1)A$", 2, {}},
                        {"CLOSE (1)", kOk, {}},
                        {"ERASE \"B1\"", kOk, {}},
                    });
  for (const char* gone : {"M2", "M2.kbd", "M2.dat", "B1", "B1.kbd"})
    EXPECT_FALSE(filetest::exists(dir + "/" + gone)) << gone;
  for (const char* kept : {"M3", "M3.kbd", "M3.dat"}) EXPECT_TRUE(filetest::exists(dir + "/" + kept)) << kept;
}

// A Btrieve DIRECT file of the name holding K1 "ONE" and K2 "TWO".
void make_two_records(const std::string& dir, const std::string& name) {
  expect_lines(dir, {
                        {"DIRECT \"" + name + "\",10,1000,40", kOk, {}},
                        {"OPEN (1)\"" + name + "\"", kOk, {}},
                        {"WRITE (1,KEY=\"K1\")\"ONE\"", kOk, {}},
                        {"WRITE (1,KEY=\"K2\")\"TWO\"", kOk, {}},
                    });
}

TEST(BtrieveFiles, LockShutsOutOtherChannelsAndTasksUntilUnlock) {
  const std::string dir = btrieve_dir();
  make_two_records(dir, "B1");
  kbtask::Task a(dir), b(dir);
  std::string out;
  ASSERT_TRUE(a.run("OPEN (1)\"B1\""));
  ASSERT_TRUE(a.run("READ (1)A$"));
  ASSERT_TRUE(a.run("LOCK (1)"));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(a.run("OPEN (2)\"B1\"", &out, 60));
  EXPECT_TRUE(kbtask::has(out, "!ERROR=0")) << out;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_TRUE(a.run("UNLOCK (1)"));
  ASSERT_TRUE(a.run("READ (1)A$"));
  ASSERT_TRUE(a.run("PRINT A$", &out));
  EXPECT_TRUE(kbtask::has(out, "TWO")) << out;
  // Another task waits PRM WAITLOCK's 2 seconds for a locked file and a
  // held record, as for a busy record of a native file, not a fixed 15.
  ASSERT_TRUE(a.run("LOCK (1)"));
  start = std::chrono::steady_clock::now();
  ASSERT_TRUE(b.run("OPEN (1)\"B1\"", &out, 60));
  EXPECT_TRUE(kbtask::has(out, "!ERROR=0")) << out;
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(12));
  ASSERT_TRUE(a.run("UNLOCK (1)"));
  ASSERT_TRUE(a.run("EXTRACT (1,KEY=\"K1\")A$"));
  ASSERT_TRUE(b.run("OPEN (1)\"B1\"", &out));
  EXPECT_FALSE(kbtask::has(out, "!ERROR")) << out;
  start = std::chrono::steady_clock::now();
  ASSERT_TRUE(b.run("READ (1,KEY=\"K1\")A$", &out, 60));
  EXPECT_TRUE(kbtask::has(out, "!ERROR=0")) << out;
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(12));
  ASSERT_TRUE(b.run("READ (1,KEY=\"K2\")A$", &out));
  EXPECT_FALSE(kbtask::has(out, "!ERROR")) << out;
}

// LOCK of a file another task has open reports busy at once, on a Btrieve
// file as on a native one, and works once that task has closed it.
TEST(BtrieveFiles, LockOfAFileAnotherTaskHasOpenIsBusyAtOnce) {
  for (const std::string prm : {"PRM BTRIEVE\n", ""}) {
    SCOPED_TRACE(prm.empty() ? "native" : "Btrieve");
    const std::string dir = btrieve_dir();
    filetest::write_text(dir + "/IPLINPUT.TXT", btrieve_ipl(prm));
    make_two_records(dir, "L1");
    EXPECT_EQ(head(dir + "/L1", 2) == "FC", !prm.empty());
    kbtask::Task a(dir), b(dir);
    std::string out;
    ASSERT_TRUE(a.run("OPEN (1)\"L1\""));
    ASSERT_TRUE(b.run("OPEN (1)\"L1\""));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(a.run("LOCK (1)", &out, 60));
    EXPECT_TRUE(kbtask::has(out, "!ERROR=0")) << out;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    // The channel goes on where it was.
    ASSERT_TRUE(a.run("READ (1,KEY=\"K2\")A$; PRINT A$", &out));
    EXPECT_TRUE(kbtask::has(out, "TWO")) << out;
    ASSERT_TRUE(b.run("CLOSE (1)"));
    ASSERT_TRUE(a.run("LOCK (1)", &out));
    EXPECT_FALSE(kbtask::has(out, "!ERROR")) << out;
  }
}

// The open files of a process.
size_t open_descriptors(pid_t pid) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(fds), {}));
}

// A channel closed while another channel keeps its file open gives back
// what it took: its record manager handle (two descriptors) and its sort
// definitions. Under LeakSanitizer (ASAN_OPTIONS=detect_leaks=1) a leak
// shows in the task's exit.
TEST(BtrieveFiles, ASecondChannelOpenedAndClosedAgainAndAgainKeepsNothing) {
  const std::string dir = btrieve_dir();
  expect_lines(dir, {
                        {"MSORT \"M1\",[1:2],\"BYNAME\":[3:8],100,20", kOk, {}},
                        {"DIRECT \"D1\",10,100,40", kOk, {}},
                    });
  kbtask::Task t(dir);
  type_program(t, "10 OPEN (1)\"M1\"; OPEN (3)\"D1\"; WRITE (1)\"AAKEPT\"\n20 FOR I=1 TO N\n"
                  "30 OPEN (2)\"M1\"; READ (2,KEY=\"AA\")A$; CLOSE (2)\n40 OPEN (4)\"D1\"; CLOSE (4)\n50 NEXT I\n"
                  "60 PRINT \"LOOPED\"; INPUT X$\n70 LET N=200; IF X$=\"AGAIN\" THEN GOTO 20\n"
                  "80 READ (1,KEY=\"AA\")A$; PRINT A$\n");
  t.type("LET N=2");
  t.type("RUN");
  ASSERT_TRUE(t.wait_for("LOOPED", 60)) << t.output();
  const size_t before = open_descriptors(t.pid());
  t.type("AGAIN");
  ASSERT_TRUE(t.wait_for("LOOPED", 120)) << t.output();
  EXPECT_EQ(open_descriptors(t.pid()), before);
  // The channel kept open still serves.
  t.type("END");
  ASSERT_TRUE(t.wait_for("AAKEPT", 60)) << t.output();
  EXPECT_EQ(t.finish(), 0) << t.output();
  EXPECT_FALSE(kbtask::has(t.output(), "LeakSanitizer")) << t.output();
}

// A read in key order that waits for a record another task holds reads
// that record once it is let go, not the one after it.
TEST(BtrieveFiles, AWaitingReadInKeyOrderGetsTheRecordItWaitedFor) {
  const std::string dir = btrieve_dir();
  // Waits well past the two seconds the record is held.
  filetest::write_text(dir + "/IPLINPUT.TXT", btrieve_ipl("PRM BTRIEVE\nPRM WAITLOCK=30\n"));
  expect_lines(dir, {
                        {"DIRECT \"W1\",10,100,40", kOk, {}},
                        {"OPEN (1)\"W1\"", kOk, {}},
                        {"WRITE (1,KEY=\"K1\")\"ONE\"", kOk, {}},
                        {"WRITE (1,KEY=\"K2\")\"TWO\"", kOk, {}},
                        {"WRITE (1,KEY=\"K3\")\"THREE\"", kOk, {}},
                    });
  kbtask::Task a(dir), b(dir);
  std::string out;
  ASSERT_TRUE(a.run("OPEN (1)\"W1\""));
  ASSERT_TRUE(a.run("EXTRACT (1,KEY=\"K2\")A$"));
  ASSERT_TRUE(b.run("OPEN (1)\"W1\""));
  ASSERT_TRUE(b.run("READ (1,KEY=\"K1\")A$"));
  b.type("READ (1)A$");
  sleep(2);
  ASSERT_TRUE(a.run("READ (1,KEY=\"K1\")A$"));
  ASSERT_TRUE(b.run("PRINT A$", &out, 30));
  EXPECT_TRUE(kbtask::has(out, "TWO")) << out;
}

// A task reading with other tasks on the file keeps its file lock between
// its reads: a writer in another task gets through while it sits idle and
// while it reads without a pause, and its next read sees what was written.
TEST(BtrieveFiles, ATaskReadingAlongsideAWriterNeitherHoldsItOffNorMissesItsChanges) {
  const std::string dir = btrieve_dir();
  make_two_records(dir, "R1");
  kbtask::Task a(dir), b(dir);
  std::string out;
  ASSERT_TRUE(a.run("OPEN (1)\"R1\""));
  ASSERT_TRUE(b.run("OPEN (1)\"R1\""));
  ASSERT_TRUE(a.run("READ (1,KEY=\"K1\")A$"));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(b.run("WRITE (1,KEY=\"K15\")\"BETWEEN\"", &out, 60));
  EXPECT_FALSE(kbtask::has(out, "!ERROR")) << out;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_TRUE(a.run("READ (1)A$"));
  ASSERT_TRUE(a.run("PRINT A$", &out));
  EXPECT_TRUE(kbtask::has(out, "BETWEEN")) << out;
  // A reads a missing key over and over until B's writes end with it.
  type_program(a, "10 READ (1,KEY=\"STOP\",DOM=10)A$\n20 PRINT \"STOPPED\"\n");
  type_program(b, "10 FOR I=1 TO 300\n20 WRITE (1,KEY=\"N\"+STR(I))\"NEW\"\n30 NEXT I\n"
                  "40 WRITE (1,KEY=\"STOP\")\"END\"\n50 PRINT \"WRITTEN\"\n");
  a.type("RUN");
  start = std::chrono::steady_clock::now();
  b.type("RUN");
  ASSERT_TRUE(b.wait_for("WRITTEN", 120)) << b.output();
  ASSERT_TRUE(a.wait_for("STOPPED", 60)) << a.output();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(BtrieveFiles, TwoTasksIncrementingOneRecordLoseNothing) {
  const std::string dir = btrieve_dir();
  expect_lines(dir, {
                        {"DIRECT \"C1\",4,10,10", kOk, {}},
                        {"OPEN (1)\"C1\"", kOk, {}},
                        {"WRITE (1,KEY=\"N\")0", kOk, {}},
                    });
  const std::string program =
      "10 OPEN (1)\"C1\"\n20 FOR I=1 TO 1000\n30 EXTRACT (1,KEY=\"N\",ERR=30)N\n40 WRITE (1,KEY=\"N\")N+1\n"
      "50 NEXT I\n60 PRINT \"FINISHED\"\n";
  kbtask::Task a(dir), b(dir);
  for (kbtask::Task* t : {&a, &b}) type_program(*t, program);
  a.type("RUN");
  b.type("RUN");
  ASSERT_TRUE(a.wait_for("FINISHED", 240)) << a.output();
  ASSERT_TRUE(b.wait_for("FINISHED", 240)) << b.output();
  const std::vector<Typed> typed =
      filetest::type_lines(dir, {"OPEN (1)\"C1\"", "READ (1,KEY=\"N\")N", "PRINT N"});
  ASSERT_EQ(typed.size(), 3u);
  EXPECT_EQ(typed[2].printed, std::vector<std::string>{" 2000"});
}

// A kbasic with no record manager beside it says so once and uses native
// files.
TEST(BtrieveFiles, WithoutTheLibraryStartUpFallsBackToNativeFiles) {
  const std::string dir = btrieve_dir();
  const std::string bin = make_temp_dir();
  const std::string copy = bin + "/kbasic";
  ASSERT_TRUE(std::filesystem::copy_file(KBASIC_PATH, copy));
  filetest::write_text(dir + "/in.txt", "DIRECT \"B1\",10,100,40\nOPEN (1)\"B1\"\nWRITE (1,KEY=\"K1\")\"ONE\"\n"
                                        "READ (1,KEY=\"K1\")A$\nPRINT A$\n");
  const std::string cmd = "cd '" + dir + "' && '" + copy + "' < in.txt > out.txt 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()) != -1, true);
  const std::vector<uint8_t> o = filetest::read_bytes(dir + "/out.txt");
  const std::string out(o.begin(), o.end());
  const std::string message = "Unable to initialize Btrieve! Using native file system.";
  const size_t first = out.find(message);
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find(message, first + 1), std::string::npos) << out;
  EXPECT_TRUE(kbtask::has(out, "\nONE")) << out;
  EXPECT_FALSE(kbtask::has(out, "!ERROR")) << out;
  EXPECT_NE(head(dir + "/B1", 2), "FC");
  EXPECT_FALSE(filetest::exists(dir + "/B1.kbd"));
}

}  // namespace
