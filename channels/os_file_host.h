// Settings of the configuration and of the request gate that the file and
// lock layers read. Their owners (the PRM reader, the journal) define them;
// os_file_host.cpp gives weak defaults so the file layer links and runs on
// its own until those owners are present. The task's lock key and the
// waits come from the host services.
#pragma once
#include <cstdint>

#include "startup/host_time.h"
#include "startup/task_id.h"

extern uint8_t g_prm_waitlock;         // WAITLOCK= seconds, 0-60 (15)
extern uint8_t g_prm_readonly;         // PRM READONLY
extern uint8_t g_journal_holds_locks;  // the journal keeps the statement's locks
