// A data dictionary on the remote disk: formats come in one request 66,
// links in one request 67, a DLINK channel's requests go whole to the
// server as request 69, its OPEN carries the link block with the key
// program; a level-0 server refuses DLINK.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "extdata/remote_protocol.h"
#include "support/kbasic_task.h"
#include "support/kbasic_task_dir.h"
#include "support/remote_fixture.h"
#include "support/remote_peer_dictionary.h"

namespace {

const char* kDictionaryText =
    "FORMAT CUST\n"
    "FIELD CNO LEN=4 KEY\n"
    "FIELD NAME LEN=10\n"
    "FIELD CITY LEN=8\n"
    "LINK CUSTD KIND=I DATA=CUST FORMAT=CUST\n"
    "KEYS 1 CITY+NAME(1,4);\n"
    "KEYDEF 1 E1$(15,8)+E1$(5,4)\n";

// The dictionary file made on D1 and served by the peer.
std::string with_dictionary(RemoteFixture& f, const std::string& lines) {
  const std::vector<dictbuild::Record> records = dictbuild::build_records(kDictionaryText);
  remote_peer::serve_dictionary(f.peer(), records);
  std::string script = dictbuild::basic_script(records);
  script.insert(script.find('\n'), ",1,0");  // the DIRECT line: on disk 1
  return script + lines;
}

std::vector<uint16_t> codes_between(const remote_peer::Peer& p, uint16_t from_code) {
  std::vector<uint16_t> out;
  bool on = false;
  for (uint16_t c : p.request_codes()) {
    on = on || c == from_code;
    if (on) out.push_back(c);
  }
  return out;
}

// The OPEN that carried a link block (empty when none did), and the
// block's length from its u24 in front of it.
std::vector<uint8_t> link_block_open(const remote_peer::Peer& p) {
  for (const auto& o : p.requests(remote::kReqOpen))
    if (o.size() > remote::kOffItems + 3 && (o[remote::kOffFlags] & remote::kOpenLinkBlock)) return o;
  return {};
}
size_t link_block_length(const std::vector<uint8_t>& o) {
  if (o.size() < remote::kOffItems + 3) return 0;
  const uint8_t* p = o.data() + remote::kOffItems;
  return static_cast<size_t>(p[0]) << 16 | static_cast<size_t>(p[1]) << 8 | p[2];
}

size_t code_count(const std::vector<uint16_t>& codes, uint16_t code) {
  size_t n = 0;
  for (uint16_t c : codes) n += c == code;
  return n;
}

}  // namespace

TEST(RemoteDictionaryLoads, FormatIncludeAndOpenLinkAskTheServerOnce) {
  RemoteFixture f;
  const KbasicRun r = f.run(with_dictionary(f,
                                            "FORMATINCLUDE #CUST\n"
                                            "LET #CUST.NAME=\"Widget\",#CUST.CITY=\"Paris\"\n"
                                            "PRINT \"[\"+#CUST.NAME+\"][\"+#CUST.CITY+\"]\"\n"
                                            "FORMATINCLUDE #NOPE\n"
                                            "DIRECT \"CUST\",4,50,22,1,0\n"
                                            "OPEN (1,OPT=\"LINK\")\"CUSTD\"\n"
                                            "PRINT \"LINKED\"\n"
                                            "OPEN (2,OPT=\"LINK\")\"NOLINK\"\n"));
  EXPECT_NE(r.out.find("[Widget    ][Paris   ]"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("!ERROR=161"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("LINKED"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("!ERROR=171"), std::string::npos) << r.out;
  const std::vector<std::vector<uint8_t>> formats = f.peer().requests(remote::kReqLoadFormat);
  std::string all;
  for (uint16_t c : f.peer().request_codes()) all += std::to_string(c) + " ";
  ASSERT_GE(formats.size(), 2u) << all << r.out;
  // The name as written, with its sigil, and the disk's server directory.
  const std::vector<uint8_t>& m = formats[0];
  ASSERT_GE(m.size(), remote::kDictPathAt + 4);
  EXPECT_EQ(std::string(m.begin() + remote::kDictNameAt, m.begin() + remote::kDictNameAt + 5), "#CUST");
  EXPECT_EQ(m[remote::kDictNameLengthAt + 1], 5);
  EXPECT_EQ(std::string(m.begin() + remote::kDictPathAt, m.begin() + remote::kDictPathAt + 4), "/srv");
  EXPECT_EQ(m[remote::kOffItem1Length], 4);
  ASSERT_EQ(f.peer().requests(remote::kReqLoadLink).size(), 2u);
  // The dictionary itself is only opened and closed around each load: no
  // record of it is read by key.
  const std::vector<uint16_t> codes = codes_between(f.peer(), remote::kReqLoadFormat);
  EXPECT_EQ(code_count(codes, remote::kReqReadRecord) + code_count(codes, remote::kReqRead), 0u);
}

TEST(RemoteDictionaryLoads, DlinkRequestsGoWholeToTheServer) {
  RemoteFixture f;
  const KbasicRun r = f.run(with_dictionary(f,
                                            "DIRECT \"CUST\",4,50,22,1,0\n"
                                            "SORT \"CUSTsk\",17,200,1,0\n"
                                            "10 OPEN (1,OPT=\"DLINK\")\"CUSTD\"\n"
                                            "20 WRITE RECORD (1)\"0001Widget    Paris   \"\n"
                                            "30 WRITE RECORD (1)\"0002Bolt      Lyon    \"\n"
                                            "40 READ RECORD (1,KEY=\"0002\",SRT=\"0\")X$\n"
                                            "50 PRINT \"<\"+X$(5,4)+\">\"\n"
                                            "60 REMOVE (1,KEY=\"0001\")\n"
                                            "70 READ RECORD (1,KEY=\"0001\",SRT=\"0\",ERR=80)X$\n"
                                            "80 PRINT \"ERR \",ERR\n"
                                            "90 CLOSE (1)\n"
                                            "RUN\n"));
  EXPECT_NE(r.out.find("<Bolt>"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("ERR  11"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("!ERROR"), std::string::npos) << r.out;

  // The OPEN of the data file carries the link block: separator, the
  // node's format name, then the compiled key program (starting with 1).
  const std::vector<uint8_t> o = link_block_open(f.peer());
  const size_t n = link_block_length(o);
  ASSERT_GE(o.size(), 46 + n);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(o[47] << 8 | o[48], 8);
  EXPECT_EQ(std::string(o.begin() + 49, o.begin() + 57), "CUST    ");
  ASSERT_GT(n, 3u + 8u);
  EXPECT_EQ(o[57], 1);  // compiled
  // Behind the block, the device search's one entry: device, length, path.
  ASSERT_EQ(o[remote::kOffItem1Length], 1);
  ASSERT_GE(o.size(), 48 + n);
  const size_t path_length = o[47 + n];
  ASSERT_GE(o.size(), 48 + n + path_length);
  EXPECT_EQ(std::string(o.begin() + 48 + static_cast<long>(n), o.begin() + 48 + static_cast<long>(n + path_length)), "/srv/CUST");

  // Writes, the keyed read and the remove are request 69 with the
  // channel layer's operation code; nothing goes as a plain record request.
  const std::vector<std::vector<uint8_t>> io = f.peer().requests(remote::kReqFormatIo);
  std::vector<uint32_t> ops;
  for (const auto& q : io) ops.push_back(static_cast<uint32_t>(q[19]) << 24 | q[20] << 16 | q[21] << 8 | q[22]);
  EXPECT_EQ(ops, (std::vector<uint32_t>{3, 3, 5, 6, 5}));
  const std::vector<uint16_t> codes = codes_between(f.peer(), remote::kReqFormatIo);
  EXPECT_EQ(code_count(codes, remote::kReqWriteRecord), 0u);
  EXPECT_EQ(code_count(codes, remote::kReqReadRecord), 0u);
  EXPECT_EQ(code_count(codes, remote::kReqRemove), 0u);
}

TEST(RemoteDictionaryLoads, DlinkOnALevelZeroServerIsRefused) {
  RemoteSetup setup;
  setup.peer.level = 0;
  RemoteFixture f(setup);
  const KbasicRun r = f.run(with_dictionary(f,
                                            "DIRECT \"CUST\",4,50,22,1,0\n"
                                            "SORT \"CUSTsk\",17,200,1,0\n"
                                            "10 OPEN (1,OPT=\"DLINK\",ERR=30)\"CUSTD\"\n"
                                            "20 PRINT \"OPENED\"\n"
                                            "30 PRINT \"ERR \",ERR\n"
                                            "40 OPEN (1,OPT=\"LINK\")\"CUSTD\"\n"
                                            "50 PRINT \"LINKED\"\n"
                                            "RUN\n"));
  EXPECT_NE(r.out.find("ERR  17"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(r.out.find("OPENED"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("LINKED"), std::string::npos) << r.out;
}

// Printer tables of a remote dictionary come from its server by name
// (request 68): TABLE= asks by the table name, INITTAB by the printer's.
TEST(RemoteDictionaryLoads, PrinterTablesComeFromTheServer) {
  RemoteSetup setup;
  setup.devices += "DEV LP,3,0,80,0,0,15,lp.out\n";
  RemoteFixture f(setup);
  // The table's key, then its record: 7 header bytes and the mnemonics
  // (LF a bare line feed, BB bold).
  std::string key = std::string("\xFF\xFFp", 3) + "EPSONX11";
  std::string table = key + "hhhhhhh" + std::string("\x05\x02LF\x0A\x06\x02" "BB\x1B" "E", 11);
  const std::vector<uint8_t> body(table.begin(), table.end());
  f.peer().put_dictionary_record(remote::kReqTable, "EPSONX", body);
  f.peer().put_dictionary_record(remote::kReqTable, "LP", body);
  const KbasicRun r = f.run(with_dictionary(f,
                                            "OPEN (1,OPT=\"INITTAB\")\"LP\"\n"
                                            "PRINT MNE(\"LF\",1)=$0A$\n"
                                            "CLOSE (1)\n"
                                            "OPEN (1,OPT=\"TABLE=EPSONX\")\"LP\"\n"
                                            "PRINT (1)\"X\"+'BB'\n"
                                            "CLOSE (1)\n"));
  EXPECT_EQ(r.out.find("!ERROR"), std::string::npos) << r.out;
  std::ifstream in(f.dir() + "/lp.out", std::ios::binary);
  const std::string printed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string all;
  for (uint16_t c : f.peer().request_codes()) all += std::to_string(c) + " ";
  EXPECT_EQ(printed, "X\x1b" "E\n") << all << r.out;
  EXPECT_NE(r.out.find(" 1"), std::string::npos) << r.out;
  const std::vector<std::vector<uint8_t>> asked = f.peer().requests(remote::kReqTable);
  ASSERT_EQ(asked.size(), 2u);
  auto item1 = [](const std::vector<uint8_t>& m) {
    return std::string(m.begin() + remote::kOffItems, m.begin() + remote::kOffItems + m[remote::kOffItem1Length]);
  };
  EXPECT_EQ(item1(asked[0]), "LP");
  EXPECT_EQ(item1(asked[1]), "EPSONX");
  EXPECT_EQ(asked[0][remote::kOffFlags], 0);
  EXPECT_EQ(asked[1][remote::kOffFlags], 1);
}

// Dictionary replies that do not hold together end the statement with an
// error and leave the connection as it was: the next load works.
TEST(RemoteDictionaryLoads, BadLoadRepliesGiveAnErrorAndKeepTheConnection) {
  const std::vector<dictbuild::Record> records = dictbuild::build_records(kDictionaryText);
  const std::vector<uint8_t> good = remote_peer::format_load_reply(records, "CUST");
  ASSERT_GE(good.size(), 108u);
  auto with = [&](size_t at, uint8_t value) {
    std::vector<uint8_t> r = good;
    r[at] = value;
    return r;
  };
  const std::vector<uint8_t> link = remote_peer::link_load_reply(records, "CUSTD");
  ASSERT_GE(link.size(), 93u);
  std::vector<uint8_t> long_name = link;
  long_name[21] = 250;  // the data file name runs past the reply
  struct Case {
    const char* what;
    uint16_t code;
    std::vector<uint8_t> body;
    const char* shown;
  } const cases[] = {
      {"shorter than its header", remote::kReqLoadFormat, std::vector<uint8_t>(good.begin(), good.begin() + 50),
       "!ERROR=103"},
      {"a list past the end", remote::kReqLoadFormat, with(36 + 4 * 3 + 2, 0x40), "!ERROR=103"},
      {"descriptors of 5 bytes", remote::kReqLoadFormat, with(7, 5), "!ERROR=169"},
      {"no fields", remote::kReqLoadFormat, with(6, 0), "!ERROR=169"},
      {"a link name past the end", remote::kReqLoadLink, long_name, "!ERROR=103"},
      {"a link shorter than its header", remote::kReqLoadLink, std::vector<uint8_t>(link.begin(), link.begin() + 60),
       "!ERROR=103"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoteFixture f;
    f.peer().script(remote_peer::data_reply(c.code, c.body));
    const std::string first = c.code == remote::kReqLoadFormat ? "FORMATINCLUDE #CUST\n" : "OPEN (1,OPT=\"LINK\")\"CUSTD\"\n";
    const KbasicRun r = f.run(with_dictionary(f, "DIRECT \"CUST\",4,50,22,1,0\n" + first +
                                                     "FORMATINCLUDE #CUST\n"
                                                     "LET #CUST.NAME=\"Again\"\n"
                                                     "PRINT \"[\"+#CUST.NAME+\"]\"\n"));
    EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("[Again     ]"), std::string::npos) << r.out;
    EXPECT_EQ(f.peer().connections_accepted(), 1);
    EXPECT_LT(r.status, 128) << "signal";
  }
}

// A key program's numeric constants travel as the client holds them to a
// level-1 server and big-endian to a level-2 one (the CVT( flag word 24
// here: its 32-bit word at cell bytes 4-7).
TEST(RemoteDictionaryLoads, KeyProgramConstantsAreBigEndianFromLevelTwo) {
  const char* text =
      "FORMAT CUST\n"
      "FIELD CNO LEN=4 KEY\n"
      "FIELD NAME LEN=10\n"
      "LINK CUSTC KIND=I DATA=CUST FORMAT=CUST\n"
      "KEYS 1 NAME;\n"
      "KEYDEF 1 CVT(E1$(5,4),24)\n";
  for (uint8_t level : {1, 2}) {
    SCOPED_TRACE(static_cast<int>(level));
    RemoteSetup setup;
    setup.peer.level = level;
    RemoteFixture f(setup);
    const std::vector<dictbuild::Record> records = dictbuild::build_records(text);
    remote_peer::serve_dictionary(f.peer(), records);
    std::string script = dictbuild::basic_script(records);
    script.insert(script.find('\n'), ",1,0");
    const KbasicRun r = f.run(script + "DIRECT \"CUST\",4,50,14,1,0\nSORT \"CUSTsk\",16,200,1,0\n"
                                       "OPEN (1,OPT=\"DLINK\")\"CUSTC\"\nPRINT \"OPEN\"\n");
    EXPECT_NE(r.out.find("OPEN"), std::string::npos) << r.out << r.err;
    const std::vector<uint8_t> o = link_block_open(f.peer());
    const size_t n = link_block_length(o);
    ASSERT_GE(o.size(), 46 + n);
    ASSERT_GT(n, 0u);
    // The constant: op 4, its length 8, the cell (kind 0, an integer).
    const std::vector<uint8_t> program(o.begin() + 57, o.begin() + 46 + static_cast<long>(n));
    const std::vector<uint8_t> le = {4, 8, 0, 0, 0, 0, 24, 0, 0, 0};
    const std::vector<uint8_t> be = {4, 8, 0, 0, 0, 0, 0, 0, 0, 24};
    const std::vector<uint8_t>& want = level >= 2 ? be : le;
    EXPECT_NE(std::search(program.begin(), program.end(), want.begin(), want.end()), program.end());
  }
}

// A format the server reports changed (bit 7 of reply byte 5) when it is
// included in another view is reloaded as a changed local definition is:
// the included view takes the new layout and keeps the values of its
// like-named fields; a field the new layout lacks goes, a new one is blank.
TEST(RemoteDictionaryLoads, ChangedFormatIsReloadedKeepingLikeNamedValues) {
  RemoteFixture f;
  const std::vector<dictbuild::Record> before = dictbuild::build_records(kDictionaryText);
  remote_peer::serve_dictionary(f.peer(), before);
  std::string script = dictbuild::basic_script(before);
  script.insert(script.find('\n'), ",1,0");

  kbtask::Task t(f.dir());
  std::string out;
  size_t from = 0;
  for (size_t nl; (nl = script.find('\n', from)) != std::string::npos; from = nl + 1)
    ASSERT_TRUE(t.run(script.substr(from, nl - from), &out)) << script.substr(from, nl - from);
  ASSERT_TRUE(t.run("FORMATINCLUDE #CUST", &out));
  ASSERT_TRUE(t.run("LET #CUST.CNO=\"0007\",#CUST.NAME=\"Widget\",#CUST.CITY=\"Paris\"", &out));
  EXPECT_FALSE(kbtask::has(out, "!ERROR")) << out;

  // The definition changes on the server: NAME longer, CITY gone, ZIP new.
  const std::vector<dictbuild::Record> after = dictbuild::build_records(
      "FORMAT CUST\n"
      "FIELD CNO LEN=4 KEY\n"
      "FIELD NAME LEN=12\n"
      "FIELD ZIP LEN=5\n");
  remote_peer::serve_dictionary(f.peer(), after);
  std::vector<uint8_t> changed = remote_peer::format_load_reply(after, "CUST");
  ASSERT_GT(changed.size(), 5u);
  changed[5] |= 0x80;
  f.peer().script(remote_peer::data_reply(remote::kReqLoadFormat, changed));

  ASSERT_TRUE(t.run("FORMATINCLUDE %CUST", &out));
  EXPECT_FALSE(kbtask::has(out, "!ERROR")) << out;
  ASSERT_TRUE(t.run("PRINT \"[\"+#CUST.CNO+\"][\"+#CUST.NAME+\"][\"+#CUST.ZIP+\"]\",LEN(#CUST.NAME)", &out));
  EXPECT_TRUE(kbtask::has(out, "[0007][Widget      ][     ] 12")) << out;
  ASSERT_TRUE(t.run("PRINT #CUST.CITY", &out));
  EXPECT_TRUE(kbtask::has(out, "!ERROR")) << out;
  t.type("RELEASE");
  t.finish();
}
