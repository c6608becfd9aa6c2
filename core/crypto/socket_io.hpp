#pragma once

#include <cstdint>
#include <span>

#include "lib/error.hpp"

namespace quillet::crypto {

/// The error of a send that wrote nothing: the peer takes no more bytes.
inline constexpr const char* kWriteZeroText = "failed to write whole buffer";
/// The error of a receive that met the end of the stream before the wanted bytes arrived.
inline constexpr const char* kUnexpectedEofText = "failed to fill whole buffer";

/// Writes every byte of `bytes` to the blocking `socket` (no SIGPIPE; EINTR repeated).
Status write_exactly(int socket, std::span<const uint8_t> bytes);

/// Fills all of `buffer` from the blocking `socket` (EINTR repeated; an early end of the
/// stream is an error, never a partial read).
Status read_exactly(int socket, std::span<uint8_t> buffer);

}  // namespace quillet::crypto
