/*
 * Lets the user pick a command from a single line painted over the terminal window, then carries
 * it out. find_menu_by_letter turns a letter into a pop-up index, and run_frame_menu starts from
 * that index and loops over drawing, reading a key and moving or choosing. The chosen number
 * reaches frame_command only once the menu line is gone. Commands type characters into the window,
 * write sequences to it or flip settings, and the check marks read those settings afresh at each
 * draw.
 */
#include "frontend/frame_menu.h"

#include <string>
#include <vector>

#include "frontend/gui_settings.h"
#include "frontend/termwin.h"
#include "frontend/termwin_host.h"
#include "platform/host_window.h"
#include "startup/terminal_config.h"

namespace {

// submenu is read only when command is 0; the other items carry -1 there.
struct MenuItem {
  const char* text;  // '&' marks the letter that chooses it
  uint16_t command;  // 0: the item opens pop-up `submenu`
  bool greyed;
  int submenu;
};

struct Popup {
  const char* title;
  std::vector<MenuItem> items;
};

// These index the table in popups() and give the order of the Left and Right walk, so kOdbc must
// stay last, outside the first kBarPopups entries.
enum PopupIndex { kFunctionKeys, kFile, kEdit, kTerminal, kOdbc };
// Left and Right walk these; the ODBC pop-up is reached from File.
constexpr int kBarPopups = 4;

// Built at the first call and never changed after, so references and item pointers taken from it
// stay good while the menu runs.
const std::vector<Popup>& popups() {
  static const std::vector<Popup> table = [] {
    std::vector<Popup> p(5);
    p[kFunctionKeys].title = "Function Keys";
    p[kFunctionKeys].items.push_back({"CR", kCmdCarriageReturn, false, -1});
    static const char* const kKeys[] = {"F1", "F2", "F3",  "F4",  "F5",  "F6",  "F7",  "F8",
                                        "F9", "F10", "F11", "F12", "F13", "F14", "F15", "F16"};
    // The numbers run on from kCmdF1, 151 for F1 to 166 for F16, just below kCmdLineInsert.
    for (int i = 0; i < 16; ++i) p[kFunctionKeys].items.push_back({kKeys[i], static_cast<uint16_t>(kCmdF1 + i), false, -1});
    p[kFunctionKeys].items.push_back({"LIns", kCmdLineInsert, false, -1});
    p[kFunctionKeys].items.push_back({"LDel", kCmdLineDelete, false, -1});
    p[kFile] = {"&File", {{"E&xit", kCmdExit, true, -1}, {"&About Kestrelmount...", kCmdAbout, false, -1},
                          {"&ODBC", 0, false, kOdbc}}};
    p[kEdit] = {"&Edit", {{"&Copy", kCmdCopy, false, -1}, {"&Paste", kCmdPaste, false, -1}}};
    p[kTerminal] = {"&Terminal", {{"&Autosize", kCmdAutosize, false, -1}, {"&132 Columns", kCmd132Columns, false, -1}}};
    p[kOdbc] = {"&ODBC", {{"&Show ODBC Errors", kCmdShowOdbcErrors, false, -1},
                          {"Debug &SQL", kCmdDebugSql, false, -1},
                          {"&Log ODBC Errors", kCmdLogOdbcErrors, false, -1}}};
    return p;
  }();
  return table;
}

uint8_t lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c; }

// Gives the lower-case letter after the first '&' that has one, so "E&xit" gives 'x'; 0 when there
// is none.
uint8_t letter_of(const char* text) {
  for (const char* p = text; *p; ++p)
    if (*p == '&' && p[1] != 0) return lower(static_cast<uint8_t>(p[1]));
  return 0;
}

// The three bits of g_odbc_debug tested here are the ones frame_command flips.
bool checked(uint16_t command) {
  switch (command) {
    case kCmdAutosize: return g_autosize != 0;
    case kCmd132Columns: return g_132_columns != 0;
    case kCmdShowOdbcErrors: return (g_odbc_debug & 1) != 0;
    case kCmdDebugSql: return (g_odbc_debug & 2) != 0;
    case kCmdLogOdbcErrors: return (g_odbc_debug & 4) != 0;
    default: return false;
  }
}

// One message goes out per byte. The cast keeps a byte such as 0x81 from being sign-extended where
// char is signed.
void give_characters(const std::string& bytes) {
  for (const char c : bytes)
    host_post_message(g_termwin_host.window, kMsgChar, static_cast<uint8_t>(c), 0);
}

void write_window(const std::string& bytes) {
  termwin_write(g_termwin_host.window, reinterpret_cast<const uint8_t*>(bytes.data()),
                static_cast<int32_t>(bytes.size()));
}

// The menu line drawn into the window's bottom row, whose cells it saves
// and puts back exactly.
class MenuLine {
 public:
  // Needs at least one row, which run_frame_menu checks before it makes the object.
  explicit MenuLine(TermWindow& tw) : tw_(tw), row_(tw.rows - 1) {
    const auto first = tw_.cells.begin() + static_cast<ptrdiff_t>(row_) * tw_.columns;
    saved_.assign(first, first + tw_.columns);
  }
  ~MenuLine() {
    std::copy(saved_.begin(), saved_.end(), tw_.cells.begin() + static_cast<ptrdiff_t>(row_) * tw_.columns);
    termwin_invalidate(tw_);
    termwin_host_render();
  }
  // A copy would put the saved row back a second time, over whatever had been drawn since.
  MenuLine(const MenuLine&) = delete;
  MenuLine& operator=(const MenuLine&) = delete;

  void draw(const Popup& popup, size_t highlighted) {
    std::vector<TermWindowCell> line;
    auto put = [&](const char* text, uint8_t attribute) {
      for (const char* p = text; *p; ++p) {
        // The '&' itself is dropped and the next character underlined; a '&' at the very end is
        // drawn as it is.
        if (*p == '&' && p[1] != 0) {
          ++p;
          line.push_back(cell(static_cast<uint8_t>(*p), attribute | kAttrUnderline));
        } else {
          line.push_back(cell(static_cast<uint8_t>(*p), attribute));
        }
      }
    };
    put(popup.title, kAttrReverse | kAttrIntensity);
    put(": ", 0);
    size_t highlight_at = 0;
    for (size_t i = 0; i < popup.items.size(); ++i) {
      const MenuItem& item = popup.items[i];
      if (i == highlighted) highlight_at = line.size();
      const uint8_t attribute = i == highlighted ? kAttrReverse : 0;
      // The marks come out as "(Exit)" for a greyed item, "*Autosize" for one that is on and
      // "ODBC>" for one that opens a pop-up.
      if (checked(item.command)) put("*", attribute);
      if (item.greyed) put("(", attribute);
      put(item.text, attribute);
      if (item.greyed) put(")", attribute);
      if (item.command == 0) put(">", attribute);
      put(" ", 0);
    }
    // A line wider than the window shows the part around the highlight.
    size_t from = 0;
    // Keeps 12 cells from the start of the highlighted item in view: at 80 columns an item
    // starting at 90 gives from = 22 and appears at column 68. The second test also keeps the
    // unsigned subtraction from wrapping.
    if (line.size() > tw_.columns && highlight_at + 12 > tw_.columns) from = highlight_at + 12 - tw_.columns;
    for (uint16_t c = 0; c < tw_.columns; ++c) {
      const size_t at = from + c;
      // Blanks fill the rest of the row, so a short pop-up leaves nothing of a longer one drawn
      // before it.
      tw_.cells[static_cast<size_t>(row_) * tw_.columns + c] = at < line.size() ? line[at] : cell(' ', 0);
    }
    termwin_invalidate(tw_);
    termwin_host_render();
  }

 private:
  TermWindowCell cell(uint8_t character, uint8_t attribute) const {
    return TermWindowCell{character, attribute, tw_.foreground, tw_.background};
  }
  TermWindow& tw_;
  int row_;
  std::vector<TermWindowCell> saved_;
};

// A key the menu takes: a virtual key (arrows, RETURN, Escape) or a letter.
struct MenuKey {
  uint32_t vk = 0;
  uint8_t letter = 0;
};

// The next key, the window's other messages dispatched meanwhile; false
// when the host's input has ended.
bool next_menu_key(MenuKey* key) {
  HostMessage m;
  while (host_get_message(m)) {
    // Only the arrows are taken from key-down messages. RETURN and Escape are recognised by their
    // characters 0x0D and 0x1B below, so their key-downs are dropped here.
    if (m.message == kMsgKeyDown || m.message == kMsgSysKeyDown) {
      if (m.wparam == kVkLeft || m.wparam == kVkRight || m.wparam == kVkUp || m.wparam == kVkDown) {
        *key = MenuKey{static_cast<uint32_t>(m.wparam), 0};
        return true;
      }
      continue;
    }
    if (m.message == kMsgChar || m.message == kMsgSysChar) {
      const uint8_t c = static_cast<uint8_t>(m.wparam);
      if (c == 0x0D) *key = MenuKey{kVkReturn, 0};
      else if (c == 0x1B) *key = MenuKey{kVkEscape, 0};
      else *key = MenuKey{0, lower(c)};
      return true;
    }
    if (m.message == kMsgKeyUp || m.message == kMsgSysKeyUp) continue;
    host_dispatch_message(m);
  }
  return false;
}

// Set while the menu loop runs. find_menu_by_letter then answers -1, so a letter looked up during
// message dispatch finds no second menu.
bool s_menu_open = false;

}  // namespace

// "Function Keys" has no '&' and so has letter 0; the nonzero test keeps a zero letter from
// matching it.
int find_menu_by_letter(uint8_t letter) {
  if (s_menu_open) return -1;
  for (int i = 0; i < kBarPopups; ++i)
    if (letter_of(popups()[static_cast<size_t>(i)].title) == lower(letter) && lower(letter) != 0) return i;
  return -1;
}

void run_frame_menu(int popup) {
  TermWindow* tw = termwin_from_hwnd(g_termwin_host.window);
  if (tw == nullptr || tw->rows < 1 || popup < 0 || popup >= static_cast<int>(popups().size())) return;
  uint16_t chosen = 0;
  {
    s_menu_open = true;
    // Lives only in this block, so leaving the loop by either break restores the row before
    // frame_command runs.
    MenuLine line(*tw);
    size_t highlighted = 0;
    for (;;) {
      const Popup& p = popups()[static_cast<size_t>(popup)];
      line.draw(p, highlighted);
      MenuKey key;
      // The end of input closes the menu just as Escape does, with chosen still 0 and no command
      // run.
      if (!next_menu_key(&key) || key.vk == kVkEscape) break;
      const MenuItem* pick = nullptr;
      if (key.vk == kVkLeft || key.vk == kVkRight) {
        // From the ODBC pop-up the walk goes on from File.
        const int at = popup == kOdbc ? kFile : popup;
        // Adding kBarPopups - 1 steps left without going negative: from Function Keys (0 + 3) % 4
        // = 3 is Terminal. From ODBC, Left gives Function Keys and Right gives Edit.
        popup = (at + (key.vk == kVkRight ? 1 : kBarPopups - 1)) % kBarPopups;
        highlighted = 0;
        continue;
      }
      if (key.vk == kVkUp || key.vk == kVkDown) {
        const size_t n = p.items.size();
        // Wraps at both ends; with three items, Up from 0 gives (0 + 2) % 3 = 2. The pop-up must
        // have at least one item.
        highlighted = (highlighted + (key.vk == kVkDown ? 1 : n - 1)) % n;
        continue;
      }
      if (key.vk == kVkReturn) {
        pick = &p.items[highlighted];
      } else {
        for (const MenuItem& item : p.items)
          if (letter_of(item.text) == key.letter) {
            pick = &item;
            break;
          }
      }
      // An unmatched letter or a greyed item leaves the menu open with the highlight where it was.
      if (pick == nullptr || pick->greyed) continue;
      if (pick->command == 0) {
        popup = pick->submenu;
        highlighted = 0;
        continue;
      }
      chosen = pick->command;
      break;
    }
    s_menu_open = false;
  }
  // The screen is back as it was before the command acts on it.
  if (chosen != 0) frame_command(chosen);
}

void frame_command(uint16_t command) {
  const HostWindow window = g_termwin_host.window;
  if (command >= kCmdF1 && command < kCmdF1 + 16) {
    // F1 is typed as 0x81 'A' and F16 as 0x81 'P'.
    give_characters(std::string("\x81") + static_cast<char>('A' + (command - kCmdF1)));
    return;
  }
  switch (command) {
    case kCmdCarriageReturn: give_characters("\r"); break;
    case kCmdLineInsert: give_characters("\n"); break;
    case kCmdLineDelete: give_characters("\x04"); break;
    case kCmdAbout: host_message_box(kBannerLine, "About Kestrelmount", 0); break;
    // The literal is split because "\x1bC" would take the C as another hex digit.
    case kCmdCopy: write_window("\x1b" "C"); break;
    case kCmdPaste: termwin_paste(window); break;
    case kCmdAutosize:
      g_autosize = g_autosize ? 0 : 1;
      // The host menu holds its own copy of the check mark, brought into step before the window is
      // fitted.
      g_host_terminal_menu.checked[1] = g_autosize != 0;
      termwin_host_fit_to_terminal();
      break;
    case kCmd132Columns:
      // The window's machine stays in its column-mode state after the
      // letter, taking every printable byte that follows; the NUL hands it
      // back to the ground state, else the echo of the next typed line
      // would be swallowed.
      write_window(std::string(g_132_columns ? "\x1b[?3l" : "\x1b[?3h") + '\0');
      break;
    case kCmdShowOdbcErrors: g_odbc_debug ^= 1; break;
    case kCmdDebugSql: g_odbc_debug ^= 2; break;
    case kCmdLogOdbcErrors: g_odbc_debug ^= 4; break;
    default: break;
  }
}
