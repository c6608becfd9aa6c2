#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quillet::channel {

/// Why `try_send` did not take a value.
enum class TrySendError { Full, Disconnected };
/// Why `try_recv` returned nothing.
enum class TryRecvError { Empty, Disconnected };
/// Why `recv_timeout` returned nothing.
enum class RecvTimeoutError { Timeout, Disconnected };
/// Why `wait_until` returned.
enum class WaitResult { Ready, Woken, Timeout };

namespace detail {

template <class T>
struct State {
  std::mutex mutex;
  std::condition_variable readable;
  std::condition_variable writable;
  std::deque<T> queue;
  std::optional<size_t> capacity;  // none: unbounded
  size_t senders = 1;
  bool receiver_alive = true;
  bool woken = false;

  bool full() const { return capacity && queue.size() >= *capacity; }
};

}  // namespace detail

/// The sending end of a channel; copies share the channel, which ends when all are gone.
template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->readable.notify_all();
  }

  /// Queues `value`, waiting while the channel is full; false when the receiver is gone.
  bool send(T value) {
    std::unique_lock lock(state_->mutex);
    state_->writable.wait(lock, [&] { return !state_->receiver_alive || !state_->full(); });
    if (!state_->receiver_alive) return false;
    state_->queue.push_back(std::move(value));
    state_->readable.notify_one();
    return true;
  }

  /// Queues `value` only when there is room now; on failure `value` is left untouched.
  std::expected<void, TrySendError> try_send(T&& value) {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return std::unexpected(TrySendError::Disconnected);
    if (state_->full()) return std::unexpected(TrySendError::Full);
    state_->queue.push_back(std::move(value));
    state_->readable.notify_one();
    return {};
  }

  /// Whether the receiving end has been dropped.
  [[nodiscard]] bool receiver_gone() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  std::shared_ptr<detail::State<T>> state_;
};

/// The receiving end of a channel; dropping it makes every send fail.
template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    Receiver(std::move(other)).swap(*this);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!state_) return;
    std::deque<T> dropped;  // destroyed outside the lock
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    dropped.swap(state_->queue);
    state_->writable.notify_all();
  }

  /// The next value, waiting for it; nothing once the channel is empty and every sender gone.
  std::optional<T> recv() {
    std::unique_lock lock(state_->mutex);
    state_->readable.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return take(lock);
  }

  /// The next value if one is queued now.
  std::expected<T, TryRecvError> try_recv() {
    std::unique_lock lock(state_->mutex);
    if (auto value = take(lock)) return *std::move(value);
    return std::unexpected(state_->senders == 0 ? TryRecvError::Disconnected : TryRecvError::Empty);
  }

  /// The next value, waiting at most `timeout` for it.
  template <class Rep, class Period>
  std::expected<T, RecvTimeoutError> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(state_->mutex);
    state_->readable.wait_for(lock, timeout,
                              [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (auto value = take(lock)) return *std::move(value);
    return std::unexpected(state_->senders == 0 ? RecvTimeoutError::Disconnected
                                                : RecvTimeoutError::Timeout);
  }

  /// Waits until a value is queued, a waker has been called since the last wait, or `deadline`
  /// passes; a wake-up is taken by the wait that reports it. Senders going away do not end the
  /// wait, so a receiver whose channel is over sleeps to its deadline rather than spinning.
  template <class Clock, class Duration>
  WaitResult wait_until(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(state_->mutex);
    state_->readable.wait_until(lock, deadline,
                                [&] { return !state_->queue.empty() || state_->woken; });
    if (std::exchange(state_->woken, false)) return WaitResult::Woken;
    return state_->queue.empty() ? WaitResult::Timeout : WaitResult::Ready;
  }

  /// A function, callable from any thread and after this end is gone, that ends the current or
  /// next `wait_until` early.
  [[nodiscard]] std::function<void()> waker() const {
    return [state = state_] {
      std::lock_guard lock(state->mutex);
      state->woken = true;
      state->readable.notify_all();
    };
  }

  /// Whether every sender has been dropped (values may still be queued).
  [[nodiscard]] bool senders_gone() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0;
  }

 private:
  void swap(Receiver& other) noexcept { std::swap(state_, other.state_); }
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (state_->queue.empty()) return std::nullopt;
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    state_->writable.notify_one();
    return value;
  }

  std::shared_ptr<detail::State<T>> state_;
};

/// A channel that holds at most `capacity` (at least 1) values; sending waits while full.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(size_t capacity) {
  auto state = std::make_shared<detail::State<T>>();
  state->capacity = capacity < 1 ? 1 : capacity;
  return {Sender<T>(state), Receiver<T>(state)};
}

/// A channel without a limit; sending never waits.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  auto state = std::make_shared<detail::State<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace quillet::channel
