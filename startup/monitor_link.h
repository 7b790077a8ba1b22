// The link to an external monitor program: a named shared-memory block the
// monitor creates for this process, beginning with "VARNOCK".
#pragma once
#include <cstdint>
#include <string>

extern uint8_t* g_monlink_block;   // the mapped block, null when not attached
extern uint8_t g_monlink_tried;    // an attach has been attempted
extern int g_monlink_error;        // the system error of the last failed open or map

constexpr size_t kMonlinkBlockSize = 4096;

// The shared-memory name of the block for a process id.
std::string monlink_block_name(int32_t process_id);

// 2 attached now, 1 still attached, 0 not attached (also when the monitor
// has closed: bytes 14-15 "99" are reset to "00" and the link closed).
int monlink_attach();
void monlink_close();

// The monitor's command digit for TCB(0): '1' to '9' at offset 21 of the
// attached block as 1 to 9; anything else, or no block attached, is 0.
int32_t monitor_digit();
