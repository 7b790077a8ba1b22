// The access routine of TEXT files: lines ended by CR LF, read by position.
#pragma once

// Performs g_io_op on the current channel; reports through g_io_status.
void text_access();
