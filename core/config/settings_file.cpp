/*
 * Gives low-level access to the settings file: bounded reading of a regular file, and replacement
 * through a temporary file. Both go through open_regular, which reports a directory as EISDIR,
 * refuses any other non-regular file, and returns the size fstat reported. Reading treats a
 * missing file as no content. Replacing creates the parent directories, then writes, syncs and
 * closes the temporary, renames it over the target, and reports the path of whichever step failed.
 */
#include "config/settings_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "i18n/context.hpp"
#include "lib/fd.hpp"
#include "lib/io.hpp"
#include "lib/size_text.hpp"

namespace quillet::config {
namespace {

struct OpenFile {
  UniqueFd fd;
  uint64_t size = 0;
};

// Opens `path` without waiting for a FIFO's other end, and keeps it only when it is a regular
// file; reads and writes on it then block as usual.
Result<OpenFile> open_regular(const std::filesystem::path& path, int flags, mode_t mode) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it is cleared again once the
  // file is known to be regular.
  UniqueFd fd(::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (!fd) return fail_os();
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail_os();
  // A directory becomes the OS error EISDIR, so the message reads "Is a directory".
  if (S_ISDIR(info.st_mode)) return fail(Error::os(EISDIR));
  if (!S_ISREG(info.st_mode)) return fail(tr_error("config.not_regular_file"));
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return fail_os();
  return OpenFile{std::move(fd), static_cast<uint64_t>(info.st_size)};
}

Error too_large(size_t limit) {
  return tr_error("config.file_too_large", {{"limit", text::format_size(limit)}});
}

}  // namespace

Result<std::optional<std::string>> read_settings_file(const std::filesystem::path& path,
                                                      size_t limit) {
  auto file = open_regular(path, O_RDONLY, 0);
  if (!file) {
    // Only ENOENT means the file is absent; any other failure, including a non-regular file, is
    // returned as an error.
    if (file.error().os_code() == ENOENT) return std::optional<std::string>();
    return fail(std::move(file.error()));
  }
  // The reported size refuses a known-too-large file before any read.
  if (file->size > limit) return fail(too_large(limit));
  std::string content;
  content.reserve(file->size);
  char buffer[65536];
  // One byte past the limit tells a file that grew, or whose size was not told, from one that
  // fits.
  while (true) {
    // Example: with limit 100 and nothing read yet, want is 101; receiving all 101 bytes makes the
    // size 101, which exceeds the limit and fails.
    const size_t want = std::min(sizeof buffer, limit + 1 - content.size());
    const ssize_t n = ::read(file->fd.get(), buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_os();
    }
    if (n == 0) return std::optional<std::string>(std::move(content));
    content.append(buffer, static_cast<size_t>(n));
    if (content.size() > limit) return fail(too_large(limit));
  }
}

std::expected<void, FileFailure> replace_settings_file(const std::filesystem::path& path,
                                                       const std::filesystem::path& temporary,
                                                       std::string_view bytes, mode_t mode) {
  const auto failed = [](const std::filesystem::path& where, Error error) {
    return std::unexpected(FileFailure{where, std::move(error)});
  };
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return failed(parent, Error::os(ec.value()));
  }
  auto file = open_regular(temporary, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!file) return failed(temporary, std::move(file.error()));
  if (auto written = io::write_all(file->fd.get(), bytes); !written) {
    return failed(temporary, std::move(written.error()));
  }
  // fsync runs before the rename, so the data is on disk before the name points at it; EINTR
  // retries.
  while (::fsync(file->fd.get()) != 0) {
    if (errno != EINTR) return failed(temporary, Error::last_os());
  }
  // release takes the descriptor out of UniqueFd, so the result of close can be checked and the
  // descriptor is not closed twice.
  if (::close(file->fd.release()) != 0) return failed(temporary, Error::last_os());
  // If the rename fails, the temporary stays in place.
  if (std::rename(temporary.c_str(), path.c_str()) != 0) return failed(path, Error::last_os());
  return {};
}

}  // namespace quillet::config
