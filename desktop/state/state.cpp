/*
 * Pure helpers that derive display text and comparisons from AppState without changing it. The
 * tray menu and window read them.
 */
#include "state/state.hpp"

#include <algorithm>

#include "catalogue/catalogue.hpp"
#include "i18n/i18n.hpp"

namespace quillet::app {

AppState initial_state(bool autostart_enabled) {
  AppState state;
  state.locale = i18n::current_locale();
  state.autostart_enabled = autostart_enabled;
  return state;
}

std::string pairing_code_text(const AppState& state) {
  const std::optional<std::string>& code = state.status.pairing_code;
  if (!code) return catalogue::tr("pairing.generating");
  // For "042917" this gives "042" + " " + "917". The min keeps a code shorter than three
  // characters in range: "12" gives "12 ".
  return code->substr(0, 3) + " " + code->substr(std::min<size_t>(3, code->size()));
}

std::string device_label(const AppState& state, const runtime::PeerStatus& row) {
  const auto same_name =
      std::ranges::count(state.status.nearby, row.name, &runtime::PeerStatus::name);
  if (same_name <= 1) return row.name;
  return row.name + " · " + row.id.to_hex().substr(0, 6);
}

bool status_rows_equal(std::span<const runtime::PeerStatus> a,
                       std::span<const runtime::PeerStatus> b) {
  // Only online, id and name are compared; any other PeerStatus field may differ.
  return std::ranges::equal(a, b, [](const runtime::PeerStatus& x, const runtime::PeerStatus& y) {
    return x.online == y.online && x.id == y.id && x.name == y.name;
  });
}

}  // namespace quillet::app
