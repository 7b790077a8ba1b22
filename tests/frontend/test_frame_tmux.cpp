// The host terminal as the frame, in a private tmux server: the title, the
// per-user settings file read at the start and written at the end, the
// terminal size of the product settings, focus reports, the autosize
// requests to the host and the end by SIGTERM. The test executable is its
// own subject: started with KB_FRAME_SUBJECT set and only the subject test
// selected, it starts as kbasic does, its product settings file the one
// KB_FRAME_PRODUCT names.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frontend/instance.h"
#include "platform/ini_file.h"
#include "startup/install_paths.h"
#include "support/run_kbasic.h"
#include "support/shell_text.h"
#include "support/tmux_session.h"

namespace {

void use_test_product_file() {
  if (const char* path = std::getenv("KB_FRAME_PRODUCT")) g_product_ini_path = path;
}

using shell_text::write_file;

using shell_text::read_file;

class FrameTmux : public ::testing::Test, protected TmuxServer {
 protected:
  FrameTmux() : TmuxServer("kbframe") {}
  void SetUp() override {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    dir_ = make_temp_dir();
    user_file_ = dir_ + "/cfg/Kestrelmount Software/KMX.INI";
    product_file_ = dir_ + "/PRODUCT.INI";
    shell_output("mkdir -p '" + dir_ + "/cfg/Kestrelmount Software'");
    install_terminal_config(dir_);
  }
  // `first`: a shell command the pane runs before the subject starts.
  void start(const std::string& first = "true") {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    tmux("-f /dev/null new-session -d -x 140 -y 40 -s t \"" + first + " && cd " + dir_ +
         " && printf '\\033]0;ORIGINAL\\007' && XDG_RUNTIME_DIR=" + dir_ + " XDG_CONFIG_HOME=" + dir_ +
         "/cfg KB_FRAME_SUBJECT=1 KB_FRAME_PRODUCT=" +
         product_file_ + " " + self + " --gtest_filter=FrameSubject.Session; echo EXIT=\\$?; sleep 60\"");
    ASSERT_TRUE(wait_for("READY")) << screen();
  }
  std::string title() {
    std::string t = tmux("display -p -t t '#{pane_title}'");
    while (!t.empty() && t.back() == '\n') t.pop_back();
    return t;
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::istringstream in(screen());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  void release() {
    tmux("send-keys -t t RELEASE Enter");
    ASSERT_TRUE(wait_for("EXIT=")) << screen();
  }
  std::string user(const char* section, const char* key) { return ini_read_string(user_file_, section, key, "?"); }
  std::string dir_, user_file_, product_file_;
};

}  // namespace

TEST(FrameSubject, Session) {
  if (std::getenv("KB_FRAME_SUBJECT") == nullptr) GTEST_SKIP() << "the subject of the frame tests";
  g_install_paths_hook = use_test_product_file;
  char name[] = "kbasic";
  char* argv[] = {name, nullptr};
  const int status = WinMain(1, argv);
  std::_Exit(g_gui_ready ? status : 1);
}

TEST_F(FrameTmux, FirstRunShowsTheTitleAndSavesTheDefaults) {
  start();
  // The task is the first of its user here: it serves DDE.
  EXPECT_EQ(title(), "Kestrelmount[S/C]");
  release();
  EXPECT_NE(screen().find("EXIT=0"), std::string::npos) << screen();
  EXPECT_EQ(title(), "ORIGINAL");
  const struct {
    const char* section;
    const char* key;
    const char* value;
  } saved[] = {
      {"Window Flags", "showState", "3"},
      {"Window Flags", "autosize", "0"},
      {"Window Flags", "mode_132", "0"},
      {"Font Information", "lfFaceName", "DejaVu Sans Mono"},
      {"Font Information", "lfHeight", "-13"},
      {"Font Information", "pr_lfFaceName", "Courier New"},
  };
  for (const auto& s : saved) EXPECT_EQ(user(s.section, s.key), s.value) << s.key;
}

TEST_F(FrameTmux, SavedSettingsAreReadMovedIntoViewAndKept) {
  write_file(user_file_,
             "[Window Flags]\nmode_132=1\nshowState=0\ncustom=7\n[Window Position]\nwindow_left=-50\n"
             "window_right=750\nwindow_bottom=600\n[Other]\nx=1\n");
  write_file(product_file_, "[BASIC]\nwindow_name=PAYROLL\n");
  start();
  EXPECT_EQ(title(), "PAYROLL");
  // 132 columns from the start: a line of 100 does not wrap.
  tmux("send-keys -t t 'PRINT \"" + std::string(100, 'W') + "\"' Enter");
  ASSERT_TRUE(wait_for(std::string(100, 'W'), 2)) << screen();
  release();
  EXPECT_EQ(user("Window Position", "window_left"), "0");
  EXPECT_EQ(user("Window Position", "window_right"), "800");
  EXPECT_EQ(user("Window Flags", "mode_132"), "1");
  EXPECT_EQ(user("Window Flags", "showState"), "3");
  EXPECT_EQ(user("Window Flags", "custom"), "7");
  EXPECT_EQ(user("Other", "x"), "1");
}

TEST_F(FrameTmux, ProductSizeSettingsGiveTheTerminalWindowsSize) {
  write_file(product_file_, "[BASIC]\nwindow_hsize=80\nwindow_vsize=20\n");
  start();
  // The scrolling region is 20 rows above the window's bottom row: after
  // 40 lines the host's rows below the window stay empty, and no line is
  // wider than 80 columns.
  tmux("send-keys -t t '10 FOR I=1 TO 40' Enter '20 PRINT \"" + std::string(90, 'L') + "\"' Enter '30 NEXT I' Enter");
  tmux("send-keys -t t 'RUN' Enter");
  ASSERT_TRUE(wait_for("LLLLLLLLLL\n\nREADY")) << screen();
  const std::vector<std::string> l = lines();
  for (size_t row = 0; row < l.size(); ++row) {
    EXPECT_LE(l[row].size(), 80u) << row;
    if (row >= 21) {
      EXPECT_EQ(l[row], "") << row << "\n" << screen();
    }
  }
  ASSERT_GT(l.size(), 20u);
  EXPECT_EQ(l[19], ">") << screen();  // the last row of the scrolling region
  release();
}

TEST_F(FrameTmux, FocusReportsHideAndShowTheCursor) {
  start();
  auto cursor_shown = [&] {
    std::string f = tmux("display -p -t t:0 '#{cursor_flag}'");
    return f.rfind("1", 0) == 0;
  };
  ASSERT_TRUE(cursor_shown());
  // The host's focus reports, as a terminal with focus reporting sends them.
  tmux("send-keys -t t -H 1b 5b 4f");
  bool hidden = false;
  for (int i = 0; i < 100 && !hidden; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    hidden = !cursor_shown();
  }
  EXPECT_TRUE(hidden);
  tmux("send-keys -t t -H 1b 5b 49");
  bool shown = false;
  for (int i = 0; i < 100 && !shown; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    shown = cursor_shown();
  }
  EXPECT_TRUE(shown);
}

TEST_F(FrameTmux, SigtermEndsTheTaskAsReleaseDoesWithSettingsSaved) {
  start();
  const std::string shell = tmux("display -p -t t '#{pane_pid}'");
  const std::string children = read_file("/proc/" + std::to_string(std::atoi(shell.c_str())) + "/task/" +
                                         std::to_string(std::atoi(shell.c_str())) + "/children");
  const pid_t subject = std::atoi(children.c_str());
  ASSERT_GT(subject, 0) << children;
  // At a prompt, and inside a running loop.
  tmux("send-keys -t t '10 GOTO 10' Enter RUN Enter");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(kill(subject, SIGTERM), 0);
  ASSERT_TRUE(wait_for("EXIT=")) << screen();
  EXPECT_NE(screen().find("EXIT=0"), std::string::npos) << screen();
  EXPECT_EQ(user("Window Flags", "showState"), "3");
  EXPECT_EQ(title(), "ORIGINAL");
}

TEST_F(FrameTmux, AltMenusRestoreTheScreenAndRunTheirCommands) {
  start();
  const std::string before = tmux("capture-pane -p -e -t t");
  tmux("send-keys -t t M-e");
  ASSERT_TRUE(wait_for("Edit: Copy Paste")) << screen();
  tmux("send-keys -t t Left Left");  // Edit, File, Function Keys
  ASSERT_TRUE(wait_for("Function Keys: CR F1")) << screen();
  tmux("send-keys -t t Escape");
  bool same = false;
  for (int i = 0; i < 100 && !same; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    same = tmux("capture-pane -p -e -t t") == before;
  }
  EXPECT_TRUE(same) << screen();

  // Exit is greyed: its letter does nothing, and the menu stays.
  tmux("send-keys -t t M-f x");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_NE(screen().find("File: (Exit)"), std::string::npos) << screen();
  tmux("send-keys -t t Escape");
  for (int i = 0; i < 100 && screen().find("File: (Exit)") != std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

  // About: the banner line over the bottom row until a key is pressed.
  tmux("send-keys -t t M-f a");
  ASSERT_TRUE(wait_for("\nAbout Kestrelmount: Kestrelmount Environment  Level 8.7.0  (press a key)\n")) << screen();
  tmux("send-keys -t t x");
  same = false;
  for (int i = 0; i < 100 && !same; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    same = tmux("capture-pane -p -e -t t") == before;
  }
  EXPECT_TRUE(same) << screen();

  // Terminal, 132 Columns: a line of 100 no longer wraps.
  // (The switch clears the screen.)
  tmux("send-keys -t t M-t 1");
  for (int i = 0; i < 100 && screen().find("READY") != std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The typed line is echoed: the switch leaves the window printing.
  tmux("send-keys -t t 'PRINT \"" + std::string(100, 'W') + "\"' Enter");
  ASSERT_TRUE(wait_for(std::string(100, 'W') + "\n")) << screen();
  EXPECT_NE(screen().find("PRINT \"" + std::string(100, 'W') + "\"\n"), std::string::npos) << screen();
  // File, ODBC, Show ODBC Errors.
  tmux("send-keys -t t M-f o s");
  // Function Keys, F13: the INPUT ends with that key.
  tmux("send-keys -t t '10 INPUT X$' Enter '20 PRINT CTL' Enter RUN Enter");
  tmux("send-keys -t t M-f Left");
  ASSERT_TRUE(wait_for("Function Keys:")) << screen();
  for (int i = 0; i < 13; ++i) tmux("send-keys -t t Down");
  tmux("send-keys -t t Enter");
  ASSERT_TRUE(wait_for("\n 13\n")) << screen();
  release();
  EXPECT_EQ(user("Window Flags", "ODBCErrors"), "1");
  EXPECT_EQ(user("Window Flags", "mode_132"), "1");
}

// The column switch at READY clears the screen but for the line being
// typed: the prompt and the text stay where they were, both ways, and the
// line goes on from there.
TEST_F(FrameTmux, TheColumnSwitchAtReadyKeepsTheLineBeingTyped) {
  start();
  tmux("send-keys -t t 'PRINT 12'");
  ASSERT_TRUE(wait_for(">PRINT 12")) << screen();
  auto cursor_line = [&] {
    const int row = std::atoi(tmux("display -p -t t '#{cursor_y}'").c_str());
    const std::vector<std::string> l = lines();
    return row < static_cast<int>(l.size()) ? l[static_cast<size_t>(row)] : std::string();
  };
  for (const char* width : {"132", "80"}) {
    tmux("send-keys -t t M-t 1");
    for (int i = 0; i < 100 && screen().find("READY") != std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(screen().find("READY"), std::string::npos) << width << "\n" << screen();
    EXPECT_EQ(cursor_line(), ">PRINT 12") << width << "\n" << screen();
  }
  tmux("send-keys -t t 3 Enter");
  ASSERT_TRUE(wait_for("\n 123\n")) << screen();
  EXPECT_NE(screen().find(">PRINT 123\n"), std::string::npos) << screen();
  release();
}

TEST_F(FrameTmux, AutosizeAsksTheHostForTheTerminalsSize) {
  write_file(user_file_, "[Window Flags]\nautosize=1\nmode_132=0\n");
  // Everything the task writes to the host, as tmux receives it (tmux
  // itself takes no resize requests). The pane waits for the pipe.
  const std::string sent = dir_ + "/sent";
  std::thread pipe([&] {
    for (int i = 0; i < 200 && access(sent.c_str(), F_OK) != 0; ++i) {
      tmux("pipe-pane -O -t t 'cat > " + sent + "'");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  start("until [ -e " + sent + " ]; do sleep 0.05; done");
  pipe.join();
  // The size requests sent so far, in order.
  auto requests = [&] {
    std::string seen;
    const std::string bytes = read_file(sent);
    for (size_t at = bytes.find("\x1b[8;"); at != std::string::npos; at = bytes.find("\x1b[8;", at + 1))
      seen += bytes.substr(at + 2, bytes.find('t', at) - at - 1) + " ";
    return seen;
  };
  auto after_menu = [&](const char* keys, const std::string& expected) {
    tmux(std::string("send-keys -t t M-t ") + keys);
    std::string seen;
    for (int i = 0; i < 60 && (seen = requests()) != expected; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(seen, expected) << keys;
  };
  EXPECT_EQ(requests(), "8;25;80t ");
  // The column switch asks for the new width; switched off, neither the
  // toggle nor a switch asks; switched on again it asks at once.
  after_menu("1", "8;25;80t 8;25;132t ");
  after_menu("a", "8;25;80t 8;25;132t ");
  after_menu("1", "8;25;80t 8;25;132t ");
  after_menu("a", "8;25;80t 8;25;132t 8;25;80t ");
  release();
  EXPECT_EQ(user("Window Flags", "autosize"), "1");
  EXPECT_EQ(user("Window Flags", "mode_132"), "0");
}
