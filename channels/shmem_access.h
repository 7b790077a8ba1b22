// Shared-memory channels: a named block of memory every task that opens the
// same name sees, read and written in pieces at a byte position.
#pragma once
#include <cstdint>
#include <string>

// The access routine of SHMEM channels (operations 1 OPEN, 2 CLOSE, 3
// write, 4 and 5 read, 8 ERASE); reports through g_io_status.
void shmem_access();

// The operating-system name of a block: "/kbasic.", the user's uid, "." and
// the OPEN name with every byte but letters, digits, "." and "_" as %XX.
std::string shmem_os_name(const uint8_t* name, uint32_t length);

// At the end of the process: each block no other process holds is removed,
// so that the next task to open its name starts from zeros.
void release_shared_views();
