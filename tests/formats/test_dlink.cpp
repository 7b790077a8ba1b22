// OPEN with OPT="DLINK": the channel keeps the secondary keys of its data
// file in the sort file, through writes, rewrites and removes, and READ
// with SRT= goes through a secondary key.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "tests/formats/format_session.h"

namespace {

using filetest::kOk;

// CNO is the key field; key 1 is the city and the first 4 characters of
// the name, key 2 the name.
const char* kDlinkText =
    "FORMAT CUST\n"
    "FIELD CNO LEN=4 KEY\n"
    "FIELD NAME LEN=10\n"
    "FIELD CITY LEN=8\n"
    "LINK CUSTD KIND=I DATA=CUST FORMAT=CUST\n"
    "KEYS 1 CITY+NAME(1,4); K2 NAME;\n"
    "KEYDEF 1 E1$(15,8)+E1$(5,4)\n"
    "KEYDEF 2 E1$(5,10)\n"
    "LINK BADKEY KIND=I DATA=CUST FORMAT=CUST\n"
    "KEYDEF 1 E2$(15,8)\n";

constexpr size_t kSortKeyLength = 17;  // key number, 12 bytes of key 1, the 4-byte identity

std::string pad(const std::string& s, size_t n) {
  std::string r = s.substr(0, n);
  r.resize(n, ' ');
  return r;
}

std::string record(const std::string& cno, const std::string& name, const std::string& city) {
  return cno + pad(name, 10) + pad(city, 8);
}

std::string hex_upper(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string r;
  for (unsigned char c : bytes) {
    r += digits[c >> 4];
    r += digits[c & 15];
  }
  return r;
}

// The sort file's entries for a set of records, worked out here from the
// key definitions above: each key's bytes, then the record's key, zero
// filled to the sort file's key length (KEY( drops the trailing zeros).
std::vector<std::string> expected_entries(const std::map<std::string, std::string>& records) {
  std::vector<std::string> keys;
  for (const auto& [cno, r] : records) {
    keys.push_back(std::string(1, '\x01') + r.substr(14, 8) + r.substr(4, 4) + cno);
    keys.push_back(std::string(1, '\x02') + r.substr(4, 10) + cno);
  }
  for (std::string& k : keys) k.resize(kSortKeyLength, '\0');
  std::sort(keys.begin(), keys.end());
  std::vector<std::string> out;
  for (std::string k : keys) {
    while (!k.empty() && k.back() == '\0') k.pop_back();
    out.push_back(hex_upper(k));
  }
  return out;
}

std::string basic_string(const std::string& r) { return "\"" + r + "\""; }

std::vector<std::string> printed_of(const std::vector<filetest::Typed>& typed, size_t from) {
  std::vector<std::string> out;
  for (size_t i = from; i < typed.size(); ++i) out.insert(out.end(), typed[i].printed.begin(), typed[i].printed.end());
  return out;
}

// Types the lines (each with its error and output), then lists the keys of
// the sort file, which must be `entries`.
void expect_lines_then_sort_file(const std::string& dir, std::vector<fmttest::Line> lines, const std::string& file,
                                 const std::vector<std::string>& entries) {
  const size_t listing = lines.size();
  for (const std::string& l : fmttest::keyed_file_listing(file)) lines.push_back({l, kOk, {}});
  std::vector<std::string> typed;
  for (const fmttest::Line& l : lines) typed.push_back(l.typed);
  std::string raw;
  const auto got = filetest::type_lines(dir, typed, &raw);
  ASSERT_EQ(got.size(), lines.size()) << raw;
  for (size_t i = 0; i < listing; ++i) {
    EXPECT_EQ(got[i].error, lines[i].error) << lines[i].typed << "\n" << raw;
    EXPECT_EQ(got[i].printed, lines[i].printed) << lines[i].typed;
  }
  EXPECT_EQ(printed_of(got, listing), entries) << raw;
}

// A DLINK channel on CUSTD holding three customers, then the lines.
std::vector<fmttest::Line> with_three_customers(std::initializer_list<fmttest::Line> then) {
  std::vector<fmttest::Line> lines = {
      {"DIRECT \"CUST\",4,50,22", kOk, {}},
      {"SORT \"CUSTsk\",17,200", kOk, {}},
      {"OPEN (1,OPT=\"DLINK\")\"CUSTD\"", kOk, {}},
      {"WRITE RECORD (1)\"0001Widget    Paris   \"", kOk, {}},
      {"WRITE RECORD (1)\"0002Bolt      Lyon    \"", kOk, {}},
      {"WRITE RECORD (1)\"0003Anvil     Paris   \"", kOk, {}},
  };
  lines.insert(lines.end(), then.begin(), then.end());
  return lines;
}

TEST(Dlink, TheSortFileFollowsWritesRewritesAndRemoves) {
  const std::string dir = fmttest::dictionary_dir(kDlinkText);
  std::map<std::string, std::string> records = {
      {"0001", record("0001", "Widget", "Paris")},
      {"0002", record("0002", "Bolt", "Lyon")},
      {"0003", record("0003", "Anvil", "Paris")},
  };
  std::vector<std::string> lines = {"DIRECT \"CUST\",4,50,22", "SORT \"CUSTsk\",17,200",
                                    "OPEN (1,OPT=\"DLINK\")\"CUSTD\""};
  for (const auto& [cno, r] : records) lines.push_back("WRITE RECORD (1)" + basic_string(r));
  // A rewrite that changes key 1 only, one that changes nothing, a remove.
  records["0002"] = record("0002", "Bolt", "Nice");
  lines.push_back("WRITE RECORD (1)" + basic_string(records["0002"]));
  lines.push_back("WRITE RECORD (1)" + basic_string(records["0001"]));
  records.erase("0003");
  lines.push_back("REMOVE (1,KEY=\"0003\")");
  lines.push_back("CLOSE (1)");
  const size_t listing = lines.size();
  for (const std::string& l : fmttest::keyed_file_listing("CUSTsk")) lines.push_back(l);
  std::string raw;
  const auto got = filetest::type_lines(dir, lines, &raw);
  ASSERT_EQ(got.size(), lines.size()) << raw;
  for (size_t i = 0; i < listing; ++i) EXPECT_EQ(got[i].error, kOk) << lines[i] << "\n" << raw;
  EXPECT_EQ(printed_of(got, listing), expected_entries(records)) << raw;
}

TEST(Dlink, ReadBySortEndsWithTheSort) {
  const std::string dir = fmttest::dictionary_dir(kDlinkText);
  fmttest::expect_lines(dir, with_three_customers({
      {"WRITE RECORD (1)\"0004Short\"", 1, {}},
      {"READ RECORD (1,SRT=\"1\")X$; PRINT X$(1,4)", kOk, {"0002"}},
      {"READ RECORD (1,SRT=\"1\")X$; PRINT X$(1,4)", kOk, {"0003"}},
      {"READ RECORD (1,SRT=\"1\")X$; PRINT X$(1,4)", kOk, {"0001"}},
      // Sort 2's entries follow in the file: the sort ends here.
      {"READ RECORD (1,SRT=\"1\")X$; PRINT X$(1,4)", 2, {}},
      {"READ RECORD (1,SRT=\"2\")X$; PRINT X$(1,4)", kOk, {"0003"}},
      {"READ RECORD (1,SRT=\"256\")X$", 41, {}},
      {"READ RECORD (1,SRT=\"1X\")X$", 41, {}},
      {"READ RECORD (1,SRT=\"7\")X$", 17, {}},
      // KEY= without SRT= is a key of the channel's sort.
      {"READ RECORD (1,KEY=\"0002\")X$", 17, {}},
      {"READ RECORD (1,KEY=\"0002\",SRT=\"0\")X$; PRINT X$(5,4)", kOk, {"Bolt"}},
      {"READ RECORD (1,KEY=\"0003\")X$; PRINT X$(5,4)", kOk, {"Anvi"}},
      {"CLOSE (1)", kOk, {}},
      {"OPEN (1,OPT=\"DLINK\")\"BADKEY\"", 173, {}},
      {"OPEN (1)\"CUST\"", kOk, {}},
  }));
}

// The key functions of a DLINK channel follow the channel's sort: KEY(
// and PKY( step through the sort file's entries of the sort, FKY( and
// LKY( give its bounds, and with SRT= the key is the one the selected sort
// gives the record. KEY= with SRT= is a key of the sort.
TEST(Dlink, KeyFunctionsFollowTheSort) {
  const std::string dir = fmttest::dictionary_dir(kDlinkText);
  const std::string k1_0001 = "01" + hex_upper("Paris   Widg0001");
  const std::string k1_0002 = "01" + hex_upper("Lyon    Bolt0002");
  const std::string k1_0003 = "01" + hex_upper("Paris   Anvi0003");
  const std::string k2_0003 = "02" + hex_upper("Anvil     0003");
  fmttest::expect_lines(dir, with_three_customers({
      // Sort 0 is the data file's.
      {"PRINT FKY(1),LKY(1)", kOk, {"00010003"}},
      {"READ RECORD (1,SRT=\"1\")X$; PRINT X$(1,4)", kOk, {"0002"}},
      {"PRINT HTA(KEY(1))", kOk, {k1_0003}},
      {"PRINT HTA(FKY(1)),HTA(LKY(1))", kOk, {k1_0002 + k1_0001}},
      {"PRINT HTA(KEY(1,SRT=\"2\"))", kOk, {k2_0003}},
      {"PRINT HTA(FKY(1,SRT=\"1\"))", kOk, {k1_0002}},
      // KEY( with SRT= made sort 2 the channel's: sort 1 starts afresh.
      {"READ RECORD (1,SRT=\"1\")X$; PRINT X$(1,4)", kOk, {"0002"}},
      {"READ RECORD (1,SRT=\"1\")X$; PRINT X$(1,4)", kOk, {"0003"}},
      {"READ RECORD (1,SRT=\"1\")X$; PRINT X$(1,4)", kOk, {"0001"}},
      // The next entry belongs to sort 2: the end of sort 1.
      {"PRINT HTA(KEY(1))", 2, {}},
      {"READ RECORD (1,KEY=ATH(\"" + k1_0002 + "\"),SRT=\"1\")X$; PRINT X$(1,4)", kOk, {"0002"}},
      {"READ RECORD (1,SRT=\"1\")X$; PRINT X$(1,4)", kOk, {"0003"}},
      {"READ RECORD (1,KEY=\"Bolt\",SRT=\"1\")X$", 17, {}},
      {"READ RECORD (1,KEY=ATH(\"" + k1_0002 + "0000\"),SRT=\"1\")X$", 46, {}},
      {"READ RECORD (1,KEY=\"0002\",SRT=\"0\")X$; PRINT X$(5,4)", kOk, {"Bolt"}},
      {"PRINT KEY(1)", kOk, {"0003"}},
      {"PRINT KEY(1,SRT=\"9\")", 17, {}},
  }));
}

// Links of kind "M" and "T" name MSORT and KISAM files, which keep their
// sorts themselves: SRT= names a sort by its number, REMOVE takes the
// record out of every sort.
TEST(Dlink, MsortAndKisamFilesKeepTheirOwnSorts) {
  const std::string dir = fmttest::dictionary_dir(
      "FORMAT ITEM\nFIELD CODE LEN=4 KEY\nFIELD NAME LEN=10\n"
      "LINK ITEMM KIND=M DATA=ITEMM.IDX FORMAT=ITEM\n"
      "LINK ITEMT KIND=T DATA=ITEMT.IDX FORMAT=ITEM\n");
  for (const char* kind : {"M", "T"}) {
    const std::string file = std::string("ITEM") + kind + ".IDX";
    const std::string make = std::string(*kind == 'M' ? "MSORT" : "KISAM") + " \"" + file + "\",[1:4],[5:10],100,14";
    const std::string open = std::string("OPEN (1,OPT=\"DLINK\")\"ITEM") + kind + "\"";
    fmttest::Line lines[] = {
        {make, kOk, {}},
        {open, kOk, {}},
        {"WRITE RECORD (1)\"0001Widget    \"", kOk, {}},
        {"WRITE RECORD (1)\"0002Bolt      \"", kOk, {}},
        {"WRITE RECORD (1)\"0003Anvil     \"", kOk, {}},
        {"READ RECORD (1,SRT=\"1\")X$; PRINT X$(1,4)", kOk, {"0003"}},
        {"READ RECORD (1,SRT=\"1\")X$; PRINT X$(1,4)", kOk, {"0002"}},
        {"READ RECORD (1,KEY=\"0001\",SRT=\"0\")X$; PRINT X$(5,6)", kOk, {"Widget"}},
        {"REMOVE (1,KEY=\"0003\")", kOk, {}},
        {"READ RECORD (1,SRT=\"1\")X$; PRINT X$(1,4)", kOk, {"0002"}},
        {"READ RECORD (1,SRT=\"1X\")X$", 41, {}},
        {"X$=XFD(1,4); PRINT X$(68,1)", kOk, {kind}},
        {"CLOSE (1)", kOk, {}},
    };
    fmttest::expect_lines(dir, lines);
  }
}

// A key beginning with 0xFF names one of a record's own entries of the
// sort file: 0xFF, the record's key, then what the program adds. The
// program writes and removes them itself, SRT="255" reads the records
// through them, and they go with their record.
TEST(Dlink, ARecordsOwnEntries) {
  const std::string dir = fmttest::dictionary_dir(kDlinkText);
  const std::string own_0002a = hex_upper("\xFF" "0002A");
  std::vector<fmttest::Line> lines = with_three_customers({
      {"WRITE (1,KEY=$FF$+\"0002B\")", kOk, {}},
      {"WRITE (1,KEY=$FF$+\"0002A\")", kOk, {}},
      {"WRITE (1,KEY=$FF$+\"0003X\")", kOk, {}},
      {"WRITE (1,KEY=$FF$+\"0003\"+\"123456789ABCD\")", 46, {}},
      {"EXTRACT (1,KEY=$FF$+\"0002A\")X$", 17, {}},
      {"WRITE RECORD (1,KEY=$FF$+\"0002C\")\"body\"", 1, {}},
      {"READ RECORD (1,KEY=$FF$+\"0002C\")X$", 11, {}},
      {"READ RECORD (1,SRT=\"255\")X$; PRINT X$(1,4),HTA(KEY(1))", kOk, {"0002" + hex_upper("\xFF" "0002B")}},
      {"READ RECORD (1)X$; PRINT X$(1,4)", kOk, {"0002"}},
      {"READ RECORD (1)X$; PRINT X$(5,5)", kOk, {"Anvil"}},
      {"READ RECORD (1)X$", 2, {}},
      {"PRINT HTA(FKY(1)),HTA(FKY(1,SRT=\"1\"))", kOk, {own_0002a + "01" + hex_upper("Lyon    Bolt0002")}},
      {"READ RECORD (1,KEY=$FF$+\"0002A\",SRT=\"255\")X$; PRINT X$(5,4)", kOk, {"Bolt"}},
      {"READ RECORD (1,KEY=\"0002\",SRT=\"255\")X$", 17, {}},
      // The record takes its own entries with it; one goes by itself.
      {"REMOVE (1,KEY=\"0002\")", kOk, {}},
      {"REMOVE (1,KEY=$FF$+\"0003X\")", kOk, {}},
      {"READ RECORD (1,SRT=\"255\")X$", 2, {}},
      {"CLOSE (1)", kOk, {}},
  });
  expect_lines_then_sort_file(dir, lines, "CUSTsk",
                              expected_entries({{"0001", record("0001", "Widget", "Paris")},
                                                {"0003", record("0003", "Anvil", "Paris")}}));
}

// A data file without key: a record's identity is its position, 6 digits.
TEST(Dlink, OwnEntriesOfAFileWithoutKey) {
  const std::string dir = fmttest::dictionary_dir(
      "FORMAT CUSTI\nFIELD NAME LEN=10\nFIELD CITY LEN=8\n"
      "LINK CUSTN KIND=I DATA=CUSTI FORMAT=CUSTI\n"
      "KEYS 1 CITY; K2 NAME;\nKEYDEF 1 E1$(11,8)\nKEYDEF 2 E1$(1,10)\n");
  std::vector<fmttest::Line> lines = {
      {"INDEXED \"CUSTI\",50,18", kOk, {}},
      {"SORT \"CUSTIsk\",17,200", kOk, {}},
      {"OPEN (1,OPT=\"DLINK\")\"CUSTN\"", kOk, {}},
      {"WRITE RECORD (1)\"Widget    Paris   \"", kOk, {}},
      {"WRITE RECORD (1)\"Bolt      Lyon    \"", kOk, {}},
      {"WRITE (1,KEY=$FF$+\"000001\"+\"A\")", kOk, {}},
      {"WRITE (1,KEY=$FF$+\"000000\"+\"A\")", kOk, {}},
      {"READ RECORD (1,SRT=\"255\")X$; PRINT X$(1,6)", kOk, {"Widget"}},
      {"READ RECORD (1)X$; PRINT X$(1,4)", kOk, {"Bolt"}},
      {"REMOVE (1,IND=1)", kOk, {}},
      {"CLOSE (1)", kOk, {}},
  };
  expect_lines_then_sort_file(dir, lines, "CUSTIsk",
                              {"01" + hex_upper("Paris   000000"), "02" + hex_upper("Widget    000000"),
                               hex_upper("\xFF" "000000A")});
}

TEST(Dlink, AMissingSortFileStopsTheOpen) {
  const std::string dir = fmttest::dictionary_dir(kDlinkText);
  EXPECT_EQ(filetest::typed_errors(dir, {"DIRECT \"CUST\",4,50,22", "OPEN (1,OPT=\"DLINK\")\"CUSTD\"",
                                         "PRINT FID(1)", "SORT \"CUSTsk\",17,200",
                                         "OPEN (1,OPT=\"DLINK\")\"CUSTD\""}),
            (std::vector<int>{kOk, 12, 14, kOk, kOk}));
}

}  // namespace
