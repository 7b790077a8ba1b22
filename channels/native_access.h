// The access routine of native files (INDEXED, SERIAL, SORT, DIRECT,
// PROGRAM) and of sort files read through the compatible sort layer.
#pragma once

// Performs g_io_op on the current channel; reports through g_io_status.
void native_access();
// The access routine of sort-file channels opened in the compatible mode.
void compat_msort_access();
