// The OPT= option list of OPEN, ERASE and RENAME: which words may follow
// which, their values, and the disk restriction they leave.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "channels/channel_open.h"
#include "engine/main_loop.h"
#include "startup/device_table.h"
#include "statements/stmt_open.h"

namespace {

// These codes go into g_stmt_code, and the parser's verdict depends on them: "DLINK|CREATE" is
// accepted for kOpen but is a conflict for kErase and kRename.
constexpr uint8_t kOpen = 32;
constexpr uint8_t kErase = 24;
constexpr uint8_t kRename = 45;

// Puts the text where the parser reads it, clears the results it leaves in globals and returns the
// option bits. The copy has no length check, so the text must be shorter than g_opt_opt.
uint32_t parse(const std::string& text, uint8_t statement = kOpen) {
  g_stmt_code = statement;
  // Without this, the tail of a longer earlier text would still stand behind a shorter one.
  std::memset(g_opt_opt, 0, sizeof g_opt_opt);
  std::memcpy(g_opt_opt, text.data(), text.size());
  g_opt_opt_len = static_cast<uint16_t>(text.size() + 1);  // as the main loop keeps it
  g_search_disk = g_search_order = 0;
  g_open_alias_percent = 0;
  return parse_open_options();
}

// The parser looks up DISK= names in the device table, so each test gets one with exactly D0 and
// D5.
class OpenOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_device_table();
    ASSERT_TRUE(allocate_device_table(2));
    for (int i = 0; i < 2; ++i) {
      DeviceRecord& d = g_device_table[i];
      d.in_use = 1;
      d.device_class = kClassDisk;
      d.name[0] = 'D';
      d.name[1] = i == 0 ? '0' : '5';
    }
  }
  // The table and these globals are shared by the whole test process, so they must not carry over
  // into other tests.
  void TearDown() override {
    reset_device_table();
    g_search_disk = g_search_order = 0;
    g_stmt_code = 0;
  }
};

TEST_F(OpenOptions, CombinationsFollowTheOrderOfTheWords) {
  // Bits gathered before a refused word are kept: "DDE|TEXT" gives kOptConflict with kOptDde,
  // while "TEXT|DDE" is accepted. SEP=; replaces the bar as separator for the words after it.
  // EXCLUSIVE ends the parse, so the "ABC" behind it does not set kOptUnknown.
  struct Case {
    const char* text;
    uint8_t statement;
    uint32_t bits;
  } const cases[] = {
      {"LINK|TEXT", kOpen, kOptLink | kOptText},
      {"TEXT|LINK", kOpen, kOptLink | kOptText},
      {"TEXT|DDE", kOpen, kOptText | kOptDde},
      {"DDE|TEXT", kOpen, kOptConflict | kOptDde},
      {"SEP=;DLINK;CREATE", kOpen, kOptDlink | kOptCreate},
      {"DLINK|CHECK", kOpen, kOptConflict | kOptDlink},
      {"DLINK|DATA-FILE=X.DAT|CHECK", kOpen, kOptDlink | kOptDataFile | kOptCheck},
      {"CREATE|DLINK", kOpen, kOptConflict},
      {"DLINK|CREATE", kOpen, kOptDlink | kOptCreate},
      {"DLINK|CREATE", kErase, kOptConflict | kOptDlink},
      {"DLINK|CREATE", kRename, kOptConflict | kOptDlink},
      {"LINK|CREATE", kErase, kOptLink | kOptCreate},
      {"LINK|ALIAS=#AB", kOpen, kOptConflict | kOptLink},
      {"ALIAS=%ABCDE", kOpen, kOptConflict},
      {"LINK|ALIAS=%ABCDE", kOpen, kOptLink | kOptAlias},
      {"SHMEM|DDE", kOpen, kOptConflict | kOptShmem},
      {"TEXT|TEXT", kOpen, kOptConflict | kOptText},
      {"SHELL", kOpen, kOptConflict},
      {"ABC", kOpen, kOptUnknown},
      {"AB", kOpen, kOptUnknown},
      {"TABLE=ABCDEFG", kOpen, kOptUnknown},
      {"TABLE=LASER", kOpen, kOptTable},
      {"REVERSED|EXCLUSIVE|ABC", kOpen, kOptReversed | kOptExclusive | kOptExclusiveStop},
      {"OLIB|REVERSED", kOpen, kOptOlib | kOptReversed},
      {"REVERSED|OLIB", kOpen, kOptConflict | kOptReversed},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.text, c.statement), c.bits) << c.text;
  // Parsed again because the alias lands in globals, which the loop above does not look at.
  parse("LINK|ALIAS=%ABCDE");
  EXPECT_EQ(g_open_alias_percent, 1);
  // The name field has 12 characters: the six of "%ABCDE" and six blanks.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(g_open_alias_name), 12), "%ABCDE      ");
  parse("DLINK|SORT-FILE=S.IDX");
  // Entry 1 belongs to SORT-FILE=. Its value starts at offset 16, after the 6 characters of
  // "DLINK|" and the 10 of "SORT-FILE=", and "S.IDX" is 5 long.
  EXPECT_EQ(g_open_file_value_offset[1], 16);
  EXPECT_EQ(g_open_file_value_length[1], 5);
}

TEST_F(OpenOptions, DiskRestriction) {
  EXPECT_EQ(parse("DISK<D5"), kOptDisk);
  EXPECT_EQ(g_search_order, '<');
  // Only the digit of the disk name is kept, as a character.
  EXPECT_EQ(g_search_disk, '5');
  EXPECT_EQ(parse("TEXT|DISK=D0"), kOptText | kOptDisk);
  EXPECT_EQ(g_search_disk, '0');
  // The same text that OPEN accepts above is a conflict for RENAME.
  EXPECT_EQ(parse("DISK<D5", kRename), kOptConflict);
  EXPECT_EQ(parse("DISK=D7"), kOptConflict);  // no such disk
  EXPECT_EQ(parse("DISK=5"), kOptUnknown);
  EXPECT_EQ(parse("DISK=D55"), kOptUnknown);
  // A second DISK= counts as an unknown word, unlike a repeated TEXT, which is a conflict.
  EXPECT_EQ(parse("DISK=D0|DISK=D5"), kOptDisk | kOptUnknown);
}

}  // namespace
