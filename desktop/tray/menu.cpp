/*
 * Decides how the tray menu follows AppState and maps activated item ids back to commands.
 * menu_change compares the last shown state with the next and chooses None, Texts or Rebuild. A
 * rebuild appends the entries of menu_layout. Both Texts and Rebuild then apply item_texts to the
 * persistent items. Device rows carry "remove:" ids that menu_command parses back into
 * RemoveDevice commands for dispatch_menu_event to post.
 */
#include "tray/menu.hpp"

#include "catalogue/catalogue.hpp"
#include "tray/text.hpp"

namespace quillet::tray {

namespace {

bool same_peers(const app::AppState& a, const app::AppState& b) {
  const auto& x = a.status.peers;
  const auto& y = b.status.peers;
  // The size check comes first so that status_rows_equal only compares lists of equal length.
  return x.size() == y.size() && app::status_rows_equal(x, y);
}

MenuEntry fixed(std::string_view id) {
  return {MenuEntry::Kind::Fixed, std::string(id), {}};
}

MenuEntry separator() {
  return {MenuEntry::Kind::Separator, {}, {}};
}

}  // namespace

MenuChange menu_change(const std::optional<app::AppState>& last, const app::AppState& next) {
  if (!last) return MenuChange::Rebuild;
  const app::AppState& old = *last;
  // Only status, view, locale and update_check_running are compared here. A change to
  // manual_address_shown or autostart_enabled alone leaves the menu untouched.
  if (old.status == next.status && old.view == next.view && old.locale == next.locale &&
      old.update_check_running == next.update_check_running) {
    return MenuChange::None;
  }
  // Only entering or leaving OwnCode matters: the code and cancel entries exist just in that view.
  // Switching between AddDevice and Settings changes no entry.
  const bool own_code_changed =
      (old.view == app::View::OwnCode) != (next.view == app::View::OwnCode);
  // These fields decide which entries exist or what the made-anew Line entries show, so any change
  // needs a rebuild. Peers are compared in order, so a reorder rebuilds too.
  if (!same_peers(old, next) || own_code_changed ||
      old.status.pairing_error != next.status.pairing_error ||
      old.status.sync_message != next.status.sync_message ||
      old.status.notice != next.status.notice || old.locale != next.locale) {
    return MenuChange::Rebuild;
  }
  // What is left, such as a new code or fewer seconds left, changes only texts of persistent
  // items.
  return MenuChange::Texts;
}

std::vector<MenuEntry> menu_layout(const app::AppState& state) {
  const bool own_code = state.view == app::View::OwnCode;
  const runtime::RuntimeStatus& status = state.status;
  // The status item always comes first; the code item follows it only in OwnCode.
  std::vector<MenuEntry> entries{fixed(kStatusId)};
  if (own_code) entries.push_back(fixed(kCodeId));
  // Present messages become disabled lines in this fixed order: pairing error, sync message,
  // notice.
  for (const auto* text : {&status.pairing_error, &status.sync_message, &status.notice}) {
    if (*text) entries.push_back({MenuEntry::Kind::Line, {}, **text});
  }
  // The peer block and its separator appear only when there is at least one trusted peer.
  if (!status.peers.empty()) {
    entries.push_back(separator());
    for (const runtime::PeerStatus& peer : status.peers) {
      entries.push_back({MenuEntry::Kind::Device, remove_id(peer.id), peer_label(peer)});
    }
  }
  entries.push_back(separator());
  entries.push_back(fixed(kAddId));
  if (own_code) entries.push_back(fixed(kCancelId));
  entries.push_back(separator());
  entries.push_back(fixed(kSettingsId));
  entries.push_back(fixed(kCheckUpdatesId));
  entries.push_back(fixed(kQuitId));
  return entries;
}

std::vector<ItemText> item_texts(const app::AppState& state) {
  const bool checking = state.update_check_running;
  // The status item is never enabled. The code and cancel texts are produced even when their
  // entries are not in the layout.
  return {
      {std::string(kStatusId), status_text(state), false},
      {std::string(kCodeId), code_line_text(state), true},
      {std::string(kAddId), catalogue::tr("tray.add-device"), true},
      {std::string(kCancelId), catalogue::tr("pairing.cancel"), true},
      {std::string(kSettingsId), catalogue::tr("settings.open"), true},
      {std::string(kCheckUpdatesId), catalogue::tr(checking ? "updates.checking" : "updates.check"),
       !checking},
      {std::string(kQuitId), catalogue::tr("common.quit"), true},
  };
}

std::string remove_text() {
  return catalogue::tr("tray.remove-device");
}

std::string remove_id(const DeviceId& device) {
  return std::string(kRemovePrefix) + device.to_hex();
}

std::optional<app::Command> menu_command(std::string_view id) {
  using Command = app::Command;
  // The code item and the add item both lead to the pairing page.
  if (id == kAddId || id == kCodeId) return Command::ShowPairing{};
  if (id == kCancelId) return Command::CancelPairing{};
  if (id == kSettingsId) return Command::ShowSettings{};
  if (id == kCheckUpdatesId) return Command::CheckForUpdates{};
  if (id == kQuitId) return Command::Quit{};
  if (id.starts_with(kRemovePrefix)) {
    // An id is accepted only if from_hex parses the suffix after the prefix. A malformed suffix
    // falls through to nothing.
    const std::optional<DeviceId> device = DeviceId::from_hex(id.substr(kRemovePrefix.size()));
    if (device) return Command::RemoveDevice{*device};
  }
  return std::nullopt;
}

void dispatch_menu_event(const PostEvent& post, std::string_view id) {
  std::optional<app::Command> command = menu_command(id);
  // The post's result is ignored, so a post to an ended loop is dropped.
  if (command && post) (void)post(app::UserEvent::Action{std::move(*command)});
}

}  // namespace quillet::tray
