#include "settings/settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "catalogue/catalogue.hpp"
#include "lib/config.hpp"
#include "lib/fd.hpp"
#include "lib/io.hpp"
#include "lib/json_read.hpp"

namespace quillet::settings {
namespace {

constexpr std::string_view kRecord = "struct Settings";

// What a JSON value is, in the reader's words; a container by its type alone.
std::string kind_of(const nlohmann::json& value) {
  if (value.is_null() || value.is_structured()) return value.type_name();
  return std::string(value.type_name()) + " " + value.dump();
}

Error read_failed(Error cause) {
  return std::move(cause).context(catalogue::tr("settings.read-failed"));
}

Status write_whole(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_os();
    }
    if (n == 0) return fail(Error::message("failed to write whole buffer"));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status sync_and_close(UniqueFd fd) {
  while (::fsync(fd.get()) != 0) {
    if (errno != EINTR) return fail_os();
  }
  if (::close(fd.release()) != 0) return fail_os();
  return {};
}

Status write_and_rename(const std::filesystem::path& directory, const Settings& settings) {
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) return fail(Error::os(ec.value()));
  auto text = encode_settings(settings);
  if (!text) return fail(std::move(text.error()));
  const std::filesystem::path temporary = directory / "desktop.tmp";
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return fail_os();
  if (auto written = write_whole(fd.get(), *text); !written) return written;
  return sync_and_close(std::move(fd));
}

}  // namespace

Result<std::filesystem::path> config_directory() {
  auto directory = config::directory();
  if (!directory) return fail(Error::message(catalogue::tr("settings.directory-unavailable")));
  return directory;
}

Result<Settings> decode_settings(std::string_view bytes) {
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
  document["language"] = settings.language ? nlohmann::ordered_json(*settings.language) : nullptr;
  try {
    return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::ordered_json::exception& error) {
    return fail(Error::message(json_read::reader_text(error)));
  }
}

Result<Settings> load_settings_from(const std::filesystem::path& directory) {
  auto bytes = io::read_file(directory / "desktop.json");
  if (!bytes) {
    if (bytes.error().os_code() == ENOENT) return Settings{};
    return fail(read_failed(std::move(bytes.error())));
  }
  auto settings = decode_settings(*bytes);
  if (!settings) return fail(read_failed(std::move(settings.error())));
  return settings;
}

Result<Settings> load_settings() {
  auto directory = config_directory();
  if (!directory) return fail(std::move(directory.error()));
  return load_settings_from(*directory);
}

Status save_settings_to(const std::filesystem::path& directory, const Settings& settings) {
  if (auto written = write_and_rename(directory, settings); !written) {
    return fail(std::move(written.error()).context(catalogue::tr("settings.save-failed")));
  }
  const std::filesystem::path temporary = directory / "desktop.tmp";
  const std::filesystem::path target = directory / "desktop.json";
  if (std::rename(temporary.c_str(), target.c_str()) != 0)
    return fail(save_failed(Error::last_os()));
  return {};
}

Status save_settings(const Settings& settings) {
  auto directory = config_directory();
  if (!directory) return fail(std::move(directory.error()));
  return save_settings_to(*directory, settings);
}

Error save_failed(Error cause) {
  return std::move(cause).context(catalogue::tr("settings.save-failed"));
}

}  // namespace quillet::settings
