/*
 * Compares the state kept from the last render with the new one to decide whether the view is
 * rebuilt, whether typed input survives that rebuild, what the status line says and whether the
 * window shrinks back to its natural height.
 */
#include "window/model.hpp"

#include "catalogue/catalogue.hpp"

namespace quillet::window {

bool needs_rebuild(const std::optional<WindowModel>& model, const app::AppState& state) {
  if (!model) return true;
  const app::AppState& old = model->state;
  if (old.view != state.view || old.locale != state.locale ||
      old.manual_address_shown != state.manual_address_shown) {
    return true;
  }
  if (state.view != app::View::AddDevice) return false;
  const auto& before = old.status.nearby;
  const auto& now = state.status.nearby;
  // Only AddDevice shows nearby rows, so other views ignore them; the sizes are compared before
  // the rows.
  return before.size() != now.size() || !app::status_rows_equal(before, now);
}

bool keeps_typed_input(const std::optional<WindowModel>& model, const app::AppState& state) {
  return !state.status.paired && model && model->state.view == state.view &&
         state.view == app::View::AddDevice;
}

StatusLine status_line(const runtime::RuntimeStatus& status) {
  for (const auto* text : {&status.pairing_error, &status.sync_message, &status.notice}) {
    // The first message present wins and is marked as an error, even a sync message or a notice;
    // without one, the attempt phase decides, and no attempt hides the line.
    if (*text) return {**text, true};
  }
  switch (status.attempt_phase) {
    case runtime::kAttemptLooking:
      return {catalogue::tr("pairing.discovering"), false};
    case runtime::kAttemptConnecting:
      return {catalogue::tr("pairing.connecting"), false};
    default:
      return {};
  }
}

bool shrink_due(bool rebuilt, const std::optional<WindowModel>& model, const app::AppState& state) {
  if (rebuilt) return true;
  return model && status_line(model->state.status).text != status_line(state.status).text;
}

}  // namespace quillet::window
