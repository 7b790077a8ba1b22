// Round trip of the lister and the compiler over the corpus of statement
// forms: compile, list, compile again gives the same bytes, and the second
// listing equals the first.
#include <gtest/gtest.h>

#include <fstream>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "engine/compile_statement.h"
#include "engine/errors.h"
#include "engine/lister.h"
#include "engine/value_stack.h"

namespace {

std::vector<std::string> corpus_lines() {
  std::ifstream in(std::string(KB_FIXTURE_DIR) + "/lister/roundtrip.txt");
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;  // comments and pending cases
    out.push_back(line);
  }
  return out;
}

std::string hex(const std::vector<uint8_t>& b) {
  std::ostringstream o;
  for (uint8_t x : b) o << std::hex << std::setw(2) << std::setfill('0') << int(x) << ' ';
  return o.str();
}

// The listing of a compiled record: header and text.
std::string list_bytes(const std::vector<uint8_t>& rec) {
  ValueCell* cell = push_string(rec.data(), static_cast<uint32_t>(rec.size()));
  list_compiled_line(cell);
  std::string text(reinterpret_cast<const char*>(cell_string(*cell)), cell->str_length());
  reset_value_regions();
  return text;
}

class RoundTripTest : public ::testing::Test {
 protected:
  void SetUp() override { init_value_regions(1 << 20); }
  void TearDown() override { free_value_regions(); }
};

TEST_F(RoundTripTest, CorpusCompilesListsAndCompilesAgain) {
  std::vector<std::string> lines = corpus_lines();
  ASSERT_GT(lines.size(), 300u);
  for (const std::string& stmt : lines) {
    std::vector<uint8_t> first = compile_line_text(10, stmt);
    reset_value_regions();
    ASSERT_GE(first.size(), 3u) << stmt;
    if (first[2] == 0xF3) {
      ADD_FAILURE() << "does not compile (error " << int(first[3]) << "): " << stmt;
      continue;
    }
    std::string listed;
    try {
      listed = list_bytes(first);
    } catch (const BasicError& e) {
      ADD_FAILURE() << "lister error " << e.number << ": " << stmt << "\n  code " << hex(first);
      reset_value_regions();
      continue;
    }
    ASSERT_EQ(listed.substr(0, 3), std::string(3, '\0')) << stmt;
    std::string text = listed.substr(3);
    // The listing starts with the line number and a blank.
    ASSERT_EQ(text.substr(0, 6), "00010 ") << stmt;
    std::vector<uint8_t> second = compile_line_text(10, text.substr(6));
    reset_value_regions();
    if (second != first) {
      ADD_FAILURE() << "round trip differs: " << stmt << "\n  listed " << text << "\n  first  " << hex(first)
                    << "\n  second " << hex(second);
      continue;
    }
    EXPECT_EQ(list_bytes(second), listed) << stmt;
  }
}

}  // namespace
