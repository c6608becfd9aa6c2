/*
 * Test tools that load a harness listener and time pairing and reconnection. SlowFlood keeps count
 * connections open from kFloodSource on its own thread, guarded by mutex_; each pass sends every
 * connection one more byte of a pairing hello but never the last byte. queue_dead_connections
 * opens connections and drops them at once, and process_load reads descriptor and thread counts
 * from /proc. HarnessPair runs two harness processes on loopback with memory clipboards. start_a
 * must come first, since pair() sends B the listen address it parsed. pair, drop_b, reconnect_b
 * and stop then drive both processes through their printed JSON status lines.
 */
#include "flood_rig.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace quillet::e2e {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;

std::chrono::milliseconds since(SteadyClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
}

// Status lines are told apart from other JSON lines by their attempt_phase field.
bool is_status(const Json& line) {
  return line.contains("attempt_phase");
}

bool peer_online(const Json& line) {
  return is_status(line) && line["peers"].size() == 1 && line["peers"][0]["online"] == true;
}

bool paired_and_online(const Json& line) {
  return peer_online(line) && line["paired"] == true;
}

// A pairing hello from a made-up device: the flood's bytes look like the real thing.
std::array<uint8_t, 38> flood_hello() {
  // Layout as built: bytes 0 to 3 are "QLET", byte 4 is 0x33, bytes 5 to 20 keep the 0x5a fill,
  // bytes 21 to 36 are zero, and byte 37 is 2.
  std::array<uint8_t, 38> hello{};
  hello.fill(0x5a);  // sender id
  std::memcpy(hello.data(), "QLET", 4);
  hello[4] = 0x33;
  std::fill(hello.begin() + 21, hello.begin() + 37, 0);  // target unknown
  hello[37] = 2;                                         // pairing
  return hello;
}

// Whether the listener has closed `fd` (end of stream or reset), without waiting.
bool closed_by_peer(int fd) {
  char byte;
  // Returns 0 on an orderly end. EAGAIN or EWOULDBLOCK means the connection is open with nothing
  // to read. Any other error counts as closed. A received byte counts as open and is consumed.
  const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
  return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

}  // namespace

// The new network namespace's loopback starts down. Its flags are read, and then written back with
// IFF_UP set, through a datagram control socket. Each failing call returns fail_os().
Status enter_private_network() {
  if (::unshare(CLONE_NEWNET) != 0) return fail_os();
  UniqueFd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!control) return fail_os();
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(control.get(), SIOCGIFFLAGS, &request) != 0) return fail_os();
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (::ioctl(control.get(), SIOCSIFFLAGS, &request) != 0) return fail_os();
  return {};
}

// Counts the entries in /proc/<pid>/fd and parses the Threads: line, where substr(8) skips the
// label. It gives nullopt when the fd directory cannot be listed or no thread count is found.
std::optional<ProcessLoad> process_load(pid_t pid) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::error_code error;
  ProcessLoad load;
  for (auto it = std::filesystem::directory_iterator(proc / "fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++load.descriptors;
  }
  if (error) return std::nullopt;
  std::ifstream status(proc / "status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) load.threads = std::stoul(line.substr(8));
  }
  if (load.threads == 0) return std::nullopt;
  return load;
}

// Binding to port 0 lets the kernel pick the source port. Any failure of socket, bind or connect
// gives an empty UniqueFd. The result of setsockopt is not checked.
UniqueFd connect_from(const std::array<uint8_t, 4>& source, const SocketAddress& target) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  const timeval limit{.tv_sec = 2, .tv_usec = 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_storage from{};
  const socklen_t from_length = SocketAddress::v4(source, 0).to_sockaddr(from);
  sockaddr_storage to{};
  const socklen_t to_length = target.to_sockaddr(to);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), from_length) != 0 ||
      ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), to_length) != 0) {
    return UniqueFd();
  }
  return fd;
}

// The members are initialised in the initialiser list, so sockets_ and sent_ already hold count
// slots when the thread starts running run().
SlowFlood::SlowFlood(SocketAddress target, size_t count, std::chrono::milliseconds interval)
    : target_(target), interval_(interval), sockets_(count), sent_(count, 0) {
  thread_ = std::thread([this] { run(); });
}

// stopping_ is set under the mutex so that run()'s wait predicate cannot miss it. join() then
// waits for run() to close every socket.
SlowFlood::~SlowFlood() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

// The lock is held during a pass and released only while waiting. For example, with the 38-byte
// hello, a connection stops after 37 passes, having sent bytes 0 to 36. A slot whose dial failed
// stays empty and is tried again on the next pass.
void SlowFlood::run() {
  const auto hello = flood_hello();
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    for (size_t i = 0; i < sockets_.size(); ++i) {
      // A closed connection is redialled in the same pass, with its count reset to 0.
      if (sockets_[i] && closed_by_peer(sockets_[i].get())) sockets_[i].reset();
      if (!sockets_[i]) {
        sockets_[i] = connect_from(kFloodSource, target_);
        sent_[i] = 0;
      }
      // Never the whole hello: the last byte is held back for ever.
      if (sockets_[i] && sent_[i] + 1 < hello.size() &&
          ::send(sockets_[i].get(), &hello[sent_[i]], 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
        // Only counts a byte that the non-blocking send accepted; otherwise the same byte is tried
        // on the next pass.
        ++sent_[i];
      }
    }
    // Returns early once the destructor sets stopping_.
    wake_.wait_for(lock, interval_, [this] { return stopping_; });
  }
  sockets_.clear();
}

size_t queue_dead_connections(const SocketAddress& target, size_t count) {
  size_t connected = 0;
  for (size_t i = 0; i < count; ++i) {
    // Returns the number of connections that succeeded; each one closes as its UniqueFd is
    // destroyed.
    if (connect_from(kFloodSource, target)) ++connected;  // closed again at once
  }
  return connected;
}

HarnessPair::HarnessPair(std::filesystem::path scratch, std::string harness)
    : scratch_(std::move(scratch)), harness_(std::move(harness)) {}

// Each harness gets its own config directory (scratch/name), its own temp directory
// (scratch/name-tmp), English, and a port chosen by the system.
std::unique_ptr<harness::testing::HarnessProcess> HarnessPair::start(const std::string& name) {
  const std::filesystem::path temp = scratch_ / (name + "-tmp");
  std::filesystem::create_directories(temp);
  return std::make_unique<harness::testing::HarnessProcess>(
      std::vector<std::string>{harness_, "--listen", "127.0.0.1:0", "--memory-clipboard"},
      std::map<std::string, std::string>{{"QUILLET_CONFIG_DIR", (scratch_ / name).string()},
                                         {"TMPDIR", temp.string()},
                                         {"QUILLET_LANGUAGE", "en"}});
}

Status HarnessPair::start_a() {
  a_ = start("a");
  // Because A listens on port 0, the address it actually bound is known only from the listen field
  // of its first status.
  const auto first = a_->wait_for(is_status, 10s);
  if (!first) return fail(Error::message("A printed no status"));
  const auto address = SocketAddress::parse((*first)["listen"].get<std::string>());
  if (!address) return fail(Error::message("A listens at no address"));
  a_address_ = *address;
  return {};
}

Status HarnessPair::start_b() {
  b_ = start("b");
  if (!b_->wait_for(is_status, 10s)) return fail(Error::message("B printed no status"));
  return {};
}

// B joins with A's code. The callback records a failure from an error line or a string
// pairing_error, and notes the first paired status; a zero duration means none has come yet. It
// stops at a failure or once B is paired and online. A gets only the time left.
Result<PairTimes> HarnessPair::pair(std::chrono::milliseconds limit) {
  const auto code = harness::testing::request_pairing_code(*a_, 10s);
  if (!code) return fail(Error(code.error()).context("A shows no code"));
  const auto start = SteadyClock::now();
  b_->send("join-at " + *code + " " + a_address_.to_string());
  std::optional<std::string> failure;
  PairTimes times{};
  const auto b_done = b_->wait_for(
      [&](const Json& l) {
        if (l.contains("error")) failure = l["error"].get<std::string>();
        if (is_status(l) && l["pairing_error"].is_string()) {
          failure = l["pairing_error"].get<std::string>();
        }
        if (is_status(l) && l["paired"] == true && times.paired == times.paired.zero()) {
          times.paired = since(start);
        }
        return failure || paired_and_online(l);
      },
      limit);
  if (failure) return fail(Error::message("the join failed: " + *failure));
  if (!b_done) return fail(Error::message("B did not pair in time"));
  if (!a_->wait_for(paired_and_online, limit - since(start))) {
    return fail(Error::message("A did not see B online in time"));
  }
  times.online = since(start);
  return times;
}

// B must quit with exit code 0. After that, A must list its single peer as offline within the
// limit.
Status HarnessPair::drop_b(std::chrono::milliseconds limit) {
  b_->send("quit");
  if (b_->wait_exit() != 0) return fail(Error::message("B did not quit cleanly"));
  b_.reset();
  const auto offline = a_->wait_for(
      [](const Json& l) {
        return is_status(l) && l["peers"].size() == 1 && l["peers"][0]["online"] == false;
      },
      limit);
  if (!offline) return fail(Error::message("A still lists B online"));
  return {};
}

// B restarts with the same config directory. The time runs from before the launch until A also
// sees the peer online, and A gets only the time left.
Result<std::chrono::milliseconds> HarnessPair::reconnect_b(std::chrono::milliseconds limit) {
  const auto start = SteadyClock::now();
  if (Status started = start_b(); !started) return fail(std::move(started.error()));
  if (!b_->wait_for(peer_online, limit)) {
    return fail(Error::message("B did not reconnect in time"));
  }
  if (!a_->wait_for(peer_online, limit - since(start))) {
    return fail(Error::message("A did not see B again in time"));
  }
  return since(start);
}

Status HarnessPair::stop() {
  // Both processes are sent quit before either is waited on, so they shut down side by side. An
  // absent process is skipped, and both are reset even when one did not quit cleanly.
  for (auto* process : {&b_, &a_}) {
    if (*process) (*process)->send("quit");
  }
  std::string unclean;
  for (auto [name, process] : {std::pair{"B", &b_}, std::pair{"A", &a_}}) {
    if (*process && (*process)->wait_exit() != 0) unclean += std::string(" ") + name;
  }
  b_.reset();
  a_.reset();
  if (!unclean.empty()) return fail(Error::message("did not quit cleanly:" + unclean));
  return {};
}

}  // namespace quillet::e2e
