// Gateway tables as keyed files, as a user meets them: a link whose data
// file is "D2:CUST" opens the table CUST of the gateway test peer behind
// disk D2, and every READ, WRITE, REMOVE, key function and CLOSE is checked
// byte for byte against the peer's log. kbasic runs as a child.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/big_endian.h"
#include "support/byte_text.h"
#include "support/gateway_installation.h"

namespace {

using Bytes = std::vector<uint8_t>;
using filetest::kOk;
using gateway_peer::Column;
using gateway_peer::KeyPart;
using gateway_peer::Table;

const char* kDictionary =
    "FORMAT CUST\n"
    "FIELD ID LEN=6 KEY\n"
    "FIELD NAME LEN=10\n"
    "LINK CUST KIND=M DATA=D2:CUST FORMAT=CUST\n"
    "KEYS 1 NAME;\n"
    "FORMAT ACCT\n"
    "FIELD ID LEN=6 KEY\n"
    "FIELD AMT LEN=4 TYPE=3 PREC=3\n"
    "LINK ACCT KIND=M DATA=D2:ACCT FORMAT=ACCT\n"
    "FORMAT DTAB\n"
    "FIELD ID LEN=6 KEY\n"
    "FIELD DUE LEN=4 DATE=5\n"
    "FIELD BORN LEN=6 DATE=1\n"
    "LINK DTAB KIND=M DATA=D2:DTAB FORMAT=DTAB\n";

// CUST with key 0 ID, 1 NAME, 2 NAME descending, 3 NAME then ID.
Table cust_table(std::vector<std::vector<std::string>> rows) {
  Table t;
  t.columns = {Column{"ID", 6}, Column{"NAME", 10}};
  t.keys = {{KeyPart{1}}, {KeyPart{2}}, {KeyPart{2, true}}, {KeyPart{2}, KeyPart{1}}};
  t.rows = std::move(rows);
  return t;
}

// A gateway installation whose D0 holds the dictionary.
struct Installation : GatewayInstallation {
  explicit Installation(GatewaySetup setup = {}) : GatewayInstallation(kDictionary, std::move(setup)) {}
};

const char* kOpenCust = "OPEN (1,OPT=\"LINK\")\"CUST\"";

}  // namespace

TEST(GatewayTableWrite, WriteChecksTheKeyThenInsertsPackedColumns) {
  Installation in;
  in.f.peer().put_table("CUST", cust_table({}));
  std::string raw;
  const auto got = in.type({kOpenCust, "WRITE RECORD (1)\"A1    AB        \"", "WRITE RECORD (1)\"A2              \"",
                            "CLOSE (1)"},
                           &raw);
  ASSERT_EQ(got.size(), 4u) << raw;
  for (const auto& t : got) EXPECT_EQ(t.error, kOk) << raw;
  const auto checks = in.requests(422);
  ASSERT_EQ(checks.size(), 2u) << raw;
  // 422 (01 A6) on sort 0 with the key as the record holds it.
  EXPECT_EQ(Bytes(checks[0].begin() + 2, checks[0].end()),
            joined(Bytes{0x01, 0xA6, 0x00, 0x01, 0, 0, 0, 0}, bytes_of("A1    ")));
  const auto inserts = in.requests(2);
  ASSERT_EQ(inserts.size(), 2u);
  EXPECT_EQ(inserts[0], joined(Bytes{0x00, 0x0C, 0x00, 0x02, 0x00, 0x01}, Bytes{'A', '1', 0x8A, 'A', 'B', 0x8A}));
  EXPECT_EQ(inserts[1], (Bytes{0x00, 0x0A, 0x00, 0x02, 0x00, 0x01, 'A', '2', 0x8A, 0x8A}));
  const auto closes = in.requests(1);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].size(), 10u);
  EXPECT_EQ(Bytes(closes[0].begin(), closes[0].begin() + 6), (Bytes{0x00, 0x06, 0x00, 0x01, 0x00, 0x01}));
  const auto t = in.f.peer().table("CUST");
  ASSERT_TRUE(t.has_value());
  ASSERT_EQ(t->rows.size(), 2u);
  EXPECT_EQ(t->rows[0][1], "AB        ");
}

namespace {

Table three_rows() { return cust_table({{"A1", "ANN"}, {"A2", "BOB"}, {"B1", "CAL"}}); }

// The read codes the client sent, with the sort each carried.
std::vector<std::pair<uint16_t, uint32_t>> reads_of(Installation& in) {
  std::vector<std::pair<uint16_t, uint32_t>> out;
  const auto log = in.f.peer().log();
  for (size_t i = in.mark; i < log.size(); ++i) {
    const auto& e = log[i];
    if (!e.from_client || e.sync || e.wire.size() < 10) continue;
    const uint16_t c = e.code;
    if ((c >= 5 && c <= 13) || c == 22 || (c > 50 && c < 64) || c >= 100)
      if (c != 102 && c != 103 && c != 145) out.emplace_back(c, load_be32(e.wire.data() + 6));
  }
  return out;
}

}  // namespace

TEST(GatewayTableRead, ReadsChooseTheirCodeFromWhereTheChannelStands) {
  Installation in;
  in.f.peer().put_table("CUST", three_rows());
  std::string raw;
  const std::vector<std::string> lines = {
      kOpenCust,
      "PREAD RECORD (1)X$",
      "READ RECORD (1)X$; PRINT X$",
      "PRINT KEY(1)+\"|\"",
      "READ RECORD (1)X$; PRINT X$",
      "READ RECORD (1,KEY=\"A3\")X$",
      "READ RECORD (1)X$; PRINT X$",
      "READ RECORD (1,SRT=\"X\")X$",
      "READ RECORD (1,SRT=\"2\")X$; PRINT X$",
      "READ RECORD (1,SRT=\"02\")X$; PRINT X$",
      "X$=XFD(1,3); PRINT HTA(X$(1,8))",
      "READ RECORD (1,SRT=\"0\",KEY=\"A1\")X$; PRINT X$",
      "PREAD RECORD (1)X$",
  };
  const auto got = in.type(lines, &raw);
  ASSERT_EQ(got.size(), lines.size()) << raw;
  const struct {
    int error;
    std::vector<std::string> printed;
  } want[] = {
      {kOk, {}},
      {2, {}},  // nothing read yet: no request either
      {kOk, {"A1    ANN"}},
      {kOk, {"A2    |"}},
      {kOk, {"A2    BOB"}},  // KEY( left the gateway's cursor where it was
      {11, {}},
      {kOk, {"B1    CAL"}},  // the first row after the key not found
      {17, {}},
      {kOk, {"B1    CAL"}},  // sort 2 runs by NAME descending
      {kOk, {"A2    BOB"}},
      // Access kind 5, open mode 131, four sorts, sort 2 current, "NNY".
      {kOk, {"058304024E4E5900"}},
      {kOk, {"A1    ANN"}},
      {2, {}},  // nothing before the first row
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(got[i].error, want[i].error) << lines[i] << "\n" << raw;
    if (want[i].error == kOk) {
      std::vector<std::string> printed = got[i].printed;
      for (auto& p : printed)
        while (!p.empty() && p.back() == ' ') p.pop_back();
      EXPECT_EQ(printed, want[i].printed) << lines[i];
    }
  }
  const std::vector<std::pair<uint16_t, uint32_t>> expected = {
      {8, 0}, {56, 0}, {6, 0}, {5, 0}, {9, 0}, {12, 2}, {6, 2}, {5, 0}, {7, 0},
  };
  EXPECT_EQ(reads_of(in), expected);
  // The read by KEY= carries the key blank to the sort's length.
  const auto keyed = in.requests(5);
  ASSERT_FALSE(keyed.empty());
  EXPECT_EQ(Bytes(keyed[0].begin() + 10, keyed[0].end()), bytes_of("A3    "));
}

TEST(GatewayTableWrite, DomInsertsAtOnceAndAnExistingKeyTakesTheBranch) {
  Installation in;
  in.f.peer().put_table("CUST", three_rows());
  const KbasicRun r = in.f.run(
      "10 OPEN (1,OPT=\"LINK\")\"CUST\"\n"
      "20 WRITE RECORD (1,DOM=50)\"A1    NEW\"\n"
      "30 PRINT \"WROTE\"; END\n"
      "50 PRINT \"DOM\"\n"
      "60 EXTRACT RECORD (1,KEY=\"A2\")X$; WRITE RECORD (1)\"A2    BOBBY\"\n"
      "70 REMOVE (1,KEY=\"B1\"); REMOVE (1,KEY=\"B9\",ERR=90)\n"
      "80 END\n"
      "90 PRINT \"ERR\",ERR; END\n"
      "RUN\n");
  EXPECT_NE(r.out.find("DOM"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("WROTE"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ERR 11"), std::string::npos) << r.out;
  // DOM= inserts without the existence check and the row stays as it was.
  const std::vector<uint16_t> want = {46, 2, 405, 422, 3, 422, 4, 422, 28, 1};
  EXPECT_EQ(in.codes(), want) << r.out;
  const auto t = in.f.peer().table("CUST");
  ASSERT_TRUE(t.has_value());
  ASSERT_EQ(t->rows.size(), 2u);
  EXPECT_EQ(t->rows[0][1], "ANN       ");
  EXPECT_EQ(t->rows[1][1], "BOBBY     ");
  const auto deletes = in.requests(4);
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(Bytes(deletes[0].begin() + 6, deletes[0].end()), bytes_of("B1    "));
}

TEST(GatewayTableFiles, CreateEraseInitfileAndRenameReachTheServer) {
  Installation in;
  Table missing = three_rows();
  missing.exists = false;
  in.f.peer().put_table("CUST", missing);
  std::string raw;
  const std::vector<std::string> lines = {
      "OPEN (1,OPT=\"LINK\")\"CUST\"",  // not there, and no CREATE
      "OPEN (1,OPT=\"LINK|CREATE\")\"CUST\"",
      "WRITE RECORD (1)\"Z9    NEW\"; CLOSE (1)",
      "INITFILE \"CUST\",OPT=\"LINK\"",
      "RENAME \"CUST\",\"CUST2\",OPT=\"LINK\"",
      "ERASE \"CUST\",OPT=\"LINK\"",  // renamed away: the server has no CUST
  };
  const auto got = in.type(lines, &raw);
  ASSERT_EQ(got.size(), lines.size()) << raw;
  const int want[] = {12, kOk, kOk, kOk, kOk, 12};
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(got[i].error, want[i]) << lines[i] << "\n" << raw;
  // The open by name, the full open, and the create only with CREATE; no
  // native file is made for the table.
  const std::vector<uint16_t> codes = {46, 0, 46, 0, 14, 422, 2, 1, 40, 41, 36};
  EXPECT_EQ(in.codes(), codes) << raw;
  EXPECT_FALSE(filetest::exists(in.f.dir() + "/D2:CUST"));
  const auto full = in.requests(14);
  ASSERT_EQ(full.size(), 1u);
  // Table and companion names, three switches, 2 columns of 20-byte names
  // and 13-byte descriptors, attribute and key-block lengths.
  const Bytes head(full[0].begin() + 6, full[0].begin() + 6 + 19);
  EXPECT_EQ(head, (Bytes{4, 'C', 'U', 'S', 'T', 0, 0, 0, 0, 2, 20, 13, 0, 0, 0, 4, 0, 0, 0}));
  const auto renames = in.requests(41);
  ASSERT_EQ(renames.size(), 1u);
  EXPECT_EQ(Bytes(renames[0].begin() + 6, renames[0].end()),
            (Bytes{0, 4, 'C', 'U', 'S', 'T', 0, 5, 'C', 'U', 'S', 'T', '2'}));
  EXPECT_TRUE(in.f.peer().table("CUST2").has_value());
  EXPECT_TRUE(in.f.peer().table("CUST2")->rows.empty());
}

namespace {

Bytes reply_with(const Bytes& data) {
  Bytes r(10, 0);
  put_be16(r.data(), static_cast<uint16_t>(10 + data.size()));
  return joined(r, data);
}

Bytes key_block(size_t keys, uint8_t field) {
  Bytes b;
  for (size_t k = 0; k < keys; ++k) b = joined(b, Bytes{0xFF, 0xFF, static_cast<uint8_t>(k), field, 0, 0, 0, 0, 0});
  return b;
}

}  // namespace

TEST(GatewayTableHostile, RepliesNoTableCouldSendGive103AndEndTheLink) {
  using gateway_peer::Fault;
  struct Case {
    const char* what;
    gateway_peer::Script script;
    const char* line;  // the line that meets the fault, after the OPEN
  };
  Bytes above(10, 0);
  put_be16(above.data(), 0xFFF0);
  const Case cases[] = {
      {"a reply longer than the I/O buffer", gateway_peer::canned(8, above), "READ RECORD (1)X$"},
      {"a row cut inside its columns", gateway_peer::fault(8, Fault::kCutRow), "READ RECORD (1)X$"},
      {"the connection closed", gateway_peer::fault(8, Fault::kCloseNow), "READ RECORD (1)X$"},
      {"17 keys", gateway_peer::canned(46, reply_with(key_block(17, 1))), nullptr},
      {"a part on a field past the record", gateway_peer::canned(46, reply_with(key_block(1, 3))), nullptr},
      {"a key number above 15",
       gateway_peer::canned(46, reply_with(Bytes{0xFF, 0xFF, 0, 1, 0, 0, 0, 0, 0, 0xFF, 0xFF, 16, 1, 0, 0, 0, 0, 0})),
       nullptr},
      {"a part starting past its field",
       gateway_peer::canned(46, reply_with(Bytes{0xFF, 0xFF, 0, 1, 0, 0, 7, 0, 0})), nullptr},
      {"a key block cut short", gateway_peer::canned(46, reply_with(Bytes{0xFF, 0xFF, 0, 1, 0})), nullptr},
      {"an index that is no number", gateway_peer::canned(108, reply_with(bytes_of("00000000000G"))),
       "READ RECORD (1)X$; I=IND(1)"},
  };
  for (const Case& c : cases) {
    Installation in;
    in.f.peer().put_table("CUST", three_rows());
    in.f.peer().script(c.script);
    std::vector<std::string> lines = {kOpenCust};
    if (c.line != nullptr) lines.push_back(c.line);
    // The link is gone: the next request has no connection to go on.
    lines.push_back("OPEN (2,OPT=\"LINK\")\"CUST\"");
    std::string raw;
    const auto got = in.type(lines, &raw);
    ASSERT_EQ(got.size(), lines.size()) << c.what << "\n" << raw;
    if (c.line != nullptr) {
      EXPECT_EQ(got[0].error, kOk) << c.what << "\n" << raw;
    }
    EXPECT_EQ(got[lines.size() - 2].error, 103) << c.what << "\n" << raw;
    EXPECT_EQ(got[lines.size() - 1].error, 103) << c.what << "\n" << raw;
    const auto codes = in.codes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 46), 1) << c.what << ": a request went on a closed link";
  }
}

TEST(GatewayWindowsLogin, MssqlWithoutSqlAuthenticationSendsTheConfiguredMarker) {
  for (const bool configured : {true, false}) {
    GatewaySetup s;
    s.devices = "DEV D2,1,0,4,0,0,0,G1\n";
    s.peer.login_replies = {{151, 0, ""}};
    GatewayFixture f(s);
    const std::string xdg = make_temp_dir();
    if (configured) {
      ASSERT_EQ(std::system(("mkdir -p '" + xdg + "/Kestrelmount Software'").c_str()), 0);
      filetest::write_text(xdg + "/Kestrelmount Software/KMX.INI", "[MSSQL]\nWindowsLogin=NTAUTH/WINDOWSMARKER12\n");
    }
    const std::string typed = std::string(configured ? "" : "ADAMS\nSECRET9\n") + "PRINT \"RAN\"\n";
    const KbasicRun r = run_kbasic(typed, {}, {"XDG_CONFIG_HOME=" + xdg}, f.dir(), 60);
    EXPECT_EQ(script_status(r.out), 0) << r.out << r.err;
    const auto logins = f.peer().logins();
    ASSERT_EQ(logins.size(), 2u) << r.out;
    // Without a marker the user is asked, as for any other gateway.
    EXPECT_EQ(logins[1].user, configured ? "NTAUTH" : "ADAMS");
    EXPECT_EQ(logins[1].password, configured ? "WINDOWSMARKER12" : "SECRET9");
    EXPECT_EQ(r.out.find("User [") != std::string::npos, !configured) << r.out;
  }
}

TEST(GatewayTableRows, NumericFieldsTravelAsTheirValueText) {
  Installation in;
  Table acct;
  acct.columns = {Column{"ID", 6}, Column{"AMT", 12}};
  acct.keys = {{KeyPart{1}}};
  acct.rows = {{"B1", "7.5"}, {"B2", "12X"}};
  in.f.peer().put_table("ACCT", acct);
  in.f.peer().script(gateway_peer::status_reply(5, 0x40000800, 942));
  std::string raw;
  const std::vector<std::string> lines = {
      "OPEN (1,OPT=\"LINK\")\"ACCT\"",
      "LET #ACCT.ID=\"A1\",#ACCT.AMT=123.45; WRITE (1)#ACCT",
      "LET #ACCT.AMT=0; READ (1,KEY=\"A1\")#ACCT",  // the scripted failure
      "PRINT TCB(20)",
      "LET #ACCT.AMT=0; READ (1,KEY=\"A1\")#ACCT; PRINT #ACCT.AMT",
      "READ (1,KEY=\"B1\")#ACCT; PRINT #ACCT.AMT",
      "READ (1,KEY=\"B2\")#ACCT",  // a column that is no number
  };
  const auto got = in.type(lines, &raw);
  ASSERT_EQ(got.size(), lines.size()) << raw;
  const struct {
    int error;
    std::vector<std::string> printed;
  } want[] = {{kOk, {}}, {kOk, {}}, {12, {}}, {kOk, {" 942"}}, {kOk, {" 123.45"}}, {kOk, {" 7.5"}}, {167, {}}};
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(got[i].error, want[i].error) << lines[i] << "\n" << raw;
    if (want[i].error == kOk) {
      EXPECT_EQ(got[i].printed, want[i].printed) << lines[i];
    }
  }
  const auto t = in.f.peer().table("ACCT");
  ASSERT_TRUE(t.has_value());
  ASSERT_EQ(t->rows.size(), 3u);
  EXPECT_EQ(t->rows[2][1], "123.45      ");
}

TEST(GatewayTableFiles, UniqueKeysEndEveryLaterKeyWithKeyZerosFields) {
  for (const bool unique : {false, true}) {
    GatewaySetup s;
    s.prm = unique ? "PRM WAITLOCK=9,STACK=2048,UNIQUE-KEYS,CREATWDBATTR\n" : "PRM WAITLOCK=9,STACK=2048\n";
    Installation in(s);
    Table missing = three_rows();
    missing.exists = false;
    in.f.peer().put_table("CUST", missing);
    std::string raw;
    const auto got = in.type({"OPEN (1,OPT=\"LINK|CREATE\")\"CUST\"", "CLOSE (1)"}, &raw);
    ASSERT_EQ(got.size(), 2u) << raw;
    EXPECT_EQ(got[0].error, kOk) << raw;
    const auto full = in.requests(0);
    ASSERT_EQ(full.size(), 1u) << raw;
    const Bytes& m = full[0];
    // The switch bytes after the two names, and the key block at the end:
    // key 0 the key field ID, key 1 NAME (then ID with UNIQUE-KEYS).
    EXPECT_EQ(m[6 + 5 + 1], unique ? 1 : 0);
    const Bytes key0 = {0xFF, 0xFF, 0, 1, 0, 0, 0, 0, 0};
    const Bytes key1 = unique ? Bytes{0xFF, 0xFF, 1, 2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}
                              : Bytes{0xFF, 0xFF, 1, 2, 0, 0, 0, 0, 0};
    const Bytes block = joined(key0, key1);
    ASSERT_GE(m.size(), block.size());
    EXPECT_EQ(Bytes(m.end() - static_cast<std::ptrdiff_t>(block.size()), m.end()), block);
    EXPECT_EQ(load_be32(m.data() + 6 + 5 + 1 + 3 + 3 + 4), block.size());
  }
}

TEST(GatewayTableRead, PreadAfterAMissingKeyTakesTheRowBeforeIt) {
  Installation in;
  in.f.peer().put_table("CUST", three_rows());
  std::string raw;
  const auto got = in.type({kOpenCust, "READ RECORD (1,KEY=\"A3\")X$", "PREAD RECORD (1)X$; PRINT X$"}, &raw);
  ASSERT_EQ(got.size(), 3u) << raw;
  EXPECT_EQ(got[1].error, 11) << raw;
  ASSERT_EQ(got[2].printed.size(), 1u) << raw;
  EXPECT_EQ(got[2].printed[0].substr(0, 9), "A2    BOB");
  // Code 11 carries the sort only: the gateway knows the key it missed.
  const auto before = in.requests(11);
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].size(), 10u);
  EXPECT_EQ(load_be16(before[0].data()), 10u);
}

TEST(GatewayTableRead, ARowHeldByAnotherChannelAnswersBusy) {
  Installation in;
  in.f.peer().put_table("CUST", three_rows());
  std::string raw;
  const auto got = in.type({kOpenCust, "OPEN (2,OPT=\"LINK\")\"CUST\"", "EXTRACT RECORD (1,KEY=\"A1\")X$",
                            "EXTRACT RECORD (2,KEY=\"A1\")X$", "READ RECORD (2,KEY=\"A1\")X$",
                            "READ RECORD (1)X$; EXTRACT RECORD (2,KEY=\"A1\")X$; PRINT X$"},
                           &raw);
  ASSERT_EQ(got.size(), 6u) << raw;
  EXPECT_EQ(got[2].error, kOk) << raw;
  // The gateway's busy status is error 0, to a plain read as well; the next
  // read of the holder lets go.
  EXPECT_EQ(got[3].error, 0) << raw;
  EXPECT_EQ(got[4].error, 0) << raw;
  EXPECT_EQ(got[5].error, kOk) << raw;
  ASSERT_EQ(got[5].printed.size(), 1u) << raw;
  EXPECT_EQ(got[5].printed[0].substr(0, 9), "A1    ANN");
}

TEST(GatewayTableFiles, NamesThatAreNoPlainIdentifierNeverReachTheGateway) {
  Installation in;
  in.f.peer().put_table("CUST", three_rows());
  std::string raw;
  const std::vector<std::string> lines = {
      "OPEN (1,OPT=\"DLINK|DATA-FILE=D2:CUST;DROP TABLE X\")\"CUST\"",
      "OPEN (1,OPT=\"DLINK|DATA-FILE=D2:CUST'--\")\"CUST\"",
      "OPEN (1,OPT=\"DLINK|DATA-FILE=D2:C_ST\")\"CUST\"",  // a name, but no table of the gateway
      "RENAME \"CUST\",\"X;Y\",OPT=\"LINK\"",
  };
  const auto got = in.type(lines, &raw);
  ASSERT_EQ(got.size(), lines.size()) << raw;
  const int want[] = {17, 17, 12, 17};
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(got[i].error, want[i]) << lines[i] << "\n" << raw;
  // Only the plain name was asked for (by name, then in full).
  const std::vector<uint16_t> codes = {46, 0};
  EXPECT_EQ(in.codes(), codes) << raw;
}

TEST(GatewayTableDates, DateFieldsTravelAsFourteenCharacterColumns) {
  Installation in;
  Table dtab;
  dtab.columns = {Column{"ID", 6}, Column{"DUE", 14}, Column{"BORN", 14}};
  dtab.keys = {{KeyPart{1}}, {KeyPart{3}}};
  dtab.rows = {{"B1", "03012024000000", "12251999000000"}, {"B2", "", ""}};
  in.f.peer().put_table("DTAB", dtab);
  std::string raw;
  const std::vector<std::string> lines = {
      "OPEN (1,OPT=\"LINK\")\"DTAB\"",
      "LET #DTAB.ID=\"A1\",#DTAB.DUE=DTN(\"12312005\",\"MMDDYYYY\"),#DTAB.BORN=\"070486\"; WRITE (1)#DTAB",
      "LET #DTAB.ID=\"A2\",#DTAB.DUE=0,#DTAB.BORN=\"\"; WRITE (1)#DTAB",
      "READ (1,KEY=\"B1\")#DTAB; PRINT NTD(#DTAB.DUE,\"MMDDYYYY\")+\"|\"+#DTAB.BORN",
      "READ RECORD (1,KEY=\"B2\")X$; PRINT HTA(X$(7,4))+\"|\"+X$(11)+\"|\"",
      // A key on a date field goes as its column too; one that names no
      // day is a missing key and reaches the gateway not at all.
      "READ (1,SRT=\"1\",KEY=\"122599\")#DTAB; PRINT #DTAB.ID",
      "READ (1,SRT=\"1\",KEY=\"130599\")#DTAB",
  };
  const auto got = in.type(lines, &raw);
  ASSERT_EQ(got.size(), lines.size()) << raw;
  const struct {
    int error;
    std::vector<std::string> printed;
  } want[] = {{kOk, {}},
              {kOk, {}},
              {kOk, {}},
              {kOk, {"03012024|122599"}},
              {kOk, {"80000000|      |"}},
              {kOk, {"B1"}},
              {11, {}}};
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(got[i].error, want[i].error) << lines[i] << "\n" << raw;
    if (want[i].error == kOk) {
      std::vector<std::string> printed = got[i].printed;
      for (auto& p : printed)
        while (!p.empty() && p.back() == ' ') p.pop_back();
      EXPECT_EQ(printed, want[i].printed) << lines[i];
    }
  }
  // The insert carries each date as its column, a missing date as 0x8A alone.
  const auto inserts = in.requests(2);
  ASSERT_EQ(inserts.size(), 2u) << raw;
  const Bytes a1 = bytes_of("A1\x8A" "12312005000000" "07041986000000");
  const Bytes a2 = bytes_of("A2\x8A\x8A\x8A");
  EXPECT_EQ(Bytes(inserts[0].end() - static_cast<long>(a1.size()), inserts[0].end()), a1);
  EXPECT_EQ(Bytes(inserts[1].end() - static_cast<long>(a2.size()), inserts[1].end()), a2);
  const auto keyed = in.requests(5);
  ASSERT_FALSE(keyed.empty());
  // The last keyed read sent is B1's by its date.
  EXPECT_EQ(Bytes(keyed.back().end() - 14, keyed.back().end()), bytes_of("12251999000000")) << raw;
}

TEST(GatewayTableLocks, ARowChangedInATransactionStaysTheChannelsUntilItEnds) {
  for (const std::string end : {"COMMIT", "ROLLBACK"}) {
    Installation in;
    in.f.peer().put_table("CUST", three_rows());
    std::string raw;
    const std::vector<std::string> lines = {
        "TRANSACTION BEGIN",
        kOpenCust,
        "OPEN (2,OPT=\"LINK\")\"CUST\"",
        "EXTRACT RECORD (1,KEY=\"A1\")X$",
        "WRITE RECORD (1)\"A1    ZED       \"",
        // The gateway let the row go with the update; the task does not.
        "EXTRACT RECORD (2,KEY=\"A1\")X$",
        "WRITE RECORD (2)\"A1    EVE       \"",
        "READ RECORD (1)X$",
        "EXTRACT RECORD (2,KEY=\"A1\")X$",
        end,
        "EXTRACT RECORD (2,KEY=\"A1\")X$; PRINT X$",
        // Channel 2 holds the row now: even a plain read of channel 1 is busy.
        "READ RECORD (1,KEY=\"A1\")X$",
    };
    const auto got = in.type(lines, &raw);
    ASSERT_EQ(got.size(), lines.size()) << raw;
    const int want[] = {kOk, kOk, kOk, kOk, kOk, 0, 0, kOk, 0, kOk, kOk, 0};
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(got[i].error, want[i]) << end << ": " << lines[i] << "\n" << raw;
    ASSERT_EQ(got[10].printed.size(), 1u) << raw;
    // The gateway took the update at once: ROLLBACK has nothing of it to undo.
    EXPECT_EQ(got[10].printed[0], "A1    ZED       ") << raw;
    // Channel 2's refused write reached the gateway not even as its check,
    // and each refused EXTRACT gave the gateway's hold of the row back.
    EXPECT_EQ(in.requests(3).size(), 1u) << raw;
    EXPECT_EQ(in.requests(28).size(), 2u) << raw;
  }
}

// An existence check answered with a status the WRITE cannot read as "there"
// or "not there" fails the WRITE with that status: nothing is sent after it
// and the row keeps its value. A status without bit 30 is such an answer.
TEST(GatewayTableWrite, AnExistenceCheckThatFailsFailsTheWrite) {
  for (const uint32_t status : {0x00000001u, 0x80000000u, 0x40000800u}) {
    Installation in;
    in.f.peer().put_table("CUST", three_rows());
    in.f.peer().script(gateway_peer::status_reply(422, status));
    const KbasicRun r = in.f.run(
        "10 OPEN (1,OPT=\"LINK\")\"CUST\"\n"
        "20 WRITE RECORD (1,ERR=50)\"A1    NEW\"\n"
        "30 PRINT \"WROTE\"; END\n"
        "50 PRINT \"FAILED\"\n"
        "60 READ RECORD (1,KEY=\"A1\")X$; PRINT X$; END\n"
        "RUN\n");
    EXPECT_NE(r.out.find("FAILED"), std::string::npos) << std::hex << status << "\n" << r.out;
    EXPECT_EQ(r.out.find("WROTE"), std::string::npos) << std::hex << status << "\n" << r.out;
    EXPECT_NE(r.out.find("A1    ANN"), std::string::npos) << r.out;
    EXPECT_TRUE(in.requests(2).empty());
    EXPECT_TRUE(in.requests(3).empty());
    const auto t = in.f.peer().table("CUST");
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->rows[0][1], "ANN       ");
  }
}
