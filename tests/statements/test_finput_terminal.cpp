// FINPUT on a terminal whose keys come through its model's key table: the
// task's terminal is a serial port on a pseudo-terminal, and the test types
// the model's key bytes on the other side. Also the "KSTRLCOM" model, whose
// terminal program gets the whole field in one message.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/run_kbasic.h"
#include "support/shell_text.h"

using namespace std::string_literals;

namespace {

using shell_text::write_file;

using shell_text::read_file;

std::string shipped_models() { return read_file(std::string(KB_SOURCE_DIR) + "/tools/tconfig_build/models.txt"); }

// The CTL code the shipped model gives a key sequence ("81 45").
int shipped_key_code(const std::string& bytes) {
  std::istringstream in(shipped_models());
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string key, code;
    words >> key >> code;
    std::string rest;
    std::getline(words, rest);
    while (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
    if (key == "KEY" && rest == bytes) return std::stoi(code);
  }
  return -999;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// kbasic with its console on a serial port: the slave of a pseudo-terminal.
class FinputOnPort : public ::testing::Test {
 protected:
  void start(const std::string& models_text = "") {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    const std::string slave = ptsname(master_);
    dir_ = make_temp_dir();
    write_file(dir_ + "/TERMINAL", "");
    write_file(dir_ + "/IPLINPUT.TXT",
               "CNF 1,1,1,32,,0,0,M,/\nPTN 1,4194304\nPRM WAITLOCK=15,STACK=2048\n"
               "DEV T0,7,9600,0,8,1,0,COM1\nDEV D0,1,0,,0,0,0,.\nIPL 0,255,\nEND\n");
    if (!models_text.empty()) {
      std::string tool = KBASIC_PATH;
      tool = tool.substr(0, tool.rfind('/')) + "/tools/tconfig_build/tconfig_build";
      write_file(dir_ + "/models.txt", models_text);
      ASSERT_EQ(std::system((tool + " " + dir_ + "/models.txt " + dir_ + "/TCONFIG8").c_str()), 0);
    }
    keep_ = open(slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(keep_, 0);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      if (chdir(dir_.c_str()) != 0) _exit(99);
      setenv("KSTRL_COM1", slave.c_str(), 1);
      execl(KBASIC_PATH, KBASIC_PATH, static_cast<char*>(nullptr));
      _exit(98);
    }
    ASSERT_TRUE(wait_for("READY")) << seen_;
  }

  void TearDown() override {
    if (pid_ > 0) {
      type("RELEASE\r");
      int status = 0;
      for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(50000);
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    if (keep_ >= 0) close(keep_);
    if (master_ >= 0) close(master_);
  }

  bool wait_for(const std::string& text, size_t from = 0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen_.find(text, from) == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        char buf[512];
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n > 0) seen_.append(buf, static_cast<size_t>(n));
      }
    }
    return seen_.find(text, from) != std::string::npos;
  }

  void type(const std::string& bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Sets A$ and D$, runs FINPUT with the EDT= text given (none when empty),
  // types the keys and shows A$ and CTL; the output from the FINPUT on.
  std::string edit(const std::string& value, const std::string& keys, const std::string& edt = "",
                   int length = 10) {
    const size_t from = seen_.size();
    const std::string setup = "A$=\"" + value + "\"; D$=CHR(5)+CHR(10)+CHR(3)+CHR(" + std::to_string(length) +
                              ")+CHR(" + std::to_string(length) + ")\r";
    type(setup);
    // CTL is shown by the same line: the next console line would reset it.
    const std::string statement = (edt.empty() ? "FINPUT (0,ATR=D$)A$" : "FINPUT (0,ATR=D$,EDT=" + edt + ")A$") +
                                  "; PRINT \"[[\"+A$+\"]]\",CTL\r";
    type(statement);
    if (!wait_for("FINPUT", from)) return "no FINPUT: " + seen_.substr(from);
    // The field is drawn before the first key is read.
    const std::string padded = value + std::string(static_cast<size_t>(length) - value.size(), '_');
    if (!wait_for(padded, from)) return "no field: " + seen_.substr(from);
    const size_t shown = seen_.find(padded, from);
    type(keys);
    // The statement's echo came before the field; its result comes after.
    if (!wait_for("[[", shown)) return "no result: " + seen_.substr(from);
    wait_for("\n", seen_.find("[[", shown));
    return seen_.substr(from);
  }

  // What the PRINT after the edit showed: "[value] ctl".
  static std::string result_of(const std::string& output) {
    const size_t open = output.rfind("[[");
    if (open == std::string::npos) return output;
    const size_t end = output.find_first_of("\r\n", open);
    std::string shown = output.substr(open + 1, end == std::string::npos ? std::string::npos : end - open - 1);
    replace_all(shown, "]]", "]");
    return shown;
  }

  int master_ = -1;
  int keep_ = -1;
  pid_t pid_ = -1;
  std::string dir_;
  std::string seen_;
};

const std::string kRight = "\x9c", kLeft = "\x9b", kRestore = "\x99", kDelete = "\x9e", kInsert = "\x9d",
                  kStartEnd = "\x9f", kDown = "\x9a";

}  // namespace

TEST_F(FinputOnPort, EditingKeysAndTheirEnds) {
  start();
  struct Case {
    const char* what;
    std::string value, keys, edt;
    std::string shown;
  } cases[] = {
      {"RETURN stores the value again", "AB", "\r", "", "[AB] 0"},
      {"a typed underscore stays", "AB", kRight + kRight + "_\r", "", "[AB_] 0"},
      {"typing over padding blanks the padding before it", "AB", kRight + kRight + kRight + "X\r", "", "[AB X] 0"},
      {"delete pulls the rest left", "ABC", kDelete + "\r", "", "[BC] 0"},
      {"insert moves the rest right", "ABC", kInsert + "X\r", "", "[XABC] 0"},
      {"home goes to the end and back", "ABC", kStartEnd + "Z" + kStartEnd + "Y\r", "", "[YBC      Z] 0"},
      {"restore in mid-field edits the entry value again", "AB", kRight + "XY" + kRestore + "Q\r", "",
       "[QB] 0"},
      {"restore at the start ends the field", "AB", kRestore, "", "[AB] -4"},
      {"left at the start rings and stays", "AB", kLeft + "Z\r", "", "[ZB] 0"},
      {"a key that ends the field sets CTL", "AB", "X" + kDown, "", "[XB] -3"},
      {"the first data key clears the field", "AB", "Z\r", "CHR(0)+CHR(0)+CHR(1)", "[Z] 0"},
      {"a cursor key first keeps the value", "AB", kRight + "Z\r", "CHR(0)+CHR(0)+CHR(1)", "[AZ] 0"},
      {"the cursor starts where EDT= says", "ABCD", "Z\r", "CHR(3)", "[ABZD] 0"},
      {"typed letters become upper case", "", "ab\r", "CHR(0)+CHR(0)+CHR(0)+CHR(0)+CHR(1)", "[AB] 0"},
      {"End ends the field with its code", "AB", "X\x82", "", "[XB] -15"},
      {"the erase character steps back", "AB", "X\x08Y\r", "", "[YB] 0"},
      {"a tab character steps half the window on", "AB", "\tX\r", "", "[AB   X] 0"},
      {"other control bytes are no text", "AB", "\x01X\r", "", "[XB] 0"},
      {"the interrupt key ends the field with the edit string's CTL", "AB", "X\x03", "CHR(0)+CHR(0)+CHR(0)+CHR(7)",
       "[AB] 7"},
  };
  for (const Case& c : cases) {
    const std::string out = edit(c.value, c.keys, c.edt);
    EXPECT_EQ(result_of(out), c.shown) << c.what << "\n" << out;
  }
}

TEST_F(FinputOnPort, TheLastPositionEndsTheFieldOnlyWhenAsked) {
  start();
  // Without EDT byte 1 the key after the last position rings the bell and
  // is not stored.
  std::string out = edit("", "XYZQ\r", "", 3);
  EXPECT_EQ(result_of(out), "[XYZ] 0") << out;
  EXPECT_NE(out.find("\x07"), std::string::npos) << out;
  out = edit("", "XYZ", "CHR(0)+CHR(1)", 3);
  EXPECT_EQ(result_of(out), "[XYZ] 0") << out;
}

TEST_F(FinputOnPort, AFunctionKeyEndsTheFieldWithItsCode) {
  start();
  const std::string out = edit("AB", "C\x81\x45");
  EXPECT_EQ(result_of(out), "[CB] " + std::to_string(shipped_key_code("81 45"))) << out;
}

TEST_F(FinputOnPort, InsertModeShowsItsMarkerAtTheTopRight) {
  start();
  const std::string out = edit("AB", kInsert + "X" + kRight + "\r");
  EXPECT_EQ(result_of(out), "[XAB] 0") << out;
  // The marker, then two blanks once a key other than a data key came.
  const size_t marker = out.find("<>");
  ASSERT_NE(marker, std::string::npos) << out;
  EXPECT_NE(out.find("  ", marker), std::string::npos) << out;
}

TEST_F(FinputOnPort, GuiModelGetsTheWholeFieldInOneMessage) {
  std::string models = shipped_models();
  replace_all(models, "MAP * STANDARD", "MAP T0 KSTRLCOM");
  replace_all(models, "MODEL STANDARD", "MODEL KSTRLCOM");
  start(models);
  const size_t from = seen_.size();
  type("A$=\"\"; D$=CHR(5)+CHR(10)+CHR(3)+CHR(5)+CHR(5)\r");
  type("FINPUT (0,ATR=D$)A$\r");
  const std::string message = "\x01" "GUITE05" "0020" "03" "010" "005" "005" "_____" "\x01" "IUG";
  ASSERT_TRUE(wait_for(message, from)) << seen_.substr(from);
  // The terminal program answers with the field's keys and RETURN.
  type("HI\r");
  type("PRINT \"[\"+A$+\"]\"\r");
  ASSERT_TRUE(wait_for("[HI]", from)) << seen_.substr(from);
}

TEST_F(FinputOnPort, RandomKeyStreamsFindNoFault) {
  start();
  // Data keys, and every cursor and editing key of the shipped model: back
  // one position (-5), erase to the end (-10), the half-window steps (-12,
  // -13).
  const std::string keys[] = {"A", "_", " ", "z", kRight, kLeft, kDelete, kInsert, kStartEnd, kRestore,
                              "\x02", "\x05", "\x14", "\x98"};
  std::srand(19);
  struct Field {
    int length, width;
    const char* edt;
  } fields[] = {{200, 20, "CHR(3)+CHR(0)+CHR(0)+CHR(0)+CHR(1)"}, {20, 7, "CHR(99)+CHR(1)+CHR(1)+CHR(0)+CHR(2)"},
                {3, 0, "CHR(2)"}};
  for (const Field& f : fields) {
    const size_t from = seen_.size();
    type("A$=\"\"; FOR I=1 TO 30; A$=A$+\"AB_DE\"; NEXT I\r");
    type("D$=CHR(5)+CHR(60)+CHR(5)+CHR(" + std::to_string(f.width) + ")+CHR(" + std::to_string(f.length) +
         "); E$=" + f.edt + "\r");
    type("FOR N=1 TO 40; FINPUT (0,ATR=D$,EDT=E$)A$; NEXT N; PRINT \"DONE\",LEN(A$)\r");
    std::string stream;
    for (int i = 0; i < 3000; ++i) {
      // Mostly editing, now and then a key that ends the field.
      const int r = std::rand() % 40;
      stream += r == 0 ? "\r" : r == 1 ? kDown : keys[static_cast<size_t>(r) % std::size(keys)];
    }
    type(stream);
    type(std::string(60, '\r'));
    EXPECT_TRUE(wait_for("DONE", from)) << seen_.substr(seen_.size() > 2000 ? seen_.size() - 2000 : 0);
    ASSERT_EQ(waitpid(pid_, nullptr, WNOHANG), 0) << "kbasic ended";
    // Whatever the keys did, the task still answers.
    type("PRINT 6*7\r");
    EXPECT_TRUE(wait_for(" 42", from));
  }
}

TEST_F(FinputOnPort, TheInterruptKeyEndsAnInputAndAHalfTypedLine) {
  start();
  size_t from = seen_.size();
  type("INPUT X$\r");
  ASSERT_TRUE(wait_for("INPUT X$", from));
  from = seen_.size();
  type("AB\x03");
  ASSERT_TRUE(wait_for("READY", from)) << seen_.substr(from);
  from = seen_.size();
  type("PRINT 1+\x03PRINT \"[\",X$,\"]\"\r");
  ASSERT_TRUE(wait_for("[]", from)) << seen_.substr(from);
  EXPECT_EQ(seen_.find("PRINT 1+PRINT", from), std::string::npos) << seen_.substr(from);
}
