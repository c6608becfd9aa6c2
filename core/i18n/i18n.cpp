/*
 * Holds the core translation catalogue and the current locale in one process-wide Globals object,
 * filled once by setup on the first call to init. setup decodes the built-in packed tables into
 * the catalogue, then picks the starting locale from the environment; later set_language calls
 * only replace the locale under locale_mutex. tr looks text up through Catalogue's fallback chain
 * and fills placeholders, while tr_message keeps key and arguments in a Message so that render can
 * make it again, through message-valued arguments too, in whatever locale is current then.
 */
#include "i18n/i18n.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "lib/invariant.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"

namespace quillet::i18n {

namespace tables {
// Packed tables built into the program, in the "count;" then "key_length,text_length;key text"
// form that decode_translation_table reads.
extern const std::string_view core_en;
extern const std::string_view core_zh;
}  // namespace tables

namespace {

// Process-wide and never destroyed: detached threads may still translate while the process
// exits.
struct Globals {
  std::once_flag setup_once;
  std::mutex locale_mutex;
  std::string locale = "en";  // guarded by locale_mutex
  Catalogue catalogue;
};

Globals& globals() {
  // Allocated with new and never deleted, so no destructor runs at exit; the static local is
  // initialised once even when several threads arrive together.
  static Globals* const instance = new Globals;
  return *instance;
}

Catalogue& core_storage() { return globals().catalogue; }

void setup() {
  Catalogue& catalogue = core_storage();
  // Both tables are added before locales() is read, so detect_locale sees "en" and "zh".
  try {
    catalogue.add("en", decode_translation_table(tables::core_en));
    catalogue.add("zh", decode_translation_table(tables::core_zh));
  } catch (const BrokenInvariant& broken) {
    // The tables are built into the program: a damaged one is a build defect.
    log::line(broken.what());
    // If the exception escaped instead, call_once would count setup as not run and the next init
    // would try it again.
    std::abort();
  }
  const std::vector<std::string> available = catalogue.locales();
  std::string detected = detect_locale(available);
  // Written under the mutex because current_locale does not call init and may be reading the
  // locale from another thread.
  std::lock_guard lock(globals().locale_mutex);
  globals().locale = std::move(detected);
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    // Only ASCII A to Z are folded; every other byte, including parts of UTF-8 characters, must
    // match exactly.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// Reads decimal digits up to `end`; advances `pos` past the separator.
size_t read_length(std::string_view packed, size_t& pos, char end) {
  // Rejects a missing separator, an empty number and more than 18 digits, so value * 10 + digit
  // below cannot overflow a 64-bit size_t. Example: "12;" read from 0 gives 12 and leaves pos at
  // 3.
  const size_t stop = packed.find(end, pos);
  if (stop == std::string_view::npos || stop == pos || stop - pos > 18) {
    throw BrokenInvariant("Malformed built-in translation table");
  }
  size_t value = 0;
  for (size_t i = pos; i < stop; ++i) {
    if (packed[i] < '0' || packed[i] > '9')
      throw BrokenInvariant("Malformed built-in translation table");
    value = value * 10 + static_cast<size_t>(packed[i] - '0');
  }
  pos = stop + 1;
  return value;
}

}  // namespace

void Catalogue::add(std::string locale, Table table) {
  // Assignment through operator[] replaces an existing table of the same locale.
  tables_[std::move(locale)] = std::move(table);
}

std::vector<std::string> Catalogue::locales() const {
  std::vector<std::string> names;
  for (const auto& [name, table] : tables_) names.push_back(name);
  return names;  // map keys are unique and already in byte order
}

const std::string* Catalogue::find(std::string_view locale, std::string_view key) const {
  const auto table = tables_.find(locale);
  if (table == tables_.end()) return nullptr;
  const auto entry = table->second.find(key);
  return entry == table->second.end() ? nullptr : &entry->second;
}

// Tries the exact locale, then drops one trailing "-" part at a time, also stripping any "-x" left
// at the end, and last English. For "zh-x-test" the exact lookup fails, the cut gives "zh-x",
// stripping gives "zh" and that table answers. Names compare by bytes, so "ZH" falls straight to
// "en".
const std::string* Catalogue::resolve(std::string_view locale, std::string_view key) const {
  if (const std::string* text = find(locale, key)) return text;
  std::string_view current = locale;
  for (size_t dash = current.rfind('-'); dash != std::string_view::npos;
       dash = current.rfind('-')) {
    current = current.substr(0, dash);
    while (current.ends_with("-x")) current.remove_suffix(2);
    if (const std::string* text = find(current, key)) return text;
  }
  return find("en", key);
}

std::string_view Catalogue::lookup(std::string_view locale, std::string_view key) const {
  const std::string* text = resolve(locale, key);
  // Falling back to the key keeps lookup from failing; a missing key shows as its own name.
  return text ? std::string_view(*text) : key;
}

void init() {
  // call_once makes concurrent first callers wait until setup has finished.
  std::call_once(globals().setup_once, setup);
}

const Catalogue& core_catalogue() {
  init();
  return core_storage();
}

std::string tr(std::string_view key, std::initializer_list<Arg> args) {
  return tr(key, std::span<const Arg>(args.begin(), args.size()));
}

std::string tr(std::string_view key, std::span<const Arg> args) {
  const Catalogue& catalogue = core_catalogue();
  // core_catalogue runs before current_locale is read, so the first call already uses the locale
  // chosen by setup.
  return fill_placeholders(catalogue.lookup(current_locale(), key), args);
}

namespace {

std::string render_joined(const std::vector<Message>& messages) {
  std::string out;
  for (const Message& message : messages) {
    // The separator goes only between messages, the same ": " that joins an error's full form.
    if (!out.empty()) out += ": ";
    out += render(message);
  }
  return out;
}

}  // namespace

Message tr_message(std::string_view key, std::initializer_list<Arg> args) {
  std::vector<MessageArg> kept;
  kept.reserve(args.size());
  for (const Arg& arg : args) {
    // Each plain argument is kept as a one-message chain of fixed text, so render puts the same
    // value back unchanged.
    kept.push_back(MessageArg{std::string(arg.name), {Message(arg.value)}});
  }
  return Message(tr(key, args), std::string(key), std::move(kept));
}

Message tr_message(std::string_view key, std::vector<MessageArg> args) {
  // The text comes from render, so arguments that are messages are made in the current locale too.
  Message out({}, std::string(key), std::move(args));
  out.text = render(out);
  return out;
}

std::string render(const Message& message) {
  // A message without a key is fixed text and is returned as stored.
  if (message.key.empty()) return message.text;
  std::vector<Arg> args;
  args.reserve(message.args.size());
  for (const MessageArg& arg : message.args)
    args.push_back(Arg{arg.name, render_joined(arg.value)});
  return tr(message.key, args);
}

std::string render(const Error& error) {
  return render_joined(error.sources());
}

std::string fill_placeholders(std::string_view text, std::span<const Arg> args) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    // Filled values are appended and never scanned again, and a "%{" with no closing brace ends
    // the loop so the rest is copied as it is. Example: "%{a}-%{b}" with a = "%{b}" and b = "B"
    // gives "%{b}-B".
    const size_t open = text.find("%{", pos);
    if (open == std::string_view::npos) break;
    const size_t close = text.find('}', open + 2);
    if (close == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    const std::string_view name = text.substr(open + 2, close - open - 2);
    const auto arg = std::ranges::find(args, name, &Arg::name);
    if (arg != args.end()) {
      out.append(arg->value);
    } else {
      // An unknown name keeps its placeholder, braces included.
      out.append(text.substr(open, close - open + 1));
    }
    pos = close + 1;
  }
  out.append(text.substr(pos));
  return out;
}

void set_language(std::string_view locale) {
  init();
  std::lock_guard lock(globals().locale_mutex);
  // Stored as given, with no matching against the tables; lookup's fallback chain copes with names
  // that have no table.
  globals().locale = std::string(locale);
}

std::string current_locale() {
  std::lock_guard lock(globals().locale_mutex);
  return globals().locale;
}

std::optional<std::string> match_locale(std::string_view text,
                                        std::span<const std::string> supported) {
  std::string_view value = text::trim(text);
  // Cuts off a suffix such as ".UTF-8" or "@euro" before comparing.
  value = value.substr(0, value.find_first_of(".@"));
  std::string candidate(value);
  std::ranges::replace(candidate, '_', '-');
  while (true) {
    for (const std::string& name : supported) {
      if (equal_ignoring_ascii_case(candidate, name)) return name;
    }
    // Drops the last "-" part and tries again: "zh-Hant-TW", then "zh-Hant", then "zh".
    const size_t dash = candidate.rfind('-');
    if (dash == std::string::npos) return std::nullopt;
    candidate.resize(dash);
  }
}

std::string detect_locale(std::span<const std::string> available) {
  const auto variable = [](const char* name) -> std::optional<std::string_view> {
    const char* value = std::getenv(name);
    // An unset value or one that is not valid UTF-8 counts as absent.
    if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
    return std::string_view(value);
  };
  if (const auto chosen = variable("QUILLET_LANGUAGE")) {
    // A QUILLET_LANGUAGE that matches no supported locale falls through to the standard variables.
    if (auto match = match_locale(*chosen, available)) return *std::move(match);
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const auto value = variable(name);
    if (!value || text::trim(*value).empty()) continue;
    // The first set, non-blank variable decides even when it matches nothing, which gives "en";
    // the variables after it are not read.
    return match_locale(*value, available).value_or("en");
  }
  return "en";
}

Table decode_translation_table(std::string_view packed) {
  size_t pos = 0;
  const size_t count = read_length(packed, pos, ';');
  Table table;
  for (size_t i = 0; i < count; ++i) {
    const size_t key_length = read_length(packed, pos, ',');
    const size_t text_length = read_length(packed, pos, ';');
    // Both bounds are tested by subtracting from what remains, so very large lengths cannot
    // overflow a sum.
    if (key_length > packed.size() - pos || text_length > packed.size() - pos - key_length) {
      throw BrokenInvariant("Malformed built-in translation table: length past the end");
    }
    std::string_view key = packed.substr(pos, key_length);
    std::string_view value = packed.substr(pos + key_length, text_length);
    if (!text::is_valid_utf8(key) || !text::is_valid_utf8(value)) {
      throw BrokenInvariant("Malformed built-in translation table: cut inside a character");
    }
    // A repeated key replaces the earlier text.
    table.insert_or_assign(std::string(key), std::string(value));
    pos += key_length + text_length;
  }
  return table;
}

}  // namespace quillet::i18n
