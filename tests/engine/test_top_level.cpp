// The console layer on channel 0, the error line, the escape and exception
// prompt and the top-level trap, driven through the host console on files.
#include "engine/top_level.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "channels/channel_layer.h"
#include "engine/console_output.h"
#include "engine/decimal.h"
#include "engine/errors.h"
#include "engine/main_loop.h"
#include "frontend/instance.h"
#include "support/run_kbasic.h"
#include "terminals/host_console.h"

namespace {

class ConsoleTest : public ::testing::Test {
 protected:
  void TearDown() override {
    host_console_stop();
    if (in_fd_ >= 0) close(in_fd_);
    if (out_fd_ >= 0) close(out_fd_);
    g_exception_program[0] = '\0';
    g_exception_no_console = 0;
    g_console_pending = 0;
    g_escape_pending = 0;
  }

  // The console reads `input` and writes to a file the test reads back.
  void start(const std::string& input, bool interactive = false) {
    host_console_stop();
    if (in_fd_ >= 0) close(in_fd_);
    if (out_fd_ >= 0) close(out_fd_);
    dir_ = make_temp_dir();
    const std::string in_path = dir_ + "/in", out_path = dir_ + "/out";
    int fd = open(in_path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(fd);
    in_fd_ = open(in_path.c_str(), O_RDONLY);
    out_fd_ = open(out_path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    ASSERT_GE(in_fd_, 0);
    ASSERT_GE(out_fd_, 0);
    host_console_start_mode(in_fd_, out_fd_, interactive);
    ASSERT_EQ(grow_io_buffer(40000), 0);
    open_console_channel();
    select_channel(kConsoleChannel);
  }

  std::string output() const {
    std::string all;
    char buf[65536];
    ssize_t got;
    off_t at = 0;
    while ((got = pread(out_fd_, buf, sizeof buf, at)) > 0) {
      all.append(buf, static_cast<size_t>(got));
      at += got;
    }
    return all;
  }

  std::string dir_;
  int in_fd_ = -1;
  int out_fd_ = -1;
};

TEST_F(ConsoleTest, ErrorLineFramesNumberAndMessage) {
  struct Case {
    int32_t number;
    const char* line;
  };
  const Case cases[] = {
      {41, "\n!ERROR=41  (Integer Range)\n"},
      {127, "\n!ERROR=127\n"},
      {-1, "\n!ERROR=-1  (Directive or Function not available in this version of BASIC)\n"},
      {0, "\n!ERROR=0  (File or Record or Device Busy/Timeout Error)\n"},
      {20, "\n!ERROR=20  (Statement Structure (Syntax))\n"},
  };
  start("");
  std::string want;
  for (const Case& c : cases) {
    console_write_error_line(c.number);
    want += c.line;
  }
  EXPECT_EQ(output(), want);
}

TEST_F(ConsoleTest, TextLongerThanTheRecordBufferArrivesComplete) {
  start("");
  // Line-feed mnemonics everywhere, so that some straddle the boundary of
  // the pieces the text is cut into.
  std::string text, want;
  for (int i = 0; i < 30000; ++i) {
    text += "ab\033LF";
    want += "ab\n";
  }
  ASSERT_GT(text.size(), g_io_buffer_size);
  console_write_text(text.c_str());
  EXPECT_EQ(output(), want);
}

TEST_F(ConsoleTest, HeadlessDropsScreenControlAndTerminalGetsAnsi) {
  // Clear screen, text, line feed, cursor address (5, 3), cursor column 10,
  // attributes, a long-name colour, a border cursor address, clear line.
  const std::string text =
      "\033CSab\033LF\033\x02\x05\x03X\033\x01\x0aY\033BRrev\033ER\033\x03REDz\033\x02\xff\x80\x01\x04w\033CL.";
  start("");
  console_write_bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  EXPECT_EQ(output(), "ab\nXYrevzw.");

  start("", true);
  console_write_bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  EXPECT_EQ(output(), "\033[H\033[2Jab\r\n\033[4;6HX\033[11GY\033[7mrev\033[27mzw\033[K.");
}

TEST_F(ConsoleTest, CursorPositionAndIntegers) {
  start("", true);
  console_position_cursor(0, 22);
  console_write_integer(-2147483647 - 1);
  console_write_integer(0);
  console_write_integer(65531);
  EXPECT_EQ(output(), "\033[23;1H-2147483648065531");
}

TEST(FiveDigits, LeadingZerosAndLastFiveDigits) {
  const std::pair<uint32_t, const char*> cases[] = {
      {0, "00000"}, {7, "00007"}, {123, "00123"}, {99999, "99999"}, {1234567, "34567"}};
  for (const auto& [value, want] : cases) {
    uint8_t out[6] = {};
    format_five_digits(value, out);
    EXPECT_STREQ(reinterpret_cast<const char*>(out), want) << value;
  }
}

TEST_F(ConsoleTest, ReadKeyAnswers) {
  start("\nA\nAB\n\xe9\n");
  EXPECT_EQ(console_read_key(), 0);
  EXPECT_EQ(console_read_key(), 'A');
  EXPECT_EQ(console_read_key(), -1);
  EXPECT_EQ(console_read_key(), static_cast<int8_t>(0xe9));
  EXPECT_EQ(console_read_key(), -1);  // end of input
}

TEST_F(ConsoleTest, TypedLinesAreEdited) {
  // Backspace, delete, Ctrl-U, a cursor key sequence; the line is echoed.
  start("ab\x7f" "c\rxyz\x15q\n\033[Ak\b\bm\033n\n", true);
  std::vector<std::string> lines;
  for (int i = 0; i < 3; ++i) {
    g_io_op = kOpRead;
    g_io_status = 0;
    issue_channel_request();
    ASSERT_EQ(g_io_status, 0u);
    lines.emplace_back(reinterpret_cast<const char*>(g_io_buffer + 2), g_io_buffer[0] | (g_io_buffer[1] << 8));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"ac", "q", "mn"}));
  EXPECT_EQ(output(), "ab\b \bc\r\nxyz\b \b\b \b\b \bq\r\nk\b \bmn\r\n");
  g_io_op = kOpRead;
  g_io_status = 0;
  issue_channel_request();
  EXPECT_EQ(g_io_status, kStatusFailed | 0x400u);
}

TEST_F(ConsoleTest, ChannelIsRestoredAfterConsoleOutput) {
  start("");
  // Nothing current before: nothing current after.
  select_channel(kNoChannelFlag);
  ASSERT_EQ(g_cur_channel.device, nullptr);
  console_write_text("x");
  EXPECT_EQ(g_cur_channel.device, nullptr);
  // Channel 0 current before: still current, with its driver.
  select_channel(kConsoleChannel);
  console_write_text("y");
  EXPECT_NE(g_cur_channel.device, nullptr);
  EXPECT_EQ(g_cur_access, &host_console_access);
  EXPECT_EQ(output(), "xy");
  // A channel that is not open.
  EXPECT_EQ(select_channel(5), 14);
  EXPECT_EQ(g_call_failed, 1);
  EXPECT_EQ(g_cur_channel.device, nullptr);
  EXPECT_EQ(select_channel(kConsoleChannel), 5 | static_cast<int32_t>(kNoChannelFlag));
  EXPECT_EQ(g_call_failed, 0);
}

void failing_access() { g_io_status = kStatusFailed | 0x1; }

TEST_F(ConsoleTest, FailedWriteRaisesOrIsDeferred) {
  start("");
  select_channel(kConsoleChannel);
  g_cur_access = failing_access;
  select_channel(kNoChannelFlag);
  try {
    console_write_text("lost");
    FAIL() << "a failed write returned";
  } catch (const BasicError& e) {
    EXPECT_EQ(e.number, 103);
  }
  EXPECT_EQ(g_console_output, 0);
  EXPECT_EQ(g_cur_channel.device, nullptr);  // the previous state came back
  {
    DeferredErrors deferred;
    console_write_error_line(41);
    EXPECT_EQ(deferred.stored(), 103);
  }
}

TEST_F(ConsoleTest, NoExceptionProgramStopsAtTheConsole) {
  start("");
  EXPECT_EQ(escape_or_exception_prompt(1), 0);
  EXPECT_EQ(g_console_pending, 1);
  EXPECT_EQ(output(), "");
}

TEST_F(ConsoleTest, ExceptionPromptRepeatsUntilAnAnswer) {
  struct Case {
    int kind;
    const char* input;
    int result;
    int prompts;
    bool console_pending;
    char tsm_kind;  // 0: the exception program was not started
  };
  const Case cases[] = {
      {1, "x\nr\n", 1, 2, false, 0},      // R continues
      {1, "\n", -33, 1, false, '0'},       // RETURN starts it: no string area here to name it
      {1, "C\n", 1, 1, true, 0},          // C goes to the console
      {1, "e\nt\n", 1, 2, false, 0},      // E is no answer after an error
      {0, "r\n\n", 0, 2, false, 0},       // R is no answer after an escape
      {0, "E\n", -33, 1, false, '1'},      // E runs the exception program
      {0, "c\n", 1, 1, true, 0},
      {0, "T\n", 0, 1, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    start(c.input);
    std::strcpy(g_exception_program, "EXCPROG");
    g_console_pending = 0;
    std::memset(g_tsm_text, 0, sizeof g_tsm_text);
    int result = 0;
    try {
      result = escape_or_exception_prompt(c.kind);
    } catch (const BasicError& e) {
      result = -e.number;  // the start of the exception program failed
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(g_console_pending != 0, c.console_pending);
    EXPECT_EQ(g_tsm_text[0], c.tsm_kind);
    const std::string prompt = c.kind == 1 ? "PROGRAM EXCEPTION ENCOUNTERED, RETURN TO CONTINUE. "
                                           : "ESCAPE REQUESTED, RETURN TO IGNORE ESCAPE. ";
    std::string want;
    for (int i = 0; i < c.prompts; ++i) want += prompt;
    EXPECT_EQ(output(), want);
    host_console_stop();
  }
}

TEST_F(ConsoleTest, ConsoleAnswersRefusedWithoutConsole) {
  start("C\nT\nr\n");
  std::strcpy(g_exception_program, "EXCPROG");
  g_exception_no_console = 1;
  EXPECT_EQ(escape_or_exception_prompt(1), 1);
  EXPECT_EQ(g_console_pending, 0);
  EXPECT_EQ(output().size(), 3 * std::strlen("PROGRAM EXCEPTION ENCOUNTERED, RETURN TO CONTINUE. "));
}

TEST_F(ConsoleTest, PromptAtEndOfInputEndsTheTask) {
  start("x\n");
  std::strcpy(g_exception_program, ".EXC");
  EXPECT_EXIT(escape_or_exception_prompt(0), ::testing::ExitedWithCode(0), "");
}

TEST(ExceptionStatusText, LayoutOfTheFields) {
  const char* name = "ABCDEFGHIJKL";
  fill_exception_status_text(1, reinterpret_cast<const uint8_t*>(name), 12, 123, 41, 1234567);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(g_tsm_text), 32), "0ABCDEFGH        001230004134567");
  EXPECT_STREQ(reinterpret_cast<const char*>(g_tsm_text + 32), "IJKL");

  fill_exception_status_text(0, reinterpret_cast<const uint8_t*>("PAY"), 3, 10, 2, 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(g_tsm_text), 32), "1PAY             000100000200000");
  EXPECT_EQ(g_tsm_text[32], 0);
}

// Channel 0's driver with a script: each read either throws the given jump
// value or hands over to the console. Every read also notes the error
// number and the precision found then.
std::vector<int32_t> g_script;
size_t g_script_pos = 0;
int g_note_fd = -1;

void scripted_access() {
  if (g_io_op == kOpRead) {
    char note[32];
    const int n = std::snprintf(note, sizeof note, "[%u p%d]", static_cast<unsigned>(g_error_number), g_precision);
    if (write(g_note_fd, note, static_cast<size_t>(n)) < 0) std::abort();
    if (g_script_pos < g_script.size()) {
      g_precision = 7;  // the error must bring the declared precision back
      throw BasicError{g_script[g_script_pos++]};
    }
  }
  host_console_access();
}

TEST_F(ConsoleTest, TopLevelReentersTheLoopByJumpValue) {
  start("");
  g_note_fd = out_fd_;
  g_script = {41, 32767, -1, -5, 32766};
  g_declared_precision = 2;
  g_precision = 2;
  select_channel(kConsoleChannel);
  g_cur_access = scripted_access;
  select_channel(kConsoleChannel | kNoChannelFlag);
  g_console_pending = 1;
  // Errors reached the console of this script: it ends with status 1.
  EXPECT_EXIT(run_top_level(), ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(output(),
            "\nREADY\n[0 p2]"
            "\n!ERROR=41  (Integer Range)\n\nREADY\n[41 p2]"
            "\n!ERROR=0  (File or Record or Device Busy/Timeout Error)\n\nREADY\n[0 p2]"
            "\n!ERROR=-1  (Directive or Function not available in this version of BASIC)\n\nREADY\n[65535 p2]"
            "\nREADY\n[65531 p2]"  // -5: the program ends without a message
            "[0 p7]");             // 32766: restart, no error, no READY of its own
}

}  // namespace

namespace {

TEST(StartupError, ReportsTheNumberAsTheOperatorReadsIt) {
  const std::pair<int32_t, const char*> cases[] = {
      {33, "Error 33 occurred during startup\r\n"},
      {32767, "Error 0 occurred during startup\r\n"},
      {-1, "Error -1 occurred during startup\r\n"},
  };
  for (const auto& [number, want] : cases) {
    ::testing::internal::CaptureStderr();
    report_startup_error(number);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), want);
  }
}

}  // namespace
