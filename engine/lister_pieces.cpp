// The lister's piece stack: the text of each operand is a piece; operators
// join the top pieces, adding the parentheses that precedence requires, and
// AND/OR chains and logical groups are joined when their code ends.
#include <utility>

#include "engine/big_endian.h"
#include "engine/lister_state.h"

uint8_t lister_byte(ListerState& s, uint32_t at) {
  if (at >= s.code_end) lister_fault();
  return s.code[at];
}

void lister_need(ListerState& s, uint32_t at, uint32_t n) {
  if (at > s.code_end || s.code_end - at < n) lister_fault();
}

void lister_push(ListerState& s, std::string text, uint8_t tag, uint8_t kind, uint8_t flags) {
  ListerPiece p;
  p.text = std::move(text);
  p.tag = tag;
  p.kind = kind;
  p.flags = flags;
  s.pieces.push_back(std::move(p));
}

void lister_push_punct(ListerState& s, const char* text) { lister_push(s, text, kTagPrimary, kPiecePunct); }

void lister_insert_text(ListerState& s, size_t n, const std::string& text) {
  if (n == 0 || n > s.pieces.size() - s.stmt_base) lister_fault();
  ListerPiece& p = s.pieces[s.pieces.size() - n];
  p.text.insert(0, text);
}

ListerPiece& lister_top(ListerState& s) {
  if (s.pieces.size() <= s.stmt_base) lister_fault();
  return s.pieces.back();
}

ListerPiece& lister_operand(ListerState& s, size_t depth) {
  size_t n = s.pieces.size();
  if (n < s.stmt_base + depth + 1) lister_fault();
  ListerPiece& p = s.pieces[n - 1 - depth];
  if (p.kind != kPieceValue) lister_fault();
  return p;
}

std::string lister_wrapped(const ListerPiece& p) {
  if (p.tag == kTagPrimary) return p.text;
  return "(" + p.text + ")";
}

namespace {

bool needs_parentheses(uint8_t tag, uint8_t precedence, bool right) {
  if (tag == kTagPrimary) return false;
  if (tag == kTagNegation) return precedence > kTagRelational;
  return right ? tag <= precedence : tag < precedence;
}

// Merges pieces [first, top] into the piece at first; logic entries whose
// left operand was merged now refer to the merged piece.
void merge_into(ListerState& s, size_t first, std::string text, uint8_t tag) {
  s.pieces[first].text = std::move(text);
  s.pieces[first].tag = tag;
  s.pieces[first].kind = kPieceValue;
  s.pieces[first].flags = 0;
  s.pieces.resize(first + 1);
  for (auto& l : s.logic)
    if (l.left > first) l.left = first;
}

void finish_logic(ListerState& s, size_t index) {
  ListerLogic l = s.logic[index];
  s.logic.erase(s.logic.begin() + static_cast<std::ptrdiff_t>(index));
  // The right operand is the single piece above the left one.
  if (s.pieces.size() != l.left + 2) lister_fault();
  const ListerPiece& a = s.pieces[l.left];
  const ListerPiece& b = s.pieces[l.left + 1];
  if (a.kind != kPieceValue || b.kind != kPieceValue) lister_fault();
  std::string text = a.text + (l.is_or ? " OR " : " AND ") + b.text;
  merge_into(s, l.left, std::move(text), kTagRelational);
}

}  // namespace

void lister_binary(ListerState& s, const char* text, uint8_t precedence) {
  ListerPiece& right = lister_operand(s, 0);
  ListerPiece& left = lister_operand(s, 1);
  std::string out = needs_parentheses(left.tag, precedence, false) ? "(" + left.text + ")" : left.text;
  out += text;
  out += needs_parentheses(right.tag, precedence, true) ? "(" + right.text + ")" : right.text;
  merge_into(s, s.pieces.size() - 2, std::move(out), precedence);
}

void lister_negate(ListerState& s) {
  ListerPiece& p = lister_operand(s, 0);
  // The operand of a unary minus is a primary in the source: anything an
  // operator built was parenthesised there and must be again.
  std::string out = "-" + lister_wrapped(p);
  merge_into(s, s.pieces.size() - 1, std::move(out), kTagNegation);
}

void lister_join_bounds(ListerState& s) {
  while (!s.colons.empty()) {
    size_t i = s.colons.back();
    s.colons.pop_back();
    if (i < s.stmt_base || i + 1 >= s.pieces.size()) lister_fault();
    ListerPiece& lower = s.pieces[i];
    ListerPiece& upper = s.pieces[i + 1];
    if (lower.kind != kPieceValue || upper.kind != kPieceValue) lister_fault();
    lower.text += ":" + upper.text;
    lower.tag = kTagPrimary;
    lower.flags = 0;
    s.pieces.erase(s.pieces.begin() + static_cast<std::ptrdiff_t>(i + 1));
  }
}

void lister_close_due_logic(ListerState& s) {
  for (size_t i = s.logic.size(); i-- > 0;) {
    if (i >= s.logic.size()) continue;
    const ListerLogic& l = s.logic[i];
    if (l.target != 0 && l.target <= s.pos) finish_logic(s, i);
  }
}

void lister_close_logic_above(ListerState& s, size_t base) {
  while (!s.logic.empty() && s.logic.back().left >= base) finish_logic(s, s.logic.size() - 1);
}

void lister_open_group(ListerState& s) {
  if (s.groups.size() >= kMaxListerGroups) throw ListerFault{35};
  s.groups.push_back(s.pieces.size());
}

void lister_close_group(ListerState& s) {
  if (s.groups.empty()) lister_fault();
  size_t base = s.groups.back();
  s.groups.pop_back();
  lister_close_logic_above(s, base);
  if (s.pieces.size() != base + 1 || s.pieces[base].kind != kPieceValue) lister_fault();
  merge_into(s, base, "(" + s.pieces[base].text + ")", kTagPrimary);
}

void lister_jump_word(ListerState& s, uint32_t at) {
  lister_need(s, at, 2);
  uint16_t word = load_be16(s.code + at);
  uint32_t after = at + 2;
  uint32_t distance = word & 0x3FFF;
  s.pos = after;
  // A group that ends with this comparison closes before the AND or OR.
  while (s.pos < s.code_end && s.code[s.pos] == 0x51) {
    lister_close_group(s);
    ++s.pos;
  }
  lister_close_due_logic(s);
  lister_operand(s, 0);
  ListerLogic l;
  l.left = s.pieces.size() - 1;
  uint32_t target = after + distance;
  l.target = (distance == 0 || target >= s.code_end) ? 0 : target;
  l.is_or = (word & 0x4000) != 0;
  l.group = s.groups.size();
  s.logic.push_back(l);
}
