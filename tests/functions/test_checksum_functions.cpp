// CRC(, HSH(, LRC(, GAP(, DCM( and UCM( as programs use them. CRC( and HSH(
// are checked against a table computed independently
// (tests/fixtures/checksums/gen_checksum_cases.py: python3-crcmod's
// CRC-16/ARC and a reference hash), the compression by round trips.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "functions/checksum_functions.h"
#include "support/expect_printed.h"
#include "support/run_kbasic.h"

namespace {

// Checks the checksum and compression functions, mostly by sending a batch of PRINT statements to
// one kbasic run and comparing its printed lines with a fixture or with literals. Results are
// matched to statements by position, so the tests that index lines first assert how many there
// are. One test calls compress_bytes and expand_bytes directly, which allows lengths and limits of
// its own choosing. The random generators have fixed seeds, so a failing input comes back on the
// next run.
std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> f;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    f.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    // The last field is pushed before this return, so a line ending in a tab yields an empty final
    // field and a line without tabs yields one field.
    if (tab == std::string::npos) return f;
    start = tab + 1;
  }
}

TEST(Checksums, MatchTheIndependentTable) {
  std::ifstream in(std::string(KB_FIXTURE_DIR) + "/checksums/checksum_cases.tsv");
  ASSERT_TRUE(in.good());
  std::string input;
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string> f = split_tabs(line);
    // The fields are function, input in hex, start value in hex (may be empty) and expected result
    // in hex.
    ASSERT_EQ(f.size(), 4u) << line;
    const std::string fn = f[0] == "crc" ? "CRC" : "HSH";
    // An empty start field leaves the second argument out altogether, so the row tests the
    // function's default start value.
    const std::string start = f[2].empty() ? "" : ",ATH(\"" + f[2] + "\")";
    // The leading = marks a result line; an error line begins with ! and so cannot match an
    // expected value.
    input += "PRINT \"=\"+HTA(" + fn + "(ATH(\"" + f[1] + "\")" + start + "))\n";
    rows.push_back(f);
  }
  const KbasicRun run = run_kbasic(input);
  ASSERT_EQ(run.status, script_status(run.out)) << run.err;
  const std::vector<std::string> lines = printed_lines(run.out);
  // Row i is compared with line i below, which holds only if each statement printed exactly one
  // line.
  ASSERT_EQ(lines.size(), rows.size()) << run.out;
  for (size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(lines[i], "=" + rows[i][3]) << rows[i][0] << "(" << rows[i][1] << ", " << rows[i][2] << ")";
}

// One typed statement and the line expected from it; an expected error is spelled out as its full
// message.
struct ChecksumCase {
  const char* statement;
  const char* printed;
};

TEST(Checksums, TypedChecksAndCompression) {
  // CRC( chains: the CRC of 123 passed as start for 456789 equals the CRC of the whole. GAP( sets
  // the top bit for odd parity: 41 has two bits set and becomes C1, 43 has three and stays. In
  // compressed text 000C41 is a run of twelve 41 bytes, while 8004 announces four literal bytes.
  // $8005414243$ promises five literals but holds three, hence error 20. The last row would expand
  // to 32767 + 32767 + 3000 = 68534 bytes, over the 65000 limit.
  static const ChecksumCase cases[] = {
      {"PRINT HTA(CRC(\"123456789\"))+\"|\"+HTA(CRC(\"456789\",CRC(\"123\")))+\"|\"+HTA(HSH(\"abc\"))+\"|\"+"
       "HTA(LRC(\"AA\"))+\"|\"+HTA(GAP(\"AC\"))+\"|\"+HTA(CRC(\"\"))",
       "BB3D|BB3D|07FB|00|C143|0000"},
      {"PRINT CRC(\"A\",\"B\")", "!ERROR=20  (Statement Structure (Syntax))"},
      {"PRINT HSH(\"A\",\"BCD\")", "!ERROR=20  (Statement Structure (Syntax))"},
      {"PRINT HTA(HSH(\"\",$1234$))+\"|\"+HTA(CRC(\"\",$ABCD$))+\"|\"+HTA(LRC(\"\"))+\"|\"+HTA(HSH(\"abc\"))+\"X\"",
       "1234|ABCD|00|07FBX"},
      {"A$=\"AC\"; B$=GAP(A$); PRINT A$+\"|\"+HTA(B$)+\"|\"+HTA(GAP(B$))", "AC|C143|C143"},
      {"PRINT HTA(DCM(\"ABCD\"))+\"|\"+HTA(DCM(\"BAA\"))+\"|\"+UCM($000C41$)", "800441424344|8003424141|AAAAAAAAAAAA"},
      {"PRINT HTA(DCM(\"AAB\"))+\"|\"+HTA(DCM(\"AAAAAAAAAAAA\"))+\"|\"+HTA(DCM(\"AA\"))+\"|[\"+DCM(\"\")+\"]\"",
       "8003414142|000C41|000241|[]"},
      {"PRINT HTA(DCM(\"XYAAAAZ\"))", "8002585900044180015A"},
      {"PRINT UCM(\"AB\")", "!ERROR=20  (Statement Structure (Syntax))"},
      {"PRINT UCM($8005414243$)", "!ERROR=20  (Statement Structure (Syntax))"},
      {"PRINT UCM($FFFF41$)", "!ERROR=20  (Statement Structure (Syntax))"},
      {"PRINT LEN(UCM($7FFF41$+$7FFF41$+$0BB841$))", "!ERROR=32  (Record Too Large for Buffer)"},
  };
  expect_printed(cases);
}

TEST(Checksums, CompressionRoundTripsLongRuns) {
  // Runs longer than one item holds, and pseudo-random bytes up to what a
  // compressed string can hold.
  const std::string program =
      "10 L=32767; GOSUB 100; L=32768; GOSUB 100; L=40000; GOSUB 100\n"
      "50 DIM R$(64990); X=7\n"
      "60 FOR I=1 TO 64990; X=MOD(X*75+74,65537); R$(I,1)=CHR(MOD(X,256)); NEXT I\n"
      "70 D$=DCM(R$); PRINT LEN(D$),UCM(D$)=R$\n"
      "80 R$=R$+\"0123456789\"; D$=DCM(R$)\n"
      "90 END\n"
      "100 DIM A$(L,\"A\"); D$=DCM(A$); PRINT L,LEN(D$),UCM(D$)=A$; RETURN\n"
      "RUN\n";
  const KbasicRun run = run_kbasic(program);
  ASSERT_EQ(run.status, script_status(run.out)) << run.err;
  const std::vector<std::string> lines = printed_lines(run.out);
  ASSERT_GE(lines.size(), 5u) << run.out;
  // One run item takes three bytes and covers at most 32767, so 32768 and 40000 both need two
  // items.
  EXPECT_EQ(lines[0], " 32767 3 1");
  EXPECT_EQ(lines[1], " 32768 6 1");
  EXPECT_EQ(lines[2], " 40000 6 1");
  // Without useful runs the data goes out as two literal items, each with a two-byte header: 64990
  // + 4 = 64994.
  EXPECT_EQ(lines[3], " 64994 1");
  // 65000 bytes without runs need more than 65000 bytes compressed.
  EXPECT_EQ(lines[4], "!ERROR=32  (Record Too Large for Buffer)");
}

TEST(Checksums, RoutinesRoundTripAnyLength) {
  std::mt19937 rng(65000);
  // 32767 and 32768 lie on either side of the item limit; 100000 works here because the limit
  // passed is 1 << 20 and not the string limit.
  for (uint32_t length : {0u, 1u, 3u, 4u, 32767u, 32768u, 65000u, 100000u}) {
    std::vector<uint8_t> data(length);
    // About a quarter of the bytes are forced to A, so that runs occur among the random literals.
    for (auto& b : data) b = static_cast<uint8_t>(rng() % 4 == 0 ? 'A' : rng());
    std::vector<uint8_t> packed, back;
    ASSERT_EQ(compress_bytes(data.data(), length, 1u << 20, &packed), 0);
    ASSERT_EQ(expand_bytes(packed.data(), static_cast<uint32_t>(packed.size()), 1u << 20, &back), 0);
    EXPECT_EQ(back, data) << length;
  }
  std::vector<uint8_t> packed;
  // Eight literals plus the two-byte header need ten bytes, one more than the limit of nine.
  EXPECT_EQ(compress_bytes(reinterpret_cast<const uint8_t*>("ABCDEFGH"), 8, 9, &packed), kCompressFull);
}

TEST(Checksums, RandomCompressedTextNeverCrashes) {
  std::mt19937 rng(117);
  std::string input;
  const int statements = 300;
  for (int i = 0; i < statements; ++i) {
    std::string hex;
    const int n = static_cast<int>(rng() % 10);
    for (int k = 0; k < n; ++k) {
      static const char digits[] = "0123456789ABCDEF";
      hex += digits[rng() % 16];
      hex += digits[rng() % 16];
    }
    input += "PRINT \"=\"+STR(LEN(UCM(ATH(\"" + hex + "\"))))\n";
  }
  const KbasicRun run = run_kbasic(input);
  ASSERT_EQ(run.status, script_status(run.out)) << run.err;
  const std::vector<std::string> lines = printed_lines(run.out);
  // A run that died partway would print fewer lines than there were statements.
  ASSERT_EQ(lines.size(), static_cast<size_t>(statements)) << run.out;
  // Random input may expand or be refused with error 20 or 32; any other line fails.
  for (const std::string& line : lines)
    EXPECT_TRUE(line.rfind("=", 0) == 0 || line.rfind("!ERROR=20 ", 0) == 0 || line.rfind("!ERROR=32 ", 0) == 0)
        << line;
}

}  // namespace
