// The WINDOW statement's option language: "KEYWORD=value" items separated
// by "|" (or the character a "SEP=c" item chooses), spread over one or more
// string operands, each item encoded as its option code and value bytes.
#include <cstring>
#include <string_view>

#include "engine/error_numbers.h"
#include "engine/value_stack.h"
#include "statements/stmt_window.h"

namespace {

// Turns the text options of a WINDOW statement into bytes appended to the caller's vector. One
// OptionParser takes the operands in turn, so the chosen separator and the set of options already
// given carry over from one operand to the next. For each item it finds the keyword, checks it
// against the sub-command, then encodes the value as a word, a number, free text or a map. A
// refusal throws WindowEncodeError at once, and bytes appended before it stay in the vector.
[[noreturn]] void refuse(int32_t number) { throw WindowEncodeError{number}; }

// A code is three things at once: the index of its keyword in kOptionKeywords, its bit in the
// 32-bit masks and the byte written to the output. Reordering needs all three to follow, and codes
// must stay below 32.
enum OptionCode : uint8_t {
  kOptBorder = 0, kOptBorderAtr = 1, kOptTitle = 2, kOptTitleAt = 3, kOptName = 4, kOptInit = 5,
  kOptInitAtr = 6, kOptInitColor = 7, kOptWrap = 8, kOptScroll = 9, kOptType = 10,
  kOptFirstQualifier = 11, kOptLastQualifier = 16,
  kOptUpDown = 17, kOptLeftRight = 18, kOptPanelCount = 19, kOptContents = 20, kOptSelectAtr = 21,
  kOptPaintMode = 22, kOptBorderColor = 23, kOptLiColor = 24,
  kOptionCount = 25,
};

constexpr const char* kOptionKeywords[kOptionCount] = {
    "BORDER", "BORDERATR", "TITLE", "TITLEAT", "NAME", "INIT", "INITATR", "INITCOLOR", "WRAP",
    "SCROLL", "TYPE", "ALL", "ON", "OFF", "CREATE", "DELETE", "BOX", "UPDOWN", "LEFTRIGHT",
    "PANELCOUNT", "CONTENTS", "SELECTATR", "PAINTMODE", "BORDERCOLOR", "LICOLOR"};

struct ValueWord {
  const char* text;
  uint8_t byte;
};

constexpr uint8_t kWordChar = 2;
constexpr uint8_t kWordFormat = 4;
constexpr uint8_t kWordFirstColour = 23;
constexpr uint8_t kWordBackground = 39;

// Words may share a byte, as ON and YES do (8). option_admits_word tests ranges of these bytes, so
// related words must stay adjacent. The sixteen colours take 23 to 38, which leaves 0 to 15 after
// the base is subtracted, one nibble each.
constexpr ValueWord kValueWords[] = {
    {"NONE", 0}, {"LG", 1}, {"CHAR", 2}, {"CLEAR", 3}, {"FORMAT", 4}, {"LEFT", 5},
    {"RIGHT", 6}, {"CENTER", 7}, {"ON", 8}, {"YES", 8}, {"NO", 9}, {"OFF", 9},
    {"3GL", 10}, {"4GL", 11}, {"DOWN", 12}, {"UP", 13}, {"NV", 14}, {"RV", 15},
    {"BR", 16}, {"BL", 17}, {"BG", 18}, {"FG", 19}, {"TOPDOWN", 20}, {"MIDDLEOUT", 21},
    {"CIRCLEIN", 22},
    // The colours, 23 + the colour number (LBLUE is 1, BLUE 9).
    {"BLACK", 23}, {"LBLUE", 24}, {"LGREEN", 25}, {"LCYAN", 26}, {"LRED", 27},
    {"LMAGENTA", 28}, {"YELLOW", 29}, {"LGRAY", 30}, {"GRAY", 31}, {"BLUE", 32},
    {"GREEN", 33}, {"CYAN", 34}, {"RED", 35}, {"MAGENTA", 36}, {"BROWN", 37}, {"WHITE", 38},
    {"BACKGR", 39}};

// Attribute codes and their bits.
struct AttributeCode {
  const char* text;
  uint8_t bit;
};
constexpr AttributeCode kAttributeCodes[] = {{"NV", 1}, {"RV", 2}, {"BL", 4}, {"BG", 8}, {"FG", 16}};
constexpr uint8_t kAttrNv = 1, kAttrRv = 2, kAttrBl = 4, kAttrBg = 8, kAttrFg = 16;

bool is_attribute_option(uint8_t code) {
  return code == kOptBorderAtr || code == kOptInitAtr || code == kOptSelectAtr;
}
bool is_colour_option(uint8_t code) {
  return code == kOptInitColor || code == kOptBorderColor || code == kOptLiColor;
}

// The options each sub-command admits, one bit per code; 0: none at all.
uint32_t admitted_options(uint8_t sub) {
  auto bits = [](std::initializer_list<uint8_t> codes) {
    uint32_t m = 0;
    for (uint8_t c : codes) m |= 1u << c;
    return m;
  };
  switch (sub) {
    case 0:
      return bits({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 19, 20, 21, 22, 23, 24});
    case 3: case 5: case 8: case 16: case 30:
      return bits({kOptName});
    case 9:
      return bits({0, 1, 2, 3, 5, 6, 7, 23});
    case 10:
      return bits({4, 17, 18});
    case 15:
      return bits({0, 1, 2, 3, 5, 6, 7, 8, 9, 23});
    default:
      // An empty mask makes item() report a syntax error, where a mask that merely lacks the
      // option gives kErrOptionNotHere.
      return 0;
  }
}

// Whether the option takes the value word (by its byte).
bool option_admits_word(uint8_t code, uint8_t word) {
  switch (code) {
    case kOptBorder: return word <= kWordFormat;
    case kOptTitleAt: return word >= 5 && word <= 7;
    case kOptInit: return word == 0 || word == 2 || word == 3;
    case kOptWrap: case kOptScroll: return word == 8 || word == 9;
    case kOptType: return word == 10 || word == 11;
    case kOptUpDown: return word == 12 || word == 13;
    case kOptLeftRight: return word == 5 || word == 6;
    case kOptPaintMode: return word >= 20 && word <= 22;
    case kOptBorderAtr: case kOptInitAtr: case kOptSelectAtr: return word >= 14 && word <= 19;
    // No upper bound is needed, since BACKGR (39) is the highest byte; it is admitted because it
    // may open a colour list.
    case kOptInitColor: case kOptBorderColor: case kOptLiColor: return word >= kWordFirstColour;
    default: return false;
  }
}

bool option_has_words(uint8_t code) {
  return code != kOptTitle && code != kOptName && code != kOptPanelCount && code != kOptContents;
}

int value_word(std::string_view w) {
  for (const ValueWord& v : kValueWords)
    if (w == v.text) return v.byte;
  return -1;
}

// A number 0-15 given to an attribute option, as attribute bits.
uint8_t attribute_from_number(uint32_t n) {
  // Bit 0 picks FG or BG, so one of them is set for each number, while bit 2 has no effect. 11 is
  // 8 + 2 + 1 and gives FG 16, RV 2 and BL 4, together 22.
  uint8_t bits = (n & 1) != 0 ? kAttrFg : kAttrBg;
  if (n == 1) bits |= kAttrNv;
  if ((n & 2) != 0) bits |= kAttrRv;
  if ((n & 8) != 0) bits |= kAttrBl;
  return bits;
}

// "NV+FG": two-letter codes joined by "+".
uint8_t attribute_from_codes(std::string_view value) {
  uint8_t bits = 0;
  size_t at = 0;
  for (;;) {
    // Also catches an empty value and a trailing "+", both of which leave nothing to read. The
    // subtraction can't wrap, as the position never passes the end.
    if (value.size() - at < 2) refuse(kErrBorderAttribute);
    const std::string_view code = value.substr(at, 2);
    uint8_t bit = 0;
    for (const AttributeCode& a : kAttributeCodes)
      if (code == a.text) bit = a.bit;
    if (bit == 0 || (bits & bit) != 0) refuse(kErrBorderAttribute);
    bits |= bit;
    at += 2;
    if (at == value.size()) break;
    if (value[at] != '+') refuse(kErrBorderAttribute);
    ++at;
  }
  // NV excludes RV and BG excludes FG, whatever order they came in. "NV+FG" passes with 1 + 16 =
  // 17.
  if ((bits & (kAttrNv | kAttrRv)) == (kAttrNv | kAttrRv) || (bits & (kAttrBg | kAttrFg)) == (kAttrBg | kAttrFg))
    refuse(kErrBorderAttribute);
  return bits;
}

// Colour words separated by blanks or "+"; "BACKGR" before a colour sets
// the background half.
uint8_t colour_from_words(std::string_view value, uint8_t colour) {
  // The passed colour is the starting value, so a half that no word names is kept. From 0x07,
  // "BACKGR BLUE+WHITE" sets the high nibble to 32 - 23 = 9, giving 0x97, then the low one to 15,
  // giving 0x9F.
  bool background = false;
  size_t at = 0;
  while (at < value.size()) {
    if (value[at] == ' ' || value[at] == '+') {
      ++at;
      continue;
    }
    size_t end = at;
    while (end < value.size() && value[end] != ' ' && value[end] != '+') ++end;
    const std::string_view w = value.substr(at, end - at);
    at = end;
    const int byte = w.size() <= 9 ? value_word(w) : -1;
    if (byte < 0) refuse(kErrOptionKeyword);
    if (byte == kWordBackground) {
      background = true;
      continue;
    }
    if (byte < kWordFirstColour) refuse(kErrOptionWord);
    const uint8_t n = static_cast<uint8_t>(byte - kWordFirstColour);
    colour = background ? static_cast<uint8_t>((colour & 0x0F) | (n << 4)) : static_cast<uint8_t>((colour & 0xF0) | n);
    background = false;
  }
  return colour;
}

class OptionParser {
 public:
  OptionParser(uint8_t sub, uint8_t colour, std::vector<uint8_t>& out) : sub_(sub), colour_(colour), out_(out) {}

  void parse(std::string_view text) {
    rest_ = text;
    for (;;) {
      if (rest_.empty()) return;
      if (rest_[0] == sep_) {
        rest_.remove_prefix(1);
        continue;
      }
      if (rest_.size() > 4 && rest_.substr(0, 4) == "SEP=") {
        // Takes effect at once and lasts into later operands. The old separator no longer counts:
        // in "SEP=;|BORDER=LG" the "|" becomes part of the keyword, which is then unknown.
        sep_ = rest_[4];
        rest_.remove_prefix(5);
        continue;
      }
      item();
    }
  }

 private:
  void item() {
    const size_t eq = rest_.find('=');
    // Keywords run from 2 to 11 characters. The search goes past separators, so "WRAP|BORDER=LG"
    // yields the 11-character keyword "WRAP|BORDER" and fails as unknown rather than as badly
    // formed.
    if (eq == std::string_view::npos || eq < 2 || eq > 11) refuse(kErrOptionFormat);
    const std::string_view keyword = rest_.substr(0, eq);
    int code = -1;
    for (int i = 0; i < kOptionCount; ++i)
      if (keyword == kOptionKeywords[i]) code = i;
    if (code < 0) refuse(kErrOptionKeyword);
    // Bits stay set between operands, so a repeat in a later string is refused too.
    if ((given_ & (1u << code)) != 0) refuse(kErrOptionTwice);
    given_ |= 1u << code;
    if (code >= kOptFirstQualifier && code <= kOptLastQualifier) refuse(kErrOptionQualifier);
    const uint32_t admitted = admitted_options(sub_);
    if (admitted == 0) refuse(kErrSyntax);
    if ((admitted & (1u << code)) == 0) refuse(kErrOptionNotHere);
    rest_.remove_prefix(eq + 1);
    // Must come before the search for the separator, which could match a byte inside the map.
    if (code == kOptContents) {
      contents();
      return;
    }
    const size_t end = rest_.find(sep_);
    const std::string_view value = rest_.substr(0, end);
    rest_ = end == std::string_view::npos ? std::string_view() : rest_.substr(end + 1);
    encode_value(static_cast<uint8_t>(code), value);
  }

  // The map's own sizes end it, so it may hold the separator.
  void contents() {
    if (rest_.size() < 4) refuse(kErrWindowString);
    const auto* bytes = reinterpret_cast<const uint8_t*>(rest_.data());
    const uint32_t maps = static_cast<uint32_t>(bytes[0]) << 8 | bytes[1];
    const uint32_t length = static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
    // Two big-endian counts head the map: 2 maps of length 5 make (5 + 2) * 2 + 4 = 18 bytes. The
    // arithmetic is 64-bit because the largest counts, 65537 * 65535 + 4, exceed 32 bits and would
    // wrap past the check below.
    const uint64_t size = static_cast<uint64_t>(length + 2) * maps + 4;
    if (rest_.size() < size) refuse(kErrWindowString);
    out_.push_back(kOptContents);
    window_encode_string(bytes, static_cast<uint32_t>(size), 5, 25000, out_);
    rest_.remove_prefix(size);
    if (rest_.empty()) return;
    // Anything between the map's end and the next separator is dropped; leftover text with no
    // separator is refused.
    const size_t sep = rest_.find(sep_);
    if (sep == std::string_view::npos) refuse(kErrOptionFormat);
    rest_.remove_prefix(sep + 1);
  }

  void encode_value(uint8_t code, std::string_view value) {
    if (code == kOptName) {
      // The name item starts with the byte 4, the option's code.
      window_encode_name_text(reinterpret_cast<const uint8_t*>(value.data()), static_cast<uint32_t>(value.size()),
                              out_);
      return;
    }
    if (code == kOptTitle) {
      if (value.size() > 255) refuse(kErrWindowString);
      out_.push_back(kOptTitle);
      out_.push_back(static_cast<uint8_t>(value.size()));
      out_.insert(out_.end(), value.begin(), value.end());
      return;
    }
    // TYPE's words begin with a digit; they are words all the same.
    if (!value.empty() && value[0] >= '0' && value[0] <= '9' && !(code == kOptType && value_word(value) >= 0)) {
      number_value(code, value);
      return;
    }
    size_t end = 0;
    while (end < value.size() && value[end] != ' ' && value[end] != '+') ++end;
    const std::string_view first = value.substr(0, end);
    const int word = first.size() >= 2 && first.size() <= 9 ? value_word(first) : -1;
    if (word < 0 || !option_has_words(code)) refuse(kErrOptionValue);
    // Only the first word is tested here; colour_from_words and attribute_from_codes read the
    // value again from its start and judge the rest.
    if (!option_admits_word(code, static_cast<uint8_t>(word))) refuse(kErrOptionWord);
    out_.push_back(code);
    if (is_colour_option(code)) {
      out_.push_back(colour_from_words(value, colour_));
    } else if (is_attribute_option(code)) {
      out_.push_back(attribute_from_codes(value));
    } else {
      out_.push_back(static_cast<uint8_t>(word));
      if (word == kWordChar) {
        // Exactly "CHAR", a blank and one character: BORDER=CHAR * is written as 0, 2, 0x2A. A
        // blank as the character is refused by the range below.
        if (value.size() != 6 || value[4] != ' ') refuse(kErrOptionValue);
        const auto c = static_cast<uint8_t>(value[5]);
        if (c < 0x21 || c > 0x7E) refuse(kErrBorderCharacter);
        out_.push_back(c);
      } else if (word == kWordFormat) {
        if (value.size() != 8 || value[6] != ' ' || value[7] < '0' || value[7] > '9') refuse(kErrSyntax);
        out_.push_back(static_cast<uint8_t>(value[7]));
      }
    }
  }

  void number_value(uint8_t code, std::string_view value) {
    uint32_t n = 0;
    for (const char c : value) {
      if (c == ' ') break;
      if (c < '0' || c > '9') refuse(kErrOptionValue);
      // Stops growing above 100000, so a long run of digits can't overflow and come back as a
      // small number that passes the limits below.
      n = n > 100000 ? n : n * 10 + static_cast<uint32_t>(c - '0');
    }
    uint8_t byte = 0;
    if (is_attribute_option(code)) {
      if (n > 15) refuse(kErrWindowAttribute);
      byte = attribute_from_number(n);
    } else if (is_colour_option(code)) {
      byte = static_cast<uint8_t>(n);
    } else if (code == kOptPanelCount) {
      if (n > 15) refuse(kErrWindowNumber);
      byte = static_cast<uint8_t>(n);
    } else {
      refuse(kErrOptionValue);
    }
    out_.push_back(code);
    out_.push_back(byte);
  }

  uint8_t sub_;
  uint8_t colour_;
  std::vector<uint8_t>& out_;
  std::string_view rest_;
  char sep_ = '|';
  uint32_t given_ = 0;
};

}  // namespace

void window_encode_options(const ValueCell* first, const ValueCell* last, uint8_t sub, uint8_t colour,
                           std::vector<uint8_t>& out) {
  OptionParser parser(sub, colour, out);
  // Operands lie at descending addresses: first is the highest cell and last the lowest, both
  // included. If first is below last, nothing is encoded.
  for (const ValueCell* cell = first; cell >= last; --cell) {
    if (!cell->is_string()) refuse(kErrVariableUsage);
    parser.parse(std::string_view(reinterpret_cast<const char*>(cell_string(*cell)), cell->str_length()));
  }
}
