// B-tree files mutated from a sound one (header area, directory blocks,
// nodes and records) and worked on by one kbasic task: sequential reads
// both ways, keyed reads, writes, removes, IND= reads and the key
// functions. Every request must end in a record or an error: the task may
// not crash, trip a sanitizer or hang.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/statements/test_file_create_support.h"

namespace {

constexpr int kFiles = 300;

std::vector<uint8_t> sound_file(const std::string& dir) {
  const std::vector<std::string> make = {
      "DIRECT \"BASE\",7,0,20",
      "OPEN (1)\"BASE\"",
      "10 FOR I=1 TO 400",
      "20 WRITE (1,KEY=STR(I*7:\"0000000\"))\"REC\",I",
      "30 NEXT I",
      "40 FOR I=1 TO 400 STEP 3",
      "50 REMOVE (1,KEY=STR(I*7:\"0000000\"))",
      "60 NEXT I",
      "RUN",
  };
  EXPECT_EQ(filetest::last_error(dir, make), filetest::kOk);
  return filetest::read_bytes(dir + "/BASE");
}

std::vector<uint8_t> mutate(const std::vector<uint8_t>& base, std::mt19937& rng) {
  std::vector<uint8_t> f = base;
  const int edits = 1 + static_cast<int>(rng() % 6);
  for (int i = 0; i < edits; ++i) {
    size_t at;
    const uint32_t region = rng() % 10;
    if (region < 4)
      at = 26 + rng() % 42;  // the header area
    else if (region < 5)
      at = 6700 + rng() % 12000;  // the directory
    else
      at = 18700 + rng() % (f.size() - 18700);  // nodes and records
    static const uint8_t specials[] = {0, 1, 0x7F, 0x80, 0xFF, 0x49, 0x4D};
    f[at] = rng() % 2 ? specials[rng() % sizeof specials] : static_cast<uint8_t>(rng());
  }
  if (rng() % 8 == 0) f.resize(18700 + rng() % (f.size() - 18700));  // cut short
  return f;
}

}  // namespace

TEST(BtreeFileFuzz, MutatedFilesGiveRecordsOrErrors) {
  const std::string dir = filetest::session_dir();
  const std::vector<uint8_t> base = sound_file(dir);
  ASSERT_GT(base.size(), 20000u);
  std::mt19937 rng(5108);
  for (int i = 0; i < kFiles; ++i) {
    const std::vector<uint8_t> f = mutate(base, rng);
    filetest::write_text(dir + "/F" + std::to_string(i), std::string(f.begin(), f.end()));
  }
  const std::vector<std::string> program = {
      "10 FOR F=0 TO " + std::to_string(kFiles - 1),
      "20 OPEN (1,ERR=190)\"F\"+STR(F)",
      "30 J=0",
      "40 READ (1,END=60,ERR=60)A$",
      "50 J=J+1",
      "55 IF J<300 THEN GOTO 40",
      "60 READ (1,KEY=\"0000350\",ERR=70)A$",
      "70 WRITE (1,KEY=\"X\"+STR(F),ERR=80)\"NEW\"",
      "80 REMOVE (1,KEY=\"0000700\",ERR=90)",
      "90 READ (1,IND=7,ERR=100)A$",
      "100 K$=KEY(1,ERR=110)",
      "110 K$=LKY(1,ERR=120)",
      "120 WRITE (1,KEY=\"0001400\",ERR=130)\"UPD\"",
      "130 J=0",
      "140 PREAD (1,END=160,ERR=160)A$",
      "150 J=J+1",
      "155 IF J<100 THEN GOTO 140",
      "160 K$=FKY(1,ERR=170)",
      "170 N$=XFD(1,10,ERR=180)",
      "180 CLOSE (1)",
      "190 NEXT F",
      "200 PRINT \"ALL DONE\"",
      "RUN",
  };
  std::string input;
  for (const std::string& l : program) input += l + "\n";
  const KbasicRun run = run_kbasic(input, {}, {}, dir, 300);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("ALL DONE"), std::string::npos) << run.out << run.err;
  EXPECT_EQ(run.err.find("ERROR: AddressSanitizer"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("runtime error"), std::string::npos) << run.err;
}
