/*
 * Tests the transport loop at three levels: the plain planning and admission functions checked
 * against case tables, a `TransportLoop` driven by hand with chosen monotonic times, and whole
 * transport threads started through `spawn_loop` by `RunningNode`. Each computer is a
 * `testing::Node`, which supplies the transport, shared pairing state and incoming channel that a
 * `LoopConfig` bundles. Fake `DiscoveryPoller` classes put devices into the shared pairing state
 * under its lock, the way real discovery would. A running loop needs its listener address before
 * it starts, so `RunningNode` creates the listener first, the test writes peers or attempts that
 * use that address, and only then is `start` called.
 */
#include "transport/loop.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "crypto/socket_io.hpp"
#include "i18n/i18n.hpp"
#include "transport/hello.hpp"
#include "transport/test_nodes.hpp"

namespace quillet::transport {
namespace {

using namespace std::chrono_literals;
using pairing::DiscoveredDevice;
using pairing::PairingState;
using testing::device;
using testing::eventually;
using testing::key_of;
using testing::Node;
using testing::peer_record;
namespace phase = pairing::phase;

// Planning tests never dial, so these 192.168.1.x addresses only have to compare equal, not be
// reachable; a port of 0 builds the unusable address that some cases check for.
SocketAddress v4(uint8_t last, uint16_t port = 57321) {
  return SocketAddress::v4({192, 168, 1, last}, port);
}

// The state begins in `phase::Idle` with this device named "this". Its other members are
// value-initialised, so any case that needs a pairing phase sets it after this call.
PairingState state_with(const DeviceId& own, std::vector<TrustedPeer> peers,
                        std::vector<DiscoveredDevice> discovered = {}) {
  return PairingState{ConfigStore{DeviceConfig{own, "this", std::move(peers)}, {}, {}},
                      std::move(discovered),
                      phase::Idle{},
                      {}};
}

// Gives back the address list of a request, or an empty list when its endpoint is text, so a case
// table can compare plain vectors.
std::vector<SocketAddress> addresses_of(const ConnectRequest& request) {
  const auto* list = std::get_if<std::vector<SocketAddress>>(&request.endpoint);
  return list ? *list : std::vector<SocketAddress>{};
}

class LoopTest : public ::testing::Test {
 protected:
  // `i18n::tr` results and the log texts searched below are all in English, so every test pins the
  // language first.
  void SetUp() override { i18n::set_language("en"); }
};

TEST_F(LoopTest, DialsTrustedPeersByIdOrderAndUnicastAddresses) {
  const SocketAddress multicast = SocketAddress::v4({239, 1, 1, 1}, 5000);
  struct Case {
    const char* label;
    uint8_t own;
    std::vector<SocketAddress> saved;
    std::optional<std::vector<SocketAddress>> discovered;
    std::vector<SocketAddress> expected;  // empty: no request
  };
  // Own id against a peer of id 0x20. The last case traces as: the larger id 0x30 still dials
  // because it has saved addresses, and discovered {1, 2} come first, then saved {2, 3} minus the
  // 2 already listed, giving {1, 2, 3}.
  const Case cases[] = {
      {"smaller id dials the discovered device", 0x10, {}, {{v4(1)}}, {v4(1)}},
      {"larger id waits without a saved address", 0x30, {}, {{v4(1)}}, {}},
      {"saved address dials even from the larger id", 0x30, {v4(2)}, std::nullopt, {v4(2)}},
      {"smaller id with nothing to dial", 0x10, {}, std::nullopt, {}},
      {"discovered first, then saved ones not yet listed",
       0x30,
       {v4(2), v4(3)},
       {{v4(1), v4(2)}},
       {v4(1), v4(2), v4(3)}},
      {"multicast and port 0 are never dialled", 0x30, {multicast, v4(2, 0)}, std::nullopt, {}},
      {"unicast ones are kept", 0x30, {multicast, v4(4)}, std::nullopt, {v4(4)}},
  };
  const DeviceId peer = device(0x20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<DiscoveredDevice> discovered;
    // `false` marks a device that does not offer pairing (like `beta_idle` below), so it reaches
    // only the trusted-peer rule and never the pairing rule.
    if (c.discovered) discovered.push_back({"peer", *c.discovered, peer, false});
    PairingState state =
        state_with(device(c.own), {peer_record(peer, "peer", key_of(1), c.saved)}, discovered);
    // There are no connected devices, no --connect text and no worker targets, so only the
    // trusted-peer rule can produce a request.
    const auto requests = plan_connect_cycle(state, {}, std::nullopt, {});
    if (c.expected.empty()) {
      EXPECT_TRUE(requests.empty());
      continue;
    }
    // One trusted peer yields at most one request. It is keyed by the peer's saved key and not by
    // a pairing ticket.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, peer);
    EXPECT_EQ(std::get<PeerKey>(requests[0].secret), key_of(1));
    EXPECT_EQ(addresses_of(requests[0]), c.expected);
  }
}

TEST_F(LoopTest, ConnectTextReplacesTheOnlyPeersAddressesOutsideOwnPairing) {
  const DeviceId peer = device(0x20);
  const pairing::PairingTicket ticket{"123456", pairing::Clock::now() + 60s, {}, 0};
  struct Case {
    const char* label;
    pairing::PairingPhase phase;
    size_t peers;
    bool uses_text;
  };
  // The text is used only while this side is not dialling its own pairing (idle, showing a code,
  // confirming as responder) and exactly one trusted peer exists.
  const Case cases[] = {
      {"idle, one peer", phase::Idle{}, 1, true},
      {"showing a code", phase::Invitation{ticket, 0}, 1, true},
      {"two peers", phase::Idle{}, 2, false},
      {"confirming as initiator", phase::Confirming{ticket, HandshakeRole::Initiator}, 1, false},
      {"confirming as responder", phase::Confirming{ticket, HandshakeRole::Responder}, 1, true},
      {"attempt under way",
       phase::Attempt{ticket, std::nullopt, pairing::Clock::now(), std::nullopt, true}, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Own id 0x30 is larger, but the saved address `v4(1)` makes the peer dialled anyway, so every
    // case produces a request whether or not the text is used.
    std::vector<TrustedPeer> peers = {peer_record(peer, "peer", key_of(1), {v4(1)})};
    if (c.peers == 2) peers.push_back(peer_record(device(0x21), "other", key_of(2), {v4(2)}));
    PairingState state = state_with(device(0x30), peers);
    state.phase = c.phase;
    const auto requests = plan_connect_cycle(state, {}, "office:4000", {});
    const auto with_text = std::ranges::count_if(requests, [](const ConnectRequest& r) {
      return std::holds_alternative<std::string>(r.endpoint);
    });
    // Without the text, each peer is still dialled at its saved address, so the request count
    // equals the peer count.
    if (!c.uses_text) {
      EXPECT_EQ(with_text, 0);
      EXPECT_EQ(requests.size(), c.peers);
      continue;
    }
    // With the text, the only request keeps the peer as target, but its endpoint is the unresolved
    // text in place of `v4(1)`.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, peer);
    EXPECT_EQ(std::get<std::string>(requests[0].endpoint), "office:4000");
  }
}

TEST_F(LoopTest, AttemptRuleChoosesTheEndpointOrFailsTheAttempt) {
  const DeviceId alpha = device(0x41);
  const DeviceId beta = device(0x42);
  const SocketAddress typed = v4(9, 4000);
  // The port-0 address stays in the expected endpoint: a discovered pairing device is dialled at
  // its addresses exactly as found, unlike the trusted-peer rule, which drops port 0.
  const std::vector<SocketAddress> alpha_addresses = {v4(1), v4(5, 0)};
  struct Case {
    const char* label;
    std::vector<DiscoveredDevice> discovered;
    std::optional<std::string> filter;
    std::optional<SocketAddress> address;
    std::optional<std::string> connect_text;
    std::vector<DeviceId> connected;
    std::vector<DeviceId> workers;
    // Outcome: the started request's target and endpoint, or the failure key, or neither.
    std::optional<DeviceId> target;
    std::optional<Endpoint> endpoint;
    const char* failure;
  };
  const DiscoveredDevice alpha_ready{"Alpha", alpha_addresses, alpha, true};
  const DiscoveredDevice beta_ready{"Beta", {v4(2)}, beta, true};
  const DiscoveredDevice beta_idle{"Beta", {v4(2)}, beta, false};
  // Every one of the `kMaxWorkers` slots is taken by an unrelated device, so nothing new can
  // start.
  const std::vector<DeviceId> full(kMaxWorkers, device(0x77));
  // Precedence runs typed address, then --connect text, then discovery; a typed or text endpoint
  // has a zero target because the device is not yet known. Two matching ready devices fail the
  // attempt. Already-connected devices are skipped, and the attempt fails when only those remain.
  // A worker on the device, an accepted-socket worker (zero target) or a full list postpones the
  // attempt without failing it.
  const Case cases[] = {
      {"typed address first",
       {alpha_ready},
       {},
       typed,
       "office:1",
       {},
       {},
       DeviceId::zero(),
       Endpoint{std::vector{typed}},
       nullptr},
      {"then the connect text",
       {alpha_ready},
       {},
       {},
       "office:1",
       {},
       {},
       DeviceId::zero(),
       Endpoint{std::string("office:1")},
       nullptr},
      {"one ready device, addresses as found",
       {alpha_ready, beta_idle},
       {},
       {},
       {},
       {},
       {},
       alpha,
       Endpoint{alpha_addresses},
       nullptr},
      {"filter by name",
       {alpha_ready, beta_ready},
       "Beta",
       {},
       {},
       {},
       {},
       beta,
       Endpoint{std::vector{v4(2)}},
       nullptr},
      {"filter by id",
       {alpha_ready, beta_ready},
       alpha.to_hex(),
       {},
       {},
       {},
       {},
       alpha,
       Endpoint{alpha_addresses},
       nullptr},
      {"two ready devices",
       {alpha_ready, beta_ready},
       {},
       {},
       {},
       {},
       {},
       {},
       {},
       "transport.multiple_pairing_devices"},
      {"connected ones are left out",
       {alpha_ready, beta_ready},
       {},
       {},
       {},
       {alpha},
       {},
       beta,
       Endpoint{std::vector{v4(2)}},
       nullptr},
      {"only an already connected one",
       {alpha_ready},
       {},
       {},
       {},
       {alpha},
       {},
       {},
       {},
       "transport.already_connected"},
      {"nothing found yet", {beta_idle}, {}, {}, {}, {}, {}, {}, {}, nullptr},
      {"postponed by an accepted-socket handshake",
       {},
       {},
       typed,
       {},
       {},
       {DeviceId::zero()},
       {},
       {},
       nullptr},
      {"postponed by a worker on the device",
       {alpha_ready},
       {},
       {},
       {},
       {},
       {alpha},
       {},
       {},
       nullptr},
      {"postponed while 32 workers run", {}, {}, typed, {}, {}, full, {}, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Alpha is also a trusted peer with a saved address: its paired request must give way.
    PairingState state =
        state_with(device(0x10), {peer_record(alpha, "Alpha", key_of(1), {v4(7)})}, c.discovered);
    // This moves the phase to `phase::Attempt` with the code, an optional name-or-id filter and an
    // optional typed address.
    ASSERT_TRUE(pairing::start_attempt(state, "123456", c.filter, c.address));
    const pairing::PairingTicket ticket = std::get<phase::Attempt>(state.phase).ticket;
    // Planning may rewrite `state.phase`: to `Failed`, or to an attempt marked as started.
    const auto requests = plan_connect_cycle(state, c.connected, c.connect_text, c.workers);

    // A failure leaves the translated message in the phase. The requests are not checked then.
    if (c.failure) {
      ASSERT_TRUE(std::holds_alternative<phase::Failed>(state.phase));
      EXPECT_EQ(std::get<phase::Failed>(state.phase).message.text, i18n::tr(c.failure));
      continue;
    }
    const auto& attempt = std::get<phase::Attempt>(state.phase);
    // `started` is set exactly when a ticket request went out, so a postponed attempt is retried
    // by a later cycle.
    EXPECT_EQ(attempt.started, c.target.has_value());
    if (!c.target) {
      // Paired requests to other peers may still be present, but none of them may carry the
      // ticket.
      EXPECT_TRUE(std::ranges::none_of(requests, [](const ConnectRequest& r) {
        return std::holds_alternative<pairing::PairingTicket>(r.secret);
      }));
      continue;
    }
    ASSERT_FALSE(requests.empty());
    const ConnectRequest& first = requests.front();
    // The pairing request is placed first, ahead of any paired ones.
    ASSERT_TRUE(std::holds_alternative<pairing::PairingTicket>(first.secret));
    EXPECT_TRUE(std::get<pairing::PairingTicket>(first.secret) == ticket);
    EXPECT_EQ(first.target, *c.target);
    EXPECT_EQ(first.endpoint, *c.endpoint);
    // A count of one proves the paired request to Alpha gave way to the ticket request.
    EXPECT_EQ(std::ranges::count(requests, *c.target, &ConnectRequest::target), 1);
  }
}

TEST_F(LoopTest, StartsOneWorkerPerTargetWithinTheLimit) {
  // A target of 0 stands for the zero id of an accepted socket. Without a pairing code, the
  // request keeps its default secret.
  const auto request = [](uint8_t target, bool pairing_code) {
    ConnectRequest r;
    r.target = target ? device(target) : DeviceId::zero();
    if (pairing_code) r.secret = pairing::PairingTicket{};
    return r;
  };
  // The first check below traces as: 1 is paired and connected, so it is skipped; 2 carries a
  // ticket, so it starts despite being connected; the first 3 starts and the second is claimed by
  // it; 4 is served by a worker; 5 starts. That gives {2, 3, 5}.
  const auto targets = [](const std::vector<ConnectRequest>& list) {
    std::vector<DeviceId> out;
    for (const auto& r : list) out.push_back(r.target);
    return out;
  };
  // Connected peers are skipped for paired requests only; a running worker and an earlier
  // request both claim their target; a zero target matches an accepted-socket worker.
  EXPECT_EQ(targets(startable_requests({request(1, false), request(2, true), request(3, false),
                                        request(3, false), request(4, false), request(5, false)},
                                       {device(1), device(2)}, {device(4)})),
            (std::vector{device(2), device(3), device(5)}));
  // A zero target is taken as already served by an accepted-socket worker, so a typed-address
  // pairing waits for it.
  EXPECT_TRUE(startable_requests({request(0, true)}, {}, {DeviceId::zero()}).empty());

  // With 31 workers busy, one slot remains: device 1 takes it and device 2 is past the limit.
  std::vector<DeviceId> busy(kMaxWorkers - 1, DeviceId::zero());
  EXPECT_EQ(targets(startable_requests({request(1, false), request(2, false)}, {}, busy)),
            std::vector{device(1)});
}

TEST_F(LoopTest, ResolvesAddressTextsAndHostNamesWithPorts) {
  // A numeric address with a port parses without a lookup.
  const auto direct = resolve_endpoint(Endpoint{std::string("127.0.0.1:4000")});
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(*direct, std::vector{SocketAddress::v4({127, 0, 0, 1}, 4000)});

  // A host name goes through the system resolver, which may answer with several addresses, so only
  // the loopback one is counted.
  const auto host = resolve_endpoint(Endpoint{std::string("localhost:4000")});
  ASSERT_TRUE(host.has_value()) << host.error().full_form();
  EXPECT_TRUE(std::ranges::count(*host, SocketAddress::v4({127, 0, 0, 1}, 4000)) == 1);

  // The three failures are: no port, a non-numeric port and a port above 65535. Each error's short
  // form names the text that failed.
  for (const std::string text : {"not an address", "localhost:port", "localhost:65536"}) {
    const auto failed = resolve_endpoint(Endpoint{text});
    ASSERT_FALSE(failed.has_value()) << text;
    EXPECT_EQ(failed.error().short_form(),
              i18n::tr("transport.resolve_failed", {{"address", text}}));
  }
}

TEST_F(LoopTest, ConnectFirstTriesAddressesInOrder) {
  auto listener = testing::loopback_listener();
  // The listener's socket closes when this lambda returns, so nothing listens at the address and
  // connecting there is refused.
  const SocketAddress refused = [] {
    auto closed = testing::loopback_listener();
    return closed.address;  // closed again when this returns
  }();

  // The refused address comes first, so success shows the next address was tried. `getpeername`
  // confirms the socket reached the live listener.
  auto socket = connect_first(Endpoint{std::vector{refused, listener.address}});
  ASSERT_TRUE(socket.has_value()) << socket.error().full_form();
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  ASSERT_EQ(::getpeername(socket->get(), reinterpret_cast<sockaddr*>(&peer), &length), 0);
  EXPECT_EQ(SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&peer), length),
            listener.address);

  const std::string host_text = "localhost:" + std::to_string(listener.address.port());
  EXPECT_TRUE(connect_first(Endpoint{host_text}).has_value()) << "through the system resolver";

  // When every address fails, the error keeps the OS code of the connect failure.
  const auto all_refused = connect_first(Endpoint{std::vector{refused}});
  ASSERT_FALSE(all_refused.has_value());
  EXPECT_EQ(all_refused.error().os_code(), ECONNREFUSED);

  // An empty list fails before any socket is made, with the addresses-missing text.
  const auto none = connect_first(Endpoint{std::vector<SocketAddress>{}});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().full_form(), i18n::tr("transport.addresses_missing"));
}

TEST_F(LoopTest, ConnectPairedTriesNothingWhileStopping) {
  Node node(device(0x10), "this");
  auto listener = testing::loopback_listener();
  // With `stopping` already set, the result matches the empty-list error, which shows no address
  // was dialled.
  node.transport()->stopping.store(true);
  const Status status =
      connect_paired(Endpoint{std::vector{listener.address}}, device(0x20), key_of(1),
                     node.transport(), node.pairing(), node.incoming());
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().full_form(), i18n::tr("transport.addresses_missing"));
}

// Whether data or the end of the stream waits on `fd`.
bool readable(int fd) {
  // A zero timeout makes `poll` return at once. It counts any returned event, so a hang-up or
  // error also reads as readable.
  pollfd waiting{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&waiting, 1, 0) > 0;
}

// A blocking connection to `address` from 127.0.0.`last`, so that tests can play many sources.
UniqueFd dial_from(const SocketAddress& address, uint8_t last) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage source{};
  // Port 0 lets the kernel choose the source port. Every 127.x.x.x address is local on Linux, so
  // each value of `last` plays a separate source.
  const socklen_t source_length = SocketAddress::v4({127, 0, 0, last}, 0).to_sockaddr(source);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&source), source_length), 0);
  sockaddr_storage target{};
  const socklen_t length = address.to_sockaddr(target);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&target), length), 0);
  testing::limit_waits(fd.get());
  return fd;
}

TEST(InboundAdmission, KeepsAShareForOutgoingAndCapsEachSource) {
  struct Case {
    size_t total, inbound, from_source;
    bool admitted;
  };
  // Tracing the cases: {23, 23, 3} is under both caps; {24, 24, 0} hits the inbound cap of 24;
  // {31, 10, 0} has room below 32; {32, 10, 0} has a full list; {5, 4, 4} has that source at its
  // cap of 4.
  const Case cases[] = {
      {0, 0, 0, true},    {23, 23, 3, true},
      {24, 24, 0, false},                    // the rest is kept for outgoing connects
      {31, 10, 0, true},                     // outgoing workers may use the whole list
      {32, 10, 0, false}, {5, 4, 4, false},  // one source has its share
  };
  for (const Case& c : cases) {
    EXPECT_EQ(admits_inbound(c.total, c.inbound, c.from_source), c.admitted)
        << c.total << " " << c.inbound << " " << c.from_source;
  }
}

TEST_F(LoopTest, AcceptsEveryPendingSocketAndClosesThoseWithoutAWorker) {
  Node node(device(0x30), "this");
  auto listener = testing::loopback_listener(/*nonblocking=*/true);
  const SocketAddress address = listener.address;
  // A non-blocking listener, no discovery and no --connect text, so only accepts and the
  // trusted-peer rule act.
  TransportLoop loop(LoopConfig{std::move(listener.fd), nullptr, node.transport(), node.pairing(),
                                node.incoming(), std::nullopt});

  // Five silent clients from each of eight sources, all queued before one pass.
  std::vector<UniqueFd> clients;
  // 8 sources times 5 clients gives 40 queued sockets. The per-source cap allows 32 and the
  // inbound cap 24, so 24 workers start and 16 sockets must be closed. The clients never send a
  // hello, which keeps their workers running through the counts.
  for (uint8_t source = 2; source < 10; ++source) {
    for (int i = 0; i < 5; ++i) clients.push_back(dial_from(address, source));
  }
  const auto t0 = pairing::Clock::now();
  loop.pass(t0);
  EXPECT_EQ(loop.workers().size(), kMaxInboundWorkers);
  for (uint8_t source = 2; source < 10; ++source) {
    const std::string ip = "127.0.0." + std::to_string(source);
    EXPECT_LE(loop.workers().inbound_from(ip), kMaxInboundPerSource) << ip;
  }
  // A socket the loop closed reads as end of stream with no bytes before it.
  const auto closed = std::ranges::count_if(clients, [](const UniqueFd& c) {
    return readable(c.get()) && testing::closed_without_data(c.get());
  });
  EXPECT_EQ(static_cast<size_t>(closed), clients.size() - kMaxInboundWorkers)
      << "every socket without a worker is closed in the same pass";

  // A peer to dial appears (at a port where nothing listens): its worker starts beside the
  // inbound flood.
  const SocketAddress nobody = testing::loopback_listener().address;
  node.with_state([&](PairingState& s) {
    s.store.config.peers.push_back(peer_record(device(0x20), "peer", key_of(1), {nobody}));
  });
  // The cycle is due at `t0 + kConnectCyclePeriod`. 24 inbound workers leave 8 of the 32 slots for
  // outgoing ones, so the peer's worker starts beside the flood.
  loop.pass(t0 + kConnectCyclePeriod);
  EXPECT_EQ(std::ranges::count(loop.workers().targets(), device(0x20)), 1);
  // Closing the clients ends the silent handshakes before `finish` joins their workers.
  clients.clear();
  loop.finish();
  EXPECT_EQ(loop.workers().size(), 0u);
}

TEST_F(LoopTest, SleepsUntilTheConnectCycleOrAnEarlierPairingDeadline) {
  const auto t0 = pairing::Clock::now();
  const pairing::PairingTicket ticket{"123456", t0 + 500ms, {}, 0};
  struct Case {
    const char* label;
    pairing::PairingPhase phase;
    std::optional<std::chrono::milliseconds> second_pass;
    std::chrono::milliseconds wake;
  };
  // The first pass runs a cycle at t0, so the next is due at t0 + 2000 ms. An invitation expiring
  // at 500 ms is earlier and wins, until a pass at its expiry renews it. A pass at 1500 ms leaves
  // the cycle time unchanged, and the cycle run at 2000 ms moves it to 4000 ms.
  const Case cases[] = {
      {"no pairing clock", phase::Idle{}, std::nullopt, 2000ms},
      {"a code that runs out first", phase::Invitation{ticket, 0}, std::nullopt, 500ms},
      {"a code renewed at its expiry", phase::Invitation{ticket, 0}, 500ms, 2000ms},
      {"between two cycles", phase::Idle{}, 1500ms, 2000ms},
      {"at the second cycle", phase::Idle{}, 2000ms, 4000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Node node(device(0x30), "this");
    node.with_state([&](PairingState& s) { s.phase = c.phase; });
    // An empty `UniqueFd` means there is no listener, so no accept affects the wake time.
    TransportLoop loop(
        LoopConfig{{}, nullptr, node.transport(), node.pairing(), node.incoming(), std::nullopt});
    loop.pass(t0);
    if (c.second_pass) loop.pass(t0 + *c.second_pass);
    EXPECT_EQ(loop.next_wake(), t0 + c.wake);
  }
}

// A listener in error would end every wait at once: it is left out until the retry.
TEST_F(LoopTest, AFailedAcceptIsRetriedAfterAShortSleepWithoutWatchingTheListener) {
  Node node(device(0x30), "this");
  testing::StderrCapture log(node.config_path().parent_path() / "stderr.txt");
  // A TCP socket that never called `listen` makes `accept` fail on every pass.
  UniqueFd not_listening(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  TransportLoop loop(LoopConfig{std::move(not_listening), nullptr, node.transport(), node.pairing(),
                                node.incoming(), std::nullopt});
  const auto t0 = pairing::Clock::now();
  // The failed accept is logged, the listener is left unwatched, and the wake comes within
  // `kPassSleep`, well before the 2 s cycle.
  loop.pass(t0);
  EXPECT_EQ(loop.watched_listener(), -1);
  EXPECT_EQ(loop.next_wake(), t0 + kPassSleep);
  EXPECT_NE(log.text().find("Clipboard sync: unable to accept connection: "), std::string::npos);
}

// Discovery that hands the loop's wake function to the test.
class WakingDiscovery : public DiscoveryPoller {
 public:
  // The shared slot lets the test keep the wake function after the loop takes ownership of this
  // object.
  explicit WakingDiscovery(std::shared_ptr<std::function<void()>> wake) : wake_(std::move(wake)) {}
  void poll(const pairing::SharedPairing&) override {}
  void wake_on_event(std::function<void()> wake) override { *wake_ = std::move(wake); }

 private:
  std::shared_ptr<std::function<void()>> wake_;
};

TEST_F(LoopTest, ADiscoveryEventAndAFinishedWorkerWakeTheLoop) {
  Node node(device(0x30), "this");
  testing::StderrCapture log(node.config_path().parent_path() / "stderr.txt");
  auto listener = testing::loopback_listener(/*nonblocking=*/true);
  const SocketAddress address = listener.address;
  // The loop's wake function sends into `rings`. Receiving on `rung` shows that a wake happened;
  // `try_send` results are ignored.
  auto [rings, rung] = channel::unbounded<int>();
  auto discovery_wake = std::make_shared<std::function<void()>>();
  // The constructor hands its wake to discovery through `wake_on_event`, which the next assertion
  // checks.
  TransportLoop loop(
      LoopConfig{std::move(listener.fd), std::make_unique<WakingDiscovery>(discovery_wake),
                 node.transport(), node.pairing(), node.incoming(), std::nullopt},
      [rings = std::move(rings)]() mutable { (void)rings.try_send(1); });

  ASSERT_TRUE(*discovery_wake);
  (*discovery_wake)();
  // Calling the stored function stands in for a discovery delivery from another thread.
  EXPECT_TRUE(rung.recv_timeout(10s).has_value()) << "discovery event";

  // A client that leaves before its hello: the accepting worker fails and ends.
  { UniqueFd client = testing::dial(address); }
  // The closed client is still queued in the listener, so this pass accepts it and starts a worker
  // that fails on the missing hello. That worker's end calls the wake.
  const auto t0 = pairing::Clock::now();
  loop.pass(t0);
  ASSERT_EQ(loop.workers().size(), 1u);
  EXPECT_TRUE(rung.recv_timeout(10s).has_value()) << "finished worker";
  // A wake only ends the sleep. Removing the finished worker is the next pass's reaping, so the
  // list is empty after it.
  loop.pass(t0 + 1ms);
  EXPECT_EQ(loop.workers().size(), 0u) << "reaped in the pass it woke";
}

// One computer with its transport thread running on a loopback listener.
class RunningNode {
 public:
  // The listener is created here, not in `start`, so tests can write its address into peers or
  // attempts before the thread runs.
  RunningNode(Node& node, std::unique_ptr<DiscoveryPoller> discovery = nullptr,
              std::optional<std::string> connect_text = std::nullopt)
      : node_(node) {
    auto listener = testing::loopback_listener(/*nonblocking=*/true);
    address_ = listener.address;
    listener_ = std::move(listener.fd);
    discovery_ = std::move(discovery);
    connect_text_ = std::move(connect_text);
  }
  // `shutdown` sets the `stopping` flag that ends `run_loop`; joining without it would wait
  // forever.
  ~RunningNode() {
    shutdown(node_.transport());
    if (thread_.joinable()) thread_.join();
  }
  // This moves the listener and discovery into the thread, so it can be called only once.
  void start() {
    thread_ = spawn_loop(LoopConfig{std::move(listener_), std::move(discovery_), node_.transport(),
                                    node_.pairing(), node_.incoming(), connect_text_});
  }
  [[nodiscard]] const SocketAddress& address() const { return address_; }

 private:
  Node& node_;
  UniqueFd listener_;
  SocketAddress address_;
  std::unique_ptr<DiscoveryPoller> discovery_;
  std::optional<std::string> connect_text_;
  std::thread thread_;
};

// True only when exactly one device is connected and it is `peer`.
bool connected_to(Node& node, const DeviceId& peer) {
  return connected_devices(node.transport()) == std::vector{peer};
}

// Sends one message from `from` to `to` over their only connection.
void expect_message_crosses(Node& from, Node& to, const std::string& id) {
  // `TransferEnd` serves as a probe message whose id the receiver checks.
  const auto ids = connection_ids(from.transport());
  ASSERT_TRUE(ids && ids->size() == 1);
  ASSERT_TRUE(send(from.transport(), ids->front(), wire::TransferEnd{id}));
  for (;;) {
    auto event = to.events().recv_timeout(10s);
    ASSERT_TRUE(event.has_value()) << "no message " << id;
    // Events without a message are skipped, so a reconnect's leftover end events do not fail the
    // check.
    if (!event->message) continue;  // the end of an earlier connection
    EXPECT_EQ(std::get<wire::TransferEnd>(*event->message).id, id);
    return;
  }
}

// Whether a message sent now from `from` over its only connection reaches `to` within a second,
// which shows that both sides kept the same connection.
bool message_crosses(Node& from, Node& to) {
  const auto ids = connection_ids(from.transport());
  if (!ids || ids->size() != 1) return false;
  // The connection id doubles as the message id, so a probe sent over an earlier connection cannot
  // be mistaken for this one.
  const std::string id = std::to_string(ids->front());
  if (!send(from.transport(), ids->front(), wire::TransferEnd{id})) return false;
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  // The timeout shrinks to the time left before the deadline. A miss returns false, so
  // `eventually` can retry while links settle.
  while (auto event = to.events().recv_timeout(deadline - std::chrono::steady_clock::now())) {
    if (event->message && std::get<wire::TransferEnd>(*event->message).id == id) return true;
  }
  return false;
}

TEST_F(LoopTest, PairsAtATypedAddressThenConnectsAndReconnects) {
  Node a(device(0x10), "Alpha");
  Node b(device(0x20), "Beta");
  testing::StderrCapture log(a.config_path().parent_path() / "stderr.txt");
  RunningNode a_loop(a);
  RunningNode b_loop(b);
  // A fresh node begins in `phase::Invitation`, showing the code that Beta uses.
  const std::string code = a.with_state(
      [](PairingState& s) { return std::get<phase::Invitation>(s.phase).ticket.code; });
  b.with_state([&](PairingState& s) {
    // The typed address is set before either loop starts, so Beta's first cycle dials it.
    ASSERT_TRUE(pairing::start_attempt(s, code, std::nullopt, a_loop.address()));
  });
  a_loop.start();
  b_loop.start();

  const auto completed = [](Node& node) {
    return node.with_state(
        [](PairingState& s) { return std::holds_alternative<phase::Completed>(s.phase); });
  };
  ASSERT_TRUE(eventually([&] { return completed(a) && completed(b); }, 10s));
  // The dialling side keeps the typed address for later reconnects. The accepting side saves none.
  EXPECT_EQ(b.saved().peers.at(0).addresses, std::vector{a_loop.address()});
  EXPECT_TRUE(a.saved().peers.at(0).addresses.empty());
  EXPECT_NE(log.text().find(i18n::tr("transport.paired_automatic", {{"remote_name", "Alpha"}})),
            std::string::npos);

  // Beta opens the paired link, in the pass after the pairing completed.
  ASSERT_TRUE(eventually([&] { return connected_to(a, b.id()) && connected_to(b, a.id()); }, 10s));
  // Messages must cross in both directions over the single connection.
  expect_message_crosses(a, b, "one");
  expect_message_crosses(b, a, "two");

  // A dropped link comes back with a later cycle.
  const auto before = connection_ids(b.transport());
  // Alpha has no saved address and no discovery, so only Beta, with its saved address, can dial
  // again; new connection ids show that it did.
  disconnect_device(b.transport(), a.id());
  ASSERT_TRUE(eventually(
      [&] {
        const auto now = connection_ids(b.transport());
        return now && !now->empty() && *now != *before && connected_to(a, b.id());
      },
      10s));
  expect_message_crosses(b, a, "three");
  expect_message_crosses(a, b, "four");
}

// Discovery that reports one device once the test has it appear.
class AppearingDiscovery : public DiscoveryPoller {
 public:
  AppearingDiscovery(DiscoveredDevice device, std::shared_ptr<std::atomic<bool>> visible)
      : device_(std::move(device)), visible_(std::move(visible)) {}
  // Adds the device only while the list is empty, so repeated polls keep a single entry.
  void poll(const pairing::SharedPairing& pairing) override {
    auto state = pairing::lock_state(*pairing);
    if (visible_->load() && state->discovered.empty()) state->discovered.push_back(device_);
  }

 private:
  DiscoveredDevice device_;
  std::shared_ptr<std::atomic<bool>> visible_;
};

// The loops are driven by hand at instants short of the next cycle, so that whatever they dial
// they dial without waiting for it.
TEST_F(LoopTest, AJoinDialsAtOnceAndACompletedPairingConnectsAtOnce) {
  // The three ways a join finds Alpha: a typed address, a device already discovered, or a device
  // discovered in a later pass.
  enum class Join { AtTypedAddress, FoundBefore, FoundAfter };
  const std::pair<const char*, Join> cases[] = {
      {"at a typed address", Join::AtTypedAddress},
      {"a device found before the join", Join::FoundBefore},
      {"a device found after the join", Join::FoundAfter},
  };
  for (const auto& [label, join] : cases) {
    SCOPED_TRACE(label);
    Node a(device(0x10), "Alpha");
    Node b(device(0x20), "Beta");
    testing::StderrCapture log(a.config_path().parent_path() / "stderr.txt");
    auto listener = testing::loopback_listener(/*nonblocking=*/true);
    const SocketAddress a_address = listener.address;
    // Visible from the start only in the found-before case.
    auto visible = std::make_shared<std::atomic<bool>>(join == Join::FoundBefore);
    TransportLoop a_loop(LoopConfig{std::move(listener.fd), nullptr, a.transport(), a.pairing(),
                                    a.incoming(), std::nullopt});
    // Beta has no listener, so every link between the two must be dialled by Beta.
    TransportLoop b_loop(
        LoopConfig{{},
                   std::make_unique<AppearingDiscovery>(
                       DiscoveredDevice{"Alpha", {a_address}, a.id(), true}, visible),
                   b.transport(),
                   b.pairing(),
                   b.incoming(),
                   std::nullopt});
    const auto t0 = pairing::Clock::now();
    a_loop.pass(t0);
    // This cycle runs at t0, so no periodic cycle is due before `t0 + kConnectCyclePeriod`. Any
    // dialling before then comes from a cycle that was asked for.
    b_loop.pass(t0);  // its first cycle, with nothing to dial yet
    EXPECT_EQ(b_loop.workers().size(), 0u);

    // What the runtime's join does.
    const std::string code = a.with_state(
        [](PairingState& s) { return std::get<phase::Invitation>(s.phase).ticket.code; });
    b.with_state([&](PairingState& s) {
      const auto address = join == Join::AtTypedAddress ? std::optional(a_address) : std::nullopt;
      ASSERT_TRUE(pairing::start_attempt(s, code, std::nullopt, address));
    });
    // This asks for a cycle in the next pass rather than waiting for the periodic one.
    pairing_changed(b.transport());
    b_loop.pass(t0 + 1ms);
    // With no device found, the asked-for cycle held the attempt back, so it runs again in the
    // following pass and dials once the device appears.
    if (join == Join::FoundAfter) {
      EXPECT_EQ(b_loop.workers().size(), 0u) << "nothing found to dial yet";
      visible->store(true);
      b_loop.pass(t0 + 2ms);
    }
    // Exactly one worker: the pairing request, since Beta trusts no one yet.
    EXPECT_EQ(b_loop.workers().size(), 1u) << "the join is dialled in the next pass";

    // The pairing completes in the workers; the paired link follows in the passes after it.
    auto now = t0 + 3ms;
    const bool connected = eventually(
        [&] {
          // Times are capped 1 ms short of the next periodic cycle, so the paired link must come
          // from a cycle asked for after completion. Each `eventually` probe drives one pass on
          // both loops.
          now = std::min(now + 1ms, t0 + kConnectCyclePeriod - 1ms);
          a_loop.pass(now);
          b_loop.pass(now);
          return connected_to(a, b.id()) && connected_to(b, a.id());
        },
        10s);
    const auto completed = [](Node& node) {
      return node.with_state(
          [](PairingState& s) { return std::holds_alternative<phase::Completed>(s.phase); });
    };
    EXPECT_TRUE(connected) << "pairing completed: Alpha " << completed(a) << ", Beta "
                           << completed(b);
    a_loop.finish();
    b_loop.finish();
  }
}

// Discovery that reports one device from the first poll on, and tells when it is dropped.
class FakeDiscovery : public DiscoveryPoller {
 public:
  FakeDiscovery(DiscoveredDevice device, std::shared_ptr<std::atomic<int>> polls,
                std::shared_ptr<std::atomic<bool>> dropped)
      : device_(std::move(device)), polls_(std::move(polls)), dropped_(std::move(dropped)) {}
  // Setting `dropped` in the destructor lets the test see when the loop releases discovery.
  ~FakeDiscovery() override { dropped_->store(true); }
  // The first poll already reports the device. `polls` proves the loop called it at all.
  void poll(const pairing::SharedPairing& pairing) override {
    auto state = pairing::lock_state(*pairing);
    if (state->discovered.empty()) state->discovered.push_back(device_);
    ++*polls_;
  }

 private:
  DiscoveredDevice device_;
  std::shared_ptr<std::atomic<int>> polls_;
  std::shared_ptr<std::atomic<bool>> dropped_;
};

TEST_F(LoopTest, SmallerIdConnectsToTheDiscoveredPeer) {
  // Both sides trust each other under the same key and neither has a saved address.
  Node a(device(0x10), "Alpha", {peer_record(device(0x20), "Beta", key_of(6))});
  Node b(device(0x20), "Beta", {peer_record(device(0x10), "Alpha", key_of(6))});
  auto polls = std::make_shared<std::atomic<int>>(0);
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  {
    // Beta's loop is built first so its address is known for Alpha's fake discovery. Leaving the
    // block stops and joins both threads before `dropped` is read.
    RunningNode b_loop(b);
    // Only Alpha learns where Beta is; Beta, the larger id, never dials.
    RunningNode a_loop(
        a, std::make_unique<FakeDiscovery>(
               DiscoveredDevice{"Beta", {b_loop.address()}, b.id(), false}, polls, dropped));
    // Alpha has the smaller id and a discovered address, so it dials.
    a_loop.start();
    b_loop.start();
    ASSERT_TRUE(
        eventually([&] { return connected_to(a, b.id()) && connected_to(b, a.id()); }, 10s));
    expect_message_crosses(b, a, "hello");
    EXPECT_GT(polls->load(), 0);
  }
  // Set only once the transport thread has destroyed its `LoopConfig` and the discovery in it.
  EXPECT_TRUE(dropped->load()) << "the loop drops discovery when it ends";
}

TEST_F(LoopTest, ConnectTextReachesTheOnlyPeerThroughTheResolver) {
  Node a(device(0x10), "Alpha", {peer_record(device(0x20), "Beta", key_of(6))});
  RunningNode a_loop(a);
  // Beta has the larger id and no saved address: only the --connect text makes it dial.
  Node b(device(0x20), "Beta", {peer_record(device(0x10), "Alpha", key_of(6))});
  // Beta has the larger id and no saved address, so only the text, resolved through `localhost`,
  // makes it dial.
  RunningNode b_loop(b, nullptr, "localhost:" + std::to_string(a_loop.address().port()));
  a_loop.start();
  b_loop.start();
  ASSERT_TRUE(eventually([&] { return connected_to(a, b.id()) && connected_to(b, a.id()); }, 10s));
  expect_message_crosses(a, b, "hello");
}

TEST_F(LoopTest, PeersDialingEachOtherEndWithOneConnectionEach) {
  Node a(device(0x10), "Alpha");
  Node b(device(0x20), "Beta");
  RunningNode a_loop(a);
  RunningNode b_loop(b);
  // Each side saves the other's address, so both dial on every cycle until a link exists.
  a.with_state([&](PairingState& s) {
    s.store.config.peers = {peer_record(b.id(), "Beta", key_of(8), {b_loop.address()})};
  });
  b.with_state([&](PairingState& s) {
    s.store.config.peers = {peer_record(a.id(), "Alpha", key_of(8), {a_loop.address()})};
  });
  // Both threads start at about the same time, so their first dials cross.
  a_loop.start();
  b_loop.start();
  // Crossing dials may both be refused for a cycle; the links settle on one connection.
  ASSERT_TRUE(eventually(
      [&] {
        const auto a_ids = connection_ids(a.transport());
        const auto b_ids = connection_ids(b.transport());
        return a_ids && b_ids && a_ids->size() == 1 && b_ids->size() == 1 &&
               connected_to(a, b.id()) && connected_to(b, a.id()) && message_crosses(a, b) &&
               message_crosses(b, a);
      },
      15s));
  // Settled for good: the next two cycles replace neither side's connection.
  const auto a_ids = connection_ids(a.transport()).value();
  const auto b_ids = connection_ids(b.transport()).value();
  // The window spans two cycle periods plus a margin, so at least two cycles run on each side
  // while the connection ids stay unchanged.
  const auto until = std::chrono::steady_clock::now() + 2 * kConnectCyclePeriod + 500ms;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(connection_ids(a.transport()).value(), a_ids);
    ASSERT_EQ(connection_ids(b.transport()).value(), b_ids);
    std::this_thread::sleep_for(50ms);
  }
  // Both directions must still carry messages after those cycles.
  EXPECT_TRUE(message_crosses(a, b) && message_crosses(b, a));
}

}  // namespace
}  // namespace quillet::transport
