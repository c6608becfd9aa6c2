#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "discovery/service.hpp"
#include "lib/channel.hpp"
#include "lib/error.hpp"
#include "lib/records.hpp"
#include "lib/socket_address.hpp"
#include "lib/sync_status.hpp"
#include "pairing/state.hpp"

namespace quillet::discovery {

/// The running discovery: this computer's registration and the browsing for the others.
/// Owned by the transport thread; dropping it asks the mDNS service to shut down.
class Discovery {
 public:
  /// Discovery over a started `connection`, its record built for `listen`.
  Discovery(MdnsConnection connection, SocketAddress listen, SharedSyncStatus status);
  Discovery(Discovery&&) noexcept = default;
  Discovery& operator=(Discovery&&) noexcept = default;

 private:
  friend void poll(Discovery& discovery, const pairing::SharedPairing& pairing);
  friend void wake_on_event(Discovery& discovery, std::function<void()> wake);
  friend const std::optional<Error>& daemon_absent_at_start(const Discovery& discovery);

  std::optional<Error> daemon_absent_;
  channel::Receiver<ServiceEvent> service_events_;
  channel::Receiver<BrowseEvent> browse_events_;
  SocketAddress listen_;
  /// The pairing mark of the record that stands: registered and not lost since; nothing while
  /// none stands.
  std::optional<bool> standing_pairing_ = false;
  SharedSyncStatus status_;
  // Last, so that the service shuts down before the queues go.
  std::unique_ptr<MdnsService> service_;
};

/// Starts the mDNS service (Avahi), browses for the service type and registers this computer's
/// record without the pairing mark; fails with the mDNS service's error text. A daemon that is
/// not running yet is waited for (`daemon_absent_at_start`).
Result<Discovery> start(const DeviceConfig& config, const SocketAddress& listen,
                        SharedSyncStatus status);

/// Starts discovery over an already started mDNS service (what `start` does after connecting).
Result<Discovery> start_with(MdnsConnection connection, const DeviceConfig& config,
                             const SocketAddress& listen, SharedSyncStatus status);

/// Why the mDNS daemon could not be reached when `discovery` started, while it was waited for.
const std::optional<Error>& daemon_absent_at_start(const Discovery& discovery);

/// Has `wake` called, from the mDNS service's thread, whenever an event waits for `poll`.
void wake_on_event(Discovery& discovery, std::function<void()> wake);

/// One pass on the transport thread: reports the service's errors, registers the record again
/// when it was lost or an invitation opened or closed, and applies every waiting browse event
/// to `discovered`. Never blocks on the service and never fails; a poisoned pairing lock throws
/// `BrokenInvariant`.
void poll(Discovery& discovery, const pairing::SharedPairing& pairing);

/// Whether a poll registers the record: none stands (`standing` is nothing: it was lost or its
/// registration failed), or the standing one's pairing mark is not `invitation`.
bool needs_registration(std::optional<bool> standing, bool invitation);

/// The standing record's pairing mark after `event`: nothing once the record is lost.
std::optional<bool> standing_after(std::optional<bool> standing, const ServiceEvent& event);

}  // namespace quillet::discovery
