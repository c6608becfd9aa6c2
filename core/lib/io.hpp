#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "lib/error.hpp"

namespace quillet::io {

/// Writes all of `data` to `fd`, continuing after short writes and interruptions.
Status write_all(int fd, std::string_view data);

/// The whole content of the file at `path` (the system error on failure).
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace quillet::io
