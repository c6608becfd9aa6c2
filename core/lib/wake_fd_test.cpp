/*
 * Tests WakeFd with wait_readable. A ring ends a wait whether it comes before or during it, clear
 * forgets rings, any readable descriptor ends the wait, and a passed deadline returns false at
 * once.
 */
#include "lib/wake_fd.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <vector>

namespace quillet {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The waits below are given a far deadline: only the event they wait for can end them.
constexpr auto far = 1h;

bool wait_far(std::vector<int> fds) {
  const auto now = Clock::now();
  return wait_readable(fds, now + far, now);
}

TEST(WakeFd, ARingEndsTheWaitAlsoWhenItCameFirstAndClearingForgetsIt) {
  auto wake = WakeFd::create();
  ASSERT_TRUE(wake);
  const int fd = (*wake)->fd();

  // The -1 entry checks that negative descriptors are skipped rather than breaking the wait.
  auto waiting = std::async(std::launch::async, [&] { return wait_far({-1, fd}); });
  (*wake)->ring();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());

  (*wake)->ring();  // a ring before the wait is kept for it
  EXPECT_TRUE(wait_far({fd}));

  (*wake)->clear();
  const auto now = Clock::now();
  // until equals now, so this is a zero-timeout poll that reports only the current state.
  EXPECT_FALSE(wait_readable(std::vector{fd}, now, now)) << "cleared";
}

TEST(WakeFd, AReadableSocketEndsTheWait) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd a(pair[0]), b(pair[1]);
  auto wake = WakeFd::create();
  ASSERT_TRUE(wake);
  auto waiting = std::async(std::launch::async, [&] { return wait_far({a.get(), (*wake)->fd()}); });
  // One byte written to b makes a readable. That ends the wait even though the WakeFd was never
  // rung.
  ASSERT_EQ(::send(b.get(), "x", 1, MSG_NOSIGNAL), 1);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
}

TEST(WakeFd, APassedDeadlineReturnsAtOnce) {
  auto wake = WakeFd::create();
  ASSERT_TRUE(wake);
  const auto now = Clock::now();
  // The deadline is a second in the past, and wait_readable clamps the remaining time to zero.
  EXPECT_FALSE(wait_readable(std::vector{(*wake)->fd()}, now - 1s, now));
}

}  // namespace
}  // namespace quillet
