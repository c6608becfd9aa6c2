/*
 * Builds the DNS-SD record this computer registers, turns a resolved service's addresses into
 * socket addresses, and decides how a published record is brought to a wanted one.
 * `build_service_record` derives the instance and host names from the id's hex digits and names a
 * concrete IP only when the listen address is specific. `record_change` then compares that result
 * with what is already published.
 */
#include "discovery/record.hpp"

#include <algorithm>

#include "i18n/context.hpp"

namespace quillet::discovery {

bool is_unspecified(const SocketAddress& address) {
  if (address.is_v4()) return address.v4_bytes() == std::array<uint8_t, 4>{};
  return address.v6_bytes() == std::array<uint8_t, 16>{};
}

Result<ServiceRecord> build_service_record(const DeviceConfig& config, const SocketAddress& listen,
                                           bool pairing) {
  // The TXT string is "name=" plus the name and must fit 255 bytes. A 250-byte name passes and a
  // 251-byte one fails.
  if (config.name.size() > kMaxNameBytes) {
    return fail(tr_error("discovery.name_too_long", {{"limit", std::to_string(kMaxNameBytes)}}));
  }
  const std::string hex = config.id.to_hex();
  ServiceRecord record;
  record.service_type = kServiceType;
  record.instance_name = hex;
  record.host_name = "quillet-" + hex + ".local.";
  record.port = listen.port();
  if (!is_unspecified(listen)) record.addresses.push_back(listen.with_port(0));
  record.ipv4_only = listen.is_v4();
  // `pairing` is always present, with an empty value when not pairing, so the four keys keep their
  // order.
  record.txt = {
      {"id", hex},
      {"name", config.name},
      {"protocol", std::to_string(kProtocolNumber)},
      {"pairing", pairing ? std::string(kPairingValue) : std::string()},
  };
  return record;
}

std::vector<SocketAddress> service_addresses(const ResolvedService& service) {
  std::vector<SocketAddress> out;
  out.reserve(service.addresses.size());
  for (const SeenAddress& seen : service.addresses) {
    if (seen.ip.is_v4()) {
      out.push_back(SocketAddress::v4(seen.ip.v4_bytes(), service.port));
      continue;
    }
    const auto& bytes = seen.ip.v6_bytes();
    // This checks for fe80::/10: first byte 0xfe and the top two bits of the second byte 10. For
    // febf:: the second byte is 0xbf, and 0xbf & 0xc0 = 0x80, so it matches; fec0:: gives 0xc0 and
    // does not.
    const bool link_local = bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
    // Only link-local addresses keep the interface as scope. Any other IP seen on several
    // interfaces therefore collapses to one entry.
    out.push_back(SocketAddress::v6(bytes, service.port, 0, link_local ? seen.interface_index : 0));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

RecordChange record_change(const std::optional<ServiceRecord>& published, bool established,
                           const ServiceRecord& wanted) {
  if (!published) return RecordChange::Register;
  // Equality is checked before `established`, so an unchanged record returns None even while it is
  // probed.
  if (*published == wanted) return RecordChange::None;
  if (!established) return RecordChange::Wait;
  // The published record is copied and given the wanted TXT. If it then equals the wanted record,
  // only the TXT properties differed.
  ServiceRecord txt_changed = *published;
  txt_changed.txt = wanted.txt;
  return txt_changed == wanted ? RecordChange::UpdateTxt : RecordChange::Register;
}

}  // namespace quillet::discovery
