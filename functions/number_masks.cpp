// The STR( mask engine.
#include "functions/number_masks.h"

#include "engine/value_stack.h"

namespace {

// The digits of the number as the mask sees them. The integer part of a
// number has at most 142 digits (14 significant, exponent 127, a carry);
// decimals are kept only up to D, which a mask bounds by its length.
uint8_t g_mask_integer_digits[160];
uint8_t g_mask_decimal_digits[kMaxStringLength + 16];

bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

}  // namespace

// Counts the positions and marks of a mask and rewrites its text. The counters are added to, not
// reset, so the mask must come in with zero counts and floating_dollar negative. "$$$,$$#.00"
// gives a floating dollar at 0, five integer positions and two decimals.
void scan_numeric_mask(NumericMask* mask) {
  bool after_point = false;
  bool any_digit = false;
  bool dollar_seen = false;
  for (uint32_t i = 0; i < mask->length; ++i) {
    uint8_t& c = mask->text[i];
    switch (c) {
      case '$':
        if (after_point) break;
        if (!dollar_seen) {
          dollar_seen = true;
          // A "$" floats when it stands before the first digit position; after one it is a
          // literal.
          if (!any_digit) mask->floating_dollar = static_cast<int>(i);
          break;
        }
        if (mask->floating_dollar < 0) break;  // a literal "$" stays one
        // Further dollars of a floating run become "#" in the text itself, so fill_numeric_mask
        // sees them as ordinary digit positions.
        c = '#';
        [[fallthrough]];
      case '#':
      case '0':
        any_digit = true;
        if (after_point) {
          ++mask->decimal_positions;
        } else {
          ++mask->integer_positions;
        }
        break;
      case '.':
        // The first point divides the mask; later ones are literals.
        if (!after_point) {
          after_point = true;
          mask->has_point = true;
        }
        break;
      case '+':
      case '-':
        mask->has_sign = true;
        break;
      case '(':
        mask->has_paren = true;
        break;
      default:
        break;
    }
  }
}

// Splits number text into integer and decimal digits, rounded to the mask's decimals. False means
// that the integer part has more digits than the mask has positions.
bool apply_numeric_mask(const NumericMask& mask, const uint8_t* text, uint32_t length, MaskedNumber* number) {
  const int D = mask.decimal_positions;
  uint32_t i = 0;
  number->negative = length > 0 && text[0] == '-';
  if (number->negative) ++i;
  // A bare "0" fits any mask, even one without integer positions such as ".00".
  const bool plain_zero = length - i == 1 && text[i] == '0';

  // Significant digits and where the point stands among them.
  const uint8_t* sig = nullptr;
  int sig_count = 0;
  bool e_form = false;
  int point_exponent = 0;
  for (uint32_t j = i; j < length; ++j) {
    if (text[j] == 'E') {
      e_form = true;
      int sign = 1, v = 0;
      for (uint32_t k = j + 1; k < length; ++k) {
        if (text[k] == '-') sign = -1;
        if (is_digit(text[k])) v = v * 10 + (text[k] - '0');
      }
      // The exponent is found first because it decides which digits are integers and which are
      // decimals.
      point_exponent = sign * v;
      break;
    }
  }
  int integer_n = 0;
  int decimal_n = 0;
  uint8_t* ints = g_mask_integer_digits;
  uint8_t* decs = g_mask_decimal_digits;
  // The first dropped decimal, for the half-up cut of an E form.
  int dropped = -1;
  if (e_form) {
    // ".ddd E X": the value is 0.ddd * 10^X.
    uint32_t j = i + 1;
    sig = text + j;
    while (j < length && is_digit(text[j])) ++j, ++sig_count;
    if (point_exponent > 0) {
      // Missing digits are filled with zeros: ".125E5" gives 12500. The limit leaves room in the
      // buffer for a carry digit.
      for (int k = 0; k < point_exponent && k < static_cast<int>(sizeof g_mask_integer_digits) - 2; ++k)
        ints[integer_n++] = k < sig_count ? sig[k] : '0';
    } else {
      // A zero or negative exponent puts zeros before the digits: ".15E-3" with D = 4 gives 0001
      // and drops the 5, which rounds it to 0002.
      int zeros = -point_exponent;
      for (int k = 0; k < zeros + sig_count; ++k) {
        uint8_t d = k < zeros ? '0' : sig[k - zeros];
        if (decimal_n < D) {
          decs[decimal_n++] = d;
        } else {
          dropped = d - '0';
          break;
        }
      }
    }
  } else {
    uint32_t j = i;
    while (j < length && is_digit(text[j]) && integer_n < static_cast<int>(sizeof g_mask_integer_digits) - 2)
      ints[integer_n++] = text[j++];
    if (j < length && text[j] == '.') {
      ++j;
      for (; j < length && is_digit(text[j]); ++j) {
        if (decimal_n < D) {
          decs[decimal_n++] = text[j];
        } else {
          // The first digit cut off decides alone: 1.2549 with two decimals drops 4 and stays
          // 1.25.
          if (dropped < 0) dropped = text[j] - '0';
        }
      }
    }
  }
  if (dropped >= 5) {
    // Half rounds up, the carry running into the integer digits.
    int k = decimal_n - 1;
    for (; k >= 0; --k) {
      if (decs[k] == '9') {
        decs[k] = '0';
      } else {
        ++decs[k];
        break;
      }
    }
    // The carry left the decimals, or there are none because D is 0.
    if (k < 0) {
      int m = integer_n - 1;
      for (; m >= 0; --m) {
        if (ints[m] == '9') {
          ints[m] = '0';
        } else {
          ++ints[m];
          break;
        }
      }
      // All integer digits were 9, or there were none, so a new leading 1 is put in: 9.996 with
      // two decimals becomes 10.00, and .7 with none becomes 1.
      if (m < 0) {
        for (int n = integer_n; n > 0; --n) ints[n] = ints[n - 1];
        ints[0] = '1';
        ++integer_n;
      }
    }
  }
  while (decimal_n < D) decs[decimal_n++] = '0';
  // The result points into the file's shared buffers and holds until the next call of this
  // function.
  number->integer_digits = ints;
  number->integer_count = integer_n;
  number->decimal_digits = decs;
  number->decimal_count = decimal_n;
  // The test comes after rounding, since a carry can add a digit: 9.6 does not fit "#".
  return plain_zero || integer_n <= mask.integer_positions;
}

namespace {

// Holds back floating characters until the place of the first shown digit is known. Their own
// positions are blank meanwhile.
struct FillState {
  const NumericMask& mask;
  uint8_t* out;
  uint8_t pending[kMaxFloatingChars];
  int pending_count = 0;
  int last_float = -1;
  bool started = false;  // a significant digit, a "0" position or the point

  // Pending floating characters go just before position i.
  void place_floats(int i) {
    started = true;
    if (pending_count == 0) return;
    // What stood between the last floating character and i moves one place left to make room:
    // "$*###" with 42 holds a blank and two stars before the 4, and ends as "**$42".
    for (int j = last_float + 1; j < i; ++j) out[j - 1] = out[j];
    for (int k = 0; k < pending_count; ++k) {
      int at = i - pending_count + k;
      if (at >= 0) out[at] = pending[k];
    }
    pending_count = 0;
  }
  void float_char(int i, uint8_t c) {
    // With the store full, the mask character is shown where it stands.
    if (pending_count == kMaxFloatingChars) {
      out[i] = mask.text[i];
      return;
    }
    pending[pending_count++] = c;
    out[i] = ' ';
    last_float = i;
  }
};

}  // namespace

// Writes one output byte for each mask byte, so out must hold mask.length bytes. The number must
// come from apply_numeric_mask with the same scanned mask, or the digits will not line up with the
// positions.
void fill_numeric_mask(const NumericMask& mask, const MaskedNumber& number, bool minus_literal, uint8_t* out) {
  FillState s{mask, out, {}};
  const uint8_t* m = mask.text;
  const int len = static_cast<int>(mask.length);
  const bool neg = number.negative;
  const int I = mask.integer_positions;
  const int N = number.integer_count;
  // Decimals from here on that are all zeros show blanks in "#" positions.
  int last_nonzero = -1;
  for (int q = 0; q < number.decimal_count; ++q)
    if (number.decimal_digits[q] != '0') last_nonzero = q;
  // The last ")" belongs to the negative bracket; earlier ones print as they are.
  int close_paren = -1;
  if (len > 0 && m[len - 1] == ')') {
    close_paren = len - 1;
  } else {
    for (int i = 0; i < len; ++i)
      if (m[i] == ')') close_paren = i;
  }

  uint8_t fill = ' ';
  bool in_decimals = false;
  bool significant = false;
  bool placed = false;
  int point_at = -1;
  int p = 0, q = 0;
  for (int i = 0; i < len; ++i) {
    const uint8_t c = m[i];
    if (in_decimals && (c == '#' || c == '0')) {
      uint8_t d = q < number.decimal_count ? number.decimal_digits[q] : '0';
      // Trailing zeros are blank under "#" and shown under "0": a half is ".5 " with ".##" and
      // ".50" with ".00".
      if (c == '#' && q > last_nonzero) {
        out[i] = ' ';
      } else {
        out[i] = d;
        placed = true;
      }
      ++q;
      continue;
    }
    switch (c) {
      case '#':
      case '0': {
        // Digits are aligned to the right: with five positions and two digits, idx runs from -3 to
        // 1, and the first three positions have no digit.
        int idx = p - (I - N);
        ++p;
        uint8_t d = idx >= 0 && idx < N ? number.integer_digits[idx] : 0;
        if (c == '0') {
          s.place_floats(i);
          out[i] = d ? d : '0';
          placed = true;
          break;
        }
        // A position without a digit, or with a leading zero, shows the fill character until the
        // number has started and "0" afterwards: "0##" shows 5 as 005.
        if (d == 0 || (!significant && d == '0')) {
          out[i] = s.started ? '0' : fill;
          if (s.started) placed = true;
          break;
        }
        s.place_floats(i);
        significant = true;
        placed = true;
        out[i] = d;
        break;
      }
      case '$':
        if (i == mask.floating_dollar) {
          s.float_char(i, '$');
        } else {
          out[i] = c;
        }
        break;
      case '-':
        // As a literal, "-" is shown whatever the sign of the number.
        if (minus_literal) {
          out[i] = '-';
          break;
        }
        if (!neg) {
          out[i] = ' ';
          break;
        }
        [[fallthrough]];
      case '+':
        // Before the first digit the sign floats up to it; after it the sign stays in place, so
        // "###-" shows -42 as " 42-".
        if (!s.started) {
          s.float_char(i, neg ? '-' : '+');
        } else {
          out[i] = neg ? '-' : '+';
        }
        break;
      case '(':
        if (!neg) {
          out[i] = ' ';
        } else if (mask.has_sign) {
          out[i] = '(';
        } else if (!s.started) {
          s.float_char(i, '(');
        } else {
          out[i] = '(';
        }
        break;
      case ')':
        out[i] = (!neg && mask.has_paren && i == close_paren) ? ' ' : ')';
        break;
      case '*':
        fill = '*';
        out[i] = '*';
        break;
      case ',':
        // A comma ahead of the first digit takes the fill character, so no separator hangs before
        // the number.
        out[i] = s.started ? ',' : fill;
        break;
      case '.':
        if (in_decimals) {
          out[i] = c;
          break;
        }
        // The point ends the star fill and draws the floating characters up to it if no digit has
        // done so.
        fill = ' ';
        s.place_floats(i);
        in_decimals = true;
        point_at = i;
        out[i] = '.';
        break;
      case 'B':
        out[i] = ' ';
        break;
      case 'C':
      case 'D':
        if (i + 1 < len && m[i + 1] == 'R') {
          // A negative number shows "CR" for either pair; otherwise "DR" stays and "CR" turns
          // blank.
          if (neg) {
            out[i] = 'C';
            out[i + 1] = 'R';
          } else if (c == 'D') {
            out[i] = 'D';
            out[i + 1] = 'R';
          } else {
            out[i] = out[i + 1] = ' ';
          }
          // The "R" was written with its partner and must not be handled again.
          ++i;
          break;
        }
        out[i] = c;
        break;
      default:
        out[i] = c;
        break;
    }
  }
  // Without a shown digit the point and a dollar next to it are blanked, so zero under "$##.##"
  // comes out entirely blank.
  if (!placed && point_at >= 0) {
    out[point_at] = ' ';
    if (mask.floating_dollar >= 0 && point_at > 0 && out[point_at - 1] == '$') out[point_at - 1] = ' ';
  }
}
