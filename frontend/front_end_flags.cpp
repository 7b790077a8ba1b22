/*
 * Holds the remote-console flag, which is 0 until something sets it.
 */
#include "frontend/front_end_flags.h"

uint8_t g_remote_console = 0;
