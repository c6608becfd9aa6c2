/*
 * Checks the event loop's contract: Init first, then posts in order from any thread, no re-entry
 * of the handler from a nested main loop, a wake-up at a WaitUntil deadline, and nothing handled
 * after the exit.
 */
#include "shell/event_loop.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quillet::shell {
namespace {

// A Fatal user event whose text makes it distinct, used only as a payload.
app::UserEvent fatal(std::string text) {
  return app::UserEvent::Fatal{std::move(text)};
}

TEST(EventLoop, InitComesFirstThenPostsInOrderAndPostingFailsAfterTheEnd) {
  EventLoop loop;
  const EventLoopProxy proxy = loop.proxy();
  // A post before run succeeds and still comes after Init.
  ASSERT_TRUE(proxy.post(fatal("before run")));
  std::vector<LoopEvent> seen;
  // Declared outside the handler so the thread is joined only when the test ends, after run has
  // returned.
  std::jthread poster;
  const int code = loop.run([&](const LoopEvent& event, ControlFlow& flow) {
    EXPECT_EQ(flow, ControlFlow(Wait{}));
    seen.push_back(event);
    if (std::holds_alternative<Init>(event)) {
      poster = std::jthread([proxy] {
        proxy.post(fatal("one"));
        proxy.post(fatal("two"));
      });
    }
    if (event == LoopEvent(fatal("two"))) flow = ExitWithCode{3};
  });
  EXPECT_EQ(code, 3);
  EXPECT_EQ(seen,
            (std::vector<LoopEvent>{Init{}, fatal("before run"), fatal("one"), fatal("two")}));
  // Exit closed the queue, so a post now fails.
  EXPECT_FALSE(proxy.post(fatal("late")));
}

// A modal dialog runs a nested main loop inside the handler; events posted meanwhile, from this
// thread or another, must wait until the handler has returned.
TEST(EventLoop, NestedLoopsNeverReenterTheHandler) {
  EventLoop loop;
  const EventLoopProxy proxy = loop.proxy();
  int depth = 0;
  std::vector<LoopEvent> seen;
  loop.run([&](const LoopEvent& event, ControlFlow& flow) {
    ++depth;
    EXPECT_EQ(depth, 1);
    seen.push_back(event);
    if (std::holds_alternative<Init>(event)) {
      proxy.post(fatal("from this thread"));
      std::jthread([proxy] { proxy.post(fatal("from a thread")); }).join();
      // Stands in for a modal dialog's nested loop: the loop's source is already dispatching, so
      // these iterations must not run the handler.
      for (int i = 0; i < 5; ++i) g_main_context_iteration(nullptr, FALSE);
      EXPECT_EQ(seen.size(), 1u);
    }
    if (event == LoopEvent(fatal("from a thread"))) flow = ExitWithCode{0};
    --depth;
  });
  EXPECT_EQ(seen,
            (std::vector<LoopEvent>{Init{}, fatal("from this thread"), fatal("from a thread")}));
}

TEST(EventLoop, WaitUntilWakesAtTheDeadlineAndWaitDoesNot) {
  EventLoop loop;
  const EventLoopProxy proxy = loop.proxy();
  std::vector<LoopEvent> seen;
  std::jthread poster;
  loop.run([&](const LoopEvent& event, ControlFlow& flow) {
    seen.push_back(event);
    if (std::holds_alternative<Init>(event)) {
      // The deadline is five milliseconds ahead; with nothing posted, only the deadline can wake
      // the loop.
      flow = WaitUntil{Clock::now() + std::chrono::milliseconds(5)};
    } else if (std::holds_alternative<ResumeTimeReached>(event)) {
      // Plain Wait from here on: the next event must be the post, not another wake-up.
      poster = std::jthread([proxy] { proxy.post(fatal("done")); });
    } else {
      flow = ExitWithCode{0};
    }
  });
  EXPECT_EQ(seen, (std::vector<LoopEvent>{Init{}, ResumeTimeReached{}, fatal("done")}));
}

TEST(EventLoop, EventsAfterTheExitingOneAreDropped) {
  EventLoop loop;
  const EventLoopProxy proxy = loop.proxy();
  // Both posts are queued before run and drained in one batch with Init; exiting on the first
  // drops the second.
  proxy.post(fatal("quit"));
  proxy.post(fatal("never seen"));
  std::vector<LoopEvent> seen;
  loop.run([&](const LoopEvent& event, ControlFlow& flow) {
    seen.push_back(event);
    if (std::holds_alternative<app::UserEvent>(event)) flow = ExitWithCode{0};
  });
  EXPECT_EQ(seen, (std::vector<LoopEvent>{Init{}, fatal("quit")}));
}

}  // namespace
}  // namespace quillet::shell
