#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>
#include <vector>

#include "lib/fd.hpp"

namespace quillet::crypto::testing {

/// Two connected stream sockets for one test.
struct SocketPair {
  UniqueFd a;
  UniqueFd b;
};

/// A Unix stream socket pair whose blocking calls give up after 30 s, so that a broken test
/// fails instead of hanging.
inline SocketPair socket_pair() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  timeval limit{.tv_sec = 30, .tv_usec = 0};
  for (int fd : fds) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

/// Every byte that arrives on `fd` until the peer shuts down its side.
inline std::vector<uint8_t> read_to_end(int fd) {
  std::vector<uint8_t> all;
  uint8_t chunk[65536];
  for (;;) {
    ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) break;
    all.insert(all.end(), chunk, chunk + got);
  }
  return all;
}

/// `size` bytes that differ from position to position (so that misplaced pieces show).
inline std::vector<uint8_t> pattern_bytes(size_t size, uint32_t seed = 1) {
  std::vector<uint8_t> bytes(size);
  uint32_t state = seed * 2654435761u + 1;
  for (auto& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<uint8_t>(state >> 24);
  }
  return bytes;
}

}  // namespace quillet::crypto::testing
