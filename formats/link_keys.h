// Link key descriptions and layout tables: the field-list text of a link's
// key sub-record names each key's parts by field name; when the link is
// first opened the text is compiled into a list of keys and parts, and the
// link's key, sort-key and record lengths and its derived file names are
// worked out from it and from the link's format.
//
// Key-description text: a key number, a blank, then parts joined by "+"
// and ended by ";" (the last ";" may be left out); a further key follows
// after letters (a blank and a letter may stand before them), e.g.
//   1 NAME+CITY; K2 CITY(D,1,3)+"-"+$0A$;
// A part is a field name (at most 20 characters) with an optional "("
// holding up to two option letters C and D, a start position and a length,
// separated by commas, and ")"; or a text in double quotes; or hexadecimal
// digits between "$" characters.
//
// Compiled key-part list, one entry per key, key 0 first:
//   FF FF key-number
//   per field part: field number (0: not in the format), 1, option bits
//                   (C 2, D 1), start position, length (0: the whole field)
//   per literal:    0, kind (2 text, 3 hexadecimal), length, bytes
//   0               the end of the key
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct FileLink;
struct FormatRecord;
struct IsamKeyDescription;
struct LinkChannelNode;

constexpr uint8_t kKeyOptionDescending = 1;  // "D"
constexpr uint8_t kKeyOptionC = 2;           // "C"
constexpr uint8_t kLiteralText = 2;
constexpr uint8_t kLiteralHex = 3;

// One part of a compiled key: a field part (field != 0 or !literal) or a
// literal.
struct LinkKeyPart {
  bool literal = false;
  uint8_t field = 0;    // field part: the format's field number, 0 unknown
  uint8_t options = 0;  // field part: kKeyOption* bits
  uint8_t start = 0;    // field part: start position, 0 none
  uint8_t length = 0;   // field part: 0 the whole field
  uint8_t kind = 0;     // literal: kLiteralText or kLiteralHex
  std::string bytes;    // literal: its bytes
};

struct LinkKey {
  uint8_t number = 0;
  std::vector<LinkKeyPart> parts;
};

// Compiles a key-description text against a format into the key-part list
// and the key lengths of the link (primary key length, longest secondary
// key, key count, most parts in one key). 0, or 174 on a syntax error.
int32_t compile_link_key_description(FileLink& link, const FormatRecord* f);

// The keys of a compiled key-part list, in list order (key 0 first).
std::vector<LinkKey> link_key_parts(const std::vector<uint8_t>& list);

// The link's key description compiled and its layout prepared, once per
// link, and the channel's node given the derived sort and text file names.
// Raises 174, 169 or 33.
void prepare_link_layout(FileLink& link, FormatRecord* f, LinkChannelNode* node);

// The sorts of the MSORT ("M") or KISAM ("T") file of a prepared link, one
// per key of its key-part list and in that order (key 0, unique, first;
// the secondary keys allow duplicates), into table (room for 16); an MSORT
// sort is named by its key number. A field part becomes a segment at the
// field's place in the record (its start position and length taken when
// the part gives them, "D" descending); literals order nothing and are
// left out. An "M" link of a "Y" record keeps its fields as separated
// items: a part there selects its field's item (the position table's
// column) and must name the first field of its group. *count gets the
// number of sorts. 0, or 174 for a key no segment can express, 51/52 for
// more than 16 keys, 53 for too many parts, 41 for a key above 144 bytes.
int32_t link_sort_definitions(const FileLink& link, const FormatRecord* f, IsamKeyDescription* table, int* count);
