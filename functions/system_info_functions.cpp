// ARG( and ARGC's texts, BSZ(, INF(, PUB(, ERM( and ERR(: what a program
// can learn about its process, its memory, the resident programs and the
// error being handled.
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "channels/channel_layer.h"
#include "channels/olib_library_members.h"
#include "engine/error_messages.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/public_slots.h"
#include "engine/value_stack.h"
#include "engine/variable_heap.h"
#include "functions/channel_functions_internal.h"
#include "functions/string_result.h"
#include "functions/system_functions.h"
#include "startup/device_table.h"
#include "startup/environment.h"
#include "startup/os_services.h"
#include "startup/prm_options.h"
#include "statements/stmt_window.h"
#include "terminals/printer_driver.h"
#include "terminals/terminal_model.h"

namespace {

// Two bytes of address, two of buffer size, then the name field of 8.
constexpr uint32_t kPublicRecordBytes = 12;
constexpr uint32_t kPublicNameField = 8;

// The cell becomes the string of n bytes copied to the area at base (33
// when they do not fit).
ValueCell* leave_copy(ValueCell* cell, uint8_t* base, const void* bytes, uint32_t n) {
  // leave_string narrows the length to 16 bits, so an overlong text has to be refused before it
  // gets there.
  if (n > kMaxStringLength) {
    raise_error(kErrStringSize);
    return leave_string(cell, base, 0);
  }
  // Room is counted from base rather than from g_string_top, so the space of consumed operands can
  // be used again.
  if (static_cast<uint32_t>(g_string_end - base) < n) {
    raise_error(kErrMemory);
    return leave_string(cell, base, 0);
  }
  std::memmove(base, bytes, n);
  return leave_string(cell, base, n);
}

// The length comes from the string object, so zero bytes inside text are copied too.
ValueCell* leave_text(ValueCell* cell, uint8_t* base, const std::string& text) {
  return leave_copy(cell, base, text.data(), static_cast<uint32_t>(text.size()));
}

// A selector 1..7 of BSZ( and PUB(; 0 when the cell holds none (41 raised).
int32_t selector_1_to_7(const ValueCell& c) {
  // The 0 returned on failure cannot be mistaken for a selector. Callers go on with it and leave
  // their own empty or zero result.
  if (c.kind() != kCellInteger || c.int_value() < 1 || c.int_value() > 7) {
    raise_error(kErrRange);
    return 0;
  }
  return c.int_value();
}

}  // namespace

ValueCell* fn_arg(ValueCell* top) {
  const int32_t n = top->int_value();
  // The sign is tested before the cast to size_t, which would turn a negative index into a huge
  // one. Index 0 is the first entry of g_arguments.
  if (top->kind() != kCellInteger || n < 0 || static_cast<size_t>(n) >= g_arguments.size()) {
    raise_error(kErrParameter);
    return leave_string(top, g_string_top, 0);
  }
  return leave_text(top, g_string_top, g_arguments[static_cast<size_t>(n)]);
}

ValueCell* fn_bsz(ValueCell* top) {
  const int32_t n = selector_1_to_7(*top);
  int32_t free_bytes = 0;
  // Only selector 1 is computed: the free bytes within the heap plus the distance from its end to
  // the end of the string area. Selectors 2 to 7 give 0 without an error.
  if (n == 1) free_bytes = static_cast<int32_t>(g_heap_free + (g_string_end - g_heap_end));
  return leave_integer(top, g_string_top, free_bytes);
}

ValueCell* fn_inf(ValueCell* top) {
  ValueCell* group_cell = top + 1;
  if (group_cell->kind() != kCellInteger || top->kind() != kCellInteger) {
    raise_error(kErrRange);
    return leave_string(group_cell, consumed_strings_base(top, 2), 0);
  }
  // Both operands are integers by now, so base is simply the current top of the string area.
  uint8_t* base = consumed_strings_base(top, 2);
  const int32_t group = group_cell->int_value();
  const int32_t item = top->int_value();
  const uint32_t pid = static_cast<uint32_t>(getpid());
  // The low 16 bits of the process id, high byte first, then six zero bytes. Process 70000 is
  // 0x11170 and gives 0x11 0x70; item 0 returns those two bytes, item 1 all eight, and item 4 the
  // id in full.
  uint8_t id[8] = {static_cast<uint8_t>(pid >> 8), static_cast<uint8_t>(pid), 0, 0, 0, 0, 0, 0};
  // The fixed texts stay what stored programs test for.
  if (group == 0 && item == 0) return leave_text(group_cell, base, "Windows XP");
  if (group == 0 && item == 1) return leave_text(group_cell, base, "5.1.2600");
  if (group == 1 && item == 0) return leave_text(group_cell, base, "INTEL 80386");
  if (group == 3 && item == 0) return leave_copy(group_cell, base, id, 2);
  if (group == 3 && item == 1) return leave_copy(group_cell, base, id, 8);
  if (group == 3 && item == 2) {
    const std::string user = get_user_name();
    // A missing user name is an error here, so a program does not get an empty name as if it were
    // valid.
    if (user.empty()) {
      raise_error(kErrUnexpectedOs);
      return leave_string(group_cell, base, 0);
    }
    return leave_text(group_cell, base, user);
  }
  if (group == 3 && item == 3) return leave_text(group_cell, base, "NO NAMES IN DOS");
  if (group == 3 && item == 4) {
    uint8_t whole[4];
    put_be32(whole, pid);
    return leave_copy(group_cell, base, whole, 4);
  }
  if (group == 4 && item >= 0 && static_cast<size_t>(item) < g_environment.size()) {
    const std::string& entry = g_environment[static_cast<size_t>(item)];
    // An entry is taken up to its first NUL, as the host hands it over.
    const size_t nul = entry.find('\0');
    return leave_text(group_cell, base, nul == std::string::npos ? entry : entry.substr(0, nul));
  }
  // Every pair not matched above ends here, including a group 4 item past the last environment
  // entry. Programs can therefore count item up from 0 until this error to list the environment.
  raise_error(kErrRange);
  return leave_string(group_cell, base, 0);
}

ValueCell* fn_pub(ValueCell* top) {
  const int32_t n = selector_1_to_7(*top);
  uint8_t* at = g_string_top;
  // Selectors 3 to 7, and the 0 of a refused selector, also come this way and leave an empty
  // string.
  if (n != 1) {
    // PUB(2): the directory keys of the loaded I/O-trigger library members.
    const std::string keys = n == 2 ? list_loaded_library_members() : std::string();
    if (string_area_free() < keys.size()) {
      raise_error(kErrMemory);
      return leave_string(top, at, 0);
    }
    std::memcpy(at, keys.data(), keys.size());
    return leave_string(top, at, static_cast<uint32_t>(keys.size()));
  }
  uint32_t used = 0;
  // The addresses are running sums and not pointers: they start at the main area size and grow by
  // each buffer. With a main area of 1000 and buffers of 300 and 200, the records show 1000 and
  // 1300.
  uint32_t address = g_main_area_size;
  for (const PublicProgramSlot* s = g_public_programs_used; s != nullptr; s = s->next_used) {
    // g_string_top does not move until the end, so the bytes already written must be counted in.
    // If room runs out, the partial list is dropped and the result is empty.
    if (string_area_free() < used + kPublicRecordBytes) {
      raise_error(kErrMemory);
      return leave_string(top, at, 0);
    }
    uint8_t* r = at + used;
    // The record keeps just the low 16 bits of the address and of the size, while the sum itself
    // runs on in 32 bits.
    put_be16(r, static_cast<uint16_t>(address));
    put_be16(r + 2, static_cast<uint16_t>(s->buffer_size));
    // The name after its last '\' or '/', at most 8 characters.
    uint32_t from = 0;
    // For "/usr/pgm/MENU" from ends at 9, the M. A name without a separator is taken from its
    // start.
    for (uint32_t i = 0; i < s->name_length; ++i)
      if (s->name[i] == '\\' || s->name[i] == '/') from = i + 1;
    // Blanks go in first, so a name shorter than the field stays padded on the right.
    std::memset(r + 4, ' ', kPublicNameField);
    for (uint32_t i = from, k = 0; i < s->name_length && k < kPublicNameField; ++i, ++k) r[4 + k] = s->name[i];
    address += s->buffer_size;
    used += kPublicRecordBytes;
  }
  return leave_string(top, at, used);
}

ValueCell* fn_erm(ValueCell* top) {
  const int32_t n = top->int_value();
  // Table numbers are signed 16-bit and compared with the whole argument:
  // -1 finds the entry of error -1, 65535 finds nothing.
  const char* text = nullptr;
  // text stays null for a non-integer, for a number outside 16 bits and for an unknown number, so
  // one test below covers all three.
  if (top->kind() == kCellInteger && n >= -32768 && n <= 32767) text = find_error_message(n);
  if (text == nullptr) {
    raise_error(kErrRange);
    return leave_string(top, g_string_top, 0);
  }
  return leave_copy(top, g_string_top, text, static_cast<uint32_t>(std::strlen(text)));
}

ValueCell* fn_err(ValueCell* top) {
  const int32_t count = top->int_value();
  // The top cell holds the number of arguments, which lie above it with the first one deepest. The
  // result goes into that deepest cell, or into the count cell itself when there are no arguments.
  ValueCell* first = top + count;
  // Sign extension lets an error number kept as 65535 match an argument of -1.
  const int32_t current = static_cast<int16_t>(g_error_number);
  int32_t position = 0;
  for (int32_t i = 0; i < count; ++i) {
    const ValueCell& c = first[-i];
    // Checking goes on after a match, so a bad later argument still raises the error. Negative
    // numbers are accepted; those above 255 are not.
    if (c.kind() != kCellInteger || c.int_value() > 255) {
      raise_error(kErrRange);
      return leave_integer(first, consumed_strings_base(top + 1, count), 0);
    }
    // Positions count from 1 and the first match wins: with error 12 current, the arguments 11,
    // 12, 12 give 2. No match leaves 0.
    if (position == 0 && c.int_value() == current) position = i + 1;
  }
  return leave_integer(first, consumed_strings_base(top + 1, count), position);
}

// ---- MNE( --------------------------------------------------------------------

namespace {

constexpr uint8_t kEsc = 0x1B;

// The sequence of a two-character mnemonic on a character terminal; false
// when the terminal does not know it.
bool terminal_mnemonic(DeviceRecord* device, const uint8_t* text, std::string* out) {
  // Two bytes are read without a length check, so the caller must have made sure that text holds
  // them.
  const MnemonicCode code = mnemonic_code(static_cast<char>(text[0]), static_cast<char>(text[1]));
  const std::string escaped{static_cast<char>(kEsc), static_cast<char>(text[0]), static_cast<char>(text[1])};
  TerminalState& state = terminal_state(device);
  if (!state.has_definition) {
    // The driver itself interprets ESC and the two characters.
    if (builtin_mnemonic_action(code) == 0) return false;
    *out = escaped;
    return true;
  }
  // G0 to G9 and GA to GF stand for the digits 0 to 15. On a device without a window kind they are
  // looked up in the definition like other mnemonics.
  const bool graphics = text[0] == 'G' && ((text[1] >= '0' && text[1] <= '9') || (text[1] >= 'A' && text[1] <= 'F'));
  if (graphics && device->window_kind != 0) {
    // The result is a single byte, the digit or-ed with the character base: GB is 11, which with a
    // base of 0x10 gives 0x1B.
    const int digit = text[1] <= '9' ? text[1] - '0' : text[1] - 'A' + 10;
    *out = std::string(1, static_cast<char>(digit | g_prm_pgcharbase));
    return true;
  }
  const int at = find_terminal_mnemonic(state.definition, code);
  if (at < 0) return false;
  const MnemonicEntry& entry = state.definition.entries[at];
  // An entry without a sequence of its own is known all the same and is sent as ESC and the two
  // characters.
  if (entry.length == 0) {
    *out = escaped;
  } else {
    // The stored length is used and not a terminator, so a sequence may contain zero bytes.
    out->assign(reinterpret_cast<const char*>(entry.sequence), entry.length);
  }
  return true;
}

}  // namespace

ValueCell* fn_mne(ValueCell* top) {
  ValueCell* text_cell = top + 1;
  uint8_t* const base = consumed_strings_base(top, 2);
  int32_t previous = 0;
  bool selected = false;
  DeviceRecord* device = g_task_terminal;
  // Channel 0 means the task's terminal and needs no selection; another channel is made current
  // for the lookup and is given back below.
  if (top->int_value() != 0) {
    if (!select_function_channel(*top, &previous)) return leave_string(text_cell, base, 0);
    selected = true;
    device = g_cur_device;
  }
  // An error found while another channel is current is raised only after
  // the statement's own channel is current again.
  int32_t error = 0;
  std::string sequence;
  if (text_cell->kind() != kCellString) {
    error = kErrRange;
  } else {
    const uint32_t length = text_cell->str_length();
    const uint8_t* text = cell_string(*text_cell);
    // Printers may use names of 2 to 31 bytes, terminals only of 2. The device can be null here,
    // so this test must come before its class is read.
    if (length < 2 || length > 31 || device == nullptr) {
      error = kErrMnemonic;
    } else if (device->device_class == kClassPrinter) {
      const PrinterMnemonic* m = printer_find_mnemonic(device, text, length);
      if (m == nullptr) error = kErrMnemonic;
      else sequence = m->sequence;
    } else if (device->device_class != kClassTerminal || length != 2 ||
               !terminal_mnemonic(device, text, &sequence)) {
      error = kErrMnemonic;
    }
  }
  // By now the sequence is a copy in a local string, so it no longer depends on the channel that
  // was selected.
  if (selected) restore_function_channel(previous);
  if (error != 0) {
    raise_error(error);
    return leave_string(text_cell, base, 0);
  }
  return leave_text(text_cell, base, sequence);
}

// ---- WIN( --------------------------------------------------------------------

namespace {

// The sub-function's arguments (deepest first, n of them) after the header.
void encode_window_arguments(uint8_t selector, const ValueCell* first, int32_t n, std::vector<uint8_t>& out) {
  // The low seven bits choose the sub-function, and the flag tested next says whether an optional
  // argument was given.
  const uint8_t sub = selector & 0x7F;
  const bool optional = (selector & kWindowQualifierFlag) != 0;
  switch (sub) {
    case 1:
      // With n = 0, first points at the count cell and not at an argument, so each case tests n
      // before it reads.
      if (optional && n >= 1) out.push_back(static_cast<uint8_t>(first->int_value()));
      return;
    case 3:
      if (optional && n >= 1) window_encode_name(*first, out);
      return;
    case 7: case 10: case 13: case 15:
      // The exception is caught in fn_win, which restores the channel before it raises the number.
      if (n < 1) throw WindowEncodeError{kErrWindowNumber};
      window_encode_numbers(first, 1, -3, 1000, out);
      return;
    case 8: case 11: case 14: case 16:
      // Later arguments lie at lower addresses, so the third is first - 2. It is encoded on its
      // own because its two bounds differ from those of the first pair.
      if (n < 3) throw WindowEncodeError{kErrWindowNumber};
      window_encode_numbers(first, 2, -3, 1000, out);
      window_encode_numbers(first - 2, 1, -4, 50000, out);
      return;
    default:
      return;
  }
}

}  // namespace

ValueCell* fn_win(ValueCell* top) {
  const int32_t count = top->int_value();
  // The deepest cell is the selector and also takes the result; count includes it, so count - 1
  // arguments follow.
  ValueCell* first = top + count;
  uint8_t* const base = consumed_strings_base(top + 1, count);
  auto fail = [&](int32_t error) {
    raise_error(error);
    return leave_string(first, base, 0);
  };
  // Channel 0 is made current here; a channel already current means the
  // function sits inside an I/O statement.
  const int32_t previous = select_channel(kConsoleChannel);
  // When the selection fails, the returned value is the error number and not a channel. Nothing
  // needs restoring then.
  if (g_call_failed) return fail(previous);
  const bool none_before = (static_cast<uint32_t>(previous) & kNoChannelFlag) != 0;
  // From here on, errors leave through finish, which puts the earlier channel state back before
  // raising.
  auto finish = [&](int32_t error) {
    select_channel(static_cast<uint32_t>(previous));
    return fail(error);
  };
  if (!none_before) return finish(kErrSyntax);
  if (!window_driver_selected(g_cur_device)) return finish(kErrNoWindowTerminal);
  const uint8_t selector = static_cast<uint8_t>(first->int_value());
  // Space for the header is reserved first and arguments are appended behind it. The header is
  // completed last, when the whole request is there.
  std::vector<uint8_t> request(kWindowHeaderBytes);
  try {
    encode_window_arguments(selector, first - 1, count - 1, request);
    window_finish_header(request, kWindowGroupQuery, selector);
  } catch (const WindowEncodeError& e) {
    return finish(e.number);
  }
  if (const int32_t e = window_send_on_current(request); e != 0) return finish(e);
  // Bytes 6 and 7 hold the answer's length, high byte first, and 9 of it are not text. The bytes
  // 0x00 0x0D mean 13, so 4 bytes of text; a length below 9 gives none.
  const uint32_t answer_length = (static_cast<uint32_t>(g_io_buffer[6]) << 8) | g_io_buffer[7];
  const uint32_t n = answer_length >= 9 ? answer_length - 9 : 0;
  // The answer is copied out of the shared I/O buffer before the channel changes again. A length
  // that would run past the buffer gives an empty string.
  std::string answer(reinterpret_cast<const char*>(g_io_buffer + kWindowHeaderBytes),
                     n <= g_io_buffer_size - kWindowHeaderBytes ? n : 0);
  select_channel(static_cast<uint32_t>(previous));
  return leave_text(first, base, answer);
}
