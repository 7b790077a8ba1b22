// Program entry of kbasic.
#include "engine/top_level.h"
#include "frontend/instance.h"

int main(int argc, char** argv) {
  // A start-up that failed has reported why; the exit status says so too.
  if (!init_instance(argc, argv)) return 1;
  return run_top_level();
}
