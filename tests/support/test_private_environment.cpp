// The environment a test process gives its tasks: a task at a terminal,
// started with nothing of its own set, keeps its settings in the process's
// private folder and never in the user's. Each way of starting a task
// below is one the suites use without naming a settings folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/private_environment.h"
#include "support/run_kbasic.h"
#include "support/tmux_session.h"
#include "tests/support/kbasic_task_dir.h"

namespace {

namespace fs = std::filesystem;

bool inside(const std::string& path, const std::string& dir) {
  const std::string d = fs::weakly_canonical(dir).string() + "/";
  return (fs::weakly_canonical(path).string() + "/").rfind(d, 0) == 0;
}

// Nothing is started while the process's own folder is not in place: a
// task would write the user's KMX.INI.
TEST(PrivateEnvironment, TheProcessHasItsOwnSettingsFolder) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config, private_config_home());
  ASSERT_TRUE(fs::is_directory(config));
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    EXPECT_FALSE(inside(config, std::string(home) + "/.config")) << config;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  ASSERT_NE(runtime, nullptr);
  EXPECT_EQ(runtime, default_runtime_dir());
}

class PrivateEnvironmentTmux : public ::testing::Test, protected TmuxServer {
 protected:
  PrivateEnvironmentTmux() : TmuxServer("kbprivenv") {}
  void SetUp() override {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config == nullptr || config != private_config_home()) GTEST_FAIL() << "no private settings folder";
  }
};

TEST_F(PrivateEnvironmentTmux, ATerminalTaskSavesItsSettingsThere) {
  const std::string settings = private_config_home() + "/Kestrelmount Software";
  fs::remove_all(settings);
  const std::string dir = kbtask::task_dir(15);
  // The pane's command sets nothing: what the task sees is what tmux
  // passed on from this process.
  tmux("-f /dev/null new-session -d -x 100 -y 30 -c " + dir + " -s t \"" KBASIC_PATH
       "; echo EXIT=\\$?; sleep 60\"");
  ASSERT_TRUE(wait_for("READY")) << screen();
  tmux("send-keys -t t RELEASE Enter");
  ASSERT_TRUE(wait_for("EXIT=0")) << screen();

  ASSERT_TRUE(fs::exists(settings + "/KMX.INI")) << screen();
  for (const fs::directory_entry& e : fs::directory_iterator(settings))
    EXPECT_EQ(e.path().filename(), "KMX.INI") << "left behind: " << e.path();
}

}  // namespace
