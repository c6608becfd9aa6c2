#include "sync/engine.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "clipboard/memory.hpp"
#include "files/test_cache.hpp"
#include "i18n/context.hpp"
#include "image/png.hpp"
#include "image/test_images.hpp"
#include "lib/test_support.hpp"
#include "sync/test_peer_images.hpp"
#include "transport/test_link.hpp"
#include "transport/test_nodes.hpp"

namespace quillet::sync {
namespace {

using quillet::testing::device;
using quillet::testing::eventually;

using namespace std::chrono_literals;
using transport::ConnectionId;

clipboard::ClipboardSnapshot text(std::string value) {
  return std::make_shared<const std::string>(std::move(value));
}

TEST(Engine, BackoffDoublesToThirtySecondsAndFailuresPrintOncePerText) {
  i18n::set_language("en");
  SyncState state = new_sync_state(device(1));
  ASSERT_TRUE(note_local_snapshot(state, text("value")));
  const std::vector<ConnectionId> connected = {7};
  const Instant t0 = Clock::now();
  const Status rejected = fail(tr_error("sync.delivery_rejected"));
  ::testing::internal::CaptureStderr();
  std::vector<int64_t> delays;
  for (int n = 0; n < 7; ++n) {
    record_delivery_outcome(state, state.current_version, {7}, connected, rejected, t0);
    delays.push_back(state.backoff.at(7).delay.count());
    EXPECT_FALSE(needs_send(state, t0, 7));
    EXPECT_TRUE(needs_send(state, t0 + state.backoff.at(7).delay, 7));
  }
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(delays, (std::vector<int64_t>{1, 2, 4, 8, 16, 30, 30}));
  EXPECT_EQ(printed,
            "Clipboard sync: unable to send: The other device could not apply the clipboard "
            "content; retrying\n");

  // Success clears the back-off; an outcome of an older version or a closed connection counts
  // for nothing.
  record_delivery_outcome(state, state.current_version, {7}, connected, Status{}, t0);
  EXPECT_TRUE(state.up_to_date.contains(7));
  EXPECT_FALSE(state.send_error.has_value());
  record_delivery_outcome(state, state.current_version, {8}, connected, rejected, t0);
  EXPECT_FALSE(state.backoff.contains(8));
  EXPECT_FALSE(state.up_to_date.contains(8));
}

TEST(Engine, LocalVersionsAlwaysMoveForward) {
  SyncState state = new_sync_state(device(1));
  const auto wall = std::chrono::system_clock::time_point(std::chrono::milliseconds(5'000'000));
  ASSERT_TRUE(note_local_snapshot(state, text("a"), wall));
  EXPECT_EQ(state.current_version, (VersionStamp{5'000'000, device(1)}));
  // The same content again makes no version.
  ASSERT_TRUE(note_local_snapshot(state, text("a"), wall + 1h));
  EXPECT_EQ(state.current_version.millis, 5'000'000u);
  // A clock set back an hour still gives a newer version.
  ASSERT_TRUE(note_local_snapshot(state, text("b"), wall - 1h));
  EXPECT_EQ(state.current_version.millis, 5'000'001u);
  EXPECT_EQ(state.held_version, state.current_version);

  auto cached = std::make_shared<files::OutgoingFiles>();
  cached->in_own_cache = true;
  cached->fingerprint = 42;
  EXPECT_FALSE(note_local_snapshot(state, files::SharedOutgoingFiles(cached)));
  EXPECT_EQ(state.current_version.millis, 5'000'001u);

  EXPECT_EQ(next_message_id(state), state.id_prefix + "-1");
  EXPECT_EQ(next_message_id(state), state.id_prefix + "-2");
}

TEST(Engine, DeliveryWaitOutcomes) {
  i18n::set_language("en");
  struct Case {
    const char* name;
    std::optional<wire::DeliveryStatus> status;
    bool cancelled;
    bool sent;
    bool close_channel;
    std::string expected;  // empty: success
  };
  const Case cases[] = {
      {"applied", wire::DeliveryStatus::Applied, false, true, false, ""},
      {"superseded", wire::DeliveryStatus::Superseded, false, true, false, ""},
      {"rejected", wire::DeliveryStatus::Rejected, false, true, false,
       "The other device could not apply the clipboard content; retrying"},
      {"answer beats a failed send", wire::DeliveryStatus::Applied, false, false, false, ""},
      {"failed send", std::nullopt, false, false, false, "send failed"},
      {"cancelled", std::nullopt, true, false, false, ""},
      {"channel closed", std::nullopt, false, true, true, "The device connection is closed"},
      {"silence", std::nullopt, false, true, false,
       "The other device did not confirm delivery; retrying"},
  };
  for (const Case& c : cases) {
    auto [tx, rx] = channel::bounded<wire::DeliveryStatus>(1);
    if (c.status) {
      ASSERT_TRUE(tx.send(*c.status));
    }
    if (c.close_channel) auto gone = std::move(tx);
    const auto cancel = transport::make_flag(c.cancelled);
    // A clock that jumps a second per look, so that the 10 s deadline passes at once.
    Instant fake = Clock::now();
    const auto now = [&] { return fake += 1s; };
    const Status sent = c.sent ? Status{} : Status(fail(Error::message("send failed")));
    const Status result = wait_for_delivery(sent, rx, cancel, now);
    EXPECT_EQ(result ? std::string() : result.error().full_form(), c.expected) << c.name;
  }
}

// One engine with its registry, incoming channel and in-memory clipboard, on its own thread.
struct Node {
  explicit Node(uint8_t n) : id(device(n)) {}
  ~Node() { stop(); }

  void start(std::chrono::milliseconds cycle = kCycle) {
    thread = std::thread([this, cycle] {
      (void)run_sync_engine(clipboard, transport, incoming.second, id, status, cycle);
    });
  }
  void stop() {
    transport::shutdown(transport);
    if (thread.joinable()) thread.join();
  }
  void link(Node& other) {
    transport::testing::join_registries(transport, id, incoming.first, other.transport, other.id,
                                        other.incoming.first);
  }
  template <class T>
  std::optional<T> holds() const {
    const auto value = clipboard.get();
    if (const T* held = std::get_if<T>(&value)) return *held;
    return std::nullopt;
  }

  DeviceId id;
  transport::Transport transport = transport::new_transport();
  std::pair<transport::IncomingSender, IncomingReceiver> incoming =
      channel::bounded<transport::IncomingEvent>(32);
  clipboard::MemoryClipboard clipboard;
  SharedSyncStatus status = std::make_shared<SyncStatus>();
  std::thread thread;
};

class EnginesTest : public files::testing::CacheTest {};

// Waits until `node`'s engine has finished `count` captures of a clipboard holding text or
// nothing (the one at start included).
bool captured(const Node& node, size_t count) {
  return eventually([&] { return node.clipboard.text_reads() >= count; });
}

TEST_F(EnginesTest, ValuesTravelOnAndNeverBack) {
  Node a(1), b(2), c(3);
  a.clipboard.set(std::string("already there"));
  a.link(b);
  b.link(c);
  for (Node* node : {&a, &b, &c}) node->start();
  // The capture at start and two cycles': a send of what was there would have begun a cycle ago.
  ASSERT_TRUE(captured(a, 3));

  a.clipboard.set(std::string("hello 世界"));
  ASSERT_TRUE(eventually([&] { return c.holds<std::string>() == "hello 世界"; }));
  EXPECT_EQ(b.holds<std::string>(), "hello 世界");
  EXPECT_EQ(b.clipboard.writes(), 1u) << "what was there at start was sent";
  EXPECT_EQ(a.clipboard.writes(), 0u);  // not sent back to where it came from

  image::RgbaImage image{2, 1, {255, 0, 0, 255, 0, 0, 255, 128}};
  a.clipboard.set(image);
  ASSERT_TRUE(eventually([&] { return c.holds<image::RgbaImage>() == image; }));
  EXPECT_EQ(b.holds<image::RgbaImage>(), image);

  // A folder reaches B verified; received files are not passed on to C.
  const auto folder = tmp() / "Docs";
  std::filesystem::create_directories(folder / "sub");
  files::testing::write_file(folder / "a.txt", "alpha");
  files::testing::write_file(folder / "sub" / "b.bin", files::testing::pattern(3'000'000));
  a.clipboard.set(std::vector<std::filesystem::path>{folder});
  ASSERT_TRUE(
      eventually([&] { return b.holds<std::vector<std::filesystem::path>>().has_value(); }));
  const auto received = *b.holds<std::vector<std::filesystem::path>>();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].filename(), "Docs");
  EXPECT_EQ(files::testing::read_file(received[0] / "a.txt"), "alpha");
  EXPECT_EQ(files::testing::read_file(received[0] / "sub" / "b.bin"),
            files::testing::pattern(3'000'000));
  // A later text passes B after the files did: C must get it without the files in between.
  a.clipboard.set(std::string("after the files"));
  ASSERT_TRUE(eventually([&] { return c.holds<std::string>() == "after the files"; }));
  EXPECT_EQ(c.clipboard.writes(), 3u) << "the received files were passed on";
  EXPECT_EQ(a.clipboard.writes(), 0u);
}

TEST_F(EnginesTest, ANewCopyCancelsALargeFileSend) {
  Node a(1), b(2);
  a.link(b);
  a.start();
  b.start();
  ASSERT_TRUE(captured(a, 1));
  // 256 MiB take the receiver at least eight cycles to take in; the new copy comes sooner.
  const auto folder = tmp() / "Big";
  std::filesystem::create_directories(folder);
  { std::ofstream(folder / "zeros.bin"); }
  std::filesystem::resize_file(folder / "zeros.bin", 256u << 20);
  a.clipboard.set(std::vector<std::filesystem::path>{folder});
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(a.status->mutex);
    return a.status->sending_files;
  }));
  a.clipboard.set(std::string("newer"));
  ASSERT_TRUE(eventually([&] { return b.holds<std::string>() == "newer"; }, 20s));
  EXPECT_EQ(b.clipboard.writes(), 1u) << "the cancelled file list reached the clipboard";
  std::lock_guard lock(a.status->mutex);
  EXPECT_FALSE(a.status->sending_files);
}

TEST_F(EnginesTest, APeerThatConnectsLaterGetsTheCurrentValue) {
  Node a(1), b(2);
  a.start();
  b.start();
  ASSERT_TRUE(captured(a, 1));  // past the engine's look at what is there at start
  a.clipboard.set(std::string("copied while alone"));
  a.link(b);
  ASSERT_TRUE(eventually([&] { return b.holds<std::string>() == "copied while alone"; }));
}

// A peer whose encoder writes other bytes than ours for the same pixels: the applied image,
// captured again, must keep the fingerprint it came with, or it goes straight back as a new
// value (and two such computers would pass it to and fro without end).
TEST_F(EnginesTest, AnImageEncodedByAnotherEncoderIsPassedOnButNotSentBack) {
  struct Case {
    const char* name;
    int filters;
    int level;
  };
  const Case cases[] = {
      {"stored rows", SPNG_FILTER_CHOICE_NONE, 0},
      {"zlib level 9, every filter", SPNG_FILTER_CHOICE_ALL, 9},
  };
  uint64_t millis = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t width = 40, height = 30;
    const std::vector<uint8_t> pixels = image::testing::drawing(width, height);
    const std::vector<uint8_t> png =
        image::testing::foreign_png(width, height, pixels, c.filters, c.level);
    ASSERT_FALSE(png.empty());
    ASSERT_NE(png, *image::encode_png(width, height, pixels)) << "not another encoding";

    Node a(1);
    auto source = transport::testing::register_link(transport::testing::make_link(), a.transport,
                                                    device(10), a.incoming.first);
    auto other = transport::testing::register_link(transport::testing::make_link(), a.transport,
                                                   device(11), a.incoming.first);
    for (auto* peer : {&source, &other}) transport::testing::limit_waits(peer->socket.get());
    a.start(10ms);
    const VersionStamp version{++millis, device(10)};
    ASSERT_NO_FATAL_FAILURE(testing::send_image(source, "from-10", version, width, height, png));
    const auto applied = source.receive();
    ASSERT_TRUE(applied);
    ASSERT_EQ(*applied,
              wire::WireMessage(wire::DeliveryResult{"from-10", wire::DeliveryStatus::Applied}));
    EXPECT_EQ(a.holds<image::RgbaImage>(), (image::RgbaImage{width, height, pixels}));

    // The other peer is offered the value as it came: the capture that made that send found
    // the applied fingerprint, so it made no version of its own.
    const auto passed_on = testing::receive_image(other);
    ASSERT_TRUE(passed_on);
    EXPECT_EQ(passed_on->start.version, version);
    EXPECT_EQ(passed_on->start.fingerprint, image::image_fingerprint(width, height, png));
    EXPECT_EQ(passed_on->png, png);

    // Later captures find nothing new either: the next thing the source hears of is a copy.
    const size_t reads = a.clipboard.image_reads();
    ASSERT_TRUE(eventually([&] { return a.clipboard.image_reads() >= reads + 3; }));
    a.clipboard.set(std::string("copied after the image"));
    const auto next = source.receive();
    ASSERT_TRUE(next);
    const auto* copied = std::get_if<wire::Clipboard>(&*next);
    ASSERT_TRUE(copied) << "the image went back to where it came from";
    EXPECT_EQ(copied->text, "copied after the image");
  }
}

// With a cycle of an hour only the first full cycle runs by the clock; everything after it
// happens because something woke the engine: a copy announced by the clipboard, an incoming
// value, a delivery result or a finished send. Stopping wakes it too.
TEST_F(EnginesTest, CopiesAndIncomingValuesAreHandledWithoutWaitingForTheCycle) {
  Node a(1), b(2);
  a.link(b);
  a.start(1h);
  b.start(1h);
  ASSERT_TRUE(captured(a, 2));  // the capture at start and the first cycle's
  ASSERT_TRUE(captured(b, 2));
  for (const std::string text : {"first", "second", "third"}) {
    a.clipboard.set(text);
    ASSERT_TRUE(eventually([&] { return b.holds<std::string>() == text; })) << text;
  }
  // Back to back: the next copy is made before the last one's answer has come back.
  a.clipboard.set(std::string("fourth"));
  a.clipboard.set(std::string("fifth"));
  ASSERT_TRUE(eventually([&] { return b.holds<std::string>() == "fifth"; }));
  b.clipboard.set(std::string("from b"));
  ASSERT_TRUE(eventually([&] { return a.holds<std::string>() == "from b"; }));
}

// What /proc shows of this process.
struct ProcessFigures {
  long threads = 0;
  long mappings = 0;
  long vm_kib = 0;
};

ProcessFigures process_figures() {
  ProcessFigures out;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) out.threads = std::stol(line.substr(8));
    if (line.starts_with("VmSize:")) out.vm_kib = std::stol(line.substr(7));
  }
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) ++out.mappings;
  return out;
}

// Every finished sending thread must be joined: one that is not keeps its stack mapped, and
// after some tens of thousands of sends no thread can start any more.
TEST_F(EnginesTest, ThousandsOfSendsLeaveNoThreadOrStackBehind) {
  constexpr int kPeers = 4;
  constexpr int kWarmUp = 20;
  constexpr int kRounds = 500;
  Node a(1);
  std::vector<transport::testing::Peer> peers;
  for (int p = 0; p < kPeers; ++p) {
    peers.push_back(transport::testing::register_link(transport::testing::make_link(), a.transport,
                                                      device(uint8_t(10 + p)), a.incoming.first));
    transport::testing::limit_waits(peers.back().socket.get());
  }
  a.start(1ms);
  // An applied value from a peer shows that the engine has read its clipboard at start, so
  // that every value set from now on is new to it.
  ASSERT_TRUE(peers[0].send(wire::Clipboard{"p-1", VersionStamp{1, device(10)}, "from a peer"}));
  const auto applied = peers[0].receive();
  ASSERT_TRUE(applied);
  ASSERT_EQ(*applied,
            wire::WireMessage(wire::DeliveryResult{"p-1", wire::DeliveryStatus::Applied}));

  // Each peer answers every value it gets; the value from the peer may still be passed on to
  // the others before the first new one.
  const auto round = [&](int n) {
    const std::string value = "value " + std::to_string(n);
    a.clipboard.set(value);
    for (auto& peer : peers) {
      for (bool arrived = false; !arrived;) {
        const auto message = peer.receive();
        ASSERT_TRUE(message) << "round " << n;
        const auto* sent = std::get_if<wire::Clipboard>(&*message);
        ASSERT_TRUE(sent) << "round " << n;
        ASSERT_TRUE(peer.send(wire::DeliveryResult{sent->id, wire::DeliveryStatus::Applied}));
        arrived = sent->text == value;
      }
    }
  };
  for (int n = 0; n < kWarmUp; ++n) ASSERT_NO_FATAL_FAILURE(round(n));
  const ProcessFigures before = process_figures();
  long most_threads = before.threads;
  for (int n = kWarmUp; n < kWarmUp + kRounds; ++n) {
    ASSERT_NO_FATAL_FAILURE(round(n));
    most_threads = std::max(most_threads, process_figures().threads);
  }
  const ProcessFigures after = process_figures();
  // At most one sending thread per connection is alive at any time.
  EXPECT_LE(most_threads, before.threads + kPeers);
  // A kept stack adds a mapping and 8 MiB each: 2000 sends would add thousands and gigabytes.
  EXPECT_LE(after.mappings, before.mappings + 64) << "mappings grew with the sends";
  EXPECT_LE(after.vm_kib, before.vm_kib + 256 * 1024) << "VmSize grew with the sends";
}

}  // namespace
}  // namespace quillet::sync
