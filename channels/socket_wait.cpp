// Socket waits in poll steps with the console pumped between them.
#include "channels/socket_wait.h"

#include <poll.h>

#include <cerrno>
#include <chrono>

#include "engine/console_output.h"
#include "engine/main_loop.h"

namespace {

// Both waits fix a steady-clock deadline once, then loop: pump, test g_escape_pending, work out
// the time left and block in poll for at most this step. The step thus bounds how long a blocked
// poll can delay noticing an escape.
constexpr int64_t kStepMs = 100;

using Clock = std::chrono::steady_clock;

}  // namespace

SocketWait wait_socket(int fd, short events, int64_t timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    pump_messages();
    if (g_escape_pending) return SocketWait::kEscape;
    int64_t step = kStepMs;
    if (timeout_ms >= 0) {
      const int64_t left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // A zero timeout pumps once and ends here without polling, even if the socket is ready. With
      // 250 ms the steps are about 100, 100 and 50.
      if (left <= 0) return SocketWait::kTimeout;
      if (left < step) step = left;
    }
    struct pollfd p {fd, events, 0};
    const int r = poll(&p, 1, static_cast<int>(step));
    if (r < 0) {
      // A signal costs no extra time, since the deadline is absolute.
      if (errno == EINTR) continue;
      return SocketWait::kError;
    }
    if (r > 0) {
      // A hang-up or error counts as ready: the receive or send that
      // follows tells which.
      return SocketWait::kReady;
    }
  }
}

bool pause_pumping(int64_t timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    pump_messages();
    if (g_escape_pending) return false;
    const int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return true;
    // Without descriptors poll only sleeps; an early wake-up just recomputes the rest.
    poll(nullptr, 0, static_cast<int>(left < kStepMs ? left : kStepMs));
  }
}
