// The program cipher is frozen: protected files written by one build must
// load in every other, so its working block, its pad and a protected file
// checked in as a fixture are golden values.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "functions/program_cipher.h"
#include "support/run_kbasic.h"

namespace {

TEST(ProgramCipher, GoldenWorkingBlockAndPad) {
  uint8_t key[8] = {'A', 'B', 'C', 'D', 0, 0, 0, 0};
  uint8_t block[8];
  derive_cipher_block(key, block);
  const uint8_t expected_block[8] = {0x32, 0x51, 0xAE, 0x09, 0x9B, 0x5E, 0x32, 0x32};
  EXPECT_EQ(0, std::memcmp(block, expected_block, 8));
  // Key and block may be the same bytes.
  derive_cipher_block(key, key);
  EXPECT_EQ(0, std::memcmp(key, expected_block, 8));

  uint8_t data[13] = {'H', 'E', 'L', 'L', 'O', ' ', 'W', 'O', 'R', 'L', 'D', '!', '!'};
  apply_cipher_pad(block, data, 13, 0);
  const uint8_t expected[13] = {0xB1, 0xA2, 0x37, 0x96, 0x50, 0xB0, 0x03, 0x9E, 0xAB, 0xAB, 0x3F, 0xFB, 0x3E};
  EXPECT_EQ(0, std::memcmp(data, expected, 13));
  // The last five bytes take the pad's first five.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(data[8 + i] ^ "RLD!!"[i], expected[i] ^ "HELLO"[i]) << i;
  apply_cipher_pad(block, data, 13, 0);
  EXPECT_EQ(0, std::memcmp(data, "HELLO WORLD!!", 13));
}

TEST(ProgramCipher, PadOffsetContinuesTheStream) {
  uint8_t block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  derive_cipher_block(block, block);
  uint8_t whole[16] = {};
  apply_cipher_pad(block, whole, 16, 0);
  uint8_t tail[5] = {};
  apply_cipher_pad(block, tail, 5, 3);
  EXPECT_EQ(0, std::memcmp(tail, whole + 3, 5));
}

TEST(ProgramCipher, CheckedInProtectedFileLoadsWithItsPassword) {
  const std::string dir = make_temp_dir();
  {
    std::ifstream in(std::string(KB_FIXTURE_DIR) + "/programs/PROT", std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 100u);
    std::ofstream out(dir + "/PROT", std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const KbasicRun r = run_kbasic("LOAD \"PROT\",PWD=\"KEY1\"\nLIST 190,200\nRUN\n", {}, {}, dir, 30);
  EXPECT_NE(r.out.find("00190 PRINT \"L190\",A; LET A=A+1\n00200 PRINT \"L200\",A; LET A=A+1\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("L200 18\n"), std::string::npos) << r.out;
  const KbasicRun no_key = run_kbasic("LOAD \"PROT\"\nLIST 100\n", {}, {}, dir, 30);
  EXPECT_NE(no_key.out.find("!ERROR=18"), std::string::npos) << no_key.out;
}

}  // namespace
