#include "tray/animation.hpp"

#include <gtest/gtest.h>

namespace quillet::tray {
namespace {

using std::chrono::milliseconds;

TEST(TrayAnimation, TimelineWithAMovedClock) {
  const Clock::time_point t0{};
  struct Tick {
    int at_ms;
    bool sending;
    std::optional<int> shown;
    std::optional<int> deadline_ms;
  };
  // Ticks as the event loop would make them: on events and when the deadline wakes it.
  const Tick ticks[] = {
      {0, false, std::nullopt, std::nullopt},  // idle: nothing
      {10, true, 1, 110},                      // sending starts: frame 1 at once
      {50, true, std::nullopt, 110},           // an event before the deadline
      {110, true, 2, 210},                     // deadline
      {230, true, 3, 330},                     // a late wake: counted from the step
      {330, true, 4, 430},
      {340, false, 0, std::nullopt},  // sending ended: resting icon
      {400, false, std::nullopt, std::nullopt},
  };
  Animation animation;
  for (const Tick& tick : ticks) {
    const AnimationStep step =
        animation_step(animation, tick.sending, t0 + milliseconds(tick.at_ms));
    EXPECT_EQ(step.show, tick.shown) << tick.at_ms;
    const std::optional<Clock::time_point> deadline =
        tick.deadline_ms ? std::optional(t0 + milliseconds(*tick.deadline_ms)) : std::nullopt;
    EXPECT_EQ(step.next.deadline, deadline) << tick.at_ms;
    if (step.show) {
      EXPECT_EQ(step.next.frame, *step.show);
    }
    animation = step.next;
  }
}

TEST(TrayAnimation, WrapsAfterTheLastFrame) {
  const Clock::time_point now{};
  const AnimationStep step = animation_step({11, now}, true, now);
  EXPECT_EQ(step.show, 0);
  EXPECT_EQ(step.next, (Animation{0, now + kFramePeriod}));
}

}  // namespace
}  // namespace quillet::tray
