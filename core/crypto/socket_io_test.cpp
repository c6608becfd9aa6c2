/*
 * Checks read_exactly and write_exactly on a connected Unix socket pair. A transfer larger than
 * the socket buffer must arrive intact, and a peer that closes early is reported as end of file
 * rather than a short read. OS errors keep their errno, and an IoDeadline bounds a whole call
 * instead of each system call under it.
 */
#include "crypto/socket_io.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "crypto/test_sockets.hpp"

namespace quillet::crypto {
namespace {

using testing::pattern_bytes;
using testing::socket_pair;

TEST(SocketIo, MovesMoreThanTheSocketBufferHoldsIntact) {
  auto pair = socket_pair();
  // 3 << 20 is 3 MiB, more than the socket buffer holds, so write_exactly has to loop over partial
  // writes. The writer runs on its own thread because one thread alone would block in write with
  // nobody reading; the jthread joins at scope end.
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
  // Closing a leaves b with 3 bytes and then end of file, short of the 8 asked for.
  pair.a.reset();
  uint8_t buffer[8];
  auto status = read_exactly(pair.b.get(), buffer);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().full_form(), kUnexpectedEofText);
  // An OS code of 0 is what tells early end of file apart from an OS failure.
  EXPECT_EQ(status.error().os_code(), 0);
}

TEST(SocketIo, OsErrorsPassUnchanged) {
  auto pair = socket_pair();
  // A receive time-out shows as EAGAIN.
  timeval short_limit{.tv_sec = 0, .tv_usec = 20'000};
  ::setsockopt(pair.b.get(), SOL_SOCKET, SO_RCVTIMEO, &short_limit, sizeof short_limit);
  uint8_t buffer[1];
  // Nothing is ever written to a, so the receive waits until the 20 ms time-out.
  auto timed_out = read_exactly(pair.b.get(), buffer);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().os_code(), EAGAIN);

  // Writing to a closed peer is EPIPE, and no SIGPIPE ends this process.
  pair.b.reset();
  // This only passes if write_exactly avoids SIGPIPE; otherwise the test process would end here.
  auto broken = write_exactly(pair.a.get(), pattern_bytes(16));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().os_code(), EPIPE);
  // A single message means the OS error is not wrapped in further context.
  EXPECT_EQ(broken.error().messages().size(), 1u);
}

TEST(SocketIo, ADeadlineBoundsTheWholeReadNotEachCall) {
  using namespace std::chrono_literals;
  auto pair = socket_pair();
  // stop lets the trickle thread end once the read has returned, so the jthread join does not wait
  // for all 200 bytes.
  std::atomic<bool> stop = false;
  std::atomic<int> sent = 0;
  // A byte every 20 ms: each one is far inside any per-call time-out.
  std::jthread trickle([&] {
    const uint8_t one[1] = {7};
    // 200 bytes at 20 ms each take about 4 s, far beyond the 300 ms deadline, so only about 15
    // bytes arrive in time.
    while (!stop && sent < 200 && write_exactly(pair.a.get(), one)) {
      ++sent;
      std::this_thread::sleep_for(20ms);
    }
  });
  uint8_t buffer[200];
  Status status;
  {
    IoDeadline deadline(std::chrono::steady_clock::now() + 300ms);
    IoDeadline later(std::chrono::steady_clock::now() + 1h);  // the earlier one still holds
    status = read_exactly(pair.b.get(), buffer);
  }
  stop = true;
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().os_code(), ETIMEDOUT);
  // Fewer than 200 bytes sent proves that the read gave up before the data could complete it.
  EXPECT_LT(sent.load(), 200);
}

TEST(SocketIo, ADeadlineThatHasPassedRefusesAtOnce) {
  auto pair = socket_pair();
  const uint8_t some[4] = {1, 2, 3, 4};
  ASSERT_TRUE(write_exactly(pair.a.get(), some));
  // The deadline has already passed by the first call. The read is refused although 4 bytes are
  // waiting, and the write is refused although the buffer has room.
  IoDeadline deadline(std::chrono::steady_clock::now());
  uint8_t buffer[4];
  EXPECT_EQ(read_exactly(pair.b.get(), buffer).error().os_code(), ETIMEDOUT);
  EXPECT_EQ(write_exactly(pair.b.get(), some).error().os_code(), ETIMEDOUT);
}

}  // namespace
}  // namespace quillet::crypto
