#pragma once

// Two quillet-harness processes on two computers of their own: a network namespace each with
// its own avahi-daemon, joined by a veth pair, and an Xvfb display each whose clipboard the
// harness uses. Shared by the end-to-end rig test and the whole-process benchmark.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.hpp"
#include "rigs/netns_rig.hpp"
#include "rigs/x11_rig.hpp"

namespace quillet::e2e {

/// One status or other line of a harness.
using Json = nlohmann::ordered_json;

/// The link addresses of the two computers.
inline constexpr std::string_view kAddressA = "10.231.0.1";
inline constexpr std::string_view kAddressB = "10.231.0.2";

/// One computer of the rig: its harness, display and directories.
struct Computer {
  /// The rig member name ("a" or "b"), also the namespace suffix.
  std::string member;
  /// Its X display, such as ":3".
  std::string display;
  /// The harness's QUILLET_CONFIG_DIR.
  std::filesystem::path config_dir;
  /// The harness's TMPDIR (where its transfer cache lives).
  std::filesystem::path temp_dir;
  /// The device id from its devices.json, as 32 hex digits.
  std::string id;
  /// The harness process (the `ip netns exec` at its root).
  testing::RigProcess* process = nullptr;
  /// The last status line read.
  std::optional<Json> status;
  /// The last {"error": ...} line read.
  std::optional<Json> error;
  /// The X clipboard owner this rig started last (xclip), kept until the next copy.
  std::optional<clipboard::rig::Child> copier;
};

/// The two computers, started and torn down together.
class TwoHarnessRig {
 public:
  /// Directories go under `scratch`, which the caller owns.
  explicit TwoHarnessRig(std::filesystem::path scratch);
  ~TwoHarnessRig();
  TwoHarnessRig(const TwoHarnessRig&) = delete;
  TwoHarnessRig& operator=(const TwoHarnessRig&) = delete;

  /// Creates the namespaces and displays and starts both harnesses (real X11 clipboard) with
  /// `harness` as the program; waits for their first status lines. With `link` a bridge,
  /// either computer can be unplugged and plugged in again.
  Status start(const std::string& harness, testing::RigLink link = testing::RigLink::Pair);
  /// Takes `computer` off the link as if it lost power: nothing it sends as its harness dies
  /// reaches the other, whose link stays up; its namespace is deleted.
  Status pull_plug(Computer& computer);
  /// Brings `computer` back with the same address, display and settings and starts its harness
  /// again; waits for its first status line.
  Status plug_in(Computer& computer);
  /// A pairs, B finds A among the nearby devices and joins with A's code (no address);
  /// returns once both list the other as a paired, online peer.
  Status pair_through_discovery(std::chrono::milliseconds limit);

  /// The next line of `computer`'s harness within `wait`, noted as its last status or error.
  std::optional<Json> read_line(Computer& computer, std::chrono::milliseconds wait);
  /// Reads status lines of `computer` until one satisfies `accept`; nothing on time-out.
  std::optional<Json> wait_status(Computer& computer,
                                  const std::function<bool(const Json&)>& accept,
                                  std::chrono::milliseconds limit);
  /// Reads the lines already waiting from `computer`, then returns its status at once when it
  /// satisfies `accept` (a harness prints its status only when it changes), else waits for one
  /// that does; nothing on time-out.
  std::optional<Json> wait_current(Computer& computer,
                                   const std::function<bool(const Json&)>& accept,
                                   std::chrono::milliseconds limit);
  /// Writes `pair` to `computer`'s harness and returns the new code it then shows (never one
  /// that lines written before it read the command still carry).
  Result<std::string> request_code(Computer& computer, std::chrono::milliseconds limit);
  /// Puts `bytes` on `computer`'s X clipboard as `target` with xclip, which keeps serving it.
  Status copy(Computer& computer, std::string_view bytes, std::string_view target = "UTF8_STRING");
  /// What xclip reads from `computer`'s X clipboard as `target`; nothing when it cannot.
  std::optional<std::string> paste(const Computer& computer,
                                   std::string_view target = "UTF8_STRING");
  /// Polls `computer`'s clipboard until `accept` holds for what it pastes; the pasted bytes.
  std::optional<std::string> wait_paste(const Computer& computer,
                                        const std::function<bool(const std::string&)>& accept,
                                        std::chrono::milliseconds limit,
                                        std::string_view target = "UTF8_STRING");
  /// Asks `computer`'s harness to quit; true when it exited with status 0 within `limit`.
  bool quit(Computer& computer, std::chrono::milliseconds limit);
  /// The harness's own process id (inside the rig's process tree), or -1.
  pid_t harness_pid(const Computer& computer) const;

  /// Stops every program (xclip, Xvfb, harnesses, daemons) and deletes the namespaces; returns
  /// what was left behind.
  std::vector<std::string> teardown();

  /// The namespace rig, for further programs on the same link.
  testing::NetnsRig& netns() { return netns_; }
  /// The first computer (pairs, is found).
  Computer& a() { return a_; }
  /// The second computer (finds and joins).
  Computer& b() { return b_; }

 private:
  Status start_computer(Computer& computer, const std::string& harness);

  std::filesystem::path scratch_;
  std::string harness_path_;
  testing::NetnsRig netns_;
  std::unique_ptr<clipboard::rig::Xvfb> display_a_;
  std::unique_ptr<clipboard::rig::Xvfb> display_b_;
  Computer a_;
  Computer b_;
};

/// `line` for a failure message, with any pairing code blanked out.
std::string describe(const std::optional<Json>& line);

}  // namespace quillet::e2e
