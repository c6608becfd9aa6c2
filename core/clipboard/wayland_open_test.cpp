#include <gtest/gtest.h>

#include "clipboard/wayland.hpp"
#include "lib/test_support.hpp"

namespace quillet::clipboard {
namespace {

TEST(WaylandOpen, NoCompositorIsUnavailable) {
  testing::TempDir dir;
  const std::optional<std::string> displays[] = {std::nullopt, "",
                                                 (dir.path() / "wayland-9").string()};
  for (const auto& display : displays) {
    testing::ScopedEnv env;
    env.set("WAYLAND_DISPLAY", display);
    auto opened = open_wayland_clipboard();
    ASSERT_FALSE(opened);
    EXPECT_TRUE(is_wayland_unavailable(opened.error())) << opened.error().full_form();
  }
  EXPECT_FALSE(is_wayland_unavailable(Error::message("something else")));
}

}  // namespace
}  // namespace quillet::clipboard
