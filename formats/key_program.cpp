// The key-program compiler and runner of dictionary-linked files.
#include "formats/key_program.h"

#include <algorithm>
#include <cstring>

#include "engine/arithmetic.h"
#include "engine/big_endian.h"
#include "engine/byte_primitives.h"
#include "engine/decimal.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/value_stack.h"
#include "formats/field_values.h"
#include "functions/record_field_values.h"
#include "functions/string_functions.h"

namespace {

// Turns the key expressions of a dictionary-linked file into a byte program and runs that program
// on records to build key values. load_link_key_definitions cuts the definition block out of a
// sub-record, compile_format replaces that block with the program, and run_format picks one key's
// block and executes it. ExpressionCompiler emits operands before their operation, so run_block
// needs only the engine's value stack. Code that steps through operations relies on
// operation_size, so a new operation needs a code here, a size there and a case in run_block.
enum KeyOp : uint8_t {
  kOpPiece = 1,
  kOpAppend = 2,
  kOpLiteral = 3,
  kOpConstant = 4,
  kOpCvt = 5,
  kOpNot = 6,
  kOpXor = 7,
  kOpIor = 8,
  kOpDecode = 9,
  kOpStr = 10,
  kOpAddConstant = 11,
};

constexpr uint32_t kProgramHeader = 3;
constexpr uint32_t kBlockHeader = 3;
constexpr uint32_t kCellBytes = 8;
constexpr int kFloatingPrecision = 127;

void put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// The cell's bytes go in as they lie in memory, so cell_at can copy them straight back; only
// format_program_to_wire changes their order.
void put_constant(std::vector<uint8_t>& out, const ValueCell& c) {
  out.push_back(kOpConstant);
  out.push_back(kCellBytes);
  out.insert(out.end(), c.b, c.b + kCellBytes);
}

// Thrown by the parser and caught in compile_format, which turns it into kErrLinkCorrupt, so it
// does not reach that function's callers.
struct SyntaxError {};

// One expression text, compiled into the operations of its block.
class ExpressionCompiler {
 public:
  // Keeps references to the program and to the highest offset, so successive expressions append to
  // one program and share one maximum. The text is not copied and must outlive the compiler.
  ExpressionCompiler(const uint8_t* text, uint32_t length, std::vector<uint8_t>* out, uint32_t* highest)
      : p_(text), end_(text + length), out_(*out), highest_(*highest) {}

  // Parses terms joined by "+". An append is emitted between terms but not after the last, whose
  // value run_block adds to the key itself; A+B becomes A, append, B. An empty text or a trailing
  // "+" is a syntax error.
  void compile() {
    skip_blanks();
    if (p_ == end_) throw SyntaxError{};
    for (;;) {
      term();
      skip_blanks();
      if (p_ == end_) return;
      if (*p_ != '+') throw SyntaxError{};
      ++p_;
      out_.push_back(kOpAppend);
      skip_blanks();
    }
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
  std::vector<uint8_t>& out_;
  uint32_t& highest_;

  void skip_blanks() {
    while (p_ < end_ && *p_ == ' ') ++p_;
  }
  // Matches exactly, case included, and moves forward only on a match, so alternatives can be
  // tried in turn from the same place.
  bool take(const char* word) {
    const size_t n = std::strlen(word);
    if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }
  void expect(char c) {
    if (p_ == end_ || *p_ != static_cast<uint8_t>(c)) throw SyntaxError{};
    ++p_;
  }
  uint32_t number() {
    if (p_ == end_ || *p_ < '0' || *p_ > '9') throw SyntaxError{};
    uint32_t v = 0;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      v = v * 10 + (*p_ - '0');
      // Testing after each digit keeps v far from 32-bit overflow and makes the result fit the two
      // bytes that put16 writes.
      if (v > 0xFFFF) throw SyntaxError{};
      ++p_;
    }
    return v;
  }
  // A literal in double quotes or hexadecimal digits between "$"s: op 3.
  bool literal() {
    // Returning false here consumes nothing, so the caller may go on to try another form.
    if (p_ == end_ || (*p_ != '"' && *p_ != '$')) return false;
    const uint8_t quote = *p_++;
    std::vector<uint8_t> bytes;
    int half = -1;
    for (;;) {
      if (p_ == end_) throw SyntaxError{};
      const uint8_t c = *p_++;
      if (c == quote) break;
      if (quote == '"') {
        bytes.push_back(c);
        continue;
      }
      const int d = hex_digit_value(c);
      if (d < 0) throw SyntaxError{};
      // Hex digits pair up through half, where -1 means no digit is waiting: $41$ stores 4, then
      // pushes 4 * 16 + 1 = 65. A digit still waiting at the closing "$" is an error.
      if (half < 0) {
        half = d;
      } else {
        bytes.push_back(static_cast<uint8_t>(half * 16 + d));
        half = -1;
      }
    }
    if (half >= 0 || bytes.size() > 0xFFFF) throw SyntaxError{};
    out_.push_back(kOpLiteral);
    put16(out_, static_cast<uint32_t>(bytes.size()));
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return true;
  }
  // A record piece with its wrappers, innermost first.
  void wrapped() {
    if (take("E1$(")) {
      const uint32_t offset = number();
      expect(',');
      const uint32_t length = number();
      expect(')');
      if (offset == 0 || length == 0) throw SyntaxError{};
      out_.push_back(kOpPiece);
      // Text offsets count from 1 and program offsets from 0. E1$(11,4) is stored as offset 10,
      // length 4, and raises the highest offset to 14 if it was lower.
      put16(out_, offset - 1);
      put16(out_, length);
      if (offset - 1 + length > highest_) highest_ = offset - 1 + length;
      return;
    }
    if (take("CVT(")) {
      wrapped();
      expect(',');
      const uint32_t flags = number();
      expect(')');
      put_constant(out_, make_integer_cell(static_cast<int32_t>(flags)));
      out_.push_back(kOpCvt);
    } else if (take("NOT(")) {
      wrapped();
      expect(')');
      out_.push_back(kOpNot);
    } else if (take("XOR(") || take("IOR(")) {
      // take has just passed four characters, so p_[-4] is the first letter of the word. It must
      // be read before wrapped() moves p_.
      const bool is_xor = p_[-4] == 'X';
      wrapped();
      expect(',');
      if (!literal()) throw SyntaxError{};
      expect(')');
      out_.push_back(is_xor ? kOpXor : kOpIor);
    } else if (take("NUM(")) {
      wrapped();
      uint32_t type = 0;
      if (take(",NTP=")) type = number();
      expect(')');
      int32_t scale = 0;
      // One is added so that 0 can mean no suffix: /10^2 gives 3, which is the descriptor's
      // precision code (decimals + 1).
      if (take("/10^")) scale = static_cast<int32_t>(number()) + 1;
      // The order matters: run_block expects the scale on top, the type below it and the piece
      // below that.
      put_constant(out_, make_integer_cell(static_cast<int32_t>(type)));
      put_constant(out_, make_hundredths_cell(scale));
      out_.push_back(kOpDecode);
    } else if (take("STR(")) {
      wrapped();
      // The mask is emitted as an ordinary literal after the number, so at run time a string on
      // top of the stack tells kOpStr that a mask was given.
      if (p_ < end_ && *p_ == ':') {
        ++p_;
        if (!literal()) throw SyntaxError{};
      }
      expect(')');
      out_.push_back(kOpStr);
    } else {
      throw SyntaxError{};
    }
  }
  void term() {
    if (literal()) return;
    if (p_ < end_ && *p_ >= '1' && *p_ <= '9') {
      // A constant added to a decoded number: a digit and zeros, then "+".
      const uint8_t* start = p_;
      const uint32_t value = number();
      // Only a digit followed by zeros passes, such as 1000; 1200 is refused.
      for (const uint8_t* q = start + 1; q < p_; ++q)
        if (*q != '0') throw SyntaxError{};
      // This "+" is arithmetic and is consumed here, so compile() does not see it and emits no
      // append for it.
      expect('+');
      skip_blanks();
      if (!take("NUM(")) throw SyntaxError{};
      // Steps back over the four characters of "NUM(", which were only looked at, so that
      // wrapped() can parse the whole call.
      p_ -= 4;
      wrapped();
      put_constant(out_, make_integer_cell(static_cast<int32_t>(value)));
      out_.push_back(kOpAddConstant);
      return;
    }
    wrapped();
  }
};

// The size of the operation at p (code included), 0 when it does not fit.
uint32_t operation_size(const uint8_t* p, const uint8_t* end) {
  // Callers guarantee p < end, so the operation code itself can be read.
  const auto left = static_cast<uint32_t>(end - p);
  switch (*p) {
    case kOpPiece:
      return left >= 5 ? 5 : 0;
    case kOpLiteral: {
      if (left < 3) return 0;
      const uint32_t n = 3u + load_be16(p + 1);
      return n <= left ? n : 0;
    }
    case kOpConstant:
      return left >= 2 + kCellBytes && p[1] == kCellBytes ? 2 + kCellBytes : 0;
    default:
      // An unknown code also gets size 1; rejecting it is left to run_block.
      return 1;
  }
}

struct Block {
  const uint8_t* ops;
  const uint8_t* end;
  uint8_t key_number;
};

// Walks the blocks of a program; false at the end or on a block that does
// not fit.
class BlockWalk {
 public:
  explicit BlockWalk(const std::vector<uint8_t>& program)
      : p_(program.data() + kProgramHeader), end_(program.data() + program.size()) {
    // A block that is too short or not compiled yields no blocks at all, so searches in it simply
    // find nothing.
    if (program.size() < kProgramHeader || program[0] != kKeyProgramCompiled) p_ = end_;
  }
  bool next(Block* b) {
    if (end_ - p_ < 2) return false;
    const uint32_t n = load_be16(p_);
    // The two zero bytes that close a program read as length 0 and end the walk here. The lower
    // bound also ensures that each step moves forward.
    if (n < kBlockHeader || n > static_cast<uint32_t>(end_ - p_)) return false;
    b->key_number = p_[2];
    b->ops = p_ + kBlockHeader;
    b->end = p_ + n;
    p_ += n;
    return true;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

bool find_block(const std::vector<uint8_t>& program, int32_t selector, Block* found) {
  BlockWalk walk(program);
  int32_t secondary = 0;
  Block b{};
  while (walk.next(&b)) {
    // With blocks for keys 0, 3 and 5, selector 3 finds key 3 and selector -2 finds key 5, the
    // second that is not primary. The count depends on block order, and the first match wins.
    if (selector >= 0 ? b.key_number == selector : (b.key_number != 0 && ++secondary == -selector)) {
      *found = b;
      return true;
    }
  }
  return false;
}

ValueCell cell_at(const uint8_t* p) {
  ValueCell c;
  std::memcpy(c.b, p, kCellBytes);
  return c;
}

// Copies the text into the key, so the value stack and string area may be released afterwards. A
// cell that is neither string nor numeric adds nothing.
void append_cell(std::string* key, const ValueCell& c) {
  if (c.is_string()) {
    key->append(reinterpret_cast<const char*>(cell_string(c)), c.str_length());
  } else if (c.is_numeric()) {
    key->append(number_text(c));
  }
}

// Runs the operations of a block on the value stack; the stack and the
// string area are given back on every path.
int32_t run_block(const Block& b, const uint8_t* record, uint32_t length, std::string* key) {
  // These three values are put back by the destructor of Restore, which covers the early error
  // returns and exceptions as well as the normal end.
  ValueCell* const base = g_eval_top;
  uint8_t* const strings = g_string_top;
  const int saved_precision = g_precision;
  struct Restore {
    ValueCell* base;
    uint8_t* strings;
    int precision;
    ~Restore() {
      g_eval_top = base;
      g_string_top = strings;
      g_precision = static_cast<int8_t>(precision);
    }
  } restore{base, strings, saved_precision};
  // The stack grows towards lower addresses, so g_eval_top[0] is the newest value and
  // g_eval_top[1] the one below it. Depth counts only what this block has pushed.
  auto depth = [&] { return static_cast<uint32_t>(base - g_eval_top); };
  try {
    for (const uint8_t* p = b.ops; p < b.end;) {
      const uint32_t n = operation_size(p, b.end);
      if (n == 0) return kKeyBadOperation;
      switch (*p) {
        case kOpPiece: {
          const uint32_t offset = load_be16(p + 1);
          uint32_t count = load_be16(p + 3);
          // Bytes past the record's end are not the record's.
          if (offset >= length) count = 0;
          else if (count > length - offset) count = length - offset;
          // With nothing left to read, the record's start is passed with count 0, so no pointer
          // beyond the record is formed. A piece at offset 8, length 4 on a 10-byte record gives 2
          // bytes.
          g_eval_top = push_string(record + (count ? offset : 0), count);
          break;
        }
        case kOpAppend:
          if (depth() < 1) return kKeyBadOperation;
          append_cell(key, *g_eval_top);
          // The finished term is already copied into the key, so the next one starts with an empty
          // stack and its string space is reclaimed.
          g_eval_top = base;
          g_string_top = strings;
          break;
        case kOpLiteral:
          g_eval_top = push_string(p + 3, load_be16(p + 1));
          break;
        case kOpConstant:
          g_eval_top = push_cell(cell_at(p + 2));
          break;
        case kOpCvt:
        case kOpXor:
        case kOpIor:
          if (depth() < 2) return kKeyBadOperation;
          g_eval_top = *p == kOpCvt ? fn_cvt(g_eval_top) : *p == kOpXor ? fn_xor(g_eval_top) : fn_ior(g_eval_top);
          break;
        case kOpNot:
          if (depth() < 1) return kKeyBadOperation;
          g_eval_top = fn_not(g_eval_top);
          break;
        case kOpDecode: {
          if (depth() < 3) return kKeyBadOperation;
          const int32_t scale = g_eval_top[0].int_value();
          const int32_t type = g_eval_top[1].int_value();
          const ValueCell piece = g_eval_top[2];
          // Both limits of 15 come from the descriptor, which has four bits for the storage type
          // and four for the precision code.
          if (!piece.is_string() || type < 0 || type > 15 || scale < 0 || scale > 15) return kKeyFunctionFailed;
          // Builds a temporary field descriptor so that push_field_value can decode the piece like
          // a dictionary field.
          uint8_t d[13] = {};
          d[0] = static_cast<uint8_t>(piece.str_length());
          // Code 0 would mark a character field, so a missing scale becomes 1, meaning no
          // decimals.
          const uint32_t precision = scale == 0 ? 1u : static_cast<uint32_t>(scale);
          // The type is split as field_type reads it: type 9 puts 1 in bits 3-1 here and its bit 3
          // in bit 1 of d[4].
          d[1] = static_cast<uint8_t>((precision << 4) | ((type & 7) << 1));
          d[4] = static_cast<uint8_t>((type & 8) ? 0x02 : 0);
          g_eval_top += 3;
          g_precision = kFloatingPrecision;
          ValueCell* v = push_field_value(d, cell_string(piece), piece.str_length());
          if (v == nullptr) return kKeyFunctionFailed;
          g_eval_top = v;
          break;
        }
        case kOpStr: {
          if (depth() < 1) return kKeyBadOperation;
          std::string mask;
          if (g_eval_top->is_string()) {
            mask.assign(reinterpret_cast<const char*>(cell_string(*g_eval_top)), g_eval_top->str_length());
            ++g_eval_top;
            if (depth() < 1) return kKeyBadOperation;
          }
          if (!g_eval_top->is_numeric()) return kKeyFunctionFailed;
          g_precision = kFloatingPrecision;
          // An empty mask literal acts the same as no mask.
          const std::string text = mask.empty() ? number_text(*g_eval_top) : masked_number_text(*g_eval_top, mask);
          ++g_eval_top;
          g_eval_top = push_string(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
          break;
        }
        case kOpAddConstant:
          if (depth() < 2 || !g_eval_top[0].is_numeric() || !g_eval_top[1].is_numeric()) return kKeyFunctionFailed;
          g_precision = kFloatingPrecision;
          g_eval_top = op_add(g_eval_top);
          break;
        default:
          return kKeyBadOperation;
      }
      p += n;
    }
    // Adds the last term, which has no append operation after it.
    if (depth() > 0) append_cell(key, *g_eval_top);
  } catch (const BasicError& e) {
    // Running out of memory is passed on to the caller; other engine errors become a result code
    // for this key.
    if (e.number == kErrMemory) throw;
    return kKeyFunctionFailed;
  }
  return 0;
}

}  // namespace

// The outputs are written only after the lengths have been checked, so a false result leaves both
// unchanged.
bool load_link_key_definitions(const std::vector<uint8_t>& sub, std::vector<uint8_t>* block, std::string* field_text) {
  constexpr uint32_t kContent = 15;
  constexpr uint32_t kListsFrom = 21;
  if (sub.size() < kListsFrom) return false;
  // Skips three variable parts whose lengths stand at bytes 15, 16 and 17-18. Lengths 2, 3 and 10
  // give 21 + 10 + 2 + 3 = 36.
  const uint32_t at = kListsFrom + load_be16(sub.data() + 17) + sub[kContent] + sub[kContent + 1];
  if (at + 4 > sub.size()) return false;
  const uint32_t text_length = load_be16(sub.data() + at);
  // The stored length is one less than the real one, so a stored 19 means 20 bytes.
  const uint32_t block_length = load_be16(sub.data() + at + 2) + 1u;
  const uint64_t end = static_cast<uint64_t>(at) + 4 + text_length + block_length;
  if (end > sub.size()) return false;
  const uint8_t* text = sub.data() + at + 4;
  field_text->assign(reinterpret_cast<const char*>(text), text_length);
  // The leading 0 is not in the sub-record; it marks the block as uncompiled and puts the
  // definition count at byte 1, where compile_format reads it.
  block->assign(1, 0);
  block->insert(block->end(), text + text_length, text + text_length + block_length);
  return true;
}

int32_t compile_format(std::vector<uint8_t>* block, const std::vector<std::pair<uint32_t, uint32_t>>& key_fields) {
  if (!block->empty() && (*block)[0] == kKeyProgramCompiled) return 0;
  if (block->size() < 2) return kErrLinkCorrupt;
  const uint8_t* const data = block->data();
  const uint32_t size = static_cast<uint32_t>(block->size());
  const uint32_t count = data[1];
  // The entry table, then the texts behind it.
  struct Entry {
    uint32_t key_number, offset, length;
  };
  std::vector<Entry> entries;
  uint32_t at = 2;
  for (uint32_t i = 0; i < count; ++i) {
    if (at + 8 > size) return kErrLinkCorrupt;
    Entry e{data[at], load_be16(data + at + 1), data[at + 3]};
    at += 8;
    // A zero length byte selects the long entry. As at has already moved on by 8, at - 4 is byte 4
    // of the entry, and the extra 2 make up its 10 bytes.
    if (e.length == 0) {
      e.length = load_be16(data + at - 4);
      at += 2;
    }
    entries.push_back(e);
  }
  const uint32_t texts = at;
  std::vector<uint8_t> program{kKeyProgramCompiled, 0, 0};
  uint32_t highest = 0;
  bool has_primary = false;
  for (const Entry& e : entries) {
    // Offsets are 1-based, so 0 is invalid. This also catches a table whose last long entry runs
    // past the end, because texts then exceeds size.
    if (e.offset == 0 || static_cast<uint64_t>(texts) + e.offset - 1 + e.length > size) return kErrLinkCorrupt;
    const size_t start = program.size();
    // Reserves the block length, which is known and filled in only after the operations have been
    // written.
    put16(program, 0);
    program.push_back(static_cast<uint8_t>(e.key_number));
    has_primary = has_primary || e.key_number == 0;
    try {
      ExpressionCompiler(data + texts + e.offset - 1, e.length, &program, &highest).compile();
    } catch (const SyntaxError&) {
      return kErrLinkCorrupt;
    }
    const size_t n = program.size() - start;
    if (n > 0xFFFF) return kErrLinkCorrupt;
    program[start] = static_cast<uint8_t>(n >> 8);
    program[start + 1] = static_cast<uint8_t>(n);
  }
  // Builds the primary key by joining the key fields. Fields (0, 4) and (10, 2) give piece,
  // append, piece: 3 + 5 + 1 + 5 = 14 bytes, with highest offset 12 if nothing reached further.
  if (!has_primary && !key_fields.empty()) {
    const size_t start = program.size();
    put16(program, 0);
    program.push_back(0);
    for (size_t i = 0; i < key_fields.size(); ++i) {
      if (i > 0) program.push_back(kOpAppend);
      program.push_back(kOpPiece);
      put16(program, key_fields[i].first);
      put16(program, key_fields[i].second);
      if (key_fields[i].first + key_fields[i].second > highest) highest = key_fields[i].first + key_fields[i].second;
    }
    const size_t n = program.size() - start;
    program[start] = static_cast<uint8_t>(n >> 8);
    program[start + 1] = static_cast<uint8_t>(n);
  }
  // The program replaces the block only after this, because data points into the old block and an
  // error return must leave it unchanged.
  put16(program, 0);
  program[1] = static_cast<uint8_t>(highest >> 8);
  program[2] = static_cast<uint8_t>(highest);
  *block = std::move(program);
  return 0;
}

// The key is cleared first and then filled term by term, so after a nonzero result it may hold
// only part of a key.
int32_t run_format(const std::vector<uint8_t>& program, const uint8_t* record, uint32_t length, int32_t selector,
                   std::string* key) {
  key->clear();
  Block b{};
  if (!find_block(program, selector, &b)) return kKeyNoBlock;
  if (b.key_number != 0) key->push_back(static_cast<char>(b.key_number));
  return run_block(b, record, length, key);
}

uint32_t key_program_highest_offset(const std::vector<uint8_t>& program) {
  if (program.size() < kProgramHeader || program[0] != kKeyProgramCompiled) return 0;
  return load_be16(program.data() + 1);
}

int32_t secondary_key_number(const std::vector<uint8_t>& program, int32_t k) {
  Block b{};
  return find_block(program, -k, &b) ? b.key_number : -1;
}

// Works from the program without running it, so pieces count in full even if a record is shorter.
// For secondary key 2 defined as E1$(1,4)+"AB" the result is 1 + 4 + 2 = 7.
uint32_t key_block_length(const std::vector<uint8_t>& program, uint32_t key_number) {
  Block b{};
  if (!find_block(program, static_cast<int32_t>(key_number), &b)) return 0;
  uint32_t n = key_number != 0 ? 1 : 0;
  for (const uint8_t* p = b.ops; p < b.end;) {
    const uint32_t size = operation_size(p, b.end);
    if (size == 0) break;
    if (*p == kOpPiece) n += load_be16(p + 3);
    // A literal counts when it is a term of its own, not an operand.
    const uint8_t* next = p + size;
    // An XOR or IOR operand or a STR mask is followed directly by its operation, whereas a literal
    // term is followed by an append or the block's end.
    if (*p == kOpLiteral && (next >= b.end || *next == kOpAppend)) n += load_be16(p + 1);
    p = next;
  }
  return n;
}

// Changes bytes only inside constants, so block lengths and operation sizes stay valid during the
// walk. A second call would swap them back.
void format_program_to_wire(std::vector<uint8_t>* program) {
  BlockWalk walk(*program);
  Block b{};
  while (walk.next(&b)) {
    for (const uint8_t* p = b.ops; p < b.end;) {
      const uint32_t size = operation_size(p, b.end);
      if (size == 0) break;
      if (*p == kOpConstant) {
        // The cell's 16-bit word (bytes 2-3) and 32-bit word (4-7) go big-endian.
        uint8_t* cell = program->data() + (p - program->data()) + 2;
        std::swap(cell[2], cell[3]);
        std::reverse(cell + 4, cell + 8);
      }
      p += size;
    }
  }
}
