// The ISAM pair checker: see isam_structure_check.h for the layouts it
// reads. Every read is bounds-checked against the bytes at hand, every walk
// keeps a set of what it visited, and the number of problems reported is
// capped, so a hostile pair costs time proportional to its size and never
// crashes the reader.
#include "support/isam_structure_check.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

namespace isamcheck {
namespace {

// problem() lists this many and then one closing line, so a report holds at most 61 entries.
constexpr size_t kMaxProblems = 60;
// Bounds the recursion of walk_node: a child must sit exactly one level below its parent, so a
// root level within this limit also limits the depth.
constexpr uint32_t kMaxLevel = 100;

// One segment of a key. With field 0 it is the bytes at position in the record; otherwise field
// counts the separator-delimited pieces from 1, and position is not used to build the key. Only
// kind 6 stores a field number.
struct Part {
  uint32_t position = 0;
  uint32_t length = 0;
  uint32_t type = 0;  // bit 7: descending
  uint32_t field = 0;
};

// One sort as decoded from the index. The flags are the stored flag byte shifted left by one, with
// bit 0 filled from the top bit of the first part's length.
struct KeyDesc {
  uint32_t flags = 0;  // 0x01 duplicates, 0x02 duplicate compression, 0x04 leading, 0x08 trailing, 0x10 pad 00
  std::vector<Part> parts;
  uint32_t key_length = 0;
  uint64_t root = 0;
  std::string name;
};

// A key in its expanded form, with compressed bytes restored. The serial stays 0 in a sort without
// duplicates.
struct Key {
  std::string bytes;
  uint32_t serial = 0;
};

// What a slot of a kind-191 data file is.
struct Slot {
  uint32_t state = 0;
  uint32_t length = 0;  // the prefix's length field
  uint64_t size = 0;    // the whole slot, prefix included
};

// Reads a big-endian number of n bytes. Bytes past the end count as 0, so a short file gives a
// wrong value and not a fault; file sizes have to be checked separately. With n = 0 the result is
// 0, which decode relies on for sorts without serials.
uint64_t be_at(const std::vector<uint8_t>& b, uint64_t at, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | (at + i < b.size() ? b[at + i] : 0);
  return v;
}

uint32_t be32_of(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Has no bounds check, unlike be_at: the caller must know that n bytes are there.
uint64_t le_at(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Keys can hold any byte, so messages show them in hex: "A1" becomes 4131.
std::string hex_of(const std::string& s) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The size of one value of a part type, with the descending bit ignored. 0 means the type has no
// fixed value size, and validate then asks for no multiple.
uint32_t type_value_size(uint32_t type) {
  switch (type & 0x7F) {
    case 0:
    case 7: return 0;
    case 1: return 2;
    case 2:
    case 4:
    case 5:
    case 6: return 4;
    case 3: return 8;
    default: return 0;
  }
}

// Uses only "less than", so two floating-point values of which one is not a number compare as
// equal.
template <typename T>
int order(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// One part of two keys, by the part type's rule (ascending).
int compare_part(uint32_t type, const uint8_t* a, const uint8_t* b, uint32_t len) {
  // Equal bytes are equal under each type, so the typed comparison below only sees parts that
  // differ somewhere.
  if (std::memcmp(a, b, len) == 0) return 0;
  const uint32_t t = type & 0x7F;
  // Type 7 is text ended by a zero byte. When both sides reach the zero together they are equal,
  // whatever follows it.
  if (t == 7) {
    for (uint32_t i = 0; i < len; ++i) {
      if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
      if (a[i] == 0) return 0;
    }
    return 0;
  }
  const uint32_t vs = type_value_size(t);
  // Types without a value size compare as unsigned bytes.
  if (t == 0 || t > 7 || vs == 0) {
    for (uint32_t i = 0; i < len; ++i)
      if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
  }
  // A part may hold several values in a row, and the first pair that differs decides. A type 1
  // part of length 8 is compared as four two-byte integers.
  for (uint32_t at = 0; at + vs <= len; at += vs) {
    int r = 0;
    switch (t) {
      // Types 1 and 2 are big-endian integers and types 5 and 6 little-endian ones, whatever
      // machine runs the check. Types 3 and 4 are copied as they lie, so they are read in the
      // host's byte order.
      case 1:
        r = order(static_cast<int16_t>((a[at] << 8) | a[at + 1]), static_cast<int16_t>((b[at] << 8) | b[at + 1]));
        break;
      case 2:
        r = order(static_cast<int32_t>(be32_of(a + at)), static_cast<int32_t>(be32_of(b + at)));
        break;
      case 3: {
        double x, y;
        std::memcpy(&x, a + at, 8);
        std::memcpy(&y, b + at, 8);
        r = order(x, y);
        break;
      }
      case 4: {
        float x, y;
        std::memcpy(&x, a + at, 4);
        std::memcpy(&y, b + at, 4);
        r = order(x, y);
        break;
      }
      case 5:
        r = order(static_cast<int16_t>(le_at(a + at, 2)), static_cast<int16_t>(le_at(b + at, 2)));
        break;
      case 6:
        r = order(static_cast<int32_t>(static_cast<uint32_t>(le_at(a + at, 4))),
                  static_cast<int32_t>(static_cast<uint32_t>(le_at(b + at, 4))));
        break;
    }
    if (r) return r;
  }
  return 0;
}

int compare_keys(const KeyDesc& d, const Key& a, const Key& b) {
  uint32_t off = 0;
  for (const Part& p : d.parts) {
    if (off + p.length > a.bytes.size() || off + p.length > b.bytes.size()) break;
    int r = compare_part(p.type, reinterpret_cast<const uint8_t*>(a.bytes.data()) + off,
                         reinterpret_cast<const uint8_t*>(b.bytes.data()) + off, p.length);
    // compare_part knows only ascending order; the top bit of the type turns the result round for
    // this part alone.
    if (p.type & 0x80) r = -r;
    if (r) return r;
    off += p.length;
  }
  // With duplicates allowed the serial breaks the tie, so 0 means that both key and serial repeat.
  // Without them 0 means the same key twice, and leaf_entry reports either case.
  if (d.flags & 0x01) return order(a.serial, b.serial);
  return 0;
}

// Checks one pair in a single run. The walks fill the shared maps: which node has which role,
// where the data slots lie, which records are free and which the sorts reach. The two last checks
// compare those maps with each other. The byte vectors and the report are held by reference and
// must outlive the object.
class Checker {
 public:
  Checker(const std::vector<uint8_t>& index, const std::vector<uint8_t>& data, uint8_t separator,
          PairReport& report)
      : idx_(index), dat_(data), separator_(separator), r_(report) {}

  void run() {
    // Only a header that gives no usable sizes ends the run. Later steps report what they find and
    // leave the rest to go on.
    if (!read_header()) return;
    read_key_descriptions();
    // The slots come first because the free lists and the sorts look up data-file offsets in
    // slots_.
    if (kind_ == 191) walk_slots();
    walk_free_node_list();
    // In kind 191 with record mode 1 the free-record head is the offset of a table in the data
    // file. In the other cases it names a node in the index.
    if (kind_ != 191 || record_mode_ == 0)
      walk_free_record_list();
    else
      walk_free_space_table();
    // The free lists have claimed their nodes by now, so a sort that reaches a free node is
    // reported as a clash of roles.
    for (size_t s = 0; s < descs_.size(); ++s) walk_sort(s);
    check_records();
    check_node_roles();
  }

 private:
  const std::vector<uint8_t>& idx_;
  const std::vector<uint8_t>& dat_;
  uint8_t separator_;
  PairReport& r_;

  int kind_ = -1;
  uint64_t N_ = 0;
  uint32_t L_ = 0;
  uint32_t min_length_ = 0;
  uint32_t serial_width_ = 2;
  uint32_t prefix_width_ = 2;
  uint32_t record_mode_ = 0;
  uint32_t key_count_ = 0;
  uint64_t first_desc_node_ = 0;
  uint64_t free_record_head_ = 0;
  uint64_t free_node_head_ = 0;
  uint64_t highest_record_ = 0;  // kinds 6, 7
  uint64_t node_limit_ = 0;      // kinds 6, 7: highest node usable; kind 191: end offset usable
  uint64_t data_end_ = 0;        // kind 191

  std::vector<KeyDesc> descs_;           // the sorts, the empty "no index" description left out
  // A node may have one role only. A second claim is a problem, and a node left without a role is
  // reported at the end.
  std::map<uint64_t, std::string> role_; // node -> what it is
  std::map<uint64_t, Slot> slots_;       // kind 191
  // Kinds 6 and 7 put record numbers here, kind 191 data-file offsets.
  std::set<uint64_t> free_records_;      // numbers on the free-record list or free chains
  std::vector<std::map<uint64_t, int>> reached_;  // per sort: record -> entries naming it
  std::set<uint64_t> deleted_;           // kinds 6, 7: trailer 00

  template <typename... A>
  void problem(A&&... parts) {
    // The entry after the last listed problem is the closing notice. Once it is in, further calls
    // return before any text is built.
    if (r_.problems.size() > kMaxProblems) return;
    if (r_.problems.size() == kMaxProblems) {
      r_.problems.push_back("... further problems not listed");
      return;
    }
    std::ostringstream os;
    (os << ... << parts);
    r_.problems.push_back(os.str());
  }

  // Node trailer positions: index number (or first list mark), level (or
  // second mark), zero byte.
  uint64_t trailer() const { return kind_ == 191 ? N_ - 4 : N_ - 3; }

  // Kinds 6 and 7 number their nodes from 1, so with 512-byte nodes node 3 starts at 1024. Kind
  // 191 names a node by its byte offset.
  uint64_t offset_of(uint64_t node) const { return kind_ == 191 ? node : (node - 1) * N_; }

  bool node_ok(uint64_t node) const {
    // Offset 0 is the header, so it is not a node a pointer may name. In kinds 6 and 7 node 1
    // passes here, and claim() then reports the clash with the header.
    if (kind_ == 191) return node != 0 && node % N_ == 0 && node + N_ <= node_limit_;
    return node >= 1 && node <= node_limit_;
  }

  std::string node_name(uint64_t node) const {
    return (kind_ == 191 ? "node at offset " : "node ") + std::to_string(node);
  }

  // The node's bytes; kind 191's parity marks cleared.
  std::vector<uint8_t> node(uint64_t n) const {
    // The copy is not bounds-checked; n must have passed node_ok first.
    const uint64_t at = offset_of(n);
    std::vector<uint8_t> b(idx_.begin() + static_cast<std::ptrdiff_t>(at),
                           idx_.begin() + static_cast<std::ptrdiff_t>(at + N_));
    // In nodes up to 32768 bytes the used length fits in 15 bits, which leaves the top bit of byte
    // 0 free for a mark. The second mark sits in the middle trailer byte. Both are cleared so that
    // lengths, levels and list marks read plainly.
    if (kind_ == 191 && N_ <= 32768) {
      b[0] &= 0x7F;
      b[N_ - 3] &= 0x7F;
    }
    return b;
  }

  // Reads the raw index bytes, because node() has already cleared the marks in its copy. The
  // result is the mark in the used length; *consistent tells whether the one in the trailer
  // agrees.
  bool parity_marked(uint64_t n, bool* consistent) const {
    const uint64_t at = offset_of(n);
    const bool a = (idx_[at] & 0x80) != 0;
    const bool b = (idx_[at + N_ - 3] & 0x80) != 0;
    *consistent = a == b;
    return a;
  }

  // The first role stays on record when a second one is claimed. The false result tells a walk not
  // to follow the node again.
  bool claim(uint64_t n, const std::string& role) {
    auto [it, fresh] = role_.emplace(n, role);
    if (!fresh) {
      problem(node_name(n), " is both ", it->second, " and ", role);
      return false;
    }
    return true;
  }

  bool read_header() {
    // The header readers index idx_ directly at fixed places, so this size has to hold before
    // either of them runs.
    if (idx_.size() < 184) {
      problem("index file holds ", idx_.size(), " bytes, fewer than a header");
      return false;
    }
    const uint64_t magic = be_at(idx_, 0, 2);
    if (magic == 0xFE53) kind_ = 7;
    else if (magic == 0xD4C2) kind_ = 6;
    else if (magic == 0x31FE) kind_ = 191;
    else {
      problem("index magic ", std::hex, magic, " is not an ISAM kind");
      return false;
    }
    r_.kind = kind_;
    return kind_ == 191 ? read_header_191() : read_header_67();
  }

  bool read_header_67() {
    // The header stores the node size less one: 511 means 512 bytes.
    N_ = be_at(idx_, 6, 2) + 1;
    key_count_ = static_cast<uint32_t>(be_at(idx_, 8, 2));
    serial_width_ = idx_[11];
    L_ = static_cast<uint32_t>(be_at(idx_, 13, 2));
    first_desc_node_ = be_at(idx_, 15, 4);
    free_record_head_ = be_at(idx_, 25, 4);
    free_node_head_ = be_at(idx_, 29, 4);
    highest_record_ = be_at(idx_, 33, 4);
    const uint64_t highest_node = be_at(idx_, 37, 4);
    r_.change_counter = static_cast<uint32_t>(be_at(idx_, 41, 4));
    r_.node_size = static_cast<uint32_t>(N_);
    r_.record_length = L_;
    r_.key_count = key_count_;
    if (be_at(idx_, 2, 4) != 0x02020404) problem("header bytes 2-5 are not 02 02 04 04");
    if (idx_[10] != 7) problem("header byte 10 is not 07");
    if (serial_width_ != 2 && serial_width_ != 4) problem("duplicate-serial width ", serial_width_, " is neither 2 nor 4");
    if (be_at(idx_, 45, 4) != 1) problem("header bytes 45-48 do not hold 1");
    if (r_.change_counter == 0) problem("change counter is 0");
    if (N_ < 64) {
      problem("node size ", N_, " is too small");
      return false;
    }
    if (key_count_ > 16) problem("key count ", key_count_, " is above 16");
    if (L_ == 0 || L_ > 65000) problem("record length ", L_, " is outside 1..65000");
    // Bytes the layout leaves unused must be zero. The update mark (64, and
    // the record number 65-68 that means something only while 64 is set) is
    // zero at rest, but its clearing is two stores: a task stopped between
    // them leaves the number's last byte with the state already 0.
    const uint64_t used_end = kind_ == 6 ? 53 : 49;
    // Byte 64 itself is not among the listed bytes, so a pair whose update mark is set is reported
    // here.
    const bool mark_clear = idx_.size() > 64 && idx_[64] == 0;
    for (uint64_t i = 0; i < N_ && i < idx_.size(); ++i) {
      const bool listed = i < 12 || (i >= 13 && i < 19) || (i >= 25 && i < used_end) ||
                          (mark_clear && i >= 65 && i <= 68);
      if (!listed && idx_[i] != 0) {
        problem("header byte ", i, " is ", static_cast<int>(idx_[i]), ", not 0");
        // One stray byte is enough; listing them all would use up the problem limit.
        break;
      }
    }
    const uint64_t whole_nodes = idx_.size() / N_;
    if (idx_.size() % N_ != 0) problem("index file size ", idx_.size(), " is not a multiple of the node size ", N_);
    if (highest_node < 3) problem("highest node number ", highest_node, " is below 3");
    if (whole_nodes < highest_node)
      problem("index file holds ", whole_nodes, " nodes but the header claims ", highest_node);
    else if (whole_nodes > highest_node)
      problem("index file holds ", whole_nodes, " nodes, beyond the highest node ", highest_node);
    // Later walks stay within both the header's claim and the bytes present, so node() can copy
    // whole nodes.
    node_limit_ = std::min(highest_node, whole_nodes);
    claim(1, "the header");
    if (L_ == 0) return false;
    // A record takes its length plus one trailer byte. With length 80 the stride is 81, and the
    // trailer of record 2 is byte 161.
    const uint64_t whole_records = dat_.size() / (L_ + 1);
    if (dat_.size() % (L_ + 1) != 0) problem("data file size ", dat_.size(), " is not a multiple of ", L_ + 1);
    if (whole_records < highest_record_)
      problem("data file holds ", whole_records, " records but the header claims ", highest_record_);
    else if (whole_records > highest_record_)
      problem("data file holds ", whole_records, " records, beyond the highest record ", highest_record_);
    if (kind_ == 6) {
      const uint64_t limit = be_at(idx_, 49, 4);
      // A limit of 0 means that none is set.
      if (limit != 0 && highest_record_ > limit)
        problem("highest record ", highest_record_, " is above the record limit ", limit);
    }
    // Lowered to what the file holds before the trailers are read. The free-list and sort checks
    // use this lowered number too.
    highest_record_ = std::min(highest_record_, whole_records);
    for (uint64_t n = 1; n <= highest_record_; ++n) {
      const uint8_t trailer = dat_[n * (L_ + 1) - 1];
      if (trailer == 0x00)
        deleted_.insert(n);
      else if (trailer != 0x0A)
        problem("record ", n, " has trailer byte ", static_cast<int>(trailer), ", neither 0A nor 00");
    }
    return true;
  }

  // Fourteen digits in which the third and fourth are a month counted from 00 to 11 and the last
  // two must be 00.
  bool time_text_ok(uint64_t at) const {
    for (uint64_t i = 0; i < 14; ++i)
      if (idx_[at + i] < '0' || idx_[at + i] > '9') return false;
    const int month = (idx_[at + 2] - '0') * 10 + (idx_[at + 3] - '0');
    return month <= 11 && idx_[at + 12] == '0' && idx_[at + 13] == '0';
  }

  bool read_header_191() {
    // This kind stores the node size less two: 1022 means 1024 bytes.
    N_ = be_at(idx_, 174, 2) + 2;
    record_mode_ = idx_[48];
    L_ = static_cast<uint32_t>(be_at(idx_, 56, 2));
    min_length_ = static_cast<uint32_t>(be_at(idx_, 60, 2));
    r_.change_counter = static_cast<uint32_t>(be_at(idx_, 104, 4));
    const uint64_t index_end = be_at(idx_, 124, 4);
    data_end_ = be_at(idx_, 132, 4);
    key_count_ = static_cast<uint32_t>(be_at(idx_, 140, 2));
    serial_width_ = idx_[143];
    first_desc_node_ = be_at(idx_, 148, 4);
    free_record_head_ = be_at(idx_, 156, 4);
    free_node_head_ = be_at(idx_, 164, 4);
    // The top four bits of a slot prefix are its state. Two bytes leave 12 bits for the length,
    // enough up to 4095; longer records need the four-byte prefix with its 28 bits.
    prefix_width_ = L_ <= 4095 ? 2 : 4;
    r_.node_size = static_cast<uint32_t>(N_);
    r_.record_length = L_;
    r_.key_count = key_count_;
    if (N_ < 184) {
      problem("node size ", N_, " is too small for a kind-191 header");
      return false;
    }
    if (!time_text_ok(8)) problem("creation time text is not 14 digits of a date");
    if (!time_text_ok(22)) problem("modification time text is not 14 digits of a date");
    struct Fixed {
      uint64_t at;
      uint64_t value;
      int width;
    } fixed[] = {{36, 0x00, 1}, {37, 0x3E, 1}, {39, 0x02, 1}, {76, 0x04, 1}, {108, 0x410001C7, 4},
                 {112, 0x410001C7, 4}, {136, 0x02020404, 4}, {143, 0x02, 1}};
    for (const Fixed& f : fixed)
      if (be_at(idx_, f.at, f.width) != f.value) problem("header bytes at ", f.at, " do not hold their fixed value");
    struct Range {
      uint64_t from, to;  // listed bytes [from, to)
    } listed[] = {{0, 2},     {8, 36},    {36, 38},   {39, 40},   {48, 49},   {56, 58},   {60, 62},
                  {76, 77},   {104, 116}, {124, 128}, {132, 144}, {148, 152}, {156, 160}, {164, 168},
                  {174, 176}};
    for (uint64_t i = 0; i < N_ && i < idx_.size(); ++i) {
      bool is_listed = false;
      // The ranges are half open, so {8, 36} covers bytes 8 to 35.
      for (const Range& g : listed) is_listed |= i >= g.from && i < g.to;
      if (!is_listed && idx_[i] != 0) {
        problem("header byte ", i, " is ", static_cast<int>(idx_[i]), ", not 0");
        break;
      }
    }
    if (record_mode_ > 1) problem("record mode ", record_mode_, " is neither 0 nor 1");
    if (L_ == 0 || L_ > 65000) problem("record length ", L_, " is outside 1..65000");
    if (min_length_ > L_) problem("minimum record length ", min_length_, " is above the record length ", L_);
    if (record_mode_ == 0 && min_length_ != L_) problem("fixed-length records with a minimum length unlike L");
    if (key_count_ > 16) problem("key count ", key_count_, " is above 16");
    if (r_.change_counter == 0) problem("change counter is 0");
    if (index_end % N_ != 0 || index_end < 3 * N_) problem("index end ", index_end, " is not a node boundary at 3N or beyond");
    if (idx_.size() < index_end)
      problem("index file holds ", idx_.size(), " bytes but its end is at ", index_end);
    else if (idx_.size() > index_end)
      problem("index file holds ", idx_.size(), " bytes, beyond its end at ", index_end);
    // Rounded down to whole nodes: 5000 bytes with 1024-byte nodes leave 4096 usable.
    node_limit_ = std::min<uint64_t>(index_end, idx_.size() / N_ * N_);
    claim(0, "the header");
    // The data file's header repeats the index header's first 128 bytes.
    if (dat_.size() < 128) {
      problem("data file holds ", dat_.size(), " bytes, fewer than its header");
      return false;
    }
    if (be_at(dat_, 0, 2) != 0x307E) problem("data magic is not 30 7E");
    for (uint64_t i = 2; i < 128; ++i) {
      // The copy is not exact. Bytes 104-107, the change counter in the index, and everything from
      // 112 on are zero in the data file. Bytes 22-35, the modification time, may differ between
      // the two files.
      const bool zero_in_data = (i >= 104 && i < 108) || i >= 112;
      if (zero_in_data ? dat_[i] != 0 : (i < 22 || i >= 36) && dat_[i] != idx_[i]) {
        problem("data header byte ", i, " differs from the index header");
        break;
      }
    }
    if (data_end_ < 128) problem("data end ", data_end_, " is below 128");
    if (dat_.size() < data_end_)
      problem("data file holds ", dat_.size(), " bytes but its end is at ", data_end_);
    else if (dat_.size() > data_end_)
      problem("data file holds ", dat_.size(), " bytes, beyond its end at ", data_end_);
    // slot_at relies on this bound to stay inside the data file.
    data_end_ = std::min<uint64_t>(data_end_, dat_.size());
    return true;
  }

  // The key-description chain: every node claimed, the descriptions
  // decoded and validated.
  void read_key_descriptions() {
    const uint64_t t = trailer();
    // A description opens with a two-byte length, a four-byte root and a flag byte; kind 6 adds a
    // 20-byte name. A part is length, position and type, plus a field number in kind 6. Two parts
    // in kind 6 thus make 27 + 12 = 39 bytes.
    const uint64_t header_size = kind_ == 6 ? 27 : 7;
    const uint64_t part_size = kind_ == 6 ? 6 : 5;
    uint32_t count = 0;
    bool first = true;
    std::set<uint64_t> seen;
    for (uint64_t n = first_desc_node_; n != 0;) {
      if (!node_ok(n)) {
        problem("key-description chain names ", node_name(n), ", outside the index");
        break;
      }
      // Claiming fails as well when the node already has another role, such as the header, so the
      // walk stops in that case too.
      if (!seen.insert(n).second || !claim(n, "a key-description node")) {
        problem("key-description chain loops at ", node_name(n));
        break;
      }
      const std::vector<uint8_t> b = node(n);
      const uint64_t used = be_at(b, 0, 2);
      if (b[t] != 0xFF || b[t + 1] != 0x7E || b[t + 2] != 0x00)
        problem("key-description ", node_name(n), " lacks its FF 7E 00 trailer");
      // The first six bytes are the used length and the number of the next node. A value outside
      // the node leaves nothing to decode, and the chain ends here.
      if (used < 6 || used > t) {
        problem("key-description ", node_name(n), " has used length ", used);
        break;
      }
      for (uint64_t i = used; i < t; ++i)
        if (b[i] != 0) {
          problem("key-description ", node_name(n), " holds bytes past its used length");
          break;
        }
      for (uint64_t c = 6; c < used;) {
        const uint64_t len = be_at(b, c, 2);
        // Without a good length the start of the next description is unknown. The rest of this
        // node is skipped, and the chain goes on with the next node.
        if (len < header_size || (len - header_size) % part_size != 0 || c + len > used) {
          problem("key description ", count, " in ", node_name(n), " has length ", len);
          c = used;
          break;
        }
        KeyDesc d;
        d.root = be_at(b, c + 2, 4);
        const uint32_t stored = b[c + 6];
        if (stored > 0x0F) problem("key description ", count, " has flag byte ", stored);
        // The shift frees bit 0 for the duplicates mark, which is stored elsewhere: a stored 01
        // becomes 02, duplicate compression, and 08 becomes 10, the zero pad.
        d.flags = stored * 2;
        const uint64_t parts = (len - header_size) / part_size;
        if (kind_ == 6) {
          std::string name(reinterpret_cast<const char*>(b.data()) + c + 7, 20);
          while (!name.empty() && (name.back() == ' ' || name.back() == '\0')) name.pop_back();
          d.name = name;
        } else {
          d.name = std::to_string(descs_.size());
        }
        for (uint64_t p = 0; p < parts; ++p) {
          const uint64_t at = c + header_size + p * part_size;
          Part part;
          part.length = static_cast<uint32_t>(be_at(b, at, 2));
          // The top bit of the first part's length says that duplicates are allowed: 8008 is a
          // length of 8 in such a sort.
          if (part.length & 0x8000) {
            if (p == 0)
              d.flags |= 0x01;
            else
              problem("key description ", count, " part ", p, " has bit 15 of its length set");
            part.length &= 0x7FFF;
          }
          part.position = static_cast<uint32_t>(be_at(b, at + 2, 2));
          part.type = b[at + 4];
          part.field = kind_ == 6 ? b[at + 5] : 0;
          d.parts.push_back(part);
          d.key_length += part.length;
        }
        validate(d, count);
        if (d.parts.empty()) {
          // A file made without a sort keeps one empty description: it is
          // read in record-number order.
          if (!first) problem("key description ", count, " has no parts");
          // Claimed so that check_node_roles does not count it as a lost node.
          if (d.root != 0 && node_ok(d.root)) claim(d.root, "the root of the empty description");
        } else {
          descs_.push_back(d);
        }
        first = false;
        ++count;
        c += len;
      }
      n = be_at(b, 2, 4);
    }
    // The count takes in the empty description, which descs_ leaves out.
    if (count != key_count_) problem("header claims ", key_count_, " keys but the chain holds ", count);
    // reached_ and the report's sorts run parallel to descs_: one index serves all three, so they
    // must keep the same length and order.
    reached_.assign(descs_.size(), {});
    for (const KeyDesc& d : descs_) {
      SortListing s;
      s.name = d.name;
      s.duplicates = d.flags & 0x01;
      s.key_length = d.key_length;
      r_.sorts.push_back(s);
    }
  }

  void validate(const KeyDesc& d, uint32_t number) {
    for (size_t p = 0; p < d.parts.size(); ++p) {
      const Part& part = d.parts[p];
      const uint32_t t = part.type & 0x7F;
      const uint32_t vs = type_value_size(t);
      if (t > 7) problem("key description ", number, " part ", p, " has type ", part.type);
      // A part must hold whole values: length 3 is wrong for type 1, whose values take two bytes.
      if (part.length == 0 || (vs != 0 && part.length % vs != 0))
        problem("key description ", number, " part ", p, " has length ", part.length, " for type ", t);
      if (part.position + part.length > L_)
        problem("key description ", number, " part ", p, " runs past the record length");
      if (kind_ == 191 && (part.type & 0x80)) problem("key description ", number, " is descending in kind 191");
    }
  }

  // --- data file of kind 191 ---

  bool slot_at(uint64_t at, Slot* s) const {
    // Splits a slot's prefix into state and length. With a two-byte prefix, 4050 is state 4 with
    // length 80.
    if (at + prefix_width_ > data_end_) return false;
    const uint64_t prefix = be_at(dat_, at, static_cast<int>(prefix_width_));
    const int shift = prefix_width_ == 2 ? 12 : 28;
    s->state = static_cast<uint32_t>(prefix >> shift);
    s->length = static_cast<uint32_t>(prefix & ((uint64_t{1} << shift) - 1));
    // A free slot's length counts all the bytes after its prefix. The other states hold the length
    // of the contents, so the slot is rounded up to a multiple of four: length 80 with a two-byte
    // prefix takes 84 bytes.
    if (s->state == 2)
      s->size = s->length + prefix_width_;
    else
      s->size = ((s->length + prefix_width_ - 1) & ~uint64_t{3}) + 4;
    return true;
  }

  void walk_slots() {
    // Slots lie end to end after the 128-byte header, so each size leads to the next slot. The
    // walk stops at the first slot whose state or size cannot be right, since nothing after it can
    // be located.
    for (uint64_t at = 128; at < data_end_;) {
      Slot s;
      if (!slot_at(at, &s)) {
        problem("data file ends inside the slot prefix at ", at);
        return;
      }
      if (s.state != 2 && s.state != 3 && s.state != 4) {
        problem("slot at ", at, " is in state ", s.state);
        return;
      }
      // The minimum size also makes sure that the walk moves forward.
      if (s.size % 4 != 0 || s.size < 4) {
        problem("slot at ", at, " has size ", s.size);
        return;
      }
      if (at + s.size > data_end_) {
        problem("slot at ", at, " runs past the data end");
        return;
      }
      // State 4 is a record in use. State 3 is the free-space table, allowed only as the first
      // slot in record mode 1. State 2 is a free slot.
      if (s.state == 4) {
        if (s.length > L_ || s.length < min_length_)
          problem("record at ", at, " has length ", s.length, " outside ", min_length_, "..", L_);
        if (record_mode_ == 0 && s.length != L_) problem("fixed-length record at ", at, " has length ", s.length);
      }
      if (s.state == 3) {
        if (record_mode_ == 0 || at != 128) problem("free-space table slot at ", at);
        if (s.length != L_) problem("free-space table at ", at, " has length ", s.length);
      }
      // Among fixed-length records a free slot must have the size of a record's slot.
      if (s.state == 2 && record_mode_ == 0 && s.size != (((L_ + prefix_width_ - 1) & ~uint64_t{3}) + 4))
        problem("free fixed-length slot at ", at, " has size ", s.size);
      slots_[at] = s;
      at += s.size;
    }
  }

  void walk_free_space_table() {
    const uint64_t table = free_record_head_;
    auto it = slots_.find(table);
    if (it == slots_.end() || it->second.state != 3) {
      problem("free-space table offset ", table, " is not the table slot");
      return;
    }
    // The table is a row of four-byte chain heads, one for each slot size.
    for (uint64_t d = 0; d + 4 <= L_; d += 4) {
      std::set<uint64_t> seen;
      for (uint64_t at = be_at(dat_, table + prefix_width_ + d, 4); at != 0;) {
        auto s = slots_.find(at);
        if (s == slots_.end() || s->second.state != 2) {
          problem("free chain ", d, " names ", at, ", not a free slot");
          break;
        }
        if (!seen.insert(at).second) {
          problem("free chain ", d, " loops at ", at);
          break;
        }
        const uint64_t size = s->second.size;
        // The chain at table offset d holds slots of d + 8 bytes, so offset 4 serves slots of 12.
        // The first chain takes those of 8 or fewer.
        if (d == 0 ? size > 8 : size != d + 8) problem("free chain ", d, " holds the slot at ", at, " of size ", size);
        if (!free_records_.insert(at).second) problem("free slot ", at, " is on two chains");
        // A free slot keeps the offset of the next one right after its prefix; 0 ends the chain.
        at = be_at(dat_, at + prefix_width_, 4);
      }
    }
    // A four-byte slot has no room for a prefix and a link, so it may lie outside the chains.
    for (const auto& [at, s] : slots_)
      if (s.state == 2 && s.size >= 8 && !free_records_.count(at)) problem("free slot at ", at, " is on no chain");
  }

  // --- the two free lists of the index file ---

  void walk_list(uint64_t head, bool of_nodes) {
    // Walks one list: a chain of index nodes, each holding four-byte entries after its used length
    // and next node. Both lists share the layout and differ in their marks and in what an entry
    // names.
    const uint64_t t = trailer();
    const char* what = of_nodes ? "free-node list" : "free-record list";
    uint8_t mark0, mark1;
    if (kind_ == 191) {
      mark0 = of_nodes ? 0xFF : 0xFE;
      mark1 = 0x7F;  // FF with its parity bit cleared
    } else {
      // The first mark is swapped between the kinds: FE stands for free nodes here and for free
      // records in kind 191.
      mark0 = of_nodes ? 0xFE : 0xFF;
      mark1 = 0x7F;
    }
    std::set<uint64_t> seen;
    for (uint64_t n = head; n != 0;) {
      if (!node_ok(n)) {
        problem(what, " names ", node_name(n), ", outside the index");
        return;
      }
      if (!seen.insert(n).second) {
        problem(what, " loops at ", node_name(n));
        return;
      }
      if (!claim(n, std::string("a ") + what + " node")) return;
      const std::vector<uint8_t> b = node(n);
      const uint64_t used = be_at(b, 0, 2);
      if (b[t] != mark0 || b[t + 1] != mark1) problem(what, " ", node_name(n), " lacks its trailer marks");
      // Six bytes of head and four for each entry: a used length of 14 means two entries.
      if (used < 6 || (used - 6) % 4 != 0 || used > t) {
        problem(what, " ", node_name(n), " has used length ", used);
        return;
      }
      if (kind_ == 191) {
        bool consistent = true;
        const bool marked = parity_marked(n, &consistent);
        // An even number of entries is marked, an odd one is not. Used length 14 holds two
        // entries, so its mark must be set.
        const bool even = ((used - 6) / 4) % 2 == 0;
        if (marked != even || (of_nodes && !consistent))
          problem(what, " ", node_name(n), " has the wrong parity marks");
      }
      for (uint64_t at = 6; at < used; at += 4) {
        const uint64_t e = be_at(b, at, 4);
        if (of_nodes) {
          if (!node_ok(e))
            problem(what, " holds ", node_name(e), ", outside the index");
          else
            claim(e, "a free node");
        } else {
          take_free_record(e);
        }
      }
      n = be_at(b, 2, 4);
    }
  }

  // Takes one entry of the free-record list: a data-file offset in kind 191, a record number
  // otherwise. The entry must be free in the data file as well before it is noted for
  // check_records.
  void take_free_record(uint64_t e) {
    if (kind_ == 191) {
      auto s = slots_.find(e);
      if (s == slots_.end() || s->second.state != 2) {
        problem("free-record list holds ", e, ", not a free slot");
        return;
      }
    } else {
      if (e < 1 || e > highest_record_) {
        problem("free-record list holds record ", e, ", outside 1..", highest_record_);
        return;
      }
      if (!deleted_.count(e)) problem("free record number ", e, " is in use (trailer 0A)");
    }
    if (!free_records_.insert(e).second) problem("free-record list holds ", e, " twice");
  }

  void walk_free_node_list() { walk_list(free_node_head_, true); }
  void walk_free_record_list() { walk_list(free_record_head_, false); }

  // --- the B-trees ---

  struct Entry {
    Key key;
    uint64_t pointer = 0;
  };

  // Decodes a node's entries; false when the node is malformed.
  bool decode(const KeyDesc& d, uint64_t n, const std::vector<uint8_t>& b, uint64_t used, std::vector<Entry>* out) {
    const uint32_t kl = d.key_length;
    const uint8_t pad = (d.flags & 0x10) ? 0x00 : 0x20;
    // Without duplicates no serial is stored, and its width is 0.
    const uint32_t sw = (d.flags & 0x01) ? serial_width_ : 0;
    std::string prev;
    bool have_prev = false;
    bool dup_follows = false;
    uint64_t at = 2;
    while (at < used) {
      Entry e;
      // The pointer before this entry announced a repeat, so only a serial and a pointer follow;
      // the key is the previous one.
      if (dup_follows) {
        // Leaving here keeps at short of used, which is reported after the loop.
        if (at + sw + 4 > used) break;
        e.key.bytes = prev;
        e.key.serial = static_cast<uint32_t>(be_at(b, at, static_cast<int>(sw)));
        at += sw;
      } else {
        uint32_t lead = 0, trail = 0;
        if (d.flags & 0x04) {
          if (at >= used) break;
          lead = b[at++];
        }
        if (d.flags & 0x08) {
          if (at >= used) break;
          trail = b[at++];
        }
        // Leading bytes are taken from the previous key, so the first entry of a node cannot have
        // any.
        if (lead + trail > kl || (lead > 0 && !have_prev)) {
          problem("sort ", d.name, " ", node_name(n), ": entry at ", at, " has counts ", lead, "+", trail);
          return false;
        }
        const uint32_t stored = kl - lead - trail;
        if (at + stored + sw + 4 > used) break;
        // With key length 6, previous key "ABCDEF", counts 3 and 2 and one stored byte "X", the
        // key becomes "ABCX" and two pad bytes.
        std::string key = prev.substr(0, lead);
        key.append(reinterpret_cast<const char*>(b.data()) + at, stored);
        key.append(trail, static_cast<char>(pad));
        at += stored;
        if (have_prev && (d.flags & 0x02) && key == prev)
          problem("sort ", d.name, " ", node_name(n), ": a repeated key is stored in full under duplicate compression");
        e.key.bytes = key;
        e.key.serial = static_cast<uint32_t>(be_at(b, at, static_cast<int>(sw)));
        at += sw;
      }
      const uint64_t p = be_at(b, at, 4);
      at += 4;
      // The top bit of a pointer is the repeat mark, leaving 31 bits for the record or node it
      // names.
      dup_follows = (p & 0x80000000u) != 0;
      if (dup_follows && !(d.flags & 0x02)) {
        problem("sort ", d.name, " ", node_name(n), ": pointer bit 7 set without duplicate compression");
        dup_follows = false;
      }
      e.pointer = p & 0x7FFFFFFFu;
      prev = e.key.bytes;
      have_prev = true;
      out->push_back(e);
    }
    if (at != used) {
      problem("sort ", d.name, " ", node_name(n), ": entries do not fill its used length ", used);
      return false;
    }
    if (dup_follows) problem("sort ", d.name, " ", node_name(n), ": its last entry announces a duplicate");
    return true;
  }

  // What one sort's walk carries from node to node: the index number its root set, the last leaf
  // key seen, so that order is checked across leaf boundaries too, and the nodes visited.
  struct Walk {
    size_t sort = 0;
    const KeyDesc* d = nullptr;
    int tag = -1;
    bool have_last = false;
    Key last;
    std::set<uint64_t> nodes;
  };

  // Walks the subtree at n, whose level must be `level` (-1: the root).
  // Returns false when nothing reliable came from it; *highest gets the
  // subtree's highest key.
  bool walk_node(Walk& w, uint64_t n, int level, Key* highest) {
    const KeyDesc& d = *w.d;
    if (!node_ok(n)) {
      problem("sort ", d.name, " names ", node_name(n), ", outside the index");
      return false;
    }
    // Tested before claim() so that a node reached twice within one tree gets its own message.
    if (!w.nodes.insert(n).second) {
      problem("sort ", d.name, " reaches ", node_name(n), " twice");
      return false;
    }
    if (!claim(n, "a node of sort " + d.name)) return false;
    const std::vector<uint8_t> b = node(n);
    const uint64_t t = trailer();
    const uint64_t used = be_at(b, 0, 2);
    const int node_level = b[t + 1];
    // The root is visited first and sets the index number that the other nodes must repeat.
    if (w.tag < 0) w.tag = b[t];
    if (b[t] != w.tag) problem("sort ", d.name, " ", node_name(n), " carries index number ", int{b[t]}, ", not ", w.tag);
    if (b[t + 2] != 0) problem("sort ", d.name, " ", node_name(n), " has a non-zero last trailer byte");
    // The root may have any level up to the limit. Below it a node must be exactly one level lower
    // than its parent, so the descent ends at level 0.
    if (level < 0) {
      if (node_level > static_cast<int>(kMaxLevel)) {
        problem("sort ", d.name, " root level ", node_level, " is above ", kMaxLevel);
        return false;
      }
    } else if (node_level != level) {
      problem("sort ", d.name, " ", node_name(n), " has level ", node_level, " below a node of level ", level + 1);
      return false;
    }
    if (used < 2 || used > t) {
      problem("sort ", d.name, " ", node_name(n), " has used length ", used);
      return false;
    }
    for (uint64_t i = used; i < t; ++i)
      if (b[i] != 0) {
        problem("sort ", d.name, " ", node_name(n), " holds bytes past its used length");
        break;
      }
    if (kind_ == 191 && !(d.flags & 0x01)) {
      bool consistent = true;
      const bool marked = parity_marked(n, &consistent);
      // Here an entry is counted as the key plus a four-byte pointer. With key length 10, a used
      // length of 30 means two entries, which is even and must be marked.
      const bool even = ((used - 2) / (d.key_length + 4)) % 2 == 0;
      if (marked != even || !consistent) problem("sort ", d.name, " ", node_name(n), " has the wrong parity marks");
    }
    std::vector<Entry> entries;
    if (!decode(d, n, b, used, &entries)) return false;
    if (entries.empty()) {
      if (level >= 0) problem("sort ", d.name, " ", node_name(n), " is an empty node inside the tree");
      if (node_level != 0) problem("sort ", d.name, " empty root has level ", node_level);
      // An empty root at level 0 is a sort without entries and no problem; false only says that
      // there is no highest key.
      return false;
    }
    if (node_level == 0) {
      // Children are visited from left to right, so the leaf entries arrive here in the order of
      // the whole sort.
      for (const Entry& e : entries) leaf_entry(w, e);
      *highest = entries.back().key;
      return true;
    }
    bool any = false;
    for (size_t i = 0; i < entries.size(); ++i) {
      Key child_high;
      // A bad child is skipped and its siblings are still checked.
      if (!walk_node(w, entries[i].pointer, node_level - 1, &child_high)) continue;
      any = true;
      // The last branch entry stands for every key above the others.
      if (i + 1 < entries.size() &&
          (child_high.bytes != entries[i].key.bytes || ((d.flags & 0x01) && child_high.serial != entries[i].key.serial)))
        problem("sort ", d.name, " ", node_name(n), ": branch key ", hex_of(entries[i].key.bytes), " differs from its child's highest ",
                hex_of(child_high.bytes));
      *highest = child_high;
    }
    return any;
  }

  void leaf_entry(Walk& w, const Entry& e) {
    const KeyDesc& d = *w.d;
    // The previous entry may lie in an earlier leaf, so this also catches leaves that are out of
    // order with each other.
    if (w.have_last) {
      const int c = compare_keys(d, w.last, e.key);
      if (c > 0)
        problem("sort ", d.name, ": key ", hex_of(e.key.bytes), " follows the higher key ", hex_of(w.last.bytes));
      else if (c == 0)
        problem("sort ", d.name, (d.flags & 0x01) ? ": duplicate serial repeated for key " : ": unique sort holds key twice: ",
                hex_of(e.key.bytes));
    }
    w.last = e.key;
    w.have_last = true;
    SortEntry out;
    out.key = e.key.bytes;
    out.serial = e.key.serial;
    out.record = static_cast<uint32_t>(e.pointer);
    std::string data;
    if (!record_bytes(e.pointer, &data)) {
      problem("sort ", d.name, ": entry ", hex_of(e.key.bytes), " names record ", e.pointer, ", which is not in use");
    } else {
      // Counted only for records in use; check_records later looks for those counted zero times or
      // more than once.
      ++reached_[w.sort][e.pointer];
      std::string built;
      // Builds the key again from the record itself and compares it with the one in the index, so
      // a record changed without its key is found.
      if (!build_key(d, data, &built))
        problem("sort ", d.name, ": record ", e.pointer, " lacks the field its key needs");
      else if (built != e.key.bytes)
        problem("sort ", d.name, ": record ", e.pointer, " is filed under ", hex_of(e.key.bytes), " but builds ", hex_of(built));
      out.data = data;
    }
    // The entry is listed even when its record is not in use; its data is then empty.
    r_.sorts[w.sort].entries.push_back(out);
  }

  // The bytes of a record in use.
  bool record_bytes(uint64_t number, std::string* out) const {
    if (kind_ == 191) {
      auto s = slots_.find(number);
      if (s == slots_.end() || s->second.state != 4) return false;
      // Only the record's own length is returned here. Kinds 6 and 7 below return the full record
      // length without the trailer byte.
      out->assign(reinterpret_cast<const char*>(dat_.data()) + number + prefix_width_, s->second.length);
      return true;
    }
    if (number < 1 || number > highest_record_ || deleted_.count(number)) return false;
    out->assign(reinterpret_cast<const char*>(dat_.data()) + (number - 1) * (L_ + 1), L_);
    return true;
  }

  bool build_key(const KeyDesc& d, std::string record, std::string* key) const {
    // A variable-length record may be shorter than its key parts reach. The missing bytes count as
    // zero.
    record.resize(std::max<size_t>(record.size(), L_), '\0');
    key->clear();
    for (const Part& p : d.parts) {
      std::string piece;
      if (p.field != 0) {
        // Skips one separator for each field before the wanted one. With "," as separator, field 2
        // of "AB,CD,EF" at part length 4 gives "CD" and two zero bytes.
        size_t start = 0;
        for (uint32_t f = 1; f < p.field; ++f) {
          const size_t sep = record.find(static_cast<char>(separator_), start);
          // Too few separators mean that the record has no such field, which the caller reports.
          if (sep == std::string::npos) return false;
          start = sep + 1;
        }
        size_t end = record.find(static_cast<char>(separator_), start);
        if (end == std::string::npos) end = record.size();
        piece = record.substr(start, std::min<size_t>(end - start, p.length));
      } else if ((p.type & 0x7F) == 7) {
        piece = record.substr(p.position, p.length);
        // Text ends at its first zero. What the record holds after it must not reach the key, so
        // it is cut here and filled with zeros below.
        const size_t zero = piece.find('\0');
        if (zero != std::string::npos) piece.resize(zero);
      } else {
        piece = record.substr(std::min<size_t>(p.position, record.size()), p.length);
      }
      piece.resize(p.length, '\0');
      *key += piece;
    }
    return true;
  }

  void walk_sort(size_t s) {
    const KeyDesc& d = descs_[s];
    Walk w;
    w.sort = s;
    w.d = &d;
    Key highest;
    // With no tree to walk, check_records will also report the records in use as missing from this
    // sort.
    if (d.root == 0) {
      problem("sort ", d.name, " has no root");
      return;
    }
    walk_node(w, d.root, -1, &highest);
  }

  // --- cross checks ---

  void check_records() {
    std::vector<uint64_t> in_use;
    if (kind_ == 191) {
      for (const auto& [at, s] : slots_) {
        if (s.state == 4) in_use.push_back(at);
        if (s.state == 2 && record_mode_ == 0 && !free_records_.count(at))
          problem("free slot at ", at, " is not on the free-record list");
      }
    } else {
      for (uint64_t n = 1; n <= highest_record_; ++n) {
        if (!deleted_.count(n))
          in_use.push_back(n);
        else if (!free_records_.count(n))
          problem("deleted record ", n, " is not on the free-record list");
      }
    }
    r_.records_in_use = static_cast<uint32_t>(in_use.size());
    for (size_t s = 0; s < descs_.size(); ++s) {
      size_t missing = 0;
      uint64_t first_missing = 0;
      for (uint64_t n : in_use) {
        const auto it = reached_[s].find(n);
        const int times = it == reached_[s].end() ? 0 : it->second;
        // Missing records are counted and only the first is named, so a damaged sort costs one
        // message and not one for each record.
        if (times == 0 && missing++ == 0) first_missing = n;
        if (times > 1) problem("sort ", descs_[s].name, " reaches record ", n, " ", times, " times");
      }
      if (missing) problem("sort ", descs_[s].name, " misses ", missing, " records in use (first: ", first_missing, ")");
    }
  }

  // Looks for nodes that no walk claimed, which is why it runs last. The count starts after the
  // header, at offset N in kind 191 and at node 2 in the others.
  void check_node_roles() {
    size_t unclaimed = 0;
    uint64_t first = 0;
    if (kind_ == 191) {
      for (uint64_t n = N_; n + N_ <= node_limit_; n += N_)
        if (!role_.count(n) && unclaimed++ == 0) first = n;
    } else {
      for (uint64_t n = 2; n <= node_limit_; ++n)
        if (!role_.count(n) && unclaimed++ == 0) first = n;
    }
    if (unclaimed) problem(unclaimed, " nodes are neither in use nor free (first: ", node_name(first), ")");
  }
};

// A file that cannot be opened gives an empty vector with *ok false; an empty file that opens
// leaves *ok true.
std::vector<uint8_t> slurp(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  *ok = in.good();
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// Works on bytes already in memory. The checker lives only for this call and fills the report it
// is given.
PairReport inspect_isam_bytes(const std::vector<uint8_t>& index, const std::vector<uint8_t>& data,
                              uint8_t field_separator) {
  PairReport report;
  Checker(index, data, field_separator, report).run();
  return report;
}

PairReport inspect_isam_pair(const std::string& index_path, const std::string& data_path, uint8_t field_separator) {
  bool index_ok = false, data_ok = false;
  const std::vector<uint8_t> index = slurp(index_path, &index_ok);
  const std::vector<uint8_t> data = slurp(data_path, &data_ok);
  PairReport report;
  if (!index_ok) report.problems.push_back("cannot read the index file " + index_path);
  if (!data_ok) report.problems.push_back("cannot read the data file " + data_path);
  // Both files are tried first, so one report can name both as unreadable.
  if (!index_ok || !data_ok) return report;
  return inspect_isam_bytes(index, data, field_separator);
}

// Keeps only the problem list; an empty result means that nothing was found wrong.
std::vector<std::string> check_isam_pair(const std::string& index_path, const std::string& data_path) {
  return inspect_isam_pair(index_path, data_path).problems;
}

// Key and data pairs in the order the sort's leaves gave them. An index beyond the sorts gives an
// empty list.
std::vector<std::pair<std::string, std::string>> sort_records(const PairReport& report, size_t sort) {
  std::vector<std::pair<std::string, std::string>> out;
  if (sort >= report.sorts.size()) return out;
  for (const SortEntry& e : report.sorts[sort].entries) {
    // Trailing zero bytes are dropped from the copy, whether they are padding or part of the
    // record. The key is passed on whole.
    std::string data = e.data;
    while (!data.empty() && data.back() == '\0') data.pop_back();
    out.emplace_back(e.key, data);
  }
  return out;
}

}  // namespace isamcheck
