// The OPT= option list of OPEN, ERASE, INITFILE and RENAME. Words are
// matched whole against the text up to the next separator, and each is
// checked against the words that stand before it, so the order matters.
#include <cstring>

#include "channels/channel_open.h"
#include "engine/main_loop.h"
#include "startup/device_table.h"
#include "statements/stmt_open.h"

// Turns the OPT= text into a word of option bits and leaves the values that came with the options
// in globals for the statement to pick up. parse_open_options walks the text once from left to
// right, checking each word against the bits gathered so far. File names are kept only as
// positions in g_opt_opt, so parsed_link_file_names must run before that text changes. The alias
// and table names are copied out and blank-padded.
uint8_t g_open_create = 0, g_open_link = 0, g_open_text = 0, g_open_dlink = 0, g_open_alias = 0;
uint8_t g_open_alias_percent = 0, g_open_dlink_plain = 0;
uint8_t g_open_second_half = 0;
uint8_t g_open_data_file = 0, g_open_sort_file = 0, g_open_text_file = 0, g_open_check = 0, g_open_dde = 0;
uint8_t g_open_alias_name[12] = {};
uint16_t g_open_file_value_offset[3] = {};
uint16_t g_open_file_value_length[3] = {};
uint8_t g_open_table_name[6] = {};
uint8_t g_open_table_request = 0;

namespace {

constexpr uint8_t kStatementOpen = 32;
constexpr uint32_t kAny = 0xFFFFFFFF;
constexpr uint32_t kFileValues = kOptDataFile | kOptSortFile | kOptTextFile;

// Both masks look backwards only, which makes the rules depend on order: "LINK|CREATE" passes, but
// "CREATE|LINK" fails at CREATE because neither LINK nor DLINK stands before it yet.
struct OptionWord {
  const char* text;
  uint32_t allowed;   // bits that may stand before the word
  uint32_t required;  // one of these must stand before it (0: none)
};

// Word i sets bit 27 - i.
constexpr OptionWord kWords[19] = {
    {"DDE", kOptText | kOptAlias | kOptCreate, 0},
    {"LINK", kOptText | kOptAlias | kOptCreate, 0},
    {"OLIB", 0, 0},
    {"TEXT", kOptLink, 0},
    {"DISK", kAny, 0},
    {"CHECK", kOptDlink | kFileValues | kOptAlias, kFileValues},
    {"DLINK", kOptCheck | kOptAlias | kOptCreate | kFileValues, 0},
    {"SHELL", 0, 0},
    {"SHMEM", 0, 0},
    {"ALIAS=", kAny, kOptLink | kOptDlink},
    {"CREATE", kAny, kOptLink | kOptDlink},
    {"SOCKET", 0, 0},
    {"TABLE=", 0, 0},
    {"INITTAB", 0, 0},
    {"REVERSED", kAny, 0},
    {"EXCLUSIVE", kAny, 0},
    {"DATA-FILE=", kOptDlink | kOptCheck | kOptAlias | kOptCreate | kFileValues, kOptDlink},
    {"SORT-FILE=", kOptDlink | kOptCheck | kOptAlias | kOptCreate | kFileValues, kOptDlink},
    {"TEXT-FILE=", kOptDlink | kOptCheck | kOptAlias | kOptCreate | kFileValues, kOptDlink},
};

// Only a device in use whose name is exactly "D" and this character counts; a longer name starting
// the same way does not.
bool disk_configured(uint8_t c) {
  for (uint32_t i = 0; i < g_device_table_size; ++i) {
    const DeviceRecord& d = g_device_table[i];
    if (d.in_use && d.name[0] == 'D' && static_cast<uint8_t>(d.name[1]) == c && d.name[2] == 0) return true;
  }
  return false;
}

bool is_alnum(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

// Returns the bits of the accepted words, plus one stop bit if the parse ended early: kOptUnknown
// for a word or form it does not recognise, kOptConflict for a known word that is not permitted
// here. Empty text gives 0. Values stored before the stop remain stored, so callers must look at
// the stop bits first.
uint32_t parse_open_options() {
  std::memset(g_open_file_value_offset, 0, sizeof g_open_file_value_offset);
  std::memset(g_open_file_value_length, 0, sizeof g_open_file_value_length);
  const uint8_t* text = g_opt_opt;
  // The length kept with the text counts its terminating NUL.
  const uint32_t kept = g_opt_opt_len > 0 ? g_opt_opt_len - 1u : 0u;
  // Bounded so that the text and its NUL stay within g_opt_opt whatever length was kept.
  const uint32_t len = kept < sizeof g_opt_opt ? kept : sizeof g_opt_opt - 1;
  uint8_t sep = '|';
  uint32_t pos = 0;
  // The separator is the character after "SEP=", and the first word follows it directly:
  // "SEP=,LINK,CREATE" sets a comma and starts at LINK, position 5. "SEP=," with nothing behind it
  // is taken as an ordinary word and ends as unknown.
  if (len > 5 && std::memcmp(text, "SEP=", 4) == 0) {
    sep = text[4];
    pos = 5;
  }
  uint32_t bits = 0;
  bool disk_seen = false;
  // A single separator at the end is harmless, since pos then reaches len; an empty word between
  // two separators is unknown.
  while (pos < len && (bits & kOptStopBits) == 0) {
    uint32_t end = pos;
    while (end < len && text[end] != sep) ++end;
    const uint8_t* part = text + pos;
    const uint32_t part_len = end - pos;
    uint32_t word_len = 0;
    while (word_len < part_len && part[word_len] != '=') ++word_len;
    if (word_len < part_len) ++word_len;  // the "=" belongs to the word
    // DISK is followed by "<", "=" or ">", which belongs to the value. Without this, "DISK=D1"
    // would be looked up as "DISK=" and "DISK<D1" as a whole.
    if (part_len > 4 && std::memcmp(part, "DISK", 4) == 0) word_len = 4;
    int found = -1;
    // The shortest word in the table has 3 characters, the longest 10; a longer word added there
    // needs this limit raised.
    if (word_len >= 3 && word_len <= 10) {
      for (int i = 0; i < 19 && found < 0; ++i)
        if (std::strlen(kWords[i].text) == word_len && std::memcmp(kWords[i].text, part, word_len) == 0) found = i;
    }
    if (found < 0) {
      bits |= kOptUnknown;
      break;
    }
    const OptionWord& w = kWords[found];
    // Ties the table order to the constants in the header: LINK is entry 1, so 1 << 26 = 0x4000000
    // = kOptLink. Moving an entry changes its bit.
    const uint32_t bit = 1u << (27 - found);
    const uint8_t* value = part + word_len;
    const uint32_t value_len = part_len - word_len;
    if (bit == kOptDisk) {
      // "DISK" r "D" x: exactly, then the end or the separator.
      const bool well_formed = value_len == 3 && (value[0] == '<' || value[0] == '=' || value[0] == '>') &&
                               value[1] == 'D' && is_alnum(value[2]);
      // A second DISK counts as unknown, not as a conflict like other repeated words. This branch
      // ends in continue, so the masks of the DISK entry are not consulted.
      if (!well_formed || disk_seen) {
        bits |= kOptUnknown;
        break;
      }
      disk_seen = true;
      if (g_stmt_code != kStatementOpen || !disk_configured(value[2])) {
        bits |= kOptConflict;
        break;
      }
      g_search_order = value[0];
      g_search_disk = value[2];
      g_io_options_set = 1;
      bits |= bit;
      pos = end + 1;
      continue;
    }
    // Rejects a repeated word, a word after one it does not tolerate, and a word whose partner has
    // not come yet. SHELL is refused wherever it stands.
    if ((bits & bit) != 0 || (bits & ~w.allowed) != 0 || (w.required != 0 && (bits & w.required) == 0) ||
        bit == kOptShell) {
      bits |= kOptConflict;
      break;
    }
    // CREATE with DLINK only on OPEN.
    if (bit == kOptCreate && (bits & kOptLink) == 0 && g_stmt_code != kStatementOpen) {
      bits |= kOptConflict;
      break;
    }
    if (bit == kOptAlias) {
      // The length includes the leading "#" or "%", leaving 3 to 8 characters for the name itself.
      if (value_len < 4 || value_len > 9 || (value[0] != '#' && value[0] != '%')) {
        bits |= kOptConflict;
        break;
      }
      std::memset(g_open_alias_name, ' ', sizeof g_open_alias_name);
      std::memcpy(g_open_alias_name, value, value_len);
      g_open_alias_percent = value[0] == '%';
    } else if (bit == kOptTable) {
      if (value_len > 6) {
        bits |= kOptUnknown;
        break;
      }
      std::memset(g_open_table_name, ' ', sizeof g_open_table_name);
      std::memcpy(g_open_table_name, value, value_len);
    } else if (bit & kFileValues) {
      const int k = bit == kOptDataFile ? 0 : bit == kOptSortFile ? 1 : 2;
      // Never 0 for a value that was given, because its option word stands in front of it; 0 can
      // therefore mean "not given".
      g_open_file_value_offset[k] = static_cast<uint16_t>(value - text);
      g_open_file_value_length[k] = static_cast<uint16_t>(value_len > 256 ? 256 : value_len);
    } else if (bit == kOptExclusive) {
      // Ends the parse successfully: anything after EXCLUSIVE is neither read nor checked, and the
      // stop bit tells the caller so.
      bits |= bit | kOptExclusiveStop;
      break;
    }
    bits |= bit;
    pos = end + 1;
  }
  return bits;
}

// An option given with an empty value yields an empty name, while one left out leaves its slot
// unset, so the two can be told apart.
LinkFileNames parsed_link_file_names(uint32_t bits) {
  LinkFileNames names;
  std::optional<std::string>* slots[3] = {&names.data, &names.sort, &names.text};
  for (int k = 0; k < 3; ++k) {
    if (g_open_file_value_offset[k] == 0) continue;
    slots[k]->emplace(reinterpret_cast<const char*>(g_opt_opt) + g_open_file_value_offset[k],
                      g_open_file_value_length[k]);
  }
  // The alias area is not cleared by the parser and may hold an earlier name; only the bit shows
  // that it belongs to this parse.
  if (bits & kOptAlias) {
    names.alias.assign(reinterpret_cast<const char*>(g_open_alias_name), sizeof g_open_alias_name);
    while (!names.alias.empty() && names.alias.back() == ' ') names.alias.pop_back();
  }
  return names;
}
