#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "lib/error.hpp"

namespace quillet::crypto {

/// The error of a send that wrote nothing: the peer takes no more bytes.
inline constexpr const char* kWriteZeroText = "failed to write whole buffer";
/// The error of a receive that met the end of the stream before the wanted bytes arrived.
inline constexpr const char* kUnexpectedEofText = "failed to fill whole buffer";

/// While one lives, `read_exactly` and `write_exactly` on this thread give up with ETIMEDOUT at
/// `deadline`, however the bytes trickle in or out; nested ones keep the earliest deadline.
class IoDeadline {
 public:
  explicit IoDeadline(std::chrono::steady_clock::time_point deadline);
  ~IoDeadline();
  IoDeadline(const IoDeadline&) = delete;
  IoDeadline& operator=(const IoDeadline&) = delete;

 private:
  std::optional<std::chrono::steady_clock::time_point> previous_;
};

/// Writes every byte of `bytes` to the blocking `socket` (no SIGPIPE; EINTR repeated).
Status write_exactly(int socket, std::span<const uint8_t> bytes);

/// Fills all of `buffer` from the blocking `socket` (EINTR repeated; an early end of the
/// stream is an error, never a partial read).
Status read_exactly(int socket, std::span<uint8_t> buffer);

}  // namespace quillet::crypto
