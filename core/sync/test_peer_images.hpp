#pragma once

// Test helpers: a peer, played by a test, that sends and receives images over a registered
// connection.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "image/fingerprint.hpp"
#include "lib/sha256.hpp"
#include "transport/test_link.hpp"

namespace quillet::sync::testing {

/// Sends `png` from `peer` as one image, in chunks of at most 1 MiB.
inline void send_image(transport::testing::Peer& peer, const std::string& id,
                       const VersionStamp& version, uint32_t width, uint32_t height,
                       const std::vector<uint8_t>& png) {
  ASSERT_TRUE(peer.send(wire::ImageStart{id, version, image::image_fingerprint(width, height, png),
                                         width, height, png.size()}));
  for (size_t offset = 0; offset < png.size(); offset += 1'048'576) {
    const size_t end = std::min(png.size(), offset + 1'048'576);
    ASSERT_TRUE(peer.send(wire::ImageChunk{
        id, offset, std::vector<uint8_t>(png.begin() + long(offset), png.begin() + long(end))}));
  }
  ASSERT_TRUE(peer.send(wire::ImageEnd{id, sha256(png)}));
}

/// An image as a peer received it.
struct ReceivedByPeer {
  wire::ImageStart start;
  std::vector<uint8_t> png;
};

/// The image whose messages come next at `peer`, answered `Applied`; nothing (and a test
/// failure) when anything else comes.
inline std::optional<ReceivedByPeer> receive_image(transport::testing::Peer& peer) {
  auto first = peer.receive();
  const auto* start = first ? std::get_if<wire::ImageStart>(&*first) : nullptr;
  if (!start) {
    ADD_FAILURE() << "the peer was sent something other than an image";
    return std::nullopt;
  }
  ReceivedByPeer out{*start, {}};
  while (true) {
    auto next = peer.receive();
    if (const auto* chunk = next ? std::get_if<wire::ImageChunk>(&*next) : nullptr) {
      out.png.insert(out.png.end(), chunk->bytes.begin(), chunk->bytes.end());
    } else if (next && std::holds_alternative<wire::ImageEnd>(*next)) {
      EXPECT_TRUE(peer.send(wire::DeliveryResult{start->id, wire::DeliveryStatus::Applied}));
      return out;
    } else {
      ADD_FAILURE() << "the image was cut short";
      return std::nullopt;
    }
  }
}

}  // namespace quillet::sync::testing
