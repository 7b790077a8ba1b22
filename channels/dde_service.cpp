// The DDE service of this task: only the first task of the user offers it;
// later ones find it answering and leave it to that task.
#include <errno.h>

#include "channels/dde_channel.h"
#include "platform/dde_link.h"
#include "startup/session_stage.h"

uint8_t g_dde_active = 0;
int32_t g_dde_last_result = 0;

namespace {
constexpr const char* kDdeTopic = "BASIC";
}

std::string dde_module_name() {
  // The name the program was started by: a link of another name to the
  // program offers that name.
  std::string name = program_invocation_short_name != nullptr ? program_invocation_short_name : "";
  if (const size_t dot = name.find('.'); dot != std::string::npos && dot > 0) name.erase(dot);
  return name.empty() ? std::string("kbasic") : name;
}

int dde_init() {
  g_dde_shutdown_hook = dde_shutdown;
  const int r = dde_link_serve(dde_module_name(), kDdeTopic);
  g_dde_active = r == 1 ? 1 : 0;
  return r >= 0 ? 1 : 0;
}

void dde_shutdown() {
  if (!g_dde_active) return;
  dde_link_stop();
  g_dde_active = 0;
}
