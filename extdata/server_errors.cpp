/*
 * Storage for the last reported failure, zero until something is recorded.
 */
#include "extdata/server_errors.h"

int32_t g_server_error = 0;
int32_t g_remote_error_values[4] = {0, 0, 0, 0};
