// Drawn printing: the page machine that turns a printer's bytes into text
// on pages. CR, LF and FF move the pen; ESC B/I/S/U n set bold, italic,
// strike-out and underline; ESC W n and ESC H n scale the character width
// and height; ESC G n prints a box-drawing character; ESC O n turns the
// page; ESC E ejects it; ESC P n, ESC t n and ESC l n set the page length,
// top margin and left margin. Each byte moves a 28-state machine through
// one transition table; every state has its handler. Positions are in
// points within the printable area; the sink does the drawing.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

constexpr int kWinprtStates = 28;
// The name of every print document: the PDF's title, the print job's.
constexpr char kPrintDocumentName[] = "Kestrelmount Basic";

struct WinprtFont {
  double width = 6, height = 10;  // the character cell
  bool bold = false, italic = false, underline = false, strike = false;
  bool graphics = false;  // the line-graphics face
  bool operator==(const WinprtFont&) const = default;
};

// Where the pages go. Text arrives as Windows-1252 bytes (box characters
// as their code page 437 bytes, with font.graphics set).
class WinprtSink {
 public:
  virtual ~WinprtSink() = default;
  // The printable width and height of a page of the orientation (1
  // portrait, 2 landscape).
  virtual void page_size(int orientation, double* width, double* height) = 0;
  // The base face's advance and line height at its base size.
  virtual void measure(double* width, double* height) = 0;
  virtual void start_page(int orientation) = 0;
  virtual void end_page() = 0;
  virtual void draw(double x, double y, const std::string& bytes, const WinprtFont& font) = 0;
  // Ends the document; the first failure to store it (an errno value) or 0.
  virtual int finish() { return 0; }
};

struct WinPrinter {
  std::unique_ptr<WinprtSink> sink;
  int state = 0;
  bool page_started = false;
  double line_height = 10, base_width = 6;
  double x = 0, y = 0;
  double page_bottom = 0, right_edge = 0, page_height = 0, page_width = 0;
  double top_margin = 0, left_margin = 0;
  int orientation = 1;
  WinprtFont font;
  bool forced_graphics = false;
  int held = -1;  // a byte of 0x80 or above waiting for the next one
  bool held_flushed = false;
  // Characters drawn side by side in one font go to the sink as one run.
  std::string run;
  double run_x = 0, run_y = 0, run_end = 0;
  WinprtFont run_font;
  // The document: its file, and the command that prints a temporary one.
  int fd = -1;
  std::string temporary_path;
  std::vector<std::string> command;
  // A temporary document its command did not print: it stays, here.
  std::string kept_path;
};

extern uint8_t g_winprt_table[kWinprtStates][256];

void winprt_build_table();
// Sets the printer up on its sink: page size, font, state 0.
void winprt_begin(WinPrinter& p, std::unique_ptr<WinprtSink> sink);
// Runs the bytes through the machine; the count taken.
size_t winprt_write(WinPrinter& p, const uint8_t* bytes, size_t length);
// Ends a started page.
void winprt_finish(WinPrinter& p);

// A PDF document: the file `pdf_path`, created as a file printer's file,
// or (path empty) a temporary file that `command` prints at close with the
// file's path as its last argument. 0 or an errno value.
int winprt_open(WinPrinter& p, const std::string& pdf_path, std::vector<std::string> command);
// Ends the document and, for a temporary one, runs its command (waited for
// up to the time-out) and removes the file: 0, an errno value, or a
// printer back-end code. A document whose command could not start, failed
// or did not finish in time is kept (its path in kept_path).
int winprt_close(WinPrinter& p, int timeout_seconds);

