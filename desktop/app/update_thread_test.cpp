/*
 * Runs the thread body directly with a stub check: while the queue is open the result arrives as
 * one UpdateResult event, and after the queue closes the check still runs but nothing is queued.
 */
#include "app/update_thread.hpp"

#include <gtest/gtest.h>

namespace quillet::app {
namespace {

TEST(UpdateThread, PostsTheResultOrDropsItOnceTheLoopIsGone) {
  const updates::UpdateCheckResult available{updates::UpdateCheckResult::Available{"2.0.0"}};
  auto queue = std::make_shared<shell::EventQueue>();
  update_thread_main(shell::EventLoopProxy(queue), [&] { return available; });
  auto events = queue->take_all();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events.front(), shell::LoopEvent(UserEvent::UpdateResult{available}));

  queue->close();
  bool checked = false;
  update_thread_main(shell::EventLoopProxy(queue), [&] {
    checked = true;
    return available;
  });
  EXPECT_TRUE(checked);
  EXPECT_TRUE(queue->take_all().empty());
}

}  // namespace
}  // namespace quillet::app
