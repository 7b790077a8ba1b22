// The ISAM access method's own helpers beside the routine the access-method
// table holds (isam_access, declared with the table).
#pragma once
#include <cstdint>

// Sets g_io_status from an engine error number; the number is kept in
// g_os_error.
void isam_error_to_status(int32_t error);
