// The Btrieve call layer against a stand-in record manager: the retry of
// busy statuses (its pause made short), the mapping of statuses to the
// status word with the examination behind status 85, and the 8.3 rule of
// Btrieve file names.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "channels/channel_layer.h"
#include "channels/file_descriptor.h"
#include "channels/os_file.h"
#include "extdata/btrieve_call.h"
#include "tests/support/run_kbasic.h"

namespace {

// The tests drive the call layer through two replaced globals, the engine entry and the pause
// between tries. Both replacements count their calls, so a retry test sets g_busy_answers, makes
// one call and reads the counts. The fixture installs them before a test and puts the saved ones
// back after it. The mapping and file name tests read g_io_status instead, clearing it before each
// case.
int g_calls = 0;
int g_pauses = 0;
int g_busy_answers = 0;  // the stand-in answers 84 this many times, then 0

// Counts before it compares, so with g_busy_answers at 2 the calls answer 84, 84, then 0.
int16_t stand_in(uint16_t, void*, void*, uint32_t*, void*, uint8_t key_len, int8_t) {
  EXPECT_EQ(key_len, 255);
  ++g_calls;
  return g_calls <= g_busy_answers ? kBtrvRecordLocked : kBtrvOk;
}

class BtrieveCallLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_entry_ = g_btrieve_entry;
    saved_pause_ = g_btrieve_pause;
    g_btrieve_entry = stand_in;
    g_btrieve_pause = [] { ++g_pauses; };
    g_calls = g_pauses = 0;
  }
  void TearDown() override {
    g_btrieve_entry = saved_entry_;
    g_btrieve_pause = saved_pause_;
    g_io_status = 0;
  }
  BtrcallEntry saved_entry_ = nullptr;
  void (*saved_pause_)() = nullptr;
};

TEST_F(BtrieveCallLayer, BusyStatusesAreCalledAgainUpTo150Times) {
  // More busy answers than tries, so the last busy status comes back; no pause follows the final
  // try, hence 149.
  g_busy_answers = 1000;
  EXPECT_EQ(btrieve_call(kBtrvGetEqual), kBtrvRecordLocked);
  EXPECT_EQ(g_calls, 150);
  EXPECT_EQ(g_pauses, 149);
  g_calls = g_pauses = 0;
  g_busy_answers = 2;
  EXPECT_EQ(btrieve_call(kBtrvGetEqual), kBtrvOk);
  EXPECT_EQ(g_calls, 3);
  EXPECT_EQ(g_pauses, 2);
}

TEST_F(BtrieveCallLayer, StatusesMapToTheirConditions) {
  const struct {
    int16_t status;
    uint32_t condition;
  } cases[] = {
      {2, kStatusNotValidFile},   {30, kStatusNotValidFile},   {3, kStatusNotFound},    {12, kStatusNotFound},
      {59, kStatusNotFound},      {4, kStatusMissingKey},      {5, kStatusMissingKey},  {26, kStatusMissingKey},
      {8, kStatusOsError},        {9, kStatusEndOfFile},       {11, kStatusKeyUsage},   {18, kStatusDiskFull},
      {22, kStatusRecordTooLarge}, {28, kStatusRecordTooLarge}, {40, kStatusDirectoryFull}, {84, kStatusBusy},
      {81, kStatusBusy},          {99, kStatusOsError},
  };
  for (const auto& c : cases) {
    g_io_status = 0;
    btrieve_status_flags(c.status);
    EXPECT_EQ(g_io_status, kStatusFailed | c.condition) << c.status;
    // The raw status is kept, so statuses sharing a condition, such as 4, 5 and 26, can still be
    // told apart.
    EXPECT_EQ(g_os_error, c.status);
  }
}

// Status 85 (the file is locked) looks at the file the key buffer names.
TEST_F(BtrieveCallLayer, AFileLockedElsewhereIsBusyOnlyWhenItLooksLikeARecordManagerFile) {
  const std::string dir = make_temp_dir();
  const struct {
    const char* name;
    std::string bytes;
    uint32_t condition;
  } cases[] = {
      {"MARKED", "FC" + std::string(30, '\0'), kStatusBusy},
      {"LOCKBYTES", std::string(12, 'x') + std::string(4, '\xFF') + std::string(16, 'x'), kStatusBusy},
      {"TEXT", "plain text that no record manager wrote\n", kStatusNotValidFile},
      {"SHORT", "FC", kStatusNotValidFile},
      {"MISSING", "", kStatusBusy},
  };
  for (const auto& c : cases) {
    const std::string path = dir + "/" + c.name;
    // A case without bytes creates no file, so the examination meets a path that does not exist.
    if (!c.bytes.empty()) std::ofstream(path, std::ios::binary) << c.bytes;
    // Clearing ends the path with a zero and drops the previous one; otherwise TEXT copied over
    // LOCKBYTES would leave TEXTBYTES.
    std::memset(g_cur_key_buf, 0, sizeof g_cur_key_buf);
    std::memcpy(g_cur_key_buf, path.c_str(), path.size());
    g_io_status = 0;
    btrieve_status_flags(kBtrvFileLocked);
    EXPECT_EQ(g_io_status, kStatusFailed | c.condition) << c.name;
  }
}

// The limits apply to the part after the last slash or backslash, so a 50-character directory
// passes while a nine-character name fails.
TEST_F(BtrieveCallLayer, FileNamesKeepTheEightDotThreeRule) {
  const struct {
    std::string name;
    bool ok;
  } cases[] = {
      {"ABCDEFGH.XYZ", true},  {"B1", true},          {"DIR/ABCDEFGH", true},    {"ABCDEFGHI.X", false},
      {"ABCDEFGHI", false},    {"ABCDEFG.XYZWV", false}, {"DIR\\ABCDEFGHI", false},
      {std::string(50, 'D') + "/" + std::string(8, 'N'), true},
  };
  for (const auto& c : cases) {
    FileDescriptor f{};
    clear_file_descriptor(f);
    std::memcpy(f.name, c.name.data(), c.name.size());
    // The copy above adds no terminator; the length travels separately.
    f.name_length = static_cast<uint8_t>(c.name.size());
    char out[kBtrvKeyBuffer];
    g_io_status = 0;
    EXPECT_EQ(btrieve_build_path(f, out), c.ok) << c.name;
    EXPECT_EQ(g_io_status, c.ok ? 0u : kStatusFailed | kStatusKeyUsage) << c.name;
  }
}

}  // namespace
