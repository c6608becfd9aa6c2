#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <span>

#include "gtk/object.hpp"
#include "lib/error.hpp"

namespace quillet::tray {

/// The application-indicator functions we call, resolved from the library at run time.
struct IndicatorApi {
  GObject* (*new_with_path)(const char* id, const char* icon_name, int category,
                            const char* icon_theme_path);
  void (*set_title)(GObject* indicator, const char* title);
  void (*set_menu)(GObject* indicator, GtkMenu* menu);
  void (*set_status)(GObject* indicator, int status);
  void (*set_icon_full)(GObject* indicator, const char* icon_name, const char* description);
};

/// The library names tried, in order.
inline constexpr const char* kIndicatorLibraries[] = {
    "libayatana-appindicator3.so.1", "libappindicator3.so.1", "libayatana-appindicator3.so",
    "libappindicator3.so"};

/// Loads the first of `names` that opens and resolves the five functions from it.
Result<IndicatorApi> load_indicator_api(std::span<const char* const> names);

/// The process-wide functions, loaded from `kIndicatorLibraries` on first use.
Result<const IndicatorApi*> indicator_api();

/// The tray icon: set passive and released when dropped.
class Indicator {
 public:
  /// No indicator: setting its icon does nothing.
  Indicator() = default;
  /// Takes over `object`, made with the functions of `api`.
  Indicator(const IndicatorApi* api, gtk::Owned<GObject> object)
      : api_(api), object_(std::move(object)) {}
  Indicator(Indicator&&) noexcept = default;
  Indicator& operator=(Indicator&& other) noexcept;
  ~Indicator();

  /// Shows the icon named `icon_name` with the accessible description "Quillet".
  void set_icon(const char* icon_name) const;
  /// Whether an indicator is held.
  explicit operator bool() const { return static_cast<bool>(object_); }

 private:
  void release();
  const IndicatorApi* api_ = nullptr;
  gtk::Owned<GObject> object_;
};

/// Writes the icon theme under the user cache directory and creates the indicator showing
/// `menu`, active, with the resting icon. Without a session bus it says so on standard error and
/// goes on: the indicator then falls back to the system-tray icon.
Result<Indicator> install_tray_icon(GtkMenu* menu);

/// The same with the theme under `cache_dir` and the indicator functions `api` (for tests).
Result<Indicator> install_tray_icon(GtkMenu* menu, const std::filesystem::path& cache_dir,
                                    Result<const IndicatorApi*> api);

/// Sends what is still queued on the indicator's session connection, when it has one.
void flush_session_bus();

/// Shows animation frame `frame` (0 is the resting icon).
void set_icon_frame(const Indicator& indicator, int frame);

}  // namespace quillet::tray
