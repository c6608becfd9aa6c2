/*
 * Sends one encoded PNG on a connection: an `ImageStart`, the bytes in chunks of `chunk_size`,
 * then an `ImageEnd` with the PNG's SHA-256. `send_all` returns at the first message that fails to
 * queue, and `send_image` then queues a `TransferAbort` with the same id.
 */
#include "image/send.hpp"

#include <algorithm>

#include "i18n/context.hpp"
#include "image/fingerprint.hpp"
#include "image/limits.hpp"
#include "lib/sha256.hpp"
#include "lib/size_text.hpp"

namespace quillet::image {
namespace {

Status send_all(const transport::Transport& transport, transport::ConnectionId connection,
                std::string_view id, const VersionStamp& version, const EncodedImage& image,
                const transport::SharedFlag& cancel) {
  const std::vector<uint8_t>& png = *image.png;
  // This check comes before anything is queued, so an oversize PNG gets no `ImageStart`, only the
  // abort.
  if (png.size() > max_png_size) {
    return fail(tr_error("image.size_limit", {{"limit", text::format_size(max_png_size)}}));
  }
  // Every message waits for room on the connection and sees the same cancel flag.
  auto queue = [&](wire::WireMessage message) {
    return transport::send_with_backpressure(transport, connection, message, cancel);
  };
  if (auto sent = queue(wire::ImageStart{std::string(id), version, image.fingerprint, image.width,
                                         image.height, png.size()});
      !sent) {
    return sent;
  }
  // Offsets run 0, chunk_size, 2·chunk_size…; a PNG of exactly 64 chunks' size ends on a full
  // chunk.
  for (size_t offset = 0; offset < png.size(); offset += chunk_size) {
    const size_t piece = std::min(chunk_size, png.size() - offset);
    const auto first = png.begin() + static_cast<ptrdiff_t>(offset);
    if (auto sent = queue(
            wire::ImageChunk{std::string(id), offset, std::vector<uint8_t>(first, first + piece)});
        !sent) {
      return sent;
    }
  }
  return queue(wire::ImageEnd{std::string(id), sha256(png)});
}

}  // namespace

Status send_image(const transport::Transport& transport, transport::ConnectionId connection,
                  std::string_view id, const VersionStamp& version, const EncodedImage& image,
                  const transport::SharedFlag& cancel) {
  auto sent = send_all(transport, connection, id, version, image, cancel);
  // The abort's own result is dropped; the caller gets the first failure.
  if (!sent) (void)transport::send(transport, connection, wire::TransferAbort{std::string(id)});
  return sent;
}

}  // namespace quillet::image
