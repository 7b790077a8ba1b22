#include "terminals/host_console.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "channels/channel_layer.h"
#include "channels/io_status.h"
#include "channels/os_file.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/big_endian.h"
#include "engine/main_loop.h"
#include "engine/top_level.h"
#include "frontend/front_end_flags.h"
#include "frontend/gui_settings.h"
#include "frontend/release_signals.h"
#include "frontend/termwin.h"
#include "frontend/termwin_host.h"
#include "platform/dde_console_input.h"
#include "platform/host_screen.h"
#include "platform/host_text.h"
#include "platform/ini_file.h"
#include "platform/host_tty.h"
#include "startup/host_time.h"
#include "startup/device_table.h"
#include "startup/install_paths.h"
#include "terminals/printer_driver.h"
#include "terminals/term_driver.h"
#include "terminals/terminal_model.h"
#include "terminals/terminal_transport.h"
#include "terminals/wterm_driver.h"

namespace {

constexpr uint8_t kEscape = 0x1B;

// How channel 0 reaches its terminal. On a host terminal the console is the
// terminal window drawn there, driven by the character-terminal driver; a
// task terminal on a serial port is driven the same way over the port;
// the remote console's terminal is driven the same way over the connector
// socket; otherwise lines are read and written plainly.
enum class Route { Undecided, Plain, Window, Serial, Connector };
Route s_route = Route::Undecided;
bool s_emulator_wanted = false;
// KB_SCREEN_DUMP names a file that receives the emulated screen as text at
// the end of the task; output then also runs through an emulator off screen.
std::string s_dump_path;
bool s_dumping = false;
DeviceRecord s_console_record{};
bool s_driving = false;
// The terminal is lent to an operating-system command: nothing draws on
// it and nothing reads it until it comes back.
bool s_lent = false;

// Marks the console path's own calls of the terminal driver.
struct DrivingScope {
  DrivingScope() { s_driving = true; }
  ~DrivingScope() { s_driving = false; }
};

int s_in = 0;
int s_out = 1;
bool s_interactive = false;
bool s_started = false;
bool s_output_lost = false;
bool s_termios_saved = false;
termios s_saved_termios{};
termios s_raw_termios{};

volatile sig_atomic_t s_escape_signal = 0;

// Stands for the terminal's device record until the device table exists;
// only its address is used.
alignas(16) unsigned char s_device_stand_in[64];

// Headless input is read in blocks; a line is cut at the newline.
unsigned char s_in_block[4096];
size_t s_in_pos = 0;
size_t s_in_len = 0;
bool s_in_eof = false;
// A byte read while completing a character it turned out not to belong to:
// the next one given.
int s_held_byte = -1;
bool s_held_typed = false;
// The last line ended on a typed carriage return: a typed line feed right
// behind it belongs to the same Enter.
bool s_typed_return_pending = false;

// ---- terminal state -------------------------------------------------------

void restore_terminal() {
  if (s_termios_saved) tcsetattr(s_in, TCSADRAIN, &s_saved_termios);
}

void apply_raw_terminal() {
  if (s_termios_saved) tcsetattr(s_in, TCSADRAIN, &s_raw_termios);
}

void on_escape_signal(int) { s_escape_signal = 1; }

// A signal that ends the process: the terminal is put back first, then the
// signal takes its ordinary course.
void on_fatal_signal(int sig) {
  restore_terminal();
  signal(sig, SIG_DFL);
  raise(sig);
}

// Ctrl-Z: hand the terminal back while stopped, take it again on resume.
void on_stop_signal(int sig) {
  const int saved_errno = errno;
  restore_terminal();
  signal(sig, SIG_DFL);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, sig);
  sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  raise(sig);
  // Resumed here after SIGCONT.
  struct sigaction sa{};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
  apply_raw_terminal();
  errno = saved_errno;
}

void install_signal(int sig, void (*handler)(int)) {
  struct sigaction sa{};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: a blocked read must see the escape
  struct sigaction previous{};
  sigaction(sig, &sa, &previous);
  // A signal the process was started to ignore stays ignored.
  if (previous.sa_handler == SIG_IGN && handler == on_fatal_signal) sigaction(sig, &previous, nullptr);
  // So does one the process handles itself (SIGTERM and SIGHUP end the
  // task in order).
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && handler == on_fatal_signal)
    sigaction(sig, &previous, nullptr);
}

void take_terminal() {
  if (tcgetattr(s_in, &s_saved_termios) != 0) return;
  s_termios_saved = true;
  s_raw_termios = s_saved_termios;
  s_raw_termios.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | IEXTEN);
  s_raw_termios.c_lflag |= ISIG;
  s_raw_termios.c_cc[VMIN] = 1;
  s_raw_termios.c_cc[VTIME] = 0;
  install_signal(SIGINT, on_escape_signal);
  for (int sig : {SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGXCPU, SIGXFSZ, SIGUSR1,
                  SIGUSR2, SIGALRM, SIGPIPE})
    install_signal(sig, on_fatal_signal);
  install_signal(SIGTSTP, on_stop_signal);
  apply_raw_terminal();
}

// ---- output ---------------------------------------------------------------

// Writes everything or gives the terminal up: a console nobody reads ends
// the task, as a lost connection does.
void write_all(const char* p, size_t n) {
  while (n > 0 && !s_output_lost) {
    const ssize_t w = write(s_out, p, n);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd pfd{s_out, POLLOUT, 0};
      poll(&pfd, 1, -1);
    } else {
      s_output_lost = true;
      finish_task(0);
    }
  }
}

// ANSI forms of the mnemonics a terminal user sees; the others change no
// visible state here.
struct AnsiMnemonic {
  char code[3];
  const char* ansi;
};
constexpr AnsiMnemonic kAnsiMnemonics[] = {
    {"LF", "\r\n"},          {"CR", "\r\n"},        {"CS", "\033[H\033[2J"}, {"FF", "\033[H\033[2J"},
    {"CL", "\033[K"},        {"CE", "\033[J"},      {"CH", "\033[H"},        {"CN", "\033[?25h"},
    {"CO", "\033[?25l"},     {"BR", "\033[7m"},     {"ER", "\033[27m"},      {"BU", "\033[4m"},
    {"EU", "\033[24m"},      {"BB", "\033[5m"},     {"BD", "\033[2m"},       {"BF", "\033[7m"},
    {"BV", "\033[7;5m"},     {"EB", "\033[0m"},     {"SB", "\033[2m"},       {"SF", "\033[22m"},
    {"RB", "\a"},            {"BS", "\b"},          {"VT", "\033[A"},        {"LD", "\033[M"},
    {"LI", "\033[L"},        {"IC", "\033[@"},      {"DC", "\033[P"},        {"ES", "\033"},
};

// The mnemonic decoder keeps its state across writes: a record may end in
// the middle of a mnemonic when long text is written in pieces.
enum class Decode { Text, AfterEscape, SecondLetter, Cursor, LongName, ModelText };
Decode s_decode = Decode::Text;
uint8_t s_first_letter = 0;
uint8_t s_cursor_kind = 0;  // 1 column only, 2 column and row
uint8_t s_cursor_args[6];
int s_cursor_argn = 0;
int s_long_name_left = 0;
// A new model's hexadecimal text between "SL" and "EL" (SET TERM), which the
// headless console takes as a terminal would instead of showing it.
std::string s_model_text;
constexpr size_t kModelTextMax = 1 << 16;

DeviceRecord* console_terminal();

void take_model_text() {
  if (load_model_text(console_terminal(), std::vector<uint8_t>(s_model_text.begin(), s_model_text.end())) < 0) {
    g_error_number = kErrVariableUsage;
    g_io_status |= kStatusFailed | kStatusErrorNumber;
  }
  s_model_text.clear();
}

// Whether the console knows a two-letter mnemonic: built in, or defined by
// its terminal definition.
bool known_two_letter(uint8_t a, uint8_t b) {
  const MnemonicCode code = mnemonic_code(static_cast<char>(a), static_cast<char>(b));
  if (builtin_mnemonic_action(code) != 0) return true;
  const TerminalState& s = terminal_state(console_terminal());
  return s.has_definition && find_terminal_mnemonic(s.definition, code) >= 0;
}

// An undefined mnemonic ends the write there with 29, unless EM asked for
// undefined ones to be passed over.
bool undefined_mnemonic() {
  s_decode = Decode::Text;
  if (g_ignore_undefined) return false;
  g_io_status |= kStatusFailed | kStatusMnemonic;
  return true;
}

void emit_two_letter(std::string& out, uint8_t a, uint8_t b) {
  if (a == 'B' && b == 'M') g_ignore_undefined = 0;
  if (a == 'E' && b == 'M') g_ignore_undefined = 1;
  if (!s_interactive) {
    if (a == 'L' && b == 'F') out.push_back('\n');
    return;
  }
  for (const AnsiMnemonic& m : kAnsiMnemonics)
    if (static_cast<uint8_t>(m.code[0]) == a && static_cast<uint8_t>(m.code[1]) == b) {
      out.append(m.ansi);
      return;
    }
}

// Bytes one coordinate takes at i: one byte, or 0xFF and two more. 0 while
// incomplete.
int coordinate_length(int i) {
  if (i >= s_cursor_argn) return 0;
  if (s_cursor_args[i] != 0xFF) return 1;
  return i + 2 < s_cursor_argn ? 3 : 0;
}

int coordinate_value(int i) {
  if (s_cursor_args[i] != 0xFF) return s_cursor_args[i];
  return (s_cursor_args[i + 1] << 8) | s_cursor_args[i + 2];
}

// True once the cursor mnemonic's arguments are complete.
bool cursor_complete(std::string& out) {
  const int first = coordinate_length(0);
  if (first == 0) return false;
  int second = 0;
  if (s_cursor_kind == 2) {
    second = coordinate_length(first);
    if (second == 0) return false;
  }
  // 0xFF 0x80 side: writing on a window border, which a plain terminal
  // does not have.
  const bool border = s_cursor_args[0] == 0xFF && s_cursor_args[1] == 0x80;
  if (s_interactive && !border) {
    char seq[32];
    const int column = coordinate_value(0) + 1;
    if (s_cursor_kind == 2)
      std::snprintf(seq, sizeof seq, "\033[%d;%dH", coordinate_value(first) + 1, column);
    else
      std::snprintf(seq, sizeof seq, "\033[%dG", column);
    out.append(seq);
  }
  return true;
}

// Where the run of plain characters (below 0x80, not ESC) from p[i] ends;
// eight bytes are looked at in one step.
size_t plain_run_end(const uint8_t* p, size_t i, size_t n) {
  constexpr uint64_t kHigh = 0x8080808080808080ULL, kOnes = 0x0101010101010101ULL;
  while (i + 8 <= n) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    const uint64_t escapes = w ^ (kOnes * kEscape);  // an ESC byte becomes 0
    if ((w & kHigh) != 0 || ((escapes - kOnes) & ~escapes & kHigh) != 0) break;
    i += 8;
  }
  while (i < n && p[i] < 0x80 && p[i] != kEscape) ++i;
  return i;
}

void decode_output(const uint8_t* p, size_t n, std::string& out) {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = p[i];
    switch (s_decode) {
      case Decode::Text: {
        if (b == kEscape) {
          s_decode = Decode::AfterEscape;
          break;
        }
        // A run of plain characters is the same bytes in UTF-8.
        const size_t end = plain_run_end(p, i, n);
        if (end > i) {
          out.append(reinterpret_cast<const char*>(p + i), end - i);
          i = end - 1;
        } else {
          append_system_char_as_utf8(out, b);
        }
        break;
      }
      case Decode::AfterEscape:
        if (b == 1 || b == 2) {
          s_cursor_kind = b;
          s_cursor_argn = 0;
          s_decode = Decode::Cursor;
        } else if (b >= 3 && b <= 8) {
          s_long_name_left = b;
          s_decode = Decode::LongName;
        } else if (b >= 27) {
          s_first_letter = b;
          s_decode = Decode::SecondLetter;
        } else if (b >= 9) {
          if (undefined_mnemonic()) return;
        } else {
          s_decode = Decode::Text;
        }
        break;
      case Decode::SecondLetter:
        if (!s_interactive && s_first_letter == 'S' && b == 'L') {
          s_model_text.clear();
          s_decode = Decode::ModelText;
          break;
        }
        if (!known_two_letter(s_first_letter, b)) {
          if (undefined_mnemonic()) return;
          break;
        }
        emit_two_letter(out, s_first_letter, b);
        s_decode = Decode::Text;
        break;
      case Decode::ModelText:
        s_model_text.push_back(static_cast<char>(b));
        if (s_model_text.size() >= 3 && s_model_text.compare(s_model_text.size() - 3, 3, "\033EL") == 0) {
          s_model_text.resize(s_model_text.size() - 3);
          take_model_text();
          s_decode = Decode::Text;
        } else if (s_model_text.size() > kModelTextMax) {
          s_model_text.clear();  // no model is this long: the text is dropped
          s_decode = Decode::Text;
        }
        break;
      case Decode::Cursor:
        s_cursor_args[s_cursor_argn++] = b;
        if (cursor_complete(out)) s_decode = Decode::Text;
        break;
      case Decode::LongName:
        if (--s_long_name_left == 0) s_decode = Decode::Text;
        break;
    }
  }
}

void write_record() {
  const uint32_t key = g_cur_channel.key_length;
  if (g_io_buffer == nullptr || static_cast<uint64_t>(key) + 2 > g_io_buffer_size) {
    g_io_status |= kStatusFailed | kStatusRecordTooLarge;
    return;
  }
  const uint16_t n = load_le16(g_io_buffer + key);
  if (static_cast<uint64_t>(key) + 2 + n > g_io_buffer_size) {
    g_io_status |= kStatusFailed | kStatusRecordTooLarge;
    return;
  }
  // Kept from record to record: a PRINT makes no allocation.
  static std::string out;
  out.clear();
  decode_output(g_io_buffer + key + 2, n, out);
  // A model load lives inside one write: an "SL" the write did not end
  // with "EL" must not swallow the output that follows. Its text stays
  // unshown, but the line end the write ends with comes out, so that the
  // next output starts a line of its own as at a terminal.
  if (s_decode == Decode::ModelText) {
    if (s_model_text.size() >= 3 && s_model_text.compare(s_model_text.size() - 3, 3, "\033LF") == 0)
      out.push_back('\n');
    s_model_text.clear();
    s_decode = Decode::Text;
  }
  write_all(out.data(), out.size());
}

// ---- input ----------------------------------------------------------------

// Room for a record in the buffer behind the channel's key area.
size_t record_room() {
  const uint64_t key = g_cur_channel.key_length;
  if (g_io_buffer == nullptr || key + 3 > g_io_buffer_size) return 0;
  const uint64_t room = g_io_buffer_size - key - 3;
  return room > 65535 ? 65535 : static_cast<size_t>(room);
}

void store_record(const std::string& bytes) {
  uint8_t* rec = g_io_buffer + g_cur_channel.key_length;
  put_le16(rec, static_cast<uint16_t>(bytes.size()));
  for (size_t i = 0; i < bytes.size(); ++i) rec[2 + i] = static_cast<uint8_t>(bytes[i]);
}

// Where the bytes of a line come from. Text typed in by another task and
// standard input are two keyboards: a line begun from one is finished from
// the same one, and the other's bytes wait for the next line.
enum class PipedSource { Either, Typed, Stdin };
// Where the window terminal's line editor is to get its next bytes.
PipedSource s_line_source = PipedSource::Either;
// The bytes of typed text the line editor holds of a line not ended yet,
// as they were typed: given back to the queue when stdin's line goes first.
std::string s_typed_line;

bool held_byte_fits(PipedSource from) {
  return s_held_byte >= 0 && (from == PipedSource::Either || s_held_typed == (from == PipedSource::Typed));
}

// Fills the standard-input block when it is empty and input is there:
// true with bytes in it, false at its end. Waits for typed text too unless
// `only_stdin`; then false also when typed text woke the wait.
bool fill_piped_block(bool only_stdin) {
  while (s_in_pos == s_in_len) {
    if (s_in_eof) return false;
    if (only_stdin) {
      // This wait leaves the wake pipe to the typed text: an end asked for
      // before it began is looked at here.
      take_release_signal();
      pollfd p{s_in, POLLIN, 0};
      if (poll(&p, 1, -1) <= 0) {
        take_release_signal();
        continue;
      }
    } else if (!console_input_wait(s_in, -1)) {
      // Typed text woke the wait, or a signal did.
      take_release_signal();
      return false;
    }
    const ssize_t r = read(s_in, s_in_block, sizeof s_in_block);
    if (r > 0) {
      s_in_pos = 0;
      s_in_len = static_cast<size_t>(r);
    } else if (r < 0 && (errno == EINTR || errno == EAGAIN)) {
      take_release_signal();
    } else {
      s_in_eof = true;
      return false;
    }
  }
  return true;
}

// next_piped_byte's answer when a line of typed text was cut short and
// stdin has bytes or has ended: the typed rest is not waited for.
constexpr int kTypedRanDry = 2;

// Next input byte of the headless console from `from`: 1 with the byte, 0
// at the end. Typed text comes ahead of what stdin holds when either may
// give the byte; `typed` tells the caller where it came from. A line of
// typed text cut short waits for the rest of it while stdin is silent;
// kTypedRanDry once stdin has something or has ended.
int next_piped_byte(uint8_t& b, bool& typed, PipedSource from) {
  if (held_byte_fits(from)) {
    b = static_cast<uint8_t>(s_held_byte);
    typed = s_held_typed;
    s_held_byte = -1;
    return 1;
  }
  for (;;) {
    if (from != PipedSource::Stdin && console_typed_byte(b)) {
      typed = true;
      return 1;
    }
    typed = false;
    if (from == PipedSource::Typed) {
      // Stdin's lines (and its end) do not wait for a RETURN that may
      // never be typed.
      if (s_in_pos < s_in_len || s_in_eof) return kTypedRanDry;
      fill_piped_block(false);
      continue;
    }
    if (from == PipedSource::Either && s_in_pos == s_in_len && !fill_piped_block(false)) {
      if (s_in_eof) return console_typed_byte(b) ? (typed = true, 1) : 0;
      continue;
    }
    // Typed text that came in the same wake-up still goes first.
    if (from == PipedSource::Either && console_typed_byte(b)) {
      typed = true;
      return 1;
    }
    if (from == PipedSource::Stdin && !fill_piped_block(true)) return 0;
    b = s_in_block[s_in_pos++];
    return 1;
  }
}

PipedSource source_of(bool typed) { return typed ? PipedSource::Typed : PipedSource::Stdin; }

void read_piped_line() {
  const size_t room = record_room();
  if (room == 0) {
    g_io_status |= kStatusFailed | kStatusRecordTooLarge;
    return;
  }
  std::string line;
  uint8_t b = 0;
  bool any = false;
  bool typed = false;
  PipedSource from = PipedSource::Either;
  for (int got; (got = next_piped_byte(b, typed, from)) != 0;) {
    if (got == kTypedRanDry) {
      // The typed text waits for its RETURN as typed keys do; this line
      // is stdin's.
      console_retype_front(line);
      line.clear();
      any = false;
      from = PipedSource::Stdin;
      continue;
    }
    // Typed text ends its lines with the Enter key (a carriage return,
    // perhaps with a line feed behind it).
    const bool return_before = s_typed_return_pending;
    s_typed_return_pending = false;
    if (typed && return_before && b == '\n') continue;
    any = true;
    from = source_of(typed);
    if (b == '\n') break;
    if (typed && b == '\r') {
      s_typed_return_pending = true;
      break;
    }
    // A line longer than the record keeps its first part; the rest is
    // dropped rather than run as a line of its own. A character takes up
    // to four bytes of UTF-8.
    if (line.size() < 4 * room + 4) line.push_back(static_cast<char>(b));
  }
  if (!any) {
    g_io_status |= kStatusFailed | kStatusEndOfFile;
    return;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  line = utf8_to_system_text(line);
  if (line.size() > room) line.resize(room);
  store_record(line);
}

// One byte from the terminal: 1 with the byte, 0 at hang-up, -1 when an
// escape interrupted the wait, -2 on a read failure.
int read_terminal_byte(uint8_t& b) {
  for (;;) {
    if (s_escape_signal) return -1;
    const int r = console_input_read(s_in, &b, 1, -1);
    if (r == 1) return 1;
    if (r == -1) return 0;
    if (r == -2) {
      g_os_error = errno;
      return -2;
    }
    take_release_signal();
  }
}

void echo(const char* text) { write_all(text, std::char_traits<char>::length(text)); }

void read_typed_line() {
  const size_t room = record_room();
  if (room == 0) {
    g_io_status |= kStatusFailed | kStatusRecordTooLarge;
    return;
  }
  const uint8_t eof_char = s_termios_saved ? s_saved_termios.c_cc[VEOF] : 4;
  std::string line;
  bool in_sequence = false;  // an escape sequence of a cursor or function key
  bool sequence_started = false;
  for (;;) {
    uint8_t b = 0;
    const int got = read_terminal_byte(b);
    if (got == -1) {
      g_io_status |= kStatusFailed | kStatusHeld;
      return;
    }
    if (got == 0) {
      g_io_status |= kStatusFailed | kStatusEndOfFile;
      return;
    }
    if (got < 0) {
      g_io_status |= kStatusFailed | kStatusOsError;
      return;
    }
    if (in_sequence) {
      // ESC [ ... final, or ESC O final: pass over all of it. A lone ESC
      // before an ordinary key leaves the key alone.
      if (!sequence_started) {
        if (b == '[' || b == 'O') {
          sequence_started = true;
          continue;
        }
        in_sequence = false;
      } else {
        if (b >= 0x40 && b <= 0x7E) in_sequence = false;
        continue;
      }
    }
    if (b == '\r' || b == '\n') {
      echo("\r\n");
      break;
    }
    if (b == 0x7F || b == 0x08) {
      if (!line.empty()) {
        line.pop_back();
        echo("\b \b");
      }
      continue;
    }
    if (b == 0x15) {  // Ctrl-U: the whole line
      for (; !line.empty(); line.pop_back()) echo("\b \b");
      continue;
    }
    if (b == eof_char && eof_char != 0) {
      if (line.empty()) {
        g_io_status |= kStatusFailed | kStatusEndOfFile;
        return;
      }
      continue;
    }
    if (b == kEscape) {
      in_sequence = true;
      sequence_started = false;
      continue;
    }
    if (b < 0x20) continue;
    std::string typed(1, static_cast<char>(b));
    for (size_t n = utf8_sequence_length(b); typed.size() < n;) {
      uint8_t more = 0;
      if (read_terminal_byte(more) != 1) break;
      typed.push_back(static_cast<char>(more));
    }
    const std::string ch = utf8_to_system_text(typed);
    for (const char c : ch) {
      if (line.size() >= room) break;
      line.push_back(c);
      std::string shown;
      append_system_char_as_utf8(shown, static_cast<uint8_t>(c));
      echo(shown.c_str());
    }
  }
  store_record(line);
}

void read_one_key() {
  if (record_room() == 0) {
    g_io_status |= kStatusFailed | kStatusRecordTooLarge;
    return;
  }
  uint8_t b = 0;
  bool from_typed = false;
  int got;
  if (s_interactive) {
    got = read_terminal_byte(b);
  } else {
    got = next_piped_byte(b, from_typed, PipedSource::Either);
  }
  if (got == 1) {
    // One key is one character, however many bytes of UTF-8 it came in.
    std::string typed(1, static_cast<char>(b));
    for (size_t n = utf8_sequence_length(b); typed.size() < n;) {
      uint8_t more = 0;
      bool more_typed = false;
      if ((s_interactive ? read_terminal_byte(more) : next_piped_byte(more, more_typed, source_of(from_typed))) != 1)
        break;
      typed.push_back(static_cast<char>(more));
    }
    store_record(utf8_to_system_text(typed).substr(0, 1));
  } else if (got == -1) {
    g_io_status |= kStatusFailed | kStatusHeld;
  } else if (got == 0) {
    g_io_status |= kStatusFailed | kStatusEndOfFile;
  } else {
    g_io_status |= kStatusFailed | kStatusOsError;
  }
}

DeviceRecord* console_terminal() { return g_task_terminal != nullptr ? g_task_terminal : &s_console_record; }


void open_offscreen_window() {
  terminal_session_stage(1);
  static const uint8_t on[] = {0x1B, '7', 3};
  if (g_terminal_window != 0) termwin_write(g_terminal_window, on, 3);
}

// The [MOUSE] settings of the product settings file; true when they ask
// for the mouse, so that the host terminal reports it.
bool read_mouse_settings() {
  const bool exists = ini_section_exists(g_product_ini_path, "MOUSE");
  termwin_read_mouse_settings(exists, [](const char* key) -> const char* {
    static std::string value;
    constexpr const char* kMissing = "\x01";
    value = ini_read_string(g_product_ini_path, "MOUSE", key, kMissing);
    return value == kMissing ? nullptr : value.c_str();
  });
  return exists && (g_mouse_click || g_mouse_rightclick || g_mouse_dblclick);
}

// The terminal's rows as its model gives them; the screen on the host may
// show fewer.
uint16_t s_model_rows = 24;
// The window's rows: the terminal's (window_vsize) and the bottom row.
uint16_t max_window_rows() { return static_cast<uint16_t>(g_window_vsize + 1); }

// The terminal has the window's rows above its bottom row, up to its
// model's.
void fit_terminal_rows(uint16_t window_rows) {
  DeviceRecord* const console = console_terminal();
  TerminalState& s = terminal_state(console);
  const uint16_t above_bottom = static_cast<uint16_t>(window_rows - 1);
  const uint16_t rows = above_bottom < s_model_rows ? above_bottom : s_model_rows;
  const bool grew = rows > s.rows;
  s.rows = rows;
  s.cells = static_cast<uint32_t>(rows) * s.columns;
  if (!s.screen_image.empty()) s.screen_image.assign(s.cells, '0');
  s.image_marked = false;
  if (const TermWindow* tw = termwin_from_hwnd(g_terminal_window))
    s.cursor = static_cast<uint32_t>(tw->cursor_row < rows ? tw->cursor_row : rows - 1) * s.columns +
               (tw->cursor_col < s.columns ? tw->cursor_col : 0);
  if (s.cursor >= s.cells) s.cursor = 0;
  // The rows the smaller window could not show are drawn again from the
  // windows they belong to.
  if (grew && is_window_terminal(console)) window_host_resized(console);
}

// The window opens at the host terminal's rows, within the model's.
uint16_t window_rows_at_start(int fd) {
  int rows = 0, columns = 0;
  if (!host_tty_size(fd, &rows, &columns)) return max_window_rows();
  return termwin_host_rows(rows, max_window_rows());
}

// Waits (WAIT, lock retries, the trace delay) keep the drawn screen
// current: what was written before the wait shows at once and stays
// current on every round of it, and keys typed meanwhile are taken.
void pump_during_wait() {
  if (s_route != Route::Window || s_lent || !g_termwin_host.open) return;
  termwin_host_flush();
  host_pump_messages();
}

void keep_console_definition(DeviceRecord* d) {
  TerminalState& state = terminal_state(d);
  state.keeps_definition = true;
  build_terminal_definition(d, device_model(state));
}

// The emulator draws the console's bytes. A window terminal runs on the
// terminal window's transport (1); a plain console stays on transport 0,
// where text windows are not selected, and keeps its definition for MNE(
// and SET TERM.
void use_emulator_transport(DeviceRecord* d) {
  if (is_window_terminal(d)) {
    terminal_state(d).transport = kTransportWindow;
    return;
  }
  terminal_state(d).transport = kTransportCharacter;
  keep_console_definition(d);
}

void choose_route() {
  DeviceRecord* d = console_terminal();
  if (g_remote_console) {
    s_route = Route::Connector;
    terminal_state(d).transport = kTransportConnector;
    return;
  }
  if (g_task_terminal != nullptr && g_task_terminal->port_number > 0) {
    s_route = Route::Serial;
    terminal_state(d).transport = kTransportCharacter;
    return;
  }
  if (s_emulator_wanted &&
      termwin_host_open(s_in, s_out, terminal_window_proc, g_window_hsize, window_rows_at_start(s_out),
                        read_mouse_settings())) {
    g_terminal_window = g_termwin_host.window;
    link_terminal_window();
    s_model_rows = terminal_state(d).rows;
    g_termwin_host.max_rows = max_window_rows();
    g_termwin_host.rows_changed = fit_terminal_rows;
    if (const TermWindow* tw = termwin_from_hwnd(g_terminal_window)) fit_terminal_rows(tw->rows);
    use_emulator_transport(d);
    s_route = Route::Window;
    g_wait_pump_hook = pump_during_wait;
    // The screen the user sees is the one dumped at the end.
    s_dumping = !s_dump_path.empty();
    return;
  }
  s_route = Route::Plain;
  if (!s_interactive) keep_console_definition(d);
  if (!s_dump_path.empty()) {
    open_offscreen_window();
    link_terminal_window();
    use_emulator_transport(d);
    s_dumping = g_terminal_window != 0;
  }
}

// The request on the console's device through the character-terminal
// driver. An escape that ended a read fails it, so that the console takes
// the escape instead of an empty line.
void run_console_driver() {
  DrivingScope driving;
  if (is_window_terminal(console_terminal())) wterm_driver();
  else term_driver();
}

void drive_terminal() {
  DeviceRecord* saved = g_cur_channel.device;
  g_cur_channel.device = console_terminal();
  run_console_driver();
  g_cur_channel.device = saved;
  if ((g_io_op == kOpRead || g_io_op == kOpReadRecord || g_io_op == kOpReadKey) && g_escape_pending &&
      !(g_io_status & kStatusFailed) && g_io_buffer != nullptr &&
      load_le16(g_io_buffer + g_cur_channel.key_length) == 0)
    g_io_status |= kStatusFailed | kStatusHeld;
}

// The headless console's output, also run through the driver into the
// off-screen window for the screen dump.
void mirror_to_dump() {
  const uint32_t op = g_io_op;
  DeviceRecord* saved = g_cur_channel.device;
  g_cur_channel.device = console_terminal();
  run_console_driver();
  g_cur_channel.device = saved;
  g_io_op = op;
  g_io_status = 0;
}

// A window terminal without a terminal: its driver and windows run all the
// same (their bytes reach the off-screen screen when it is dumped), its
// status counts, standard output keeps the plain text and its lines come
// from standard input.
void headless_window_terminal() {
  DeviceRecord* saved = g_cur_channel.device;
  switch (g_io_op) {
    case kOpWrite: {
      g_cur_channel.device = console_terminal();
      run_console_driver();
      g_cur_channel.device = saved;
      const uint32_t status = g_io_status;
      g_io_status = 0;
      g_io_op = kOpWrite;
      write_record();
      // The driver took a mnemonic cut short at the end as undefined: the
      // plain text does not let it take the bytes of the next write.
      if (s_decode != Decode::ModelText) s_decode = Decode::Text;
      g_io_status |= status;
      break;
    }
    case kOpReadKey:
      read_one_key();
      break;
    default:
      g_cur_channel.device = console_terminal();
      run_console_driver();
      g_cur_channel.device = saved;
      break;
  }
}

}  // namespace

void host_console_start_mode(int in_fd, int out_fd, bool interactive) {
  host_console_stop();
  s_in = in_fd;
  s_out = out_fd;
  s_interactive = interactive;
  s_output_lost = false;
  s_in_pos = s_in_len = 0;
  s_in_eof = false;
  s_held_byte = -1;
  s_line_source = PipedSource::Either;
  s_typed_line.clear();
  s_decode = Decode::Text;
  s_escape_signal = 0;
  s_route = Route::Undecided;
  install_message_box_shower();
  s_emulator_wanted = interactive && isatty(in_fd) == 1 && isatty(out_fd) == 1;
  const char* dump = std::getenv("KB_SCREEN_DUMP");
  s_dump_path = dump != nullptr ? dump : "";
  if (interactive && isatty(in_fd) && !s_emulator_wanted) take_terminal();
  if (!s_started) std::atexit(host_console_stop);
  s_started = true;
}

void host_console_start(int in_fd, int out_fd) { host_console_start_mode(in_fd, out_fd, isatty(in_fd) == 1); }

static void write_screen_dump() {
  if (!s_dumping || s_dump_path.empty() || g_terminal_window == 0) return;
  TermWindow* tw = termwin_from_hwnd(g_terminal_window);
  if (tw == nullptr) return;
  // Each cell as the host screen shows it, in UTF-8: line graphics as box
  // characters, the system's other bytes as their code page has them.
  std::string text;
  for (int r = 0; r < tw->rows; ++r) {
    const TermWindowCell* cells = tw->cells.data() + static_cast<size_t>(r) * tw->columns;
    for (int c = 0; c < tw->columns; ++c) {
      const uint8_t font = (cells[c].attribute & kAttrGraphics) ? kFontGraphics : kFontNormal;
      text += host_screen_utf8(TermWindowPixel{cells[c].character, font, 0, 0});
    }
    text += '\n';
  }
  if (FILE* f = std::fopen(s_dump_path.c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

void host_console_stop() {
  write_screen_dump();
  s_dumping = false;
  if (g_wait_pump_hook == pump_during_wait) g_wait_pump_hook = nullptr;
  if (s_route == Route::Window && g_termwin_host.open) {
    termwin_host_close();
    g_terminal_window = 0;
    s_route = Route::Undecided;
  }
  if (s_termios_saved) {
    // Attributes off and the cursor shown, whatever the program left.
    if (!s_output_lost && write(s_out, "\033[0m\033[?25h", 10) < 0) s_output_lost = true;
    restore_terminal();
    s_termios_saved = false;
  }
}

bool host_console_interactive() { return s_interactive; }

bool host_console_prompts() {
  return s_interactive || g_remote_console || (g_task_terminal != nullptr && g_task_terminal->port_number > 0);
}

bool host_console_driving() { return s_driving; }

bool host_console_plain() { return s_route == Route::Plain; }

namespace {

// Waits at most timeout_ms until `from` has a byte for the next read (or
// stdin has reached its end, which the read reports): false on a time out.
bool piped_input_ready(PipedSource from, int timeout_ms) {
  if (held_byte_fits(from)) return true;
  const bool stdin_ready = s_in_pos < s_in_len || s_in_eof;
  if (from != PipedSource::Stdin && console_typed_pending()) return true;
  // A typed line cut short is not waited for once stdin has something.
  if (stdin_ready) return true;
  int r;
  if (from == PipedSource::Stdin) {
    pollfd p{s_in, POLLIN, 0};
    do {
      r = poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    return r > 0;
  }
  const bool fd_ready = console_input_wait(s_in, timeout_ms);
  return fd_ready || console_typed_pending();
}

// A UTF-8 character cut at the end of what was read: its remaining bytes
// are waited for (they follow at once from whoever wrote it).
void complete_last_character(std::string& raw, bool from_typed) {
  size_t lead = raw.size();
  while (lead > 0 && raw.size() - lead < 3 && (static_cast<uint8_t>(raw[lead - 1]) & 0xC0) == 0x80) --lead;
  if (lead == 0) return;
  --lead;
  const size_t n = utf8_sequence_length(static_cast<uint8_t>(raw[lead]));
  while (raw.size() - lead < n) {
    uint8_t more = 0;
    bool typed = false;
    if (next_piped_byte(more, typed, source_of(from_typed)) != 1) return;
    if ((more & 0xC0) != 0x80) {
      s_held_byte = more;
      s_held_typed = typed;
      return;
    }
    raw.push_back(static_cast<char>(more));
  }
}

}  // namespace

void host_console_line_begins(size_t unread) {
  // One character of the line editor's is one UTF-8 character (or one
  // byte that is none) of what was typed.
  size_t at = s_typed_line.size();
  for (size_t left = unread; at > 0 && left > 0;) {
    --at;
    if ((static_cast<uint8_t>(s_typed_line[at]) & 0xC0) != 0x80) --left;
  }
  s_typed_line.erase(0, at);
}

int host_console_read_input(uint8_t* buffer, size_t size, int timeout_seconds) {
  if (size == 0) return 0;
  if (timeout_seconds > 0 && !piped_input_ready(s_line_source, timeout_seconds * 1000)) return 0;
  uint8_t b = 0;
  bool typed = false;
  const int got = next_piped_byte(b, typed, s_line_source);
  if (got == kTypedRanDry) {
    if (s_in_pos == s_in_len) {
      // Stdin has ended: the typed part is the last line, and nothing
      // follows it.
      s_typed_line.clear();
      s_line_source = PipedSource::Either;
      return -1;
    }
    // Stdin's line runs first, as at the plain console; the typed part
    // waits in the queue for its RETURN as typed keys do, and the line
    // editor forgets it meanwhile.
    console_retype_front(s_typed_line);
    s_typed_line.clear();
    s_line_source = PipedSource::Stdin;
    return kInputTakenBack;
  }
  if (got != 1) return -1;
  // Standard input is UTF-8 as at a terminal; the driver gets the system's
  // bytes, one per character. Bytes that are not UTF-8 (the model's key
  // sequences) pass as they are. What follows the first byte comes from
  // the same source.
  std::string raw(1, static_cast<char>(b));
  // One line at most, so that text typed in meanwhile goes before the next.
  for (uint8_t more = 0; raw.size() < size && raw.back() != '\r' && raw.back() != '\n';) {
    if (typed ? !console_typed_byte(more) : s_in_pos == s_in_len) break;
    raw.push_back(static_cast<char>(typed ? more : s_in_block[s_in_pos++]));
  }
  complete_last_character(raw, typed);
  // The driver's line editor does not know where its bytes came from: a
  // line cut short here is finished from the same source.
  const bool line_ends = raw.back() == '\r' || raw.back() == '\n';
  s_line_source = line_ends ? PipedSource::Either : source_of(typed);
  if (line_ends) {
    s_typed_line.clear();
  } else if (typed) {
    s_typed_line += raw;
  }
  const std::string text = utf8_to_system_text(raw);
  // Never more characters than bytes came: the text fits.
  const size_t n = std::min(text.size(), size);
  std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), buffer);
  return static_cast<int>(n);
}

void host_console_session_stage(int stage) {
  // An operating-system command, or the end, finds the printer files whole.
  if (stage == 2 || stage == 4 || stage == 5) flush_printer_output();
  switch (stage) {
    case 2:
      s_lent = true;
      if (s_route == Route::Window) {
        host_screen_leave(g_termwin_host.screen);
        host_tty_leave();
      }
      restore_terminal();
      break;
    case 3:
      s_lent = false;
      if (s_route == Route::Window) {
        host_tty_enter(g_termwin_host.in_fd, host_screen_enter_sequence(g_termwin_host.screen.mouse),
                       host_screen_leave_sequence(g_termwin_host.screen.mouse));
        host_screen_invalidate(g_termwin_host.screen);
        termwin_host_render();
      }
      apply_raw_terminal();
      break;
    case 4:
    case 5:
      host_console_stop();
      break;
    default:
      break;
  }
}

DeviceRecord* host_console_device() { return reinterpret_cast<DeviceRecord*>(s_device_stand_in); }

bool host_console_take_escape() {
  take_release_signal();
  // Keys typed while a program runs reach the interrupt rules here.
  if (s_route == Route::Window) host_pump_messages();
  if (!s_escape_signal) return false;
  s_escape_signal = 0;
  return true;
}

void host_console_access() {
  g_io_status = 0;
  // What the task printed is out before it waits for what is typed.
  if (g_io_op == kOpRead || g_io_op == kOpReadRecord || g_io_op == kOpReadKey) flush_printer_output();
  if (s_route == Route::Undecided) choose_route();
  if (s_route == Route::Window || s_route == Route::Serial || s_route == Route::Connector) {
    drive_terminal();
    return;
  }
  if (is_window_terminal(console_terminal())) {
    headless_window_terminal();
    return;
  }
  if (s_dumping && g_io_op == kOpWrite) mirror_to_dump();
  switch (g_io_op) {
    case kOpWrite:
      write_record();
      break;
    case kOpRead:
    case kOpReadRecord:  // INPUT RECORD and READ RECORD: the line as it came
      if (s_interactive)
        read_typed_line();
      else
        read_piped_line();
      break;
    case kOpReadKey:
      read_one_key();
      break;
    case kOpDeviceOpen:
    case 1:   // OPEN
    case kOpClose:
    case 11:  // reset after open
    case 21:  // close keeping the file
      break;
    default:
      g_io_status |= kStatusFailed;  // no such request on a terminal
      break;
  }
}
