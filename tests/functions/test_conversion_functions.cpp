// NUM(, NMV(, BIN(, DEC(, ATH(, HTA(, SWP(, PCK(, UPK(, TNB( and BTN( on value
// cells; BIN( and DEC( against tests/fixtures/numfuncs/binary_cases.tsv
// (generated with Python integers).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>

#include "engine/main_loop.h"
#include "formats/format_services.h"
#include "functions/conversion_functions.h"
#include "numfuncs_support.h"
#include "support/expect_printed.h"
#include "support/run_kbasic.h"

namespace {

// Calls the conversion handlers directly on the value stack and compares each outcome as one
// string. The fixture's helpers push the operands in argument order and hand over to call(), which
// checks the stack and string area, copies the result out and resets both regions. Later steps
// therefore work from the returned outcome and not from the stack. outcome() then renders it as
// hex bytes for a string, kind and value for a number, or ERR and the number for an error. A final
// table sends the functions through the kbasic binary.
std::string hex_of(const std::string& bytes) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  // unsigned char matters: with a signed char, bytes from 80 up would give negative indexes into
  // the digit table.
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string bytes_of(const std::string& hex) {
  std::string out;
  // Takes two digits at a time, so "0D23" gives the bytes 0D and 23; an odd digit at the end is
  // dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

class ConversionFunctions : public NumfuncsTest {
 protected:
  // The handlers' behaviour depends on these globals, which outlive a test and are not reset by
  // the base SetUp, so a test that changes one would otherwise affect the next.
  void TearDown() override {
    g_decimal_char = '.';
    g_stmt_code = 0;
    g_format_state = 0;
    g_call_failed = 0;
    NumfuncsTest::TearDown();
  }
  NumfuncsOutcome on_text(ValueCell* (*h)(ValueCell*), const std::string& s) {
    numfuncs_push_text(s);
    return call(h, 1);
  }
  NumfuncsOutcome on_number(ValueCell* (*h)(ValueCell*), const ValueCell& v) {
    push_cell(v);
    return call(h, 1);
  }
  // The count is pushed last and so lies on top; call() is told of two cells and expects the
  // result in the cell of x.
  NumfuncsOutcome with_count(ValueCell* (*h)(ValueCell*), const ValueCell& x, int32_t n) {
    push_cell(x);
    push_integer(n);
    return call(h, 2);
  }
};

std::string outcome(const NumfuncsOutcome& o) {
  // Tested first because after an error the cell is still zeroed and holds no result.
  if (o.raised) return "ERR " + std::to_string(o.error);
  return o.cell.is_string() ? hex_of(o.text) : numfuncs_describe(o.cell);
}

TEST_F(ConversionFunctions, BinMatchesTheIntegerOracle) {
  for (const auto& f : numfuncs_load("binary_cases.tsv", "bin")) {
    // The fields after the kind are the operand as cell text, the byte count and the expected
    // outcome.
    NumfuncsOutcome o = with_count(fn_bin, numfuncs_cell(f[1]), std::stoi(f[2]));
    EXPECT_EQ(outcome(o), f[3]) << "BIN(" << f[1] << ", " << f[2] << ")";
  }
}

TEST_F(ConversionFunctions, DecMatchesTheIntegerOracle) {
  for (const auto& f : numfuncs_load("binary_cases.tsv", "dec")) {
    NumfuncsOutcome o = on_text(fn_dec, bytes_of(f[1]));
    EXPECT_EQ(outcome(o), f[2]) << "DEC of " << f[1];
  }
}

TEST_F(ConversionFunctions, BinThenDecGivesTheNumberBack) {
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    int32_t v = static_cast<int32_t>(rng());
    // Widths 4 to 8: four bytes hold any 32-bit value, and wider results must carry the sign
    // through the extra bytes for DEC( to give the number back.
    int n = 4 + static_cast<int>(rng() % 5);
    NumfuncsOutcome b = with_count(fn_bin, make_integer_cell(v), n);
    ASSERT_FALSE(b.raised);
    NumfuncsOutcome d = on_text(fn_dec, b.text);
    EXPECT_EQ(numfuncs_describe(d.cell), "I " + std::to_string(v)) << n;
  }
}

TEST_F(ConversionFunctions, NumAndNmv) {
  // The expected kind counts as well as the value: 1.5 comes back as hundredths (H 150), while 1E5
  // comes back as an integer.
  const std::pair<const char*, const char*> num[] = {
      {"1.5", "H 150"}, {" 1 000 ", "I 1000"}, {"-.25", "H -25"}, {"1E5", "I 100000"},
      {"ABC", "ERR 26"}, {"1,5", "ERR 26"}, {"1E200", "ERR 40"}, {"", "I 0"},
  };
  for (const auto& [text, want] : num) {
    EXPECT_EQ(outcome(on_text(fn_num, text)), want) << "NUM(\"" << text << "\")";
    // NMV( must give 1 exactly where NUM( succeeds, so its answer is derived from the same row; an
    // overflow such as 1E200 counts as invalid too.
    int valid = std::string(want).rfind("ERR", 0) == 0 ? 0 : 1;
    EXPECT_EQ(outcome(on_text(fn_nmv, text)), "I " + std::to_string(valid)) << "NMV(\"" << text << "\")";
  }
  // The text refused in the table above becomes a number once the comma is the decimal character.
  // Keep this after the loop, whose rows rely on the point.
  g_decimal_char = ',';
  EXPECT_EQ(outcome(on_text(fn_num, "1,5")), "H 150");
  EXPECT_EQ(outcome(on_number(fn_num, make_integer_cell(1))), "ERR 20");
  EXPECT_EQ(outcome(on_number(fn_nmv, make_integer_cell(1))), "ERR 20");
  // Starts from a nonzero value to show that a successful NUM( leaves it at 0.
  g_opt_fn_err = 100;
  on_text(fn_num, "7");
  EXPECT_EQ(g_opt_fn_err, 0);
}

TEST_F(ConversionFunctions, HexText) {
  // An odd number of digits is read as if a zero stood in front: 4142F gives 04 14 2F. Lower-case
  // digits are refused with error 26.
  const std::pair<const char*, const char*> ath[] = {
      {"41", "41"}, {"F", "0F"}, {"", ""}, {"4142F", "04142F"}, {"4g", "ERR 26"}, {"4a", "ERR 26"},
  };
  for (const auto& [text, want] : ath) {
    NumfuncsOutcome o = on_text(fn_ath, text);
    EXPECT_EQ(o.raised ? outcome(o) : hex_of(o.text), want) << "ATH(\"" << text << "\")";
  }
  EXPECT_EQ(on_text(fn_hta, "A").text, "41");
  // The length is given explicitly because the text starts with a NUL byte, where a plain C string
  // would end.
  EXPECT_EQ(on_text(fn_hta, std::string("\x00\xff", 2)).text, "00FF");
  // Each byte becomes two digits, so 32500 bytes fill the 65000 limit exactly and one more
  // overflows it.
  EXPECT_EQ(outcome(on_text(fn_hta, std::string(32501, 'x'))), "ERR 46");
  EXPECT_EQ(on_text(fn_hta, std::string(32500, 'x')).text.size(), 65000u);
}

TEST_F(ConversionFunctions, SwapModes) {
  // The results follow the bits of the mode: 1 swaps neighbouring bytes, 2 swaps pairs within four
  // bytes, 4 swaps fours within eight. A group that is not complete is left alone, so mode 7 turns
  // ABCDEFGHIJ into HGFEDCBA followed by JI, and mode 4 does not change ABCD.
  struct Case {
    const char* s;
    const char* mode;  // null: left out
    const char* want;
  } cases[] = {
      {"ABCDEFGH", "\x07", "HGFEDCBA"}, {"ABCDEFGH", "1", "BADCFEHG"}, {"ABCDEFGH", "3", "DCBAHGFE"},
      {"ABCDEFGH", nullptr, "HGFEDCBA"}, {"ABCDEFGHIJ", "7", "HGFEDCBAJI"}, {"ABCDEF", "2", "CDABEF"},
      {"A", "7", "A"}, {"ABCD", "4", "ABCD"}, {"ABCD", "", "ERR 46"}, {"ABCD", "12", "ERR 46"},
  };
  for (const auto& c : cases) {
    numfuncs_push_text(c.s);
    int cells = 2;
    if (c.mode) {
      numfuncs_push_text(c.mode);
      ++cells;
    }
    // The handler finds the number of arguments on top: 1 for the string alone, 2 with a mode.
    // cells also counts this integer, hence the minus one.
    push_integer(cells - 1);
    NumfuncsOutcome o = call(fn_swp, cells);
    EXPECT_EQ(o.raised ? outcome(o) : o.text, c.want) << c.s << " mode " << (c.mode ? c.mode : "none");
  }
}

// A string cell may still point at a variable's own bytes (below the
// string area); the in-place conversions work on a copy of them.
TEST_F(ConversionFunctions, InPlaceConversionsLeaveOutsideBytesAlone) {
  std::memcpy(g_partition_base, "41ABCDEFGH", 10);
  // Builds a string cell by offset from the partition base without pushing bytes, so nothing is in
  // the string area yet. call() then demands a result that starts there, which a conversion done
  // in the source bytes would fail.
  auto outside = [](uint32_t offset, uint16_t len) {
    ValueCell c{};
    c.b[0] = kCellString;
    c.set_str_length(len);
    c.set_str_offset(offset);
    return c;
  };
  push_cell(outside(0, 2));
  NumfuncsOutcome o = call(fn_ath, 1);
  EXPECT_EQ(o.text, "A");
  push_cell(outside(2, 8));
  numfuncs_push_text("1");
  push_integer(2);
  o = call(fn_swp, 3);
  EXPECT_EQ(o.text, "BADCFEHG");
  push_cell(outside(2, 8));
  push_integer(1);
  o = call(fn_swp, 2);
  EXPECT_EQ(o.text, "HGFEDCBA");
  // The source bytes must read as before after all three calls.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(g_partition_base), 10), "41ABCDEFGH");
}

TEST_F(ConversionFunctions, PackedDigits) {
  // Each byte holds two decimal digits plus one: 1234 gives 12 + 1 = 0D and 34 + 1 = 23. The first
  // byte also carries the sign, so -123 gives 98 and then 23 + 1 = 18. Twelve digits fill six
  // bytes, which is why 99999999999999 with exponent -2 fits and with exponent -1, thirteen digits
  // before the point, ends in error 41. Counts of 0 and 7 are refused.
  struct Case {
    ValueCell x;
    int n;
    const char* want;
  } cases[] = {
      {make_integer_cell(1234), 2, "0D23"},
      {make_integer_cell(-1), 1, "98"},
      {make_integer_cell(100), 1, "ERR 41"},
      {make_integer_cell(99), 1, "64"},
      {make_integer_cell(0), 3, "010101"},
      {make_hundredths_cell(-12399), 2, "9818"},  // INT(-123.99) = -123
      {make_decimal_cell(99999999999999, -2), 6, "646464646464"},
      {make_decimal_cell(99999999999999, -1), 6, "ERR 41"},
      {make_decimal_cell(12, 9), 6, "021501010101"},
      {make_integer_cell(1), 7, "ERR 41"},
      {make_integer_cell(1), 0, "ERR 41"},
  };
  for (const auto& c : cases) {
    NumfuncsOutcome o = with_count(fn_pck, c.x, c.n);
    EXPECT_EQ(outcome(o), c.want) << numfuncs_describe(c.x) << ", " << c.n;
  }
  // UPK( reads them back.
  EXPECT_EQ(outcome(on_text(fn_upk, bytes_of("0D23"))), "I 1234");
  EXPECT_EQ(outcome(on_text(fn_upk, bytes_of("98"))), "I -1");
  EXPECT_EQ(outcome(on_text(fn_upk, bytes_of("9818"))), "I -123");
  EXPECT_EQ(outcome(on_text(fn_upk, bytes_of("021501010101"))), "D 12 9");
  // Eight bytes, like an empty string, are a length error (46). A wrong byte is error 26: 00 lies
  // below the 01 that stands for zero, and 65 is one above the 64 that stands for 99.
  EXPECT_EQ(outcome(on_text(fn_upk, bytes_of("010D010101010101"))), "ERR 46");
  EXPECT_EQ(outcome(on_text(fn_upk, "")), "ERR 46");
  EXPECT_EQ(outcome(on_text(fn_upk, bytes_of("0D00"))), "ERR 26");
  EXPECT_EQ(outcome(on_text(fn_upk, bytes_of("65"))), "ERR 26");
}

TEST_F(ConversionFunctions, PackedRoundTrip) {
  std::mt19937 rng(11);
  for (int i = 0; i < 300; ++i) {
    // Gives values from -1000000000 to 1000000000; ten digits need five bytes, so six are enough.
    int32_t v = static_cast<int32_t>(rng() % 2000000001u) - 1000000000;
    NumfuncsOutcome p = with_count(fn_pck, make_integer_cell(v), 6);
    ASSERT_FALSE(p.raised);
    EXPECT_EQ(outcome(on_text(fn_upk, p.text)), "I " + std::to_string(v));
  }
}

TEST_F(ConversionFunctions, UnpackingBadBytesWhileDumpingOrResolvingFormats) {
  // In each of these three states a bad byte raises nothing: UPK( returns the error number 26 as
  // an integer and sets g_call_failed.
  for (int mode = 0; mode < 3; ++mode) {
    g_stmt_code = mode == 0 ? 120 : 0;
    g_format_state = mode == 1 ? 7 : (mode == 2 ? 11 : 0);
    // Cleared in each round, so the flag checked below comes from this call.
    g_call_failed = 0;
    NumfuncsOutcome o = on_text(fn_upk, bytes_of("00"));
    EXPECT_EQ(outcome(o), "I 26") << mode;
    EXPECT_EQ(g_call_failed, 1);
  }
}

TEST_F(ConversionFunctions, PortableImage) {
  EXPECT_EQ(outcome(on_number(fn_tnb, make_hundredths_cell(150))), "2000000000000096");
  EXPECT_EQ(outcome(on_number(fn_tnb, make_integer_cell(-2))), "00000000FFFFFFFE");
  // The exponent -20 is the signed byte EC, and the mantissa follows as six bytes in two's
  // complement.
  EXPECT_EQ(outcome(on_number(fn_tnb, make_decimal_cell(-12345678901234, -20))), "40ECF4C58C31D00E");
  EXPECT_EQ(outcome(on_text(fn_tnb, "AB")), "ERR 17");
  // Covers the ends of the ranges: both mantissa signs, exponents 127 and -128, and the lowest
  // 32-bit integer, written as a subtraction because 2147483648 does not fit in an int.
  const ValueCell cells[] = {make_integer_cell(0), make_integer_cell(-2147483647 - 1), make_hundredths_cell(-5),
                             make_decimal_cell(99999999999999, 127), make_decimal_cell(-99999999999999, -128),
                             make_decimal_cell(1, 11)};
  for (const auto& c : cells) {
    NumfuncsOutcome image = on_number(fn_tnb, c);
    NumfuncsOutcome back = on_text(fn_btn, image.text);
    EXPECT_EQ(numfuncs_describe(back.cell), numfuncs_describe(c));
  }
  // Pairs by index with want. 5AF3107A4000 is 100000000000000, one more than the largest
  // fourteen-digit mantissa, so it is refused; FFFF00000000 is a negative six-byte number,
  // -4294967296.
  const char* bad[] = {"0001000000000000", "2000000100000000", "40000000FFFFFFFF" /* 2^32-1 fits */,
                       "4000FFFF00000000", "4000005AF3107A4000", "8000000000000000", "00"};
  const char* want[] = {"ERR 17", "ERR 17", "D 4294967295 0", "D -4294967296 0", "ERR 17", "ERR 17", "ERR 17"};
  for (size_t i = 0; i < sizeof bad / sizeof bad[0]; ++i) {
    NumfuncsOutcome o = on_text(fn_btn, bytes_of(bad[i]));
    EXPECT_EQ(outcome(o), want[i]) << bad[i];
  }
  EXPECT_EQ(outcome(on_number(fn_btn, make_integer_cell(1))), "ERR 17");
}

}  // namespace

// The functions as a program reaches them: compiled, dispatched through the
// opcode table and printed by the kbasic binary (working precision 2).

TEST(NumericAndConversionEndToEnd, PrintedResults) {
  // The printed text reflects the working precision, so SQR(2) gives 1.41. A number too wide for
  // its mask prints unmasked, but the same call with ERR= ends in error 43. FIX(-1.5) goes down to
  // -2 while INT(-1.5) cuts to -1.
  struct {
    const char* statement;
    const char* printed;
  } cases[] = {
      {"PRINT STR(1234.5:\"#,##0.00\")", "1,234.50"},
      {"PRINT STR(-12:\"###CR\")", " 12CR"},
      {"PRINT STR(12345:\"###\")", "12345"},
      {"PRINT STR(1.5)", "1.5"},
      {"PRINT MOD(-7,3)", " -1"},
      {"PRINT MAX(1,5,2)+MIN(3)", " 8"},
      {"PRINT MAX(\"B\",\"AB\")+\"!\"", "B!"},
      {"PRINT SQR(2)", " 1.41"},
      {"PRINT LOG(8,2)+LOG(100)", " 5"},
      {"PRINT STR(FIX(-1.5))+STR(INT(-1.5))+STR(FPT(-1.25))+STR(EPT(0.05))", "-2-1-.25-1"},
      {"PRINT NUM(\"1.5\")+NMV(\"ABC\")", " 1.5"},
      {"PRINT HTA(BIN(-1,3))", "FFFFFF"},
      {"PRINT DEC(ATH(\"FFFE\"))", " -2"},
      {"PRINT SWP(\"ABCDEFGH\")+SWP(\"ABCDEFGH\",\"1\")", "HGFEDCBABADCFEHG"},
      {"PRINT UPK(PCK(-1234,2))", " -1234"},
      {"PRINT BTN(TNB(1.5))", " 1.5"},
      {"PRINT NUM(\"ABC\")", "!ERROR=26  (Variable Usage)"},
      {"PRINT STR(12345:\"###\",ERR=100)", "!ERROR=43  (Numeric Format Mask Overflow)"},
      {"PRINT SQR(-1)", "!ERROR=40  (Numeric Value Overflow)"},
  };
  expect_printed(cases);
}
