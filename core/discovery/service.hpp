#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "discovery/record.hpp"
#include "lib/channel.hpp"
#include "lib/error.hpp"

namespace quillet::discovery {

/// What an event about the mDNS service itself reports.
enum class ServiceEventKind {
  /// The service failed (its client or its browsing); it lost its daemon, for instance.
  Failure,
  /// This computer's record was withdrawn or could not be published (its name was taken, or its
  /// registration failed); it is to be registered again.
  RecordLost,
  /// This computer's record is published.
  RecordPublished,
};

/// An event about the mDNS service itself.
struct ServiceEvent {
  ServiceEventKind kind = ServiceEventKind::Failure;
  /// The service's own text for a failure or a lost record.
  std::string text;
};

/// A browsed service was resolved, or its known addresses or TXT properties changed.
struct ServiceResolved {
  ResolvedService service;
};

/// A browsed service is gone.
struct ServiceRemoved {
  /// Instance name, a dot and the service type, e.g. "<id>._quillet._tcp.local.".
  std::string full_name;
};

/// Anything else browsing reports (search started or stopped, cache exhausted).
struct BrowseNotice {};

/// What browsing hands to `discovery::poll`.
using BrowseEvent = std::variant<ServiceResolved, ServiceRemoved, BrowseNotice>;

/// The operations that discovery asks of a running mDNS service; events arrive through the
/// queues given to it when it was started.
class MdnsService {
 public:
  virtual ~MdnsService() = default;
  /// Starts browsing for `service_type` ("_quillet._tcp.local."); without a daemon, once there
  /// is one.
  virtual Status browse(const std::string& service_type) = 0;
  /// Registers `record`, replacing an earlier registration of this service; once another host
  /// took its instance name, under the service's alternative to that name. Without a daemon, or
  /// while the earlier record is still probed, it is registered as soon as that is over.
  virtual Status register_record(const ServiceRecord& record) = 0;
  /// Has `wake` called, from the service's thread, after each event it queues from now on.
  virtual void wake_on_event(std::function<void()> /*wake*/) {}
};

/// A started mDNS service and the receiving ends of its two event queues.
struct MdnsConnection {
  std::unique_ptr<MdnsService> service;
  channel::Receiver<ServiceEvent> service_events;
  channel::Receiver<BrowseEvent> browse_events;
  /// Why the daemon could not be reached at the start, while the service waits for it.
  std::optional<Error> daemon_absent;
};

/// Runs an Avahi client on its own thread. The client waits for a daemon that is not running
/// yet and follows one that goes away and comes back: browsing and the record are taken up again
/// whenever it runs. Fails with Avahi's error text when the system bus cannot be reached.
/// `ipv4_only` limits registering and browsing to IPv4.
Result<MdnsConnection> start_avahi(bool ipv4_only);

}  // namespace quillet::discovery
