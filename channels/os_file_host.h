// Settings of the configuration and of the request gate that the file and
// lock layers read, defined by the PRM options (startup/prm_options.cpp).
// The task's lock key and the waits come from the host services.
#pragma once
#include <cstdint>

#include "startup/host_time.h"
#include "startup/task_id.h"

extern uint8_t g_prm_waitlock;         // WAITLOCK= seconds, 0-60 (15)
extern uint8_t g_prm_readonly;         // PRM READONLY
extern uint8_t g_journal_holds_locks;  // the journal keeps the statement's locks
