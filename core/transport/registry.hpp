#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "crypto/channel.hpp"
#include "lib/callbacks.hpp"
#include "lib/channel.hpp"
#include "lib/error.hpp"
#include "lib/fd.hpp"
#include "lib/poison_mutex.hpp"
#include "lib/records.hpp"
#include "lib/wire.hpp"

namespace quillet::transport {

/// The number of one registered connection, unique within the process.
using ConnectionId = uint64_t;

/// A shared flag that several threads poll (connection alive, send job cancelled).
using SharedFlag = std::shared_ptr<std::atomic<bool>>;

/// A new shared flag with the given value.
SharedFlag make_flag(bool value);

/// The bytes of one encoded message, shared and never changed.
using Frame = std::shared_ptr<const std::vector<uint8_t>>;

/// An item of a connection's data queue: a frame and the cancel flag of the job that queued it.
struct OutgoingFrame {
  Frame frame;
  SharedFlag cancel;
};

/// What a reader thread hands to the engine: a message, or the end of the connection.
struct IncomingEvent {
  ConnectionId connection = 0;
  /// The decoded message; nothing when the connection has ended.
  std::optional<wire::WireMessage> message;
};

/// The sending end of the engine's incoming channel.
using IncomingSender = channel::Sender<IncomingEvent>;

/// Who opened a connection, as the registry weighs two connections to one device.
struct Origin {
  /// This computer dialled it.
  bool outgoing = false;
  /// This computer's device id is the smaller of the two.
  bool own_id_smaller = false;
};

/// Whether a verified connection opened as `fresh` takes the place of the device's registered
/// one opened as `existing`, which is then closed (else the fresh one is). A side that dials
/// again has lost its old connection, so the newer one wins; of two crossed dials, the one that
/// the smaller id opened stays, on both sides.
bool replaces(const Origin& existing, const Origin& fresh);

/// One entry of the connection list.
struct Connection {
  channel::Sender<OutgoingFrame> data;
  channel::Sender<Frame> control;
  SharedFlag active;
  ConnectionId id = 0;
  DeviceId device;
  UniqueFd socket;  ///< a duplicate, used only to shut the connection down
  /// Wakes the writer; called after a control frame is queued or the connection ends.
  std::function<void()> wake_writer;
  Origin origin;
};

/// The registry's shared state: the connection list under the device list lock.
struct TransportState {
  PoisonMutex<std::vector<Connection>> connections;
  std::atomic<bool> stopping{false};
  /// Called by `shutdown`, so that threads waiting for work notice at once.
  Callbacks stop_wakers;
  /// Called by `pairing_changed`.
  Callbacks pairing_wakers;
  /// Set by `pairing_changed`: the transport loop runs its connect cycle in its next pass.
  std::atomic<bool> connect_now{false};
};

/// The registry, shared by every thread that needs it.
using Transport = std::shared_ptr<TransportState>;

/// Limits of the registry.
inline constexpr size_t max_connections = 32;
inline constexpr size_t data_queue_frames = 16;
inline constexpr size_t max_frame_size = 4'194'304;

/// A new, empty registry.
Transport new_transport();

/// Adopts a verified connection and starts its writer and reader threads. A connection to a
/// device that has one already replaces it or is refused as `replaces` decides; a refused one
/// (also while stopping or with 32 entries) is closed and still succeeds.
Status register_connection(UniqueFd socket, const DeviceId& device, std::string_view name,
                           crypto::ChannelHalf sending, crypto::ChannelHalf receiving,
                           const Transport& transport, IncomingSender events, Origin origin = {});

/// The frame of `message`, or an error when it does not encode or exceeds the frame size.
Result<Frame> encode_frame(const wire::WireMessage& message);

/// Queues `message` on the connection's control queue; never waits.
Status send(const Transport& transport, ConnectionId id, const wire::WireMessage& message);

/// Queues `message` on the connection's data queue, waiting in 10 ms steps while it is full.
Status send_with_backpressure(const Transport& transport, ConnectionId id,
                              const wire::WireMessage& message, const SharedFlag& cancel);

/// Whether an active entry has `id`.
bool is_connected(const Transport& transport, ConnectionId id);

/// Drops dead entries, then the ids of the others in list order.
Result<std::vector<ConnectionId>> connection_ids(const Transport& transport);

/// The device of every active entry, in list order.
std::vector<DeviceId> connected_devices(const Transport& transport);

/// Ends and removes every connection to `device`.
void disconnect_device(const Transport& transport, const DeviceId& device);

/// Removes the entries with `id`.
Status remove_connection(const Transport& transport, ConnectionId id);

/// Has `wake` called when the transport stops; at once when it has stopped already.
void wake_on_stop(const Transport& transport, std::function<void()> wake);

/// Has `wake` called by `pairing_changed`.
void wake_on_pairing_change(const Transport& transport, std::function<void()> wake);

/// Tells the transport loop that the pairing phase was changed outside it (an invitation opened
/// or closed, an attempt began, a pairing completed): discovery's record follows and the connect
/// cycle runs in its next pass, so that an attempt or a new peer is dialled without waiting for
/// the cycle's time.
void pairing_changed(const Transport& transport);

/// Stops everything: refuses new connections, ends every existing one and calls the stop
/// wakers.
void shutdown(const Transport& transport);

}  // namespace quillet::transport
