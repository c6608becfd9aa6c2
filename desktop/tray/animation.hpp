#pragma once

#include <chrono>
#include <optional>

namespace quillet::tray {

/// The monotonic clock the animation runs on.
using Clock = std::chrono::steady_clock;

/// Number of icon frames: the resting icon (0) and 11 rotated ones.
inline constexpr int kFrameCount = 12;
/// Time between two frames while files are being sent.
inline constexpr std::chrono::milliseconds kFramePeriod{100};

/// Where the transfer animation stands.
struct Animation {
  /// The frame shown, 0 to 11.
  int frame = 0;
  /// When the next frame is due; none while no animation runs.
  std::optional<Clock::time_point> deadline;
  friend bool operator==(const Animation&, const Animation&) = default;
};

/// The outcome of one animation step.
struct AnimationStep {
  Animation next;
  /// The frame to show now, when the icon must change.
  std::optional<int> show;
  friend bool operator==(const AnimationStep&, const AnimationStep&) = default;
};

/// One step at `now`: advance while `sending_files` and the deadline has come (or none runs yet),
/// back to the resting frame once sending has stopped.
AnimationStep animation_step(const Animation& current, bool sending_files, Clock::time_point now);

}  // namespace quillet::tray
