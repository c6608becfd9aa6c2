/*
 * Checks centred_origin against a table of work areas and window sizes, naming each failing case
 * in its message; the table covers an odd leftover, an offset work area, a second monitor and
 * windows larger than the area.
 */
#include "window/placement.hpp"

#include <gtest/gtest.h>

namespace quillet::window {
namespace {

TEST(WindowPlacement, CentredInTheWorkArea) {
  struct Case {
    const char* what;
    Area area;
    int width;
    int height;
    Point origin;
  };
  // Odd leftover traced: (1024 − 369) / 2 = 327.5, truncated to 327; (768 − 301) / 2 = 233.5,
  // truncated to 233.
  const Case cases[] = {
      {"whole screen", {0, 0, 1024, 768}, 368, 300, {328, 234}},
      {"odd leftover rounds down", {0, 0, 1024, 768}, 369, 301, {327, 233}},
      {"panel on top", {0, 32, 1920, 1048}, 368, 224, {776, 444}},
      {"second monitor", {1920, 0, 1280, 1024}, 368, 160, {2376, 432}},
      {"taller than the area", {0, 0, 800, 600}, 368, 700, {216, 0}},
      {"larger than an offset area", {100, 50, 300, 200}, 368, 224, {100, 50}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(centred_origin(c.area, c.width, c.height), c.origin) << c.what;
  }
}

}  // namespace
}  // namespace quillet::window
