// PR0( to PR9( and PRA( but PR3(: building field items, reading their
// descriptor bits and auxiliary texts, checking and justifying values,
// screen labels, layout images and the byte ranges of a record.
#include "functions/record_fields.h"

#include <cstring>
#include <vector>

#include "engine/big_endian.h"
#include "engine/decimal.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/value_stack.h"
#include "formats/field_display_width.h"
#include "functions/conversion_functions.h"
#include "functions/conversion_support.h"
#include "functions/string_result.h"

namespace {

constexpr uint8_t kEsc = 0x1B;
// Starts an entry of marker, tag, length byte and that many bytes.
constexpr uint8_t kSectionMarker = 0xFF;
// Starts an entry of marker, tag and exactly three bytes. fn_pra reads these as a 16-bit repeat
// count and a flag character.
constexpr uint8_t kOccursMarker = 0xFE;

[[noreturn]] void fault(int32_t n) { throw FieldFault{n}; }

std::string text_of(const ValueCell& c) {
  return std::string(reinterpret_cast<const char*>(cell_string(c)), c.str_length());
}

// The item refers to the cell's bytes and does not copy them, so it must not be read after the
// result has been written over the operand strings. The functions below therefore build their
// result in a std::string first.
FieldItem item_of(const ValueCell& c) {
  if (!c.is_string()) fault(kErrSubstring);
  return FieldItem(cell_string(c), c.str_length());
}

// The caller chooses the error, because a wrong operand type is reported as a range fault by some
// functions and as a substring fault by others.
int32_t integer_of(const ValueCell& c, int32_t error) {
  if (c.kind() != kCellInteger) fault(error);
  return c.int_value();
}

// The result string replaces the first argument.
ValueCell* leave_text(ValueCell* first, uint8_t* base, const std::string& text) {
  // The room is measured from base, since the result may overwrite the consumed operands' strings.
  if (text.size() > static_cast<size_t>(g_string_end - base)) {
    raise_error(kErrMemory);
    conv_empty_string(first, base);
    return first;
  }
  conv_place_string(first, base, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
  return first;
}

// Runs a function's body: a FieldFault is raised as the error (under
// deferral the result is then an empty string or 0).
template <typename Body>
ValueCell* guarded(ValueCell* top, int args, bool string_result, Body body) {
  // The deepest operand's cell receives the result. The cell and the string base are fixed before
  // the body runs, so the fault path can use both.
  ValueCell* first = top + args - 1;
  uint8_t* base = consumed_strings_base(top, args);
  try {
    return body(first, base);
  } catch (const FieldFault& f) {
    raise_error(f.number);
    if (string_result) {
      conv_empty_string(first, base);
      return first;
    }
    return leave_integer(first, base, 0);
  }
}

// The entry of a section string: marker, tag and its bytes; empty when
// there is none.
std::string tagged_entry(const uint8_t* p, uint32_t n, uint8_t marker, uint8_t tag, bool* found) {
  *found = false;
  uint32_t i = 0;
  while (i < n) {
    // Bytes that are not the wanted marker are stepped over one at a time, which lets entries of
    // the other kind share a section.
    if (p[i] != marker) {
      ++i;
      continue;
    }
    if (i + 1 >= n) fault(kErrSubstring);
    const uint8_t t = p[i + 1];
    uint32_t size, start;
    if (marker == kSectionMarker) {
      if (i + 2 >= n) fault(kErrSubstring);
      // For example FF 02 03 'A' 'B' 'C' is the entry of tag 2 and returns "ABC".
      size = p[i + 2];
      start = i + 3;
    } else {
      size = 3;
      start = i + 2;
    }
    // An entry that claims more bytes than the section holds is a fault, even when its tag is not
    // the one wanted.
    if (start + size > n) fault(kErrSubstring);
    if (t == tag) {
      *found = true;
      return std::string(reinterpret_cast<const char*>(p + start), size);
    }
    // The jump covers the entry's whole content, so a byte there that equals the marker is not
    // taken for a new entry.
    i = start + size;
  }
  return std::string();
}

}  // namespace

// The first byte is kept as w_, so an empty string cannot be an item. The bytes stay owned by the
// caller.
FieldItem::FieldItem(const uint8_t* bytes, uint32_t length) : bytes_(bytes), length_(length), w_(0) {
  if (length == 0) fault(kErrSubstring);
  w_ = bytes[0];
}

// Reads through here are bounded: an index past a truncated item faults instead of reading beyond
// the string.
uint8_t FieldItem::at(uint32_t i) const {
  if (i >= length_) fault(kErrSubstring);
  return bytes_[i];
}

// Gives a 0-based offset from a 1-based position, with position 0 treated like 1. In a repeated
// field of length 5 at position 11, occurrence 3 gives 10 + 2 * 5 = 20. With a w_ of 4 the offset
// stays at the first element.
uint32_t FieldItem::record_offset() const {
  uint32_t offset = position() == 0 ? 0 : position() - 1;
  if (has_occurs() && w_ != 4 && occurrence() != 0) offset += (occurrence() - 1) * field_length();
  return offset;
}

// Trims the text, checks it against the width, then fills it up. The checks come after trimming,
// so surplus blanks at a trimmed end do not make a text too long.
std::string justify_field_text(const FieldItem& item, std::string text) {
  if (item.length() <= 4 || item.length() < item.head_length() + 3) fault(kErrSubstring);
  const uint32_t type = item.type();
  uint32_t width = item.field_length();
  // For these fields the text form differs in length from the stored bytes, so the display width
  // is used instead of the field length.
  if (item.date_kind() == 6 || (type >= 3 && type <= 5)) width = item.head(2);
  const uint32_t j = item.justification();
  // Mode 0 keeps trailing blanks and mode 1 keeps leading ones. Blanks that are kept count towards
  // the width.
  if (j != 0)
    while (!text.empty() && text.back() == ' ') text.pop_back();
  if (j != 1) {
    size_t lead = 0;
    while (lead < text.size() && text[lead] == ' ') ++lead;
    text.erase(0, lead);
  }
  if (text.size() > width) fault(kErrSubstring);
  const size_t fill = width - text.size();
  switch (j) {
    case 0: return text + std::string(fill, ' ');
    case 1: return std::string(fill, ' ') + text;
    case 2: return text + std::string(fill, '0');
    case 3:
      // The sign stays in front of the zeros: "-42" in width 6 becomes "-00042".
      if (!text.empty() && text[0] == '-') return "-" + std::string(fill, '0') + text.substr(1);
      return std::string(fill, '0') + text;
    case 4:
    case 5: {
      // The fixed patterns hold exactly 10 or 9 characters besides their two separators. With the
      // size check above, this keeps k from running below 0.
      if (width != (j == 4 ? 10u : 9u)) fault(kErrSubstring);
      std::string out = j == 4 ? "            " : "00000000000";
      // Digits from the right, around the separators at fixed places.
      const size_t sep1 = 3, sep2 = j == 4 ? 7 : 6;
      out[sep1] = j == 4 ? ' ' : '-';
      out[sep2] = '-';
      size_t k = out.size();
      // In mode 4 "1234567" becomes "    123-4567", the unused places staying blank. In mode 5
      // "12345678" becomes "012-34-5678", filled with zeros.
      for (size_t i = text.size(); i-- > 0;) {
        do --k;
        while (k == sep1 || k == sep2);
        out[k] = text[i];
      }
      return out;
    }
    default:
      fault(kErrSubstring);
  }
}

// Builds the item string the other functions take: a length byte w, the w bytes of head row n, a
// length byte c and c descriptor bytes. Operands from the deepest up are the heads, w, the
// descriptors, c and n.
ValueCell* fn_pr0(ValueCell* top) {
  return guarded(top, 5, true, [&](ValueCell* first, uint8_t* base) {
    const int32_t n = top[0].kind() == kCellInteger ? top[0].int_value() : 0;
    if (top[0].kind() != kCellInteger || n <= 0) fault(kErrRange);
    const int32_t c = integer_of(top[1], kErrSubstring), w = integer_of(top[3], kErrSubstring);
    // Both lengths are written into the item as single bytes, which limits them to 255.
    if (c < 0 || w < 0 || c > 255 || w > 255) fault(kErrSubstring);
    if (!top[2].is_string() || !top[4].is_string()) fault(kErrSubstring);
    const uint8_t* heads = cell_string(top[4]);
    const uint8_t* descriptors = cell_string(top[2]);
    const uint64_t row_end = static_cast<uint64_t>(n) * static_cast<uint64_t>(w);
    // Checks that row n lies wholly inside the heads, and that the row has the fourth byte read
    // below.
    if (row_end > top[4].str_length() || w < 4) fault(kErrSubstring);
    // Rows count from 1: n = 3 with w = 6 takes bytes 12 to 17.
    const uint8_t* row = heads + row_end - static_cast<uint32_t>(w);
    std::string out;
    out += static_cast<char>(w);
    out.append(reinterpret_cast<const char*>(row), static_cast<size_t>(w));
    out += static_cast<char>(c);
    // The fourth head byte is the 1-based descriptor number. With c = 20, number 2 copies bytes 20
    // to 39; number 0 means no descriptor and gives c zero bytes.
    if (row[3] == 0) {
      out.append(static_cast<size_t>(c), '\0');
    } else {
      const uint64_t start = static_cast<uint64_t>(row[3] - 1) * static_cast<uint64_t>(c);
      if (start + static_cast<uint64_t>(c) > top[2].str_length()) fault(kErrSubstring);
      out.append(reinterpret_cast<const char*>(descriptors + start), static_cast<size_t>(c));
    }
    return leave_text(first, base, out);
  });
}

// Returns one property of the item as an integer. The selector is the top operand, and a value
// outside 1 to 14 is a range error.
ValueCell* fn_pr1(ValueCell* top) {
  return guarded(top, 2, false, [&](ValueCell* first, uint8_t* base) {
    const FieldItem x = item_of(top[1]);
    const int32_t s = integer_of(top[0], kErrRange);
    if (x.length() < x.head_length() + x.descriptor_length()) fault(kErrSubstring);
    int32_t v = 0;
    switch (s) {
      case 1: v = x.field_length(); break;
      // The nibble is stored one higher than the number of decimals, so a field without the
      // setting returns -1.
      case 2: v = static_cast<int32_t>(x.decimals_nibble()) - 1; break;
      case 3: v = static_cast<int32_t>(x.position()); break;
      case 4: v = x.head(2); break;
      case 5: v = x.head(0); break;
      case 6: v = x.head(1); break;
      case 7: v = x.presence_rule(); break;
      case 8: v = x.justification(); break;
      case 9: v = x.date_kind(); break;
      case 10: v = x.type(); break;
      case 11: v = x.desc(4) >> 7; break;
      case 12: v = (x.desc(4) >> 6) & 1; break;
      // Fields that do not repeat, or whose head length is not 6, give 0.
      case 13: v = x.has_occurs() && x.head_length() == 6 ? static_cast<int32_t>(x.occurrence()) : 0; break;
      case 14:
        v = field_display_width(x.field_length(), x.type(), x.date_kind(), x.decimals_nibble());
        break;
      default: fault(kErrRange);
    }
    return leave_integer(first, base, v);
  });
}

// Fetches the text tied to a field from a string of consecutive sections, each led by a 16-bit
// big-endian size. The descriptor flag decides whether to look at all, the table gives the
// section, and the field's tag finds the entry in it.
ValueCell* fn_pr2(ValueCell* top) {
  return guarded(top, 3, true, [&](ValueCell* first, uint8_t* base) {
    const FieldItem x = item_of(top[2]);
    const int32_t s = integer_of(top[0], kErrRange);
    if (s < 0 || s > 9) fault(kErrRange);
    // The item must have exactly the length fn_pr0 produces, the 2 being its two length bytes.
    if (x.length() != x.head_length() + x.descriptor_length() + 2) fault(kErrSubstring);
    // Selector 9 answers from the descriptor alone, so it comes before the check that the second
    // operand is a string.
    if (s == 9) {
      std::string out;
      for (uint32_t i = 5; i <= 10; ++i) out += static_cast<char>(x.desc(i));
      return leave_text(first, base, out);
    }
    if (!top[1].is_string()) fault(kErrSubstring);
    // Selector: section number and the descriptor flag that says it holds
    // an entry for the field.
    struct Section {
      int number;
      uint32_t byte;
      uint8_t bit;
    };
    // Selectors 0 and 6 share section 1: 0 looks there for three-byte occurs entries, 6 for
    // entries with a length byte.
    static constexpr Section kSections[9] = {{1, 4, 0x10}, {5, 3, 0x08}, {7, 3, 0x02}, {4, 3, 0x10}, {3, 3, 0x20},
                                             {6, 3, 0x04}, {1, 3, 0x80}, {2, 3, 0x01}, {8, 3, 0x40}};
    const Section& sec = kSections[s];
    if ((x.desc(sec.byte) & sec.bit) == 0) return leave_text(first, base, std::string());
    const uint8_t* p = cell_string(top[1]);
    const uint32_t n = top[1].str_length();
    uint32_t at = 0;
    // The loop has no upper limit of its own. If the string ends before the wanted section, the
    // bounds checks fault.
    for (int k = 1;; ++k) {
      if (at + 2 > n) fault(kErrSubstring);
      const uint32_t size = load_be16(p + at);
      if (at + 2 + size > n) fault(kErrSubstring);
      if (k == sec.number) {
        bool found;
        // An entry missing in spite of the flag gives an empty string, because found is not
        // examined.
        const std::string entry =
            tagged_entry(p + at + 2, size, s == 0 ? kOccursMarker : kSectionMarker, x.head(3), &found);
        return leave_text(first, base, entry);
      }
      at += 2 + size;
    }
  });
}

// Checks a text's length against the field: 0 accepts it, 1 means required but empty, 2 means a
// length that does not fit.
ValueCell* fn_pr4(ValueCell* top) {
  return guarded(top, 2, false, [&](ValueCell* first, uint8_t* base) {
    const FieldItem x = item_of(top[1]);
    if (!top[0].is_string()) fault(kErrSubstring);
    const uint32_t n = top[0].str_length(), l = x.field_length();
    int32_t v = 0;
    if (n > l) {
      v = 2;
    } else {
      // Rule 1 wants nothing or the full length, rule 2 anything but empty, rule 3 the full
      // length. With a field of 5 and a text of 3 they return 2, 0 and 2.
      switch (x.presence_rule()) {
        case 1: v = (n == 0 || n == l) ? 0 : 2; break;
        case 2: v = n == 0 ? 1 : 0; break;
        case 3: v = n == 0 ? 1 : n == l ? 0 : 2; break;
        default: v = 0; break;
      }
    }
    return leave_integer(first, base, v);
  });
}

// Text still longer than the field's width after trimming is a fault, not a shortened result.
ValueCell* fn_pr5(ValueCell* top) {
  return guarded(top, 2, true, [&](ValueCell* first, uint8_t* base) {
    const FieldItem x = item_of(top[1]);
    if (!top[0].is_string()) fault(kErrSubstring);
    return leave_text(first, base, justify_field_text(x, text_of(top[0])));
  });
}

// Checks a value against a numeric field: 0 accepts it, 1 is not a number, 2 a negative value
// where none may be, 3 a value that is not negative where it must be, 4 too many decimals. Only
// the first failure is reported, so "-1.234" under type 1 and precision 2 gives 4, not 2.
ValueCell* fn_pr6(ValueCell* top) {
  return guarded(top, 2, false, [&](ValueCell* first, uint8_t* base) {
    const FieldItem x = item_of(top[1]);
    if (!top[0].is_string()) fault(kErrSubstring);
    // Without a decimals setting the field is not numeric, and any text passes.
    if (x.decimals_nibble() == 0) return leave_integer(first, base, 0);
    const uint32_t type = x.type();
    if (type > 5) fault(kErrRange);
    std::string text = text_of(top[0]);
    if (type >= 3) {
      // Binary bytes: their value as number text.
      ValueCell bytes_cell[1];
      // The bytes are placed at the top of the string area for fn_dec, and the top is put back
      // once the digits are copied out.
      uint8_t* at = g_string_top;
      if (!conv_place_string(&bytes_cell[0], at, reinterpret_cast<const uint8_t*>(text.data()),
                             static_cast<uint32_t>(text.size())))
        fault(kErrMemory);
      fn_dec(bytes_cell);
      if (!bytes_cell[0].is_numeric()) return leave_integer(first, base, 1);
      uint8_t digits[24];
      ValueCell v = bytes_cell[0];
      uint8_t* last = format_number_text(&v, digits);
      text.assign(reinterpret_cast<char*>(digits), static_cast<size_t>(last - digits + 1));
      // The digits are formatted from a copy, and the sign is then taken from the original cell.
      if (value_sign(&bytes_cell[0]) < 0) text = "-" + text;
      g_string_top = at;
    }
    ValueCell number;
    const int r = parse_number_text(reinterpret_cast<const uint8_t*>(text.data()),
                                    static_cast<uint16_t>(text.size()), &number);
    // Overflow is raised as an error, while other parse failures only return code 1.
    if (r == kErrOverflow) fault(kErrOverflow);
    if (r != 0) return leave_integer(first, base, 1);
    const size_t point = text.find('.');
    if (point != std::string::npos) {
      int32_t decimals = 0;
      for (size_t i = point + 1; i < text.size(); ++i)
        if (text[i] >= '0' && text[i] <= '9') ++decimals;
      // Binary types accept no decimals. The others are held to g_precision, where 127 means no
      // limit. Zeros count too: "1.000" has three decimals and fails under precision 2.
      if (type >= 3 ? decimals > 0 : (g_precision != 127 && decimals > g_precision))
        return leave_integer(first, base, 4);
    }
    const int sign = value_sign(&number);
    int32_t v = 0;
    // Types 1 and 4 refuse negative values. Types 2 and 5 refuse zero and positive ones.
    if ((type == 1 || type == 4) && sign < 0) v = 2;
    if ((type == 2 || type == 5) && sign >= 0) v = 3;
    return leave_integer(first, base, v);
  });
}

// Builds the screen output for a field's label: cursor position, opening sequence, label, closing
// sequence. A label may begin with "@(column,row)" or "@(column,row,letter)"; a malformed prefix
// gives an empty string, not an error.
ValueCell* fn_pr7(ValueCell* top) {
  return guarded(top, 3, true, [&](ValueCell* first, uint8_t* base) {
    const FieldItem x = item_of(top[2]);
    if (!top[1].is_string()) fault(kErrSubstring);
    bool found;
    const std::string label_text =
        tagged_entry(cell_string(top[1]), top[1].str_length(), kSectionMarker, x.head(3), &found);
    if (!found || top[0].kind() != kCellInteger) return leave_text(first, base, std::string());
    // Form 2 writes blanks over the label's place, and other integers show the label.
    const bool blank_form = top[0].int_value() == 2;
    const std::string esc(1, static_cast<char>(kEsc));
    uint32_t column = 0, row = 0;
    std::string start = esc + "SF", end, label = label_text;
    if (!label_text.empty() && label_text[0] == '@') {
      size_t i = 1;
      auto blanks = [&] {
        while (i < label_text.size() && label_text[i] == ' ') ++i;
      };
      // Reads one or two digits and fails on none. Blanks are skipped after a number but not
      // before it, so "( 5,3)" is malformed while "(5 ,3)" is accepted.
      auto number = [&](uint32_t* v) {
        size_t k = 0;
        *v = 0;
        while (k < 2 && i < label_text.size() && label_text[i] >= '0' && label_text[i] <= '9') {
          *v = *v * 10 + static_cast<uint32_t>(label_text[i++] - '0');
          ++k;
        }
        return k > 0;
      };
      const std::string none;
      blanks();
      if (i >= label_text.size() || label_text[i++] != '(' || !number(&column)) return leave_text(first, base, none);
      blanks();
      if (i >= label_text.size() || label_text[i++] != ',' || !number(&row)) return leave_text(first, base, none);
      blanks();
      if (i >= label_text.size()) return leave_text(first, base, none);
      if (label_text[i] == ',') {
        ++i;
        blanks();
        if (i >= label_text.size()) return leave_text(first, base, none);
        // The letter's case matters: 'R' and 'r' open differently but close alike.
        switch (label_text[i++]) {
          case 'B': start = esc + "SB"; break;
          case 'F': start = esc + "SF"; break;
          case 'R': start = esc + "BF", end = esc + "ER"; break;
          case 'U': start = esc + "BU", end = esc + "EU"; break;
          case 'r': start = esc + "BR", end = esc + "ER"; break;
          default: return leave_text(first, base, none);
        }
        blanks();
      }
      if (i >= label_text.size() || label_text[i++] != ')') return leave_text(first, base, none);
      label = label_text.substr(i);
    }
    // Column and row go out as raw byte values, not digits. "@(5,3,B)Name" gives ESC, 2, 5, 3, ESC
    // "SB", "Name" and ESC "SF". A label without the prefix goes to column 0, row 0.
    std::string out = esc + '\x02' + static_cast<char>(column) + static_cast<char>(row) + start;
    out += blank_form ? esc + "SF" + std::string(label.size(), ' ') : label;
    out += end + esc + "SF";
    return leave_text(first, base, out);
  });
}

// Returns raw bytes or bits of the item, where fn_pr1 returns interpreted values.
ValueCell* fn_pr8(ValueCell* top) {
  // The third operand has no part in the result.
  return guarded(top, 3, false, [&](ValueCell* first, uint8_t* base) {
    const FieldItem x = item_of(top[2]);
    const int32_t s = integer_of(top[1], kErrRange);
    if (s < 1 || s > 13) fault(kErrRange);
    const uint32_t w = x.head_length();
    if (x.length() < w + x.at(w)) fault(kErrSubstring);
    int32_t v = 0;
    // Masked bits keep their place in the byte. A byte of 0x2D at w + 5 gives 0 for selector 7, 40
    // for selector 8 and 5 for selector 9.
    switch (s) {
      case 1: v = x.at(w + 3); break;
      case 2: v = x.at(w + 4) & 0xF0; break;
      case 3: v = x.at(w + 13) << 8 | x.at(w + 14); break;
      case 4: v = x.at(3); break;
      case 5: v = x.at(1); break;
      case 6: v = x.at(2); break;
      case 7: v = x.at(w + 5) & 0xC0; break;
      case 8: v = x.at(w + 5) & 0x38; break;
      case 9: v = x.at(w + 5) & 0x07; break;
      case 10:
      case 13: v = x.at(w + 4) & 0x0E; break;
      case 11: v = x.at(w + 7) & 0x80; break;
      case 12: v = x.at(w + 7) & 0x40; break;
      default: break;
    }
    return leave_integer(first, base, v);
  });
}

// Checks the structure of a layout string and returns four bytes: the flags of the parts present,
// a zero, and the big-endian position just after the first list.
ValueCell* fn_pr9(ValueCell* top) {
  return guarded(top, 1, true, [&](ValueCell* first, uint8_t* base) {
    if (!top[0].is_string()) fault(kErrSubstring);
    const uint8_t* p = cell_string(top[0]);
    const uint32_t n = top[0].str_length();
    if (n == 0) fault(kErrStringSize);
    // A list of entries, each a length byte L and L + extra bytes, ended
    // by a 0 byte; returns the position past the 0.
    auto skip_list = [&](uint32_t at, uint32_t extra) {
      for (;;) {
        if (at >= n) fault(kErrChecksum);
        const uint32_t l = p[at];
        if (l == 0) return at + 1;
        // With extra = 4, an entry of length 2 takes 1 + 2 + 4 = 7 bytes. A step past the end is
        // caught by the bounds check on the next round.
        at += 1 + l + extra;
      }
    };
    const uint32_t after_first = skip_list(0, 0);
    uint8_t flags = 0;
    uint32_t at = after_first;
    // A string that ends with its first list is complete, with no flags set. 03 'A' 'B' 'C' 00
    // returns 0, 0, 0, 5.
    if (at < n) {
      // Gives 0 when fewer than two bytes remain, which matches none of the markers.
      auto marker = [&](uint32_t i) -> uint32_t { return i + 1 < n ? (uint32_t{p[i]} << 8 | p[i + 1]) : 0; };
      // The parts come in fixed order. FFFF and FFFE may be absent, but once anything follows the
      // first list the FFFD part is required and must end the string exactly.
      if (marker(at) == 0xFFFF) {
        flags |= 0x80;
        at = skip_list(at + 4, 4);
      }
      if (marker(at) == 0xFFFE) {
        flags |= 0x40;
        at = skip_list(at + 4, 2);
      }
      if (marker(at) != 0xFFFD) fault(kErrChecksum);
      flags |= 0x20;
      at = skip_list(at + 5, 0);
      if (at != n) fault(kErrChecksum);
    }
    std::string out;
    out += static_cast<char>(flags);
    out += '\0';
    out += static_cast<char>(after_first >> 8);
    out += static_cast<char>(after_first & 0xFF);
    return leave_text(first, base, out);
  });
}

// Turns descriptor rows into byte ranges of the record, four bytes each: a 16-bit start and a
// 16-bit length. Consecutive fields are joined into one range until a row's end flag or a
// separately listed repeat closes it.
ValueCell* fn_pra(ValueCell* top) {
  return guarded(top, 3, true, [&](ValueCell* first, uint8_t* base) {
    if (!top[2].is_string() || !top[0].is_string()) fault(kErrRange);
    const int32_t size = integer_of(top[1], kErrRange);
    const uint32_t total = top[2].str_length();
    if (size <= 0 || total == 0 || total % static_cast<uint32_t>(size) != 0) fault(kErrRange);
    const uint8_t* d = cell_string(top[2]);
    const uint8_t* occurs = cell_string(top[0]);
    const uint32_t occurs_length = top[0].str_length();
    const uint32_t count = total / static_cast<uint32_t>(size);
    auto byte = [&](uint32_t entry, uint32_t i) -> uint32_t {
      // Rows may be any size that divides the total, so each access is checked. Rows under 13
      // bytes fault when the first position is read.
      if (i >= static_cast<uint32_t>(size)) fault(kErrSubstring);
      return d[entry * static_cast<uint32_t>(size) + i];
    };
    auto position = [&](uint32_t entry) { return byte(entry, 11) << 8 | byte(entry, 12); };
    const uint32_t first_position = position(0);
    // Moves the ranges so that the first field starts at 1, unless its 0x40 flag is set. With a
    // first position of 101 the shift is 100, and position 151 becomes 51.
    const uint32_t shift = ((byte(0, 4) & 0x40) != 0 || first_position == 1 || first_position == 0) ? 0 : first_position - 1;
    std::string out;
    auto emit = [&](uint32_t start, uint32_t length) {
      out += static_cast<char>(start >> 8 & 0xFF);
      out += static_cast<char>(start & 0xFF);
      out += static_cast<char>(length >> 8 & 0xFF);
      out += static_cast<char>(length & 0xFF);
    };
    bool open = false;
    uint32_t start = 0, length = 0;
    for (uint32_t e = 0; e < count; ++e) {
      const uint32_t field_length = byte(e, 0);
      if (!open) {
        // Only the first field of a range supplies a position. Later ones add just their length,
        // so they are taken to follow without gaps.
        start = position(e) - shift;
        length = 0;
        open = true;
      }
      length += field_length;
      if ((byte(e, 4) & 0x10) != 0) {
        bool found;
        const std::string entry = tagged_entry(occurs, occurs_length, kOccursMarker, static_cast<uint8_t>(e + 1), &found);
        if (!found) fault(kErrParameter);
        const uint32_t times = static_cast<uint8_t>(entry[0]) << 8 | static_cast<uint8_t>(entry[1]);
        // With 'Y' each element gets its own range, the first one joined to the fields before it.
        // From start 1, with 5 bytes before a field of 10 repeated 3 times, this emits (1,15),
        // (16,10) and (26,10).
        if (entry[2] == 'Y') {
          emit(start, length);
          const uint32_t element_start = start + length - field_length;
          for (uint32_t k = 1; k < times; ++k) emit(element_start + k * field_length, field_length);
          open = false;
          // The range is already closed, so the end-flag test below must not emit it again.
          continue;
        }
        // A repeat without 'Y' stays inside the range: length 10 three times adds 30 in all.
        // Counts of 0 and 1 both count once.
        if (times > 1) length += (times - 1) * field_length;
      }
      if ((byte(e, 1) & 1) != 0) {
        emit(start, length);
        open = false;
      }
    }
    // The last row need not carry the end flag; a range still open is written here.
    if (open) emit(start, length);
    return leave_text(first, base, out);
  });
}
