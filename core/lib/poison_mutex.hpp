#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <utility>

namespace quillet {

/// Returned by `PoisonMutex::lock` when another thread failed while holding the lock.
struct Poisoned {};

/// A mutex that owns its data; a guard released while an exception unwinds marks it
/// poisoned, and every later `lock` reports that instead of handing out the data.
template <class T>
class PoisonMutex {
 public:
  /// Access to the data while the lock is held.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          unwinding_(other.unwinding_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > unwinding_) {
        owner_->poisoned_.store(true);
      }
    }
    T& operator*() const { return owner_->data_; }
    T* operator->() const { return &owner_->data_; }
    /// The underlying lock, for waiting on a condition variable.
    std::unique_lock<std::mutex>& native() { return lock_; }

   private:
    friend class PoisonMutex;
    Guard(PoisonMutex* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), unwinding_(std::uncaught_exceptions()) {}
    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int unwinding_;
  };

  template <class... Args>
  explicit PoisonMutex(Args&&... args) : data_(std::forward<Args>(args)...) {}

  /// Takes the lock; `Poisoned` (with the lock released) when it is poisoned.
  std::expected<Guard, Poisoned> lock() {
    std::unique_lock lock(mutex_);
    if (poisoned_.load()) return std::unexpected(Poisoned{});
    return Guard(this, std::move(lock));
  }

  /// Whether a holder failed while holding the lock.
  [[nodiscard]] bool is_poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T data_;
};

}  // namespace quillet
