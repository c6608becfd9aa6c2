/*
 * Tests `send_image` against a test peer on one registered link. The sender runs on its own thread
 * while the test reads each message from the peer, in one case feeding chunks to the receive
 * functions to prove the bytes reassemble. Other cases check the chunk offsets, the size limit
 * where one byte more yields only an abort, and that a cancel mid-transfer ends in an abort with
 * nothing after it.
 */
#include "image/send.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "crypto/noise.hpp"
#include "transport/test_link.hpp"
#include "i18n/i18n.hpp"
#include "image/fingerprint.hpp"
#include "image/limits.hpp"
#include "image/png.hpp"
#include "image/receive.hpp"
#include "image/test_images.hpp"

namespace quillet::image {
namespace {

using namespace std::chrono_literals;

using transport::testing::Peer;

class SendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::set_language("en");
    // One link is registered, so the transport has exactly one connection, which every send uses.
    peer_.emplace(transport::testing::register_link(transport::testing::make_link(), transport_,
                                                    DeviceId{}, events_.first));
    const auto ids = transport::connection_ids(transport_);
    ASSERT_TRUE(ids && ids->size() == 1);
    connection_ = ids->front();
  }
  void TearDown() override { transport::shutdown(transport_); }

  // Sends on a thread of its own, as the engine's sender threads do.
  std::future<Status> send_async(EncodedImage image) {
    // The image is captured by value; it holds a shared pointer, so the copy shares the PNG bytes.
    return std::async(std::launch::async, [this, image] {
      return send_image(transport_, connection_, "img-1", version_, image, cancel_);
    });
  }

  // After the sender has returned: ends the connection and expects no further message.
  void expect_nothing_more() {
    // After shutdown, `receive` is expected to return nothing; a pending message would come back
    // instead.
    transport::shutdown(transport_);
    EXPECT_FALSE(peer_->receive()) << "a message followed";
  }

  transport::Transport transport_ = transport::new_transport();
  std::pair<transport::IncomingSender, channel::Receiver<transport::IncomingEvent>> events_ =
      channel::unbounded<transport::IncomingEvent>();
  transport::ConnectionId connection_ = 0;
  // Shared with the sender thread; a test raises it to cancel.
  transport::SharedFlag cancel_ = transport::make_flag(false);
  VersionStamp version_{1234, DeviceId{}};
  std::optional<Peer> peer_;
};

EncodedImage encoded(std::vector<uint8_t> png, uint32_t width, uint32_t height) {
  const uint64_t fingerprint = image_fingerprint(width, height, png);
  // The fingerprint of the declared dimensions and bytes, as the receiver computes it.
  return {std::make_shared<const std::vector<uint8_t>>(std::move(png)), fingerprint, width, height};
}

TEST_F(SendTest, SendsStartChunksAndEndThatTheReceiverAssembles) {
  // 800×800 noise barely compresses, so the PNG falls between 2 and 3 MiB and goes in three
  // chunks.
  const auto pixels = testing::noise(800, 800);
  auto png = encode_png(800, 800, pixels);
  ASSERT_TRUE(png);
  ASSERT_GT(png->size(), 2 * chunk_size);
  ASSERT_LT(png->size(), 3 * chunk_size);
  const EncodedImage image = encoded(std::move(*png), 800, 800);
  auto sent = send_async(image);

  auto start = peer_->receive();
  ASSERT_TRUE(start);
  const wire::ImageStart expected{"img-1", version_, image.fingerprint,
                                  800,     800,      image.png->size()};
  EXPECT_EQ(std::get<wire::ImageStart>(*start), expected);
  auto assembly = begin_image_receive(expected.fingerprint, 800, 800, expected.size);
  ASSERT_TRUE(assembly);
  std::vector<uint64_t> offsets;
  // Reads chunks until the first other message, which must be the `ImageEnd`; its digest completes
  // the assembly.
  for (;;) {
    auto message = peer_->receive();
    ASSERT_TRUE(message);
    if (auto* chunk = std::get_if<wire::ImageChunk>(&*message)) {
      EXPECT_EQ(chunk->id, "img-1");
      offsets.push_back(chunk->offset);
      ASSERT_TRUE(receive_image_chunk(*assembly, chunk->offset, chunk->bytes));
      continue;
    }
    const auto& end = std::get<wire::ImageEnd>(*message);
    EXPECT_EQ(end.id, "img-1");
    auto received = finish_image_receive(std::move(*assembly), end.sha256);
    ASSERT_TRUE(received) << received.error().full_form();
    EXPECT_EQ(received->pixels, pixels);
    break;
  }
  EXPECT_EQ(offsets, (std::vector<uint64_t>{0, chunk_size, 2 * chunk_size}));
  // `get` waits for the sender thread; its result is checked after every message is read.
  EXPECT_TRUE(sent.get());
  expect_nothing_more();
}

TEST_F(SendTest, APngOf64MiBIsSentInFullOneByteMoreOnlyAborts) {
  // A PNG of exactly `max_png_size` bytes goes in 64 full chunks; the bytes are never decoded, so
  // they need not be a real PNG.
  const EncodedImage largest = encoded(std::vector<uint8_t>(max_png_size, 0x42), 4096, 4096);
  auto sent = send_async(largest);
  ASSERT_TRUE(std::holds_alternative<wire::ImageStart>(*peer_->receive()));
  for (uint64_t i = 0; i < 64; ++i) {
    auto chunk = peer_->receive();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(std::get<wire::ImageChunk>(*chunk).offset, i * chunk_size);
  }
  ASSERT_TRUE(std::holds_alternative<wire::ImageEnd>(*peer_->receive()));
  EXPECT_TRUE(sent.get());

  // One byte over is refused before any start, so this call is made on the test's thread and the
  // only message is the abort.
  const EncodedImage too_large = encoded(std::vector<uint8_t>(max_png_size + 1), 4096, 4096);
  const Status refused = send_image(transport_, connection_, "img-2", version_, too_large, cancel_);
  ASSERT_FALSE(refused);
  // 64 MiB is 67,108,864 bytes, shown as 67.11 MB.
  EXPECT_EQ(refused.error().full_form(), "The image exceeds the size limit of 67.11 MB");
  auto abort = peer_->receive();
  ASSERT_TRUE(abort);
  EXPECT_EQ(std::get<wire::TransferAbort>(*abort).id, "img-2");
  expect_nothing_more();
}

TEST_F(SendTest, ACancelDuringTheChunksAbortsAndNothingFollows) {
  const EncodedImage image = encoded(testing::noise(chunk_size / 4, 40), 1, 1);  // 40 MiB
  auto sent = send_async(image);
  ASSERT_TRUE(std::holds_alternative<wire::ImageStart>(*peer_->receive()));
  ASSERT_TRUE(std::holds_alternative<wire::ImageChunk>(*peer_->receive()));
  // The data queue holds 16 frames, so the sender is still far from the 40th chunk.
  cancel_->store(true);
  // The sender returns the cancellation, not the result of the abort.
  const Status result = sent.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().short_form(), i18n::tr("sync.send_cancelled"));
  for (;;) {
    auto message = peer_->receive();
    ASSERT_TRUE(message);
    // Chunks queued before the cancel may still arrive; the abort must follow them.
    if (std::holds_alternative<wire::ImageChunk>(*message)) continue;  // already on its way
    EXPECT_EQ(std::get<wire::TransferAbort>(*message).id, "img-1");
    break;
  }
  expect_nothing_more();
}

}  // namespace
}  // namespace quillet::image
