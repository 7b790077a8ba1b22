#include "platform/host_screen.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>

namespace {

// Code page 1252, bytes 0x80-0x9F; 0 marks the five unassigned bytes.
const uint16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Code page 437, bytes 0x80-0xFF.
const uint16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8,
    0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2,
    0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1,
    0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD,
    0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562,
    0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534,
    0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560,
    0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393,
    0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6,
    0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0,
    0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// The glyphs a PC font shows for the control bytes 0x00-0x1F.
const uint16_t kCp437Low[32] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8, 0x25CB, 0x25D9,
    0x2642, 0x2640, 0x266A, 0x266B, 0x263C, 0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7,
    0x25AC, 0x21A8, 0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC};

// The host's 16 colours as COLORREF values (0x00BBGGRR), in SGR order.
const uint32_t kAnsiColours[16] = {0x000000, 0x000080, 0x008000, 0x008080, 0x800000, 0x800080,
                                   0x808000, 0xC0C0C0, 0x808080, 0x0000FF, 0x00FF00, 0x00FFFF,
                                   0xFF0000, 0xFF00FF, 0xFFFF00, 0xFFFFFF};

int nearest_ansi(uint32_t colour) {
  int best = 0;
  long best_distance = LONG_MAX;
  for (int i = 0; i < 16; ++i) {
    long d = 0;
    for (int shift = 0; shift < 24; shift += 8) {
      long a = (colour >> shift) & 0xFF, b = (kAnsiColours[i] >> shift) & 0xFF;
      d += (a - b) * (a - b);
    }
    if (d < best_distance) {
      best_distance = d;
      best = i;
    }
  }
  return best;
}

uint32_t slot_colour(uint8_t slot) {
  if (slot == kSlotHighlight) return g_colour_table[21][0];
  if (slot == kSlotHighlightText) return g_colour_table[22][0];
  return g_colour_table[(slot / 2) & 31][slot & 1];
}

// The window colours of the host's own scheme stand for the window's text
// and background colours.
constexpr uint8_t kDefaultText = colour_slot(16, false);
constexpr uint8_t kDefaultBack = colour_slot(17, false);

const TermWindowPixel kBlank{' ', kFontNormal, kDefaultText, kDefaultBack};

void append_cup(std::string& out, int row, int column) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "\x1b[%d;%dH", row + 1, column + 1);
  out += buf;
}

bool write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

uint32_t cp1252_to_unicode(uint8_t byte) {
  if (byte >= 0x80 && byte <= 0x9F) return kCp1252High[byte - 0x80];
  return byte;
}

uint32_t cp437_to_unicode(uint8_t byte) {
  if (byte < 0x20) return kCp437Low[byte];
  if (byte == 0x7F) return 0x2302;
  if (byte >= 0x80) return kCp437High[byte - 0x80];
  return byte;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string host_screen_utf8(const TermWindowPixel& pixel) {
  uint8_t ch = pixel.character;
  std::string out;
  if (pixel.font == kFontGraphics) {
    for (uint8_t box : g_line_graphics_chars)
      if (ch == box) {
        append_utf8(out, cp437_to_unicode(ch));
        return out;
      }
    // The built-in face's codes.
    if (ch >= 0x80 && ch <= 0x8F) {
      append_utf8(out, cp437_to_unicode(g_line_graphics_chars[ch & 0x0F]));
      return out;
    }
  }
  // Control bytes would act on the host: show them as a PC font draws them.
  if (ch < 0x20 || ch == 0x7F) {
    append_utf8(out, cp437_to_unicode(ch));
    return out;
  }
  uint32_t cp = cp1252_to_unicode(ch);
  append_utf8(out, cp == 0 ? '?' : cp);
  return out;
}

std::string host_screen_sgr(const TermWindowPixel& pixel) {
  std::string out = "\x1b[0";
  if (pixel.font == kFontUnderline) out += ";4";
  char buf[16];
  if (pixel.text == kDefaultBack && pixel.back == kDefaultText) {
    out += ";7";
  } else {
    if (pixel.text != kDefaultText) {
      int n = nearest_ansi(slot_colour(pixel.text));
      std::snprintf(buf, sizeof buf, ";%d", n < 8 ? 30 + n : 90 + n - 8);
      out += buf;
    }
    if (pixel.back != kDefaultBack) {
      int n = nearest_ansi(slot_colour(pixel.back));
      std::snprintf(buf, sizeof buf, ";%d", n < 8 ? 40 + n : 100 + n - 8);
      out += buf;
    }
  }
  out += 'm';
  return out;
}

std::string host_screen_enter_sequence(bool mouse) {
  std::string out = "\x1b[?25l";
  if (mouse) out += "\x1b[?1002h\x1b[?1006h";
  return out;
}

std::string host_screen_leave_sequence(bool mouse) {
  std::string out = "\x1b[0m\x1b[?25h";
  if (mouse) out += "\x1b[?1006l\x1b[?1002l";
  return out;
}

bool host_screen_enter(HostScreen& screen, int fd, int rows, int columns, bool mouse) {
  screen.fd = fd;
  screen.mouse = mouse;
  host_screen_resize(screen, rows, columns);
  const std::string out = host_screen_enter_sequence(mouse);
  screen.cursor_visible = false;
  screen.total_written += out.size();
  return write_all(fd, out);
}

void host_screen_leave(HostScreen& screen) {
  if (screen.fd < 0) return;
  std::string out = "\x1b[0m";
  if (screen.valid) {
    // Below the lowest row that shows anything; a screen full to its
    // bottom row scrolls one line up to make room.
    int last = -1;
    for (int r = 0; r < screen.rows; ++r)
      for (int c = 0; c < screen.columns; ++c)
        if (!(screen.shadow[static_cast<size_t>(r) * screen.columns + c] == kBlank)) last = r;
    if (last + 1 < screen.rows) {
      append_cup(out, last + 1, 0);
    } else {
      append_cup(out, screen.rows - 1, 0);
      out += "\r\n";
    }
  }
  out += host_screen_leave_sequence(screen.mouse);
  write_all(screen.fd, out);
  screen.valid = false;
  screen.scrolled_off.clear();
}

void host_screen_keep_scrolled_row(HostScreen& screen, const TermWindow& tw, int row) {
  if (row < 0 || row >= tw.rows || tw.client_columns == 0) return;
  const auto begin = tw.client.begin() + static_cast<std::ptrdiff_t>(row) * tw.client_columns;
  if (screen.scrolled_off.size() >= kHostScrolledOffMax) screen.scrolled_off.pop_front();
  screen.scrolled_off.emplace_back(begin, begin + tw.client_columns);
}

void host_screen_resize(HostScreen& screen, int rows, int columns) {
  screen.rows = rows > 0 ? rows : 24;
  screen.columns = columns > 0 ? columns : 80;
  host_screen_invalidate(screen);
}

void host_screen_invalidate(HostScreen& screen) { screen.valid = false; }

namespace {

// Moves the view so that `at` lies in [first, first + shown); 0 when all
// of the window's `size` cells are shown.
int follow_caret(int first, int at, int shown, int size) {
  if (size <= shown) return 0;
  if (at < first) first = at;
  if (at >= first + shown) first = at - shown + 1;
  if (first > size - shown) first = size - shown;
  return first < 0 ? 0 : first;
}

// Lines the window's top `rows` rows moved up since the last render (0:
// none seen), found when each row now shows what the row k below it showed.
int scrolled_lines(const HostScreen& screen, const TermWindow& tw, int rows, int columns) {
  auto same = [&](int r, int shadow_row) {
    for (int c = 0; c < columns; ++c)
      if (!(termwin_client_cell(tw, r + screen.top_row, c + screen.left_column) ==
            screen.shadow[static_cast<size_t>(shadow_row) * screen.columns + c]))
        return false;
    return true;
  };
  if (rows < 4 || same(0, 0)) return 0;
  for (int k = 1; k <= 3; ++k) {
    bool all = true;
    for (int r = 0; r + k < rows && all; ++r) all = same(r, r + k);
    if (all) return k;
  }
  return 0;
}

// Brings one host cell up to date: the cursor hidden first, moved there,
// the style, the character.
void draw_cell(HostScreen& screen, std::string& out, bool& hidden, int r, int c, const TermWindowPixel& px) {
  TermWindowPixel& was = screen.shadow[static_cast<size_t>(r) * screen.columns + c];
  if (was == px) return;
  if (!hidden) {
    out += "\x1b[?25l";  // no cursor flicker while cells change
    hidden = true;
  }
  if (screen.cursor_row != r || screen.cursor_col != c) append_cup(out, r, c);
  std::string sgr = host_screen_sgr(px);
  if (sgr != screen.style) {
    out += sgr;
    screen.style = sgr;
  }
  out += host_screen_utf8(px);
  was = px;
  screen.cursor_row = r;
  // After the last column the host's cursor position is its own business.
  screen.cursor_col = c + 1 < screen.columns ? c + 1 : -1;
}

// Scrolls the whole host up by k lines at its bottom row, so that its top
// rows go into the host's scrollback; the shadow follows.
void scroll_host(HostScreen& screen, std::string& out, bool& hidden, int k) {
  if (!hidden) {
    out += "\x1b[?25l";
    hidden = true;
  }
  if (screen.style != "\x1b[0m") {
    out += "\x1b[0m";  // the new rows take the host's own background
    screen.style = "\x1b[0m";
  }
  if (screen.cursor_row != screen.rows - 1 || screen.cursor_col != 0) append_cup(out, screen.rows - 1, 0);
  out.append(static_cast<size_t>(k), '\n');
  const auto begin = screen.shadow.begin();
  const auto width = static_cast<std::ptrdiff_t>(screen.columns);
  const std::ptrdiff_t all = static_cast<std::ptrdiff_t>(screen.rows) * width;
  const std::ptrdiff_t moved = k < screen.rows ? k * width : all;
  std::move(begin + moved, begin + all, begin);
  std::fill(begin + (all - moved), begin + all, kBlank);
  screen.cursor_row = screen.rows - 1;
  screen.cursor_col = 0;
}

// The rows that left the window's top since the last render go to the
// host's scrollback in their order: each is shown on the host's top row
// (already there when the host showed it before) and scrolled off.
void send_scrolled_off(HostScreen& screen, std::string& out, bool& hidden, int columns) {
  for (const std::vector<TermWindowPixel>& line : screen.scrolled_off) {
    for (int c = 0; c < columns; ++c) {
      const size_t at = static_cast<size_t>(c + screen.left_column);
      draw_cell(screen, out, hidden, 0, c, at < line.size() ? line[at] : kBlank);
    }
    scroll_host(screen, out, hidden, 1);
  }
  screen.scrolled_off.clear();
}

}  // namespace

std::string host_screen_build(HostScreen& screen, const TermWindow& tw) {
  std::string out;
  size_t area = static_cast<size_t>(screen.rows) * static_cast<size_t>(screen.columns);
  if (screen.shadow.size() != area || screen.drawn_columns != tw.columns) screen.valid = false;
  const bool caret_shown = host_caret_visible() && g_host_caret.owner == tw.window;
  const int caret_row = g_host_caret.y / (g_cell_height > 0 ? g_cell_height : 1);
  const int caret_column = g_host_caret.x / (g_cell_width > 0 ? g_cell_width : 1);
  {
    const int top = caret_shown ? follow_caret(screen.top_row, caret_row, screen.rows, tw.rows)
                                : follow_caret(screen.top_row, screen.top_row, screen.rows, tw.rows);
    const int left = caret_shown ? follow_caret(screen.left_column, caret_column, screen.columns, tw.columns)
                                 : follow_caret(screen.left_column, screen.left_column, screen.columns, tw.columns);
    if (top != screen.top_row || left != screen.left_column) screen.valid = false;
    screen.top_row = top;
    screen.left_column = left;
  }
  const bool fresh = !screen.valid;
  if (!screen.valid) {
    // The host clears to its own colours; the blank cells of the window's
    // default colours then need no drawing.
    if (screen.cursor_visible) out += "\x1b[?25l";
    screen.cursor_visible = false;
    out += "\x1b[0m\x1b[H\x1b[2J";
    screen.style = "\x1b[0m";
    screen.shadow.assign(area, kBlank);
    screen.cursor_row = 0;
    screen.cursor_col = 0;
    screen.drawn_columns = tw.columns;
    screen.valid = true;
  }
  int rows = tw.rows < screen.rows ? tw.rows : screen.rows;
  int columns = tw.columns < screen.columns ? tw.columns : screen.columns;
  bool hidden = !screen.cursor_visible;
  if (fresh || screen.top_row != 0) screen.scrolled_off.clear();
  send_scrolled_off(screen, out, hidden, columns);
  // A view that scrolled without telling scrolls the host too, in one
  // step, so that no row shows the row above it while the rows are drawn
  // again one by one. The window scrolls all its rows, or all but the
  // bottom one.
  int region_rows = rows;
  int k = scrolled_lines(screen, tw, rows, columns);
  if (k == 0 && rows > 4) k = scrolled_lines(screen, tw, --region_rows, columns);
  if (k != 0) scroll_host(screen, out, hidden, k);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c)
      draw_cell(screen, out, hidden, r, c, termwin_client_cell(tw, r + screen.top_row, c + screen.left_column));
  if (g_host_bells_pending != 0) {
    out += '\a';
    g_host_bells_pending = 0;
  }
  bool visible = caret_shown;
  if (visible) {
    int row = caret_row - screen.top_row;
    int column = caret_column - screen.left_column;
    if (row < 0) row = 0;
    if (column < 0) column = 0;
    if (row >= screen.rows) row = screen.rows - 1;
    if (column >= screen.columns) column = screen.columns - 1;
    if (screen.cursor_row != row || screen.cursor_col != column) {
      append_cup(out, row, column);
      screen.cursor_row = row;
      screen.cursor_col = column;
    }
    if (hidden) out += "\x1b[?25h";
    screen.cursor_visible = true;
  } else {
    if (!hidden) out += "\x1b[?25l";
    screen.cursor_visible = false;
  }
  return out;
}

int64_t host_screen_render(HostScreen& screen, const TermWindow& tw) {
  std::string out = host_screen_build(screen, tw);
  if (out.empty()) return 0;
  if (!write_all(screen.fd, out)) {
    screen.valid = false;  // what the host shows is not known any more
    return -1;
  }
  screen.total_written += out.size();
  return static_cast<int64_t>(out.size());
}
