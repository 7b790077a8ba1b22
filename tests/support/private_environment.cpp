// Linked into every test executable as an object of its own (a static
// library's member is linked only when something refers to it).
#include <cstdlib>

#include "support/private_environment.h"

namespace {

[[maybe_unused]] const bool g_private_environment_set = [] {
  setenv("XDG_RUNTIME_DIR", default_runtime_dir().c_str(), 1);
  setenv("XDG_CONFIG_HOME", private_config_home().c_str(), 1);
  return true;
}();

}  // namespace
