#include "tray/indicator.hpp"

#include <dlfcn.h>

#include "catalogue/catalogue.hpp"
#include "lib/log.hpp"
#include "tray/theme.hpp"

namespace quillet::tray {

namespace {

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusPassive = 0;
constexpr int kStatusActive = 1;

template <class F>
bool resolve(void* library, const char* name, F& function) {
  function = reinterpret_cast<F>(dlsym(library, name));
  return function != nullptr;
}

std::string last_dl_error() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown dynamic loader error";
}

// The process-wide session connection, kept for the life of the process; empty without a bus.
gtk::Owned<GDBusConnection>& session_bus() {
  static gtk::Owned<GDBusConnection> bus;
  return bus;
}

// The indicator connects to the session bus asynchronously and, when that connection is still
// being made as it starts, can be left without a watcher proxy and never register. An
// established process-wide connection first avoids that race. Without a session bus the
// indicator falls back to the older system-tray icon by itself, so the program goes on.
void open_session_bus() {
  GError* error = nullptr;
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)) {
    session_bus() = gtk::Owned<GDBusConnection>::adopt(bus);
    return;
  }
  log::line(catalogue::tr("tray.no-session-bus", {{"error", error->message}}));
  g_error_free(error);
}

}  // namespace

Result<IndicatorApi> load_indicator_api(std::span<const char* const> names) {
  std::string first_error;
  for (const char* name : names) {
    // Kept loaded for the life of the process: the indicator's objects live in it.
    void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      if (first_error.empty()) first_error = last_dl_error();
      continue;
    }
    IndicatorApi api{};
    if (!resolve(library, "app_indicator_new_with_path", api.new_with_path) ||
        !resolve(library, "app_indicator_set_title", api.set_title) ||
        !resolve(library, "app_indicator_set_menu", api.set_menu) ||
        !resolve(library, "app_indicator_set_status", api.set_status) ||
        !resolve(library, "app_indicator_set_icon_full", api.set_icon_full)) {
      return fail(
          Error::message(last_dl_error()).context(catalogue::tr("tray.icon-create-failed")));
    }
    return api;
  }
  if (first_error.empty()) first_error = "no indicator library named";
  return fail(Error::message(first_error).context(catalogue::tr("tray.icon-create-failed")));
}

Result<const IndicatorApi*> indicator_api() {
  static const Result<IndicatorApi> loaded = load_indicator_api(kIndicatorLibraries);
  if (!loaded) return fail(loaded.error());
  return &*loaded;
}

Indicator& Indicator::operator=(Indicator&& other) noexcept {
  if (this != &other) {
    release();
    api_ = other.api_;
    object_ = std::move(other.object_);
  }
  return *this;
}

Indicator::~Indicator() {
  release();
}

void Indicator::release() {
  if (object_) api_->set_status(object_.get(), kStatusPassive);
  object_.reset();
}

void Indicator::set_icon(const char* icon_name) const {
  if (object_) api_->set_icon_full(object_.get(), icon_name, "Quillet");
}

Result<Indicator> install_tray_icon(GtkMenu* menu) {
  return install_tray_icon(menu, g_get_user_cache_dir(), indicator_api());
}

Result<Indicator> install_tray_icon(GtkMenu* menu, const std::filesystem::path& cache_dir,
                                    Result<const IndicatorApi*> api) {
  Result<std::filesystem::path> theme_root = write_icon_theme(cache_dir);
  if (!theme_root) return fail(std::move(theme_root.error()));
  if (!api) return fail(std::move(api.error()));
  open_session_bus();
  const IndicatorApi& f = **api;
  GObject* object = f.new_with_path("quillet", std::string(kRestingIconName).c_str(),
                                    kCategoryApplicationStatus, theme_root->c_str());
  if (object == nullptr) {
    return fail(Error::message(catalogue::tr("tray.icon-create-failed")));
  }
  Indicator indicator(*api, gtk::Owned<GObject>::adopt(object));
  f.set_title(object, "Quillet");
  f.set_menu(object, menu);
  f.set_status(object, kStatusActive);
  return indicator;
}

void flush_session_bus() {
  if (session_bus()) g_dbus_connection_flush_sync(session_bus().get(), nullptr, nullptr);
}

void set_icon_frame(const Indicator& indicator, int frame) {
  indicator.set_icon(frame_icon_name(frame).c_str());
}

}  // namespace quillet::tray
