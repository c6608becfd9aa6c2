#include "sync/engine.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "clipboard/memory.hpp"
#include "files/test_cache.hpp"
#include "i18n/context.hpp"
#include "transport/test_link.hpp"

namespace quillet::sync {
namespace {

using namespace std::chrono_literals;
using transport::ConnectionId;

DeviceId device(uint8_t n) {
  DeviceId id;
  id.bytes[0] = n;
  return id;
}

clipboard::ClipboardSnapshot text(std::string value) {
  return std::make_shared<const std::string>(std::move(value));
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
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

  void start() {
    thread = std::thread([this] { (void)run_sync_engine(clipboard, transport, incoming.second, id, status); });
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

TEST_F(EnginesTest, ValuesTravelOnAndNeverBack) {
  Node a(1), b(2), c(3);
  a.clipboard.set(std::string("already there"));
  a.link(b);
  b.link(c);
  for (Node* node : {&a, &b, &c}) node->start();
  std::this_thread::sleep_for(600ms);  // two cycles: what was there at start is not sent
  EXPECT_FALSE(b.holds<std::string>().has_value());

  a.clipboard.set(std::string("hello 世界"));
  ASSERT_TRUE(eventually([&] { return c.holds<std::string>() == "hello 世界"; }));
  EXPECT_EQ(b.holds<std::string>(), "hello 世界");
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
  ASSERT_TRUE(eventually([&] { return b.holds<std::vector<std::filesystem::path>>().has_value(); }));
  const auto received = *b.holds<std::vector<std::filesystem::path>>();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].filename(), "Docs");
  EXPECT_EQ(files::testing::read_file(received[0] / "a.txt"), "alpha");
  EXPECT_EQ(files::testing::read_file(received[0] / "sub" / "b.bin"),
            files::testing::pattern(3'000'000));
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(c.holds<image::RgbaImage>(), image);  // C keeps the image
  EXPECT_EQ(a.clipboard.writes(), 0u);
}

TEST_F(EnginesTest, ANewCopyCancelsALargeFileSend) {
  Node a(1), b(2);
  a.link(b);
  a.start();
  b.start();
  std::this_thread::sleep_for(300ms);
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
  std::this_thread::sleep_for(300ms);  // past the engines' look at what is there at start
  a.clipboard.set(std::string("copied while alone"));
  std::this_thread::sleep_for(400ms);
  a.link(b);
  ASSERT_TRUE(eventually([&] { return b.holds<std::string>() == "copied while alone"; }));
}

}  // namespace
}  // namespace quillet::sync
