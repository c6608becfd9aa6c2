#pragma once

#include <optional>
#include <span>
#include <string>
#include <variant>

#include "lib/records.hpp"
#include "runtime/status.hpp"
#include "updates/result.hpp"

namespace quillet::app {

/// A user action; also what the core worker is asked to do.
struct Command {
  /// Open an invitation and show this computer's code.
  struct StartPairing {
    friend bool operator==(const StartPairing&, const StartPairing&) = default;
  };
  /// Pair with another computer's code, at a typed address or with a chosen nearby device.
  struct SubmitPairing {
    /// The typed digits.
    std::string code;
    /// The raw text of the address entry; empty when the manual section is closed.
    std::string address;
    /// The nearby device chosen in the list.
    std::optional<DeviceId> device;
    friend bool operator==(const SubmitPairing&, const SubmitPairing&) = default;
  };
  struct CancelPairing {
    friend bool operator==(const CancelPairing&, const CancelPairing&) = default;
  };
  struct ShowPairing {
    friend bool operator==(const ShowPairing&, const ShowPairing&) = default;
  };
  struct ShowSettings {
    friend bool operator==(const ShowSettings&, const ShowSettings&) = default;
  };
  struct ToggleManualAddress {
    friend bool operator==(const ToggleManualAddress&, const ToggleManualAddress&) = default;
  };
  struct CheckForUpdates {
    friend bool operator==(const CheckForUpdates&, const CheckForUpdates&) = default;
  };
  /// Switch the interface to "zh" or "en".
  struct SetLanguage {
    std::string locale;
    friend bool operator==(const SetLanguage&, const SetLanguage&) = default;
  };
  struct ToggleAutostart {
    friend bool operator==(const ToggleAutostart&, const ToggleAutostart&) = default;
  };
  /// Forget a trusted peer (after the user confirmed).
  struct RemoveDevice {
    DeviceId id;
    friend bool operator==(const RemoveDevice&, const RemoveDevice&) = default;
  };
  struct HideWindow {
    friend bool operator==(const HideWindow&, const HideWindow&) = default;
  };
  struct Quit {
    friend bool operator==(const Quit&, const Quit&) = default;
  };

  using Variant = std::variant<StartPairing, SubmitPairing, CancelPairing, ShowPairing,
                               ShowSettings, ToggleManualAddress, CheckForUpdates, SetLanguage,
                               ToggleAutostart, RemoveDevice, HideWindow, Quit>;
  Variant value;

  Command() = default;
  template <class T>
  requires std::is_constructible_v<Variant, T&&> Command(T&& alternative)
      : value(std::forward<T>(alternative)) {}  // NOLINT: implicit by design

  /// Whether this command is of kind `T`.
  template <class T>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<T>(value);
  }

  friend bool operator==(const Command&, const Command&) = default;
};

/// What widgets and other threads post to the event loop.
struct UserEvent {
  /// A user action from the window or the tray.
  struct Action {
    Command command;
    friend bool operator==(const Action&, const Action&) = default;
  };
  /// A new snapshot from the core worker.
  struct Status {
    runtime::RuntimeStatus status;
    friend bool operator==(const Status&, const Status&) = default;
  };
  /// The update-check thread's result.
  struct UpdateResult {
    updates::UpdateCheckResult result;
    friend bool operator==(const UpdateResult&, const UpdateResult&) = default;
  };
  /// The chain text of a start-up error of the core.
  struct Fatal {
    std::string text;
    friend bool operator==(const Fatal&, const Fatal&) = default;
  };

  using Variant = std::variant<Action, Status, UpdateResult, Fatal>;
  Variant value;

  template <class T>
  requires std::is_constructible_v<Variant, T&&> UserEvent(T&& alternative)
      : value(std::forward<T>(alternative)) {}  // NOLINT: implicit by design

  friend bool operator==(const UserEvent&, const UserEvent&) = default;
};

/// The page the window shows.
enum class View {
  /// Type another computer's code.
  AddDevice,
  /// Show this computer's code while an invitation is open.
  OwnCode,
  /// Language and launch at login.
  Settings,
};

/// All interface state; lives on the main thread.
struct AppState {
  /// The last snapshot, with the handler's local changes until the next one replaces it.
  runtime::RuntimeStatus status;
  /// The current interface locale, "en" or "zh".
  std::string locale;
  /// Whether an update-check thread runs.
  bool update_check_running = false;
  /// Whether the manual address section of `AddDevice` is open.
  bool manual_address_shown = false;
  /// Whether launch at login is on.
  bool autostart_enabled = false;
  View view = View::AddDevice;
};

/// The state at start: an empty status, a copy of the current locale, `autostart_enabled` as read.
AppState initial_state(bool autostart_enabled);

/// The pairing code as displayed: "123 456", or "Generating…" without a code.
std::string pairing_code_text(const AppState& state);

/// A nearby device's label: its name, with " · " and six hex digits of its id when another nearby
/// row carries the same name.
std::string device_label(const AppState& state, const runtime::PeerStatus& row);

/// Whether two equally long row lists agree row by row in online flag, id and name.
bool status_rows_equal(std::span<const runtime::PeerStatus> a,
                       std::span<const runtime::PeerStatus> b);

}  // namespace quillet::app
