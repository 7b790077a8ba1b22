// Text tables of foreign servers: the forms both kinds of server share
// (extdata/text_tables.h).
#include "extdata/text_tables.h"

#include <ctime>

#include "formats/file_links.h"
#include "formats/format_table.h"

// Converts a text between its record form, with a separator after each line, and a list of lines,
// and derives what is kept beside it: width, time stamp and key fields. The functions share no
// state and need no order of calls. Splitting a record and joining it again gives the same bytes,
// except that an unfinished last line gains a separator.
std::string foreign_companion_name(const LinkChannelNode& node) {
  const std::string& name = node.text_os_name;
  const size_t colon = name.find(':');
  return colon == std::string::npos ? name : name.substr(colon + 1);
}

std::vector<std::string> text_lines_of_record(const uint8_t* record, size_t n, uint8_t separator) {
  std::vector<std::string> lines;
  size_t from = 0;
  for (size_t i = 0; i < n; ++i) {
    if (record[i] != separator) continue;
    lines.emplace_back(reinterpret_cast<const char*>(record + from), i - from);
    from = i + 1;
  }
  // With "|" as separator, "AB||C" gives "AB", an empty line and "C", while "AB|" gives "AB"
  // alone.
  if (from < n) lines.emplace_back(reinterpret_cast<const char*>(record + from), n - from);
  return lines;
}

std::string text_record_of_lines(const std::vector<std::string>& lines, uint8_t separator) {
  std::string record;
  for (const std::string& line : lines) {
    record += line;
    record.push_back(static_cast<char>(separator));
  }
  return record;
}

uint32_t text_width_of(const std::vector<std::string>& lines) {
  size_t w = 0;
  for (const std::string& line : lines) w = line.size() > w ? line.size() : w;
  return w > kTextWidthMax ? kTextWidthMax : static_cast<uint32_t>(w);
}

std::string text_time_now() {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  char text[16] = {};
  // The pattern yields fourteen digits, which fit the buffer with their NUL.
  std::strftime(text, sizeof text, "%m%d%Y%H%M%S", &local);
  return text;
}

std::vector<uint32_t> text_key_fields(const FormatRecord& f) {
  std::vector<uint32_t> fields;
  for (uint32_t n = 1; n <= f.field_count; ++n)
    if (const uint8_t* d = format_field(&f, n); d != nullptr && field_is_key(d)) fields.push_back(n);
  return fields;
}
