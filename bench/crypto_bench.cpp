// Throughput of the encrypted framing beside a plain copy of the same bytes over the same kind of
// socket, and of the wire encoding of a 1 MiB file chunk. Each link benchmark moves one 4 MiB
// message per iteration from a sender thread to the benchmark thread, as a connection's writer
// and reader threads do; after the runs a summary prints every figure in MiB/s.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "counting_new.hpp"
#include "crypto/channel.hpp"
#include "crypto/socket_io.hpp"
#include "lib/fd.hpp"
#include "lib/wire.hpp"

namespace {

using namespace quillet;
using namespace quillet::crypto;
using bench::allocated_bytes;
using bench::allocations;
using bench::counting;

// Divides bytes per second into the MiB/s figures of the summary.
constexpr double kMiB = 1024.0 * 1024.0;

/// The kinds of connected stream socket that the link benchmarks run over.
enum Link : int64_t { kUnixPair = 0, kUnixPairLargeBuffers = 1, kTcpLoopback = 2 };
// Finalize walks these links in order for its ratio lines. They match the 0..2 range that
// DenseRange registers.
constexpr Link kLinks[] = {kUnixPair, kUnixPairLargeBuffers, kTcpLoopback};

// Gives both the run label and the summary key, so Finalize finds each rate under this same
// string. Any value other than 0 or 1 names TCP.
const char* link_name(int64_t link) {
  switch (link) {
    case kUnixPair:
      return "unix socketpair";
    case kUnixPairLargeBuffers:
      return "unix socketpair, 4 MiB buffers";
    default:
      return "TCP loopback, TCP_NODELAY";
  }
}

// The sender end is written only by the sender thread, and the receiver end is read only by the
// benchmark thread.
struct Connected {
  UniqueFd sender;
  UniqueFd receiver;
};

// For socket pairs, fds[0] sends and fds[1] receives. Any failure to set up the link aborts the
// process.
Connected connect_link(int64_t link) {
  if (link != kTcpLoopback) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    // Capped by net.core.wmem_max and rmem_max.
    const int size = 4 << 20;
    // The setsockopt results are ignored. The kernel may set smaller buffers, so this row shows
    // whatever size it allowed.
    if (link == kUnixPairLargeBuffers) {
      for (int fd : fds) {
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      }
    }
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
  }
  // Binds loopback with port 0, since the address is zeroed. getsockname then reads back the port
  // the kernel chose, and connect uses that same address and length.
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::abort();
  }
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!client || ::connect(client.get(), reinterpret_cast<sockaddr*>(&address), length) != 0)
    std::abort();
  // A backlog of 1 is enough, since exactly one client connects before this accept.
  UniqueFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!server) std::abort();
  // As the connections of the program are set up.
  const int on = 1;
  for (int fd : {client.get(), server.get()})
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return {std::move(client), std::move(server)};
}

// The calling thread's CPU time in seconds. For example, tv_sec 2 and tv_nsec 500000000 give 2.5.
double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

/// Moves one message per iteration: `send_one` on a sender thread, `receive_one` on the
/// benchmark thread. Besides the rate it reports each side's CPU time per message, which bounds
/// the rate on an idle machine whatever the scheduling: "sender_cpu" and "receiver_cpu" in ms.
void run_link(benchmark::State& state, int64_t link, size_t message_size,
              const std::function<void()>& send_one, const std::function<void()>& receive_one) {
  // Starts at zero, so the sender sends only when asked. Each iteration releases one request, so
  // at most one message is ever in flight.
  std::counting_semaphore<> requests{0};
  std::atomic<bool> stop{false};
  // Written only by the sender thread and read after join, which makes the final sum visible here.
  double sender_cpu = 0;
  std::thread sender([&] {
    for (;;) {
      requests.acquire();
      if (stop) return;
      double start = thread_cpu_seconds();
      send_one();
      sender_cpu += thread_cpu_seconds() - start;
    }
  });
  double receiver_cpu = 0;
  for (auto _ : state) {
    requests.release();
    double start = thread_cpu_seconds();
    receive_one();
    receiver_cpu += thread_cpu_seconds() - start;
  }
  // stop is set before the last release, so the woken sender sees it and returns. The other order
  // could start a 4 MiB send that nothing reads, and join would wait on it.
  stop = true;
  requests.release();
  sender.join();

  // Per-message CPU time in ms. For example, 2.0 s of receiver CPU over 500 messages gives 4.0.
  const auto messages = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message_size));
  state.counters["sender_cpu"] = 1e3 * sender_cpu / messages;
  state.counters["receiver_cpu"] = 1e3 * receiver_cpu / messages;
  state.SetLabel(link_name(link));
}

void BM_Channel4MiB(benchmark::State& state) {
  Connected link = connect_link(state.range(0));
  PeerKey key{};
  key[0] = 1;
  const std::vector<uint8_t> prologue(54, 0x51);
  std::optional<Result<std::pair<ChannelHalf, ChannelHalf>>> initiator;
  // The two roles must run at once, since each side waits for the other's handshake messages. Both
  // sides use the same key and prologue.
  std::thread peer([&] {
    initiator = noise_handshake(link.sender.get(), HandshakeRole::Initiator, key, prologue);
  });
  auto responder = noise_handshake(link.receiver.get(), HandshakeRole::Responder, key, prologue);
  peer.join();
  // initiator is read only after join, by which time the peer thread has assigned it.
  if (!*initiator || !responder) {
    state.SkipWithError("handshake failed");
    return;
  }
  // Data flows from the first half of the initiator's pair to the second half of the responder's.
  ChannelHalf& sending = (*initiator)->first;
  ChannelHalf& receiving = responder->second;

  // The rate comes from message.size(), so each iteration counts as kMaxMessageSize bytes.
  const std::vector<uint8_t> message(kMaxMessageSize, 0xab);
  run_link(
      state, state.range(0), message.size(),
      [&] {
        if (!send_message(sending, link.sender.get(), message)) std::abort();
      },
      [&] {
        auto received = receive_message(receiving, link.receiver.get());
        // A short or failed receive aborts rather than skips, so no rate is reported for a broken
        // link.
        if (!received || received->size() != message.size()) std::abort();
        benchmark::DoNotOptimize(received->data());
      });
}
// UseRealTime because the work spans two threads, and the benchmark thread's CPU time alone would
// miss the sender's.
BENCHMARK(BM_Channel4MiB)->DenseRange(kUnixPair, kTcpLoopback)->UseRealTime()->MinTime(1.0);

// The same message size and threads as the channel, but raw bytes with no framing. The receive
// buffer is reused for every message.
void BM_Plain4MiB(benchmark::State& state) {
  Connected link = connect_link(state.range(0));
  const std::vector<uint8_t> message(kMaxMessageSize, 0xab);
  std::vector<uint8_t> received(message.size());
  run_link(
      state, state.range(0), message.size(),
      [&] {
        if (!write_exactly(link.sender.get(), message)) std::abort();
      },
      [&] {
        if (!read_exactly(link.receiver.get(), received)) std::abort();
        benchmark::DoNotOptimize(received.data());
      });
}
BENCHMARK(BM_Plain4MiB)->DenseRange(kUnixPair, kTcpLoopback)->UseRealTime()->MinTime(1.0);

wire::WireMessage one_mib_chunk() {
  wire::TransferChunk chunk;
  chunk.id = "0123456789abcdef0123456789abcdef";
  chunk.file_index = 3;
  // 7 << 30 = 7516192768, an offset that needs more than 32 bits.
  chunk.offset = uint64_t{7} << 30;
  chunk.bytes.assign(1 << 20, 0x5c);
  return chunk;
}

void BM_EncodeTransferChunk1MiB(benchmark::State& state) {
  const wire::WireMessage message = one_mib_chunk();
  for (auto _ : state) {
    auto encoded = wire::serialize_message(message);
    if (!encoded) std::abort();
    benchmark::DoNotOptimize(encoded->data());
  }
  // Counts only the 1 MiB payload, not the encoded size, so encode and decode rates compare
  // directly.
  state.SetBytesProcessed(state.iterations() * (int64_t{1} << 20));

  // One more encoding, counted: the allocations and their bytes beside the encoded size.
  counting = true;
  allocations = allocated_bytes = 0;
  auto encoded = wire::serialize_message(message);
  counting = false;
  if (!encoded) std::abort();
  state.counters["allocations"] = static_cast<double>(allocations);
  state.counters["allocated"] = static_cast<double>(allocated_bytes);
  state.counters["encoded"] = static_cast<double>(encoded->size());
}
BENCHMARK(BM_EncodeTransferChunk1MiB)->MinTime(1.0);

void BM_DecodeTransferChunk1MiB(benchmark::State& state) {
  auto encoded = wire::serialize_message(one_mib_chunk());
  if (!encoded) std::abort();
  for (auto _ : state) {
    auto decoded = wire::deserialize_message(*encoded);
    if (!decoded) std::abort();
    benchmark::DoNotOptimize(&*decoded);
  }
  state.SetBytesProcessed(state.iterations() * (int64_t{1} << 20));

  // Same counting as for encoding, but around one decode of the same bytes.
  counting = true;
  allocations = allocated_bytes = 0;
  auto decoded = wire::deserialize_message(*encoded);
  counting = false;
  if (!decoded) std::abort();
  state.counters["allocations"] = static_cast<double>(allocations);
  state.counters["allocated"] = static_cast<double>(allocated_bytes);
}
BENCHMARK(BM_DecodeTransferChunk1MiB)->MinTime(1.0);

/// The console output, then one line per benchmark in MiB/s and the channel's share of the
/// plain copy over each kind of link.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  // Skips errored runs, aggregates such as mean or median, and runs with no byte rate. A run with
  // allocation counters has any CPU note replaced by the allocation note.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.aggregate_name != "") continue;
      auto rate = run.counters.find("bytes_per_second");
      if (rate == run.counters.end()) continue;
      // Keys look like "BM_Plain4MiB  unix socketpair". The chunk benchmarks have no label, so
      // their keys end in two spaces.
      std::string line = run.run_name.function_name + "  " + run.report_label;
      mib_per_second_[line] = rate->second.value / kMiB;
      if (run.counters.contains("sender_cpu")) {
        char note[128];
        std::snprintf(note, sizeof note, "CPU ms per message: sender %.2f, receiver %.2f",
                      run.counters.at("sender_cpu").value, run.counters.at("receiver_cpu").value);
        notes_[line] = note;
      }
      auto counted = run.counters.find("allocations");
      if (counted != run.counters.end())
        notes_[line] =
            std::to_string(static_cast<long>(counted->second.value)) + " allocation(s), " +
            std::to_string(static_cast<long>(run.counters.at("allocated").value)) + " bytes" +
            (run.counters.contains("encoded")
                 ? " (encoded size " +
                       std::to_string(static_cast<long>(run.counters.at("encoded").value)) + ")"
                 : "");
    }
  }

  // std::map prints the lines sorted by key. A ratio appears only where both the channel and plain
  // rates exist for a link. For example, 1500 over 3000 MiB/s prints 50 %.
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nSummary (MiB/s):\n");
    for (const auto& [line, rate] : mib_per_second_) {
      std::printf("  %-45s %8.0f", line.c_str(), rate);
      if (auto note = notes_.find(line); note != notes_.end())
        std::printf("   %s", note->second.c_str());
      std::printf("\n");
    }
    for (int64_t link : kLinks) {
      auto channel = mib_per_second_.find(std::string("BM_Channel4MiB  ") + link_name(link));
      auto plain = mib_per_second_.find(std::string("BM_Plain4MiB  ") + link_name(link));
      if (channel != mib_per_second_.end() && plain != mib_per_second_.end())
        std::printf("  channel / plain over %s: %.0f %%\n", link_name(link),
                    100.0 * channel->second / plain->second);
    }
  }

 private:
  std::map<std::string, double> mib_per_second_;
  std::map<std::string, std::string> notes_;
};

}  // namespace

// Unrecognized arguments stop the program before any run. The summary reporter then replaces the
// default console output.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
