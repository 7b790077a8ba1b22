// The string handlers called as the main loop calls them: operand cells
// pushed, the handler given the top, the result read from the deepest
// operand's cell, the stack and the string area checked for balance.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "engine/errors.h"
#include "engine/main_loop.h"
#include "engine/opcode_table.h"
#include "engine/value_stack.h"
#include "functions/string_functions.h"
#include "support/expect_printed.h"
#include "support/run_kbasic.h"

namespace {

using Arg = std::variant<std::string, int32_t, ValueCell>;

// The explicit length keeps zero bytes: S("\0", 1) is a one-byte string, where building from the
// bare literal would stop at the zero and give an empty one.
std::string S(const char* s, size_t n) { return std::string(s, n); }

// What one handler call produced. call() fills error from a caught BasicError; an error stored by
// a DeferredErrors object is read from that object instead, and error stays kNone here. After a
// throw the other fields keep their defaults.
struct Outcome {
  bool is_string = false;
  std::string text;
  int32_t number = 0;
  int32_t error = DeferredErrors::kNone;  // error raised (thrown or stored)
};

// Gives each test its own value regions and a known separator and strip setting, because the
// handlers read and change globals. Tests that need little room lower g_string_top's distance to
// g_string_end themselves.
class StringFunctions : public ::testing::Test {
 protected:
  void SetUp() override {
    init_value_regions(300000);
    // Zero stands for no separator set by a statement, so the field functions fall back to
    // g_prm_sep.
    g_sep_char = 0;
    g_prm_sep = 0x8A;
    g_prm_cvtstrip = 0;
  }
  void TearDown() override { free_value_regions(); }

  // Pushes left to right, so the last argument ends on top and the first lies deepest. A ValueCell
  // goes on the stack unchanged, which is how a number with a fraction such as kHalf gets there.
  ValueCell* push_args(const std::vector<Arg>& args) {
    ValueCell* top = g_eval_top;
    for (const Arg& a : args) {
      if (auto* s = std::get_if<std::string>(&a))
        top = push_string(reinterpret_cast<const uint8_t*>(s->data()), static_cast<uint32_t>(s->size()));
      else if (auto* n = std::get_if<int32_t>(&a))
        top = push_integer(*n);
      else
        top = push_cell(std::get<ValueCell>(a));
    }
    return top;
  }

  // Calls the handler and checks the convention: the result sits in the
  // deepest operand's cell, and the string area holds nothing but the
  // result's bytes, starting at the floor.
  Outcome call(BuiltinHandler h, const std::vector<Arg>& args) {
    // Both marks are taken before anything is pushed. The stack grows towards lower addresses, one
    // cell per operand, so the first operand lands in before - 1, where the result is expected.
    ValueCell* before = g_eval_top;
    uint8_t* floor = g_string_top;
    ValueCell* top = push_args(args);
    Outcome o;
    ValueCell* result;
    try {
      result = h(top);
    } catch (const BasicError& e) {
      // The operands are still on the stack and their bytes in the string area at this point;
      // error_of() puts both pointers back.
      o.error = e.number;
      return o;
    }
    EXPECT_EQ(result, before - 1) << "result not in the first operand's cell";
    if (result->is_string()) {
      o.is_string = true;
      // The bytes are copied out before the string top is reset, so the Outcome stays valid when
      // the next call reuses the area.
      o.text.assign(reinterpret_cast<const char*>(cell_string(*result)), result->str_length());
      // A string result has to start where the first operand's bytes began, and the top must
      // follow it directly. Operand bytes left below or above the result would fail one of these
      // two checks.
      EXPECT_EQ(cell_string(*result), floor);
      EXPECT_EQ(g_string_top, floor + result->str_length());
    } else {
      EXPECT_EQ(result->kind(), kCellInteger);
      o.number = result->int_value();
      EXPECT_EQ(g_string_top, floor);
    }
    // Drops the result, so that several calls in one test start from the same position, including
    // a nearly full string area set up once beforehand.
    g_eval_top = before;
    g_string_top = floor;
    return o;
  }

  // The checks are EXPECTs: an unexpected error is reported and the test goes on with an empty
  // text.
  std::string str(BuiltinHandler h, const std::vector<Arg>& args) {
    Outcome o = call(h, args);
    EXPECT_EQ(o.error, DeferredErrors::kNone);
    EXPECT_TRUE(o.is_string);
    return o.text;
  }
  int32_t num(BuiltinHandler h, const std::vector<Arg>& args) {
    Outcome o = call(h, args);
    EXPECT_EQ(o.error, DeferredErrors::kNone);
    EXPECT_FALSE(o.is_string);
    return o.number;
  }
  // Saves the pointers itself because call() returns early on a throw without restoring them. A
  // call that succeeds yields kNone, which then fails the caller's comparison.
  int32_t error_of(BuiltinHandler h, const std::vector<Arg>& args) {
    ValueCell* before = g_eval_top;
    uint8_t* floor = g_string_top;
    int32_t e = call(h, args).error;
    g_eval_top = before;
    g_string_top = floor;
    return e;
  }
};

// Builds a field layout of four bytes per field: position, counted from 1, then width, both high
// byte first. {1, 4} becomes 00 01 00 04 and {501, 500} becomes 01 F5 01 F4. Each value must fit
// 16 bits.
std::string layout(std::initializer_list<std::pair<int, int>> fields) {
  std::string s;
  for (auto [o, w] : fields) {
    s += static_cast<char>(o >> 8);
    s += static_cast<char>(o & 0xFF);
    s += static_cast<char>(w >> 8);
    s += static_cast<char>(w & 0xFF);
  }
  return s;
}

// A fraction whose whole part would be a valid argument, so the error it causes comes from the
// fraction and not from the range.
const ValueCell kHalf = make_hundredths_cell(6550);  // 65.5

}  // namespace

TEST_F(StringFunctions, BytewiseLogic) {
  EXPECT_EQ(str(fn_and, {S("\xF0\x0F", 2), S("\x3C\x3C", 2)}), S("\x30\x0C", 2));
  EXPECT_EQ(str(fn_ior, {S("\xF0\x0F", 2), S("\x3C\x3C", 2)}), S("\xFC\x3F", 2));
  EXPECT_EQ(str(fn_xor, {S("\xF0\x0F", 2), S("\xFF\x0F", 2)}), S("\x0F\x00", 2));
  // Each byte is inverted by itself: 'z' is 0x7A and gives 0x85.
  EXPECT_EQ(str(fn_not, {S("\x00\xFFz", 3)}), S("\xFF\x00\x85", 3));
  EXPECT_EQ(str(fn_and, {std::string(), std::string()}), "");
  EXPECT_EQ(str(fn_not, {std::string()}), "");
  // The operands must have equal lengths. Nothing is padded or cut, and an empty string matches
  // just another empty one.
  EXPECT_EQ(error_of(fn_and, {std::string("AB"), std::string("A")}), 17);
  EXPECT_EQ(error_of(fn_xor, {std::string(""), std::string("A")}), 17);
}

TEST_F(StringFunctions, CodesAndLength) {
  EXPECT_EQ(num(fn_asc, {std::string("AB")}), 65);
  // Bytes count as unsigned: 0xFF is 255, not -1.
  EXPECT_EQ(num(fn_asc, {S("\xFF", 1)}), 255);
  EXPECT_EQ(num(fn_len, {std::string("ABCDE")}), 5);
  EXPECT_EQ(num(fn_len, {std::string()}), 0);
  EXPECT_EQ(str(fn_chr, {65}), "A");
  // Code 0 is valid and gives a string of length one, not an empty string.
  EXPECT_EQ(str(fn_chr, {0}), S("\0", 1));
  EXPECT_EQ(str(fn_chr, {255}), S("\xFF", 1));
  EXPECT_EQ(error_of(fn_chr, {256}), 41);
  EXPECT_EQ(error_of(fn_chr, {-1}), 41);
  // CHR( reports a fraction as 26 and a whole number outside 0 to 255 as 41. DIM( answers 41 for
  // both.
  EXPECT_EQ(error_of(fn_chr, {kHalf}), 26);
  // An empty string has no first byte to return, so ASC( fails where LEN( gives 0.
  EXPECT_EQ(error_of(fn_asc, {std::string()}), 46);

  g_opt_fn_err = 1234;
  num(fn_asc, {std::string("x")});
  EXPECT_EQ(g_opt_fn_err, 0) << "ASC( clears its ERR= target on success";
}

// The operand is a number and takes no string space, so the one result byte decides: a full area
// gives 33, a single free byte is enough.
TEST_F(StringFunctions, ChrNeedsOneFreeByte) {
  g_string_top = g_string_end;
  EXPECT_EQ(error_of(fn_chr, {65}), 33);
  g_string_top = g_string_end - 1;
  EXPECT_EQ(str(fn_chr, {66}), "B");
}

// The fill is repeated from its start and cut at the requested length: 5 bytes of "AB" give ABABA.
// An empty fill yields zero bytes rather than blanks, and length 0 an empty string.
TEST_F(StringFunctions, DimBuildsRepeatedFill) {
  EXPECT_EQ(str(fn_dim, {3, std::string(" ")}), "   ");
  EXPECT_EQ(str(fn_dim, {5, std::string("AB")}), "ABABA");
  EXPECT_EQ(str(fn_dim, {3, std::string("ABCDE")}), "ABC");
  EXPECT_EQ(str(fn_dim, {2, std::string()}), S("\0\0", 2));
  EXPECT_EQ(str(fn_dim, {0, std::string("AB")}), "");
  // The largest length DIM( accepts is 64999, one less than PAD( allows.
  EXPECT_EQ(str(fn_dim, {64999, std::string("xyz")}).size(), 64999u);
  EXPECT_EQ(error_of(fn_dim, {65000, std::string(" ")}), 41);
  EXPECT_EQ(error_of(fn_dim, {-1, std::string(" ")}), 41);
  EXPECT_EQ(error_of(fn_dim, {kHalf, std::string(" ")}), 41);
}

TEST_F(StringFunctions, DimStopsAtTheStringAreaEnd) {
  // Ten bytes are free and the fill "*" takes one of them, yet a ten-byte result fits, because it
  // is built from the floor over the operand. Eleven bytes do not fit.
  g_string_top = g_string_end - 10;
  uint8_t guard = g_string_end[-1];
  EXPECT_EQ(error_of(fn_dim, {11, std::string("*")}), 33);
  // The last byte of the area is unchanged, so the refusal came before the fill reached it.
  EXPECT_EQ(g_string_end[-1], guard);
  EXPECT_EQ(str(fn_dim, {10, std::string("*")}), "**********");
}

// The mode is read without regard to case, and an empty one means left-justified. When centring
// leaves an odd count, the extra byte goes right: "AB" in 5 has three to place, one before and two
// after. A mode such as "*" that names no justification serves as the fill itself, unless a fill
// is given: "*" with "0" pads with zeros.
TEST_F(StringFunctions, PadJustifiesAndCuts) {
  struct {
    const char* text;
    int n;
    const char* mode;
    const char* fill;
    const char* want;
  } cases[] = {
      {"AB", 5, "", "", "AB   "},     {"AB", 5, "R", "", "   AB"},  {"AB", 5, "C", "", " AB  "},
      {"AB", 6, "c", "", "  AB  "},   {"AB", 5, "r", "-", "---AB"},  {"AB", 5, "l", "", "AB   "},
      {"ABCDE", 3, "", "", "ABC"},    {"AB", 4, "*", "", "AB**"},    {"AB", 4, "R", "0", "00AB"},
      {"AB", 4, "*", "0", "AB00"},    {"", 3, "R", "x", "xxx"},      {"AB", 0, "", "", ""},
      {"AB", 2, "R", "", "AB"},       {"A", 4, "C", ".", ".A.."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(str(fn_pad, {std::string(c.text), c.n, std::string(c.mode), std::string(c.fill)}), c.want)
        << c.text << " " << c.n << " " << c.mode << " " << c.fill;
  // 65000 is the longest result allowed; 65001 is refused as out of range before any question of
  // room.
  EXPECT_EQ(str(fn_pad, {std::string("A"), 65000, std::string("R"), std::string("")}).size(), 65000u);
  EXPECT_EQ(error_of(fn_pad, {std::string("A"), 65001, std::string(""), std::string("")}), 41);
  EXPECT_EQ(error_of(fn_pad, {std::string("A"), -1, std::string(""), std::string("")}), 41);
}

TEST_F(StringFunctions, PadGrowthNeedsRoom) {
  g_string_top = g_string_end - 4;  // just room for "AB" and the two one-byte strings
  // Padding to 5 needs one byte more than the four from the floor to the end. Padding to 4
  // succeeds, since the result may cover the mode and fill strings.
  EXPECT_EQ(error_of(fn_pad, {std::string("AB"), 5, std::string("R"), std::string("x")}), 33);
  EXPECT_EQ(str(fn_pad, {std::string("AB"), 4, std::string("R"), std::string("x")}), "xxAB");
}

// The step's sign gives the direction and its size the spacing of the candidates: step 2 in "ABCB"
// tries positions 1 and 3 and finds no B, step 3 tries 1 and 4. The occurrence picks the nth
// match, and 0 asks for the count. Positions are counted from the left even when searching
// backwards, so step -1 finds the B at 4. Matches may overlap: "AA" occurs three times in "AAAA".
// The 0xE1 row fails if bytes are compared as signed.
TEST_F(StringFunctions, PosFindsComparesAndCounts) {
  struct {
    const char* s1;
    int rel;
    const char* s2;
    int step;
    int occ;
    int want;
  } cases[] = {
      {"B", 0x54, "ABCB", 1, 1, 2},     {"B", 0x54, "ABCB", 1, 2, 4},   {"B", 0x54, "ABCB", -1, 1, 4},
      {"B", 0x54, "ABCB", 1, 0, 2},     {"B", 0x59, "ABCB", 1, 1, 3},   {"X", 0x54, "ABC", 1, 1, 0},
      {"B", 0x54, "ABCB", -1, 2, 2},    {"B", 0x54, "ABCB", 1, 3, 0},   {"B", 0x54, "ABCB", 2, 1, 0},
      {"B", 0x54, "ABBB", 2, 0, 1},     {"B", 0x54, "ABCB", 3, 1, 4},   {"B", 0x56, "ABCB", 1, 1, 1},
      {"B", 0x56, "ABCB", 1, 0, 2},     {"B", 0x55, "ABCB", 1, 1, 1},   {"B", 0x57, "ABCB", 1, 0, 3},
      {"B", 0x58, "ABCB", 1, 0, 3},     {"CB", 0x54, "ABCB", 1, 1, 3},  {"CBX", 0x54, "ABCB", 1, 1, 0},
      {"BC", 0x54, "ABCBC", -1, 1, 4},  {"BCD", 0x55, "ABCBC", 1, 0, 3},  // A, B, ..."BC" cut part counts smaller
      {"", 0x54, "ABC", 1, 1, 0},       {"A", 0x54, "", 1, 0, 0},       {"AA", 0x54, "AAAA", 1, 0, 3},
      {"AA", 0x54, "AAAA", 2, 0, 2},    {"\xE1", 0x59, "a\xE2", 1, 1, 2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(num(fn_pos, {std::string(c.s1), c.rel, std::string(c.s2), c.step, c.occ}), c.want)
        << "POS(\"" << c.s1 << "\" rel " << std::hex << c.rel << " \"" << c.s2 << "\"," << std::dec << c.step << ","
        << c.occ << ")";
}

TEST_F(StringFunctions, PosArgumentRanges) {
  // Taking Arg lets the same call pass whole numbers and kHalf in any of the three places.
  auto pos = [&](Arg rel, Arg step, Arg occ) { return error_of(fn_pos, {std::string("A"), rel, std::string("ABA"), step, occ}); };
  EXPECT_EQ(pos(0x54, 0, 1), 41);
  EXPECT_EQ(pos(0x54, 32768, 1), 41);
  EXPECT_EQ(pos(0x54, -32768, 1), 41);
  EXPECT_EQ(pos(0x54, 1, -1), 41);
  EXPECT_EQ(pos(0x54, 1, 32768), 41);
  EXPECT_EQ(pos(0x54, kHalf, 1), 41);
  EXPECT_EQ(pos(0x54, 1, kHalf), 41);
  EXPECT_EQ(pos(0x53, 1, 1), 20) << "=ALL has no search meaning";
  // The extremes of both ranges are accepted. Forwards, a step of 32767 tries position 1 alone, so
  // there is no such late occurrence; backwards the first candidate is the last byte, at 3.
  EXPECT_EQ(num(fn_pos, {std::string("A"), 0x54, std::string("ABA"), 32767, 32767}), 0);
  EXPECT_EQ(num(fn_pos, {std::string("A"), 0x54, std::string("ABA"), -32767, 1}), 3);
}

// Equality searches take shortcuts (a direct scan, and stopping where s1 no
// longer fits); they must agree with trying every candidate.
TEST_F(StringFunctions, PosEqualityAgreesWithPlainSearch) {
  // A fixed seed makes a failing round repeatable.
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    // s2 has 0 to 29 bytes and s1 one to three. With two letters in use, matches, overlaps and
    // near misses at the end are frequent.
    std::string s2(rng() % 30, 'A'), s1(1 + rng() % 3, 'A');
    for (auto& ch : s2) ch = static_cast<char>('A' + rng() % 2);
    for (auto& ch : s1) ch = static_cast<char>('A' + rng() % 2);
    int step = 1 + static_cast<int>(rng() % 3);
    std::vector<int> hits;
    // The reference search: every step-th offset is tried and hits are kept as positions from 1.
    // "AB" in "ABAB" gives 1 and 3 with step 1, but just 1 with step 3.
    for (size_t i = 0; i < s2.size(); i += step)
      if (s2.compare(i, s1.size(), s1) == 0 && i + s1.size() <= s2.size()) hits.push_back(static_cast<int>(i) + 1);
    ASSERT_EQ(num(fn_pos, {s1, 0x54, s2, step, 0}), static_cast<int>(hits.size())) << s1 << " in " << s2;
    // An occurrence beyond the last hit must give 0.
    for (int k = 1; k <= 3; ++k)
      ASSERT_EQ(num(fn_pos, {s1, 0x54, s2, step, k}), k <= static_cast<int>(hits.size()) ? hits[k - 1] : 0)
          << s1 << " in " << s2 << " step " << step << " occ " << k;
  }
}

// Most rows set one flag bit to show its step alone; combined rows show how steps interact. With
// 0x1020 the upper-casing prevails. 0x0200 swaps pairs counted from the end, so "abcde" keeps its
// a and becomes acbed. 0x0100 shields quoted text from the other steps, and an unclosed quote
// shields everything after it. 0x0800 clears bit 7 but leaves 0x8A as it is.
TEST_F(StringFunctions, CvtFlagSteps) {
  struct {
    std::string in;
    int flags;
    std::string want;
  } cases[] = {
      {"  a  b  ", 0x0088, "a  b"},
      {"a  b", 0x0010, "a b"},
      {"a \t  b\t", 0x0010, "a b "},
      {"abc", 0x2000, "cba"},
      {"a[1]", 0x0040, "a(1)"},
      {S("x\r\n", 3), 0x8000, "x"},
      {S("x\n\0\r\n\0\0", 7), 0x8000, "x"},
      {S("x\r", 2), 0x8000, S("x\r", 2)},
      {"\t x \t", 0x0008, "x \t"},
      {S("\xC1\xE2", 2), 0x0001, "Ab"},
      {"abcde", 0x0200, "acbed"},
      {"abcd", 0x0200, "badc"},
      {S("a\x01\x7F\xFF", 4), 0x4000, "a   "},
      {S("a\x01 \tb", 5), 0x0004, "a b"},
      {"a b\tc", 0x0002, "abc"},
      {"a-b c!", 0x0400, "ab c"},
      {"aBc", 0x0020, "ABC"},
      {"aBc", 0x1000, "abc"},
      {"aBc", 0x1020, "ABC"},
      {"a 'b c' \"d e\" f", 0x0102, "a'b c'\"d e\"f"},
      {"x 'un closed", 0x0122, "X'un closed"},
      {S("\xC1\x8A", 2), 0x0800, S("A\x8A", 2)},
      {"", 0xFFFF, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(str(fn_cvt, {c.in, c.flags}), c.want) << std::hex << c.flags;
  // The flags must lie in 0 to 65535. A number as the first operand is a different error, 20.
  EXPECT_EQ(error_of(fn_cvt, {std::string("a"), 65536}), 41);
  EXPECT_EQ(error_of(fn_cvt, {std::string("a"), -1}), 41);
  EXPECT_EQ(error_of(fn_cvt, {7, 1}), 20);
}

TEST_F(StringFunctions, CvtStripClassifiesWithoutBit7) {
  // With the setting on, a byte is classified by its low seven bits: 0xA0 counts as 0x20, a blank,
  // and 0xE1 as 'a', which becomes 'A' with bit 7 put back, 0xC1.
  g_prm_cvtstrip = 1;
  EXPECT_EQ(str(fn_cvt, {S("\xA0x\xA0", 3), 0x0088}), "x");   // 0xA0 tests as a blank
  EXPECT_EQ(str(fn_cvt, {S("\xE1", 1), 0x0020}), S("\xC1", 1));  // upper-cased, bit 7 kept
  g_prm_cvtstrip = 0;
  EXPECT_EQ(str(fn_cvt, {S("\xA0x\xA0", 3), 0x0088}), S("\xA0x\xA0", 3));
}

// A letter with the same code as its direct neighbour is dropped, the first letter included: in
// SCALE the C shares the S's code, leaving S400. Any letter between them separates equal codes, H
// too, so ASHCAN keeps both 2s. Punctuation is skipped, a leading digit is kept as the first
// character, and a text with neither starts with a blank.
TEST_F(StringFunctions, Soundex) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"MARKET", "M623"}, {"TEXAS", "T220"}, {"SCALE", "S400"}, {"LLAMA", "L500"}, {"", " 000"},
      {"A", "A000"},      {"a-b", "A100"},   {"CAK", "C200"},   {"BAB", "B100"},   {"ASHCAN", "A225"},
      {"robert", "R163"}, {"- !", " 000"},   {"123", "1000"},   {"Pfister", "P236"},
  };
  for (const auto& c : cases) EXPECT_EQ(str(fn_sdx, {std::string(c.in)}), c.want) << c.in;
}

TEST_F(StringFunctions, SoundexGrowthNeedsRoom) {
  // The empty operand takes no space but the result has four bytes, and one is free.
  g_string_top = g_string_end - 1;
  EXPECT_EQ(error_of(fn_sdx, {std::string("")}), 33);
  EXPECT_EQ(error_of(fn_sdx, {std::string("")}), 33);
}

// DTR( writes fields in layout order, each followed by the separator, the last one too, and keeps
// trailing blanks. RTD( reads such text back, filling short or missing fields with blanks up to
// their width.
TEST_F(StringFunctions, FieldsToTextAndBack) {
  g_prm_sep = ',';
  EXPECT_EQ(str(fn_dtr, {std::string("AB  CD"), layout({{1, 4}, {5, 2}})}), "AB  ,CD,");
  EXPECT_EQ(str(fn_dtr, {std::string("ABCD"), layout({{3, 2}, {1, 4}})}), "CD,ABCD,");
  EXPECT_EQ(str(fn_dtr, {std::string(""), layout({{1, 0}})}), ",");
  EXPECT_EQ(str(fn_rtd, {std::string("AB,CD,"), layout({{1, 4}, {5, 2}})}), "AB  CD");
  EXPECT_EQ(str(fn_rtd, {std::string("AB,"), layout({{1, 4}, {5, 2}})}), "AB    ");
  EXPECT_EQ(str(fn_rtd, {std::string(""), layout({{1, 2}})}), "  ");
  EXPECT_EQ(str(fn_rtd, {std::string(",,"), layout({{1, 1}, {2, 1}})}), "  ");

  // Strict mode refuses what does not fit the layout.
  EXPECT_EQ(error_of(fn_rtd, {std::string("AB,CD"), layout({{1, 4}, {5, 2}})}), 1);
  // ABCDE is one byte too long for a field of width 4. The next case has a third field and no
  // layout entry for it.
  EXPECT_EQ(error_of(fn_rtd, {std::string("ABCDE,X,"), layout({{1, 4}, {5, 2}})}), 1);
  EXPECT_EQ(error_of(fn_rtd, {std::string("A,B,C,"), layout({{1, 4}, {5, 2}})}), 1);
  // Lenient mode (a first entry of zeros) cuts and ignores instead.
  std::string lenient = layout({{0, 0}, {1, 4}, {5, 2}});
  // ABCDE is cut to four bytes, XYZ to two, and the text after the second field is ignored.
  EXPECT_EQ(str(fn_rtd, {std::string("ABCDE,XYZ,more"), lenient}), "ABCDXY");
  EXPECT_EQ(str(fn_rtd, {std::string("AB,CD"), lenient}), "AB  CD");
  EXPECT_EQ(str(fn_rtd, {std::string("AB"), lenient}), "AB    ");
  // The zero entry itself describes no field, so a layout of nothing else gives an empty record.
  EXPECT_EQ(str(fn_rtd, {std::string("AB,"), layout({{0, 0}})}), "");

  // DTR( checks the layout against the record.
  EXPECT_EQ(error_of(fn_dtr, {std::string("ABCD"), layout({{1, 4}, {4, 2}})}), 47);
  // Position 0 is invalid when the width is not 0; just the all-zero entry selects lenient mode,
  // and that for RTD(.
  EXPECT_EQ(error_of(fn_dtr, {std::string("ABCD"), layout({{0, 2}, {3, 2}})}), 47);
  // The layout covers three of the record's four bytes. The uncovered rest is error 1, not the 47
  // of a bad field.
  EXPECT_EQ(error_of(fn_dtr, {std::string("ABCD"), layout({{1, 3}})}), 1);
  // A layout must be a non-empty multiple of four bytes; 0, 3 and 5 are refused by both functions.
  for (BuiltinHandler h : {fn_dtr, fn_rtd}) {
    EXPECT_EQ(error_of(h, {std::string("AB"), std::string("")}), 41);
    EXPECT_EQ(error_of(h, {std::string("AB"), std::string("\0\1\0", 3)}), 41);
    EXPECT_EQ(error_of(h, {std::string("AB"), std::string("\0\1\0\2\0", 5)}), 41);
  }
}

TEST_F(StringFunctions, FieldSeparatorAppliesToOneUse) {
  std::string two = layout({{1, 1}, {2, 1}});
  // The literal is split because B is a hex digit and would otherwise be read as part of the \x8A
  // escape.
  EXPECT_EQ(str(fn_dtr, {std::string("AB"), two}), "A\x8A" "B\x8A") << "the PRM default before any SEP=";
  g_sep_char = '/';
  EXPECT_EQ(str(fn_dtr, {std::string("AB"), two}), "A/B/");
  // Using the separator sets g_sep_char back to the g_prm_sep value, not to 0.
  EXPECT_EQ(g_sep_char, 0x8A);
  EXPECT_EQ(str(fn_dtr, {std::string("AB"), two}), "A\x8A" "B\x8A");
  g_sep_char = ';';
  EXPECT_EQ(str(fn_rtd, {std::string("A;B;"), two}), "AB");
  EXPECT_EQ(error_of(fn_rtd, {std::string("A;B;"), two}), 1) << "';' is no separator the second time";
}

TEST_F(StringFunctions, FieldResultsKeepTheStringLimits) {
  g_prm_sep = ',';
  // A field taken twice doubles the text: too long for a string.
  EXPECT_EQ(error_of(fn_dtr, {std::string(40000, 'x'), layout({{1, 40000}, {1, 40000}})}), 46);
  // Two fields of 32499 bytes plus two separators make exactly 65000, the longest string.
  EXPECT_EQ(str(fn_dtr, {std::string(32499, 'x'), layout({{1, 32499}, {1, 32499}})}).size(), 65000u);
  // Two wide fields add up past 65000 bytes.
  EXPECT_EQ(error_of(fn_rtd, {std::string("A,B,"), layout({{1, 40000}, {40001, 30000}})}), 46);
  EXPECT_EQ(str(fn_rtd, {std::string("A,"), layout({{1, 65000}})}).size(), 65000u);

  // No byte is written past the string-area end.
  init_value_regions(2000);
  std::string lay8 = layout({{1, 500}, {501, 500}});
  // Unlike DIM( and PAD(, these two need room for the result above their operands. For RTD( that
  // is 4 + 8 operand bytes and 1000 for the record, 1012 in all, one more than the 1011 left here.
  // DTR('s operands take 1008 and leave 3 bytes for a text of 1002.
  g_string_top = g_string_end - 1011;
  uint8_t* end = g_string_end;
  EXPECT_EQ(error_of(fn_rtd, {std::string("A,B,"), lay8}), 33);
  EXPECT_EQ(error_of(fn_dtr, {std::string(1000, 'r'), lay8}), 33);
  EXPECT_EQ(g_string_end, end);
}

// While a DeferredErrors object is alive, a handler stores its error and returns normally. call()
// therefore runs its full checks: a result must still sit in the first operand's cell, with the
// string area holding nothing else.
TEST_F(StringFunctions, DeferredErrorsLeaveTheStackBalanced) {
  struct {
    BuiltinHandler h;
    std::vector<Arg> args;
    int32_t error;
  } cases[] = {
      {fn_and, {std::string("AB"), std::string("A")}, 17},
      {fn_asc, {std::string()}, 46},
      {fn_chr, {300}, 41},
      {fn_chr, {kHalf}, 26},
      {fn_dim, {70000, std::string(" ")}, 41},
      {fn_pad, {std::string("AB"), -3, std::string(""), std::string("")}, 41},
      {fn_pos, {std::string("A"), 0x54, std::string("A"), 0, 1}, 41},
      {fn_cvt, {5, 1}, 20},
      {fn_rtd, {std::string("AB"), layout({{1, 1}})}, 1},
      {fn_dtr, {std::string("AB"), layout({{2, 5}})}, 47},
  };
  for (auto& c : cases) {
    // Declared inside the loop so that each case starts with nothing stored and no deferral
    // outlasts it.
    DeferredErrors deferred;
    Outcome o = call(c.h, c.args);
    EXPECT_EQ(o.error, DeferredErrors::kNone) << "deferral must not throw";
    EXPECT_EQ(deferred.stored(), c.error);
  }
}

// Arbitrary operands (random bytes, layouts, flags and counts, extreme
// integers) give a result or an error, and never a write outside the
// string area or an unbalanced stack; the sanitizer build checks the bytes.
// GCC 12 at -O2 sees the int alternative of the argument variant as maybe
// uninitialized inside push_back; it is constructed in place.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST_F(StringFunctions, ArbitraryOperandsStayInBounds) {
  std::mt19937 rng(20261215);
  auto random_string = [&](uint32_t max) {
    std::string t(rng() % (max + 1), '\0');
    // About a quarter of the bytes are commas, the separator set below, so that RTD( often finds
    // fields to split.
    for (auto& ch : t) ch = static_cast<char>(rng() % 4 == 0 ? ',' : rng() % 256);
    return t;
  };
  // One in eight is a cell with an arbitrary number of hundredths; the rest are split between the
  // extremes and -20 to 279.
  auto random_int = [&]() -> Arg {
    static const int32_t extremes[] = {0, 1, -1, 255, 256, 32767, 32768, -32768, 65000, 65535, INT32_MIN, INT32_MAX};
    if (rng() % 8 == 0) return make_hundredths_cell(static_cast<int32_t>(rng()));
    if (rng() % 2) return extremes[rng() % std::size(extremes)];
    return static_cast<int32_t>(rng() % 300) - 20;
  };
  struct {
    BuiltinHandler h;
    const char* shape;  // s string, n number
  } handlers[] = {
      {fn_and, "ss"}, {fn_ior, "ss"}, {fn_xor, "ss"}, {fn_not, "s"},   {fn_asc, "s"},    {fn_chr, "n"},   {fn_len, "s"},
      {fn_dim, "ns"}, {fn_pad, "snss"}, {fn_pos, "snsnn"}, {fn_cvt, "sn"}, {fn_sdx, "s"}, {fn_rtd, "ss"}, {fn_dtr, "ss"},
  };
  g_prm_sep = ',';
  for (int round = 0; round < 3000; ++round) {
    const auto& hd = handlers[rng() % std::size(handlers)];
    // A small area now and then, so the room checks are met.
    const bool tight = rng() % 4 == 0;
    // Between 200 and 599 bytes. String operands are then at most 40 bytes each, 120 for PAD('s
    // three, because push_args() runs outside the try block and a throw there would end the test.
    if (tight) init_value_regions(200 + rng() % 400);
    std::vector<Arg> args;
    for (const char* k = hd.shape; *k; ++k) {
      if (*k == 's') {
        // Keeps the searched string of POS( to 8 bytes; it is the third operand, pushed when two
        // are already there.
        if (hd.h == fn_pos && k != hd.shape && args.size() == 2) args.push_back(random_string(8));
        else args.push_back(random_string(tight ? 40 : 300));
      } else if (hd.h == fn_pos && args.size() == 1) {
        // The range starts at 0x53, the relation POS( refuses, so that path is met as well.
        args.push_back(static_cast<int32_t>(0x53 + rng() % 8));
      } else {
        args.push_back(random_int());
      }
    }
    // Written out rather than done through call(), because here a result and an error are both
    // acceptable. After a throw nothing is compared; the pointers are just put back.
    ValueCell* before = g_eval_top;
    uint8_t* floor = g_string_top;
    ValueCell* top = push_args(args);
    ValueCell* result = top;
    bool thrown = false;
    try {
      result = hd.h(top);
    } catch (const BasicError&) {
      thrown = true;
    }
    if (!thrown) {
      ASSERT_EQ(result, before - 1) << "handler " << (&hd - handlers);
      ASSERT_LE(g_string_top, g_string_end);
      if (result->is_string()) {
        ASSERT_LE(result->str_length(), kMaxStringLength);
        ASSERT_EQ(cell_string(*result), floor);
        ASSERT_EQ(g_string_top, floor + result->str_length());
      } else {
        ASSERT_EQ(g_string_top, floor);
      }
    }
    // These pointers belong to this round's regions, so they are restored before
    // init_value_regions() sets up the large ones again.
    g_eval_top = before;
    g_string_top = floor;
    if (tight) init_value_regions(300000);
  }
}
#pragma GCC diagnostic pop

// Typed as a user types them: the compiler supplies the left-out operands,
// the main loop takes SEP= and ERR= and dispatches the opcode slots.
TEST(StringFunctionsEndToEnd, FormsWithTheirDefaults) {
  // A "|" after the result makes trailing blanks visible, and numbers print with a leading blank.
  // The flag 136 is 0x0088 of the direct CVT( test. $DF$ clears the bit that $20$ sets, so 'a' and
  // 'A' change places and print Aa.
  struct {
    const char* statement;
    const char* printed;
  } cases[] = {
      {"PRINT DIM(3)+\"|\"", "   |"},
      {"PRINT DIM(5,\"AB\")", "ABABA"},
      {"PRINT PAD(\"AB\",5)+\"|\"", "AB   |"},
      {"PRINT PAD(\"AB\",5,\"C\")+\"|\"", " AB  |"},
      {"PRINT PAD(\"AB\",4,\"*\")", "AB**"},
      {"PRINT PAD(\"AB\",4,\"R\",\"0\")", "00AB"},
      {"PRINT POS(\"B\"=\"ABCB\")", " 2"},
      {"PRINT POS(\"B\"=\"ABCB\",-1)", " 4"},
      {"PRINT POS(\"B\"=\"ABCB\",1,0)", " 2"},
      {"PRINT POS(\"B\"<\"ABCB\")", " 3"},
      {"PRINT POS(\"B\"<>\"BBCB\",1,0)", " 1"},
      {"PRINT SDX(\"a-b\")+SDX(\"ASHCAN\")", "A100A225"},
      {"PRINT CVT(\"  a  b  \",136)+\"|\"", "a  b|"},
      {"PRINT ASC(\"A\")+LEN(\"ABC\")", " 68"},
      {"PRINT CHR(65)+NOT(NOT(\"Z\"))", "AZ"},
      {"PRINT AND(\"a\",$DF$)+IOR(\"A\",$20$)", "Aa"},
      {"PRINT DTR(\"AB  CD\",$0001000400050002$,SEP=\",\")", "AB  ,CD,"},
      {"PRINT RTD(\"AB,CD,\",$0001000400050002$,SEP=\",\")", "AB  CD"},
      {"PRINT LEN(PAD(\"\",65000))", " 65000"},
      {"PRINT RTD(\"AB,CD\",$0001000400050002$,SEP=\",\")", "!ERROR=1  (End-of-Record)"},
      {"PRINT AND(\"AB\",\"A\")", "!ERROR=17  (Invalid Parameter)"},
      {"PRINT CHR(256)", "!ERROR=41  (Integer Range)"},
      {"PRINT CHR(65.5)", "!ERROR=26  (Variable Usage)"},
      {"PRINT ASC(\"\")", "!ERROR=46  (String Size)"},
      {"PRINT DIM(65000)", "!ERROR=41  (Integer Range)"},
  };
  expect_printed(cases);
}

TEST(StringFunctionsEndToEnd, ErrOptionOfAFunctionBranches) {
  KbasicRun run = run_kbasic(
      "10 A$=AND(\"AB\",\"A\",ERR=50)\n20 PRINT \"NOT TRAPPED\"\n30 END\n"
      "50 PRINT \"TRAPPED\"\n60 PRINT DTR(\"AB\",$00010001$,ERR=80)\n70 END\n80 PRINT \"TRAPPED AGAIN\"\nRUN\n");
  std::vector<std::string> lines = printed_lines(run.out);
  ASSERT_EQ(lines.size(), 2u) << run.out;
  EXPECT_EQ(lines[0], "TRAPPED");
  EXPECT_EQ(lines[1], "TRAPPED AGAIN");
}
