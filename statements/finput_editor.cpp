// The field editor of FINPUT and FPRINT: the field's value is shown at its
// row and column in a window of the descriptor's width, padded with
// underscores, and edited key by key (operation 24 reads one key, the driver
// sets CTL) until a terminating key. Only the cells that changed are written
// again after each key. On the GUI terminal model "KSTRLCOM" the whole edit
// goes to the terminal program in one message instead.
#include <algorithm>
#include <cstring>
#include <string>

#include "channels/channel_layer.h"
#include "engine/big_endian.h"
#include "engine/console_output.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/internal_code.h"
#include "engine/main_loop.h"
#include "engine/value_stack.h"
#include "formats/field_display_width.h"
#include "functions/record_fields.h"
#include "startup/device_table.h"
#include "statements/control_keys.h"
#include "statements/finput.h"
#include "statements/statement_table.h"
#include "statements/stmt_io.h"
#include "terminals/host_console.h"
#include "terminals/term_driver.h"
#include "terminals/terminal_links.h"
#include "terminals/terminal_model.h"
#include "terminals/terminal_transport.h"

std::vector<uint8_t> g_finput_text;
uint8_t g_finput_edit[5] = {};
uint8_t g_finput_edit_given = 0;

namespace {

constexpr uint8_t kShortForm = 5;
constexpr uint8_t kPad = '_';
constexpr uint32_t kMaxFieldText = 65000;

// CTL codes of the cursor and editing keys.
enum FieldKey : int32_t {
  kKeyRight = -1,
  kKeyLeft = -2,
  kKeyRestore = -4,
  kKeyLeftToo = -5,
  kKeyDelete = -6,
  kKeyInsert = -7,
  kKeyErase = -10,
  kKeyStepRight = -12,
  kKeyStepLeft = -13,
  kKeyStartEnd = -14,
};

// EDT= bytes.
enum EditByte { kEditCursor = 0, kEditAutoLeave = 1, kEditClearFirst = 2, kEditEscapeCtl = 3, kEditCase = 4 };

struct FieldLayout {
  int column = 0;
  int row = 0;
  uint32_t window = 0;        // W: visible positions
  uint32_t blanks_after = 0;  // positions of the descriptor's width beyond the field
  uint32_t display = 0;       // L
  bool drawn = true;
  int attribute = -1;  // -1: the terminal's own
  int colour = -1;
};

// The terminal the current channel reaches; the console's channel stands
// for the task's terminal.
DeviceRecord* field_terminal() {
  DeviceRecord* d = g_cur_channel.device;
  if (d == nullptr || d == host_console_device() || g_channel_number == kConsoleChannel) return g_task_terminal;
  return d;
}

void terminal_size(int* rows, int* columns) {
  *rows = 24;
  *columns = 80;
  if (DeviceRecord* d = field_terminal()) {
    const TerminalState& s = terminal_state(d);
    if (s.rows > 0) *rows = s.rows;
    if (s.columns > 0) *columns = s.columns;
  }
}

uint8_t erase_character() {
  DeviceRecord* d = field_terminal();
  return d != nullptr ? device_model(terminal_state(d))[kModelEraseChar] : 0;
}

bool is_gui_model() {
  DeviceRecord* d = field_terminal();
  return d != nullptr && terminal_state(d).model_name == "KSTRLCOM";
}

uint8_t byte_at(const std::vector<uint8_t>& d, size_t i) { return i < d.size() ? d[i] : 0; }

// Column, row and (for FINPUT) the rest of the descriptor; 0 or an error.
int32_t read_position(const std::vector<uint8_t>& d, FieldLayout& f) {
  if (d.size() < 3) return kErrRange;
  int rows = 0, columns = 0;
  terminal_size(&rows, &columns);
  f.column = d[1];
  f.row = d[2];
  if (f.column > columns - 1 || f.row > rows - 1) return kErrRange;
  return 0;
}

int32_t read_descriptor(const std::vector<uint8_t>& d, FieldLayout& f) {
  if (d.empty()) return kErrRange;
  const uint8_t n = d[0];
  uint32_t length = 0;
  if (n == kShortForm) {
    if (d.size() < 5 || d.size() > 7) return kErrRange;
    length = d[4];
    f.display = length;
    if (d.size() > 5) f.attribute = d[5];
    if (d.size() > 6) f.colour = d[6];
  } else {
    if (d.size() <= n) return kErrSubstring;
    if (d.size() < 4) return kErrRange;
    length = byte_at(d, n + 2u);
    const uint8_t b3 = byte_at(d, n + 3u), b4 = byte_at(d, n + 4u), b6 = byte_at(d, n + 6u);
    const uint32_t type = 7u * (b6 & 1u) + (b4 & 7u);
    const uint32_t date_kind = 8u * ((b6 >> 1) & 1u) + ((b3 >> 1) & 7u);
    const uint32_t sign = b3 >> 4;
    if (type == 5) {
      f.display = 6;
    } else {
      int32_t w = field_display_width(length, type, date_kind, sign);
      if (type != 0 && type != 4) w -= 2;
      f.display = w > 0 ? static_cast<uint32_t>(w) : 0;
    }
    if (d.size() > n + 15u) f.attribute = d[n + 15u];
    if (d.size() > n + 16u) f.colour = d[n + 16u];
  }
  if (f.attribute > 15) f.attribute = -1;
  if (const int32_t err = read_position(d, f)) return err;
  int rows = 0, columns = 0;
  terminal_size(&rows, &columns);
  f.drawn = d[3] != 0;
  f.window = d[3] != 0 ? d[3] : f.display;
  if (f.window > f.display) {
    f.blanks_after = f.window - f.display;
    f.window = f.display;
  }
  const uint32_t room = static_cast<uint32_t>(columns - f.column);
  if (f.window > room) f.window = room;
  if (f.window + f.blanks_after > room) f.blanks_after = room - f.window;
  return 0;
}

uint8_t upper(uint8_t c) { return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 32) : c; }

// One key: 0 with the key byte (-1 none) and CTL, 1 when an escape ended
// the wait, else the request's error code for io_finish.
int32_t read_field_key(int32_t* key_byte) {
  uint8_t* rec = g_io_buffer + g_cur_channel.key_length;
  put_le16(rec, 0);
  g_ctl = 0;
  g_io_op = kOpReadKey;
  io_issue_request();
  if (g_io_status & kStatusFailed) {
    if ((g_io_status & kStatusHeld) || g_escape_pending) {
      pump_messages();
      g_io_status = 0;
      return 1;
    }
    return -1;
  }
  if (g_escape_pending) return 1;
  *key_byte = load_le16(rec) > 0 ? rec[2] : -1;
  return 0;
}

class FieldEditor {
 public:
  FieldEditor(const FieldLayout& f, const std::vector<uint8_t>& value, const uint8_t edit[5], uint8_t erase)
      : f_(f), step_(f.window / 2 > 0 ? f.window / 2 : 1), erase_(erase) {
    std::memcpy(edit_, edit, 5);
    if (edit_[kEditAutoLeave] != 1) edit_[kEditAutoLeave] = 0;
    if (edit_[kEditClearFirst] != 1) edit_[kEditClearFirst] = 0;
    if (edit_[kEditCase] > 2) edit_[kEditCase] = 0;
    text_ = value;
    if (edit_[kEditCase] == 2)
      for (uint8_t& c : text_) c = upper(c);
    // Underscores of the value are real ones; the padding is not.
    real_.assign(text_.size(), 0);
    for (size_t i = 0; i < text_.size(); ++i) real_[i] = text_[i] == kPad;
    if (text_.size() < f_.display) {
      text_.resize(f_.display, kPad);
      real_.resize(f_.display, 0);
    }
    entry_text_ = text_;
    entry_real_ = real_;
    start_position();
  }

  // The edit until a terminating key: 0 ended by a key, 1 an escape, 2 the
  // hot key, else -1 for a failed request.
  int32_t run() {
    bool first_key = true;
    for (;;) {
      if (!show()) return -1;
      if (edit_[kEditAutoLeave] && at_end_) return 0;
      if (!place_cursor() || !send_cursor_on_off(true)) return -1;
      int32_t key = -1;
      const int32_t got = read_field_key(&key);
      if (got == 1) return 1;
      if (got != 0) return -1;
      if (g_hotkey_pending) return 2;
      int32_t ctl = g_ctl;
      if (ctl == 0 && key >= 0 && key != '\r' && key != '\n') {
        // A control byte written into the field would act on the terminal.
        const int32_t stands_for = control_byte_key(static_cast<uint8_t>(key), erase_);
        if (stands_for == kNotTextKey) {
          if (!send_bell()) return -1;
          continue;
        }
        if (stands_for != 0) {
          ctl = stands_for;
          key = -1;
        }
      }
      if (first_key && edit_[kEditClearFirst] && !is_cursor_key(ctl) && key >= 0 && key != '\r' && key != '\n')
        clear_field();
      first_key = false;
      if (ctl != 0 && ctl != kKeyInsert && insert_) {
        insert_ = false;
        if (f_.drawn && !show_insert_marker(false)) return -1;
      }
      const int action = handle(ctl, key);
      if (action < 0) return -1;
      if (action == 1) return 0;
    }
  }

  // The text to store: trailing padding dropped, real underscores kept.
  std::vector<uint8_t> result() const {
    size_t n = text_.size();
    while (n > 0 && text_[n - 1] == kPad && !real_[n - 1]) --n;
    return std::vector<uint8_t>(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(n));
  }

  bool insert_mode() const { return insert_; }

 private:
  static bool is_cursor_key(int32_t ctl) {
    return ctl == kKeyRight || ctl == kKeyLeft || ctl == kKeyLeftToo || ctl == kKeyDelete || ctl == kKeyInsert ||
           ctl == kKeyStepRight || ctl == kKeyStepLeft || ctl == kKeyStartEnd;
  }

  uint32_t length() const { return static_cast<uint32_t>(text_.size()); }
  uint32_t last() const { return length() > 0 ? length() - 1 : 0; }

  void start_position() {
    const uint32_t given = edit_[kEditCursor];
    pos_ = given >= 1 && given <= length() ? given - 1 : 0;
    first_ = 0;
    at_end_ = length() == 0;
    keep_visible();
  }

  void clear_field() {
    std::fill(text_.begin(), text_.end(), kPad);
    std::fill(real_.begin(), real_.end(), 0);
  }

  // The window follows the cursor: a step at a time to the right, a
  // position at a time to the left.
  void keep_visible() {
    if (f_.window == 0) return;
    if (pos_ < first_) first_ = pos_;
    if (pos_ >= first_ + f_.window) first_ = pos_ + step_ - f_.window;
    if (length() >= f_.window && first_ > length() - f_.window) first_ = length() - f_.window;
    if (pos_ < first_) first_ = pos_;
  }

  bool place_cursor() {
    return send_cursor_position(f_.row, f_.column + static_cast<int>(pos_ - first_));
  }

  // Writes the visible cells that differ from what the screen shows.
  bool show() {
    if (!f_.drawn) return true;
    std::vector<uint8_t> cells(f_.window);
    for (uint32_t i = 0; i < f_.window; ++i) {
      const uint32_t at = first_ + i;
      cells[i] = at < length() ? text_[at] : ' ';
    }
    if (!shown_valid_) {
      // The first drawing also blanks the descriptor's width beyond the field.
      std::vector<uint8_t> all = cells;
      all.insert(all.end(), f_.blanks_after, ' ');
      if (!send_field_attributes(f_.attribute, f_.colour)) return false;
      if (!send_cursor_position(f_.row, f_.column)) return false;
      if (!all.empty() && !send_field_text(all.data(), static_cast<uint32_t>(all.size()))) return false;
      shown_ = cells;
      shown_valid_ = true;
      return true;
    }
    uint32_t a = 0;
    while (a < f_.window && cells[a] == shown_[a]) ++a;
    if (a == f_.window) return true;
    uint32_t b = f_.window;
    while (b > a && cells[b - 1] == shown_[b - 1]) --b;
    shown_ = cells;
    return send_cursor_position(f_.row, f_.column + static_cast<int>(a)) && send_field_text(&cells[a], b - a);
  }

  void move_right(uint32_t by) {
    pos_ = std::min(pos_ + by, last());
    keep_visible();
  }

  void move_left(uint32_t by) {
    pos_ = pos_ > by ? pos_ - by : 0;
    keep_visible();
  }

  // 1 when the key ends the field, 0 to go on, -1 for a failed request.
  int handle(int32_t ctl, int32_t key) {
    switch (ctl) {
      case 0:
        return data_key(key);
      case kKeyRight:
        if (at_end_ || pos_ >= last()) {
          if (edit_[kEditAutoLeave]) return 1;
          return send_bell() ? 0 : -1;
        }
        move_right(1);
        return 0;
      case kKeyLeft:
      case kKeyLeftToo:
        if (at_end_) {
          at_end_ = false;
          pos_ = std::min(first_ + f_.window - 1, last());
          keep_visible();
          return 0;
        }
        if (pos_ == 0) return send_bell() ? 0 : -1;
        move_left(1);
        return 0;
      case kKeyDelete:
        if (length() == 0) return 0;
        text_.erase(text_.begin() + pos_);
        real_.erase(real_.begin() + pos_);
        text_.push_back(kPad);
        real_.push_back(0);
        at_end_ = false;
        return 0;
      case kKeyInsert:
        insert_ = !insert_;
        if (f_.drawn && !show_insert_marker(insert_)) return -1;
        return 0;
      case kKeyErase:
        if (at_end_ || length() == 0) return send_bell() ? 0 : -1;
        std::fill(text_.begin() + pos_, text_.end(), ' ');
        std::fill(real_.begin() + pos_, real_.end(), 0);
        return 0;
      case kKeyStepRight:
        at_end_ = false;
        move_right(step_);
        return 0;
      case kKeyStepLeft:
        at_end_ = false;
        move_left(step_);
        return 0;
      case kKeyStartEnd:
        at_end_ = false;
        if (pos_ == 0)
          move_right(length());
        else
          move_left(pos_);
        return 0;
      case kKeyRestore:
        if (pos_ == 0 && !at_end_) return 1;
        text_ = entry_text_;
        real_ = entry_real_;
        start_position();
        return 0;
      default:
        return 1;
    }
  }

  int data_key(int32_t key) {
    if (key < 0 || key == '\r' || key == '\n') return 1;
    if (at_end_ || length() == 0) return send_bell() ? 0 : -1;
    if (insert_) {
      text_.insert(text_.begin() + pos_, kPad);
      real_.insert(real_.begin() + pos_, 0);
      text_.pop_back();
      real_.pop_back();
    }
    uint8_t c = static_cast<uint8_t>(key);
    if (edit_[kEditCase] != 0) c = upper(c);
    text_[pos_] = c;
    real_[pos_] = c == kPad;
    for (uint32_t i = 0; i < pos_; ++i)
      if (text_[i] == kPad && !real_[i]) text_[i] = ' ';
    if (pos_ == last())
      at_end_ = true;
    else
      move_right(1);
    return 0;
  }

  FieldLayout f_;
  uint8_t edit_[5] = {};
  uint32_t step_;
  uint8_t erase_;  // the terminal's erase character
  std::vector<uint8_t> text_, real_;
  std::vector<uint8_t> entry_text_, entry_real_;
  uint32_t first_ = 0;
  uint32_t pos_ = 0;
  bool insert_ = false;
  bool at_end_ = false;
  std::vector<uint8_t> shown_;
  bool shown_valid_ = false;
};

std::string digits(uint32_t value, int width) {
  std::string s = std::to_string(value);
  if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<size_t>(width) - s.size(), '0');
  return s;
}

// The "KSTRLCOM" model: the terminal program edits the field itself and
// sends the keys of the result back.
int32_t gui_edit(const FieldLayout& f, std::vector<uint8_t>& text, uint32_t field_length) {
  std::string message = "\x01" "GUITE05";
  message += digits(static_cast<uint32_t>(text.size()) + 15u, 4);
  message += digits(static_cast<uint32_t>(f.row), 2);
  message += digits(static_cast<uint32_t>(f.column), 3);
  message += digits(f.drawn ? f.window : 0, 3);
  message += digits(field_length, 3);
  message.append(text.begin(), text.end());
  message += "\x01" "IUG";
  terminal_write(field_terminal(), reinterpret_cast<const uint8_t*>(message.data()), message.size());
  if (g_io_status & kStatusFailed) return -1;
  size_t at = 0;
  for (;;) {
    int32_t key = -1;
    const int32_t got = read_field_key(&key);
    if (got == 1) return 1;
    if (got != 0) return -1;
    if (g_hotkey_pending) return 2;
    if (g_ctl != 0 || key == '\r' || key == '\n') break;
    if (key < 0) continue;
    // Keys beyond the field text lengthen it, up to the longest string.
    if (at < text.size())
      text[at] = static_cast<uint8_t>(key);
    else if (text.size() < kMaxFieldText)
      text.push_back(static_cast<uint8_t>(key));
    ++at;
  }
  if (!send_cursor_position(f.row, f.column)) return -1;
  if (f.drawn && !text.empty() && !send_field_text(text.data(), static_cast<uint32_t>(text.size()))) return -1;
  return 0;
}

// The item's current value (the compiler lets only string items through);
// 0 or an error.
int32_t fetch_item_value(const uint8_t* item, ValueCell* base, std::vector<uint8_t>* value) {
  g_code_ptr = item;
  g_eval_top = base;
  ValueCell* top = run_main_loop(kLoopValues);
  if (top >= base || !top->is_string()) return kErrSyntax;
  value->assign(cell_string(*top), cell_string(*top) + top->str_length());
  return 0;
}

// Stores the text into the item reference on top through LET.
int32_t store_item(ValueCell* reference, const std::vector<uint8_t>& text) {
  g_eval_top = reference;
  ValueCell* value = push_string(text.data(), static_cast<uint32_t>(text.size()));
  if (value == reference) return kErrMemory;
  DeferredErrors deferred;
  stmt_let(value);
  if (deferred.stored() != DeferredErrors::kNone) return deferred.stored();
  return 0;
}

int32_t run_fprint(ValueCell* top) {
  FieldLayout f;
  if (const int32_t err = read_position(g_finput_text, f)) return io_finish(err);
  ValueCell* result = fn_pr3(top);
  const std::vector<uint8_t> text(cell_string(*result), cell_string(*result) + result->str_length());
  if (!send_field_attributes(f.attribute, f.colour) || !send_cursor_position(f.row, f.column) ||
      (!text.empty() && !send_field_text(text.data(), static_cast<uint32_t>(text.size()))))
    return io_finish(0);
  io_finish(0);
  return 1;
}

}  // namespace

int32_t finput_edit_field(ValueCell* top) {
  // The editor's cursor addresses and key reads mean nothing to a file, and
  // would be written into its records.
  const uint32_t device = io_device_class();
  if (device != kClassTerminal && device != kClassWindowTerminal) return io_finish(kErrAccess);
  if (g_io_direction == kIoDirectionOutput) return run_fprint(top);
  ScratchStrings scratch;
  FieldLayout f;
  const uint8_t* item = g_code_ptr;
  // The item's reference first: its end is where the statement goes on.
  g_eval_top = top;
  // Data names come with formats; until then none is defined.
  if (*item >= kCodeFormatRef && *item <= kCodeFormatVarRef + 1) return io_finish(kErrUndefinedFormat);
  ValueCell* reference = run_main_loop(kLoopOperands);
  const uint8_t* after_item = g_code_ptr;
  if (reference >= top) return io_finish(kErrSyntax);
  if (reference->kind() == kCellFormatRef || reference->kind() == kCellDataNameRef)
    return io_finish(kErrUndefinedFormat);
  if (reference->kind() != kCellVarRef) return io_finish(kErrSyntax);
  if (const int32_t err = read_descriptor(g_finput_text, f)) {
    g_code_ptr = after_item;
    return io_finish(err);
  }
  std::vector<uint8_t> value;
  uint8_t* strings = g_string_top;
  const int32_t fetched = fetch_item_value(item, reference, &value);
  g_code_ptr = after_item;
  g_string_top = strings;
  g_eval_top = reference;
  if (fetched != 0) return io_finish(fetched);
  const uint8_t none[5] = {};
  FieldEditor editor(f, value, g_finput_edit_given ? g_finput_edit : none, erase_character());

  int32_t ended;
  std::vector<uint8_t> text;
  if (is_gui_model()) {
    text = value;
    if (text.size() < f.display) text.resize(f.display, kPad);
    ended = gui_edit(f, text, f.display);
    size_t n = text.size();
    while (n > value.size() && n > 0 && text[n - 1] == kPad) --n;
    text.resize(n);
  } else {
    ended = editor.run();
    text = editor.result();
  }
  reset_input_limits();
  if (editor.insert_mode() && f.drawn) show_insert_marker(false);
  send_field_attributes(-1, -1);
  if (ended < 0) return io_finish(0);
  if (ended == 1) {
    if (g_finput_edit_given && g_finput_edit[kEditEscapeCtl] != 0) {
      g_ctl = g_finput_edit[kEditEscapeCtl];
      if (g_escape_count == 0) g_escape_pending = 0;
      io_finish(0);
      return 0;
    }
    g_io_interrupted = 1;
    io_finish(0);
    return kIoInterrupted;
  }
  if (ended == 2) {
    g_io_hotkey_interrupted = 1;
    return kIoInterrupted;
  }
  const int32_t stored = store_item(reference, text);
  g_eval_top = reference;
  return io_finish(stored);
}
