/*
 * Builds toolkit-free descriptions of message dialogs: kind, texts, buttons with their response
 * ids and an optional default. Button labels come from the catalogue in the current language.
 * dialogs.cpp turns these plans into GTK dialogs, and the tests check them directly.
 */
#include "window/dialog_plan.hpp"

#include "catalogue/catalogue.hpp"

namespace quillet::window {

using catalogue::tr;

// Cancel comes first and is the default, so pressing Enter keeps the device.
DialogPlan remove_device_plan(std::string_view name) {
  return {DialogKind::Question,
          tr("pairing.remove-confirmation", {{"name", std::string(name)}}),
          tr("pairing.remove-explanation"),
          {{tr("common.cancel"), kCancel}, {tr("common.remove"), kAccept}},
          kCancel};
}

DialogPlan update_result_plan(const updates::UpdateCheckResult& result, UpdateTexts texts) {
  const bool available =
      std::holds_alternative<updates::UpdateCheckResult::Available>(result.value);
  const bool failed = std::holds_alternative<updates::UpdateCheckResult::Failed>(result.value);
  // Only a failed check gets the error kind; up-to-date and available results are informational.
  DialogPlan plan{failed ? DialogKind::Error : DialogKind::Information,
                  std::move(texts.title),
                  std::move(texts.text),
                  {},
                  std::nullopt};
  if (available) {
    // An available update offers Close and Download, and Close is the default, so Enter does not
    // open the page.
    plan.buttons = {{tr("common.close"), kClose}, {tr("common.download"), kAccept}};
    plan.default_response = kClose;
  } else {
    // Up-to-date and failed results get a single OK button and no default.
    plan.buttons = {{tr("common.ok"), kOk}};
  }
  return plan;
}

DialogPlan open_failed_plan(std::string explanation) {
  return {DialogKind::Error,
          tr("updates.open-failed"),
          std::move(explanation),
          {{tr("common.ok"), kOk}},
          std::nullopt};
}

DialogPlan error_plan(std::string_view title, std::string_view message) {
  // These dialogs offer only a Close button.
  return {DialogKind::Error,
          std::string(title),
          std::string(message),
          {{tr("common.close"), kClose}},
          std::nullopt};
}

}  // namespace quillet::window
