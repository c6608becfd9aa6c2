#include "crypto/socket_io.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <thread>

#include "crypto/test_sockets.hpp"

namespace quillet::crypto {
namespace {

using testing::pattern_bytes;
using testing::socket_pair;

TEST(SocketIo, MovesMoreThanTheSocketBufferHoldsIntact) {
  auto pair = socket_pair();
  auto sent = pattern_bytes(3 << 20);
  std::jthread writer([&] { EXPECT_TRUE(write_exactly(pair.a.get(), sent)); });
  std::vector<uint8_t> received(sent.size());
  ASSERT_TRUE(read_exactly(pair.b.get(), received));
  EXPECT_EQ(received, sent);
}

TEST(SocketIo, PeerClosingEarlyIsEndOfFileNotAPartialRead) {
  auto pair = socket_pair();
  const uint8_t some[3] = {1, 2, 3};
  ASSERT_TRUE(write_exactly(pair.a.get(), some));
  pair.a.reset();
  uint8_t buffer[8];
  auto status = read_exactly(pair.b.get(), buffer);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().full_form(), kUnexpectedEofText);
  EXPECT_EQ(status.error().os_code(), 0);
}

TEST(SocketIo, OsErrorsPassUnchanged) {
  auto pair = socket_pair();
  // A receive time-out shows as EAGAIN.
  timeval short_limit{.tv_sec = 0, .tv_usec = 20'000};
  ::setsockopt(pair.b.get(), SOL_SOCKET, SO_RCVTIMEO, &short_limit, sizeof short_limit);
  uint8_t buffer[1];
  auto timed_out = read_exactly(pair.b.get(), buffer);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().os_code(), EAGAIN);

  // Writing to a closed peer is EPIPE, and no SIGPIPE ends this process.
  pair.b.reset();
  auto broken = write_exactly(pair.a.get(), pattern_bytes(16));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().os_code(), EPIPE);
  EXPECT_EQ(broken.error().messages().size(), 1u);
}

}  // namespace
}  // namespace quillet::crypto
