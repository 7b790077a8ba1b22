// PRM options: each option's text and the settings it leaves, the messages
// of the options that refuse a value, and SET PRM.
#include <gtest/gtest.h>

#include <functional>

#include "channels/os_file_host.h"
#include "engine/decimal.h"
#include "engine/enter_lines.h"
#include "engine/errors.h"
#include "engine/variable_heap.h"
#include "engine/lexer.h"
#include "engine/value_stack.h"
#include "startup/prm_options.h"
#include "startup/tz_rule.h"
#include "tests/startup/test_ipl_support.h"

namespace {

const std::string kPrefixDisk = "DEV T0,7,0,0,0,0,0,CON\nDEV D0,1,0,,0,1,0,/tmp\n";

// n must be at least the length of s, because the unsigned difference would wrap. "MYED" with 64
// gets 60 blanks.
std::string padded(const std::string& s, size_t n) { return s + std::string(n - s.size(), ' '); }
// Bytes 0 and 1 hold the decimal and the grouping character; the currency text follows from byte 2
// up to its terminating zero.
std::string cmask_currency() { return reinterpret_cast<const char*>(g_cmask_default + 2); }

}  // namespace

// Hyphen and underscore spellings of a word must reach the same bit, and UPPERCASE the same one as
// UPPER. Bits 23 and 28 to 31 have no row.
TEST_F(IplTest, EverySwitchWordSetsItsBit) {
  struct Case {
    const char* word;
    int bit;
  } cases[] = {{"UPPER", 0},          {"DISABLE", 1},           {"ALLOC", 2},
               {"ERRMASK", 3},        {"FULL-COMPARE", 4},      {"FULL_COMPARE", 4},
               {"IF47", 5},           {"LONG-PROMPT", 6},       {"LONG_PROMPT", 6},
               {"NOROUND", 7},        {"READONLY", 8},          {"OFF-ERR127", 9},
               {"OFF_ERR127", 9},     {"SERIAL-EOF", 10},       {"SERIAL_EOF", 10},
               {"LISTPAREN", 11},     {"DONTCHECKTEXT", 12},    {"SLEEPLOCK", 13},
               {"SHORT-ERROR", 14},   {"SHORT_ERROR", 14},      {"VAR-NOTSET-ERR", 15},
               {"VAR_NOTSET_ERR", 15}, {"NOTRANS", 16},         {"IEEESWAP", 17},
               {"CREATWDBATTR", 18},  {"LOCKBYCHANNEL", 19},    {"ORA-NVLNULLS", 20},
               {"ORA_NVLNULLS", 20},  {"ORA-DONTWRITENULLS", 21}, {"ORA_DONTWRITENULLS", 21},
               {"SMPLOCK", 22},       {"EDITPUBLICS", 24},      {"CVTSTRIP", 25},
               {"UNIQUE-KEYS", 26},   {"UNIQUE_KEYS", 26},      {"SQL-NUMERIC-NULLS", 27},
               {"SQL_NUMERIC_NULLS", 27}, {"UPPERCASE", 0}};
  for (const Case& c : cases) {
    bool ok = false;
    // The cases share one fixture object, so each reading has to drop the switches of the one
    // before, or more than one bit would be found set.
    read(ipl_with(std::string("PRM ") + c.word + "\n"), &ok);
    ASSERT_TRUE(ok) << c.word;
    uint8_t packed[4];
    pack_prm_switches(packed);
    uint8_t expected[4] = {};
    // Switch 0 is the top bit of byte 0. IF47, bit 5, gives 0x04 in byte 0; VAR-NOTSET-ERR, bit
    // 15, gives 0x01 in byte 1.
    expected[c.bit / 8] = static_cast<uint8_t>(0x80 >> (c.bit % 8));
    EXPECT_EQ(std::memcmp(packed, expected, 4), 0) << c.word;
  }
  bool ok = false;
  read(ipl_with("PRM UPPER,NOROUND,FULL-COMPARE,READONLY,VAR-NOTSET-ERR,PIPE-FSTAT-OK,CVTSTRIP\n"), &ok);
  ASSERT_TRUE(ok);
  // The layers that read a switch by its own name see it.
  EXPECT_EQ(g_prm_upper, 1);
  EXPECT_EQ(g_prm_noround, 1);
  EXPECT_EQ(g_prm_full_compare, 1);
  EXPECT_EQ(g_prm_readonly, 1);
  EXPECT_EQ(g_var_notset_err, 1);
  EXPECT_EQ(g_prm_cvtstrip, 1);
  // PIPE-FSTAT-OK is accepted in the list without an error, yet its switch stays 0.
  EXPECT_EQ(g_prm_switches[kPrmPipeFstatOk], 0);
}

TEST_F(IplTest, ValuedOptionsAreStoredAsGiven) {
  struct Case {
    std::string prm;
    std::function<void()> check;
  } cases[] = {
      {"PRM UPPER,NOROUND,WAITLOCK=30",
       [] {
         EXPECT_EQ(g_prm_switches[0], 1);
         EXPECT_EQ(g_prm_switches[7], 1);
         EXPECT_EQ(g_prm_waitlock, 30);
       }},
      {"PRM BASE-YEAR=2000", [] { EXPECT_EQ(g_prm_base_year, 2000u); }},
      {"PRM BASE_YEAR=0", [] { EXPECT_EQ(g_prm_base_year, 0u); }},
      {"PRM CMASK=\",\"",
       [] {
         // Only the decimal character was given: ',' makes '.' the grouping character, and the
         // currency keeps its default.
         EXPECT_EQ(g_cmask_default[0], ',');
         EXPECT_EQ(g_cmask_default[1], '.');
         EXPECT_EQ(cmask_currency(), "$");
       }},
      {"PRM CMASK \".EUR\",UPPER",
       [] {
         EXPECT_EQ(g_cmask_default[0], '.');
         EXPECT_EQ(cmask_currency(), "EUR");
         EXPECT_EQ(g_prm_switches[0], 1);
       }},
      {"PRM CMASK=\".US$\"", [] { EXPECT_EQ(cmask_currency(), "US$"); }},
      {"PRM COBOL 3,4", [] {
         // The second number is stored negated, so 4 becomes -4.
         EXPECT_EQ(g_prm_cobol, 1);
         EXPECT_EQ(g_prm_cobol_sector, -4);
       }},
      {"PRM DEBUG=TRACEME", [] { EXPECT_STREQ(g_prm_debug, "TRACEME"); }},
      {"PRM EDIT=MYED,EDITF=MYEDF",
       [] {
         EXPECT_EQ(std::string(g_prm_edit_program), padded("MYED", 64));
         EXPECT_EQ(std::string(g_prm_editf_program), padded("MYEDF", 64));
       }},
      {"PRM UPPER",
       [] {
         // This case gives none of the valued options, so it shows their defaults. Coming after
         // EDIT=MYED, it also shows that a new reading puts the defaults back.
         EXPECT_EQ(std::string(g_prm_edit_program), padded("*EDIT*", 64));
         EXPECT_EQ(std::string(g_prm_editf_program), padded("8EDITF", 64));
         EXPECT_STREQ(g_prm_system_shell, "command.com");
         // The option's single hex digit becomes the high half of the byte: C stands for 0xC0, and
         // A in a later case for 0xA0.
         EXPECT_EQ(g_prm_pgcharbase, 0xC0);
         EXPECT_EQ(g_prm_publics, 100u);
         EXPECT_EQ(g_prm_quit_char, 2);
         EXPECT_EQ(g_prm_sep, 0x8A);
         EXPECT_EQ(g_prm_socketpollrate, 1000u);
         // A given size may be stored larger: 3001 becomes 3004 and a WINDOWCOUNT of 10 becomes
         // 12, the next multiples of four. The default WINDOWCOUNT of 50 stays as it is.
         EXPECT_EQ(g_prm_stack, 8192u);
         EXPECT_EQ(g_prm_windowcount, 50u);
         EXPECT_EQ(g_prm_base_year, 1900u);
       }},
      {"PRM SHORTVAR", [] { EXPECT_EQ(g_prm_shortvar, 1); }},
      {"PRM SHORTVAR,LONGVAR", [] { EXPECT_EQ(g_prm_shortvar, 0); }},
      {"PRM LOADTRIGGER=A,B",
       [] { EXPECT_EQ(g_prm_loadtriggers, (std::vector<std::string>{"B", "A"})); }},
      {"PRM NOBANNER,NOSTRERR,NOWINCLOSE",
       [] {
         EXPECT_EQ(g_prm_nobanner, 1);
         EXPECT_EQ(g_prm_nostrerr, 1);
         EXPECT_EQ(g_prm_nowinclose, 1);
       }},
      {"PRM OPENLIB=LIB1,5,OPENLIB=LIB2,7",
       [] {
         // The count is asserted first because the checks below index entries that exist only if
         // both pairs were stored.
         ASSERT_EQ(g_prm_openlib_count, 2u);
         EXPECT_EQ(g_prm_openlib_names[0], "LIB1");
         EXPECT_EQ(g_prm_openlib_channels[1], 7);
       }},
      {"PRM ORACLE-LOGIN=scott/tiger@db,UPPER",
       [] {
         // Byte 0 is the length of the text after it. The login takes the whole rest of the line,
         // 20 characters with ",UPPER" included, although UPPER is also read as a switch.
         EXPECT_EQ(g_prm_oracle_login[0], 20);
         EXPECT_STREQ(reinterpret_cast<char*>(g_prm_oracle_login + 1), "scott/tiger@db,UPPER");
         EXPECT_EQ(g_prm_switches[0], 1);  // reading goes on after the first ','
       }},
      {"PRM PGCHARBASE=A", [] { EXPECT_EQ(g_prm_pgcharbase, 0xA0); }},
      {"PRM PGCHARBASE=1", [] { EXPECT_EQ(g_prm_pgcharbase, 0x10); }},
      {"PRM PUBLICS=200", [] { EXPECT_EQ(g_prm_publics, 200u); }},
      {"PRM QUIT=3", [] { EXPECT_EQ(g_prm_quit_char, 3); }},
      {"PRM SEP=8B", [] { EXPECT_EQ(g_prm_sep, 0x8B); }},
      {"PRM SEP=0A,UPPER", [] {
         EXPECT_EQ(g_prm_sep, 0x0A);
         EXPECT_EQ(g_prm_switches[0], 1);
       }},
      {"PRM SMEHELP=HELP,ME", [] {
         // Another text with a leading length byte: "HELP,ME" is 7 characters, so the comma
         // belongs to the value and does not end it.
         EXPECT_EQ(g_prm_smehelp[0], 7);
         EXPECT_EQ(std::memcmp(g_prm_smehelp + 1, "HELP,ME", 7), 0);
       }},
      {"PRM SOCKETPOLLRATE=50", [] { EXPECT_EQ(g_prm_socketpollrate, 50u); }},
      {"PRM STACK=3001", [] { EXPECT_EQ(g_prm_stack, 3004u); }},
      {"PRM SYSTEM=/bin/sh", [] { EXPECT_STREQ(g_prm_system_shell, "/bin/sh"); }},
      {"PRM TPLOGPATH=logs", [] { EXPECT_EQ(g_prm_tplog_path, "logs/"); }},
      {"PRM TPLOGPATH=/var/log/", [] { EXPECT_EQ(g_prm_tplog_path, "/var/log/"); }},
      {"PRM TPLOGNAME=TP,UPPER", [] {
         EXPECT_EQ(g_prm_tplog_name, "TP,UPPER");
         EXPECT_EQ(g_prm_switches[0], 0);  // the name takes the rest of the line
       }},
      {"PRM WINDOWCOUNT=10", [] { EXPECT_EQ(g_prm_windowcount, 12u); }},
      {"PRM JOURNALING,1,C:\\J,10,0,3,UPPER",
       [] {
         EXPECT_EQ(g_journaling, 1);
         EXPECT_EQ(g_prm_switches[0], 0);  // the field after the arguments is skipped
         EXPECT_EQ(g_prm_journal_args.first_number, 1);
         // The size is given in units of 1048576 bytes, so 10 is stored as 10485760.
         EXPECT_EQ(g_prm_journal_args.size_bytes, 10u * 1048576u);
         EXPECT_EQ(std::string(g_prm_journal_args.directory), padded("C:\\J", 128));
         EXPECT_EQ(g_prm_journal_args.fourth_number, 3);
       }},
  };
  for (const Case& c : cases) {
    bool ok = false;
    read(ipl_with(c.prm + "\n", kPrefixDisk), &ok);
    // A failed reading stops the test here, since the check would otherwise judge settings that
    // were only partly made.
    ASSERT_TRUE(ok) << c.prm << ": " << ipl_reports();
    // The checks are lambdas that do not know their case; the trace adds the option text to any
    // failure inside them.
    SCOPED_TRACE(c.prm);
    c.check();
  }
}

TEST_F(IplTest, RefusedOptionValuesReportTheirMessage) {
  std::string thirty_two;
  // Each of the 32 lines has its own channel, so the 33rd is refused for the count and not for a
  // repeated channel. The repeated name L is no obstacle.
  for (int i = 1; i <= 32; ++i) thirty_two += "PRM OPENLIB=L," + std::to_string(i) + "\n";
  struct Case {
    // Numeric cases sit just outside their limits: STACK 2047 and 64001 around 2048 to 64000,
    // PUBLICS 4 and 201 around 5 to 200, WAITLOCK 61 above 60. SEP=8a shows that lower case hex
    // digits are refused.
    std::string prm, message;
  } cases[] = {
      {"PRM BASE-YEAR=1950", "Invalid BASE-YEAR= parameter.\r\nThe base year must be a multiple of 100"},
      {"PRM CMASK=\",", "Invalid CMASK value"},
      {"PRM CMASK=,", "Invalid CMASK value"},
      {"PRM CMASK=\"-$\"", "Invalid CMASK value"},
      {"PRM CMASK=\".123456789\"", "Invalid CMASK value"},
      {"PRM COBOL 1,5", "Invaild default sector parameter for RMS files"},
      {"PRM LOADTRIGGER=AAA,BBBBBBBBB", "Invalid 3GL Trigger name"},
      {"PRM LOADTRIGGER=AAA,", "Invalid 3GL Trigger name"},
      {"PRM MONITOR,", "MONITOR feature is not available"},
      {"PRM WATCH=1", "FILE WATCH invalid argument or feature is not available"},
      {"PRM OPENLIB=LIB1,5,OPENLIB=LIB2,5", "Channel number specified on PRM OPENLIB is invalid"},
      {"PRM OPENLIB=LIB1,0", "Channel number specified on PRM OPENLIB is invalid"},
      {"PRM OPENLIB=LIB1,32765", "Channel number specified on PRM OPENLIB is invalid"},
      {"PRM OPENLIB=LIB1",
       "A channel number must follow OPENLIB parameter as follows:\r\nPRM OPENLIB=libname,channel"},
      {thirty_two + "PRM OPENLIB=L,33", "Too many PRM OPENLIB's specified"},
      {"PRM PGCHARBASE=G", "PGCHARBASE values are 1, 8, 9, A, B, C, D, E and F. Default value is C"},
      {"PRM PUBLICS=4", "PUBLICS value must be between 5 and 200. Default value is 100"},
      {"PRM PUBLICS=201", "PUBLICS value must be between 5 and 200. Default value is 100"},
      {"PRM QUIT=256", "Invalid QUIT definition"},
      {"PRM SEP=8a",
       "Invalid SEP= parameter.\r\nThe value must be 2 characters long and a valid hexadecimal value\r\n( i.e. each "
       "character must be between '0' thru '9' or 'A' thru 'F' )"},
      {"PRM SEP=8AB",
       "Invalid SEP= parameter.\r\nThe value must be 2 characters long and a valid hexadecimal value\r\n( i.e. each "
       "character must be between '0' thru '9' or 'A' thru 'F' )"},
      {"PRM STACK=2047", "CALL stack greater than max size (64000 bytes) or less than min (2048)"},
      {"PRM STACK=64001", "CALL stack greater than max size (64000 bytes) or less than min (2048)"},
      {"PRM WAITLOCK=61",
       "WAITLOCK value must be between 0 and 60. Default time to wait\r\nfor a record in a file to become available "
       "is 15 seconds"},
      {"PRM WINDOWCOUNT=201", "WINDOWCOUNT value must be between 5 and 200. Default WINDOWCOUNT value is 50"},
  };
  for (const Case& c : cases) {
    // Starts as true, unlike in the tests of accepted options, so a reading that left it untouched
    // could not pass as a refusal.
    bool ok = true;
    const std::string report = read(ipl_with(c.prm + "\n"), &ok);
    EXPECT_FALSE(ok) << c.prm;
    // The report quotes only the line at fault. With no line break in prm, rfind gives npos, and
    // adding 1 wraps to 0, which keeps the whole text; the 33-line case is cut to "PRM
    // OPENLIB=L,33".
    const std::string last = c.prm.substr(c.prm.rfind('\n') + 1);
    // The whole report is compared, so a second message after the first would fail too.
    EXPECT_EQ(report, ipl_report(c.message, last)) << c.prm;
  }
}

TEST_F(IplTest, SomeMessagesLetTheReadingGoOn) {
  struct Case {
    std::string prm, message;
  } cases[] = {
      {"PRM BTRIEVE,COBOL 1,2", "BTRIEVE and COBOL can not both be active"},
      {"PRM COBOL 1,2,SKIPPED,BTRIEVE", "BTRIEVE and COBOL can not both be active"},
      {"PRM ORACLE-LOGIN=scott", "Invalid format for ORACLE-LOGIN"},
  };
  for (const Case& c : cases) {
    // The configuration is read here without the fixture's read(), so the collected text and the
    // count are reset by hand for each case.
    ipl_reports().clear();
    ipl_report_count() = 0;
    EXPECT_TRUE(read_ipl_configuration_text(ipl_with(c.prm + "\n"))) << c.prm;
    // Exactly one message: the conflict is reported once whichever option comes first, and the
    // SKIPPED field adds none of its own.
    EXPECT_EQ(ipl_report_count(), 1) << c.prm;
    // Both sides are cut before "Error =>", because the expected report is built with an empty
    // line and what follows would differ.
    EXPECT_EQ(ipl_reports().substr(0, ipl_reports().find("Error =>")),
              ipl_report(c.message, "").substr(0, ipl_report(c.message, "").find("Error =>")))
        << c.prm;
  }
  // Relies on ORACLE-LOGIN=scott being the last case run; 5 is the length byte of "scott".
  EXPECT_EQ(g_prm_oracle_login[0], 5);  // kept for all that
}

TEST_F(IplTest, DaylightRuleBefore2007) {
  // The zone is set first, so that the option has a daylight rule to change: EST5EDT lies five
  // hours west of UTC.
  ASSERT_EQ(parse_tz_rule("EST5EDT"), 0);
  bool ok = false;
  read(ipl_with("PRM DSTPRE2007\n"), &ok);
  ASSERT_TRUE(ok);
  // Seconds west of UTC: 18000 is five hours, and daylight time takes one hour off, leaving 14400.
  EXPECT_EQ(g_daylight_rule.daylight_offset, 18000 - 3600);
  EXPECT_EQ(g_daylight_rule.start.kind, 'M');
  EXPECT_EQ(g_daylight_rule.start.month, 4);
  EXPECT_EQ(g_daylight_rule.start.number, 1);
  EXPECT_EQ(g_daylight_rule.end.month, 10);
  // In the month form of a TZ rule, week 5 means the last one in the month, so daylight time ends
  // in the last week of October.
  EXPECT_EQ(g_daylight_rule.end.number, 5);
  EXPECT_EQ(g_daylight_rule.start_time, 7200);
  // The standard offset is kept in minutes and does not move with daylight time: 300 is five
  // hours.
  EXPECT_EQ(g_zone_minutes, 300);
  EXPECT_EQ(g_daylight_active, 1);
}

TEST_F(IplTest, SetPrmChangesTheChangeableSwitches) {
  bool ok = false;
  read(ipl_with("PRM SLEEPLOCK,SMPLOCK,NOROUND,JOURNALING,0,,0,0,0\n", kPrefixDisk), &ok);
  ASSERT_TRUE(ok);
  const uint8_t upper_only[4] = {0x80, 0, 0, 0};
  ValueCell* top = push_string(upper_only, 4);
  ValueCell* after = stmt_set_prm(top);
  // The statement uses up its one operand, and popping moves the stack pointer to the next higher
  // cell.
  EXPECT_EQ(after, top + 1);
  EXPECT_EQ(g_prm_switches[kPrmUpper], 1);
  EXPECT_EQ(g_prm_upper, 1);
  EXPECT_EQ(g_prm_switches[kPrmNoround], 0);
  EXPECT_EQ(g_prm_noround, 0);
  // The operand has these bits at 0, yet both stay on: SET PRM cannot change SLEEPLOCK or SMPLOCK.
  // NOROUND above, also 0 in the operand, was cleared.
  EXPECT_EQ(g_prm_switches[kPrmSleeplock], 1);
  EXPECT_EQ(g_prm_switches[kPrmSmplock], 1);
  EXPECT_EQ(g_journaling, 1);
  reset_value_regions();

  const uint8_t all[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  top = push_string(all, 4);
  stmt_set_prm(top);
  uint8_t packed[4];
  pack_prm_switches(packed);
  // SLEEPLOCK (13) and SMPLOCK (22) stay as they were, and so does JOURNALING.
  EXPECT_EQ(packed[0], 0xFF);
  EXPECT_EQ(packed[1], 0xFF);
  EXPECT_EQ(packed[2], 0xFF);
  // Bits 28 to 31 are stored and packed back as well, although no option word in the table above
  // sets them.
  EXPECT_EQ(packed[3], 0xFF);
  reset_value_regions();

  const uint8_t three[3] = {0x80, 0, 0};
  top = push_string(three, 3);
  try {
    stmt_set_prm(top);
    // Without this line a call that failed to throw would leave the try block and pass unnoticed.
    ADD_FAILURE() << "no error";
  } catch (const BasicError& e) {
    EXPECT_EQ(e.number, 46);
  }
  {
    // While this object is in scope the error is stored and not thrown, so the statement returns
    // normally and must still drop its operand.
    DeferredErrors deferred;
    EXPECT_EQ(stmt_set_prm(top), top + 1);
    EXPECT_EQ(deferred.stored(), 46);
  }
  reset_value_regions();
}
