/*
 * Turns the app state's pairing and peer status into the tray's display strings. Each text is
 * looked up by catalogue key in the current locale. Texts with placeholders go through fill, which
 * substitutes named arguments such as minutes and seconds; plain texts use catalogue::tr directly.
 * Both countdowns take their pieces from clock_text, so the window countdown and the tray code
 * line show the same zero-padded minutes and seconds.
 */
#include "tray/text.hpp"

#include <algorithm>

#include "catalogue/catalogue.hpp"
#include "i18n/i18n.hpp"

namespace quillet::tray {

namespace {

// Texts with placeholders fall back to the key itself as the template when no table has it.
std::string fill(std::string_view key, std::initializer_list<i18n::Arg> args) {
  // An absent translation is nullopt, so the key text itself becomes the template.
  const std::optional<std::string> text = catalogue::tr_in_locale(i18n::current_locale(), key);
  return i18n::fill_placeholders(text ? *text : key, {args.begin(), args.size()});
}

// At least two decimal digits, zero-padded.
std::string two_digits(uint64_t value) {
  std::string text = std::to_string(value);
  // This only pads: 5 becomes "05", while 100 stays "100", so minutes are never capped or wrapped.
  if (text.size() < 2) text.insert(0, 2 - text.size(), '0');
  return text;
}

}  // namespace

ClockText clock_text(uint64_t seconds_left) {
  // For 65, 65 / 60 = 1 and 65 % 60 = 5, giving "01" and "05"; for 6000 it gives "100" and "00".
  return {two_digits(seconds_left / 60), two_digits(seconds_left % 60)};
}

std::string status_text(const app::AppState& state) {
  const auto& peers = state.status.peers;
  if (peers.empty()) return catalogue::tr("status.not-paired");
  // This counts the peers whose online member equals true, using a member projection.
  const auto online = std::ranges::count(peers, true, &runtime::PeerStatus::online);
  return fill("status.connected",
              {{"connected", std::to_string(online)}, {"total", std::to_string(peers.size())}});
}

std::string countdown_text(const app::AppState& state) {
  // Without a code the countdown is empty, even if seconds are left.
  if (!state.status.pairing_code) return {};
  ClockText clock = clock_text(state.status.code_seconds_left);
  return fill("pairing.refresh-in",
              {{"minutes", std::move(clock.minutes)}, {"seconds", std::move(clock.seconds)}});
}

std::string code_line_text(const app::AppState& state) {
  const runtime::RuntimeStatus& status = state.status;
  if (!status.pairing_code) {
    // The error only decides the text while there is no code; once a code exists, any error is
    // ignored.
    return catalogue::tr(status.pairing_error ? "pairing.code-unavailable" : "pairing.generating");
  }
  ClockText clock = clock_text(status.code_seconds_left);
  return fill("pairing.code-refreshes-in", {{"code", *status.pairing_code},
                                            {"minutes", std::move(clock.minutes)},
                                            {"seconds", std::move(clock.seconds)}});
}

std::string peer_label(const runtime::PeerStatus& peer) {
  return peer.name + " · " + catalogue::tr(peer.online ? "status.online" : "status.offline");
}

}  // namespace quillet::tray
