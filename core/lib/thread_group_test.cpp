/*
 * Checks that ThreadGroup joins single ended threads while another is still running, that a
 * BrokenInvariant escaping a body is printed as one line, and that the end callback fires once a
 * thread can be reaped.
 */
#include "lib/thread_group.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "lib/invariant.hpp"

namespace quillet {
namespace {

TEST(ThreadGroup, EndedThreadsAreJoinedAndABrokenInvariantIsPrinted) {
  struct Case {
    const char* name;
    bool broken;
    std::string printed;
  };
  const Case cases[] = {
      {"returns", false, ""},
      {"breaks an invariant", true, "lock poisoned\n"},
  };
  for (const Case& c : cases) {
    ThreadGroup group;
    std::promise<void> release;
    // This thread blocks until release is set, so it stays in the group and the reap calls below
    // see one thread still running.
    const auto held = group.spawn([gate = release.get_future()]() mutable { gate.wait(); });
    ::testing::internal::CaptureStderr();
    const auto ended = group.spawn([&] {
      if (c.broken) throw BrokenInvariant("lock poisoned");
    });
    EXPECT_NE(held, ended);
    group.join(ended);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.printed) << c.name;
    EXPECT_EQ(group.size(), 1u) << c.name;
    group.join(ended);                            // already gone: nothing to wait for
    EXPECT_TRUE(group.reap().empty()) << c.name;  // the held thread is still running

    release.set_value();
    std::vector<ThreadGroup::Id> reaped;
    while (reaped.empty()) reaped = group.reap();
    EXPECT_EQ(reaped, std::vector<ThreadGroup::Id>{held}) << c.name;
    EXPECT_EQ(group.size(), 0u) << c.name;
  }
}

TEST(ThreadGroup, TellsItsOwnerWhenAThreadCanBeReaped) {
  std::promise<void> ended;
  ThreadGroup group([&] { ended.set_value(); });
  const auto id = group.spawn([] {});
  ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(group.reap(), std::vector<ThreadGroup::Id>{id});
}

}  // namespace
}  // namespace quillet
