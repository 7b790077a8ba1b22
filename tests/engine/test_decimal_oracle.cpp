// Number text, normal form, rounding and kind unification checked against a
// table computed independently with Python's decimal module (the generator
// sits beside the table).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/decimal.h"
#include "engine/errors.h"
#include "engine/value_stack.h"
#include "support/cell_text.h"

namespace {

// The line number of the table row is kept for failure messages. fields[0] is the kind of case,
// and its inputs and expected result follow.
struct Case {
  int line;
  std::vector<std::string> fields;
};

std::vector<Case> load_cases(const std::string& kind) {
  std::ifstream in(std::string(KB_FIXTURE_DIR) + "/decimal/decimal_cases.tsv");
  EXPECT_TRUE(in.good()) << "fixture missing";
  std::vector<Case> cases;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Counted before comments and blank lines are skipped, so the number reported is the row's
    // real position in the table.
    ++number;
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    size_t start = 0;
    // Splitting by hand keeps empty fields, also one behind a last tab, so the columns stay at
    // fixed indexes. Two tabs in a row give an empty string between them.
    for (;;) {
      size_t tab = line.find('\t', start);
      f.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    if (f[0] == kind) cases.push_back({number, f});
  }
  // Without this check a misspelt kind would give a loop with no cases and a test that passes.
  EXPECT_FALSE(cases.empty()) << kind;
  return cases;
}

// Writes the kind along with the number, as in "H 25" or "D 15 19", so two cells of equal value
// but different kind do not compare equal.
std::string described(const ValueCell& c) {
  char buf[64];
  switch (c.kind()) {
    case kCellInteger: std::snprintf(buf, sizeof buf, "I %d", c.int_value()); break;
    case kCellHundredths: std::snprintf(buf, sizeof buf, "H %d", c.int_value()); break;
    case kCellDecimal:
      std::snprintf(buf, sizeof buf, "D %lld %d", static_cast<long long>(c.mantissa()), c.exponent());
      break;
    default: std::snprintf(buf, sizeof buf, "kind %d", c.kind()); break;
  }
  return buf;
}

// The same value written without trailing mantissa zeros.
std::string describe_value(ValueCell c) {
  if (c.kind() == kCellDecimal) {
    int64_t m = c.mantissa();
    int e = c.exponent();
    // Moves trailing zeros into the exponent: 1500 with exponent 0 becomes 15 with exponent 2.
    // Zero is left out because it would divide evenly until the exponent reached 127, and at 127
    // the exponent can rise no further.
    while (m != 0 && m % 10 == 0 && e < 127) {
      m /= 10;
      ++e;
    }
    c = make_decimal_cell(m, e);
  }
  return described(c);
}

// Integer and hundredths cells must have bytes 1 to 3 zero. A decimal cell passes unchecked.
bool all_zero_bytes_beyond_value(const ValueCell& c) {
  if (c.kind() == kCellDecimal) return true;
  return c.b[1] == 0 && c.b[2] == 0 && c.b[3] == 0;
}

// Restores the settings in its destructor, so they come back also when an assertion or an
// exception leaves the test early.
struct PrecisionGuard {
  int8_t saved = g_precision;
  uint8_t noround = g_prm_noround;
  ~PrecisionGuard() {
    g_precision = saved;
    g_prm_noround = noround;
  }
};

}  // namespace

TEST(DecimalOracle, ParseNumberText) {
  for (const Case& c : load_cases("parse")) {
    const std::string& text = c.fields[1];
    // Starts from a known number, so a parse that reports success without storing a result shows
    // up as I 12345.
    ValueCell r = make_integer_cell(12345);
    int rc = parse_number_text(reinterpret_cast<const uint8_t*>(text.data()),
                               static_cast<uint16_t>(text.size()), &r);
    std::string got = rc ? "ERR " + std::to_string(rc) : described(r);
    EXPECT_EQ(got, c.fields[2]) << "line " << c.line << " text '" << text << "'";
    if (rc == 0) {
      EXPECT_TRUE(all_zero_bytes_beyond_value(r)) << "line " << c.line;
    }
  }
}

TEST(DecimalOracle, FormatNumberText) {
  for (const Case& c : load_cases("format")) {
    ValueCell cell = cell_from(c.fields[1]);
    uint8_t out[32];
    // No number text contains 0xEE, so the byte behind the returned last character shows whether
    // the formatter wrote too far.
    std::memset(out, 0xEE, sizeof out);
    uint8_t* last = format_number_text(&cell, out);
    ASSERT_GE(last, out);
    size_t len = static_cast<size_t>(last - out + 1);
    // The longest form is a sign, a point, 14 digits, E, a sign and three exponent digits, as in
    // -.99999999999999E+141: 21 characters.
    EXPECT_LE(len, 21u);
    EXPECT_EQ(out[len], 0xEE) << "wrote past the returned last character";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), c.fields[2]) << "line " << c.line;
  }
}

TEST(DecimalOracle, TextRoundTripsThroughParse) {
  // Every printed text reads back as the number it came from.
  for (const Case& c : load_cases("format")) {
    ValueCell r{};
    const std::string& text = c.fields[2];
    ASSERT_EQ(parse_number_text(reinterpret_cast<const uint8_t*>(text.data()),
                                static_cast<uint16_t>(text.size()), &r), 0)
        << "line " << c.line << " '" << text << "'";
    // Compares with the input column of the format cases, so the kind must come back as well as
    // the value.
    EXPECT_EQ(described(r), c.fields[1]) << "line " << c.line;
  }
}

TEST(DecimalOracle, RoundToPrecision) {
  PrecisionGuard guard;
  // With this setting on, round_to_precision would keep the digits it is tested for dropping.
  g_prm_noround = 0;
  for (const Case& c : load_cases("round")) {
    g_precision = static_cast<int8_t>(std::stoi(c.fields[1]));
    ValueCell cell = cell_from(c.fields[2]);
    round_to_precision(&cell);
    // Compared without trailing zeros, so a decimal of 10 with exponent -1 counts the same as 1
    // with exponent 0.
    EXPECT_EQ(describe_value(cell), c.fields[3]) << "line " << c.line << " P=" << c.fields[1];
  }
}

TEST(DecimalOracle, NormalForm) {
  for (const Case& c : load_cases("normal")) {
    std::istringstream in(c.fields[1]);
    long long m = 0;
    int e = 0;
    in >> m >> e;
    ValueCell cell = make_decimal_cell(m, e);
    std::string got;
    // Overflow is one of the outcomes listed in the table. The error becomes text and is compared
    // like a number.
    try {
      normalise_decimal(&cell);
      normalise_number(&cell);
      got = described(cell);
    } catch (const BasicError& err) {
      got = "ERR " + std::to_string(err.number);
    }
    EXPECT_EQ(got, c.fields[2]) << "line " << c.line << " input " << c.fields[1];
  }
}

TEST(DecimalOracle, UnifyKeepsValuesAndMatchesKinds) {
  for (const Case& c : load_cases("unify")) {
    ValueCell cells[2] = {cell_from(c.fields[1]), cell_from(c.fields[2])};
    // unify_number_kinds works on the cells in place, so the originals are copied first.
    ValueCell before_top = cells[0], before_next = cells[1];
    unify_number_kinds(&cells[0], &cells[1]);
    std::string kinds;
    kinds += cells[0].kind() == kCellDecimal ? 'D' : cells[0].kind() == kCellHundredths ? 'H' : 'I';
    kinds += ' ';
    kinds += cells[1].kind() == kCellDecimal ? 'D' : cells[1].kind() == kCellHundredths ? 'H' : 'I';
    EXPECT_EQ(kinds, c.fields[3]) << "line " << c.line;
    // Values survive: normalising both sides gives back the originals.
    for (int i = 0; i < 2; ++i) {
      ValueCell after = cells[i];
      if (after.kind() == kCellDecimal) normalise_decimal(&after);
      normalise_number(&after);
      ValueCell orig = i == 0 ? before_top : before_next;
      // The original goes through normalise_number too. Otherwise the comparison, which includes
      // the kind, could fail on two forms of the same value.
      normalise_number(&orig);
      EXPECT_EQ(described(after), described(orig)) << "line " << c.line << " cell " << i;
    }
  }
}
