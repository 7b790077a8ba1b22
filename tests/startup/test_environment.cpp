/*
 * Checks how start-up turns arguments and environment entries into globals: the task id, IPL file
 * name, terminal name and time zone. Tests in the Environment fixture prepare files or hooks
 * first, then call start, which runs init_environment, and look at the globals or at
 * environment_value. Because the globals outlive a test, SetUp resets them and TearDown runs it
 * again. The last test covers command-line splitting on its own, without the fixture.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "frontend/front_end_flags.h"
#include "startup/environment.h"
#include "startup/event_log.h"
#include "startup/host_time.h"
#include "startup/install_paths.h"
#include "startup/task_id.h"

// The name is a fixed field of eight bytes padded with blanks, so it is read by length and not up
// to a zero.
static std::string term_name() { return std::string(reinterpret_cast<char*>(g_term_name), 8); }
static std::string task_id() { return reinterpret_cast<char*>(g_task_id); }

class Environment : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kbenv.XXXXXX";
    // The trailing slash is needed because write_map joins the directory and file name directly.
    dir_ = std::string(mkdtemp(tmpl)) + "/";
    // SetUp may run several times in one test while dir_ holds only the latest directory, so the
    // list keeps them all for removal.
    made_.push_back(dir_);
    g_install_dir = dir_;
    std::memset(g_task_id, 0, sizeof g_task_id);
    g_task_id_arg = nullptr;
    g_ipl_file_name = "IPLINPUT.TXT";
    g_remote_console = 0;
    g_connector_read_hook = nullptr;
  }
  void TearDown() override {
    // SetUp puts the globals back; every directory it made (a test may
    // start over by calling it) goes.
    SetUp();
    for (const std::string& d : made_) {
      std::string cmd = "rm -rf '" + d + "'";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
  }
  // Runs init_environment with these arguments (after the program path) and
  // environment entries.
  void start(std::vector<const char*> args, std::vector<const char*> env) {
    // Slot 0 is the program path, so the arguments of the test begin at index 1.
    args.insert(args.begin(), "/opt/kb/kbasic");
    // The environment array must end in a null entry, as it is passed without a count.
    env.push_back(nullptr);
    ASSERT_EQ(init_environment(static_cast<int>(args.size()), args.data(), env.data()), 1);
  }
  void write_map(const std::string& name, const std::string& text) { std::ofstream(dir_ + name) << text; }
  std::string dir_;
  std::vector<std::string> made_;
};

TEST_F(Environment, ShortArgumentIsTheTaskIdLongOneTheIplFile) {
  start({"T5", "C:\\CFG\\MYIPL.TXT"}, {"TZ=UTC0"});
  EXPECT_EQ(task_id(), "T5");
  EXPECT_EQ(g_task_id_arg, g_task_id);
  EXPECT_EQ(g_ipl_file_name, "C:\\CFG\\MYIPL.TXT");
  EXPECT_EQ(g_arguments, (std::vector<std::string>{"/opt/kb/kbasic", "T5", "C:\\CFG\\MYIPL.TXT"}));
  EXPECT_EQ(g_process_id, static_cast<int32_t>(getpid()));
}

TEST_F(Environment, OnlyTheTaskIdIsUpperCasedAndTheLastOfEachKindWins) {
  // Two and three characters count as a task id, longer arguments as a file name. Thus "u12"
  // replaces "t5" and is upper-cased, while "cfg/Second.txt" keeps its case.
  start({"t5", "cfg/first.txt", "u12", "cfg/Second.txt"}, {});
  EXPECT_EQ(task_id(), "U12");
  EXPECT_EQ(g_ipl_file_name, "cfg/Second.txt");
}

TEST_F(Environment, WithoutArgumentsNoIdIsGiven) {
  start({}, {});
  EXPECT_EQ(g_task_id_arg, nullptr);
  EXPECT_EQ(g_ipl_file_name, "IPLINPUT.TXT");
  EXPECT_EQ(term_name(), "        ");
}

TEST_F(Environment, TermIsLookedUpInTheTerminalMap) {
  // The names before the colon are alternatives split by "|". VT102 stands on two lines and the
  // first one wins, giving ANSI and not OTHER; the carriage return is not part of the name.
  write_map("TERM.MAP", "XTERM:XT\r\nVT100|VT102:ANSI\r\nLINUX|VT102:OTHER\n");
  start({}, {"TERM=VT102"});
  EXPECT_EQ(term_name(), "ANSI    ");
  start({}, {"TERM=VT10"});  // a prefix of a field is no match
  // The name is blanked at each start, otherwise ANSI would remain from the call before.
  EXPECT_EQ(term_name(), "        ");
  start({}, {"TERM=VT100"});
  EXPECT_EQ(term_name(), "ANSI    ");
  start({}, {"TERM=XTERM"});
  EXPECT_EQ(term_name(), "XT      ");
}

TEST_F(Environment, TerminalMapNameIsCutToEightAndFoundWhateverTheFileCase) {
  write_map("term.map", "A|B:LONGTERMNAME\n");
  start({}, {"TERM=B"});
  EXPECT_EQ(term_name(), "LONGTERM");
  start({}, {"TERM=C"});
  EXPECT_EQ(term_name(), "        ");
}

TEST_F(Environment, MissingTerminalMapLeavesTheNameBlank) {
  start({}, {"TERM=VT100"});
  EXPECT_EQ(term_name(), "        ");
}

static const char* g_connector_text = nullptr;
// Stands in for the connector: it copies at most size bytes, adds no terminating zero and returns
// the count.
static int read_connector(uint8_t* buf, int size, int) {
  int n = static_cast<int>(std::strlen(g_connector_text));
  if (n > size) n = size;
  std::memcpy(buf, g_connector_text, static_cast<size_t>(n));
  return n;
}

TEST_F(Environment, RemoteConsoleTakesItsArgumentsFromTheConnector) {
  g_remote_console = 1;
  g_connector_read_hook = read_connector;
  // The quotes keep the blank inside the file name, so the text holds two arguments.
  g_connector_text = "t7 \"/srv/my ipl.txt\"\n";
  // These arguments must have no effect, since the connector's text takes their place.
  start({"IGNORED", "x1"}, {"TERM=JKmcCon"});
  EXPECT_EQ(task_id(), "T7");
  EXPECT_EQ(g_ipl_file_name, "/srv/my ipl.txt");
  EXPECT_EQ(term_name(), "DIDIDUVI");

  // A message with a control character brings no arguments at all.
  SetUp();
  g_remote_console = 1;
  g_connector_read_hook = read_connector;
  g_connector_text = "T7 \x01 LONGNAME\n";
  start({}, {});
  EXPECT_EQ(g_task_id_arg, nullptr);
  // Only the program path is left.
  EXPECT_EQ(g_arguments.size(), 1u);
}

TEST_F(Environment, EnvironmentValuesMatchWholeNamesOnly) {
  start({}, {"HOME=/home/a", "HOMEDIR=/srv/h", "EMPTY=", "X=1=2"});
  ASSERT_NE(environment_value("HOMEDIR"), nullptr);
  EXPECT_STREQ(environment_value("HOMEDIR"), "/srv/h");
  EXPECT_STREQ(environment_value("HOME"), "/home/a");
  EXPECT_EQ(environment_value("HOM"), nullptr);
  EXPECT_STREQ(environment_value("EMPTY"), "");
  // The entry is split at its first equals sign, so the rest may hold more of them.
  EXPECT_STREQ(environment_value("X"), "1=2");
  EXPECT_EQ(environment_value("home"), nullptr);
}

TEST_F(Environment, IplprmValueBeginningWithNSuppressesTheParameterFile) {
  struct Case {
    const char* entry;
    bool suppressed;
  } cases[] = {{"IPLPRM=N", true}, {"IPLPRM=no", true}, {"IPLPRM=Y", false}, {"IPLPRM=", false},
               {"IPLPRMX=N", false}, {nullptr, false}};
  // A null entry stands for a variable that isn't set at all, which must not suppress the file
  // either.
  for (const Case& c : cases) {
    if (c.entry) start({}, {c.entry});
    else start({}, {});
    EXPECT_EQ(environment_iplprm_suppressed(), c.suppressed) << (c.entry ? c.entry : "none");
  }
}

TEST_F(Environment, TimeZoneComesFromTheTzEntry) {
  start({}, {"TZ=EST5EDT"});
  // The offset counts minutes west of UTC, the sign TZ uses: EST5 is 5 * 60 = 300, and CET-1 below
  // is -60.
  EXPECT_EQ(g_zone_minutes, 300);
  EXPECT_EQ(g_daylight_active, 1);
  start({}, {"TZ=CET-1CEST,M3.5.0,M10.5.0/3"});
  EXPECT_EQ(g_zone_minutes, -60);
}

TEST_F(Environment, KjelgroupSelectsTheLevelGroup) {
  start({}, {"KJELGROUP=TRANSACTION"});
  EXPECT_EQ(parse_eventlog_groups(environment_value("KJELGROUP")), kEventGroupTransaction);
  start({}, {});
  // The variable is not set here, so the parser is handed a null pointer and must answer with no
  // group.
  EXPECT_EQ(parse_eventlog_groups(environment_value("KJELGROUP")), kEventGroupNone);
}

TEST(CommandLine, SplitsQuotedAndBlankSeparatedArguments) {
  std::vector<std::string> got;
  std::string arg;
  // The first call passes the text and later calls pass null to go on in it, so the position is
  // kept between calls. The closing quote ends "a b" and c starts a new argument without a blank;
  // the line end stops the scan before "ignored".
  for (bool more = next_command_line_arg("  T5   \"a b\"c  last\r\nignored", &arg); more;
       more = next_command_line_arg(nullptr, &arg))
    got.push_back(arg);
  EXPECT_EQ(got, (std::vector<std::string>{"T5", "a b", "c", "last"}));
  EXPECT_FALSE(next_command_line_arg("   ", &arg));
  std::string s = "ab1z";
  uppercase_in_place(&s);
  EXPECT_EQ(s, "AB1Z");
}
