#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/error.hpp"
#include "settings/settings.hpp"

namespace quillet::main {

/// One environment variable's bytes, or nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

/// The process environment.
std::optional<std::string> system_env(std::string_view name);

/// The supported locale ("en" or "zh") that `text` names, or nothing.
std::optional<std::string> match_catalogue_locale(std::string_view text);

/// The language the environment picks, and whether QUILLET_LANGUAGE picked it (a saved
/// language then does not apply).
struct EnvironmentLanguage {
  std::string locale;
  bool from_quillet_language = false;
  friend bool operator==(const EnvironmentLanguage&, const EnvironmentLanguage&) = default;
};

/// QUILLET_LANGUAGE when supported, else LC_ALL / LC_MESSAGES / LANG with LANGUAGE, else "en".
EnvironmentLanguage environment_language(const EnvLookup& env);

/// The language to start with: the environment's, replaced by a supported `saved` one unless
/// QUILLET_LANGUAGE decided.
std::string startup_language(const EnvironmentLanguage& chosen,
                             const std::optional<std::string>& saved);

/// Reads desktop.json's settings.
using SettingsLoader = std::function<Result<settings::Settings>()>;

/// Sets the current locale from the environment and desktop.json; fails only when desktop.json
/// cannot be read.
Status choose_ui_language(
    const EnvLookup& env = system_env,
    const SettingsLoader& load = [] { return settings::load_settings(); });

}  // namespace quillet::main
