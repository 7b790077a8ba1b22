// Cut, lengthened and mutated data dictionary records: FORMATINCLUDE and
// OPEN LINK answer with the system's errors, never with a crash or a hang.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "tests/formats/format_session.h"

namespace {

const char* kText =
    "FORMAT ORDERS POSITIONS\n"
    "FIELD QTY LEN=1 TYPE=4 PREC=1\n"
    "FIELD AMT LEN=4 TYPE=3 PREC=3\n"
    "FIELD CODE LEN=2 OCCURS=3 DEFAULT=AB\n"
    "FIELD DUE LEN=6 DATE=2\n"
    "LINK CUSTL KIND=I DATA=CUST FORMAT=ORDERS\n"
    "KEYS 1 QTY+AMT;\n"
    "KEYDEF 1 E1$(1,4)\n";

TEST(DictionaryFuzz, DamagedRecordsGiveFormatErrors) {
  const std::vector<dictbuild::Record> good = dictbuild::build_records(kText);
  std::mt19937 rng(20261216);
  // 174, 41 and 53: a damaged key description, or keys no sort can hold.
  const std::set<int> allowed = {filetest::kOk, 161, 162, 163, 165, 166, 167, 169, 171, 173, 174, 12, 14, 41, 53};
  // Round -1 is the undamaged dictionary: every line works, the link
  // included, so the damaged rounds reach as far into the link as it goes.
  for (int round = -1; round < 60; ++round) {
    std::vector<dictbuild::Record> records = good;
    dictbuild::Record& r = records[rng() % records.size()];
    switch (round < 0 ? -1 : round % 3) {
      case -1: break;
      case 0: r.data.resize(rng() % (r.data.size() + 1)); break;                         // cut
      case 1: r.data += std::string(1 + rng() % 40, static_cast<char>(rng() % 256)); break;  // lengthened
      default:
        for (int k = 0; k < 1 + static_cast<int>(rng() % 6); ++k)
          if (!r.data.empty()) r.data[rng() % r.data.size()] = static_cast<char>(rng() % 256);
    }
    if (r.data.empty()) r.data = std::string(1, '\0');
    const std::string dir = filetest::session_dir();
    run_kbasic(dictbuild::basic_script(records), {}, {}, dir, 60);
    std::string raw;
    const auto got = filetest::type_lines(
        dir, {"FORMATINCLUDE #ORDERS", "LET #ORDERS.AMT=1.5", "X$=#ORDERS", "FORMATDEFAULT #ORDERS",
              "PRINT ATR(\"#ORDERS.CODE\",0,18)", "OPEN (1,OPT=\"LINK|CREATE\")\"CUSTL\"",
              "PRINT FID(1)", "CLOSE (1)", "PRINT \"alive\""},
        &raw);
    ASSERT_EQ(got.size(), 9u) << "round " << round << "\n" << raw;
    for (const auto& t : got) {
      if (round < 0) {
        EXPECT_EQ(t.error, filetest::kOk) << raw;
      }
      EXPECT_TRUE(allowed.count(t.error)) << "round " << round << ": " << t.error << "\n" << raw;
    }
    EXPECT_EQ(got.back().printed, std::vector<std::string>{"alive"}) << raw;
  }
}

}  // namespace
