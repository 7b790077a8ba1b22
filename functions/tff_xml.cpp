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

namespace {

constexpr size_t kMaxResult = 65000;

struct XmlOptions {
  bool output = false;
  bool four_digit_years = false;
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
      case 'D': break;  // no alternate names are loaded: the field names stand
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

std::string field_name_text(const FormatRecord* f, uint32_t n) {
  return strip(std::string(reinterpret_cast<const char*>(format_field_name(f, n)), kFieldNameBytes));
}

// The text of field n as XML carries it: its value form, numbers as
// digits with their decimals, dates as the value form gives them.
std::string field_text(FormatRecord* f, int view, uint32_t n, const XmlOptions& o) {
  const uint8_t* d = format_field(f, n);
  const std::vector<uint8_t>& image = f->lists[kListImage + view];
  const uint32_t at = field_offset(d), L = field_length(d);
  if (at + L > image.size()) throw_error(kErrFormatCorrupt);
  const uint8_t* bytes = image.data() + at;
  const uint32_t P = field_precision(d), S = field_type(d), K = field_date_kind(d);
  if ((P == 0 && S == 0 && K == 0) || field_class(d) >= 4) return std::string(reinterpret_cast<const char*>(bytes), L);
  bool blank = true;
  for (uint32_t i = 0; i < L; ++i) blank = blank && bytes[i] == ' ';
  if (blank) return "";
  ValueCell* saved = g_eval_top;
  uint8_t* strings = g_string_top;
  ValueCell* v = push_field_value(d, bytes, L);
  std::string t;
  if (v == nullptr) {
    t.assign(reinterpret_cast<const char*>(bytes), L);
  } else if (v->is_string()) {
    t.assign(reinterpret_cast<const char*>(cell_string(*v)), v->str_length());
    if ((K == 6 || K == 7 || K == 2) && t.size() == 8 && !o.four_digit_years) t = t.substr(0, 4) + t.substr(6, 2);
    if (K == 2 && t.size() == 8) t = t.substr(4, 4) + t.substr(0, 4);  // YYYYMMDD as MMDDYYYY
    if (K == 2 && t.size() == 6) t = t.substr(2, 4) + t.substr(0, 2);  // YYMMDD as MMDDYY
  } else {
    const int sign = value_sign(v);
    if (sign == 0 && !o.empty_elements) t = "";
    else t = number_text_of(*v);
  }
  g_eval_top = saved;
  g_string_top = strings;
  return t;
}

std::string record_to_xml(FormatRecord* f, int view, const std::vector<uint32_t>& fields, const XmlOptions& o) {
  std::string out;
  for (uint32_t n : fields) {
    if (kMaxResult - out.size() <= 5) throw_error(kErrStringSize);
    const std::string name = escape(field_name_text(f, n), o, true);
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

uint32_t field_by_element(FormatRecord* f, const std::string& name20) {
  for (uint32_t n = 1; n <= f->field_count; ++n)
    if (std::memcmp(format_field_name(f, n), name20.data(), kFieldNameBytes) == 0) return n;
  return 0;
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
    if (blank != std::string::npos) tag = tag.substr(0, blank);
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
    uint32_t n = field_by_element(f, name20);
    if (n == 0 && tag.find_first_of("-_") != std::string::npos) {
      for (char& c : name20) c = c == '-' ? '_' : c == '_' ? '-' : c;
      n = field_by_element(f, name20);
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
    if (field_date_kind(d) == 0 && field_precision(d) != 0 && value.size() > 1 && value[0] != '-' && value.back() == '-')
      value = "-" + value.substr(0, value.size() - 1);
    if (field_date_kind(d) != 0) {
      std::string digits;
      for (char c : value)
        if (c >= '0' && c <= '9') digits += c;
      value = digits;
      const uint32_t K = field_date_kind(d);
      if (K == 2 && value.size() == 6) value = value.substr(4, 2) + value.substr(0, 4);  // MMDDYY as YYMMDD
      if (K == 2 && value.size() == 8) value = value.substr(4, 4) + value.substr(0, 4);
    }
    ValueCell* saved = g_eval_top;
    uint8_t* strings = g_string_top;
    const uint8_t state = g_format_state;
    try {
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
