// B-tree files mutated from a sound one (header area, directory blocks,
// nodes and records) and worked on by one kbasic task: sequential reads
// both ways, keyed reads, writes, removes, IND= reads and the key
// functions. Every request must end in a record or an error: the task may
// not crash, trip a sanitizer or hang, and a read in key order ends within
// records + 1 steps (a longer walk repeats records). Classic SORT files
// (created with a capacity) get the same run, their index blocks mutated.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tests/statements/test_file_create_support.h"

namespace {

constexpr int kFiles = 300;
// What a sound file holds: n records written, every third removed.
int records_of(int n) { return n - (n + 2) / 3; }

std::vector<uint8_t> sound_file(const std::string& dir, const std::string& create, int n) {
  const std::vector<std::string> make = {
      create,
      "OPEN (1)\"BASE\"",
      "10 FOR I=1 TO " + std::to_string(n),
      "20 WRITE (1,KEY=STR(I*7:\"0000000\"))\"REC\",I",
      "30 NEXT I",
      "40 FOR I=1 TO " + std::to_string(n) + " STEP 3",
      "50 REMOVE (1,KEY=STR(I*7:\"0000000\"))",
      "60 NEXT I",
      "RUN",
  };
  EXPECT_EQ(filetest::last_error(dir, make), filetest::kOk);
  return filetest::read_bytes(dir + "/BASE");
}

uint8_t mutated_byte(std::mt19937& rng) {
  static const uint8_t specials[] = {0, 1, 0x7F, 0x80, 0xFF, 0x49, 0x4D};
  return rng() % 2 ? specials[rng() % sizeof specials] : static_cast<uint8_t>(rng());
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
    f[at] = mutated_byte(rng);
  }
  if (rng() % 8 == 0) f.resize(18700 + rng() % (f.size() - 18700));  // cut short
  return f;
}

// A classic SORT file: up to three bytes in a row changed in its index
// blocks (the second block on), the damage that once sent a walk back.
std::vector<uint8_t> mutate_classic(const std::vector<uint8_t>& base, size_t index_end, std::mt19937& rng) {
  std::vector<uint8_t> f = base;
  const int edits = 1 + static_cast<int>(rng() % 3);
  for (int i = 0; i < edits; ++i) {
    const size_t at = 512 + rng() % (index_end - 512 - 3);
    if (rng() % 2) {
      // A block number made the root's: a link that leads back up.
      const uint8_t root[3] = {1, 0, 0};
      std::copy(root, root + 3, f.begin() + static_cast<std::ptrdiff_t>(at));
    } else {
      for (size_t k = 0, n = 1 + rng() % 3; k < n; ++k) f[at + k] = mutated_byte(rng);
    }
  }
  return f;
}

// Works on every file F0 .. F<kFiles - 1> of dir in one kbasic run.
void run_on_files(const std::string& dir, int records) {
  const std::vector<std::string> program = {
      "10 FOR F=0 TO " + std::to_string(kFiles - 1),
      "20 OPEN (1,ERR=190)\"F\"+STR(F)",
      "30 J=0",
      "40 READ (1,END=60,ERR=60)A$",
      "50 J=J+1",
      "55 IF J<=" + std::to_string(records + 1) + " THEN GOTO 40 ELSE PRINT \"ENDLESS\",F",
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
      "155 IF J<=" + std::to_string(records + 1) + " THEN GOTO 140 ELSE PRINT \"ENDLESS\",F",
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
  EXPECT_EQ(run.out.find("ENDLESS"), std::string::npos) << run.out;
}

}  // namespace

TEST(BtreeFileFuzz, MutatedFilesGiveRecordsOrErrors) {
  const std::string dir = filetest::session_dir();
  const std::vector<uint8_t> base = sound_file(dir, "DIRECT \"BASE\",7,0,20", 400);
  ASSERT_GT(base.size(), 20000u);
  std::mt19937 rng(5108);
  for (int i = 0; i < kFiles; ++i) {
    const std::vector<uint8_t> f = mutate(base, rng);
    filetest::write_text(dir + "/F" + std::to_string(i), std::string(f.begin(), f.end()));
  }
  run_on_files(dir, records_of(400));
}

TEST(BtreeFileFuzz, MutatedClassicIndexesGiveRecordsOrErrors) {
  const std::string dir = filetest::session_dir();
  const std::vector<uint8_t> base = sound_file(dir, "DIRECT \"BASE\",7,3000,20", 3000);
  // The records lie behind the index: the first written one marks its end.
  const std::string rec = "REC";
  const auto first = std::search(base.begin() + 512, base.end(), rec.begin(), rec.end());
  ASSERT_NE(first, base.end());
  const size_t index_end = static_cast<size_t>(first - base.begin()) / 512 * 512;
  ASSERT_GT(index_end, 1024u);
  std::mt19937 rng(5107);
  for (int i = 0; i < kFiles; ++i) {
    const std::vector<uint8_t> f = mutate_classic(base, index_end, rng);
    filetest::write_text(dir + "/F" + std::to_string(i), std::string(f.begin(), f.end()));
  }
  run_on_files(dir, records_of(3000));
}
