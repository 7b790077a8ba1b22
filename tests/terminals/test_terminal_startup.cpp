// Start-up with terminal configurations, and a task whose terminal is a
// serial port: kbasic on one side of a pseudo-terminal pair, the test typing
// on the other.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/shell_text.h"
#include "tests/support/run_kbasic.h"

using namespace std::string_literals;

namespace {

std::string tool_path() {
  std::string k = KBASIC_PATH;
  return k.substr(0, k.rfind('/')) + "/tools/tconfig_build/tconfig_build";
}

using shell_text::write_file;

using shell_text::read_file;

// A configuration built by the shipped tool from the model text given.
bool build_config(const std::string& dir, const std::string& text) {
  write_file(dir + "/models.txt", text);
  const std::string cmd = tool_path() + " " + dir + "/models.txt " + dir + "/TCONFIG8";
  return std::system(cmd.c_str()) == 0;
}

const std::string kModelsText = std::string(KB_SOURCE_DIR) + "/tools/tconfig_build/models.txt";

const char kVisibleClear[] =
    "MODEL LOUD\nROWS 24\nCOLUMNS 80\n"
    "MNEMONIC CS : 3C 43 4C 45 41 52 3E\nMNEMONIC LF : 0D 0A\nMNEMONIC CN : 00\n"
    "MNEMONIC AA : 41\nMNEMONIC BB : 42\nMNEMONIC CC : 43\nEND\n";

}  // namespace

TEST(TerminalStartup, TheTaskTerminalTakesItsMappedModel) {
  const std::string dir = make_temp_dir();
  ASSERT_TRUE(build_config(dir, std::string("MAP T0 LOUD\n") + kVisibleClear));
  KbasicRun r = run_kbasic("", {}, {"KB_SCREEN_DUMP=" + dir + "/screen.txt"}, dir);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The banner's clear is the model's own sequence: visible text here.
  EXPECT_EQ(read_file(dir + "/screen.txt").substr(0, 7), "<CLEAR>");
}

// DSD( of the terminal: "T", 9, then the model name in bytes 6-13 (blank
// for the built-in model), not the port the DEV line names.
TEST(TerminalStartup, DsdOfTheTerminalNamesItsModel) {
  const struct {
    const char* map;
    const char* name;
  } cases[] = {{"MAP T0 LOUD\n", "[LOUD    ]"}, {"MAP T7 LOUD\n", "[        ]"}};
  for (const auto& c : cases) {
    const std::string dir = make_temp_dir();
    ASSERT_TRUE(build_config(dir, std::string(c.map) + kVisibleClear));
    KbasicRun r = run_kbasic("X$=DSD(\"T0\")\nPRINT X$(4,1),ASC(X$(5,1)),\"[\"+X$(7,8)+\"]\"\n", {}, {}, dir);
    EXPECT_NE(r.out.find(std::string("T 9") + c.name), std::string::npos) << c.map << r.out;
  }
}

TEST(TerminalStartup, AnUnmappedTerminalKeepsTheBuiltInModel) {
  const std::string dir = make_temp_dir();
  ASSERT_TRUE(build_config(dir, std::string("MAP T7 LOUD\n") + kVisibleClear));
  KbasicRun r = run_kbasic("", {}, {"KB_SCREEN_DUMP=" + dir + "/screen.txt"}, dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(dir + "/screen.txt").substr(0, 24), "Kestrelmount Environment");
}

TEST(TerminalStartup, ConfigurationFaultsAreReportedAndStartUpGoesOn) {
  const std::string dir = make_temp_dir();
  write_file(dir + "/TCONFIG8", std::string(3000, '\x5a'));
  KbasicRun r = run_kbasic("PRINT 7\n", {}, {}, dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Invalid configuration file TCONFIG8"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("READY"), std::string::npos);
  EXPECT_NE(r.out.find("READY\n 7\n"), std::string::npos) << r.out;
}

// With an installation's own configuration the file is found as an OPEN
// finds a file (the disks in order, their PREFIX directories), never beside
// the executable; what is missing or damaged is said on the console.
TEST(TerminalStartup, AnInstallationsConfigurationIsFoundByTheFileNameRules) {
  const std::string dir = make_temp_dir();
  ASSERT_EQ(mkdir((dir + "/models").c_str(), 0700), 0);
  write_file(dir + "/TERMINAL", "");
  write_file(dir + "/IPLINPUT.TXT",
             "CNF 1,1,1,32,,0,0,M,/\nPTN 1,4194304\nDEV T0,7,0,0,0,0,0,CON\nDEV D0,1,0,,0,0,0,.\n"
             "DEV D1,1,0,,0,0,0,models\nIPL 0,255,\nEND\n");
  KbasicRun r = run_kbasic("PRINT 7\n", {}, {}, dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Level 8.7.0\nCannot open terminal configuration file TCONFIG8\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("READY\n 7\n"), std::string::npos) << r.out;

  // On the second disk: found there, and its model is the terminal's.
  ASSERT_TRUE(build_config(dir + "/models", std::string("MAP T0 LOUD\n") + kVisibleClear));
  r = run_kbasic("", {}, {"KB_SCREEN_DUMP=" + dir + "/screen.txt"}, dir);
  EXPECT_EQ(r.out.find("terminal configuration"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(dir + "/screen.txt").substr(0, 7), "<CLEAR>");

  // A damaged one on the first disk is the one found.
  write_file(dir + "/TCONFIG8", std::string(3000, '\x5a'));
  r = run_kbasic("PRINT 7\n", {}, {}, dir);
  EXPECT_NE(r.out.find("Invalid configuration file TCONFIG8"), std::string::npos) << r.out;
}

// A serial port that is not there is a device that is not there: 12.
TEST(TerminalStartup, AMissingSerialPortGivesError12) {
  const std::string dir = make_temp_dir();
  write_file(dir + "/TERMINAL", "");
  write_file(dir + "/IPLINPUT.TXT",
             "CNF 1,1,1,32,,0,0,M,/\nPTN 1,4194304\nDEV T0,7,0,0,0,0,0,CON\nDEV T1,7,9600,0,8,1,0,COM2\n"
             "DEV D0,1,0,,0,0,0,.\nIPL 0,255,\nEND\n");
  const KbasicRun r = run_kbasic("OPEN (1)\"T1\"\n", {}, {"KSTRL_COM2=" + dir + "/no-such-port"}, dir);
  EXPECT_NE(r.out.find("!ERROR=12  (Undefined or Duplicate File ID)"), std::string::npos) << r.out;
}

TEST(TerminalStartup, SimultaneousStartsAllReadTheSharedConfiguration) {
  // Tasks started together read the one TCONFIG8 beside the executable at
  // the same moment; with no WAITLOCK none may be turned away as busy.
  const std::string root = make_temp_dir();
  ASSERT_EQ(mkdir((root + "/shared").c_str(), 0700), 0);
  ASSERT_TRUE(build_config(root + "/shared", read_file(kModelsText)));
  const int kTasks = 16;
  std::string script;
  for (int i = 0; i < kTasks; ++i) {
    const std::string dir = root + "/t" + std::to_string(i);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    write_file(dir + "/TERMINAL", "");
    // The installation's one configuration lies on a disk of its own.
    write_file(dir + "/IPLINPUT.TXT", "CNF 1,1,1,32,,0,0,M,/\nPTN 1,200000\nDEV T0,7,0,0,0,0,0,CON\nDEV D0,1,0,,0,0,0,.\n"
                                      "DEV D1,1,0,,0,0,0," + root + "/shared\nIPL 0,255,\nEND\n");
    script += "(cd '" + dir + "' && for n in 1 2 3; do '" + KBASIC_PATH + "' </dev/null; done >out.txt 2>&1) & ";
  }
  script += "wait";
  ASSERT_EQ(std::system(script.c_str()), 0);
  for (int i = 0; i < kTasks; ++i) {
    const std::string out = read_file(root + "/t" + std::to_string(i) + "/out.txt");
    EXPECT_EQ(out.find("terminal configuration"), std::string::npos) << i << ": " << out;
    EXPECT_NE(out.find("READY"), std::string::npos) << i << ": " << out;
  }
}

TEST(TerminalStartup, ConsoleOnAPseudoTerminalPort) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string slave = ptsname(master);
  const std::string dir = make_temp_dir();
  write_file(dir + "/TERMINAL", "");
  write_file(dir + "/IPLINPUT.TXT",
             "CNF 1,1,1,32,,0,0,M,/\nPTN 1,4194304\nPRM WAITLOCK=15,STACK=2048\n"
             "DEV T0,7,9600,0,8,1,0,COM1\nDEV D0,1,0,,0,0,0,.\nIPL 0,255,\nEND\n");
  // Keep the slave open here too, so that the port never reads as hung up
  // before kbasic has it.
  const int keep = open(slave.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(keep, 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    if (chdir(dir.c_str()) != 0) _exit(99);
    setenv("KSTRL_COM1", slave.c_str(), 1);
    execl(KBASIC_PATH, KBASIC_PATH, static_cast<char*>(nullptr));
    _exit(98);
  }
  std::string seen;
  auto wait_for = [&](const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        char buf[512];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) seen.append(buf, static_cast<size_t>(n));
      }
    }
    return seen.find(text) != std::string::npos;
  };
  EXPECT_TRUE(wait_for("READY")) << seen;
  EXPECT_NE(seen.find("Kestrelmount Environment"), std::string::npos);
  EXPECT_NE(seen.find("\x1b" "3\x00"s), std::string::npos);  // the banner's clear, in the model's bytes
  const std::string typed = "PRINT 40+2\r";
  ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  EXPECT_TRUE(wait_for("42")) << seen;
  EXPECT_NE(seen.find("PRINT 40+2"), std::string::npos);  // echoed as typed
  const std::string release = "RELEASE\r";
  ASSERT_EQ(write(master, release.data(), release.size()), static_cast<ssize_t>(release.size()));
  int status = 0;
  for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(50000);
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "kbasic did not end: " << seen;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(keep);
  close(master);
}

// A plain console (kind 7) headless and under the screen dump: its model's
// definition answers MNE( and SET TERM, yet text windows are not selected.
TEST(TerminalStartup, APlainConsoleKeepsItsMnemonicsButNoWindows) {
  for (const bool dump : {false, true}) {
    SCOPED_TRACE(dump ? "screen dump" : "headless");
    const std::string dir = make_temp_dir();
    std::vector<std::string> env;
    if (dump) env.push_back("KB_SCREEN_DUMP=" + dir + "/screen.txt");
    const KbasicRun r = run_kbasic(
        "PRINT \"L=\",LEN(MNE(\"CS\"))\nSET TERM \"STANDARD\"\nPRINT \"SET\"\nWINDOW CREATE (10,10,5,5)\n", {}, env,
        dir);
    EXPECT_NE(r.out.find("L= 3\nSET\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("!ERROR=70  (Windows Terminal Driver Was Not Selected When This Task Started)"),
              std::string::npos)
        << r.out;
  }
}
