/*
 * Tests open_connection end to end over real loopback TCP pairs. Each test node holds a pairing
 * state, a transport and saved device records. respond runs the accepting side on its own thread,
 * initiate runs the connecting side on the test thread, and outcome waits at most 20 s for the
 * responder's status. Cases cover hellos refused without an answer, the hello deadline, identity
 * checks, pairing by code and the paired connection it allows, the counting of wrong codes, peer
 * name rules, the second check of a paired peer after Noise, and is_clean_name.
 */
#include "transport/handshake.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <future>
#include <string>
#include <thread>

#include "crypto/channel.hpp"
#include "crypto/socket_io.hpp"
#include "i18n/i18n.hpp"
#include "transport/test_nodes.hpp"

namespace quillet::transport {
namespace {

using namespace std::chrono_literals;
using pairing::PairingTicket;
using testing::closed_without_data;
using testing::device;
using testing::key_of;
using testing::Node;
using testing::peer_record;
using testing::tcp_pair;

// The node is captured by reference, so it must outlive the future; the tests wait on the future
// through outcome before their nodes go.
std::future<Status> respond(Node& node, UniqueFd socket) {
  return std::async(std::launch::async, [&node, socket = std::move(socket)]() mutable {
    return open_connection(std::move(socket), std::nullopt, node.transport(), node.pairing(),
                           node.incoming());
  });
}

// Runs on the calling thread, so the test blocks until the connecting side is done.
Status initiate(Node& node, UniqueFd socket, const DeviceId& target,
                pairing::HandshakeSecret secret) {
  return open_connection(std::move(socket), OutgoingRequest{target, std::move(secret)},
                         node.transport(), node.pairing(), node.incoming());
}

// The 20 s bound turns a hung handshake into a test failure with a "hung" error.
Status outcome(std::future<Status>& future) {
  if (future.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "handshake did not end";
    return fail(Error::message("hung"));
  }
  return future.get();
}

// std::get throws std::bad_variant_access when the node has no open invitation.
std::string invitation_code(Node& node) {
  return node.with_state([](pairing::PairingState& s) {
    return std::get<pairing::phase::Invitation>(s.phase).ticket.code;
  });
}

// Starts an attempt with `code` the way the transport loop does and returns its secret.
PairingTicket start_attempt(Node& node, std::string_view code) {
  return node.with_state([&](pairing::PairingState& s) {
    EXPECT_TRUE(pairing::start_attempt(s, code, std::nullopt, std::nullopt));
    auto& attempt = std::get<pairing::phase::Attempt>(s.phase);
    // The attempt is marked started before its ticket is handed to initiate.
    attempt.started = true;
    return attempt.ticket;
  });
}

std::string phase_message(Node& node) {
  return node.with_state([](pairing::PairingState& s) {
    const auto* failed = std::get_if<pairing::phase::Failed>(&s.phase);
    // Outside the failed phase this gives "(not failed)", so a comparison with a failure message
    // fails with a readable value.
    return failed ? failed->message.text : std::string("(not failed)");
  });
}

class HandshakeTest : public ::testing::Test {
 protected:
  // Messages are compared with i18n::tr output, so every test fixes the language first.
  void SetUp() override { i18n::set_language("en"); }
};

// Each case sends one crafted or damaged hello to a fresh responder. It expects a refusal under
// the given key, no reply bytes and no saved peer.
TEST_F(HandshakeTest, ResponderRefusesBadHellosWithoutAnswer) {
  const DeviceId own = device(0x10);
  const DeviceId known = device(0x20);
  struct Case {
    const char* name;
    ConnectionHello hello;
    int damaged_offset;  // -1: none
    uint8_t damaged_value;
    bool invitation;
    const char* key;
  };
  // Cases with an offset change one byte of an otherwise valid hello; the others are well-formed
  // hellos that the responder must still refuse.
  const Case cases[] = {
      {"bad magic", {known, own, HelloMode::Paired}, 1, 'X', true, "transport.protocol_mismatch"},
      {"version 0x34",
       {known, own, HelloMode::Paired},
       4,
       0x34,
       true,
       "transport.protocol_mismatch"},
      {"mode 1", {known, own, HelloMode::Paired}, 37, 1, true, "transport.protocol_mismatch"},
      {"paired, zero target",
       {known, DeviceId::zero(), HelloMode::Paired},
       -1,
       0,
       true,
       "transport.protocol_mismatch"},
      {"pairing, other target",
       {known, device(0x11), HelloMode::Pairing},
       -1,
       0,
       true,
       "transport.protocol_mismatch"},
      {"paired, unknown sender",
       {device(0x30), own, HelloMode::Paired},
       -1,
       0,
       true,
       "pairing.not_paired"},
      {"pairing, no invitation",
       {device(0x30), DeviceId::zero(), HelloMode::Pairing},
       -1,
       0,
       false,
       "pairing.invitation_expired"},
      {"pairing from own id",
       {own, DeviceId::zero(), HelloMode::Pairing},
       -1,
       0,
       true,
       "transport.self_connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh node per case keeps one case's state out of the next. Each node knows one paired
    // peer, so only a sender outside its records is refused as not paired.
    Node responder(own, "responder", {peer_record(known, "known", key_of(5))});
    // The case without an invitation checks that a pairing hello is then refused with
    // invitation_expired.
    if (c.invitation) {
      responder.with_state(
          [](pairing::PairingState& s) { ASSERT_TRUE(pairing::create_invitation(s)); });
    }
    auto pair = tcp_pair();
    auto result = respond(responder, std::move(pair.server));
    HelloBytes hello = encode_hello(c.hello);
    if (c.damaged_offset >= 0) hello[c.damaged_offset] = c.damaged_value;
    ASSERT_TRUE(crypto::write_exactly(pair.client.get(), hello));
    const Status status = outcome(result);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().full_form(), i18n::tr(c.key));
    // The responder must close without sending a byte, not even the pairing identity it would
    // otherwise send.
    EXPECT_TRUE(closed_without_data(pair.client.get()));
    // A refused hello must leave the saved device records empty.
    EXPECT_TRUE(responder.saved().peers.empty());
  }
}

// All three connections run against one responder node at once, so their 5 s hello deadlines run
// side by side instead of adding up.
TEST_F(HandshakeTest, ResponderDropsAHelloThatEndsEarlyStallsOrTricklesWithoutAnswer) {
  // All after 20 bytes. The trickling sender goes on with a byte every 400 ms, each far inside a
  // per-read time-out, and would finish its hello only after 7 s: the hello's deadline ends it.
  enum class Then { Close, Stall, Trickle };
  struct Case {
    const char* name;
    Then then;
    std::string error;
  };
  const Case cases[] = {
      {"ends after 20 bytes", Then::Close, crypto::kUnexpectedEofText},
      {"stalls after 20 bytes", Then::Stall, Error::os(ETIMEDOUT).full_form()},
      {"trickles after 20 bytes", Then::Trickle, Error::os(ETIMEDOUT).full_form()},
  };
  Node responder(device(0x10), "responder");
  const HelloBytes hello = encode_hello({device(0x20), device(0x10), HelloMode::Paired});
  std::vector<testing::TcpPair> pairs;
  std::vector<std::future<Status>> results;
  for (const Case& c : cases) {
    pairs.push_back(tcp_pair());
    results.push_back(respond(responder, std::move(pairs.back().server)));
    ASSERT_TRUE(crypto::write_exactly(pairs.back().client.get(), std::span(hello).first(20)));
    // SHUT_WR gives the responder end-of-file after 20 bytes, which read_exactly reports with the
    // unexpected-EOF text.
    if (c.then == Then::Close) ::shutdown(pairs.back().client.get(), SHUT_WR);
  }
  // Only the third pair trickles. The stop token ends the thread once every result is in.
  std::jthread trickle([&](std::stop_token stop) {
    for (size_t sent = 20; sent < hello.size() && !stop.stop_requested(); ++sent) {
      std::this_thread::sleep_for(400ms);
      (void)crypto::write_exactly(pairs[2].client.get(), std::span(hello).subspan(sent, 1));
    }
  });
  // Results are awaited in case order. The stalled and the trickling cases both end on the hello
  // deadline as ETIMEDOUT.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Status status = outcome(results[i]);
    ASSERT_FALSE(status.has_value()) << cases[i].name;
    EXPECT_EQ(status.error().full_form(), cases[i].error) << cases[i].name;
  }
  trickle.request_stop();
  trickle.join();
  // Checked after the join, so the trickle thread no longer writes on the third client socket.
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_TRUE(closed_without_data(pairs[i].client.get())) << cases[i].name;
  }
}

// In paired mode with its own id as the target, the initiator still sends the hello, and
// secure_handshake then refuses the self-connection.
TEST_F(HandshakeTest, InitiatorRefusesItsOwnIdAsTargetAfterTheHello) {
  Node initiator(device(0x20), "initiator");
  auto pair = tcp_pair();
  const Status status =
      initiate(initiator, std::move(pair.client), initiator.id(), PeerKey(key_of(1)));
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().full_form(), i18n::tr("transport.self_connection"));
  // The server reads the whole hello, which proves it was sent, and then sees a close with nothing
  // after it.
  HelloBytes hello;
  ASSERT_TRUE(crypto::read_exactly(pair.server.get(), hello));
  EXPECT_TRUE(closed_without_data(pair.server.get()));
}

// A fake responder sends an id other than the target; the initiator must stop before the key
// exchange and mark its pairing failed.
TEST_F(HandshakeTest, PairingInitiatorRefusesAnotherDeviceThanItsTarget) {
  Node initiator(device(0x20), "initiator");
  const PairingTicket ticket = start_attempt(initiator, "123456");
  auto pair = tcp_pair();
  auto answer = std::async(std::launch::async, [&] {
    HelloBytes hello;
    EXPECT_TRUE(crypto::read_exactly(pair.server.get(), hello));
    // Sends id 0x31 right after reading the hello, where 0x30 is expected.
    EXPECT_TRUE(crypto::write_exactly(pair.server.get(), device(0x31).bytes));
    return closed_without_data(pair.server.get());
  });
  const Status status = initiate(initiator, std::move(pair.client), device(0x30), ticket);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().full_form(), i18n::tr("transport.remote_mismatch"));
  EXPECT_TRUE(answer.get()) << "nothing but the hello may be sent";
  // open_connection reports the failed ticket attempt, which leaves the initiator's phase failed
  // with connection_failed.
  EXPECT_EQ(phase_message(initiator), i18n::tr("pairing.connection_failed"));
}

// B pairs with A by A's invitation code and a zero target. B then connects to A in paired mode
// with the key it saved, and messages flow both ways.
TEST_F(HandshakeTest, PairsByCodeThenConnectsPairedBothWays) {
  Node a(device(0x10), "Alpha");
  Node b(device(0x20), "Beta");
  // Stderr is captured so that the paired_automatic line each side logs can be found.
  testing::StderrCapture log(a.config_path().parent_path() / "stderr.txt");

  auto pair = tcp_pair();
  auto responder = respond(a, std::move(pair.server));
  // B does not know A's id yet, so its target is zero; it learns the id from the responder's
  // identity message.
  const Status initiated =
      initiate(b, std::move(pair.client), DeviceId::zero(), start_attempt(b, invitation_code(a)));
  ASSERT_TRUE(initiated.has_value()) << initiated.error().full_form();
  const Status responded = outcome(responder);
  ASSERT_TRUE(responded.has_value()) << responded.error().full_form();

  const DeviceConfig a_saved = a.saved();
  const DeviceConfig b_saved = b.saved();
  ASSERT_EQ(a_saved.peers.size(), 1u);
  ASSERT_EQ(b_saved.peers.size(), 1u);
  EXPECT_EQ(a_saved.peers[0].id, b.id());
  EXPECT_EQ(a_saved.peers[0].name, "Beta");
  // A, the responder, saves no address for B, while B, the initiator, saves the loopback address
  // it connected to.
  EXPECT_TRUE(a_saved.peers[0].addresses.empty());
  EXPECT_EQ(b_saved.peers[0].id, a.id());
  EXPECT_EQ(b_saved.peers[0].name, "Alpha");
  ASSERT_EQ(b_saved.peers[0].addresses.size(), 1u);
  EXPECT_EQ(b_saved.peers[0].addresses[0].ip_text(), "127.0.0.1");
  // Each side derived the key on its own; equal saved keys show that the key exchange agreed.
  EXPECT_TRUE(a_saved.peers[0].key == b_saved.peers[0].key) << "both sides agree on the key";
  for (Node* node : {&a, &b}) {
    EXPECT_TRUE(node->with_state([](pairing::PairingState& s) {
      return std::holds_alternative<pairing::phase::Completed>(s.phase);
    }));
    // Pairing ends without registering a connection on either side.
    EXPECT_TRUE(connected_devices(node->transport()).empty());
  }
  const std::string lines = log.text();
  EXPECT_NE(lines.find(i18n::tr("transport.paired_automatic", {{"remote_name", "Beta"}})),
            std::string::npos);
  EXPECT_NE(lines.find(i18n::tr("transport.paired_automatic", {{"remote_name", "Alpha"}})),
            std::string::npos);

  // The new key now proves a paired connection, which both registries adopt.
  auto paired = tcp_pair();
  auto accepted = respond(a, std::move(paired.server));
  // B uses the key it saved with A's id as the target; afterwards both registries list exactly the
  // other side.
  const Status connected = initiate(b, std::move(paired.client), a.id(), b.saved().peers[0].key);
  ASSERT_TRUE(connected.has_value()) << connected.error().full_form();
  ASSERT_TRUE(outcome(accepted).has_value());
  EXPECT_EQ(connected_devices(a.transport()), std::vector{b.id()});
  EXPECT_EQ(connected_devices(b.transport()), std::vector{a.id()});

  // Sends a TransferEnd on the only connection and expects the other node's event stream to
  // deliver it within 10 s.
  const auto exchange = [](Node& from, Node& to, const std::string& id) {
    const auto ids = connection_ids(from.transport());
    ASSERT_TRUE(ids && ids->size() == 1);
    ASSERT_TRUE(send(from.transport(), ids->front(), wire::TransferEnd{id}));
    auto event = to.events().recv_timeout(10s);
    ASSERT_TRUE(event && event->message);
    EXPECT_EQ(std::get<wire::TransferEnd>(*event->message).id, id);
  };
  exchange(a, b, "from alpha");
  exchange(b, a, "from beta");
}

// Both ends of a paired connection leave it to the kernel to notice a peer that is gone.
TEST_F(HandshakeTest, PairedConnectionsAreWatchedByKeepaliveAndAUserTimeoutOnBothSides) {
  // Both nodes start already paired with the same key, so the handshake goes straight into paired
  // mode.
  Node a(device(0x10), "Alpha", {peer_record(device(0x20), "Beta", key_of(5))});
  Node b(device(0x20), "Beta", {peer_record(device(0x10), "Alpha", key_of(5))});
  auto pair = tcp_pair();
  auto accepted = respond(a, std::move(pair.server));
  const Status connected = initiate(b, std::move(pair.client), a.id(), key_of(5));
  ASSERT_TRUE(connected.has_value()) << connected.error().full_form();
  ASSERT_TRUE(outcome(accepted).has_value());

  const auto option = [](int fd, int level, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &length), 0);
    return value;
  };
  // A accepted and B connected. own_id_smaller holds only for A, whose id 0x10 is below 0x20.
  for (auto [node, outgoing] : {std::pair{&a, false}, std::pair{&b, true}}) {
    SCOPED_TRACE(outgoing ? "connecting side" : "accepting side");
    auto list = node->transport()->connections.lock();
    ASSERT_TRUE(list && (**list).size() == 1);
    const Connection& entry = (**list).front();
    EXPECT_EQ(entry.origin.outgoing, outgoing);
    EXPECT_EQ(entry.origin.own_id_smaller, node == &a);
    const int fd = entry.socket.get();
    // Keepalive starts after 10 s idle and probes every 5 s, giving up after 3 unanswered probes;
    // TCP_USER_TIMEOUT allows unacknowledged data 30000 ms.
    EXPECT_EQ(option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 10);
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 5);
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPCNT), 3);
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 30'000);
    // Seeded with -1, so a getsockopt that left the value unchanged would fail the checks.
    timeval receive{.tv_sec = -1, .tv_usec = -1};
    socklen_t length = sizeof receive;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive, &length), 0);
    EXPECT_EQ(receive.tv_sec, 0) << "a quiet peer is not a dead one";
    EXPECT_EQ(receive.tv_usec, 0);
  }
}

// Each attempt with a wrong code fails on both sides. A counts the attempts against its invitation
// and issues a new token after kMaxAttempts.
TEST_F(HandshakeTest, WrongCodeFailsBothSidesAndRenewsTheCodeAfterFiveAttempts) {
  Node a(device(0x10), "Alpha");
  Node b(device(0x20), "Beta");
  const auto token = [&] {
    return a.with_state([](pairing::PairingState& s) {
      return std::get<pairing::phase::Invitation>(s.phase).ticket.token;
    });
  };
  const auto first_token = token();
  std::string wrong = invitation_code(a);
  // Changes the character at index 5 by one, wrapping '9' to '0', so the code keeps its length but
  // no longer matches.
  wrong[5] = wrong[5] == '9' ? '0' : static_cast<char>(wrong[5] + 1);

  for (int attempt = 1; attempt <= pairing::kMaxAttempts; ++attempt) {
    SCOPED_TRACE(attempt);
    auto pair = tcp_pair();
    auto responder = respond(a, std::move(pair.server));
    const Status initiated =
        initiate(b, std::move(pair.client), DeviceId::zero(), start_attempt(b, wrong));
    EXPECT_FALSE(initiated.has_value());
    const Status responded = outcome(responder);
    ASSERT_FALSE(responded.has_value());
    // The responder fails in the authenticated part of the handshake; short_form leaves out the
    // cause.
    EXPECT_EQ(responded.error().short_form(), i18n::tr("crypto.authentication_failed"));
    EXPECT_EQ(phase_message(b), i18n::tr("pairing.connection_failed"));
    // Before the last attempt the token stays the same, and the attempt count equals the number of
    // attempts so far.
    if (attempt < pairing::kMaxAttempts) {
      EXPECT_EQ(token(), first_token) << "the same code stays valid";
      EXPECT_EQ(a.with_state([](pairing::PairingState& s) {
        return std::get<pairing::phase::Invitation>(s.phase).attempts;
      }),
                attempt);
    }
  }
  // After kMaxAttempts failures the invitation carries a new token.
  EXPECT_NE(token(), first_token) << "a new code after the last allowed attempt";
  EXPECT_TRUE(a.saved().peers.empty());
  EXPECT_TRUE(b.saved().peers.empty());
}

// Clients that send a pairing hello and leave, before or right after reading the responder's id,
// must not use up attempts.
TEST_F(HandshakeTest, ConnectionsEndingBeforeTheKeyExchangeCostTheCodeNothing) {
  Node a(device(0x10), "Alpha");
  Node b(device(0x20), "Beta");
  const auto invitation = [&] {
    return a.with_state(
        [](pairing::PairingState& s) { return std::get<pairing::phase::Invitation>(s.phase); });
  };
  const pairing::phase::Invitation before = invitation();
  const HelloBytes hello = encode_hello({device(0x30), DeviceId::zero(), HelloMode::Pairing});
  struct Case {
    const char* what;
    bool read_identity;
  };
  const Case cases[] = {{"a bare hello", false}, {"a hello and the responder's id", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Twice kMaxAttempts drops, more than enough to renew the code if any of them were counted.
    for (int n = 0; n < 2 * pairing::kMaxAttempts; ++n) {
      auto pair = tcp_pair();
      auto responder = respond(a, std::move(pair.server));
      ASSERT_TRUE(crypto::write_exactly(pair.client.get(), hello));
      // The second case reads the responder's id, so the responder has got past its identity
      // message before the client leaves.
      if (c.read_identity) {
        DeviceId id;
        ASSERT_TRUE(crypto::read_exactly(pair.client.get(), id.bytes));
        EXPECT_EQ(id, a.id());
      }
      // Closing the client ends the responder before accept_attempt is reached, so the attempt
      // number stays 0.
      pair.client.reset();
      EXPECT_FALSE(outcome(responder).has_value());
    }
    // The whole invitation, ticket and attempt count included, compares equal to its state before
    // the drops.
    EXPECT_TRUE(invitation() == before) << "same code, no attempt counted";
  }

  // The right code still pairs at once.
  auto pair = tcp_pair();
  auto responder = respond(a, std::move(pair.server));
  const Status initiated =
      initiate(b, std::move(pair.client), DeviceId::zero(), start_attempt(b, before.ticket.code));
  ASSERT_TRUE(initiated.has_value()) << initiated.error().full_form();
  ASSERT_TRUE(outcome(responder).has_value());
  EXPECT_EQ(a.saved().peers.size(), 1u);
}

// A takes each case's name as its own, so B, the initiator, checks it, and B's status carries the
// refusal.
TEST_F(HandshakeTest, PeerNamesMustBeCleanUtf8OfAtMost255Bytes) {
  struct Case {
    const char* label;
    std::string name;
    const char* key;  // nullptr: accepted
    const char* cause;
  };
  // 255 bytes is the longest name accepted; every other case breaks exactly one rule.
  const Case cases[] = {
      {"255 bytes", std::string(255, 'n'), nullptr, nullptr},
      {"256 bytes", std::string(256, 'n'), "transport.invalid_name", nullptr},
      {"tab", "Desk\ttop", "transport.invalid_name", nullptr},
      {"DEL", "Desk\x7f", "transport.invalid_name", nullptr},
      {"U+0085", "Desk\xc2\x85", "transport.invalid_name", nullptr},
      {"not UTF-8", "Desk\xff", "transport.invalid_name_encoding",
       "invalid utf-8 sequence of 1 bytes from index 4"},
      {"cut sequence", "Desk\xe2\x82", "transport.invalid_name_encoding",
       "incomplete utf-8 byte sequence from index 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh pair of nodes per case, both paired under the same key, so only the name decides the
    // outcome.
    Node a(device(0x10), c.name, {peer_record(device(0x20), "Beta", key_of(3))});
    Node b(device(0x20), "Beta", {peer_record(device(0x10), "Alpha", key_of(3))});
    auto pair = tcp_pair();
    auto responder = respond(a, std::move(pair.server));
    const Status status = initiate(b, std::move(pair.client), a.id(), PeerKey(key_of(3)));
    // The responder's result is awaited but not checked; only B's judgement of A's name matters
    // here.
    outcome(responder);
    if (!c.key) {
      ASSERT_TRUE(status.has_value()) << status.error().full_form();
      EXPECT_EQ(connected_devices(b.transport()), std::vector{a.id()});
      continue;
    }
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().short_form(), i18n::tr(c.key));
    // For encoding errors the full form adds the UTF-8 cause after the key's text.
    if (c.cause) {
      EXPECT_EQ(status.error().full_form(), i18n::tr(c.key) + ": " + c.cause);
    }
    EXPECT_TRUE(connected_devices(b.transport()).empty());
  }
}

// The second check under the lock in adopt_paired must see a peer forgotten or given a new key
// while the handshake ran.
TEST_F(HandshakeTest, PairedPeerIsCheckedAgainAfterTheHandshake) {
  const DeviceId a_id = device(0x10);
  const DeviceId b_id = device(0x20);
  struct Case {
    const char* label;
    // Runs on A's pairing state after Noise and before A receives the initiator's name.
    std::function<void(pairing::PairingState&)> meanwhile;
    const char* key;  // nullptr: registered
  };
  const Case cases[] = {
      {"unchanged", [](pairing::PairingState&) {}, nullptr},
      {"forgotten",
       [&](pairing::PairingState& s) { config::remove_peer_by_id(s.store.config.peers, b_id); },
       "pairing.not_paired"},
      {"paired again with a new key",
       [](pairing::PairingState& s) { s.store.config.peers.front().key = key_of(9); },
       "transport.unpaired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Node a(a_id, "Alpha", {peer_record(b_id, "Beta", key_of(4))});
    auto pair = tcp_pair();
    auto responder = respond(a, std::move(pair.server));
    // The test plays the initiator, so that it can change A's records mid-handshake.
    const int fd = pair.client.get();
    const HelloBytes hello = encode_hello({b_id, a_id, HelloMode::Paired});
    ASSERT_TRUE(crypto::write_exactly(fd, hello));
    // The hello bytes serve as the prologue, as the responder uses them in paired mode.
    auto halves = crypto::noise_handshake(fd, HandshakeRole::Initiator, key_of(4), hello);
    ASSERT_TRUE(halves.has_value());
    auto& [sending, receiving] = *halves;
    // A's name arrives first; changing A's records now, before B's name is sent, places the change
    // between Noise and adopt_paired.
    ASSERT_TRUE(crypto::receive_message(receiving, fd));
    a.with_state(c.meanwhile);
    const std::string name = "Beta";
    ASSERT_TRUE(crypto::send_message(
        sending, fd, std::span(reinterpret_cast<const uint8_t*>(name.data()), name.size())));
    const Status status = outcome(responder);
    if (!c.key) {
      ASSERT_TRUE(status.has_value()) << status.error().full_form();
      EXPECT_EQ(connected_devices(a.transport()), std::vector{b_id});
      continue;
    }
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().full_form(), i18n::tr(c.key));
    EXPECT_TRUE(connected_devices(a.transport()).empty());
    // A refused paired peer sees only a close, with no further data.
    EXPECT_TRUE(closed_without_data(fd));
  }
}

// Accepts empty and non-ASCII names, U+00A0 and U+200B included, and refuses NUL, other C0
// controls, DEL, and C1 controls at both ends of their range.
TEST(CleanNameTest, RefusesControlCodePointsOnly) {
  struct Case {
    std::string name;
    bool clean;
  };
  const Case cases[] = {
      {"Office PC", true},
      {"Büro – 电脑 😀", true},
      {"", true},
      {std::string("a\0b", 3), false},
      {"a\x1f", false},
      {"a\x7f", false},
      {"\xc2\x80", false},
      {"\xc2\x9f", false},
      {"\xc2\xa0", true},      // U+00A0, just past the C1 range
      {"\xc4\x80", true},      // U+0100
      {"\xe2\x80\x8b", true},  // U+200B is not a control code point
  };
  // The name is streamed with a failure, so a failing case shows which input it was.
  for (const auto& c : cases) EXPECT_EQ(is_clean_name(c.name), c.clean) << c.name;
}

}  // namespace
}  // namespace quillet::transport
