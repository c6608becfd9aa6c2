#pragma once

#include <optional>
#include <string>

#include "state/state.hpp"

namespace quillet::window {

/// What the window showed after its last render: a copy of the state it rendered.
struct WindowModel {
  app::AppState state;
};

/// Whether rendering `state` over `model` must rebuild the view: no model yet, another view,
/// locale or manual-address flag, or in `AddDevice` other nearby rows.
bool needs_rebuild(const std::optional<WindowModel>& model, const app::AppState& state);

/// Whether a rebuild keeps what the user typed: same `AddDevice` view and no pairing just done.
bool keeps_typed_input(const std::optional<WindowModel>& model, const app::AppState& state);

/// The status line of the pairing views.
struct StatusLine {
  /// The text; empty when the line is hidden.
  std::string text;
  /// Whether the line carries the "error" style class.
  bool error = false;

  friend bool operator==(const StatusLine&, const StatusLine&) = default;
};

/// The status line for a snapshot: pairing error, else sync message, else notice, else the
/// attempt phase's text.
StatusLine status_line(const runtime::RuntimeStatus& status);

/// Whether the window must shrink to its natural height: after a rebuild of a pairing view, or
/// when the status line's text differs from what the model showed.
bool shrink_due(bool rebuilt, const std::optional<WindowModel>& model, const app::AppState& state);

}  // namespace quillet::window
