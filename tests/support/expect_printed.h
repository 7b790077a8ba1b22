// Types each case's statement at a headless kbasic and checks that the
// printed lines are the cases' expected texts, one per statement.
#pragma once
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "support/run_kbasic.h"

template <typename Case, size_t N>
void expect_printed(const Case (&cases)[N]) {
  std::string input;
  for (const auto& c : cases) input += std::string(c.statement) + "\n";
  KbasicRun run = run_kbasic(input);
  std::vector<std::string> lines = printed_lines(run.out);
  ASSERT_EQ(lines.size(), N) << run.out;
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], cases[i].printed) << cases[i].statement;
}
