/*
 * Wraps a nonblocking eventfd as a latch that any thread can set and its owner can wait on with
 * ppoll, alongside other descriptors. Each write adds to the eventfd's counter, which stays
 * readable until a read resets it.
 */
#include "lib/wake_fd.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace quillet {

Result<std::shared_ptr<WakeFd>> WakeFd::create() {
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return fail_os();
  // The constructor is private, so create is the only way to build one. The shared_ptr lets
  // several threads hold the same descriptor.
  return std::shared_ptr<WakeFd>(new WakeFd(std::move(fd)));
}

void WakeFd::ring() const {
  const uint64_t one = 1;
  // Fails only when the counter is full, and then it is rung already.
  (void)!::write(fd_.get(), &one, sizeof one);
}

void WakeFd::clear() const {
  uint64_t count = 0;
  (void)!::read(fd_.get(), &count, sizeof count);
}

bool wait_readable(std::span<const int> fds, std::chrono::steady_clock::time_point until,
                   std::chrono::steady_clock::time_point now) {
  std::vector<pollfd> watched;
  for (const int fd : fds) {
    // Entries below 0 are dropped. With none left, ppoll just sleeps until the timeout.
    if (fd >= 0) watched.push_back(pollfd{fd, POLLIN, 0});
  }
  // A deadline already past clamps to zero, so ppoll returns at once. As an example, 1.5 s left
  // becomes tv_sec 1 and tv_nsec 500000000.
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::max(until - now, std::chrono::steady_clock::duration::zero()));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
  const timespec timeout{static_cast<time_t>(seconds.count()),
                         static_cast<long>((left - seconds).count())};
  return ::ppoll(watched.data(), watched.size(), &timeout, nullptr) > 0;
}

}  // namespace quillet
