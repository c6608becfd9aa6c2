/*
 * Turns an endpoint into socket addresses and opens outgoing TCP connections to them, one address
 * at a time. resolve_endpoint takes an explicit address list first, then an address text the
 * pairing parser accepts, and last the system resolver on "host:port". connect_with_timeout makes
 * a non-blocking connect whose wait is bounded by poll. connect_first stops at the first address
 * that connects, while connect_paired moves on to the next address whenever either the connect or
 * the paired handshake fails. run_outgoing picks between the two by the request's secret; on
 * failure it logs, and for a pairing ticket it reports the failed attempt to the pairing state
 * under its lock.
 */
#include "transport/connect.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>

#include "i18n/context.hpp"
#include "lib/log.hpp"
#include "pairing/address.hpp"
#include "transport/handshake.hpp"

namespace quillet::transport {
namespace {

// The system resolver on "host:port": the host is what stands before the last colon.
Result<std::vector<SocketAddress>> resolve_host_port(const std::string& text) {
  // rfind splits at the last colon, so a host that itself holds colons keeps them: "::1:8080"
  // gives the host "::1" and the port text "8080".
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return fail(Error::message("invalid socket address"));
  const std::string host = text.substr(0, colon);
  const std::string_view port_text = std::string_view(text).substr(colon + 1);
  uint16_t port = 0;
  // from_chars must use up the whole port text and fit in 16 bits. "80x" leaves a tail, "70000" is
  // out of range and an empty port text does not parse, so all three are refused.
  const auto [end, ec] = std::from_chars(port_text.begin(), port_text.end(), port);
  if (ec != std::errc{} || end != port_text.end()) {
    return fail(Error::message("invalid port value"));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // No service is passed, so the resolved addresses carry no port and the parsed port is set on
  // each one below. EAI_SYSTEM means the cause is in errno.
  if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    if (rc == EAI_SYSTEM) return fail_os();
    return fail(Error::message(::gai_strerror(rc)));
  }
  std::vector<SocketAddress> addresses;
  for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
    // Entries that SocketAddress cannot represent are skipped, so the list may come back empty
    // even when the resolver succeeded.
    if (auto address = SocketAddress::from_sockaddr(entry->ai_addr, entry->ai_addrlen)) {
      addresses.push_back(address->with_port(port));
    }
  }
  ::freeaddrinfo(found);
  return addresses;
}

}  // namespace

Result<std::vector<SocketAddress>> resolve_endpoint(const Endpoint& endpoint) {
  // An explicit list is returned as it is, even when it is empty.
  if (const auto* list = std::get_if<std::vector<SocketAddress>>(&endpoint)) return *list;
  const auto& text = std::get<std::string>(endpoint);
  // Address text the pairing parser understands is used directly, without a resolver lookup.
  if (auto parsed = pairing::parse_address(text)) return std::vector{*parsed};
  return with_address_context(resolve_host_port(text), "transport.resolve_failed", text);
}

Result<UniqueFd> connect_with_timeout(const SocketAddress& address,
                                      std::chrono::milliseconds timeout) {
  sockaddr_storage storage{};
  const socklen_t length = address.to_sockaddr(storage);
  // The socket is non-blocking from the start, so connect returns at once with EINPROGRESS and the
  // wait can be bounded by poll.
  UniqueFd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail_os();
  // A connect can complete at once; the socket is then returned without waiting.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) == 0) return fd;
  if (errno != EINPROGRESS) return fail_os();

  // The deadline is fixed once, so a poll restarted after EINTR waits only for what is left of the
  // timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Rounding up keeps a remaining fraction from turning into a zero-millisecond poll: 0.4 ms
    // left gives a 1 ms wait, not an early time-out.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Once no time is left, the failure is reported as an ETIMEDOUT OS error.
    if (left.count() <= 0) return fail(Error::os(ETIMEDOUT));
    pollfd waiting{.fd = fd.get(), .events = POLLOUT, .revents = 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    // A signal that interrupts poll sends the loop round again with the time left.
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail_os();
    // A zero return means poll timed out; the next pass then finds no time left and fails.
    if (ready > 0) break;
  }
  // Writability only says the connect has finished. SO_ERROR tells whether it succeeded, for
  // example or refused.
  int error = 0;
  socklen_t error_length = sizeof error;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &error_length) != 0) return fail_os();
  if (error != 0) return fail(Error::os(error));
  return fd;
}

Result<UniqueFd> connect_first(const Endpoint& endpoint) {
  auto addresses = resolve_endpoint(endpoint);
  if (!addresses) return fail(std::move(addresses.error()));
  // An empty resolved list fails here with addresses_missing, so no connect is tried.
  if (addresses->empty()) return fail(tr_error("transport.addresses_missing"));
  // Overwritten by each attempt; after the loop it holds the first success or the last connect
  // error.
  Result<UniqueFd> last = fail(tr_error("transport.addresses_missing"));
  for (const auto& address : *addresses) {
    // Each address gets the default one-second timeout before the next one is tried.
    last = connect_with_timeout(address);
    if (last) break;
  }
  return last;
}

Status connect_paired(const Endpoint& endpoint, const DeviceId& target, const PeerKey& key,
                      const Transport& transport, const pairing::SharedPairing& pairing,
                      const IncomingSender& incoming) {
  auto addresses = resolve_endpoint(endpoint);
  if (!addresses) return fail(std::move(addresses.error()));
  Status last = fail(tr_error("transport.addresses_missing"));
  for (const auto& address : *addresses) {
    // Checked before each address, so no new attempt starts once the transport is stopping.
    if (transport->stopping.load()) break;
    auto socket = connect_with_timeout(address);
    // A failed TCP connect keeps its error and moves on to the next address.
    if (!socket) {
      last = fail(std::move(socket.error()));
      continue;
    }
    // A socket that connects but whose handshake then fails also moves on to the next address.
    // open_connection owns that socket, which closes with it.
    last = open_connection(std::move(*socket), OutgoingRequest{target, key}, transport, pairing,
                           incoming);
    if (last) break;
  }
  return last;
}

void run_outgoing(ConnectRequest request, const Transport& transport,
                  const pairing::SharedPairing& pairing, const IncomingSender& incoming) {
  Status result;
  // A PeerKey secret means a peer that is already paired: each address is tried with the full
  // handshake. Any other secret connects to the first reachable address and runs the handshake
  // only there.
  if (const auto* key = std::get_if<PeerKey>(&request.secret)) {
    result = connect_paired(request.endpoint, request.target, *key, transport, pairing, incoming);
  } else if (auto socket = connect_first(request.endpoint); !socket) {
    result = fail(std::move(socket.error()));
  } else {
    result = open_connection(std::move(*socket), OutgoingRequest{request.target, request.secret},
                             transport, pairing, incoming);
  }
  // On success nothing is logged; open_connection has already registered the connection or saved
  // the pairing.
  if (result) return;
  log::line(i18n::tr("transport.connect_failed",
                     {{"device", request.target.to_hex()}, {"error", result.error().full_form()}}));
  // Only a pairing attempt is reported to the pairing state, as the initiator; a failed paired
  // connect is only logged.
  if (std::holds_alternative<pairing::PairingTicket>(request.secret)) {
    auto state = pairing::lock_state(*pairing);
    pairing::attempt_failed(*state, request.secret, HandshakeRole::Initiator);
  }
}

}  // namespace quillet::transport
