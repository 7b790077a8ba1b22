#include "terminals/printer_driver.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "channels/byte_locks.h"
#include "channels/channel_layer.h"
#include "channels/io_status.h"
#include "channels/os_file.h"
#include "engine/big_endian.h"
#include "frontend/front_end_flags.h"
#include "frontend/termwin.h"
#include "platform/host_window.h"
#include "startup/device_table.h"
#include "startup/environment.h"
#include "terminals/output_record.h"
#include "terminals/terminal_model.h"
#include "terminals/terminal_transport.h"

uint32_t g_printer_width = 0;
uint8_t g_printer_status = kPrinterOk;

namespace {

constexpr uint8_t kEsc = 0x1B;
constexpr size_t kChannelTableLimit = 89;  // a table must be shorter

enum SpoolType : uint8_t { kSpoolFile = 0, kSpoolPipe = 1, kSpoolSlave = 2, kSpoolDrawn = 3, kSpoolAppend = 4 };
// A slave printer's "SP" and "EP" sequences together fit in this many bytes.
constexpr uint32_t kSlaveSequencesMax = 40;
// What a printer file holds back before it writes.
constexpr size_t kFileBufferBytes = 64 * 1024;
// The connector's send was ended by an escape.
constexpr uint32_t kSlaveSendInterrupted = kStatusFailed | kStatusCorrupt;

DeviceRecord* s_device = nullptr;
// The state of s_device, found once per request.
PrinterState* s_state = nullptr;

PrinterState& state() { return *s_state; }

// The entry of the device's set for the name, or null.
const PrinterMnemonic* find_mnemonic(const uint8_t* name, size_t length) {
  for (const PrinterMnemonic& m : s_state->set)
    if (m.name.size() == length && std::memcmp(m.name.data(), name, length) == 0) return &m;
  return nullptr;
}

// The printers whose files hold bytes back.
std::vector<PrinterState*> s_buffered;

int timeout_seconds() {
  const DeviceRecord* d = s_device;
  return d->printer_timeout != 0 ? d->printer_timeout : d->printer_timeout_default;
}

size_t buffer_size() { return s_device->buffer_size; }
uint8_t* buffer() { return s_device->buffer; }

bool two_letters(const uint8_t* name, size_t n, const char* text) {
  return n == 2 && name[0] == static_cast<uint8_t>(text[0]) && name[1] == static_cast<uint8_t>(text[1]);
}

void set_printer_status(uint8_t status) {
  static const uint32_t kWords[] = {0,
                                    kStatusFailed | kStatusMnemonic,
                                    kStatusFailed | kStatusRecordTooLarge,
                                    kStatusFailed | kStatusHeld,
                                    kStatusFailed | kStatusBusy,
                                    0,
                                    kStatusFailed,
                                    kStatusDirectoryFull};
  if (status < sizeof kWords / sizeof kWords[0]) g_io_status |= kWords[status];
}

// ---- back-ends ---------------------------------------------------------------

// The command of a spooling printer: the device's argument split at blanks
// (double-quoted runs kept whole), or the host's default. Nothing is
// expanded: each part is one argument. The spooler's "lp" gets the
// document's name as the job's title unless the command gives one.
std::vector<std::string> spool_command(const char* fallback) {
  std::string text(s_device->argument, s_device->argument_length);
  if (text.find_first_not_of(' ') == std::string::npos) text = fallback;
  std::vector<std::string> argv;
  std::string arg;
  for (bool more = next_command_line_arg(text.c_str(), &arg); more; more = next_command_line_arg(nullptr, &arg))
    argv.push_back(arg);
  if (!argv.empty()) {
    const std::string& program = argv[0];
    const size_t slash = program.rfind('/');
    bool titled = false;
    for (const std::string& a : argv) titled = titled || a.rfind("-t", 0) == 0;
    if (program.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, "lp") == 0 && !titled) {
      argv.push_back("-t");
      argv.push_back(kPrintDocumentName);
    }
  }
  return argv;
}

// A drawn printer's argument ending in ".pdf" (no blank) is its document.
bool names_pdf_file(const std::string& argument) {
  return argument.size() > 4 && argument.find(' ') == std::string::npos &&
         argument.compare(argument.size() - 4, 4, ".pdf") == 0;
}

uint32_t open_failure_word(int code) {
  switch (code) {
    case ENOENT: return kStatusFailed | kStatusHeld;
    case EINTR:
    case EIO:
    case EBUSY: return kStatusFailed | kStatusBusy;
    case ENFILE: return kStatusFailed | kStatusAccess;
    case EMFILE: return kStatusDirectoryFull;
    default: return kStatusFailOs;
  }
}

uint32_t write_failure_word(int code) {
  switch (code) {
    case kBackendTimedOut: return kStatusFailed | kStatusHeld;
    case ENOSPC:
    case EFBIG: return kStatusFailed | kStatusDiskFull;
    case EIO:
    case EBADF:
    case EACCES:
    case EISDIR: return kStatusFailed | kStatusHeld;
    default: return kStatusFailOs;
  }
}

void record_os_error(int code) {
  if (code > 0) g_os_error = code;
}

// A slave printer's line (its "SP" sequence in front) goes to the remote
// console with the "EP" sequence behind it.
bool slave_printer_write(const uint8_t* bytes, size_t length) {
  if (!g_remote_console) {
    g_io_status |= kStatusFailOs;
    return false;
  }
  std::string line(reinterpret_cast<const char*>(bytes), length);
  const SlavePrinterSequences& q = g_slave_printer_sequences;
  if (q.stop != nullptr) line.append(reinterpret_cast<const char*>(q.stop), q.stop_length);
  if (connector_send(nullptr, reinterpret_cast<const uint8_t*>(line.data()), line.size()) == -1) {
    g_io_status |= kSlaveSendInterrupted;
    return false;
  }
  return true;
}

bool printer_device_open() {
  DeviceRecord* d = s_device;
  PrinterState& s = state();
  int code = 0;
  // A spooling command whose program is not there is a file not found,
  // said at the OPEN, not a busy printer nor a print-out lost at CLOSE.
  bool program_missing = false;
  switch (d->spool_type) {
    case kSpoolFile:
    case kSpoolAppend:
      code = printer_backend_open_file(s.backend, std::string(d->argument, d->argument_length),
                                       d->spool_type == kSpoolAppend);
      break;
    case kSpoolPipe:
      code = printer_backend_open_command(s.backend, spool_command("lp -o raw"));
      program_missing = code == ENOENT;
      break;
    case kSpoolDrawn: {
      const std::string argument(d->argument, d->argument_length);
      if (names_pdf_file(argument)) {
        code = winprt_open(s.drawn, argument, {});
        break;
      }
      std::vector<std::string> command = spool_command("lp");
      if (command.empty() || !printer_backend_command_exists(command[0])) {
        code = ENOENT;
        program_missing = true;
        break;
      }
      code = winprt_open(s.drawn, "", std::move(command));
      break;
    }
    case kSpoolSlave:
      // The terminal's own printer port: there is one only at the remote
      // console, whose connector carries the lines.
      code = g_remote_console ? 0 : ENOENT;
      break;
    default:
      code = ENOENT;
      break;
  }
  if (code == 0) return true;
  g_io_status |= program_missing ? kStatusFailNotFound : open_failure_word(code);
  record_os_error(code);
  return false;
}

bool buffers_file(const DeviceRecord* d) { return d->spool_type == kSpoolFile || d->spool_type == kSpoolAppend; }

// Writes what the printer file holds back: 0 or the back-end's code. The
// bytes go either way: a file that failed them would fail them again.
int write_held_back(PrinterState& s) {
  if (s.pending.empty()) return 0;
  const int code =
      printer_backend_write(s.backend, reinterpret_cast<const uint8_t*>(s.pending.data()), s.pending.size(), 0);
  s.pending.clear();
  s_buffered.erase(std::remove(s_buffered.begin(), s_buffered.end(), &s), s_buffered.end());
  return code;
}

// A printer file's write failure as its request reports it.
void report_write_failure(int code) {
  g_io_status |= write_failure_word(code);
  record_os_error(code);
}

// Writes the bytes; false with the failure in the status word.
bool printer_device_write(uint8_t* bytes, size_t length) {
  if (length == 0) return true;
  if (s_device->spool_type == kSpoolSlave) return slave_printer_write(bytes, length);
  termwin_translate_national(g_terminal_window, bytes, static_cast<int32_t>(length));
  if (s_device->spool_type == kSpoolDrawn) {
    winprt_write(state().drawn, bytes, length);
    return true;
  }
  if (buffers_file(s_device)) {
    PrinterState& s = state();
    if (s.pending.empty()) {
      static const bool registered = std::atexit(flush_printer_output) == 0;
      (void)registered;
      s_buffered.push_back(&s);
    }
    s.pending.append(reinterpret_cast<const char*>(bytes), length);
    if (s.pending.size() < kFileBufferBytes) return true;
    const int code = write_held_back(s);
    if (code == 0) return true;
    report_write_failure(code);
    return false;
  }
  const int code = printer_backend_write(state().backend, bytes, length, timeout_seconds());
  if (code == 0) return true;
  if (code == kBackendTimedOut) {
    g_printer_status = kPrinterTimedOut;
    return false;
  }
  g_io_status |= write_failure_word(code);
  record_os_error(code);
  return false;
}

// A drawn document its command did not print stays where it was made; the
// user is told where (the caller's status fails the CLOSE as well).
void report_kept_document(const std::string& path) {
  host_message_box("The print-out could not be printed; it is kept in " + path, "Kestrelmount Error", kBoxError);
}

bool printer_device_close() {
  PrinterState& s = state();
  int code = 0;
  if (s_device->spool_type == kSpoolDrawn) {
    code = winprt_close(s.drawn, timeout_seconds());
    if (!s.drawn.kept_path.empty()) {
      report_kept_document(s.drawn.kept_path);
      // A command that could not be started (gone, or no longer one that
      // may be run) did not print the document any more than one that
      // failed: the print-out failed. A command still running at the
      // time-out keeps its own report.
      if (code != kBackendTimedOut) {
        record_os_error(code);
        code = kBackendCommandFailed;
      }
    }
  } else {
    const int written = write_held_back(s);
    code = printer_backend_close(s.backend, timeout_seconds());
    if (written != 0) code = written;
  }
  if (code == 0) return true;
  if (code == kBackendCommandFailed) {
    g_io_status |= kStatusFailOs;
  } else {
    g_io_status |= write_failure_word(code);
    record_os_error(code);
  }
  return false;
}

// ---- the line buffer ---------------------------------------------------------

void blank_line() {
  PrinterState& s = state();
  if (buffer() != nullptr && buffer_size() > s.line_start)
    std::memset(buffer() + s.line_start, ' ', buffer_size() - s.line_start);
  s.position = s.end = s.line_start;
}

void reset_line() {
  state().line_changed = false;
  blank_line();
}

void printer_flush_line() {
  PrinterState& s = state();
  const bool ok = printer_device_write(buffer(), s.end);
  s.line_changed = false;
  blank_line();
  if (!ok && g_printer_status == kPrinterOk) g_printer_status = kPrinterLineWritten;
}

void flush_changed_line() {
  if (state().line_changed) printer_flush_line();
}

// Puts a sequence at the line end, flushing first when it would not fit;
// one longer than the whole buffer goes out on its own.
void append_sequence(const std::string& seq) {
  PrinterState& s = state();
  if (s.end + seq.size() > buffer_size()) printer_flush_line();
  if (g_printer_status != kPrinterOk) return;
  if (s.end + seq.size() > buffer_size()) {
    std::string copy = seq;
    printer_device_write(reinterpret_cast<uint8_t*>(copy.data()), copy.size());
    return;
  }
  std::memcpy(buffer() + s.end, seq.data(), seq.size());
  s.end += seq.size();
  s.line_changed = true;
}

const std::string& set_sequence(const char* name) {
  static const std::string kNone;
  const PrinterMnemonic* m = find_mnemonic(reinterpret_cast<const uint8_t*>(name), 2);
  return m != nullptr ? m->sequence : kNone;
}

// n line feeds and a carriage return, then the line goes out.
void printer_emit_cr_lf(size_t line_feeds) {
  const std::string& lf = set_sequence("LF");
  for (size_t i = 0; i < line_feeds && g_printer_status == kPrinterOk; ++i) append_sequence(lf);
  if (g_printer_status == kPrinterOk) append_sequence(set_sequence("CR"));
  if (g_printer_status == kPrinterOk) printer_flush_line();
}

void printer_skip_to_channel(int channel) {
  PrinterState& s = state();
  const size_t n = s.channel_table.size();
  if (n == 0) {
    g_printer_status = kPrinterUndefinedMnemonic;
    return;
  }
  const char mark = static_cast<char>('0' + channel);
  size_t current = s.channel_line < 1 || s.channel_line > n ? 1 : s.channel_line;
  for (size_t k = 1; k <= n; ++k) {
    const size_t line = (current - 1 + k) % n + 1;
    if (s.channel_table[line - 1] == mark) {
      printer_emit_cr_lf(k);
      s.channel_line = static_cast<uint16_t>(line);
      return;
    }
  }
  printer_emit_cr_lf(n);
}

// "SL" and "LT" end a changed line with a carriage return first.
void end_changed_line() {
  if (!state().line_changed) return;
  append_sequence(set_sequence("CR"));
  if (g_printer_status == kPrinterOk) printer_flush_line();
}

bool hex_digit(uint8_t c, uint8_t* v) {
  if (c >= '0' && c <= '9') *v = static_cast<uint8_t>(c - '0');
  else if (c >= 'A' && c <= 'F') *v = static_cast<uint8_t>(c - 'A' + 10);
  else if (c >= 'a' && c <= 'f') *v = static_cast<uint8_t>(c - 'a' + 10);
  else return false;
  return true;
}

// Hexadecimal text to bytes (an odd leading digit is a byte of its own);
// false on another character.
bool hex_text_to_bytes(const std::string& text, std::vector<uint8_t>* out) {
  out->clear();
  size_t i = 0;
  uint8_t hi = 0, lo = 0;
  if (text.size() % 2 == 1) {
    if (!hex_digit(static_cast<uint8_t>(text[0]), &lo)) return false;
    out->push_back(lo);
    i = 1;
  }
  for (; i < text.size(); i += 2) {
    if (!hex_digit(static_cast<uint8_t>(text[i]), &hi) || !hex_digit(static_cast<uint8_t>(text[i + 1]), &lo))
      return false;
    out->push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return true;
}

void end_channel_table() {
  PrinterState& s = state();
  s.collecting_table = false;
  const std::string& t = s.collected;
  if (t.empty() || t[0] != '1') {
    g_printer_status = kPrinterUndefinedMnemonic;
  } else if (t.size() >= kChannelTableLimit) {
    g_printer_status = kPrinterLineOverflow;
  } else {
    s.channel_table = t;
    s.channel_line = 1;
  }
  s.collected.clear();
}

void end_set_load() {
  PrinterState& s = state();
  s.collecting_set = false;
  std::vector<uint8_t> bytes;
  const bool ok = hex_text_to_bytes(s.collected, &bytes);
  s.collected.clear();
  if (!ok) {
    g_printer_status = kPrinterUndefinedMnemonic;
    return;
  }
  if (!bytes.empty()) {
    load_printer_mnemonics(s_device, bytes.data(), bytes.size());
    std::memset(s.set_name, ' ', sizeof s.set_name);
    s.set_name_length = 0;
  } else if (!s.default_loaded) {
    load_default_printer_mnemonics(s_device);
  }
  reset_line();
  s.channel_line = 1;
}

// The mnemonics every printer knows whatever its set holds.
bool exec_builtin_mnemonic(const uint8_t* name, size_t n) {
  PrinterState& s = state();
  if (n != 2) return false;
  if (name[0] == 'S' && name[1] >= '1' && name[1] <= '8') {
    printer_skip_to_channel(name[1] - '0');
  } else if (two_letters(name, n, "VT")) {
    printer_skip_to_channel(6);
  } else if (two_letters(name, n, "SL")) {
    end_changed_line();
    s.collecting_table = true;
    s.collected.clear();
  } else if (two_letters(name, n, "EL")) {
    if (!s.collecting_table) g_printer_status = kPrinterUndefinedMnemonic;
    else end_channel_table();
  } else if (two_letters(name, n, "LT")) {
    end_changed_line();
    s.collecting_set = true;
    s.collected.clear();
  } else if (two_letters(name, n, "LE")) {
    if (!s.collecting_set) g_printer_status = kPrinterUndefinedMnemonic;
    else end_set_load();
  } else if (two_letters(name, n, "BO")) {
    flush_changed_line();
    s.pass_through = true;
  } else if (two_letters(name, n, "EO")) {
    s.pass_through = false;
  } else if (two_letters(name, n, "PB")) {
    flush_changed_line();
  } else if (two_letters(name, n, "BM")) {
    s.ignore_undefined = false;
  } else if (two_letters(name, n, "EM")) {
    s.ignore_undefined = true;
  } else {
    return false;
  }
  return true;
}

uint8_t exec_printer_mnemonic(const uint8_t* name, size_t n) {
  PrinterState& s = state();
  g_printer_status = kPrinterOk;
  // While a table or set is collected only its closing mnemonic counts.
  const bool collecting = s.collecting_table || s.collecting_set;
  const PrinterMnemonic* m = collecting ? nullptr : find_mnemonic(name, n);
  if (m != nullptr) {
    const bool es = two_letters(name, n, "ES");
    if (es) flush_changed_line();
    if (g_printer_status != kPrinterOk) return g_printer_status;
    if (two_letters(name, n, "FF") && !s.channel_table.empty()) {
      printer_skip_to_channel(1);
      return g_printer_status;
    }
    if (two_letters(name, n, "LF") && !s.channel_table.empty())
      s.channel_line = static_cast<uint16_t>(s.channel_line >= s.channel_table.size() ? 1 : s.channel_line + 1);
    const std::string sequence = m->sequence;  // a load below may replace the set
    append_sequence(sequence);
    if (g_printer_status != kPrinterOk) return g_printer_status;
    if (es) {
      s.position = s.end;
    } else {
      printer_flush_line();
    }
    return g_printer_status;
  }
  if (exec_builtin_mnemonic(name, n)) return g_printer_status;
  if (collecting) return kPrinterOk;
  return s.ignore_undefined ? kPrinterOk : kPrinterUndefinedMnemonic;
}

// Bytes up to ESC "EO" (or the end) go to the back-end unchanged, a
// buffer's worth at a time; the position after them.
size_t printer_pass_through(const uint8_t* bytes, size_t at, size_t length) {
  size_t stop = at;
  while (stop < length && !(bytes[stop] == kEsc && stop + 2 < length && bytes[stop + 1] == 'E' &&
                            bytes[stop + 2] == 'O'))
    ++stop;
  const size_t room = buffer_size() > 0 ? buffer_size() : 1;
  for (size_t from = at; from < stop && g_printer_status == kPrinterOk;) {
    const size_t piece = stop - from < room ? stop - from : room;
    std::memcpy(buffer(), bytes + from, piece);
    if (!printer_device_write(buffer(), piece) && g_printer_status == kPrinterOk) g_printer_status = kPrinterLineWritten;
    from += piece;
  }
  blank_line();
  if (stop < length) {
    state().pass_through = false;
    return stop + 3;
  }
  return stop;
}

void text_run(const uint8_t* bytes, size_t n) {
  PrinterState& s = state();
  if (s.collecting_table || s.collecting_set) {
    s.collected.append(reinterpret_cast<const char*>(bytes), n);
    return;
  }
  if (s.position + n > s.line_start + g_printer_width) {
    g_printer_status = kPrinterLineOverflow;
    return;
  }
  std::memcpy(buffer() + s.position, bytes, n);
  s.position += n;
  if (s.end < s.position) s.end = s.position;
  s.line_changed = true;
}

// ESC 1 col: col is a byte, or 255 and a big-endian 16-bit value.
size_t position_column(const uint8_t* bytes, size_t at, size_t length) {
  PrinterState& s = state();
  uint32_t column = 0;
  if (at < length && bytes[at] != 255) {
    column = bytes[at++];
  } else if (at + 3 <= length) {
    column = load_be16(bytes + at + 1);
    at += 3;
  } else {
    g_printer_status = kPrinterUndefinedMnemonic;
    return length;
  }
  if (s.collecting_table || s.collecting_set) return at;
  if (column > g_printer_width) {
    g_printer_status = kPrinterLineOverflow;
    return at;
  }
  s.position = s.line_start + column;
  if (s.end < s.position) s.end = s.position;
  s.line_changed = true;
  return at;
}

void printer_write(const uint8_t* bytes, size_t length) {
  PrinterState& s = state();
  size_t at = 0;
  g_printer_status = kPrinterOk;
  while (at < length && g_printer_status == kPrinterOk) {
    if (s.pass_through) {
      at = printer_pass_through(bytes, at, length);
      continue;
    }
    if (bytes[at] != kEsc) {
      const void* esc = std::memchr(bytes + at, kEsc, length - at);
      const size_t stop = esc != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(esc) - bytes) : length;
      text_run(bytes + at, stop - at);
      at = stop;
      continue;
    }
    if (at + 1 >= length) {
      g_printer_status = kPrinterUndefinedMnemonic;
      break;
    }
    const uint8_t c = bytes[at + 1];
    if (c >= 3) {
      const size_t name_at = c >= 32 ? at + 1 : at + 2;
      const size_t n = c >= 32 ? 2 : c;
      if (name_at + n > length) {
        g_printer_status = kPrinterUndefinedMnemonic;
        break;
      }
      const uint8_t status = exec_printer_mnemonic(bytes + name_at, n);
      g_printer_status = status;
      at = name_at + n;
      if (s.collecting_table || s.collecting_set) s.collected.clear();
    } else if (c == 1) {
      at = position_column(bytes, at + 2, length);
    } else {
      g_printer_status = kPrinterFailed;
    }
  }
  if (g_printer_status != kPrinterOk) {
    set_printer_status(g_printer_status);
    reset_line();
  }
}

void printer_open() {
  DeviceRecord* d = s_device;
  PrinterState& s = state();
  if (d->buffer == nullptr || d->buffer_size < 5) {
    g_io_status |= kStatusFailed | kStatusRecordTooLarge;
    return;
  }
  const SlavePrinterSequences& q = g_slave_printer_sequences;
  const bool slave = d->spool_type == kSpoolSlave;
  if (slave && (q.start_length + q.stop_length > kSlaveSequencesMax || q.start_length + 1 > d->buffer_size)) {
    g_io_status |= kStatusFailed | kStatusRecordTooLarge;
    return;
  }
  if (!printer_device_open()) return;
  s.line_changed = s.collecting_table = s.pass_through = s.collecting_set = s.ignore_undefined = false;
  s.collected.clear();
  s.line_start = 0;
  if (slave && q.start != nullptr) {
    std::memcpy(buffer(), q.start, q.start_length);
    s.line_start = q.start_length;
  }
  s.channel_line = 1;
  blank_line();
  s.open = true;
}

void printer_close() {
  PrinterState& s = state();
  g_printer_status = kPrinterOk;
  flush_changed_line();
  printer_device_close();
  s.line_start = 0;
  s.line_changed = s.collecting_table = s.pass_through = s.collecting_set = s.ignore_undefined = false;
  s.collected.clear();
  s.open = false;
}

}  // namespace

void printer_driver() {
  DeviceRecord* d = g_cur_channel.device;
  g_io_status = 0;
  if (d == nullptr) {
    g_io_status = kStatusFailOs;
    return;
  }
  s_device = d;
  PrinterState& s = printer_state(d);
  s_state = &s;
  g_printer_width = d->buffer_size > 4 ? d->buffer_size - 4 : 0;
  // A write of the file that failed between the printer's requests fails
  // this one: a WRITE is not carried out, a CLOSE still closes.
  if (s.held_failure != 0 && (g_io_op == 2 || g_io_op == 3)) {
    g_io_status |= s.held_failure;
    if (s.held_os_error > 0) g_os_error = s.held_os_error;
    s.held_failure = 0;
    s.held_os_error = 0;
    if (g_io_op == 3) return;
  }
  switch (g_io_op) {
    case 0:
    case 1:
      if (!s.open) printer_open();
      break;
    case 2:
      if (s.open) printer_close();
      break;
    case 3: {
      if (!s.open) printer_open();
      const uint8_t* bytes = nullptr;
      size_t n = 0;
      if (s.open && output_record(&bytes, &n)) printer_write(bytes, n);
      break;
    }
    case 11:
      if (g_cur_fdt != nullptr) reopen_check(*g_cur_fdt);
      break;
    case 21:
      if (g_cur_fdt != nullptr) release_file_locks(*g_cur_fdt);
      break;
    default:
      g_io_status = kStatusFailOs;
      break;
  }
}

void flush_printer_output() {
  // Each write takes its printer off the list.
  while (!s_buffered.empty()) {
    PrinterState& s = *s_buffered.front();
    const int code = write_held_back(s);
    if (code != 0 && s.held_failure == 0) {
      s.held_failure = write_failure_word(code);
      s.held_os_error = code;
    }
  }
}
