/*
 * Brings the core up and down and serves the pairing calls made on its handle. start_runtime
 * resolves the settings directory and takes the single-instance lock on the file beside the
 * config. It then loads or creates the device configuration and saves it, opens the clipboard,
 * binds a non-blocking listener and optionally starts discovery. The listener, the discovery
 * poller and the pairing state go to the transport thread; the clipboard and the incoming channel
 * go to the engine thread. The lock descriptor travels inside the ConfigStore into the pairing
 * state, so it stays held for as long as that state lives. Each pairing call locks the pairing
 * state, changes it and then calls transport::pairing_changed.
 */
#include "runtime/runtime.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "config/config.hpp"
#include "crypto/random.hpp"
#include "discovery/discovery.hpp"
#include "i18n/context.hpp"
#include "i18n/i18n.hpp"
#include "lib/channel.hpp"
#include "lib/invariant.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "sync/engine.hpp"

namespace quillet::runtime {
namespace {

// The transport loop's view of a running discovery.
class DiscoveryAdapter : public transport::DiscoveryPoller {
 public:
  // Takes over the started discovery so that the transport loop can drive it through the
  // DiscoveryPoller interface.
  explicit DiscoveryAdapter(discovery::Discovery discovery) : discovery_(std::move(discovery)) {}
  // Forwards each poll from the transport loop to discovery::poll, together with the shared
  // pairing state.
  void poll(const pairing::SharedPairing& pairing) override {
    discovery::poll(discovery_, pairing);
  }
  // Passes discovery the callback that wakes the transport loop when discovery has an event.
  void wake_on_event(std::function<void()> wake) override {
    discovery::wake_on_event(discovery_, std::move(wake));
  }

 private:
  discovery::Discovery discovery_;
};

// Opens devices.lock and takes the single-instance lock on it.
Result<UniqueFd> take_instance_lock(const std::filesystem::path& config_path) {
  // The lock file sits beside the config file under a name that config::sibling derives; the tests
  // expect devices.lock next to devices.json.
  const std::filesystem::path lock_path = config::sibling(config_path, "lock");
  // O_CREAT lets the first start create the file. O_CLOEXEC keeps the descriptor, and with it the
  // lock, out of child processes.
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!lock) return fail(os_path_error("config.lock_failed", lock_path));
  // LOCK_NB makes a second instance fail at once instead of waiting. The flock lasts as long as
  // this descriptor stays open.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    // EWOULDBLOCK means another open of the file holds the lock, which is another runtime on the
    // same settings.
    if (errno == EWOULDBLOCK) return fail(tr_error("config.already_in_use"));
    return fail(Error::last_os().context(i18n::tr_message("config.already_in_use")));
  }
  // Returned still locked, so the caller must keep the UniqueFd alive for the lock to hold.
  return lock;
}

Result<std::string> host_name() {
  // The buffer is one byte longer than the longest host name and zero-filled; because only size-1
  // bytes are passed, the last byte always stays a terminator, even if gethostname truncates.
  char buffer[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return fail_os();
  // A host name that is not valid UTF-8 still yields a name rather than an error.
  return text::lossy_utf8(buffer);
}

// The configuration read from `path`, or a new one with a random id and the host name.
Result<DeviceConfig> load_or_create(const std::filesystem::path& path) {
  // There are two outcomes besides success: an unreadable file gives an error, and a missing
  // config gives an empty optional, which leads to a new config.
  auto read = config::read_device_config(path);
  if (!read) return fail(std::move(read.error()));
  // An existing config is used as it is, so later starts keep the id from the first start.
  if (*read) return **std::move(read);
  // A fresh random id for each new config means that two settings directories get different ids.
  auto id = crypto::random_bytes();
  if (!id) return fail(std::move(id.error()));
  auto name = host_name();
  if (!name) return fail(std::move(name.error()));
  // A new device starts with no trusted peers.
  return DeviceConfig{DeviceId{*id}, *std::move(name), {}};
}

// The listener bound to `listen`, and the address it got.
struct BoundListener {
  // Already bound, listening and non-blocking.
  UniqueFd socket;
  // The address getsockname reported, so a requested port 0 shows up here as the port the kernel
  // chose.
  SocketAddress address;
};

Result<BoundListener> bind_listener(const SocketAddress& listen) {
  // Each setup failure reports errno wrapped in a message naming the listen address. For example,
  // EADDRINUSE becomes "Unable to listen on <address>" and the OS code is kept.
  const auto listen_failed = [&] {
    return fail(Error::last_os().context(
        i18n::tr_message("runtime.listen_failed", {{"address", listen.to_string()}})));
  };
  sockaddr_storage storage{};
  // to_sockaddr fills storage and returns the length for its family, which bind needs.
  const socklen_t length = listen.to_sockaddr(storage);
  // The family comes from the requested address, so IPv4 and IPv6 requests get matching sockets.
  UniqueFd socket(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return listen_failed();
  // An IPv6 listener takes IPv4 connections too; only IPv4 reuses a lingering address.
  const int option = listen.is_v6() ? 0 : 1;
  // For IPv6, option 0 clears IPV6_V6ONLY and makes the socket dual-stack; for IPv4, option 1 sets
  // SO_REUSEADDR.
  const int set =
      listen.is_v6() ? ::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &option, sizeof option)
                     : ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &option, sizeof option);
  if (set != 0) return listen_failed();
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    return listen_failed();
  }
  if (::listen(socket.get(), 128) != 0) return listen_failed();
  int nonblocking = 1;
  // With FIONBIO set to 1, accept on this socket returns at once when no connection is waiting.
  if (::ioctl(socket.get(), FIONBIO, &nonblocking) != 0) return fail_os();
  sockaddr_storage local{};
  socklen_t local_length = sizeof local;
  // Reads back the bound address; with port 0 requested, this is how the chosen port is learned.
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &local_length) != 0) {
    return fail_os();
  }
  const auto address =
      SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&local), local_length);
  // An address family that from_sockaddr cannot represent is reported as EAFNOSUPPORT.
  if (!address) return fail(Error::os(EAFNOSUPPORT));
  return BoundListener{std::move(socket), *address};
}

// One line and the notice: discovery does not work, for `error`.
void show_discovery_unavailable(SyncStatus& status, const Error& error) {
  // The whole error chain goes into the notice. An error "Daemon not running" with context "mDNS"
  // shows as "mDNS: Daemon not running", as the tests expect.
  Message notice =
      i18n::tr_message("runtime.discovery_unavailable", {MessageArg{"error", error.sources()}});
  // Logged before the status mutex is taken, so the log write never runs under it.
  log::line(notice.text);
  std::lock_guard guard(status.mutex);
  // Replaces any earlier notice; runtime_status renders it under this same mutex.
  status.notice = std::move(notice);
}

}  // namespace

Result<std::unique_ptr<transport::DiscoveryPoller>> start_system_discovery(
    const DeviceConfig& config, const SocketAddress& listen, const SharedSyncStatus& status) {
  // A hard start failure goes back to start_runtime, which turns it into the notice and runs
  // without discovery.
  auto started = discovery::start(config, listen, status);
  if (!started) return fail(std::move(started.error()));
  // Until the daemon comes, discovery reads as one that could not start; its record's
  // publication clears the notice.
  if (const auto& absent = discovery::daemon_absent_at_start(*started)) {
    show_discovery_unavailable(*status, *absent);
  }
  // The adapter owns the discovery from here on; the transport thread receives it through
  // LoopConfig.
  return std::make_unique<DiscoveryAdapter>(*std::move(started));
}

RuntimeHandle::RuntimeHandle(SocketAddress listen, transport::Transport transport,
                             pairing::SharedPairing pairing, SharedSyncStatus status,
                             std::thread engine_thread, std::thread transport_thread)
    : listen(listen),
      transport(std::move(transport)),
      pairing(std::move(pairing)),
      status(std::move(status)),
      engine_thread(std::move(engine_thread)),
      transport_thread(std::move(transport_thread)) {}

// This handle's own core is shut down first, because assigning over a joinable std::thread would
// call std::terminate.
RuntimeHandle& RuntimeHandle::operator=(RuntimeHandle&& other) noexcept {
  if (this != &other) {
    shutdown_runtime(*this);
    listen = other.listen;
    transport = std::move(other.transport);
    pairing = std::move(other.pairing);
    status = std::move(other.status);
    engine_thread = std::move(other.engine_thread);
    transport_thread = std::move(other.transport_thread);
    // The cached address expansion moves along with the core it describes.
    listen_addresses = std::move(other.listen_addresses);
  }
  return *this;
}

// Dropping a handle therefore blocks until both threads have ended. In a moved-from handle the
// threads are not joinable, so the joins are skipped.
RuntimeHandle::~RuntimeHandle() {
  shutdown_runtime(*this);
}

void shutdown_runtime(RuntimeHandle& handle) {
  // The stop flag is set first, so that the joins below wait for loops that have been told to end.
  if (handle.transport) transport::shutdown(handle.transport);
  // The engine thread is joined before the transport thread. Each join is skipped when the thread
  // was already joined or moved away.
  if (handle.engine_thread.joinable()) handle.engine_thread.join();
  if (handle.transport_thread.joinable()) handle.transport_thread.join();
}

// Every failing step returns before any thread starts. The locals made so far (lock descriptor,
// listener, clipboard) close as they go out of scope, so the lock is free again after any error
// return.
Result<RuntimeHandle> start_runtime(RuntimeOptions options, StartParameters parameters) {
  std::filesystem::path directory;
  // A given directory, as the tests pass, is used instead of the user's default one.
  if (parameters.config_directory) {
    directory = *parameters.config_directory;
  } else {
    auto found = config::directory();
    if (!found) return fail(std::move(found.error()));
    directory = *std::move(found);
  }

  const std::filesystem::path config_path = config::device_config_path(directory);
  const std::filesystem::path parent = config_path.parent_path();
  // An empty parent, or a parent equal to the path itself (such as a bare file name or the root),
  // leaves no directory to put the file in.
  if (parent.empty() || parent == config_path) return fail(tr_error("config.invalid_directory"));
  std::error_code created;
  // Creates missing parents, for example a/b on a first start; directories that already exist are
  // not an error.
  std::filesystem::create_directories(parent, created);
  if (created) return fail(Error::os(created.value()));

  // The lock is taken before the config is read, so two runtimes cannot both create a fresh id for
  // the same file.
  auto lock = take_instance_lock(config_path);
  if (!lock) return fail(std::move(lock.error()));

  auto device_config = load_or_create(config_path);
  if (!device_config) return fail(std::move(device_config.error()));
  // The lock fd moves into the store, and the store later moves into the pairing state, so the
  // lock stays held for the runtime's life.
  ConfigStore store{*std::move(device_config), config_path, *std::move(lock)};
  // Saving at once writes a newly created config to disk and rewrites an existing one.
  if (auto saved = config::save_device_config(store, store.config); !saved) {
    return fail(std::move(saved.error()));
  }

  // An empty opener counts as a failure, so the runtime never starts without a clipboard.
  auto clipboard = parameters.open_clipboard ? parameters.open_clipboard()
                                             : Result<std::unique_ptr<clipboard::Clipboard>>(
                                                   fail(Error::message("no clipboard facility")));
  if (!clipboard) {
    // Wrapped so that the message reads "Unable to access the system clipboard: <cause>".
    return fail(std::move(clipboard.error()).context(i18n::tr_message("clipboard.unavailable")));
  }

  auto listener = bind_listener(options.listen);
  if (!listener) return fail(std::move(listener.error()));

  // Shared by discovery, the engine thread and runtime_status.
  auto status = std::make_shared<SyncStatus>();

  std::unique_ptr<transport::DiscoveryPoller> discovery;
  // With no starter there is no discovery and no notice. With a failing starter the runtime still
  // starts and shows a notice instead.
  if (parameters.start_discovery) {
    auto started = parameters.start_discovery(store.config, listener->address, status);
    if (started) {
      discovery = *std::move(started);
    } else {
      show_discovery_unavailable(*status, started.error());
    }
  }

  // Copied out before the store is moved into the pairing state.
  const DeviceId device_id = store.config.id;
  pairing::SharedPairing pairing = pairing::new_state(std::move(store));
  transport::Transport transport = transport::new_transport();
  // Incoming transport events reach the engine through a channel bounded at 32 entries.
  auto [incoming_sender, incoming_receiver] = channel::bounded<transport::IncomingEvent>(32);

  // The transport thread starts first and owns the listener and the discovery poller.
  std::thread transport_thread = transport::spawn_loop(
      transport::LoopConfig{std::move(listener->socket), std::move(discovery), transport, pairing,
                            std::move(incoming_sender), std::move(options.connect)});

  std::thread engine_thread;
  // If the engine thread cannot be spawned, the transport thread that is already running is
  // stopped and joined before the rethrow, since destroying a joinable std::thread would terminate
  // the program.
  try {
    // The engine thread takes the clipboard and the handle keeps none of it, which is why the drop
    // test can watch the clipboard's use count fall.
    engine_thread = spawn_thread([clipboard = *std::move(clipboard), transport,
                                  incoming = std::move(incoming_receiver), device_id, status,
                                  cycle = parameters.engine_cycle]() mutable {
      sync::run_sync_thread(std::move(clipboard), std::move(transport), std::move(incoming),
                            device_id, std::move(status), cycle);
    });
  } catch (const BrokenInvariant&) {
    transport::shutdown(transport);
    transport_thread.join();
    throw;
  }

  // The handle records the address getsockname reported, not the one that was requested.
  return RuntimeHandle(listener->address, std::move(transport), std::move(pairing),
                       std::move(status), std::move(engine_thread), std::move(transport_thread));
}

// Setting the phase to Idle first drops any running invitation or attempt before create_invitation
// makes a new code; the cool-down is cleared under the same lock.
Result<std::string> start_pairing(const RuntimeHandle& handle) {
  auto state = pairing::lock_state(*handle.pairing);
  state->phase = pairing::phase::Idle{};
  pairing::reset_cooldown(*state);
  auto code = pairing::create_invitation(*state);
  // pairing_changed is called while the pairing lock is still held, as in the other pairing calls
  // below.
  transport::pairing_changed(handle.transport);
  // A failure from create_invitation is returned as it is, after the transport has been told.
  return code;
}

void cancel_pairing(const RuntimeHandle& handle) {
  auto state = pairing::lock_state(*handle.pairing);
  state->phase = pairing::phase::Idle{};
  transport::pairing_changed(handle.transport);
}

Status join_with_code(const RuntimeHandle& handle, std::string_view code,
                      std::optional<std::string> device) {
  auto state = pairing::lock_state(*handle.pairing);
  // Without an address, the attempt relies on discovery to find the device. A refused code or
  // device comes back as the returned Status, and the transport is told in either case.
  Status started = pairing::start_attempt(*state, code, std::move(device), std::nullopt);
  transport::pairing_changed(handle.transport);
  return started;
}

Status join_with_code_at(const RuntimeHandle& handle, std::string_view code,
                         const SocketAddress& address) {
  auto state = pairing::lock_state(*handle.pairing);
  // The address is checked before start_attempt, so a multicast address or port 0 is refused
  // without touching the phase.
  if (auto unicast = pairing::require_unicast(address); !unicast) return unicast;
  Status started = pairing::start_attempt(*state, code, std::nullopt, address);
  transport::pairing_changed(handle.transport);
  return started;
}

Status forget_peer(const RuntimeHandle& handle, const DeviceId& id) {
  auto state = pairing::lock_state(*handle.pairing);
  // Works on a copy so that a failed save leaves the in-memory peers as they were. Only after the
  // save succeeds is the copy installed and the peer's connections ended.
  DeviceConfig copy = state->store.config;
  // Removing an id that is not there changes nothing, and the file is still rewritten.
  config::remove_peer_by_id(copy.peers, id);
  if (auto saved = config::save_device_config(state->store, copy); !saved) return saved;
  state->store.config = std::move(copy);
  transport::disconnect_device(handle.transport, id);
  return {};
}

}  // namespace quillet::runtime
