/*
 * Turns a runtime status snapshot into one ordered JSON object and renders any JSON value as a
 * single line of text, which the harness prints as its output lines.
 */
#include "status_json.hpp"

namespace quillet::harness {
namespace {

using nlohmann::ordered_json;

// An absent value becomes null rather than a missing key, so each status object carries every key.
ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

// Each peer becomes an object with name, hex id and online flag, in that order; an empty list
// gives [].
ordered_json rows(const std::vector<runtime::PeerStatus>& peers) {
  auto out = ordered_json::array();
  for (const auto& peer : peers) {
    out.push_back({{"name", peer.name}, {"id", peer.id.to_hex()}, {"online", peer.online}});
  }
  return out;
}

}  // namespace

ordered_json status_json(const runtime::RuntimeStatus& status) {
  auto addresses = ordered_json::array();
  for (const auto& address : status.listen_addresses) addresses.push_back(address.to_string());
  // ordered_json keeps insertion order, so keys come out in the order assigned below.
  ordered_json out;
  out["listen_addresses"] = std::move(addresses);
  out["peers"] = rows(status.peers);
  out["nearby"] = rows(status.nearby);
  out["pairing_code"] = optional_text(status.pairing_code);
  out["pairing_error"] = optional_text(status.pairing_error);
  out["notice"] = optional_text(status.notice);
  out["sync_message"] = optional_text(status.sync_message);
  out["listen"] = status.listen ? ordered_json(status.listen->to_string()) : ordered_json(nullptr);
  out["code_seconds_left"] = status.code_seconds_left;
  out["paired"] = status.paired;
  out["sending_files"] = status.sending_files;
  out["attempt_phase"] = status.attempt_phase;
  return out;
}

std::string json_line(const ordered_json& value) {
  // Indent -1 keeps everything on one line, non-ASCII stays as UTF-8, and invalid UTF-8 is
  // replaced rather than throwing.
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace quillet::harness
