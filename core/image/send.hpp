#pragma once

#include <string_view>

#include "image/encode.hpp"
#include "lib/records.hpp"
#include "transport/registry.hpp"

namespace quillet::image {

/// Sends one image to one connection: `ImageStart`, the PNG in `ImageChunk` pieces of 1 MiB
/// (the last holding the rest), `ImageEnd` with the PNG's SHA-256, each queued with
/// back-pressure and `cancel`. On the first failure (a PNG over 64 MiB included) it queues
/// `TransferAbort` on the control queue instead of the rest and returns that failure. Runs on
/// a sender thread; only reads the shared PNG.
Status send_image(const transport::Transport& transport, transport::ConnectionId connection,
                  std::string_view id, const VersionStamp& version, const EncodedImage& image,
                  const transport::SharedFlag& cancel);

}  // namespace quillet::image
