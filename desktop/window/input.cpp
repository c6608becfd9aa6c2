/*
 * Turns the raw texts of the pairing widgets into decisions: keep_digits and is_blank normalise
 * the code and address, device_chosen and pair_ready judge one PairInputs snapshot, the two
 * sensitivity checks add the attempt phase, and submission builds the SubmitPairing command. Combo
 * row 0 is the placeholder, so row r names nearby device r - 1.
 */
#include "window/input.hpp"

#include <glib.h>

namespace quillet::window {

std::string keep_digits(std::string_view text, std::size_t n) {
  std::string digits;
  for (char c : text) {
    // Stops once n digits are kept, so with n = 3 "123456" gives "123"; only ASCII 0-9 match, so
    // the bytes of multi-byte digits never do.
    if (digits.size() == n) break;
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  return digits;
}

bool is_blank(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const gunichar c = g_utf8_get_char_validated(p, end - p);
    // Broken UTF-8 is not white space.
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return false;
    if (!g_unichar_isspace(c)) return false;
    p = g_utf8_next_char(p);
  }
  return true;
}

bool device_chosen(const PairInputs& inputs) {
  if (inputs.nearby_count == 1) return true;
  return inputs.active_row >= 1 &&
         static_cast<std::size_t>(inputs.active_row) <= inputs.nearby_count;
}

bool pair_ready(const PairInputs& inputs) {
  // Besides six digits, the raw text must be exactly six bytes long, so "12-34 56" is not ready
  // here; with fewer than two nearby devices no choice is needed.
  if (keep_digits(inputs.code, 6).size() != 6 || inputs.code.size() != 6) return false;
  return !is_blank(inputs.address) || device_chosen(inputs) || inputs.nearby_count < 2;
}

bool pair_sensitive(const PairInputs& inputs, uint8_t attempt_phase) {
  return attempt_phase == runtime::kNoAttempt && pair_ready(inputs);
}

bool combo_sensitive(const PairInputs& inputs, uint8_t attempt_phase) {
  return attempt_phase == runtime::kNoAttempt && is_blank(inputs.address);
}

std::optional<app::Command::SubmitPairing> submission(const PairInputs& inputs,
                                                      std::span<const DeviceId> nearby_ids) {
  std::string code = keep_digits(inputs.code, 6);
  std::optional<DeviceId> device;
  if (nearby_ids.size() == 1) {
    device = nearby_ids.front();
  } else if (inputs.active_row >= 1 &&
             static_cast<std::size_t>(inputs.active_row) <= nearby_ids.size()) {
    // Row 2 of two ids picks nearby_ids[1].
    device = nearby_ids[inputs.active_row - 1];
  }
  if (code.size() != 6) return std::nullopt;
  if (!device && nearby_ids.size() >= 2 && is_blank(inputs.address)) return std::nullopt;
  return app::Command::SubmitPairing{std::move(code), std::string(inputs.address), device};
}

}  // namespace quillet::window
