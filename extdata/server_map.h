// The server map "SERVER.MAP": one line per symbolic server name that a DEV
// line's path (or a gateway connection) may begin with. Read once, from the
// installation directory, else from the common data directory.
//
// File layout: text lines ending at CR or LF (empty lines skipped, ^Z ends
// the file, a line over 80 characters is taken as pieces of 80). A line
// beginning with '#' or holding no ':' is ignored. Otherwise
//     name:host[:port[:options-and-data]]
// split at the first three colons. An empty port field means no port (the
// default is used). The fourth field begins with any number of the options
// "SECURE" and "PARENT", each followed by ',' or the end of the field (so
// "SECUREX" is data); SECURE marks the server as scrambling its messages,
// PARENT has no effect. What remains is the entry's data. At most 36 entries
// are kept; further lines are ignored.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ServerMapEntry {
  uint8_t parent_flag = 0;  // always 0: PARENT is accepted and has no effect
  uint8_t secure_flag = 0;
  std::string name;
  std::string host;
  std::optional<std::string> port;  // absent: fewer than three fields or empty
  std::optional<std::string> data;  // absent: fewer than four fields
};

constexpr int kServerMapMaxEntries = 36;
constexpr int kServerMapLinePiece = 80;

extern std::vector<ServerMapEntry> g_server_map;
extern int g_server_map_count;

// 1 loaded (now or before), 2 no SERVER.MAP found, 0 out of memory (after
// showing code 1).
int load_server_map();
// Replaces the map with the entries of `text` (the file's bytes); 1, or 0
// when memory ran out. The map counts as loaded afterwards.
int parse_server_map_text(std::string_view text);
// Forgets the map, so that the next load reads the file again.
void reset_server_map();

// The first entry whose name equals `name` exactly, or null.
const ServerMapEntry* find_server_map_entry(std::string_view name);
// The entry's port as a number, or `fallback` when it has none or the text
// is no decimal number of 1-65535.
uint16_t server_map_port(const ServerMapEntry& entry, uint16_t fallback);

// "An error occurred processing SERVER.MAP (Code n)." and a pause of 5
// seconds. Codes: 1 out of memory reading the map, 2 out of memory for a key
// table, 3 a SECURE server without a usable seed or level.
void show_server_map_error(int code);
