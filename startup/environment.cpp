/*
 * Collects what the process was started with: environment strings, arguments, time zone and
 * terminal name. init_environment copies the environment first, because the TZ and TERM lookups
 * read that copy. Arguments come from argv or, on a remote console, from one connector message
 * that is split here; both ways end in take_argument, which tells the task ID from the IPL file
 * name.
 */
#include "startup/environment.h"

#include <unistd.h>

#include <cstring>
#include <fstream>

#include "frontend/front_end_flags.h"
#include "platform/file_lookup.h"
#include "startup/host_time.h"
#include "startup/install_paths.h"
#include "startup/task_id.h"

extern char** environ;

std::vector<std::string> g_environment;
std::vector<std::string> g_arguments;
int32_t g_process_id = 0;
std::string g_ipl_file_name = "IPLINPUT.TXT";
uint8_t g_term_name[9] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', 0};
int (*g_connector_read_hook)(uint8_t* buf, int size, int timeout_seconds) = nullptr;

// Time the remote console's first message may take.
constexpr int kConnectorArgsTimeout = 30;

const char* environment_value(std::string_view name) {
  for (const std::string& e : g_environment) {
    size_t eq = e.find('=');
    // The length is compared too, so TERM does not match TERMINFO=. The result points into
    // g_environment and is valid only until init_environment rebuilds it.
    if (eq != std::string::npos && eq == name.size() && e.compare(0, eq, name) == 0) return e.c_str() + eq + 1;
  }
  return nullptr;
}

bool environment_iplprm_suppressed() {
  for (const std::string& e : g_environment) {
    // The first IPLPRM= entry decides; an empty value does not suppress.
    if (e.compare(0, 7, "IPLPRM=") == 0) return e.size() > 7 && (e[7] == 'N' || e[7] == 'n');
  }
  return false;
}

void uppercase_in_place(std::string* text) {
  for (char& c : *text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
}

void uppercase_in_place(uint8_t* text) {
  for (; *text; ++text)
    if (*text >= 'a' && *text <= 'z') *text = static_cast<uint8_t>(*text - 32);
}

static const char* g_cmdline_pos = nullptr;

bool next_command_line_arg(const char* text, std::string* arg) {
  if (text) g_cmdline_pos = text;
  const char* p = g_cmdline_pos;
  if (!p) return false;
  while (*p == ' ') ++p;
  if (*p == 0 || *p == '\n' || *p == '\r') {
    // Staying on the end character makes further calls with null return false as well.
    g_cmdline_pos = p;
    return false;
  }
  arg->clear();
  if (*p == '"') {
    ++p;
    while (*p && *p != '"') arg->push_back(*p++);
    if (*p == '"') ++p;
  } else {
    while (*p && *p != ' ' && *p != '\n' && *p != '\r') arg->push_back(*p++);
  }
  while (*p == ' ') ++p;
  g_cmdline_pos = p;
  return true;
}

// One argument after the program path: a long one names the IPL file, a
// short one is the task ID.
static void take_argument(std::string arg) {
  // A pair of empty quotes arrives here as an empty argument.
  if (arg.empty()) return;
  // T1 is a task ID, kept in upper case; more than four characters make a file name. A later
  // argument of the same kind replaces the earlier one.
  if (arg.size() > 4) {
    g_ipl_file_name = arg;
  } else {
    uppercase_in_place(&arg);
    std::memset(g_task_id, 0, sizeof g_task_id);
    std::memcpy(g_task_id, arg.data(), arg.size());
    g_task_id_arg = g_task_id;
  }
  g_arguments.push_back(arg);
}

static void arguments_from_connector() {
  if (!g_connector_read_hook) return;
  // One byte more than is read, for the zero that ends the text.
  uint8_t buf[1025];
  int n = g_connector_read_hook(buf, 1024, kConnectorArgsTimeout);
  if (n <= 0) return;
  if (n > 1024) n = 1024;
  --n;  // the message's last character is its terminator
  // One byte outside printable ASCII drops the whole message, and no argument is taken from it.
  for (int i = 0; i < n; ++i)
    if (buf[i] < 32 || buf[i] > 126) return;
  buf[n] = 0;
  std::string arg;
  for (bool more = next_command_line_arg(reinterpret_cast<const char*>(buf), &arg); more;
       more = next_command_line_arg(nullptr, &arg))
    take_argument(arg);
  // The position points into the local buffer, which ends with this function.
  g_cmdline_pos = nullptr;
}

void lookup_term_map(const char* term) {
  if (!term || !*term) return;
  std::string path = find_host_file(g_install_dir, "TERM.MAP");
  if (path.empty()) return;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  std::string want(term);
  while (std::getline(in, line)) {
    if (line.size() > 200) line.resize(200);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Only whole fields match: VT10 is not VT100.
    bool match = false;
    size_t start = 0;
    // With VT100|VT10:ABC and VT10 wanted, the first field runs to the bar at 5 and fails; the
    // second starts at 6, ends at the colon at 10 and matches.
    while (start <= colon) {
      size_t bar = line.find('|', start);
      size_t end = bar == std::string::npos || bar > colon ? colon : bar;
      if (line.compare(start, end - start, want) == 0) {
        match = true;
        break;
      }
      start = end + 1;
    }
    if (!match) continue;
    std::string name = line.substr(colon + 1, 8);
    // A shorter name leaves the blanks set by init_environment behind it.
    std::memcpy(g_term_name, name.data(), name.size());
    return;
  }
}

int init_environment(int argc, const char* const* argv, const char* const* envp) {
  g_environment.clear();
  const char* const* env = envp ? envp : environ;
  for (; env && *env; ++env) g_environment.emplace_back(*env);

  g_arguments.clear();
  g_arguments.emplace_back(argc > 0 && argv && argv[0] ? argv[0] : "");
  g_process_id = static_cast<int32_t>(::getpid());

  if (g_remote_console) {
    arguments_from_connector();
  } else {
    for (int i = 1; i < argc; ++i)
      if (argv[i]) take_argument(argv[i]);
  }

  init_time_zone(environment_value("TZ"));

  std::memset(g_term_name, ' ', 8);
  g_term_name[8] = 0;
  if (g_remote_console) {
    std::memcpy(g_term_name, "DIDIDUVI", 8);
  } else if (const char* term = environment_value("TERM")) {
    lookup_term_map(term);
  }
  return 1;
}
