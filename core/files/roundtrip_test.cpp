// A copied tree goes through the real connection registry into the staging cache and comes out
// equal, byte for byte and mode for mode.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <map>
#include <thread>

#include "crypto/test_sockets.hpp"
#include "files/outgoing.hpp"
#include "files/staging.hpp"
#include "files/stream.hpp"
#include "files/test_cache.hpp"
#include "transport/registry.hpp"

namespace quillet::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::pattern;
using testing::write_file;

// The far end of a registered connection, played by the test.
struct Peer {
  // socket is the test's end of the socket pair. sending and receiving are the two channel halves
  // that the responder side of the handshake returned, in that order.
  UniqueFd socket;
  crypto::ChannelHalf sending;
  crypto::ChannelHalf receiving;

  Result<wire::WireMessage> receive() {
    // Reads one encrypted frame and decodes it into a message. A receive error is passed on
    // unchanged.
    auto bytes = crypto::receive_message(receiving, socket.get());
    if (!bytes) return fail(bytes.error());
    return wire::deserialize_message(*bytes);
  }
  // Every message up to and including the one that ends a transfer.
  std::vector<wire::WireMessage> receive_transfer() {
    std::vector<wire::WireMessage> out;
    // A failed receive also ends the loop, returning whatever arrived before it.
    while (true) {
      auto message = receive();
      if (!message) break;
      out.push_back(*std::move(message));
      // TransferEnd and TransferAbort are the two messages that close a transfer.
      if (std::holds_alternative<wire::TransferEnd>(out.back()) ||
          std::holds_alternative<wire::TransferAbort>(out.back())) {
        break;
      }
    }
    return out;
  }
};

// Each test gets a live connection. The initiator side of a Noise handshake over a socket pair is
// registered with a fresh transport, while the test plays the responder through peer_.
class RoundTripTest : public testing::CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    auto pair = crypto::testing::socket_pair();
    const PeerKey key{};
    const std::vector<uint8_t> prologue = {7};
    // Each side of the handshake waits for the other's messages, so the responder runs on its own
    // thread while the initiator runs here.
    auto far = std::async(std::launch::async, [&] {
      return crypto::noise_handshake(pair.b.get(), HandshakeRole::Responder, key, prologue);
    });
    auto near = crypto::noise_handshake(pair.a.get(), HandshakeRole::Initiator, key, prologue);
    auto far_halves = far.get();
    ASSERT_TRUE(near && far_halves);
    peer_.emplace(
        Peer{std::move(pair.b), std::move(far_halves->first), std::move(far_halves->second)});
    // Events from the registered connection go to events_rx_, which TearDown drains.
    auto [events_tx, events_rx] = channel::bounded<transport::IncomingEvent>(8);
    events_rx_.emplace(std::move(events_rx));
    ASSERT_TRUE(transport::register_connection(std::move(pair.a), DeviceId{}, "peer",
                                               std::move(near->first), std::move(near->second),
                                               transport_, std::move(events_tx)));
    // The transport is new and holds only this connection, so its first id is the one the tests
    // stream to.
    connection_ = transport::connection_ids(transport_)->at(0);
  }
  void TearDown() override {
    transport::shutdown(transport_);
    // Drains events until recv_timeout returns none, either because the channel has closed or
    // because ten seconds passed without an event.
    while (events_rx_ && events_rx_->recv_timeout(10s).has_value()) {
    }
  }

  // Streams `copied` to the peer and returns what it received, with the stream's outcome.
  std::pair<Status, std::vector<wire::WireMessage>> send(const std::vector<fs::path>& copied,
                                                         transport::SharedFlag cancel) {
    auto files = build_outgoing_files(copied);
    EXPECT_TRUE(files) << files.error().full_form();
    // The peer reads on another thread while stream_files writes, so sends larger than the socket
    // buffer, such as big.bin, can complete.
    auto received = std::async(std::launch::async, [&] { return peer_->receive_transfer(); });
    Status streamed =
        stream_files(transport_, connection_, "msg-1", VersionStamp{5, DeviceId{}}, *files, cancel);
    return {std::move(streamed), received.get()};
  }

  transport::Transport transport_ = transport::new_transport();
  std::optional<channel::Receiver<transport::IncomingEvent>> events_rx_;
  transport::ConnectionId connection_ = 0;
  std::optional<Peer> peer_;
};

// Receives a transfer's messages into the staging cache.
Result<PublishedTransfer> stage(const std::vector<wire::WireMessage>& messages) {
  // Feeds the messages in order, as a receiver would: TransferStart begins the receive, chunks and
  // file ends are applied, and TransferEnd publishes. Other kinds leave applied as a default,
  // successful Status and are skipped.
  std::optional<StagedTransfer> staged;
  for (const wire::WireMessage& message : messages) {
    Status applied;
    if (const auto* start = std::get_if<wire::TransferStart>(&message)) {
      // The label is fixed and nothing is kept aside from garbage collection.
      auto begun = begin_receive(start->id, "abc-1", start->entries, {});
      if (!begun) return fail(begun.error());
      staged.emplace(*std::move(begun));
    } else if (const auto* chunk = std::get_if<wire::TransferChunk>(&message)) {
      applied = write_chunk(*staged, chunk->file_index, chunk->offset, chunk->bytes);
    } else if (const auto* end = std::get_if<wire::TransferFileEnd>(&message)) {
      applied = finish_file(*staged, end->file_index, end->sha256);
    } else if (std::holds_alternative<wire::TransferEnd>(message)) {
      return verify_and_publish(*std::move(staged));
    }
    if (!applied) return fail(applied.error());
  }
  // Reaching the last message without a TransferEnd counts as a failure.
  return fail(Error::message("the transfer did not end"));
}

// Every item below `root` (itself included) by relative path: kind, mode and content.
std::map<std::string, std::string> describe(const fs::path& root) {
  // Modes are masked to 07777 so the file-type bits are left out, and directories record only
  // their mode.
  std::map<std::string, std::string> out;
  auto add = [&](const fs::path& path, const std::string& relative) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    const std::string mode = std::to_string(info.st_mode & 07777);
    out[relative] =
        S_ISDIR(info.st_mode) ? "dir " + mode : "file " + mode + " " + testing::read_file(path);
  };
  // The root is recorded under "." so that its own mode is compared too, such as the 0750 given to
  // Docs.
  add(root, ".");
  if (fs::is_directory(root)) {
    for (const auto& item : fs::recursive_directory_iterator(root)) {
      add(item.path(), fs::relative(item.path(), root).string());
    }
  }
  return out;
}

// The tree covers a 2,500,000-byte file (more than two 1 MiB chunks), an empty file and a deep
// nest. It also has names with a space, a leading dot, UTF-8 and non-UTF-8 bytes, punctuation, and
// a read-only directory.
TEST_F(RoundTripTest, PublishedTreeEqualsTheCopiedOne) {
  const fs::path docs = tmp() / "src/Docs";
  fs::create_directories(docs / "nested/deep/er");
  fs::create_directories(docs / "ro");
  write_file(docs / "big.bin", pattern(2'500'000), 0640);
  write_file(docs / "empty", "", 0600);
  write_file(docs / "nested/deep/er/leaf.txt", "leaf", 0755);
  write_file(docs / "sp ace", "s");
  write_file(docs / ".hidden", "h");
  write_file(docs / "\xc3\xbcn\xc3\xaf.txt", "u");
  write_file(docs / "\xff raw", "r");
  write_file(docs / "#%&'()+,;=@[]^`{}~", "p");
  // inner.txt is written before ro is made 0555 below, since a directory without write permission
  // refuses new entries.
  write_file(docs / "ro/inner.txt", "inner", 0444);
  ::chmod((docs / "ro").c_str(), 0555);
  ::chmod(docs.c_str(), 0750);
  // A second root, a lone file of exactly 1 MiB, the largest chunk size.
  write_file(tmp() / "src/single.dat", pattern(1'048'576, 9), 0600);

  // A false cancel flag lets the stream run to its end.
  auto [streamed, messages] = send({docs, tmp() / "src/single.dat"}, transport::make_flag(false));
  ASSERT_TRUE(streamed) << streamed.error().full_form();
  auto published = stage(messages);
  ASSERT_TRUE(published) << published.error().full_form();

  const fs::path contents = published->transfer_dir / "contents";
  // Each top-level copied item becomes one root below contents, in the order it was copied.
  EXPECT_EQ(published->roots, (std::vector<fs::path>{contents / "Docs", contents / "single.dat"}));
  EXPECT_EQ(describe(contents / "Docs"), describe(docs));
  EXPECT_EQ(describe(contents / "single.dat"), describe(tmp() / "src/single.dat"));

  // Once on the clipboard, the received list is recognised as the one just applied.
  auto again = build_outgoing_files(published->roots);
  ASSERT_TRUE(again) << again.error().full_form();
  EXPECT_EQ((*again)->fingerprint, published->fingerprint);
  EXPECT_TRUE((*again)->in_own_cache);
  ::chmod((docs / "ro").c_str(), 0755);
}

TEST_F(RoundTripTest, ACancelledStreamSendsItsAbortOnTheControlQueue) {
  write_file(tmp() / "f", "data");
  // The cancel flag is already set, so the peer gets only a TransferAbort for the message id, and
  // the stream fails with the translated cancellation text.
  auto [streamed, messages] = send({tmp() / "f"}, transport::make_flag(true));
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().full_form(), i18n::tr("sync.send_cancelled"));
  EXPECT_EQ(messages, std::vector<wire::WireMessage>{wire::TransferAbort{"msg-1"}});
}

}  // namespace
}  // namespace quillet::files
