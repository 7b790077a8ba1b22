// The link table, loading links from the dictionary, the names of linked
// files and the OPEN and CLOSE steps of linked channels.
#include "formats/file_links.h"

#include <cstring>

#include "channels/channel_open.h"
#include "channels/channel_table.h"
#include "channels/journal.h"
#include "engine/error_numbers.h"
#include "engine/errors.h"
#include "engine/main_loop.h"
#include "formats/data_names.h"
#include "formats/dictionary_file.h"
#include "formats/format_services.h"
#include "formats/format_table.h"
#include "formats/key_program.h"
#include "formats/link_keys.h"
#include "formats/link_program.h"
#include "formats/remote_dictionary.h"
#include "formats/stmt_format.h"
#include "functions/system_functions.h"
#include "startup/task_id.h"

// Ties channels to links defined in the dictionary. attach_linked_file finds or loads the link,
// adds a node for the channel, includes the link's format, lets the link's program run and builds
// the operating system file names. close_linked_channel takes these steps back and frees the link
// with its last node. A link's number is its position in the table plus one, and slots are cleared
// for reuse here, not erased, so numbers stay good while pointers into the table may not. Two
// hooks let the channel and journal code reach this table.
std::vector<FileLink> g_link_table;

namespace {
// Every close of a linked channel, also by END, RUN and the closing of all
// channels, releases its node on the link.
[[maybe_unused]] const bool s_close_hook_installed = (g_linked_channel_closed = close_linked_channel, true);

// The journal's records name a linked channel's format; the link table is
// kept here.
bool link_format_of_channel(uint16_t channel, uint8_t* name8) {
  const FileLink* link = link_of_channel(channel, nullptr);
  if (link == nullptr) return false;
  // This is the link's own format name. A channel opened under an alias has another name in its
  // node but reports this one.
  std::memcpy(name8, link->format_name, 8);
  return true;
}
// The initialiser is a comma expression: the assignment is made while static objects are set up,
// and the bool exists only to carry it.
[[maybe_unused]] const bool s_format_hook_installed = (g_link_format_of_channel = link_format_of_channel, true);
}  // namespace

namespace {

constexpr uint32_t kLinkRecordBytes = 224;
constexpr uint32_t kMaxLinks = 255;
constexpr char kPrefixGlobal[] = "]PFX$";

// Cuts blanks and zero bytes at the end only; leading ones stay.
std::string trimmed(const uint8_t* p, uint32_t n) {
  std::string s(reinterpret_cast<const char*>(p), n);
  while (!s.empty() && (s.back() == ' ' || s.back() == 0)) s.pop_back();
  return s;
}

bool digits_of(const uint8_t* p, uint32_t n, uint32_t* v) {
  uint64_t x = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
    x = x * 10 + (p[i] - '0');
    // Tested at every digit, so the 64-bit sum can never wrap. A blank or any other non-digit also
    // fails, and *v is then left alone.
    if (x > 0xFFFFFFFFu) return false;
  }
  *v = static_cast<uint32_t>(x);
  return true;
}

// Fills the link from its dictionary record, or from the remote dictionary when a server is set.
// Errors are thrown. In the local path state 2, which makes a link visible to find_link, is set
// last, after the key definitions have loaded.
void load_file_link(FileLink& link, const uint8_t* name8) {
  std::vector<uint8_t> r;
  if (const int32_t err = open_dictionary_file()) throw_error(err);
  DictionarySession session;
  if (g_dict_server != 0) return load_remote_link(link, name8);
  std::memset(g_dict_key, ' ', sizeof g_dict_key);
  g_dict_key[0] = 'B';
  std::memcpy(g_dict_key + 1, name8, 8);
  g_dict_key_length = kDictMainKeyBytes;
  const int32_t err = read_dictionary_record(&r);
  if (err == kDictMissingRecord) throw_error(kErrUndefinedLink);
  if (err != 0) throw_error(err);
  // The fields copied below end at byte 224 (the program name is 8 bytes at 216), so this one test
  // covers all the fixed offsets.
  if (r.size() < kLinkRecordBytes || r[0] != 'B') throw_error(kErrLinkCorrupt);
  std::memcpy(link.name, name8, 8);
  // A slash in the first byte of the 8-byte name says that the name is in the 14-byte slot further
  // back. The sort file follows the same rule.
  link.data_file = r[9] == '/' ? trimmed(r.data() + 136, 14) : trimmed(r.data() + 9, 8);
  link.sort_file = r[113] == '/' ? trimmed(r.data() + 150, 14) : trimmed(r.data() + 113, 8);
  link.text_file = trimmed(r.data() + 164, 14);
  link.text = trimmed(r.data() + 186, 30);
  link.text_applies = r[63] != ' ' ? 1 : 0;
  link.y_flag = r[57] == 'Y' ? 1 : 0;
  std::memcpy(link.options, r.data() + 59, 3);
  std::memcpy(link.codes, r.data() + 63, 2);
  std::memcpy(link.format_name, r.data() + 65, 8);
  std::memcpy(link.program, r.data() + 216, 8);
  link.kind = r[125];
  uint32_t limit = 0;
  // The limit is ten digits or, when those are not all digits, the first seven: 0001000 followed
  // by three blanks fails the first try and gives 1000 in the second. If both fail the limit is 0.
  if (!digits_of(r.data() + 126, 10, &limit) && !digits_of(r.data() + 126, 7, &limit)) limit = 0;
  link.record_limit = limit;
  // A character other than blank here is also the suffix under which the sub-record is read.
  if (r[62] != ' ') {
    // The key sub-record: the key description and the key-definition block.
    std::vector<uint8_t> sub;
    if (const int32_t e = read_dictionary_sub_record('B', name8, static_cast<char>(r[62]), kErrLinkCorrupt, &sub))
      throw_error(e);
    if (!load_link_key_definitions(sub, &link.key_definitions, &link.field_text)) throw_error(kErrLinkCorrupt);
  }
  link.state = 2;
}

// Only loaded links (state 2) count. The name must be padded with blanks to 8 bytes, as all 8 are
// compared.
FileLink* find_link(const uint8_t* name8) {
  for (FileLink& l : g_link_table)
    if (l.state == 2 && std::memcmp(l.name, name8, 8) == 0) return &l;
  return nullptr;
}

// Reuses a slot that was never filled or has been cleared before growing the table. Growing may
// move all links, so pointers and references taken earlier must not be used after this call.
FileLink* free_link() {
  for (FileLink& l : g_link_table)
    if (l.state == 0 || l.state == 1) return &l;
  if (g_link_table.size() >= kMaxLinks) throw_error(kErrTableOverflow);
  g_link_table.emplace_back();
  g_link_table.back().number = static_cast<uint16_t>(g_link_table.size());
  return &g_link_table.back();
}

// The number survives because it must go on matching the slot's position; node_of and the attach
// steps index the table with it. State 1 offers the slot to free_link again.
void clear_file_link(FileLink& link) {
  const uint16_t number = link.number;
  link = FileLink{};
  link.number = number;
  link.state = 1;
}

// "@": the FILE-SUFFIX field of the system format QDSV, blanks removed.
std::string file_suffix() {
  const uint8_t* d = nullptr;
  std::string bytes;
  // Without the system format or the field, the suffix is empty and the "@" simply vanishes from
  // the name.
  if (!system_format_field("FILE-SUFFIX", &d, &bytes)) return "";
  std::string s;
  for (char c : bytes)
    if (c != ' ' && c != 0) s += c;
  return s;
}

std::string task_id_text() {
  std::string id;
  for (int i = 0; i < 4 && g_task_id[i] != 0; ++i) id += static_cast<char>(g_task_id[i]);
  // An id shorter than two characters is filled with blanks, so "#" always becomes two to four
  // characters.
  if (id.size() < 2) id.resize(2, ' ');
  return id;
}

// Only the first "@" and the first "#" are replaced. The suffix goes in before "#" is looked for,
// so a "#" inside it can be replaced too, while the prefix comes last and is taken as it stands.
// With suffix 01, task id T1 and prefix P, the name ORD@# becomes PORD01T1.
std::string build_linked_file_name(const std::string& name) {
  std::string s = name;
  const size_t at = s.find('@');
  if (at != std::string::npos) s.replace(at, 1, file_suffix());
  const size_t hash = s.find('#');
  if (hash != std::string::npos) s.replace(hash, 1, task_id_text());
  std::string prefix;
  if (global_value(kPrefixGlobal, &prefix) && !prefix.empty()) s = prefix + s;
  return s;
}

// Gives offset and length of each key field in field order; field numbers start at 1.
std::vector<std::pair<uint32_t, uint32_t>> format_key_fields(const FormatRecord* f) {
  std::vector<std::pair<uint32_t, uint32_t>> key_fields;
  for (uint32_t i = 1; i <= f->field_count; ++i) {
    const uint8_t* d = format_field(f, i);
    if (d != nullptr && field_is_key(d)) key_fields.emplace_back(field_offset(d), field_length(d));
  }
  return key_fields;
}

// A DLINK channel's key program and sort file: the key definitions are
// compiled once per link (the format's key fields make the primary key when
// no definition does); a kind "I" link keeps its secondary keys in the
// channel's sort file.
void prepare_dlink(FileLink& link, const FormatRecord* f, LinkChannelNode* node) {
  const std::vector<std::pair<uint32_t, uint32_t>> key_fields = format_key_fields(f);
  // Two zero bytes serve as a block without definitions. They make the vector non-empty, so that
  // compile_format runs and can build the key from the format's fields.
  if (link.key_definitions.empty() && !key_fields.empty()) link.key_definitions = {0, 0};
  if (!link.key_definitions.empty()) {
    if (const int32_t err = compile_format(&link.key_definitions, key_fields)) throw_error(err);
  }
  if (link.kind != 'I' || node->sort_file.empty()) return;
  node->sort_os_name = build_linked_file_name(node->sort_file);
}

// The node of a channel on the link numbered `number`.
LinkChannelNode* node_of(uint16_t number, uint16_t channel) {
  // Looks the node up afresh through the link's number. The pointer holds only until the node list
  // or the table changes, so it should be asked for again after calls that may open or close
  // links.
  for (LinkChannelNode& n : g_link_table[number - 1u].nodes)
    if (n.channel == channel) return &n;
  throw_error(kErrUnexpectedOs);
}

// Whether a link names a program (its 8-character name is not blank).
bool names_program(const uint8_t* program8) {
  for (uint32_t i = 0; i < 8; ++i)
    if (program8[i] != ' ' && program8[i] != 0) return true;
  return false;
}

}  // namespace

// Only the first included system format is looked at. The bytes are a copy, but the descriptor
// points at the format's own and lives no longer than that. On false neither output is touched.
bool system_format_field(const char* field, const uint8_t** descriptor, std::string* bytes) {
  static const uint8_t kSystemFormat[8] = {'Q', 'D', 'S', 'V', ' ', ' ', ' ', ' '};
  for (auto& r : g_format_table) {
    FormatRecord* f = r.get();
    if (!(f->include_flags & kIncludedLocal) || !view_present(f, kViewLocal) || std::memcmp(f->name, kSystemFormat, 8) != 0)
      continue;
    uint8_t key[kFieldNameBytes];
    std::memset(key, ' ', sizeof key);
    const size_t n = std::strlen(field);
    std::memcpy(key, field, n < sizeof key ? n : sizeof key);
    const uint8_t* d = format_field(f, static_cast<uint32_t>(find_format_field(f, key, kFieldNameBytes)));
    if (d == nullptr) return false;
    const std::vector<uint8_t>& image = f->lists[kListImage + kViewLocal];
    const uint32_t at = field_offset(d), length = field_length(d);
    // Keeps the copy inside the image when the field would end behind it.
    if (at + length > image.size()) return false;
    *descriptor = d;
    bytes->assign(reinterpret_cast<const char*>(image.data()) + at, length);
    return true;
  }
  return false;
}

// Channels are found only on loaded links. `node` may be null when just the link is wanted; the
// pointers given back go stale when nodes or links are added or removed.
FileLink* link_of_channel(uint16_t channel, LinkChannelNode** node) {
  for (FileLink& l : g_link_table) {
    if (l.state != 2) continue;
    for (LinkChannelNode& n : l.nodes) {
      if (n.channel == channel) {
        if (node != nullptr) *node = &n;
        return &l;
      }
    }
  }
  return nullptr;
}

void attach_linked_file(const uint8_t* name, uint32_t length, bool dlink, std::string* os_name,
                        const LinkFileNames& names) {
  std::string text(reinterpret_cast<const char*>(name), length);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  // Link names have 3 to 8 characters once trailing blanks are gone; others are reported like an
  // unknown link.
  if (text.size() < 3 || text.size() > 8) throw_error(kErrUndefinedLink);
  uint8_t name8[8];
  std::memset(name8, ' ', sizeof name8);
  std::memcpy(name8, text.data(), text.size());
  const uint16_t channel = g_channel_number;
  FileLink* link = find_link(name8);
  if (link == nullptr) {
    FileLink* fresh = free_link();
    FileLink loaded;
    loaded.number = fresh->number;
    // Loading goes into a separate object, so an error thrown by the dictionary leaves the table
    // slot free and unchanged.
    load_file_link(loaded, name8);
    *fresh = loaded;
    link = fresh;
  } else if (link_of_channel(channel, nullptr) == link) {
    // A channel can be on the same link only once.
    throw_error(kErrUnexpectedOs);
  }
  // From here on the number is kept instead of the pointer, because the link's program may open
  // links and so move the table.
  const uint16_t number = link->number;
  LinkChannelNode node;
  node.channel = channel;
  std::memcpy(node.format_name, link->format_name, 8);
  node.data_file = link->data_file;
  node.sort_file = link->sort_file;
  node.text_file = link->text_file;
  node.text = link->text;
  // Names given with the OPEN replace the link's for this channel's node only; the link and its
  // other channels keep theirs.
  if (names.data) node.data_file = *names.data;
  if (names.sort) node.sort_file = *names.sort;
  if (names.text) node.text_file = *names.text;
  // ALIAS= gives the channel a format of its own under the alias name, in
  // the global view for a "%" alias; a DLINK channel without one uses the
  // link view.
  const bool alias = names.alias.size() > 1;
  uint8_t alias8[8];
  std::memset(alias8, ' ', sizeof alias8);
  if (alias) {
    // The first character of the alias only marks the view, and at most 8 of the rest are used:
    // "%ORDERS" gives the format ORDERS in the global view. A mark alone does not count as an
    // alias.
    std::memcpy(alias8, names.alias.data() + 1, names.alias.size() - 1 < 8 ? names.alias.size() - 1 : 8);
    std::memcpy(node.format_name, alias8, 8);
    node.view = names.alias[0] == '%' ? kViewGlobal : kViewLocal;
  } else {
    node.view = dlink ? kViewLink : kViewLocal;
  }
  // The node goes in before the steps that can fail. node_of needs it below, and the handler at
  // the end finds it by its channel to undo the attach.
  link->nodes.push_back(node);
  try {
    // The link's format, in the view the channel uses.
    const uint8_t saved_state = g_format_state;
    g_format_state = kFormatStateOpenLink;
    g_view_percent = node.view == kViewGlobal ? 1 : 0;
    g_view_ampersand = node.view == kViewLink ? 1 : 0;
    // Restores the format state and clears both view flags on an exception as well. It is
    // destroyed before the handler starts, so detach_linked_file begins from the restored state
    // and sets its own.
    struct Reset {
      uint8_t state;
      ~Reset() {
        g_format_state = state;
        g_view_percent = g_view_ampersand = 0;
      }
    } reset{saved_state};
    // An image the format has already keeps its values (another channel uses it).
    FormatRecord* f = nullptr;
    if (alias) {
      f = include_format_alias(link->format_name, alias8);
      g_link_table[number - 1u].alias = 1;
    } else {
      f = include_format(link->format_name, true, kInitBlank);
    }
    node_of(number, channel)->format_number = f->number;
    prepare_link_layout(g_link_table[number - 1u], f, node_of(number, channel));
    // The program's prefix is set afresh for each linked name.
    clear_global(kPrefixGlobal);
    const std::string base = g_link_table[number - 1u].text_applies ? node_of(number, channel)->text
                                                                     : node_of(number, channel)->data_file;
    FileLink& owner = g_link_table[number - 1u];
    // The order matters: the prefix is cleared, the program may set it, and only then do the
    // build_linked_file_name calls read it. Run earlier, they would miss the program's prefix.
    if (names_program(owner.program) && owner.program_state <= kLinkProgramResident) {
      // The link's program may set the prefix or refuse the OPEN. It runs
      // statements of its own, which may open links too: the link and the
      // node are looked up again afterwards.
      if (const int32_t err = run_link_program(owner, base)) throw_error(err);
    }
    FileLink& l = g_link_table[number - 1u];
    LinkChannelNode* own = node_of(number, channel);
    *os_name = build_linked_file_name(base);
    own->os_name = *os_name;
    if (!own->text_file.empty()) own->text_os_name = build_linked_file_name(own->text_file);
    if (dlink) prepare_dlink(l, f, own);
  } catch (...) {
    // Removes the node and, if no other channel uses the link, frees the link itself, then passes
    // the error on.
    detach_linked_file(channel);
    throw;
  }
}

// Finds the names by a trial attach on a borrowed channel, which also runs the link's program if
// it has one. Everything is given back before returning.
std::vector<std::string> linked_file_names(const uint8_t* name, uint32_t length, bool dlink,
                                           const LinkFileNames& names) {
  const std::string text(reinterpret_cast<const char*>(name), length);
  const uint16_t saved_channel = g_channel_number;
  const ChannelBlock saved_block = g_cur_channel;
  const ChannelBlock saved_ext = g_cur_channel_ext;
  // Looks downwards from the highest free channel for a number without a table entry.
  g_channel_number = kHighestFreeChannel;
  while (g_channel_number > 1 && find_channel_entry() != nullptr) --g_channel_number;
  if (const int32_t err = channel_table_op(3)) {
    // GiveBack does not exist yet at this point, so the channel number has to be put back by hand.
    g_channel_number = saved_channel;
    throw_error(err);
  }
  struct GiveBack {
    uint16_t number;
    uint16_t channel;
    ChannelBlock block, ext;
    ~GiveBack() {
      // The order counts: the link is released and the table entry given back while the borrowed
      // channel is still current, and the caller's number and blocks return last. After a failed
      // attach the node is already gone and the detach does nothing.
      detach_linked_file(channel);
      channel_table_op(4);
      g_channel_number = number;
      g_cur_channel = block;
      g_cur_channel_ext = ext;
    }
  } give_back{saved_channel, g_channel_number, saved_block, saved_ext};
  std::string os_name;
  attach_linked_file(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()), dlink,
                     &os_name, names);
  std::vector<std::string> files{os_name};
  LinkChannelNode* node = nullptr;
  if (link_of_channel(give_back.channel, &node) != nullptr) {
    // The sort and text files are listed only when they have been built and differ from the main
    // file, which comes first.
    for (const std::string* further : {&node->sort_os_name, &node->text_os_name})
      if (!further->empty() && *further != os_name) files.push_back(*further);
  }
  return files;
}

void detach_linked_file(uint16_t channel) { close_linked_channel(channel); }

void close_linked_channel(uint16_t channel) {
  LinkChannelNode* node = nullptr;
  FileLink* link = link_of_channel(channel, &node);
  // A channel without a link is left alone, so this may be called for any channel and twice for
  // the same one.
  if (link == nullptr) return;
  FormatRecord* f = format_by_number(node->format_number);
  // A format that no longer exists has no view to delete, but the node must still go.
  if (f != nullptr) {
    const uint8_t saved_state = g_format_state;
    g_format_state = kFormatStateCloseLink;
    g_view_percent = node->view == kViewGlobal ? 1 : 0;
    g_view_ampersand = node->view == kViewLink ? 1 : 0;
    // delete_format_view takes no arguments: the format and view to delete are handed over in
    // these globals and the two flags above.
    g_cur_format = f;
    g_cur_format_index = f->number;
    delete_format_view();
    g_format_state = saved_state;
    g_view_percent = g_view_ampersand = 0;
  }
  for (size_t i = 0; i < link->nodes.size(); ++i) {
    if (link->nodes[i].channel == channel) {
      link->nodes.erase(link->nodes.begin() + static_cast<std::ptrdiff_t>(i));
      // Erasing shifts the later nodes, so the loop ends at once; `node` must not be used from
      // here on.
      break;
    }
  }
  if (link->nodes.empty()) {
    // The program has to go first, since clearing the link wipes the fields that describe it.
    drop_program_guarded(*link);
    clear_file_link(*link);
  }
}

const std::string* second_file_name(const FileLink* link, const LinkChannelNode* node) {
  if (link == nullptr || node == nullptr) return nullptr;
  const std::string* name = link->kind == 'I'                      ? &node->sort_os_name
                            : link->kind == 'M' || link->kind == 'T' ? &node->text_os_name
                                                                     : nullptr;
  return name != nullptr && !name->empty() ? name : nullptr;
}
