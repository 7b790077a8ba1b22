/*
 * Feeds raw terminal bytes to a key decoder and checks what a terminal window makes of the
 * resulting messages. Bytes given to type() become HostMessages, which deliver() sends to a window
 * whose procedure is recording_proc; ring() then reads back the characters that arrived. Time is
 * the fixture's own counter, so a held Escape or unfinished sequence comes out only once wait()
 * moves that counter and flushes the decoder. The tests cover single keys, split and timed-out
 * sequences, notices, the mouse and random input.
 */
#include "platform/host_keys.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/frontend/test_termwin_fixture.h"

using namespace std::string_literals;

namespace {

// Global because the window procedure is a plain function that cannot see the fixture; SetUp
// empties it for each test.
std::vector<uint32_t> g_notices;

// The two notices stop here and are answered with 1, while every other message takes the normal
// terminal path.
intptr_t recording_proc(HostWindow w, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  if (message == kMsgEscapeNotice || message == kMsgQuitNotice) {
    g_notices.push_back(message);
    return 1;
  }
  return termwin_wnd_proc(w, message, wparam, lparam);
}

class HostKeysTest : public TermwinTest {
 protected:
  HostKeyDecoder decoder;
  uint64_t now = 1000;

  void SetUp() override {
    TermwinTest::SetUp();
    // The window procedure of the frame's child: notices are recorded.
    termwin_destroy(window);
    host_window_destroy(window);
    window = host_window_create(recording_proc);
    ASSERT_EQ(termwin_create(TermWindowCreate{window, 80, 25}), 1);
    // Looked up again because the window was replaced; the tests read flags, modifiers and
    // selection through it.
    tw = termwin_from_hwnd(window);
    g_notices.clear();
  }

  void deliver(const std::vector<HostMessage>& messages) {
    for (const HostMessage& m : messages) host_send_message(window, m.message, m.wparam, m.lparam);
  }

  // Does not advance the clock, so consecutive calls arrive at the same instant. Incomplete input
  // stays in the decoder for the next call.
  void type(const std::string& bytes) {
    std::vector<HostMessage> out;
    host_keys_feed(decoder, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), now, out);
    deliver(out);
  }

  // The clock must move before the flush, which compares it with the time the held bytes arrived.
  void wait(uint64_t ms) {
    now += ms;
    std::vector<HostMessage> out;
    host_keys_flush(decoder, now, out);
    deliver(out);
  }

  // Drains the ring, so a second call returns only what was typed since the first.
  std::string ring() {
    std::string s;
    uint8_t b;
    while (termwin_read_input(window, &b) == 1) s += static_cast<char>(b);
    return s;
  }
};

struct KeyCase {
  const char* name;
  std::string bytes;
  std::string ring;
};

// Unshifted F1 to F12 give 0x81 and A to L, shifted ones M to X: shift_f5 is A+12+4, or Q. The
// literals are split after \x81 because a hex escape would swallow a following A to F as more
// digits.
const std::vector<KeyCase>& key_cases() {
  static const std::vector<KeyCase> cases = {
      {"up", "\x1b[A", "\x99"},
      {"down", "\x1b[B", "\x9A"},
      {"right", "\x1b[C", "\x9C"},
      {"left", "\x1b[D", "\x9B"},
      {"up_application_mode", "\x1bOA", "\x99"},
      {"home_xterm", "\x1b[H", "\x9F"},
      {"home_tmux", "\x1b[1~", "\x9F"},
      {"home_rxvt", "\x1b[7~", "\x9F"},
      {"home_application", "\x1bOH", "\x9F"},
      {"end_xterm", "\x1b[F", "\x82"},
      {"end_tmux", "\x1b[4~", "\x82"},
      {"page_up", "\x1b[5~", "\x96"},
      {"page_down", "\x1b[6~", "\x97"},
      {"insert", "\x1b[2~", "\x9D"},
      {"delete", "\x1b[3~", "\x9E"},
      {"shift_insert", "\x1b[2;2~", "\n"},
      {"shift_delete", "\x1b[3;2~", "\x04"},
      {"f1", "\x1bOP", "\x81" "A"},
      {"f4", "\x1bOS", "\x81" "D"},
      {"f1_rxvt", "\x1b[11~", "\x81" "A"},
      {"f1_console", "\x1b[[A", "\x81" "A"},
      {"f5_console", "\x1b[[E", "\x81" "E"},
      {"f5", "\x1b[15~", "\x81" "E"},
      {"f6", "\x1b[17~", "\x81" "F"},
      {"f9", "\x1b[20~", "\x81" "I"},
      {"f10_is_the_system_key", "\x1b[21~", "\x81" "J"},
      {"f11", "\x1b[23~", "\x81" "K"},
      {"f12", "\x1b[24~", "\x81" "L"},
      {"shift_f1", "\x1b[1;2P", "\x81" "M"},
      {"shift_f1_old_xterm", "\x1bO2P", "\x81" "M"},
      {"shift_f5", "\x1b[15;2~", "\x81" "Q"},
      {"shift_f10", "\x1b[21;2~", "\x81" "V"},
      {"shift_f12", "\x1b[24;2~", "\x81" "X"},
      {"ctrl_up_nothing", "\x1b[1;5A", ""},
      {"alt_up_nothing", "\x1b[1;3A", ""},
      {"shift_page_up_nothing", "\x1b[5;2~", ""},
      {"ctrl_f1_nothing", "\x1b[1;5P", ""},
      {"shift_tab", "\x1b[Z", "\x98"},
      {"tab", "\t", "\t"},
      {"enter", "\r", "\r"},
      {"backspace_del", "\x7f", "\b"},
      {"backspace_bs", "\b", "\b"},
      {"ctrl_c_is_a_key", "\x03", "\x03"},
      {"ctrl_a", "\x01", "\x01"},
      {"text", "aZ9 ~", "aZ9 ~"},
      {"utf8_latin", "\xC3\xA4\xC3\x9F", "\xE4\xDF"},
      {"utf8_euro", "\xE2\x82\xAC", "\x80"},
      {"utf8_unmappable_is_a_question_mark", "\xE2\x94\x80" "x", "?x"},
      {"latin1_byte_alone", "\xE4" "a", "\xE4" "a"},
      {"alt_letter_nothing", "\x1bx", ""},
      {"unknown_csi_dropped", "\x1b[99xA", "A"},
      {"focus_report_dropped", "\x1b[I\x1b[O", ""},
      {"mouse_wheel_nothing", "\x1b[<64;3;3M", ""},
      {"keys_in_a_row", "\x1b[A\x1b[Bq", "\x99\x9Aq"},
  };
  return cases;
}

}  // namespace

class HostKeysCases : public HostKeysTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(HostKeysCases, ArriveInTheRing) {
  type(GetParam().bytes);
  // Outlasts the escape delay, so a case expecting nothing cannot pass merely because the decoder
  // still holds its bytes.
  wait(100);
  EXPECT_EQ(ring(), GetParam().ring);
  EXPECT_EQ(tw->modifiers, 0);  // every modifier pressed was released
}

// The case name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Keys, HostKeysCases, ::testing::ValuesIn(key_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostKeysTest, LoneEscapeAfterTheDelay) {
  type("\x1b");
  EXPECT_EQ(ring(), "");
  EXPECT_EQ(host_keys_wait_ms(decoder, now), 50);
  wait(10);
  EXPECT_EQ(ring(), "");  // too early: it may start a sequence
  // 70 ms have now passed since the Escape, more than the 50 ms delay.
  wait(60);
  EXPECT_EQ(ring(), "\x1b");
  ASSERT_EQ(g_notices.size(), 1u);
  EXPECT_EQ(g_notices[0], kMsgEscapeNotice);
  EXPECT_EQ(host_keys_wait_ms(decoder, now), -1);
  type("A");
  EXPECT_EQ(ring(), "A");
}

TEST_F(HostKeysTest, SequenceSplitAcrossReads) {
  // The 5 ms gaps stay below the escape delay, so the four pieces join into one F12 sequence.
  type("\x1b");
  now += 5;
  type("[");
  now += 5;
  type("2");
  type("4~");
  EXPECT_EQ(ring(), "\x81" "L");
  type("\xC3");
  type("\xA9");
  EXPECT_EQ(ring(), "\xE9");
}

TEST_F(HostKeysTest, EscapeThenSequenceStartTimesOut) {
  // A sequence start that is never completed is typed as its plain characters, not dropped.
  type("\x1b[");
  wait(100);
  EXPECT_EQ(ring(), "\x1b[");
}

TEST_F(HostKeysTest, TwoEscapesAreTwoKeys) {
  type("\x1b\x1b");
  wait(100);
  EXPECT_EQ(ring(), "\x1b\x1b");
}

TEST_F(HostKeysTest, CtrlCWithTheQuitCharacterNotifies) {
  g_termwin_links.quit_char = [] { return 3; };
  type("\x03");
  ASSERT_EQ(g_notices.size(), 1u);
  EXPECT_EQ(g_notices[0], kMsgQuitNotice);
  EXPECT_TRUE(tw->flags & kTwEscapePosted);
  // The key press is the whole of the quit key: its character is not typed.
  EXPECT_EQ(ring(), "");
  EXPECT_FALSE(tw->flags & kTwEscapePosted);  // reading clears it
}

TEST_F(HostKeysTest, ModelInterruptCharacter) {
  g_termwin_links.escape_char = [] { return 0x05; };
  // Only 0x05 raises the notice now; Escape is an ordinary key. Unlike the quit character, the
  // interrupt character still reaches the ring.
  type("\x05\x1b");
  wait(100);
  EXPECT_EQ(g_notices, std::vector<uint32_t>{kMsgEscapeNotice});
  EXPECT_EQ(ring(), "\x05\x1b");
}

TEST_F(HostKeysTest, MouseDragSelectsAndCtrlCCopies) {
  g_mouse_controlc = 1;
  feed("Hello world");
  // Mouse reports carry button, column and row counted from 1, with 32 added for motion and a
  // final m for release. Columns 3 and 6 become 2 and 5, and the end is exclusive, so cells 2 to 4
  // hold "llo".
  type("\x1b[<0;3;1M\x1b[<32;6;1M\x1b[<0;6;1m");
  EXPECT_EQ(tw->selection_start.column, 2);
  EXPECT_EQ(tw->selection_end.column, 5);
  EXPECT_EQ(tw->selection_count, 3);
  EXPECT_TRUE(cell(0, 2).attribute & kAttrSelected);
  EXPECT_FALSE(cell(0, 5).attribute & kAttrSelected);
  type("\x03");
  EXPECT_EQ(ring(), "");  // the character of the handled Ctrl+C is dropped
  EXPECT_EQ(clipboard_get_text(), (std::vector<uint8_t>{'l', 'l', 'o'}));
  EXPECT_EQ(tw->selection_count, 0);
  EXPECT_FALSE(cell(0, 2).attribute & kAttrSelected);
}

TEST_F(HostKeysTest, SecondQuickPressIsADoubleClick) {
  std::vector<HostMessage> out;
  std::string press = "\x1b[<0;3;1M\x1b[<0;3;1m";
  host_keys_feed(decoder, reinterpret_cast<const uint8_t*>(press.data()), press.size(), now, out);
  host_keys_feed(decoder, reinterpret_cast<const uint8_t*>(press.data()), press.size(), now + 100, out);
  // This press comes 1900 ms after the second one, too late to count as a double click.
  host_keys_feed(decoder, reinterpret_cast<const uint8_t*>(press.data()), press.size(), now + 2000, out);
  std::vector<uint32_t> kinds;
  for (const HostMessage& m : out) kinds.push_back(m.message);
  EXPECT_EQ(kinds, (std::vector<uint32_t>{kMsgLButtonDown, kMsgLButtonUp, kMsgLButtonDblClk,
                                          kMsgLButtonUp, kMsgLButtonDown, kMsgLButtonUp}));
  EXPECT_EQ(host_position_x(out[0].lparam), 2 * g_cell_width);
}

TEST_F(HostKeysTest, RandomBytesNeverBreakTheDecoder) {
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> byte(0, 255), chunk(1, 24), pick(0, 9);
  // Nine picks in ten append a sequence fragment and the tenth a random byte, so the input often
  // gets deep into the decoder's states.
  const std::string pieces[] = {"\x1b", "\x1b[", "\x1b[<", ";", "~", "1", "\x1bO", "M", "\xC3"};
  for (int round = 0; round < 4000; ++round) {
    std::string bytes;
    int n = chunk(rng);
    for (int i = 0; i < n; ++i) {
      int k = pick(rng);
      if (k < 9) bytes += pieces[k];
      else bytes += static_cast<char>(byte(rng));
    }
    type(bytes);
    // Flushing only every seventh round lets unfinished input carry over into later rounds.
    if (round % 7 == 0) wait(100);
    ring();  // keep the ring from filling
    ASSERT_LE(decoder.pending.size(), 200u);
  }
  wait(100);
  EXPECT_TRUE(decoder.pending.empty());
}
