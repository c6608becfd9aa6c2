#pragma once

// Two quillet-harness processes on the loopback of a private network namespace, and the two
// floods a hostile device on the LAN can aim at a listener: slow senders that trickle a hello,
// and a queue of connections closed before they were accepted. Shared by the flood rig test and
// the flood probe.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fresh_code.hpp"
#include "harness_process.hpp"
#include "lib/error.hpp"
#include "lib/fd.hpp"
#include "lib/socket_address.hpp"

namespace quillet::e2e {

/// The address the two harnesses listen on; floods come from `kFloodSource`.
inline constexpr std::array<uint8_t, 4> kHarnessAddress = {127, 0, 0, 1};
/// The one source address of every flood connection.
inline constexpr std::array<uint8_t, 4> kFloodSource = {127, 0, 0, 2};

/// Moves the calling thread (and the processes it starts from now on) into a new network
/// namespace with only its loopback, brought up. Needs root.
Status enter_private_network();

/// Open descriptors and threads of one process.
struct ProcessLoad {
  size_t descriptors = 0;
  size_t threads = 0;
  friend bool operator==(const ProcessLoad&, const ProcessLoad&) = default;
};

/// What /proc says of `pid`.
std::optional<ProcessLoad> process_load(pid_t pid);

/// Slow senders from `kFloodSource`: `count` connections to `target`, each sent one byte of a
/// hello every `interval` and reopened at the next tick once the listener closed it.
class SlowFlood {
 public:
  SlowFlood(SocketAddress target, size_t count, std::chrono::milliseconds interval);
  /// Stops the senders and closes every connection.
  ~SlowFlood();
  SlowFlood(const SlowFlood&) = delete;
  SlowFlood& operator=(const SlowFlood&) = delete;

 private:
  void run();

  SocketAddress target_;
  std::chrono::milliseconds interval_;
  std::vector<UniqueFd> sockets_;
  std::vector<size_t> sent_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

/// Opens `count` connections from `kFloodSource` to `target` and closes each at once, so that
/// they wait in the listener's queue; returns how many connected.
size_t queue_dead_connections(const SocketAddress& target, size_t count);

/// A TCP connection from `source` to `target`; an invalid descriptor when it failed.
UniqueFd connect_from(const std::array<uint8_t, 4>& source, const SocketAddress& target);

/// How long a join took, from the join command.
struct PairTimes {
  /// Until B had paired (saved A and heard A's confirmation).
  std::chrono::milliseconds paired;
  /// Until both listed each other online (B dials the paired link once the pairing completed).
  std::chrono::milliseconds online;
};

/// Two harnesses A (shows the code) and B (joins at A's address) on loopback.
class HarnessPair {
 public:
  /// Configuration and cache directories go below `scratch`, which the caller owns.
  HarnessPair(std::filesystem::path scratch, std::string harness);

  /// Starts A and waits for its first status; A's listening address then is known.
  Status start_a();
  /// Starts B (again, after `drop_b`, with the same configuration).
  Status start_b();
  /// A shows a new code and B joins at A's address with it, once. Fails when B's attempt
  /// fails or `limit` passes before both list each other online.
  Result<PairTimes> pair(std::chrono::milliseconds limit);
  /// B quits; A sees it go offline.
  Status drop_b(std::chrono::milliseconds limit);
  /// Starts B again; the time from its start until both list each other online.
  Result<std::chrono::milliseconds> reconnect_b(std::chrono::milliseconds limit);
  /// Ends both harnesses; fails when one did not exit with status 0.
  Status stop();

  /// A's listening address.
  [[nodiscard]] const SocketAddress& a_address() const { return a_address_; }
  /// A's process id.
  [[nodiscard]] pid_t a_pid() const { return a_ ? a_->pid() : -1; }
  /// A's harness, for a test's own commands.
  harness::testing::HarnessProcess& a() { return *a_; }
  /// B's harness, for a test's own commands.
  harness::testing::HarnessProcess& b() { return *b_; }

 private:
  std::unique_ptr<harness::testing::HarnessProcess> start(const std::string& name);

  std::filesystem::path scratch_;
  std::string harness_;
  std::unique_ptr<harness::testing::HarnessProcess> a_;
  std::unique_ptr<harness::testing::HarnessProcess> b_;
  SocketAddress a_address_;
};

}  // namespace quillet::e2e
