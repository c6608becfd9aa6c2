/*
 * Turns resolved and removed mDNS browse events into the shared list of discovered peers, and
 * keeps this computer's own record registered with the right pairing mark. `start` or `start_with`
 * browse first and then register the record without the mark. After that, `poll` runs on the
 * transport thread. It drains the service's events, re-registers when the standing mark differs
 * from whether an invitation is open, and then applies browse events under the pairing lock.
 * Errors are logged and stored as the `SyncStatus` notice, which an accepted peer record or a
 * published record clears.
 */
#include "discovery/discovery.hpp"

#include <algorithm>
#include <mutex>
#include <variant>

#include "i18n/i18n.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"

namespace quillet::discovery {
namespace {

// Maps only 'A' to 'Z', so bytes outside ASCII compare unchanged and no locale is consulted.
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The first property named `key`, ignoring ASCII case.
const TxtProperty* find_property(const std::vector<TxtProperty>& txt, std::string_view key) {
  // Returns the first match in TXT order, so a later duplicate key is never looked at;
  // "protocol=5" followed by "protocol=4" is rejected.
  for (const TxtProperty& property : txt) {
    if (property.key.size() == key.size() &&
        std::equal(key.begin(), key.end(), property.key.begin(),
                   [](char a, char b) { return ascii_lower(a) == ascii_lower(b); })) {
      return &property;
    }
  }
  return nullptr;
}

// A decimal number up to 65,535 with an optional leading "+", equal to the protocol number.
bool speaks_our_protocol(const TxtProperty* property) {
  if (!property || !property->value) return false;
  std::string_view digits = *property->value;
  // A single leading '+' is dropped before the digits are checked, so "+4" reads as 4 but "+"
  // alone leaves nothing and fails.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return false;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Stopping above 65,535 keeps `value` from overflowing on long inputs and rejects large
    // numbers instead of letting them wrap. For "65540" the last step gives 65540 > 65535 and
    // returns false, where a 16-bit wrap would have produced 4.
    if (value > 65535) return false;
  }
  return value == kProtocolNumber;
}

std::optional<DeviceId> advertised_id(const TxtProperty* property) {
  // A missing key, a key without a value, or bytes that are not UTF-8 all give no id, and the
  // record is then ignored; the hex parsing itself is left to `DeviceId::from_hex`.
  if (!property || !property->value || !text::is_valid_utf8(*property->value)) return std::nullopt;
  return DeviceId::from_hex(*property->value);
}

std::string advertised_name(const TxtProperty* property) {
  // An absent key gives the fallback name, but a key that is present with no value or with
  // non-UTF-8 bytes gives an empty name rather than the fallback.
  if (!property) return std::string(kFallbackName);
  if (!property->value || !text::is_valid_utf8(*property->value)) return {};
  return *property->value;
}

// Formats the addresses as "[a, b]" for the log line; an empty list gives "[]".
std::string address_list_text(const std::vector<SocketAddress>& addresses) {
  std::string out = "[";
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) out += ", ";
    out += addresses[i].to_string();
  }
  return out + "]";
}

void set_notice(SyncStatus& status, std::optional<Message> notice) {
  std::lock_guard lock(status.mutex);
  status.notice = std::move(notice);
}

void report(SyncStatus& status, std::vector<Message> error) {
  // The error parts become the "error" argument of the translated line, which is both logged and
  // stored as the notice.
  Message line = i18n::tr_message("discovery.failed", {MessageArg{"error", std::move(error)}});
  log::line(line.text);
  set_notice(status, std::move(line));
}

void take_resolved(pairing::PairingState& state, SyncStatus& status,
                   const ResolvedService& service) {
  // Checks run in order: protocol, then id (missing or own id is dropped), then at least one
  // usable address. Any failure returns before the notice is touched, so a rejected record leaves
  // an earlier error visible.
  if (!speaks_our_protocol(find_property(service.txt, "protocol"))) return;
  const auto id = advertised_id(find_property(service.txt, "id"));
  if (!id || *id == state.store.config.id) return;
  std::vector<SocketAddress> addresses = service_addresses(service);
  if (addresses.empty()) return;

  // Only an accepted peer record clears a stale error notice.
  set_notice(status, std::nullopt);
  const TxtProperty* pairing = find_property(service.txt, "pairing");
  pairing::DiscoveredDevice device{
      .name = advertised_name(find_property(service.txt, "name")),
      .addresses = std::move(addresses),
      .id = *id,
      .pairing = pairing && pairing->value == kPairingValue,
  };
  auto& discovered = state.discovered;
  // Logs only when no entry equal to the new one exists, so an identical repeat stays silent while
  // a changed name or address list is logged again.
  if (std::find(discovered.begin(), discovered.end(), device) == discovered.end()) {
    log::line(i18n::tr("discovery.found", {{"name", device.name},
                                           {"addresses", address_list_text(device.addresses)}}));
  }
  // Drops every entry with this id before appending, which keeps one entry per id and moves a
  // repeated or updated peer to the end of the list.
  std::erase_if(discovered,
                [&](const pairing::DiscoveredDevice& entry) { return entry.id == device.id; });
  discovered.push_back(std::move(device));
}

// The instance name without the " #N" that the mDNS service adds when the name was taken.
std::string_view without_alternative_mark(std::string_view instance) {
  const size_t mark = instance.rfind(" #");
  // No " #" at all, or " #" at the very end, leaves the name unchanged. Otherwise everything after
  // the last " #" must be digits: "abc #12" gives "abc", while "abc #x" or "abc #2 " stays whole.
  if (mark == std::string_view::npos || mark + 2 == instance.size()) return instance;
  const std::string_view number = instance.substr(mark + 2);
  const bool digits = std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; });
  return digits ? instance.substr(0, mark) : instance;
}

void take_removed(pairing::PairingState& state, std::string_view full_name) {
  // The full name must end with "." plus the service type, so a name of another type or one
  // missing the separating dot removes nothing.
  const std::string suffix = "." + std::string(kServiceType);
  if (!full_name.ends_with(suffix)) return;
  const std::string_view instance =
      without_alternative_mark(full_name.substr(0, full_name.size() - suffix.size()));
  std::erase_if(state.discovered, [&](const pairing::DiscoveredDevice& entry) {
    // Compares the instance with the lowercase-or-whatever form `to_hex` produces, byte for byte,
    // so an id written in other case is not removed.
    return entry.id.to_hex() == instance;
  });
}

}  // namespace

// Fields are taken from `connection`; `service_` is declared last, so it is destroyed first,
// before the receivers it feeds.
Discovery::Discovery(MdnsConnection connection, SocketAddress listen, SharedSyncStatus status)
    : daemon_absent_(std::move(connection.daemon_absent)),
      service_events_(std::move(connection.service_events)),
      browse_events_(std::move(connection.browse_events)),
      listen_(listen),
      status_(std::move(status)),
      service_(std::move(connection.service)) {}

Result<Discovery> start(const DeviceConfig& config, const SocketAddress& listen,
                        SharedSyncStatus status) {
  // The listen address decides whether Avahi is started for IPv4 (`is_v4`).
  auto connection = start_avahi(listen.is_v4());
  if (!connection) return fail(connection.error());
  return start_with(*std::move(connection), config, listen, std::move(status));
}

Result<Discovery> start_with(MdnsConnection connection, const DeviceConfig& config,
                             const SocketAddress& listen, SharedSyncStatus status) {
  // Browsing precedes registration, and the initial record never carries the pairing mark. On any
  // failure the connection, and with it the service, is destroyed when this function returns.
  const auto record = build_service_record(config, listen, false);
  if (!record) return fail(record.error());
  if (auto browsing = connection.service->browse(std::string(kServiceType)); !browsing) {
    return fail(browsing.error());
  }
  if (auto registered = connection.service->register_record(*record); !registered) {
    return fail(registered.error());
  }
  return Discovery(std::move(connection), listen, std::move(status));
}

const std::optional<Error>& daemon_absent_at_start(const Discovery& discovery) {
  return discovery.daemon_absent_;
}

void wake_on_event(Discovery& discovery, std::function<void()> wake) {
  discovery.service_->wake_on_event(std::move(wake));
}

bool needs_registration(std::optional<bool> standing, bool invitation) {
  // Comparing an optional with a bool is true whenever the optional is empty, so a lost or failed
  // record always leads to registration.
  return standing != invitation;
}

std::optional<bool> standing_after(std::optional<bool> standing, const ServiceEvent& event) {
  return event.kind == ServiceEventKind::RecordLost ? std::nullopt : standing;
}

void poll(Discovery& discovery, const pairing::SharedPairing& pairing) {
  // The service's events first, so that a record it lost is registered again in this pass.
  while (auto event = discovery.service_events_.try_recv()) {
    // A Failure event leaves the standing mark as it was; only RecordLost clears it, which makes
    // the registration step below run in this same pass.
    discovery.standing_pairing_ = standing_after(discovery.standing_pairing_, *event);
    if (event->kind == ServiceEventKind::RecordPublished) {
      set_notice(*discovery.status_, std::nullopt);
    } else {
      report(*discovery.status_, {Message(event->text)});
    }
  }

  std::optional<Error> registration_error;
  {
    auto state = pairing::lock_state(*pairing);
    const bool invitation = std::holds_alternative<pairing::phase::Invitation>(state->phase);
    // Registration happens under the pairing lock so that the record matches the phase read here.
    // A failed build of the record is handled the same way as a refused registration.
    if (needs_registration(discovery.standing_pairing_, invitation)) {
      auto record = build_service_record(state->store.config, discovery.listen_, invitation);
      Status registered =
          record ? discovery.service_->register_record(*record) : fail(record.error());
      if (registered) {
        discovery.standing_pairing_ = invitation;
      } else {
        // Clearing the mark makes `needs_registration` true on every later poll, so a refused
        // registration is retried until it succeeds.
        discovery.standing_pairing_.reset();
        registration_error = registered.error();
      }
    }
  }
  // The error is reported only after the pairing lock's scope has closed.
  if (registration_error) report(*discovery.status_, registration_error->sources());

  // The pairing lock is taken again for each event. Browse events other than resolved and removed
  // ones are drained and ignored.
  while (auto event = discovery.browse_events_.try_recv()) {
    auto state = pairing::lock_state(*pairing);
    if (const auto* resolved = std::get_if<ServiceResolved>(&*event)) {
      take_resolved(*state, *discovery.status_, resolved->service);
    } else if (const auto* removed = std::get_if<ServiceRemoved>(&*event)) {
      take_removed(*state, removed->full_name);
    }
  }
}

}  // namespace quillet::discovery
