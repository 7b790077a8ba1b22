// The page machine of drawn printing, fed through a sink that records what
// would be drawn: commands and their arguments, held bytes, line graphics,
// page ends by line count, form feed, eject and orientation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend/winprt.h"

namespace {

struct Drawn {
  int page;
  double x, y;
  std::string bytes;
  bool graphics, bold;
};

struct Log {
  std::vector<Drawn> drawn;
  std::vector<int> pages_started;  // orientation of each
  int pages_ended = 0;
};

// A page of 80 cells of 6 points by 66 lines of 10 points (landscape:
// 110 by 48).
class RecordingSink : public WinprtSink {
 public:
  explicit RecordingSink(Log* log) : log_(log) {}
  void page_size(int orientation, double* width, double* height) override {
    *width = orientation == 2 ? 660 : 480;
    *height = orientation == 2 ? 480 : 660;
  }
  void measure(double* width, double* height) override {
    *width = 6;
    *height = 10;
  }
  void start_page(int orientation) override { log_->pages_started.push_back(orientation); }
  void end_page() override { ++log_->pages_ended; }
  void draw(double x, double y, const std::string& bytes, const WinprtFont& font) override {
    log_->drawn.push_back({static_cast<int>(log_->pages_started.size()), x, y, bytes, font.graphics, font.bold});
  }

 private:
  Log* log_;
};

struct Machine {
  Log log;
  WinPrinter p;
  Machine() { winprt_begin(p, std::make_unique<RecordingSink>(&log)); }
  void write(const std::string& bytes) {
    winprt_write(p, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  std::string text() const {
    std::string t;
    for (const Drawn& d : log.drawn) t += d.bytes;
    return t;
  }
};

}  // namespace

TEST(WinprtMachine, CommandArgumentsAndPrintedBytes) {
  struct Case {
    std::string input;
    std::string printed;  // the bytes drawn, in order
  } cases[] = {
      {std::string("\x1bP\x00", 3), std::string("\x00", 1)},  // 0 is no page length: printed
      {"\x1bP\x42" "A", "A"},
      {std::string("\x1b" "B\x01" "b\x1b" "B\x00" "n", 8), "bn"},
      {"\x1bZ", "Z"},                                        // not a command: the byte prints
      {"\x1b" "G\x04", "\xC0"},                              // box character 4
      {"\xC4", "\xC0"},                                      // the line-graphics range
      {"\x1bl\x05" "x", "x"},
  };
  for (const Case& c : cases) {
    Machine m;
    m.write(c.input);
    EXPECT_EQ(m.text(), c.printed);
  }
}

TEST(WinprtMachine, HeldBytesDrawWithTheNextAtTheirCell) {
  Machine m;
  m.write("ab\xE9" "A\r\n\xE9\r");
  // The pair lands at the cell of 0xE9, so the line is one run.
  ASSERT_EQ(m.log.drawn.size(), 2u);
  EXPECT_EQ(m.log.drawn[0].bytes, "ab\xE9" "A");
  EXPECT_EQ(m.log.drawn[0].x, 0);
  Machine pair;
  pair.write("\x1bl\x02\r\xE9" "A");
  ASSERT_EQ(pair.log.drawn.size(), 1u);
  EXPECT_EQ(pair.log.drawn[0].x, 12);
  // A carriage return draws a held byte alone.
  EXPECT_EQ(m.log.drawn[1].bytes, "\xE9");
  EXPECT_EQ(m.log.drawn[1].x, 0);
  EXPECT_EQ(m.log.drawn[1].y, 10);
  // Box characters are drawn in the line-graphics face, text is not.
  Machine g;
  g.write("\x1b" "B\x01" "a\xC0");
  ASSERT_EQ(g.log.drawn.size(), 2u);
  EXPECT_FALSE(g.log.drawn[0].graphics);
  EXPECT_TRUE(g.log.drawn[0].bold);
  EXPECT_TRUE(g.log.drawn[1].graphics);
}

TEST(WinprtMachine, PagesEndByLengthFormFeedEjectAndOrientation) {
  Machine m;
  m.write("\x1bP\x03");
  std::string lines;
  for (int i = 0; i < 4; ++i) lines += std::string(1, static_cast<char>('a' + i)) + "\r\n";
  // One write: the page after the third line starts before "d" is drawn.
  m.write(lines);
  ASSERT_EQ(m.log.drawn.size(), 4u);
  EXPECT_EQ(m.log.drawn[2].page, 1);
  EXPECT_EQ(m.log.drawn[3].page, 2);
  EXPECT_EQ(m.log.drawn[3].y, 0);
  EXPECT_EQ(m.log.pages_ended, 1);
  m.write("\f");
  EXPECT_EQ(m.log.pages_ended, 2);
  // ESC E at the top-left does nothing; after text it ejects.
  m.write("\x1b" "E");
  EXPECT_EQ(m.log.pages_ended, 2);
  m.write("x\x1b" "E");
  EXPECT_EQ(m.log.pages_ended, 3);
  // Landscape ends the page; the next one is turned and 110 cells wide.
  m.write("y\x1bO\x01" + std::string(110, 'w'));
  EXPECT_EQ(m.log.pages_ended, 4);
  EXPECT_EQ(m.log.pages_started.back(), 2);
  EXPECT_EQ(m.log.drawn.back().bytes, std::string(110, 'w'));
  EXPECT_EQ(m.log.drawn.back().y, 0);
  // The 80th character of a portrait line wraps to the next line.
  Machine w;
  w.write(std::string(81, 'c'));
  EXPECT_EQ(w.log.drawn.back().x, 0);
  EXPECT_EQ(w.log.drawn.back().y, 10);
}
