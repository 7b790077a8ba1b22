/*
 * Checks the keyword table from two sides: its layout, a directory by text length over entries
 * sorted within each length, and the lookup that bisects it. The lookup has to return each entry
 * the table enumerates, give the expected codes for chosen words, and miss near-matches.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/big_endian.h"
#include "engine/keyword_table.h"

namespace {

KeywordEntry must_find(const char* text) {
  // EXPECT_TRUE doesn't stop the caller, so a missing keyword is reported by name and an entry
  // still comes back to compare.
  KeywordEntry e{};
  EXPECT_TRUE(find_keyword(reinterpret_cast<const uint8_t*>(text), static_cast<int>(std::strlen(text)), &e))
      << text;
  return e;
}

TEST(KeywordTable, DirectoryGroupsAndOrder) {
  // Keywords per text length 0..18.
  const int counts[19] = {0, 16, 9, 40, 164, 27, 37, 22, 21, 13, 22, 29, 14, 20, 10, 1, 5, 3, 2};
  // Three bytes per length: a big-endian offset, then the count. Length 3 has 40 entries of 3 + 3
  // bytes, so length 4 starts 240 bytes further on.
  const uint8_t* dir = keyword_directory();
  int total = 0;
  for (int len = 0; len <= 18; ++len) {
    EXPECT_EQ(dir[len * 3 + 2], counts[len]) << "length " << len;
    total += counts[len];
  }
  EXPECT_EQ(keyword_count(), total);
  EXPECT_EQ(keyword_count(), 455);
  // Entries follow each other by length, then by unsigned bytes.
  for (int i = 1; i < keyword_count(); ++i) {
    KeywordEntry a = keyword_at(i - 1), b = keyword_at(i);
    if (a.length == b.length) {
      // Strictly less, so two equal texts fail as well as two in the wrong order.
      EXPECT_LT(std::memcmp(a.text, b.text, a.length), 0) << i;
    } else {
      EXPECT_LT(a.length, b.length);
    }
  }
  // Each entry occupies length + 3 bytes, and the directory offsets agree.
  EXPECT_EQ(load_be16(dir + 4 * 3), load_be16(dir + 3 * 3) + 40 * 6);
}

TEST(KeywordTable, EveryEntryIsFoundByBisection) {
  for (int i = 0; i < keyword_count(); ++i) {
    KeywordEntry e = keyword_at(i);
    KeywordEntry f{};
    ASSERT_TRUE(find_keyword(e.text, e.length, &f)) << std::string(reinterpret_cast<const char*>(e.text), e.length);
    EXPECT_EQ(f.terminal, e.terminal);
    EXPECT_EQ(f.code, e.code);
    EXPECT_NE(e.terminal, T_NONE);
  }
}

TEST(KeywordTable, TellingEntries) {
  struct Case { const char* text; uint8_t code; };
  const Case cases[] = {
      {"!", 0x16}, {"?", 0x25}, {"LSIT", 0x0F}, {"STM", 0x7A}, {";", 0xE7}, {",", 0xF0},
      {"ELSE", 0xE2}, {"FI", 0xF8}, {"IF", 0x58}, {"OR", 0x50}, {"AND", 0x51}, {"=ALL", 0x53},
      {"**", 0x5A}, {"^", 0x5A}, {"LIKE", 0xB1}, {"MAIN", 0xFE}, {"LOCAL", 0xFC},
      {"FORMAT", 0xFC}, {"PHYSICAL", 0xFD}, {"DUMPVARS", 0x78}, {"WINDOWPUKE", 0x61},
      {"BLK=", 0xB0}, {"ATR=", 0xBF}, {"SRT=", 0xB0}, {"ERC=", 0xB5}, {"SETERRON", 0x88},
      {"SETERROFF", 0x89}, {"ABS(", 0x61}, {"TCB(", 0x85}, {"SIN(", 0x90}, {"ASN(", 0x96},
      {"EXP(", 0x8C}, {"PRC", 0x9F}, {"TO", 0xFF}, {"STEP", 0xFF},
  };
  for (const auto& c : cases) EXPECT_EQ(must_find(c.text).code, c.code) << c.text;
  // Terminals are compared between entries, so the test doesn't depend on how they are numbered.
  EXPECT_EQ(must_find("LSIT").terminal, must_find("LIST").terminal);
  EXPECT_EQ(must_find("ABS(").terminal, must_find("SGN(").terminal);
  EXPECT_EQ(must_find("!").terminal, must_find("SYSTEM").terminal);
}

TEST(KeywordTable, LookupIsExactAndCaseSensitive) {
  // Wrong case, a prefix, a longer word, the empty text and a text of 19 bytes, one more than the
  // directory's greatest length.
  const char* misses[] = {"print", "PRIN", "PRINTS", "", "IGNORE", "WINDOWPUTCOLORCHARX"};
  for (const char* m : misses) {
    EXPECT_FALSE(find_keyword(reinterpret_cast<const uint8_t*>(m), static_cast<int>(std::strlen(m)), nullptr)) << m;
  }
  const uint8_t high[] = {0xC9, 0x46};  // bytes above 127 compare unsigned and miss
  EXPECT_FALSE(find_keyword(high, 2, nullptr));
}

}  // namespace
