/*
 * Checks the codec between task numbers and the short IDs that name tasks, and the step that
 * stores a task's ID in the global state. The codec tests pin single values at the edges of each
 * ID form, then run whole ranges through encoder and decoder so that each side confirms the other.
 * The fixture tests work on the globals g_task_id and g_task_id_arg, which must be cleared between
 * tests because a pointer left in g_task_id_arg counts as a given ID.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "startup/task_id.h"

static const uint8_t* U(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

// Returns "-" for a number without an ID. A four-character ID fills the buffer with no terminating
// zero, hence strnlen with a limit of 4.
static std::string encode(int32_t n, int32_t* key = nullptr) {
  uint8_t id[4];
  int32_t k = task_number_to_id(n, id);
  if (key) *key = k;
  if (k < 0) return "-";
  return std::string(reinterpret_cast<const char*>(id), strnlen(reinterpret_cast<const char*>(id), 4));
}

TEST(TaskIdCodec, DecodesEachForm) {
  // A two-character ID is letter index times 62 plus character value, so M9 is 14*62+9 = 877.
  // Letter and three digits start at 2542, so M999 is 2542+14*1000+999 = 17541.
  struct Case {
    const char* id;
    int32_t number;
  } cases[] = {
      {"T0", 0},          {"U0", 62},          {"TZ", 35},       {"M9", 877},     {"T000", 2542},
      {"M999", 17541},    {"T00A", 43542},     {"T0A0", 256742}, {"TA00", 1578582}, {"TAA0", 1578582 + 620},
      {"T00", 9773990},   {"Tz", -1},          {"T-", -1},       {"Q0", -1},      {"T", -1},
      {"", -1},           {"t0", -1},          {"T0a0", -1},     {"T00a", -1},    {"TA0-", -1},
      {"T0-0", -1},       {"T 00", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(task_id_to_number(U(c.id)), c.number) << c.id;
}

TEST(TaskIdCodec, EncodesEdgeNumbers) {
  // 903 is 14*62+35, the last letter with the last upper-case character; 904 would need the value
  // 36, which two-character IDs do not have.
  EXPECT_EQ(encode(903), "MZ");
  EXPECT_EQ(encode(904), "-");
  EXPECT_EQ(encode(929), "-");  // v would be 61
  EXPECT_EQ(encode(930), "-");
  EXPECT_EQ(encode(2541), "-");
  EXPECT_EQ(encode(2542), "T000");
  EXPECT_EQ(encode(17542), "a000");
  EXPECT_EQ(encode(9931593), "zzz");
  EXPECT_EQ(encode(9931594), "-");
  EXPECT_EQ(encode(-1), "-");
  EXPECT_EQ(encode(1), "T1");
}

TEST(TaskIdCodec, EveryNumberRoundTripsAndLowerCaseIdsAreRefused) {
  int32_t with_id = 0;
  for (int32_t n = 0; n <= 9931600; ++n) {
    // The fifth byte stays zero, so a four-character ID is still a terminated string for the
    // decoder and the failure text.
    uint8_t id[5] = {0, 0, 0, 0, 0};
    int32_t key = task_number_to_id(n, id);
    if (key < 0) continue;
    ++with_id;
    bool lower = false;
    for (int i = 0; i < 4; ++i) lower |= id[i] >= 'a' && id[i] <= 'z';
    int32_t back = task_id_to_number(id);
    // The encoder goes on into lower-case letters, as with a000 for 17542, but the decoder refuses
    // them, so these numbers do not come back.
    if (lower) {
      ASSERT_EQ(back, -1) << n;
    } else {
      ASSERT_EQ(back, n) << n << " " << id;
    }
    ASSERT_EQ(static_cast<uint32_t>(key), pack_task_id(id)) << n;
  }
  // Below 2542 only the 15 x 36 two-character IDs exist; from there on every
  // number has one.
  EXPECT_EQ(with_id, 15 * 36 + (9931593 - 2542 + 1));
}

// Every upper-case text of the accepted shapes decodes to a number whose ID
// is that text again: decoding is one-to-one.
TEST(TaskIdCodec, EveryAcceptedIdRoundTrips) {
  const char* alpha = "TUVWXYZABEHIJKM";
  const std::string digits = "0123456789";
  const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const std::string alnum = digits + letters;
  auto check = [](const std::string& s) {
    int32_t n = task_id_to_number(U(s.c_str()));
    ASSERT_GE(n, 0) << s;
    ASSERT_EQ(encode(n), s);
  };
  for (const char* l = alpha; *l; ++l) {
    std::string L(1, *l);
    for (char a : alnum) check(L + a);
    for (char a : alnum)
      for (char b : alnum) check(L + a + b);
    // The four-character loops are split by where the first letter after the leading one stands,
    // as the number ranges are: T000 is 2542, T00A 43542, T0A0 256742 and TA00 1578582.
    for (char a : digits)
      for (char b : digits) {
        for (char c : digits) check(L + a + b + c);
        for (char c : letters) check(L + a + b + c);
      }
    for (char a : digits)
      for (char b : letters)
        for (char c : alnum) check(L + a + b + c);
    for (char a : letters)
      for (char b : alnum)
        for (char c : alnum) check(L + a + b + c);
  }
}

TEST(TaskIdCodec, PackedKeys) {
  // Two characters are packed by another formula: the layout used for T000 would give 1+30*64 =
  // 1921 here.
  EXPECT_EQ(pack_task_id(U("T0")), 1178u);
  // T000: 'T' is code 30 in bits 6-11, '0' code 1 in bits 0-5, 12-17, 18-23.
  EXPECT_EQ(pack_task_id(U("T000")), 1u | (30u << 6) | (1u << 12) | (1u << 18));
  int32_t key;
  encode(2542, &key);
  EXPECT_EQ(key, static_cast<int32_t>(pack_task_id(U("T000"))));
}

TEST(TaskIdCodec, CharacterValuesRejectLowerCase) {
  EXPECT_EQ(task_letter_index('T'), 0);
  EXPECT_EQ(task_letter_index('M'), 14);
  EXPECT_EQ(task_letter_index('C'), -1);
  EXPECT_EQ(task_letter_index('t'), -1);
  EXPECT_EQ(task_alpha_value('Z'), 25);
  EXPECT_EQ(task_alpha_value('z'), -1);
  EXPECT_EQ(task_alnum_value('9'), 9);
  EXPECT_EQ(task_alnum_value('A'), 10);
  EXPECT_EQ(task_alnum_value('a'), -1);
}

class SetTaskId : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(g_task_id, 0, sizeof g_task_id);
    g_task_id_arg = nullptr;
  }
  void TearDown() override { SetUp(); }
};

TEST_F(SetTaskId, EncodesTheNumberWithoutAGivenId) {
  EXPECT_EQ(set_task_id(62), 1);
  EXPECT_STREQ(reinterpret_cast<char*>(g_task_id), "U0");
  EXPECT_EQ(g_task_id_arg, g_task_id);
  EXPECT_EQ(g_task_number, 62);
  EXPECT_EQ(g_task_key, pack_task_id(U("U0")));
}

TEST_F(SetTaskId, AGivenIdWinsOverTheNumber) {
  // Two bytes are enough because SetUp zeroed the rest, which ends the string.
  std::memcpy(g_task_id, "T5", 2);
  g_task_id_arg = g_task_id;
  EXPECT_EQ(set_task_id(100), 1);
  EXPECT_EQ(g_task_number, 5);
  EXPECT_STREQ(reinterpret_cast<char*>(g_task_id), "T5");
}

TEST_F(SetTaskId, InvalidIdOrNumberFails) {
  // 1000 lies in the gap from 904 to 2541 where numbers have no ID, and the failure must not leave
  // g_task_id_arg set.
  EXPECT_EQ(set_task_id(1000), 0);
  EXPECT_EQ(g_task_id_arg, nullptr);
  std::memcpy(g_task_id, "Q7", 2);
  g_task_id_arg = g_task_id;
  // 0 is a valid number, but it does not replace a given ID that fails to decode.
  EXPECT_EQ(set_task_id(0), 0);
}
