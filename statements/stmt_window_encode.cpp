// The argument encodings of the WINDOW statement's sub-commands: numbers,
// window names, strings, and each sub-command's operands in source order
// after its selector and qualifier (the layout is in stmt_window.h).
#include <cstring>

#include "engine/error_numbers.h"
#include "engine/value_stack.h"
#include "statements/stmt_window.h"

namespace {

// Builds the byte command for one window statement from its operand cells. window_encode_command
// reads the selector, then hands the remaining cells through an Operands cursor to small encoders
// that check each value and append it to the output; the header goes in last, once the size is
// known. The cells lie deepest first at descending addresses, so the cursor moves downwards to
// top. A refusal is thrown as WindowEncodeError, which abandons the half-built command.
[[noreturn]] void refuse(int32_t number) { throw WindowEncodeError{number}; }

// High byte first: 300 becomes 1, 44.
void put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// The operands after the selector, deepest first, as they are consumed.
class Operands {
 public:
  Operands(const ValueCell* next, const ValueCell* top) : next_(next), top_(top) {}
  // Both ends count: with next_ two cells above top_ three operands are left. After the last one
  // is taken next_ lies just below top_ and the answer is 0.
  int left() const { return next_ >= top_ ? static_cast<int>(next_ - top_) + 1 : 0; }
  const ValueCell& take() {
    if (left() == 0) refuse(kErrSyntax);
    return *next_--;
  }
  const ValueCell* peek() const { return next_; }
  // Has no check of its own; callers compare with left() first.
  void skip(int n) { next_ -= n; }
  const ValueCell* last() const { return top_; }

 private:
  const ValueCell* next_;
  const ValueCell* top_;
};

void numbers(Operands& ops, int count, int32_t lo, int32_t hi, std::vector<uint8_t>& out) {
  // Checked before any cell is read, so too few operands give a syntax error rather than a number
  // error.
  if (ops.left() < count) refuse(kErrSyntax);
  window_encode_numbers(ops.peek(), count, lo, hi, out);
  ops.skip(count);
}

// A string operand's bytes, 26 for another kind of cell.
void string_operand(const ValueCell& cell, const uint8_t** text, uint32_t* length) {
  if (!cell.is_string()) refuse(kErrVariableUsage);
  *text = cell_string(cell);
  *length = cell.str_length();
}

void string_arg(Operands& ops, uint32_t shortest, uint32_t longest, std::vector<uint8_t>& out) {
  const uint8_t* text = nullptr;
  uint32_t length = 0;
  string_operand(ops.take(), &text, &length);
  window_encode_string(text, length, shortest, longest, out);
}

void options_rest(Operands& ops, uint8_t sub, uint8_t colour, std::vector<uint8_t>& out) {
  if (ops.left() > 0) window_encode_options(ops.peek(), ops.last(), sub, colour, out);
  // Marks the options as consumed, so that the closing check in window_encode_command doesn't
  // encode them a second time.
  ops.skip(ops.left());
}

// The PUT forms' data argument and its leading numbers.
void put_form(Operands& ops, uint8_t sub, std::vector<uint8_t>& out) {
  const bool all_planes = sub == 28 || sub == 29;
  // Sub-commands 19 to 27 come in threes: 19 is a whole region, 20 a ROW, 21 a CHAR, and 27 gives
  // 8 % 3 = 2, a CHAR again. 28 and 29 have only the ROW and CHAR forms, giving 1 and 2, and need
  // at least 5 bytes of data.
  const uint32_t shortest = all_planes ? 5 : 1;
  // 0 the whole region, 1 a ROW form, 2 a CHAR form.
  switch (all_planes ? sub - 27 : (sub - 19) % 3) {
    case 0:  // whole region
      string_arg(ops, 1, 10000, out);
      return;
    case 1:  // ROW
      numbers(ops, 1, -3, 1000, out);
      string_arg(ops, shortest, 1000, out);
      return;
    default:  // CHAR
      numbers(ops, 2, -3, 1000, out);
      // The two ranges stay apart in 16 bits: -4 is sent as 65532, above the largest positive
      // value of 50000.
      numbers(ops, 1, -4, 50000, out);
      string_arg(ops, shortest, 5000, out);
      return;
  }
}

// ATTR and COLOR: an integer or a one-character string.
void value_byte(Operands& ops, uint8_t sub, std::vector<uint8_t>& out, bool* nothing) {
  const ValueCell& cell = ops.take();
  int32_t value = 0;
  if (cell.is_string()) {
    // An empty string is no error: the flag makes window_encode_command return an empty vector,
    // and nothing is sent.
    if (cell.str_length() == 0) {
      *nothing = true;
      return;
    }
    if (cell.str_length() > 1) refuse(kErrRange);
    value = cell_string(cell)[0];
  } else if (cell.kind() == kCellInteger) {
    value = cell.int_value();
  } else {
    refuse(kErrParameter);
  }
  // Only ATTR is held to 0-15; for COLOR the low byte is sent.
  if (sub == kWindowAttr && (value < 0 || value >= 16)) refuse(kErrWindowAttribute);
  out.push_back(static_cast<uint8_t>(value));
}

}  // namespace

void window_encode_numbers(const ValueCell* first, int count, int32_t lo, int32_t hi, std::vector<uint8_t>& out) {
  for (int i = 0; i < count; ++i) {
    // The index is negative because later operands lie at lower addresses.
    const ValueCell& c = first[-i];
    if (c.kind() != kCellInteger || c.int_value() < lo || c.int_value() > hi) refuse(kErrWindowNumber);
    // Negative numbers go out in two's complement: -3 becomes FF FD.
    put16(out, static_cast<uint32_t>(c.int_value()) & 0xFFFF);
  }
}

void window_encode_name_text(const uint8_t* text, uint32_t n, std::vector<uint8_t>& out) {
  // The length limit applies before blanks are dropped, so nine characters are refused even if the
  // last is a blank. "AB  " is encoded as 4, 2, 'A', 'B'; a blank inside the name fails the
  // character check.
  if (n < 1 || n > 8) refuse(kErrWindowName);
  while (n > 0 && text[n - 1] == ' ') --n;
  if (n == 0) refuse(kErrWindowName);
  for (uint32_t i = 0; i < n; ++i)
    if (text[i] < 0x21 || text[i] > 0x7E) refuse(kErrWindowName);
  out.push_back(4);
  out.push_back(static_cast<uint8_t>(n));
  out.insert(out.end(), text, text + n);
}

void window_encode_name(const ValueCell& cell, std::vector<uint8_t>& out) {
  if (!cell.is_string()) refuse(kErrVariableUsage);
  window_encode_name_text(cell_string(cell), cell.str_length(), out);
}

void window_encode_string(const uint8_t* text, uint32_t length, uint32_t shortest, uint32_t longest,
                          std::vector<uint8_t>& out) {
  if (length < shortest || length > longest) refuse(kErrWindowString);
  put16(out, length);
  out.insert(out.end(), text, text + length);
}

void window_finish_header(std::vector<uint8_t>& command, uint8_t group, uint8_t selector) {
  // The vector must already hold the 11 header bytes and every argument, since both counts come
  // from its final size: 15 bytes in all give a count of 13.
  const uint32_t following = static_cast<uint32_t>(command.size()) - 2;
  if (following > 0xFFFF) refuse(kErrStringSize);
  command[0] = command[6] = static_cast<uint8_t>(following >> 8);
  command[1] = command[7] = static_cast<uint8_t>(following);
  command[2] = 0x1B;
  command[3] = 'W';
  command[4] = 'I';
  command[5] = 1;
  command[8] = 2;
  command[9] = group;
  command[10] = selector;
}

std::vector<uint8_t> window_encode_command(const ValueCell* deepest, const ValueCell* top, uint8_t colour) {
  std::vector<uint8_t> out(kWindowHeaderBytes);
  // A first cell below top means there are no operands at all.
  if (deepest < top || deepest->kind() != kCellInteger) refuse(kErrSyntax);
  // The selector splits into the sub-command and the qualifier flag: 143 is sub-command 15 with a
  // qualifier. The header later gets the whole byte, flag included.
  const uint8_t selector = static_cast<uint8_t>(deepest->int_value());
  const uint8_t sub = selector & 0x7F;
  Operands ops(deepest - 1, top);
  const bool qualified = (selector & kWindowQualifierFlag) != 0;
  uint8_t qualifier = 0;
  if (qualified) {
    qualifier = static_cast<uint8_t>(ops.take().int_value());
    // Appended before any argument so that it lands in byte 11. Without a qualifier the variable
    // stays 0, which the cases below rely on.
    out.push_back(qualifier);
  }
  bool nothing = false;
  switch (sub) {
    case 0:   // CREATE
    case 9:   // SHAPE: BOX and four numbers, or LINE with its direction first
      numbers(ops, 4, 0, 1000, out);
      options_rest(ops, sub, colour, out);
      break;
    case 1:   // DELETE
    case 2:   // SELECT
    case 6:   // SAVE
      // A DELETE with a qualifier takes no name.
      if (!(sub == 1 && qualified)) window_encode_name(ops.take(), out);
      break;
    case 13:  // RESTORE
      window_encode_name(ops.take(), out);
      break;
    case 3:   // PUSH
      options_rest(ops, sub, colour, out);
      break;
    case 5:   // MOVE
    case 10:  // RESIZE
      numbers(ops, 2, 0, 1000, out);
      options_rest(ops, sub, colour, out);
      break;
    case 8: {  // FKEYS: the entries follow the options and their end byte
      const uint8_t* text = nullptr;
      uint32_t length = 0;
      // The entries are the first operand but are written last, so their address and length are
      // held while the options are encoded.
      string_operand(ops.take(), &text, &length);
      options_rest(ops, sub, colour, out);
      out.push_back(0);
      out.insert(out.end(), text, text + length);
      break;
    }
    case 11:  // SCROLL
      // The number is optional; without it no argument is appended.
      if (ops.left() > 0) numbers(ops, 1, -255, 255, out);
      break;
    case 14:  // IOREGION
      if (qualifier == 3) numbers(ops, 4, 0, 1000, out);
      break;
    case 15:  // PANEL
      // Qualifier 3 takes four numbers, a name and options; another nonzero qualifier takes just a
      // name, and 0 nothing.
      if (qualifier == 3) {
        numbers(ops, 4, 0, 1000, out);
        window_encode_name(ops.take(), out);
        options_rest(ops, sub, colour, out);
      } else if (qualifier != 0) {
        window_encode_name(ops.take(), out);
      }
      break;
    case 16: {  // PUT: the flag byte says whether options come first
      const ValueCell& data = ops.take();
      const uint8_t* text = nullptr;
      uint32_t length = 0;
      string_operand(data, &text, &length);
      // Must be set before options_rest, which uses up the operands that left() counts here.
      out.push_back(ops.left() > 0 ? 1 : 0);
      options_rest(ops, sub, colour, out);
      window_encode_string(text, length, 5, 25000, out);
      break;
    }
    case 18:
    case 31:
      value_byte(ops, sub, out, &nothing);
      if (nothing) return {};
      break;
    case 19: case 20: case 21: case 22: case 23: case 24:
    case 25: case 26: case 27: case 28: case 29:
      put_form(ops, sub, out);
      break;
    case 30:  // GETINFO: the target is taken apart by the statement
      // Refuses a missing target, so stmt_window can read the cell after the selector once
      // encoding has succeeded.
      ops.take();
      options_rest(ops, sub, colour, out);
      break;
    default:  // POP, WRAP, REFRESH, SWAP
      break;
  }
  // Operands no form takes are options the sub-command does not admit.
  if (ops.left() > 0) window_encode_options(ops.peek(), ops.last(), sub, colour, out);
  window_finish_header(out, kWindowGroupCommand, selector);
  return out;
}
