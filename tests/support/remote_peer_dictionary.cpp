/*
 * Turns a flat list of keyed dictionary records into the complete bodies that answer a format load
 * and a link load. Both builders index the records by key, fetch the main record of the name, and
 * follow the sub-record letters stored in it to gather the variable parts. They then fill a zeroed
 * header with flags, sizes and names and append the parts in the order the header announces them.
 * serve_dictionary drives both, handing the peer one finished reply per main record, so nothing is
 * built while a request is being answered.
 */
#include "support/remote_peer_dictionary.h"

#include <algorithm>
#include <map>

#include "extdata/remote_protocol.h"

namespace remote_peer {
namespace {

using Bytes = std::vector<uint8_t>;

// The caller must know that both bytes exist, as nothing is checked here. The casts to uint8_t
// keep bytes from 0x80 up from being sign-extended: 01 80 gives 384.
uint32_t be16_at(const std::string& s, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[at]) << 8 | static_cast<uint8_t>(s[at + 1]));
}
void put16(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
void put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

class Records {
 public:
  explicit Records(const std::vector<dictbuild::Record>& records) {
    // Of two records with the same key the later one wins.
    for (const dictbuild::Record& r : records) by_key_[r.key] = r.data;
  }
  const std::string* main(char cls, const std::string& name) const {
    auto it = by_key_.find(std::string(1, cls) + dictbuild::pad(name, 8));
    // The pointer leads into the map, so it is good only as long as this Records object lives.
    return it == by_key_.end() ? nullptr : &it->second;
  }
  // A sub-record's content (behind its 15-byte header), its chunks joined.
  std::string sub(char cls, const std::string& name, char letter) const {
    const std::string head = std::string(1, cls) + dictbuild::pad(name, 8) + letter;
    std::string whole;
    // Bytes 5-6 of the joined text hold the total length, header included. With a total of 40 and
    // a first chunk of 30 bytes, chunk '2' is fetched as well. Only the first chunk carries the
    // header; later ones are appended whole.
    for (char seq = '1';; ++seq) {
      auto it = by_key_.find(head + seq);
      if (it == by_key_.end()) break;
      whole += it->second;
      if (whole.size() >= dictbuild::kSubHeader && whole.size() >= be16_at(whole, 5)) break;
    }
    if (whole.size() < dictbuild::kSubHeader) return {};
    // A missing chunk leaves less than the stated total, so the smaller size counts; surplus bytes
    // behind the total are cut off.
    whole.resize(std::min<size_t>(whole.size(), be16_at(whole, 5)));
    return whole.substr(dictbuild::kSubHeader);
  }

 private:
  std::map<std::string, std::string> by_key_;
};

// The occurrence count of field n from attribute sublist 1 (0xFE, field,
// u16 count, mark), 1 when it has none.
uint32_t occurrences(const std::string& attrs, const uint16_t (&offsets)[8], uint32_t n) {
  const size_t at = offsets[1];
  if (at + 2 > attrs.size()) return 1;
  // The sublist's leading u16 does not count itself, hence the 2; the end is clamped to the data
  // present.
  const size_t end = std::min(attrs.size(), at + 2 + be16_at(attrs, at));
  for (size_t p = at + 2; p + 5 <= end; p += 5)
    if (static_cast<uint8_t>(attrs[p]) == 0xFE && static_cast<uint8_t>(attrs[p + 1]) == n) return be16_at(attrs, p + 2);
  return 1;
}

}  // namespace

Bytes format_load_reply(const std::vector<dictbuild::Record>& records, const std::string& name) {
  const Records dict(records);
  const std::string* main = dict.main('F', name);
  // Byte 95 is the highest one read from the main record below.
  if (main == nullptr || main->size() < 96) return {};
  const std::string desc = dict.sub('F', name, (*main)[57]);
  const std::string names = dict.sub('F', name, (*main)[63]);
  const std::string attrs = (*main)[60] != ' ' ? dict.sub('F', name, (*main)[60]) : std::string();
  if (desc.size() < 2 || names.empty()) return {};
  const uint32_t dsize = static_cast<uint8_t>(desc[0]), count = static_cast<uint8_t>(desc[1]);
  // A descriptor needs 13 bytes because the u16 at its offset 11 is read for the positions.
  if (dsize < 13 || desc.size() < 2 + static_cast<size_t>(dsize) * count) return {};
  uint16_t offsets[8] = {};
  // Each sublist is a u16 length and that many bytes. Lengths 0 and 10 put the first three
  // sublists at 0, 2 and 14; slots past the end of the data stay 0.
  for (size_t k = 0, at = 0; k < 8 && at + 2 <= attrs.size(); ++k) {
    offsets[k] = static_cast<uint16_t>(at);
    at += 2 + be16_at(attrs, at);
  }
  // The index is the list's slot in the header's size table; lists not filled here go out with
  // size 0.
  std::string lists[12];
  lists[3] = desc.substr(2, dsize * count);
  lists[4] = attrs;
  // The first byte is not part of the list: it travels in header byte 8.
  lists[5] = names.substr(1);
  uint32_t keys = 0;
  for (uint32_t n = 1; n <= count; ++n)
    if (static_cast<uint8_t>(lists[3][(n - 1) * dsize + 4]) & 0x40) ++keys;
  const bool positions = (*main)[93] != 0 && (*main)[93] != ' ';
  if (positions) {
    for (uint32_t n = 1; n <= count; ++n) {
      const std::string d = lists[3].substr((n - 1) * dsize, dsize);
      Bytes e(4);
      put16(e, 0, be16_at(d, 11));
      // A field whose byte 0 is 8 and which occurs 3 times gets 24.
      put16(e, 2, static_cast<uint8_t>(d[0]) * occurrences(attrs, offsets, n));
      lists[10].append(e.begin(), e.end());
    }
  }
  Bytes r(108, 0);
  r[6] = static_cast<uint8_t>(count);
  r[7] = static_cast<uint8_t>(dsize);
  r[8] = static_cast<uint8_t>(names[0]);
  r[11] = static_cast<uint8_t>((*main)[90]);
  r[12] = static_cast<uint8_t>(keys);
  r[13] = static_cast<uint8_t>(positions ? count : 0);
  r[17] = (*main)[95] == 'Y' ? 1 : 0;
  put16(r, 26, be16_at(*main, 91));
  for (int k = 0; k < 12; ++k) put32(r, 36 + 4 * static_cast<size_t>(k), static_cast<uint32_t>(lists[k].size()));
  for (int k = 0; k < 8; ++k) put16(r, 84 + 2 * static_cast<size_t>(k), offsets[k]);
  const std::string padded = dictbuild::pad(name, 8);
  std::copy(padded.begin(), padded.end(), r.begin() + 100);
  // The order must match the size table, since a list is found only by adding up the sizes before
  // it: list 5 starts at 108 plus the sizes of lists 3 and 4.
  for (const std::string& l : lists) r.insert(r.end(), l.begin(), l.end());
  return r;
}

Bytes link_load_reply(const std::vector<dictbuild::Record>& records, const std::string& name) {
  const Records dict(records);
  const std::string* main = dict.main('B', name);
  // The last field copied ends at byte 223.
  if (main == nullptr || main->size() < 224) return {};
  const std::string& m = *main;
  auto trimmed = [](std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  };
  // A leading '/' in the 8-character field means that the name stands in the 14-character field at
  // 136 instead; the sort file's name works the same way.
  const std::string data = trimmed(m[9] == '/' ? m.substr(136, 14) : m.substr(9, 8));
  const std::string sort = trimmed(m[113] == '/' ? m.substr(150, 14) : m.substr(113, 8));
  const std::string text_file = trimmed(m.substr(164, 14));
  const std::string text = trimmed(m.substr(186, 30));
  // The key sub-record: 6 bytes of sizes, the u16 lengths of the key
  // description and of the key-definition block (less its first byte).
  std::string field_text, definitions;
  if (m[62] != ' ') {
    const std::string sub = dict.sub('B', name, m[62]);
    if (sub.size() >= 10) {
      // The two lengths lie behind the parts that the sizes describe: with 2 and 3 in the first
      // bytes and 10 in the u16, they start at 21 and the key description at 25.
      const size_t at = 6 + be16_at(sub, 2) + static_cast<uint8_t>(sub[0]) + static_cast<uint8_t>(sub[1]);
      const uint32_t tl = be16_at(sub, at), bl = be16_at(sub, at + 2) + 1;
      field_text = sub.substr(at + 4, tl);
      definitions = std::string(1, '\0') + sub.substr(at + 4 + tl, bl);
    }
  }
  Bytes r(93, 0);
  r[6] = m[63] != ' ' ? 1 : 0;
  r[8] = m[57] == 'Y' ? 1 : 0;
  std::copy(m.begin() + 59, m.begin() + 62, r.begin() + 17);
  r[20] = static_cast<uint8_t>(m[125]);
  // The blanks are already trimmed, so these count exactly the bytes appended below; at most 14 or
  // 30, they fit a byte.
  r[21] = static_cast<uint8_t>(data.size());
  r[22] = static_cast<uint8_t>(sort.size());
  r[23] = static_cast<uint8_t>(text_file.size());
  r[24] = static_cast<uint8_t>(text.size());
  put32(r, 27, static_cast<uint32_t>(field_text.size()));
  put32(r, 31, static_cast<uint32_t>(definitions.size()));
  // The limit is decimal text, so "42" and blanks becomes 00 00 00 2A. std::stoul throws when the
  // field holds no number.
  put32(r, 47, static_cast<uint32_t>(std::stoul(m.substr(126, 10))));
  // These names keep their full 8 characters, blanks included; the slots at 59 and 75 stay zero.
  std::copy(m.begin() + 1, m.begin() + 9, r.begin() + 51);
  std::copy(m.begin() + 65, m.begin() + 73, r.begin() + 67);
  std::copy(m.begin() + 216, m.begin() + 224, r.begin() + 83);
  std::copy(m.begin() + 63, m.begin() + 65, r.begin() + 91);
  for (const std::string* s : std::initializer_list<const std::string*>{&data, &sort, &text_file, &text, &field_text, &definitions})
    r.insert(r.end(), s->begin(), s->end());
  return r;
}

void serve_dictionary(Peer& peer, const std::vector<dictbuild::Record>& records) {
  for (const dictbuild::Record& r : records) {
    // Main records have a 9-byte key, the class letter and the padded name; sub-record keys are
    // longer and are reached through their main record.
    if (r.key.size() != 9) continue;
    // The peer looks names up without trailing blanks, so they are stored that way; the builders
    // pad them again.
    std::string name = r.key.substr(1);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    if (r.key[0] == 'F') peer.put_dictionary_record(remote::kReqLoadFormat, name, format_load_reply(records, name));
    if (r.key[0] == 'B') peer.put_dictionary_record(remote::kReqLoadLink, name, link_load_reply(records, name));
  }
}

}  // namespace remote_peer
