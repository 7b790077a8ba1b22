// The configuration reader: a whole configuration, the errors of the reader
// and its lines, the files it reads, $NAME references and bad input.
#include <gtest/gtest.h>

#include <random>

#include "channels/os_file_host.h"
#include "engine/public_slots.h"
#include "engine/program_image.h"
#include "engine/top_level.h"
#include "engine/value_stack.h"
#include "engine/variable_heap.h"
#include "functions/date_functions.h"
#include "startup/default_config.h"
#include "startup/device_table.h"
#include "startup/ipl_lines.h"
#include "startup/prm_options.h"
#include "tests/startup/test_ipl_support.h"

// Each value can be followed from its field to the global or device record that holds it. The
// comment, blank and COMMENT lines show that skipped lines do not disturb the required order of
// the others.
TEST_F(IplTest, AValidConfigurationSizesTheTask) {
  bool ok = false;
  read(
      "* comment line\n"
      "CNF 1,1,1,20,EXC,1,3,D,-,100:3,300\n"
      "\n"
      "COMMENT lines of four or more letters are skipped\n"
      "PTN 1,30000\n"
      "PRM UPPER,NOROUND,WAITLOCK=30\n"
      "DEV T0,7,19200,2,8,2,0,COM2\n"
      "DEV D0,1,0,RU,1,0,0,/tmp/data\n"
      "DEV LP,3,0,10,0,0,20,lp.out\n"
      "IPL 0,64,START\n"
      "END\n",
      &ok);
  ASSERT_TRUE(ok);
  // Phase 4 is reached once END has been accepted after the IPL line.
  EXPECT_EQ(g_ipl_phase, 4);
  EXPECT_EQ(g_fdt_count, 20u);
  EXPECT_STREQ(g_exception_program, "EXC");
  EXPECT_EQ(g_exception_no_console, 1);
  EXPECT_EQ(g_date_format, 'D');
  EXPECT_EQ(g_date_delimiter, '-');
  EXPECT_EQ(g_dst_start_day, 100);
  // The field 100:3 is day 100 and hour 3, and the hour is kept in minutes: 3 * 60 = 180.
  EXPECT_EQ(g_dst_start_minute, 180);
  EXPECT_EQ(g_dst_end_day, 300);
  EXPECT_EQ(g_dst_fixed, 1);
  EXPECT_EQ(g_partition_size, 30000u);
  EXPECT_EQ(g_partition_reserve, 7500u);
  // The IPL line asks for 64 pages of 256 bytes, which is 16384.
  EXPECT_EQ(g_main_area_size, 16384u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(g_program_name), g_program_name_len), "START");
  EXPECT_EQ(g_prm_switches[kPrmUpper], 1);
  EXPECT_EQ(g_prm_switches[kPrmNoround], 1);
  EXPECT_EQ(g_prm_waitlock, 30);

  ASSERT_EQ(g_device_count, 3u);
  DeviceRecord* t0 = find_device("T0", 2);
  ASSERT_NE(t0, nullptr);
  EXPECT_EQ(t0, g_task_terminal);
  EXPECT_EQ(t0->device_class, kClassTerminal);
  // COM2 gives port 2; the console name CON gives 0.
  EXPECT_EQ(t0->port_number, 2);
  EXPECT_EQ(t0->line_settings, 0x17);
  DeviceRecord* d0 = find_device("D0", 2);
  ASSERT_NE(d0, nullptr);
  EXPECT_EQ(d0->lock_letter, 0);
  EXPECT_EQ(d0->lock_direction, 0);
  EXPECT_EQ(d0->subdir_length, 3);
  EXPECT_EQ(d0->no_caching, 0);  // cache code 3 keeps closed files open
  EXPECT_EQ(d0->no_share, 1);
  EXPECT_STREQ(d0->argument, "/tmp/data");
  DeviceRecord* lp = find_device("LP", 2);
  ASSERT_NE(lp, nullptr);
  EXPECT_EQ(lp->buffer_size, 36u);
  EXPECT_EQ(lp->printer_timeout, 20);
}

TEST_F(IplTest, CnfDefaultsAndDaylightReset) {
  bool ok = false;
  read(ipl_with(""), &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(g_date_format, 'M');
  EXPECT_EQ(g_date_delimiter, '/');
  EXPECT_STREQ(g_exception_program, "");
  // With no cache code on the CNF line caching is off, whereas code 3 in the test above left
  // no_caching at 0.
  EXPECT_EQ(find_device("T0", 2)->no_caching, 1);

  // The unknown format letter X falls back to M. A start day of 100 with an end day of 0 does not
  // make a fixed period, and both change times stand at 120 minutes, two o'clock.
  read("CNF 1,1,1,20,,0,0,X,/,100,0\nPTN 1,20000\nDEV T0,7,0,0,0,0,0,CON\nIPL 0,64,S\nEND\n", &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(g_date_format, 'M');
  EXPECT_EQ(g_dst_fixed, 0);
  EXPECT_EQ(g_dst_start_minute, 120);
  EXPECT_EQ(g_dst_end_minute, 120);
}

TEST_F(IplTest, PartitionReserveAndProgramArea) {
  struct Case {
    const char* size;
    // 4999 becomes 5000. The reserve is a growing share of the partition: nothing at 4000, then
    // 30000 / 4 = 7500, 64000 / 3 = 21333 with the fraction dropped, and 100000 / 2 = 50000.
    uint32_t partition, reserve;
  } cases[] = {{"4000", 4000, 0},      {"4999", 5000, 512},     {"12000", 12000, 1536},
               {"30000", 30000, 7500}, {"64000", 64000, 21333}, {"100000", 100000, 50000}};
  for (const Case& c : cases) {
    bool ok = false;
    read(std::string("CNF 1,1,1,20\nPTN 1,") + c.size + "\nDEV T0,7,0,0,0,0,0,CON\nIPL 0,64,S\nEND\n", &ok);
    ASSERT_TRUE(ok) << c.size;
    EXPECT_EQ(g_partition_size, c.partition) << c.size;
    EXPECT_EQ(g_partition_reserve, c.reserve) << c.size;
  }
  bool ok = false;
  // 320 is 256 + 64, so its low 8 bits are 64 and the area is the same 64 * 256 = 16384 bytes as
  // for a count of 64.
  read("CNF 1,1,1,20\nPTN 1,20000\nDEV T0,7,0,0,0,0,0,CON\nIPL 0,320,START\nEND\n", &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(g_main_area_size, 16384u);  // only the low 8 bits of the page count
}

TEST_F(IplTest, EachConfigurationErrorHasItsReport) {
  // These four are valid on their own, so a case fails only through their order, a missing line or
  // the one bad line added. The accepted order is CNF, PTN, PRM, DEV, IPL, END.
  const std::string cnf = "CNF 1,1,1,20\n";
  const std::string ptn = "PTN 1,20000\n";
  const std::string t0 = "DEV T0,7,0,0,0,0,0,CON\n";
  const std::string ipl = "IPL 0,64,S\n";
  // The line is the one being read when the error is noticed, which may come after its cause: a
  // missing T0 and a missing PREFIX directory both appear at the IPL line. It is empty when the
  // text runs out before END. A page count of 256 is refused because its low 8 bits are 0, and a
  // line of 151 characters is reported cut to 150.
  struct Case {
    std::string text, message, line;
  } cases[] = {
      {cnf + ptn + t0 + ipl, "IPL sequence error", ""},  // no END line
      {cnf + ptn + t0 + "END\n", "IPL sequence error", "END"},
      {ptn + cnf, "IPL sequence error", "PTN 1,20000"},
      {cnf + cnf, "IPL sequence error", "CNF 1,1,1,20"},
      {cnf + "PRM UPPER\n", "IPL sequence error", "PRM UPPER"},
      {cnf + ptn + ipl, "IPL sequence error", "IPL 0,64,S"},
      {cnf + ptn + t0 + "PRM UPPER\n", "IPL sequence error", "PRM UPPER"},
      {cnf + ptn + t0 + ipl + t0 + "END\n", "IPL sequence error", "DEV T0,7,0,0,0,0,0,CON"},
      {"CNF 1,1,1,0\n", "Invalid parameter", "CNF 1,1,1,0"},
      {"CNF 0,1,1,20\n", "Invalid parameter", "CNF 0,1,1,20"},
      {"CNF 1,1,1,99999999\n", "Invalid parameter", "CNF 1,1,1,99999999"},
      {"CNF 1,1,1,60000\n", "Number of FDT's greater than available file descriptor", "CNF 1,1,1,60000"},
      {cnf + "PTN 0,20000\n", "Invalid parameter", "PTN 0,20000"},
      {cnf + "PTN 1,0\n", "Invalid parameter", "PTN 1,0"},
      {cnf + "PTN 1,99999999999999\n", "Invalid parameter", "PTN 1,99999999999999"},
      {cnf + ptn + t0 + "IPL 0,256,S\n", "Invalid parameter", "IPL 0,256,S"},
      {cnf + ptn + "DEV D0,1,0,,0,0,0,.\nIPL 0,64,S\n", "No control task T0 defined", "IPL 0,64,S"},
      {cnf + ptn + "PRM JOURNALING,1,,10,0,0\n" + t0 + ipl, "A PREFIX directory must be defined to use PRM JOURNALING",
       "IPL 0,64,S"},
      {cnf + ptn + "PRM STACK=1000\n", "CALL stack greater than max size (64000 bytes) or less than min (2048)",
       "PRM STACK=1000"},
      {cnf + ptn + "DEV T0,9,0,0,0,0,0,CON\n", "Invalid device on IPL line", "DEV T0,9,0,0,0,0,0,CON"},
      {std::string(151, 'A') + "\n", "IPL read error", std::string(150, 'A')},
  };
  for (const Case& c : cases) {
    // Starts as true so that the check below passes only if the reader's result was really stored.
    bool ok = true;
    const std::string report = read(c.text, &ok);
    EXPECT_FALSE(ok) << c.text;
    EXPECT_EQ(report, ipl_report(c.message, c.line)) << c.text;
  }
}

TEST_F(IplTest, BuiltInDefaultReadsWithoutReport) {
  bool ok = false;
  // read() itself fails the test if a successful run leaves a report, so checking ok is enough
  // here.
  read(kDefaultIplText, &ok);
  ASSERT_TRUE(ok);
  DeviceRecord* t0 = find_device("T0", 2);
  ASSERT_NE(t0, nullptr);
  EXPECT_EQ(t0->port_number, 0);  // CON: the process's own console
  ASSERT_NE(find_device("D0", 2), nullptr);
  EXPECT_STREQ(find_device("D0", 2)->argument, ".");
  EXPECT_EQ(g_prm_sep, 0x8A);
  EXPECT_EQ(g_date_format, 'M');
  EXPECT_EQ(g_date_delimiter, '/');
}

TEST_F(IplTest, WithoutAFileTheDefaultIsUsedButANamedFileMustExist) {
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  // The file name is relative, so the test moves into its own empty directory; a configuration
  // file in the starting directory would otherwise be read in place of the default.
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  g_ipl_file_name = "IPLINPUT.TXT";
  EXPECT_TRUE(read_ipl_configuration());
  EXPECT_EQ(ipl_report_count(), 0);
  EXPECT_NE(find_device("D0", 2), nullptr);

  // The fixed name is found whatever its case; a named file keeps its case.
  write_file("iplinput.txt", ipl_with("PRM PUBLICS=7\n"));
  EXPECT_TRUE(read_ipl_configuration());
  EXPECT_EQ(g_prm_publics, 7u);

  // The capture keeps only the first report. The two reads above made none, so the text checked
  // below belongs to this failure.
  g_ipl_file_name = dir_ + "MYIPL.TXT";
  EXPECT_FALSE(read_ipl_configuration());
  EXPECT_EQ(ipl_reports(), ipl_report("IPL open error", ""));
  g_ipl_file_name = "IPLINPUT.TXT";
  // The working directory belongs to the whole process, and the fixture is about to delete the
  // current one.
  ASSERT_EQ(chdir(old), 0);
}

TEST_F(IplTest, IncludeFilesAreCountedAndReplayedInOrder) {
  // The blank line is skipped and END closes the include file, so D1 and D2 are defined and D9 is
  // not.
  write_file("devs.txt", "DEV D1,1,0,,0,0,0,/a\n\nDEV D2,1,0,,0,0,0,/b\nEND\nDEV D9,1,0,,0,0,0,/z\n");
  write_file("prm.txt", "PRM SEP=8B\nXX\nPRM UPPER\n");
  bool ok = false;
  read("CNF 1,1,1,20\nPTN 1,20000\nINCLUDE " + dir_ + "prm.txt\nDEV T0,7,0,0,0,0,0,CON\nINCLUDE " + dir_ +
           "devs.txt\nIPL 0,64,S\nEND\n",
       &ok);
  ASSERT_TRUE(ok);
  // T0 from the main text, then D1 and D2 from the include file.
  EXPECT_EQ(g_device_count, 3u);
  EXPECT_NE(find_device("D1", 2), nullptr);
  EXPECT_NE(find_device("D2", 2), nullptr);
  EXPECT_EQ(find_device("D9", 2), nullptr);
  EXPECT_EQ(g_prm_sep, 0x8B);
  EXPECT_EQ(g_prm_switches[kPrmUpper], 0);  // a two-character line ends the include file

  // The report quotes the INCLUDE line of the main text, since no line of the missing file could
  // be read.
  const std::string report = read("CNF 1,1,1,20\nINCLUDE " + dir_ + "missing.txt\n", &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(report, ipl_report("IPL open error", "INCLUDE " + dir_ + "missing.txt"));

  // An include file naming itself does not nest.
  write_file("self.txt", "INCLUDE " + dir_ + "self.txt\nDEV D3,1,0,,0,0,0,/c\n");
  // The inner INCLUDE is passed over without an error and reading goes on, so D3 on the next line
  // is still defined.
  read("CNF 1,1,1,20\nPTN 1,20000\nDEV T0,7,0,0,0,0,0,CON\nINCLUDE " + dir_ + "self.txt\nIPL 0,64,S\nEND\n", &ok);
  EXPECT_TRUE(ok);
  EXPECT_NE(find_device("D3", 2), nullptr);
}

TEST_F(IplTest, PerInstallationParametersAreReadAfterThePartition) {
  // END stops this file too, so QUIT stays 9 and the later value 10 is never read.
  write_file("IPLPRM.TXT", "PRM QUIT=9\nDEV D5,1,0,,0,0,0,/p\nEND\nPRM QUIT=10\n");
  bool ok = false;
  read(ipl_with(""), &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(g_prm_quit_char, 9);
  EXPECT_NE(find_device("D5", 2), nullptr);  // counted in the first pass as well
  EXPECT_EQ(g_device_count, 2u);

  // IPLPRM=no switches the file off. The quit character returns to 2 and D5 is gone, so nothing is
  // carried over from the previous read.
  g_environment = {"IPLPRM=no"};
  read(ipl_with(""), &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(g_prm_quit_char, 2);
  EXPECT_EQ(find_device("D5", 2), nullptr);

  g_environment = {"IPLPRM=yes"};
  read(ipl_with(""), &ok);
  EXPECT_EQ(g_prm_quit_char, 9);
}

TEST_F(IplTest, EnvironmentReferences) {
  // HOME is the beginning of HOMEDIR on purpose: the whole name must be matched, or $HOMEDIR/x
  // would become /hDIR/x.
  g_environment = {"HOME=/h", "HOMEDIR=/home/dir", "SIZE=64000"};
  bool ok = false;
  read("CNF 1,1,1,20\nPTN 1,$SIZE\nDEV T0,7,0,0,0,0,0,CON\nDEV D0,1,0,,0,0,0,$HOMEDIR/x\nIPL 0,64,S\nEND\n", &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(g_partition_size, 64000u);
  EXPECT_STREQ(find_device("D0", 2)->argument, "/home/dir/x");

  // An unset name is replaced by nothing, which leaves an empty size. The report shows the line
  // after expansion.
  const std::string report = read("CNF 1,1,1,20\nPTN 1,$NOSUCH\n", &ok);
  EXPECT_EQ(report, ipl_report("Invalid parameter", "PTN 1,"));

  // A doubled $ is left as it stands with the name after it, and so is a $ at the end of the line.
  // An unset name in the middle disappears and leaves both slashes.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"A $$HOME B", "A $$HOME B"}, {"$HOME/$NOSUCH/x", "/h//x"}, {"x$", "x$"}, {"$HOME", "/h"}};
  for (const Case& c : cases) {
    // The expansion is done in place, so the buffer has room for the longest expanded line, not
    // just for the input. The returned length is that of the result.
    uint8_t line[kIplExpandedMax + 1] = {};
    std::strcpy(reinterpret_cast<char*>(line), c.in);
    const int n = expand_ipl_variables(line, static_cast<int>(std::strlen(c.in)));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(line), n), c.out) << c.in;
  }

  g_environment = {"V=" + std::string(20, 'v')};
  // The line is 18 + 122 + 2 = 142 characters, short enough to be read. Replacing $V with 20
  // characters makes it 160, which is too long, and the report quotes the line before expansion.
  const std::string long_line = "DEV D0,1,0,,0,0,0," + std::string(122, 'p') + "$V";
  EXPECT_EQ(long_line.size(), 142u);
  read("CNF 1,1,1,20\nPTN 1,20000\n" + long_line + "\n", &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(ipl_reports(), ipl_report("Expanded line in IPL file overflows buffer", long_line));
}

TEST_F(IplTest, ThePasswordOfALoginIsNeverShown) {
  bool ok = true;
  // STACK=1 is below the minimum and stands on the same line as the login, which forces a report
  // that has to quote that line.
  const std::string report = read("CNF 1,1,1,20\nPTN 1,20000\nPRM ORACLE-LOGIN=scott/tiger,STACK=1\n", &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(report.find("tiger"), std::string::npos);
  // Everything after the equals sign is masked, not only the password: scott/tiger,STACK=1 is 19
  // characters. The text after the login is lost from the report as well.
  EXPECT_EQ(report, ipl_report("CALL stack greater than max size (64000 bytes) or less than min (2048)",
                               "PRM ORACLE-LOGIN=" + std::string(19, '*')));
}

TEST_F(IplTest, FuzzedTextsGiveAReportOrAConfiguration) {
  // The fixed seed gives the same texts on each run, so a failing round can be repeated.
  std::mt19937 rng(20261215);
  const char* pieces[] = {"CNF 1,1,1,20\n", "PTN 1,20000\n", "DEV T0,7,0,0,0,0,0,CON\n", "DEV D0,1,0,,0,0,0,.\n",
                          "IPL 0,64,S\n",   "END\n",         "PRM UPPER,STACK=4096\n",    "INCLUDE " ,
                          "99999999999999999999", ",,,,", "$", ":", "\n", "\r\n", "\x1a", "DEV ", "PRM ",
                          "CMASK=\"", "SEP=", "OPENLIB=", "LOADTRIGGER=", "JOURNALING,"};
  for (int round = 0; round < 400; ++round) {
    std::string text;
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      // About one piece in three is up to 19 random bytes; the others are valid lines or
      // fragments, so that some texts get past the first line. Fragments without a line end join
      // whatever follows them.
      if (rng() % 3 == 0) {
        const int k = static_cast<int>(rng() % 20);
        for (int j = 0; j < k; ++j) text += static_cast<char>(rng() % 256);
      } else {
        text += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
      }
    }
    // The reader is called directly here, so the capture must be cleared by hand, or a report from
    // an earlier round would satisfy the check.
    ipl_reports().clear();
    ipl_report_count() = 0;
    const bool ok = read_ipl_configuration_text(text);
    // Either the whole configuration is in force, or something was reported.
    if (ok) {
      EXPECT_EQ(g_ipl_phase, 4);
    } else {
      EXPECT_GE(ipl_report_count(), 1) << round;
    }
  }
}
