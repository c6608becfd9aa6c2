#include "catalogue/catalogue.hpp"

#include <cstdlib>
#include <mutex>

#include "lib/invariant.hpp"
#include "lib/log.hpp"

namespace quillet::i18n::tables {
extern const std::string_view desktop_en;
extern const std::string_view desktop_zh;
}  // namespace quillet::i18n::tables

namespace quillet::catalogue {

namespace {

// Never destroyed: the worker and update threads may still translate while the process exits.
i18n::Catalogue& storage() {
  static i18n::Catalogue* const instance = new i18n::Catalogue;
  return *instance;
}

std::optional<std::string> copy_of(const std::string* text) {
  if (text == nullptr) return std::nullopt;
  return *text;
}

}  // namespace

i18n::Table parse_table(std::string_view packed) {
  return i18n::decode_translation_table(packed);
}

const i18n::Catalogue& init_backend() {
  static std::once_flag once;
  std::call_once(once, [] {
    try {
      storage().add("en", parse_table(i18n::tables::desktop_en));
      storage().add("zh", parse_table(i18n::tables::desktop_zh));
    } catch (const BrokenInvariant& broken) {
      // The tables are built into the program: a damaged one is a build defect.
      log::line(broken.what());
      std::abort();
    }
  });
  return storage();
}

std::optional<std::string> lookup_backend(std::string_view locale, std::string_view key) {
  return copy_of(init_backend().find(locale, key));
}

std::optional<std::string> tr_in_locale(std::string_view locale, std::string_view key) {
  return copy_of(init_backend().resolve(locale, key));
}

std::string tr(std::string_view key, std::initializer_list<i18n::Arg> args) {
  const std::optional<std::string> text = tr_in_locale(i18n::current_locale(), key);
  return i18n::fill_placeholders(text ? *text : key, {args.begin(), args.size()});
}

}  // namespace quillet::catalogue
