#pragma once

#include <chrono>

#include "lib/error.hpp"

namespace quillet::transport {

/// Quiet time on a peer connection before the kernel sends its first keepalive probe.
inline constexpr std::chrono::seconds kKeepaliveIdle{10};
/// Time between two keepalive probes.
inline constexpr std::chrono::seconds kKeepaliveInterval{5};
/// Unanswered probes after which the kernel gives the connection up.
inline constexpr int kKeepaliveProbes = 3;
/// How long sent data or probes may stay unacknowledged before the kernel drops the connection;
/// with keepalive on, this also bounds the probing.
inline constexpr std::chrono::milliseconds kUserTimeout{30'000};

/// Has the kernel watch that the peer of a connected TCP socket is still there: keepalive probes
/// after `kKeepaliveIdle` of quiet, and `kUserTimeout` for anything unacknowledged. A peer that
/// vanished is then noticed within about 30 s, and one that restarted, whose stack answers the
/// first probe with a reset, within about 10 s; the reader's next read fails either way.
Status watch_liveness(int fd);

}  // namespace quillet::transport
