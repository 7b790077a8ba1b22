// MSORT files under PRM COBOL (the extended layout, kind 191) as a user
// drives them through kbasic: the bytes a creation and a short run of
// writes and removes leave (time texts masked), reads by key and in order,
// variable-length records with their free-slot chains, and the pair's
// naming (the data file is the index name without its extension).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/isam_structure_check.h"
#include "tests/statements/test_file_create_support.h"

namespace {

using filetest::hex;
using filetest::kOk;
using filetest::read_bytes;
using filetest::Typed;

std::string cobol_dir() {
  const std::string dir = make_temp_dir();
  filetest::write_text(dir + "/IPLINPUT.TXT",
                       "CNF 1,1,1,32,,0,0,M,/\nPTN 1,4194304\nPRM WAITLOCK=2,STACK=2048\nPRM COBOL\n"
                       "DEV T0,7,0,0,0,0,0,CON\nDEV D0,1,0,,0,0,0,.\nIPL 0,255,\nEND\n");
  filetest::write_text(dir + "/TERMINAL", "");
  return dir;
}

// Every byte of [from, to) is zero except those in the listed ranges.
void expect_zero_outside(const std::vector<uint8_t>& b, size_t from, size_t to,
                         const std::vector<std::pair<size_t, size_t>>& listed) {
  for (size_t i = from; i < to && i < b.size(); ++i) {
    bool in = false;
    for (const auto& [a, n] : listed) in |= i >= a && i < a + n;
    if (!in) {
      EXPECT_EQ(b[i], 0) << "byte " << i;
    }
  }
}

bool digits(const std::vector<uint8_t>& b, size_t at, size_t n) {
  for (size_t i = at; i < at + n; ++i)
    if (b[i] < '0' || b[i] > '9') return false;
  return true;
}

void expect_sound(const std::string& dir, const std::string& index, const std::string& data) {
  const auto problems = isamcheck::check_isam_pair(dir + "/" + index, dir + "/" + data);
  for (const std::string& p : problems) ADD_FAILURE() << p;
}

}  // namespace

TEST(CompatIsamFiles, CreationWritesTheExtendedLayout) {
  const std::string dir = cobol_dir();
  const auto typed = filetest::type_lines(dir, {"MSORT \"C1.IDX\",[1:2],100,10,0,-1"});
  ASSERT_EQ(typed.size(), 1u);
  EXPECT_EQ(typed[0].error, kOk);
  const auto d = read_bytes(dir + "/C1");
  const auto b = read_bytes(dir + "/C1.IDX");
  ASSERT_EQ(d.size(), 128u);
  ASSERT_EQ(b.size(), 1536u);
  // Header: magic, two time texts (masked: digits, month from 00), fixed
  // bytes, L and its minimum, counter, index and data ends, key count,
  // first key-description node, N-2.
  EXPECT_EQ(hex(b, 0, 2), "31FE");
  EXPECT_TRUE(digits(b, 8, 28));
  EXPECT_LE((b[10] - '0') * 10 + (b[11] - '0'), 11);
  EXPECT_EQ(hex(b, 36, 4), "003E0002");
  EXPECT_EQ(hex(b, 48, 1), "00");
  EXPECT_EQ(hex(b, 56, 6), "000A0000000A");
  EXPECT_EQ(hex(b, 76, 1), "04");
  EXPECT_EQ(hex(b, 104, 12), "00000001410001C7410001C7");
  EXPECT_EQ(hex(b, 124, 4), "00000600");
  EXPECT_EQ(hex(b, 132, 12), "0000008002020404000100" "02");
  EXPECT_EQ(hex(b, 148, 4), "00000200");
  EXPECT_EQ(hex(b, 174, 2), "01FE");
  expect_zero_outside(b, 0, 512,
                      {{0, 2}, {8, 28}, {37, 1}, {39, 1}, {56, 2}, {60, 2}, {76, 1}, {104, 12}, {124, 4},
                       {132, 12}, {148, 4}, {174, 2}});
  // Key-description node at N, its trailer one byte lower than kind 7's.
  EXPECT_EQ(hex(b, 512, 18), "001200000000000C00000400000002000000");
  EXPECT_EQ(hex(b, 512 + 508, 4), "FF7E0000");
  expect_zero_outside(b, 512, 1024, {{512, 18}, {512 + 508, 2}});
  // The empty root at 2N: no entries is an even count, so bit 7 of bytes 0
  // and N-3 is set.
  EXPECT_EQ(hex(b, 1024, 2), "8002");
  EXPECT_EQ(hex(b, 1024 + 509, 1), "80");
  expect_zero_outside(b, 1024, 1536, {{1024, 2}, {1024 + 509, 1}});
  // The data header repeats the index header's first 128 bytes, its magic
  // 30 7E and bytes 104-107 and 112-127 zero.
  EXPECT_EQ(hex(d, 0, 2), "307E");
  for (size_t i = 2; i < 128; ++i) {
    const bool zero = (i >= 104 && i < 108) || i >= 112;
    EXPECT_EQ(d[i], zero ? 0 : b[i]) << "data header byte " << i;
  }
  expect_sound(dir, "C1.IDX", "C1");
}

TEST(CompatIsamFiles, WritesAndARemoveReuseTheSlot) {
  const std::string dir = cobol_dir();
  std::string raw;
  const auto typed = filetest::type_lines(dir,
                                          {"MSORT \"C1.IDX\",[1:2],100,10,0,-1", "OPEN (1)\"C1.IDX\"",
                                           "WRITE RECORD (1)\"B1aaaaaaaa\"", "WRITE RECORD (1)\"B3cccccccc\"",
                                           "WRITE RECORD (1)\"B5eeeeeeee\"", "REMOVE (1,KEY=\"B3\")",
                                           "WRITE RECORD (1)\"B4dddddddd\"", "CLOSE (1)"},
                                          &raw);
  for (const Typed& t : typed) EXPECT_EQ(t.error, kOk) << raw;
  const auto d = read_bytes(dir + "/C1");
  ASSERT_EQ(d.size(), 128u + 3 * 12);
  // Slots of 12 bytes: a 2-byte prefix (state 4, length 10) and the
  // record; B4 took the slot B3 left.
  EXPECT_EQ(std::string(d.begin() + 128, d.end()), "\x40\x0A" "B1aaaaaaaa" "\x40\x0A" "B4dddddddd" "\x40\x0A" "B5eeeeeeee");
  const auto b = read_bytes(dir + "/C1.IDX");
  ASSERT_EQ(b.size(), 2048u);
  EXPECT_EQ(hex(b, 104, 4), "00000006");  // five updates
  EXPECT_EQ(hex(b, 124, 4), "00000800");
  EXPECT_EQ(hex(b, 132, 4), "000000A4");
  EXPECT_EQ(hex(b, 156, 4), "00000000");
  EXPECT_EQ(hex(b, 164, 4), "00000600");
  // The root: three entries of key and slot offset (odd: no marks).
  EXPECT_EQ(hex(b, 1024, 20), "001442310000008042340000008C423500000098");
  // The emptied free-record list node went to the free-node list: FF 7F
  // marks, no entries (even: marked).
  EXPECT_EQ(hex(b, 1536, 6), "800600000000");
  EXPECT_EQ(hex(b, 1536 + 508, 3), "FFFF00");
  expect_sound(dir, "C1.IDX", "C1");
}

TEST(CompatIsamFiles, ReadsFollowTheKeysAndTheNamingRules) {
  struct Case {
    std::vector<std::string> lines;
    int error;
    std::string printed;
  } cases[] = {
      {{"READ RECORD (1,KEY=\"B2\")R$", "READ RECORD (1)R$", "PRINT R$"}, kOk, "B3cccccccc"},
      {{"READ RECORD (1,KEY=\"B5\")R$", "READ RECORD (1)R$"}, 2, ""},
      {{"PRINT FKY(1),LKY(1)"}, kOk, "B1B5"},
      {{"WRITE RECORD (1)\"B3ZZZZZZZZ\"", "READ RECORD (1,KEY=\"B3\")R$", "PRINT R$"}, kOk, "B3ZZZZZZZZ"},
      {{"WRITE RECORD (1)\"B7\""}, 13, ""},  // shorter than the minimum length
      {{"X$=XFD(1,3)", "PRINT HTA(X$(13,4))"}, kOk, "0200000A"},
      {{"CLOSE (1)", "ERASE \"C1.IDX\"", "OPEN (1)\"C1\""}, 12, ""},
  };
  for (const Case& c : cases) {
    const std::string dir = cobol_dir();
    std::vector<std::string> lines = {"MSORT \"C1.IDX\",[1:2],100,10,0,-1", "OPEN (1)\"C1.IDX\"",
                                      "WRITE RECORD (1)\"B1aaaaaaaa\"", "WRITE RECORD (1)\"B3cccccccc\"",
                                      "WRITE RECORD (1)\"B5eeeeeeee\""};
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    std::string raw;
    const auto typed = filetest::type_lines(dir, lines, &raw);
    ASSERT_EQ(typed.size(), lines.size()) << raw;
    EXPECT_EQ(typed.back().error, c.error) << c.lines.back() << "\n" << raw;
    if (!c.printed.empty()) {
      ASSERT_FALSE(typed.back().printed.empty()) << raw;
      EXPECT_EQ(typed.back().printed.at(0), c.printed) << raw;
    }
  }
}

TEST(CompatIsamFiles, VariableLengthRecordsKeepTheirChains) {
  // Layout variant 3: variable-length records, minimum length 4 (the
  // creation block's). A rewrite to another slot size moves the record and
  // its old slot joins the chain of its size, where a later record of that
  // size finds it.
  const std::string dir = cobol_dir();
  std::string raw;
  const auto typed = filetest::type_lines(dir,
                                          {"MSORT \"V1.IDX\",[1:2],\"BYTAIL\":[3:2],100,20,0,-3",
                                           "OPEN (1)\"V1.IDX\"", "WRITE RECORD (1)\"A1xx\"",
                                           "WRITE RECORD (1)\"A2yyyyyyyyyy\"", "WRITE RECORD (1)\"A1xxxxxxxxxx\"",
                                           "WRITE RECORD (1)\"A3zz\"", "READ RECORD (1,KEY=\"A1\")R$",
                                           "PRINT R$,LEN(R$)", "READ RECORD (1,KEY=\"A3\")R$", "PRINT LEN(R$)",
                                           "REMOVE (1,KEY=\"A2\")", "WRITE RECORD (1)\"A4wwwwwwwwww\"", "CLOSE (1)"},
                                          &raw);
  ASSERT_EQ(typed.size(), 13u) << raw;
  for (const Typed& t : typed) EXPECT_EQ(t.error, kOk) << raw;
  EXPECT_EQ(typed[7].printed.at(0), "A1xxxxxxxxxx 12") << raw;
  EXPECT_EQ(typed[9].printed.at(0), " 4") << raw;
  const auto b = read_bytes(dir + "/V1.IDX");
  const auto d = read_bytes(dir + "/V1");
  ASSERT_GE(b.size(), 512u);
  EXPECT_EQ(hex(b, 48, 1), "01");
  EXPECT_EQ(hex(b, 60, 2), "0004");
  EXPECT_EQ(hex(b, 156, 4), "00000080");  // the free-space table is the first slot
  // Table (24 bytes), A1's first slot (8, reused by A3), A2 (16, reused by
  // A4), A1 moved (16): nothing appended after the move.
  EXPECT_EQ(d.size(), 128u + 24 + 8 + 16 + 16);
  EXPECT_EQ(hex(d, 128, 2), "3014");
  expect_sound(dir, "V1.IDX", "V1");
}

TEST(CompatIsamFiles, TheDataFileOpenedByItsOwnNameServesThePair) {
  // "C1" is the data file (header 30 7E); its index "C1.IDX" is found
  // under the ".idx" replacement without regard to case.
  const std::string dir = cobol_dir();
  std::string raw;
  const auto typed = filetest::type_lines(
      dir,
      {"MSORT \"C1.IDX\",[1:2],100,10,0,-1", "OPEN (1)\"C1.IDX\"", "WRITE RECORD (1)\"B1aaaaaaaa\"",
       "WRITE RECORD (1)\"B3cccccccc\"", "CLOSE (1)", "OPEN (1)\"C1\"", "READ RECORD (1,KEY=\"B3\")R$", "PRINT R$",
       "WRITE RECORD (1)\"B5eeeeeeee\"", "PRINT FKY(1),LKY(1)", "CLOSE (1)"},
      &raw);
  ASSERT_EQ(typed.size(), 11u) << raw;
  for (const Typed& t : typed) EXPECT_EQ(t.error, kOk) << raw;
  EXPECT_EQ(typed[7].printed.at(0), "B3cccccccc") << raw;
  EXPECT_EQ(typed[9].printed.at(0), "B1B5") << raw;
  EXPECT_EQ(read_bytes(dir + "/C1").size(), 128u + 3 * 12);
  expect_sound(dir, "C1.IDX", "C1");

  // ERASE by the data file's name takes both files; a data file whose index
  // is gone is not found.
  const auto erased = filetest::type_lines(dir, {"ERASE \"C1\""}, &raw);
  ASSERT_EQ(erased.size(), 1u) << raw;
  EXPECT_EQ(erased[0].error, kOk) << raw;
  EXPECT_FALSE(filetest::exists(dir + "/C1"));
  EXPECT_FALSE(filetest::exists(dir + "/C1.IDX"));
  const std::string lone = cobol_dir();
  filetest::type_lines(lone, {"MSORT \"C1.IDX\",[1:2],100,10,0,-1"});
  ASSERT_EQ(std::remove((lone + "/C1.IDX").c_str()), 0);
  EXPECT_EQ(filetest::last_error(lone, {"OPEN (1)\"C1\""}), 12);
}
