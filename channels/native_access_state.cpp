// Request state that the I/O statements and program executors leave for
// the native and TEXT access routines.
#include "channels/native_access.h"

#include "channels/access_methods.h"

uint8_t* g_transfer_area = nullptr;
uint32_t g_transfer_size = 0;
ProgramSaveValues g_program_save_values{};
// The routine compatible-ISAM MSORT requests are handed to.
AccessRoutine g_isam_access = isam_access;
