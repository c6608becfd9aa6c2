#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/records.hpp"
#include "state/state.hpp"

namespace quillet::window {

/// The first `n` ASCII digits of `text`, in order; every other character is dropped.
std::string keep_digits(std::string_view text, std::size_t n);

/// Whether `text` holds nothing but white space (an empty text included).
bool is_blank(std::string_view text);

/// What the pairing widgets of `AddDevice` hold at one moment.
struct PairInputs {
  /// The code entry's text.
  std::string_view code;
  /// The address entry's text; empty without an address entry.
  std::string_view address;
  /// The device combo's active row (0 is the placeholder), or -1 without a combo or a row.
  int active_row = -1;
  /// The number of nearby devices the view was built with.
  std::size_t nearby_count = 0;
};

/// Whether a device counts as chosen: the only nearby one, or a device row of the combo.
bool device_chosen(const PairInputs& inputs);

/// Whether the inputs are enough to pair: six digits and an address, a device or no choice.
bool pair_ready(const PairInputs& inputs);

/// Whether Pair may be pressed: no attempt runs and the inputs are enough.
bool pair_sensitive(const PairInputs& inputs, uint8_t attempt_phase);

/// Whether the device combo may be used: no attempt runs and no address is typed.
bool combo_sensitive(const PairInputs& inputs, uint8_t attempt_phase);

/// What Pair submits for these inputs, or nothing when they are not enough. `nearby_ids` are
/// the ids the view was built with, in the combo's row order.
std::optional<app::Command::SubmitPairing> submission(const PairInputs& inputs,
                                                      std::span<const DeviceId> nearby_ids);

}  // namespace quillet::window
