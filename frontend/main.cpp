// Program entry of kbasic.
#include "engine/top_level.h"
#include "frontend/instance.h"
#include "platform/standard_streams.h"

int main(int argc, char** argv) {
  reopen_closed_standard_streams();
  if (const int status = command_line_outcome(argc, argv); status >= 0) return status;
  // A start-up that failed has reported why; the exit status says so too.
  if (!init_instance(argc, argv)) return 1;
  return run_top_level();
}
