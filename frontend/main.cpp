// Program entry of kbasic.
#include "frontend/instance.h"
#include "platform/standard_streams.h"

int main(int argc, char** argv) {
  reopen_closed_standard_streams();
  if (const int status = command_line_outcome(argc, argv); status >= 0) return status;
  const int status = WinMain(argc, argv);
  // A start-up that failed has reported why; the exit status says so too.
  return g_gui_ready ? status : 1;
}
