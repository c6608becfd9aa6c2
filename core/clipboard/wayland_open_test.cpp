/*
 * Tests that opening the Wayland clipboard fails with the right kind of error when no usable
 * compositor is there. An unset, empty or dangling WAYLAND_DISPLAY reads as unavailable. A socket
 * that accepts connections but never answers fails at the given answer limit, with an error of
 * another kind.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>

#include "clipboard/wayland.hpp"
#include "i18n/i18n.hpp"
#include "lib/fd.hpp"
#include "lib/test_support.hpp"

namespace quillet::clipboard {
namespace {

TEST(WaylandOpen, NoCompositorIsUnavailable) {
  testing::TempDir dir;
  // The three cases: the variable unset, set to empty, and naming a socket in a fresh temporary
  // directory where nothing listens.
  const std::optional<std::string> displays[] = {std::nullopt, "",
                                                 (dir.path() / "wayland-9").string()};
  for (const auto& display : displays) {
    testing::ScopedEnv env;
    env.set("WAYLAND_DISPLAY", display);
    auto opened = open_wayland_clipboard();
    ASSERT_FALSE(opened);
    EXPECT_TRUE(is_wayland_unavailable(opened.error())) << opened.error().full_form();
  }
  // The check is narrow: an unrelated error is not read as unavailability.
  EXPECT_FALSE(is_wayland_unavailable(Error::message("something else")));
}

// A socket that takes connections into its backlog and never answers, like a compositor that
// hangs: opening must give up at its limit instead of blocking the program's start.
TEST(WaylandOpen, ASilentCompositorFailsAtTheAnswerLimit) {
  i18n::set_language("en");
  testing::TempDir dir;
  const auto path = dir.path() / "wayland-silent";
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // The backlog lets the client's connect succeed even though nothing ever accepts.
  ASSERT_EQ(::listen(listener.get(), 8), 0);
  testing::ScopedEnv env;
  env.set("WAYLAND_DISPLAY", path.string());

  auto opened = open_wayland_clipboard(std::chrono::milliseconds(100));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().full_form(), "The Wayland compositor did not answer in time");
  EXPECT_FALSE(is_wayland_unavailable(opened.error()));
}

}  // namespace
}  // namespace quillet::clipboard
