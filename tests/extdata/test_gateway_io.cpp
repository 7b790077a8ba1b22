// Gateway tables as keyed files, as a user meets them: a link whose data
// file is "D2:CUST" opens the table CUST of the gateway test peer behind
// disk D2, and every READ, WRITE, REMOVE, key function and CLOSE is checked
// byte for byte against the peer's log. kbasic runs as a child.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/big_endian.h"
#include "support/gateway_fixture.h"
#include "tests/statements/test_file_create_support.h"
#include "tools/dict_build/dict_text.h"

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
    "KEYS 1 NAME;\n";

// CUST with key 0 ID, 1 NAME, 2 NAME descending, 3 NAME then ID.
Table cust_table(std::vector<std::vector<std::string>> rows) {
  Table t;
  t.columns = {Column{"ID", 6}, Column{"NAME", 10}};
  t.keys = {{KeyPart{1}}, {KeyPart{2}}, {KeyPart{2, true}}, {KeyPart{2}, KeyPart{1}}};
  t.rows = std::move(rows);
  return t;
}

// A gateway installation whose D0 holds the dictionary.
struct Installation {
  explicit Installation(GatewaySetup setup = {}) : f(std::move(setup)) {
    const KbasicRun r = f.run(dictbuild::basic_script(dictbuild::build_records(kDictionary)));
    EXPECT_TRUE(filetest::exists(f.dir() + "/QDDBD")) << r.out << r.err;
    mark = f.peer().log().size();
  }
  // The client's requests of `code` since the dictionary was built.
  std::vector<Bytes> requests(uint16_t code) {
    std::vector<Bytes> out;
    const auto log = f.peer().log();
    for (size_t i = mark; i < log.size(); ++i)
      if (log[i].from_client && !log[i].sync && log[i].code == code) out.push_back(log[i].wire);
    return out;
  }
  std::vector<uint16_t> codes() {
    std::vector<uint16_t> out;
    const auto log = f.peer().log();
    for (size_t i = mark; i < log.size(); ++i)
      if (log[i].from_client && !log[i].sync && log[i].code != 38 && log[i].code != 39) out.push_back(log[i].code);
    return out;
  }
  std::vector<filetest::Typed> type(const std::vector<std::string>& lines, std::string* raw) {
    return filetest::type_lines(f.dir(), lines, raw);
  }
  GatewayFixture f;
  size_t mark = 0;
};

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const char* kOpen = "OPEN (1,OPT=\"LINK\")\"CUST\"";

}  // namespace

TEST(GatewayTableWrite, WriteChecksTheKeyThenInsertsPackedColumns) {
  Installation in;
  in.f.peer().put_table("CUST", cust_table({}));
  std::string raw;
  const auto got = in.type({kOpen, "WRITE RECORD (1)\"A1    AB        \"", "WRITE RECORD (1)\"A2              \"",
                            "CLOSE (1)"},
                           &raw);
  ASSERT_EQ(got.size(), 4u) << raw;
  for (const auto& t : got) EXPECT_EQ(t.error, kOk) << raw;
  const auto checks = in.requests(422);
  ASSERT_EQ(checks.size(), 2u) << raw;
  // 422 (01 A6) on sort 0 with the key as the record holds it.
  EXPECT_EQ(Bytes(checks[0].begin() + 2, checks[0].end()),
            cat(Bytes{0x01, 0xA6, 0x00, 0x01, 0, 0, 0, 0}, bytes_of("A1    ")));
  const auto inserts = in.requests(2);
  ASSERT_EQ(inserts.size(), 2u);
  EXPECT_EQ(inserts[0], cat(Bytes{0x00, 0x0C, 0x00, 0x02, 0x00, 0x01}, Bytes{'A', '1', 0x8A, 'A', 'B', 0x8A}));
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
