// Helpers of the numeric and conversion function tests: cells written as
// "I v", "H v", "D m e", pushing operands and checking that a handler left
// the value stack and the string area balanced.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/decimal.h"
#include "engine/errors.h"
#include "engine/value_stack.h"
#include "support/cell_text.h"

inline ValueCell numfuncs_cell(const std::string& text) { return cell_from(text); }

inline std::string numfuncs_describe(const ValueCell& c) {
  char buf[80];
  switch (c.kind()) {
    case kCellInteger: std::snprintf(buf, sizeof buf, "I %d", c.int_value()); break;
    case kCellHundredths: std::snprintf(buf, sizeof buf, "H %d", c.int_value()); break;
    case kCellDecimal:
      std::snprintf(buf, sizeof buf, "D %lld %d", static_cast<long long>(c.mantissa()), c.exponent());
      break;
    case kCellString: return "S '" + std::string(reinterpret_cast<const char*>(cell_string(c)), c.str_length()) + "'";
    default: std::snprintf(buf, sizeof buf, "kind %d", c.kind()); break;
  }
  return buf;
}

inline std::string numfuncs_text(const ValueCell& c) {
  if (!c.is_string()) return "<" + numfuncs_describe(c) + ">";
  return std::string(reinterpret_cast<const char*>(cell_string(c)), c.str_length());
}

inline std::vector<std::string> numfuncs_split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// The fields of every line of a fixture whose first field is kind.
inline std::vector<std::vector<std::string>> numfuncs_load(const std::string& file, const std::string& kind) {
  std::ifstream in(std::string(KB_FIXTURE_DIR) + "/numfuncs/" + file);
  EXPECT_TRUE(in.good()) << file;
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto f = numfuncs_split(line, '\t');
    if (f[0] == kind) rows.push_back(f);
  }
  EXPECT_FALSE(rows.empty()) << kind;
  return rows;
}

inline ValueCell* numfuncs_push_text(const std::string& s) {
  return push_string(reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint32_t>(s.size()));
}

// The outcome of one handler call on a fresh stack: the result cell, or the
// error raised; the stack and string area are checked to hold exactly the
// result.
struct NumfuncsOutcome {
  bool raised = false;
  int error = 0;
  ValueCell cell{};
  std::string text;  // a string result's bytes
};

class NumfuncsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    init_value_regions(256 * 1024);
    g_precision = 127;
    g_prm_noround = 0;
    g_prm_full_compare = 0;
    g_deferred_error = 0;
  }
  void TearDown() override {
    g_precision = 127;
    free_value_regions();
  }

  // Pushes the operands (already on the stack from the caller), calls the
  // handler and checks the balance: one cell where the first operand was.
  template <typename H>
  NumfuncsOutcome call(H handler, int operand_cells) {
    NumfuncsOutcome out;
    ValueCell* first = g_eval_top + (operand_cells - 1);
    uint8_t* string_start = g_string_floor;
    try {
      ValueCell* r = handler(g_eval_top);
      EXPECT_EQ(r, first) << "the result is left in the first operand's cell";
      g_eval_top = r;
      out.cell = *r;
      if (r->is_string()) {
        out.text = numfuncs_text(*r);
        EXPECT_EQ(cell_string(*r), string_start) << "the result string starts where the operands' did";
        EXPECT_EQ(g_string_top, cell_string(*r) + r->str_length()) << "string area holds only the result";
      } else {
        EXPECT_EQ(g_string_top, string_start) << "string operands are released";
      }
    } catch (const BasicError& e) {
      out.raised = true;
      out.error = e.number;
    }
    reset_value_regions();
    return out;
  }
};
