#pragma once

#include <optional>
#include <string>
#include <variant>

#include "lib/channel.hpp"
#include "lib/error.hpp"
#include "lib/socket_address.hpp"
#include "pairing/address.hpp"
#include "runtime/runtime.hpp"
#include "runtime/status.hpp"
#include "shell/event_queue.hpp"
#include "state/state.hpp"

namespace quillet::app {

/// Whether two snapshots show the same in every field.
bool snapshots_equal(const runtime::RuntimeStatus& a, const runtime::RuntimeStatus& b);

/// Pair with the computer at a typed address.
struct JoinAt {
  SocketAddress address;
  friend bool operator==(const JoinAt&, const JoinAt&) = default;
};
/// Pair through discovery, limited to the device with these 32 hex digits when given.
struct JoinNearby {
  std::optional<std::string> device;
  friend bool operator==(const JoinNearby&, const JoinNearby&) = default;
};
/// Where a `Command::SubmitPairing` goes.
using JoinTarget = std::variant<JoinAt, JoinNearby>;

/// Where `submit` goes, given the nearby devices of `working` (the previous turn's status); a
/// bad typed address or an ambiguous choice is the error.
Result<JoinTarget> submit_target(
    const Command::SubmitPairing& submit, const runtime::RuntimeStatus& working,
    const pairing::InterfaceIndex& interface_index = pairing::system_interface_index);

/// The core worker's state between turns; it alone owns and calls the runtime.
class Worker {
 public:
  Worker(runtime::RuntimeOptions options, shell::EventLoopProxy proxy,
         runtime::StartParameters parameters = {});

  /// One turn after the wait: start the runtime when it does not run, act on `command`, post
  /// the snapshot when it changed or a command was handled. False when the worker must end
  /// (a failed start or a failed post).
  bool turn(const std::optional<Command>& command);

 private:
  Status act(const Command& command);

  shell::EventLoopProxy proxy_;
  runtime::RuntimeOptions options_;
  runtime::StartParameters parameters_;
  // Declared after the proxy and before the statuses: the statuses go first, then the handle
  // (which stops the runtime), then the proxy.
  std::optional<runtime::RuntimeHandle> runtime_;
  runtime::RuntimeStatus working_;
  std::optional<Error> kept_error_;  // shown in the language current at each turn
  std::optional<runtime::RuntimeStatus> published_;
};

/// The worker's body: a turn at least every 250 ms until `Command::Quit`, a closed channel, a
/// failed start or a failed post.
void run_worker(runtime::RuntimeOptions options, channel::Receiver<Command> commands,
                shell::EventLoopProxy proxy, runtime::StartParameters parameters = {});

/// What the worker thread is started with.
struct WorkerStart {
  runtime::RuntimeOptions options;
  channel::Receiver<Command> commands;
  shell::EventLoopProxy proxy;
  runtime::StartParameters parameters;
};

/// The worker thread's entry.
void worker_thread_main(WorkerStart start);

}  // namespace quillet::app
