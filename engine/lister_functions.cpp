// Listing a built-in function call: its arguments are the top pieces, taken
// by the function's layout, joined behind its keyword, with the constants
// the compiler wrote for left-out arguments dropped again.
#include <string>
#include <vector>

#include "engine/internal_code.h"
#include "engine/lister_state.h"
#include "engine/lister_tables.h"

namespace {

// Takes the top pieces down to and including the plain-th operand piece
// (options and keywords above it come along); returns them bottom first.
std::vector<ListerPiece> take_arguments(ListerState& s, uint32_t plain, bool options_count) {
  size_t floor = s.fn_frames.empty() ? s.stmt_base : s.fn_frames.back().base;
  if (!s.groups.empty() && s.groups.back() > floor) floor = s.groups.back();
  size_t i = s.pieces.size();
  uint32_t found = 0;
  while (found < plain) {
    if (i <= floor) lister_fault();
    const ListerPiece& p = s.pieces[--i];
    if (p.kind == kPiecePunct) lister_fault();
    if (p.kind == kPieceValue || (options_count && p.kind == kPieceOption && !(p.flags & kPieceErrOption)))
      ++found;
  }
  std::vector<ListerPiece> args(std::make_move_iterator(s.pieces.begin() + static_cast<std::ptrdiff_t>(i)),
                                std::make_move_iterator(s.pieces.end()));
  s.pieces.resize(i);
  return args;
}

// The count constant on top (under any trailing options).
uint32_t top_count(ListerState& s) {
  for (size_t i = s.pieces.size(); i-- > s.stmt_base;) {
    const ListerPiece& p = s.pieces[i];
    if (p.kind == kPieceOption) continue;
    if (p.kind != kPieceValue || !(p.flags & kPieceNumber)) lister_fault();
    uint32_t v = 0;
    for (char ch : p.text) {
      if (ch < '0' || ch > '9' || v > 255) lister_fault();
      v = v * 10 + static_cast<uint32_t>(ch - '0');
    }
    return v;
  }
  lister_fault();
}

bool is_plain(const ListerPiece& p) { return p.kind == kPieceValue; }

// Index of the n-th (0-based) plain argument.
size_t plain_index(const std::vector<ListerPiece>& args, uint32_t n) {
  for (size_t i = 0; i < args.size(); ++i)
    if (is_plain(args[i]) && n-- == 0) return i;
  lister_fault();
}

size_t last_plain(const std::vector<ListerPiece>& args) {
  for (size_t i = args.size(); i-- > 0;)
    if (is_plain(args[i])) return i;
  return SIZE_MAX;
}

const char* drop_text(uint8_t drop) {
  switch (drop) {
    case kDropEmpty: return "\"\"";
    case kDropBlank: return "\" \"";
    case kDropTen: return "10";
    case kDropZero: return "0";
    case kDropOnes: return "1";
    default: return nullptr;
  }
}

// Drops the last plain argument while it lists as the default; keeps at
// least keep plain arguments.
void drop_defaults(std::vector<ListerPiece>& args, uint8_t drop, uint32_t keep, bool repeat) {
  const char* text = drop_text(drop);
  if (!text) return;
  for (;;) {
    uint32_t plain = 0;
    for (auto& a : args) plain += is_plain(a);
    if (plain <= keep) return;
    size_t i = last_plain(args);
    if (args[i].text != text) return;
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
    if (!repeat) return;
  }
}

std::string join(const std::vector<ListerPiece>& args, size_t from = 0, size_t to = SIZE_MAX) {
  std::string out;
  if (to > args.size()) to = args.size();
  for (size_t i = from; i < to; ++i) {
    if (!out.empty()) out += ',';
    out += args[i].text;
  }
  return out;
}

std::string relational_text(const std::string& code) {
  // The blank after ALL keeps a following name from reading as ALLname.
  static const char* const kRel[] = {"=ALL ", "=", ">", "<>", "<=", ">=", "<"};
  int v = 0;
  for (char ch : code) {
    if (ch < '0' || ch > '9') lister_fault();
    v = v * 10 + (ch - '0');
    if (v > 255) lister_fault();
  }
  if (v < kOpEqAll || v > kOpLt) lister_fault();
  return kRel[v - kOpEqAll];
}

uint32_t number_of(const ListerPiece& p) {
  if (!(p.flags & kPieceNumber)) lister_fault();
  uint32_t v = 0;
  for (char ch : p.text) {
    if (ch < '0' || ch > '9' || v > 100000) lister_fault();
    v = v * 10 + static_cast<uint32_t>(ch - '0');
  }
  return v;
}

std::string list_win(std::vector<ListerPiece>& args) {
  // selector, operands, count, options
  size_t count_at = last_plain(args);
  args.erase(args.begin() + static_cast<std::ptrdiff_t>(count_at));
  size_t sel_at = plain_index(args, 0);
  uint32_t sel = number_of(args[sel_at]);
  const char* word = lister_win_function_word(sel & 0x7F);
  if (!word) lister_fault();
  std::string out = word;
  args.erase(args.begin() + static_cast<std::ptrdiff_t>(sel_at));
  if (sel == 0x81) {
    // GET CURSOR with PHYSICAL: the constant 0 stands for the keyword.
    args[plain_index(args, 0)].text = "PHYSICAL";
  } else if (sel & 0x80 && (sel & 0x7F) != 3) {
    lister_fault();
  }
  for (auto& a : args) out += "," + a.text;
  return out;
}

}  // namespace

void list_function_call(ListerState& s, const FnInfo& f) {
  if (f.layout == kFnStl) {
    s.stl_pending = true;
    return;
  }
  // An AND/OR chain inside the arguments ended at its jump target, which
  // is this code; a chain still open belongs to an outer operand.
  std::vector<ListerPiece> args;
  std::string inner;
  std::string after;
  switch (f.layout) {
    case kFnCounted:
    case kFnWin: {
      uint32_t n = top_count(s);
      args = take_arguments(s, n + 1, false);
      if (f.layout == kFnWin) {
        inner = list_win(args);
        break;
      }
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(last_plain(args)));
      inner = join(args);
      break;
    }
    case kFnSwp: {
      uint32_t n = top_count(s);
      if (n != 1 && n != 2) lister_fault();
      args = take_arguments(s, n + 1, false);
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(last_plain(args)));
      inner = join(args);
      break;
    }
    case kFnPos: {
      args = take_arguments(s, f.arity, false);
      size_t r = plain_index(args, 1);
      std::string rel = relational_text(args[r].text);
      size_t a = plain_index(args, 0), b = plain_index(args, 2);
      std::string head = args[a].text + rel + args[b].text;
      args[a].text = head;
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(b));
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(r));
      drop_defaults(args, kDropOnes, 1, true);
      inner = join(args);
      break;
    }
    case kFnStr: {
      args = take_arguments(s, f.arity, false);
      size_t m = plain_index(args, 1);
      if (args[m].text == "\"\"") {
        args.erase(args.begin() + static_cast<std::ptrdiff_t>(m));
        inner = join(args);
      } else {
        size_t v = plain_index(args, 0);
        args[v].text += ":" + args[m].text;
        args.erase(args.begin() + static_cast<std::ptrdiff_t>(m));
        inner = join(args);
      }
      break;
    }
    case kFnStrNtp:
    case kFnNumNtp: {
      args = take_arguments(s, f.arity, false);
      args[plain_index(args, 1)].text.insert(0, "NTP=");
      if (f.layout == kFnStrNtp) args[plain_index(args, 2)].text.insert(0, "SIZ=");
      inner = join(args);
      break;
    }
    case kFnPr3: {
      args = take_arguments(s, f.arity, false);
      size_t c = plain_index(args, 2), d = plain_index(args, 3);
      if (args[c].text == "\"\"" && args[d].text == "\"\"") {
        args.erase(args.begin() + static_cast<std::ptrdiff_t>(d));
        args.erase(args.begin() + static_cast<std::ptrdiff_t>(c));
        inner = join(args);
      } else {
        size_t b = plain_index(args, 1);
        args[b].text += ":(" + args[c].text + "," + args[d].text + ")";
        args.erase(args.begin() + static_cast<std::ptrdiff_t>(d));
        args.erase(args.begin() + static_cast<std::ptrdiff_t>(c));
        inner = join(args);
      }
      break;
    }
    case kFnFmt: {
      args = take_arguments(s, f.arity, false);
      size_t m = plain_index(args, 3);
      if (args[m].text != "\"\"") after = ":" + args[m].text;
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(m));
      drop_defaults(args, kDropZero, 1, true);
      inner = join(args);
      break;
    }
    case kFnTbl:
      // The table operand is a string or a TBL= option.
      args = take_arguments(s, f.arity, true);
      inner = join(args);
      break;
    default:
      args = take_arguments(s, f.arity, false);
      // Trailing defaults all stand for left-out arguments (PAD(, FMD().
      drop_defaults(args, f.drop, 1, f.drop == kDropEmpty || f.drop == kDropZero);
      inner = join(args);
      break;
  }
  lister_push(s, std::string(f.name) + inner + ")" + after);
}
