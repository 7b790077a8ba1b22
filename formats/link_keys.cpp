// The key-description compiler of file links and the layout of linked
// files: key and record lengths, derived file names and the tables that
// map a linked file's records onto its format's fields.
#include "formats/link_keys.h"

#include <cstdio>
#include <cstring>

#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "formats/field_display_width.h"
#include "formats/file_links.h"
#include "formats/format_services.h"
#include "formats/format_table.h"
#include "isam/isam_key_description.h"

namespace {

// Character classes of the key-description text.
enum CharClass : uint8_t {
  kLetter,
  kDigit,
  kNameMark,  // "%", "-", "_"
  kBlank,
  kOpen,
  kComma,
  kClose,
  kPlus,
  kSemicolon,
  kQuote,
  kDollar,
  kOther,
};
constexpr int kClasses = 11;  // kOther has no transitions
constexpr int kStates = 26;
constexpr int8_t X = -1;       // not listed: error 174

uint8_t class_of(uint8_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return kLetter;
  if (c >= '0' && c <= '9') return kDigit;
  switch (c) {
    case '%': case '-': case '_': return kNameMark;
    case ' ': return kBlank;
    case '(': return kOpen;
    case ',': return kComma;
    case ')': return kClose;
    case '+': return kPlus;
    case ';': return kSemicolon;
    case '"': return kQuote;
    case '$': return kDollar;
    default: return kOther;
  }
}

// The next state by state and character class.
constexpr int8_t kNext[kStates][kClasses] = {
    //  let dig %-_ blk  (   ,   )   +   ;   "   $
    {0, 1, X, X, X, X, X, X, X, X, X},            // 0
    {X, 1, X, 2, X, X, X, X, X, X, X},            // 1 key number digit
    {X, X, X, 3, X, X, X, X, X, X, X},            // 2 key header
    {4, 4, X, 3, X, X, X, X, X, 19, 22},          // 3
    {4, 4, 4, 5, 6, X, X, 15, 15, X, X},          // 4 field-name character
    {X, X, X, X, 6, X, X, 15, 15, X, X},          // 5
    {7, 11, X, 6, X, X, X, X, X, X, X},           // 6
    {7, X, X, X, X, 8, 14, X, X, X, X},           // 7 first option letter
    {9, 11, X, 8, X, X, X, X, X, X, X},           // 8
    {9, X, X, X, X, 10, 14, X, X, X, X},          // 9 second option letter
    {X, 11, X, 10, X, X, X, X, X, X, X},          // 10
    {X, 11, X, X, X, 12, 14, X, X, X, X},         // 11 start-position digit
    {X, 13, X, 12, X, X, X, X, X, X, X},          // 12
    {X, 13, X, X, X, X, 14, X, X, X, X},          // 13 length digit
    {X, X, X, 14, X, X, X, 15, 15, X, X},         // 14
    {X, X, X, 15, X, X, X, 16, 17, X, X},         // 15 the field part
    {4, 4, X, 3, X, X, X, X, X, 19, 22},          // 16 the next part
    {0, X, X, 18, X, X, X, X, X, X, X},           // 17 end of key
    {0, X, X, 18, X, X, X, X, X, X, X},           // 18
    {20, 20, 20, 20, 20, 20, 20, 20, 20, 21, 20},  // 19 text literal
    {20, 20, 20, 20, 20, 20, 20, 20, 20, 21, 20},  // 20 literal character
    {X, X, X, 21, X, X, X, 25, 25, X, X},         // 21
    {23, 23, X, X, X, X, X, X, X, X, 24},         // 22 hexadecimal literal
    {23, 23, X, X, X, X, X, X, X, X, 24},         // 23 hexadecimal digit
    {X, X, X, 24, X, X, X, 25, 25, X, X},         // 24
    {X, X, X, 25, X, X, X, 16, 17, X, X},         // 25 the literal part
};

// States whose action emits what came before the character that leads
// there; that character is looked at again in the new state.
bool rescans(int state) { return state == 2 || state == 15 || state == 25; }

// States the text may end in: an implicit ";" closes the key.
bool ends_with_implicit_close(int state) {
  return state == 4 || state == 5 || state == 14 || state == 15 || state == 21 || state == 24 || state == 25;
}

struct SyntaxError {};

// The part being built and the list so far.
class KeyDescriptionCompiler {
 public:
  KeyDescriptionCompiler(const FormatRecord* f, std::vector<uint8_t>* out) : f_(f), out_(*out) {}

  void feed(uint8_t c, int* state) {
    for (;;) {
      const uint8_t cls = class_of(c);
      const int next = cls == kOther ? X : kNext[*state][cls];
      if (next < 0) throw SyntaxError{};
      const bool again = rescans(next) && next != *state;
      enter(next, c, *state);
      *state = next;
      if (!again) return;
    }
  }

  void finish(int state) {
    if (ends_with_implicit_close(state)) feed(';', &state);
    if (state != 0 && state != 17 && state != 18) throw SyntaxError{};
  }

 private:
  const FormatRecord* f_;
  std::vector<uint8_t>& out_;
  uint32_t key_number_ = 0;
  std::string name_;
  uint32_t start_ = 0, length_ = 0;
  uint8_t options_ = 0;
  uint32_t option_letters_ = 0;
  std::string literal_;
  uint8_t literal_kind_ = 0;
  int half_ = -1;

  static uint32_t digit_into(uint32_t v, uint8_t c) {
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 255) throw SyntaxError{};
    return v;
  }
  void option(uint8_t c) {
    const uint8_t u = static_cast<uint8_t>(c & ~0x20);
    if (u != 'C' && u != 'D') throw SyntaxError{};
    options_ |= u == 'C' ? kKeyOptionC : kKeyOptionDescending;
  }
  void start_part() {
    name_.clear();
    start_ = length_ = 0;
    options_ = 0;
    option_letters_ = 0;
    literal_.clear();
    half_ = -1;
  }
  void emit_field_part() {
    uint8_t key[kFieldNameBytes];
    std::memset(key, ' ', sizeof key);
    std::memcpy(key, name_.data(), name_.size());
    const int n = find_format_field(f_, key, kFieldNameBytes);
    out_.insert(out_.end(), {static_cast<uint8_t>(n > 0 ? n : 0), 1, options_, static_cast<uint8_t>(start_),
                             static_cast<uint8_t>(length_)});
  }
  void emit_literal_part() {
    if (half_ >= 0 || literal_.size() > 255) throw SyntaxError{};
    out_.insert(out_.end(), {0, literal_kind_, static_cast<uint8_t>(literal_.size())});
    out_.insert(out_.end(), literal_.begin(), literal_.end());
  }

  // The action of a state, when it is entered from another state or from
  // itself on a character that belongs to it.
  void enter(int state, uint8_t c, int from) {
    switch (state) {
      case 1:
        if (from != 1) key_number_ = 0;
        key_number_ = digit_into(key_number_, c);
        break;
      case 2:
        out_.insert(out_.end(), {0xFF, 0xFF, static_cast<uint8_t>(key_number_)});
        start_part();
        break;
      case 4:
        if (from == 3 || from == 16) start_part();
        if (name_.size() == kFieldNameBytes) throw SyntaxError{};
        name_ += static_cast<char>(c);
        break;
      case 7:
        if (option_letters_++ != 0) throw SyntaxError{};
        option(c);
        break;
      case 9:
        if (option_letters_++ != 1) throw SyntaxError{};
        option(c);
        break;
      case 11:
        if (from != 11) start_ = 0;
        start_ = digit_into(start_, c);
        break;
      case 13:
        if (from != 13) length_ = 0;
        length_ = digit_into(length_, c);
        break;
      case 15:
        if (from != 15) emit_field_part();
        break;
      case 16:
        start_part();
        break;
      case 17:
        out_.push_back(0);
        break;
      case 19:
        start_part();
        literal_kind_ = kLiteralText;
        break;
      case 20:
        literal_ += static_cast<char>(c);
        break;
      case 22:
        start_part();
        literal_kind_ = kLiteralHex;
        break;
      case 23: {
        const uint8_t u = c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 32) : c;
        const int d = u >= '0' && u <= '9' ? u - '0' : u >= 'A' && u <= 'F' ? u - 'A' + 10 : -1;
        if (d < 0) throw SyntaxError{};
        if (half_ < 0) {
          half_ = d;
        } else {
          literal_ += static_cast<char>(half_ * 16 + d);
          half_ = -1;
        }
        break;
      }
      case 25:
        if (from != 25) emit_literal_part();
        break;
      default:
        break;
    }
  }
};

// What the byte at q of a key's parts starts: a field part (a field number,
// or 0 for a name the format lacks, then 1), a literal (0, then its kind)
// or the end of the key (0).
enum PartKind { kFieldPart, kLiteralPart, kKeyEnd };

PartKind part_at(const std::vector<uint8_t>& list, size_t q) {
  if (list[q] != 0) return kFieldPart;
  if (q + 1 >= list.size()) return kKeyEnd;
  if (list[q + 1] == 1) return kFieldPart;
  if (list[q + 1] == kLiteralText || list[q + 1] == kLiteralHex) return kLiteralPart;
  return kKeyEnd;
}

// The byte span of each key of a list: [begin, end) including its 0.
struct KeySpan {
  size_t begin, end;
};

std::vector<KeySpan> key_spans(const std::vector<uint8_t>& list) {
  std::vector<KeySpan> spans;
  size_t p = 0;
  while (p + 3 <= list.size() && list[p] == 0xFF && list[p + 1] == 0xFF) {
    size_t q = p + 3;
    for (;;) {
      if (q >= list.size()) return spans;
      const PartKind k = part_at(list, q);
      if (k == kKeyEnd) break;
      q += k == kFieldPart ? 5 : q + 2 < list.size() ? 3u + list[q + 2] : 3u;
    }
    spans.push_back({p, q + 1});
    p = q + 1;
  }
  return spans;
}

// The occurs entry of field n: its count, and whether it is marked "Y".
uint32_t occurrences(const FormatRecord* f, uint32_t n, bool* marked) {
  *marked = false;
  const uint8_t* d = format_field(f, n);
  if (d == nullptr || !field_occurs(d)) return 1;
  const uint8_t* e = occurs_entry(f, n);
  if (e == nullptr) throw_error(kErrFormatCorrupt);
  *marked = e[2] == 'Y';
  const uint32_t count = (static_cast<uint32_t>(e[0]) << 8) | e[1];
  if (count == 0) throw_error(kErrFormatCorrupt);
  return count;
}

bool ends_group(const uint8_t* d) { return (d[1] & 1) != 0; }

// The key length a part adds.
uint32_t part_length(const FormatRecord* f, const LinkKeyPart& p, bool secondary) {
  if (p.literal) return static_cast<uint32_t>(p.bytes.size());
  if (p.length != 0) return p.length;
  const uint8_t* d = format_field(f, p.field);
  if (d == nullptr) return 0;
  if (secondary && field_type(d) != 0 && field_date_kind(d) == 0) {
    const int32_t w = field_display_width(field_length(d), field_type(d), 0, field_precision(d)) + 1;
    return w > 14 ? 14u : static_cast<uint32_t>(w);
  }
  return field_length(d);
}

// The group table (the format's list 11): (first, last) field pairs of the
// groups of consecutive fields; a one-field group is (0, field), and an
// occurring field marked "Y" stands alone once per occurrence, followed by
// the occurrence number.
void build_link_key_parts(FormatRecord* f) {
  std::vector<uint8_t> groups;
  uint32_t first = 0;
  for (uint32_t n = 1; n <= f->field_count; ++n) {
    const uint8_t* d = format_field(f, n);
    if (d == nullptr) break;
    bool marked = false;
    const uint32_t count = occurrences(f, n, &marked);
    if (marked) {
      for (uint32_t k = 1; k <= count; ++k)
        groups.insert(groups.end(), {0, static_cast<uint8_t>(n), static_cast<uint8_t>(k >> 8), static_cast<uint8_t>(k)});
      first = 0;
      continue;
    }
    if (first == 0) first = n;
    if (ends_group(d) || n == f->field_count) {
      groups.insert(groups.end(), {static_cast<uint8_t>(first == n ? 0 : first), static_cast<uint8_t>(n)});
      first = 0;
    }
  }
  f->lists[kListGroups] = std::move(groups);
}

// The position table of a kind "M" link with the "Y" flag: per field its
// number, its column and its position (from 1).
void build_link_positions(FileLink& link, const FormatRecord* f) {
  link.positions.clear();
  uint32_t column = 1, position = 1;
  for (uint32_t n = 1; n <= f->field_count; ++n) {
    const uint8_t* d = format_field(f, n);
    if (d == nullptr) break;
    bool marked = false;
    const uint32_t count = occurrences(f, n, &marked);
    link.positions.insert(link.positions.end(), {static_cast<uint8_t>(n), static_cast<uint8_t>(column),
                                                 static_cast<uint8_t>(position >> 8), static_cast<uint8_t>(position)});
    position += field_length(d) * count;
    if (marked) column += count;
    else if (ends_group(d)) ++column;
  }
}

// Whether field n begins a group of the group table: it is the first of a
// pair, or stands alone. An alone entry of an occurring field marked "Y"
// carries its occurrence number after the pair.
bool field_begins_group(const FormatRecord* f, uint32_t n) {
  const std::vector<uint8_t>& g = f->lists[kListGroups];
  for (size_t p = 0; p + 2 <= g.size();) {
    const uint32_t first = g[p], last = g[p + 1];
    if (first == n || (first == 0 && last == n)) return true;
    bool marked = false;
    p += 2;
    if (first == 0 && occurrences(f, last, &marked) != 0 && marked) p += 2;
  }
  return false;
}

// The position-table entry of field n: its column and position (from 1).
bool field_position(const FileLink& link, uint32_t n, uint32_t* column, uint32_t* position) {
  for (size_t p = 0; p + 4 <= link.positions.size(); p += 4) {
    if (link.positions[p] != n) continue;
    *column = link.positions[p + 1];
    *position = (static_cast<uint32_t>(link.positions[p + 2]) << 8) | link.positions[p + 3];
    return true;
  }
  return false;
}

constexpr uint32_t kPositionIdentityBytes = 6;
constexpr uint32_t kYKeyExtra = 4;
constexpr uint32_t kYRecordMinimum = 64;
constexpr uint32_t kMinimumRecord = 6;
constexpr uint32_t kDefaultRecordLimit = 300;

void prepare_link_kind(FileLink& link, const FormatRecord* f) {
  link.key_length = link.primary_key_length;
  link.record_length = f->record_length;
  if (f->y_flag) {
    link.key_length += kYKeyExtra;
    if (link.record_length < kYRecordMinimum) link.record_length = kYRecordMinimum;
  }
  if (link.kind == 'I' && link.primary_key_length == 0) {
    link.record_length = link.record_length > f->image_start ? link.record_length - f->image_start : 0;
    if (link.record_limit == 0) link.record_limit = kDefaultRecordLimit;
    // Such a record is known by its position, 6 digits, which its
    // sort-file entries end with.
    if (link.key_count == 0) link.sort_key_length = 0;
    else if (link.sort_key_length == 0) link.sort_key_length = kPositionIdentityBytes + link.longest_secondary_key + 1;
  } else if (link.kind == 'I') {
    if (link.record_length == link.key_length) link.record_length = 0;
    else if (link.record_length != 0 && link.record_length < kMinimumRecord && link.record_limit == 0)
      link.record_length = kMinimumRecord;
    if (link.key_count < 2) link.sort_key_length = 0;
    else if (link.sort_key_length == 0)
      link.sort_key_length = link.longest_secondary_key + link.primary_key_length + 1;
  }
  if (link.kind == 'M' && link.y_flag) build_link_positions(link, f);
}

// The data file's name followed by a suffix, placed before a final "@".
std::string derived_name(const std::string& data, const char* suffix) {
  std::string s = data;
  const bool marker = !s.empty() && s.back() == '@';
  if (marker) s.pop_back();
  s += suffix;
  if (marker) s += '@';
  return s;
}

}  // namespace

int32_t compile_link_key_description(FileLink& link, const FormatRecord* f) {
  std::vector<uint8_t> list;
  try {
    KeyDescriptionCompiler compiler(f, &list);
    int state = 0;
    for (const char c : link.field_text) compiler.feed(static_cast<uint8_t>(c), &state);
    compiler.finish(state);
  } catch (const SyntaxError&) {
    return kErrSecondaryKeyDefinition;
  }
  // Key 0 first: the text's own, or one made of the format's key fields.
  std::vector<KeySpan> spans = key_spans(list);
  std::vector<uint8_t> ordered;
  bool has_primary = false;
  for (const KeySpan& s : spans) {
    if (list[s.begin + 2] != 0 || has_primary) continue;
    has_primary = true;
    ordered.insert(ordered.end(), list.begin() + static_cast<std::ptrdiff_t>(s.begin),
                   list.begin() + static_cast<std::ptrdiff_t>(s.end));
  }
  if (!has_primary) {
    std::vector<uint8_t> primary{0xFF, 0xFF, 0};
    for (uint32_t n = 1; n <= f->field_count; ++n) {
      const uint8_t* d = format_field(f, n);
      if (d != nullptr && field_is_key(d)) primary.insert(primary.end(), {static_cast<uint8_t>(n), 1, 2, 0, 0});
    }
    if (primary.size() > 3) {
      primary.push_back(0);
      ordered = primary;
    }
  }
  bool primary_taken = false;
  for (const KeySpan& s : spans) {
    if (list[s.begin + 2] == 0 && !primary_taken && has_primary) {
      primary_taken = true;
      continue;
    }
    ordered.insert(ordered.end(), list.begin() + static_cast<std::ptrdiff_t>(s.begin),
                   list.begin() + static_cast<std::ptrdiff_t>(s.end));
  }
  link.key_parts = std::move(ordered);
  link.primary_key_length = link.longest_secondary_key = link.key_count = link.most_key_parts = 0;
  for (const LinkKey& k : link_key_parts(link.key_parts)) {
    uint32_t length = 0;
    for (const LinkKeyPart& p : k.parts) length += part_length(f, p, k.number != 0);
    if (k.number == 0) link.primary_key_length = length;
    else if (length > link.longest_secondary_key) link.longest_secondary_key = length;
    ++link.key_count;
    if (k.parts.size() > link.most_key_parts) link.most_key_parts = static_cast<uint32_t>(k.parts.size());
  }
  link.key_description_compiled = 1;
  return 0;
}

std::vector<LinkKey> link_key_parts(const std::vector<uint8_t>& list) {
  std::vector<LinkKey> keys;
  for (const KeySpan& s : key_spans(list)) {
    LinkKey k;
    k.number = list[s.begin + 2];
    for (size_t p = s.begin + 3; p + 1 < s.end;) {
      LinkKeyPart part;
      if (part_at(list, p) == kFieldPart) {
        if (p + 5 > s.end) break;
        part.field = list[p];
        part.options = list[p + 2];
        part.start = list[p + 3];
        part.length = list[p + 4];
        p += 5;
      } else {
        if (p + 3 > s.end) break;
        part.literal = true;
        part.kind = list[p + 1];
        const size_t n = list[p + 2];
        if (p + 3 + n > s.end) break;
        part.bytes.assign(reinterpret_cast<const char*>(list.data() + p + 3), n);
        p += 3 + n;
      }
      k.parts.push_back(std::move(part));
    }
    keys.push_back(std::move(k));
  }
  return keys;
}

void prepare_link_layout(FileLink& link, FormatRecord* f, LinkChannelNode* node) {
  if (f->lists[kListGroups].empty()) build_link_key_parts(f);
  if (!link.key_description_compiled) {
    if (const int32_t err = compile_link_key_description(link, f)) throw_error(err);
  }
  if (!link.layout_prepared) {
    prepare_link_kind(link, f);
    link.layout_prepared = 1;
  }
  if (link.kind == 'I' && link.sort_key_length != 0 && node->sort_file.empty())
    node->sort_file = derived_name(node->data_file, "sk");
  if ((link.kind == 'M' || link.kind == 'T') && f->y_flag && node->text_file.empty())
    node->text_file = derived_name(node->data_file, ".TXT");
}

int32_t link_sort_definitions(const FileLink& link, const FormatRecord* f, IsamKeyDescription* table, int* count) {
  const bool kisam = link.kind == 'T';
  const int most_parts = kisam ? kIsamKisamMaxParts : kIsamMaxParts;
  // Records of an "M" link with its position table are separated items.
  const bool items = !link.positions.empty();
  const std::vector<LinkKey> keys = link_key_parts(link.key_parts);
  if (keys.size() > static_cast<size_t>(kIsamMaxKeys)) return kisam ? kErrKisamSorts : kErrMsortSorts;
  int sorts = 0;
  for (const LinkKey& k : keys) {
    IsamKeyDescription& s = table[sorts] = IsamKeyDescription{};
    if (k.number != 0) s.flags = kIsamDuplicates;
    if (!kisam) std::snprintf(s.name, sizeof s.name, "%u", static_cast<unsigned>(k.number));
    uint32_t total = 0;
    for (const LinkKeyPart& p : k.parts) {
      if (p.literal) continue;
      const uint8_t* d = format_field(f, p.field);
      if (d == nullptr) return kErrSecondaryKeyDefinition;
      if (s.part_count == most_parts) return kErrSegments;
      IsamKeyPart& seg = s.parts[s.part_count++];
      const uint32_t start = p.start != 0 ? p.start - 1u : 0u;
      seg.length = static_cast<uint16_t>(p.length != 0 ? p.length : field_length(d));
      seg.type = (p.options & kKeyOptionDescending) ? kIsamDescending : 0;
      if (items) {
        // An item is keyed from its first byte on.
        uint32_t column = 0, position = 0;
        if (start != 0 || !field_begins_group(f, p.field) || !field_position(link, p.field, &column, &position))
          return kErrSecondaryKeyDefinition;
        seg.field = static_cast<uint16_t>(column);
        seg.position = static_cast<uint16_t>(position - 1);
      } else {
        if (field_offset(d) < f->image_start) return kErrSecondaryKeyDefinition;
        seg.position = static_cast<uint16_t>(field_offset(d) - f->image_start + start);
      }
      total += seg.length;
    }
    if (s.part_count == 0) return kErrSecondaryKeyDefinition;
    if (total > kIsamMaxKeyLength) return kErrRange;
    s.key_length = static_cast<int16_t>(total);
    ++sorts;
  }
  *count = sorts;
  return 0;
}
