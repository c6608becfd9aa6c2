/*
 * Manages the XDG autostart entry that makes a desktop session start the program at login.
 * `entry_path` places it under an absolute `XDG_CONFIG_HOME`, or else under an absolute `HOME`
 * plus ".config". `is_enabled` reads it with GLib's key-file parser and counts only a true
 * `Hidden` key as off. `apply` removes the entry to disable. To enable, it takes the executable
 * path (APPIMAGE or /proc/self/exe), checks and escapes it into the Exec line, and writes the file
 * through a temporary sibling that is renamed into place. Missing parent directories are created
 * one component at a time with mode 0700, and `set_enabled` adds the write-failed context to any
 * error.
 */
#include "autostart/autostart.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "catalogue/catalogue.hpp"
#include "lib/fd.hpp"
#include "lib/io.hpp"

namespace quillet::autostart {
namespace {

// Relative to the configuration base, so either base yields ".../autostart/<name>".
constexpr std::string_view kEntryName = "autostart/com.larkspurmill.quillet.desktop";

std::unexpected<Error> path_unavailable() {
  return fail(Error::message(catalogue::tr("settings.autostart-path-unavailable")));
}

// `getenv` gives null for an unset variable; empty and relative values fail too and fall through
// to the caller's fallback.
bool absolute(const char* value) {
  return value != nullptr && value[0] == '/';
}

// Code points below U+0020 and from U+007F to U+009F are control characters.
bool usable(std::string_view path) {
  // An empty or relative path is refused before any decoding.
  if (path.empty() || path[0] != '/') return false;
  // UTF-8 is validated first, so the `g_utf8_next_char` / `g_utf8_get_char` walk below only sees
  // well-formed sequences.
  if (!g_utf8_validate(path.data(), static_cast<gssize>(path.size()), nullptr)) return false;
  for (const char* p = path.data(); p < path.data() + path.size(); p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    // The checks run on decoded code points, so multibyte control characters are caught as well as
    // single bytes.
    if (c == '=' || c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
  }
  return true;
}

// Like `mkdir -p -m 0700`: every missing directory on the way gets mode 0700.
Status create_private_directories(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  // Iterating an absolute path yields "/" first; its `mkdir` fails, but `stat` finds a directory
  // and the loop goes on.
  for (const auto& part : dir) {
    partial /= part;
    // Only directories this call creates get 0700; existing ones keep whatever mode they had.
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    const int error = errno;
    struct stat info {};
    // `stat` follows symlinks, so a symlink to a directory is accepted as a step on the way.
    if (::stat(partial.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    // An existing file in the way cannot hold the directories below it.
    return fail(Error::os(error == EEXIST ? ENOTDIR : error));
  }
  return {};
}

Status write_file(const std::filesystem::path& path, std::string_view content) {
  // `O_TRUNC` empties any leftover temporary with the same name before writing.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return fail_os();
  if (auto written = io::write_all(fd.get(), content); !written) return written;
  // `release` hands the descriptor to `close` so `UniqueFd` does not close it a second time; the
  // close result is checked as part of the write.
  if (::close(fd.release()) != 0) return fail_os();
  return {};
}

}  // namespace

Result<std::filesystem::path> home_config_base() {
  // An unset, empty or relative HOME gives the path-unavailable error.
  const char* home = std::getenv("HOME");
  if (!absolute(home)) return path_unavailable();
  return std::filesystem::path(home) / ".config";
}

Result<std::filesystem::path> entry_path() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty XDG_CONFIG_HOME is ignored, and HOME decides instead.
  if (absolute(xdg)) return std::filesystem::path(xdg) / kEntryName;
  auto base = home_config_base();
  if (!base) return fail(std::move(base.error()));
  return *base / kEntryName;
}

Result<bool> is_enabled() {
  auto entry = entry_path();
  if (!entry) return fail(std::move(entry.error()));
  struct stat info {};
  // Checking existence first makes a missing entry read as disabled rather than as an error. Other
  // failures, such as ENOTDIR when "autostart" is a file, are returned.
  if (::stat(entry->c_str(), &info) != 0) {
    if (errno == ENOENT) return false;
    return fail_os();
  }
  const std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> file(g_key_file_new(),
                                                                   &g_key_file_free);
  GError* error = nullptr;
  // A file that is not a key file fails here with GLib's message, which quotes the offending text.
  if (!g_key_file_load_from_file(file.get(), entry->c_str(), G_KEY_FILE_NONE, &error)) {
    Error loaded = Error::message(error->message);
    g_error_free(error);
    return fail(std::move(loaded));
  }
  // When the lookup fails, `error` is set and `hidden` is meaningless, so the error is tested
  // rather than the value.
  const gboolean hidden = g_key_file_get_boolean(file.get(), "Desktop Entry", "Hidden", &error);
  if (error != nullptr) {
    // A missing group or key, or a value that is not a boolean, leaves the entry in force.
    g_error_free(error);
    return true;
  }
  return !hidden;
}

Result<std::string> executable_path() {
  // APPIMAGE is taken as it is, even when empty; `usable` refuses bad values later.
  if (const char* appimage = std::getenv("APPIMAGE")) return std::string(appimage);
  std::error_code ec;
  // The link target is the running executable's absolute path.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return path_unavailable();
  return self.string();
}

Result<std::string> exec_argument(std::string_view path) {
  if (!usable(path)) return path_unavailable();
  std::string out;
  // Escaping targets two stages of unquoting: the key-file string value turns each doubled
  // backslash into one, then the quoted-argument rules drop the backslash before `"`, `$`,
  // backtick or backslash. For example, "/a$b" is written with two backslashes before `$`, becomes
  // "/a\$b" after the key file, and "/a$b" once launched. A backslash in the path needs four.
  for (const char c : path) {
    switch (c) {
      case '"':
      case '$':
      case '`':
        out += "\\\\";
        out += c;
        break;
      case '\\':
        out += "\\\\\\\\";
        break;
      // A single % would start a field code in an Exec line, so it is doubled.
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Result<std::string> entry_content(std::string_view path) {
  auto argument = exec_argument(path);
  if (!argument) return fail(std::move(argument.error()));
  // The escaped path sits inside double quotes as env's single argument, so spaces in it need no
  // escaping.
  return "[Desktop Entry]\nType=Application\nName=Quillet\nExec=/usr/bin/env \"" + *argument +
         "\"\nTerminal=false\nStartupNotify=false\n";
}

Status write_atomically(const std::filesystem::path& entry, std::string_view content) {
  // Parent directories must exist before the temporary can be opened beside the entry.
  if (auto created = create_private_directories(entry.parent_path()); !created) return created;
  std::filesystem::path temporary = entry;
  // `replace_extension` swaps ".desktop" for ".<pid>.tmp", so pid 1234 gives
  // "com.larkspurmill.quillet.1234.tmp" in the same directory. The rename then stays within one
  // file system.
  temporary.replace_extension(std::to_string(::getpid()) + ".tmp");
  Status done = write_file(temporary, content);
  // The rename runs only after a complete write; renaming onto a directory fails, for example with
  // EISDIR.
  if (done && std::rename(temporary.c_str(), entry.c_str()) != 0) done = fail_os();
  // Any failure, in the write or the rename, removes the temporary; the unlink result is not
  // checked.
  if (!done) ::unlink(temporary.c_str());
  return done;
}

Status remove_entry(const std::filesystem::path& entry) {
  // An entry that is already missing counts as removed; any other unlink failure, such as a
  // directory in its place, is returned.
  if (::unlink(entry.c_str()) != 0 && errno != ENOENT) return fail_os();
  return {};
}

Status apply(bool enabled) {
  auto entry = entry_path();
  if (!entry) return fail(std::move(entry.error()));
  // Disabling does not need the executable, so it cannot fail for lack of one.
  if (!enabled) return remove_entry(*entry);
  auto path = executable_path();
  if (!path) return fail(std::move(path.error()));
  auto content = entry_content(*path);
  if (!content) return fail(std::move(content.error()));
  return write_atomically(*entry, *content);
}

Status set_enabled(bool enabled) {
  Status done = apply(enabled);
  // The context is prefixed in the rendered text as "<context>: <message>".
  if (!done) done.error().context(catalogue::tr("settings.autostart-write-failed"));
  return done;
}

}  // namespace quillet::autostart
