#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "clipboard/facility.hpp"
#include "lib/error.hpp"
#include "lib/records.hpp"
#include "lib/socket_address.hpp"
#include "lib/sync_status.hpp"
#include "pairing/address.hpp"
#include "pairing/state.hpp"
#include "runtime/clipboard_opener.hpp"
#include "runtime/listen.hpp"
#include "sync/engine.hpp"
#include "transport/loop.hpp"
#include "transport/registry.hpp"

namespace quillet::runtime {

/// What the desktop passes to the runtime from its command line.
struct RuntimeOptions {
  /// The --connect text exactly as typed; not parsed here.
  std::optional<std::string> connect;
  /// The address to bind the TCP listener to.
  SocketAddress listen = SocketAddress::v6({}, pairing::kDefaultPort);
};

/// Starts discovery for a runtime: the poller the transport loop drives, or why it could not.
using DiscoveryStarter = std::function<Result<std::unique_ptr<transport::DiscoveryPoller>>(
    const DeviceConfig& config, const SocketAddress& listen, const SharedSyncStatus& status)>;

/// mDNS discovery over the system's Avahi daemon.
Result<std::unique_ptr<transport::DiscoveryPoller>> start_system_discovery(
    const DeviceConfig& config, const SocketAddress& listen, const SharedSyncStatus& status);

/// Where a runtime takes its outside facilities from; tests replace them so that several
/// runtimes can run in one process.
struct StartParameters {
  /// Opens the clipboard handle the engine owns.
  clipboard::ClipboardOpener open_clipboard = default_clipboard_opener;
  /// The configuration directory; nothing: the user's (`config::directory`).
  std::optional<std::filesystem::path> config_directory;
  /// Starts discovery; empty: run without discovery and without a notice.
  DiscoveryStarter start_discovery = start_system_discovery;
  /// The engine's cycle; benchmarks shorten it to run many copies quickly.
  std::chrono::milliseconds engine_cycle = sync::kCycle;
};

/// The running core: the bound address, the shared state and the two long-lived threads.
/// Dropping it stops the core and returns after both threads have ended.
class RuntimeHandle {
 public:
  /// Takes over the parts that `start_runtime` built.
  RuntimeHandle(SocketAddress listen, transport::Transport transport,
                pairing::SharedPairing pairing, SharedSyncStatus status, std::thread engine_thread,
                std::thread transport_thread);
  RuntimeHandle(RuntimeHandle&&) noexcept = default;
  /// Stops the core this handle runs, then takes over `other`'s.
  RuntimeHandle& operator=(RuntimeHandle&& other) noexcept;
  RuntimeHandle(const RuntimeHandle&) = delete;
  RuntimeHandle& operator=(const RuntimeHandle&) = delete;
  /// Stops the core (`shutdown_runtime`).
  ~RuntimeHandle();

  /// The address the listener got (a requested port 0 shows the chosen port).
  SocketAddress listen;
  /// The connection registry and its stop flag.
  transport::Transport transport;
  /// The pairing state, owning the configuration store and the single-instance lock.
  pairing::SharedPairing pairing;
  /// The engine's status texts.
  SharedSyncStatus status;
  /// The engine thread, until joined.
  std::thread engine_thread;
  /// The transport thread, until joined.
  std::thread transport_thread;
  /// The expansion of `listen` for the status, listed again only when the interfaces change.
  std::shared_ptr<ListenAddresses> listen_addresses = std::make_shared<ListenAddresses>();
};

/// Brings the core up: configuration, single-instance lock, clipboard, listener, discovery,
/// shared state and the transport and engine threads. On error nothing of it keeps running and
/// the lock is free.
Result<RuntimeHandle> start_runtime(RuntimeOptions options, StartParameters parameters = {});

/// Stops the core: the stop flag and every connection, then joins the engine thread and the
/// transport thread. Runs when the handle is dropped; the shared objects go with the handle.
void shutdown_runtime(RuntimeHandle& handle);

/// Shows a fresh pairing code (replacing any running invitation or attempt) and ends the
/// guessing cool-down; returns the code.
Result<std::string> start_pairing(const RuntimeHandle& handle);

/// Ends any pairing activity.
void cancel_pairing(const RuntimeHandle& handle);

/// Tries the typed `code` with a device found by discovery, limited to `device` (a name or 32
/// hexadecimal digits) when given.
Status join_with_code(const RuntimeHandle& handle, std::string_view code,
                      std::optional<std::string> device);

/// Tries the typed `code` with the computer at `address`, which must be unicast.
Status join_with_code_at(const RuntimeHandle& handle, std::string_view code,
                         const SocketAddress& address);

/// Removes the trusted peer `id` from devices.json, then ends its connections; a failed save
/// changes nothing.
Status forget_peer(const RuntimeHandle& handle, const DeviceId& id);

}  // namespace quillet::runtime
