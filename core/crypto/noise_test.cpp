/*
 * Checks the handshake against a published NNpsk0 vector byte for byte, including the transport
 * frames sent over a socket pair. It also checks interoperation with a Python Noise peer spawned
 * as a child process, in both roles.
 */
#include "crypto/noise.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "crypto/channel.hpp"
#include "crypto/test_sockets.hpp"

extern char** environ;

namespace quillet::crypto {
namespace {

using testing::read_to_end;
using testing::socket_pair;
using Bytes = std::vector<uint8_t>;

// Reads two hex digits per byte; an odd trailing digit is ignored, and `std::stoi` throws on a
// non-hex pair.
Bytes from_hex(const std::string& hex) {
  Bytes bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// Lower-case digits, so results compare directly with the vector's hex strings.
std::string to_hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t byte : bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

// A wrong length is reported by EXPECT, then the value is zero-padded or truncated so the test can
// go on to show further mismatches.
template <size_t N>
std::array<uint8_t, N> to_array(const Bytes& bytes) {
  EXPECT_EQ(bytes.size(), N);
  std::array<uint8_t, N> array{};
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), array.begin());
  return array;
}

// The published vector, handshake and transport messages compared byte for byte; the transport
// messages go through the frame functions over a socket.
TEST(NoiseVector, MatchesPublishedVector) {
  std::ifstream file(QUILLET_CRYPTO_TESTDATA "/noise-nnpsk0-25519-chachapoly-blake2s.json");
  ASSERT_TRUE(file) << "test vector file missing";
  // Only the first vector in the file is checked.
  const auto vector = nlohmann::json::parse(file)["vectors"][0];
  ASSERT_EQ(vector["protocol_name"], std::string(kNoiseProtocolName));
  const auto psk = to_array<32>(from_hex(vector["init_psks"][0]));
  ASSERT_EQ(vector["resp_psks"][0], vector["init_psks"][0]);
  const Bytes prologue = from_hex(vector["init_prologue"]);
  const auto& messages = vector["messages"];
  ASSERT_GE(messages.size(), 4u);
  // Messages 0 and 1 are the handshake; from message 2 onward they are transport frames.
  auto payload = [&](size_t i) { return from_hex(messages[i]["payload"]); };
  auto ciphertext = [&](size_t i) { return std::string(messages[i]["ciphertext"]); };

  auto initiator =
      NoiseHandshake::start(HandshakeRole::Initiator, psk, prologue,
                            SecretKey(to_array<32>(from_hex(vector["init_ephemeral"]))));
  auto responder =
      NoiseHandshake::start(HandshakeRole::Responder, psk, from_hex(vector["resp_prologue"]),
                            SecretKey(to_array<32>(from_hex(vector["resp_ephemeral"]))));
  ASSERT_TRUE(initiator && responder);

  auto first = initiator->write_message(payload(0));
  ASSERT_TRUE(first);
  EXPECT_EQ(to_hex(*first), ciphertext(0));
  auto first_payload = responder->read_message(*first);
  ASSERT_TRUE(first_payload);
  EXPECT_EQ(*first_payload, payload(0));

  auto second = responder->write_message(payload(1));
  ASSERT_TRUE(second);
  EXPECT_EQ(to_hex(*second), ciphertext(1));
  auto second_payload = initiator->read_message(*second);
  ASSERT_TRUE(second_payload);
  EXPECT_EQ(*second_payload, payload(1));

  ASSERT_TRUE(initiator->finished() && responder->finished());
  EXPECT_EQ(to_hex(initiator->handshake_hash()), vector["handshake_hash"]);
  EXPECT_EQ(to_hex(responder->handshake_hash()), vector["handshake_hash"]);

  auto channel_of = [](HandshakeRole role, NoiseHandshake& state) {
    auto keys = state.split();
    EXPECT_TRUE(keys);
    return std::make_shared<const SecureChannel>(role, keys->first, keys->second);
  };
  auto initiator_channel = channel_of(HandshakeRole::Initiator, *initiator);
  auto responder_channel = channel_of(HandshakeRole::Responder, *responder);
  using Dir = ChannelHalf::Direction;
  ChannelHalf initiator_send(initiator_channel, Dir::Sending);
  ChannelHalf initiator_receive(initiator_channel, Dir::Receiving);
  ChannelHalf responder_send(responder_channel, Dir::Sending);
  ChannelHalf responder_receive(responder_channel, Dir::Receiving);

  // After the handshake the messages alternate, starting with the initiator.
  auto pair = socket_pair();
  // Even indices go from the initiator and odd ones from the responder, matching `from_initiator`.
  for (size_t i = 2; i < messages.size(); ++i) {
    SCOPED_TRACE("transport message " + std::to_string(i));
    bool from_initiator = i % 2 == 0;
    ChannelHalf& sender = from_initiator ? initiator_send : responder_send;
    ChannelHalf& receiver = from_initiator ? responder_receive : initiator_receive;
    const Bytes plaintext = payload(i);
    ASSERT_TRUE(send_frame(sender, pair.a.get(), plaintext));
    // The frame is expected to be exactly plaintext plus tag bytes, so those bytes are compared
    // with the vector's ciphertext.
    Bytes wire(plaintext.size() + kTagSize);
    ASSERT_EQ(::recv(pair.b.get(), wire.data(), wire.size(), MSG_WAITALL),
              static_cast<ssize_t>(wire.size()));
    EXPECT_EQ(to_hex(wire), ciphertext(i));
    // The bytes just read are written back into the pair, so `receive_frame` on b reads and opens
    // the same frame.
    ASSERT_EQ(::send(pair.a.get(), wire.data(), wire.size(), 0), static_cast<ssize_t>(wire.size()));
    auto opened = receive_frame(receiver, pair.b.get(), plaintext.size());
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, plaintext);
  }
}

// Runs the dissononce peer on one end of a socket pair; returns its exit status.
class DissononcePeer {
 public:
  // Our end is close-on-exec so the child does not inherit it; otherwise the peer would never see
  // the end of the stream. The 30-second receive limit keeps a silent peer from hanging the test.
  // The child's end is passed by number in argv, then closed here.
  DissononcePeer(const char* role, const PeerKey& psk, std::span<const uint8_t> prologue) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ours_.reset(fds[0]);
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    timeval limit{.tv_sec = 30, .tv_usec = 0};
    ::setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string fd = std::to_string(fds[1]);
    std::string psk_hex = to_hex(psk);
    std::string prologue_hex = to_hex(prologue);
    std::string script = QUILLET_CRYPTO_TESTDATA "/noise_peer.py";
    const char* argv[] = {"/usr/bin/python3", script.c_str(),       role,   fd.c_str(),
                          psk_hex.c_str(),    prologue_hex.c_str(), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ),
              0);
    ::close(fds[1]);
  }
  // The destructor waits only if `wait` has not already run, so the child is reaped exactly once.
  ~DissononcePeer() {
    if (pid_ > 0) wait();
  }
  int socket() const { return ours_.get(); }
  // Closing our end first lets the peer see the end of the stream and exit; `std::exchange` marks
  // pid_ as reaped.
  int wait() {
    ours_.reset();
    int status = 0;
    ::waitpid(std::exchange(pid_, -1), &status, 0);
    return status;
  }

 private:
  UniqueFd ours_;
  pid_t pid_ = -1;
};

TEST(NoiseInterop, HandshakeAndMessagesWithDissononce) {
  PeerKey psk{};
  for (size_t i = 0; i < psk.size(); ++i) psk[i] = static_cast<uint8_t>(0xa0 + i);
  const Bytes prologue = {'q', 'u', 'i', 'l', 'l', 'e', 't', ' ', 't', 'e', 's', 't'};
  // Each pass gives the peer the opposite role of ours and expects it to echo "hello" back
  // prefixed with "echo:" and then exit with status 0.
  for (auto role : {HandshakeRole::Initiator, HandshakeRole::Responder}) {
    SCOPED_TRACE(role == HandshakeRole::Initiator ? "ours initiates" : "ours responds");
    DissononcePeer peer(role == HandshakeRole::Initiator ? "responder" : "initiator", psk,
                        prologue);
    auto halves = noise_handshake(peer.socket(), role, psk, prologue);
    ASSERT_TRUE(halves) << halves.error().full_form();
    const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
    ASSERT_TRUE(send_message(halves->first, peer.socket(), hello));
    auto reply = receive_message(halves->second, peer.socket());
    ASSERT_TRUE(reply) << reply.error().full_form();
    EXPECT_EQ(std::string(reply->begin(), reply->end()), "echo:hello");
    int status = peer.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "peer status " << status;
  }
}

}  // namespace
}  // namespace quillet::crypto
