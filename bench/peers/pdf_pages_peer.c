/* The drawn-printing peer: 1,000 A4 pages of 66 lines of 80 "x" in 10-point
 * Courier New (fontconfig's stand-in) drawn with cairo into a PDF, one
 * show_text per line, 18-point margins: what kbasic's type 3 printer makes
 * of the same lines.  Usage: pdf_pages_peer OUT.pdf */
#include <cairo-pdf.h>
#include <cairo.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  cairo_surface_t* s = cairo_pdf_surface_create(argv[1], 595.276, 841.89);
  cairo_t* cr = cairo_create(s);
  cairo_select_font_face(cr, "Courier New", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 10);
  cairo_font_extents_t fe;
  cairo_font_extents(cr, &fe);
  char line[81];
  memset(line, 'x', 80);
  line[80] = 0;
  for (int page = 0; page < 1000; ++page) {
    for (int i = 0; i < 66; ++i) {
      cairo_move_to(cr, 18, 18 + i * 10 + fe.ascent);
      cairo_show_text(cr, line);
    }
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  cairo_surface_destroy(s);
  return cairo_surface_status(s) == CAIRO_STATUS_SUCCESS ? 0 : 1;
}
