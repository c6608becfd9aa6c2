#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/error.hpp"
#include "updates/result.hpp"

namespace quillet::updates {

/// The largest channel document read; one more byte makes it too large.
inline constexpr size_t kMaxChannelBytes = 16384;

/// Where and how the release channel is fetched; the product uses `default_check_options`.
struct CheckOptions {
  /// The channel document's HTTPS URL.
  std::string url{};
  /// A PEM file of trusted root certificates instead of the client's built-in set.
  std::optional<std::filesystem::path> ca_bundle{};
  /// The limit for the whole request.
  std::chrono::milliseconds total_timeout{10'000};
  /// The limit for establishing the connection.
  std::chrono::milliseconds connect_timeout{5'000};
};

/// The URL of the channel document for `major` under `base` (which ends in "/").
std::string channel_url(std::string_view base, uint64_t major);

/// The channel of the running version under the built-in location, with the standard limits.
CheckOptions default_check_options();

/// An HTTPS client error with one of the fixed English messages on top.
Error wrap_request_error(Error client_error, std::string_view message);

/// Fetches the channel document: status 200 only, at most `kMaxChannelBytes` bytes, the
/// certificate always verified.
Result<std::string> fetch_channel(const CheckOptions& options);

/// Fetches and judges the channel for the running version; every failure is an error value.
Result<UpdateCheckResult> find_update(const CheckOptions& options);

/// Runs the check as `options` say; a failure goes to standard error as `updates.check-error`
/// and gives `Failed`.
UpdateCheckResult check_for_updates(const CheckOptions& options);

/// Runs the check against the built-in release channel; blocks up to the time-outs.
UpdateCheckResult check_for_updates();

}  // namespace quillet::updates
