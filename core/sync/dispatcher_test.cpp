/*
 * Drives handle_incoming_message and the receive helpers against an in-memory clipboard, a fresh
 * state for device 1 and one test peer registered as device 9, reading each answer off the peer's
 * socket. Each test sends wire messages through handle() on the single connection c_ and checks
 * the DeliveryResult the peer gets, the clipboard's write count and the fields of state_. Time
 * moves only through instants later than now_ passed to the expiry helpers, so no test sleeps
 * beyond the short wait in answer().
 */
#include "sync/dispatcher.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include "clipboard/memory.hpp"
#include "files/test_cache.hpp"
#include "lib/test_support.hpp"
#include "sync/engine.hpp"
#include "transport/test_link.hpp"

namespace quillet::sync {
namespace {

using quillet::testing::device;

using transport::ConnectionId;
using transport::IncomingEvent;
using wire::DeliveryStatus;

// The default device 9 is the peer's, so stamps built here look like the peer's own; the local
// state below uses device 1.
VersionStamp version(uint64_t millis, uint8_t device_number = 9) {
  return VersionStamp{millis, device(device_number)};
}

class DispatcherTest : public files::testing::CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    // The link is registered on transport_ as device 9 and feeds events_'s sender; its connection
    // is the first in the list, taken as c_.
    peer_.emplace(transport::testing::register_link(transport::testing::make_link(), transport_,
                                                    device(9), events_.first));
    c_ = transport::connection_ids(transport_)->front();
    state_ = new_sync_state(device(1));
  }
  void TearDown() override { transport::shutdown(transport_); }

  // Every call passes the same now_, so the expiry checks later measure idle time from it.
  Status handle(wire::WireMessage message) {
    return handle_incoming_message(IncomingEvent{c_, std::move(message)}, clipboard_, state_,
                                   transport_, now_);
  }

  // The next answer the peer receives, or nothing within a short wait.
  std::optional<wire::DeliveryResult> answer() {
    // Waits at most 300 ms for the peer's socket to become readable; a timeout means no answer,
    // which several tests expect.
    pollfd ready{peer_->socket.get(), POLLIN, 0};
    if (::poll(&ready, 1, 300) != 1) return std::nullopt;
    auto message = peer_->receive();
    EXPECT_TRUE(message.has_value());
    if (!message) return std::nullopt;
    // A message of any other kind throws std::bad_variant_access and fails the test.
    return std::get<wire::DeliveryResult>(*message);
  }

  void expect_answer(const std::string& id, DeliveryStatus status) {
    const auto got = answer();
    ASSERT_TRUE(got.has_value()) << "no answer for " << id;
    EXPECT_EQ(got->id, id);
    EXPECT_EQ(got->status, status) << id;
  }

  transport::Transport transport_ = transport::new_transport();
  std::pair<transport::IncomingSender, channel::Receiver<IncomingEvent>> events_ =
      channel::unbounded<IncomingEvent>();
  std::optional<transport::testing::Peer> peer_;
  ConnectionId c_ = 0;
  SyncState state_;
  clipboard::MemoryClipboard clipboard_;
  Instant now_ = Clock::now();
};

TEST_F(DispatcherTest, VersionsDecideAndRepliesComeFromRecentIds) {
  // Current 100 and held 90 differ, so the cases show the check compares with current and not with
  // held.
  state_.current_version = version(100);
  state_.held_version = version(90);
  struct Case {
    std::string id;
    VersionStamp version;
    DeliveryStatus answer;
    bool written;
  };
  const Case cases[] = {
      {"older", version(99), DeliveryStatus::Superseded, false},
      {"held", version(90), DeliveryStatus::Superseded, false},  // older than current wins
      {"current", version(100), DeliveryStatus::Applied, true},
      {"newer", version(200), DeliveryStatus::Applied, true},
      {"equal-to-held", version(200), DeliveryStatus::Applied, false},
  };
  // The cases run in order on one state: "newer" sets 200, so "equal-to-held" carries the same 200
  // and is answered Applied without a second write.
  for (const Case& c : cases) {
    const size_t writes = clipboard_.writes();
    ASSERT_TRUE(handle(wire::Clipboard{c.id, c.version, "text of " + c.id}));
    expect_answer(c.id, c.answer);
    EXPECT_EQ(clipboard_.writes() - writes, c.written ? 1u : 0u) << c.id;
  }
  EXPECT_EQ(state_.current_version, version(200));
  EXPECT_EQ(state_.held_version, version(200));
  EXPECT_TRUE(state_.up_to_date.contains(c_));  // never sent its own value back

  // Replays are answered from the remembered marks, without a second check.
  state_.current_version = version(1);
  // With current lowered to 1, a fresh check would apply 5000; getting Superseded shows the answer
  // is the mark remembered for "older".
  ASSERT_TRUE(handle(wire::Clipboard{"older", version(5000), "x"}));
  expect_answer("older", DeliveryStatus::Superseded);
  ASSERT_TRUE(handle(wire::ImageChunk{"older", 0, {1}}));  // chunks of a remembered id: dropped
  EXPECT_FALSE(answer().has_value());
}

TEST_F(DispatcherTest, IdsOfZeroOr257BytesAreIgnored) {
  // Both lengths fall outside 1 to 256 bytes, so neither is answered or written; 256 bytes is then
  // the longest accepted.
  for (const std::string& id : {std::string(), std::string(257, 'i')}) {
    ASSERT_TRUE(handle(wire::Clipboard{id, version(10), "x"}));
    EXPECT_FALSE(answer().has_value());
  }
  EXPECT_EQ(clipboard_.writes(), 0u);
  const std::string longest(256, 'i');
  ASSERT_TRUE(handle(wire::Clipboard{longest, version(10), "x"}));
  expect_answer(longest, DeliveryStatus::Applied);
}

TEST_F(DispatcherTest, LimitsOnTransfersAtOnce) {
  const auto start = [&](const std::string& id, uint64_t size) {
    return handle(wire::TransferStart{
        id, version(10), {wire::TransferEntry{"f", wire::EntryKind::File, size, 0644}}});
  };
  // Sixteen transfers fill the count limit; the seventeenth returns the count error from the
  // handler itself.
  for (int n = 0; n < 16; ++n) ASSERT_TRUE(start("t" + std::to_string(n), 1));
  const Status seventeenth = start("t16", 1);
  ASSERT_FALSE(seventeenth);
  EXPECT_EQ(seventeenth.error().full_form(), "Clipboard sync: too many active file transfers");
  // Clearing the receives resets both the count and the summed size before the next limit is
  // probed.
  state_.file_receives.clear();

  // 68'719'476'736 bytes is 64 GiB; one transfer of limit + 1 already gets the total-size error.
  const uint64_t limit = 68'719'476'736;
  const Status over = start("big+1", limit + 1);
  EXPECT_EQ(over.error().full_form(), "Clipboard sync: active file transfers exceed the size limit");
  // One transfer carries at most 32 GiB: two of them reach exactly 64 GiB, which is accepted.
  ASSERT_TRUE(start("half", limit / 2));
  ASSERT_TRUE(start("other half", limit / 2));
  EXPECT_EQ(start("one more byte", 1).error().full_form(),
            "Clipboard sync: active file transfers exceed the size limit");
  state_.file_receives.clear();

  // Four image receives may run at once; the fifth fails with the image count error.
  for (int n = 0; n < 4; ++n) {
    ASSERT_TRUE(handle(wire::ImageStart{"i" + std::to_string(n), version(10), 0, 1, 1, 100}));
  }
  EXPECT_EQ(handle(wire::ImageStart{"i4", version(10), 0, 1, 1, 100}).error().full_form(),
            "Clipboard sync: too many active image transfers");
}

TEST_F(DispatcherTest, ReceivesEndBySupersedingIdlingOrAborting) {
  const auto start = [&](const std::string& id) {
    return handle(wire::TransferStart{
        id, version(10), {wire::TransferEntry{"f", wire::EntryKind::File, 5, 0644}}});
  };
  // Overtaken by a local copy: answered Superseded, its staged directory removed.
  ASSERT_TRUE(start("overtaken"));
  // The staging directory is kept so the test can check that superseding deletes it from disk.
  const auto dir = state_.file_receives.begin()->second.staging.transfer_dir;
  ASSERT_TRUE(std::filesystem::exists(dir));
  // The local snapshot gets a wall-clock version far above 10, so the receive at version 10 is now
  // older than current.
  ASSERT_TRUE(note_local_snapshot(state_, std::make_shared<const std::string>("local")));
  abort_older_file_receives(state_.file_receives, state_.current_version, state_.recent_ids,
                            transport_);
  expect_answer("overtaken", DeliveryStatus::Superseded);
  EXPECT_FALSE(std::filesystem::exists(dir));
  // The end of the superseded transfer is answered from its remembered Superseded mark.
  ASSERT_TRUE(handle(wire::TransferEnd{"overtaken"}));
  expect_answer("overtaken", DeliveryStatus::Superseded);

  // Idle for 300 s: answered Rejected, not remembered, so the same id starts afresh.
  const VersionStamp newer{state_.current_version.millis + 1, device(9)};
  // One above current, so this start passes the version check that version 10 would now fail.
  ASSERT_TRUE(handle(wire::TransferStart{
      "idle", newer, {wire::TransferEntry{"f", wire::EntryKind::File, 5, 0644}}}));
  // At 299 s nothing expires; at exactly 300 s the receive does, so the idle limit is inclusive.
  expire_idle_file_receives(state_.file_receives, now_ + std::chrono::seconds(299), transport_);
  EXPECT_FALSE(answer().has_value());
  expire_idle_file_receives(state_.file_receives, now_ + std::chrono::seconds(300), transport_);
  expect_answer("idle", DeliveryStatus::Rejected);
  EXPECT_FALSE(state_.recent_ids.find("idle").has_value());
  // With neither the receive nor a remembered mark, the chunk has no target and gets no answer.
  ASSERT_TRUE(handle(wire::TransferChunk{"idle", 0, 0, {1, 2}}));  // dropped silently
  EXPECT_TRUE(state_.file_receives.empty());

  // An abort that matches nothing is still remembered as Rejected.
  ASSERT_TRUE(handle(wire::TransferAbort{"nothing"}));
  EXPECT_EQ(state_.recent_ids.find("nothing"), DeliveryStatus::Rejected);
  // An empty entry list suffices: the remembered Rejected mark answers the start.
  ASSERT_TRUE(handle(wire::TransferStart{"nothing", newer, {}}));
  expect_answer("nothing", DeliveryStatus::Rejected);
}

TEST_F(DispatcherTest, AChunkFromAnotherConnectionIsDroppedAndDisconnectDropsReceives) {
  ASSERT_TRUE(handle(wire::TransferStart{
      "t", version(10), {wire::TransferEntry{"f", wire::EntryKind::File, 2, 0644}}}));
  // Receives are keyed by id and connection, so connection c_ + 1000 owns no receive "t" and its
  // chunk is dropped.
  ASSERT_TRUE(handle_incoming_message(IncomingEvent{c_ + 1000, wire::TransferChunk{"t", 0, 0, {9, 9}}},
                                      clipboard_, state_, transport_, now_));
  ASSERT_TRUE(handle(wire::TransferChunk{"t", 0, 0, {1, 2}}));  // still the first chunk here
  // An event without a message means the connection closed; every receive of c_ goes with it.
  ASSERT_TRUE(handle_incoming_message(IncomingEvent{c_, std::nullopt}, clipboard_, state_,
                                      transport_, now_));
  EXPECT_TRUE(state_.file_receives.empty());
}

}  // namespace
}  // namespace quillet::sync
