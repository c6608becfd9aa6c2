// The engine on a real X11 clipboard: a private Xvfb server, xclip as the other programs on it,
// and peers played by the test.
#include <gtest/gtest.h>

#include <thread>

#include "clipboard/x11.hpp"
#include "files/test_cache.hpp"
#include "image/png.hpp"
#include "image/test_images.hpp"
#include "lib/test_support.hpp"
#include "rigs/x11_rig.hpp"
#include "sync/engine.hpp"
#include "sync/test_peer_images.hpp"
#include "transport/test_nodes.hpp"

namespace quillet::sync {
namespace {

using namespace std::chrono_literals;
using quillet::testing::device;
namespace rig = clipboard::rig;

class EngineX11Rig : public files::testing::CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    auto xvfb = rig::Xvfb::start();
    ASSERT_TRUE(xvfb) << "Xvfb: " << xvfb.error().full_form();
    xvfb_ = std::move(*xvfb);
    auto client = rig::XClient::connect();
    ASSERT_TRUE(client) << client.error().full_form();
    client_ = std::move(*client);
    auto clipboard = clipboard::open_x11_clipboard();
    ASSERT_TRUE(clipboard) << clipboard.error().full_form();
    clipboard_ = std::move(*clipboard);
  }
  void TearDown() override {
    transport::shutdown(transport_);
    if (engine_.joinable()) engine_.join();
    clipboard_.reset();
    copiers_.clear();
    client_.reset();
    xvfb_.reset();
  }

  void start_engine() {
    engine_ = std::thread([this] {
      (void)run_sync_engine(*clipboard_, transport_, incoming_.second, device(1), status_, 10ms);
    });
  }
  transport::testing::Peer connect_peer(uint8_t n) {
    auto peer = transport::testing::register_link(transport::testing::make_link(), transport_,
                                                  device(n), incoming_.first);
    transport::testing::limit_waits(peer.socket.get());
    return peer;
  }
  // Has xclip take the clipboard with `bytes` as `target`, and waits until it owns it.
  void xclip_in(const std::string& target, const std::vector<uint8_t>& bytes) {
    const xcb_window_t previous = client_->clipboard_owner();
    auto child = rig::start_program(
        {"xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i"},
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), false);
    ASSERT_TRUE(child) << child.error().full_form();
    copiers_.push_back(std::move(*child));
    ASSERT_TRUE(client_->wait_for_new_owner(previous, 20s)) << "xclip did not take the clipboard";
  }

  std::unique_ptr<rig::Xvfb> xvfb_;
  std::unique_ptr<rig::XClient> client_;
  std::unique_ptr<clipboard::Clipboard> clipboard_;
  std::vector<rig::Child> copiers_;
  transport::Transport transport_ = transport::new_transport();
  std::pair<transport::IncomingSender, IncomingReceiver> incoming_ =
      channel::bounded<transport::IncomingEvent>(32);
  SharedSyncStatus status_ = std::make_shared<SyncStatus>();
  std::thread engine_;
};

// A peer whose encoder writes other bytes than ours sends a picture; then another program (a
// clipboard manager, say) takes the clipboard holding the same picture in that peer's bytes.
// Neither capture may take it for a new value: a peer that connects now is sent it with the
// version it came with, and it is never sent back.
TEST_F(EngineX11Rig, AnImageFromAnotherEncoderIsNotSentBack) {
  const uint32_t width = 64, height = 48;
  const std::vector<uint8_t> pixels = image::testing::drawing(width, height);
  const std::vector<uint8_t> png =
      image::testing::foreign_png(width, height, pixels, SPNG_FILTER_CHOICE_ALL, 9);
  ASSERT_FALSE(png.empty());
  ASSERT_NE(png, *image::encode_png(width, height, pixels)) << "not another encoding";

  auto source = connect_peer(10);
  start_engine();
  const VersionStamp version{1000, device(10)};
  ASSERT_NO_FATAL_FAILURE(testing::send_image(source, "from-10", version, width, height, png));
  const auto applied = source.receive();
  ASSERT_TRUE(applied);
  ASSERT_EQ(*applied,
            wire::WireMessage(wire::DeliveryResult{"from-10", wire::DeliveryStatus::Applied}));

  // The picture is on the display's clipboard for other programs.
  auto pasted =
      rig::run_program({"xclip", "-selection", "clipboard", "-t", "image/png", "-o"}, "", 20s);
  ASSERT_TRUE(pasted && pasted->exit_status == 0);
  const auto decoded =
      image::decode_png(std::vector<uint8_t>(pasted->output.begin(), pasted->output.end()));
  ASSERT_TRUE(decoded) << decoded.error().full_form();
  EXPECT_EQ(decoded->rgba, pixels);

  ASSERT_NO_FATAL_FAILURE(xclip_in("image/png", png));
  auto late = connect_peer(11);
  const auto passed_on = testing::receive_image(late);
  ASSERT_TRUE(passed_on);
  EXPECT_EQ(passed_on->start.version, version);
  EXPECT_EQ(passed_on->start.fingerprint, image::image_fingerprint(width, height, png));
  EXPECT_EQ(passed_on->png, png);

  // The next thing the source hears of is the next copy.
  const std::string text = "copied after the image";
  ASSERT_NO_FATAL_FAILURE(xclip_in("UTF8_STRING", std::vector<uint8_t>(text.begin(), text.end())));
  const auto next = source.receive();
  ASSERT_TRUE(next);
  const auto* copied = std::get_if<wire::Clipboard>(&*next);
  ASSERT_TRUE(copied) << "the image went back to where it came from";
  EXPECT_EQ(copied->text, text);
}

}  // namespace
}  // namespace quillet::sync
