// Which clipboard the session gets, against a private Xvfb and a headless sway.
#include "clipboard/open.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "clipboard/wayland.hpp"
#include "clipboard/x11.hpp"
#include "lib/fd.hpp"
#include "lib/test_support.hpp"
#include "rigs/sway_rig.hpp"
#include "rigs/x11_rig.hpp"

namespace quillet::clipboard {
namespace {

// A Wayland socket whose server hangs up on every client: a compositor that is there but fails.
class HangingUpCompositor {
 public:
  // Binds a Unix stream socket at `path` and listens with a backlog of 8; if either step fails the
  // listener is closed, which ready() reports as false.
  explicit HangingUpCompositor(const std::filesystem::path& path)
      : listener_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zero-filled and at most one byte less than sun_path is copied, so the path
    // stays terminated; a longer path is cut short.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 8) != 0) {
      listener_.reset();
      return;
    }
    // The thread gets the descriptor by value and closes each accepted client at once, so a
    // client's connection drops right after connecting; the thread ends when accept4 fails.
    thread_ = std::thread([fd = listener_.get()] {
      while (true) {
        const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        ::close(client);
      }
    });
  }
  ~HangingUpCompositor() {
    // Wakes the accept above, which then fails.
    if (listener_) ::shutdown(listener_.get(), SHUT_RDWR);
    // Joined only after the shutdown, which is what makes the blocked accept4 return.
    if (thread_.joinable()) thread_.join();
  }
  [[nodiscard]] bool ready() const { return static_cast<bool>(listener_); }

 private:
  UniqueFd listener_;
  std::thread thread_;
};

// kNoCompositor and kNoServer name a socket or display that nothing serves; kFailingCompositor
// names the HangingUpCompositor socket that check() makes.
enum class WaylandEnv { kUnset, kEmpty, kNoCompositor, kFailingCompositor, kSway };
enum class X11Env { kUnset, kEmpty, kNoServer, kXvfb };
enum class Chosen { kNone, kWayland, kX11 };

// One session: how the two variables are set, which clipboard is expected, and, for cases that
// expect failure, a text the error must contain.
struct Case {
  const char* name;
  WaylandEnv wayland;
  X11Env x11;
  Chosen chosen;
  const char* failure_mentions = "";  ///< a text the error names, showing whose error it is
};

// Sessions without a compositor that offers data-control.
const Case kWithoutWayland[] = {
    {"no display at all", WaylandEnv::kUnset, X11Env::kUnset, Chosen::kNone, "DISPLAY"},
    {"empty names", WaylandEnv::kEmpty, X11Env::kEmpty, Chosen::kNone, "DISPLAY"},
    {"X11 only", WaylandEnv::kUnset, X11Env::kXvfb, Chosen::kX11},
    {"empty Wayland name", WaylandEnv::kEmpty, X11Env::kXvfb, Chosen::kX11},
    {"no compositor", WaylandEnv::kNoCompositor, X11Env::kXvfb, Chosen::kX11},
    {"failing compositor", WaylandEnv::kFailingCompositor, X11Env::kXvfb, Chosen::kX11},
    {"no compositor, no X11", WaylandEnv::kNoCompositor, X11Env::kUnset, Chosen::kNone, "Wayland"},
    {"failing compositor, no X11", WaylandEnv::kFailingCompositor, X11Env::kUnset, Chosen::kNone,
     "Lost the connection to the Wayland compositor"},
    // Both fail: the compositor that is there but failed is the error worth reporting.
    {"failing compositor, no X server", WaylandEnv::kFailingCompositor, X11Env::kNoServer,
     Chosen::kNone, "Lost the connection to the Wayland compositor"},
    {"no compositor, no X server", WaylandEnv::kNoCompositor, X11Env::kNoServer, Chosen::kNone,
     "X display"},
};

// Sessions whose compositor offers data-control.
const Case kWithWayland[] = {
    {"Wayland only", WaylandEnv::kSway, X11Env::kUnset, Chosen::kWayland},
    {"Wayland before X11", WaylandEnv::kSway, X11Env::kXvfb, Chosen::kWayland},
};

class ClipboardOpen : public ::testing::Test {
 protected:
  // Starts one Xvfb for the whole suite; if it cannot, the reason is kept and every test fails in
  // SetUp with it.
  static void SetUpTestSuite() {
    auto xvfb = rig::Xvfb::start();
    if (xvfb) {
      xvfb_ = std::move(*xvfb);
    } else {
      problem_ = xvfb.error().full_form();
    }
  }
  static void TearDownTestSuite() { xvfb_.reset(); }

  void SetUp() override { ASSERT_TRUE(xvfb_) << "Xvfb: " << problem_; }

  // Opens the clipboard in the session that `c` describes and checks what it got.
  void check(const Case& c, const testing::Sway* sway) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // Made for every case, used or not, inside the case's own runtime directory.
    HangingUpCompositor failing(dir.path() / "wayland-failing");
    ASSERT_TRUE(failing.ready());

    testing::ScopedEnv env;
    // libwayland looks up WAYLAND_DISPLAY names without a slash under XDG_RUNTIME_DIR, so
    // "wayland-failing" reaches the socket made above and "wayland-none" reaches nothing.
    env.set("XDG_RUNTIME_DIR", dir.path().string());
    switch (c.wayland) {
      case WaylandEnv::kUnset:
        env.set("WAYLAND_DISPLAY", std::nullopt);
        break;
      case WaylandEnv::kEmpty:
        env.set("WAYLAND_DISPLAY", "");
        break;
      case WaylandEnv::kNoCompositor:
        env.set("WAYLAND_DISPLAY", "wayland-none");
        break;
      case WaylandEnv::kFailingCompositor:
        env.set("WAYLAND_DISPLAY", "wayland-failing");
        break;
      case WaylandEnv::kSway:
        ASSERT_NE(sway, nullptr);
        env.set("WAYLAND_DISPLAY", sway->socket());
        break;
    }
    switch (c.x11) {
      case X11Env::kUnset:
        env.set("DISPLAY", std::nullopt);
        break;
      case X11Env::kEmpty:
        env.set("DISPLAY", "");
        break;
      case X11Env::kNoServer:
        // Display :9999, which the cases treat as having no server.
        env.set("DISPLAY", ":9999");
        break;
      case X11Env::kXvfb:
        env.set("DISPLAY", xvfb_->display());
        break;
    }

    auto opened = open_system_clipboard();
    // An expected failure must carry the case's text, which tells whether the Wayland or the X11
    // error was the one returned.
    if (c.chosen == Chosen::kNone) {
      ASSERT_FALSE(opened);
      EXPECT_NE(opened.error().full_form().find(c.failure_mentions), std::string::npos)
          << opened.error().full_form();
      return;
    }
    ASSERT_TRUE(opened) << opened.error().full_form();
    Clipboard* clipboard = opened->get();
    // The dynamic type tells which backend open_system_clipboard picked.
    if (c.chosen == Chosen::kWayland) {
      EXPECT_NE(dynamic_cast<WaylandClipboard*>(clipboard), nullptr);
    } else {
      EXPECT_NE(dynamic_cast<X11Clipboard*>(clipboard), nullptr);
    }
    // A write followed by a read of the same text shows the handle works, not only that it opened.
    ASSERT_TRUE(clipboard->write_text(c.name));
    auto read = clipboard->read_text();
    ASSERT_TRUE(read) << read.error().full_form();
    EXPECT_EQ(*read, std::optional<std::string>(c.name));
  }

  // Shared by every case of the suite and reset in TearDownTestSuite.
  static inline std::unique_ptr<rig::Xvfb> xvfb_;
  static inline std::string problem_;
};

TEST_F(ClipboardOpen, WithoutDataControlFallsBackToX11OrFails) {
  for (const Case& c : kWithoutWayland) check(c, nullptr);
}

TEST_F(ClipboardOpen, PrefersWaylandWithDataControl) {
  // Without root sway cannot be started as the test user, so the Wayland cases are skipped rather
  // than failed.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run sway as the test user";
  std::string problem;
  // One sway serves both Wayland cases.
  const auto sway = testing::Sway::start(problem);
  ASSERT_TRUE(sway) << problem;
  for (const Case& c : kWithWayland) check(c, sway.get());
}

}  // namespace
}  // namespace quillet::clipboard
