// Text tables of foreign servers (OPEN with LINK and TEXT): the companion
// table of a link, keyed by the key fields of the link's format, each row
// holding one text. Both the gateway and the ODBC channels share the forms
// below; the wire and SQL forms are theirs.
//
// The record a text channel reads and writes is the text's lines, each
// followed by the channel's field separator, so that READ and WRITE of a
// string array (or of several strings) take one line per element; a last
// line without its separator is a line too. The table keeps the lines, its
// creation and change dates and the width of its longest line.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct FormatRecord;
struct LinkChannelNode;

// A text channel's key area: 0xFF, the key, and a byte beyond; KEY( and
// KEY= carry the key behind the mark.
constexpr uint32_t kTextKeyExtra = 2;
constexpr uint8_t kTextKeyMark = 0xFF;
// The longest text width the table's TEXT_WIDTH holds.
constexpr uint32_t kTextWidthMax = 999;

// The companion table of a channel's link: the node's text file name after
// its disk's ':'; empty when the link names no text file.
std::string foreign_companion_name(const LinkChannelNode& node);

// The lines of a record and the record of lines.
std::vector<std::string> text_lines_of_record(const uint8_t* record, size_t n, uint8_t separator);
std::string text_record_of_lines(const std::vector<std::string>& lines, uint8_t separator);
// The width of the longest line, at most kTextWidthMax.
uint32_t text_width_of(const std::vector<std::string>& lines);
// The local time as "MMDDYYYYHHMISS".
std::string text_time_now();
// The format's key fields (descriptor flag 0x40), by number from 1.
std::vector<uint32_t> text_key_fields(const FormatRecord& f);
