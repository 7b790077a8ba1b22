// Listing statements: their names, the statement-level codes (separators,
// channel clauses, THEN/ELSE/FI, fixed layouts) and the finishers that join
// a statement's pieces into its source form.
#include <cstdio>

#include "engine/big_endian.h"
#include "engine/internal_code.h"
#include "engine/lister.h"
#include "engine/lister_state.h"
#include "engine/lister_tables.h"

namespace {

// Indexed by a 4-bit value: TABLE data lists each byte as its high digit, then its low digit, so
// 0x1F becomes 1F.
const char kHex[] = "0123456789ABCDEF";

bool is_io_statement(uint16_t st) {
  switch (st) {
    case kStmtPrint: case kStmtWrite: case kStmtInput: case kStmtRead: case kStmtExtract:
    case kStmtFind: case kStmtIolist: case kStmtPread: case kStmtPreadRecord: case kStmtPextract:
    case kStmtPextractRecord: case kStmtFinput: case kStmtFprint: case kStmtInputEdt:
    case kStmtInputEdtRecord:
      return true;
    default:
      return st >= kStmtInputRecord && st <= kStmtWriteRecord;
  }
}

bool is_if(uint16_t st) { return st == kStmtIf || st == kStmtIfOld; }

// Pieces joined as the source writes a list: "," between two operands,
// "=" behind an assignment target.
// In an I/O list (from list_at on) an operand directly followed by another
// is an item with its mask.
std::string compose(const std::vector<ListerPiece>& items, uint16_t st, size_t from = 0,
                    size_t to = SIZE_MAX, size_t list_at = SIZE_MAX) {
  // Structural pieces carry their own separators, so nothing is added on either side of one.
  // Between two other pieces the default is ",", so the pieces X and ERR=100 become X,ERR=100.
  std::string out;
  const ListerPiece* prev = nullptr;
  if (to > items.size()) to = items.size();
  bool assigns = st == kStmtLet || st == kStmtFor;
  for (size_t i = from; i < to; ++i) {
    const ListerPiece& it = items[i];
    // The target test comes first and applies to LET and FOR alone. The ":" needs i greater than
    // list_at, so that both neighbours lie inside the list: the first list piece never takes a ":"
    // from a head operand before it.
    if (prev && prev->kind != kPiecePunct && it.kind != kPiecePunct) {
      if (assigns && (prev->flags & kPieceTarget)) out += '=';
      else if (i > list_at && prev->kind == kPieceValue && it.kind == kPieceValue) out += ':';
      else out += ',';
    }
    out += it.text;
    prev = &it;
  }
  return out;
}

ListerPiece punct(const char* text) {
  ListerPiece p;
  p.text = text;
  p.kind = kPiecePunct;
  return p;
}

// Index of the n-th operand piece from the end (0: the last), or SIZE_MAX.
size_t value_from_end(const std::vector<ListerPiece>& items, size_t n) {
  for (size_t i = items.size(); i-- > 0;)
    if (items[i].kind == kPieceValue && n-- == 0) return i;
  return SIZE_MAX;
}


// Reads a selector or count constant back from its listed text. A sign or decimal point faults, so
// a caller that allows -1 must test for that text first. The bound on v is checked before each
// multiplication, which keeps the sum far from 32-bit overflow.
uint32_t number_text_value(const ListerPiece& p) {
  if (!(p.flags & kPieceNumber)) lister_fault();
  uint32_t v = 0;
  for (char ch : p.text) {
    if (ch < '0' || ch > '9' || v > 100000) lister_fault();
    v = v * 10 + static_cast<uint32_t>(ch - '0');
  }
  return v;
}

void insert_at(std::vector<ListerPiece>& items, size_t at, ListerPiece p) {
  items.insert(items.begin() + static_cast<std::ptrdiff_t>(at), std::move(p));
}

// The four pieces are the variable, start value, limit and step. A step listed as 1 is left out:
// I, 1, 10, 1 gives I=1 TO 10, while a step of 2 adds STEP 2. Any other number of pieces falls
// back to the general join.
std::string finish_for(const std::vector<ListerPiece>& items) {
  if (items.size() != 4) return compose(items, kStmtFor);
  std::string out = items[0].text + "=" + items[1].text + " TO " + items[2].text;
  if (items[3].text != "1") out += " STEP " + items[3].text;
  return out;
}

// The last two operands are the bounds of the range. When both list alike, one is dropped, so 100
// and 100 come out as the single 100.
std::string finish_list(std::vector<ListerPiece>& items, uint16_t st, bool clause_open) {
  size_t last = value_from_end(items, 0), first = value_from_end(items, 1);
  if (last == SIZE_MAX || first == SIZE_MAX) return compose(items, st);
  // The upper bound is erased before anything is inserted. It lies behind first, so the index
  // first is still right for placing the parenthesis in front of the range.
  if (items[first].text == items[last].text) items.erase(items.begin() + static_cast<std::ptrdiff_t>(last));
  if (clause_open) insert_at(items, first, punct(") "));
  return compose(items, st);
}

// "(" args ")=" value for LET PR3, LET FMD and LET FMT.
std::string finish_let_call(ListerState& s, std::vector<ListerPiece>& items) {
  // The statement name was written with a blank behind it; the "(" must follow the name directly,
  // so the blank is taken back from the line already built.
  if (!s.line.empty() && s.line.back() == ' ') s.line.pop_back();
  // The last operand is the assigned value and all pieces before it are arguments. At least one
  // argument is required, hence the fault on index 0. Options behind the value are appended after
  // it.
  size_t value = value_from_end(items, 0);
  if (value == SIZE_MAX || value == 0) lister_fault();
  std::string out = "(";
  for (size_t i = 0; i < value; ++i) {
    if (i) out += ',';
    out += items[i].text;
  }
  out += ")=" + items[value].text;
  for (size_t i = value + 1; i < items.size(); ++i) out += "," + items[i].text;
  return out;
}

// The last three operands form a:(b,c). What stands before them is the head, which is joined first
// and closed with ") " here when a channel clause is open; the caller therefore must not close it
// again.
std::string finish_fprint(std::vector<ListerPiece>& items, bool clause_open) {
  size_t c = value_from_end(items, 0), b = value_from_end(items, 1), a = value_from_end(items, 2);
  if (a == SIZE_MAX) lister_fault();
  std::string head = compose(items, kStmtFprint, 0, a);
  if (clause_open) head += ") ";
  return head + items[a].text + ":(" + items[b].text + "," + items[c].text + ")";
}

std::string finish_array_edit(std::vector<ListerPiece>& items, uint16_t st) {
  // three pairs of bounds, the array, options
  if (items.size() < 7 || !(items[6].flags & kPieceRef)) return compose(items, st);
  for (size_t i = 0; i < 6; ++i)
    if (items[i].kind != kPieceValue) return compose(items, st);
  // Bounds of 0,0 are dropped from the end only, and the first pair is kept even if it is 0,0. The
  // bounds 1,5,0,0,0,0 list as (1,5), but a 0,0 pair in front of a used one stays, because
  // position tells which dimension a pair belongs to.
  size_t pairs = 3;
  while (pairs > 1 && items[2 * pairs - 2].text == "0" && items[2 * pairs - 1].text == "0") --pairs;
  std::string out = items[6].text;
  for (size_t p = 0; p < pairs; ++p) {
    if (p) out += ',';
    out += "(" + items[2 * p].text + "," + items[2 * p + 1].text + ")";
  }
  out += "]";
  for (size_t i = 7; i < items.size(); ++i) out += "," + items[i].text;
  return out;
}

// One sort definition read backwards from items[end - 1] (its segment
// count); returns its text and moves end to its first piece.
std::string sort_definition(std::vector<ListerPiece>& items, size_t& end, size_t floor) {
  // The definition can only be read backwards, because its length depends on the segment count
  // stored last. Floor is the first index it may use; the caller sets it to 1 to protect the file
  // name.
  if (end <= floor) lister_fault();
  uint32_t segments = number_text_value(items[end - 1]);
  if (segments == 0 || segments > 16) lister_fault();
  // Each segment takes four pieces. With 2 segments, need is 10; if end is 12, the count is at 11,
  // the name at 1, the segments at 2 to 9 and the mode at 10.
  size_t need = 4 * segments + 2;  // name, segments, mode text
  // Compared as a sum before the subtraction below, since the indices are unsigned and a
  // definition that is too short would otherwise wrap around.
  if (end - 1 < floor + need) lister_fault();
  size_t start = end - 1 - need;
  for (size_t i = start; i < end - 1; ++i)
    if (items[i].kind != kPieceValue) lister_fault();
  std::string out;
  if (items[start].text != "\"\"") out = items[start].text + ":";
  for (uint32_t g = 0; g < segments; ++g) {
    const ListerPiece* seg = &items[start + 1 + 4 * g];
    if (g) out += '+';
    out += '[';
    // Without a field number the third part must be a string literal.
    bool literal_mode = seg[3].flags & kPieceString;
    // A field number of 0 is left out when the segment stays readable without it: 0,1,10 with an
    // empty mode gives [1:10], and 2,1,10 gives [2:1:10]. With a mode that is no literal the 0 is
    // written, as in [0:1:10:A$].
    if (seg[0].text != "0" || (seg[3].text != "\"\"" && !literal_mode)) out += seg[0].text + ":";
    out += seg[1].text + ":" + seg[2].text;
    if (seg[3].text != "\"\"") out += ":" + seg[3].text;
    out += ']';
  }
  const ListerPiece& mode = items[end - 2];
  if (mode.text != "\"\"") out += ":" + mode.text;
  // Moves the caller's end to the start of this definition, so that the next call reads the one
  // before it.
  end = start;
  return out;
}

std::string finish_sort_file(std::vector<ListerPiece>& items, uint16_t st) {
  // Options at the end stay there; the numbers before them are counted back.
  size_t opts = items.size();
  while (opts > 0 && items[opts - 1].kind == kPieceOption) --opts;
  std::string tail;
  for (size_t i = opts; i < items.size(); ++i) tail += "," + items[i].text;
  if (st == kStmtAddsort) {
    // file name, one definition, the number
    if (opts < 3) lister_fault();
    // The trailing number is left outside the range, so end - 1 is the segment count that
    // sort_definition expects. Afterwards end must have come down to 1, which shows that only the
    // file name is left.
    size_t end = opts - 1;
    std::string def = sort_definition(items, end, 1);
    if (end != 1) lister_fault();
    return items[0].text + "," + def + "," + items[opts - 1].text + tail;
  }
  // From the back come four numbers, the definition count, the definitions, and the file name at
  // index 0.
  if (opts < 6) lister_fault();
  std::string numbers = compose(items, st, opts - 4, opts);
  size_t end = opts - 4;
  const ListerPiece& count = items[end - 1];
  std::string defs;
  // A count of -1 means that a single operand stands in place of the definitions; its text is
  // listed as it is. This is tested before number_text_value, which would fault on the minus sign.
  if (count.text == "-1") {
    if (end < 3) lister_fault();
    defs = items[end - 2].text;
    end -= 2;
  } else {
    uint32_t n = number_text_value(count);
    if (n == 0 || n > 16) lister_fault();
    --end;
    std::vector<std::string> parts;
    // The definitions are collected last to first, as each call moves end downwards. The loop
    // after this one walks parts in reverse to restore source order, with no comma behind the
    // final one, which is parts[0].
    for (uint32_t d = 0; d < n; ++d) parts.push_back(sort_definition(items, end, 1));
    for (size_t d = parts.size(); d-- > 0;) {
      defs += parts[d];
      if (d) defs += ',';
    }
  }
  // Every piece between the file name and the numbers must have been used up; any other end
  // position means the counts do not match the pieces.
  if (end != 1) lister_fault();
  return items[0].text + "," + defs + "," + numbers + tail;
}

std::string finish_dump(std::vector<ListerPiece>& items, bool clause_open) {
  if (items.empty()) lister_fault();
  // The first piece is not listed as a number: it selects the word that starts the operand text.
  const char* word = lister_dump_word(number_text_value(items[0]));
  if (!word) lister_fault();
  std::string out = word;
  size_t i = 1;
  if (i < items.size() && items[i].kind == kPiecePunct && items[i].text == "(") {
    // The parenthesis holds the one piece behind "(" whatever its kind, then the options directly
    // following. The first other piece ends it and is listed outside. As the ")" is written here,
    // clause_open is cleared to prevent a second one.
    size_t j = i + 1;
    while (j < items.size() && (j == i + 1 || items[j].kind == kPieceOption)) ++j;
    out += " " + compose(items, kStmtDump, i, j) + ")";
    i = j;
    clause_open = false;
  }
  if (i < items.size()) out += " " + compose(items, kStmtDump, i);
  if (clause_open) out += ")";
  return out;
}

// How many operands a WINDOW form keeps inside its parentheses, given the
// sub-selector (or -1).
size_t window_inner(uint32_t sel, int sub, size_t operands) {
  // The result is an upper limit: finish_window also stops at the first piece that is no operand.
  // SCROLL returns the operand total, which places all its leading operands inside.
  switch (sel) {
    case 0: return 4;                      // CREATE
    case 1: return sub >= 0 ? 0 : 1;       // DELETE
    case 2: case 6: return 1;              // SELECT, SAVE
    case 3: case 4: case 12: case 17: return 0;  // PUSH, POP, REFRESH, SWAP
    case 5: case 10: return 2;             // MOVE, RESIZE
    case 7: return 0;                      // WRAP
    case 8: case 16: case 30: return 1;    // FKEYS, PUT, GETINFO
    case 9: return 4;                      // SHAPE: the number after BOX, or none after LINE
    case 11: return operands;              // SCROLL
    case 14: return sub == 3 ? 4 : 0;      // IOREGION
    case 15: return sub == 3 ? 5 : (sub == 0 ? 0 : 1);  // PANEL
    case 13: case 18: case 19: case 22: case 25: case 31: return 1;
    case 20: case 23: case 26: case 28: return 2;  // ROW forms
    case 21: case 24: case 27: case 29: return 4;  // CHAR forms
    default: return 0;
  }
}

std::string finish_window(std::vector<ListerPiece>& items) {
  if (items.empty()) lister_fault();
  uint32_t sel = number_text_value(items[0]);
  size_t i = 1;
  int sub = -1, sub2 = -1;
  // The high bit of the selector says that a sub-selector constant follows, and the low seven bits
  // name the form. For example 0x89 with 13 is form 9, sub-word 13, and this pair alone has a
  // second sub-word in the third piece.
  if (sel & 0x80) {
    if (items.size() < 2) lister_fault();
    sub = static_cast<int>(number_text_value(items[1]));
    i = 2;
    sel &= 0x7F;
    if (sel == 9 && sub == 13) {
      if (items.size() < 3) lister_fault();
      sub2 = static_cast<int>(number_text_value(items[2]));
      i = 3;
    }
  }
  const char* word = lister_window_word(sel);
  if (!word) lister_fault();
  std::string out = word;
  // The table word decides the shape: a word ending in "(" gets its inner operands and a ")",
  // others take their operands directly.
  bool parens = out.back() == '(';
  std::vector<std::string> inside;
  if (sub >= 0) {
    const char* w = lister_window_sub_word(static_cast<uint32_t>(sub));
    if (!w) lister_fault();
    inside.push_back(w);
  }
  if (sub2 >= 0) {
    const char* w = lister_window_sub_word(static_cast<uint32_t>(sub2));
    if (!w) lister_fault();
    inside.push_back(w);
  }
  size_t operands = 0;
  for (size_t j = i; j < items.size(); ++j) operands += items[j].kind == kPieceValue;
  // Sub-words are not counted against this limit; they are already in inside, ahead of the
  // operands.
  size_t inner = window_inner(sel, sub, operands);
  if (sel == 9 && sub == 13) inner = 3;
  size_t taken = 0;
  while (i < items.size() && taken < inner && items[i].kind == kPieceValue) {
    inside.push_back(items[i].text);
    ++i;
    ++taken;
  }
  if (parens) {
    for (size_t k = 0; k < inside.size(); ++k) out += (k ? "," : "") + inside[k];
    out += ")";
  }
  // Strings after the parenthesis follow it directly, options after ",".
  bool first = true;
  for (; i < items.size(); ++i) {
    if (items[i].kind == kPiecePunct) lister_fault();
    bool option = items[i].kind == kPieceOption;
    // The first string behind ")" gets no comma, later pieces and options do. Without parentheses
    // the first operand also goes without one if the word already ends in a blank.
    if (!first || option || !parens) {
      if (!(first && !option && !parens && out.back() == ' ')) out += ",";
    }
    out += items[i].text;
    first = false;
  }
  return out;
}

std::string finish_format(std::vector<ListerPiece>& items) {
  if (items.size() < 2) lister_fault();
  const char* word = lister_format_word(number_text_value(items[0]));
  if (!word) lister_fault();
  std::string out = word;
  // In the second position a numeric constant may only be 0, which stands for the keyword ALL.
  // Anything else there is a format reference or name and is listed by its own text.
  if (items[1].flags & kPieceNumber) {
    if (items[1].text != "0") lister_fault();
    items[1].text = "ALL";
  }
  return out + compose(items, kStmtFormat, 1);
}

}  // namespace

// Turns the statement's pieces into text and appends it to the line. The local clause_open tells
// whether a ")" is still owed: a case that places it itself clears the flag, and for the rest it
// is written at the end.
void lister_finish_clause(ListerState& s, std::vector<ListerPiece>& items) {
  uint16_t st = s.stmt;
  bool clause_open = s.clause_open;
  std::string out;
  switch (st) {
    case kStmtFor:
      out = finish_for(items);
      break;
    case kStmtList:
    case kStmtDelete:
      out = finish_list(items, st, clause_open);
      clause_open = false;
      break;
    case kStmtOpen:
    case kStmtOpenCommand:
    case kStmtSetTcb:
      if (clause_open) {
        // The last operand belongs behind the parenthesis, so ") " goes in just before it: channel
        // 1, ERR=100 and F$ list as (1,ERR=100) F$. Being structural, the inserted piece also
        // keeps compose from adding a comma there.
        size_t last = value_from_end(items, 0);
        if (last != SIZE_MAX) {
          insert_at(items, last, punct(") "));
          clause_open = false;
        }
      }
      out = compose(items, st);
      break;
    case kStmtRemsort: {
      // The second operand is the sort name. It is stored as a plain operand, so the option word
      // is put back in front of it.
      size_t name = items.size() > 1 && items[1].kind == kPieceValue ? 1 : SIZE_MAX;
      if (name != SIZE_MAX) {
        items[name].text.insert(0, "SRT=");
        items[name].kind = kPieceOption;
      }
      out = compose(items, st);
      break;
    }
    case kStmtLetPr3:
    case kStmtLetFmd:
    case kStmtLetFmt:
      out = finish_let_call(s, items);
      break;
    case kStmtFprint:
      out = finish_fprint(items, clause_open);
      clause_open = false;
      break;
    case kStmtInsertArray:
    case kStmtDeleteArray:
      out = finish_array_edit(items, st);
      break;
    case kStmtMsort:
    case kStmtKisam:
    case kStmtAddsort:
      out = finish_sort_file(items, st);
      break;
    case kStmtDump:
      out = finish_dump(items, clause_open);
      clause_open = false;
      break;
    case kStmtWindow:
      out = finish_window(items);
      break;
    case kStmtFormat:
      out = finish_format(items);
      break;
    case kStmtSymtab:
      // A constant stands for a keyword here: 0 for MAIN, 1 for CURRENT. Larger constants fault,
      // and an operand that is no numeric constant is listed unchanged.
      if (!items.empty() && (items[0].flags & kPieceNumber)) {
        uint32_t v = number_text_value(items[0]);
        if (v > 1) lister_fault();
        items[0].text = v ? "CURRENT" : "MAIN";
        items[0].kind = kPieceKeyword;
      }
      out = compose(items, st);
      break;
    case kStmtDef: {
      // The "=" must be written here because compose supplies it only for LET and FOR.
      if (items.size() == 2) out = items[0].text + "=" + items[1].text;
      else out = compose(items, st);
      break;
    }
    case kStmtLabel:
      out = compose(items, st) + ":";
      break;
    case kStmtPut:
      // 0xFC stands for FORMAT at the end of PUT.
      for (auto& it : items)
        if (it.kind == kPieceKeyword && it.text == "LOCAL") it.text = "FORMAT";
      out = compose(items, st);
      break;
    default: {
      size_t list_at = SIZE_MAX;
      // list_base counts from the bottom of the whole piece stack while items starts at the
      // statement's first piece. With a list_base of 5 and a stmt_base of 2, the list starts at
      // item 3.
      if (s.list_base != SIZE_MAX && s.list_base >= s.stmt_base) list_at = s.list_base - s.stmt_base;
      out = compose(items, st, 0, SIZE_MAX, list_at);
      // An option that is the first operand still follows a ",".
      if (!items.empty() && items[0].kind == kPieceOption && st != kStmtPsave) out.insert(0, ",");
      break;
    }
  }
  if (clause_open) out += ") ";
  s.line += out;
}

// Writes the name at once but leaves the operands on the piece stack from stmt_base on; they reach
// the line only in lister_end_statement. The per-statement flags are reset here so that nothing
// carries over from the statement before.
void lister_begin_statement(ListerState& s, uint16_t slot) {
  const char* name = lister_statement_name(slot);
  if (!name) lister_fault();
  s.stmt = slot;
  s.stmt_base = s.pieces.size();
  s.expect_statement = false;
  s.clause_open = false;
  s.head_done = false;
  s.list_base = SIZE_MAX;
  s.line += ' ';
  s.line += name;
  if (slot != kStmtDropAll && slot != kStmtLabel) s.line += ' ';
}

void lister_end_statement(ListerState& s) {
  // With no statement open this does nothing, so the handlers for separators, ELSE and FI can call
  // it without a check, for example for a FI directly after another FI.
  if (s.stmt == kNoStatement) return;
  // A function call, STL, validation clause or DIM bound that is still waiting for its end means
  // that the code is malformed.
  if (!s.fn_frames.empty() || s.stl_pending || s.validation_base != SIZE_MAX || !s.colons.empty()) lister_fault();
  // Open AND/OR chains and groups have to be merged first, because the finishers find operands by
  // their position and count.
  lister_close_logic_above(s, s.stmt_base);
  while (!s.groups.empty() && s.groups.back() >= s.stmt_base) lister_close_group(s);
  std::vector<ListerPiece> items(std::make_move_iterator(s.pieces.begin() + static_cast<std::ptrdiff_t>(s.stmt_base)),
                                 std::make_move_iterator(s.pieces.end()));
  s.pieces.resize(s.stmt_base);
  // This must run before the resets below: it reads stmt, clause_open and list_base. The pieces
  // have already been taken off the stack by then.
  lister_finish_clause(s, items);
  s.stmt = kNoStatement;
  s.clause_open = false;
  s.head_done = false;
  s.list_base = SIZE_MAX;
  s.expect_statement = true;
}

namespace {

// Steps over the constant behind a skip code: the code byte plus one or four bytes of value. The
// value itself is not used, since the listing walks through the code in order and follows no
// jumps.
void read_skip_constant(ListerState& s) {
  uint8_t b = lister_byte(s, s.pos);
  if (b == kCodeByte) s.pos += 2;
  else if (b == kCodeInt32) s.pos += 5;
  else lister_fault();
  if (s.pos > s.code_end) lister_fault();
}

void strip_blank(ListerState& s) {
  if (!s.line.empty() && s.line.back() == ' ') s.line.pop_back();
}

// Called right after a statement was ended. Callers return at once when ended is set, so neither
// the separator nor a keyword is written and pos stays on the code that closed the statement.
void stop_if_one_statement(ListerState& s) {
  if (g_list_one_statement) s.ended = true;
}

// 0xE7 at s.pos: ";", THEN or ELSE.
void list_statement_end(ListerState& s) {
  // This is only true for the IF statement itself. Ending it clears stmt, so a later separator in
  // the THEN branch goes on to the ELSE and ";" cases.
  if (is_if(s.stmt) && !s.head_done) {
    // The condition of an IF ends at its THEN skip.
    lister_end_statement(s);
    stop_if_one_statement(s);
    if (s.ended) return;
    s.line += " THEN";
    ++s.pos;
    read_skip_constant(s);
    s.ifs.push_back(ListerIf{});
    return;
  }
  // A separator followed directly by a skip, with an IF open, is the end of a THEN branch that
  // jumps over its ELSE part. Both code bytes and the skip's constant are consumed.
  if (s.pos + 1 < s.code_end && s.code[s.pos + 1] == kCodeSkip && !s.ifs.empty()) {
    lister_end_statement(s);
    stop_if_one_statement(s);
    if (s.ended) return;
    strip_blank(s);
    s.line += " ELSE";
    s.pos += 2;
    read_skip_constant(s);
    s.ifs.back().in_else = true;
    return;
  }
  // Read before the statement is ended, which clears stmt. A label has already written its ":" and
  // gets no ";".
  bool label = s.stmt == kStmtLabel;
  lister_end_statement(s);
  stop_if_one_statement(s);
  if (s.ended) return;
  if (!label) s.line += ';';
  ++s.pos;
}

// Callers must have checked that an IF is open, because the entry is popped without a test. The
// blank left by the last statement is removed since FI brings its own.
void list_fi(ListerState& s) {
  lister_end_statement(s);
  stop_if_one_statement(s);
  if (s.ended) return;
  strip_blank(s);
  s.line += " FI";
  s.ifs.pop_back();
  s.expect_statement = true;
  ++s.pos;
}

// Joins the pieces from the frame's base into one call. Chains inside the arguments are merged
// first so that each argument is a single piece. With the pieces X and 2 the argument text is X,2.
// The result is pushed as a primary, so operators around it add no parentheses.
void close_user_function(ListerState& s) {
  ListerFnFrame f = std::move(s.fn_frames.back());
  s.fn_frames.pop_back();
  lister_close_logic_above(s, f.base);
  std::string args;
  for (size_t i = f.base; i < s.pieces.size(); ++i) {
    if (s.pieces[i].kind != kPieceValue) lister_fault();
    if (i > f.base) args += ',';
    args += s.pieces[i].text;
  }
  s.pieces.resize(f.base);
  lister_push(s, f.name + args + ")");
  ++s.pos;
}

// "," before a list item, unless it is the first thing after the head.
void list_separator(ListerState& s, const char* with_comma, const char* alone) {
  lister_close_logic_above(s, s.stmt_base);
  // Structural text such as ") " at the top means the list has just begun. A "*" item is
  // structural too, but its kPieceItem flag makes it count as an item: two in a row give *,* and
  // not **.
  bool first = s.pieces.size() == s.stmt_base ||
               (s.pieces.back().kind == kPiecePunct && !(s.pieces.back().flags & kPieceItem));
  lister_push_punct(s, first ? alone : with_comma);
}

// Folds the pieces above validation_base into the text of the item just below it, so later steps
// see one operand. The base must lie above stmt_base, or there would be no such item in this
// statement.
void list_validation_end(ListerState& s) {
  size_t base = s.validation_base;
  if (base == SIZE_MAX || base == 0 || base <= s.stmt_base) lister_fault();
  std::string inner;
  size_t i = base;
  while (i < s.pieces.size()) {
    if (!inner.empty()) inner += ',';
    const ListerPiece& p = s.pieces[i];
    if (p.kind == kPiecePunct && p.text == "LEN=") {
      if (i + 2 >= s.pieces.size()) lister_fault();
      inner += "LEN=" + s.pieces[i + 1].text + "," + s.pieces[i + 2].text;
      // Operands are paired from left to right, and one without a partner stands alone: "Y", 100,
      // "N", 200, 300 list as "Y"=100,"N"=200,300. A LEN= marker takes exactly the two pieces
      // behind it.
      i += 3;
    } else if (p.kind == kPieceValue && i + 1 < s.pieces.size() && s.pieces[i + 1].kind == kPieceValue) {
      inner += p.text + "=" + s.pieces[i + 1].text;
      i += 2;
    } else if (p.kind == kPieceValue) {
      inner += p.text;
      i += 1;
    } else {
      lister_fault();
    }
  }
  s.pieces.resize(base);
  s.validation_base = SIZE_MAX;
  // After the resize the top piece is the validated item.
  ListerPiece& item = s.pieces.back();
  if (item.kind != kPieceValue) lister_fault();
  item.text += ":(" + inner + ")";
  ++s.pos;
}

// REM, EDIT, TABLE, IOLIST and DEF carry fixed layouts behind their code.
void list_fixed_layout(ListerState& s) {
  switch (s.stmt) {
    case kStmtRem:
    case kStmtEdit: {
      uint8_t b = lister_byte(s, s.pos);
      if (s.stmt == kStmtRem && b == kCodeLineEnd) return;  // the immediate line keeps no text
      if (b != (s.stmt == kStmtRem ? kCodeNoExec : kCodeHeadEnd)) lister_fault();
      lister_need(s, s.pos + 1, 2);
      uint32_t n = load_be16(s.code + s.pos + 1);
      lister_need(s, s.pos + 3, n);
      // Pushed as structural text so that compose copies it unchanged. The layout is a marker
      // byte, a two-byte big-endian length and the text: a length of 5 moves pos by 8.
      lister_push(s, std::string(reinterpret_cast<const char*>(s.code + s.pos + 3), n), kTagPrimary, kPiecePunct);
      s.pos += 3 + n;
      s.head_done = true;
      return;
    }
    case kStmtTable: {
      if (lister_byte(s, s.pos) != kCodeNoExec || lister_byte(s, s.pos + 1) != kCodeTableData) lister_fault();
      lister_need(s, s.pos + 2, 2);
      uint32_t n = load_be16(s.code + s.pos + 2);
      // This check covers the whole data range, which is why the loop can index the code directly.
      lister_need(s, s.pos + 4, n);
      std::string t;
      for (uint32_t i = 0; i < n; ++i) {
        uint8_t v = s.code[s.pos + 4 + i];
        t += kHex[v >> 4];
        t += kHex[v & 15];
      }
      lister_push(s, std::move(t), kTagPrimary, kPiecePunct);
      s.pos += 4 + n;
      s.head_done = true;
      return;
    }
    case kStmtIolist:
    case kStmtDef:
      if (lister_byte(s, s.pos) != kCodeNoExec) lister_fault();
      ++s.pos;
      s.head_done = s.stmt == kStmtIolist;
      // The items of an IOLIST start at once, with no head before them, so the list base is set
      // here and not at a head end code.
      if (s.head_done) s.list_base = s.pieces.size();
      return;
    default:
      return;
  }
}

}  // namespace

// A statement code, or what may stand where one is expected.
bool list_statement_start(ListerState& s) {
  // Reads the byte directly, so the caller must make sure that pos is below code_end. On false,
  // pos has not moved.
  uint8_t b = s.code[s.pos];
  if (b <= kCodeLastStatement) {
    ++s.pos;
    lister_begin_statement(s, b);
    list_fixed_layout(s);
    return true;
  }
  if (b == kCodeExtendedStmt) {
    // Extended statements have their slot number in a second byte; a number outside the extended
    // range is a fault, not a return of false.
    uint8_t v = lister_byte(s, s.pos + 1);
    if (v < 0x50 || v > kLastStatementCode) lister_fault();
    s.pos += 2;
    lister_begin_statement(s, v);
    return true;
  }
  if (b == kCodeFastNext) {
    ++s.pos;
    lister_begin_statement(s, kStmtNext);
    return true;
  }
  if (b == kCodeStmtSep) {
    list_statement_end(s);
    return true;
  }
  if (b == kCodeStructEnd && !s.ifs.empty()) {
    list_fi(s);
    return true;
  }
  return false;
}

// Handles the codes between operands. On false the position and the pieces are as they were, so
// the same byte can be tried as something else. As in list_statement_start, pos must be below
// code_end.
bool list_statement_code(ListerState& s) {
  uint8_t b = s.code[s.pos];
  if (b <= kCodeLastStatement || b == kCodeExtendedStmt) {
    // Inside ON, statement codes 0 and 1 are no new statements but the GOTO or GOSUB between the
    // selector and its targets. The text is structural, so no comma appears beside it.
    if (s.stmt == kStmtOn && b <= 1) {
      lister_close_logic_above(s, s.stmt_base);
      lister_push_punct(s, b == 0 ? " GOTO " : " GOSUB ");
      ++s.pos;
      return true;
    }
    // A label statement is followed directly by the line's statement.
    if (s.stmt == kStmtLabel && s.head_done) {
      lister_end_statement(s);
      if (g_list_one_statement) {
        s.ended = true;
        return true;
      }
      return list_statement_start(s);
    }
    return false;
  }
  switch (b) {
    case kCodeChannelEnd: {
      lister_close_logic_above(s, s.stmt_base);
      // Only at this code is it known that the operand was a channel, so the "(" is slipped in
      // beneath it afterwards. clause_open stays set until something writes the matching ")".
      lister_operand(s, 0).flags |= kPieceChannel;
      s.pieces.insert(s.pieces.end() - 1, punct("("));
      s.clause_open = true;
      ++s.pos;
      return true;
    }
    case kCodeSkip:
      ++s.pos;
      read_skip_constant(s);
      return true;
    case kCodeStmtSep:
      list_statement_end(s);
      return true;
    case kCodeAssignSep:
      lister_close_logic_above(s, s.stmt_base);
      // As a structural piece this comma separates two assignments, while the "=" inside each
      // comes from the target flag: A, 1, ",", B, 2 lists as A=1,B=2.
      lister_push_punct(s, ",");
      ++s.pos;
      return true;
    case kCodeSkipItem:
      list_separator(s, ",*", "*");
      s.pieces.back().flags |= kPieceItem;
      ++s.pos;
      return true;
    case kCodeItem:
    case kCodeOutputItem:
      // Within a user function call the code merely ends an argument; close_user_function writes
      // the commas later.
      if (!s.fn_frames.empty()) {
        lister_close_logic_above(s, s.fn_frames.back().base);
      } else {
        // The explicit "," between items is what lets compose read two operands with nothing
        // between them as an item and its mask. Before the first item the separator is empty and
        // is removed again.
        list_separator(s, ",", "");
        if (s.pieces.back().text.empty()) s.pieces.pop_back();
      }
      ++s.pos;
      return true;
    case kCodeHeadEnd:
      lister_close_logic_above(s, s.stmt_base);
      // Clearing the flag here keeps lister_finish_clause from writing a second ")".
      if (s.clause_open) {
        lister_push_punct(s, ") ");
        s.clause_open = false;
      }
      if (s.stmt == kStmtClear || s.stmt == kStmtBegin) lister_push_punct(s, "EXCEPT ");
      s.head_done = true;
      // Set after the ") " has been pushed, so that the base is the index of the first list piece
      // and not of the parenthesis.
      if (is_io_statement(s.stmt)) s.list_base = s.pieces.size();
      ++s.pos;
      return true;
    case kCodeNoExec:
      ++s.pos;
      return true;
    case kCodeStructEnd:
      // The filler that parts a comparison from ON's GOTO/GOSUB code.
      if (s.stmt == kStmtOn && s.fn_frames.empty() && lister_byte(s, s.pos + 1) <= kStmtOnGosub) {
        ++s.pos;
        return true;
      }
      // One code closes both a user function and an IF. The function is tested first because a
      // call is always nested inside a statement, so it has to end before the IF around it can.
      if (!s.fn_frames.empty()) {
        close_user_function(s);
        return true;
      }
      if (!s.ifs.empty()) {
        list_fi(s);
        return true;
      }
      return false;
    case kCodeValidation:
      // Validation clauses do not nest. The item must be a finished operand on top, since
      // list_validation_end appends the clause to the piece right below this base.
      if (s.validation_base != SIZE_MAX) lister_fault();
      lister_close_logic_above(s, s.stmt_base);
      lister_operand(s, 0);
      s.validation_base = s.pieces.size();
      ++s.pos;
      return true;
    case kCodeValidLen:
      if (s.validation_base == SIZE_MAX) lister_fault();
      lister_push_punct(s, "LEN=");
      ++s.pos;
      return true;
    case kCodeValidEnd:
      list_validation_end(s);
      return true;
    default:
      break;
  }
  // In the list part of an I/O statement this code is a list item, not a clause option, and needs
  // the list's own separator. The text is structural, so the operand that follows joins IOL=
  // without a comma. Before the head end it is left to the caller.
  if (b == kOptIol && s.head_done && is_io_statement(s.stmt) &&
      !(s.pos + 1 < s.code_end && s.code[s.pos + 1] == kCodeExtendedStmt)) {
    list_separator(s, ",IOL=", "IOL=");
    ++s.pos;
    return true;
  }
  return false;
}
