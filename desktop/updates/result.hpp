#pragma once

#include <string>
#include <variant>

namespace quillet::updates {

/// What an update check found; a failure carries no detail (it went to standard error).
struct UpdateCheckResult {
  struct UpToDate {
    friend bool operator==(const UpToDate&, const UpToDate&) = default;
  };
  /// A newer release exists: its version as the channel wrote it.
  struct Available {
    std::string version;
    friend bool operator==(const Available&, const Available&) = default;
  };
  struct Failed {
    friend bool operator==(const Failed&, const Failed&) = default;
  };

  std::variant<UpToDate, Available, Failed> value;

  friend bool operator==(const UpdateCheckResult&, const UpdateCheckResult&) = default;
};

}  // namespace quillet::updates
