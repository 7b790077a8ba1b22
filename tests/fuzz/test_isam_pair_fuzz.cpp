// ISAM pairs mutated from sound ones (header, key descriptions, tree and
// list nodes, a branch node's keys, the index magic, data records, files
// cut short) and worked on by one kbasic task: walks in every sort both
// ways, keyed reads, writes, rewrites, removes, IND= reads, the key
// functions and XFD(. Every request must end in a record or an error: the
// task may not crash, trip a sanitizer or hang, and a read in key order
// ends within records + 1 steps (a longer walk repeats records). The
// record manager's files under PRM BTRIEVE are engine pairs too (the
// index with the Btrieve description in its header, the data file beside
// it as ".kbd", both in checked pages); their engine bytes are mutated the
// same way and put back in pages whose checks hold, with the
// sort-definition file of an MSORT one.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/extdata/btrieve_test_support.h"
#include "tests/statements/test_file_create_support.h"

namespace {

constexpr int kPairs = 600;
// What the sound pair holds: 400 records written, every third removed.
constexpr int kRecords = 400 - 134;

struct SoundPair {
  std::vector<uint8_t> index, data;
};

constexpr const char* kWriteRecord = "WRITE RECORD (1)R$";

// data: the data file's name (kind 191's is the index name without ".IDX").
// write: the statement that writes a record whose key is its first six
// bytes (a DIRECT file's write names the key).
SoundPair sound_pair(const std::string& dir, const std::string& create, const std::string& data,
                     const std::string& write = kWriteRecord) {
  const std::vector<std::string> make = {
      create,
      "OPEN (1)\"BASE.IDX\"",
      "10 FOR I=1 TO 400",
      "15 R$=STR(I*7:\"000000\")+STR(MOD(I,13):\"0000\")+\"RECORD\"",
      "20 " + write,
      "30 NEXT I",
      "40 FOR I=1 TO 400 STEP 3",
      "50 REMOVE (1,KEY=STR(I*7:\"000000\"))",
      "60 NEXT I",
      "RUN",
  };
  EXPECT_EQ(filetest::last_error(dir, make), filetest::kOk);
  return {filetest::read_bytes(dir + "/BASE.IDX"), filetest::read_bytes(dir + "/" + data)};
}

void mutate_bytes(std::vector<uint8_t>& f, size_t from, size_t to, std::mt19937& rng) {
  if (to <= from || f.size() <= from) return;
  const size_t at = from + rng() % (std::min(to, f.size()) - from);
  static const uint8_t specials[] = {0, 1, 2, 3, 0x10, 0x7F, 0x80, 0xFF};
  f[at] = rng() % 2 ? specials[rng() % sizeof specials] : static_cast<uint8_t>(rng());
}

// A byte among the keys of a branch node (level byte above 0): the damage
// that once sent a walk back to keys it had passed. level_at: where a
// node keeps its level (N-2, kind 191 N-3).
void mutate_branch_key(std::vector<uint8_t>& f, uint32_t node, uint32_t level_at, std::mt19937& rng) {
  std::vector<size_t> branches;
  for (size_t at = 2 * node; at + node <= f.size(); at += node) {
    const uint8_t level = f[at + level_at] & 0x7F;
    const uint32_t used = (f[at] & 0x7F) << 8 | f[at + 1];
    if (level > 0 && level < 8 && used > 8 && used < node) branches.push_back(at);
  }
  if (branches.empty()) return;
  const size_t at = branches[rng() % branches.size()];
  const uint32_t used = (f[at] & 0x7F) << 8 | f[at + 1];
  mutate_bytes(f, at + 2, at + used, rng);
}

// The index's magic lost: its first byte zeroed, the file cut to 0 or 1
// byte, or its first 1024 bytes overwritten with FF.
void mutate_magic(std::vector<uint8_t>& f, std::mt19937& rng) {
  switch (rng() % 4) {
    case 0:
      if (!f.empty()) f[0] = 0;
      break;
    case 1:
      f.clear();
      break;
    case 2:
      f.resize(std::min<size_t>(f.size(), 1));
      break;
    default:
      std::fill(f.begin(), f.begin() + std::min<size_t>(f.size(), 1024), 0xFF);
      break;
  }
}

// header: the bytes of the header node worth mutating; kind 191 (a header
// of more than 54 bytes) keeps a node's level one byte further from its
// end, unless the pair is of kind 7 all the same (kind7).
SoundPair mutate_pair(const SoundPair& base, uint32_t node, uint32_t header, std::mt19937& rng, bool kind7 = false) {
  SoundPair p = base;
  const uint32_t level_at = header > 54 && !kind7 ? node - 3 : node - 2;
  if (rng() % 4 == 0) {
    mutate_branch_key(p.index, node, level_at, rng);
    return p;
  }
  if (rng() % 40 == 0) {
    mutate_magic(p.index, rng);
    return p;
  }
  const int edits = 1 + static_cast<int>(rng() % 5);
  for (int i = 0; i < edits; ++i) {
    const uint32_t region = rng() % 10;
    if (region < 3)
      mutate_bytes(p.index, 0, header, rng);  // the header
    else if (region < 4)
      mutate_bytes(p.index, node, 2 * node, rng);  // key descriptions
    else if (region < 8)
      mutate_bytes(p.index, 2 * node, p.index.size(), rng);  // trees and lists
    else
      mutate_bytes(p.data, 0, p.data.size(), rng);
  }
  if (rng() % 10 == 0) p.index.resize(rng() % p.index.size());
  if (rng() % 10 == 0) p.data.resize(rng() % (p.data.size() + 1));
  return p;
}

struct Base {
  const char* create;
  uint32_t node;
  uint32_t header;  // bytes of the header worth mutating
};

// One kbasic run that reads, writes and maintains the files F0.IDX to
// F<made - 1>.IDX; extra: more numbered lines between 120 and 130.
void walk_copies(const std::string& dir, int made, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> program = {
      "10 FOR F=0 TO " + std::to_string(made - 1),
      "15 PRINT \"FILE\",F",
      "20 OPEN (1,ERR=290)\"F\"+STR(F)+\".IDX\"",
      "30 J=0",
      "40 READ RECORD (1,END=60,ERR=60)A$",
      "50 J=J+1",
      "55 IF J<=" + std::to_string(kRecords + 1) + " THEN GOTO 40 ELSE PRINT \"ENDLESS\",F",
      "60 READ RECORD (1,KEY=\"000350\",ERR=70)A$",
      "70 WRITE RECORD (1,ERR=80)\"X\"+STR(F:\"00000\")+\"0001NEW\"",
      "80 REMOVE (1,KEY=\"000700\",ERR=90)",
      "90 READ RECORD (1,IND=7,ERR=100)A$",
      "100 K$=KEY(1,ERR=110)",
      "110 K$=LKY(1,ERR=120)",
      "120 WRITE RECORD (1,ERR=130)\"0014000007UPDATE\"",
  };
  program.insert(program.end(), extra.begin(), extra.end());
  const std::vector<std::string> rest = {
      "130 J=0",
      "140 PREAD RECORD (1,END=160,ERR=160)A$",
      "150 J=J+1",
      "155 IF J<100 THEN GOTO 140",
      "160 K$=FKY(1,ERR=170)",
      "170 N$=XFD(1,10,ERR=180)",
      "180 N$=XFD(1,3,ERR=190)",
      "190 J=0",
      "200 READ RECORD (1,SRT=\"1\",END=230,ERR=230)A$",
      "210 READ RECORD (1,END=230,ERR=230)A$",
      "215 J=J+1",
      "220 IF J<=" + std::to_string(kRecords + 1) + " THEN GOTO 210 ELSE PRINT \"ENDLESS\",F",
      "230 EXTRACT RECORD (1,KEY=\"000014\",ERR=240)A$",
      "240 WRITE RECORD (1,ERR=250)\"000014\"+A$(7)",
      "250 CLOSE (1)",
      "260 ADDSORT \"F\"+STR(F)+\".IDX\",[13:4],0,ERR=270",
      "270 INITFILE \"F\"+STR(F)+\".IDX\",ERR=280",
      "280 ERASE \"F\"+STR(F)+\".IDX\",ERR=290",
      "290 NEXT F",
      "300 PRINT \"ALL DONE\"",
      "RUN",
  };
  program.insert(program.end(), rest.begin(), rest.end());
  std::string input;
  for (const std::string& l : program) input += l + "\n";
  const KbasicRun run = run_kbasic(input, {}, {}, dir, 240);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("ALL DONE"), std::string::npos) << run.out << run.err;
  EXPECT_EQ(run.out.find("ENDLESS"), std::string::npos) << run.out;
  EXPECT_EQ(run.err.find("ERROR: AddressSanitizer"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("runtime error"), std::string::npos) << run.err;
}

// Mutated copies of each base pair, then one run over every copy.
void fuzz_session(const std::string& dir, const std::vector<Base>& bases, bool cobol) {
  std::mt19937 rng(cobol ? 6191 : 6101);
  int made = 0;
  const char* data_suffix = cobol ? "" : ".dat";
  for (const Base& b : bases) {
    const SoundPair base = sound_pair(dir, b.create, std::string("BASE") + data_suffix);
    ASSERT_GT(base.index.size(), 2u * b.node);
    for (int i = 0; i < kPairs / 2; ++i, ++made) {
      const SoundPair p = mutate_pair(base, b.node, b.header, rng);
      const std::string name = dir + "/F" + std::to_string(made);
      filetest::write_text(name + ".IDX", std::string(p.index.begin(), p.index.end()));
      filetest::write_text(name + data_suffix, std::string(p.data.begin(), p.data.end()));
    }
    ASSERT_EQ(filetest::last_error(dir, {"ERASE \"BASE.IDX\""}), filetest::kOk);
  }
  walk_copies(dir, made);
}

struct BtrieveBase {
  const char* create;
  const char* write;
  bool sorts;  // an MSORT file: its sort definitions in BASE.dat
};

// The record manager's files: the index F<n>.IDX (in the engine's bytes
// its page size, the node size, stands big-endian at byte 96, and the
// Btrieve description up to byte 120), the data file F<n>.IDX.kbd, and an
// MSORT file's sort definitions F<n>.dat, mutated or cut short or missing.
void btrieve_fuzz_session(const std::string& dir, const std::vector<BtrieveBase>& bases) {
  std::mt19937 rng(9102);
  int made = 0;
  for (const BtrieveBase& b : bases) {
    const SoundPair paged = sound_pair(dir, b.create, "BASE.IDX.kbd", b.write);
    ASSERT_EQ(std::string(paged.index.begin(), paged.index.begin() + 2), "FC");
    // The engine's bytes are mutated, and put in pages with sound checks
    // again: the engine's own answers to damage behind the checks.
    const SoundPair base = {btrvtest::engine_bytes(paged.index), btrvtest::engine_bytes(paged.data)};
    const uint32_t node = static_cast<uint32_t>(base.index[96]) << 8 | base.index[97];
    ASSERT_GT(base.index.size(), 2u * node);
    const std::vector<uint8_t> sorts = b.sorts ? filetest::read_bytes(dir + "/BASE.dat") : std::vector<uint8_t>{};
    ASSERT_EQ(sorts.size() % 184, 0u);
    for (int i = 0; i < kPairs / 3; ++i, ++made) {
      SoundPair p = mutate_pair(base, node, 120, rng, true);
      p.index = btrvtest::paged_bytes(p.index, paged.index);
      p.data = btrvtest::paged_bytes(p.data, paged.data);
      const std::string name = dir + "/F" + std::to_string(made);
      filetest::write_text(name + ".IDX", std::string(p.index.begin(), p.index.end()));
      filetest::write_text(name + ".IDX.kbd", std::string(p.data.begin(), p.data.end()));
      if (!b.sorts) continue;
      std::vector<uint8_t> d = sorts;
      const uint32_t how = rng() % 8;
      if (how < 3) {
        for (int e = 0; e < 1 + static_cast<int>(rng() % 4); ++e) mutate_bytes(d, 0, d.size(), rng);
      } else if (how == 3) {
        d.resize(rng() % d.size());
      } else if (how == 4) {
        continue;  // no sort-definition file
      }
      filetest::write_text(name + ".dat", std::string(d.begin(), d.end()));
    }
    ASSERT_EQ(filetest::last_error(dir, {"ERASE \"BASE.IDX\""}), filetest::kOk);
  }
  // The extra requests add no record: a walk still ends within records + 1.
  walk_copies(dir, made,
              {"122 WRITE (1,KEY=\"000014\",ERR=124)\"00001400BYKEY\"", "124 WRITE (1,IND=3,ERR=126)\"0002BYINDEX\"",
               "126 EXTRACT (1,KEY=\"000021\",ERR=128)A$", "127 REMOVE (1,ERR=128)"});
}

// A task directory whose configuration sets the PRM option.
std::string dir_with_prm(const std::string& option) {
  const std::string dir = make_temp_dir();
  filetest::write_text(dir + "/IPLINPUT.TXT", "CNF 1,1,1,32,,0,0,M,/\nPTN 1,4194304\nPRM WAITLOCK=2,STACK=2048\nPRM " +
                                                  option + "\nDEV T0,7,0,0,0,0,0,CON\nDEV D0,1,0,,0,0,0,.\nIPL 0,255,\nEND\n");
  filetest::write_text(dir + "/TERMINAL", "");
  return dir;
}

}  // namespace

TEST(IsamPairFuzz, MutatedPairsGiveRecordsOrErrors) {
  fuzz_session(filetest::session_dir(),
               {{"KISAM \"BASE.IDX\",[1:6],[7:4],0,20,0,256", 256, 54},
                {"MSORT \"BASE.IDX\",[1:6],\"BYGROUP\":[7:4],\"BACK\":[11:6:\"D\"],0,20", 1024, 54}},
               false);
}

TEST(IsamPairFuzz, MutatedExtendedPairsGiveRecordsOrErrors) {
  // Kind 191: fixed-length records of 16 bytes, and variable-length ones.
  fuzz_session(dir_with_prm("COBOL"),
               {{"MSORT \"BASE.IDX\",[1:6],[7:4],0,16", 512, 176},
                {"MSORT \"BASE.IDX\",[1:6],[7:4],0,20,0,-3", 512, 176}},
               true);
}

TEST(IsamPairFuzz, MutatedBtrieveFilesGiveRecordsOrErrors) {
  btrieve_fuzz_session(dir_with_prm("BTRIEVE"), {{"DIRECT \"BASE.IDX\",6,500,14", "WRITE (1,KEY=R$(1,6))R$(7)", false},
                             {"MSORT \"BASE.IDX\",[1:6],\"BYGROUP\":[7:4],\"BACK\":[11:6:\"D\"],0,20",
                              kWriteRecord, true}});
}
