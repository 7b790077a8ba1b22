// Screen dumps of the cell grid: the text of each row of the current column
// mode, and on request each cell's attribute.
#include <cstdio>

#include "frontend/termwin.h"

std::string termwin_dump_row(const TermWindow& tw, int row) {
  std::string line;
  if (row < 0 || row >= tw.rows) return line;
  const TermWindowCell* cells = tw.cells.data() + static_cast<size_t>(row) * tw.columns;
  for (int c = 0; c < tw.columns; ++c) line += static_cast<char>(cells[c].character);
  return line;
}

std::vector<std::string> termwin_dump_text(const TermWindow& tw) {
  std::vector<std::string> out;
  for (int r = 0; r < tw.rows; ++r) out.push_back(termwin_dump_row(tw, r));
  return out;
}

std::vector<std::string> termwin_dump_attributes(const TermWindow& tw) {
  std::vector<std::string> out;
  for (int r = 0; r < tw.rows; ++r) {
    std::string line;
    const TermWindowCell* cells = tw.cells.data() + static_cast<size_t>(r) * tw.columns;
    for (int c = 0; c < tw.columns; ++c) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02X", cells[c].attribute);
      line += hex;
    }
    out.push_back(line);
  }
  return out;
}
