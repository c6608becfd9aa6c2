// Throughput of the encrypted framing: one 4 MiB message sent and received per iteration over a
// Unix socket pair, the two ends on two threads as the writer and reader threads run them.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "crypto/channel.hpp"
#include "lib/fd.hpp"

namespace {

using namespace quillet;
using namespace quillet::crypto;

void BM_SendReceive4MiB(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  UniqueFd sender_fd(fds[0]);
  UniqueFd receiver_fd(fds[1]);
  PeerKey key{};
  key[0] = 1;
  const std::vector<uint8_t> prologue(54, 0x51);
  std::optional<Result<std::pair<ChannelHalf, ChannelHalf>>> initiator;
  std::thread peer([&] {
    initiator = noise_handshake(sender_fd.get(), HandshakeRole::Initiator, key, prologue);
  });
  auto responder = noise_handshake(receiver_fd.get(), HandshakeRole::Responder, key, prologue);
  peer.join();
  if (!*initiator || !responder) {
    state.SkipWithError("handshake failed");
    return;
  }
  ChannelHalf& sending = (*initiator)->first;
  ChannelHalf& receiving = responder->second;

  const std::vector<uint8_t> message(kMaxMessageSize, 0xab);
  for (auto _ : state) {
    std::thread reader([&] {
      auto received = receive_message(receiving, receiver_fd.get());
      if (!received || received->size() != message.size()) std::abort();
      benchmark::DoNotOptimize(received->data());
    });
    if (!send_message(sending, sender_fd.get(), message)) std::abort();
    reader.join();
  }
  const double bytes = static_cast<double>(state.iterations()) * message.size();
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["MB/s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SendReceive4MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
