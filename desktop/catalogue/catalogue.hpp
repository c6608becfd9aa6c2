#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "i18n/i18n.hpp"

namespace quillet::catalogue {

/// The key-to-text map of one packed table built into the program.
i18n::Table parse_table(std::string_view packed);

/// Builds the desktop catalogue once; later callers share it. Leaves the current locale alone.
const i18n::Catalogue& init_backend();

/// The text of `key` in exactly `locale`'s table, or nothing.
std::optional<std::string> lookup_backend(std::string_view locale, std::string_view key);

/// The text of `key` for `locale` by the fallback chain, placeholders not filled, or nothing.
std::optional<std::string> tr_in_locale(std::string_view locale, std::string_view key);

/// The text of `key` in the current locale with `args` filled; the key itself when missing.
std::string tr(std::string_view key, std::initializer_list<i18n::Arg> args = {});

}  // namespace quillet::catalogue
