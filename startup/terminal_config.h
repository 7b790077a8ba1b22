// The terminal configuration file ("TCONFIG8", "TCONFIGW" with a window
// terminal): a native DIRECT file with 8-character keys holding the
// terminal/model map under the all-blank key and one model record per
// model name. Start-up reads it to give each terminal device its model.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

extern const char* g_tconfig_name;
// The banner's text: the product and its level.
inline constexpr char kBannerLine[] = "Kestrelmount Environment  Level 8.7.0";

// The last start-up step before the main loop: every terminal's model, the
// session defaults, the start program, the banner and the PRM settings that
// need the task's channels. Ends the session when the task cannot start.
void load_terminal_configuration();

// Reads the map and, for every terminal device of the task, its model;
// what went wrong is added to `messages` for the console. Terminals without
// a model keep the built-in one.
void read_terminal_models(std::vector<std::string>& messages);

// Where the file is found: by the ordinary file-name rules of an OPEN (the
// devices, the PREFIX directories); on the built-in configuration also
// beside the executable. Empty when nowhere.
std::string find_terminal_config(const std::string& name);

// An open configuration file: records by key.
struct TerminalConfigFile;
// Opens the file; null (and *error set) when it cannot be opened or is not a
// DIRECT file with 8-character keys holding records.
TerminalConfigFile* open_terminal_config(const std::string& path, int* error);
// The record of the key, as the record buffer holds it (a 16-bit
// little-endian count, then the data); false when the key is missing.
bool read_terminal_config_record(TerminalConfigFile* file, const uint8_t key[8], std::vector<uint8_t>& record);
void close_terminal_config(TerminalConfigFile* file);
