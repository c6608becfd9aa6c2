#pragma once

#include <array>
#include <cstdint>

#include "lib/error.hpp"

namespace quillet::crypto {

/// 16 bytes from the operating system's random source; fails with `config.random_key_failed`.
Result<std::array<uint8_t, 16>> random_bytes();

/// 4 random bytes as a u32; fails like `random_bytes`.
Result<uint32_t> random_u32();

}  // namespace quillet::crypto
