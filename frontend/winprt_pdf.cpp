// Drawn printing to PDF: the page machine's sink on a cairo PDF surface, and
// the document's file. Pages are the size the host's paper setting names
// (PAPERSIZE, else /etc/papersize: "a4" or "letter"; otherwise A4); the
// printable area is the page less 18 points on each side. Text is 10-point
// in the printer font's face of the user's settings (default "Courier New",
// fontconfig's stand-in for it), or DejaVu Sans Mono when that face is not
// fixed-pitch; box characters are drawn in DejaVu Sans Mono.
//
// cairo is opened by its soname at the first drawn printer, not linked: it
// brings some twenty shared libraries (fontconfig, freetype, X11 ...) whose
// loading and relocation were about half of every kbasic start.
#include <cairo-pdf.h>
#include <cairo.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "frontend/gui_settings.h"
#include "frontend/winprt.h"
#include "platform/printer_backend.h"

namespace {

// Lays drawn pages out on a cairo surface that streams its PDF bytes to a file descriptor, then
// leaves the file at the path asked for or hands a temporary one to a print command. winprt_open
// loads cairo, opens the descriptor and builds a PdfSink on it, through which the pages are
// measured and drawn. winprt_close ends the pages, lets the sink complete the PDF, closes the
// descriptor and only then runs the command. The sink borrows the descriptor without closing it,
// and keeps a failed write's error until finish() returns it.
constexpr char kCairoLibrary[] = "libcairo.so.2";

// The cairo calls drawn printing makes, resolved from the library.
struct CairoApi {
  decltype(&::cairo_pdf_surface_create_for_stream) pdf_surface_create_for_stream;
  decltype(&::cairo_pdf_surface_set_size) pdf_surface_set_size;
  decltype(&::cairo_create) create;
  decltype(&::cairo_destroy) destroy;
  decltype(&::cairo_surface_finish) surface_finish;
  decltype(&::cairo_surface_status) surface_status;
  decltype(&::cairo_surface_destroy) surface_destroy;
  decltype(&::cairo_show_page) show_page;
  decltype(&::cairo_select_font_face) select_font_face;
  decltype(&::cairo_set_font_matrix) set_font_matrix;
  decltype(&::cairo_matrix_init_scale) matrix_init_scale;
  decltype(&::cairo_text_extents) text_extents;
  decltype(&::cairo_font_extents) font_extents;
  decltype(&::cairo_show_text) show_text;
  decltype(&::cairo_move_to) move_to;
  decltype(&::cairo_line_to) line_to;
  decltype(&::cairo_set_line_width) set_line_width;
  decltype(&::cairo_stroke) stroke;
};

// Filled by cairo_loaded(). The sink calls through these pointers without testing them, so no
// PdfSink may be built until cairo_loaded() has returned true.
CairoApi s_cairo{};
// Older libraries have no document metadata: the title is then left out.
decltype(&::cairo_pdf_surface_set_metadata) s_set_metadata = nullptr;

// The address is copied bytewise because C++ does not guarantee a cast from an object pointer to a
// function pointer. A missing name leaves a null pointer in the slot.
template <typename F>
bool resolve_cairo(void* module, F* slot, const char* name) {
  void* p = dlsym(module, name);
  std::memcpy(static_cast<void*>(slot), &p, sizeof p);
  return p != nullptr;
}

// Opens the library once for the life of the process (it stays loaded:
// fontconfig keeps state of its own); false when it or a call is missing.
bool cairo_loaded() {
  // The static initializer runs once even with several threads, and a failure is remembered too:
  // later calls return false without trying the library again.
  static const bool loaded = [] {
    void* m = dlopen(kCairoLibrary, RTLD_NOW | RTLD_LOCAL);
    if (m == nullptr) return false;
    CairoApi& a = s_cairo;
    bool ok = resolve_cairo(m, &a.pdf_surface_create_for_stream, "cairo_pdf_surface_create_for_stream");
    ok &= resolve_cairo(m, &a.pdf_surface_set_size, "cairo_pdf_surface_set_size");
    ok &= resolve_cairo(m, &a.create, "cairo_create");
    ok &= resolve_cairo(m, &a.destroy, "cairo_destroy");
    ok &= resolve_cairo(m, &a.surface_finish, "cairo_surface_finish");
    ok &= resolve_cairo(m, &a.surface_status, "cairo_surface_status");
    ok &= resolve_cairo(m, &a.surface_destroy, "cairo_surface_destroy");
    ok &= resolve_cairo(m, &a.show_page, "cairo_show_page");
    ok &= resolve_cairo(m, &a.select_font_face, "cairo_select_font_face");
    ok &= resolve_cairo(m, &a.set_font_matrix, "cairo_set_font_matrix");
    ok &= resolve_cairo(m, &a.matrix_init_scale, "cairo_matrix_init_scale");
    ok &= resolve_cairo(m, &a.text_extents, "cairo_text_extents");
    ok &= resolve_cairo(m, &a.font_extents, "cairo_font_extents");
    ok &= resolve_cairo(m, &a.show_text, "cairo_show_text");
    ok &= resolve_cairo(m, &a.move_to, "cairo_move_to");
    ok &= resolve_cairo(m, &a.line_to, "cairo_line_to");
    ok &= resolve_cairo(m, &a.set_line_width, "cairo_set_line_width");
    ok &= resolve_cairo(m, &a.stroke, "cairo_stroke");
    // Not joined to ok: without this call printing still works, and the constructor tests the
    // pointer before using it.
    resolve_cairo(m, &s_set_metadata, "cairo_pdf_surface_set_metadata");
    return ok;
  }();
  return loaded;
}

constexpr double kMargin = 18;
constexpr double kFontSize = 10;
constexpr const char* kMonoFace = "DejaVu Sans Mono";

// Windows-1252's 0x80-0x9F (0: none there).
const uint16_t kCp1252High[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                  0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

uint16_t box_code_point(uint8_t b) {
  switch (b) {
    case 0xC4: return 0x2500;
    case 0xB3: return 0x2502;
    case 0xDA: return 0x250C;
    case 0xBF: return 0x2510;
    case 0xC0: return 0x2514;
    case 0xD9: return 0x2518;
    case 0xB4: return 0x2524;
    case 0xC3: return 0x251C;
    case 0xC2: return 0x252C;
    case 0xC1: return 0x2534;
    case 0xC5: return 0x253C;
    case 0xB2: return 0x2593;
    case 0xB1: return 0x2592;
    case 0xB0: return 0x2591;
    case 0xBA: return 0x2551;
    case 0xCD: return 0x2550;
    default: return '?';
  }
}

// Covers code points up to 0xFFFF, in one to three bytes, which is enough for what to_utf8 passes.
// 0xE9 becomes C3 A9, and 0x2500 becomes E2 94 80.
void append_utf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Each input byte gives exactly one character, which draw() relies on when it takes the text's
// width from the byte count. NUL turns into a blank, or '?' in graphics text, so the result can go
// to cairo as a C string without being cut short. Bytes from 0xA0 up keep their value as the code
// point.
std::string to_utf8(const std::string& bytes, bool graphics) {
  std::string out;
  for (const char ch : bytes) {
    const auto b = static_cast<uint8_t>(ch);
    uint32_t c = b;
    if (graphics) c = box_code_point(b);
    else if (b < 0x20 || b == 0x7F) c = ' ';
    else if (b >= 0x80 && b < 0xA0) c = kCp1252High[b - 0x80] != 0 ? kCp1252High[b - 0x80] : '?';
    append_utf8(out, c);
  }
  return out;
}

// The paper the host names, in points (portrait).
void host_paper(double* width, double* height) {
  // PAPERSIZE wins whenever it is set, even to an empty text, which then means A4. A file that
  // cannot be read also leaves the name empty. Only the start of the name is compared, in lower
  // case, so "LetterSmall" counts as letter.
  std::string name;
  if (const char* env = std::getenv("PAPERSIZE")) {
    name = env;
  } else {
    std::ifstream in("/etc/papersize");
    std::getline(in, name);
  }
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name.rfind("letter", 0) == 0) {
    *width = 612;
    *height = 792;
  } else {
    *width = 595.276;
    *height = 841.89;
  }
}

// One PDF document, from construction to finish(). Coordinates arrive relative to the printable
// area, in points from its top left corner, and draw() adds the margin.
class PdfSink : public WinprtSink {
 public:
  // The order matters: the surface needs the paper size, the context needs the surface, and
  // choosing the face measures text through the context.
  explicit PdfSink(int fd) : fd_(fd) {
    host_paper(&paper_width_, &paper_height_);
    surface_ = s_cairo.pdf_surface_create_for_stream(write_to_file, this, paper_width_, paper_height_);
    if (s_set_metadata != nullptr) s_set_metadata(surface_, CAIRO_PDF_METADATA_TITLE, kPrintDocumentName);
    cr_ = s_cairo.create(surface_);
    choose_text_face();
  }
  ~PdfSink() override {
    // After finish() both pointers are null and nothing is left to do here. Without it, destroying
    // the surface may still write to the descriptor, so that must be open until the sink is gone.
    if (cr_ != nullptr) s_cairo.destroy(cr_);
    if (surface_ != nullptr) s_cairo.surface_destroy(surface_);
  }
  // The surface holds this object's address as its stream closure, so the sink must stay where it
  // was built.
  PdfSink(const PdfSink&) = delete;
  PdfSink& operator=(const PdfSink&) = delete;

  // Orientation 2 swaps the sides before the margins come off: A4 gives 559.276 by 805.89 points
  // upright and 805.89 by 559.276 in landscape.
  void page_size(int orientation, double* width, double* height) override {
    const bool landscape = orientation == 2;
    *width = (landscape ? paper_height_ : paper_width_) - 2 * kMargin;
    *height = (landscape ? paper_width_ : paper_height_) - 2 * kMargin;
  }
  // Besides answering, this records the unscaled advance of one character, from which draw() works
  // out its horizontal scale. Until it has run, draw() uses a scale of 1.
  void measure(double* width, double* height) override {
    set_font(WinprtFont{}, 1, 1);
    cairo_text_extents_t e;
    s_cairo.text_extents(cr_, "M", &e);
    *width = e.x_advance;
    *height = kFontSize;
    base_width_ = e.x_advance;
  }
  // cairo wants the size set before anything is drawn on the page, so this must precede the page's
  // first draw().
  void start_page(int orientation) override {
    const bool landscape = orientation == 2;
    s_cairo.pdf_surface_set_size(surface_, landscape ? paper_height_ : paper_width_,
                                 landscape ? paper_width_ : paper_height_);
  }
  void end_page() override { s_cairo.show_page(cr_); }
  // The font's cell size is reached by stretching the 10-point face: with a base advance of 6, a
  // cell 12 wide and 10 high gives sx = 2 and sy = 1. y is the top of the line, while cairo places
  // text by its baseline, hence the added ascent. The ascent must be asked for after set_font, as
  // it depends on the scale.
  void draw(double x, double y, const std::string& bytes, const WinprtFont& font) override {
    const double sx = base_width_ > 0 ? font.width / base_width_ : 1, sy = font.height / kFontSize;
    set_font(font, sx, sy);
    cairo_font_extents_t fe;
    s_cairo.font_extents(cr_, &fe);
    const double left = kMargin + x, baseline = kMargin + y + fe.ascent;
    s_cairo.move_to(cr_, left, baseline);
    s_cairo.show_text(cr_, to_utf8(bytes, font.graphics).c_str());
    // Lines span the nominal cells rather than the measured glyphs, so they also run under blanks.
    const double run = font.width * static_cast<double>(bytes.size());
    if (font.underline) rule(left, baseline + 1.5, run);
    if (font.strike) rule(left, baseline - fe.ascent * 0.35, run);
  }
  // The context goes first, as it holds a reference to the surface. Finishing the surface writes
  // the rest of the PDF through write_to_file, so the errors are complete only after that. The
  // status must be read before the surface is destroyed.
  int finish() override {
    s_cairo.destroy(cr_);
    cr_ = nullptr;
    s_cairo.surface_finish(surface_);
    if (error_ == 0 && s_cairo.surface_status(surface_) != CAIRO_STATUS_SUCCESS) error_ = EIO;
    s_cairo.surface_destroy(surface_);
    surface_ = nullptr;
    return error_;
  }

 private:
  // write() may take only part of the data, so the loop goes on with the rest, and an interrupted
  // call is repeated. A write that takes nothing counts as EIO, which keeps the loop from
  // spinning.
  static cairo_status_t write_to_file(void* closure, const unsigned char* data, unsigned int length) {
    auto* self = static_cast<PdfSink*>(closure);
    while (length > 0) {
      const ssize_t n = ::write(self->fd_, data, length);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The first failure is kept, since it names the cause; finish() falls back on a plain EIO
        // only when no error was recorded here.
        if (self->error_ == 0) self->error_ = n < 0 ? errno : EIO;
        return CAIRO_STATUS_WRITE_ERROR;
      }
      data += n;
      length -= static_cast<unsigned int>(n);
    }
    return CAIRO_STATUS_SUCCESS;
  }
  // A face whose "i" and "W" advance differently is not fixed-pitch and would not fit the
  // character cells. text_face_ must be set before set_font, which reads it.
  void choose_text_face() {
    text_face_ = g_printer_logfont.face_name.empty() ? kDefaultPrinterFace : g_printer_logfont.face_name;
    set_font(WinprtFont{}, 1, 1);
    cairo_text_extents_t narrow, wide;
    s_cairo.text_extents(cr_, "i", &narrow);
    s_cairo.text_extents(cr_, "W", &wide);
    if (narrow.x_advance != wide.x_advance) text_face_ = kMonoFace;
  }
  // Graphics text uses the mono face and is never slanted, since slanted box lines would not join.
  void set_font(const WinprtFont& font, double sx, double sy) {
    s_cairo.select_font_face(cr_, font.graphics ? kMonoFace : text_face_.c_str(),
                           font.italic && !font.graphics ? CAIRO_FONT_SLANT_ITALIC : CAIRO_FONT_SLANT_NORMAL,
                           font.bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_matrix_t m;
    s_cairo.matrix_init_scale(&m, kFontSize * sx, kFontSize * sy);
    s_cairo.set_font_matrix(cr_, &m);
  }
  void rule(double x, double y, double length) {
    s_cairo.set_line_width(cr_, 0.6);
    s_cairo.move_to(cr_, x, y);
    s_cairo.line_to(cr_, x + length, y);
    s_cairo.stroke(cr_);
  }

  int fd_;
  int error_ = 0;
  double paper_width_ = 0, paper_height_ = 0, base_width_ = 0;
  std::string text_face_ = kDefaultPrinterFace;
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
};

}  // namespace

// Returns 0 or an errno value. Cairo is tried before any file is created, so a missing library
// leaves nothing behind.
int winprt_open(WinPrinter& p, const std::string& pdf_path, std::vector<std::string> command) {
  if (!cairo_loaded()) return ELIBACC;
  int fd = -1;
  std::string temporary;
  if (!pdf_path.empty()) {
    PrinterBackend file;
    if (const int code = printer_backend_open_file(file, pdf_path, false)) return code;
    fd = file.fd;
  } else {
    const char* dir = std::getenv("TMPDIR");
    // The 4 passed to mkostemps is the length of ".pdf", which must follow the six X's directly.
    // The call writes the real name into the string, so the path may be added to the command only
    // afterwards.
    temporary = std::string(dir != nullptr && *dir != 0 ? dir : "/tmp") + "/kbprint-XXXXXX.pdf";
    fd = mkostemps(temporary.data(), 4, O_CLOEXEC);
    if (fd < 0) return errno;
    command.push_back(temporary);
  }
  winprt_begin(p, std::make_unique<PdfSink>(fd));
  p.fd = fd;
  p.temporary_path = temporary;
  p.command = std::move(command);
  return 0;
}

// Returns 0 or the first error met. A printer without a sink is already closed, so a second call
// does nothing.
int winprt_close(WinPrinter& p, int timeout_seconds) {
  if (p.sink == nullptr) return 0;
  winprt_finish(p);
  int result = p.sink->finish();
  p.sink.reset();
  // The descriptor is closed before the command starts, so that the command finds a complete file.
  // An earlier error is not overwritten by one from close().
  if (p.fd >= 0 && ::close(p.fd) != 0 && result == 0 && errno != EINTR) result = errno;
  p.fd = -1;
  p.kept_path.clear();
  if (!p.temporary_path.empty()) {
    if (result == 0) {
      // The command's input is empty: it prints the file named last.
      PrinterBackend job;
      result = printer_backend_open_command(job, p.command);
      if (result == 0) result = printer_backend_close(job, timeout_seconds);
      // A document the command did not print is not thrown away.
      if (result != 0) p.kept_path = p.temporary_path;
    }
    // The file goes when the command succeeded, and also when writing the PDF failed, as the
    // command was then not run. It stays only after a failed command, with kept_path telling the
    // caller where.
    if (p.kept_path.empty()) ::unlink(p.temporary_path.c_str());
    p.temporary_path.clear();
  }
  return result;
}
