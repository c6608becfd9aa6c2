#pragma once

// Test and benchmark support for the X11 clipboard: a private Xvfb server, programs started
// as other clipboard users (xclip), and a plain XCB client. Not part of the core library.

#include <sys/types.h>
#include <xcb/xcb.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.hpp"
#include "lib/fd.hpp"

namespace quillet::clipboard::rig {

/// A program started by a test; killed by its pid and reaped when dropped, and also killed by
/// the kernel should the test process die first.
class Child {
 public:
  Child(pid_t pid, UniqueFd output) : pid_(pid), output_(std::move(output)) {}
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();

  /// Its process id.
  [[nodiscard]] pid_t pid() const { return pid_; }
  /// Its standard output read to the end, waiting at most `timeout`.
  Result<std::string> read_output(std::chrono::milliseconds timeout);
  /// Its exit status once it ends within `timeout`, else nothing.
  std::optional<int> wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  UniqueFd output_;
  std::optional<int> status_;
};

/// Starts `argv` (searched on PATH) with `input` on its standard input, which is then closed;
/// its standard output is kept for `read_output` when `capture` is set, its chatter on standard
/// error is dropped.
Result<Child> start_program(const std::vector<std::string>& argv, std::string_view input,
                            bool capture);

/// What a finished program printed, and how it ended.
struct Finished {
  int exit_status = -1;  ///< the exit code, or -1 when it did not exit normally
  std::string output;
};

/// Runs `argv` to its end; fails (killing it) when it takes longer than `timeout`.
Result<Finished> run_program(const std::vector<std::string>& argv, std::string_view input,
                             std::chrono::milliseconds timeout);

/// An Xvfb server on a display that was free; DISPLAY names it while this lives.
class Xvfb {
 public:
  /// Starts the server and waits until it accepts clients.
  static Result<std::unique_ptr<Xvfb>> start();
  ~Xvfb();
  /// The display name, such as ":3".
  [[nodiscard]] const std::string& display() const { return display_; }

 private:
  Xvfb(Child child, std::string display, std::optional<std::string> previous);
  Child child_;
  std::string display_;
  std::optional<std::string> previous_;
};

/// A plain XCB client of the display that DISPLAY names: watches the clipboard's owner and can
/// take the clipboard with a window that never answers.
class XClient {
 public:
  /// Connects to the display.
  static Result<std::unique_ptr<XClient>> connect();
  ~XClient();
  /// The window that owns the CLIPBOARD selection (XCB_NONE when nobody does).
  xcb_window_t clipboard_owner();
  /// Waits up to `timeout` until the owner is some window other than `previous`.
  bool wait_for_new_owner(xcb_window_t previous, std::chrono::milliseconds timeout);
  /// Takes the clipboard and then ignores every request for it.
  void take_clipboard_and_stay_silent();
  /// The raw connection.
  [[nodiscard]] xcb_connection_t* connection() const { return connection_; }
  /// A hidden window of this client.
  [[nodiscard]] xcb_window_t window() const { return window_; }
  /// The atom named `name`.
  xcb_atom_t atom(std::string_view name);

 private:
  XClient(xcb_connection_t* connection, xcb_window_t window)
      : connection_(connection), window_(window) {}
  xcb_connection_t* connection_;
  xcb_window_t window_;
};

}  // namespace quillet::clipboard::rig
