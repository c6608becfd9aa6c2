/*
 * Validates UTF-8, locates its first fault and repairs it, all through one decoder,
 * sequence_length, which measures one sequence at a time. The three callers differ only in what
 * they do on a fault: stop, report where and how long it is, or emit U+FFFD and skip the maximal
 * ill-formed subpart. The file also trims ASCII blanks and formats bytes as lower-case
 * hexadecimal.
 */
#include "lib/text.hpp"

#include <cstdint>

namespace quillet::text {
namespace {

// Length of the well-formed sequence at `i`, or 0 with `bad` set to the length of the maximal
// ill-formed subpart to replace (the Unicode "maximal subpart" practice).
size_t sequence_length(std::string_view s, size_t i, size_t& bad) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t lead = byte(i);
  bad = 1;
  if (lead < 0x80) return 1;
  size_t need = 0;
  // The narrowed second-byte bounds reject overlong forms (E0 needs A0..BF, F0 needs 90..BF),
  // surrogates (ED needs 80..9F) and code points past U+10FFFF (F4 needs 80..8F).
  uint8_t low = 0x80, high = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // Any other lead byte is bad with length 1. This covers C0, C1, F5..FF and a lone continuation
    // byte 80..BF.
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    // Running out of input after k-1 good bytes marks those k bytes, the lead included, as the
    // subpart. For example, E2 82 at the end of the input gives bad = 2.
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    const uint8_t b = byte(i + k);
    const bool ok = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    // The subpart stops before the offending byte. For example, in E2 28 A1 the second byte fails,
    // so bad = 1, only E2 is replaced, and 28 is decoded next.
    if (!ok) {
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  size_t bad = 0;
  for (size_t i = 0; i < bytes.size();) {
    const size_t n = sequence_length(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::optional<Utf8Error> find_utf8_error(std::string_view bytes) {
  size_t bad = 0;
  for (size_t i = 0; i < bytes.size();) {
    const size_t n = sequence_length(bytes, i, bad);
    if (n == 0) {
      const auto lead = static_cast<uint8_t>(bytes[i]);
      // A valid lead byte whose fault lies past the end means the bytes stop mid-sequence.
      if (lead >= 0xC2 && lead <= 0xF4 && i + bad >= bytes.size()) return Utf8Error{i, {}};
      return Utf8Error{i, bad};
    }
    i += n;
  }
  return std::nullopt;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t bad = 0;
  for (size_t i = 0; i < bytes.size();) {
    const size_t n = sequence_length(bytes, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Advancing by bad always makes progress, because bad is at least 1, and the byte that broke
      // the sequence is decoded afresh as a possible new lead.
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string display_path(const std::filesystem::path& path) {
  return lossy_utf8(path.native());
}

std::string_view trim(std::string_view value) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const size_t first = value.find_first_not_of(blanks);
  // Empty or all-blank input returns an empty view before find_last_not_of is called.
  if (first == std::string_view::npos) return {};
  const size_t last = value.find_last_not_of(blanks);
  return value.substr(first, last - first + 1);
}

std::string describe_utf8_error(const Utf8Error& bad) {
  return bad.error_len
             ? "invalid utf-8 sequence of " + std::to_string(*bad.error_len) +
                   " bytes from index " + std::to_string(bad.valid_up_to)
             : "incomplete utf-8 byte sequence from index " + std::to_string(bad.valid_up_to);
}

std::string lower_hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t byte : bytes) {
    // The high nibble comes first, so 0x0f becomes "0f".
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

}  // namespace quillet::text
