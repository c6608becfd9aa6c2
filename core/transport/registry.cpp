/*
 * Keeps a list of live encrypted connections to devices and runs two detached threads for each
 * one. A writer drains an unbounded control queue ahead of a bounded data queue. A reader decodes
 * incoming messages into the engine's event channel and, when its connection ends, removes the
 * entry and sends a single end event. Sending functions find an entry by id under the list lock
 * and queue frames there. Shutdown and disconnects mark entries inactive and shut down their
 * socket, so both threads stop.
 */
#include "transport/registry.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "i18n/context.hpp"
#include "lib/invariant.hpp"
#include "lib/log.hpp"
#include "lib/size_text.hpp"

namespace quillet::transport {
namespace {

using namespace std::chrono_literals;
using Connections = std::vector<Connection>;

// Starts at 1, so the default 0 of an IncomingEvent never names a real connection; refused
// registrations also use up a number.
std::atomic<ConnectionId> next_connection_id{1};

constexpr auto backpressure_retry = 10ms;

// The Result form of the poisoned lock, for callers that return a Status.
Error poisoned_error() {
  return tr_error("transport.lock_poisoned");
}

// Locks the list; a poisoned lock is a value for some callers and stops the thread for others.
Result<PoisonMutex<Connections>::Guard> lock_list(const Transport& transport) {
  auto guard = transport->connections.lock();
  if (!guard) return fail(poisoned_error());
  return std::move(*guard);
}

// For callers that return no Status, a poisoned lock throws BrokenInvariant instead of reporting
// an error.
PoisonMutex<Connections>::Guard lock_list_or_stop(const Transport& transport) {
  auto guard = transport->connections.lock();
  if (!guard) throw BrokenInvariant(i18n::tr("transport.lock_poisoned"));
  return std::move(*guard);
}

// Uses shutdown rather than close: it acts on the socket shared by every duplicate, so a blocked
// read or write on any of them returns, while each holder still closes its own descriptor.
void shut_down_socket(int fd) {
  ::shutdown(fd, SHUT_RDWR);
}

// Ended entries stay in the list until this runs or their reader removes them; this keeps them
// from counting toward max_connections.
void prune_dead(Connections& connections) {
  std::erase_if(connections, [](const Connection& c) { return !c.active->load(); });
}

Result<UniqueFd> duplicate(int fd) {
  // F_DUPFD_CLOEXEC with 3 gives the lowest free descriptor of at least 3, with close-on-exec set.
  UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!copy) return fail_os();
  return copy;
}

// Marks the connection ended and wakes its writer, which may be asleep on its queues.
void end_connection(Connection& connection) {
  connection.active->store(false);
  shut_down_socket(connection.socket.get());
  connection.wake_writer();
}

// Sleeps on the data queue; whatever queues a control frame or ends the connection rings the
// queue's waker, and a ring or a data frame that comes before the wait ends it at once.
void run_writer(channel::Receiver<Frame> control, channel::Receiver<OutgoingFrame> data,
                SharedFlag active, crypto::ChannelHalf sending, UniqueFd socket) {
  while (active->load()) {
    Frame frame;
    if (auto urgent = control.try_recv()) {
      frame = std::move(*urgent);
    } else if (auto item = data.try_recv()) {
      // The job's cancel flag is read when the frame is dequeued, so setting it later still drops
      // frames that are already queued.
      if (item->cancel->load()) continue;  // made obsolete by a newer value
      frame = std::move(item->frame);
    } else if (item.error() == channel::TryRecvError::Disconnected) {
      break;
    } else {
      data.wait_until(std::chrono::steady_clock::time_point::max());
      continue;
    }
    if (auto sent = crypto::send_message(sending, socket.get(), *frame); !sent) {
      log::line(i18n::tr("transport.send_failed", {{"error", sent.error().full_form()}}));
      break;
    }
  }
  // Whether the loop ends through a send failure, a closed queue or a cleared flag, the socket is
  // shut down so the reader's blocked receive also returns.
  active->store(false);
  shut_down_socket(socket.get());
}

void run_reader(crypto::ChannelHalf receiving, UniqueFd socket, IncomingSender events,
                ConnectionId id, SharedFlag active, std::function<void()> wake_writer,
                Transport transport) {
  // A receive failure, an undecodable message or an engine that has dropped its receiver each end
  // the loop.
  while (true) {
    auto bytes = crypto::receive_message(receiving, socket.get());
    if (!bytes) break;
    auto message = wire::deserialize_message(*bytes);
    if (!message) {
      log::line(i18n::tr("transport.invalid_message", {{"error", message.error().full_form()}}));
      break;
    }
    if (!events.send(IncomingEvent{id, std::move(*message)})) break;
  }
  // Clearing the flag and waking the writer stops the writer thread. The entry is removed before
  // the end event is sent, so an engine that sees the event no longer finds the connection.
  active->store(false);
  wake_writer();
  (void)remove_connection(transport, id);
  shut_down_socket(socket.get());
  events.send(IncomingEvent{id, std::nullopt});
}

template <class F>
void spawn_detached(F&& body) {
  spawn_thread(std::forward<F>(body)).detach();
}

}  // namespace

SharedFlag make_flag(bool value) {
  return std::make_shared<std::atomic<bool>>(value);
}

Transport new_transport() {
  return std::make_shared<TransportState>();
}

// Example: existing {outgoing true}, fresh {outgoing false, own_id_smaller true}. The two origins
// differ, so this is a crossed dial, and false != true, so the fresh one is refused and the
// connection this side dialled stays.
bool replaces(const Origin& existing, const Origin& fresh) {
  if (existing.outgoing == fresh.outgoing) return true;
  return fresh.outgoing == fresh.own_id_smaller;
}

Status register_connection(UniqueFd socket, const DeviceId& device, std::string_view name,
                           crypto::ChannelHalf sending, crypto::ChannelHalf receiving,
                           const Transport& transport, IncomingSender events, Origin origin) {
  // The bounded data queue of 16 frames is what send_with_backpressure waits on. Control frames go
  // on an unbounded queue.
  auto [data_sender, data_receiver] = channel::bounded<OutgoingFrame>(data_queue_frames);
  auto [control_sender, control_receiver] = channel::unbounded<Frame>();
  const ConnectionId id = next_connection_id.fetch_add(1);
  SharedFlag active = make_flag(true);
  std::function<void()> wake_writer = data_receiver.waker();
  // Makes two duplicates: one kept in the entry for shutting down, one for the writer. The reader
  // takes the original descriptor.
  auto entry_socket = duplicate(socket.get());
  if (!entry_socket) return fail(std::move(entry_socket.error()));
  auto writer_socket = duplicate(socket.get());
  if (!writer_socket) return fail(std::move(writer_socket.error()));
  // Declared outside the lock's block, so the replaced entry's senders and descriptor are
  // destroyed after the guard is released.
  Connections replaced;  // closed after the lock is released
  {
    auto guard = lock_list(transport);
    if (!guard) return fail(std::move(guard.error()));
    Connections& connections = **guard;
    prune_dead(connections);
    // Checked under the lock. shutdown sets the flag before it takes the lock, so a registration
    // either sees the flag here or is in the list when shutdown ends every entry.
    if (transport->stopping.load()) return {};  // the descriptors close as they go out of scope
    const auto existing = std::ranges::find(connections, device, &Connection::device);
    if (existing != connections.end()) {
      // A refused connection still returns success. No threads were started for it, so it never
      // produces an end event.
      if (!replaces(existing->origin, origin)) return {};
      end_connection(*existing);
      replaced.push_back(std::move(*existing));
      connections.erase(existing);
    } else if (connections.size() >= max_connections) {
      return {};
    }
    // The entry is added before the threads start, so the reader's remove_connection always finds
    // something to remove.
    connections.push_back(Connection{std::move(data_sender), std::move(control_sender), active, id,
                                     device, std::move(*entry_socket), wake_writer, origin});
  }
  log::line(
      i18n::tr("transport.connected", {{"name", std::string(name)}, {"device", device.to_hex()}}));
  spawn_detached([control = std::move(control_receiver), data = std::move(data_receiver), active,
                  sending = std::move(sending), fd = std::move(*writer_socket)]() mutable {
    run_thread_body(run_writer, std::move(control), std::move(data), std::move(active),
                    std::move(sending), std::move(fd));
  });
  spawn_detached([receiving = std::move(receiving), fd = std::move(socket),
                  events = std::move(events), id, active, wake_writer = std::move(wake_writer),
                  transport]() mutable {
    run_thread_body(run_reader, std::move(receiving), std::move(fd), std::move(events), id,
                    std::move(active), std::move(wake_writer), std::move(transport));
  });
  return {};
}

Result<Frame> encode_frame(const wire::WireMessage& message) {
  auto bytes = with_context(wire::serialize_message(message), "transport.encode_failed");
  if (!bytes) return fail(std::move(bytes.error()));
  // A zero-length frame is rejected as well as one larger than 4,194,304 bytes; exactly that size
  // passes.
  if (bytes->empty() || bytes->size() > max_frame_size) {
    return fail(
        tr_error("transport.frame_size_limit", {{"size", text::format_size(bytes->size())}}));
  }
  return std::make_shared<const std::vector<uint8_t>>(std::move(*bytes));
}

Status send(const Transport& transport, ConnectionId id, const wire::WireMessage& message) {
  auto frame = encode_frame(message);
  if (!frame) return fail(std::move(frame.error()));
  auto guard = lock_list(transport);
  if (!guard) return fail(std::move(guard.error()));
  const auto entry = std::ranges::find((**guard), id, &Connection::id);
  if (entry == (**guard).end()) return fail(tr_error("transport.connection_closed"));
  // The lock is held while queueing, so the entry cannot be removed or its sender dropped in the
  // middle.
  if (auto queued = entry->control.try_send(std::move(*frame)); !queued) {
    return fail(Error::message("the connection's writer has ended")
                    .context(i18n::tr_message("transport.connection_closed")));
  }
  // The writer sleeps on the data queue, not the control queue, so without this ring an idle
  // writer would not see the frame.
  entry->wake_writer();
  return {};
}

Status send_with_backpressure(const Transport& transport, ConnectionId id,
                              const wire::WireMessage& message, const SharedFlag& cancel) {
  auto frame = encode_frame(message);
  if (!frame) return fail(std::move(frame.error()));
  OutgoingFrame item{std::move(*frame), cancel};
  std::optional<channel::Sender<OutgoingFrame>> data;
  SharedFlag active;
  {
    // Only the data sender and the flag are copied under the lock. The 10 ms waits below happen
    // without it, so a full queue does not block other users of the list.
    auto guard = lock_list(transport);
    if (!guard) return fail(std::move(guard.error()));
    const auto entry = std::ranges::find((**guard), id, &Connection::id);
    if (entry == (**guard).end()) return fail(tr_error("transport.connection_closed"));
    data.emplace(entry->data);
    active = entry->active;
  }
  // Checked once before the first try and again after each sleep, so a job that is already
  // cancelled queues nothing.
  if (cancel->load()) return fail(tr_error("sync.send_cancelled"));
  while (true) {
    // Shutdown and a connection that has ended both clear one of these flags, so a sender waiting
    // on a full queue gives up within one 10 ms step.
    if (transport->stopping.load() || !active->load()) {
      return fail(tr_error("transport.connection_closed"));
    }
    auto queued = data->try_send(std::move(item));
    if (queued) return {};
    if (queued.error() == channel::TrySendError::Disconnected) {
      return fail(tr_error("transport.connection_closed"));
    }
    std::this_thread::sleep_for(backpressure_retry);
    if (cancel->load()) return fail(tr_error("sync.send_cancelled"));
  }
}

bool is_connected(const Transport& transport, ConnectionId id) {
  auto guard = lock_list_or_stop(transport);
  return std::ranges::any_of(*guard,
                             [&](const Connection& c) { return c.id == id && c.active->load(); });
}

Result<std::vector<ConnectionId>> connection_ids(const Transport& transport) {
  auto guard = lock_list(transport);
  if (!guard) return fail(std::move(guard.error()));
  // Unlike connected_devices, this changes the list: dead entries are erased before the ids are
  // read.
  prune_dead(**guard);
  std::vector<ConnectionId> ids;
  for (const Connection& c : **guard) ids.push_back(c.id);
  return ids;
}

std::vector<DeviceId> connected_devices(const Transport& transport) {
  auto guard = lock_list_or_stop(transport);
  std::vector<DeviceId> devices;
  for (const Connection& c : *guard) {
    if (c.active->load()) devices.push_back(c.device);
  }
  return devices;
}

void disconnect_device(const Transport& transport, const DeviceId& device) {
  // Destroyed after the guard is released, as in register_connection. Dropping the entries' data
  // senders also lets the writer see a disconnected queue.
  Connections ended;  // closed after the lock is released
  {
    auto guard = lock_list_or_stop(transport);
    Connections& connections = *guard;
    for (auto it = connections.begin(); it != connections.end();) {
      if (it->device != device) {
        ++it;
        continue;
      }
      end_connection(*it);
      ended.push_back(std::move(*it));
      it = connections.erase(it);
    }
  }
}

Status remove_connection(const Transport& transport, ConnectionId id) {
  // Declared before the guard and so destroyed after it, which means removed entries are closed
  // outside the lock. Any number of entries matching the id are removed, and none is not an error.
  Connections removed;
  auto guard = lock_list(transport);
  if (!guard) return fail(std::move(guard.error()));
  Connections& connections = **guard;
  for (auto it = connections.begin(); it != connections.end();) {
    if (it->id == id) {
      removed.push_back(std::move(*it));
      it = connections.erase(it);
    } else {
      ++it;
    }
  }
  return {};
}

void wake_on_stop(const Transport& transport, std::function<void()> wake) {
  transport->stop_wakers.add(wake);
  // Checked after registering: a shutdown in between has called it or will find it.
  if (transport->stopping.load()) wake();
}

void wake_on_pairing_change(const Transport& transport, std::function<void()> wake) {
  transport->pairing_wakers.add(std::move(wake));
}

void pairing_changed(const Transport& transport) {
  // The flag is set before the wakers run, so a loop woken by them already sees it.
  transport->connect_now.store(true);
  transport->pairing_wakers.call();
}

void shutdown(const Transport& transport) {
  transport->stopping.store(true);
  {
    auto guard = lock_list_or_stop(transport);
    // Entries are only ended here, not erased; each reader removes its own entry and sends its end
    // event.
    for (Connection& c : *guard) end_connection(c);
  }
  transport->stop_wakers.call();
}

}  // namespace quillet::transport
