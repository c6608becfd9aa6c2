/*
 * Tests discovery against a fake mDNS service that records browse and register calls in a shared
 * `FakeLog` and can be made to refuse them. The fixture keeps the senders of both event channels
 * and hands the receivers to `start_with`. Each test then pushes service or browse events, calls
 * `poll`, and checks the registrations, the pairing state's `discovered` list, the logged stderr
 * text and the rendered notice. Two plain tests pin down the `needs_registration` and
 * `standing_after` tables, and the last one runs the real Avahi start against a missing system
 * bus.
 */
#include "discovery/discovery.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "i18n/i18n.hpp"
#include "lib/test_support.hpp"

namespace quillet::discovery {
namespace {

using quillet::testing::device;

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

SocketAddress address(std::string_view text) {
  // Dereferences the parse result without checking; every address written in these tests parses.
  return *SocketAddress::parse(text);
}

// Records what discovery asks of the mDNS service; fails while `failure` is set.
struct FakeLog {
  // Shared by pointer between the test and `FakeService`, so the test can still inspect calls
  // after the service has been moved into `Discovery`.
  std::vector<std::string> browsed;
  std::vector<ServiceRecord> registered;
  std::optional<std::string> failure;
};

class FakeService : public MdnsService {
 public:
  explicit FakeService(std::shared_ptr<FakeLog> log) : log_(std::move(log)) {}
  Status browse(const std::string& service_type) override {
    // While `failure` is set a call returns that text as its error and records nothing, so
    // `registered` counts only successful registrations.
    if (log_->failure) return fail(Error::message(*log_->failure));
    log_->browsed.push_back(service_type);
    return {};
  }
  Status register_record(const ServiceRecord& record) override {
    if (log_->failure) return fail(Error::message(*log_->failure));
    log_->registered.push_back(record);
    return {};
  }

 private:
  std::shared_ptr<FakeLog> log_;
};

// A resolved record of `id_text` with the given TXT entries and one IPv4 address.
ResolvedService resolved(std::vector<TxtProperty> txt) {
  ResolvedService service;
  service.instance_name = "instance";
  service.port = 57321;
  service.addresses = {{address("10.0.0.2:0"), 2}};
  service.txt = std::move(txt);
  return service;
}

std::vector<TxtProperty> valid_txt(uint8_t id, std::string name = "peer") {
  // Passes every check in `take_resolved`. The empty "pairing" value means the peer is not
  // offering pairing, and the default name is "peer".
  return {{"id", device(id).to_hex()}, {"name", name}, {"protocol", "4"}, {"pairing", ""}};
}

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::set_language("en");
    // Both channels are unbounded, so `send` in a test never waits for `poll`.
    auto [service_sender, service_receiver] = channel::unbounded<ServiceEvent>();
    auto [browse_sender, browse_receiver] = channel::unbounded<BrowseEvent>();
    // The senders stay in the fixture so tests can inject events after the receivers have gone
    // into the connection.
    service_sender_.emplace(std::move(service_sender));
    browse_sender_.emplace(std::move(browse_sender));
    connection_.emplace(MdnsConnection{std::make_unique<FakeService>(log_),
                                       std::move(service_receiver), std::move(browse_receiver),
                                       std::nullopt});
    // The pairing state uses device(1) as its own id, the same id the started config uses, which
    // makes the own-id rejection testable.
    state_ = std::make_shared<PoisonMutex<pairing::PairingState>>(pairing::PairingState{
        ConfigStore{DeviceConfig{device(1), "this computer", {}}, {}, UniqueFd{}},
        {},
        pairing::phase::Idle{}});
  }

  Discovery start_discovery() {
    // Moves the fixture's connection out, so each test may start discovery only once.
    auto started = start_with(std::move(*connection_), DeviceConfig{device(1), "this computer", {}},
                              address("[::]:57321"), status_);
    // EXPECT rather than ASSERT because this is not a void function; a failed start then
    // dereferences an error result.
    EXPECT_TRUE(started.has_value());
    return *std::move(started);
  }

  void resolve(std::vector<TxtProperty> txt) {
    browse_sender_->send(ServiceResolved{resolved(std::move(txt))});
  }

  std::vector<pairing::DiscoveredDevice> discovered() {
    return pairing::lock_state(*state_)->discovered;
  }
  void set_phase(pairing::PairingPhase phase) { pairing::lock_state(*state_)->phase = phase; }
  std::optional<std::string> notice() {
    // Reads the notice under the status mutex, as `set_notice` writes it, and renders it to text
    // for comparison.
    std::lock_guard lock(status_->mutex);
    if (!status_->notice) return std::nullopt;
    return i18n::render(*status_->notice);
  }

  std::shared_ptr<FakeLog> log_ = std::make_shared<FakeLog>();
  std::optional<channel::Sender<ServiceEvent>> service_sender_;
  std::optional<channel::Sender<BrowseEvent>> browse_sender_;
  std::optional<MdnsConnection> connection_;
  pairing::SharedPairing state_;
  SharedSyncStatus status_ = std::make_shared<SyncStatus>();
};

TEST_F(DiscoveryTest, StartBrowsesThenRegistersWithoutPairingMark) {
  // Starting must browse exactly the service type once and register exactly one record, built the
  // same way with the pairing mark off.
  Discovery discovery = start_discovery();
  EXPECT_EQ(log_->browsed, std::vector<std::string>{"_quillet._tcp.local."});
  ASSERT_EQ(log_->registered.size(), 1u);
  EXPECT_EQ(log_->registered[0], *build_service_record(DeviceConfig{device(1), "this computer", {}},
                                                       address("[::]:57321"), false));
}

TEST_F(DiscoveryTest, StartFailsWithTheServiceErrorText) {
  // The failure makes the browse call fail, which comes first; the returned error's full form is
  // the service's text unchanged.
  log_->failure = "Daemon not running";
  auto started = start_with(std::move(*connection_), DeviceConfig{device(1), "x", {}},
                            address("[::]:1"), status_);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().full_form(), "Daemon not running");
}

TEST_F(DiscoveryTest, AcceptsOnlyRecordsThatPassEveryCheck) {
  const std::string own = device(1).to_hex();
  const std::string peer = device(0xab).to_hex();
  std::string upper = peer;
  // Upper-cases the peer's hex id to check that ids are parsed regardless of case.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string what;
    std::vector<TxtProperty> txt;
    // An empty `name` means the record must be rejected; otherwise it is the name the accepted
    // entry must carry.
    std::optional<std::string> name;  // nothing: ignored
    bool pairing = false;
  };
  const std::vector<Case> cases = {
      {"plain", {{"id", peer}, {"name", "Desk"}, {"protocol", "4"}, {"pairing", ""}}, "Desk"},
      {"plus sign", {{"id", peer}, {"name", "D"}, {"protocol", "+4"}}, "D"},
      {"leading zeros", {{"id", peer}, {"name", "D"}, {"protocol", "0004"}}, "D"},
      {"keys in other case", {{"ID", peer}, {"Name", "D"}, {"PROTOCOL", "4"}}, "D"},
      {"upper-case id", {{"id", upper}, {"name", "D"}, {"protocol", "4"}}, "D"},
      {"no name", {{"id", peer}, {"protocol", "4"}}, "Quillet"},
      {"name without value", {{"id", peer}, {"name", std::nullopt}, {"protocol", "4"}}, ""},
      {"name not UTF-8", {{"id", peer}, {"name", "\xff\xfe"}, {"protocol", "4"}}, ""},
      {"pairing", {{"id", peer}, {"protocol", "4"}, {"pairing", "digits-v1"}}, "Quillet", true},
      {"other pairing", {{"id", peer}, {"protocol", "4"}, {"pairing", "DIGITS-V1"}}, "Quillet"},
      {"protocol 4.0", {{"id", peer}, {"protocol", "4.0"}}, std::nullopt},
      {"protocol 5", {{"id", peer}, {"protocol", "5"}}, std::nullopt},
      {"protocol wraps to 4", {{"id", peer}, {"protocol", "65540"}}, std::nullopt},
      {"protocol sign only", {{"id", peer}, {"protocol", "+"}}, std::nullopt},
      {"protocol empty", {{"id", peer}, {"protocol", ""}}, std::nullopt},
      {"protocol without value", {{"id", peer}, {"protocol", std::nullopt}}, std::nullopt},
      {"protocol missing", {{"id", peer}}, std::nullopt},
      {"first protocol counts", {{"id", peer}, {"protocol", "5"}, {"protocol", "4"}}, std::nullopt},
      {"id of 31", {{"id", peer.substr(1)}, {"protocol", "4"}}, std::nullopt},
      {"id of 33", {{"id", peer + "a"}, {"protocol", "4"}}, std::nullopt},
      {"id not hex", {{"id", "g" + peer.substr(1)}, {"protocol", "4"}}, std::nullopt},
      {"id without value", {{"id", std::nullopt}, {"protocol", "4"}}, std::nullopt},
      {"id missing", {{"protocol", "4"}}, std::nullopt},
      {"own id", {{"id", own}, {"protocol", "4"}}, std::nullopt},
  };
  Discovery discovery = start_discovery();
  for (const Case& c : cases) {
    // Cleared for every case so an entry left from an earlier case cannot satisfy the check.
    pairing::lock_state(*state_)->discovered.clear();
    resolve(c.txt);
    poll(discovery, state_);
    const auto found = discovered();
    if (!c.name) {
      EXPECT_TRUE(found.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(found.size(), 1u) << c.what;
    EXPECT_EQ(found[0].id, device(0xab)) << c.what;
    EXPECT_EQ(found[0].name, *c.name) << c.what;
    EXPECT_EQ(found[0].pairing, c.pairing) << c.what;
    EXPECT_EQ(found[0].addresses, std::vector{address("10.0.0.2:57321")}) << c.what;
  }
}

TEST_F(DiscoveryTest, RecordWithoutAddressesIsIgnoredAndKeepsTheNotice) {
  Discovery discovery = start_discovery();
  // Set directly without the lock; no other thread touches the status in this test.
  status_->notice = Message("earlier trouble");
  ResolvedService service = resolved(valid_txt(2));
  // A record that passes the TXT checks but has no addresses is dropped before the notice is
  // cleared.
  service.addresses.clear();
  browse_sender_->send(ServiceResolved{service});
  poll(discovery, state_);
  EXPECT_TRUE(discovered().empty());
  EXPECT_EQ(notice(), "earlier trouble");
}

TEST_F(DiscoveryTest, LogsNewOrChangedEntriesAndMovesRepeatsToTheEnd) {
  Discovery discovery = start_discovery();
  ResolvedService second = resolved(valid_txt(2, "second"));
  // Given link-local first, yet the expected log lists the IPv4 address first, and the IPv6 one
  // keeps its interface index as "%4".
  second.addresses = {{address("[fe80::2]:0"), 4}, {address("10.0.0.2:0"), 4}};

  CaptureStderr();
  browse_sender_->send(ServiceResolved{second});
  resolve(valid_txt(3, "third"));
  // Both records are new, so both are logged in arrival order.
  poll(discovery, state_);
  EXPECT_EQ(GetCapturedStderr(),
            "Device discovery: second [10.0.0.2:57321, [fe80::2%4]:57321]\n"
            "Device discovery: third [10.0.0.2:57321]\n");

  CaptureStderr();
  // Resending the unchanged record logs nothing but moves it behind device 3 in the list.
  browse_sender_->send(ServiceResolved{second});
  poll(discovery, state_);
  EXPECT_EQ(GetCapturedStderr(), "");
  auto found = discovered();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].id, device(3));
  EXPECT_EQ(found[1].id, device(2));

  CaptureStderr();
  // A changed name is logged again and replaces the old entry, which stays one entry and remains
  // at the end of the list.
  resolve(valid_txt(2, "renamed"));
  poll(discovery, state_);
  EXPECT_EQ(GetCapturedStderr(), "Device discovery: renamed [10.0.0.2:57321]\n");
  found = discovered();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[1].name, "renamed");
  EXPECT_EQ(found[1].addresses, std::vector{address("10.0.0.2:57321")});
}

TEST_F(DiscoveryTest, RemovesByInstanceNameOfTheServiceType) {
  Discovery discovery = start_discovery();
  resolve(valid_txt(0xab));
  poll(discovery, state_);
  const std::string hex = device(0xab).to_hex();
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // None of these names removes the entry: no trailing dot, another service type, no dot before
  // the type, upper-case hex, the bare id, and the type alone with an empty instance.
  for (const std::string& kept :
       {hex + "._quillet._tcp.local", hex + "._other._tcp.local.", hex + "_quillet._tcp.local.",
        upper + "._quillet._tcp.local.", hex, std::string("._quillet._tcp.local.")}) {
    browse_sender_->send(ServiceRemoved{kept});
    poll(discovery, state_);
    EXPECT_EQ(discovered().size(), 1u) << kept;
  }
  for (const std::string& kept :
       {hex + " #._quillet._tcp.local.", hex + " #x._quillet._tcp.local.",
        hex + "#2._quillet._tcp.local.", hex + " #2 ._quillet._tcp.local."}) {
    browse_sender_->send(ServiceRemoved{kept});
    poll(discovery, state_);
    EXPECT_EQ(discovered().size(), 1u) << kept;
  }
  // The name as made unique by the mDNS service after a collision counts as the plain one.
  for (const std::string& removed :
       {hex + "._quillet._tcp.local.", hex + " #2._quillet._tcp.local.",
        hex + " #13._quillet._tcp.local."}) {
    // The entry is resolved again before each removal, and the `BrowseNotice` in between must be
    // drained without effect.
    resolve(valid_txt(0xab));
    browse_sender_->send(BrowseNotice{});
    browse_sender_->send(ServiceRemoved{removed});
    poll(discovery, state_);
    EXPECT_TRUE(discovered().empty()) << removed;
  }
}

TEST_F(DiscoveryTest, ReRegistersWhenAnInvitationOpensOrCloses) {
  Discovery discovery = start_discovery();
  // With an idle phase the standing record already has the mark off, so this poll registers
  // nothing.
  poll(discovery, state_);
  EXPECT_EQ(log_->registered.size(), 1u);

  // Opening an invitation flips the wanted mark, so the next poll registers once with "digits-v1"
  // as the last TXT entry, and a further poll does nothing.
  ASSERT_TRUE(pairing::create_invitation(*pairing::lock_state(*state_)).has_value());
  poll(discovery, state_);
  ASSERT_EQ(log_->registered.size(), 2u);
  EXPECT_EQ(log_->registered[1].txt.back(), (TxtProperty{"pairing", "digits-v1"}));
  poll(discovery, state_);
  EXPECT_EQ(log_->registered.size(), 2u);

  // Any phase other than Invitation counts as closed, so a failed pairing registers the record
  // again with an empty pairing value.
  set_phase(pairing::phase::Failed{Message("no")});
  poll(discovery, state_);
  ASSERT_EQ(log_->registered.size(), 3u);
  EXPECT_EQ(log_->registered[2].txt.back(), (TxtProperty{"pairing", ""}));
}

TEST_F(DiscoveryTest, FailedRegistrationIsReportedAndRetriedOnEveryPoll) {
  Discovery discovery = start_discovery();
  ASSERT_TRUE(pairing::create_invitation(*pairing::lock_state(*state_)).has_value());
  // Registration is refused while this is set. Each poll retries, logs the error and sets the
  // notice, since the failed attempt leaves no standing record.
  log_->failure = "Local name collision";
  for (int i = 0; i < 2; ++i) {
    CaptureStderr();
    poll(discovery, state_);
    EXPECT_EQ(GetCapturedStderr(), "Device discovery: Local name collision\n");
    EXPECT_EQ(notice(), "Device discovery: Local name collision");
  }
  log_->failure.reset();
  // The first poll after the refusal stops registers successfully; the second finds the mark
  // standing and adds nothing, giving two registrations in all.
  poll(discovery, state_);
  poll(discovery, state_);
  ASSERT_EQ(log_->registered.size(), 2u);
  EXPECT_EQ(log_->registered[1].txt.back(), (TxtProperty{"pairing", "digits-v1"}));
}

TEST_F(DiscoveryTest, ServiceErrorsBecomeTheNoticeUntilAValidRecordArrives) {
  Discovery discovery = start_discovery();
  CaptureStderr();
  // A Failure event is logged and becomes the notice but does not mark the record as lost, so no
  // new registration follows.
  service_sender_->send(ServiceEvent{ServiceEventKind::Failure, "Daemon connection failed"});
  poll(discovery, state_);
  EXPECT_EQ(GetCapturedStderr(), "Device discovery: Daemon connection failed\n");
  EXPECT_EQ(log_->registered.size(), 1u) << "a failed client is not asked to register again";
  EXPECT_EQ(notice(), "Device discovery: Daemon connection failed");

  // A record carrying this computer's own id is rejected, so the notice stays.
  resolve({{"id", device(1).to_hex()}, {"protocol", "4"}});
  poll(discovery, state_);
  EXPECT_TRUE(notice().has_value());

  // An accepted peer record clears the service's error notice.
  resolve(valid_txt(2));
  poll(discovery, state_);
  EXPECT_EQ(notice(), std::nullopt);
}

TEST(RegistrationDecisionTest, RegistersWhenNoRecordStandsOrItsMarkDiffers) {
  struct Case {
    std::optional<bool> standing;
    bool invitation;
    bool registers;
  };
  // The rows cover every standing state against both invitation states: registration is needed
  // when nothing stands or when the marks differ.
  for (const Case& c : std::vector<Case>{{std::nullopt, false, true},
                                         {std::nullopt, true, true},
                                         {false, false, false},
                                         {false, true, true},
                                         {true, false, true},
                                         {true, true, false}}) {
    EXPECT_EQ(needs_registration(c.standing, c.invitation), c.registers)
        << c.standing.has_value() << c.standing.value_or(false) << c.invitation;
  }
}

TEST(RegistrationDecisionTest, OnlyALostRecordStopsStanding) {
  struct Case {
    ServiceEventKind kind;
    std::optional<bool> standing;
    std::optional<bool> after;
  };
  using enum ServiceEventKind;
  // Only RecordLost empties the standing mark; Failure and RecordPublished pass it through,
  // including an empty one.
  for (const Case& c : std::vector<Case>{{RecordLost, true, std::nullopt},
                                         {RecordLost, false, std::nullopt},
                                         {RecordLost, std::nullopt, std::nullopt},
                                         {Failure, true, true},
                                         {Failure, std::nullopt, std::nullopt},
                                         {RecordPublished, false, false},
                                         {RecordPublished, std::nullopt, std::nullopt}}) {
    EXPECT_EQ(standing_after(c.standing, ServiceEvent{c.kind, "x"}), c.after)
        << static_cast<int>(c.kind);
  }
}

TEST_F(DiscoveryTest, ALostRecordIsRegisteredAgainUntilItStandsAndItsNoticeClearsWhenPublished) {
  Discovery discovery = start_discovery();
  ASSERT_TRUE(pairing::create_invitation(*pairing::lock_state(*state_)).has_value());
  // Opening the invitation moves the standing record to the marked one, so every later
  // registration must carry "digits-v1".
  poll(discovery, state_);
  ASSERT_EQ(log_->registered.size(), 2u);

  const std::string collision = "Device discovery: Local name collision";
  const std::string refused = "Device discovery: Bad state";
  struct Step {
    std::string what;
    std::optional<ServiceEvent> event;
    std::optional<std::string> failure;  // the service refuses registrations while set
    size_t registered;                   // registrations that succeeded so far
    std::optional<std::string> notice;
  };
  using enum ServiceEventKind;
  const ServiceEvent lost{RecordLost, "Local name collision"};
  const ServiceEvent published{RecordPublished, ""};
  const std::vector<Step> steps = {
      {"lost: registered again in the same poll", lost, {}, 3, collision},
      {"standing: nothing to do", {}, {}, 3, collision},
      {"published: the notice clears", published, {}, 3, std::nullopt},
      {"lost and refused", lost, "Bad state", 3, refused},
      {"refused again on the next poll", {}, "Bad state", 3, refused},
      {"taken on the poll after", {}, {}, 4, refused},
      {"published again", published, {}, 4, std::nullopt},
      {"a client failure leaves the record",
       ServiceEvent{Failure, "gone"},
       {},
       4,
       "Device discovery: gone"},
  };
  for (const Step& step : steps) {
    if (step.event) service_sender_->send(*step.event);
    log_->failure = step.failure;
    CaptureStderr();
    poll(discovery, state_);
    // Drains the captured stderr only so it does not leak into the next capture; its text is not
    // checked here.
    GetCapturedStderr();
    ASSERT_EQ(log_->registered.size(), step.registered) << step.what;
    EXPECT_EQ(log_->registered.back().txt.back(), (TxtProperty{"pairing", "digits-v1"}))
        << step.what;
    EXPECT_EQ(notice(), step.notice) << step.what;
  }
}

TEST(AvahiStartTest, FailsAtOnceWithoutASystemBus) {
  i18n::set_language("en");
  testing::TempDir dir;
  testing::ScopedEnv env;
  // Points the system bus at a socket path that does not exist in a fresh temporary directory, so
  // the real start must fail immediately with "Daemon not running" instead of waiting.
  env.set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string());
  auto started = start(DeviceConfig{device(1), "x", {}}, address("[::]:57321"),
                       std::make_shared<SyncStatus>());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().full_form(), "Daemon not running");
}

}  // namespace
}  // namespace quillet::discovery
