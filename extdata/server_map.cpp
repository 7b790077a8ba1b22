// Reading "SERVER.MAP" (layout in server_map.h).
#include "extdata/server_map.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <new>

#include "startup/host_time.h"
#include "startup/install_paths.h"
#include "terminals/terminal_transport.h"

// find_server_map_entry returns pointers into this vector, so they hold only until the next parse
// or reset.
std::vector<ServerMapEntry> g_server_map;
int g_server_map_count = 0;

namespace {

// Set after a complete parse; a missing file leaves it false, so the next load looks again.
bool s_loaded = false;

constexpr char kMapName[] = "SERVER.MAP";

// Consumes the leading SECURE and PARENT options of the fourth field.
void take_options(ServerMapEntry& e, std::string& data) {
  // Each pass removes one option with its comma: "SECURE,PARENT,abc" becomes "PARENT,abc", then
  // "abc", which stays as data. A field of just "SECURE" ends as an empty string, so the entry's
  // data is present but empty.
  for (;;) {
    bool secure = data.compare(0, 6, "SECURE") == 0;
    bool parent = data.compare(0, 6, "PARENT") == 0;
    if (!secure && !parent) return;
    if (data.size() > 6 && data[6] != ',') return;
    if (secure) e.secure_flag = 1;
    data.erase(0, data.size() > 6 ? 7 : 6);
  }
}

// Fields are taken as they stand, with no blanks trimmed. "FS1:hosta::SECURE,x" gives name "FS1",
// host "hosta", no port, the secure flag and data "x"; colons after the third stay in the data. An
// empty name or host is accepted here and dealt with by remote_find_server.
void add_line(std::string_view line) {
  if (line.empty() || line[0] == '#' || line.find(':') == std::string_view::npos) return;
  if (static_cast<int>(g_server_map.size()) >= kServerMapMaxEntries) return;
  ServerMapEntry e;
  size_t c1 = line.find(':');
  e.name = std::string(line.substr(0, c1));
  std::string_view rest = line.substr(c1 + 1);
  size_t c2 = rest.find(':');
  e.host = std::string(rest.substr(0, c2));
  if (c2 != std::string_view::npos) {
    rest = rest.substr(c2 + 1);
    size_t c3 = rest.find(':');
    std::string_view port = rest.substr(0, c3);
    if (!port.empty()) e.port = std::string(port);
    if (c3 != std::string_view::npos) {
      std::string data(rest.substr(c3 + 1));
      take_options(e, data);
      e.data = std::move(data);
    }
  }
  g_server_map.push_back(std::move(e));
}

}  // namespace

int parse_server_map_text(std::string_view text) {
  try {
    g_server_map.clear();
    g_server_map.reserve(kServerMapMaxEntries);
    size_t i = 0;
    // Each piece is parsed as a line of its own, so 100 characters without a line end give pieces
    // of 80 and 20. Of a CR LF pair, the CR ends the line and the LF yields an empty piece that
    // add_line ignores. Text before a ^Z still counts.
    while (i < text.size()) {
      size_t start = i;
      while (i < text.size() && text[i] != '\r' && text[i] != '\n' && text[i] != '\x1a' &&
             i - start < static_cast<size_t>(kServerMapLinePiece))
        ++i;
      add_line(text.substr(start, i - start));
      if (i < text.size() && text[i] == '\x1a') break;
      if (i < text.size() && (text[i] == '\r' || text[i] == '\n')) ++i;
    }
  } catch (const std::bad_alloc&) {
    g_server_map.clear();
    g_server_map_count = 0;
    show_server_map_error(1);
    return 0;
  }
  g_server_map_count = static_cast<int>(g_server_map.size());
  s_loaded = true;
  return 1;
}

int load_server_map() {
  if (s_loaded) return 1;
  // The name is appended without a separator, so both directory strings must end with one.
  std::ifstream in(g_install_dir + kMapName, std::ios::binary);
  if (!in) in.open(g_common_data_dir + kMapName, std::ios::binary);
  if (!in) return 2;
  std::string text;
  try {
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::bad_alloc&) {
    show_server_map_error(1);
    return 0;
  }
  return parse_server_map_text(text);
}

void reset_server_map() {
  g_server_map.clear();
  g_server_map_count = 0;
  s_loaded = false;
}

const ServerMapEntry* find_server_map_entry(std::string_view name) {
  for (const ServerMapEntry& e : g_server_map)
    if (e.name == name) return &e;
  return nullptr;
}

uint16_t server_map_port(const ServerMapEntry& entry, uint16_t fallback) {
  // The limit of five characters keeps the sum at 99999 or less, so it cannot overflow before the
  // range check. "04100" gives 4100; "0", "70000" and "41a" give the fallback.
  if (!entry.port || entry.port->empty() || entry.port->size() > 5) return fallback;
  uint32_t n = 0;
  for (char c : *entry.port) {
    if (c < '0' || c > '9') return fallback;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  return n == 0 || n > 65535 ? fallback : static_cast<uint16_t>(n);
}

void show_server_map_error(int code) {
  char text[64];
  // The remainder keeps the code to one digit, so the text fits the buffer.
  const int n = std::snprintf(text, sizeof text, "An error occurred processing SERVER.MAP (Code %d).\r\n", code % 10);
  show_error_box(reinterpret_cast<const uint8_t*>(text), static_cast<size_t>(n));
  delay_seconds(5);
}
