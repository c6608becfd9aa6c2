#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.hpp"
#include "lib/message.hpp"

namespace quillet::i18n {

/// One named argument of a translation: fills the placeholder "%{name}".
struct Arg {
  std::string_view name;
  std::string value;
};

/// One locale's texts, by key.
using Table = std::map<std::string, std::string, std::less<>>;

/// Tables by locale name, with the lookup and fallback rule shared by every catalogue.
class Catalogue {
 public:
  /// Registers (or replaces) the table of `locale`.
  void add(std::string locale, Table table);
  /// The locale names, without duplicates, in byte order.
  [[nodiscard]] std::vector<std::string> locales() const;
  /// The text of `key` for `locale` by the fallback chain, placeholders not yet filled; the key
  /// itself when no table has it.
  [[nodiscard]] std::string_view lookup(std::string_view locale, std::string_view key) const;
  /// The text of `key` in exactly `locale`'s table, or null.
  [[nodiscard]] const std::string* find(std::string_view locale, std::string_view key) const;
  /// The text of `key` for `locale` by the fallback chain, or null when no table has it.
  [[nodiscard]] const std::string* resolve(std::string_view locale, std::string_view key) const;

 private:
  std::map<std::string, Table, std::less<>> tables_;
};

/// Runs the one-time set-up (catalogue, then the initial locale) unless it has run.
void init();

/// The text of `key` in the current locale, with the placeholders of `args` filled. Never fails.
std::string tr(std::string_view key, std::initializer_list<Arg> args = {});
/// The same, with arguments given as a span.
std::string tr(std::string_view key, std::span<const Arg> args);

/// `tr` of `key` with `args`, kept with them so that `render` can make it again later.
Message tr_message(std::string_view key, std::initializer_list<Arg> args = {});
/// The same with arguments that are messages themselves (an error's chain for %{error}).
Message tr_message(std::string_view key, std::vector<MessageArg> args);

/// `message` made again in the current locale: a translated one from its key and arguments,
/// fixed text as it is.
std::string render(const Message& message);
/// The full form of `error` made again in the current locale.
std::string render(const Error& error);

/// Fills each "%{name}" of `text` whose name is among `args`; others stay as they are.
std::string fill_placeholders(std::string_view text, std::span<const Arg> args);

/// Makes `locale`, unchanged, the current locale (after the one-time set-up).
void set_language(std::string_view locale);

/// The current locale, as a consistent copy.
std::string current_locale();

/// The supported name that `text` matches (trim, cut at "." or "@", "_" to "-", ASCII case
/// ignored, trailing "-" parts dropped), or nothing.
std::optional<std::string> match_locale(std::string_view text,
                                        std::span<const std::string> supported);

/// The locale to start with, from QUILLET_LANGUAGE, then LC_ALL, LC_MESSAGES or LANG.
std::string detect_locale(std::span<const std::string> available);

/// Decodes one packed table; a malformed one is a build defect and throws `BrokenInvariant`.
Table decode_translation_table(std::string_view packed);

/// The core catalogue (built on first use).
const Catalogue& core_catalogue();

}  // namespace quillet::i18n
