// Waits on a socket that keep the task responsive: poll in short steps,
// pumping the console between them, so that the interrupt key ends a wait.
#pragma once
#include <cstdint>

enum class SocketWait { kReady, kTimeout, kEscape, kError };

// Waits until fd has one of `events` (POLLIN, POLLOUT) or timeout_ms
// passed (negative: no limit). kError with errno set.
SocketWait wait_socket(int fd, short events, int64_t timeout_ms);

// Waits timeout_ms pumping the console; false when an escape ended it.
bool pause_pumping(int64_t timeout_ms);
