#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>

#include "lib/wire.hpp"

namespace quillet::sync {

/// The ids of the last 256 incoming messages that were decided here, each with its answer.
class RecentIds {
 public:
  /// How many ids are remembered.
  static constexpr size_t kCapacity = 256;

  /// Remembers `id` with `status`; an id already present keeps its first mark.
  void remember(const std::string& id, wire::DeliveryStatus status);
  /// The mark of `id`, if it is remembered.
  [[nodiscard]] std::optional<wire::DeliveryStatus> find(const std::string& id) const;
  /// How many ids are remembered now.
  [[nodiscard]] size_t size() const { return order_.size(); }

 private:
  std::deque<std::string> order_;  // oldest first
  std::map<std::string, wire::DeliveryStatus, std::less<>> marks_;
};

}  // namespace quillet::sync
