// The lines of the status follow a change of language at the next snapshot, however long ago
// the core made them.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <string>
#include <vector>

#include "discovery/discovery.hpp"
#include "runtime/runtime.hpp"
#include "runtime/status.hpp"
#include "runtime/test_runtime.hpp"
#include "transport/test_nodes.hpp"

namespace quillet::runtime {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using transport::testing::eventually;

// An mDNS service that takes every registration; what it reports is queued by the test.
class QuietService : public discovery::MdnsService {
 public:
  // Both calls succeed and do nothing; B's discovery learns only what the test queues on the
  // channels.
  Status browse(const std::string&) override { return {}; }
  Status register_record(const discovery::ServiceRecord&) override { return {}; }
};

// Discovery as the transport loop drives it.
class Poller : public transport::DiscoveryPoller {
 public:
  explicit Poller(discovery::Discovery discovery) : discovery_(std::move(discovery)) {}
  void poll(const pairing::SharedPairing& pairing) override {
    discovery::poll(discovery_, pairing);
  }

 private:
  discovery::Discovery discovery_;
};

// A loopback address on which nothing listens.
SocketAddress closed_port() {
  // Binding to port 0 lets the kernel pick a free loopback port, and `getsockname` reads it back.
  // The socket is closed when `socket` goes out of scope on return, and it is never put to listen,
  // so a connection to the returned address has no listener.
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof bound;
  ::bind(socket.get(), reinterpret_cast<sockaddr*>(&bound), length);
  ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound), &length);
  return *SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&bound), length);
}

class LanguageSwitch : public RuntimeTest {
 protected:
  // Resets the process-wide language so that a failing check cannot leave later tests running in
  // Chinese.
  ~LanguageSwitch() override { i18n::set_language("en"); }

  RuntimeHandle start(const std::string& name,
                      const std::shared_ptr<clipboard::MemoryClipboard>& memory,
                      DiscoveryStarter discovery = {}) {
    // Each runtime gets its own directory under the test's temporary directory, named after it.
    StartParameters parameters = test_parameters(memory, temp() / name);
    parameters.start_discovery = std::move(discovery);
    // Port 0 makes the system choose the port, so the three runtimes never clash; the chosen
    // address is read back later through the handle's `listen`.
    auto started = start_runtime(listen_on("127.0.0.1:0"), std::move(parameters));
    EXPECT_TRUE(started) << started.error().full_form();
    return *std::move(started);
  }
};

TEST_F(LanguageSwitch, EveryLineOfTheStatusFollowsTheLanguageAtTheNextSnapshot) {
  transport::testing::StderrCapture quiet(temp() / "stderr");
  auto memory_a = std::make_shared<clipboard::MemoryClipboard>();
  auto memory_b = std::make_shared<clipboard::MemoryClipboard>();

  // A: discovery cannot start. B: its record is lost to a name collision.
  RuntimeHandle a =
      start("a", memory_a,
            [](const DeviceConfig&, const SocketAddress&,
               const SharedSyncStatus&) -> Result<std::unique_ptr<transport::DiscoveryPoller>> {
              // A's discovery starter always fails, so A must report this error text as its
              // notice.
              return fail(Error::message("Daemon not running"));
            });
  auto [service_events, service_receiver] = channel::unbounded<discovery::ServiceEvent>();
  auto [browse_events, browse_receiver] = channel::unbounded<discovery::BrowseEvent>();
  // The lost-record event is queued before B starts, so it is already waiting when B's discovery
  // reads its service events.
  service_events.send({discovery::ServiceEventKind::RecordLost, "Local name collision"});
  discovery::MdnsConnection connection{std::make_unique<QuietService>(),
                                       std::move(service_receiver), std::move(browse_receiver),
                                       std::nullopt};
  RuntimeHandle b = start(
      "b", memory_b,
      [&](const DeviceConfig& config, const SocketAddress& listen,
          const SharedSyncStatus& status) -> Result<std::unique_ptr<transport::DiscoveryPoller>> {
        // `connection` is moved into discovery here, so this starter can build a working poller
        // only on its first call.
        auto started = discovery::start_with(std::move(connection), config, listen, status);
        if (!started) return fail(started.error());
        return std::make_unique<Poller>(*std::move(started));
      });

  // A and B pair; B cannot write what A copies, so both have a sync problem to show.
  auto code = start_pairing(a);
  ASSERT_TRUE(code);
  ASSERT_TRUE(join_with_code_at(b, *code, a.listen));
  // Pairing finishes asynchronously; the clipboard is changed only once A sees B online, so that
  // the copy is sent to a paired peer.
  ASSERT_TRUE(eventually(
      [&] {
        const RuntimeStatus status = runtime_status(a);
        return status.peers.size() == 1 && status.peers[0].online;
      },
      5s));
  // From here on, B's clipboard writes fail with this reason. A's copy then reaches B, B fails to
  // write the text and A hears the failure, which gives both devices a sync message.
  memory_b->fail_with("no display");
  memory_a->set(std::string("copied on A"));

  // C: its pairing attempt fails.
  RuntimeHandle c = start("c", std::make_shared<clipboard::MemoryClipboard>());
  // The call itself must succeed. The connection refused at the closed port shows up later, as C's
  // `pairing_error`.
  ASSERT_TRUE(join_with_code_at(c, "123456", closed_port()));

  struct Line {
    std::string what;
    std::function<std::optional<std::string>()> read;
    std::string en;
    std::string zh;
  };
  // Each entry reads one status line afresh from a snapshot and gives the text expected in each
  // language; the error details from below the runtime stay untranslated in both.
  const std::vector<Line> lines = {
      {"discovery that did not start", [&] { return runtime_status(a).notice; },
       "Device discovery is unavailable; pair by IP address or connect to saved devices: Daemon "
       "not running",
       "设备发现不可用；请通过 IP 地址配对，或连接已保存的设备：Daemon not running"},
      {"discovery's own trouble", [&] { return runtime_status(b).notice; },
       "Device discovery: Local name collision", "设备发现：Local name collision"},
      {"the receiver's sync problem", [&] { return runtime_status(b).sync_message; },
       "Unable to write text: no display", "无法写入文本: no display"},
      {"the sender's sync problem", [&] { return runtime_status(a).sync_message; },
       "The other device could not apply the clipboard content; retrying",
       "另一台设备无法应用剪贴板内容；正在重试"},
      {"the pairing error", [&] { return runtime_status(c).pairing_error; },
       "Unable to connect. Check the pairing code and try again.",
       "无法连接。请检查配对码后重试。"},
  };
  // The lines appear asynchronously, so each one is awaited in English first; on failure the
  // message shows what was read instead.
  for (const Line& line : lines) {
    EXPECT_TRUE(eventually([&] { return line.read() == line.en; }, 10s))
        << line.what << ": " << line.read().value_or("(none)");
  }
  // No waiting here: a language switch must already show in the very next snapshot, even for lines
  // made long before.
  const auto expect_all = [&](const std::string& locale) {
    for (const Line& line : lines) {
      EXPECT_EQ(line.read(), locale == "zh" ? line.zh : line.en) << line.what << " in " << locale;
    }
  };
  i18n::set_language("zh");
  expect_all("zh");
  // A sends again after its back-off and makes its line anew, in Chinese; shown in English all
  // the same once English is chosen again.
  EXPECT_TRUE(eventually(
      [&] {
        // The captured stderr holds A's log of a send after its back-off. This Chinese text proves
        // that the line was made again while Chinese was chosen.
        return quiet.text().find("剪贴板同步：无法发送：另一台设备无法应用剪贴板内容") !=
               std::string::npos;
      },
      10s));
  i18n::set_language("en");
  // Lines made while Chinese was chosen must still read in English once English is chosen again.
  expect_all("en");
}

}  // namespace
}  // namespace quillet::runtime
