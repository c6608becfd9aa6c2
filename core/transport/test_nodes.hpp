#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "lib/channel.hpp"
#include "lib/fd.hpp"
#include "lib/test_support.hpp"
#include "pairing/state.hpp"
#include "transport/registry.hpp"

namespace quillet::transport::testing {

using namespace std::chrono_literals;

using quillet::testing::device;

/// A key whose bytes are all `n`.
inline PeerKey key_of(uint8_t n) {
  PeerKey key;
  key.fill(n);
  return key;
}

/// Gives blocking calls on `fd` a 10 s limit, so that a broken test fails instead of hanging.
inline void limit_waits(int fd) {
  const timeval limit{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

/// A TCP listener on 127.0.0.1 with a port of the system's choice.
struct Listener {
  UniqueFd fd;
  SocketAddress address;
};

/// A new loopback listener, non-blocking when asked (as the transport loop wants it).
inline Listener loopback_listener(bool nonblocking = false) {
  Listener out;
  out.fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(out.fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(out.fd.get(), 128), 0);
  socklen_t length = sizeof address;
  ::getsockname(out.fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
  out.address = *SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&address), length);
  if (nonblocking) ::fcntl(out.fd.get(), F_SETFL, O_NONBLOCK);
  return out;
}

/// A blocking TCP connection to `address`, with limited waits.
inline UniqueFd dial(const SocketAddress& address) {
  sockaddr_storage storage{};
  const socklen_t length = address.to_sockaddr(storage);
  UniqueFd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&storage), length), 0);
  limit_waits(fd.get());
  return fd;
}

/// Both ends of one loopback TCP connection.
struct TcpPair {
  UniqueFd client;
  UniqueFd server;
};

/// A loopback connection, accepted, with limited waits on both ends.
inline TcpPair tcp_pair() {
  Listener listener = loopback_listener();
  TcpPair pair;
  pair.client = dial(listener.address);
  pair.server = UniqueFd(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_TRUE(pair.server.valid());
  limit_waits(pair.server.get());
  return pair;
}

/// Whether the peer closed `fd` without sending anything first.
inline bool closed_without_data(int fd) {
  char byte;
  return ::recv(fd, &byte, 1, 0) == 0;
}

/// One computer of a test: configuration in a temporary directory, pairing state, registry and
/// the engine's incoming channel.
class Node {
 public:
  Node(const DeviceId& id, std::string name, std::vector<TrustedPeer> peers = {}) : id_(id) {
    auto [tx, rx] = channel::bounded<IncomingEvent>(32);
    incoming_tx_ = std::move(tx);
    incoming_rx_.emplace(std::move(rx));
    pairing_ = pairing::new_state(
        ConfigStore{DeviceConfig{id, std::move(name), std::move(peers)}, config_path(), {}});
  }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node() { stop(); }

  /// Ends every connection and waits (bounded) until their readers have let go of the channel.
  void stop() {
    if (!incoming_rx_) return;
    shutdown(transport_);
    { auto gone = std::move(incoming_tx_); }
    while (incoming_rx_->recv_timeout(10s).has_value()) {
    }
    incoming_rx_.reset();
  }

  [[nodiscard]] const DeviceId& id() const { return id_; }
  [[nodiscard]] const pairing::SharedPairing& pairing() const { return pairing_; }
  [[nodiscard]] const Transport& transport() const { return transport_; }
  [[nodiscard]] const IncomingSender& incoming() const { return incoming_tx_; }
  channel::Receiver<IncomingEvent>& events() { return *incoming_rx_; }
  [[nodiscard]] std::filesystem::path config_path() const { return dir_.path() / "devices.json"; }

  /// Runs `change` on the state under the pairing lock.
  template <class F>
  auto with_state(F&& change) {
    auto state = pairing::lock_state(*pairing_);
    return std::forward<F>(change)(*state);
  }

  /// The configuration as saved in devices.json (empty when never saved).
  [[nodiscard]] DeviceConfig saved() const {
    auto read = config::read_device_config(config_path());
    return read && *read ? **read : DeviceConfig{};
  }

 private:
  quillet::testing::TempDir dir_;
  DeviceId id_;
  pairing::SharedPairing pairing_;
  Transport transport_ = new_transport();
  IncomingSender incoming_tx_ = channel::bounded<IncomingEvent>(1).first;
  std::optional<channel::Receiver<IncomingEvent>> incoming_rx_;
};

/// A trusted-peer record as a computer saves it after pairing.
inline TrustedPeer peer_record(const DeviceId& id, std::string name, const PeerKey& key,
                               std::vector<SocketAddress> addresses = {}) {
  return TrustedPeer{id, std::move(name), key, std::move(addresses)};
}

using quillet::testing::eventually;

/// Sends standard error to a file for one scope, so that log lines can be checked.
class StderrCapture {
 public:
  explicit StderrCapture(std::filesystem::path file) : file_(std::move(file)) {
    ::fflush(stderr);
    saved_ = UniqueFd(::dup(STDERR_FILENO));
    UniqueFd target(::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ::dup2(target.get(), STDERR_FILENO);
  }
  ~StderrCapture() { ::dup2(saved_.get(), STDERR_FILENO); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  /// Everything written so far.
  [[nodiscard]] std::string text() const {
    std::ifstream in(file_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

 private:
  std::filesystem::path file_;
  UniqueFd saved_;
};

}  // namespace quillet::transport::testing
