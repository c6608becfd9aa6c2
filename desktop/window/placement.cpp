/*
 * Centres a window in an area, clamping its origin so it never leaves the area's top left corner.
 */
#include "window/placement.hpp"

#include <algorithm>

namespace quillet::window {

Point centred_origin(const Area& area, int width, int height) {
  return {std::max(area.x, area.x + (area.width - width) / 2),
          std::max(area.y, area.y + (area.height - height) / 2)};
}

}  // namespace quillet::window
