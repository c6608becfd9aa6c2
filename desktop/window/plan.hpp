#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "state/state.hpp"

namespace quillet::window {

/// Width of every view's content, in pixels.
inline constexpr int kContentWidth = 368;

/// One row of the device chooser.
struct DeviceRow {
  /// The device id as 32 lower-case hexadecimal digits.
  std::string id;
  /// What the row shows.
  std::string label;
};

/// The texts and parts of `AddDevice`.
struct AddDevicePlan {
  std::string intro;
  std::string code_label;
  std::string code_placeholder;
  /// Present with two or more nearby devices: the chooser's label, placeholder and rows.
  struct Chooser {
    std::string label;
    std::string placeholder;
    std::vector<DeviceRow> rows;
  };
  std::optional<Chooser> chooser;
  std::string find_device;
  /// Present while the manual address section is open: the address entry's placeholder.
  std::optional<std::string> address_placeholder;
  std::string submit;
  std::string show_code;
};

/// The texts of `OwnCode`.
struct OwnCodePlan {
  std::string heading;
  std::string cancel;
};

/// The texts and values of `Settings`.
struct SettingsPlan {
  std::string language;
  std::string language_zh;
  std::string language_en;
  /// The language row's active id: the state's locale.
  std::string active_language;
  std::string autostart;
  bool autostart_on = false;
};

/// What one view holds: its window title, size request, texts and parts.
struct ViewPlan {
  std::string title;
  int width = kContentWidth;
  int height = 0;
  /// The Close button of the pairing views; empty in `Settings`.
  std::string close;
  std::variant<AddDevicePlan, OwnCodePlan, SettingsPlan> body;
};

/// The plan of the view that `state` names, in the current locale.
ViewPlan plan_view(const app::AppState& state);

}  // namespace quillet::window
