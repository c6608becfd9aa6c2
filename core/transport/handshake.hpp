#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "lib/error.hpp"
#include "lib/fd.hpp"
#include "lib/records.hpp"
#include "pairing/state.hpp"
#include "transport/hello.hpp"
#include "transport/registry.hpp"

namespace quillet::transport {

/// The send and receive time-out of a socket during its handshake.
inline constexpr std::chrono::seconds kHandshakeTimeout{5};
/// The accepting side's whole hello must arrive within this time of the handshake's start.
inline constexpr std::chrono::seconds kHelloDeadline{5};
/// The whole handshake, in either mode and on either side, must end within this time of its
/// start: a few round trips and one save of devices.json take well under a second on a LAN, so
/// this leaves a slow honest peer ample room while a trickling one cannot hold a worker.
inline constexpr std::chrono::seconds kHandshakeDeadline{10};
/// Bytes of a device name on the wire, at most.
inline constexpr size_t kMaxNameSize = 255;
/// The message each side sends once it has saved the new peer at the end of pairing.
inline constexpr std::string_view kPairingConfirmation = "PAIRED";

/// What the connecting side brings to a handshake: whom it wants and how it proves itself.
struct OutgoingRequest {
  /// The expected peer; all zero when unknown (pairing by address).
  DeviceId target;
  pairing::HandshakeSecret secret;
};

/// Everything one secure handshake works on.
struct HandshakeContext {
  /// The peer's id; a pairing initiator with a zero target learns it in the identity exchange.
  DeviceId remote{};
  DeviceId own{};
  HelloBytes hello{};
  pairing::HandshakeSecret secret{};
  HandshakeRole role = HandshakeRole::Initiator;
  UniqueFd socket{};
  std::string own_name{};
  pairing::SharedPairing pairing;
  Transport transport;
  IncomingSender incoming;
};

/// Sets up a connected socket, exchanges the hello and runs the secure handshake: a paired
/// connection ends registered (or refused by the registry), a pairing ends saved and closed.
/// `request` is the connecting side's; the accepting side passes nothing. Owns `socket`.
/// Every read and write gives up at the hello and handshake deadlines counted from the call.
Status open_connection(UniqueFd socket, std::optional<OutgoingRequest> request,
                       const Transport& transport, const pairing::SharedPairing& pairing,
                       IncomingSender incoming);

/// Key exchange (pairing mode), Noise, device names, then registration or the pairing
/// confirmation; on failure the socket is closed and nothing is registered. The accepting side
/// counts its pairing attempt just before it sends its key-exchange message, and `context`
/// then holds the counted secret.
Status secure_handshake(HandshakeContext& context);

/// Whether `name` holds no C0 control, DEL or C1 control code point.
bool is_clean_name(std::string_view name);

}  // namespace quillet::transport
