#include "startup/session_stage.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "channels/shmem_access.h"
#include "engine/console_output.h"
#include "engine/tracked_memory.h"
#include "extdata/extdata_services.h"
#include "extdata/gateway_client.h"
#include "extdata/odbc_layer.h"
#include "startup/host_time.h"
#include "startup/environment.h"
#include "startup/event_log.h"
#include "startup/task_slot.h"
#include "startup/window_settings.h"

void (*g_terminal_stage_hook)(int stage) = nullptr;
void (*g_file_layer_stage_hook)(int stage) = nullptr;
void (*g_companion_close_hook)() = nullptr;
bool (*g_companion_alive_hook)() = nullptr;
void (*g_dde_shutdown_hook)() = nullptr;
void (*g_exit_detach_hook)() = nullptr;

// The normal end gives the terminal back first, to the modes in which its
// interrupt key raises SIGINT, and closes the files after. A key pressed
// as the task ends (its work done) must not kill it there: the end would
// be reported as a death by signal, and the files left half closed. The
// signal stays blocked and goes with the process.
static void hold_interrupts_to_the_end() {
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
}

static void layers_stage(int stage) {
  if (stage == kStageNormalEnd) hold_interrupts_to_the_end();
  if (g_terminal_stage_hook) g_terminal_stage_hook(stage);
  if (g_file_layer_stage_hook) g_file_layer_stage_hook(stage);
}

void wait_companion_close() {
  while (g_companion_alive_hook && g_companion_alive_hook()) {
    if (g_wait_pump_hook) g_wait_pump_hook();
    delay_hundredths(1);
  }
}

int run_session_stage(int stage) {
  if (stage == kStageNormalEnd) {
    if (g_companion_close_hook) {
      g_companion_close_hook();
      wait_companion_close();
    }
    save_window_settings();
  }
  layers_stage(stage);
  if (stage == kStageNormalEnd) {
    const char* path = g_arguments.empty() ? "" : g_arguments[0].c_str();
    if (g_eventlog_open) eventlog_report(kEventNormalEnd, 1, 0, 0, path);
    process_exit(normal_end_status());
  }
  if (stage == kStageAbnormalEnd) {
    if (g_eventlog_open) eventlog_report(kEventAbnormalEnd, 0, 0, 0, nullptr);
    process_exit(1);
  }
  return 1;
}

void process_exit(int code) {
  remote_session_end();
  gateway_disconnect_all();
  odbc_free_env();
  btrieve_reset();
  if (g_dde_shutdown_hook) g_dde_shutdown_hook();
  release_session_locks();
  release_shared_views();
  if (g_exit_detach_hook) g_exit_detach_hook();
  mem_free_all();
  std::fflush(nullptr);
  std::exit(code);
}

void exit_after_release(int code) {
  layers_stage(kStageNormalEnd);
  process_exit(code);
}
