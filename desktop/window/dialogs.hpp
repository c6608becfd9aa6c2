#pragma once

#include <string_view>

#include "updates/result.hpp"
#include "window/dialog_plan.hpp"
#include "window/main_window.hpp"

namespace quillet::window {

/// Asks whether the device called `name` should be forgotten; true when the user chose Remove.
bool confirm_remove_device(MainWindow& window, std::string_view name);

/// Shows an update check's result; for an available update, offers to open the download page
/// of the current locale and spells its address out when it cannot be opened.
void show_update_result(MainWindow& window, const updates::UpdateCheckResult& result);

/// Shows an update check's result described by `texts`; for an available update, offers to
/// open `download_url` and, when that fails, shows `open_manually` (the address spelled out).
void show_update_dialog(MainWindow& window, const updates::UpdateCheckResult& result,
                        UpdateTexts texts, const std::string& download_url,
                        std::string open_manually);

/// Shows an error without a parent; initialises GTK when needed and shows nothing without a
/// display.
void show_error_dialog(std::string_view title, std::string_view message);

}  // namespace quillet::window
