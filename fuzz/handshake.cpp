// Plays an arbitrary peer against the accepting side of a connection: the bytes arrive on a
// loopback TCP socket, followed by the end of the stream. Whatever they hold, the responder must
// neither crash nor save or register anything, since no input can prove the code or the key.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <thread>

#include "crypto/socket_io.hpp"
#include "i18n/i18n.hpp"
#include "lib/channel.hpp"
#include "lib/fd.hpp"
#include "pairing/state.hpp"
#include "transport/handshake.hpp"

namespace {

using namespace quillet;

DeviceId filled(uint8_t value) {
  DeviceId id;
  id.bytes.fill(value);
  return id;
}

struct Fixture {
  UniqueFd listener;
  sockaddr_in address{};
  std::filesystem::path directory;

  Fixture() {
    i18n::set_language("en");
    listener = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 16) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::abort();
    }
    char pattern[] = "/tmp/quillet-fuzz-handshake-XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    directory = pattern;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  // The known peer and the own id are easy to guess, so that both hello modes get past the
  // responder's first checks.
  TrustedPeer known{filled(2), "known", {}, {}};
  known.key.fill(7);
  auto pairing = pairing::new_state(ConfigStore{
      DeviceConfig{filled(1), "fuzz", {known}}, fixture.directory / "devices.json", {}});
  {
    auto state = pairing::lock_state(*pairing);
    if (!pairing::create_invitation(*state)) std::abort();
  }
  auto transport = transport::new_transport();
  auto [incoming, events] = channel::bounded<transport::IncomingEvent>(32);

  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&fixture.address),
                sizeof fixture.address) != 0) {
    std::abort();
  }
  UniqueFd server(::accept4(fixture.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!server) std::abort();

  std::thread peer([&] {
    (void)crypto::write_exactly(client.get(), std::span(data, size));
    ::shutdown(client.get(), SHUT_WR);
  });
  (void)transport::open_connection(std::move(server), std::nullopt, transport, pairing, incoming);
  peer.join();

  if (!transport::connected_devices(transport).empty() ||
      std::filesystem::exists(fixture.directory / "devices.json")) {
    std::abort();
  }
  transport::shutdown(transport);
  return 0;
}
