#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.hpp"

namespace quillet::updates {

/// A semantic version: three numbers, pre-release identifiers and build metadata.
struct Version {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  /// Dot-separated pre-release identifiers, as written; empty for a release.
  std::vector<std::string> pre{};
  /// Dot-separated build identifiers, as written; never part of the order.
  std::vector<std::string> build{};

  bool operator==(const Version&) const = default;
};

/// Parses `text` by the full semantic-version grammar; the error names what is wrong.
Result<Version> parse_version(std::string_view text);

/// The order of semantic versions: numbers, then a release above its pre-releases, then the
/// pre-release identifiers one by one; build metadata is ignored.
std::strong_ordering compare_precedence(const Version& a, const Version& b);

/// The version written out in its one valid form.
std::string version_text(const Version& version);

}  // namespace quillet::updates
