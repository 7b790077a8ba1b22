// File links: the data dictionary's description of a file (its kind, the
// names of its data, sort and text files, the format of its records, a
// resident program), loaded once into the link table and shared by every
// channel opened on it; each channel has a node with its own file names
// and its format. OPEN LINK includes the link's format and opens the file
// whose operating-system name is built from the link's data file name.
//
// Link main record (class "B"), data bytes: 1-8 link name, 9-16 data file
// name ("/" at 9: the long name at 136-149), 57 "Y" flag, 59-61 option
// characters, 62 letter of the key sub-record (blank: none), 63-64 option
// characters (63 not blank: the 30-character text at 186-215 names the
// file), 65-72 format name, 113-120 sort file name ("/" at 113: the long
// name at 150-163), 125 link kind, 126-135 record limit (7 or 10 digits),
// 164-177 text file name, 178-185 a further name, 216-223 resident
// program name. A record shorter than 224 bytes is corrupt (173).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct LinkChannelNode {
  uint16_t channel = 0;
  uint8_t format_name[8] = {};
  std::string data_file, sort_file, text_file, text;
  uint8_t format_number = 0;  // the format record the channel uses
  int view = 0;
  std::string os_name;        // the name the channel's file was opened by
  std::string sort_os_name;   // DLINK: the name of the sort file, "" when none
  std::string text_os_name;   // the name of the text file, "" when none
};

struct FileLink {
  uint16_t number = 0;
  uint8_t state = 0;  // 0 never used, 1 free, 2 loaded
  uint8_t name[8] = {};
  uint8_t y_flag = 0;
  uint8_t text_applies = 0;
  uint8_t kind = 'I';
  uint8_t options[3] = {' ', ' ', ' '};
  uint8_t codes[2] = {' ', ' '};
  uint8_t format_name[8] = {};
  uint8_t program[8] = {};
  uint8_t program_state = 0;  // of the resident link program (link_program.h)
  uint32_t record_limit = 0;
  uint8_t alias = 0;  // opened with ALIAS=
  std::string data_file, sort_file, text_file, text;
  // The key-definition block of the key sub-record, compiled in place into
  // the key program when a DLINK channel first opens the link.
  std::vector<uint8_t> key_definitions;
  // The key description of the key sub-record (field names), compiled
  // into the key-part list when the link is first opened (link_keys.h).
  std::string field_text;
  std::vector<uint8_t> key_parts;
  uint8_t key_description_compiled = 0;
  // The linked file's layout, worked out once per link from the key
  // description and the format: its key length (0 for a file without
  // key), record length and the key length of its sort file (0 when it
  // has none).
  uint8_t layout_prepared = 0;
  uint32_t primary_key_length = 0;
  uint32_t sort_key_length = 0;
  uint32_t longest_secondary_key = 0;  // without the key number byte
  uint32_t key_count = 0;  // the primary key, when there is one, and the secondary keys
  uint32_t most_key_parts = 0;
  uint32_t key_length = 0;
  uint32_t record_length = 0;
  // Per field of a kind "M" link with the "Y" flag: its number, its
  // column (the separated item it stands in) and its u16 position from 1.
  std::vector<uint8_t> positions;
  std::vector<LinkChannelNode> nodes;
};

extern std::vector<FileLink> g_link_table;

// OPEN LINK of the current channel: the link named by `name` (3 to 8
// characters) is found or loaded, its format included, and the
// operating-system name of its file built into *os_name. dlink selects the
// "&" view. Raises 168, 171, 173, 161 and the errors of the name building;
// on an error the channel's node is gone again.
// The file names OPEN gives in DATA-FILE=, SORT-FILE= and TEXT-FILE= (null:
// the link's own).
struct LinkFileNames {
  std::optional<std::string> data, sort, text;
  // ALIAS=: the sigiled alias name the channel's format takes ("%" for the
  // global view), empty for none.
  std::string alias;
};
void attach_linked_file(const uint8_t* name, uint32_t length, bool dlink, std::string* os_name,
                        const LinkFileNames& names = LinkFileNames{});
// The operating-system names of a link's files for ERASE, INITFILE and
// RENAME: the link is attached on the highest free channel, its data file
// name (and for DLINK its sort file name) built, and the channel given up
// again. Raises the errors of attach_linked_file.
std::vector<std::string> linked_file_names(const uint8_t* name, uint32_t length, bool dlink,
                                           const LinkFileNames& names = LinkFileNames{});
// Undoes attach_linked_file for a channel whose OPEN failed afterwards.
void detach_linked_file(uint16_t channel);
// The CLOSE of a linked channel: its format view and node are released,
// the link with its last node.
void close_linked_channel(uint16_t channel);
// A field of the system format "QDSV" as the program's local view holds
// it: its descriptor and bytes; false when the format is not included
// there or has no such field.
bool system_format_field(const char* field, const uint8_t** descriptor, std::string* bytes);
// The link and node of a channel, or null.
FileLink* link_of_channel(uint16_t channel, LinkChannelNode** node);
// The name of a DLINK channel's second file: the sort file of a kind "I"
// link, the text file of a kind "M" or "T" link; null when it has none.
const std::string* second_file_name(const FileLink* link, const LinkChannelNode* node);
