// Shared by the end-to-end function tests: a table of statements typed one
// per line, each with the error it ends with and, optionally, the one line
// it prints.
#pragma once
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "tests/statements/test_file_create_support.h"

namespace filetest {

struct Case {
  const char* statement;
  int error;
  const char* printed;  // null: nothing checked
};

template <size_t N>
void expect_cases(const std::string& dir, const Case (&cases)[N]) {
  std::vector<std::string> lines;
  for (const Case& c : cases) lines.push_back(c.statement);
  std::string raw;
  const auto typed = type_lines(dir, lines, &raw);
  ASSERT_EQ(typed.size(), N) << raw;
  for (size_t i = 0; i < N; ++i) {
    EXPECT_EQ(typed[i].error, cases[i].error) << cases[i].statement << "\n" << raw;
    if (cases[i].printed != nullptr) {
      ASSERT_EQ(typed[i].printed.size(), 1u) << cases[i].statement << "\n" << raw;
      EXPECT_EQ(typed[i].printed[0], cases[i].printed) << cases[i].statement;
    }
  }
}

}  // namespace filetest
