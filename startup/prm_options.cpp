/*
 * Turns the PRM lines of the configuration into the settings the rest of the program reads.
 * ipl_line_prm walks the fields of the current line, finds each word in kPrmOptions and calls its
 * handler, which stores the value and returns the start of the next field, or null to stop the
 * configuration. On/off options share the array g_prm_switches; publish_prm_switches copies some
 * of them to variables of their own, so it has to run after the array changes. The array also
 * travels as four packed bytes, which stmt_set_prm takes from a string at run time.
 */
#include "startup/prm_options.h"

#include <cstring>

#include "channels/channel_layer.h"
#include "channels/os_file_host.h"
#include "engine/byte_primitives.h"
#include "engine/decimal.h"
#include "engine/enter_lines.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/lexer.h"
#include "engine/value_stack.h"
#include "engine/variable_heap.h"
#include "engine/variables.h"
#include "extdata/extdata_services.h"
#include "functions/conversion_functions.h"
#include "startup/host_time.h"
#include "startup/ipl_reader.h"
#include "startup/tz_rule.h"

uint8_t g_prm_switches[kPrmSwitchCount] = {};
// An alias into the array, so resetting or packing the switches covers journaling too.
uint8_t& g_journaling = g_prm_switches[kPrmJournaling];

// The file layer reads these by name; they replace its weak stand-ins.
uint8_t g_prm_waitlock = 15;
uint8_t g_prm_readonly = 0;
uint8_t g_journal_holds_locks = 0;
uint8_t g_prm_shortvar = 0;

uint32_t g_prm_base_year = 1900;
// Byte 0 is the decimal character, byte 1 the other one of the '.' and ',' pair, and the currency
// text follows from byte 2, ended by a zero byte.
uint8_t g_cmask_default[12] = {'.', ',', '$'};
uint8_t g_prm_cobol = 0;
int32_t g_prm_cobol_sector = 0;
uint8_t g_prm_btrieve = 0;
char g_prm_debug[65] = {};
char g_prm_edit_program[65] = {};
char g_prm_editf_program[65] = {};
JournalArgs g_prm_journal_args = {};
std::vector<std::string> g_prm_loadtriggers;
uint8_t g_prm_nobanner = 0;
uint8_t g_prm_nostrerr = 0;
uint8_t g_prm_nowinclose = 0;
std::string g_prm_openlib_names[kMaxOpenlibs];
uint16_t g_prm_openlib_channels[kMaxOpenlibs] = {};
uint32_t g_prm_openlib_count = 0;
// A length byte, the text, then a NUL.
uint8_t g_prm_oracle_login[160] = {};
uint8_t g_prm_pgcharbase = 0xC0;
uint32_t g_prm_publics = 100;
uint8_t g_prm_quit_char = 2;
uint8_t g_prm_sep = 0x8A;
uint8_t g_prm_cvtstrip = 0;
uint8_t g_prm_smehelp[14] = {};
uint32_t g_prm_socketpollrate = 1000;
uint32_t g_prm_stack = 8192;
char g_prm_system_shell[65] = {};
std::string g_prm_tplog_path;
std::string g_prm_tplog_name;
uint32_t g_prm_windowcount = 50;

namespace {

// dest needs n + 1 bytes, and text must not be longer than n, since its length is not checked
// here.
void set_padded(char* dest, const char* text, int n) {
  std::memset(dest, ' ', n);
  std::memcpy(dest, text, std::strlen(text));
  dest[n] = 0;
}

// strncmp stops at the NUL that ends the line, so a word longer than the remaining text is a plain
// mismatch.
bool starts_with(const uint8_t* p, const char* word) {
  return std::strncmp(reinterpret_cast<const char*>(p), word, std::strlen(word)) == 0;
}

const uint8_t* line_end() { return g_ipl_line + g_ipl_line_len; }

// An option handler gets the position right after its word and returns where
// the next field starts, or null after reporting an error that stops the
// configuration.
using OptionHandler = const uint8_t* (*)(const uint8_t* p, int arg);

// The word includes its '=' or ',' where a value must follow. What arg means depends on the
// handler: a switch index for opt_switch, a row of kRanged for opt_number, a choice between
// targets for others.
struct PrmOption {
  const char* word;
  OptionHandler handle;
  int arg;
};

const uint8_t* opt_switch(const uint8_t* p, int n) {
  g_prm_switches[n] = 1;
  return skip_ipl_field(p);
}

const uint8_t* opt_pipe_fstat_ok(const uint8_t* p, int) {
  g_prm_switches[kPrmPipeFstatOk] = 0;
  return skip_ipl_field(p);
}

// Returns null so that a handler can report and stop in one return statement.
const uint8_t* fail(const char* message) {
  report_ipl_error(message);
  return nullptr;
}

const uint8_t* opt_base_year(const uint8_t* p, int) {
  uint32_t year = 0;
  p = parse_ipl_number(p, &year);
  // 2000 is accepted; 1950 leaves a remainder of 50 and stops the configuration.
  if (year % 100 != 0) return fail("Invalid BASE-YEAR= parameter.\r\nThe base year must be a multiple of 100");
  g_prm_base_year = year;
  return p;
}

// The value is quoted: the decimal character, then up to 8 characters of currency text.
// CMASK=",EUR" gives ',' as decimal character, '.' as its partner and EUR as currency.
const uint8_t* opt_cmask(const uint8_t* p, int) {
  static const char kBad[] = "Invalid CMASK value";
  if (*p != '"') return fail(kBad);
  ++p;
  if (*p != '.' && *p != ',') return fail(kBad);
  const uint8_t decimal = *p++;
  const uint8_t* currency = p;
  while (*p != 0 && *p != '"') ++p;
  if (*p != '"') return fail(kBad);
  const size_t n = static_cast<size_t>(p - currency);
  if (n > 8) return fail(kBad);
  if (decimal == ',') {
    g_cmask_default[0] = ',';
    g_cmask_default[1] = '.';
  }
  // With no currency text, as in CMASK=",", the currency already set stays. Otherwise all 10 bytes
  // are cleared first, so that no tail of a longer text remains and a zero byte always follows the
  // new one.
  if (n > 0) {
    std::memset(g_cmask_default + 2, 0, 10);
    std::memcpy(g_cmask_default + 2, currency, n);
  }
  // The task starts with the setting, as SET CMASK "" brings it back.
  g_decimal_char = g_cmask_default[0];
  std::memset(g_currency, 0, sizeof g_currency);
  g_currency_len = 0;
  while (g_currency_len < 8 && g_cmask_default[2 + g_currency_len] != 0) {
    g_currency[g_currency_len] = g_cmask_default[2 + g_currency_len];
    ++g_currency_len;
  }
  return skip_ipl_field(p + 1);
}

const char kBtrieveCobol[] = "BTRIEVE and COBOL can not both be active";

const uint8_t* opt_cobol(const uint8_t* p, int) {
  while (*p == ' ') ++p;
  uint32_t first = 0, sector = 0;
  // The first number is read only to reach the second; its value is not used.
  p = parse_ipl_number(p, &first);
  p = parse_ipl_number(p, &sector);
  if (sector > 4) return fail("Invaild default sector parameter for RMS files");
  g_prm_cobol = 1;
  // Kept negated: a sector parameter of 3 is stored as -3, so the range is 0 to -4.
  g_prm_cobol_sector = -static_cast<int32_t>(sector);
  // This conflict is reported without stopping the scan. opt_btrieve makes the mirror test, so it
  // is noticed whichever word comes first.
  if (g_prm_btrieve) report_ipl_error(kBtrieveCobol);
  return skip_ipl_field(p);
}

const uint8_t* opt_btrieve(const uint8_t* p, int) {
  g_prm_btrieve = 1;
  if (g_prm_cobol) report_ipl_error(kBtrieveCobol);
  return skip_ipl_field(p);
}

const uint8_t* opt_debug(const uint8_t* p, int) { return copy_ipl_text(p, g_prm_debug, 64); }

const uint8_t* opt_dst_pre2007(const uint8_t* p, int) {
  apply_dst_pre2007();
  return skip_ipl_field(p);
}

const uint8_t* opt_edit(const uint8_t* p, int which) {
  return copy_ipl_text_padded(which == 0 ? g_prm_edit_program : g_prm_editf_program, p, 64);
}

const uint8_t* opt_journaling(const uint8_t* p, int) {
  // Fields are gathered in a local copy and assigned in one go. Their order on the line is fixed:
  // first number, directory, size, third number, fourth number.
  JournalArgs a{};
  p = skip_ipl_field(p);
  uint32_t n = 0;
  p = parse_ipl_number(p, &n);
  a.first_number = static_cast<int32_t>(n);
  p = copy_ipl_text_padded(a.directory, p, 128);
  uint32_t size = 0;
  p = parse_ipl_number(p, &size);
  // The size is given in units of 1048576 bytes and widened before multiplying: 4096 gives
  // 4294967296, which would wrap to 0 in 32 bits.
  a.size_bytes = static_cast<uint64_t>(size) * 1048576u;
  p = parse_ipl_number(p, &n);
  a.third_number = static_cast<int32_t>(n);
  p = parse_ipl_number(p, &n);
  // The fourth number is read in any case but kept only when a size was given.
  if (size != 0) a.fourth_number = static_cast<int32_t>(n);
  g_prm_journal_args = a;
  g_journaling = 1;
  return skip_ipl_field(p);
}

const uint8_t* opt_shortvar(const uint8_t* p, int value) {
  g_prm_shortvar = static_cast<uint8_t>(value);
  return skip_ipl_field(p);
}

// Takes the whole rest of the line as a comma-separated list, so no other option can follow it. An
// empty name, including one after a trailing comma, stops the configuration.
const uint8_t* opt_loadtrigger(const uint8_t* p, int) {
  const uint8_t* end = line_end();
  while (true) {
    const uint8_t* q = p;
    while (q < end && *q != ',') ++q;
    const size_t n = static_cast<size_t>(q - p);
    if (n == 0 || n > 8) return fail("Invalid 3GL Trigger name");
    // Each name goes in at the front, so the list A,B,C is held as C, B, A, and names from later
    // lines come before those of earlier ones.
    g_prm_loadtriggers.insert(g_prm_loadtriggers.begin(), std::string(reinterpret_cast<const char*>(p), n));
    if (q >= end) return end;
    p = q + 1;
  }
}

// These words are in the table only to stop the configuration with a message.
const uint8_t* opt_reject(const uint8_t*, int which) {
  return fail(which == 0 ? "MONITOR feature is not available" : "FILE WATCH invalid argument or feature is not available");
}

const uint8_t* opt_flag(const uint8_t* p, int which) {
  // The order must match the arg values of NOBANNER, NOSTRER and NOWINCLOSE in kPrmOptions.
  uint8_t* flags[] = {&g_prm_nobanner, &g_prm_nostrerr, &g_prm_nowinclose};
  *flags[which] = 1;
  return skip_ipl_field(p);
}

const uint8_t* opt_openlib(const uint8_t* p, int) {
  const uint8_t* end = line_end();
  const uint8_t* q = p;
  while (q < end && *q != ',') ++q;
  if (q >= end)
    return fail("A channel number must follow OPENLIB parameter as follows:\r\nPRM OPENLIB=libname,channel");
  std::string name(reinterpret_cast<const char*>(p), static_cast<size_t>(q - p));
  uint32_t channel = 0;
  const uint8_t* next = parse_ipl_number(q + 1, &channel);
  if (g_prm_openlib_count >= kMaxOpenlibs) return fail("Too many PRM OPENLIB's specified");
  bool used = false;
  // Two libraries may not share a channel. The checks all come before the store, so a refused
  // entry leaves the lists and the count as they were.
  for (uint32_t i = 0; i < g_prm_openlib_count; ++i) used |= g_prm_openlib_channels[i] == channel;
  if (channel < 1 || channel > 32764 || used) return fail("Channel number specified on PRM OPENLIB is invalid");
  g_prm_openlib_names[g_prm_openlib_count] = name;
  g_prm_openlib_channels[g_prm_openlib_count] = static_cast<uint16_t>(channel);
  ++g_prm_openlib_count;
  return next;
}

const uint8_t* opt_oracle_login(const uint8_t* p, int) {
  const uint8_t* end = line_end();
  // The login runs to the end of the line. A line holds at most 151 characters, 17 of them before
  // the login, so at most 134 remain and fit both the length byte and the 160-byte buffer.
  const size_t n = static_cast<size_t>(end - p);
  g_prm_oracle_login[0] = static_cast<uint8_t>(n);
  std::memcpy(g_prm_oracle_login + 1, p, n);
  g_prm_oracle_login[n + 1] = 0;
  // A login without a slash is reported, yet it stays stored and the scan goes on.
  if (std::memchr(p, '/', n) == nullptr) report_ipl_error("Invalid format for ORACLE-LOGIN");
  return skip_ipl_field(p);
}

// One hexadecimal digit becomes the high half of the byte: 'C' is 12, shifted to 0xC0. Only the
// first character is looked at.
const uint8_t* opt_pgcharbase(const uint8_t* p, int) {
  const uint8_t c = *p;
  if (c == '1') {
    g_prm_pgcharbase = 0x10;
  } else if (c == '8' || c == '9') {
    g_prm_pgcharbase = static_cast<uint8_t>((c - '0') << 4);
  } else if (c >= 'A' && c <= 'F') {
    g_prm_pgcharbase = static_cast<uint8_t>((c - 'A' + 10) << 4);
  } else {
    return fail("PGCHARBASE values are 1, 8, 9, A, B, C, D, E and F. Default value is C");
  }
  return skip_ipl_field(p);
}

// A number within [lo, hi] into *target, or the message.
struct RangedNumber {
  uint32_t lo, hi;
  const char* message;
};

// The row number is the arg of opt_number and also its switch case, so the three must be changed
// together. The row without a message accepts every 32-bit value, so its null never reaches fail.
const RangedNumber kRanged[] = {
    {5, 200, "PUBLICS value must be between 5 and 200. Default value is 100"},
    {0, 255, "Invalid QUIT definition"},
    {0, 0xFFFFFFFFu, nullptr},
    {2048, 64000, "CALL stack greater than max size (64000 bytes) or less than min (2048)"},
    {0, 60,
     "WAITLOCK value must be between 0 and 60. Default time to wait\r\nfor a record in a file to become available is "
     "15 seconds"},
    {5, 200, "WINDOWCOUNT value must be between 5 and 200. Default WINDOWCOUNT value is 50"},
};

const uint8_t* opt_number(const uint8_t* p, int which) {
  uint32_t v = 0;
  p = parse_ipl_number(p, &v);
  const RangedNumber& r = kRanged[which];
  // The range test comes before any store, and it also makes the narrowing casts below lossless.
  if (v < r.lo || v > r.hi) return fail(r.message);
  switch (which) {
    case 0: g_prm_publics = v; break;
    case 1: g_prm_quit_char = static_cast<uint8_t>(v); break;
    case 2: g_prm_socketpollrate = v; break;
    // Rounded up to a multiple of 4: 2049 becomes 2052. The limit 64000 is itself a multiple, so
    // rounding cannot pass it.
    case 3: g_prm_stack = (v + 3) & ~3u; break;
    case 4: g_prm_waitlock = static_cast<uint8_t>(v); break;
    default: g_prm_windowcount = v + 2; break;
  }
  return p;
}

const uint8_t* opt_sep(const uint8_t* p, int) {
  const int hi = hex_digit_value(p[0], false);
  // The second character is read only after a good first one, and the third only after a good
  // second, so a short value does not lead past the NUL.
  const int lo = hi < 0 ? -1 : hex_digit_value(p[1], false);
  if (lo < 0 || (p[2] != ',' && p[2] != 0))
    return fail(
        "Invalid SEP= parameter.\r\nThe value must be 2 characters long and a valid hexadecimal value\r\n( i.e. each "
        "character must be between '0' thru '9' or 'A' thru 'F' )");
  // "8A" gives 8 * 16 + 10 = 138, or 0x8A.
  g_prm_sep = static_cast<uint8_t>(hi * 16 + lo);
  return skip_ipl_field(p);
}

// Takes up to 13 printable characters, stored after a length byte in the 14-byte buffer. A comma
// is printable too and counts as part of the text.
const uint8_t* opt_smehelp(const uint8_t* p, int) {
  int n = 0;
  while (n < 13 && p[n] >= 32 && p[n] <= 126) ++n;
  g_prm_smehelp[0] = static_cast<uint8_t>(n);
  std::memcpy(g_prm_smehelp + 1, p, static_cast<size_t>(n));
  return skip_ipl_field(p + n);
}

const uint8_t* opt_system(const uint8_t* p, int) { return copy_ipl_text(p, g_prm_system_shell, 64); }

const uint8_t* opt_tplog(const uint8_t* p, int which) {
  // The text reaches to the end of the line, commas included, so nothing after it is scanned as an
  // option.
  std::string text(reinterpret_cast<const char*>(p), static_cast<size_t>(line_end() - p));
  if (which == 0) {
    // The path always ends in a separator so that a name can be appended directly: "/log" becomes
    // "/log/", and an empty path becomes "/".
    if (text.empty() || (text.back() != '\\' && text.back() != '/')) text += '/';
    g_prm_tplog_path = text;
  } else {
    g_prm_tplog_name = text;
  }
  return line_end();
}

// Longer words before the shorter words they begin with.
const PrmOption kPrmOptions[] = {
    {"UPPER", opt_switch, kPrmUpper},
    {"DISABLE", opt_switch, kPrmDisable},
    {"ALLOC", opt_switch, kPrmAlloc},
    {"ERRMASK", opt_switch, kPrmErrmask},
    {"FULL-COMPARE", opt_switch, kPrmFullCompare},
    {"FULL_COMPARE", opt_switch, kPrmFullCompare},
    {"IF47", opt_switch, kPrmIf47},
    {"LONG-PROMPT", opt_switch, kPrmLongPrompt},
    {"LONG_PROMPT", opt_switch, kPrmLongPrompt},
    {"NOROUND", opt_switch, kPrmNoround},
    {"READONLY", opt_switch, kPrmReadonly},
    {"OFF-ERR127", opt_switch, kPrmOffErr127},
    {"OFF_ERR127", opt_switch, kPrmOffErr127},
    {"SERIAL-EOF", opt_switch, kPrmSerialEof},
    {"SERIAL_EOF", opt_switch, kPrmSerialEof},
    {"LISTPAREN", opt_switch, kPrmListparen},
    {"DONTCHECKTEXT", opt_switch, kPrmDontCheckText},
    {"SLEEPLOCK", opt_switch, kPrmSleeplock},
    {"SHORT-ERROR", opt_switch, kPrmShortError},
    {"SHORT_ERROR", opt_switch, kPrmShortError},
    {"VAR-NOTSET-ERR", opt_switch, kPrmVarNotsetErr},
    {"VAR_NOTSET_ERR", opt_switch, kPrmVarNotsetErr},
    {"NOTRANS", opt_switch, kPrmNotrans},
    {"IEEESWAP", opt_switch, kPrmIeeeswap},
    {"CREATWDBATTR", opt_switch, kPrmCreatWdbAttr},
    {"LOCKBYCHANNEL", opt_switch, kPrmLockByChannel},
    {"ORA-NVLNULLS", opt_switch, kPrmOraNvlNulls},
    {"ORA_NVLNULLS", opt_switch, kPrmOraNvlNulls},
    {"ORA-DONTWRITENULLS", opt_switch, kPrmOraDontWriteNulls},
    {"ORA_DONTWRITENULLS", opt_switch, kPrmOraDontWriteNulls},
    {"SMPLOCK", opt_switch, kPrmSmplock},
    {"EDITPUBLICS", opt_switch, kPrmEditPublics},
    {"CVTSTRIP", opt_switch, kPrmCvtstrip},
    {"UNIQUE-KEYS", opt_switch, kPrmUniqueKeys},
    {"UNIQUE_KEYS", opt_switch, kPrmUniqueKeys},
    {"SQL-NUMERIC-NULLS", opt_switch, kPrmSqlNumericNulls},
    {"SQL_NUMERIC_NULLS", opt_switch, kPrmSqlNumericNulls},
    {"PIPE-FSTAT-OK", opt_pipe_fstat_ok, 0},
    {"PIPE_FSTAT_OK", opt_pipe_fstat_ok, 0},
    {"BASE-YEAR=", opt_base_year, 0},
    {"BASE_YEAR=", opt_base_year, 0},
    {"CMASK=", opt_cmask, 0},
    {"CMASK ", opt_cmask, 0},
    {"COBOL", opt_cobol, 0},
    {"BTRIEVE", opt_btrieve, 0},
    {"DEBUG=", opt_debug, 0},
    {"DSTPRE2007", opt_dst_pre2007, 0},
    {"EDIT=", opt_edit, 0},
    {"EDITF=", opt_edit, 1},
    {"JOURNALING", opt_journaling, 0},
    {"LONGVAR", opt_shortvar, 0},
    {"SHORTVAR", opt_shortvar, 1},
    {"LOADTRIGGER=", opt_loadtrigger, 0},
    {"MONITOR,", opt_reject, 0},
    {"NOBANNER", opt_flag, 0},
    {"NOSTRER", opt_flag, 1},
    {"NOWINCLOSE", opt_flag, 2},
    {"OPENLIB=", opt_openlib, 0},
    {"ORACLE-LOGIN=", opt_oracle_login, 0},
    {"ORACLE_LOGIN=", opt_oracle_login, 0},
    {"PGCHARBASE=", opt_pgcharbase, 0},
    {"PUBLICS=", opt_number, 0},
    {"QUIT=", opt_number, 1},
    {"SEP=", opt_sep, 0},
    {"SMEHELP=", opt_smehelp, 0},
    {"SOCKETPOLLRATE=", opt_number, 2},
    {"STACK=", opt_number, 3},
    {"SYSTEM=", opt_system, 0},
    {"TPLOGPATH=", opt_tplog, 0},
    {"TPLOGNAME=", opt_tplog, 1},
    {"WAITLOCK=", opt_number, 4},
    {"WATCH=", opt_reject, 1},
    {"WINDOWCOUNT=", opt_number, 5},
};

}  // namespace

// Puts the PRM settings back to their defaults, so that nothing from an earlier configuration
// carries over. The variables fed from the switch array are refreshed by the publish call at the
// end.
void reset_prm_settings() {
  std::memset(g_prm_switches, 0, sizeof g_prm_switches);
  g_prm_waitlock = 15;
  g_prm_shortvar = 0;
  g_prm_base_year = 1900;
  std::memset(g_cmask_default, 0, sizeof g_cmask_default);
  g_cmask_default[0] = '.';
  g_cmask_default[1] = ',';
  g_cmask_default[2] = '$';
  g_prm_cobol = 0;
  g_prm_cobol_sector = 0;
  g_prm_btrieve = 0;
  std::memset(g_prm_debug, 0, sizeof g_prm_debug);
  // The static initial values of both program names are empty; the defaults exist only after this
  // call.
  set_padded(g_prm_edit_program, "*EDIT*", 64);
  set_padded(g_prm_editf_program, "8EDITF", 64);
  g_prm_journal_args = JournalArgs{};
  g_prm_loadtriggers.clear();
  g_prm_nobanner = g_prm_nostrerr = g_prm_nowinclose = 0;
  for (auto& n : g_prm_openlib_names) n.clear();
  std::memset(g_prm_openlib_channels, 0, sizeof g_prm_openlib_channels);
  g_prm_openlib_count = 0;
  std::memset(g_prm_oracle_login, 0, sizeof g_prm_oracle_login);
  g_prm_pgcharbase = 0xC0;
  g_prm_publics = 100;
  g_prm_quit_char = 2;
  g_prm_sep = 0x8A;
  std::memset(g_prm_smehelp, 0, sizeof g_prm_smehelp);
  g_prm_socketpollrate = 1000;
  g_prm_stack = 8192;
  std::memset(g_prm_system_shell, 0, sizeof g_prm_system_shell);
  std::strcpy(g_prm_system_shell, "command.com");
  g_prm_tplog_path.clear();
  g_prm_tplog_name.clear();
  g_prm_windowcount = 50;
  publish_prm_switches();
}

bool ipl_line_prm() {
  // PRM lines are accepted only after the partition line and before the first device line.
  if (g_ipl_phase != 2) {
    report_ipl_error("IPL sequence error");
    return false;
  }
  const uint8_t* p = ipl_fields();
  const uint8_t* end = line_end();
  while (p < end && *p != 0) {
    const uint8_t* next = nullptr;
    bool matched = false;
    for (const PrmOption& o : kPrmOptions) {
      // Comparing two characters first spares most rows the full comparison. The first row that
      // matches wins, which is why the order of the table matters.
      if (o.word[0] != p[0] || o.word[1] != p[1] || !starts_with(p, o.word)) continue;
      matched = true;
      next = o.handle(p + std::strlen(o.word), o.arg);
      if (next == nullptr) {
        // Switches set by earlier fields of this line stay set, so they are published even when a
        // later field stops the configuration.
        publish_prm_switches();
        return false;
      }
      break;
    }
    // An unknown word is passed over without a message.
    if (!matched) next = skip_ipl_field(p);
    if (next <= p) next = p + 1;  // every field moves the scan on
    p = next;
  }
  publish_prm_switches();
  return true;
}

// Sets daylight time from the first Sunday in April to the last Sunday in October, changing at
// 02:00 (7200 seconds) both times; week 5 means the last one. Only the standard offset is taken
// from the existing rule: 18000 seconds gives a daylight offset of 14400 and 300 zone minutes.
void apply_dst_pre2007() {
  DaylightRule& r = g_daylight_rule;
  r.daylight_offset = r.standard_offset - 3600;
  r.start = TzChangeDate{'M', 4, 0, 1};
  r.start_time = 7200;
  r.end = TzChangeDate{'M', 10, 0, 5};
  r.end_time = 7200;
  r.daylight_named = 1;
  g_daylight_active = 1;
  g_zone_minutes = static_cast<int16_t>(r.standard_offset / 60);
}

// Switch 0 is the highest bit of the first byte. Switch 10 lands in byte 10 / 8 = 1 with mask 0x80
// >> 2 = 0x20. Four bytes hold 32 switches, so kPrmSwitchCount must not exceed that.
void pack_prm_switches(uint8_t out[4]) {
  std::memset(out, 0, 4);
  for (int i = 0; i < kPrmSwitchCount; ++i)
    if (g_prm_switches[i]) out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
}

void unpack_prm_switches(const uint8_t in[4]) {
  for (int i = 0; i < kPrmSwitchCount; ++i) {
    // These three keep their present value whatever the bytes say, so a packed value cannot turn
    // them on or off.
    if (i == kPrmSleeplock || i == kPrmSmplock || i == kPrmJournaling) continue;
    // NOTRANS is likewise held while g_journal_state is not zero.
    if (i == kPrmNotrans && g_journal_state != 0) continue;
    // The reverse of pack_prm_switches: switch 10 is read from byte 1 shifted right by 5.
    g_prm_switches[i] = (in[i / 8] >> (7 - i % 8)) & 1;
  }
  publish_prm_switches();
}

// The array is the source and these variables are copies: a value written straight to one of them
// is lost at the next call.
void publish_prm_switches() {
  g_prm_upper = g_prm_switches[kPrmUpper];
  g_prm_full_compare = g_prm_switches[kPrmFullCompare];
  g_prm_noround = g_prm_switches[kPrmNoround];
  g_prm_readonly = g_prm_switches[kPrmReadonly];
  g_var_notset_err = g_prm_switches[kPrmVarNotsetErr];
  g_prm_cvtstrip = g_prm_switches[kPrmCvtstrip];
  g_prm_errmask = g_prm_switches[kPrmErrmask];
  g_prm_if47 = g_prm_switches[kPrmIf47];
}

ValueCell* stmt_set_prm(ValueCell* top) {
  // The type is tested before the length is asked for. Anything but a string of exactly four bytes
  // raises the error and changes no switch; the operand is taken off the stack either way.
  if (!top->is_string() || top->str_length() != 4) {
    raise_error(kErrStringSize);
    return top + 1;
  }
  uint8_t bytes[4];
  std::memcpy(bytes, cell_string(*top), 4);
  unpack_prm_switches(bytes);
  // Called last, when the new switches are already in place.
  remote_prm_changed();
  return top + 1;
}
