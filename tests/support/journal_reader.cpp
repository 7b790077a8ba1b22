// The log reader: see journal_reader.h for the layouts. Framing comes from
// each record's length and its trailer; the file part of a journal image
// record is taken from the end backwards (its last field is a length), the
// body is what stays before it. Damage inside a record is reported and the
// next record read; damage in the framing ends the walk. Only a final
// record cut short is not damage: a writer killed mid-append leaves one.
#include "support/journal_reader.h"

#include <fstream>
#include <iterator>
#include <sstream>

namespace journalread {
namespace {

// Builds the value high byte first, so 01 2C with n = 2 gives 1 * 256 + 44 = 300. Positions past
// the end of b count as zero instead of failing, so a caller that must tell a short buffer from
// real zeros checks the size first. The cast to uint8_t keeps bytes from 80 up from being
// sign-extended.
uint64_t be_at(const std::string& b, uint64_t at, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | (at + i < b.size() ? static_cast<uint8_t>(b[at + i]) : 0);
  return v;
}

// A field filled to its last byte has no zero in it and comes back whole.
std::string zero_trimmed(const std::string& s) {
  const size_t zero = s.find('\0');
  return zero == std::string::npos ? s : s.substr(0, zero);
}

// These modes put an 8-byte format name into the record, both in an OP body and in a journal file
// part, so this test decides where the neighbouring fields lie.
bool is_linked_mode(uint8_t m) { return m == 'c' || m == 't' || m == 'L' || m == 'd' || m == 'D'; }
bool is_open_mode(uint8_t m) { return m == 0 || m == 'T' || m == 'O' || m == 'I' || is_linked_mode(m); }

// The fold streams the parts in argument order. A char or uint8_t part would print as a character,
// so numbers go in as wider integers.
template <typename... A>
std::string text(A&&... parts) {
  std::ostringstream os;
  (os << ... << parts);
  return os.str();
}

// Needs at least 80 bytes in h, which each caller checks before cutting the header out. A wrong
// marker, kind or format adds a problem but the fields are filled anyway; the caller decides
// whether to go on.
LogHeader parse_header(const std::string& h, std::vector<std::string>* problems, const std::string& where) {
  LogHeader out;
  out.run = static_cast<uint32_t>(be_at(h, 0, 4));
  out.format = static_cast<uint32_t>(be_at(h, 4, 4));
  out.kind = h[9];
  out.time = static_cast<uint32_t>(be_at(h, 10, 4));
  out.system = zero_trimmed(h.substr(16, 16));
  out.computer = zero_trimmed(h.substr(32, 16));
  out.task_id = h.substr(48, 4);
  out.size_limit_mb = static_cast<uint16_t>(be_at(h, 52, 2));
  out.compression = static_cast<uint8_t>(h[54]);
  out.pid = static_cast<uint32_t>(be_at(h, 55, 4));
  if (h[8] != 'M') problems->push_back(where + ": byte 8 is not 'M'");
  if (out.kind != 'a' && out.kind != 'r' && out.kind != 'm') problems->push_back(where + ": unknown kind byte");
  if (out.format != 0x00010001) problems->push_back(where + ": format number is not 00 01 00 01");
  // One problem stands for the whole filler, however many of its bytes differ.
  for (size_t i = 59; i < 80; ++i)
    if (static_cast<uint8_t>(h[i]) != 0xFF) {
      problems->push_back(where + ": bytes 59-79 are not all FF");
      break;
    }
  return out;
}

// Reads a name that ends at a zero byte at or after `at`; false when none.
bool zero_ended(const std::string& b, size_t* at, std::string* name) {
  // On failure both the position and the name stay as they were; on success the position is just
  // past the zero, where the next field starts.
  const size_t zero = b.find('\0', *at);
  if (zero == std::string::npos) return false;
  *name = b.substr(*at, zero - *at);
  *at = zero + 1;
  return true;
}

// Fills one LogRecord through a reference, so it sees what the caller stores in the record after
// construction. For journal images file_part must run first, because it finds where the body ends;
// the caller then sets r_.body, and body() splits that by record type.
class RecordParser {
 public:
  RecordParser(LogRecord& r, std::vector<std::string>& problems) : r_(r), problems_(problems) {}

  // Each branch fills the fields its type uses. A failed check reports through bad() and mostly
  // leaves the branch, so fields read before it keep their values.
  void body() {
    const std::string& t = r_.type;
    const std::string& b = r_.body;
    if (t == "WR" || t == "IN" || t == "RM") return image();
    if (t == "TB" || t == "TC" || t == "TR" || t == "LC") {
      if (!b.empty()) bad("carries a body");
      return;
    }
    if (t == "OP") return open_record();
    if (t == "LO") {
      if (b.size() < 80) return bad("is shorter than its header");
      std::vector<std::string> inner;
      r_.inner_header = parse_header(b.substr(0, 80), &inner, "inner header");
      // The inner header's problems are collected apart and passed through bad(), so each one
      // names the LO record it came from.
      for (const std::string& p : inner) bad(p);
      r_.names.push_back(b.substr(80));
      return;
    }
    if (t == "ER" || t == "IF" || t == "FX" || t == "CA" || t == "CF") {
      // The empty name is still stored, so names has one entry for these types either way.
      if (b.empty()) bad("names no file");
      r_.names.push_back(b);
      return;
    }
    if (t == "RN") return two_names(false);
    if (t == "EN") return two_names(true);
    if (t == "RS") {
      // The sort name is the last 20 bytes and the file name is what precedes it, so 21 bytes is
      // the least that leaves a file name.
      if (b.size() <= 20) return bad("is too short");
      r_.names.push_back(b.substr(0, b.size() - 20));
      r_.sort_name = b.substr(b.size() - 20);
      return;
    }
    if (t == "AS") {
      size_t at = 0;
      std::string name;
      if (!zero_ended(b, &at, &name)) return bad("lacks the zero after its file name");
      r_.names.push_back(name);
      // sort_definitions also succeeds when no bytes are left, so the count is needed to catch a
      // record with no definition as well as one with several.
      if (!sort_definitions(at) || r_.sorts.size() != 1) bad("does not hold one sort definition");
      return;
    }
    // The widths are the byte sizes of the leading numbers. For CS and CD they take 1 + 4 + 4 = 9
    // bytes, the two zero bytes follow at 9, and the name starts at 11.
    if (t == "CS" || t == "CD") return create_record({1, 4, 4});
    if (t == "CI") return create_record({4, 4});
    if (t == "CX") return create_record({});
    if (t == "CP") return create_record({4});
    if (t == "CM" || t == "CT") return multi_create();
    bad("has an unknown type");
  }

  // The journal's file part, taken from the end of [18, end); returns where
  // the body ends.
  bool file_part(const std::string& rec, size_t start, size_t* end) {
    // Works on a copy of the end and moves it back past each field; *end changes only on success.
    // After a failure the caller's body therefore still includes the file part's bytes.
    size_t e = *end;
    FilePart& f = r_.file;
    if (e < start + 2) return false;
    // These two bytes are the length of either the SORT-FILE= text or the file name; only the text
    // in front of them tells which. The length covers the 10-character prefix: SORT-FILE=ABC has v
    // = 13, which leaves a 3-character name.
    const size_t v = static_cast<size_t>(be_at(rec, e - 2, 2));
    if (v >= 10 && e >= start + 2 + v && rec.compare(e - 2 - v, 10, "SORT-FILE=") == 0) {
      f.sort_file = rec.substr(e - 2 - v + 10, v - 10);
      e -= 2 + v;
    }
    if (e < start + 2) return false;
    // Without a sort file e has not moved, and this reads the same two bytes again, now as the
    // file name's length.
    const size_t n = static_cast<size_t>(be_at(rec, e - 2, 2));
    // Besides the name and its length, 3 more bytes must fit: the mode and the record length.
    if (e < start + 2 + n + 3) return false;
    f.file_name = rec.substr(e - 2 - n, n);
    e -= 2 + n;
    f.record_length = static_cast<uint16_t>(be_at(rec, e - 2, 2));
    f.mode = static_cast<uint8_t>(rec[e - 3]);
    e -= 3;
    if (!is_open_mode(f.mode)) return false;
    if (is_linked_mode(f.mode)) {
      if (e < start + 8) return false;
      f.format_name = rec.substr(e - 8, 8);
      e -= 8;
    }
    // Set last, so a part that broke off halfway can have some fields filled while present stays
    // false.
    f.present = true;
    *end = e;
    return true;
  }

 private:
  LogRecord& r_;
  std::vector<std::string>& problems_;

  void bad(const std::string& why) {
    problems_.push_back(text("record ", r_.type, " at ", r_.offset, " ", why));
  }

  // u16 (n + 2) then n bytes.
  bool counted(size_t* at, std::string* out) {
    // The length counts its own two bytes: 00 05 is followed by 3 bytes of data and moves the
    // position by 5. A length of 2 is an empty string, and less than 2 is refused. Nothing is
    // changed on failure.
    const std::string& b = r_.body;
    if (*at + 2 > b.size()) return false;
    const size_t n = static_cast<size_t>(be_at(b, *at, 2));
    if (n < 2 || *at + n > b.size()) return false;
    *out = b.substr(*at + 2, n - 2);
    *at += n;
    return true;
  }

  void image() {
    const std::string& b = r_.body;
    if (b.size() < 7) return bad("is shorter than a locator");
    // The top bit is the option flag and the other seven are the kind: D4 is 80 + 54, a 'T'
    // locator with option text.
    const uint8_t k = static_cast<uint8_t>(b[0]);
    r_.lock_option = (k & 0x80) != 0;
    r_.locator_kind = k & 0x7F;
    const char kind = static_cast<char>(r_.locator_kind);
    if (kind == 'T' || kind == 'W') {
      if (be_at(b, 1, 5) != 0) bad("has a keyed locator whose bytes 1-5 are not zero");
      r_.key_length = static_cast<uint8_t>(b[6]);
    } else if (kind == 'U' || kind == 'V') {
      r_.record_index = be_at(b, 1, 6);
    } else {
      return bad("has an unknown locator kind");
    }
    size_t at = 7;
    if (r_.lock_option && !zero_ended(b, &at, &r_.option_text)) return bad("lacks the end of its OPT= text");
    if (!counted(&at, &r_.first_image)) return bad("has a broken first image");
    // The second image has no flag of its own; bytes remaining after the first are what announce
    // it.
    if (at < b.size()) {
      if (!counted(&at, &r_.second_image)) return bad("has a broken second image");
      r_.has_second_image = true;
    }
    if (at != b.size()) return bad("has bytes after its images");
    if (r_.type == "IN" && r_.has_second_image) bad("is an insertion with a second image");
    if ((kind == 'T' || kind == 'W') && r_.key_length > r_.first_image.size()) bad("has a key longer than its image");
    // For 'U' and 'V' the key length stays 0, so such an RM passes only with an empty first image.
    if (r_.type == "RM" && r_.key_length != r_.first_image.size()) bad("removes a key unlike its locator's length");
    if (!r_.first_image.empty() && r_.first_image.back() == '\0') bad("has a first image ending in a zero byte");
    if (!r_.second_image.empty() && r_.second_image.back() == '\0') bad("has a second image ending in a zero byte");
  }

  void open_record() {
    const std::string& b = r_.body;
    if (b.size() < 3) return bad("is too short");
    r_.open_mode = static_cast<uint8_t>(b[0]);
    r_.open_size = static_cast<uint16_t>(be_at(b, 1, 2));
    // An unknown mode is reported but reading goes on; it counts as not linked, so the name is
    // taken from byte 3.
    if (!is_open_mode(r_.open_mode)) bad("has an unknown open mode");
    size_t at = 3;
    if (is_linked_mode(r_.open_mode)) {
      if (b.size() < 11) return bad("lacks its format name");
      r_.file.format_name = b.substr(3, 8);
      at = 11;
    }
    r_.names.push_back(b.substr(at));
  }

  void two_names(bool with_id) {
    const std::string& b = r_.body;
    size_t at = 0;
    std::string first;
    if (!zero_ended(b, &at, &first)) return bad("lacks the zero between its names");
    r_.names.push_back(first);
    if (with_id) {
      // The file id is found from the end, because its 8 bytes may contain zeros. The second name
      // is what lies between: for A, a zero, B and the id, the size is 11, at is 2, and 11 - 2 - 8
      // = 1 byte is left.
      if (b.size() < at + 8) return bad("lacks its file id");
      r_.names.push_back(b.substr(at, b.size() - at - 8));
      r_.numbers.push_back(be_at(b, b.size() - 8, 8));
    } else {
      r_.names.push_back(b.substr(at));
    }
  }

  // Reads one number per width, then requires two zero bytes, and takes the rest as the name. An
  // empty list, as for CX, starts directly at the zeros. Numbers read before a failure stay in the
  // record.
  void create_record(std::initializer_list<int> widths) {
    const std::string& b = r_.body;
    size_t at = 0;
    for (int w : widths) {
      if (at + w > b.size()) return bad("is too short");
      r_.numbers.push_back(be_at(b, at, w));
      at += w;
    }
    if (at + 2 > b.size() || be_at(b, at, 2) != 0) return bad("lacks its two zero bytes");
    r_.names.push_back(b.substr(at + 2));
  }

  void multi_create() {
    const std::string& b = r_.body;
    if (b.size() < 10) return bad("is too short");
    r_.numbers = {be_at(b, 0, 4), be_at(b, 4, 4), be_at(b, 8, 2)};
    size_t at = 10;
    std::string name;
    if (!zero_ended(b, &at, &name)) return bad("lacks the zero after its file name");
    r_.names.push_back(name);
    // Unlike AS, having no definitions at all is accepted here.
    if (!sort_definitions(at)) bad("has a broken sort definition");
  }

  // Reads definitions until the body is used up, so stray bytes at the end make it fail. Each
  // takes 22 bytes plus 8 per segment: two segments make 22 + 16 = 38. Definitions completed
  // before a broken one remain in sorts.
  bool sort_definitions(size_t at) {
    const std::string& b = r_.body;
    while (at < b.size()) {
      if (at + 22 > b.size()) return false;
      SortDefinition d;
      d.name = b.substr(at, 20);
      d.uniqueness = b[at + 20];
      // Going through uint8_t keeps counts above 127 positive before they widen to size_t.
      const size_t segments = static_cast<uint8_t>(b[at + 21]);
      if (d.uniqueness != 'D' && d.uniqueness != 'U') return false;
      at += 22;
      if (at + 8 * segments > b.size()) return false;
      for (size_t s = 0; s < segments; ++s) d.segments.push_back(b.substr(at + 8 * s, 8));
      at += 8 * segments;
      r_.sorts.push_back(d);
    }
    return true;
  }
};

// TR is accepted only in a transaction log, and the second list only in a journal.
bool allowed_type(const std::string& t, bool journal) {
  static const char* both[] = {"WR", "IN", "RM", "OP", "LO", "TB", "TC", "LC", "FX", "EN"};
  static const char* journal_only[] = {"CS", "CD", "CI", "CX", "CP", "CM", "CT", "ER",
                                       "IF", "RN", "AS", "RS", "CA", "CF"};
  for (const char* x : both)
    if (t == x) return true;
  if (!journal) return t == "TR";
  for (const char* x : journal_only)
    if (t == x) return true;
  return false;
}

// A file that cannot be opened and an empty one both give an empty string; ok tells them apart.
std::string slurp(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  *ok = in.good();
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// For example, 80 02 41 42 00 03 2D expands to AB---: a literal of two bytes, then 2D three times.
// On failure out keeps what was expanded so far.
bool expand_compressed(const std::string& in, std::string* out) {
  out->clear();
  size_t at = 0;
  while (at < in.size()) {
    // An item has a 2-byte header and at least one byte after it, so fewer than 3 bytes cannot be
    // an item.
    if (in.size() - at < 3) return false;
    const size_t h = static_cast<size_t>(be_at(in, at, 2));
    at += 2;
    if (h & 0x8000) {
      const size_t n = h & 0x7FFF;
      if (in.size() - at < n) return false;
      out->append(in, at, n);
      at += n;
    } else {
      out->append(h, in[at]);
      at += 1;
    }
    // Checked after each item. One item adds at most 32767 bytes, so the output stays bounded even
    // when the input is damaged.
    if (out->size() > 65000) return false;
  }
  return true;
}

// Walks from record to record by the length each one claims. A length or trailer that cannot be
// right returns at once, since the next record's start would be unknown; damage within a record
// leaves that length usable, so the walk continues.
LogFile read_log_bytes(const std::vector<uint8_t>& bytes) {
  LogFile log;
  const std::string f(bytes.begin(), bytes.end());
  if (f.size() < 80) {
    log.problems.push_back(text("file holds ", f.size(), " bytes, fewer than its header"));
    return log;
  }
  log.header = parse_header(f.substr(0, 80), &log.problems, "header");
  if (log.header.kind != 'a' && log.header.kind != 'r') {
    log.problems.push_back("header is neither a journal's nor a transaction log's");
    return log;
  }
  const bool journal = log.header.kind == 'a';
  size_t at = 80;
  bool marker_seen = false;
  while (at < f.size()) {
    if (f.size() - at < 4) {
      log.last_cut_short = true;
      break;
    }
    const uint64_t len = be_at(f, at, 4);
    // Must come before the length checks, or the marker would be taken for a huge length and the
    // log for one cut short. Bytes after the marker are not looked at.
    if (!journal && len == 0xFFFFFFFFu) {
      marker_seen = true;
      break;
    }
    // The smallest record is 18 fixed bytes, 2 for the line number and 1 for the program name's
    // length, with body and name both empty.
    if (len < 21) {
      log.problems.push_back(text("record at ", at, " claims length ", len));
      return log;
    }
    if (len > f.size() - at) {
      log.last_cut_short = true;
      break;
    }
    const std::string rec = f.substr(at, static_cast<size_t>(len));
    LogRecord r;
    r.offset = at;
    r.length = static_cast<uint32_t>(len);
    r.channel = static_cast<uint16_t>(be_at(rec, 4, 2));
    r.type = rec.substr(6, 2);
    r.time = static_cast<uint32_t>(be_at(rec, 8, 4));
    r.requesting_channel = static_cast<uint16_t>(be_at(rec, 12, 2));
    r.run = static_cast<uint32_t>(be_at(rec, 14, 4));
    // The last byte gives the program name's length, and everything before it is located from
    // there. With len = 40 and k = 4, the name is at 35-38, the line number at 33-34, and the body
    // runs from 18 up to 33.
    const size_t k = static_cast<uint8_t>(rec[len - 1]);
    if (k + 3 + 18 > len) {
      log.problems.push_back(text("record at ", at, " has a trailer longer than itself"));
      return log;
    }
    r.program = rec.substr(len - 1 - k, k);
    r.line = static_cast<uint16_t>(be_at(rec, len - 3 - k, 2));
    size_t body_end = len - 3 - k;
    RecordParser parser(r, log.problems);
    // A record of a type that does not belong here is reported and skipped by its length; it does
    // not appear in log.records.
    if (!allowed_type(r.type, journal)) {
      log.problems.push_back(text("record at ", at, " has type '", r.type, "', unknown to this log"));
      at += len;
      continue;
    }
    const bool image = r.type == "WR" || r.type == "IN" || r.type == "RM";
    // The file part is cut off the raw record before any expansion, because only the body is
    // compressed. On success body_end moves back to where the body stops.
    if (journal && image && !parser.file_part(rec, 18, &body_end))
      log.problems.push_back(text("record ", r.type, " at ", at, " has a broken file part"));
    r.body = rec.substr(18, body_end - 18);
    if (journal && log.header.compression) {
      std::string expanded;
      if (!expand_compressed(r.body, &expanded))
        log.problems.push_back(text("record ", r.type, " at ", at, " has a broken compressed body"));
      // After a failed expansion this is the part that came out, and it is still parsed, so one
      // damaged body can give more than one problem.
      r.body = expanded;
    }
    parser.body();
    if (!journal && r.run != 0) log.problems.push_back(text("record ", r.type, " at ", at, " carries a run number"));
    // Stored even when body() found problems, so log.records may hold partly filled records.
    log.records.push_back(r);
    at += len;
  }
  // A transaction-log record counts only once its end marker follows it.
  if (!journal && !marker_seen && !log.records.empty() && !log.last_cut_short) {
    // When the walk instead stopped at a cut-short tail, the complete records before it are kept.
    log.records.pop_back();
    log.last_cut_short = true;
  }
  return log;
}

LogFile read_log_file(const std::string& path) {
  bool ok = false;
  const std::string s = slurp(path, &ok);
  // The result then has a default header, whose kind is 0, and this single problem.
  if (!ok) {
    LogFile log;
    log.problems.push_back("cannot read " + path);
    return log;
  }
  return read_log_bytes(std::vector<uint8_t>(s.begin(), s.end()));
}

std::string problems_text(const LogFile& log) {
  std::string s;
  for (const std::string& p : log.problems) s += p + "\n";
  return s;
}

std::string record_types(const LogFile& log) {
  std::string s;
  for (const LogRecord& r : log.records) s += r.type + " ";
  return s;
}

MasterLog read_master_log_bytes(const std::vector<uint8_t>& bytes) {
  MasterLog m;
  const std::string f(bytes.begin(), bytes.end());
  if (f.size() < 80) {
    m.problems.push_back("Master.Log holds fewer bytes than its header");
    return m;
  }
  m.header = parse_header(f.substr(0, 80), &m.problems, "header");
  if (m.header.kind != 'm') m.problems.push_back("header kind is not 'm'");
  // The task number is the slot's position and counts unused slots too: the slot at byte 468 is
  // (468 - 80) / 194 = 2. A last slot shorter than 194 bytes is read as far as it goes.
  for (size_t at = 80, task = 0; at < f.size(); at += 194, ++task) {
    const std::string slot = f.substr(at, 194);
    // A slot that starts with a zero byte is unused; skipping it here still advances the task
    // number.
    if (slot[0] == '\0') continue;
    m.slots.emplace_back(static_cast<uint32_t>(task), zero_trimmed(slot));
  }
  return m;
}

MasterLog read_master_log_file(const std::string& path) {
  bool ok = false;
  const std::string s = slurp(path, &ok);
  if (!ok) {
    MasterLog m;
    m.problems.push_back("cannot read " + path);
    return m;
  }
  return read_master_log_bytes(std::vector<uint8_t>(s.begin(), s.end()));
}

}  // namespace journalread
