// TFF( mode "X": the fields of a format's current record image written as
// flat XML elements ("XO"), and XML elements read into the fields ("XI")
// with a status text of the elements that failed.
#include "functions/tff_xml.h"

#include <cstring>
#include <vector>

#include "engine/decimal.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/value_stack.h"
#include "formats/data_names.h"
#include "formats/field_values.h"
#include "formats/format_services.h"
#include "formats/format_table.h"
#include "functions/date_functions.h"
#include "functions/format_functions.h"
#include "functions/record_field_values.h"
#include "startup/ipl_lines.h"

namespace {

constexpr size_t kMaxResult = 65000;
// A field whose descriptor carries this bit has a "DM=" date mask among
// its attribute texts, which ATR( selector 12 reads.
constexpr uint8_t kDateMaskAttribute = 0x08;
constexpr int32_t kDateMaskSelector = 12;

struct XmlOptions {
  bool output = false;
  bool four_digit_years = false;
  bool alternate_names = false;
  bool empty_elements = false;
  bool entities = false;
  bool entity_semicolon = false;
  bool list = false;
  std::string from, to;  // R translation
};

XmlOptions parse_mode(const std::string& mode) {
  XmlOptions o;
  if (mode.size() < 2 || (mode[1] != 'O' && mode[1] != 'I')) throw_error(kErrParameter);
  o.output = mode[1] == 'O';
  for (size_t i = 2; i < mode.size(); ++i) {
    const char c = mode[i];
    switch (c) {
      case ' ': case '\t': case ',': break;
      case 'C': o.four_digit_years = true; break;
      case 'D': o.alternate_names = true; break;
      case 'Y':
        if (!o.output) throw_error(kErrParameter);
        o.empty_elements = true;
        break;
      case 'E': o.entities = o.entity_semicolon = true; break;
      case 'e': o.entities = true; o.entity_semicolon = false; break;
      case 'L':
        if (o.output) throw_error(kErrParameter);
        o.list = true;
        break;
      case 'R': {
        if (i + 1 >= mode.size()) throw_error(kErrParameter);
        const char d = mode[i + 1];
        const size_t a = mode.find(d, i + 2);
        if (a == std::string::npos) throw_error(kErrParameter);
        const size_t b = mode.find(d, a + 1);
        if (b == std::string::npos) throw_error(kErrParameter);
        o.from = mode.substr(i + 2, a - i - 2);
        o.to = mode.substr(a + 1, b - a - 1);
        i = b;
        break;
      }
      default: throw_error(kErrParameter);
    }
  }
  return o;
}

std::string translate(const XmlOptions& o, const std::string& v) {
  if (o.from.empty()) return v;
  std::string r;
  for (char c : v) {
    const size_t at = o.from.find(c);
    if (at == std::string::npos) r += c;
    else if (at < o.to.size()) r += o.to[at];
  }
  return r;
}

// Entities in values (E, e); in names "-" and blank become "_" as well.
std::string escape(const std::string& s, const XmlOptions& o, bool name) {
  std::string r;
  const char* semi = o.entity_semicolon ? ";" : "";
  for (char c : s) {
    if (name && (c == '-' || c == ' ')) {
      r += '_';
      continue;
    }
    if (!o.entities && !name) {
      r += c;
      continue;
    }
    switch (c) {
      case '<': r += std::string("&lt") + semi; break;
      case '>': r += std::string("&gt") + semi; break;
      case '&': r += std::string("&amp") + semi; break;
      case '\'': r += std::string("&apos") + semi; break;
      case '"': r += std::string("&quot") + semi; break;
      default: r += c;
    }
  }
  return r;
}

std::string unescape(const std::string& s, bool need_semicolon) {
  static const struct {
    const char* text;
    char c;
  } kEntities[] = {{"&amp", '&'}, {"&apos", '\''}, {"&gt", '>'}, {"&lt", '<'}, {"&quot", '"'}};
  std::string r;
  for (size_t i = 0; i < s.size();) {
    bool done = false;
    if (s[i] == '&') {
      for (const auto& e : kEntities) {
        const size_t n = std::strlen(e.text);
        if (s.compare(i, n, e.text) != 0) continue;
        const bool semi = i + n < s.size() && s[i + n] == ';';
        if (need_semicolon && !semi) continue;
        r += e.c;
        i += n + (semi ? 1 : 0);
        done = true;
        break;
      }
    }
    if (!done) r += s[i++];
  }
  return r;
}

std::string strip(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
  return s.substr(a, b - a);
}

// The alternate name of field n in the view's language texts (its first
// 20 characters), blank-padded; empty when the view has none.
std::string alternate_name(const FormatRecord* f, int view, uint32_t n) {
  const std::vector<uint8_t>& t = f->lists[kListTexts + view];
  const size_t at = static_cast<size_t>(n - 1) * f->text_size;
  if (f->text_size == 0 || at + f->text_size > t.size()) return "";
  std::string name(t.begin() + static_cast<std::ptrdiff_t>(at),
                   t.begin() + static_cast<std::ptrdiff_t>(at + (f->text_size < kFieldNameBytes ? f->text_size : kFieldNameBytes)));
  name.resize(kFieldNameBytes, ' ');
  return name;
}

// The element name of field n: its alternate name under option D where
// that is not blank, else the field name.
std::string field_name_text(const FormatRecord* f, int view, uint32_t n, const XmlOptions& o) {
  if (o.alternate_names) {
    const std::string alternate = strip(alternate_name(f, view, n));
    if (!alternate.empty()) return alternate;
  }
  return strip(std::string(reinterpret_cast<const char*>(format_field_name(f, n)), kFieldNameBytes));
}

// The date mask a field's attributes give: the text after its first
// "DM=", without the quotation marks around it; empty when there is none.
std::string date_mask_in(const std::string& attributes) {
  const size_t at = attributes.find("DM=");
  if (at == std::string::npos) return "";
  std::string mask = unescape(attributes.substr(at + 3), true);
  if (mask.size() > 1 && mask.front() == '"' && mask.back() == '"') mask = mask.substr(1, mask.size() - 2);
  return mask;
}

// The DM= mask of a field whose descriptor marks one.
std::string field_date_mask(FormatRecord* f, uint32_t n) {
  if (!(format_field(f, n)[3] & kDateMaskAttribute)) return "";
  return date_mask_in(format_attribute(f, n, kDateMaskSelector, false));
}

std::string date_text(const ValueCell& day, const std::string& mask) {
  std::string text;
  const int r = date_text_string(day, mask, &text);
  if (r != 0) throw_error(r);
  return text;
}

ValueCell day_of(const std::string& text, const std::string& mask) {
  ValueCell day = make_integer_cell(0);
  const int r = read_date_text(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()),
                               reinterpret_cast<const uint8_t*>(mask.data()), static_cast<uint32_t>(mask.size()), &day);
  if (r != 0) throw_error(r);
  return day;
}

// "MMDDYY" or "MMDDYYYY", with " HH:MI:SS" perhaps, in the installation's
// order with its date delimiter.
std::string format_date_field_text(const std::string& t) {
  const size_t blank = t.find(' ');
  const std::string date = t.substr(0, blank), time = blank == std::string::npos ? "" : t.substr(blank);
  if (date.size() != 6 && date.size() != 8) return t;
  const std::string sep(1, static_cast<char>(g_date_delimiter));
  const std::string mm = date.substr(0, 2), dd = date.substr(2, 2), yy = date.substr(4);
  if (g_date_format == 'D') return dd + sep + mm + sep + yy + time;
  if (g_date_format == 'Y') return yy + sep + mm + sep + dd + time;
  return mm + sep + dd + sep + yy + time;
}

// Digits of a binary field (types 3-5: big-endian, two's complement but
// type 4) with a point before the last d: ".50", "-12.50", "42".
std::string binary_field_to_digits(const uint8_t* bytes, uint32_t L, uint32_t S, uint32_t d) {
  uint64_t u = 0;
  for (uint32_t i = 0; i < L; ++i) u = (u << 8) | bytes[i];
  bool negative = false;
  if (S != 4 && L > 0 && (bytes[0] & 0x80)) {
    if (L < 8) u |= ~uint64_t{0} << (8 * L);
    negative = true;
    u = ~u + 1;
  }
  std::string digits = std::to_string(u);
  if (d > 0) {
    if (digits.size() < d) digits.insert(0, d - digits.size(), '0');
    std::string whole = digits.substr(0, digits.size() - d);
    if (whole == "0") whole.clear();
    digits = whole + "." + digits.substr(digits.size() - d);
  }
  return negative ? "-" + digits : digits;
}

// Justification 4 (a telephone number of 10) and 5 (a social security
// number of 9): the separators are written once a digit has been.
std::string justified_text(const uint8_t* bytes, uint32_t L, uint32_t C) {
  const std::vector<size_t> cuts = C == 4 ? std::vector<size_t>{3, 6} : std::vector<size_t>{3, 5};
  std::string out;
  bool seen = false;
  for (uint32_t i = 0; i < L; ++i) {
    for (size_t k = 0; k < cuts.size(); ++k)
      if (i == cuts[k]) out += (C == 4 && k == 0) ? " " : seen ? "-" : " ";
    seen = seen || bytes[i] != ' ';
    out += static_cast<char>(bytes[i]);
  }
  return out;
}

// The text of field n as XML carries it (xml_write_field).
std::string field_text(FormatRecord* f, int view, uint32_t n, const XmlOptions& o) {
  const uint8_t* d = format_field(f, n);
  const std::vector<uint8_t>& image = f->lists[kListImage + view];
  const uint32_t at = field_offset(d), L = field_length(d);
  if (at + L > image.size()) throw_error(kErrFormatCorrupt);
  const uint8_t* bytes = image.data() + at;
  const std::string raw(reinterpret_cast<const char*>(bytes), L);
  const uint32_t P = field_precision(d), S = field_type(d), K = field_date_kind(d), C = field_class(d);
  if ((C == 4 && L == 10) || (C == 5 && L == 9)) return justified_text(bytes, L, C);
  if (C == 4 || C == 5 || C == 6) return raw;
  if (P == 0 && S == 0 && K == 0) return raw;
  bool blank = true;
  for (uint32_t i = 0; i < L; ++i) blank = blank && bytes[i] == ' ';
  if (blank) return "";
  if (K == 4) return raw;
  const uint32_t places = P == 0 ? 0 : P - 1;
  if (K == 0 && S >= 3 && S <= 5) {
    bool zero = true;
    for (uint32_t i = 0; i < L; ++i) zero = zero && bytes[i] == 0;
    if (zero && !o.empty_elements) return "";
    return binary_field_to_digits(bytes, L, S, places);
  }
  ScratchStrings scratch;
  ValueCell* v = push_field_value(d, bytes, L);
  if (v == nullptr) return raw;
  if (K == 0) {
    const ValueCell number = *v;
    if (!number.is_numeric()) return raw;
    if (value_sign(&number) == 0 && !o.empty_elements) return "";
    if (places == 0) return number_text_of(number);
    // Negative values carry a trailing minus, which reading moves back.
    const bool negative = value_sign(&number) < 0;
    std::string mask = "0." + std::string(places, '0') + (negative ? "-" : "");
    mask.insert(0, 30 - mask.size(), '#');
    return masked_number_text(number, mask);
  }
  // A date: its "MMDDYY" or "MMDDYYYY" text, or its day number.
  std::string text;
  ValueCell day = make_integer_cell(0);
  bool have_day = false;
  const std::string year_form = o.four_digit_years ? "MMDDYYYY" : "MMDDYY";
  if (K == 5 || K == 8) {
    day = *v;
    if (!day.is_numeric() || value_sign(&day) == 0) return "";
    have_day = true;
    if (K == 8 && P > 1 && P == L) {
      text = date_text(day, "HH:MI:SS");
    } else {
      text = date_text(day, year_form);
      if ((K == 5 && L == 6) || (K == 8 && P > 1)) text += date_text(day, " HH:MI:SS");
    }
  } else {
    if (!v->is_string()) return raw;
    const std::string value(reinterpret_cast<const char*>(cell_string(*v)), v->str_length());
    if (K == 1) text = value;
    else if (K == 3 && value.size() == 6) text = value.substr(2, 2) + value.substr(0, 2) + value.substr(4, 2);
    else if (K == 2 && value.size() == 6) text = value.substr(2, 4) + value.substr(0, 2);
    else if (K == 2 && value.size() == 8) text = value.substr(4, 4) + value.substr(0, 4);  // YYYYMMDD
    else if ((K == 6 || K == 7) && value.size() == 6) text = value.substr(0, 4) + "19" + value.substr(4, 2);
    else text = value;
    // A four-digit year is cut to two without option C.
    if (text.size() == 8 && K != 1 && K != 3 && !o.four_digit_years) text = text.substr(0, 4) + text.substr(6, 2);
  }
  const std::string mask = field_date_mask(f, n);
  if (!mask.empty()) {
    if (!have_day) day = day_of(text, text.size() == 8 ? "MMDDYYYY" : "MMDDYY");
    return date_text(day, mask);
  }
  if (K == 8 && P > 1 && P == L) return text;
  return format_date_field_text(text);
}

std::string record_to_xml(FormatRecord* f, int view, const std::vector<uint32_t>& fields, const XmlOptions& o) {
  std::string out;
  for (uint32_t n : fields) {
    if (kMaxResult - out.size() <= 5) throw_error(kErrStringSize);
    const std::string name = escape(field_name_text(f, view, n, o), o, true);
    const std::string value = strip(translate(o, field_text(f, view, n, o)));
    if (value.empty()) {
      if (o.empty_elements) out += "<" + name + "></" + name + ">";
      continue;
    }
    out += "<" + name + ">" + escape(value, o, false) + "</" + name + ">";
    if (out.size() > kMaxResult) throw_error(kErrStringSize);
  }
  return out;
}

// Kinds 6 and 7 hold month-first texts: digits in the installation's
// order are put back.
std::string month_first(const std::string& digits) {
  std::string t = digits;
  auto* p = reinterpret_cast<uint8_t*>(t.data());
  if (t.size() == 6) apply_date_order(p, 6, 1, 1);
  else if (t.size() == 8 && g_date_format == 'D') reorder_date_digits(p, 8, 0);
  else if (t.size() == 8 && g_date_format == 'Y') reorder_date_digits(p, 8, 5);
  return t;
}

// An element's value made ready to be stored in the installation's date
// form (xml_read_field): the clean-up of justifications 4 and 5, a date
// read under a DM= mask (or its digits), a trailing minus moved in front.
std::string xml_value_form(FormatRecord* f, uint32_t n, const std::string& value, const std::string& attributes,
                           bool has_attributes) {
  const uint8_t* d = format_field(f, n);
  const uint32_t C = field_class(d), K = field_date_kind(d), P = field_precision(d), L = field_length(d);
  std::string v = value;
  if (C == 4 || C == 5) {
    std::string kept;
    for (char c : v)
      if (c != ' ' && c != '\t' && c != '-' && c != '/') kept += c;
    v = kept;
  }
  if (K != 0) {
    const std::string mask = has_attributes ? date_mask_in(attributes) : field_date_mask(f, n);
    if (!mask.empty()) {
      const ValueCell day = day_of(v, mask);
      std::string out;
      if (K == 4) out = "YYDDD";
      else if (K == 8 && P > 1 && P == L) out = "HHMISS";
      else out = configured_date_mask(K == 2 || K == 6 || K == 7);
      if ((K == 5 && L == 6) || (K == 8 && P > 1 && P != L)) out += "HHMISS";
      v = date_text(day, out);
    } else {
      std::string digits;
      for (char c : v)
        if (c >= '0' && c <= '9') digits += c;
      v = digits;
    }
    if (K == 6 || K == 7) v = month_first(v);
    return v;
  }
  if (P != 0 && v.size() > 1 && v[0] != '-' && v.back() == '-') v = "-" + v.substr(0, v.size() - 1);
  return v;
}

uint32_t field_by_element(FormatRecord* f, const std::string& name20) {
  for (uint32_t n = 1; n <= f->field_count; ++n)
    if (std::memcmp(format_field_name(f, n), name20.data(), kFieldNameBytes) == 0) return n;
  return 0;
}

// The field an element names: by the alternate names first when they are
// searched, then by the field names.
uint32_t element_field(FormatRecord* f, int view, const std::string& name20, bool alternates) {
  if (alternates)
    for (uint32_t n = 1; n <= f->field_count; ++n)
      if (alternate_name(f, view, n) == name20) return n;
  return field_by_element(f, name20);
}

std::string error_item(int32_t error, const std::string& name) {
  char digits[8];
  if (error < 0) std::snprintf(digits, sizeof digits, "-%02d", (-error) % 100);
  else std::snprintf(digits, sizeof digits, "%03d", error % 1000);
  return std::string("<ERR>") + digits + name + "</ERR>";
}

std::string xml_to_record(FormatRecord* f, int view, const std::string& xml, const std::vector<uint32_t>& fields,
                          const XmlOptions& o) {
  std::string errors, stored;
  size_t p = 0;
  while ((p = xml.find('<', p)) != std::string::npos) {
    if (p + 1 < xml.size() && xml[p + 1] == '/') {
      ++p;
      continue;
    }
    const size_t close = xml.find('>', p);
    if (close == std::string::npos) {
      errors = error_item(kErrSyntax, "") + errors;
      break;
    }
    std::string tag = xml.substr(p + 1, close - p - 1);
    const size_t blank = tag.find_first_of(" \t");
    std::string attributes;
    if (blank != std::string::npos) {
      attributes = tag.substr(blank + 1);
      tag = tag.substr(0, blank);
    }
    const std::string written = tag;
    tag = unescape(tag, false);
    const size_t value_end = xml.find('<', close + 1);
    if (value_end == std::string::npos) break;
    const std::string end_tag = "</" + written + ">";
    if (xml.compare(value_end, end_tag.size(), end_tag) != 0) {
      p = close + 1;  // an enclosing element: its children carry the values
      continue;
    }
    p = value_end + end_tag.size();
    if (tag.size() > kFieldNameBytes) continue;
    std::string name20 = tag;
    name20.resize(kFieldNameBytes, ' ');
    const bool alternates = o.alternate_names && !f->lists[kListTexts + view].empty();
    uint32_t n = element_field(f, view, name20, alternates);
    if (n == 0 && tag.find_first_of("-_") != std::string::npos) {
      // Names were written with "_" for "-", and for a blank of an
      // alternate name; a field name without an alternate keeps its "-".
      std::string swapped = name20;
      for (char& c : swapped) c = c == '-' ? '_' : c == '_' ? (alternates ? ' ' : '-') : c;
      n = element_field(f, view, swapped, alternates);
      if (n == 0 && alternates) {
        for (char& c : name20) c = c == '-' ? '_' : c == '_' ? '-' : c;
        n = element_field(f, view, name20, alternates);
      }
    }
    if (n == 0) continue;
    if (!fields.empty()) {
      bool listed = false;
      for (uint32_t x : fields) listed = listed || x == n;
      if (!listed) continue;
    }
    std::string value = xml.substr(close + 1, value_end - close - 1);
    if (o.entities) value = unescape(value, o.entity_semicolon);
    value = translate(o, value);
    const uint8_t* d = format_field(f, n);
    const uint32_t C = field_class(d);
    if (C == 6) {
      errors = error_item(-1, written) + errors;
      continue;
    }
    ValueCell* saved = g_eval_top;
    uint8_t* strings = g_string_top;
    const uint8_t state = g_format_state;
    try {
      value = xml_value_form(f, n, value, attributes, blank != std::string::npos);
      g_format_state = kFormatStateRecord;
      push_format_reference(g_eval_top, f, n, field_occurs(d) ? 1 : 0);
      const uint16_t flags = static_cast<uint16_t>(load_le16(g_eval_top[1].b + 4) | (view == kViewGlobal ? kFmtRefGlobal : 0));
      put_le16(g_eval_top[1].b + 4, flags);
      push_string(reinterpret_cast<const uint8_t*>(value.data()), static_cast<uint32_t>(value.size()));
      store_data_name_value(g_eval_top);
      if (o.list) stored += std::string(reinterpret_cast<const char*>(format_field_name(f, n)), kFieldNameBytes);
    } catch (const BasicError& e) {
      errors = error_item(e.number, written) + errors;
    }
    g_format_state = state;
    g_eval_top = saved;
    g_string_top = strings;
  }
  std::string out = errors;
  if (o.list) out += "<updatelist>" + stored + "</updatelist>";
  return out;
}

}  // namespace

std::string tff_xml(const std::vector<std::string>& args, const std::vector<bool>& is_string) {
  // args: the format name first, the mode last.
  const std::string& mode = args.back();
  const XmlOptions o = parse_mode(mode);
  std::vector<std::string> rest(args.begin() + 1, args.end() - 1);
  std::vector<bool> rest_string(is_string.begin() + 1, is_string.end() - 1);
  if (o.output && !rest.empty() && !rest_string[0]) {
    rest.erase(rest.begin());
    rest_string.erase(rest_string.begin());
  }
  std::string xml, names;
  if (!o.output) {
    if (rest.empty() || !rest_string[0]) throw_error(kErrSyntax);
    xml = rest[0];
    if (rest.size() > 1) names = rest[1];
  } else if (!rest.empty()) {
    names = rest[0];
  }
  if (names.size() % kFieldNameBytes != 0) throw_error(kErrStringSize);
  const std::string& name = args.front();
  if (name.size() < 4 || name.size() > 9 || (name[0] != '#' && name[0] != '%')) throw_error(kErrParameter);
  g_view_percent = name[0] == '%' ? 1 : 0;
  g_view_ampersand = 0;
  struct Reset {
    ~Reset() { g_view_percent = g_view_ampersand = 0; }
  } reset;
  const int view = current_view();
  FormatRecord* f = find_format_named(reinterpret_cast<const uint8_t*>(name.data()), static_cast<uint32_t>(name.size()));
  if (f == nullptr) throw_error(kErrFormatNotIncluded);
  std::vector<uint32_t> fields;
  for (size_t at = 0; at < names.size(); at += kFieldNameBytes) {
    const uint32_t n = field_by_element(f, names.substr(at, kFieldNameBytes));
    if (n != 0) fields.push_back(n);
  }
  if (o.output) {
    if (fields.empty() && names.empty())
      for (uint32_t n = 1; n <= f->field_count; ++n) fields.push_back(n);
    return record_to_xml(f, view, fields, o);
  }
  return xml_to_record(f, view, xml, fields, o);
}
