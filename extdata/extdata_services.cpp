#include "extdata/extdata_services.h"

#include "startup/task_id.h"
#include "startup/task_slot.h"

int remote_session_start() {
  int32_t first = g_task_id_arg ? task_id_to_number(g_task_id) : 0;
  return claim_task_slot(first < 0 ? 0 : first) >= 0 ? 1 : 0;
}

void remote_share_slot_settings() {}

