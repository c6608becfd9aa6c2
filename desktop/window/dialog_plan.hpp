#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updates/result.hpp"

namespace quillet::window {

/// GTK's response ids used by the dialogs.
enum Response : int {
  kAccept = -3,
  kOk = -5,
  kCancel = -6,
  kClose = -7,
};

/// The message type a dialog shows.
enum class DialogKind { Question, Information, Error };

/// One button of a dialog, in the order added.
struct DialogButton {
  std::string text;
  int response = 0;
  friend bool operator==(const DialogButton&, const DialogButton&) = default;
};

/// What one message dialog shows.
struct DialogPlan {
  DialogKind kind = DialogKind::Information;
  std::string primary;
  std::string secondary;
  std::vector<DialogButton> buttons;
  /// The response that Enter gives, when one is set.
  std::optional<int> default_response;
};

/// The confirmation before the device called `name` is forgotten.
DialogPlan remove_device_plan(std::string_view name);

/// The title and text that describe an update check's result.
struct UpdateTexts {
  std::string title;
  std::string text;
};

/// The result of an update check, described by `texts`.
DialogPlan update_result_plan(const updates::UpdateCheckResult& result, UpdateTexts texts);

/// The dialog shown when the download page could not be opened; `explanation` names its address.
DialogPlan open_failed_plan(std::string explanation);

/// An error dialog with `title` and `message`.
DialogPlan error_plan(std::string_view title, std::string_view message);

}  // namespace quillet::window
