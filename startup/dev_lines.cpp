// DEV lines: one device record per line.
#include <cstdio>
#include <cstring>

#include "channels/access_methods.h"
#include "extdata/gateway_client.h"
#include "extdata/odbc_api.h"
#include "extdata/odbc_layer.h"
#include "extdata/remote_access.h"
#include "extdata/server_slots.h"
#include "startup/device_table.h"
#include "startup/ipl_reader.h"
#include "startup/task_id.h"

namespace {

// Returning false lets a failed check report its message and reject the DEV line in one statement.
bool fail(const char* message) {
  report_ipl_error(message);
  return false;
}

bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

// The configuration message of each failure of gateway_connect_login.
const char* gateway_failure_text(int code) {
  switch (code) {
    case kGwNoMapEntry: return "No match for server id in SERVER.MAP";
    case kGwUnresolved: return "Could not resolve network address for Kestrelmount foreign file server";
    case kGwNoDefaultPort: return "Invalid Kestrelmount foreign file server type";
    case kGwNoSocket: return "Could not create client-end connection to Kestrelmount foreign file server";
    case kGwRefused: return "Could not connect to Kestrelmount foreign file server";
    case kGwLoginFailed: return "Kestrelmount foreign file server could not connect to foreign database";
    case kGwNoSecurityFile: return "Could not open Kestrelmount Security File for SQL";
    default: return nullptr;
  }
}

// disk_line has set not_connected to 1, and only a completed login clears it; a failure code
// rejects the line, with or without a text.
bool gateway_line(DeviceRecord& d) {
  gateway_socket_init("DEV");
  const int result = gateway_connect_login(&d, 0);
  if (result == kGwConnected) {
    d.not_connected = 0;
    return true;
  }
  const char* text = gateway_failure_text(result);
  if (text != nullptr) report_ipl_error(text);
  return false;
}

// An ODBC disk: its data source tried now. Without a driver manager the
// disk stays unusable and the rest of the configuration goes on.
bool odbc_line(DeviceRecord& d) {
  // Set before the load is tried, so a disk left unusable still has its driver, with not_connected
  // still 1.
  d.driver = ffs_odbc_access;
  if (!odbc_load()) return true;
  if (odbc_connect_server(&d) != 0) return false;
  d.not_connected = 0;
  return true;
}

const char kSerialBad[] = "Invalid SERAL PORT configuration";

// b_field comes as text because it holds either a server type digit or lock letters. The server
// type is settled first, since the checks on c and dd and the branches at the end depend on it.
bool disk_line(DeviceRecord& d, const uint8_t* b_field, uint32_t c, uint32_t dd, uint32_t e) {
  const char n1 = d.name[1];
  const bool ok = d.name[0] == 'D' && ((n1 >= '0' && n1 <= '9') || (n1 >= 'A' && n1 <= 'Z') || (n1 >= 'a' && n1 <= 'z'));
  if (!ok) return fail("Disk device name must be D0-D9, DA-DZ or Da-Dz");
  d.buffer = g_disk_buffer;
  d.lock_base = g_default_lock_base;
  d.lock_letter = g_default_lock_letter;
  d.lock_direction = g_default_lock_direction;
  if (is_digit(*b_field)) {
    uint32_t type = 0;
    parse_ipl_number(b_field, &type);
    if (type == 0 || type > 5) return fail("Invalid Kestrelmount foreign file server type");
    // Type 2 is kept as server_type 0 and is known afterwards by its class alone; types 1, 4 and 5
    // share the socket class.
    d.server_type = type == 2 ? 0 : type;
    d.device_class = type == 2 ? kClassRemoteServer : type == 3 ? kClassOdbcServer : kClassSocketServer;
    d.driver = nullptr;
    d.not_connected = 1;
    // A remote file server's disk is served over its connection, a
    // gateway's once the line is checked; ODBC has no client here yet.
    if (type == 2) {
      d.driver = remote_access;
      // A failed connection here does not reject the line; the disk is kept with not_connected at
      // 1.
      d.not_connected = remote_connect(&d) ? 0 : 1;
    }
  } else if (*b_field != ',' && *b_field != 0) {
    if (*b_field == 'T' || *b_field == 'R')
      d.lock_letter = *b_field == 'T';
    else
      return fail("Invalid format for LOCK parameter");
    // The second letter is optional: TU gives letter 1 and direction 0, while R alone gives letter
    // 0 and keeps the default direction.
    const uint8_t second = b_field[1];
    if (second == 'D' || second == 'U')
      d.lock_direction = second == 'D';
    else if (second != ',' && second != 0)
      return fail("Invalid format for LOCK parameter");
  }
  if (c > 9)
    return fail(
        "Invalid Subdirectory parameter.\r\nA 0 means don't bother with subdirectories.\r\nA value of 1 means use 3 "
        "character subdirectory names.\r\nA value between 2 and 9 inclusive means use that many characters");
  d.subdir_length = static_cast<uint8_t>(c == 1 ? 3 : c);
  const bool socket_server = d.server_type == 1 || d.server_type == 4 || d.server_type == 5;
  if (dd != 0) {
    if (socket_server) {
      // Socket servers take 1 to 20 as given and higher values as 200, so 25 becomes 200.
      d.prefix = static_cast<uint8_t>(dd <= 20 ? dd : 200);
    } else {
      if (c != 0) return fail("Subdirectory flag can not be combined with PREFIX flag");
      d.prefix = 1;
    }
  }
  if (d.server_type == 4 && c == 0 && d.argument_length > 3)
    return fail("Cannot mix SQL and Windows Authentication for SQL Server");
  // Zero keeps the default that ipl_line_dev has stored; 3 turns caching on and other values turn
  // it off.
  if (e != 0) d.no_caching = e == 3 ? 0 : 1;
  // Server disks leave on one of the next three lines, so the NTFS lock base and the sharing rule
  // reach local disks only.
  if (socket_server) return gateway_line(d);
  if (d.server_type == 3) return odbc_line(d);
  if (d.device_class != kClassDisk) return true;
  set_ntfs_file_limits(&d);
  // e drives two settings: 3 means caching with no_share set, 4 no caching with no_share set,
  // other nonzero values no caching with no_share clear.
  if (e == 0)
    d.no_share = g_default_no_share;
  else
    d.no_share = (e == 3 || e == 4) ? 1 : 0;
  return true;
}

bool printer_line(DeviceRecord& d, uint32_t b, uint32_t dd, uint32_t e) {
  if (dd > 4) return fail("Cannot invoke spooler under DOS");
  d.spool_type = static_cast<uint8_t>(dd);
  if (dd == 1 || dd == 3) g_spooling_printer = 1;
  if (dd == 2) {
    // The control terminal must be configured before its slave printer, because the two ports are
    // compared by their arguments.
    if (g_task_terminal == nullptr) return fail("DEV sequence error, no terminal defined for this slave printer");
    if (std::strcmp(d.argument, g_task_terminal->argument) != 0) {
      // A slave printer only exists on the control terminal's port.
      d = DeviceRecord{};
      // The cleared record is free again for the next DEV line, so the count goes down too, and
      // true lets the configuration go on.
      if (g_device_count > 0) --g_device_count;
      return true;
    }
  }
  d.printer_timeout = static_cast<uint16_t>(e > 65535 ? 65535 : e);
  if (b > 0) {
    if (b > 65000) return fail("Line Print Carriage Width to big");
    // A width of 132 gives 136, and 20 is raised to 32, giving 36; zero keeps the size from the
    // kind table.
    d.buffer_size = (b < 32 ? 32 : b) + 4;
  }
  d.buffer = device_buffer(d.buffer_size + (dd == 2 ? 40 : 0));
  d.second_buffer = device_buffer(kPrinterWorkBytes);
  if (std::strncmp(d.argument, "TTY", 3) == 0) d.port_number = static_cast<uint8_t>(d.argument[3]) + 16;
  return true;
}

bool terminal_line(DeviceRecord& d, uint32_t kind, uint32_t a, uint32_t b, uint32_t c, uint32_t dd, uint32_t e) {
  // A terminal without its port (the eighth field) reaches nothing: the
  // task would read no input and show no output.
  if (kind == 7 && d.argument_length == 0) return fail("Invalid device on IPL line");
  d.port_number = kind == 6 ? 0 : -1;
  if (std::strncmp(d.argument, "CON", 3) == 0) d.port_number = 0;
  if (std::strncmp(d.argument, "TTY", 3) == 0 || std::strncmp(d.argument, "COM", 3) == 0) {
    const uint8_t fourth = static_cast<uint8_t>(d.argument[3]);
    if (is_digit(fourth)) {
      int n = 0;
      for (int i = 3; i < 6 && is_digit(static_cast<uint8_t>(d.argument[i])); ++i) n = n * 10 + (d.argument[i] - '0');
      d.port_number = n;
    } else {
      // A letter counts on from the digits by its character code: A is 65, less 48 gives 17, and
      // the argument is rewritten as COM17.
      const int n = static_cast<int>(fourth) - 48;
      std::memset(d.argument, 0, sizeof d.argument);
      std::snprintf(d.argument, sizeof d.argument, "COM%d", n);
      d.port_number = n;
    }
    d.argument_length = static_cast<uint8_t>(std::strlen(d.argument));
  }
  static const uint32_t kBauds[] = {0,     150,   300,   600,    1200,   2400,   4800,  9600,  19200,
                                    38400, 110,   14400, 56000,  57600,  115200, 128000, 256000};
  bool baud_ok = false;
  for (uint32_t v : kBauds) baud_ok |= v == a;
  if (!baud_ok || b > 2 || (c != 0 && c != 7 && c != 8) || dd > 2 || e > 3) return fail(kSerialBad);
  d.baud_rate = a;
  // The bits are combined from three fields: b 1, c 7 and dd 2 give 0x08, 2 and 4, together 0x0E.
  uint16_t line = b == 1 ? 0x08 : b == 2 ? 0x12 : 0;
  if (c == 7) line |= 2;
  if (c == 8) line |= 3;
  if (dd == 2) line |= 4;
  d.line_settings = line;
  d.serial_mode = static_cast<uint16_t>(e);
  // A window terminal has the ordinary terminal class from here on and is told apart by
  // window_kind, which must be set before the buffer size below adds its 8 bytes.
  if (d.device_class == kClassWindowTerminal) {
    d.window_kind = 1;
    d.device_class = kClassTerminal;
    g_window_terminal_config = 1;
  }
  d.buffer = device_buffer(d.buffer_size + (d.window_kind == 1 ? 8 : 0));
  d.second_buffer = device_buffer(kTerminalOutputBytes);
  d.cleared_word = 0;
  d.terminal_model = nullptr;  // the built-in "Default" model
  // Works because ipl_line_dev sets g_task_terminal before calling here.
  d.control_terminal = &d == g_task_terminal ? 1 : 0;
  d.output_position[0] = d.output_position[1] = 0;
  return true;
}

}  // namespace

// Handles one DEV line: reads the numbers, claims the first free record, presets it from the kind
// table, stores name and argument and leaves the rest to the function of its class. The phase
// moves on to 3 only when all of this succeeds.
bool ipl_line_dev() {
  if (g_ipl_phase != 2 && g_ipl_phase != 3) return fail("IPL sequence error");
  const bool first_dev = g_ipl_phase == 2;
  const uint8_t* p = ipl_fields();
  const uint8_t* name = p;
  p = skip_ipl_field(p);
  uint32_t kind = 0, a = 0, b = 0, c = 0, dd = 0, e = 0;
  p = parse_ipl_number(p, &kind);
  p = parse_ipl_number(p, &a);
  const uint8_t* b_field = p;
  p = parse_ipl_number(p, &b);
  p = parse_ipl_number(p, &c);
  p = parse_ipl_number(p, &dd);
  const uint8_t* e_field = p;
  (void)e_field;
  p = parse_ipl_number(p, &e);
  // Kind 6 runs as kind 7, but terminal_line still needs the original: 6 may come without a port
  // argument and starts at port 0.
  const uint32_t given_kind = kind;
  if (kind == 6) kind = 7;
  // Also keeps the index into g_device_kinds within its rows.
  if (kind < 1 || kind > 7) return fail("Invalid device on IPL line");

  DeviceRecord* rec = nullptr;
  for (uint32_t i = 0; i < g_device_table_size && rec == nullptr; ++i)
    if (!g_device_table[i].in_use) rec = &g_device_table[i];
  // The first pass counted this line, so a full table means a fault.
  if (rec == nullptr) return fail("Invalid device on IPL line");
  DeviceRecord& d = *rec;
  d = DeviceRecord{};
  d.in_use = 1;
  d.driver = g_device_kinds[kind].driver;
  d.buffer_size = g_device_kinds[kind].buffer_size;
  d.device_class = g_device_kinds[kind].device_class;

  // Counting stops at 5, enough to tell that a name is too long. A name of 4 characters fills
  // d.name and has no zero byte after it.
  uint32_t name_len = 0;
  while (name_len < 5 && name[name_len] != ',' && name[name_len] != 0) ++name_len;
  const bool terminal = d.device_class == kClassTerminal || d.device_class == kClassWindowTerminal;
  if (d.device_class == kClassDisk || d.device_class == kClassPrinter) {
    if (name_len != 2) return fail("Device name must be 2 characters");
  } else if (name_len < 2 || name_len > 4) {
    return fail("Device name must 2, 3, or 4 characters");
  }
  std::memcpy(d.name, name, name_len);
  // A task ID from the command line replaces the name of a T terminal, as long as no DEV line has
  // been accepted before.
  if (terminal && first_dev && name[0] == 'T' && g_task_id_arg != nullptr) {
    std::memset(d.name, 0, 4);
    std::memcpy(d.name, g_task_id, 4);
  }
  // The first terminal becomes the task's; this is an address inside the table, so the table must
  // not be reallocated afterwards.
  if (terminal && g_task_terminal == nullptr) g_task_terminal = &d;

  d.no_caching = g_default_no_caching;
  d.printer_timeout_default = 15;
  // The last argument is the rest of the line, commas included. Its limit of 128 leaves the zero
  // byte that ends the string for the comparisons made later.
  const uint8_t* end = g_ipl_line + g_ipl_line_len;
  const size_t arg_len = p < end ? static_cast<size_t>(end - p) : 0;
  if (arg_len > kDeviceArgumentMax) return fail("DEV record last argument is too long");
  std::memcpy(d.argument, p, arg_len);
  d.argument_length = static_cast<uint8_t>(arg_len);

  bool ok = true;
  if (d.device_class == kClassDisk)
    ok = disk_line(d, b_field, c, dd, e);
  else if (d.device_class == kClassPrinter)
    ok = printer_line(d, b, dd, e);
  else
    ok = terminal_line(d, given_kind, a, b, c, dd, e);
  if (!ok) return false;
  g_ipl_phase = 3;
  return true;
}
