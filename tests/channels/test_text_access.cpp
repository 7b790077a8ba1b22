// TEXT channels: lines ended by CR, LF or a pair of them come back with
// separator bytes in place of the end; blocks; writes and appends.
#include <gtest/gtest.h>

#include <string>

#include "channels/io_status.h"
#include "tests/channels/native_access_fixture.h"

namespace {

// The cast is there because 0x8A lies above the range of a signed char.
constexpr char kSep = static_cast<char>(0x8A);

// Reads lines until the first failure; the lines and that status.
std::vector<std::string> read_lines(TestChannel& c, uint32_t* last_status, uint32_t op = kOpRead) {
  std::vector<std::string> out;
  std::string rec;
  uint32_t status;
  // The guard ends the loop if reads never fail: at most 999 lines are kept, and the status then
  // stays 0, so a caller expecting end of file fails instead of hanging.
  int guard = 0;
  while ((status = c.read_record(&rec, nullptr, kStmtRead, op)) == 0 && ++guard < 1000) out.push_back(rec);
  *last_status = status;
  return out;
}

// Makes a string of the literal, since a bare "AB" + kSep would be pointer arithmetic, not
// joining.
std::string s(const char* a) { return std::string(a); }

}  // namespace

TEST(TextAccess, LineEndsBecomeSeparators) {
  const std::string dir = make_temp_dir();
  // Each end byte becomes one separator, so a CR LF pair gives two and the record keeps its
  // length.
  const std::string sep(1, kSep), two(2, kSep);
  struct Case {
    const char* what;
    std::string bytes;
    uint16_t siz;
    uint8_t mode;
    std::vector<std::string> lines;
  };
  // With SIZ=10 the 25 bytes come back as 10, 10 and 5, a separator behind each piece though only
  // the last one had a line end.
  const std::string long_line(25, 'x');
  // An unended last line depends on the mode: with 0, "CD" is dropped and the read reports end of
  // file; with 'B' it comes back with a separator added.
  const Case cases[] = {
      {"LF", "AB\nCD\nEF\n", 0, 0, {"AB" + sep, "CD" + sep, "EF" + sep}},
      {"CR LF and LF CR pairs", "AB\r\nCD\n\rEF\r", 0, 0, {"AB" + two, "CD" + two, "EF" + sep}},
      {"last line without an end, 512-byte mode", "AB\nCD", 0, 0, {"AB" + sep}},
      {"last line without an end, byte mode", "AB\nCD", 0, 'B', {"AB" + sep, "CD" + sep}},
      {"SIZ=10", long_line + "\n", 10, 0,
       {std::string(10, 'x') + sep, std::string(10, 'x') + sep, std::string(5, 'x') + sep}},
      {"empty file", "", 0, 0, {}},
      {"CR ending one 512-byte piece, LF starting the next", std::string(511, 'a') + "\r\nB\n", 0, 0,
       {std::string(511, 'a') + two, "B" + sep}},
      {"the channel's separator ends a line too", s("AB") + kSep + "CD\n", 0, 0, {"AB" + sep, "CD" + sep}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir + "/T";
    put_file(path, text(c.bytes));
    TestChannel ch(path);
    ASSERT_EQ(ch.open_text(c.siz, c.mode), 0u);
    uint32_t status = 0;
    EXPECT_EQ(read_lines(ch, &status), c.lines);
    EXPECT_EQ(status, kStatusFailEndOfFile);
    ch.close_file();
  }
}

TEST(TextAccess, WrittenLinesReadBackAndBlocks) {
  const std::string dir = make_temp_dir();
  TestChannel w(dir + "/OUT");
  ASSERT_EQ(w.create(kTypeText, 0, 0, 0), 0u);
  ASSERT_EQ(w.open_text(), 0u);
  EXPECT_EQ(w.write_record("first\r\n"), 0u);
  EXPECT_EQ(w.write_record("second\r\n"), 0u);
  g_opt_append = 1;
  EXPECT_EQ(w.write_record("third\r\n"), 0u);
  // The appended line follows the two plain writes: 7 + 8 + 7 = 22 bytes.
  EXPECT_EQ(w.block.position, 22u);
  ASSERT_EQ(w.close_file(), 0u);
  EXPECT_EQ(file_bytes(w.path), text("first\r\nsecond\r\nthird\r\n"));

  TestChannel r(w.path);
  ASSERT_EQ(r.open_text(), 0u);
  uint32_t status = 0;
  const std::string two(2, kSep);
  EXPECT_EQ(read_lines(r, &status), (std::vector<std::string>{"first" + two, "second" + two, "third" + two}));
  EXPECT_EQ(status, kStatusFailEndOfFile);
  r.close_file();

  // READ RECORD takes blocks of SIZ= bytes, line ends included.
  ASSERT_EQ(r.open_text(10), 0u);
  // The 22 bytes split as 10, 10 and 2: the short last block still succeeds, and only the read
  // after it reports end of file.
  EXPECT_EQ(read_lines(r, &status, kOpReadRecord),
            (std::vector<std::string>{"first\r\nsec", "ond\r\nthird", "\r\n"}));
  EXPECT_EQ(status, kStatusFailEndOfFile);
  r.close_file();

  // A whole-file read into the transfer area reports a short file.
  ASSERT_EQ(r.open_text(), 0u);
  std::vector<uint8_t> area(100);
  g_transfer_area = area.data();
  g_transfer_size = 100;
  EXPECT_EQ(r.send(kOpTransferRead), kStatusFailEndOfFile);
  // The size goes in as the room in the area, 100, and comes back as the bytes read.
  EXPECT_EQ(g_transfer_size, 22u);
  // The area is local to this test, so the global pointer must not outlive it.
  g_transfer_area = nullptr;
  g_transfer_size = 0;
  EXPECT_EQ(r.send(17), kStatusFailOs);
}
