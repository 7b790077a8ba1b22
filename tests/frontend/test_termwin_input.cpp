/*
 * Drives the terminal window with keyboard, mouse and clipboard events and checks the bytes that
 * arrive in its input ring, the selection marks on the cells and the clipboard text. Events go
 * straight into the window procedure, while screen text and the copy command go in through feed.
 * Reading the ring empties it, so successive checks in a test see just what was queued since the
 * last one. Model keys come from a table that must be installed before a key or click that needs
 * it, and the click tests build on that with their own settings.
 */
#include <string>
#include <vector>

#include "engine/big_endian.h"
#include "tests/frontend/test_termwin_fixture.h"

using namespace std::string_literals;

namespace {

// A model key table: {length, big-endian code, bytes} entries behind the byte count.
std::vector<uint8_t> g_key_table;
void set_key_table(const std::vector<std::pair<int16_t, std::string>>& keys) {
  std::vector<uint8_t> entries;
  for (const auto& [code, bytes] : keys) {
    // The length counts itself and the two code bytes: "<f12>" has five characters, so its entry
    // starts with 8. The sum has to fit one byte, which limits the text to 252 characters.
    entries.push_back(static_cast<uint8_t>(bytes.size() + 3));
    entries.push_back(static_cast<uint8_t>(static_cast<uint16_t>(code) >> 8));
    entries.push_back(static_cast<uint8_t>(code));
    entries.insert(entries.end(), bytes.begin(), bytes.end());
  }
  // Two bytes are kept free for the total, which counts the entries but not itself. A negative
  // code is stored in two's complement, so -20 becomes FF EC.
  g_key_table.assign(2, 0);
  put_be16(g_key_table.data(), static_cast<uint16_t>(entries.size()));
  g_key_table.insert(g_key_table.end(), entries.begin(), entries.end());
  // The function takes the address anew on each call, so a later table may move the vector's
  // storage. The vector is a global because a plain function pointer cannot carry captures.
  g_termwin_links.task_key_table = [] { return static_cast<const uint8_t*>(g_key_table.data()); };
}

}  // namespace

class TermwinInput : public TermwinTest {
 protected:
  // Takes out everything queued so far and leaves the ring empty.
  std::string ring() {
    std::string s;
    uint8_t b;
    while (termwin_read_input(window, &b) == 1) s += static_cast<char>(b);
    return s;
  }
  intptr_t send(uint32_t message, uintptr_t wparam, intptr_t lparam = 0) {
    return termwin_wnd_proc(window, message, wparam, lparam);
  }
  void key(uint32_t vk, intptr_t lparam = 0) {
    send(kMsgKeyDown, vk, lparam);
    send(kMsgKeyUp, vk, lparam);
  }
  void with(uint32_t modifier, uint32_t vk) {
    send(kMsgKeyDown, modifier);
    key(vk);
    send(kMsgKeyUp, modifier);
  }
  // One pixel inside the cell's top left corner, so the position cannot be mistaken for the
  // neighbouring cell's edge.
  static intptr_t at_cell(int column, int row) {
    return host_pack_position(column * g_cell_width + 1, row * g_cell_height + 1);
  }
  // The cell of the release is the end of the selection. A stream selection stops before it, a
  // block selection includes it.
  void drag(int c0, int r0, int c1, int r1) {
    send(kMsgLButtonDown, 1, at_cell(c0, r0));
    send(kMsgMouseMove, 1, at_cell(c1, r1));
    send(kMsgLButtonUp, 0, at_cell(c1, r1));
  }
};

// An empty string means that the key queues nothing. Function keys send 0x81 and a letter counted
// from A: F12 is A + 11 = L, and Shift adds another twelve, so Shift+F1 is M. The key 'A' queues
// nothing on its key-down, since text arrives through the character message.
TEST_F(TermwinInput, KeysOfTheKeyboard) {
  struct {
    uint32_t modifier;  // 0: none
    uint32_t vk;
    std::string bytes;
  } cases[] = {
      {0, kVkPageUp, "\x96"},       {0, kVkPageDown, "\x97"},   {0, kVkEnd, "\x82"},
      {0, kVkHome, "\x9F"},         {0, kVkLeft, "\x9B"},       {0, kVkUp, "\x99"},
      {0, kVkRight, "\x9C"},        {0, kVkDown, "\x9A"},       {0, kVkInsert, "\x9D"},
      {0, kVkDelete, "\x9E"},       {kVkShift, kVkInsert, "\n"}, {kVkShift, kVkDelete, "\x04"},
      {0, kVkF1, "\x81" "A"},       {0, kVkF12, "\x81" "L"},    {kVkShift, kVkF1, "\x81" "M"},
      {kVkShift, kVkF12, "\x81" "X"}, {kVkShift, kVkLeft, ""},  {kVkControl, kVkF1, ""},
      {kVkAlt, kVkF1, ""},          {0, 'A', ""},
  };
  for (const auto& c : cases) {
    if (c.modifier != 0)
      with(c.modifier, c.vk);
    else
      key(c.vk);
    EXPECT_EQ(ring(), c.bytes) << "key " << c.vk << " with " << c.modifier;
    EXPECT_EQ(tw->modifiers, 0);
  }
}

// F10 arrives as a system key yet must give the same bytes as its row of function keys: J is A + 9
// and, with Shift, V is A + 21. The result 1 marks the message as handled; other system keys
// return 0.
TEST_F(TermwinInput, SystemKeyF10) {
  EXPECT_EQ(send(kMsgSysKeyDown, kVkF10), 1);
  send(kMsgKeyDown, kVkShift);
  EXPECT_EQ(send(kMsgSysKeyDown, kVkF10), 1);
  EXPECT_EQ(send(kMsgSysKeyDown, kVkF1), 0);
  EXPECT_EQ(send(kMsgSysChar, 'x'), 0);
  EXPECT_EQ(ring(), "\x81" "J" "\x81" "V");
}

TEST_F(TermwinInput, ModifiersHoldOneBit) {
  send(kMsgKeyDown, kVkShift);
  send(kMsgKeyDown, kVkControl);  // not recorded while Shift is held
  EXPECT_EQ(tw->modifiers, 0x01);
  send(kMsgKeyUp, kVkShift);
  send(kMsgKeyDown, kVkControl);
  send(kMsgKeyDown, kVkAlt, kKeyExtended);  // AltGr
  // Control is still down here, but AltGr takes its place instead of being ignored as Control was
  // under Shift. Releasing AltGr then leaves no modifier, even without a key-up for Control.
  EXPECT_EQ(tw->modifiers, 0x04);
  EXPECT_TRUE(tw->flags & kTwAltExtended);
  send(kMsgKeyUp, kVkAlt, kKeyExtended);
  EXPECT_EQ(tw->modifiers, 0);
  EXPECT_FALSE(tw->flags & kTwAltExtended);
  send(kMsgKeyDown, kVkShift);
  termwin_clear_modifiers(window);
  EXPECT_EQ(tw->modifiers, 0);
}

TEST_F(TermwinInput, CharactersAndShiftTab) {
  send(kMsgChar, 'a');
  send(kMsgKeyDown, kVkShift);
  send(kMsgChar, '\t');
  send(kMsgKeyUp, kVkShift);
  send(kMsgChar, '\t');
  EXPECT_EQ(ring(), "a\x98\t");
}

// A full ring keeps its contents and drops the new character with one beep. Reading one byte frees
// one slot, which the next character takes, so the count is back at 65536 with z as the last byte.
TEST_F(TermwinInput, FullRingBeepsAndDrops) {
  for (uint32_t i = 0; i < kInputRingSize; ++i) send(kMsgChar, 'x');
  EXPECT_EQ(termwin_input_count(window), 65536);
  EXPECT_EQ(g_host_beep_count, 0u);
  send(kMsgChar, 'y');
  EXPECT_EQ(termwin_input_count(window), 65536);
  EXPECT_EQ(g_host_beep_count, 1u);
  uint8_t b = 0;
  ASSERT_EQ(termwin_read_input(window, &b), 1);
  send(kMsgChar, 'z');  // the ring wraps
  std::string all = ring();
  ASSERT_EQ(all.size(), 65536u);
  EXPECT_EQ(all.back(), 'z');
  EXPECT_EQ(termwin_read_input(window, &b), 0);
}

// A box's answer is taken back from the end of the ring: what was queued
// before it stays, in order, also when the ring has wrapped between them.
TEST_F(TermwinInput, TakingBackTheNewestKeepsWhatCameBefore) {
  uint8_t b = 0;
  // Filling and draining 65532 bytes moves the ring's position to four slots before its end. RUN
  // takes three of them, 0x81 the fourth, and the M of Shift+F1 lands in the first slot, so
  // dropping two bytes has to step back over the wrap.
  for (uint32_t i = 0; i < kInputRingSize - 4; ++i) send(kMsgChar, 'x');
  while (termwin_read_input(window, &b) == 1) {
  }
  for (const char c : std::string("RUN")) send(kMsgChar, static_cast<uint8_t>(c));
  with(kVkShift, kVkF1);  // two bytes, across the ring's end
  ASSERT_EQ(termwin_input_count(window), 5);
  termwin_drop_newest_input(window, 2);
  EXPECT_EQ(termwin_input_count(window), 3);
  send(kMsgChar, '\r');
  EXPECT_EQ(ring(), "RUN\r");
  send(kMsgChar, 'a');
  // One byte is queued and five are asked for. The count must stop at 0, and the next character
  // must still arrive correctly.
  termwin_drop_newest_input(window, 5);  // no more than there is
  EXPECT_EQ(termwin_input_count(window), 0);
  send(kMsgChar, 'b');
  EXPECT_EQ(ring(), "b");
}

// With this set chosen, 0xC4 is converted to the byte of '[', while a '[' that is typed passes
// unchanged, so both arrive as the same byte.
TEST_F(TermwinInput, NationalSetOnInput) {
  feed("\x1b" "8\x04");
  send(kMsgChar, 0xC4);
  send(kMsgChar, '[');
  EXPECT_EQ(ring(), "[[");
}

// The line feed is skipped only directly behind a carriage return; the one after B stands alone
// and is kept. The zero byte ends the text and is not queued.
TEST_F(TermwinInput, PasteSkipsTheLineFeedAfterACarriageReturn) {
  ASSERT_TRUE(clipboard_open(window));
  clipboard_set_text({'A', '\r', '\n', 'B', '\n', 0});
  clipboard_close();
  EXPECT_EQ(termwin_paste(window), 1);
  EXPECT_EQ(ring(), "A\rB\n");
}

// One slot is free, so the first character fits and the paste ends there. Unlike a typed
// character, the rest is dropped without a beep.
TEST_F(TermwinInput, PasteStopsWhenTheRingIsFull) {
  for (uint32_t i = 0; i < kInputRingSize - 1; ++i) termwin_wnd_proc(window, kMsgChar, 'x', 0);
  ASSERT_TRUE(clipboard_open(window));
  clipboard_set_text({'1', '2', '3', 0});
  clipboard_close();
  termwin_paste(window);
  EXPECT_EQ(termwin_input_count(window), 65536);
  EXPECT_EQ(g_host_beep_count, 0u);
}

TEST_F(TermwinInput, QuitKeyNotifiesTheWindow) {
  static int notices = 0;
  // The counter is static so that the window procedure, which may not capture, can reach it; it is
  // set back here in case the test is repeated in the same process.
  notices = 0;
  termwin_destroy(window);
  host_window_destroy(window);
  // The fixture's window is replaced by one whose procedure counts the notice before passing it
  // on. Both window and tw must be renewed, as TearDown destroys whatever window holds and the old
  // pointer belongs to the destroyed window.
  window = host_window_create([](HostWindow w, uint32_t m, uintptr_t wp, intptr_t lp) -> intptr_t {
    if (m == kMsgQuitNotice) ++notices;
    return termwin_wnd_proc(w, m, wp, lp);
  });
  ASSERT_EQ(termwin_create(TermWindowCreate{window, 80, 25}), 1);
  tw = termwin_from_hwnd(window);
  g_termwin_links.quit_char = [] { return 0x11; };  // Ctrl+Q
  with(kVkControl, 'Q');
  EXPECT_EQ(notices, 1);
  EXPECT_TRUE(tw->flags & kTwEscapePosted);
}

TEST_F(TermwinInput, CtrlVPastesAndDropsItsCharacter) {
  g_mouse_controlv = 1;
  ASSERT_TRUE(clipboard_open(window));
  clipboard_set_text({'h', 'i', 0});
  clipboard_close();
  send(kMsgKeyDown, kVkControl);
  // The key-down does the paste, but the keyboard still delivers character 22 for it. The pending
  // flag makes the window swallow that character, so the ring holds the pasted text alone.
  EXPECT_EQ(send(kMsgKeyDown, 'V'), 1);
  EXPECT_TRUE(tw->flags & kTwCharPending);
  send(kMsgChar, 22);
  send(kMsgKeyUp, 'V');
  send(kMsgKeyUp, kVkControl);
  EXPECT_EQ(ring(), "hi");
  // Without the setting the key is a plain character.
  g_mouse_controlv = 0;
  send(kMsgKeyDown, kVkControl);
  EXPECT_EQ(send(kMsgKeyDown, 'V'), 0);
  send(kMsgChar, 22);
  EXPECT_EQ(ring(), "\x16");
}

TEST_F(TermwinInput, OutputWaitsForTheCharacterOfAHandledKey) {
  tw->flags |= kTwCharPending;
  host_post_message(window, kMsgChar, 3, 0);
  // Before writing, the emulator handles messages until the pending character has come and been
  // dropped; then the one byte is written and counted.
  EXPECT_EQ(feed("X"), 1);
  EXPECT_FALSE(tw->flags & kTwCharPending);
  EXPECT_EQ(row(0), "X");
  EXPECT_EQ(ring(), "");  // the pending Ctrl+C character was dropped
  // With nothing to wait on the message loop has ended.
  tw->flags |= kTwCharPending;
  // No message is queued this time, so the wait cannot end normally and the write returns -2 in
  // place of a byte count.
  EXPECT_EQ(feed("Y"), -2);
}

TEST_F(TermwinInput, ModelKeys) {
  set_key_table({{-1, "\x1b[C"}, {12, "\x1b" "F12"}, {-20, "\x1b" "M"}, {12, "second"}});
  // termwin_queue_key takes no window, so the target has to be made current first.
  TermWindowCurrentScope current(tw);
  // Code 12 is in the table twice and the first entry wins. An unknown code returns 0 and queues
  // nothing.
  EXPECT_EQ(termwin_queue_key(12), 1);
  EXPECT_EQ(termwin_queue_key(5), 0);
  EXPECT_EQ(ring(), "\x1b" "F12");
  // Index 2 is the length byte of the first entry, just behind the two-byte total. A length of 2
  // is below the minimum of 3, so the search must stop before it reaches code 12.
  g_key_table[2] = 2;  // a broken entry length ends the search safely
  EXPECT_EQ(termwin_queue_key(12), 0);
}

TEST_F(TermwinInput, DragSelectsAStreamAndCopiesIt) {
  feed("abcdefgh" + "\x1b" "1\x01"s + '\0' + "ijkl");
  drag(6, 0, 2, 1);
  EXPECT_EQ(tw->selection_count, 76);  // (2 - 6) + 80 x 1
  EXPECT_TRUE(cell(0, 6).attribute & kAttrSelected);
  EXPECT_TRUE(cell(1, 1).attribute & kAttrSelected);
  EXPECT_FALSE(cell(1, 2).attribute & kAttrSelected);
  EXPECT_EQ(termwin_has_selection(window), 1);
  feed("\x1b" "C");
  std::vector<uint8_t> text = clipboard_get_text();
  // Row 0 gives its 74 cells from column 6 to 79, blanks included, and row 1 gives two, which
  // makes the 76 counted above. The line break is added on copying and is not part of that count.
  std::string expect = "gh" + std::string(72, ' ') + "\r\nij";
  EXPECT_EQ(std::string(text.begin(), text.end()), expect);
  EXPECT_EQ(tw->selection_count, 0);
  EXPECT_FALSE(cell(0, 6).attribute & kAttrSelected);
}

TEST_F(TermwinInput, CtrlCCopiesThreeCellsAndAZeroByte) {
  g_mouse_controlc = 1;
  feed("one two");
  // The end cell is exclusive, so columns 4, 5 and 6 are taken: "two".
  drag(4, 0, 7, 0);
  ASSERT_EQ(tw->selection_count, 3);
  send(kMsgKeyDown, kVkControl);
  EXPECT_EQ(send(kMsgKeyDown, 'C'), 1);
  send(kMsgChar, 3);
  EXPECT_EQ(ring(), "");
  // The block on the clipboard: the three characters and the zero byte.
  EXPECT_EQ(clipboard_get_text(), (std::vector<uint8_t>{'t', 'w', 'o'}));
}

// On one row, a stream that ends before its start has a negative length; it counts as empty and
// must leave no highlighted cells.
TEST_F(TermwinInput, DragEndingLeftOfItsStartLeavesNoSelection) {
  feed("abcdef");
  drag(4, 0, 1, 0);
  EXPECT_EQ(tw->selection_count, 0);
  for (int c = 0; c < 6; ++c) EXPECT_FALSE(cell(0, c).attribute & kAttrSelected) << c;
  // Back over the start: the highlight follows.
  send(kMsgLButtonDown, 1, at_cell(1, 0));
  send(kMsgMouseMove, 1, at_cell(5, 0));
  // Moving back from column 5 to 3 has to unmark 3 and 4 while 1 and 2 stay selected. Going on
  // past the start then clears those too.
  send(kMsgMouseMove, 1, at_cell(3, 0));
  EXPECT_TRUE(cell(0, 2).attribute & kAttrSelected);
  EXPECT_FALSE(cell(0, 3).attribute & kAttrSelected);
  EXPECT_FALSE(cell(0, 4).attribute & kAttrSelected);
  send(kMsgMouseMove, 1, at_cell(0, 0));
  EXPECT_FALSE(cell(0, 1).attribute & kAttrSelected);
  send(kMsgLButtonUp, 0, at_cell(0, 0));
  EXPECT_EQ(tw->selection_count, 0);
}

TEST_F(TermwinInput, DragIsClippedToTheScreen) {
  send(kMsgLButtonDown, 1, at_cell(70, 20));
  send(kMsgMouseMove, 1, host_pack_position(5000, 5000));
  send(kMsgLButtonUp, 0, host_pack_position(5000, 5000));
  EXPECT_EQ(tw->selection_end.column, 79);
  EXPECT_EQ(tw->selection_end.row, 24);
  // The far position is pulled back to the last cell (79, 24), giving 79 - 70 = 9 on the row plus
  // four rows of 80, so 329 in total.
  EXPECT_EQ(tw->selection_count, 9 + 80 * 4);
  // A press outside the cells is not taken.
  EXPECT_EQ(send(kMsgLButtonDown, 1, at_cell(100, 3)), 0);
}

TEST_F(TermwinInput, BlockSelectionCopiesTheRectangle) {
  g_block_selection = 1;
  feed("abcd\r\nefgh\r\nijkl");
  drag(1, 0, 2, 2);
  // The count is the product of the two distances, not the number of cells: both edges belong to
  // the rectangle, so three rows of two characters are copied.
  EXPECT_EQ(tw->selection_count, 2);  // (2 - 1) x (2 - 0)
  EXPECT_TRUE(cell(1, 2).attribute & kAttrSelected);
  EXPECT_FALSE(cell(1, 3).attribute & kAttrSelected);
  feed("\x1b" "C");
  std::vector<uint8_t> text = clipboard_get_text();
  EXPECT_EQ(std::string(text.begin(), text.end()), "bc\r\nfg\r\njk");
  // A rectangle drawn down and to the left still copies its own cells.
  drag(2, 0, 1, 1);
  // The corners are sorted before copying: from (2, 0) to (1, 1) still gives columns 1 to 2 of
  // rows 0 and 1.
  feed("\x1b" "C");
  text = clipboard_get_text();
  EXPECT_EQ(std::string(text.begin(), text.end()), "bc\r\nfg");
}

// When the clipboard cannot be opened the text is lost, but the selection and its highlight must
// go just as after a successful copy.
TEST_F(TermwinInput, CopyWithoutAClipboardStillClearsTheSelection) {
  feed("abc");
  drag(0, 0, 2, 0);
  g_clipboard_refuse_open = true;
  feed("\x1b" "C");
  EXPECT_EQ(tw->selection_count, 0);
  EXPECT_FALSE(cell(0, 0).attribute & kAttrSelected);
  EXPECT_FALSE(clipboard_has_text());
}

class TermwinClicks : public TermwinInput {
 protected:
  void SetUp() override {
    // Has to run first, since the base set-up resets the very globals that are filled in below.
    TermwinInput::SetUp();
    g_hotkey_display = 1;
    g_mouse_click = 1;
    g_mouse_rightclick = 1;
    // Each pair is an opening and a closing delimiter. The second one lets a bare name such as "F3
    // " work, with the F as the opener and the blank as the end.
    g_mouse_controlkey = {{'<', '>'}, {'F', ' '}};
    g_mouse_yesno = "(Y/N)";
    set_key_table({{12, "<f12>"}, {3, "<f3>"}, {-14, "<home>"}, {-20, "<click>"}, {-21, "<dbl>"}});
  }
  void click(int column, int row) {
    send(kMsgLButtonDown, 1, at_cell(column, row));
    send(kMsgLButtonUp, 0, at_cell(column, row));
  }
};

TEST_F(TermwinClicks, KeyNamesBetweenDelimiters) {
  feed("Press <F12> or <F45> or <HM> or <CR> F3 here");
  click(8, 0);  // on "1" of F12
  EXPECT_EQ(ring(), "<f12>");
  click(17, 0);  // F45 is no key: the click is an ordinary click
  // An ordinary click queues the model key's bytes, then the column and the row as three digits
  // each, then a carriage return: column 17, row 0 gives 017000.
  EXPECT_EQ(ring(), "<click>017000\r");
  click(26, 0);
  EXPECT_EQ(ring(), "<home>");
  click(33, 0);
  // CR needs no entry in the key table; it queues the carriage return itself.
  EXPECT_EQ(ring(), "\r");
  click(38, 0);  // "F3 " with F as the opening delimiter
  EXPECT_EQ(ring(), "<f3>");
}

TEST_F(TermwinClicks, ChoicesOfTheTemplate) {
  feed("Continue (Y/N)?");
  click(10, 0);
  EXPECT_EQ(ring(), "Y");
  click(12, 0);
  EXPECT_EQ(ring(), "N");
  click(11, 0);  // the slash: an ordinary click
  EXPECT_EQ(ring(), "<click>011000\r");
}

// With no model key for a click, the position is left out as well, so the program never gets
// digits it could not interpret.
TEST_F(TermwinClicks, ClickWithoutTheModelKeyQueuesNothing) {
  set_key_table({});
  feed("plain");
  click(2, 0);
  EXPECT_EQ(ring(), "");
}

TEST_F(TermwinClicks, DoubleClickWaitsForTheTimer) {
  g_mouse_dblclick = 1;
  feed("text");
  click(1, 3);
  // With double clicks enabled, a single click is held back, because a second press may still
  // follow. The timer decides: when it fires, the click is sent with the position of the press.
  EXPECT_EQ(ring(), "");
  EXPECT_TRUE(host_timer_running(window, kClickTimerId));
  send(kMsgTimer, kClickTimerId);
  EXPECT_EQ(ring(), "<click>001003\r");
  EXPECT_FALSE(host_timer_running(window, kClickTimerId));
  // A double click: press, release, double-click message, release.
  click(2, 4);
  send(kMsgLButtonDblClk, 1, at_cell(2, 4));
  send(kMsgLButtonUp, 0, at_cell(2, 4));
  // The double click replaces the held click, so just one report arrives and the timer is stopped.
  EXPECT_EQ(ring(), "<dbl>002004\r");
  EXPECT_FALSE(host_timer_running(window, kClickTimerId));
  EXPECT_EQ(g_click_state, 0);
  // Moving the mouse twice after a click takes it as a single click.
  click(5, 5);
  send(kMsgMouseMove, 0, at_cell(6, 5));
  EXPECT_EQ(ring(), "");
  send(kMsgMouseMove, 0, at_cell(7, 5));
  // The report carries the cell of the original press, column 5, and not the cell the mouse has
  // moved to.
  EXPECT_EQ(ring(), "<click>005005\r");
}

TEST_F(TermwinClicks, ConsoleModeTakesNoClicks) {
  g_termwin_links.console_mode = [] { return true; };
  feed("<F12>");
  click(2, 0);
  EXPECT_EQ(ring(), "");
}

TEST_F(TermwinClicks, RightClickSendsTheHotKey) {
  static const uint8_t hotkey[] = {3, 'H', 'K', '!'};
  // The first byte of the string is its length, 3, and is not queued itself.
  g_termwin_links.hotkey_string = [] { return static_cast<const uint8_t*>(hotkey); };
  EXPECT_EQ(send(kMsgRButtonUp, 0, at_cell(0, 0)), 1);
  EXPECT_EQ(ring(), "HK!");
  // With no string the numeric code is used instead; 12 goes through the key table and comes out
  // as its entry's text.
  g_termwin_links.hotkey_string = nullptr;
  g_termwin_links.hotkey_code = [] { return 12; };
  send(kMsgRButtonUp, 0, at_cell(0, 0));
  EXPECT_EQ(ring(), "<f12>");
  g_mouse_rightclick = 0;
  EXPECT_EQ(send(kMsgRButtonUp, 0, at_cell(0, 0)), 0);
}

TEST(TermwinMouseSettings, ReadFromTheSection) {
  termwin_read_mouse_settings(true, [](const char* key) -> const char* {
    std::string k = key;
    if (k == "click") return "off";
    if (k == "dblclick") return "OFFX";  // not "OFF": stays on
    // "abc" is not a pair and is skipped, which leaves nine pairs; the list holds eight. The
    // skipped item takes up no index, so "F " is found at 2.
    if (k == "controlkey") return "<>,[],abc,F ,{},(),12,34,56,78";
    if (k == "yesno") return "(Y/N)";
    if (k == "smartcopy") return "On";
    if (k == "controlc") return "yes";
    // A null answer leaves the setting at its default, which is why the right click is still on
    // below.
    return nullptr;
  });
  EXPECT_EQ(g_hotkey_display, 1);
  EXPECT_EQ(g_mouse_click, 0);
  EXPECT_EQ(g_mouse_rightclick, 1);
  EXPECT_EQ(g_mouse_dblclick, 1);
  ASSERT_EQ(g_mouse_controlkey.size(), 8u);
  EXPECT_EQ(g_mouse_controlkey[2][0], 'F');
  EXPECT_EQ(g_mouse_yesno, "(Y/N)");
  EXPECT_EQ(g_block_selection, 1);
  // "yes" does not switch the setting on, whereas "On" did so for the block selection.
  EXPECT_EQ(g_mouse_controlc, 0);
  // With the first argument false the settings are switched off without a lookup, so no function
  // is needed.
  termwin_read_mouse_settings(false, nullptr);
  EXPECT_EQ(g_hotkey_display + g_mouse_click + g_mouse_rightclick + g_mouse_dblclick, 0);
  EXPECT_TRUE(g_mouse_controlkey.empty());
  g_hotkey_display = 0;
}

TEST_F(TermwinInput, APressElsewhereDropsTheOldSelection) {
  feed("abcdef");
  drag(0, 0, 3, 0);
  ASSERT_EQ(tw->selection_count, 3);
  // A press outside the cells: the highlight goes, and so does the selection.
  send(kMsgLButtonDown, 1, host_pack_position(-40, 3));
  EXPECT_EQ(tw->selection_count, 0);
  feed("\x1b" "C");
  EXPECT_FALSE(clipboard_has_text());
  // A release after a press outside the cells makes no selection either.
  send(kMsgLButtonDown, 1, at_cell(10, 2));
  // This press falls outside the 80 columns and cancels the one at (10, 2), so the release has no
  // start to pair with, even though it lands inside the screen.
  send(kMsgLButtonDown, 1, at_cell(150, 3));
  send(kMsgLButtonUp, 0, at_cell(19, 4));
  EXPECT_EQ(tw->selection_count, 0);
}
