// TFF(: one function, several conversions of a string chosen by its last
// argument, the mode: "C" the data enciphered or deciphered with a key, "S"
// texts substituted, "D" and "E" URL escapes decoded and encoded, "X"
// records to and from XML.
#include <cstring>
#include <string>
#include <vector>

#include "engine/byte_primitives.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/value_stack.h"
#include "functions/conversion_support.h"
#include "functions/program_cipher.h"
#include "functions/tff_function.h"

#include <vector>

#include "functions/tff_xml.h"
#include "functions/string_result.h"

namespace {

// Room left free in the string area while a result grows.
constexpr uint32_t kGrowthReserve = 512;
constexpr uint32_t kMinKeyLength = 4;
constexpr uint32_t kMaxKeyLength = 8;

std::string text_of(const ValueCell& c) {
  return std::string(reinterpret_cast<const char*>(cell_string(c)), c.str_length());
}

// The result replaces the first argument; the string area ends behind it.
ValueCell* leave_text(ValueCell* first, uint8_t* base, const std::string& text, bool grows) {
  if (text.size() > kMaxStringLength) {
    raise_error(kErrStringSize);
    conv_empty_string(first, base);
    return first;
  }
  const uint32_t room = static_cast<uint32_t>(g_string_end - base);
  if (text.size() > room || (grows && room - text.size() < kGrowthReserve)) {
    raise_error(kErrMemory);
    conv_empty_string(first, base);
    return first;
  }
  conv_place_string(first, base, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
  return first;
}

int url_decode(const std::string& in, bool plus_blank, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    const uint8_t c = static_cast<uint8_t>(in[i]);
    if (c == '%') {
      if (i + 2 >= in.size()) return kErrStringSize;
      const int hi = hex_digit_value(static_cast<uint8_t>(in[i + 1])), lo = hex_digit_value(static_cast<uint8_t>(in[i + 2]));
      if (hi < 0 || lo < 0) return kErrVariableUsage;
      *out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_blank) {
      *out += ' ';
    } else {
      *out += static_cast<char>(c);
    }
  }
  return 0;
}

void url_encode(const std::string& in, bool plus_blank, std::string* out) {
  static const char kHex[] = "0123456789ABCDEF";
  out->clear();
  for (const char ch : in) {
    const uint8_t c = static_cast<uint8_t>(ch);
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      std::strchr("!()*-.\\_~", c) != nullptr;
    if (kept && c != 0) {
      *out += static_cast<char>(c);
    } else if (c == ' ' && plus_blank) {
      *out += '+';
    } else {
      *out += '%';
      *out += kHex[c >> 4];
      *out += kHex[c & 15];
    }
  }
}

std::string trim_blanks(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
  return s.substr(a, b - a);
}

// Splits at the delimiter (none: the whole text is one item).
std::vector<std::string> items_of(const std::string& s, int delimiter) {
  std::vector<std::string> items;
  if (delimiter < 0) {
    items.push_back(s);
    return items;
  }
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(static_cast<char>(delimiter), start);
    items.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return items;
    start = at + 1;
  }
}

ValueCell* tff_substitute(ValueCell* top, int32_t n, const std::string& mode) {
  ValueCell* first = top + n;
  uint8_t* base = consumed_strings_base(top + 1, n);
  if (n != 4 && n != 5) {
    raise_error(kErrSyntax);
    return leave_text(first, base, "", false);
  }
  std::string data = text_of(*first);
  const std::string from = text_of(top[n - 1]), to = text_of(top[n - 2]);
  int delimiter = -1;
  if (n == 5 && top[2].str_length() != 0) delimiter = cell_string(top[2])[0];
  if (data.empty() || from.empty()) return leave_text(first, base, data, false);
  const std::vector<std::string> froms = items_of(from, delimiter), tos = items_of(to, delimiter);
  if (froms.size() != tos.size()) {
    raise_error(kErrSyntax);
    return leave_text(first, base, data, false);
  }
  const bool first_only = mode[0] == 's';
  const bool trim = mode.back() == '+';
  for (size_t k = 0; k < froms.size(); ++k) {
    const std::string& f = froms[k];
    const std::string t = trim ? trim_blanks(tos[k]) : tos[k];
    if (f.empty()) continue;
    size_t at = 0;
    while ((at = data.find(f, at)) != std::string::npos) {
      data.replace(at, f.size(), t);
      at += t.size();
      if (data.size() > kMaxStringLength) {
        raise_error(kErrStringSize);
        return leave_text(first, base, "", false);
      }
      if (first_only) break;
    }
  }
  return leave_text(first, base, data, true);
}

ValueCell* tff_url(ValueCell* top, int32_t n, const std::string& mode) {
  ValueCell* first = top + n;
  uint8_t* base = consumed_strings_base(top + 1, n);
  if (n != 2) {
    raise_error(kErrSyntax);
    return leave_text(first, base, "", false);
  }
  const std::string data = text_of(*first);
  if (data.empty()) return leave_text(first, base, data, false);
  const bool plus = mode.back() == '+';
  std::string out;
  if (mode[0] == 'D' || mode[0] == 'd') {
    const int r = url_decode(data, plus, &out);
    if (r != 0) {
      raise_error(r);
      return leave_text(first, base, data, false);
    }
    return leave_text(first, base, out, false);
  }
  url_encode(data, plus, &out);
  return leave_text(first, base, out, true);
}

ValueCell* tff_cipher(ValueCell* top, int32_t n) {
  ValueCell* first = top + n;
  uint8_t* base = consumed_strings_base(top + 1, n);
  if (n != 3) {
    raise_error(kErrSyntax);
    return leave_text(first, base, "", false);
  }
  const std::string data = text_of(*first);
  const uint32_t key_length = top[2].str_length();
  if (key_length < kMinKeyLength || key_length > kMaxKeyLength) {
    raise_error(kErrParameter);
    return leave_text(first, base, data, false);
  }
  if (data.empty()) return leave_text(first, base, data, false);
  if (data.size() > kMaxStringLength) {
    raise_error(kErrStringSize);
    return leave_text(first, base, data, false);
  }
  uint8_t key[8] = {};
  std::memcpy(key, cell_string(top[2]), key_length);
  uint8_t working[8];
  derive_cipher_block(key, working);
  std::string out = data;
  apply_cipher_pad(working, reinterpret_cast<uint8_t*>(out.data()), static_cast<uint32_t>(out.size()), 0);
  return leave_text(first, base, out, false);
}

}  // namespace

ValueCell* fn_tff(ValueCell* top) {
  const int32_t n = top->int_value();
  if (n < 1) {
    raise_error(kErrSyntax);
    *top = make_integer_cell(0);
    return top;
  }
  ValueCell* first = top + n;
  uint8_t* base = consumed_strings_base(top + 1, n);
  const ValueCell& mode_cell = top[1];
  const bool xml = mode_cell.is_string() && mode_cell.str_length() != 0 && cell_string(mode_cell)[0] == 'X';
  for (int32_t i = 1; i <= n; ++i) {
    const bool allowed = top[i].is_string() || (xml && top[i].kind() == kCellInteger);
    if (!allowed) {
      raise_error(kErrSyntax);
      return leave_text(first, base, "", false);
    }
  }
  const std::string mode = text_of(mode_cell);
  if (mode.empty()) {
    raise_error(kErrParameter);
    return leave_text(first, base, first->is_string() ? text_of(*first) : "", false);
  }
  switch (mode[0]) {
    case 'C':
    case 'c':
      return tff_cipher(top, n);
    case 'D':
    case 'd':
    case 'E':
    case 'e':
      return tff_url(top, n, mode);
    case 'S':
    case 's':
      return tff_substitute(top, n, mode);
    case 'X': {
      std::vector<std::string> args;
      std::vector<bool> strings;
      for (int32_t i = n; i >= 1; --i) {
        strings.push_back(top[i].is_string());
        args.push_back(top[i].is_string() ? text_of(top[i]) : std::string());
      }
      const std::string out = tff_xml(args, strings);
      return leave_text(first, base, out, false);
    }
    default:
      raise_error(kErrParameter);
      return leave_text(first, base, first->is_string() ? text_of(*first) : "", false);
  }
}
