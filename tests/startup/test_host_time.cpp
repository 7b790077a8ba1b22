/*
 * Compares the time readings with the system clock and measures how long the delays really take.
 * The delay tests time each call with a steady clock, so changes to the system time do not disturb
 * them. Hooks set by a test are called during the wait, one to keep the console alive and one to
 * end the wait early, and the fixture clears them afterwards.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <chrono>
#include <ctime>

#include "startup/host_time.h"

using Clock = std::chrono::steady_clock;

static double elapsed_ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

TEST(HostClock, ReadsTheSystemClock) {
  uint32_t t = unix_time();
  uint32_t c = static_cast<uint32_t>(std::time(nullptr));
  // Unsigned arithmetic covers both directions: c equal to t gives 1, one second later 2, one
  // earlier 0. A larger step back wraps to a huge number and fails.
  EXPECT_LE(c - t + 1, 2u);  // equal, or a second boundary between the readings
  for (int i = 0; i < 50; ++i) {
    int h = clock_hundredths();
    ASSERT_GE(h, 0);
    ASSERT_LE(h, 99);
  }
  g_zone_minutes = -60;
  g_daylight_active = 1;
  TimeWithZone tz{};
  get_time_and_zone(&tz);
  EXPECT_LE(tz.seconds - t, 1u);
  EXPECT_EQ(tz.zone_minutes, -60);
  EXPECT_EQ(tz.daylight, 1);
  // These are globals and this test has no fixture, so it resets them itself.
  g_zone_minutes = 0;
  g_daylight_active = 0;
}

static int g_pumps = 0;
static void count_pump() { ++g_pumps; }

class Delay : public ::testing::Test {
 protected:
  void TearDown() override {
    g_wait_pump_hook = nullptr;
    g_wait_escape_hook = nullptr;
  }
};

TEST_F(Delay, WakesOnTheDeadlineWhilePumping) {
  g_pumps = 0;
  g_wait_pump_hook = count_pump;
  auto start = Clock::now();
  EXPECT_EQ(delay_hundredths(25), 0);
  double ms = elapsed_ms(start);
  // The lower bound has no slack: 25 hundredths are 250 ms, and waking early is an error.
  EXPECT_GE(ms, 250.0);
  EXPECT_LT(ms, 2500.0);  // generous: the machine may be busy
  EXPECT_GE(g_pumps, 5);  // the console stays alive during the wait

  start = Clock::now();
  EXPECT_EQ(delay_seconds(1), 0);
  ms = elapsed_ms(start);
  EXPECT_GE(ms, 1000.0);
  EXPECT_LT(ms, 3500.0);
}

TEST_F(Delay, ShortAndEmptyDelays) {
  auto start = Clock::now();
  EXPECT_EQ(delay_hundredths(0), 0);
  EXPECT_EQ(delay_hundredths(-5), 0);
  EXPECT_LT(elapsed_ms(start), 50.0);
  start = Clock::now();
  EXPECT_EQ(delay_hundredths_min1(0), 0);
  // The min1 form raises 0 to one hundredth, which is 10 ms.
  EXPECT_GE(elapsed_ms(start), 10.0);
}

// Written by a signal handler and read by the wait, hence volatile sig_atomic_t.
static volatile sig_atomic_t g_escape_flag = 0;
static void on_alarm(int) { g_escape_flag = 1; }
static bool escape_seen() { return g_escape_flag != 0; }

TEST_F(Delay, AnEscapeSignalledDuringTheWaitEndsIt) {
  g_escape_flag = 0;
  g_wait_escape_hook = escape_seen;
  struct sigaction sa = {}, old = {};
  sa.sa_handler = on_alarm;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
  // The zero interval makes the timer fire once only.
  itimerval tv = {{0, 0}, {0, 150000}};  // 150 ms
  ASSERT_EQ(setitimer(ITIMER_REAL, &tv, nullptr), 0);
  auto start = Clock::now();
  EXPECT_EQ(delay_seconds(10), 1);
  double ms = elapsed_ms(start);
  EXPECT_GE(ms, 140.0);
  EXPECT_LT(ms, 5000.0);
  sigaction(SIGALRM, &old, nullptr);
}
