// The OPEN paths of shared-memory (OPT="SHMEM") and socket (OPT="SOCKET")
// channels, and ERASE of a shared-memory name.
#pragma once
#include <cstdint>

#include "engine/value_cell.h"

// Open the current channel (g_channel_number, its entry made) on the named
// block or on host:port; 0 with the channel saved, or the error number with
// the temporary records freed (the caller removes the entry and raises).
int32_t open_shmem_channel(const ValueCell& name);
int32_t open_socket_channel(const ValueCell& name);
// ERASE with OPT="SHMEM": the name is checked and nothing changes; 0 or 46.
int32_t erase_shmem_area(const ValueCell& name);
