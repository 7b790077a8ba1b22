// The OPT= results of a record transfer that the special channels read
// (defined with the I/O statements).
#pragma once
#include <cstdint>

extern uint8_t g_opt_socket;        // OPT="SOCKET" on channel 0
extern uint8_t g_opt_socket_close;  // OPT="SOCKET|CLOSE" on channel 0
extern uint8_t g_opt_signal;        // the signal bits below
constexpr uint8_t kSignalFlag = 0x01;   // OPT="SIGNAL=..."
constexpr uint8_t kNoBlockFlag = 0x04;  // OPT="NOBLOCK"
