/*
 * Reads the task's configuration text and passes its lines to the handlers in g_ipl_line_kinds.
 * run_configuration goes over the sources twice: first_pass counts the device lines, so that the
 * device table can be sized, and loads the included files; the second round expands each line in
 * g_ipl_line and calls its handler. The lines of IPLPRM.TXT are slipped in once the phase reaches
 * 2. Reader, handlers and error report share g_ipl_line, g_ipl_line_len and g_ipl_phase, so two
 * readings cannot overlap. The helpers at the end walk the fields of a line and return where the
 * next one is read from.
 */
#include "startup/ipl_reader.h"

#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>

#include "channels/os_file_host.h"
#include "engine/call_frames.h"
#include "engine/main_loop.h"
#include "extdata/extdata_services.h"
#include "functions/date_names.h"
#include "isam/isam_services.h"
#include "platform/file_lookup.h"
#include "startup/default_config.h"
#include "startup/device_table.h"
#include "startup/environment.h"
#include "startup/event_log.h"
#include "startup/install_paths.h"
#include "startup/ipl_lines.h"
#include "startup/prm_options.h"
#include "startup/task_slot.h"

uint8_t g_ipl_line[kIplExpandedMax + 1] = {};
int g_ipl_line_len = 0;
int g_ipl_phase = 0;
// 0 means the IPLPRM lines are still to come, 1 that they are being read, 2 that they are over or
// suppressed.
int g_iplprm_state = 0;
uint32_t g_device_count = 0;

// END has no handler: run_configuration takes the null as the end of the configuration. The empty
// kind stops the search in ipl_line_kind_of.
const IplLineKind g_ipl_line_kinds[] = {
    {"CNF", ipl_line_cnf}, {"DEV", ipl_line_dev}, {"PTN", ipl_line_ptn}, {"IPL", ipl_line_ipl},
    {"PRM", ipl_line_prm}, {"END", nullptr},      {"", nullptr},
};


namespace {

void show_ipl_error(const std::string& text) { show_system_message(text, true); }
bool start_remote_session() { return remote_session_start() != 0; }

// A configuration file, held whole: they are small, and the first pass
// reads each one again from its start.
struct IplSource {
  std::string data;
  size_t pos = 0;
  bool ended = false;
  void rewind() {
    pos = 0;
    ended = false;
  }
};

constexpr size_t kMaxConfigBytes = 4u << 20;
constexpr size_t kMaxIncludes = 256;

bool load_source(const std::string& path, IplSource* out) {
  if (path.empty()) return false;
  // A directory opens as a stream that reads as an empty file; it is no
  // configuration file, as one that is missing is none.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string data;
  char buf[65536];
  // The last read fails when it gets less than a full buffer, so gcount() must be tested too or
  // the file's tail would be lost.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    data.append(buf, static_cast<size_t>(in.gcount()));
    if (data.size() > kMaxConfigBytes) return false;
  }
  out->data = std::move(data);
  out->rewind();
  return true;
}

// Reads the next non-empty line into g_ipl_line: 1, 0 at the end of the
// file, -1 after reporting a line too long to hold.
int read_source_line(IplSource& s) {
  if (s.ended) return 0;
  const std::string& d = s.data;
  while (s.pos < d.size() && (d[s.pos] == '\r' || d[s.pos] == '\n')) ++s.pos;
  size_t start = s.pos;
  while (s.pos < d.size() && d[s.pos] != '\r' && d[s.pos] != '\n' && d[s.pos] != 0x1A) ++s.pos;
  size_t n = s.pos - start;
  // The end is only noted here, so a last line without a line break is still returned and the next
  // call gives 0. A 0x1A byte ends the text wherever it stands.
  if (s.pos >= d.size() || d[s.pos] == 0x1A) s.ended = true;
  if (n == 0) return 0;
  const size_t kept = n > kIplLineMax ? kIplLineMax : n;
  std::memcpy(g_ipl_line, d.data() + start, kept);
  std::memset(g_ipl_line + kept, 0, sizeof g_ipl_line - kept);
  g_ipl_line_len = static_cast<int>(strnlen(reinterpret_cast<char*>(g_ipl_line), kept));
  if (n > kIplLineMax) {
    // A longer line would be cut into pieces that read as lines of their own.
    report_ipl_error("IPL read error");
    return -1;
  }
  return 1;
}

bool ends_included_file(int r) {
  return r == 0 || g_ipl_line_len < 3 || std::memcmp(g_ipl_line, "END", 3) == 0;
}

bool is_include_line() { return g_ipl_line_len >= 8 && std::memcmp(g_ipl_line, "INCLUDE ", 8) == 0; }

struct ReadingState {
  bool in_include = false;
  IplSource main;
  IplSource prm;
  bool prm_loaded = false;
  // Files wait here in the order of their INCLUDE lines: the first pass works on the back, the
  // second takes them from the front.
  std::deque<IplSource> includes;
};

int first_pass_line(ReadingState& s) {
  while (true) {
    if (s.in_include) {
      IplSource& inc = s.includes.back();
      const int r = read_source_line(inc);
      if (r < 0) return r;
      // INCLUDE is not acted on inside an included file; the line is handed on, and
      // ipl_line_kind_of finds no kind for it.
      if (!ends_included_file(r)) return 1;
      inc.rewind();
      s.in_include = false;
      continue;
    }
    const int r = read_source_line(s.main);
    if (r <= 0) return r;
    if (!is_include_line()) return 1;
    // The name may hold variables, so it is expanded before the look-up; the second pass needs no
    // name, as it takes the loaded files in order.
    g_ipl_line_len = expand_ipl_variables(g_ipl_line, g_ipl_line_len);
    if (g_ipl_line_len < 0) return -1;
    const std::string name(reinterpret_cast<const char*>(g_ipl_line) + 8);
    if (s.includes.size() >= kMaxIncludes) {
      report_ipl_error("Not enough memory");
      return -1;
    }
    IplSource inc;
    if (!load_source(find_host_file("", name), &inc)) {
      report_ipl_error("IPL open error");
      return -1;
    }
    s.includes.push_back(std::move(inc));
    s.in_include = true;
  }
}

int second_pass_line(ReadingState& s) {
  while (true) {
    if (s.in_include) {
      const int r = read_source_line(s.includes.front());
      if (r < 0) return r;
      if (!ends_included_file(r)) return 1;
      s.includes.pop_front();
      s.in_include = false;
      continue;
    }
    const int r = read_source_line(s.main);
    if (r <= 0) return r;
    if (!is_include_line()) return 1;
    // The first pass stops at the IPL line, so an INCLUDE after it has no loaded file and is
    // passed over.
    if (!s.includes.empty()) s.in_include = true;
  }
}

// Counts the device lines with the test that dispatches them.
int count_device_line() {
  // Expansion comes first because a variable may supply the DEV itself; the source text is not
  // changed, so the second pass expands anew.
  g_ipl_line_len = expand_ipl_variables(g_ipl_line, g_ipl_line_len);
  if (g_ipl_line_len < 0) return -1;
  const IplLineKind* k = ipl_line_kind_of(g_ipl_line, g_ipl_line_len);
  if (k != nullptr && k->handler == ipl_line_dev) ++g_device_count;
  return 0;
}

bool first_pass(ReadingState& s) {
  g_device_count = 0;
  while (true) {
    const int r = first_pass_line(s);
    if (r < 0) return false;
    if (r == 0) break;
    if (g_ipl_line_len >= 4 && std::memcmp(g_ipl_line, "IPL ", 4) == 0) break;
    if (count_device_line() < 0) return false;
  }
  // DEV lines of IPLPRM.TXT are handled as well, so leaving them out would give
  // allocate_device_table too low a count.
  if (s.prm_loaded) {
    while (true) {
      const int r = read_source_line(s.prm);
      if (r < 0) return false;
      if (ends_included_file(r)) break;
      if (count_device_line() < 0) return false;
    }
    s.prm.rewind();
  }
  s.main.rewind();
  s.in_include = false;
  return true;
}

bool finish_configuration() {
  g_branch_pending = 0;
  g_call_frames.clear();
  g_call_frames.reserve(10);
  remote_share_slot_settings();
  return true;
}

bool run_configuration(ReadingState& s) {
  if (!build_month_day_tables()) return false;
  g_ipl_phase = 0;
  g_iplprm_state = environment_iplprm_suppressed() ? 2 : 0;
  reset_prm_settings();
  reset_device_table();
  reset_ipl_lines();
  if (g_iplprm_state == 0) s.prm_loaded = load_source(find_host_file(g_common_data_dir, "IPLPRM.TXT"), &s.prm);

  if (!first_pass(s)) return false;
  if (g_eventlog_open) eventlog_report(kEventIplRead, 0, 0, 0, nullptr);

  g_prm_waitlock = 15;
  clear_isam_open_state();
  prepare_disk_defaults();

  while (true) {
    // Phase 2 means PTN has been handled; from here the lines of IPLPRM.TXT are used until they
    // end, and the same round then goes on with the main text.
    if (g_ipl_phase == 2 && g_iplprm_state == 0) g_iplprm_state = s.prm_loaded ? 1 : 2;
    bool have_line = false;
    if (g_iplprm_state == 1) {
      const int r = read_source_line(s.prm);
      if (r < 0) return false;
      if (ends_included_file(r))
        g_iplprm_state = 2;
      else
        have_line = true;
    }
    if (!have_line) {
      const int r = second_pass_line(s);
      if (r < 0) return false;
      if (r == 0) {
        // No single line is to blame when the text runs out, so the buffer is emptied to keep the
        // last line out of the report.
        g_ipl_line_len = 0;
        g_ipl_line[0] = 0;
        report_ipl_error("IPL sequence error");
        return false;
      }
    }
    g_ipl_line_len = expand_ipl_variables(g_ipl_line, g_ipl_line_len);
    if (g_ipl_line_len < 0) return false;
    const IplLineKind* kind = ipl_line_kind_of(g_ipl_line, g_ipl_line_len);
    if (kind == nullptr) continue;
    // The session hook has to succeed before the IPL line is carried out; at another phase it is
    // not called, and the handler itself reports the sequence error.
    if (kind->handler == ipl_line_ipl && g_ipl_phase == 3 && !g_ipl_session_hook()) return false;
    if (kind->handler != nullptr) {
      if (!kind->handler()) return false;
      continue;
    }
    if (g_ipl_phase != 4) {
      report_ipl_error("IPL sequence error");
      return false;
    }
    return finish_configuration();
  }
}

bool is_default_name(const std::string& name) {
  // Compares the bare name in either case: "iplinput.txt" matches, while "./IPLINPUT.TXT" with its
  // 14 characters does not and counts as a given name.
  if (name.size() != 12) return false;
  for (size_t i = 0; i < 12; ++i)
    if (std::toupper(static_cast<unsigned char>(name[i])) != "IPLINPUT.TXT"[i]) return false;
  return true;
}

}  // namespace

bool g_ipl_builtin_config = false;
void (*g_ipl_error_hook)(const std::string& text) = show_ipl_error;
bool (*g_ipl_session_hook)() = start_remote_session;

bool build_month_day_tables() {
  store_default_date_names();
  return true;
}

bool read_ipl_configuration() {
  ReadingState s;
  const bool named = !is_default_name(g_ipl_file_name);
  // A name from the command line is taken as given; the fixed name is
  // looked up without regard to case.
  const std::string path = named ? to_host_separators(g_ipl_file_name) : find_host_file("", g_ipl_file_name);
  if (!load_source(path, &s.main)) {
    if (!named) {
      g_ipl_builtin_config = true;
      return read_ipl_configuration_text(kDefaultIplText);
    }
    if (g_eventlog_open) eventlog_report(kEventIplMissing, 0, 0, 0, nullptr);
    g_ipl_line_len = 0;
    g_ipl_line[0] = 0;
    report_ipl_error("IPL open error");
    return false;
  }
  return run_configuration(s);
}

bool read_ipl_configuration_text(const std::string& text) {
  ReadingState s;
  s.main.data = text;
  return run_configuration(s);
}

void report_ipl_error(const char* text) {
  std::string line(reinterpret_cast<const char*>(g_ipl_line), static_cast<size_t>(g_ipl_line_len));
  // A login's password never reaches the screen.
  for (const char* word : {"ORACLE-LOGIN=", "ORACLE_LOGIN="}) {
    const size_t at = line.find(word);
    if (at != std::string::npos)
      for (size_t i = at + std::strlen(word); i < line.size(); ++i) line[i] = '*';
  }
  // Nor the password of a DEV line's "server:user/password".
  if (line.compare(0, 3, "DEV") == 0) {
    const size_t path = line.rfind(',');
    const size_t colon = path == std::string::npos ? path : line.find(':', path);
    const size_t slash = colon == std::string::npos ? colon : line.find('/', colon);
    if (slash != std::string::npos)
      for (size_t i = slash + 1; i < line.size(); ++i) line[i] = '*';
  }
  std::string report = "'IPLINPUT' file error.\n";
  report += text;
  report += ".\nError =>\"";
  report += line;
  report += "\"";
  g_ipl_error_hook(report);
}

const uint8_t* skip_ipl_field(const uint8_t* p) {
  // A ':' is stepped over only when it stands at p; one met later stays for the caller. "ab,c"
  // leads to "c" but "ab:c" to ":c".
  if (*p == ':') return p + 1;
  while (*p != 0 && *p != ',' && *p != ':') ++p;
  return *p == ',' ? p + 1 : p;
}

const uint8_t* parse_ipl_number(const uint8_t* p, uint32_t* value) {
  uint64_t v = 0;
  // Printable characters other than digits are ignored, so "12AB3,7" gives 123 and the result
  // points at the 7; an empty field gives 0.
  while (*p >= 32 && *p <= 126 && *p != ',' && *p != ' ' && *p != ':') {
    // Saturates, so that a huge number fails every range check.
    if (*p >= '0' && *p <= '9') v = v * 10 + (*p - '0');
    if (v > 0xFFFFFFFFu) v = 0xFFFFFFFFu;
    ++p;
  }
  *value = static_cast<uint32_t>(v);
  return skip_ipl_field(p);
}

const uint8_t* next_ipl_number(const uint8_t* p, int32_t* value) {
  uint32_t v = 0;
  p = parse_ipl_number(p, &v);
  *value = v > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(v);
  return p;
}

const uint8_t* copy_ipl_text(const uint8_t* p, char* dest, int n) {
  // dest needs n + 1 bytes for the NUL. Text beyond n characters is dropped up to the comma: with
  // n = 4, "ABCDEF,9" copies "ABCD" and returns the position of the 9. Unlike in numbers, a ':' is
  // part of the text.
  int i = 0;
  while (i < n && *p >= 32 && *p <= 126 && *p != ',') dest[i++] = static_cast<char>(*p++);
  dest[i] = 0;
  while (*p != 0 && *p != ',') ++p;
  return *p == ',' ? p + 1 : p;
}

const uint8_t* copy_ipl_text_padded(char* dest, const uint8_t* p, int n) {
  const uint8_t* next = copy_ipl_text(p, dest, n);
  const size_t used = std::strlen(dest);
  std::memset(dest + used, ' ', static_cast<size_t>(n) - used);
  dest[n] = 0;
  return next;
}

int expand_ipl_variables(uint8_t* line, int length) {
  int i = 0;
  while (i < length) {
    if (line[i] != '$' || i + 1 >= length) {
      ++i;
      continue;
    }
    if (line[i + 1] == '$') {
      i += 2;
      continue;
    }
    int j = i + 1;
    while (j < length && (std::isalnum(line[j]) || line[j] == '_')) ++j;
    if (j == i + 1) {
      // Not a reference: a '$' of its own (a currency sign) stays.
      ++i;
      continue;
    }
    const std::string name(reinterpret_cast<const char*>(line) + i + 1, static_cast<size_t>(j - i - 1));
    const char* value = environment_value(name);
    const int vlen = value ? static_cast<int>(std::strlen(value)) : 0;
    // With DIR set to "/srv/a", "$DIR/x" grows from 6 to 6 - 4 + 6 = 8 characters. An unset
    // variable counts as empty text.
    const int grown = length - (j - i) + vlen;
    if (grown > kIplExpandedMax) {
      report_ipl_error("Expanded line in IPL file overflows buffer");
      return -1;
    }
    // The tail moves first, or a value longer than its reference would overwrite it.
    std::memmove(line + i + vlen, line + j, static_cast<size_t>(length - j));
    if (vlen) std::memcpy(line + i, value, static_cast<size_t>(vlen));
    if (grown < length) std::memset(line + grown, 0, static_cast<size_t>(length - grown));
    line[grown] = 0;
    length = grown;
    // Going on behind the inserted value leaves a '$' inside it unexpanded, so expansion cannot
    // loop.
    i += vlen;
  }
  return length;
}

const IplLineKind* ipl_line_kind_of(const uint8_t* line, int length) {
  if (length < 3) return nullptr;
  // Needs a blank or control character, or the end of the line, after the three letters: "DEVICE"
  // is no DEV line.
  if (length > 3 && line[3] > ' ') return nullptr;
  for (const IplLineKind* k = g_ipl_line_kinds; k->kind[0] != 0; ++k)
    if (std::memcmp(k->kind, line, 3) == 0) return k;
  return nullptr;
}
