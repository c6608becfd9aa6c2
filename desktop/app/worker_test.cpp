/*
 * Checks the worker's pure helpers and its turn-by-turn behaviour. `submit_target` and
 * `snapshots_equal` are tested with tables. `Worker` is driven one `turn` at a time against a real
 * test runtime, with `PostedEvents` collecting whatever it posts through the event-loop proxy. The
 * last test runs `worker_thread_main` on its own thread and checks that quitting or closing the
 * command channel stops the runtime. After that stop, a new runtime can start on the same
 * configuration.
 */
#include "app/worker.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "clipboard/memory.hpp"
#include "lib/invariant.hpp"
#include "pairing/state.hpp"
#include "runtime/test_runtime.hpp"
#include "lib/test_support.hpp"

namespace quillet::app {
namespace {

using runtime::RuntimeStatus;
using runtime::testing::listen_on;
using runtime::testing::test_parameters;

using testing::device;

// An offline peer whose id comes from `device(first)`; the cases compare only its name and id.
runtime::PeerStatus row(std::string name, uint8_t first) {
  return runtime::PeerStatus{.name = std::move(name), .id = device(first), .online = false};
}

// Resolves every interface name to nothing, so address parsing in `submit_target` gives the same
// result on any machine.
std::optional<uint32_t> no_interfaces(std::string_view) {
  return std::nullopt;
}

// The precedence is: a non-blank typed address wins, then an explicitly chosen device, then the
// number of nearby devices (zero means anyone, one means that device, two or more is refused).
TEST(SubmitTarget, FollowsAddressThenChosenDeviceThenNearbyCount) {
  i18n::set_language("en");
  struct Case {
    std::string name;
    Command::SubmitPairing submit;
    std::vector<runtime::PeerStatus> nearby;
    Result<JoinTarget> expected;
  };
  // This is the English text because the language was set to "en" just above; the refusal case
  // compares against it.
  const std::string select = "Select the device you want to pair.";
  // The "blanks around the address" case shows that `submit_target` passes the text on untouched.
  // The parser accepts the surrounding blanks and supplies port 57321 when none is typed.
  const std::vector<Case> cases = {
      {"typed address wins over a chosen device",
       {"123456", "192.168.1.10:4000", device(7)},
       {row("A", 1), row("B", 2)},
       JoinAt{*SocketAddress::parse("192.168.1.10:4000")}},
      {"blanks around the address are left to the parser",
       {"123456", "  10.0.0.2  ", std::nullopt},
       {},
       JoinAt{*SocketAddress::parse("10.0.0.2:57321")}},
      {"blanks only: chosen device",
       {"123456", "   ", device(7)},
       {row("A", 1), row("B", 2)},
       JoinNearby{device(7).to_hex()}},
      {"no device, none nearby: anyone", {"123456", "", std::nullopt}, {}, JoinNearby{}},
      {"no device, one nearby: that one",
       {"123456", "", std::nullopt},
       {row("A", 1)},
       JoinNearby{device(1).to_hex()}},
      {"no device, two nearby: refused",
       {"123456", "", std::nullopt},
       {row("A", 1), row("B", 2)},
       fail(Error::message(select))},
  };
  // Each case starts from an empty status with only `nearby` filled, since that is all
  // `submit_target` reads from the previous turn.
  for (const Case& c : cases) {
    RuntimeStatus working;
    working.nearby = c.nearby;
    const auto got = submit_target(c.submit, working, no_interfaces);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(*got, *c.expected) << c.name;
    } else {
      // Errors are compared by their rendered text, so both the wording and any context must
      // match.
      EXPECT_EQ(got.error().full_form(), c.expected.error().full_form()) << c.name;
    }
  }
  // An unparsable address must fail with some message; its exact wording is left to the parser.
  const auto bad = submit_target({"123456", "not an address", std::nullopt}, {}, no_interfaces);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().full_form().empty());
}

// Each entry changes exactly one visible field, and `snapshots_equal` must report a difference for
// every one of them.
TEST(SnapshotsEqual, EveryVisibleFieldCounts) {
  RuntimeStatus base;
  base.peers = {row("Desk", 1)};
  base.nearby = {row("Laptop", 2)};
  const std::vector<std::pair<std::string, std::function<void(RuntimeStatus&)>>> changes = {
      {"listen addresses",
       [](auto& s) { s.listen_addresses = {*SocketAddress::parse("1.2.3.4:5")}; }},
      {"peer online", [](auto& s) { s.peers[0].online = true; }},
      {"peer name", [](auto& s) { s.peers[0].name = "Den"; }},
      {"peer added", [](auto& s) { s.peers.push_back(row("Den", 3)); }},
      {"nearby id", [](auto& s) { s.nearby[0].id = device(9); }},
      {"pairing code", [](auto& s) { s.pairing_code = "123456"; }},
      {"pairing error", [](auto& s) { s.pairing_error = "bad"; }},
      {"notice", [](auto& s) { s.notice = "no mDNS"; }},
      {"sync message", [](auto& s) { s.sync_message = "stuck"; }},
      {"listen", [](auto& s) { s.listen = *SocketAddress::parse("1.2.3.4:5"); }},
      {"seconds left", [](auto& s) { s.code_seconds_left = 7; }},
      {"paired", [](auto& s) { s.paired = true; }},
      {"sending files", [](auto& s) { s.sending_files = true; }},
      {"attempt phase", [](auto& s) { s.attempt_phase = runtime::kAttemptConnecting; }},
  };
  // A snapshot must equal itself, or an unchanged status would be posted on every turn.
  EXPECT_TRUE(snapshots_equal(base, base));
  for (const auto& [name, change] : changes) {
    // Each change is applied to a fresh copy, so it is measured alone against `base`.
    RuntimeStatus changed = base;
    change(changed);
    EXPECT_FALSE(snapshots_equal(base, changed)) << name;
  }
}

// Everything the worker posts, in order.
class PostedEvents {
 public:
  // The queue's callback wakes `next()` on every post. `ready_` is declared before `queue_`, so it
  // is already constructed when the callback is installed.
  PostedEvents()
      : queue_(std::make_shared<shell::EventQueue>([this] { ready_.notify_all(); })),
        proxy_(queue_) {}
  [[nodiscard]] const shell::EventLoopProxy& proxy() const { return proxy_; }
  /// What was posted since the last call.
  std::vector<UserEvent> take() {
    std::vector<UserEvent> out;
    // Every posted item must be a `UserEvent`; `std::get` throws on anything else, which fails the
    // test.
    for (auto& event : queue_->take_all()) out.push_back(std::get<UserEvent>(std::move(event)));
    return out;
  }
  /// Waits for the next post of a worker running on its own thread.
  UserEvent next() {
    // The lock exists only because `condition_variable::wait_for` needs one.
    std::unique_lock lock(mutex_);
    for (;;) {
      // The loop polls, then waits at most 50 ms. A post that lands between `take_all` and
      // `wait_for` therefore costs one short wait instead of a hang.
      auto events = queue_->take_all();
      if (!events.empty()) {
        // A worker thread posts once per turn, so exactly one event is expected per wake-up here.
        EXPECT_EQ(events.size(), 1u);
        return std::get<UserEvent>(std::move(events.front()));
      }
      ready_.wait_for(lock, std::chrono::milliseconds(50));
    }
  }
  // Closing the queue makes the worker's next post fail; `AFailedPostEndsTheWorker` relies on
  // this.
  void close() { queue_->close(); }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::shared_ptr<shell::EventQueue> queue_;
  shell::EventLoopProxy proxy_;
};

// Throws if the event is not a status event, which turns a wrong event kind into a test failure.
const RuntimeStatus& status_of(const UserEvent& event) {
  return std::get<UserEvent::Status>(event.value).status;
}

// Reports two devices that offer a code, and tells when it first did.
class TwoNearby : public transport::DiscoveryPoller {
 public:
  explicit TwoNearby(std::shared_ptr<std::promise<void>> seen) : seen_(std::move(seen)) {}
  // The poller fills `discovered` only on its first poll. Later polls return early, so the promise
  // is set only once (a second `set_value` would throw).
  void poll(const pairing::SharedPairing& pairing) override {
    auto state = pairing::lock_state(*pairing);
    if (!state->discovered.empty()) return;
    const auto address = *SocketAddress::parse("127.0.0.1:9");
    // Both devices share one address and differ only by name and id (1 and 2), so `submit_target`
    // cannot pick one by count.
    state->discovered.push_back({"Desk", {address}, device(1), true});
    state->discovered.push_back({"Laptop", {address}, device(2), true});
    seen_->set_value();
  }

 private:
  std::shared_ptr<std::promise<void>> seen_;
};

class WorkerTest : public runtime::testing::RuntimeTest {
 protected:
  // Every call gives the same config directory under the fixture's temp path. The lock tests
  // depend on this: two runtimes from these parameters collide.
  runtime::StartParameters parameters() { return test_parameters(memory_, temp() / "config"); }
  std::shared_ptr<clipboard::MemoryClipboard> memory_ =
      std::make_shared<clipboard::MemoryClipboard>();
  PostedEvents posted_;
};

TEST_F(WorkerTest, PostsUnchangedSnapshotsOnceAndAgainAfterAnyCommand) {
  Worker worker(listen_on("127.0.0.1:0"), posted_.proxy(), parameters());
  // The first turn starts the runtime and always posts, because nothing has been published yet.
  ASSERT_TRUE(worker.turn(std::nullopt));
  auto first = posted_.take();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(status_of(first[0]).listen.has_value()) << "the first turn started the runtime";

  // No command and an unchanged snapshot means nothing is posted.
  ASSERT_TRUE(worker.turn(std::nullopt));
  EXPECT_TRUE(posted_.take().empty());

  // `ShowSettings` leaves the snapshot as it was, but any handled command forces a post.
  ASSERT_TRUE(worker.turn(Command::ShowSettings{}));
  auto after_command = posted_.take();
  ASSERT_EQ(after_command.size(), 1u);
  EXPECT_TRUE(snapshots_equal(status_of(after_command[0]), status_of(first[0])));

  // Starting pairing puts a code into the snapshot; cancelling removes it again.
  ASSERT_TRUE(worker.turn(Command::StartPairing{}));
  auto with_code = posted_.take();
  ASSERT_EQ(with_code.size(), 1u);
  EXPECT_TRUE(status_of(with_code[0]).pairing_code.has_value());

  ASSERT_TRUE(worker.turn(Command::CancelPairing{}));
  auto cancelled = posted_.take();
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_FALSE(status_of(cancelled[0]).pairing_code.has_value());
}

TEST_F(WorkerTest, CommandErrorIsKeptUntilTheNextCommand) {
  Worker worker(listen_on("127.0.0.1:0"), posted_.proxy(), parameters());
  // An unreachable host fails the command, and the worker keeps the error in `pairing_error`.
  ASSERT_TRUE(worker.turn(Command::SubmitPairing{"123456", "no such host", std::nullopt}));
  auto failed = posted_.take();
  ASSERT_EQ(failed.size(), 1u);
  const auto error = status_of(failed[0]).pairing_error;
  ASSERT_TRUE(error.has_value());

  // The kept error renders identically on the next turn, so the snapshot does not change and
  // nothing is posted.
  ASSERT_TRUE(worker.turn(std::nullopt));
  EXPECT_TRUE(posted_.take().empty()) << "the kept error makes no change of its own";

  // Any handled command, even one unrelated to pairing, clears the kept error.
  ASSERT_TRUE(worker.turn(Command::ToggleManualAddress{}));
  auto next = posted_.take();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(status_of(next[0]).pairing_error, std::nullopt);
}

TEST_F(WorkerTest, AKeptCommandErrorFollowsTheLanguage) {
  Worker worker(listen_on("127.0.0.1:0"), posted_.proxy(), parameters());
  // A 2-digit code is refused before the address is looked at, which gives a fixed message to
  // compare.
  ASSERT_TRUE(worker.turn(Command::SubmitPairing{"12", "127.0.0.1:4000", std::nullopt}));
  auto refused = posted_.take();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(status_of(refused[0]).pairing_error, "Enter a 6-digit pairing code");

  // The kept error is re-rendered in the current language each turn, so switching language changes
  // the snapshot and causes a post.
  i18n::set_language("zh");
  ASSERT_TRUE(worker.turn(std::nullopt));
  auto switched = posted_.take();
  // English is restored before the assertions, so a failing `ASSERT` cannot leave "zh" set for
  // later tests.
  i18n::set_language("en");
  ASSERT_EQ(switched.size(), 1u);
  EXPECT_EQ(status_of(switched[0]).pairing_error, "请输入 6 位数字配对码");
}

TEST_F(WorkerTest, TwoNearbyDevicesWithoutAChoiceAreRefused) {
  auto seen = std::make_shared<std::promise<void>>();
  auto discovered = seen->get_future();
  runtime::StartParameters with_discovery = parameters();
  // Discovery is replaced so the runtime's poller reports the two devices above.
  with_discovery.start_discovery =
      [seen](const DeviceConfig&, const SocketAddress&,
             const SharedSyncStatus&) -> Result<std::unique_ptr<transport::DiscoveryPoller>> {
    return std::make_unique<TwoNearby>(seen);
  };
  Worker worker(listen_on("127.0.0.1:0"), posted_.proxy(), std::move(with_discovery));
  // The first turn starts the runtime and its discovery. The wait ensures the poller has reported
  // before the second turn. That turn copies the two devices into the working status, which
  // `submit_target` reads on the turn that follows.
  ASSERT_TRUE(worker.turn(std::nullopt));
  discovered.wait();
  ASSERT_TRUE(worker.turn(std::nullopt));
  posted_.take();

  // With no address and no chosen device, the two nearby devices make the submit ambiguous. It is
  // refused, and no attempt starts.
  ASSERT_TRUE(worker.turn(Command::SubmitPairing{"123456", "", std::nullopt}));
  auto refused = posted_.take();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(status_of(refused[0]).nearby.size(), 2u);
  EXPECT_EQ(status_of(refused[0]).pairing_error, "Select the device you want to pair.");
  EXPECT_EQ(status_of(refused[0]).attempt_phase, runtime::kNoAttempt);
}

TEST_F(WorkerTest, FailedStartPostsFatalAndEnds) {
  // `holder` keeps a runtime on the same configuration alive for the whole test, so the worker's
  // own start fails.
  auto holder = runtime::start_runtime(listen_on("127.0.0.1:0"), parameters());
  ASSERT_TRUE(holder) << holder.error().full_form();
  Worker worker(listen_on("127.0.0.1:0"), posted_.proxy(), parameters());
  // A failed start ends the worker even though a command is waiting. It posts only a `Fatal` event
  // with the in-use text.
  EXPECT_FALSE(worker.turn(Command::StartPairing{}));
  auto events = posted_.take();
  ASSERT_EQ(events.size(), 1u);
  const auto* fatal = std::get_if<UserEvent::Fatal>(&events[0].value);
  ASSERT_NE(fatal, nullptr);
  EXPECT_EQ(fatal->text, i18n::tr("config.already_in_use"));
}

TEST_F(WorkerTest, AFailedPostEndsTheWorker) {
  Worker worker(listen_on("127.0.0.1:0"), posted_.proxy(), parameters());
  // The queue is closed before the first turn, so its unconditional first post fails and `turn`
  // returns false.
  posted_.close();
  EXPECT_FALSE(worker.turn(std::nullopt));
}

TEST_F(WorkerTest, ThreadEndsOnQuitOrAClosedChannelAndFreesTheLock) {
  // This runs once ending by `Quit` and once ending by a closed channel.
  for (const bool quit : {true, false}) {
    auto [sender, receiver] = channel::unbounded<Command>();
    std::thread thread = spawn_thread([&, receiver = std::move(receiver)]() mutable {
      worker_thread_main(
          {listen_on("127.0.0.1:0"), std::move(receiver), posted_.proxy(), parameters()});
    });
    // Waiting for the first status ensures the worker has started its runtime before it is told to
    // end.
    ASSERT_TRUE(std::holds_alternative<UserEvent::Status>(posted_.next().value));
    if (quit) {
      sender.send(Command::Quit{});
    } else {
      // Moving the only sender into a local that goes out of scope drops it at once, which closes
      // the channel.
      auto dropped = std::move(sender);
    }
    // After the join, starting another runtime on the same configuration only succeeds if the
    // worker's runtime was stopped and released its hold.
    thread.join();
    // The runtime is stopped: another one can take the same configuration.
    EXPECT_TRUE(runtime::start_runtime(listen_on("127.0.0.1:0"), parameters()))
        << (quit ? "quit" : "closed channel");
  }
}

}  // namespace
}  // namespace quillet::app
