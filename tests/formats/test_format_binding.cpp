// FIXUP binds a program's format and data-name references and reports what
// cannot be bound; a format whose dictionary definition changed after it
// was included is reloaded keeping the values of like-named fields.
#include <gtest/gtest.h>

#include <ctime>

#include "tests/formats/format_session.h"

namespace {

using filetest::kOk;
using fmttest::Line;

TEST(FormatBinding, FixupReportsEveryReferenceItCannotBind) {
  const std::string dir = fmttest::dictionary_dir(fmttest::kOrdersText);
  const KbasicRun run = run_kbasic(
      "10 FORMATINCLUDE #ORDERS\n20 LET X=#ORDERS.NOPE\n30 LET Y=#NOTDEF.AMT\n40 LET X=#ORDERS.QTY(2)\n"
      "50 LET X=#LINES.CODE\nSAVE \"P\",2000\nFIXUP \"P\"\nPRINT HTA(ERRBUF)\n",
      {}, {}, dir);
  const std::vector<std::string> lines = printed_lines(run.out);
  const std::vector<std::string> report = {
      "Invalid format/data name references:",
      "    Statement number 00020",
      "        Error condition 163 detected for ORDERS.NOPE",
      "    Statement number 00040",
      "        Error condition 164 detected for ORDERS.QTY",
      "Total number of errors detected:   2",
      "!ERROR=160  (Program Contains Invalid Format/Data Name References)",
  };
  // SAVE reports them too, once the file is written; FIXUP finds them again.
  std::vector<std::string> want = report;
  want.insert(want.end(), report.begin(), report.end());
  want.push_back("001400A30B4F52444552532E4E4F5045002800A40A4F52444552532E5154590000");
  EXPECT_EQ(lines, want) << run.out;
  // The report's own line feeds: one blank line before each group.
  EXPECT_NE(run.out.find("\n\nInvalid format/data name references:\n\n    Statement number 00020\n"), std::string::npos)
      << run.out;
}

TEST(FormatBinding, FixupOfABoundProgramLeavesAnEmptyList) {
  const std::string dir = fmttest::dictionary_dir(fmttest::kOrdersText);
  const Line lines[] = {
      {"10 FORMATINCLUDE #ORDERS", kOk, {}},
      {"20 LET X=#ORDERS.AMT", kOk, {}},
      {"30 FORMATINCLUDE #MISSING", kOk, {}},
      {"SAVE \"P\",2000", 160, {"Invalid format/data name references:", "    Statement number 00030",
                                "        Error condition 161 detected for MISSING", "Total number of errors detected:   1"}},
      {"FIXUP \"P\"", 160, {"Invalid format/data name references:", "    Statement number 00030",
                           "        Error condition 161 detected for MISSING", "Total number of errors detected:   1"}},
      {"DELETE 30", kOk, {}},
      {"SAVE \"Q\",2000", kOk, {}},
      {"FIXUP \"Q\"", kOk, {}},
      {"PRINT LEN(ERRBUF)", kOk, {" 2"}},
  };
  fmttest::expect_lines(dir, lines);
}

TEST(FormatBinding, NoDictionaryStopsTheBindingWith168) {
  const std::string dir = filetest::session_dir();
  const KbasicRun run = run_kbasic("10 FORMATINCLUDE #ORDERS\n20 FORMATINCLUDE #CUST\nSAVE \"P\",2000\nFIXUP \"P\"\n", {},
                                   {}, dir);
  EXPECT_NE(run.out.find("Error condition 168 detected for ORDERS"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("detected for CUST"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Total number of errors detected:   1"), std::string::npos) << run.out;
}

// The typed lines that replace the dictionary by one whose ORDERS, with
// the fields given, changed at `when` ("MM/DD/YY HH:MI:SS"), by default a
// minute from now.
std::vector<std::string> changed_orders_lines(const std::string& fields, std::string when = "") {
  if (when.empty()) {
    const std::time_t soon = std::time(nullptr) + 60;
    std::tm tm{};
    localtime_r(&soon, &tm);
    char changed[32];
    std::strftime(changed, sizeof changed, "%m/%d/%y %H:%M:%S", &tm);
    when = changed;
  }
  const std::string changed = when;
  std::vector<std::string> typed = {"ERASE \"QDDBD\""};
  const std::string script =
      dictbuild::basic_script(dictbuild::build_records(std::string("FORMAT ORDERS CHANGED=") + changed + "\n" + fields));
  for (size_t at = 0; at < script.size();) {
    const size_t end = script.find('\n', at);
    typed.push_back(script.substr(at, end - at));
    at = end + 1;
  }
  return typed;
}

// The definition of ORDERS changed a minute from now, with a field more in
// front: a later FORMATINCLUDE reloads it and keeps AMT's value.
TEST(FormatBinding, AChangedFormatIsRefreshedKeepingLikeNamedValues) {
  const std::string dir = fmttest::dictionary_dir(fmttest::kOrdersText);
  std::vector<std::string> typed = {"FORMATINCLUDE #ORDERS", "LET #ORDERS.AMT=5.25", "LET #ORDERS.QTY=7"};
  for (const std::string& l :
       changed_orders_lines("FIELD NEWF LEN=2\nFIELD AMT LEN=4 TYPE=3 PREC=3\nFIELD QTY LEN=2 TYPE=4 PREC=1\n"))
    typed.push_back(l);
  typed.push_back("FORMATINCLUDE #ORDERS,OPT=\"NONE\"");
  typed.push_back("PRINT #ORDERS.AMT,#ORDERS.QTY,ATR(\"#ORDERS\",0,0)");
  std::string raw;
  const auto got = filetest::type_lines(dir, typed, &raw);
  ASSERT_EQ(got.size(), typed.size()) << raw;
  for (const auto& t : got) EXPECT_EQ(t.error, kOk) << raw;
  EXPECT_EQ(got.back().printed, std::vector<std::string>{" 5.25 73"}) << raw;
}

// A change date's two-digit year is read as DTN( reads "YY": 30 is 2030,
// later than the load, so the format is refreshed; 80 is 1980 and is not.
TEST(FormatBinding, TheChangeDateTakesTheTwoDigitYearWindowOfDtn) {
  const struct {
    const char* changed;
    const char* printed;
  } cases[] = {{"12/31/30 00:00:00", " 5.25|3"}, {"12/31/80 00:00:00", " 5.25|6"}};
  for (const auto& c : cases) {
    const std::string dir = fmttest::dictionary_dir(fmttest::kOrdersText);
    std::vector<std::string> typed = {"FORMATINCLUDE #ORDERS", "LET #ORDERS.AMT=5.25"};
    for (const std::string& l : changed_orders_lines(
             "FIELD NEWF LEN=2\nFIELD AMT LEN=4 TYPE=3 PREC=3\nFIELD QTY LEN=2 TYPE=4 PREC=1\n", c.changed))
      typed.push_back(l);
    typed.push_back("FORMATINCLUDE #ORDERS,OPT=\"NONE\"");
    typed.push_back("PRINT #ORDERS.AMT,\"|\"+ATR(\"#ORDERS\",0,0)");
    std::string raw;
    const auto got = filetest::type_lines(dir, typed, &raw);
    ASSERT_EQ(got.size(), typed.size()) << raw;
    EXPECT_EQ(got.back().printed, std::vector<std::string>{c.printed}) << c.changed << "\n" << raw;
  }
}

// A program line that read AMT keeps finding it after the refresh, though
// another field now stands where AMT stood, with AMT's length and type.
TEST(FormatBinding, ALineFindsItsDataNameAgainInARefreshedFormat) {
  const std::string dir = fmttest::dictionary_dir(fmttest::kOrdersText);
  std::vector<std::string> typed = {"FORMATINCLUDE #ORDERS", "LET #ORDERS.AMT=5.25", "10 PRINT #ORDERS.AMT", "RUN"};
  for (const std::string& l : changed_orders_lines("FIELD QTY LEN=1 TYPE=4 PREC=1\nFIELD OTHER LEN=4 TYPE=3 PREC=3\n"
                                                   "FIELD AMT LEN=4 TYPE=3 PREC=3\n"))
    typed.push_back(l);
  typed.push_back("FORMATINCLUDE #ORDERS,OPT=\"NONE\"");
  typed.push_back("LET #ORDERS.OTHER=1");
  typed.push_back("RUN");
  std::string raw;
  const auto got = filetest::type_lines(dir, typed, &raw);
  ASSERT_EQ(got.size(), typed.size()) << raw;
  for (const auto& t : got) EXPECT_EQ(t.error, kOk) << raw;
  EXPECT_EQ(got[3].printed, std::vector<std::string>{" 5.25"}) << raw;
  EXPECT_EQ(got.back().printed, std::vector<std::string>{" 5.25"}) << raw;
}

}  // namespace
