/*
 * Turns the app state into a ViewPlan holding the translated title, the height request, the Close
 * text and a body variant for the current view. The add-device body gains a device chooser only
 * when two or more devices are nearby. It gains an address placeholder only while the manual
 * address section is shown, so the view builder can decide which widgets to create from what is
 * present.
 */
#include "window/plan.hpp"

#include "catalogue/catalogue.hpp"

namespace quillet::window {

namespace {

using catalogue::tr;

AddDevicePlan add_device(const app::AppState& state) {
  AddDevicePlan plan{
      .intro = tr("pairing.enter-other-code"),
      .code_label = tr("pairing.code"),
      .code_placeholder = tr("pairing.code-placeholder"),
      .chooser = std::nullopt,
      .find_device = tr("pairing.find-device"),
      .address_placeholder = std::nullopt,
      .submit = tr("pairing.submit"),
      .show_code = tr("pairing.my-code"),
  };
  const auto& nearby = state.status.nearby;
  // With one or no nearby device no chooser is built; each row carries the device id in hex as its
  // combo id.
  if (nearby.size() >= 2) {
    AddDevicePlan::Chooser chooser{tr("pairing.device"), tr("pairing.select-placeholder"), {}};
    for (const runtime::PeerStatus& row : nearby) {
      chooser.rows.push_back({row.id.to_hex(), app::device_label(state, row)});
    }
    plan.chooser = std::move(chooser);
  }
  if (state.manual_address_shown) plan.address_placeholder = tr("pairing.address-placeholder");
  return plan;
}

}  // namespace

ViewPlan plan_view(const app::AppState& state) {
  switch (state.view) {
    // The open address section adds 40 pixels of height: 280 against 240.
    case app::View::AddDevice:
      return {.title = tr("pairing.add-device"),
              .height = state.manual_address_shown ? 280 : 240,
              .close = tr("common.close"),
              .body = add_device(state)};
    case app::View::OwnCode:
      return {.title = tr("pairing.this-computer-code"),
              .height = 224,
              .close = tr("common.close"),
              .body = OwnCodePlan{tr("pairing.this-computer-code"), tr("pairing.cancel")}};
    // Settings leaves the switch, so the final return also covers any view value not named in
    // these cases.
    case app::View::Settings:
      break;
  }
  return {.title = tr("settings.title"),
          .height = 160,
          .close = {},
          .body = SettingsPlan{tr("settings.language"), tr("settings.language-zh"),
                               tr("settings.language-en"), state.locale, tr("settings.autostart"),
                               state.autostart_enabled}};
}

}  // namespace quillet::window
