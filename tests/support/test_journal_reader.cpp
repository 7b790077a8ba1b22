// The log reader on hand-built logs: a journal holding every record kind a
// program's file work produces, a compressed journal, a transaction log
// with its end markers, Master.Log, and damaged variants, which must be
// reported (only a last record cut short is tolerated) and never crash it.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/journal_reader.h"

namespace {

// Builds log files byte by byte in memory and checks what the journal reader makes of them. The
// small builders nest: images and locators form a body, record() wraps a body with header and
// trailer, and whole records follow an 80-byte log header. sample_journal() chains nine such
// records into the log that the field, compression, truncation and damage tests start from. No
// test touches a disk, so byte offsets in the tests depend directly on the field widths chosen in
// the builders.
std::string be(uint64_t v, int n) {
  std::string s(n, '\0');
  // Fills from the last byte back, so the highest byte comes first: be(300, 2) gives 01 2C. Bits
  // that do not fit in n bytes are dropped.
  for (int i = n - 1; i >= 0; --i, v >>= 8) s[i] = static_cast<char>(v & 0xFF);
  return s;
}

// Field widths add up to 80 bytes: the 'M' lands at offset 8, the kind at 9, the two-byte field
// that is 1 only for 'a' at 52, the compression byte at 54, the process ID at 55 and the FF tail
// at 59 to 79. Tests patch headers by these offsets, so a changed width moves their targets.
std::string log_header(char kind, uint32_t run, uint8_t compression = 0) {
  std::string h = be(run, 4) + be(0x00010001, 4) + "M" + std::string(1, kind) + be(1765876800, 4) + be(0, 2);
  h += std::string("MS-WINNT") + std::string(8, '\0');
  h += std::string("host") + std::string(12, '\0');
  h += "T0  ";
  h += be(kind == 'a' ? 1 : 0, 2);
  h += std::string(1, static_cast<char>(compression));
  h += be(4242, 4);
  h += std::string(21, '\xFF');
  return h;
}

// One record: header, body, file part, trailer naming PROG and a line.
std::string record(const std::string& type, uint16_t channel, const std::string& body, const std::string& file_part = "",
                   uint16_t line = 10, const std::string& program = "PROG", uint32_t run = 1) {
  // The program's length comes after its name, so the trailer can be taken apart from the record's
  // end backwards.
  const std::string tail = be(line, 2) + program + std::string(1, static_cast<char>(program.size()));
  // The length counts the whole record, its own four bytes included; 18 is the fixed header,
  // 4+2+2+4+2+4. A TB with no body and program "PROG" is 18+0+0+7 = 25 bytes.
  const size_t len = 18 + body.size() + file_part.size() + tail.size();
  return be(len, 4) + be(channel, 2) + type + be(1765876801, 4) + be(0, 2) + be(run, 4) + body + file_part + tail;
}

// The count includes its own two bytes, so "K1X1" is stored with a count of 6.
std::string counted(const std::string& image) { return be(image.size() + 2, 2) + image; }
std::string keyed_locator(uint8_t key_length) { return std::string("T") + std::string(5, '\0') + std::string(1, static_cast<char>(key_length)); }
// The name's length follows the name, so this part too can be read from its end; for "D" it takes
// 1+2+1+2 = 6 bytes.
std::string plain_file_part(const std::string& name) { return std::string(1, '\0') + be(0, 2) + name + be(name.size(), 2); }

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::string joined_problems(const std::vector<std::string>& problems) {
  std::string s;
  for (const std::string& p : problems) s += p + "\n";
  return s;
}

// The journal of a program that writes, rewrites and removes records of
// "D" and creates, renames and erases a KISAM file.
std::string sample_journal(uint8_t compression = 0, std::string (*pack)(const std::string&) = nullptr) {
  // Packs bodies only. Headers, file parts and trailers stay plain whatever the header's
  // compression byte says, and record() computes its length from the packed body.
  auto body = [&](const std::string& b) { return pack ? pack(b) : b; };
  std::string j = log_header('a', 1, compression);
  // The body of LO opens with a complete log header of its own, which the reader returns as
  // inner_header, followed by the log's name.
  j += record("LO", 65533, body(log_header('a', 1, compression) + "Journal"), "", 0, "");
  j += record("OP", 1, body(std::string(1, '\0') + be(0, 2) + "D"));
  j += record("TB", 65533, body(""), "", 0, "");
  j += record("IN", 1, body(keyed_locator(2) + counted("K1X0")), plain_file_part("D"), 20);
  // The first image starts with the two-byte key and the second leaves it out: K1 now holds X1,
  // and X0 is what the IN before it stored.
  j += record("WR", 1, body(keyed_locator(2) + counted("K1X1") + counted("X0")), plain_file_part("D"), 30);
  j += record("RM", 1, body(keyed_locator(2) + counted("K1") + counted("X1")), plain_file_part("D"), 40);
  std::string sort = std::string("0") + std::string(19, ' ') + "U" + std::string(1, '\1') + std::string(8, '\x01');
  j += record("CT", 65534, body(be(100, 4) + be(1024, 4) + be(10, 2) + "T1.IDX" + std::string(1, '\0') + sort), "", 50);
  // The zero byte is added as a char because a literal holding both names would end at the first
  // zero when converted to a string.
  j += record("RN", 65534, body(std::string("T1.IDX") + '\0' + "T2.IDX"), "", 60);
  j += record("ER", 65534, body("T2.IDX"), "", 70);
  return j;
}

TEST(JournalReader, ReadsEveryFieldOfAJournal) {
  const auto log = journalread::read_log_bytes(bytes_of(sample_journal()));
  EXPECT_TRUE(log.problems.empty()) << joined_problems(log.problems);
  // A journal that stops right after a whole record is complete; it needs no end marker, unlike
  // the transaction log further down.
  EXPECT_FALSE(log.last_cut_short);
  EXPECT_EQ(log.header.kind, 'a');
  EXPECT_EQ(log.header.run, 1u);
  EXPECT_EQ(log.header.system, "MS-WINNT");
  EXPECT_EQ(log.header.computer, "host");
  EXPECT_EQ(log.header.pid, 4242u);
  // Fatal on a mismatch, because the checks below index the records up to 8.
  ASSERT_EQ(log.records.size(), 9u);
  std::string types;
  for (const auto& r : log.records) types += r.type + " ";
  EXPECT_EQ(types, "LO OP TB IN WR RM CT RN ER ");

  const auto& lo = log.records[0];
  EXPECT_EQ(lo.channel, 65533);
  EXPECT_EQ(lo.inner_header.kind, 'a');
  EXPECT_EQ(lo.names.at(0), "Journal");
  EXPECT_EQ(log.records[1].names.at(0), "D");

  const auto& wr = log.records[4];
  EXPECT_EQ(wr.locator_kind, 'T');
  EXPECT_EQ(wr.key_length, 2);
  EXPECT_EQ(wr.first_image, "K1X1");
  ASSERT_TRUE(wr.has_second_image);
  EXPECT_EQ(wr.second_image, "X0");
  EXPECT_TRUE(wr.file.present);
  EXPECT_EQ(wr.file.file_name, "D");
  EXPECT_EQ(wr.line, 30);
  EXPECT_EQ(wr.program, "PROG");
  EXPECT_FALSE(log.records[3].has_second_image);
  EXPECT_EQ(log.records[5].first_image, "K1");
  EXPECT_EQ(log.records[5].second_image, "X1");

  const auto& ct = log.records[6];
  EXPECT_EQ(ct.names.at(0), "T1.IDX");
  ASSERT_EQ(ct.sorts.size(), 1u);
  EXPECT_EQ(ct.sorts[0].uniqueness, 'U');
  // The three values come from fields of 4, 4 and 2 bytes ahead of the file name.
  EXPECT_EQ(ct.numbers, (std::vector<uint64_t>{100, 1024, 10}));
  EXPECT_EQ(log.records[7].names, (std::vector<std::string>{"T1.IDX", "T2.IDX"}));
  EXPECT_EQ(log.records[8].names.at(0), "T2.IDX");
}

// Literal items only: a valid compressed form of any body.
std::string literal(const std::string& b) { return b.empty() ? b : be(0x8000 | b.size(), 2) + b; }

TEST(JournalReader, ExpandsCompressedBodiesButNotFileParts) {
  const auto log = journalread::read_log_bytes(bytes_of(sample_journal(1, literal)));
  EXPECT_TRUE(log.problems.empty()) << joined_problems(log.problems);
  ASSERT_EQ(log.records.size(), 9u);
  EXPECT_EQ(log.records[4].second_image, "X0");
  EXPECT_EQ(log.records[4].file.file_name, "D");

  std::string out;
  // With the top bit clear, the count repeats the single byte after it.
  EXPECT_TRUE(journalread::expand_compressed(be(12, 2) + "A", &out));
  EXPECT_EQ(out, std::string(12, 'A'));
  EXPECT_TRUE(journalread::expand_compressed(be(0x8004, 2) + "ABCD" + be(3, 2) + "Z", &out));
  EXPECT_EQ(out, "ABCDZZZ");
  // "AB" is read as the count 0x4142, a repeat with no byte left to repeat.
  EXPECT_FALSE(journalread::expand_compressed("AB", &out));
  // Announces nine literal bytes where only three follow.
  EXPECT_FALSE(journalread::expand_compressed(be(0x8009, 2) + "ABC", &out));
}

TEST(JournalReader, ToleratesOnlyALastRecordCutShort) {
  const std::string whole = sample_journal();
  // The last record, ER, is 18+6+7 = 31 bytes long, so cuts of 1 to 29 all fall inside it and
  // leave the eight records before it whole.
  for (size_t cut = 1; cut < 30; ++cut) {
    const auto log = journalread::read_log_bytes(bytes_of(whole.substr(0, whole.size() - cut)));
    EXPECT_TRUE(log.problems.empty()) << cut << "\n" << joined_problems(log.problems);
    EXPECT_TRUE(log.last_cut_short) << cut;
    EXPECT_EQ(log.records.size(), 8u) << cut;
  }

  // Each case has one kind of damage and a piece of text its report must contain. Patches by
  // offset rely on the 80-byte header: 8 and 70 lie inside it, and 80 is where the first record's
  // length starts.
  struct Case {
    const char* what;
    std::string journal;
    const char* reported;
  } cases[] = {
      {"no 'M'", [] { std::string j = sample_journal(); j[8] = 'X'; return j; }(), "'M'"},
      {"FF tail of the header", [] { std::string j = sample_journal(); j[70] = 0; return j; }(), "59-79"},
      {"record length below a header", [] { std::string j = sample_journal(); j.replace(80, 4, be(5, 4)); return j; }(),
       "claims length"},
      {"unknown type", log_header('a', 1) + record("ZZ", 1, "") + record("TB", 1, ""), "unknown"},
      {"broken image", log_header('a', 1) + record("WR", 1, keyed_locator(2) + be(90, 2) + "K1", plain_file_part("D")) +
                           record("TB", 1, ""),
       "first image"},
      {"an insertion with two images",
       log_header('a', 1) + record("IN", 1, keyed_locator(2) + counted("K1A") + counted("K1B"), plain_file_part("D")),
       "insertion"},
      {"broken file part", log_header('a', 1) + record("WR", 1, keyed_locator(2) + counted("K1A"), "\x07" + be(300, 2)),
       "file part"},
      {"trailer longer than the record", [] { std::string j = log_header('a', 1) + record("TB", 1, "") + record("TB", 1, "");
                                              // Offset 24 is the last byte of the 25-byte TB, the
                                              // program name's length; 127 is more than the whole
                                              // record holds.
                                              j[80 + 24] = '\x7F';
                                              return j; }(),
       "trailer"},
      {"bad compressed body", log_header('a', 1, 1) + record("ER", 1, be(0x8030, 2) + "X"), "compressed"},
      {"TB with a body", log_header('a', 1) + record("TB", 1, "xyz"), "carries a body"},
  };
  for (const Case& c : cases) {
    const auto log = journalread::read_log_bytes(bytes_of(c.journal));
    bool found = false;
    // One matching problem is enough, so a case still passes when its damage causes further
    // reports.
    for (const auto& p : log.problems) found |= p.find(c.reported) != std::string::npos;
    EXPECT_TRUE(found) << c.what << ":\n" << joined_problems(log.problems);
  }
}

TEST(JournalReader, TransactionLogEndsAtItsMarkerAndDropsARecordWithoutOne) {
  // The marker stands where the next record's length would start.
  const std::string marker(4, '\xFF');
  std::string t = log_header('r', 0);
  t += record("LO", 65532, log_header('r', 0) + "TPLOG.T0", "", 0, "", 0);
  t += record("TB", 65532, "", "", 0, "", 0);
  t += record("WR", 1, keyed_locator(1) + counted("KX1") + counted("X0"), "", 20, "PROG", 0);
  const std::string stale = record("TC", 65532, "", "", 0, "", 0);
  // What follows the marker must be ignored, even a well-formed record such as this TC.
  const auto log = journalread::read_log_bytes(bytes_of(t + marker + stale + "garbage"));
  EXPECT_TRUE(log.problems.empty()) << joined_problems(log.problems);
  EXPECT_FALSE(log.last_cut_short);
  ASSERT_EQ(log.records.size(), 3u);
  EXPECT_EQ(log.records[2].second_image, "X0");
  EXPECT_FALSE(log.records[2].file.present);

  const auto unmarked = journalread::read_log_bytes(bytes_of(t));
  EXPECT_TRUE(unmarked.problems.empty()) << joined_problems(unmarked.problems);
  EXPECT_TRUE(unmarked.last_cut_short);
  // Without a marker after it the WR, though whole, is not counted, which leaves LO and TB.
  EXPECT_EQ(unmarked.records.size(), 2u);

  const auto journal_type = journalread::read_log_bytes(bytes_of(log_header('r', 0) + record("CT", 1, "x", "", 0, "", 0) + marker));
  EXPECT_FALSE(journal_type.problems.empty());
}

TEST(JournalReader, MasterLogSlots) {
  std::string m = log_header('m', 0);
  m[52] = m[53] = 0;
  // Slots are 194 bytes wide. Three empty ones put the name in slot 3, and its 14 characters are
  // padded to the full width so the next slot starts in place.
  m += std::string(194 * 3, '\0');
  m += std::string("/work/TPLOG.Y0") + std::string(194 - 14, '\0');
  m += std::string(1, '\0');  // a slot cleared by its first byte
  const auto master = journalread::read_master_log_bytes(bytes_of(m));
  EXPECT_TRUE(master.problems.empty()) << joined_problems(master.problems);
  ASSERT_EQ(master.slots.size(), 1u);
  EXPECT_EQ(master.slots[0].first, 3u);
  EXPECT_EQ(master.slots[0].second, "/work/TPLOG.Y0");
  EXPECT_FALSE(journalread::read_master_log_bytes(bytes_of(log_header('r', 0))).problems.empty());
}

TEST(JournalReader, RandomDamageNeverCrashesTheReader) {
  // The fixed seed makes each run damage the same bytes, so a failure can be repeated.
  std::mt19937 rng(1216);
  const std::string sources[] = {sample_journal(), sample_journal(1, literal)};
  for (const std::string& src : sources) {
    for (int round = 0; round < 2000; ++round) {
      std::string j = src;
      const int flips = 1 + static_cast<int>(rng() % 6);
      for (int i = 0; i < flips; ++i) j[rng() % j.size()] = static_cast<char>(rng());
      // About one round in eight also cuts the log, possibly down to nothing. The results go
      // unchecked, since returning at all is what is tested.
      if (rng() % 8 == 0) j.resize(rng() % j.size());
      (void)journalread::read_log_bytes(bytes_of(j));
      (void)journalread::read_master_log_bytes(bytes_of(j));
    }
  }
}

}  // namespace
