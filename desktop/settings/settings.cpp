/*
 * Loads and saves the desktop program's own settings as desktop.json in the settings directory.
 * Loading reads the bytes through the config reader and treats a missing file as default settings.
 * It decodes them with a JSON parser that refuses a repeated top-level `language`. Saving encodes
 * one fixed two-space form and hands it to the config writer, which replaces the file through
 * desktop.tmp. Every failure after the directory lookup is wrapped in a translated context that
 * names the file, so a message reads as context, path, then the reader's or writer's own text.
 */
#include "settings/settings.hpp"

#include <nlohmann/json.hpp>

#include "catalogue/catalogue.hpp"
#include "config/config.hpp"
#include "config/settings_file.hpp"
#include "lib/json_read.hpp"
#include "lib/text.hpp"

namespace quillet::settings {
namespace {

// The record's name in type errors, as in `expected struct Settings`.
constexpr std::string_view kRecord = "struct Settings";

// What a JSON value is, in the reader's words; a container by its type alone.
std::string kind_of(const nlohmann::json& value) {
  // Null and containers show only their type; a scalar adds its JSON text, so 5 gives `number 5`.
  if (value.is_null() || value.is_structured()) return value.type_name();
  return std::string(value.type_name()) + " " + value.dump();
}

// The context for a failed read or decoding of `file`.
Error read_failed(Error cause, const std::filesystem::path& file) {
  return std::move(cause).context(
      catalogue::tr("settings.read-path-failed", {{"path", text::display_path(file)}}));
}

}  // namespace

Result<std::filesystem::path> config_directory() {
  auto directory = config::directory();
  if (!directory) return fail(Error::message(catalogue::tr("settings.directory-unavailable")));
  return directory;
}

Result<Settings> decode_settings(std::string_view bytes) {
  // Repeats are refused only for `language` in the top-level object, so `{"x": 1, "x": 2}` or a
  // repeated key in a nested object still parses.
  const auto only_language = [](size_t depth, std::string_view key) {
    return depth == 1 && key == "language";
  };
  auto document = json_read::parse_refusing_repeats(bytes, only_language);
  if (!document) return fail(std::move(document.error()));
  if (!document->is_object()) {
    return fail(Error::message("invalid type: " + kind_of(*document) + ", expected " +
                               std::string(kRecord)));
  }
  Settings settings;
  const auto language = document->find("language");
  // An absent or null `language` leaves no language; every other key is ignored.
  if (language == document->end() || language->is_null()) return settings;
  if (!language->is_string()) {
    return fail(Error::message("invalid type for `language` in " + std::string(kRecord) + ": " +
                               kind_of(*language) + ", expected a string or null"));
  }
  settings.language = language->get<std::string>();
  return settings;
}

Result<std::string> encode_settings(const Settings& settings) {
  nlohmann::ordered_json document;
  // No language is written as an explicit null, so the key is always present and ordered_json
  // keeps the one key in place.
  document["language"] = settings.language ? nlohmann::ordered_json(*settings.language) : nullptr;
  try {
    // Two-space indent, non-ASCII kept as is, and the strict handler throws on invalid UTF-8
    // instead of replacing it; the text ends at the closing brace with no newline.
    return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::ordered_json::exception& error) {
    return fail(Error::message(json_read::reader_text(error)));
  }
}

Result<Settings> load_settings_from(const std::filesystem::path& directory) {
  const std::filesystem::path file = directory / "desktop.json";
  auto bytes = config::read_settings_file(file);
  if (!bytes) return fail(read_failed(std::move(bytes.error()), file));
  // An empty inner value means the file does not exist: defaults, and nothing is created.
  if (!*bytes) return Settings{};
  auto settings = decode_settings(**bytes);
  if (!settings) return fail(read_failed(std::move(settings.error()), file));
  return settings;
}

Result<Settings> load_settings() {
  auto directory = config_directory();
  if (!directory) return fail(std::move(directory.error()));
  return load_settings_from(*directory);
}

Status save_settings_to(const std::filesystem::path& directory, const Settings& settings) {
  const std::filesystem::path file = directory / "desktop.json";
  auto text = encode_settings(settings);
  if (!text) return fail(save_failed(std::move(text.error()), file));
  // The writer's error carries the path of the step that failed, the temporary or the final file;
  // the 0666 mode is still reduced by the umask.
  auto replaced = config::replace_settings_file(file, directory / "desktop.tmp", *text, 0666);
  if (!replaced) return fail(save_failed(std::move(replaced.error().error), replaced.error().path));
  return {};
}

Status save_settings(const Settings& settings) {
  auto directory = config_directory();
  if (!directory) return fail(std::move(directory.error()));
  return save_settings_to(*directory, settings);
}

Error save_failed(Error cause, const std::filesystem::path& path) {
  return std::move(cause).context(
      catalogue::tr("settings.save-path-failed", {{"path", text::display_path(path)}}));
}

}  // namespace quillet::settings
