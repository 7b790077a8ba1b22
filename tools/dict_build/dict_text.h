// The data dictionary fixture builder: a readable text of formats, fields,
// attribute lists and links becomes the records of a "QDDBD" dictionary,
// written by a BASIC script that kbasic runs, so the file is made by the
// system's own file layer (a native DIRECT file, key length 11, records of
// 256 bytes, long sub-records chunked under consecutive keys).
//
// The text, one item a line ("!" starts a comment):
//   FORMAT name [RECLEN=n] [Y] [POSITIONS] [CLASS=c] [CHANGED=MM/DD/YY HH:MI:SS]
//   FIELD name LEN=n [TYPE=s] [PREC=p] [DATE=k] [MASK=c] [RULE=e] [YESNO]
//         [KEY] [OCCURS=n[Y]] [ALT=name] [DEFAULT=text | DM=mask] [AT=offset]
//         [GROUPEND]
//   LINK name KIND=k DATA=file FORMAT=name [SORT=file] [TEXTFILE=file]
//        [PROGRAM=name] [LIMIT=n] [Y]
//   KEYS text          (the link's key description: a key number, a blank,
//                      field names joined by "+", ";"; a further key
//                      starts with a letter: 1 NAME+CITY(1,3); K2 CITY;)
//   KEYDEF n text      (a key program definition, e.g. 1 E1$(1,4)+E1$(10,2))
// Fields follow each other from offset 0 unless AT= places them. PREC is
// the stored precision code (decimals plus one). DEFAULT= and DM= (a date
// mask for XML) take the rest of the line; both live in the field's entry
// of the fifth attribute list, so a field has one or the other. ALT= is
// the field's alternate name in the language sub-record "5" (language 1).
#pragma once
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "formats/field_rules.h"

namespace dictbuild {

constexpr uint32_t kDictRecordLength = 256;
constexpr uint32_t kDictKeyLength = 11;
constexpr uint32_t kDescriptorSize = 13;
constexpr uint32_t kNameEntrySize = 20;
constexpr uint32_t kSubHeader = 15;

struct Field {
  std::string name;
  uint32_t length = 1, type = 0, prec = 0, date = 0, mask = 0, rule = 0, occurs = 0, at = 0;
  bool yesno = false, key = false, occurs_y = false, group_end = false, has_at = false, has_default = false;
  bool has_date_mask = false;
  std::string default_text;  // or "DM=" and the mask
  std::string alternate;
  int line = 0;  // of the text, for messages
};

struct Format {
  std::string name;
  uint32_t record_length = 0, dict_class = 0;
  bool y_flag = false, positions = false;
  std::string changed = "01/01/00 00:00:00";
  std::vector<Field> fields;
  int line = 0;
};

struct Link {
  std::string name, kind = "I", data, format, sort, text_file, program;
  uint32_t limit = 0;
  bool y_flag = false;
  std::string keys;
  std::vector<std::pair<uint32_t, std::string>> keydefs;
};

struct Record {
  std::string key;  // up to 11 bytes, zero-padded by the file
  std::string data;
};

inline std::string pad(const std::string& s, size_t n) {
  std::string r = s.substr(0, n);
  r.resize(n, ' ');
  return r;
}

inline void put_be16(std::string& s, size_t at, uint32_t v) {
  s[at] = static_cast<char>((v >> 8) & 0xFF);
  s[at + 1] = static_cast<char>(v & 0xFF);
}

inline void place(std::string& s, size_t at, const std::string& text) {
  if (s.size() < at + text.size()) s.resize(at + text.size(), ' ');
  s.replace(at, text.size(), text);
}

// A sub-record: the 15-byte header and the content, cut into chunks of one
// file record under keys ending "1", "2", ...
inline void add_sub_record(std::vector<Record>& out, char cls, const std::string& name, char letter,
                           const std::string& content) {
  std::string whole(kSubHeader, '\0');
  whole[0] = static_cast<char>(0xFF);
  whole[1] = static_cast<char>(0xFF);
  whole[2] = cls;
  whole[3] = letter;
  whole += content;
  put_be16(whole, 5, static_cast<uint32_t>(whole.size()));
  char seq = '1';
  for (size_t at = 0; at < whole.size(); at += kDictRecordLength) {
    out.push_back({std::string(1, cls) + pad(name, 8) + letter + seq, whole.substr(at, kDictRecordLength)});
    ++seq;
  }
}

inline std::string field_descriptor(const Field& f, uint32_t offset) {
  std::string d(kDescriptorSize, '\0');
  d[0] = static_cast<char>(f.length);
  d[1] = static_cast<char>(((f.prec & 0x0F) << 4) | ((f.type & 7) << 1));
  const uint32_t date_low = f.date >= 7 ? f.date - 7 : f.date;
  d[2] = static_cast<char>((date_low & 7) | ((f.mask & 7) << 3) | ((f.rule & 3) << 6));
  d[3] = static_cast<char>((f.has_default ? 0x10 : 0) | (f.has_date_mask ? 0x08 : 0));
  uint8_t b4 = 0;
  if (f.date >= 7) b4 |= 0x01;
  if (f.type & 8) b4 |= 0x02;
  if (f.occurs) b4 |= 0x10;
  if (f.key) b4 |= 0x40;
  if (f.yesno) b4 |= 0x80;
  d[4] = static_cast<char>(b4);
  if (f.group_end) d[1] = static_cast<char>(static_cast<uint8_t>(d[1]) | 1);
  put_be16(d, 11, offset + 1);
  return d;
}

inline std::vector<Record> format_records(const Format& f) {
  std::vector<Record> out;
  std::string main(96, ' ');
  main[0] = 'F';
  place(main, 1, pad(f.name, 8));
  main[57] = 'D';
  bool attrs = false;
  for (const Field& x : f.fields) attrs = attrs || x.occurs || x.has_default || x.has_date_mask;
  main[60] = attrs ? 'A' : ' ';
  main[63] = 'N';
  bool texts = false;
  for (const Field& x : f.fields) texts = texts || !x.alternate.empty();
  if (texts) main[65] = 'L';
  place(main, 66, pad(f.changed.substr(0, 8), 8));
  place(main, 82, pad(f.changed.size() > 9 ? f.changed.substr(9) : "", 8));
  main[90] = static_cast<char>(f.dict_class);
  uint32_t end = 0, at = 0;
  std::string desc, names, occurs, defaults;
  for (size_t i = 0; i < f.fields.size(); ++i) {
    const Field& x = f.fields[i];
    const uint32_t offset = x.has_at ? x.at : at;
    desc += field_descriptor(x, offset);
    names += pad(x.name, kNameEntrySize);
    const uint32_t n = x.occurs ? x.occurs : 1;
    at = offset + x.length * n;
    if (at > end) end = at;
    const auto number = static_cast<char>(i + 1);
    if (x.occurs) {
      occurs += std::string{static_cast<char>(0xFE), number, static_cast<char>(x.occurs >> 8),
                            static_cast<char>(x.occurs & 0xFF), x.occurs_y ? 'Y' : 'N'};
    }
    if (x.has_default || x.has_date_mask) {
      defaults += std::string{static_cast<char>(0xFF), number, static_cast<char>(x.default_text.size())};
      defaults += x.default_text;
    }
  }
  const uint32_t reclen = f.record_length ? f.record_length : end;
  main[91] = static_cast<char>(reclen >> 8);
  main[92] = static_cast<char>(reclen & 0xFF);
  main[93] = f.positions ? 1 : 0;
  main[95] = f.y_flag ? 'Y' : ' ';
  out.push_back({"F" + pad(f.name, 8), main});
  std::string d{static_cast<char>(kDescriptorSize), static_cast<char>(f.fields.size())};
  add_sub_record(out, 'F', f.name, 'D', d + desc);
  if (attrs) {
    std::string a;
    for (int list = 0; list < 8; ++list) {
      const std::string& body = list == 0 ? occurs : list == 4 ? defaults : std::string();
      std::string len(2, '\0');
      put_be16(len, 0, static_cast<uint32_t>(body.size()));
      a += len + body;
    }
    add_sub_record(out, 'F', f.name, 'A', a);
  }
  add_sub_record(out, 'F', f.name, 'N', std::string(1, static_cast<char>(kNameEntrySize)) + names);
  if (texts) {
    std::string t{static_cast<char>(kNameEntrySize), '\0'};
    for (const Field& x : f.fields) t += pad(x.alternate, kNameEntrySize);
    add_sub_record(out, 'F', f.name, '5', t);
  }
  return out;
}

inline std::vector<Record> link_records(const Link& l) {
  std::vector<Record> out;
  std::string main(224, ' ');
  main[0] = 'B';
  place(main, 1, pad(l.name, 8));
  if (l.data.size() > 8) {
    main[9] = '/';
    place(main, 136, pad(l.data, 14));
  } else {
    place(main, 9, pad(l.data, 8));
  }
  main[57] = l.y_flag ? 'Y' : ' ';
  const bool keyed = !l.keys.empty() || !l.keydefs.empty();
  main[62] = keyed ? 'K' : ' ';
  place(main, 65, pad(l.format, 8));
  if (l.sort.size() > 8) {
    main[113] = '/';
    place(main, 150, pad(l.sort, 14));
  } else {
    place(main, 113, pad(l.sort, 8));
  }
  main[125] = l.kind.empty() ? 'I' : l.kind[0];
  char digits[16];
  std::snprintf(digits, sizeof digits, "%010u", l.limit);
  place(main, 126, digits);
  place(main, 164, pad(l.text_file, 14));
  place(main, 216, pad(l.program, 8));
  out.push_back({"B" + pad(l.name, 8), main});
  if (keyed) {
    // The key-definition block after its first byte: count, 8-byte entries,
    // then the texts.
    std::string block(1, static_cast<char>(l.keydefs.size()));
    std::string texts;
    for (const auto& [number, text] : l.keydefs) {
      std::string e(8, '\0');
      e[0] = static_cast<char>(number);
      put_be16(e, 1, static_cast<uint32_t>(texts.size() + 1));
      e[3] = static_cast<char>(text.size());
      block += e;
      texts += text;
    }
    block += texts;
    std::string content(6, '\0');  // bytes 15-20: sizes of nothing before the lists
    std::string lens(4, '\0');
    put_be16(lens, 0, static_cast<uint32_t>(l.keys.size()));
    put_be16(lens, 2, static_cast<uint32_t>(block.size() - 1));
    add_sub_record(out, 'B', l.name, 'K', content + lens + l.keys + block);
  }
  return out;
}

// Refuses, naming its line, what FORMATINCLUDE would refuse of the format
// (error 169) or what its descriptors cannot hold: kbasic must never meet
// a dictionary the builder made and the system cannot load.
inline void check_format(const Format& f) {
  auto fail = [](int line, const std::string& why) {
    throw std::runtime_error("line " + std::to_string(line) + ": " + why);
  };
  if (f.fields.empty()) fail(f.line, "FORMAT " + f.name + " has no FIELD");
  if (f.fields.size() > 255) fail(f.fields[255].line, "FORMAT " + f.name + " has more than 255 fields");
  // The record image: from the first field (0 when it is a key field),
  // every field's occurrences after another.
  const Field& first = f.fields.front();
  uint64_t image = first.key ? 0 : (first.has_at ? first.at : 0);
  uint32_t at = 0;
  std::vector<uint32_t> offsets;
  for (const Field& x : f.fields) {
    const std::string what = "FIELD " + x.name + ": ";
    if (x.length > 255) fail(x.line, what + "LEN=" + std::to_string(x.length) + " is above 255");
    if (x.type > 15) fail(x.line, what + "TYPE=" + std::to_string(x.type) + " is above 15");
    if (x.prec > 15) fail(x.line, what + "PREC=" + std::to_string(x.prec) + " is above 15");
    if (x.date > 14) fail(x.line, what + "DATE=" + std::to_string(x.date) + " is above 14");
    if (x.mask > 7) fail(x.line, what + "MASK=" + std::to_string(x.mask) + " is above 7");
    if (x.rule > 3) fail(x.line, what + "RULE=" + std::to_string(x.rule) + " is above 3");
    if (x.occurs > 65535) fail(x.line, what + "OCCURS=" + std::to_string(x.occurs) + " is above 65535");
    const uint32_t offset = x.has_at ? x.at : at;
    if (offset > 65534) fail(x.line, what + "AT=" + std::to_string(offset) + " is above 65534");
    const uint32_t n = x.occurs ? x.occurs : 1;
    offsets.push_back(offset);
    at = offset + x.length * n;
    image += static_cast<uint64_t>(x.length) * n;
  }
  if (image > kFormatImageMax)
    fail(f.line, "FORMAT " + f.name + ": its record image of " + std::to_string(image) + " bytes is above " +
                     std::to_string(kFormatImageMax));
  for (size_t i = 0; i < f.fields.size(); ++i) {
    const Field& x = f.fields[i];
    if (check_field_definition(x.length, x.prec, x.type, x.date, offsets[i], x.occurs ? x.occurs : 1,
                               static_cast<uint32_t>(image)) != 0)
      fail(x.line, "FIELD " + x.name + ": LEN=" + std::to_string(x.length) + " TYPE=" + std::to_string(x.type) +
                       " PREC=" + std::to_string(x.prec) + " DATE=" + std::to_string(x.date) +
                       (x.has_at ? " AT=" + std::to_string(x.at) : std::string()) +
                       " is no field kbasic takes (FORMATINCLUDE would give 169)");
  }
}

inline std::string value_of(const std::string& word, const std::string& key) {
  return word.compare(0, key.size() + 1, key + "=") == 0 ? word.substr(key.size() + 1) : std::string("\x01");
}

inline uint32_t number_of(const std::string& s) { return static_cast<uint32_t>(std::stoul(s)); }

// Parses the text; throws std::runtime_error naming the bad line.
inline std::vector<Record> build_records(const std::string& text) {
  std::vector<Format> formats;
  std::vector<Link> links;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '!') continue;
    std::istringstream words(line.substr(first));
    std::string head;
    words >> head;
    auto fail = [&](const std::string& why) {
      throw std::runtime_error("line " + std::to_string(number) + ": " + why);
    };
    if (head == "KEYS" || head == "KEYDEF") {
      if (links.empty()) fail("no LINK before " + head);
      std::string rest;
      std::getline(words, rest);
      rest = rest.substr(rest.find_first_not_of(' ') == std::string::npos ? 0 : rest.find_first_not_of(' '));
      if (head == "KEYS") {
        links.back().keys += rest;
      } else {
        const size_t sp = rest.find(' ');
        if (sp == std::string::npos) fail("KEYDEF needs a key number and a text");
        links.back().keydefs.push_back({number_of(rest.substr(0, sp)), rest.substr(sp + 1)});
      }
      continue;
    }
    std::string name;
    words >> name;
    if (name.empty()) fail("a name is missing");
    // Names kbasic could not reach are refused here rather than stored
    // cut short: a format has 3 to 8 of the characters a program line
    // takes after its sigil, a link 3 to 8 (OPEN LINK takes no other), a
    // field up to 20.
    if (head == "FORMAT" && name.size() > 8) fail("FORMAT name " + name + " is longer than 8 characters");
    if (head == "FORMAT" && name.size() < 3) fail("FORMAT name " + name + " is shorter than 3 characters");
    if (head == "FORMAT")
      for (const char c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '%' && c != '-' && c != '_' && u < 128)
          fail("FORMAT name " + name + " holds the character '" + std::string(1, c) + "'");
      }
    if (head == "LINK" && (name.size() < 3 || name.size() > 8))
      fail("LINK name " + name + " is not 3 to 8 characters");
    if (head == "FIELD" && name.size() > kNameEntrySize) fail("FIELD name " + name + " is longer than 20 characters");
    std::vector<std::string> opts;
    for (std::string w; words >> w;) opts.push_back(w);
    // DEFAULT= and CHANGED= may hold blanks: the rest of the line.
    auto rest_from = [&](size_t i) {
      std::string r;
      for (size_t j = i; j < opts.size(); ++j) r += (j > i ? " " : "") + opts[j];
      return r;
    };
    if (head == "FORMAT") {
      Format f;
      f.name = name;
      f.line = number;
      for (size_t i = 0; i < opts.size(); ++i) {
        const std::string& w = opts[i];
        std::string v;
        if ((v = value_of(w, "RECLEN")) != "\x01") f.record_length = number_of(v);
        else if ((v = value_of(w, "CLASS")) != "\x01") f.dict_class = number_of(v);
        else if ((v = value_of(w, "CHANGED")) != "\x01") { f.changed = v + (i + 1 < opts.size() ? " " + rest_from(i + 1) : ""); break; }
        else if (w == "Y") f.y_flag = true;
        else if (w == "POSITIONS") f.positions = true;
        else fail("unknown FORMAT option " + w);
      }
      formats.push_back(f);
    } else if (head == "FIELD") {
      if (formats.empty()) fail("no FORMAT before FIELD");
      Field x;
      x.name = name;
      x.line = number;
      for (size_t i = 0; i < opts.size(); ++i) {
        const std::string& w = opts[i];
        std::string v;
        if ((v = value_of(w, "LEN")) != "\x01") x.length = number_of(v);
        else if ((v = value_of(w, "TYPE")) != "\x01") x.type = number_of(v);
        else if ((v = value_of(w, "PREC")) != "\x01") x.prec = number_of(v);
        else if ((v = value_of(w, "DATE")) != "\x01") x.date = number_of(v);
        else if ((v = value_of(w, "MASK")) != "\x01") x.mask = number_of(v);
        else if ((v = value_of(w, "RULE")) != "\x01") x.rule = number_of(v);
        else if ((v = value_of(w, "ALT")) != "\x01") x.alternate = v;
        else if ((v = value_of(w, "AT")) != "\x01") { x.at = number_of(v); x.has_at = true; }
        else if ((v = value_of(w, "OCCURS")) != "\x01") {
          x.occurs_y = !v.empty() && v.back() == 'Y';
          x.occurs = number_of(x.occurs_y ? v.substr(0, v.size() - 1) : v);
        } else if ((v = value_of(w, "DEFAULT")) != "\x01") {
          x.has_default = true;
          x.default_text = v + (i + 1 < opts.size() ? " " + rest_from(i + 1) : "");
          break;
        } else if ((v = value_of(w, "DM")) != "\x01") {
          x.has_date_mask = true;
          x.default_text = "DM=" + v + (i + 1 < opts.size() ? " " + rest_from(i + 1) : "");
          break;
        } else if (w == "YESNO") x.yesno = true;
        else if (w == "KEY") x.key = true;
        else if (w == "GROUPEND") x.group_end = true;
        else fail("unknown FIELD option " + w);
      }
      formats.back().fields.push_back(x);
    } else if (head == "LINK") {
      Link l;
      l.name = name;
      for (const std::string& w : opts) {
        std::string v;
        if ((v = value_of(w, "KIND")) != "\x01") l.kind = v;
        else if ((v = value_of(w, "DATA")) != "\x01") l.data = v;
        else if ((v = value_of(w, "FORMAT")) != "\x01") l.format = v;
        else if ((v = value_of(w, "SORT")) != "\x01") l.sort = v;
        else if ((v = value_of(w, "TEXTFILE")) != "\x01") l.text_file = v;
        else if ((v = value_of(w, "PROGRAM")) != "\x01") l.program = v;
        else if ((v = value_of(w, "LIMIT")) != "\x01") l.limit = number_of(v);
        else if (w == "Y") l.y_flag = true;
        else fail("unknown LINK option " + w);
      }
      links.push_back(l);
    } else {
      fail("unknown item " + head);
    }
  }
  std::vector<Record> out;
  for (const Format& f : formats) check_format(f);
  for (const Format& f : formats)
    for (Record& r : format_records(f)) out.push_back(r);
  for (const Link& l : links)
    for (Record& r : link_records(l)) out.push_back(r);
  return out;
}

inline std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string r;
  for (unsigned char c : bytes) {
    r += digits[c >> 4];
    r += digits[c & 15];
  }
  return r;
}

// The typed lines that make the dictionary file `file` from the records.
inline std::string basic_script(const std::vector<Record>& records, const std::string& file = "QDDBD") {
  std::string s = "DIRECT \"" + file + "\"," + std::to_string(kDictKeyLength) + "," +
       std::to_string(records.size() + 16) + "," + std::to_string(kDictRecordLength) + "\n";
  s += "OPEN (31)\"" + file + "\"\n";
  for (const Record& r : records) {
    s += "WRITE RECORD (31,KEY=ATH(\"" + hex(r.key) + "\"))";
    // Long data goes in pieces: a typed line is limited.
    const std::string h = hex(r.data);
    for (size_t at = 0; at < h.size(); at += 200) s += std::string(at ? "+" : "") + "ATH(\"" + h.substr(at, 200) + "\")";
    s += "\n";
  }
  s += "CLOSE (31)\n";
  return s;
}

}  // namespace dictbuild
