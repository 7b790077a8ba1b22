// The DUMP sections that describe the whole task: the global ESCAPE WHEN,
// the ADDR'ed programs, windows, channels, the IPL configuration with the
// PRM settings and the device table, the system variables, the formats,
// the keyword list and the version lines.
#include <sys/utsname.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "channels/channel_layer.h"
#include "channels/channel_table.h"
#include "channels/file_descriptor.h"
#include "channels/os_file_host.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/fig_stack.h"
#include "engine/lexer.h"
#include "engine/main_loop.h"
#include "engine/opcode_table.h"
#include "engine/public_slots.h"
#include "engine/top_level.h"
#include "engine/value_stack.h"
#include "extdata/remote_timeout_counts.h"
#include "formats/field_values.h"
#include "formats/format_table.h"
#include "frontend/front_end_flags.h"
#include "functions/date_functions.h"
#include "functions/record_field_values.h"
#include "startup/device_table.h"
#include "startup/environment.h"
#include "startup/host_time.h"
#include "startup/ipl_lines.h"
#include "startup/ipl_reader.h"
#include "startup/os_services.h"
#include "startup/prm_options.h"
#include "statements/stmt_dump.h"

namespace {

// --- value of a system variable ---------------------------------------------

struct SystemVariable {
  const char* name;
  uint8_t code;       // expression code, or the extended code after 0x8F
  // Selects which of the two slot functions turns the code into a table index. The same byte can
  // stand for different things in the two sets, so the flag and the code belong together.
  bool extended;
  // Decides the layout in dump_system_variables: a number after an equals sign, or a string with
  // length and hex. It must agree with the type the expression code returns, since the other
  // output variable stays empty.
  bool number;
  // Marks the variables that remain when the report is limited to the common ones.
  bool common;
};
// In the order the section writes them.
constexpr SystemVariable kSystemVariables[] = {
    {"ARGC", 0xCE, true, true, false},        {"CDN", 0xAD, true, true, false},
    {"CDS", 0xAE, true, false, false},        {"CMASK", 0xDD, true, false, false},
    {"CTL", 0x92, false, true, true},         {"DATEMASK", 0xDC, true, false, false},
    {"DATESTRINGS", 0xC6, true, false, false}, {"DAY", 0x90, false, false, false},
    {"DIR", 0xC4, true, false, true},         {"DNE", 0xD6, true, false, false},
    {"DSZ", 0x94, false, true, false},        {"ERC", 0xE1, true, true, true},
    {"ERR", 0x93, false, true, true},         {"ERRBUF", 0xD8, true, false, false},
    {"ESC", 0x99, false, false, false},       {"FDT", 0xB6, true, true, false},
    {"FMTNL", 0xD9, true, false, false},      {"HOTKEY", 0xDE, true, false, false},
    {"OCH", 0x9D, false, false, false},       {"PGCHARBASE", 0xD1, true, false, false},
    {"PGN", 0x9B, false, false, true},        {"PRC", 0x9F, false, true, true},
    {"PREFIX", 0xB9, true, false, true},      {"PRM", 0xD5, true, false, false},
    {"PSZ", 0x95, false, true, true},         {"PTN", 0xB7, true, true, false},
    {"QUO", 0x98, false, false, false},       {"SEP", 0x9A, false, false, false},
    {"SYS", 0x9C, false, false, true},        {"TIM", 0x91, false, true, false},
    {"TRACEMODE", 0xD2, true, false, true},   {"TSM", 0x97, false, false, false},
    {"UNT", 0x9E, false, true, false},
};

// Runs the variable's expression code on scratch cells; the value (a
// number, or its text) comes back as a copy.
bool system_variable_value(const SystemVariable& v, ValueCell* number, std::string* text) {
  // Both objects live until the return, so the strings and errors made by the expression code stay
  // within this call. This is why the text is copied out instead of being returned as a cell.
  ScratchStrings scratch;
  DeferredErrors deferred;
  const int slot = v.extended ? extended_opcode_slot(v.code) : opcode_slot(v.code);
  // A code without a slot or without a handler counts as having no value, which the callers handle
  // as they do a failed evaluation.
  if (slot < 0 || slot >= kOpcodeSlots || g_expr_opcode_table[slot] == nullptr) return false;
  const ValueCell* result = g_expr_opcode_table[slot](g_eval_top);
  // On failure neither output is written, so callers keep the values they set beforehand.
  if (deferred.stored() != DeferredErrors::kNone || result == nullptr) return false;
  if (result->is_string()) {
    text->assign(reinterpret_cast<const char*>(cell_string(*result)), result->str_length());
    return true;
  }
  *number = *result;
  return true;
}

// Takes a fixed-size field up to its first zero byte or its full size, whichever comes first, and
// drops trailing blanks. A field filled to the last byte needs no terminator.
std::string trimmed(const char* text, size_t size) {
  size_t n = strnlen(text, size);
  while (n > 0 && text[n - 1] == ' ') --n;
  return std::string(text, n);
}

// --- IPLPRMS --------------------------------------------------------------------

struct PrmSwitchRow {
  const char* name;
  int number;
};
// Writes one parameter line with fixed columns for name, status and default mark. The caller
// decides what the default is, as it differs from row to row.
void prm_row(const char* name, const std::string& status, bool is_default) {
  dump_pad(3);
  dump_text(name);
  dump_pad(30);
  dump_text(status);
  if (is_default) {
    dump_pad(50);
    dump_text("<< Default >>");
  }
  dump_line_end();
}
// For switches whose default is off. A setting with another default, or one shown with reversed
// sense, goes through prm_row directly.
void switch_row(const char* name, int number) {
  const bool on = g_prm_switches[number] != 0;
  prm_row(name, on ? "On" : "Off", !on);
}
std::string hex_byte(uint8_t b) {
  static const char kDigits[] = "0123456789ABCDEF";
  return std::string{kDigits[b >> 4], kDigits[b & 15]};
}

void dump_ipl_prms() {
  dump_line_end();
  dump_text("Parameter (PRM)              Status");
  dump_line_end();
  switch_row("ALLOC", kPrmAlloc);
  prm_row("BASE-YEAR", std::to_string(g_prm_base_year), g_prm_base_year == 1900);
  prm_row("BTRIEVE", g_prm_btrieve ? "On" : "Off", g_prm_btrieve == 0);
  {
    // Builds the mask from a template. Position 2 takes the decimal character, the last "$" is
    // dropped, and the currency text is appended from position 6. A comma with "EUR" gives
    // ".=,|$=EUR"; the default needs "." and a lone "$".
    std::string cmask = ".=.|$=$";
    cmask[2] = static_cast<char>(g_cmask_default[0]);
    cmask.pop_back();
    cmask += trimmed(reinterpret_cast<const char*>(g_cmask_default + 2), sizeof g_cmask_default - 2);
    prm_row("CMASK", cmask, g_cmask_default[0] == '.' && cmask.substr(6) == "$");
  }
  prm_row("COBOL",
          g_prm_cobol ? "On - 0," + std::to_string(-g_prm_cobol_sector) + ",0" : std::string("Off"),
          g_prm_cobol == 0);
  switch_row("CREATWDBATTR", kPrmCreatWdbAttr);
  switch_row("CVTSTRIP", kPrmCvtstrip);
  {
    const std::string debug = trimmed(g_prm_debug, sizeof g_prm_debug);
    prm_row("DEBUG", debug.empty() ? "Off" : debug, debug.empty());
  }
  switch_row("DISABLE", kPrmDisable);
  prm_row("DONTCHECKTEXT", g_prm_switches[kPrmDontCheckText] ? "Off" : "On", g_prm_switches[kPrmDontCheckText] == 0);
  {
    const std::string edit = trimmed(g_prm_edit_program, 64);
    prm_row("EDIT", edit, std::strncmp(g_prm_edit_program, "*EDIT*", 6) == 0);
    const std::string editf = trimmed(g_prm_editf_program, 64);
    prm_row("EDITF", editf, std::strncmp(g_prm_editf_program, "8EDITF", 6) == 0);
  }
  switch_row("EDITPUBLICS", kPrmEditPublics);
  switch_row("ERRMASK", kPrmErrmask);
  switch_row("FULL-COMPARE", kPrmFullCompare);
  switch_row("IEEESWAP", kPrmIeeeswap);
  switch_row("IF47", kPrmIf47);
  switch_row("JOURNALING", kPrmJournaling);
  switch_row("LISTPAREN", kPrmListparen);
  switch_row("LOCKBYCHANNEL", kPrmLockByChannel);
  switch_row("LONG-PROMPT", kPrmLongPrompt);
  // LONGVAR and SHORTVAR are two views of one flag: zero shows LONGVAR as On here and SHORTVAR as
  // Off further down, both marked as default.
  prm_row("LONGVAR", g_prm_shortvar ? "Off" : "On", g_prm_shortvar == 0);
  prm_row("NOBANNER", g_prm_nobanner ? "On" : "Off", g_prm_nobanner == 0);
  switch_row("NOROUND", kPrmNoround);
  prm_row("NOSTRERR", g_prm_nostrerr ? "On" : "Off", g_prm_nostrerr == 0);
  switch_row("NOTRANS", kPrmNotrans);
  prm_row("NOWINCLOSE", g_prm_nowinclose ? "On" : "Off", g_prm_nowinclose == 0);
  switch_row("ORA-DONTWRITENULLS", kPrmOraDontWriteNulls);
  switch_row("ORA-NVLNULLS", kPrmOraNvlNulls);
  switch_row("OFF-ERR127", kPrmOffErr127);
  if (g_prm_openlib_count == 0) {
    prm_row("OPENLIB", "Off", true);
  } else {
    // Bounded by the table size as well as the count. The first entry carries the parameter name,
    // and the following ones fill just the status column.
    for (uint32_t i = 0; i < g_prm_openlib_count && i < kMaxOpenlibs; ++i) {
      const std::string entry = g_prm_openlib_names[i] + "," + std::to_string(g_prm_openlib_channels[i]);
      if (i == 0) {
        dump_pad(3);
        dump_text("OPENLIB");
      }
      dump_pad(30);
      dump_text(entry);
      dump_line_end();
    }
  }
  {
    // The setting is the upper half of the byte. For 0xC0 the digit is 12, hex_byte gives "0C",
    // and dropping the first character leaves "C".
    const uint8_t digit = g_prm_pgcharbase >> 4;
    prm_row("PGCHARBASE", hex_byte(digit).substr(1), g_prm_pgcharbase == 0xC0);
  }
  prm_row("PUBLICS", std::to_string(g_prm_publics), g_prm_publics == 100);
  prm_row("QUIT", std::to_string(g_prm_quit_char), g_prm_quit_char == 2);
  switch_row("READONLY", kPrmReadonly);
  prm_row("SEP", hex_byte(g_prm_sep), g_prm_sep == 0x8A);
  switch_row("SERIAL-EOF", kPrmSerialEof);
  prm_row("SHORTVAR", g_prm_shortvar ? "On" : "Off", g_prm_shortvar == 0);
  switch_row("SHORT-ERROR", kPrmShortError);
  switch_row("SLEEPLOCK", kPrmSleeplock);
  switch_row("SMPLOCK", kPrmSmplock);
  // This row appears only with a remote console.
  if (g_remote_console)
    prm_row("SOCKETPOLLRATE", std::to_string(g_prm_socketpollrate), g_prm_socketpollrate == 1000);
  {
    // The size comes from the bounds of the stack area actually in use, not from a stored setting.
    const uint32_t stack = static_cast<uint32_t>(g_fig_end - g_fig_base);
    prm_row("STACK", std::to_string(stack), stack == kFigDefaultSize);
  }
  // SYSTEM runs every command through the host's shell, whatever SYSTEM=
  // names; the setting is only seen as not the default.
  prm_row("SYSTEM", kSystemShell, std::strncmp(g_prm_system_shell, "command.com", 11) == 0);
  switch_row("UNIQUE-KEYS", kPrmUniqueKeys);
  switch_row("UPPER", kPrmUpper);
  switch_row("VAR-NOTSET-ERR", kPrmVarNotsetErr);
  prm_row("WAITLOCK", std::to_string(g_prm_waitlock), g_prm_waitlock == 15);
  prm_row("WINDOWCOUNT", std::to_string(g_prm_windowcount), g_prm_windowcount == 50);
}

// --- IPLDEVS --------------------------------------------------------------------

uint32_t significant_bits(uint64_t v) {
  uint32_t n = 0;
  while (v != 0) {
    ++n;
    v >>= 1;
  }
  return n;
}

// Writes the last two decimal digits with a leading zero, so 7 becomes "07" and 107 does too.
void two_digits(uint32_t n) {
  const std::string s = std::to_string(n % 100);
  dump_text(s.size() < 2 ? "0" + s : s);
}

std::string device_name(const DeviceRecord& d) { return std::string(d.name, strnlen(d.name, sizeof d.name)); }

// A length that does not fit inside the argument field yields an empty text, which keeps the copy
// within the record.
std::string device_argument(const DeviceRecord& d) {
  return std::string(d.argument, d.argument_length < sizeof d.argument ? d.argument_length : 0);
}

// Closes a device table: any tells whether the loop before wrote a row, and an empty table gets a
// line saying so.
void none_defined_unless(bool any) {
  if (any) return;
  dump_text("    None defined");
  dump_line_end();
}

// A count right-aligned in `width` characters, all nines when longer.
void dump_count(uint32_t n, int width) {
  char text[16];
  // The width is a minimum for the format, so a longer number comes out longer and is replaced by
  // nines. 12345 in width 4 becomes "9999". Widths other than 4 get five nines, which suits the
  // callers' other width, 5.
  std::snprintf(text, sizeof text, "%*u", width, n);
  if (std::strlen(text) > static_cast<size_t>(width)) std::snprintf(text, sizeof text, "%s", width == 4 ? "9999" : "99999");
  dump_text(text);
}

// The remote servers' reply-wait time-outs by level; nothing when no
// server-map entry matched a connection.
void dump_tcp_timeouts() {
  const std::vector<ServerTimeoutCounts> servers = remote_timeout_counts();
  if (servers.empty()) return;
  dump_line_end();
  dump_text("*** TCP TIMEOUT INFORMATION");
  dump_line_end();
  dump_text("                                            Level");
  dump_line_end();
  dump_text("Server                 1    2    3    4    5    6    7    8    9   10 Total SP");
  dump_line_end();
  for (const ServerTimeoutCounts& s : servers) {
    // Two characters, a colon and up to 17 more make at most 20, which keeps the server name clear
    // of the first count at column 21.
    dump_text(s.name.substr(0, 2) + ":" + s.host.substr(0, 17));
    for (int i = 1; i <= kTimeoutLevels; ++i) {
      // Level 1 starts at column 21 and level 10 at column 66, five columns apart. The total
      // follows at 71.
      dump_pad(static_cast<uint32_t>(5 * i + 16));
      dump_count(s.level[i - 1], 4);
    }
    dump_pad(71);
    dump_count(s.total, 5);
    dump_text(s.secure ? " S " : "   ");
    dump_line_end();
  }
}

// Writes the disk, terminal and printer tables from the device table. The STATS option replaces
// them with the time-out counts, and LOCKS or OPTIONS widens the disk table and leaves out the
// other two.
void dump_ipl_devices() {
  if (dump_option_yes(kDumpOptStats)) {
    dump_tcp_timeouts();
    return;
  }
  const bool locks = dump_option_yes(kDumpOptLocks);
  const bool options = dump_option_yes(kDumpOptOptions);
  // The widths of the optional columns, added to the positions of the columns behind them. With
  // both options the path moves from column 30 to 30 + 7 + 13 = 50.
  const uint32_t L = locks ? 7 : 0, O = options ? 13 : 0;
  dump_line_end();
  dump_text("Devices (DEV)");
  dump_line_end();
  dump_text("  Disk   Enabled ");
  if (locks) dump_text(" LkCode");
  if (options) dump_text(" Cache  Share");
  dump_text("  Sub-dirs  Path");
  dump_line_end();
  bool any = false;
  // The count is held against the table size too, so an overlarge count does not run past the
  // table.
  for (uint32_t i = 0; i < g_device_count && i < g_device_table_size; ++i) {
    const DeviceRecord& d = g_device_table[i];
    const uint32_t c = d.device_class;
    if (c != kClassDisk && c != kClassSocketServer && c != kClassOdbcServer && c != kClassRemoteServer) continue;
    any = true;
    dump_pad(5);
    dump_text(device_name(d));
    dump_pad(12);
    dump_put_yes_no(d.not_connected == 0);
    if (locks) {
      dump_pad(20);
      dump_text(d.lock_letter ? "T" : "R");
      // The lock base is shown as the position of its highest set bit: a base with bit 30 set
      // gives 31, written between the letter and the direction.
      two_digits(significant_bits(d.lock_base));
      dump_text(d.lock_direction ? "D" : "U");
    }
    if (options) {
      dump_pad(20 + L);
      dump_put_yes_no(d.no_caching == 0);
      dump_pad(27 + L);
      dump_put_yes_no(d.no_share == 0);
    }
    const std::string argument = device_argument(d);
    // For a device reached through a server, the argument up to the first colon is shown in place
    // of the path. Without a colon the whole argument appears.
    if (d.server_type != 0) {
      dump_pad(30 + L + O);
      dump_text("Access using server ");
      dump_text(argument.substr(0, argument.find(':')));
    } else if (d.prefix != 0 && c == kClassDisk) {
      dump_pad(30 + L + O);
      dump_text("Access using PREFIX");
    } else {
      dump_pad(22 + L + O);
      dump_put_yes_no(d.subdir_length != 0);
      dump_pad(30 + L + O);
      dump_text(argument);
    }
    dump_line_end();
  }
  none_defined_unless(any);
  // The headings below have no lock or option columns, so the detailed forms end with the disk
  // table.
  if (locks || options) return;
  dump_line_end();
  dump_text("  Terminal    Driver         Port");
  dump_line_end();
  any = false;
  for (uint32_t i = 0; i < g_device_count && i < g_device_table_size; ++i) {
    const DeviceRecord& d = g_device_table[i];
    if (d.device_class != kClassTerminal) continue;
    any = true;
    dump_pad(5);
    dump_text(device_name(d));
    dump_pad(15);
    dump_text(d.window_kind != 0 ? "Window" : "Non-window");
    dump_pad(30);
    dump_text(device_argument(d));
    dump_line_end();
  }
  none_defined_unless(any);
  dump_line_end();
  dump_text("  Printer    Type        Width   Lock   Timeout  Command");
  dump_line_end();
  static const char* const kSpoolTypes[5] = {"0=No Spool", "1=Spool, pipe", "2=Slave", "3=Spool, /tmp",
                                             "4=File append"};
  any = false;
  for (uint32_t i = 0; i < g_device_count && i < g_device_table_size; ++i) {
    const DeviceRecord& d = g_device_table[i];
    if (d.device_class != kClassPrinter) continue;
    any = true;
    dump_pad(5);
    dump_text(device_name(d));
    dump_pad(12);
    // A spool type beyond the table leaves the column blank instead of reading past the five
    // names.
    dump_text(d.spool_type < 5 ? kSpoolTypes[d.spool_type] : "");
    dump_pad(27);
    // The width shown is the buffer size less 4, so 136 gives 132. Sizes below 4 show 0, not a
    // value below zero.
    dump_put_integer(d.buffer_size >= 4 ? d.buffer_size - 4 : 0);
    dump_pad(35);
    dump_put_yes_no(d.printer_lock != 0);
    dump_pad(43);
    // The device's own time-out is used when set, and the default when it is 0.
    dump_put_integer(d.printer_timeout != 0 ? d.printer_timeout : d.printer_timeout_default);
    dump_pad(50);
    dump_text(device_argument(d));
    dump_line_end();
  }
  none_defined_unless(any);
}

void dump_ipl_file() {
  dump_line_end();
  dump_text("IPL input file = ");
  dump_text(g_ipl_file_name);
  dump_line_end();
}

// A daylight-saving change point: NTD( under "MON DD, HH:MI" of the day
// number of this year's day `day` plus the minute as a day's fraction (to
// six places).
std::string change_point(const std::string& year, int32_t day, int32_t minute) {
  ScratchStrings scratch;
  DeferredErrors deferred;
  // The stack position is remembered so that the second function starts from the same place as the
  // first and sees just the two cells pushed for it.
  ValueCell* const start = g_eval_top;
  char text[8];
  // Year and day form the text that the mask YYDDD reads: year "26" and day 87 give "26087". The
  // day is padded to three digits because the mask has a fixed width.
  std::snprintf(text, sizeof text, "%s%03d", year.c_str(), day % 1000);
  push_string(reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(std::strlen(text)));
  push_string(reinterpret_cast<const uint8_t*>("YYDDD"), 5);
  // The result is copied into a local cell, since the stack area it may sit in is used again
  // below.
  const ValueCell day_number = *fn_dtn(g_eval_top);
  // Adding 720, half of 1440, rounds to the nearest millionth. Minute 120 gives 120000720 / 1440 =
  // 83333, written as 0.083333 of a day.
  const int64_t millionths = (static_cast<int64_t>(minute) * 1000000 + 720) / 1440;
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, "0.%06lld", static_cast<long long>(millionths % 1000000));
  const ValueCell point = add_numbers(day_number, number_of_text(fraction));
  g_eval_top = start;
  push_cell(point);
  push_string(reinterpret_cast<const uint8_t*>("MON DD, HH:MI"), 13);
  const ValueCell* shown = fn_ntd(g_eval_top);
  // If either conversion fails the text is empty, and the configuration line shows its label
  // alone.
  if (deferred.stored() != DeferredErrors::kNone || !shown->is_string()) return std::string();
  return std::string(reinterpret_cast<const char*>(cell_string(*shown)), shown->str_length());
}

// The current two-digit year, from DAY.
std::string current_year() {
  // DAY is evaluated through the same table and function as in the system variable section. If it
  // fails or is shorter than 8 characters, the year falls back to "00".
  for (const SystemVariable& v : kSystemVariables) {
    if (std::strcmp(v.name, "DAY") != 0) continue;
    ValueCell unused{};
    std::string day;
    if (!system_variable_value(v, &unused, &day) || day.size() < 8) return "00";
    // With date format 'Y' the year stands first, as in "26/03/28". In the other formats it is at
    // positions 6 and 7, as in "03/28/26".
    return g_date_format == 'Y' ? day.substr(0, 2) : day.substr(6, 2);
  }
  return "00";
}

void dump_ipl_config() {
  auto item = [](const char* label, const std::string& value) {
    dump_text(label);
    dump_text(value);
    dump_line_end();
  };
  item("Device definitions = ", std::to_string(g_device_count));
  item("Number of FDT's = ", std::to_string(g_fdt_count));
  item("Date format = ", std::string(1, static_cast<char>(g_date_format)));
  item("Date delimiter = ", std::string(1, static_cast<char>(g_date_delimiter)));
  // The daylight-saving lines appear only while that setting is active. The year is fetched once
  // and used for both change points.
  if (g_daylight_active != 0) {
    const std::string year = current_year();
    item("DST begin = ", change_point(year, g_dst_start_day, g_dst_start_minute));
    item("DST end = ", change_point(year, g_dst_end_day, g_dst_end_minute));
    item("DST adjust = ", std::to_string(g_dst_shift_minutes) + " minutes");
  }
  item("Partition size = ", std::to_string(g_string_end - g_partition_base));
}

// --- channels -----------------------------------------------------------------

struct ChannelRow {
  uint16_t number;
  std::string text;
};

// The common layout for files, printers and terminals. It gets finished rows, so nothing is read
// from the channel table while output is written.
void channel_table(const char* title, const char* heading, const std::vector<ChannelRow>& rows) {
  dump_line_end();
  dump_text(title);
  dump_line_end();
  if (rows.empty()) {
    dump_text("    No channels open");
    dump_line_end();
    return;
  }
  dump_text(heading);
  dump_line_end();
  for (const ChannelRow& r : rows) {
    dump_pad(5);
    dump_put_integer(r.number);
    dump_pad(21);
    dump_text(r.text);
    dump_line_end();
  }
}

// The channels' rows are taken first: the walk reads the table, the rows
// are written after it.
std::vector<ChannelRow> channel_rows(uint32_t device_class) {
  std::vector<ChannelRow> rows;
  for (const ChannelTableEntry* e = g_channel_table; e != nullptr && e < g_channel_table_end; ++e) {
    // Free slots carry a marker number, and numbers from kSystemChannel upward are kept out of the
    // report.
    if (e->number == kUnusedChannelSlot || e->number >= kSystemChannel) continue;
    // The current channel's state is in the working area.
    const ChannelBlock* b = e->number == g_channel_number && g_cur_channel.device != nullptr ? &g_cur_channel : e->block;
    if (b == nullptr || b->device == nullptr) continue;
    const FileDescriptor* f = b->fdt;
    // The file descriptor's class takes precedence; a channel without a descriptor is classed by
    // its device.
    const uint32_t c = f != nullptr ? f->device_class : b->device->device_class;
    // The console channel is listed as a terminal whatever its class is, so this test stands
    // before the class comparison.
    if (device_class == kClassTerminal && e->number == kConsoleChannel) {
      rows.push_back({e->number, std::string(b->device->name, strnlen(b->device->name, 4))});
      continue;
    }
    if (c != device_class) continue;
    if (device_class == kClassDisk) {
      // The console, transaction log and journal channels are left out of the file list even when
      // their class is disk.
      if (e->number == kConsoleChannel || e->number == kTransactionLogChannel || e->number == kJournalChannel) continue;
      if (f == nullptr || b->file_type == 5 || b->file_type == kTypeDirectory) continue;
      rows.push_back({e->number, std::string(f->name, strnlen(f->name, sizeof f->name))});
    } else if (device_class == kClassPrinter) {
      rows.push_back({e->number, std::string(b->device->name, strnlen(b->device->name, 2))});
    } else {
      rows.push_back({e->number, std::string(b->device->name, strnlen(b->device->name, 4))});
    }
  }
  return rows;
}

// --- formats ------------------------------------------------------------------

// The value as the data name gives it; a field whose bytes do not decode
// is shown as invalid with its bytes, and the report goes on.
void dump_field_value(const FormatRecord* f, int view, uint32_t field, uint32_t occurrence, bool occurs) {
  const uint8_t* d = format_field(f, field);
  // The two views of a format keep separate data images, and the view number selects the list.
  const std::vector<uint8_t>& image = f->lists[kListImage + view];
  std::string raw;
  if (d != nullptr) {
    const uint32_t length = field_length(d);
    // Occurrences count from 1, and 0 stands for a field that does not repeat. A field at offset
    // 10 with length 4 has its third occurrence at 10 + 2 * 4 = 18. The 64-bit sum keeps the range
    // test below from wrapping.
    const uint64_t at = field_offset(d) + static_cast<uint64_t>(occurrence > 0 ? occurrence - 1 : 0) * length;
    if (at + length <= image.size()) raw.assign(reinterpret_cast<const char*>(image.data() + at), length);
  }
  std::string text;
  ValueCell number{};
  bool is_number = false;
  // If the field lies outside the image, raw is still empty and its size does not match the field
  // length. The missing definition is tested first because field_length needs one.
  bool invalid = d == nullptr || raw.size() != field_length(d);
  if (!invalid) {
    ScratchStrings scratch;
    DeferredErrors deferred;
    // The failure flag is cleared before decoding, so that an earlier failure is not blamed on
    // this field, and again afterwards, so that a bad field does not affect what follows.
    g_call_failed = 0;
    g_field_direction = 0;
    const ValueCell* v =
        push_field_value(d, reinterpret_cast<const uint8_t*>(raw.data()), static_cast<uint32_t>(raw.size()));
    if (deferred.stored() != DeferredErrors::kNone || g_call_failed != 0 || v == nullptr) {
      invalid = true;
    } else if (v->is_string()) {
      // The text is copied while the scratch strings are still in scope; the output is written
      // after they are gone.
      text.assign(reinterpret_cast<const char*>(cell_string(*v)), v->str_length());
    } else {
      number = *v;
      is_number = true;
    }
    g_call_failed = 0;
  }
  if (invalid) {
    // The line end separates the message from the data name, and the bytes are shown below it.
    // Fields outside the image show length 0 here.
    dump_line_end();
    if (occurs) dump_text("  ");
    dump_text("   >> Invalid data <<");
    dump_put_string(reinterpret_cast<const uint8_t*>(raw.data()), static_cast<uint32_t>(raw.size()));
    return;
  }
  if (is_number)
    dump_put_value(number);
  else
    dump_put_string(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
}

// Writes one view of a format: its name behind the sigil, the number of fields, then each field by
// its number from 1. A repeating field gets a count line and one value for each occurrence.
void dump_format(const FormatRecord* f, int view, char sigil) {
  dump_line_end();
  dump_text(std::string(1, sigil) + std::string(reinterpret_cast<const char*>(f->name), kFormatNameBytes));
  dump_pad(40);
  dump_text("Number of data elements = ");
  dump_put_integer(f->field_count);
  dump_line_end();
  for (uint32_t n = 1; n <= f->field_count; ++n) {
    if (dump_interrupted()) return;
    const uint8_t* name = format_field_name(f, n);
    dump_text("  .");
    dump_text(trimmed(reinterpret_cast<const char*>(name), kFieldNameBytes));
    const uint8_t* d = format_field(f, n);
    if (d != nullptr && field_occurs(d)) {
      const uint32_t count = field_occurrences(f, n);
      // A repeating field with no occurrences contradicts its own definition, so the report ends
      // here, unlike a value that does not decode.
      if (count == 0) dump_fail(kErrFormatCorrupt);
      dump_text("()");
      dump_pad(40);
      dump_text("Number of occurrences = ");
      dump_put_integer(count);
      dump_line_end();
      for (uint32_t i = 1; i <= count; ++i) {
        dump_text("    (");
        dump_put_integer(i);
        dump_text(")");
        dump_field_value(f, view, n, i, true);
      }
      continue;
    }
    dump_field_value(f, view, n, 0, false);
  }
}

// The GLOBAL ESCAPE WHEN condition as text: the statement is kept listed
// whole, its keywords in front of the condition.
std::string escape_condition_text() {
  static constexpr char kStatement[] = "GLOBAL ESCAPE WHEN ";
  std::string text(g_global_escape_text, g_global_escape_text_len);
  // The prefix is removed only when the text starts with it, blank included. Other text is shown
  // unchanged.
  if (text.compare(0, sizeof kStatement - 1, kStatement) == 0) text.erase(0, sizeof kStatement - 1);
  return text;
}

}  // namespace

void dump_escape_when() {
  dump_line_end();
  dump_text("*** GLOBAL ESCAPE WHEN INFORMATION");
  dump_line_end();
  if (g_global_escape_text != nullptr && g_global_escape_text_len > 0) {
    dump_text("    Breakpoint:");
    dump_line_end();
    dump_text("--->");
    dump_text(escape_condition_text());
  } else {
    dump_text("    No breakpoints currently active");
  }
  dump_line_end();
}

void dump_addr_programs() {
  dump_line_end();
  dump_text("*** ADDR'ED PROGRAMS");
  dump_line_end();
  bool any = false;
  for (const PublicProgramSlot* s = g_public_programs_used; s != nullptr; s = s->next_used) {
    // Slots of other kinds are in the same list and are passed over.
    if (s->kind != 2) continue;
    any = true;
    dump_pad(4);
    dump_text(std::string(reinterpret_cast<const char*>(s->name), s->name_length));
    dump_line_end();
  }
  if (!any) {
    dump_text("    No programs currently ADDR'ed");
    dump_line_end();
  }
}

// Writes nothing and ends with kErrNotProvided.
void dump_ghosts() { dump_fail(kErrNotProvided); }

void dump_files() { channel_table("Files", "  Channel         File Name", channel_rows(kClassDisk)); }
void dump_printers() { channel_table("Printers", "  Channel         Printer I.D.", channel_rows(kClassPrinter)); }
void dump_terminals() { channel_table("Terminals", "  Channel         Task I.D.", channel_rows(kClassTerminal)); }

// Writes the heading and then one table, or the three in turn when the general section is asked
// for.
void dump_channels(uint8_t section) {
  dump_line_end();
  dump_text("*** CHANNEL INFORMATION");
  dump_line_end();
  if (section == kDumpChannels || section == kDumpFiles) dump_files();
  if (section == kDumpChannels || section == kDumpPrinters) dump_printers();
  if (section == kDumpChannels || section == kDumpTerminals) dump_terminals();
}

void dump_ipl(uint8_t section) {
  dump_line_end();
  dump_text("*** IPL ENVIRONMENT INFORMATION");
  dump_line_end();
  // dump_ipl_config does not start with a line end as dump_ipl_file and dump_ipl_prms do, so the
  // gap below the heading is made here when it is asked for alone.
  if (section == kDumpIplConfig) dump_line_end();
  const bool all = section == kDumpIplInfo;
  if (all || section == kDumpIplFile) dump_ipl_file();
  if (all || section == kDumpIplConfig) dump_ipl_config();
  if (all || section == kDumpIplPrms) dump_ipl_prms();
  if (all || section == kDumpIplDevs) dump_ipl_devices();
}

void dump_system_variables(bool common_only) {
  dump_line_end();
  dump_text("*** SYSTEM VARIABLES");
  dump_line_end();
  dump_line_end();
  for (const SystemVariable& v : kSystemVariables) {
    if (common_only && !v.common) continue;
    if (dump_interrupted()) return;
    ValueCell number{};
    std::string text;
    if (std::strcmp(v.name, "DSZ") == 0) {
      // Taken directly from the current gap between heap end and string area, without running the
      // variable's expression code.
      number = make_integer_cell(static_cast<int32_t>(g_string_end - g_heap_end));
    } else if (std::strcmp(v.name, "TSM") == 0) {
      // The status text as the exception left it, zero bytes included,
      // where TSM stops at the first zero.
      text.assign(reinterpret_cast<const char*>(g_tsm_text), 32);
    } else if (!system_variable_value(v, &number, &text)) {
      // A variable that cannot be evaluated is still listed, as zero or as an empty string
      // according to its row, because number and text are fresh for each one.
      text.clear();
    }
    dump_text(v.name);
    if (v.number)
      dump_put_value(number);
    else
      dump_put_string(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
  }
}

void dump_formats() {
  dump_line_end();
  dump_text("*** FORMATS/DATA NAMES");
  dump_line_end();
  const std::string wanted = dump_option_text(kDumpOptName);
  for (int pass = 0; pass < 2; ++pass) {
    const char sigil = pass == 0 ? '#' : '%';
    // The first character of a wanted name picks the pass: "#" for the local view and "%" for the
    // global one. A name starting with anything else matches in neither pass.
    if (!wanted.empty() && wanted[0] != sigil) continue;
    const int view = pass == 0 ? kViewLocal : kViewGlobal;
    const uint8_t in_use = pass == 0 ? kIncludedLocal : kIncludedGlobal;
    for (uint32_t n = 1; n <= g_format_count; ++n) {
      const FormatRecord* f = format_by_number(n);
      if (f == nullptr || f->kind[view] == kViewNeverUsed || f->kind[view] == kViewUnused) continue;
      // The format must also be included in the view being written, so a format included in both
      // can appear once under each sigil.
      if ((f->include_flags & in_use) == 0) continue;
      if (!wanted.empty()) {
        std::string name = wanted.substr(1);
        // Format names are compared at their full fixed length, so the wanted name is padded with
        // blanks or cut to match: "#CUST" compares "CUST" and the blanks after it.
        name.resize(kFormatNameBytes, ' ');
        if (std::memcmp(name.data(), f->name, kFormatNameBytes) != 0) continue;
      }
      dump_format(f, view, sigil);
      if (dump_interrupted()) return;
    }
  }
}

void dump_help(const std::string& wanted) {
  // The display order, as indexes into kDumpSectionNames: the values 0 to 38, each once. If
  // kDumpSectionCount grows and this list does not, the language fills the rest with 0 and the
  // first name is shown again.
  static constexpr uint8_t kHelpOrder[kDumpSectionCount] = {
      0, 7, 25, 1, 10, 26, 18, 8, 27, 35, 9, 28, 4, 32, 29, 5, 11, 21, 6, 14,
      22, 3, 12, 19, 2, 13, 23, 36, 15, 24, 33, 16, 20, 30, 17, 38, 31, 34, 37,
  };
  dump_line_end();
  dump_text("*** DUMP KEYWORDS");
  dump_line_end();
  dump_line_end();
  std::vector<const char*> names;
  if (wanted.empty()) {
    for (const uint8_t code : kHelpOrder) names.push_back(kDumpSectionNames[code]);
  } else {
    // A wanted text matches anywhere in a name, with upper and lower case kept apart. The matches
    // come in table order, not in the order above.
    for (const char* name : kDumpSectionNames)
      if (std::string(name).find(wanted) != std::string::npos) names.push_back(name);
  }
  static constexpr uint32_t kColumns[3] = {25, 50, 75};
  for (size_t i = 0; i < names.size(); ++i) {
    dump_text(names[i]);
    dump_pad(kColumns[i % 3]);
    // The line ends after three names or after the last one. With no match at all nothing follows
    // the heading.
    if (i % 3 == 2 || i + 1 == names.size()) dump_line_end();
  }
}

void dump_version() {
  // The build's identification strings, each behind its 4-character marker;
  // the machine and the operating system are the host's own.
  utsname host{};
  // If uname fails the machine is shown as "unknown" and the system part stays blank, so the
  // report still has its lines.
  const bool known = uname(&host) == 0;
  const std::string computer = std::string("@(#)Computer: ") + (known ? host.machine : "unknown") +
                               "   OS Name/Level: " + (known ? std::string(host.sysname) + " " + host.release : "") +
                               "   ";
  const std::string identification[] = {
      "@(#)Kestrelmount BASIC CLIENT Level 8.7.0  (04/15/09)",
      "@(#) Feature: Journaling",
      "@(#) Feature: ODBC Client",
      computer,
  };
  dump_line_end();
  for (const std::string& id : identification) {
    // Drops the 4-character marker. The comparison with "Comp" below depends on this, as the
    // computer line then starts with that word.
    std::string text = id.substr(4);
    std::vector<std::string> lines;
    const size_t split = text.compare(0, 4, "Comp") == 0 ? text.find("OS N") : std::string::npos;
    if (split != std::string::npos) {
      // The computer line is written as two: up to "OS N", then from there on. The blanks that
      // separated the halves end up at the end of the first one and are removed by the trimming
      // below.
      lines.push_back(text.substr(0, split));
      lines.push_back(text.substr(split));
    } else {
      lines.push_back(text);
    }
    for (std::string& line : lines) {
      while (!line.empty() && line.back() == ' ') line.pop_back();
      dump_text(line);
      dump_line_end();
    }
  }
}
