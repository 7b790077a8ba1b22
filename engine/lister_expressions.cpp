// Listing the expression codes: constants, references, operators, built-in
// and user functions, each turned into a piece of text.
#include <cstdio>

#include "engine/big_endian.h"
#include "engine/decimal.h"
#include "engine/internal_code.h"
#include "engine/lister.h"
#include "engine/lister_state.h"
#include "engine/lister_tables.h"
#include "engine/value_cell.h"

namespace {

const char kHex[] = "0123456789ABCDEF";

// format_number_text returns the address of the last character written, not one past it, hence the
// + 1 in the length. A text that starts with '-' gets kTagNegation, so a negative constant is told
// apart from a plain operand when operators join the pieces.
std::string cell_text(ValueCell cell, uint8_t* tag) {
  uint8_t buf[32];
  uint8_t* last = format_number_text(&cell, buf);
  std::string t(reinterpret_cast<const char*>(buf), static_cast<size_t>(last - buf + 1));
  *tag = (!t.empty() && t[0] == '-') ? kTagNegation : kTagPrimary;
  return t;
}

void push_number(ListerState& s, const ValueCell& c) {
  uint8_t tag;
  std::string t = cell_text(c, &tag);
  lister_push(s, std::move(t), tag, kPieceValue, kPieceNumber);
}

void push_bytes_quoted(ListerState& s, const uint8_t* p, uint32_t n) {
  std::string t = "\"";
  t.append(reinterpret_cast<const char*>(p), n);
  t += '"';
  lister_push(s, std::move(t), kTagPrimary, kPieceValue, kPieceString);
}

void push_bytes_hex(ListerState& s, const uint8_t* p, uint32_t n) {
  std::string t = "$";
  for (uint32_t i = 0; i < n; ++i) {
    t += kHex[p[i] >> 4];
    t += kHex[p[i] & 15];
  }
  t += '$';
  lister_push(s, std::move(t), kTagPrimary, kPieceValue, kPieceString);
}

std::string line_number_text(uint32_t n) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%05u", n);
  return buf;
}

bool has_bracket(const std::string& name) {
  return !name.empty() && (name.back() == '[' || name.back() == '(');
}

// The one-letter references of older programs: bits 0-4 of the second byte
// are the letter, bits 5-7 the digit plus one (0: none); code bit 2 marks a
// string and bits 0-1 the subscript count.
void list_old_reference(ListerState& s, uint8_t code, uint32_t length) {
  lister_need(s, s.pos, length);
  // For b = 0x41 the letter is 1 (B) and b >> 5 is 2, so the digit is 1 and the name B1; with code
  // bit 2 set it is B1$. Values 26 to 31 fit the five bits but name no letter, so they fault.
  uint8_t b = s.code[s.pos + 1];
  uint32_t letter = b & 0x1F;
  if (letter > 25) lister_fault();
  std::string name(1, static_cast<char>('A' + letter));
  if (b >> 5) name += static_cast<char>('0' + (b >> 5) - 1);
  if (code & 4) name += '$';
  uint32_t subs = code & 3;
  if (subs) {
    std::string args;
    // Operand 0 is the piece pushed last, so counting down puts the subscripts in source order.
    // The pieces are dropped only after their texts are copied.
    for (uint32_t i = subs; i-- > 0;) {
      if (!args.empty()) args += ',';
      args += lister_operand(s, i).text;
    }
    s.pieces.resize(s.pieces.size() - subs);
    name += "(" + args + ")";
  }
  lister_push(s, std::move(name), kTagPrimary, kPieceValue, kPieceRef);
  s.pos += length;
}

// Codes 0xA8 and 0xA9 take 4 bytes and one name; 0xAA to 0xAD take 12 bytes and join two names.
// For 0xAC and 0xAD the piece on top of the stack is the subscript. An odd code marks a target.
void list_format_reference(ListerState& s, uint8_t code) {
  uint32_t length = code <= 0xA9 ? 4 : 12;
  lister_need(s, s.pos, length);
  std::string text = lister_name(s, 3, load_be16(s.code + s.pos + 2));
  if (code >= 0xAA) text += lister_name(s, 3, load_be16(s.code + s.pos + 6));
  s.pos += length;
  // A kCodeExtendedStmt right behind the reference belongs to it: it turns the first character of
  // the name into '%' and must be consumed here, or the next step would read it as a code of its
  // own.
  if (s.pos < s.code_end && s.code[s.pos] == kCodeExtendedStmt) {
    if (!text.empty()) text[0] = '%';
    ++s.pos;
  }
  if (code == 0xAC || code == 0xAD) {
    std::string sub = lister_operand(s, 0).text;
    s.pieces.pop_back();
    text += "(" + sub + ")";
  }
  lister_push(s, std::move(text), kTagPrimary, kPieceValue, kPieceRef | ((code & 1) ? kPieceTarget : 0));
}

void list_format_variable(ListerState& s, uint8_t code) {
  lister_need(s, s.pos, 4);
  uint32_t number = load_be16(s.code + s.pos + 2) & kVarRefNumberMask;
  std::string text = "#" + lister_name(s, 0, number);
  s.pos += 4;
  if (s.pos < s.code_end && s.code[s.pos] == kCodeExtendedStmt) {
    text[0] = '%';
    ++s.pos;
  }
  lister_push(s, std::move(text), kTagPrimary, kPieceValue, kPieceRef | (code == 0xAF ? kPieceTarget : 0));
}

void push_keyword(ListerState& s, const char* word) { lister_push(s, word, kTagPrimary, kPieceKeyword); }

// The option word goes in front of the value it follows.
void list_option(ListerState& s) {
  uint8_t code = s.code[s.pos];
  bool second = s.pos + 1 < s.code_end && s.code[s.pos + 1] == kCodeExtendedStmt;
  const char* word = lister_option_word(code, second);
  if (!word) lister_fault();
  lister_operand(s, 0);
  lister_insert_text(s, 1, word);
  ListerPiece& p = s.pieces.back();
  p.kind = kPieceOption;
  p.tag = kTagPrimary;
  bool err = code == kOptErr || code == kOptFnErr || (second && (code == kOptErc || code == kOptFnErc));
  p.flags = err ? kPieceErrOption : 0;
  s.pos += second ? 2 : 1;
}

void list_cursor(ListerState& s, uint32_t operands) {
  std::string args;
  for (uint32_t i = operands; i-- > 0;) {
    const ListerPiece& p = lister_operand(s, i);
    std::string t = p.text;
    // A border keyword is compiled as the one-letter string of its first letter.
    if (i == operands - 1 && (p.flags & kPieceString) && t.size() == 3) {
      // The first letters differ, so one keyword at most fits: "T" becomes TOPBORDER. The loop can
      // run on after a match because the second letter of the new text starts none of the keywords
      // left.
      static const char* const kBorders[] = {"TOPBORDER", "BOTTOMBORDER", "LEFTBORDER", "RIGHTBORDER"};
      for (const char* b : kBorders)
        if (t[1] == b[0]) t = b;
    }
    if (!args.empty()) args += ',';
    args += t;
  }
  s.pieces.resize(s.pieces.size() - operands);
  lister_push(s, "@(" + args + ")");
  ++s.pos;
}

// Pushes no piece yet. The frame keeps the name with its '(' and the present piece count, so the
// pieces pushed from base on are the call's arguments.
void open_user_function(ListerState& s, std::string name) {
  ListerFnFrame f;
  f.base = s.pieces.size();
  f.name = std::move(name);
  s.fn_frames.push_back(std::move(f));
}

}  // namespace

std::string lister_number_text(const uint8_t* bytes) {
  ValueCell c{};
  for (int i = 0; i < 8; ++i) c.b[i] = bytes[i];
  uint8_t tag;
  return cell_text(c, &tag);
}

// Turns a packed reference and the operands before it into one piece; s.pos is left to the caller.
// The name number overlaps the second byte of w. Bits 7-8 of w count subscripts and bits 5-6
// substring operands: 0x0120 gives two and one, unless the four bits equal kVarRefWholeArray.
void list_variable_name(ListerState& s, uint32_t at, uint32_t length) {
  lister_need(s, at, length);
  // Bounds written low:high are still two pieces here; they must be one before operands are
  // counted from the top of the stack.
  lister_join_bounds(s);
  uint16_t w = load_be16(s.code + at);
  uint32_t number = load_be16(s.code + at + 1) & kVarRefNumberMask;
  std::string name = lister_name(s, 0, number);
  bool is_string = (w & kVarRefString) != 0;
  bool whole = (w & 0x01E0) == kVarRefWholeArray;
  uint32_t subs = whole ? 0 : (w >> 7) & 3;
  uint32_t substr = whole ? 0 : (w >> 5) & 3;
  if (substr == 3) lister_fault();

  std::string base = name;
  bool stored_bracket = has_bracket(base);
  if (subs == 0 && !whole && stored_bracket) {
    // A bare array name (INSERT ARRAY, DELETE ARRAY): its bracket stays.
    base.back() = '[';
  } else {
    if (stored_bracket) base.pop_back();
    // A numeric array whose name starts with ']' and ends in '$' is listed without the '$', which
    // would make it read as a string array.
    bool global_numeric_array = !is_string && base.size() > 1 && base[0] == ']' && base.back() == '$';
    if ((subs || whole) && global_numeric_array) base.pop_back();
  }
  std::string text = base;
  if (subs || whole) {
    bool integer = base.find('%') != std::string::npos;
    bool paren = !is_string && !integer && lister_list_paren();
    const char* open = paren ? "(" : "[";
    const char* close = paren ? ")" : "]";
    std::string args;
    if (whole) {
      args = "ALL";
    } else {
      // Subscripts lie below the substring operands on the stack. With subs 2 and substr 1,
      // operands 2 and 1 are the subscripts and operand 0 is left for the substring part, as in
      // A$[I,J](K).
      for (uint32_t i = subs + substr; i-- > substr;) {
        if (!args.empty()) args += ',';
        args += lister_operand(s, i).text;
      }
    }
    text += open + args + close;
  }
  if (substr) {
    std::string args;
    for (uint32_t i = substr; i-- > 0;) {
      if (!args.empty()) args += ',';
      args += lister_operand(s, i).text;
    }
    text += "(" + args + ")";
  }
  s.pieces.resize(s.pieces.size() - subs - substr);
  if (s.stl_pending) {
    s.stl_pending = false;
    text = "STL(" + text + ")";
  }
  uint8_t flags = kPieceRef | ((w & kVarRefTarget) ? kPieceTarget : 0);
  lister_push(s, std::move(text), kTagPrimary, kPieceValue, flags);
}

// Lists the one code at s.pos. The codes are in postfix order: operands are pushed as pieces, and
// an operator works on the pieces before it. Returns true with s.pos moved on, or false with
// nothing changed, so that the caller can try the byte as a statement code.
bool list_expression_code(ListerState& s) {
  uint8_t b = s.code[s.pos];
  if (b >= 0x50 && b <= 0x60) {
    static const char* const kOps[] = {nullptr, nullptr, nullptr, "= ALL ", "=", ">", "<>", "<=", ">=",
                                       "<", "**", "/", "*", "-", "+", "+"};
    static const uint8_t kPrec[] = {0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 4, 3, 3, 2, 2, 2};
    if (b == 0x50 || b == 0x51) {
      // 0x50 and 0x51 depend on the statement: in kStmtIfOld they are the words OR and AND between
      // two conditions, elsewhere they open and close a group.
      if (s.stmt == kStmtIfOld) {
        lister_binary(s, b == 0x50 ? " OR " : " AND ", kTagRelational);
      } else if (b == 0x50) {
        lister_open_group(s);
      } else {
        lister_close_group(s);
      }
      ++s.pos;
      return true;
    }
    if (b == 0x52) lister_fault();
    if (b == kOpNeg) {
      lister_negate(s);
      ++s.pos;
      return true;
    }
    // Both tables are indexed by b - 0x50: 0x5C gives "*" with precedence 3, above 0x5E, "+" with
    // 2.
    lister_binary(s, kOps[b - 0x50], kPrec[b - 0x50]);
    ++s.pos;
    // A statement-range byte straight after a comparison is a jump word linking it to the next
    // condition, so it is listed here before the main loop can take it for a statement.
    if (b <= kOpLt && s.pos < s.code_end && s.code[s.pos] <= kCodeLastStatement) {
      // In ON, the GOTO/GOSUB byte and 0xF4 follow the selector directly.
      bool on_word = s.stmt == kStmtOn && s.code[s.pos] <= 1 && s.pos + 1 < s.code_end &&
                     s.code[s.pos + 1] == kCodeHeadEnd;
      if (!on_word) lister_jump_word(s, s.pos);
    }
    return true;
  }
  if (b >= kFirstFunction && b <= kLastFunction) {
    const FnInfo* f = lister_function(b);
    if (!f) lister_fault();
    ++s.pos;
    list_function_call(s, *f);
    return true;
  }
  if (b >= 0x90 && b <= 0x9F) {
    const FnInfo* f = lister_function(b);
    if (!f) lister_fault();
    lister_push(s, f->name);
    ++s.pos;
    return true;
  }
  switch (b) {
    case kCodeExtendedExpr: {
      uint8_t k = lister_byte(s, s.pos + 1);
      if (k == kXUserFnByName) {
        lister_need(s, s.pos, 4);
        std::string name = "FN" + lister_name(s, 2, load_be16(s.code + s.pos + 2)) + "(";
        s.pos += 4;
        open_user_function(s, std::move(name));
        return true;
      }
      if (k == kXStl) {
        s.stl_pending = true;
        s.pos += 2;
        return true;
      }
      // kXTruth has no text of its own; its operand stands as the condition. Like a comparison,
      // either code may be followed by a jump word.
      if (k == kXTruth || k == kXLike) {
        if (k == kXLike) lister_binary(s, " LIKE ", kTagRelational);
        else lister_operand(s, 0);
        s.pos += 2;
        if (s.pos < s.code_end && s.code[s.pos] <= kCodeLastStatement) lister_jump_word(s, s.pos);
        return true;
      }
      const FnInfo* f = lister_extended_function(k);
      if (!f) lister_fault();
      s.pos += 2;
      if (f->layout == kFnSysvar) lister_push(s, f->name);
      else list_function_call(s, *f);
      return true;
    }
    case kCodeUserFnLetter: {
      uint8_t n = lister_byte(s, s.pos + 1);
      // The low five bits are the letter and the top bit marks a string function: 0x81 gives
      // FNB$(. Bits 5 and 6 must be zero.
      if ((n & 0x1F) > 25 || (n & 0x60)) lister_fault();
      std::string name = "FN";
      name += static_cast<char>('A' + (n & 0x1F));
      if (n & 0x80) name += '$';
      name += '(';
      s.pos += 2;
      open_user_function(s, std::move(name));
      return true;
    }
    case kCodeLabelRef:
      lister_need(s, s.pos, 3);
      lister_push(s, lister_name(s, 1, load_be16(s.code + s.pos + 1)));
      s.pos += 3;
      return true;
    // These codes only announce the reference behind them, which the next call lists, so one byte
    // is skipped without a piece.
    case kCodeRefOperand:
    case kCodeIntVar:
    case kCodeIntArray:
      ++s.pos;
      return true;
    case kCodeBoundColon:
      // Infix: the upper bound follows; joined when the reference comes.
      lister_operand(s, 0);
      s.colons.push_back(s.pieces.size() - 1);
      ++s.pos;
      return true;
    case kCodeFormatJoin:
      lister_push_punct(s, "& ");
      ++s.pos;
      return true;
    case kCodeNtpSize: {
      ListerPiece& p = lister_operand(s, 0);
      p.text.insert(0, "SIZ=");
      p.kind = kPieceOption;
      ++s.pos;
      return true;
    }
    case kCodeLineRef:
      lister_need(s, s.pos, 3);
      lister_push(s, line_number_text(load_be16(s.code + s.pos + 1)));
      s.pos += 3;
      return true;
    case kCodeString:
    case kCodeHexString: {
      uint32_t n = lister_byte(s, s.pos + 1);
      lister_need(s, s.pos + 2, n);
      if (b == kCodeString) push_bytes_quoted(s, s.code + s.pos + 2, n);
      else push_bytes_hex(s, s.code + s.pos + 2, n);
      s.pos += 2 + n;
      return true;
    }
    case kCodeLongString:
    case kCodeLongHexString: {
      lister_need(s, s.pos, 3);
      uint32_t n = load_be16(s.code + s.pos + 1);
      lister_need(s, s.pos + 3, n);
      if (b == kCodeLongString) push_bytes_quoted(s, s.code + s.pos + 3, n);
      else push_bytes_hex(s, s.code + s.pos + 3, n);
      s.pos += 3 + n;
      return true;
    }
    case kCodeByte:
      push_number(s, make_integer_cell(lister_byte(s, s.pos + 1)));
      s.pos += 2;
      return true;
    case kCodeInt32:
    case kCodeHundredths: {
      lister_need(s, s.pos, 5);
      int32_t v = static_cast<int32_t>(load_be32(s.code + s.pos + 1));
      push_number(s, b == kCodeInt32 ? make_integer_cell(v) : make_hundredths_cell(v));
      s.pos += 5;
      return true;
    }
    case kCodeDecimal: {
      lister_need(s, s.pos, 8);
      const uint8_t* p = s.code + s.pos + 1;
      // A signed byte p[0] is followed by a 48-bit big-endian two's complement number. The sign is
      // extended by hand: FF FF FF FF FF FF reads as 2^48 - 1, has bit 47 set and becomes -1.
      int64_t m = static_cast<int64_t>((static_cast<uint64_t>(load_be16(p + 1)) << 32) | load_be32(p + 3));
      if (m & (int64_t{1} << 47)) m -= int64_t{1} << 48;
      push_number(s, make_decimal_cell(m, static_cast<int8_t>(p[0])));
      s.pos += 8;
      return true;
    }
    case kCodeMnemonic: {
      uint8_t n = lister_byte(s, s.pos + 1);
      std::string t = "'";
      // A byte of 0x20 or more is itself the first of two characters, with no length stored: 43 53
      // lists as 'CS'. A smaller byte is the length of the text behind it.
      if (n >= 0x20) {
        lister_need(s, s.pos, 3);
        t += static_cast<char>(s.code[s.pos + 1]);
        t += static_cast<char>(s.code[s.pos + 2]);
        s.pos += 3;
      } else {
        lister_need(s, s.pos + 2, n);
        t.append(reinterpret_cast<const char*>(s.code + s.pos + 2), n);
        s.pos += 2 + n;
      }
      t += "'";
      lister_push(s, std::move(t));
      return true;
    }
    case kCodeAt1:
      list_cursor(s, 1);
      return true;
    case kCodeAt2:
      list_cursor(s, 2);
      return true;
    case kCodeLocal:
      push_keyword(s, "LOCAL");
      ++s.pos;
      return true;
    case kCodePhysical:
      push_keyword(s, "PHYSICAL");
      ++s.pos;
      return true;
    case kCodeMain:
      push_keyword(s, "MAIN");
      ++s.pos;
      return true;
    default:
      break;
  }
  if (b >= 0xA8 && b <= 0xAD) {
    list_format_reference(s, b);
    return true;
  }
  if (b == 0xAE || b == 0xAF) {
    list_format_variable(s, b);
    return true;
  }
  if (b >= 0xB0 && b <= 0xBF) {
    list_option(s);
    return true;
  }
  // Must come before the wider 0xC0 to 0xDF test, which would otherwise take these references for
  // the one-letter form.
  if (b >= 0xC8 && b <= 0xCF) {
    list_variable_name(s, s.pos, 3);
    s.pos += 3;
    return true;
  }
  if (b >= 0xC0 && b <= 0xDF) {
    list_old_reference(s, b, (b < 0xD0 || (b >= 0xD8 && b <= 0xDB)) ? 3 : 2);
    return true;
  }
  return false;
}
