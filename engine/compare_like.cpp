// LIKE: wildcard matching with "*", "?" and "[...]" classes, by a forward
// scan and a backward walk to the latest star, in one fixed context (no
// recursion, no allocation).
#include "engine/compare.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/value_stack.h"

namespace {

constexpr int kMaxStars = 50;
constexpr int kMaxClasses = 50;

struct LikeContext {
  const uint8_t* pattern;
  uint32_t pattern_end;
  const uint8_t* text;
  uint32_t text_end;
  uint32_t p = 0;  // pattern cursor
  uint32_t t = 0;  // text cursor
  int stars = 0;
  uint32_t star_pos[kMaxStars];
  uint32_t star_count[kMaxStars];  // text bytes each open star absorbs
  int classes = 0;
  uint32_t class_open[kMaxClasses];
  uint32_t class_close[kMaxClasses];
};

bool class_matches(const LikeContext& c, uint32_t open, uint32_t close, uint8_t ch) {
  for (uint32_t i = open + 1; i < close;) {
    uint8_t x = c.pattern[i];
    if (i + 2 < close && c.pattern[i + 1] == '-') {
      uint8_t y = c.pattern[i + 2];
      if (x > y ? ch == x : (ch >= x && ch <= y)) return true;
      i += 3;
    } else {
      if (ch == x) return true;
      ++i;
    }
  }
  return false;
}

// Walks back to the latest star and lets it absorb one more byte. False when
// no star can: the match has failed.
bool backtrack(LikeContext& c) {
  if (c.p == 0 || c.stars == 0) return false;
  for (;;) {
    if (c.p == 0) return false;
    --c.p;
    uint8_t ch = c.pattern[c.p];
    if (ch == '*' && c.stars > 0 && c.star_pos[c.stars - 1] == c.p) {
      int s = c.stars - 1;
      if (c.t < c.text_end) {
        ++c.star_count[s];
        ++c.t;
        ++c.p;
        return true;
      }
      c.t -= c.star_count[s];
      --c.stars;
      if (c.stars == 0) return false;
      continue;
    }
    if (ch == ']' && c.classes > 0 && c.class_close[c.classes - 1] == c.p) {
      c.p = c.class_open[c.classes - 1];
      --c.classes;
    }
    --c.t;  // a literal, "?" or class gives its text byte back
  }
}

}  // namespace

int like_match(const uint8_t* text, uint32_t text_length, const uint8_t* pattern, uint32_t pattern_length) {
  LikeContext c;
  c.pattern = pattern;
  c.pattern_end = pattern_length;
  c.text = text;
  c.text_end = text_length;
  for (;;) {
    bool ok;
    if (c.p == c.pattern_end) {
      if (c.t == c.text_end) return 1;
      ok = false;
    } else {
      uint8_t pc = c.pattern[c.p];
      if (c.t == c.text_end && pc != '*') {
        ok = false;
      } else if (pc == '*') {
        if (c.stars == kMaxStars) {
          raise_error(kErrStackOverflow);
          return 0;
        }
        c.star_pos[c.stars] = c.p;
        c.star_count[c.stars] = 0;
        ++c.stars;
        ++c.p;
        continue;
      } else if (pc == '?') {
        ++c.p;
        ++c.t;
        continue;
      } else {
        uint32_t close = c.p + 1;
        if (pc == '[') {
          while (close < c.pattern_end && c.pattern[close] != ']') ++close;
        }
        if (pc == '[' && close < c.pattern_end) {
          if (c.classes == kMaxClasses) {
            raise_error(kErrStackOverflow);
            return 0;
          }
          c.class_open[c.classes] = c.p;
          c.class_close[c.classes] = close;
          ++c.classes;
          ok = class_matches(c, c.p, close, c.text[c.t]);
          if (ok) {
            c.p = close + 1;
            ++c.t;
            continue;
          }
          --c.classes;
        } else {
          ok = pc == c.text[c.t];  // also a "[" that no "]" closes
          if (ok) {
            ++c.p;
            ++c.t;
            continue;
          }
        }
      }
    }
    if (!ok && !backtrack(c)) return 0;
  }
}

ValueCell* op_like(ValueCell* top) {
  ValueCell* left = top + 1;
  if (!left->is_string() || !top->is_string()) {
    raise_error(kErrSyntax);
    *left = make_integer_cell(0);
    return left;
  }
  int r = like_match(cell_string(*left), left->str_length(), cell_string(*top), top->str_length());
  g_string_top -= static_cast<uint32_t>(left->str_length()) + top->str_length();
  *left = make_integer_cell(r);
  return left;
}
