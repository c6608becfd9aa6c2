#pragma once

// Notes, with this process's steady clock, every moment a client takes the CLIPBOARD selection of
// one X display. Benchmarks use it to split a copy's latency into the clipboard tool's share and
// the share between two computers' clipboards (all displays are on this machine, so one clock
// serves them all).

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillet::bench {

/// Watches who takes the CLIPBOARD selection of one X display, on a thread of its own.
class OwnerWatch {
 public:
  /// The clock the moments are noted with.
  using Clock = std::chrono::steady_clock;

  /// Connects to `display` and starts watching; throws std::runtime_error when it cannot.
  explicit OwnerWatch(const std::string& display);
  ~OwnerWatch();
  OwnerWatch(const OwnerWatch&) = delete;
  OwnerWatch& operator=(const OwnerWatch&) = delete;

  /// The first moment at or after `since` that a window took the clipboard, waiting at most
  /// `limit` for one; nothing when none did.
  std::optional<Clock::time_point> taken_after(Clock::time_point since,
                                               std::chrono::milliseconds limit);

 private:
  void watch();

  xcb_connection_t* connection_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Clock::time_point> taken_;
  std::thread thread_;
};

}  // namespace quillet::bench
