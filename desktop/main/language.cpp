/*
 * Chooses the UI locale at start from the environment and the saved settings, limited to the
 * locales the desktop catalogue holds. environment_language reads variables through an injected
 * lookup. startup_language lets a saved language override that result unless QUILLET_LANGUAGE
 * decided. choose_ui_language applies the choice with i18n::set_language.
 */
#include "main/language.hpp"

#include <algorithm>
#include <cstdlib>
#include <ranges>
#include <vector>

#include "catalogue/catalogue.hpp"
#include "i18n/i18n.hpp"
#include "lib/text.hpp"

namespace quillet::main {
namespace {

// A variable that is set, valid UTF-8 and not empty.
std::optional<std::string> usable(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (!value || value->empty() || !text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> system_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> match_catalogue_locale(std::string_view text) {
  std::vector<std::string> locales = catalogue::init_backend().locales();
  std::ranges::sort(locales);
  locales.erase(std::ranges::unique(locales).begin(), locales.end());
  return i18n::match_locale(text, locales);
}

EnvironmentLanguage environment_language(const EnvLookup& env) {
  // An unsupported or invalid value here is simply skipped; a match is flagged so that a saved
  // language cannot override it.
  if (auto own = env("QUILLET_LANGUAGE"); own && text::is_valid_utf8(*own)) {
    if (auto locale = match_catalogue_locale(*own)) return {*locale, true};
  }
  // With none of the three variables usable, "C" remains and the result is "en".
  std::string value = "C";
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto set = usable(env, name)) {
      value = *set;
      break;
    }
  }
  // A C or POSIX locale forces "en" even when LANGUAGE lists others: LC_ALL=C with LANGUAGE=zh
  // gives "en".
  if (value == "C" || value == "POSIX" || value.starts_with("C.")) return {"en", false};
  if (auto language = usable(env, "LANGUAGE")) {
    // The first supported piece wins, and empty pieces are skipped: ":fr::en" gives "en". With no
    // match the result is "en", not LANG's language.
    for (const auto piece : std::views::split(*language, ':')) {
      if (auto locale = match_catalogue_locale(std::string_view(piece.begin(), piece.end()))) {
        return {*locale, false};
      }
    }
    return {"en", false};
  }
  return {match_catalogue_locale(value).value_or("en"), false};
}

std::string startup_language(const EnvironmentLanguage& chosen,
                             const std::optional<std::string>& saved) {
  if (chosen.from_quillet_language || !saved) return chosen.locale;
  return match_catalogue_locale(*saved).value_or(chosen.locale);
}

Status choose_ui_language(const EnvLookup& env, const SettingsLoader& load) {
  i18n::init();
  const EnvironmentLanguage chosen = environment_language(env);
  // Set before the settings load, so a failed read leaves the environment's choice current.
  i18n::set_language(chosen.locale);
  auto saved = load();
  if (!saved) return fail(std::move(saved.error()));
  const std::string locale = startup_language(chosen, saved->language);
  if (locale != chosen.locale) i18n::set_language(locale);
  return {};
}

}  // namespace quillet::main
