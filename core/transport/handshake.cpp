/*
 * Turns a connected TCP socket into either a registered, encrypted paired connection or a saved
 * pairing. open_connection sets time-outs and a whole-handshake deadline, exchanges the hello and
 * chooses the secret. secure_handshake then runs, in pairing mode, an identity exchange and a key
 * exchange over the code; next comes a Noise handshake with the resulting or stored key, then the
 * exchange of device names. Paired connections end in adopt_paired, which checks the stored key
 * again and registers the socket. Pairings end in pair_as_initiator or pair_as_responder, which
 * trade confirmations around saving the peer. The shared pairing state is touched only under its
 * lock.
 */
#include "transport/handshake.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include "crypto/channel.hpp"
#include "crypto/key_exchange.hpp"
#include "crypto/socket_io.hpp"
#include "i18n/context.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "transport/liveness.hpp"

namespace quillet::transport {
namespace {

using pairing::PairingTicket;

// A view of the text's bytes without a copy, so the text must outlive the span.
std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A zero timeout turns the receive time-out off, which adopt_paired relies on.
Status set_receive_timeout(int fd, std::chrono::seconds timeout) {
  const timeval limit{.tv_sec = static_cast<time_t>(timeout.count()), .tv_usec = 0};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) return fail_os();
  return {};
}

// Blocking mode, both time-outs and no Nagle delay for the handshake's small messages.
Status prepare_socket(int fd) {
  // FIONBIO with 0 clears non-blocking mode, which connect_with_timeout set on outgoing sockets,
  // so the handshake's reads and writes block until the time-outs below.
  int off = 0;
  if (::ioctl(fd, FIONBIO, &off) != 0) return fail_os();
  // Each single send or receive waits at most kHandshakeTimeout. The deadline for the whole
  // handshake is set separately, in open_connection.
  const timeval limit{.tv_sec = kHandshakeTimeout.count(), .tv_usec = 0};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
    return fail_os();
  }
  int one = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return fail_os();
  return {};
}

Result<std::string> check_peer_name(std::span<const uint8_t> bytes) {
  const std::string_view name(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The UTF-8 check comes first and keeps the describing cause under the invalid_name_encoding
  // context. A name with a stray byte 0xff fails here before its length or its control characters
  // are looked at.
  if (const auto bad = text::find_utf8_error(name)) {
    return fail(Error::message(text::describe_utf8_error(*bad))
                    .context(i18n::tr_message("transport.invalid_name_encoding")));
  }
  // Valid UTF-8 that is longer than kMaxNameSize bytes, or that holds a control code point, is
  // refused without a cause.
  if (name.size() > kMaxNameSize || !is_clean_name(name)) {
    return fail(tr_error("transport.invalid_name"));
  }
  return std::string(name);
}

Status expect_confirmation(crypto::ChannelHalf& receiving, int fd) {
  auto heard = crypto::receive_message(receiving, fd);
  if (!heard) return fail(std::move(heard.error()));
  // The peer's message must equal the confirmation text byte for byte; anything else, longer or
  // shorter, counts as the peer not having saved.
  if (!std::ranges::equal(*heard, bytes_of(kPairingConfirmation))) {
    return fail(tr_error("transport.pairing_not_saved"));
  }
  return {};
}

Status save_peer(HandshakeContext& c, TrustedPeer peer) {
  // The lock lasts only for the save, so it is released before the confirmation is sent.
  auto state = pairing::lock_state(*c.pairing);
  return pairing::complete(*state, std::move(peer), c.secret, c.role);
}

Status finish_pairing(HandshakeContext& c, std::string_view peer_name) {
  auto state = pairing::lock_state(*c.pairing);
  auto finished = pairing::finish(*state, c.secret, c.role);
  if (finished) {
    log::line(i18n::tr("transport.paired_automatic", {{"remote_name", std::string(peer_name)}}));
    // The paired connection is opened by the next connect cycle: now rather than in 2 s.
    pairing_changed(c.transport);
  }
  return finished;
}

// Paired mode: the peer must still be trusted with the key just proven; then it is registered
// under the same lock, so that forgetting it cannot slip in between.
Status adopt_paired(HandshakeContext& c, const PeerKey& key, std::string_view peer_name,
                    crypto::ChannelHalf sending, crypto::ChannelHalf receiving) {
  auto state = pairing::lock_state(*c.pairing);
  // A peer forgotten during the handshake makes find_peer fail, and its error is returned; a peer
  // paired again under another key fails the key comparison.
  auto saved = pairing::find_peer(*state, c.remote);
  if (!saved) return fail(std::move(saved.error()));
  if (*saved != key) return fail(tr_error("transport.unpaired"));
  // From here on the kernel's keepalive, not a read time-out, tells a dead peer from a quiet one.
  if (auto cleared = set_receive_timeout(c.socket.get(), std::chrono::seconds{0}); !cleared) {
    return cleared;
  }
  // watch_liveness sets the keepalive and user time-out options that the tests check, before the
  // socket is handed to the registry.
  if (auto watched = watch_liveness(c.socket.get()); !watched) return watched;
  // Origin records whether this side connected and whether its own id orders below the peer's. Own
  // id 0x10… and remote id 0x20… give own_id_smaller true.
  return register_connection(std::move(c.socket), c.remote, peer_name, std::move(sending),
                             std::move(receiving), c.transport, std::move(c.incoming),
                             Origin{c.role == HandshakeRole::Initiator, c.own < c.remote});
}

// The initiator saves only after hearing that the responder has saved.
Status pair_as_initiator(HandshakeContext& c, const PeerKey& key, std::string peer_name,
                         crypto::ChannelHalf& sending, crypto::ChannelHalf& receiving) {
  // The peer's address is read before anything is saved; it becomes the responder's saved address,
  // the one the initiator reached it at.
  const int fd = c.socket.get();
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return fail_os();
  const auto address =
      SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&storage), length);
  // An address family SocketAddress cannot represent fails as EAFNOSUPPORT, before anything is
  // saved.
  if (!address) return fail(Error::os(EAFNOSUPPORT));
  // Order on this side: hear the responder's confirmation, save, confirm back, then finish. The
  // responder has already saved before it confirmed.
  if (auto heard = expect_confirmation(receiving, fd); !heard) return heard;
  if (auto saved = save_peer(c, TrustedPeer{c.remote, peer_name, key, {*address}}); !saved) {
    return saved;
  }
  // Confirming only after its own save means that, when the responder hears this message, both
  // sides have saved.
  if (auto sent = crypto::send_message(sending, fd, bytes_of(kPairingConfirmation)); !sent) {
    return sent;
  }
  return finish_pairing(c, peer_name);
}

// The responder does not know the initiator's listening port, so it saves no address.
Status pair_as_responder(HandshakeContext& c, const PeerKey& key, std::string peer_name,
                         crypto::ChannelHalf& sending, crypto::ChannelHalf& receiving) {
  const int fd = c.socket.get();
  // The responder saves and confirms first, then waits for the initiator's confirmation before it
  // finishes.
  if (auto saved = save_peer(c, TrustedPeer{c.remote, peer_name, key, {}}); !saved) return saved;
  if (auto sent = crypto::send_message(sending, fd, bytes_of(kPairingConfirmation)); !sent) {
    return sent;
  }
  if (auto heard = expect_confirmation(receiving, fd); !heard) return heard;
  return finish_pairing(c, peer_name);
}

}  // namespace

// Works on raw bytes of text that is already valid UTF-8, as check_peer_name makes sure. An empty
// name is clean.
bool is_clean_name(std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<uint8_t>(name[i]);
    // Bytes below 0x20 cover NUL, tab and every other C0 control.
    if (byte < 0x20 || byte == 0x7f) return false;
    // U+0080 to U+009F are encoded as C2 80 to C2 9F.
    if (byte == 0xc2 && i + 1 < name.size()) {
      const auto next = static_cast<uint8_t>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return false;
    }
  }
  return true;
}

namespace {

// The accepting side's attempt counts against the code from here on, as its key-exchange
// message goes out: only with it can the peer's guess be tested. Gives the code to use.
Result<std::string> count_attempt(HandshakeContext& c) {
  // Runs inside the key exchange's callback, so an attempt counts only when the responder actually
  // reaches its key-exchange message.
  auto state = pairing::lock_state(*c.pairing);
  // When accept_attempt refuses, its error ends the handshake before any key-exchange message goes
  // out.
  auto counted = pairing::accept_attempt(*state);
  if (!counted) return fail(std::move(counted.error()));
  // The counted secret replaces the empty ticket that open_connection set, so a later failure is
  // reported against this counted attempt.
  c.secret = std::move(*counted);
  return std::get<PairingTicket>(c.secret).code;
}

}  // namespace

Status secure_handshake(HandshakeContext& c) {
  // Catches a paired hello that names the own id. A pairing initiator learns the remote id later
  // and checks again below.
  if (c.remote == c.own) return fail(tr_error("transport.self_connection"));
  const int fd = c.socket.get();
  // The prologue binds the hello bytes, and when pairing also the responder's id, into the key
  // exchange and into Noise, so both sides must have seen the same bytes.
  std::vector<uint8_t> prologue(c.hello.begin(), c.hello.end());
  const auto* ticket = std::get_if<PairingTicket>(&c.secret);

  if (ticket) {
    if (c.role == HandshakeRole::Responder) {
      // In pairing mode the responder sends its id in the clear right after the hello; the
      // initiator, whose target may be zero, reads it.
      if (auto sent = crypto::write_exactly(fd, c.own.bytes); !sent) return sent;
    } else {
      DeviceId responder;
      if (auto read = crypto::read_exactly(fd, responder.bytes); !read) return read;
      // A zero target accepts any responder, while a set target must match: expecting 0x30 and
      // reading 0x31 fails with remote_mismatch.
      if (c.remote != DeviceId::zero() && c.remote != responder) {
        return fail(tr_error("transport.remote_mismatch"));
      }
      c.remote = responder;
      // A responder that sends the initiator's own id is refused, just as a paired self-connection
      // is refused at the start.
      if (c.remote == c.own) return fail(tr_error("transport.self_connection"));
    }
    // Both sides append the responder's id: the responder appends its own, the initiator the one
    // it just read.
    const DeviceId& responder = c.role == HandshakeRole::Responder ? c.own : c.remote;
    prologue.insert(prologue.end(), responder.bytes.begin(), responder.bytes.end());
  }

  PeerKey key{};
  if (ticket) {
    // The responder counts its attempt through the callback, just before its key-exchange message.
    // The initiator uses the code from its ticket directly.
    auto agreed = c.role == HandshakeRole::Responder
                      ? crypto::respond_key_exchange(
                            fd, [&] { return count_attempt(c); }, prologue)
                      : crypto::pairing_key_exchange(fd, c.role, bytes_of(ticket->code), prologue);
    if (!agreed) return fail(std::move(agreed.error()));
    key = *agreed;
  } else {
    // In paired mode the stored key goes straight into Noise.
    key = std::get<PeerKey>(c.secret);
  }

  // A wrong code or key fails here; the tests see authentication_failed.
  auto halves = crypto::noise_handshake(fd, c.role, key, prologue);
  if (!halves) return fail(std::move(halves.error()));
  auto& [sending, receiving] = *halves;

  // Names travel only over the encrypted channel. Each side sends its own name first and then
  // reads the peer's.
  if (auto sent = crypto::send_message(sending, fd, bytes_of(c.own_name)); !sent) return sent;
  auto name_bytes = crypto::receive_message(receiving, fd);
  if (!name_bytes) return fail(std::move(name_bytes.error()));
  auto peer_name = check_peer_name(*name_bytes);
  if (!peer_name) return fail(std::move(peer_name.error()));

  // Paired mode registers the connection. Pairing mode saves the peer, and the socket closes with
  // the context when open_connection returns.
  if (!ticket) return adopt_paired(c, key, *peer_name, std::move(sending), std::move(receiving));
  if (c.role == HandshakeRole::Initiator) {
    return pair_as_initiator(c, key, std::move(*peer_name), sending, receiving);
  }
  return pair_as_responder(c, key, std::move(*peer_name), sending, receiving);
}

Status open_connection(UniqueFd socket, std::optional<OutgoingRequest> request,
                       const Transport& transport, const pairing::SharedPairing& pairing,
                       IncomingSender incoming) {
  // One start time feeds both deadlines, so time spent before the hello counts against the whole
  // handshake.
  const auto started = std::chrono::steady_clock::now();
  // This deadline lasts for the whole call; every read and write below gives up once it passes.
  const crypto::IoDeadline whole(started + kHandshakeDeadline);
  if (auto ready = prepare_socket(socket.get()); !ready) return ready;
  HandshakeContext c{.pairing = pairing, .transport = transport, .incoming = std::move(incoming)};
  {
    auto state = pairing::lock_state(*pairing);
    c.own = state->store.config.id;
    c.own_name = state->store.config.name;
  }

  if (request) {
    c.role = HandshakeRole::Initiator;
    c.remote = request->target;
    c.secret = std::move(request->secret);
    // The hello's mode follows the secret: a pairing ticket asks for pairing, and anything else
    // asks for a paired connection.
    const HelloMode mode =
        std::holds_alternative<PairingTicket>(c.secret) ? HelloMode::Pairing : HelloMode::Paired;
    c.hello = encode_hello(ConnectionHello{c.own, c.remote, mode});
    if (auto sent = crypto::write_exactly(socket.get(), c.hello); !sent) return sent;
  } else {
    c.role = HandshakeRole::Responder;
    {
      // Scoped to the hello read, this deadline ends a hello that trickles in after 5 s, even when
      // each byte arrives within the per-read time-out.
      const crypto::IoDeadline hello_deadline(started + kHelloDeadline);
      if (auto read = crypto::read_exactly(socket.get(), c.hello); !read) return read;
    }
    // accept_hello checks the hello against the own id. A refused hello ends the connection
    // without a byte sent back, as the tests check.
    auto hello = accept_hello(c.hello, c.own);
    if (!hello) return fail(std::move(hello.error()));
    c.remote = hello->sender;
    // The lock is held to the end of this branch and covers either the admission or the key
    // lookup.
    auto state = pairing::lock_state(*pairing);
    if (hello->mode == HelloMode::Pairing) {
      // Counted only when the key exchange starts (secure_handshake); until then the attempt
      // number stays 0, which the pairing state treats as not counted.
      if (Status admitted = pairing::admit_attempt(*state); !admitted) return admitted;
      // An empty ticket marks pairing mode; count_attempt later fills it in.
      c.secret = PairingTicket{};
    } else {
      // A paired hello from an unknown sender fails here with pairing.not_paired, before any key
      // is used.
      auto key = pairing::find_peer(*state, c.remote);
      if (!key) return fail(std::move(key.error()));
      c.secret = *key;
    }
  }

  // The socket moves into the context and closes when the context is destroyed, unless
  // registration takes it.
  c.socket = std::move(socket);
  auto result = secure_handshake(c);
  // Only pairing failures are reported, with this side's role; the tests then see the initiator's
  // phase failed with connection_failed.
  if (!result && std::holds_alternative<PairingTicket>(c.secret)) {
    auto state = pairing::lock_state(*pairing);
    pairing::attempt_failed(*state, c.secret, c.role);
  }
  return result;
}

}  // namespace quillet::transport
