/*
 * Keeps a bounded memory of decided ids: the map holds each id's mark, and the deque records
 * arrival order so the oldest can be evicted.
 */
#include "sync/recent_ids.hpp"

namespace quillet::sync {

void RecentIds::remember(const std::string& id, wire::DeliveryStatus status) {
  // A duplicate returns before touching the deque, so each id appears there once.
  if (!marks_.emplace(id, status).second) return;
  order_.push_back(id);
  if (order_.size() > kCapacity) {
    marks_.erase(order_.front());
    order_.pop_front();
  }
}

std::optional<wire::DeliveryStatus> RecentIds::find(const std::string& id) const {
  const auto mark = marks_.find(id);
  if (mark == marks_.end()) return std::nullopt;
  return mark->second;
}

}  // namespace quillet::sync
