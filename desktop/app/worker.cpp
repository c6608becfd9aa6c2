/*
 * Runs the core runtime on the worker thread. run_worker waits up to 250 ms for a command, and
 * each wake-up, with or without a command, calls Worker::turn, which starts the runtime on the
 * first turn, applies the command through act, reads the runtime's status and posts it only when
 * it differs from the last one posted. A failed command's error is kept and rendered into every
 * later snapshot until the next command. submit_target decides where a pairing submission joins: a
 * typed address, a chosen device or the only nearby device.
 */
#include "app/worker.hpp"

#include <chrono>

#include "catalogue/catalogue.hpp"
#include "i18n/i18n.hpp"
#include "lib/invariant.hpp"
#include "lib/text.hpp"

namespace quillet::app {

bool snapshots_equal(const runtime::RuntimeStatus& a, const runtime::RuntimeStatus& b) {
  // The row comparison covers every field of a row, so plain equality is the same test.
  return a == b;
}

// A non-blank address wins even when a device was chosen; with none nearby the join gets no
// device, and with two or more and no choice it is refused.
Result<JoinTarget> submit_target(const Command::SubmitPairing& submit,
                                 const runtime::RuntimeStatus& working,
                                 const pairing::InterfaceIndex& interface_index) {
  if (!text::trim(submit.address).empty()) {
    auto address = pairing::parse_address(submit.address, interface_index);
    if (!address) return fail(std::move(address.error()));
    return JoinAt{*address};
  }
  if (submit.device) return JoinNearby{submit.device->to_hex()};
  switch (working.nearby.size()) {
    case 0:
      return JoinNearby{};
    case 1:
      return JoinNearby{working.nearby.front().id.to_hex()};
    default:
      return fail(Error::message(catalogue::tr("pairing.select-device")));
  }
}

Worker::Worker(runtime::RuntimeOptions options, shell::EventLoopProxy proxy,
               runtime::StartParameters parameters)
    : proxy_(std::move(proxy)), options_(std::move(options)), parameters_(std::move(parameters)) {}

bool Worker::turn(const std::optional<Command>& command) {
  if (!runtime_) {
    auto started = runtime::start_runtime(options_, parameters_);
    if (!started) {
      proxy_.post(UserEvent::Fatal{started.error().full_form()});
      return false;
    }
    runtime_.emplace(std::move(*started));
  }
  if (command) {
    const Status outcome = act(*command);
    // A success clears the kept error; resetting published_ forces a post after every command even
    // if the status did not change.
    kept_error_ = outcome ? std::nullopt : std::optional(outcome.error());
    published_.reset();
  }
  working_ = runtime::runtime_status(*runtime_);
  runtime::RuntimeStatus snapshot = working_;
  // Rendered anew each turn, so the error follows the current language.
  if (kept_error_) snapshot.pairing_error = i18n::render(*kept_error_);
  if (published_ && snapshots_equal(*published_, snapshot)) return true;
  // A failed post ends the worker.
  if (!proxy_.post(UserEvent::Status{snapshot})) return false;
  published_ = std::move(snapshot);
  return true;
}

Status Worker::act(const Command& command) {
  const runtime::RuntimeHandle& handle = *runtime_;
  if (command.is<Command::StartPairing>()) {
    auto code = runtime::start_pairing(handle);
    if (!code) return fail(std::move(code.error()));
    return {};
  }
  if (const auto* submit = std::get_if<Command::SubmitPairing>(&command.value)) {
    auto target = submit_target(*submit, working_);
    if (!target) return fail(std::move(target.error()));
    if (const auto* at = std::get_if<JoinAt>(&*target)) {
      return runtime::join_with_code_at(handle, submit->code, at->address);
    }
    return runtime::join_with_code(handle, submit->code, std::get<JoinNearby>(*target).device);
  }
  if (command.is<Command::CancelPairing>()) {
    runtime::cancel_pairing(handle);
    return {};
  }
  if (const auto* remove = std::get_if<Command::RemoveDevice>(&command.value)) {
    return runtime::forget_peer(handle, remove->id);
  }
  return {};
}

void run_worker(runtime::RuntimeOptions options, channel::Receiver<Command> commands,
                shell::EventLoopProxy proxy, runtime::StartParameters parameters) {
  Worker worker(std::move(options), std::move(proxy), std::move(parameters));
  for (;;) {
    auto received = commands.recv_timeout(std::chrono::milliseconds(250));
    // A timeout still leads to a turn without a command, so the status is polled every 250 ms;
    // Quit returns before any turn.
    if (!received && received.error() == channel::RecvTimeoutError::Disconnected) return;
    if (received && received->is<Command::Quit>()) return;
    std::optional<Command> command;
    if (received) command = std::move(*received);
    if (!worker.turn(command)) return;
  }
}

void worker_thread_main(WorkerStart start) {
  run_thread_body([&] {
    run_worker(std::move(start.options), std::move(start.commands), std::move(start.proxy),
               std::move(start.parameters));
  });
}

}  // namespace quillet::app
