// Replays the compiler's fuzz corpus: each file's first byte selects the
// variable-name mode (bit 0) and the immediate line (bit 1), the rest is
// the statement text. Every input gives a well-formed compiled line or
// error record.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "compile_support.h"
#include "engine/lexer.h"

namespace {

bool well_formed(const std::vector<uint8_t>& rec) {
  if (rec.size() >= 3 && rec[2] == 0xF3) return rec.size() >= 20;
  std::vector<uint8_t> code = compiled_code(rec);
  return code.size() >= 3 && code.back() == 0xF2;
}

TEST(CompileCorpus, EveryInputGivesAWellFormedRecord) {
  CompilerRegions regions;
  std::filesystem::path dir = std::filesystem::path(KB_SOURCE_DIR) / "tests/fuzz/corpus/compile";
  ASSERT_TRUE(std::filesystem::is_directory(dir));
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.empty() || data.size() > 4000) continue;
    g_prm_shortvar = data[0] & 1;
    uint16_t line = (data[0] & 2) ? 0 : 10;
    std::string text(data.begin() + 1, data.end());
    reset_value_regions();
    EXPECT_TRUE(well_formed(compile_line_text(line, text))) << f.filename();
  }
  g_prm_shortvar = 0;
}

}  // namespace
