#pragma once

#include <string>
#include <string_view>

#include "lib/error.hpp"
#include "updates/result.hpp"
#include "updates/version.hpp"

namespace quillet::updates {

/// The release-channel document: the release offered for one major version and its tag.
struct Channel {
  std::string version;
  std::string tag;

  bool operator==(const Channel&) const = default;
};

/// Reads a channel document (both keys required, others ignored, no repeated key, nothing but
/// white space after it); the error is the JSON reader's text.
Result<Channel> decode_channel(std::string_view bytes);

/// Judges a fetched channel document against the running version: a newer stable release of
/// the same major version is `Available`, anything else valid is `UpToDate`.
Result<UpdateCheckResult> evaluate_channel(std::string_view body, const Version& running);

}  // namespace quillet::updates
