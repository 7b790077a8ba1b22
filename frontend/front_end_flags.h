// Front-end state that the start-up and host services read.
#pragma once
#include <cstdint>

// 1 in remote-console mode (TERM is "JKmcCon"): no windows; the terminal is
// driven over an inherited socket.
extern uint8_t g_remote_console;
