#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/records.hpp"
#include "state/state.hpp"

namespace quillet::tray {

/// Ids of the menu's fixed items; the status line has none that can be activated.
inline constexpr std::string_view kStatusId = "status";
inline constexpr std::string_view kCodeId = "code";
inline constexpr std::string_view kAddId = "add";
inline constexpr std::string_view kCancelId = "cancel";
inline constexpr std::string_view kSettingsId = "settings";
inline constexpr std::string_view kCheckUpdatesId = "check-updates";
inline constexpr std::string_view kQuitId = "quit";
/// Prefix of a device's "Remove Device…" item id.
inline constexpr std::string_view kRemovePrefix = "remove:";

/// How far the menu must change to show a new state.
enum class MenuChange {
  /// Nothing visible differs.
  None,
  /// Same entries; texts and sensitivity are set again.
  Texts,
  /// Entries are removed and appended again, then texts are set.
  Rebuild,
};

/// What it takes to go from the state last shown (none before the first refresh) to `next`.
MenuChange menu_change(const std::optional<app::AppState>& last, const app::AppState& next);

/// One entry of the menu, in display order.
struct MenuEntry {
  enum class Kind {
    /// A persistent item, named by `id`; its text comes from the text pass.
    Fixed,
    /// A disabled line showing `text`, made anew at each rebuild.
    Line,
    /// A device submenu labelled `text` holding the persistent remove item `id`.
    Device,
    Separator,
  };
  Kind kind = Kind::Separator;
  std::string id;
  std::string text;
  friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

/// The entries a full rebuild appends for `state`, in order.
std::vector<MenuEntry> menu_layout(const app::AppState& state);

/// Text and sensitivity of one persistent item after the text pass.
struct ItemText {
  std::string id;
  std::string text;
  bool enabled = true;
  friend bool operator==(const ItemText&, const ItemText&) = default;
};

/// The text pass over the fixed items (status line and code line included) for `state`.
std::vector<ItemText> item_texts(const app::AppState& state);

/// The text of every "Remove Device…" item.
std::string remove_text();

/// The id of `device`'s "Remove Device…" item: "remove:" and 32 lower-case hex digits.
std::string remove_id(const DeviceId& device);

/// The command an activated item posts, or nothing for an unknown or malformed id.
std::optional<app::Command> menu_command(std::string_view id);

/// Posts an event to the event loop; false once the loop has ended.
using PostEvent = std::function<bool(app::UserEvent)>;

/// Posts the command of the activated item `id` as `UserEvent::Action`; an unknown or malformed
/// id posts nothing, and a post to an ended loop is dropped.
void dispatch_menu_event(const PostEvent& post, std::string_view id);

}  // namespace quillet::tray
