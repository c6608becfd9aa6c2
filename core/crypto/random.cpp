/*
 * Fills 16-byte and 32-bit values from `getrandom`, looping until every requested byte has
 * arrived.
 */
#include "crypto/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "i18n/context.hpp"

namespace quillet::crypto {
namespace {

Status fill_random(uint8_t* out, size_t size) {
  // `getrandom` may return fewer bytes than asked, so the pointer and the count advance by n.
  while (size > 0) {
    const ssize_t n = ::getrandom(out, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // A zero return is a failure, so the loop cannot spin forever.
    if (n <= 0) {
      const std::string reason =
          n < 0 ? Error::last_os().full_form() : std::string("the random source returned no bytes");
      return fail(tr_error("config.random_key_failed", {{"error", reason}}));
    }
    out += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

Result<std::array<uint8_t, 16>> random_bytes() {
  std::array<uint8_t, 16> out;
  if (auto filled = fill_random(out.data(), out.size()); !filled) return fail(filled.error());
  return out;
}

Result<uint32_t> random_u32() {
  std::array<uint8_t, 4> out;
  if (auto filled = fill_random(out.data(), out.size()); !filled) return fail(filled.error());
  uint32_t value;
  // The bytes are copied in host byte order.
  std::memcpy(&value, out.data(), 4);
  return value;
}

}  // namespace quillet::crypto
