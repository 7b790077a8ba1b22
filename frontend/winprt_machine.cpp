/*
 * Turns printer bytes into runs of text and page calls on a sink. winprt_begin must come first,
 * since it builds the table, takes the sink and reads its sizes. winprt_write then looks up the
 * next state for each byte and runs its handler, which moves the pen, changes the font or draws.
 * Drawing collects in one pending run, sent when the font or position breaks it, when the page
 * ends and when a write ends. The state stays in the printer, so a command may be split between
 * writes, and winprt_finish closes the open page.
 */
#include <cmath>
#include <mutex>

#include "frontend/winprt.h"
#include "startup/prm_options.h"

uint8_t g_winprt_table[kWinprtStates][256];

namespace {

// A state ending in Arg has seen the command letter and waits for its argument; the matching state
// without Arg is entered by that argument and acts on it.
enum State : uint8_t {
  kPrint = 0, kLineFeed = 1, kFormFeed = 2, kReturn = 3, kEscape = 4,
  kBoldArg = 5, kItalicArg = 6, kStrikeArg = 7, kUnderlineArg = 8,
  kBold = 9, kItalic = 10, kStrike = 11, kUnderline = 12,
  kPitchArg = 13, kPitch = 14, kHeightArg = 15, kHeight = 16,
  kGraphicsArg = 17, kGraphics = 18, kOrientArg = 19, kOrient = 20,
  kEject = 21, kPageArg = 22, kPage = 23, kTopArg = 24, kTop = 25,
  kLeftArg = 26, kLeft = 27,
};

// Code page 437's box characters for ESC G 0-15 and the line-graphics range.
const uint8_t kBoxCharacters[16] = {0xC4, 0xB3, 0xDA, 0xBF, 0xC0, 0xD9, 0xB4, 0xC3,
                                    0xC2, 0xC1, 0xC5, 0xB2, 0xB1, 0xB0, 0xBA, 0xCD};
// Indexed directly by the argument byte. The ranges 0 to 4 and 0 to 2 in kTransitions keep the
// index inside these two arrays, so change them together.
const double kPitchFactors[5] = {1, 0.83, 0.6, 1.4, 1.2};
const double kHeightFactors[3] = {1, 0.75, 1.5};

// The command bytes: after ESC its letter, after the letter its argument.
struct Transition {
  // A byte from first to last, both included, arriving in state row leads to state to.
  uint8_t row, first, last, to;
};
const Transition kTransitions[] = {
    {kEscape, 'B', 'B', kBoldArg},     {kEscape, 'E', 'E', kEject},       {kEscape, 'G', 'G', kGraphicsArg},
    {kEscape, 'H', 'H', kHeightArg},   {kEscape, 'I', 'I', kItalicArg},   {kEscape, 'O', 'O', kOrientArg},
    {kEscape, 'P', 'P', kPageArg},     {kEscape, 'S', 'S', kStrikeArg},   {kEscape, 'U', 'U', kUnderlineArg},
    {kEscape, 'W', 'W', kPitchArg},    {kEscape, 'l', 'l', kLeftArg},     {kEscape, 't', 't', kTopArg},
    {kBoldArg, 0, 1, kBold},           {kItalicArg, 0, 1, kItalic},       {kStrikeArg, 0, 1, kStrike},
    {kUnderlineArg, 0, 1, kUnderline}, {kPitchArg, 0, 4, kPitch},         {kHeightArg, 0, 2, kHeight},
    {kGraphicsArg, 0, 15, kGraphics},  {kOrientArg, 0, 1, kOrient},       {kPageArg, 1, 128, kPage},
    {kTopArg, 0, 128, kTop},           {kLeftArg, 0, 255, kLeft},
};

// The orientation is handed over when the page starts, so a change of orientation has to end the
// open page first.
void ensure_page(WinPrinter& p) {
  if (p.page_started) return;
  p.sink->start_page(p.orientation);
  p.page_started = true;
}

void flush_run(WinPrinter& p) {
  if (p.run.empty()) return;
  p.sink->draw(p.run_x, p.run_y, p.run, p.run_font);
  p.run.clear();
}

// The pending run goes out before the sink ends the page, or its text would miss the page it
// belongs to.
void end_page(WinPrinter& p) {
  flush_run(p);
  if (p.page_started) p.sink->end_page();
  p.page_started = false;
}

void draw(WinPrinter& p, double x, const std::string& bytes) {
  ensure_page(p);
  // Text joins the run only if it starts where the run ends, on the same line and in the same
  // font. The small tolerance absorbs rounding from adding up fractional widths such as 3.6.
  const bool follows = !p.run.empty() && p.y == p.run_y && p.font == p.run_font && std::fabs(x - p.run_end) < 1e-6;
  if (!follows) {
    flush_run(p);
    p.run_x = x;
    p.run_y = p.y;
    p.run_font = p.font;
  }
  p.run += bytes;
  p.run_end = x + p.font.width * static_cast<double>(bytes.size());
}

void flush_held(WinPrinter& p) {
  if (p.held < 0 || p.held_flushed) return;
  p.held_flushed = true;
  if (p.x < p.right_edge) {
    // The pen already stands one cell past the held byte. A byte held at 12 with width 6 leaves
    // the pen at 18, so it is drawn back at 12.
    draw(p, p.x - p.font.width, std::string(1, static_cast<char>(p.held)));
    p.held = -1;
  } else {
    p.x = p.font.width;
  }
}

// The held byte is placed relative to the pen, so it must be flushed before x changes.
void carriage_return(WinPrinter& p) {
  flush_held(p);
  p.x = p.left_margin;
}

// x stays where it is. With a bottom of 100 and height 10, a feed from y 90 reaches 100 and ends
// the page; the next one starts when something is drawn or written.
void line_feed(WinPrinter& p) {
  flush_held(p);
  p.y += p.font.height;
  if (p.y >= p.page_bottom) {
    end_page(p);
    p.y = p.top_margin;
  }
}

void form_feed(WinPrinter& p) {
  flush_held(p);
  end_page(p);
  p.y = p.top_margin;
  p.x = p.left_margin;
}

void print_byte(WinPrinter& p, uint8_t b) {
  const uint8_t base = g_prm_pgcharbase;
  const bool graphics = p.forced_graphics || (b >= base && b <= base + 15);
  if (!graphics) {
    p.font.graphics = false;
    if (p.held >= 0) {
      const char two[2] = {static_cast<char>(p.held), static_cast<char>(b)};
      // The pair starts in the held byte's cell and the second byte fills the pen's own cell, so
      // the single advance below is enough.
      draw(p, p.x - p.font.width, std::string(two, 2));
      p.held = -1;
    } else if (b >= 0x80) {
      p.held = b;
    } else {
      draw(p, p.x, std::string(1, static_cast<char>(b)));
    }
  } else {
    p.font.graphics = true;
    // A forced byte is itself the index, while an ordinary one counts from the base: ESC G 2 draws
    // 0xDA, and so does the byte base + 2.
    const uint8_t box = kBoxCharacters[(p.forced_graphics ? b : b - base) & 15];
    draw(p, p.x, std::string(1, static_cast<char>(box)));
  }
  p.x += p.font.width;
  // The line wraps as soon as the pen reaches the edge. With an edge of 480 and width 6, the 80th
  // character is drawn at 474 and the pen then moves to the next line.
  if (p.x >= p.right_edge) {
    carriage_return(p);
    line_feed(p);
  }
}

// Also resets the bottom to the full page, so a page length set earlier is lost when the
// orientation changes.
void read_page_size(WinPrinter& p) {
  p.sink->page_size(p.orientation, &p.page_width, &p.page_height);
  p.page_bottom = p.page_height;
  p.right_edge = p.page_width;
}

void handle(WinPrinter& p, uint8_t b) {
  switch (p.state) {
    case kPrint: print_byte(p, b); break;
    case kLineFeed: line_feed(p); break;
    case kFormFeed: form_feed(p); break;
    case kReturn: carriage_return(p); break;
    case kBold: p.font.bold = b == 1; break;
    case kItalic: p.font.italic = b == 1; break;
    case kStrike: p.font.strike = b == 1; break;
    case kUnderline: p.font.underline = b == 1; break;
    // Scaled from the base width, not the current one, so repeated commands do not compound.
    case kPitch: p.font.width = p.base_width * kPitchFactors[b]; break;
    case kHeight: p.font.height = p.line_height * kHeightFactors[b]; break;
    case kGraphics:
      p.forced_graphics = true;
      print_byte(p, b);
      p.forced_graphics = false;
      break;
    case kOrient: {
      flush_held(p);
      const int wanted = b == 1 ? 2 : 1;
      if (wanted != p.orientation) {
        end_page(p);
        p.orientation = wanted;
        read_page_size(p);
        p.y = p.top_margin;
        p.x = p.left_margin;
      }
      break;
    }
    case kEject:
      flush_held(p);
      // With the pen still at or before both margins there is nothing to eject, which avoids a
      // blank page.
      if ((p.y == 0 || p.y <= p.top_margin) && (p.x == 0 || p.x <= p.left_margin)) break;
      form_feed(p);
      break;
    case kPage: {
      // Counted in base lines whatever the current height factor: 60 lines of 10 give 600, capped
      // at the page height.
      const double bottom = b * p.line_height;
      p.page_bottom = bottom < p.page_height ? bottom : p.page_height;
      break;
    }
    case kTop: {
      const double top = b * p.line_height;
      if (top < p.page_bottom) p.top_margin = top;
      break;
    }
    case kLeft: {
      // Uses the current character width, so an earlier ESC W changes what the same argument
      // means. A margin at or past the right edge is ignored.
      const double left = b * p.font.width;
      if (left < p.right_edge) p.left_margin = left;
      break;
    }
    default:
      break;  // within a command
  }
}

}  // namespace

void winprt_build_table() {
  for (auto& row : g_winprt_table)
    for (uint8_t& e : row) e = kPrint;
  // States in which no command is under way. Control bytes get entries only here, so in an
  // argument state they count as arguments: ESC l 13 sets a margin of 13 characters. A byte an
  // argument state does not accept falls back to kPrint and is printed.
  const int ends[] = {0, 1, 2, 3, kBold, kItalic, kStrike, kUnderline, kPitch, kHeight, kGraphics,
                      kOrient, kEject, kPage, kTop, kLeft};
  for (const int r : ends) {
    g_winprt_table[r][10] = kLineFeed;
    g_winprt_table[r][12] = kFormFeed;
    g_winprt_table[r][13] = kReturn;
    g_winprt_table[r][27] = kEscape;
  }
  for (const Transition& t : kTransitions)
    for (int b = t.first; b <= t.last; ++b) g_winprt_table[t.row][b] = t.to;
}

void winprt_begin(WinPrinter& p, std::unique_ptr<WinprtSink> sink) {
  static std::once_flag built;
  std::call_once(built, winprt_build_table);
  // Clears the whole record, including the file and command fields, so those must be set after
  // this call.
  p = WinPrinter{};
  p.sink = std::move(sink);
  p.sink->measure(&p.base_width, &p.line_height);
  p.font.width = p.base_width;
  p.font.height = p.line_height;
  read_page_size(p);
}

size_t winprt_write(WinPrinter& p, const uint8_t* bytes, size_t length) {
  ensure_page(p);
  p.held_flushed = false;
  for (size_t i = 0; i < length; ++i) {
    p.state = g_winprt_table[p.state][bytes[i]];
    handle(p, bytes[i]);
  }
  // Text drawn in this write reaches the sink before returning, so a run never spans two writes.
  flush_run(p);
  return length;
}

void winprt_finish(WinPrinter& p) { end_page(p); }
