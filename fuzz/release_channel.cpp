// Feeds arbitrary bytes to the release-channel reader and the version parser. An accepted
// document must offer a stable release of the running major version, newer than the running
// one exactly when it is `Available`; an accepted version must write back to its own text and
// order consistently against the running version.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "updates/channel.hpp"
#include "updates/version.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillet::updates;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  static const Version running = *parse_version("1.3.7");

  if (const auto version = parse_version(bytes)) {
    if (version_text(*version) != bytes) std::abort();
    const auto forward = compare_precedence(*version, running);
    const auto backward = compare_precedence(running, *version);
    if ((forward < 0) != (backward > 0) || (forward == 0) != (backward == 0)) std::abort();
    if (compare_precedence(*version, *version) != 0) std::abort();
  }

  const auto result = evaluate_channel(bytes, running);
  if (!result) return 0;
  const auto channel = decode_channel(bytes);
  if (!channel) std::abort();
  const auto offered = parse_version(channel->version);
  if (!offered || offered->major != running.major || !offered->pre.empty() ||
      !offered->build.empty() || channel->tag != "v" + channel->version) {
    std::abort();
  }
  const bool newer = compare_precedence(*offered, running) > 0;
  if (const auto* offer = std::get_if<UpdateCheckResult::Available>(&result->value)) {
    if (!newer || offer->version != channel->version) std::abort();
  } else if (newer || !std::holds_alternative<UpdateCheckResult::UpToDate>(result->value)) {
    std::abort();
  }
  return 0;
}
