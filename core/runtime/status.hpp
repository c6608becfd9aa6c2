#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/records.hpp"
#include "lib/socket_address.hpp"
#include "lib/sync_status.hpp"
#include "pairing/state.hpp"
#include "runtime/runtime.hpp"

namespace quillet::runtime {

/// One row of a device list: a trusted peer or a nearby device.
struct PeerStatus {
  std::string name;
  DeviceId id;
  /// Whether an active connection to the device is registered.
  bool online = false;

  friend bool operator==(const PeerStatus&, const PeerStatus&) = default;
};

/// What the pairing side is doing for the status: looking for the device, connecting, nothing.
enum AttemptPhase : uint8_t {
  kAttemptLooking = 0,
  kAttemptConnecting = 1,
  kNoAttempt = 2,
};

/// A self-contained copy of everything the window and the tray show; equal snapshots mean that
/// nothing visible changed.
struct RuntimeStatus {
  /// The listen address expanded into addresses other computers can use.
  std::vector<SocketAddress> listen_addresses;
  /// The trusted peers, in the order of devices.json.
  std::vector<PeerStatus> peers;
  /// Devices offering a pairing code that are not connected, sorted by id.
  std::vector<PeerStatus> nearby;
  /// The code of the open invitation while it has not expired.
  std::optional<std::string> pairing_code;
  /// The message of a failed pairing.
  std::optional<std::string> pairing_error;
  /// Discovery trouble.
  std::optional<std::string> notice;
  /// The engine's current problem.
  std::optional<std::string> sync_message;
  /// The address the listener is bound to.
  std::optional<SocketAddress> listen;
  /// Whole seconds until the open invitation expires; 0 otherwise.
  uint64_t code_seconds_left = 0;
  /// Whether the pairing phase is `Completed`.
  bool paired = false;
  /// Whether files are being sent.
  bool sending_files = false;
  /// An `AttemptPhase` value.
  uint8_t attempt_phase = kNoAttempt;

  friend bool operator==(const RuntimeStatus&, const RuntimeStatus&) = default;
};

/// The current snapshot of the running core.
RuntimeStatus runtime_status(const RuntimeHandle& handle);

/// The snapshot from state already read: the pairing state and engine status (their locks held
/// by the caller), the connected devices and the expanded listen addresses, at monotonic `now`.
RuntimeStatus build_status(const pairing::PairingState& state,
                           const std::vector<DeviceId>& connected, const SyncStatus& status,
                           std::vector<SocketAddress> listen_addresses, const SocketAddress& listen,
                           pairing::Instant now);

/// The `AttemptPhase` value of a pairing phase.
uint8_t attempt_phase(const pairing::PairingPhase& phase);

}  // namespace quillet::runtime
