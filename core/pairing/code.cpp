/*
 * Turns uniform 32-bit random draws into six-digit pairing codes, redrawing any value past the
 * bound, and cleans and checks codes that users type.
 */
#include "pairing/code.hpp"

#include <algorithm>

namespace quillet::pairing {

std::optional<std::string> code_from_random(uint32_t value) {
  if (value > kRandomCodeBound) return std::nullopt;
  std::string code(kCodeLength, '0');
  // The 4,294,000,000 accepted values split into 4,294 equal runs of one million, so each
  // remainder is equally likely; 123,456,789 gives 456789, written right to left.
  uint32_t rest = value % 1'000'000;
  for (size_t i = kCodeLength; i-- > 0; rest /= 10) code[i] = static_cast<char>('0' + rest % 10);
  return code;
}

Result<std::string> draw_code(const std::function<Result<uint32_t>()>& draw) {
  while (true) {
    auto value = draw();
    if (!value) return fail(std::move(value.error()));
    if (auto code = code_from_random(*value)) return *code;
  }
}

std::string normalize_code(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') out += c;
  }
  return out;
}

bool is_code(std::string_view text) {
  return text.size() == kCodeLength &&
         std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace quillet::pairing
