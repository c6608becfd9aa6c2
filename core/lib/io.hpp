#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "lib/error.hpp"

namespace quillet::io {

/// Writes all of `data` to `fd`, continuing after short writes and interruptions; a write that
/// takes no byte fails instead of being tried forever.
Status write_all(int fd, std::span<const uint8_t> data);
/// `write_all` for text.
Status write_all(int fd, std::string_view data);

/// One write(2)-like call: bytes taken, or -1 with errno set.
using WriteCall = std::function<ssize_t(std::span<const uint8_t> data)>;
/// The loop of `write_all` over any write call, so that its edge cases can be tested.
Status write_all_with(const WriteCall& write, std::span<const uint8_t> data);

/// The whole content of the file at `path` (the system error on failure).
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace quillet::io
