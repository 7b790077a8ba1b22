// Seconds since a steady-clock instant: how the tests that time a wait or a
// time-out measure it.
#pragma once
#include <chrono>

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
