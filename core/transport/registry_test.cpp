/*
 * Tests the registry over in-process linked socket pairs. Each test registers one side and drives
 * the other through a Peer that sends and receives encrypted messages. The fixture owns one
 * transport and one bounded event channel. At teardown the fixture shuts the transport down, drops
 * its event sender and drains the channel until it closes, so every reader thread has finished
 * before the next test. The tests cover event ordering, the replacement rule, the 32-entry limit,
 * control and data priority, cancellation, writer wake-ups and the two ways a poisoned lock is
 * reported.
 */
#include "transport/registry.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "i18n/i18n.hpp"
#include "lib/invariant.hpp"
#include "lib/test_support.hpp"
#include "transport/test_link.hpp"

namespace quillet::transport {
namespace {

using namespace std::chrono_literals;
using crypto::ChannelHalf;

using quillet::testing::device;
using quillet::testing::eventually;

using testing::Link;
using testing::make_link;
using testing::Peer;

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { i18n::set_language("en"); }
  void TearDown() override {
    shutdown(transport_);
    // Every reader holds a sender of the events: once all are gone, no reader outlives the test.
    { auto gone = std::move(events_tx_); }
    // recv_timeout returns no value once every sender is gone and the channel is empty, or after
    // 10 s without an event.
    while (events_rx_.recv_timeout(10s).has_value()) {
    }
  }

  // Registers `link` for `device`; returns the peer side.
  Peer add(Link link, const DeviceId& device) {
    return testing::register_link(std::move(link), transport_, device, events_tx_);
  }

  IncomingEvent next_event() {
    // On a timeout the expectation fails, but the test goes on with an empty event whose
    // connection is 0.
    auto event = events_rx_.recv_timeout(10s);
    EXPECT_TRUE(event.has_value());
    return event ? *std::move(event) : IncomingEvent{};
  }

  Transport transport_ = new_transport();
  // Holds a throwaway sender only until events_rx_ is built. make_receiver then replaces it with
  // the sender paired with that receiver, which relies on events_tx_ being declared first.
  channel::Sender<IncomingEvent> events_tx_ = channel::bounded<IncomingEvent>(32).first;
  channel::Receiver<IncomingEvent> events_rx_ = make_receiver();

 private:
  channel::Receiver<IncomingEvent> make_receiver() {
    auto [tx, rx] = channel::bounded<IncomingEvent>(32);
    events_tx_ = std::move(tx);
    return std::move(rx);
  }
};

TEST_F(RegistryTest, DeliversMessagesThenDisconnectedExactlyOnce) {
  // Ids come from one counter of the process, so only their order within this test is known.
  Peer earlier = add(make_link(), device(9));
  Peer peer = add(make_link(), device(1));
  const auto ids = connection_ids(transport_);
  ASSERT_TRUE(ids && ids->size() == 2);
  const ConnectionId id = (*ids)[1];
  // No other registration happens between the two, so their ids differ by exactly one.
  EXPECT_EQ(id, (*ids)[0] + 1);
  EXPECT_TRUE(is_connected(transport_, id));
  EXPECT_EQ(connected_devices(transport_), (std::vector<DeviceId>{device(9), device(1)}));

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(peer.send(wire::TransferEnd{std::to_string(i)}));
  // Closing the peer's socket makes the reader's receive fail after the three messages already
  // sent, so it reports the end.
  peer.socket.reset();
  for (int i = 0; i < 3; ++i) {
    const IncomingEvent event = next_event();
    EXPECT_EQ(event.connection, id);
    ASSERT_TRUE(event.message.has_value());
    EXPECT_EQ(std::get<wire::TransferEnd>(*event.message).id, std::to_string(i));
  }
  const IncomingEvent end = next_event();
  EXPECT_EQ(end.connection, id);
  EXPECT_FALSE(end.message.has_value());
  EXPECT_FALSE(is_connected(transport_, id));
  // A second end event, or any other event, would arrive within 50 ms.
  EXPECT_EQ(events_rx_.recv_timeout(50ms).error(), channel::RecvTimeoutError::Timeout);
}

TEST_F(RegistryTest, ASecondConnectionOfADeviceReplacesTheFirstOrIsRefusedAndUsesUpItsNumber) {
  const Origin ours_smaller{.outgoing = true, .own_id_smaller = true};
  const Origin theirs_larger{.outgoing = false, .own_id_smaller = true};
  const Origin ours_larger{.outgoing = true, .own_id_smaller = false};
  const Origin theirs_smaller{.outgoing = false, .own_id_smaller = false};
  struct Case {
    const char* label;
    Origin first;
    Origin second;
    bool second_stays;
  };
  // Example, third case: first {outgoing true, own_id_smaller true}, second {outgoing false,
  // own_id_smaller true}. The origins differ and false != true, so replaces is false and the
  // second is refused.
  const Case cases[] = {
      {"we dialled again", ours_larger, ours_larger, true},
      {"the peer dialled again", theirs_smaller, theirs_smaller, true},
      {"crossed: ours, from the smaller id, stays", ours_smaller, theirs_larger, false},
      {"crossed: ours from the smaller id replaces theirs", theirs_larger, ours_smaller, true},
      {"crossed: theirs, from the smaller id, stays", theirs_smaller, ours_larger, false},
      {"crossed: theirs from the smaller id replaces ours", ours_larger, theirs_smaller, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Transport transport = new_transport();
    auto [events_tx, events_rx] = channel::bounded<IncomingEvent>(32);
    const auto add_as = [&](const Origin& origin, uint8_t n = 2) {
      Link link = make_link();
      EXPECT_TRUE(register_connection(std::move(link.socket), device(n), "peer",
                                      std::move(link.sending), std::move(link.receiving), transport,
                                      events_tx, origin));
      return std::move(link.peer);
    };
    Peer first = add_as(c.first);
    const ConnectionId first_id = connection_ids(transport)->at(0);
    Peer second = add_as(c.second);
    // A third device is registered with the default origin. Its id is first_id + 2 only if the
    // second connection took first_id + 1, whether it was kept or refused.
    Peer other = add_as({}, 3);
    const auto ids = connection_ids(transport);
    ASSERT_TRUE(ids && ids->size() == 2);
    EXPECT_EQ((*ids)[1], first_id + 2) << "the second took a number either way";
    const ConnectionId kept = (*ids)[0];
    EXPECT_EQ(kept, c.second_stays ? first_id + 1 : first_id);
    Peer& winner = c.second_stays ? second : first;
    Peer& loser = c.second_stays ? first : second;
    EXPECT_FALSE(loser.receive());  // closed at once
    ASSERT_TRUE(send(transport, kept, wire::TransferAbort{"still here"}));
    EXPECT_EQ(std::get<wire::TransferAbort>(*winner.receive()).id, "still here");
    // Only a connection that was registered ends with an event.
    if (c.second_stays) {
      const auto ended = events_rx.recv_timeout(10s);
      ASSERT_TRUE(ended.has_value());
      EXPECT_EQ(ended->connection, first_id);
      EXPECT_FALSE(ended->message.has_value());
    }
    EXPECT_EQ(events_rx.recv_timeout(50ms).error(), channel::RecvTimeoutError::Timeout);
    shutdown(transport);
    { auto gone = std::move(events_tx); }
    while (events_rx.recv_timeout(10s).has_value()) {
    }
  }
}

// Each side sees the same two connections, one dialled by each; whichever finishes its
// handshake first, both keep the one that the smaller id dialled.
TEST(ReplaceRule, CrossedDialsSettleOnTheSameConnectionOnBothSidesInEitherOrder) {
  enum Dialled { BySmaller, ByLarger };
  for (const bool own_id_smaller : {true, false}) {
    // A connection dialled by the smaller id is outgoing on exactly the side whose own id is
    // smaller.
    const auto origin = [&](Dialled d) {
      return Origin{.outgoing = (d == BySmaller) == own_id_smaller,
                    .own_id_smaller = own_id_smaller};
    };
    for (const auto& [first, second] : {std::pair{BySmaller, ByLarger}, {ByLarger, BySmaller}}) {
      // Example: own id smaller, first BySmaller gives {true, true}, second ByLarger gives {false,
      // true}. replaces returns false, so BySmaller is kept.
      const Dialled kept = replaces(origin(first), origin(second)) ? second : first;
      EXPECT_EQ(kept, BySmaller) << "own id smaller " << own_id_smaller << ", first "
                                 << (first == BySmaller ? "by the smaller" : "by the larger");
    }
  }
}

TEST_F(RegistryTest, HoldsAtMost32AndPrunesAnEndedOne) {
  std::vector<Peer> peers;
  for (uint8_t n = 0; n < 32; ++n) peers.push_back(add(make_link(), device(n)));
  // The 33rd device is refused, so its peer sees the socket close at once.
  Peer refused = add(make_link(), device(100));
  EXPECT_FALSE(refused.receive());
  EXPECT_EQ(connection_ids(transport_)->size(), 32u);

  peers[5].socket.reset();  // that connection ends; its reader reports it
  // The reader removes the entry before sending the end event, so the slot is already free when
  // the next add runs.
  EXPECT_FALSE(next_event().message.has_value());
  Peer accepted = add(make_link(), device(100));
  const auto devices = connected_devices(transport_);
  EXPECT_EQ(devices.size(), 32u);
  // A new entry is appended at the end of the list.
  EXPECT_EQ(devices.back(), device(100));
}

TEST_F(RegistryTest, ControlFramesOvertakeDataAndCancelledFramesAreNeverWritten) {
  Peer peer = add(make_link(), device(7));
  const ConnectionId id = connection_ids(transport_)->front();
  const auto big = [](int n) {
    return wire::ImageChunk{std::to_string(n), 0, std::vector<uint8_t>(1'000'000, 1)};
  };
  // The peer reads nothing yet: the writer blocks inside the first frame, 16 more queue up.
  const SharedFlag keep = make_flag(false), cancelled = make_flag(false);
  // The writer takes frame 0 and blocks writing a 1 MB frame the peer does not read. Frames 1 to
  // 16 fill the 16-frame data queue.
  for (int n = 0; n < 17; ++n) {
    ASSERT_TRUE(send_with_backpressure(transport_, id, big(n), n % 2 ? cancelled : keep));
  }
  cancelled->store(true);
  ASSERT_TRUE(send(transport_, id, wire::DeliveryResult{"urgent", wire::DeliveryStatus::Applied}));

  std::vector<std::string> order;
  // Exactly ten frames are expected: the control frame plus the even frames 0 to 16.
  while (order.size() < 10) {
    auto message = peer.receive();
    ASSERT_TRUE(message);
    // Every message type used here has an id field, which the visit collects in arrival order.
    std::visit([&](const auto& m) { order.push_back(m.id); }, *message);
  }
  // At most the frame in flight comes before the control frame; odd (cancelled) ones never come.
  const auto urgent = std::ranges::find(order, "urgent") - order.begin();
  EXPECT_LE(urgent, 1);
  for (const std::string& id_text : order) {
    if (id_text != "urgent" && id_text != "0") {
      EXPECT_EQ(std::stoi(id_text) % 2, 0) << id_text;
    }
  }
}

// The idle writer waits without a deadline, so a lost wake-up leaves a frame unsent and the
// peer's read runs into its limit.
TEST_F(RegistryTest, AnIdleWriterSendsEachControlFrameAsItIsQueued) {
  Peer peer = add(make_link(), device(14));
  const ConnectionId id = connection_ids(transport_)->front();
  for (int n = 0; n < 200; ++n) {
    const std::string id_text = std::to_string(n);
    // On every third round a data frame is sent and read first. The writer is then woken once by a
    // data frame and once by a ring from send.
    if (n % 3 == 0) {
      ASSERT_TRUE(send_with_backpressure(transport_, id, wire::TransferEnd{id_text + "d"},
                                         make_flag(false)));
      auto data = peer.receive();
      ASSERT_TRUE(data) << n;
      EXPECT_EQ(std::get<wire::TransferEnd>(*data).id, id_text + "d");
    }
    ASSERT_TRUE(send(transport_, id, wire::TransferAbort{id_text}));
    auto message = peer.receive();
    ASSERT_TRUE(message) << "control frame " << n << " was not sent";
    EXPECT_EQ(std::get<wire::TransferAbort>(*message).id, id_text);
  }
}

TEST_F(RegistryTest, AConnectionEndedWhileItsWriterSleepsEndsTheWriter) {
  const std::vector<std::pair<const char*, std::function<void(Peer&)>>> cases = {
      {"device disconnected", [this](Peer&) { disconnect_device(transport_, device(15)); }},
      {"transport shut down", [this](Peer&) { shutdown(transport_); }},
      {"peer gone", [](Peer& peer) { peer.socket.reset(); }},
  };
  for (const auto& [label, end] : cases) {
    SCOPED_TRACE(label);
    transport_ = new_transport();
    Peer peer = add(make_link(), device(15));
    const ConnectionId id = connection_ids(transport_)->front();
    ASSERT_TRUE(send(transport_, id, wire::TransferAbort{"awake"}));
    ASSERT_TRUE(peer.receive());  // the writer has sent it and goes back to sleep
    // The writer owns the control queue's receiving end; it is dropped when the writer ends.
    std::optional<channel::Sender<Frame>> control;
    {
      auto guard = transport_->connections.lock();
      ASSERT_TRUE(guard);
      // A copy of the control sender outlives the entry, so the test can watch the writer drop its
      // receiving end.
      control.emplace((**guard).front().control);
    }
    end(peer);
    EXPECT_TRUE(eventually([&] { return control->receiver_gone(); }));
    // In each case the reader also ends and reports the end.
    EXPECT_FALSE(next_event().message.has_value());
  }
}

TEST_F(RegistryTest, ShutdownRefusesAndReleasesWaitingSenders) {
  Peer peer = add(make_link(), device(8));
  const ConnectionId id = connection_ids(transport_)->front();
  const auto chunk = wire::ImageChunk{"x", 0, std::vector<uint8_t>(1'000'000, 2)};
  auto waiting = std::async(std::launch::async, [&] {
    Status last;
    // Keeps sending 1 MB chunks until one fails. The peer does not read, so the queue fills and a
    // send ends up waiting on backpressure when shutdown happens.
    for (int n = 0; n < 100 && last; ++n)
      last = send_with_backpressure(transport_, id, chunk, make_flag(false));
    return last;
  });
  std::this_thread::sleep_for(100ms);
  shutdown(transport_);
  const Status result = waiting.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full_form(), "The device connection is closed");
  // Shutdown only clears the entries' flags, and connected_devices skips inactive ones.
  EXPECT_TRUE(connected_devices(transport_).empty());
  Peer late = add(make_link(), device(9));
  // Registered after shutdown, so it is refused and its peer sees the socket close.
  EXPECT_FALSE(late.receive());
}

TEST_F(RegistryTest, APeerThatStopsReadingEndsTheConnectionThroughTheSendTimeOut) {
  Link link = make_link();
  // Small buffers and a 200 ms send timeout make the writer's send of 1 MB fail. The writer then
  // shuts the socket down, which ends the reader, and the reader sends the end event.
  const int small = 4096;
  ::setsockopt(link.socket.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(link.peer.socket.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const timeval quick{.tv_sec = 0, .tv_usec = 200'000};
  ::setsockopt(link.socket.get(), SOL_SOCKET, SO_SNDTIMEO, &quick, sizeof quick);
  Peer peer = add(std::move(link), device(13));
  const ConnectionId id = connection_ids(transport_)->front();
  // This succeeds because it only queues the frame; the failure happens later in the writer.
  ASSERT_TRUE(send_with_backpressure(
      transport_, id, wire::ImageChunk{"x", 0, std::vector<uint8_t>(1'000'000)}, make_flag(false)));
  const IncomingEvent end = next_event();
  EXPECT_EQ(end.connection, id);
  EXPECT_FALSE(end.message.has_value());
}

TEST_F(RegistryTest, SendFailures) {
  EXPECT_EQ(send(transport_, 999'999, wire::TransferEnd{"x"}).error().full_form(),
            "The device connection is closed");
  // The text alone is 4,194,304 bytes, so with the other fields the encoded frame is larger than
  // max_frame_size.
  const auto too_big = encode_frame(wire::Clipboard{"i", {}, std::string(4'194'304, 'a')});
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().full_form(),
            "The clipboard message exceeds the frame size limit (4.19 MB)");

  Peer peer = add(make_link(), device(10));
  const ConnectionId id = connection_ids(transport_)->front();
  // The flag is already set, so the check before the first try returns before anything is queued.
  const SharedFlag cancel = make_flag(true);
  EXPECT_EQ(
      send_with_backpressure(transport_, id, wire::TransferEnd{"x"}, cancel).error().full_form(),
      "Clipboard content changed; the previous send was cancelled");
}

TEST_F(RegistryTest, GarbledMessageEndsOnlyThatConnection) {
  Peer bad = add(make_link(), device(11));
  Peer good = add(make_link(), device(12));
  const std::vector<uint8_t> garbage = {0xff, 0xff, 0xff, 0xff, 0};
  // The bytes pass the encryption layer but do not deserialize, so only the reader of that
  // connection stops.
  ASSERT_TRUE(crypto::send_message(bad.sending, bad.socket.get(), garbage));
  EXPECT_FALSE(next_event().message.has_value());
  EXPECT_EQ(connected_devices(transport_), std::vector<DeviceId>{device(12)});
}

TEST_F(RegistryTest, PoisonedListIsAnErrorForSomeAndStopsTheThreadForOthers) {
  std::thread([&] {
    run_thread_body([&] {
      // The guard is dropped while the exception unwinds, which leaves the mutex poisoned for the
      // calls below.
      auto guard = transport_->connections.lock();
      throw BrokenInvariant("fail while holding the device list");
    });
  }).join();
  const std::string poisoned = "The device list lock is poisoned";
  EXPECT_EQ(send(transport_, 1, wire::TransferEnd{"x"}).error().full_form(), poisoned);
  EXPECT_EQ(connection_ids(transport_).error().full_form(), poisoned);
  EXPECT_EQ(remove_connection(transport_, 1).error().full_form(), poisoned);
  EXPECT_THROW(is_connected(transport_, 1), BrokenInvariant);
  EXPECT_THROW(connected_devices(transport_), BrokenInvariant);
  EXPECT_THROW(shutdown(transport_), BrokenInvariant);
  // shutdown on the poisoned registry would throw in TearDown.
  transport_ = new_transport();  // a fresh registry for the fixture's teardown
}

}  // namespace
}  // namespace quillet::transport
