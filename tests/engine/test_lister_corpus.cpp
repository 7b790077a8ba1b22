// Malformed code handed to the lister: mutated and truncated compiled lines
// and random bytes give error 30 (or list), never a crash or a read past
// the record. Runs under the sanitizers, with a fixed seed and a bounded
// number of cases.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>

#include "engine/compile_statement.h"
#include "engine/errors.h"
#include "engine/lister.h"
#include "lister_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Hand-assembled lines touching most code classes.
std::vector<Bytes> seed_records() {
  LineNames names{{"A", "B$", "X[", "I%"}, {"LOOP"}, {"TOTAL"}, {"#CUST", ".NAME"}};
  const Bytes bodies[] = {
      {0x25, 0xF4, 0xF0, 0xE3, 1, 'A', 0xE7, 0x36, 0xE0, 0, 20},
      {0x49, 0xCA, 0, 1, 0xC8, 0, 1, 0xEB, 2, 0x5D, 0xEB, 3, 0x5A, 0x60},
      {0x8E, 0x58, 0x50, 0xC8, 0, 1, 0xEB, 1, 0x54, 0x40, 8, 0xC8, 0, 1, 0xEB, 2, 0x54, 0, 7, 0x51, 0xC8, 0, 1,
       0xEB, 3, 0x54, 0xE7, 0xEB, 7, 0x25, 0xF4, 0xF0, 0xEB, 1, 0xE7, 0xE2, 0xEB, 6, 0x25, 0xF4, 0xF0, 0xEB, 2, 0xF8},
      {0x2A, 0xEB, 1, 0xE1, 0xCC, 0, 2, 0xB8, 0xE0, 0, 100, 0xB3, 0xE3, 1, 'X', 0xB1, 0x8E, 0xF4, 0xF0, 0xCE, 0, 2, 0xED, 0xB6,
       0xE0, 0, 1},
      {0x25, 0xF4, 0xF0, 0x8F, 0, 0xEB, 1, 0xF0, 0xF8, 0xF0, 0x8D, 0xC9, 0, 1, 0xEB, 2, 0xF0, 0xF8, 0xF0, 0x8D, 0xBB,
       0xCC, 0, 2, 0xF0, 0xEB, 1, 0xEB, 2, 0xEB, 2, 0x8D, 0xB3},
      {0x8E, 0x6B, 0xF4, 0xA1, 0, 1, 0x3A, 0xCA, 0, 1, 0xEB, 1, 0xEB, 10, 0xEB, 2, 0xE7, 0x40, 0xF5, 0, 2, 'h', 'i'},
      {0x8E, 0x77, 0xEB, 1, 0xA5, 0xEB, 9, 0xC8, 0x80, 3, 0xEC, 0xEB, 5, 0xCC, 0x20, 2},
      {0x25, 0xF4, 0xF0, 0xA8, 0, 0, 1, 0xF0, 0xAA, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0x8E, 0xF0, 0xEA, 20, 0, 0, 0,
       0, 0, 1, 0xF0, 0xE5, 2, 0x0D, 0x0A, 0xF0, 0xEE, 'C', 'S', 0xF0, 0xEB, 5, 0xEB, 6, 0xF7},
      {0x29, 0xF4, 0xF0, 0xCE, 0, 2, 0xEF, 0xE3, 1, 'Y', 0xE0, 0, 100, 0xF9, 0xEB, 1, 0xEB, 3, 0xFA},
      {0x35, 0xC8, 0, 1, 0x00, 0xF4, 0xE0, 0, 100, 0xA1, 0, 1},
      {0x8E, 0x78, 0xEB, 7, 0xEB, 1, 0xE1, 0xE3, 2, 'A', '*'},
      {0x42, 0xF5, 0xFB, 0, 2, 0x0A, 0xFF},
  };
  std::vector<Bytes> out;
  for (const auto& b : bodies) out.push_back(compiled_line(10, b, names));
  return out;
}

class ListerCorpusTest : public ::testing::Test {
 protected:
  void SetUp() override { init_value_regions(1 << 20); }
  void TearDown() override { free_value_regions(); }

  // Lists the bytes; only the lister's own error numbers may come out.
  void list_must_survive(const Bytes& rec, const char* what) {
    ValueCell* cell = push_string(rec.data(), static_cast<uint32_t>(rec.size()));
    try {
      list_compiled_line(cell);
      ASSERT_TRUE(cell->is_string());
      ASSERT_GE(cell->str_length(), 3u);
    } catch (const BasicError& e) {
      EXPECT_TRUE(e.number == 30 || e.number == 35 || e.number == 33) << what << ": error " << e.number;
    }
    reset_value_regions();
  }
};

TEST_F(ListerCorpusTest, SeedsListCleanly) {
  int i = 0;
  for (const auto& rec : seed_records()) {
    ValueCell* cell = push_string(rec.data(), static_cast<uint32_t>(rec.size()));
    EXPECT_NO_THROW(list_compiled_line(cell)) << "seed " << i++;
    reset_value_regions();
  }
}

TEST_F(ListerCorpusTest, MutatedCodeNeverCrashes) {
  std::mt19937 rng(20261215);
  for (const auto& seed : seed_records()) {
    // The code part ends where its length field stands.
    size_t code_end = 0;
    for (size_t i = 2; i + 1 < seed.size(); ++i)
      if (seed[i] == 0xF2 && load_be16(seed.data() + i + 1) == i + 1) code_end = i + 1;
    ASSERT_GT(code_end, 2u);
    for (int round = 0; round < 400; ++round) {
      Bytes rec = seed;
      int kind = static_cast<int>(rng() % 4);
      if (kind == 0) {
        // Flip bytes inside the code, keeping the frame.
        int flips = 1 + static_cast<int>(rng() % 3);
        for (int f = 0; f < flips; ++f) rec[2 + rng() % (code_end - 3)] = static_cast<uint8_t>(rng());
      } else if (kind == 1) {
        // Cut the code short and end it there.
        size_t cut = 2 + rng() % (code_end - 2);
        Bytes body(seed.begin() + 2, seed.begin() + static_cast<std::ptrdiff_t>(cut));
        rec = compiled_line(10, body, LineNames{{"A", "B$"}, {}, {}, {}});
      } else if (kind == 2) {
        // Truncate the record anywhere.
        rec.resize(rng() % rec.size());
      } else {
        // Damage the table part.
        rec[code_end + rng() % (rec.size() - code_end)] = static_cast<uint8_t>(rng());
      }
      list_must_survive(rec, "mutation");
    }
  }
}

TEST_F(ListerCorpusTest, RandomBytesNeverCrash) {
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    Bytes body(rng() % 40);
    for (auto& b : body) b = static_cast<uint8_t>(rng());
    if (!body.empty() && round % 2) body[0] = static_cast<uint8_t>(rng() % 0x50);
    list_must_survive(compiled_line(static_cast<uint16_t>(rng()), body, LineNames{{"A", "B$", "C["}, {"L"}, {"F"}, {"#FMT"}}),
                      "random");
    Bytes raw(rng() % 60);
    for (auto& b : raw) b = static_cast<uint8_t>(rng());
    list_must_survive(raw, "raw");
  }
}

// Every compiled line of the round-trip corpus lists, and damaged copies of
// it give the lister's own errors only.
TEST_F(ListerCorpusTest, CompiledCorpusSurvivesMutation) {
  std::ifstream in(std::string(KB_FIXTURE_DIR) + "/lister/roundtrip.txt");
  std::vector<Bytes> compiled;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    Bytes rec = compile_line_text(10, line);
    reset_value_regions();
    if (rec.size() > 2 && rec[2] != 0xF3) compiled.push_back(rec);
  }
  ASSERT_GT(compiled.size(), 300u);
  std::mt19937 rng(1128);
  for (const Bytes& seed : compiled) {
    ValueCell* cell = push_string(seed.data(), static_cast<uint32_t>(seed.size()));
    EXPECT_NO_THROW(list_compiled_line(cell));
    reset_value_regions();
    size_t code_end = 0;
    for (size_t i = 2; i + 1 < seed.size(); ++i)
      if (seed[i] == 0xF2 && load_be16(seed.data() + i + 1) == i + 1) {
        code_end = i + 1;
        break;
      }
    ASSERT_GT(code_end, 2u);
    for (int round = 0; round < 40; ++round) {
      Bytes rec = seed;
      if (round % 2 == 0) {
        rec[2 + rng() % (code_end - 2)] = static_cast<uint8_t>(rng());
      } else {
        // Drop one byte of the code and keep the record's frame consistent.
        size_t at = 2 + rng() % (code_end - 3);
        Bytes body(seed.begin() + 2, seed.begin() + static_cast<std::ptrdiff_t>(code_end - 1));
        body.erase(body.begin() + static_cast<std::ptrdiff_t>(at - 2));
        rec = compiled_line(10, body, LineNames{{"A", "B", "C", "D"}, {"LOOP"}, {"TOTAL"}, {"#CUST", ".NAME"}});
      }
      list_must_survive(rec, "compiled mutation");
    }
  }
}

}  // namespace
