/*
 * Runs the two-computer rig. `start` creates the two namespaces, one Xvfb display per computer,
 * then each harness with its display, config directory and TMPDIR, reading the device id once its
 * first status appears. All harness output goes through `read_line`, which parses each line as
 * JSON and records the last status and last error on the `Computer`. `wait_status`,
 * `wait_current`, `request_code` and `pair_through_discovery` build on it. Clipboard access runs
 * xclip on a computer's display. `teardown` clears copiers, displays and process pointers before
 * the namespace rig's own teardown.
 */
#include "two_harness_rig.hpp"

#include <unistd.h>

#include <fstream>
#include <thread>

#include "fresh_code.hpp"
#include "lib/records.hpp"
#include "rigs/proc_figures.hpp"

namespace quillet::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Clamps at zero, so a deadline 30 ms past gives 0 ms rather than a negative wait, and a read only
// takes what is already waiting.
std::chrono::milliseconds left_until(Clock::time_point deadline) {
  return std::max(0ms,
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// Failed parses give a discarded value, which is not an object, so they never count as a status.
bool is_status(const Json& line) {
  return line.is_object() && line.contains("attempt_phase");
}

// Whether `status` lists exactly one trusted peer, `id`, online, after a completed pairing.
bool paired_with(const Json& status, const std::string& id) {
  // Exactly one peer is required, so a leftover second entry fails the check even when the
  // expected peer is online.
  return status["paired"] == true && status["peers"].size() == 1 &&
         status["peers"][0]["id"] == id && status["peers"][0]["online"] == true;
}

bool lists(const Json& rows, const std::string& id) {
  for (const auto& row : rows) {
    if (row["id"] == id) return true;
  }
  return false;
}

// The device id in `config_dir`'s devices.json as hex.
Result<std::string> read_device_id(const std::filesystem::path& config_dir) {
  // Parsing without exceptions turns a missing or malformed file into a discarded value, which
  // fails the checks below and yields the message error instead of a throw.
  std::ifstream file(config_dir / "devices.json");
  const Json document = Json::parse(file, nullptr, false);
  if (!document.is_object() || !document.contains("id") || !document["id"].is_array() ||
      document["id"].size() != 16) {
    return fail(Error::message("no device id in " + (config_dir / "devices.json").string()));
  }
  DeviceId id;
  // Copies the 16 array entries in order into the id, whose hex form is what status lines carry in
  // `id` fields.
  for (size_t i = 0; i < 16; ++i) id.bytes[i] = document["id"][i].get<uint8_t>();
  return id.to_hex();
}

// A step of the namespace rig, which throws on failure, as a status.
Status rig_step(const std::function<void()>& step, const std::string& what) {
  // Exceptions thrown by the namespace rig become a failed Status with `what` as context, so
  // callers can return them like any other step.
  try {
    step();
  } catch (const std::exception& error) {
    return fail(Error::message(error.what()).context(what));
  }
  return {};
}

}  // namespace

std::string describe(const std::optional<Json>& line) {
  if (!line) return "(no line)";
  // Works on a copy so the recorded status keeps its code; a null code stays null, so the message
  // still shows that none was displayed.
  Json copy = *line;
  if (copy.is_object() && copy.contains("pairing_code") && !copy["pairing_code"].is_null()) {
    copy["pairing_code"] = "(hidden)";
  }
  return copy.dump();
}

TwoHarnessRig::TwoHarnessRig(std::filesystem::path scratch) : scratch_(std::move(scratch)) {
  a_.member = "a";
  b_.member = "b";
}

TwoHarnessRig::~TwoHarnessRig() {
  teardown();
}

Status TwoHarnessRig::start(const std::string& harness, testing::RigLink link) {
  std::error_code ec;
  // The canonical path is kept because `plug_in` restarts the harness from it and `harness_pid`
  // matches descendants against it; a missing file fails here.
  harness_path_ = std::filesystem::canonical(harness, ec).string();
  if (ec) return fail(Error::os(ec.value()).context("no harness at " + harness));
  try {
    // Each computer gets an IPv4 link address and a link-local IPv6 address; `link` decides
    // between the plain pair and a bridge that allows unplugging.
    netns_.create({{"a", 11, {std::string(kAddressA) + "/24", "fe80::a/64"}},
                   {"b", 22, {std::string(kAddressB) + "/24", "fe80::b/64"}}},
                  link);
  } catch (const std::exception& error) {
    return fail(Error::message(error.what()).context("cannot create the network namespaces"));
  }
  // Both displays exist before any harness starts, since `start_computer` passes the display name
  // in DISPLAY.
  for (auto* display : {&display_a_, &display_b_}) {
    auto started = clipboard::rig::Xvfb::start();
    if (!started) return fail(std::move(started.error()));
    *display = std::move(*started);
  }
  a_.display = display_a_->display();
  b_.display = display_b_->display();
  // A starts and prints its first status before B starts; when A fails, B is never started.
  for (Computer* computer : {&a_, &b_}) {
    if (auto started = start_computer(*computer, harness_path_); !started) return started;
  }
  return {};
}

Status TwoHarnessRig::pull_plug(Computer& computer) {
  Status pulled = rig_step([&] { netns_.pull_plug(computer.member); }, "cannot unplug");
  // The pointer is cleared even when unplugging failed, so `quit` and `harness_pid` then treat the
  // computer as having no harness.
  computer.process = nullptr;
  return pulled;
}

Status TwoHarnessRig::plug_in(Computer& computer) {
  if (Status back = rig_step([&] { netns_.plug_in(computer.member); }, "cannot plug in"); !back) {
    return back;
  }
  // Clearing these keeps `wait_current` from returning a status left over from the harness that
  // lost its plug.
  computer.status.reset();
  computer.error.reset();
  return start_computer(computer, harness_path_);
}

Status TwoHarnessRig::start_computer(Computer& computer, const std::string& harness) {
  // The same directories on each start, so a restart after `plug_in` keeps the configuration and
  // device id.
  computer.config_dir = scratch_ / ("config-" + computer.member);
  computer.temp_dir = scratch_ / ("tmp-" + computer.member);
  std::error_code ec;
  std::filesystem::create_directories(computer.temp_dir, ec);
  if (ec) return fail(Error::os(ec.value()).context("cannot create " + computer.temp_dir.string()));
  try {
    // Unsetting WAYLAND_DISPLAY leaves the X display as the only one named; TMPDIR puts the
    // transfer cache in the computer's own directory.
    computer.process =
        &netns_.start(computer.member, testing::RigServices::BusAndAvahi,
                      {"env", "-u", "WAYLAND_DISPLAY", "DISPLAY=" + computer.display,
                       "QUILLET_CONFIG_DIR=" + computer.config_dir.string(),
                       "TMPDIR=" + computer.temp_dir.string(), "QUILLET_LANGUAGE=en", harness});
  } catch (const std::exception& error) {
    return fail(Error::message(error.what()).context("cannot start harness " + computer.member));
  }
  // Any status will do: it shows the harness is up, and only then is devices.json read.
  if (!wait_status(
          computer, [](const Json&) { return true; }, 20s)) {
    return fail(Error::message("harness " + computer.member + " printed no status; last error " +
                               describe(computer.error)));
  }
  auto id = read_device_id(computer.config_dir);
  if (!id) return fail(std::move(id.error()));
  computer.id = std::move(*id);
  return {};
}

std::optional<Json> TwoHarnessRig::read_line(Computer& computer, std::chrono::milliseconds wait) {
  const auto text = computer.process->read_line(wait);
  if (!text) return std::nullopt;
  Json line = Json::parse(*text, nullptr, false);
  // An error or fatal line is recorded but still returned, like any other line.
  if (line.is_object() && (line.contains("error") || line.contains("fatal"))) computer.error = line;
  if (is_status(line)) computer.status = line;
  return line;
}

std::optional<Json> TwoHarnessRig::wait_status(Computer& computer,
                                               const std::function<bool(const Json&)>& accept,
                                               std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // Non-status lines are consumed and skipped; the remaining time shrinks each pass, so the loop
  // ends once nothing arrives before the deadline.
  while (true) {
    auto line = read_line(computer, left_until(deadline));
    if (!line) return std::nullopt;
    if (is_status(*line) && accept(*line)) return line;
  }
}

std::optional<Json> TwoHarnessRig::wait_current(Computer& computer,
                                                const std::function<bool(const Json&)>& accept,
                                                std::chrono::milliseconds limit) {
  // Reading with zero wait until nothing is waiting brings `computer.status` up to the newest
  // line, needed because a harness prints its status only when it changes.
  while (read_line(computer, 0ms)) {
  }
  if (computer.status && accept(*computer.status)) return computer.status;
  return wait_status(computer, accept, limit);
}

Result<std::string> TwoHarnessRig::request_code(Computer& computer,
                                                std::chrono::milliseconds limit) {
  // The code currently shown is passed along so that an old code is not returned as the new one.
  auto code = harness::testing::request_pairing_code(
      [&](std::string_view line) { computer.process->write_line(line); },
      [&](std::chrono::milliseconds wait) { return read_line(computer, wait); },
      computer.status ? harness::testing::shown_code(*computer.status) : std::nullopt, limit);
  if (!code) {
    return fail(std::move(code.error())
                    .context(computer.member + " shows no new pairing code; last status " +
                             describe(computer.status)));
  }
  return code;
}

Status TwoHarnessRig::pair_through_discovery(std::chrono::milliseconds limit) {
  // One deadline covers every step; each step gets only what remains of it.
  const auto deadline = Clock::now() + limit;
  auto code = request_code(a_, left_until(deadline));
  if (!code) return fail(std::move(code.error()));
  if (!wait_status(
          b_, [&](const Json& s) { return lists(s["nearby"], a_.id); }, left_until(deadline))) {
    return fail(Error::message("B never saw A nearby; last status " + describe(b_.status)));
  }
  // B joins with the code alone, no address, so the join relies on A having been found nearby.
  b_.process->write_line("join " + *code);
  // Both sides are checked, each must list the other as its single paired, online peer.
  for (auto [computer, other] : {std::pair{&a_, &b_}, std::pair{&b_, &a_}}) {
    const std::string id = other->id;
    if (!wait_status(
            *computer, [&](const Json& s) { return paired_with(s, id); }, left_until(deadline))) {
      return fail(Error::message(computer->member + " is not paired with " + other->member +
                                 " and online; last status " + describe(computer->status) +
                                 ", last error " + describe(computer->error)));
    }
  }
  return {};
}

Status TwoHarnessRig::copy(Computer& computer, std::string_view bytes, std::string_view target) {
  // With -quiet xclip stays in the foreground and keeps serving the bytes it read from standard
  // input.
  auto started =
      clipboard::rig::start_program({"env", "DISPLAY=" + computer.display, "xclip", "-quiet",
                                     "-selection", "clipboard", "-t", std::string(target), "-i"},
                                    bytes, false);
  if (!started) return fail(std::move(started.error()).context("cannot start xclip"));
  // The previous copier has lost the clipboard to the new one (or soon will) and may go.
  computer.copier.reset();
  computer.copier.emplace(std::move(*started));
  return {};
}

std::optional<std::string> TwoHarnessRig::paste(const Computer& computer, std::string_view target) {
  // Started quietly: xclip complains on standard error while the clipboard is empty.
  auto child =
      clipboard::rig::start_program({"env", "DISPLAY=" + computer.display, "xclip", "-selection",
                                     "clipboard", "-t", std::string(target), "-o"},
                                    "", true);
  if (!child) return std::nullopt;
  auto output = child->read_output(10s);
  // No output within 10 s or a nonzero exit, as with an empty clipboard, gives nothing.
  if (!output || child->wait(10s) != 0) return std::nullopt;
  return std::move(*output);
}

std::optional<std::string> TwoHarnessRig::wait_paste(
    const Computer& computer, const std::function<bool(const std::string&)>& accept,
    std::chrono::milliseconds limit, std::string_view target) {
  const auto deadline = Clock::now() + limit;
  while (true) {
    auto pasted = paste(computer, target);
    if (pasted && accept(*pasted)) return pasted;
    // The deadline is checked after a paste, so even a zero limit pastes once; polls come every 2
    // ms.
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
}

bool TwoHarnessRig::quit(Computer& computer, std::chrono::milliseconds limit) {
  // An unplugged computer has no process, so there is nothing to quit.
  if (computer.process == nullptr) return false;
  try {
    computer.process->write_line("quit");
  } catch (const std::exception&) {
    return false;
  }
  // True only when the harness both exits within `limit` and exits with status 0.
  return computer.process->wait_exit(limit) && computer.process->exit_status() == 0;
}

pid_t TwoHarnessRig::harness_pid(const Computer& computer) const {
  if (computer.process == nullptr) return -1;
  // `process` is the `ip netns exec` at the root, so the harness is found among its descendants by
  // its program path.
  return testing::find_process_below(computer.process->pid(), harness_path_);
}

std::vector<std::string> TwoHarnessRig::teardown() {
  // The namespace rig reaps every child of this process: programs outside it go first.
  a_.copier.reset();
  b_.copier.reset();
  display_b_.reset();
  display_a_.reset();
  // The pointers refer into the namespace rig, which its teardown below ends, so they are cleared
  // first.
  a_.process = nullptr;
  b_.process = nullptr;
  return netns_.teardown();
}

}  // namespace quillet::e2e
