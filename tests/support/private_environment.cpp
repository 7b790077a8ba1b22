// Linked into every test executable as an object of its own (a static
// library's member is linked only when something refers to it).
#include <cstdlib>

#include "support/private_environment.h"

namespace {

// Set for the tasks of a test process: a test executable that a test runs
// as a task of its own (a frame test's subject) keeps the settings folder
// it was given instead of making another.
constexpr char kPrivateSettingsMarker[] = "KB_TEST_PRIVATE_SETTINGS";

[[maybe_unused]] const bool g_private_environment_set = [] {
  setenv("XDG_RUNTIME_DIR", default_runtime_dir().c_str(), 1);
  if (std::getenv(kPrivateSettingsMarker) == nullptr) {
    setenv("XDG_CONFIG_HOME", private_config_home().c_str(), 1);
    setenv(kPrivateSettingsMarker, "1", 1);
  }
  return true;
}();

}  // namespace
