// A listener under the floods a hostile device on the LAN can aim at it, on the loopback of a
// private network namespace: pairing and reconnection still work at once, and the load goes
// away with the flood.
#include <gtest/gtest.h>
#include <unistd.h>

#include "flood_rig.hpp"
#include "lib/test_support.hpp"

namespace quillet::e2e {
namespace {

using namespace std::chrono_literals;

class FloodRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a private network namespace needs root";
    // Each test runs in its own process under ctest, so the namespace is the test's alone.
    ASSERT_TRUE(enter_private_network());
    ASSERT_TRUE(harnesses_.start_a());
    ASSERT_TRUE(harnesses_.start_b());
  }
  void TearDown() override {
    const auto stopped = harnesses_.stop();
    EXPECT_TRUE(stopped) << stopped.error().full_form();
  }

  quillet::testing::TempDir scratch_;
  HarnessPair harnesses_{scratch_.path(), QUILLET_HARNESS};
};

// Waits until `pid` runs with `baseline`'s descriptors and threads again; the last load seen.
ProcessLoad settled_load(pid_t pid, const ProcessLoad& baseline) {
  ProcessLoad seen;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    seen = process_load(pid).value_or(ProcessLoad{});
    if (seen == baseline) break;
    usleep(50'000);
  }
  return seen;
}

TEST_F(FloodRigTest, SlowSendersFromOneAddressLockNobodyOut) {
  const auto baseline = process_load(harnesses_.a_pid());
  ASSERT_TRUE(baseline);
  {
    SlowFlood flood(harnesses_.a_address(), 40, 1s);
    const auto paired = harnesses_.pair(10s);
    ASSERT_TRUE(paired) << paired.error().full_form();
    ASSERT_TRUE(harnesses_.drop_b(10s));
    // One connect cycle (2 s) plus a handshake well inside its deadline.
    const auto back = harnesses_.reconnect_b(12s);
    ASSERT_TRUE(back) << back.error().full_form();
  }
  ASSERT_TRUE(harnesses_.drop_b(10s));
  EXPECT_EQ(settled_load(harnesses_.a_pid(), *baseline), *baseline);
}

TEST_F(FloodRigTest, AJoinBehindAQueueOfDeadConnectionsSucceedsAtOnce) {
  EXPECT_EQ(queue_dead_connections(harnesses_.a_address(), 200), 200u);
  const auto paired = harnesses_.pair(10s);
  ASSERT_TRUE(paired) << paired.error().full_form();
}

}  // namespace
}  // namespace quillet::e2e
