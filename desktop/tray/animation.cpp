/*
 * Computes one step of the tray icon's transfer animation from the previous state, the sending
 * flag and the time, without side effects.
 */
#include "tray/animation.hpp"

namespace quillet::tray {

AnimationStep animation_step(const Animation& current, bool sending_files, Clock::time_point now) {
  if (!sending_files) {
    if (!current.deadline) return {current, std::nullopt};
    return {Animation{0, std::nullopt}, 0};
  }
  if (current.deadline && now < *current.deadline) return {current, std::nullopt};
  // A fresh start shows frame 1. Frame 11 wraps to 0.
  const int frame = current.deadline ? (current.frame + 1) % kFrameCount : 1;
  // The deadline counts from now, so a late wake does not cause catch-up frames.
  return {Animation{frame, now + kFramePeriod}, frame};
}

}  // namespace quillet::tray
