#pragma once

namespace quillet::window {

/// A rectangle on the screen, in pixels.
struct Area {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

/// A point on the screen, in pixels.
struct Point {
  int x = 0;
  int y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

/// Where a window of `width` × `height` goes to stand in the middle of `area` (a monitor's work
/// area); a window larger than the area keeps its top left corner inside it.
Point centred_origin(const Area& area, int width, int height);

}  // namespace quillet::window
