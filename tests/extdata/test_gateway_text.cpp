// Gateway text tables as a user meets them: OPEN with LINK and TEXT opens
// the link's text file ("D2:CUSTTXT"), the companion table of CUST on the
// gateway test peer; its records are the text's lines, one string-array
// element each. Every request is checked byte for byte against the peer's
// log. kbasic runs as a child.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/big_endian.h"
#include "support/byte_text.h"
#include "support/gateway_installation.h"

namespace {

using Bytes = std::vector<uint8_t>;
using filetest::kOk;
using gateway_peer::TextRow;
using gateway_peer::TextTable;

const char* kTextDictionary =
    "FORMAT CUST\n"
    "FIELD ID LEN=6 KEY\n"
    "FIELD NAME LEN=10\n"
    "LINK CUST KIND=M DATA=D2:CUST FORMAT=CUST TEXTFILE=D2:CUSTTXT\n"
    "FORMAT BARE\n"
    "FIELD ID LEN=6 KEY\n"
    "LINK BARE KIND=M DATA=D2:BARE FORMAT=BARE\n";

const char* kOpenText = "OPEN (1,OPT=\"LINK|TEXT\")\"CUST\"";

TextTable notes(std::vector<std::pair<std::string, std::vector<std::string>>> rows) {
  TextTable t;
  t.key_width = 6;
  for (auto& [key, lines] : rows) {
    TextRow r;
    r.created = "01022024030405";
    r.changed = r.created;
    r.lines = lines;
    t.rows[key] = r;
  }
  return t;
}

struct TextInstallation : GatewayInstallation {
  TextInstallation() : GatewayInstallation(kTextDictionary) {}
};

// A data table of the link's format, empty.
gateway_peer::Table id_and_name() {
  gateway_peer::Table t;
  t.columns = {gateway_peer::Column{"ID", 6}, gateway_peer::Column{"NAME", 10}};
  t.keys = {{gateway_peer::KeyPart{1}}};
  return t;
}

// A batch: u16 byte count, then per line u16 length and the line.
Bytes batch(const std::vector<std::string>& lines) {
  Bytes entries;
  for (const std::string& l : lines) {
    uint8_t n[2];
    put_be16(n, static_cast<uint16_t>(l.size()));
    entries = joined(joined(entries, Bytes(n, n + 2)), bytes_of(l));
  }
  uint8_t total[2];
  put_be16(total, static_cast<uint16_t>(entries.size()));
  return joined(Bytes(total, total + 2), entries);
}

void expect_typed(const std::vector<filetest::Typed>& got, const std::vector<std::string>& lines,
                  const std::vector<std::pair<int, std::vector<std::string>>>& want, const std::string& raw) {
  ASSERT_EQ(got.size(), lines.size()) << raw;
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(got[i].error, want[i].first) << lines[i] << "\n" << raw;
    if (want[i].first == kOk) {
      EXPECT_EQ(got[i].printed, want[i].second) << lines[i] << "\n" << raw;
    }
  }
}

}  // namespace

TEST(GatewayTextTables, OpenNamesTheCompanionAndAReadGathersEveryLine) {
  TextInstallation in;
  in.f.peer().put_text_table("CUSTTXT", notes({{"A1", {"FIRST", "SECOND"}}, {"A2", {"TWO"}}}));
  std::string raw;
  const std::vector<std::string> lines = {
      kOpenText,
      "DIM A$[1]; READ (1,KEY=\"A1\")A$[ALL]; PRINT A$[0]+\"|\"+A$[1]+\"|\"",
      "READ RECORD (1,KEY=\"A1\")X$; PRINT HTA(X$)",
      // KEY( answers the next key behind 0xFF, and KEY= takes it back so.
      "PRINT HTA(KEY(1))",
      "K$=KEY(1); READ (1,KEY=K$)X$; PRINT X$",
      "READ (1,KEY=\"B1\")X$",
      "CLOSE (1)",
  };
  const auto got = in.type(lines, &raw);
  expect_typed(got, lines,
               {{kOk, {}},
                {kOk, {"FIRST|SECOND|"}},
                {kOk, {"46495253548A5345434F4E448A"}},
                {kOk, {"FF413220202020"}},
                {kOk, {"TWO"}},
                {11, {}},
                {kOk, {}}},
               raw);
  const auto opens = in.requests(43);
  ASSERT_EQ(opens.size(), 1u) << raw;
  // Code 43 on channel 1: the companion's name, key width 6, one key
  // field, its 20-byte name and its descriptor; no open by name before it.
  const Bytes head = joined(joined(Bytes{0x00, 0x2B, 0x00, 0x01, 7}, bytes_of("CUSTTXT")), Bytes{6, 1});
  ASSERT_GE(opens[0].size(), 2 + head.size() + 20);
  EXPECT_EQ(Bytes(opens[0].begin() + 2, opens[0].begin() + 2 + static_cast<long>(head.size())), head);
  EXPECT_EQ(Bytes(opens[0].begin() + 16, opens[0].begin() + 18), bytes_of("ID"));
  EXPECT_EQ(load_be16(opens[0].data()), opens[0].size());
  EXPECT_TRUE(in.requests(46).empty());
  // Each text read: the keyed read, then 44 until a bare reply and one 44
  // after it. KEY( reads the next row kept; a missing key asks nothing more.
  const std::vector<uint16_t> codes = {43, 5, 44, 44, 44, 5, 44, 44, 44, 56, 56, 5, 44, 44, 5, 1};
  EXPECT_EQ(in.codes(), codes) << raw;
  const auto keyed = in.requests(5);
  ASSERT_FALSE(keyed.empty());
  EXPECT_EQ(Bytes(keyed[0].begin() + 6, keyed[0].end()), joined(Bytes{0, 0, 0, 0}, bytes_of("A1    ")));
  const auto chunks = in.requests(44);
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks[0].size(), 10u);
  EXPECT_EQ(Bytes(chunks[0].begin(), chunks[0].begin() + 6), (Bytes{0x00, 0x06, 0x00, 0x2C, 0x00, 0x01}));
}

TEST(GatewayTextTables, WritesSendTheLinesInBatchesAndUpdatesKeepTheCreationDate) {
  TextInstallation in;
  in.f.peer().put_text_table("CUSTTXT", notes({{"A1", {"OLD"}}}));
  std::string raw;
  const std::vector<std::string> lines = {
      kOpenText,
      "WRITE (1,KEY=\"B1\")\"ONE\",\"TWO\"",
      "EXTRACT (1,KEY=\"A1\")X$; WRITE (1)\"NEW\"",
      // Two lines whose entries pass one batch: the insert carries the
      // first, request 45 the second.
      "DIM A$[1]; A$[0]=DIM(32000,\"X\"); A$[1]=DIM(32000,\"Y\"); WRITE (1,KEY=\"C1\")A$[ALL]",
      "DIM B$[1]; READ (1,KEY=\"C1\")B$[ALL]; PRINT LEN(B$[0]),LEN(B$[1]),B$[1](1,1)",
      "WRITE (1)\"NOKEY\"",
      "REMOVE (1,KEY=\"B1\")",
  };
  const auto got = in.type(lines, &raw);
  expect_typed(got, lines,
               {{kOk, {}}, {kOk, {}}, {kOk, {}}, {kOk, {}}, {kOk, {" 32000 32000Y"}}, {11, {}}, {kOk, {}}},
               raw);
  // The end of the input closes the channel (1), as RELEASE would.
  const std::vector<uint16_t> codes = {43, 422, 2, 405, 44, 44, 422, 3, 422, 102, 45, 5, 44, 44, 44, 422, 4, 1};
  EXPECT_EQ(in.codes(), codes) << raw;
  const auto inserts = in.requests(2);
  ASSERT_EQ(inserts.size(), 1u) << raw;
  // Key, creation and change dates (now), the width of the longest line,
  // then the batch.
  const Bytes& b1 = inserts[0];
  ASSERT_EQ(b1.size(), 6u + 6 + 28 + 3 + 12) << raw;
  EXPECT_EQ(Bytes(b1.begin() + 6, b1.begin() + 12), bytes_of("B1    "));
  EXPECT_EQ(Bytes(b1.begin() + 12, b1.begin() + 26), Bytes(b1.begin() + 26, b1.begin() + 40));
  EXPECT_EQ(Bytes(b1.begin() + 40, b1.begin() + 43), bytes_of("  3"));
  EXPECT_EQ(Bytes(b1.begin() + 43, b1.end()), batch({"ONE", "TWO"}));
  const auto updates = in.requests(3);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(Bytes(updates[0].begin() + 12, updates[0].begin() + 26), Bytes(14, ' '));
  const auto more = in.requests(102);
  const auto last = in.requests(45);
  ASSERT_EQ(more.size(), 1u);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(Bytes(more[0].begin() + 43, more[0].end()), batch({std::string(32000, 'X')}));
  EXPECT_EQ(Bytes(last[0].begin() + 6, last[0].end()), batch({std::string(32000, 'Y')}));
  const auto t = in.f.peer().text_table("CUSTTXT");
  ASSERT_TRUE(t.has_value());
  ASSERT_EQ(t->rows.count("A1    "), 1u);
  EXPECT_EQ(t->rows.at("A1    ").lines, std::vector<std::string>{"NEW"});
  EXPECT_EQ(t->rows.at("A1    ").created, "01022024030405");
  EXPECT_EQ(t->rows.count("B1    "), 0u);
  ASSERT_EQ(t->rows.count("C1    "), 1u);
  EXPECT_EQ(t->rows.at("C1    ").width, "999");
}

TEST(GatewayTextTables, MissingCompanionsAndHostileRepliesGiveErrors) {
  TextInstallation in;
  std::string raw;
  // A short read reply (no dates and width behind the key) cannot be a
  // text row: 103, and the link is closed.
  Bytes short_reply(10, 0);
  short_reply = joined(short_reply, bytes_of("A1    "));
  put_be16(short_reply.data(), static_cast<uint16_t>(short_reply.size()));
  in.f.peer().put_text_table("CUSTTXT", notes({{"A1", {"X"}}}));
  in.f.peer().script(gateway_peer::canned(5, short_reply));
  const std::vector<std::string> lines = {
      "OPEN (1,OPT=\"LINK|TEXT\")\"BARE\"",  // the link names no text file
      kOpenText,
      "READ (1,KEY=\"A1\")X$",
      "READ (1,KEY=\"A1\")X$",
  };
  const auto got = in.type(lines, &raw);
  expect_typed(got, lines, {{12, {}}, {kOk, {}}, {103, {}}, {103, {}}}, raw);
  const std::vector<uint16_t> codes = {43, 5};
  EXPECT_EQ(in.codes(), codes) << raw;
}

TEST(GatewayTextTables, TheDataTablesOpenNamesTheLinksTextFileAsItsCompanion) {
  TextInstallation in;
  const gateway_peer::Table cust = id_and_name();
  in.f.peer().put_table("CUST", cust);
  // The gateway does not know the table by name: the full open follows.
  in.f.peer().script(gateway_peer::status_reply(46, gateway_peer::kStatusNotFound));
  std::string raw;
  const auto got = in.type({"OPEN (1,OPT=\"LINK\")\"CUST\""}, &raw);
  ASSERT_EQ(got.size(), 1u) << raw;
  EXPECT_EQ(got[0].error, kOk) << raw;
  const auto full = in.requests(0);
  ASSERT_EQ(full.size(), 1u) << raw;
  const Bytes names = joined(joined(Bytes{4}, bytes_of("CUST")), joined(Bytes{7}, bytes_of("CUSTTXT")));
  EXPECT_EQ(Bytes(full[0].begin() + 6, full[0].begin() + 6 + static_cast<long>(names.size())), names);
}

TEST(GatewayTextTables, ARenamedTableTakesItsCompanionAlong) {
  TextInstallation in;
  const gateway_peer::Table cust = id_and_name();
  in.f.peer().put_table("CUST", cust);
  in.f.peer().put_table("BARE", cust);
  in.f.peer().put_text_table("CUSTTXT", notes({{"A1", {"X"}}}));
  std::string raw;
  const std::vector<std::string> lines = {
      "RENAME \"CUST\",\"CUST2\",OPT=\"LINK\"",
      "RENAME \"BARE\",\"BARE2\",OPT=\"LINK\"",  // no companion: one rename
  };
  const auto got = in.type(lines, &raw);
  expect_typed(got, lines, {{kOk, {}}, {kOk, {}}}, raw);
  const auto renames = in.requests(41);
  ASSERT_EQ(renames.size(), 3u) << raw;
  EXPECT_EQ(Bytes(renames[1].begin() + 6, renames[1].end()),
            joined(joined(Bytes{0, 7}, bytes_of("CUSTTXT")), joined(Bytes{0, 8}, bytes_of("CUST2TXT"))));
  EXPECT_TRUE(in.f.peer().table("CUST2").has_value());
  EXPECT_FALSE(in.f.peer().text_table("CUSTTXT").has_value());
  ASSERT_TRUE(in.f.peer().text_table("CUST2TXT").has_value());
  EXPECT_EQ(in.f.peer().text_table("CUST2TXT")->rows.size(), 1u);
}

TEST(GatewayTextTables, AnArrayShorterThanTheTextGrowsOrTheReadFails) {
  TextInstallation in;
  in.f.peer().put_text_table("CUSTTXT", notes({{"A1", {"ONE", "TWO", "THREE"}}}));
  std::string raw;
  const std::vector<std::string> lines = {
      kOpenText,
      "DIM A$[1]; READ (1,KEY=\"A1\")A$[ALL]; PRINT A$[0]+\"|\"+A$[1]+\"|\"+A$[2]",
      // Two dimensions cannot grow: the lines left over fail the read.
      "DIM B$[1,0]; READ (1,KEY=\"A1\")B$[ALL]",
      "DIM C$[3]; READ (1,KEY=\"A1\")C$[ALL]; PRINT C$[2]+\"|\"+C$[3]+\"|\"",
      "CLOSE (1)",
  };
  const auto got = in.type(lines, &raw);
  expect_typed(got, lines, {{kOk, {}}, {kOk, {"ONE|TWO|THREE"}}, {13, {}}, {kOk, {"THREE||"}}, {kOk, {}}}, raw);
}
