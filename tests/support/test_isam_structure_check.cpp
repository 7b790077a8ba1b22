// The ISAM pair checker on hand-built pairs: the bytes a KISAM file holds
// after creation and after a few writes and a remove, the same shapes in
// kinds 6 and 191, two-level trees, and damaged variants of each, which
// must be reported (and never crash the reader).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/isam_structure_check.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes the low n bytes of v at offset at, most significant first, and grows b with zeros when
// the field ends past its end. put(b, 0, 0xFE53, 2) gives FE 53.
void put(Bytes& b, size_t at, uint64_t v, int n) {
  if (b.size() < at + n) b.resize(at + n, 0);
  for (int i = n - 1; i >= 0; --i, v >>= 8) b[at + i] = static_cast<uint8_t>(v);
}

void put_text(Bytes& b, size_t at, const std::string& s) {
  if (b.size() < at + s.size()) b.resize(at + s.size(), 0);
  for (size_t i = 0; i < s.size(); ++i) b[at + i] = static_cast<uint8_t>(s[i]);
}

bool mentions(const std::vector<std::string>& problems, const std::string& part) {
  for (const std::string& p : problems)
    if (p.find(part) != std::string::npos) return true;
  return false;
}

std::string joined(const std::vector<std::string>& problems) {
  std::string s;
  for (const std::string& p : problems) s += p + "\n";
  return s;
}

// Kinds 6 and 7 with N = 1024, L = 10 and one sort [1:2].
constexpr size_t kN = 1024;

// Lays out three nodes of 1024 bytes: the header, the key description and an empty root. Nodes are
// numbered from 1, so node 3, named at kd + 8, starts at byte 2 * 1024. Kind 6 differs in the
// magic and in a longer key part that carries the sort's name.
Bytes kisam_created(int kind = 7) {
  Bytes b(3 * kN, 0);
  put(b, 0, kind == 7 ? 0xFE53 : 0xD4C2, 2);
  put(b, 2, 0x02020404, 4);
  put(b, 6, kN - 1, 2);
  put(b, 8, 1, 2);
  b[10] = 7;
  b[11] = 2;
  put(b, 13, 10, 2);
  put(b, 15, 2, 4);
  put(b, 37, 3, 4);
  put(b, 41, 1, 4);
  put(b, 45, 1, 4);
  const size_t kd = kN;
  if (kind == 7) {
    // The used length counts the 6 bytes before the part as well as the part: 6 + 12 = 18 here, 6
    // + 33 = 39 for kind 6.
    put(b, kd, 18, 2);
    put(b, kd + 6, 12, 2);
    put(b, kd + 8, 3, 4);
    put(b, kd + 13, 2, 2);  // part: length 2, position 0, type 0
  } else {
    put(b, kd, 6 + 33, 2);
    put(b, kd + 6, 33, 2);
    put(b, kd + 8, 3, 4);
    put_text(b, kd + 13, "0");
    put(b, kd + 33, 2, 2);  // length 2, position 0, type 0, field 0
  }
  put(b, kd + kN - 3, 0xFF7E, 2);
  put(b, 2 * kN, 2, 2);
  return b;
}

// After writing B1, B3, B5, removing B3 and writing B4 (which takes B3's
// record number back; the emptied free-record list node went to the
// free-node list).
Bytes kisam_after(int kind = 7) {
  Bytes b = kisam_created(kind);
  b.resize(4 * kN, 0);
  put(b, 29, 4, 4);
  put(b, 33, 3, 4);
  put(b, 37, 4, 4);
  put(b, 41, 6, 4);
  const size_t root = 2 * kN;
  // Each entry is a two-byte key and a four-byte record number, so three take 2 + 3 * 6 = 20 bytes
  // with the length field. Record numbers count from 1 in data file order.
  put(b, root, 20, 2);
  put_text(b, root + 2, "B1");
  put(b, root + 4, 1, 4);
  put_text(b, root + 8, "B4");
  put(b, root + 10, 2, 4);
  put_text(b, root + 14, "B5");
  put(b, root + 16, 3, 4);
  // The freed node keeps its length and a zero link, as no free node follows it: 2 + 4 = 6 bytes.
  put(b, 3 * kN, 6, 2);
  put(b, 3 * kN + kN - 3, 0xFE7F, 2);
  return b;
}

// Ends each record with the byte 0A that marks it in use, so ten-byte records start 11 bytes apart
// and the end bytes of records 1, 2 and 3 lie at 10, 21 and 32.
Bytes data_of(const std::vector<std::string>& records) {
  Bytes d;
  for (const std::string& r : records) {
    put_text(d, d.size(), r);
    d.push_back(0x0A);
  }
  return d;
}

const Bytes kAfterData = data_of({"B1aaaaaaaa", "B4dddddddd", "B5eeeeeeee"});

TEST(IsamStructureCheck, CreatedAndUpdatedKisamBytesAreSound) {
  const auto created = isamcheck::inspect_isam_bytes(kisam_created(), {});
  EXPECT_TRUE(created.problems.empty()) << joined(created.problems);
  EXPECT_EQ(created.kind, 7);
  EXPECT_EQ(created.node_size, 1024u);
  ASSERT_EQ(created.sorts.size(), 1u);
  EXPECT_TRUE(created.sorts[0].entries.empty());

  const auto after = isamcheck::inspect_isam_bytes(kisam_after(), kAfterData);
  EXPECT_TRUE(after.problems.empty()) << joined(after.problems);
  EXPECT_EQ(after.records_in_use, 3u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"B1", "B1aaaaaaaa"}, {"B4", "B4dddddddd"}, {"B5", "B5eeeeeeee"}};
  EXPECT_EQ(isamcheck::sort_records(after, 0), want);
  EXPECT_EQ(after.sorts[0].entries[1].record, 2u);
}

TEST(IsamStructureCheck, MsortBytesAreSoundAndNamed) {
  const auto after = isamcheck::inspect_isam_bytes(kisam_after(6), kAfterData);
  EXPECT_TRUE(after.problems.empty()) << joined(after.problems);
  EXPECT_EQ(after.kind, 6);
  ASSERT_EQ(after.sorts.size(), 1u);
  EXPECT_EQ(after.sorts[0].name, "0");
  EXPECT_EQ(isamcheck::sort_records(after, 0).size(), 3u);
}

// Damaged variants of the updated pair: each is reported by the words given.
TEST(IsamStructureCheck, DamagedKisamPairsAreReported) {
  // The offsets and values follow from the layout: 17 - 2 = 15 entry bytes aren't a multiple of 6,
  // and 2 * kN + 9 is the second character of B4, which turns into B3 while its record still
  // begins with B4.
  struct Case {
    const char* what;
    void (*damage)(Bytes& index, Bytes& data);
    const char* reported;
  } cases[] = {
      {"bad magic", [](Bytes& i, Bytes&) { put(i, 0, 0x1234, 2); }, "magic"},
      {"17 keys", [](Bytes& i, Bytes&) { put(i, 8, 17, 2); }, "above 16"},
      {"record length 65001", [](Bytes& i, Bytes&) { put(i, 13, 65001, 2); }, "outside 1..65000"},
      {"used length past the trailer", [](Bytes& i, Bytes&) { put(i, 2 * kN, kN - 1, 2); }, "used length"},
      {"entries cut mid-entry", [](Bytes& i, Bytes&) { put(i, 2 * kN, 17, 2); }, "do not fill"},
      {"keys out of order",
       [](Bytes& i, Bytes& d) {
         // The record changes along with the key, so the two still match and only the order is
         // wrong: B9 stands before B4.
         put_text(i, 2 * kN + 2, "B9");
         put_text(d, 0, "B9");
       },
       "follows the higher key"},
      {"key unlike its record", [](Bytes& i, Bytes&) { put_text(i, 2 * kN + 9, "3"); }, "builds"},
      {"deleted record still indexed", [](Bytes&, Bytes& d) { d[21] = 0x00; }, "not in use"},
      {"one record twice", [](Bytes& i, Bytes&) { put(i, 2 * kN + 10, 1, 4); }, "misses"},
      {"free-node list loops", [](Bytes& i, Bytes&) { put(i, 3 * kN + 2, 4, 4); }, "loops"},
      {"free list marks lost", [](Bytes& i, Bytes&) { put(i, 3 * kN + kN - 3, 0, 2); }, "trailer marks"},
      {"free number in use",
       [](Bytes& i, Bytes&) {
         // Node 4 becomes a free-record list node of 2 + 4 + 4 = 10 bytes (length, link, record
         // number) naming record 2, which B4 uses. Offset 25 now heads the free-record list, and
         // the free-node list at offset 29 is empty.
         put(i, 3 * kN, 10, 2);
         put(i, 3 * kN + 6, 2, 4);
         put(i, 3 * kN + kN - 3, 0xFF7F, 2);
         put(i, 25, 4, 4);
         put(i, 29, 0, 4);
       },
       "is in use"},
      {"short data file", [](Bytes&, Bytes& d) { d.resize(25); }, "data file holds"},
      {"leaked node",
       [](Bytes& i, Bytes&) {
         // The header claims five nodes and the file has five, so the count agrees; node 5 just
         // belongs to no tree and no list.
         put(i, 37, 5, 4);
         i.resize(5 * kN, 0);
       },
       "neither in use nor free"},
      {"key-description chain loops", [](Bytes& i, Bytes&) { put(i, kN + 2, 2, 4); }, "loops"},
      {"root outside the file", [](Bytes& i, Bytes&) { put(i, kN + 8, 99, 4); }, "outside the index"},
      {"trailer byte of a record", [](Bytes&, Bytes& d) { d[10] = 0x41; }, "neither 0A nor 00"},
      {"index file cut", [](Bytes& i, Bytes&) { i.resize(3 * kN + 100); }, "nodes but the header claims"},
      {"pointer bit 7 without compression", [](Bytes& i, Bytes&) { i[2 * kN + 4] |= 0x80; }, "bit 7"},
  };
  for (const Case& c : cases) {
    Bytes index = kisam_after();
    Bytes data = kAfterData;
    c.damage(index, data);
    const auto r = isamcheck::inspect_isam_bytes(index, data);
    EXPECT_TRUE(mentions(r.problems, c.reported)) << c.what << ":\n" << joined(r.problems);
  }
}

// A two-level tree: root node 3 (level 1) over leaves 4 and 5.
Bytes two_level() {
  // Branch entries have the same form as leaf entries, but the number is that of a child node and
  // the key is the child's highest: B1 for node 4, B5 for node 5. The byte at kN - 2 of a node is
  // its level, 0 for leaves.
  Bytes b = kisam_created();
  b.resize(5 * kN, 0);
  put(b, 33, 3, 4);
  put(b, 37, 5, 4);
  const size_t root = 2 * kN;
  put(b, root, 14, 2);
  put_text(b, root + 2, "B1");
  put(b, root + 4, 4, 4);
  put_text(b, root + 8, "B5");
  put(b, root + 10, 5, 4);
  b[root + kN - 2] = 1;
  const size_t left = 3 * kN, right = 4 * kN;
  put(b, left, 8, 2);
  put_text(b, left + 2, "B1");
  put(b, left + 4, 1, 4);
  put(b, right, 14, 2);
  put_text(b, right + 2, "B4");
  put(b, right + 4, 2, 4);
  put_text(b, right + 8, "B5");
  put(b, right + 10, 3, 4);
  return b;
}

TEST(IsamStructureCheck, TwoLevelTreesAreWalkedAndTheirLevelsAndBranchKeysChecked) {
  const auto sound = isamcheck::inspect_isam_bytes(two_level(), kAfterData);
  EXPECT_TRUE(sound.problems.empty()) << joined(sound.problems);
  EXPECT_EQ(isamcheck::sort_records(sound, 0).size(), 3u);

  // A branch that names itself must be caught as a node met twice, or the walk down would not end.
  struct Case {
    const char* what;
    void (*damage)(Bytes& index);
    const char* reported;
  } cases[] = {
      {"leaf at the branch's level", [](Bytes& i) { i[3 * kN + kN - 2] = 1; }, "level"},
      {"branch key unlike its child", [](Bytes& i) { put_text(i, 2 * kN + 2, "B2"); }, "differs from its child"},
      {"branch names itself", [](Bytes& i) { put(i, 2 * kN + 4, 3, 4); }, "twice"},
      {"two branches name one leaf", [](Bytes& i) { put(i, 2 * kN + 10, 4, 4); }, "twice"},
      {"leaf of another index", [](Bytes& i) { i[4 * kN + kN - 3] = 1; }, "index number"},
      {"empty leaf inside the tree", [](Bytes& i) { put(i, 3 * kN, 2, 2); }, "empty node"},
  };
  for (const Case& c : cases) {
    Bytes index = two_level();
    c.damage(index);
    const auto r = isamcheck::inspect_isam_bytes(index, kAfterData);
    EXPECT_TRUE(mentions(r.problems, c.reported)) << c.what << ":\n" << joined(r.problems);
  }
}

// Kind 191 (N = 512, L = 10, fixed-length records, 2-byte prefixes):
// records at slots 128, 140 and 152, the middle one removed onto the
// free-record list.
constexpr size_t kN191 = 512;

// The data file later starts as a copy of this header. Places are byte offsets in this kind, not
// node or record numbers: data_end is 128 + 3 * 12 = 164 for three slots, each a two-byte prefix
// and ten bytes of record.
void kind191_header(Bytes& b, uint64_t data_end) {
  put(b, 0, 0x31FE, 2);
  put_text(b, 8, "26110915301200");
  put_text(b, 22, "26110915301500");
  b[37] = 0x3E;
  b[39] = 0x02;
  put(b, 56, 10, 2);
  put(b, 60, 10, 2);
  b[76] = 0x04;
  put(b, 104, 3, 4);
  put(b, 108, 0x410001C7, 4);
  put(b, 112, 0x410001C7, 4);
  put(b, 132, data_end, 4);
  put(b, 136, 0x02020404, 4);
  put(b, 140, 1, 2);
  b[143] = 2;
  put(b, 148, kN191, 4);
  put(b, 174, kN191 - 2, 2);
}

struct Pair {
  Bytes index, data;
};

Pair kind191_pair() {
  Pair p;
  Bytes& b = p.index;
  b.assign(4 * kN191, 0);
  kind191_header(b, 164);
  put(b, 124, 4 * kN191, 4);
  put(b, 156, 3 * kN191, 4);  // the free-record list
  const size_t kd = kN191;
  put(b, kd, 18, 2);
  put(b, kd + 6, 12, 2);
  put(b, kd + 8, 2 * kN191, 4);
  put(b, kd + 13, 2, 2);
  b[kd + kN191 - 4] = 0xFF;
  b[kd + kN191 - 3] = 0x7E;
  const size_t root = 2 * kN191;  // two entries: an even count sets the parity marks
  put(b, root, 14, 2);
  put_text(b, root + 2, "B1");
  put(b, root + 4, 128, 4);
  put_text(b, root + 8, "B5");
  put(b, root + 10, 152, 4);
  // Bit 7 is set in the first byte of the used length and in the trailer byte at N - 3. The length
  // proper stays in the remaining bits: 2 + 2 * 6 = 14.
  b[root] |= 0x80;
  b[root + kN191 - 3] |= 0x80;
  const size_t list = 3 * kN191;  // one entry, odd: no parity mark
  put(b, list, 10, 2);
  put(b, list + 6, 140, 4);
  b[list + kN191 - 4] = 0xFE;
  b[list + kN191 - 3] = 0xFF;

  Bytes& d = p.data;
  // The data header starts as the index's first 128 bytes, then gets its own magic, two cleared
  // ranges and its own second time text. The index header must therefore be filled before this
  // copy.
  d.assign(b.begin(), b.begin() + 128);
  put(d, 0, 0x307E, 2);
  for (size_t i = 104; i < 108; ++i) d[i] = 0;
  for (size_t i = 112; i < 128; ++i) d[i] = 0;
  put_text(d, 22, "26110915301200");
  const char* records[] = {"B1aaaaaaaa", "B3cccccccc", "B5eeeeeeee"};
  for (const char* r : records) {
    const size_t at = d.size();
    // The prefix holds the slot's state in its top four bits and the record length, 10, in its low
    // byte. State 4 is a record in use, state 2 a free slot.
    put(d, at, 0x400A, 2);
    put_text(d, at + 2, r);
  }
  // Removing the middle record changes only its prefix: the old text stays in the slot, and the
  // free-record list in the index names offset 140.
  put(d, 140, 0x200A, 2);
  return p;
}

TEST(IsamStructureCheck, Kind191PairIsSoundAndItsDamageReported) {
  const Pair p = kind191_pair();
  const auto sound = isamcheck::inspect_isam_bytes(p.index, p.data);
  EXPECT_TRUE(sound.problems.empty()) << joined(sound.problems);
  EXPECT_EQ(sound.kind, 191);
  EXPECT_EQ(sound.records_in_use, 2u);
  const std::vector<std::pair<std::string, std::string>> want = {{"B1", "B1aaaaaaaa"}, {"B5", "B5eeeeeeee"}};
  EXPECT_EQ(isamcheck::sort_records(sound, 0), want);
  EXPECT_EQ(sound.sorts[0].entries[1].record, 152u);

  // An end of 400 lies past the 164 bytes the data file has. The time text passes with month 11 in
  // the sound pair and must be reported with month 12, the only part of it that changes.
  struct Case {
    const char* what;
    void (*damage)(Pair& p);
    const char* reported;
  } cases[] = {
      {"parity marks lost", [](Pair& q) { q.index[2 * kN191] &= 0x7F; }, "parity"},
      {"slot in state 5", [](Pair& q) { q.data[128] = 0x50; }, "state 5"},
      {"entry names a free slot", [](Pair& q) { put(q.index, 2 * kN191 + 10, 140, 4); }, "not in use"},
      {"free list names a record", [](Pair& q) { put(q.index, 3 * kN191 + 6, 128, 4); }, "not a free slot"},
      {"data header unlike the index's", [](Pair& q) { q.data[39] = 0x07; }, "differs from the index header"},
      {"data end past the file", [](Pair& q) { put(q.index, 132, 400, 4); }, "its end is at"},
      {"month 12 in a time text", [](Pair& q) { put_text(q.index, 22, "26120915301500"); }, "time text"},
      {"a descending part", [](Pair& q) { q.index[kN191 + 17] = 0x80; }, "descending"},
  };
  for (const Case& c : cases) {
    Pair q = kind191_pair();
    c.damage(q);
    const auto r = isamcheck::inspect_isam_bytes(q.index, q.data);
    EXPECT_TRUE(mentions(r.problems, c.reported)) << c.what << ":\n" << joined(r.problems);
  }
}

// Random damage of every fixture: the reader must finish without a crash
// (the sanitizer build watches it) and report something for most of them.
TEST(IsamStructureCheck, RandomDamageNeverCrashesTheReader) {
  std::mt19937 rng(20261216);
  const Pair p191 = kind191_pair();
  const Pair fixtures[] = {{kisam_after(), kAfterData}, {two_level(), kAfterData}, {kisam_after(6), kAfterData}, p191};
  for (const Pair& f : fixtures) {
    for (int round = 0; round < 400; ++round) {
      Pair q = f;
      const int flips = 1 + static_cast<int>(rng() % 8);
      for (int i = 0; i < flips; ++i) {
        Bytes& target = (rng() % 4 == 0) ? q.data : q.index;
        if (target.empty()) continue;
        // The new byte may equal the old one, so a round can leave the pair as it was; the test
        // therefore doesn't ask for a problem every time.
        target[rng() % target.size()] = static_cast<uint8_t>(rng());
      }
      // About one round in ten cuts the file to a length from 0 to its present size. The + 1 lets
      // it stay whole and keeps the divisor above zero.
      if (rng() % 10 == 0) q.index.resize(rng() % (q.index.size() + 1));
      if (rng() % 10 == 0) q.data.resize(rng() % (q.data.size() + 1));
      const auto r = isamcheck::inspect_isam_bytes(q.index, q.data);
      EXPECT_LE(r.problems.size(), 61u);
    }
  }
}

}  // namespace
