/*
 * Tests start_runtime and the calls on its handle using real sockets, a temporary settings
 * directory and an in-memory clipboard. Each test starts runtimes through the RuntimeStart
 * fixture, by default on loopback port 0. It then checks files on disk, the lock, whether the
 * listener is reachable, and runtime_status snapshots. The lock is probed from a separate open of
 * devices.lock, so a held lock shows up as a failed non-blocking flock.
 */
#include "runtime/runtime.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>

#include "config/config.hpp"
#include "lib/text.hpp"
#include "runtime/status.hpp"
#include "runtime/test_runtime.hpp"
#include "transport/test_nodes.hpp"

namespace quillet::runtime {
namespace {

using namespace testing;

// Whether another open of devices.lock in `directory` can take the lock now.
bool lock_is_free(const std::filesystem::path& directory) {
  // No O_CREAT here, so a missing lock file counts as not free. The probe's own lock ends when fd
  // closes on return, so it never disturbs later checks.
  UniqueFd fd(::open((directory / "devices.lock").c_str(), O_RDWR | O_CLOEXEC));
  return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

std::string this_host_name() {
  // Built the same way as the runtime's default name, so the expected name matches byte for byte.
  char buffer[HOST_NAME_MAX + 1] = {};
  ::gethostname(buffer, sizeof buffer - 1);
  return text::lossy_utf8(buffer);
}

class RuntimeStart : public RuntimeTest {
 protected:
  Result<RuntimeHandle> start(const std::filesystem::path& directory,
                              std::string_view listen = "127.0.0.1:0") {
    // Port 0 by default lets the kernel choose, so tests never collide on a port.
    return start_runtime(listen_on(listen), test_parameters(memory_, directory));
  }
  // Kept by the fixture so tests can count owners: the use count is above 1 while an engine thread
  // holds the clipboard, and back to 1 once it has ended.
  std::shared_ptr<clipboard::MemoryClipboard> memory_ =
      std::make_shared<clipboard::MemoryClipboard>();
};

TEST_F(RuntimeStart, FirstStartCreatesSettingsAndLaterStartsKeepTheId) {
  // Two directory levels that do not exist yet, to check that the start creates missing parents.
  const auto directory = temp() / "a" / "b";
  DeviceId first_id;
  {
    auto handle = start(directory);
    ASSERT_TRUE(handle) << handle.error().full_form();
    EXPECT_TRUE(std::filesystem::exists(directory / "devices.lock"));
    const auto saved = config::read_device_config(directory / "devices.json");
    ASSERT_TRUE(saved && *saved);
    EXPECT_NE((*saved)->id, DeviceId::zero());
    EXPECT_EQ((*saved)->name, this_host_name());
    EXPECT_TRUE((*saved)->peers.empty());
    first_id = (*saved)->id;
    // A computer without trusted peers shows a code from the start.
    EXPECT_TRUE(runtime_status(*handle).pairing_code.has_value());
  }
  // The first handle was dropped at the end of the block above, so the lock is free for this
  // start.
  auto again = start(directory);
  ASSERT_TRUE(again) << again.error().full_form();
  EXPECT_EQ(pairing::lock_state(*again->pairing)->store.config.id, first_id);

  // Another directory gets another random id.
  auto other = start(temp() / "other");
  ASSERT_TRUE(other);
  EXPECT_NE(pairing::lock_state(*other->pairing)->store.config.id, first_id);
}

TEST_F(RuntimeStart, SecondRuntimeOnTheSameSettingsFailsUntilTheFirstIsDropped) {
  const auto directory = temp() / "config";
  std::optional<RuntimeHandle> first;
  {
    // Moved into an optional so the test can drop it at a chosen moment with reset.
    auto started = start(directory);
    ASSERT_TRUE(started);
    first.emplace(*std::move(started));
  }
  auto second = start(directory);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().full_form(),
            "Quillet is already using these settings. Quit the other process first.");
  // The first one is untouched.
  EXPECT_TRUE(can_connect(first->listen));
  EXPECT_FALSE(lock_is_free(directory));

  // Dropping the handle joins both threads and frees the lock, so a third start succeeds.
  first.reset();
  EXPECT_TRUE(lock_is_free(directory));
  EXPECT_TRUE(start(directory));
}

TEST_F(RuntimeStart, DropEndsBothThreadsAndFreesEverything) {
  const auto directory = temp() / "config";
  SocketAddress listen;
  {
    auto handle = start(directory);
    ASSERT_TRUE(handle);
    listen = handle->listen;
    EXPECT_GT(memory_.use_count(), 1);  // the engine thread holds the clipboard
  }
  EXPECT_EQ(memory_.use_count(), 1);  // the engine thread has ended
  EXPECT_FALSE(can_connect(listen));  // the transport thread closed the listener
  EXPECT_TRUE(lock_is_free(directory));
}

TEST_F(RuntimeStart, Ipv6WildcardAcceptsIpv4AndPortZeroShowsTheChosenPort) {
  // On the IPv6 wildcard with IPV6_V6ONLY cleared, an IPv4 loopback connection to the same port
  // must be accepted.
  auto v6 = start(temp() / "v6", "[::]:0");
  ASSERT_TRUE(v6) << v6.error().full_form();
  EXPECT_TRUE(v6->listen.is_v6());
  ASSERT_NE(v6->listen.port(), 0);
  EXPECT_TRUE(can_connect(SocketAddress::v4({127, 0, 0, 1}, v6->listen.port())));

  auto v4 = start(temp() / "v4", "0.0.0.0:0");
  ASSERT_TRUE(v4) << v4.error().full_form();
  EXPECT_TRUE(v4->listen.is_v4());
  EXPECT_NE(v4->listen.port(), 0);
  // The IPv4 wildcard is reported as getsockname gave it, and the status shows the same listen
  // address.
  EXPECT_EQ(v4->listen.ip_text(), "0.0.0.0");
  EXPECT_EQ(runtime_status(*v4).listen, v4->listen);
}

TEST_F(RuntimeStart, AddressInUseFailsNamingItAndLeavesTheLockFree) {
  // Occupies a loopback port so that the runtime's bind fails with EADDRINUSE.
  const transport::testing::Listener other = transport::testing::loopback_listener();
  const auto directory = temp() / "config";
  auto handle = start(directory, other.address.to_string());
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().short_form(),
            "Unable to listen on " + other.address.to_string() +
                ". Quit the other Quillet process or choose an address with --listen");
  EXPECT_EQ(handle.error().os_code(), EADDRINUSE);
  // The lock and the clipboard taken before the bind are both freed when the start fails.
  EXPECT_TRUE(lock_is_free(directory));
  EXPECT_EQ(memory_.use_count(), 1);
}

TEST_F(RuntimeStart, ClipboardThatCannotOpenFailsTheStart) {
  const auto directory = temp() / "config";
  StartParameters parameters = test_parameters(memory_, directory);
  // Replaces the opener so that the clipboard step fails after the lock has been taken.
  parameters.open_clipboard = []() -> Result<std::unique_ptr<clipboard::Clipboard>> {
    return fail(Error::message("no display"));
  };
  auto handle = start_runtime(listen_on("127.0.0.1:0"), std::move(parameters));
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().full_form(), "Unable to access the system clipboard: no display");
  EXPECT_TRUE(lock_is_free(directory));
}

TEST_F(RuntimeStart, UnusableSettingsFilesFailTheStartAtOnceNamingThem) {
  struct Case {
    const char* file;  // made a FIFO or a directory in the settings directory
    bool fifo;
    std::string error;  // after the path
  };
  // A FIFO as devices.json fails at reading the config; a directory as devices.lock fails at
  // opening the lock file.
  const Case cases[] = {
      {"devices.json", true, "Not a regular file"},
      {"devices.lock", false, "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    // Each case gets its own settings directory named after its file, so the cases do not affect
    // each other.
    const auto directory = temp() / c.file;
    std::filesystem::create_directories(directory);
    const auto path = directory / c.file;
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else {
      std::filesystem::create_directory(path);
    }
    auto handle = start(directory);
    ASSERT_FALSE(handle) << c.file;
    const std::string context =
        c.fifo ? "Unable to read device settings: " : "Unable to lock device settings: ";
    EXPECT_EQ(handle.error().full_form(), context + path.string() + ": " + c.error);
    // The probe is skipped for the devices.lock case, because lock_is_free cannot open a directory
    // for writing and would report it as taken.
    if (c.fifo) {
      EXPECT_TRUE(lock_is_free(directory)) << "the lock is let go";
    }
  }
}

TEST_F(RuntimeStart, DiscoveryThatCannotStartBecomesOneLineAndTheNotice) {
  transport::testing::StderrCapture capture(temp() / "stderr");
  StartParameters parameters = test_parameters(memory_, temp() / "config");
  // A starter that always fails, to check that the start goes on and turns its error into a log
  // line and the notice.
  parameters.start_discovery =
      [](const DeviceConfig&, const SocketAddress&,
         const SharedSyncStatus&) -> Result<std::unique_ptr<transport::DiscoveryPoller>> {
    return fail(Error::message("Daemon not running").context("mDNS"));
  };
  auto handle = start_runtime(listen_on("127.0.0.1:0"), std::move(parameters));
  ASSERT_TRUE(handle) << handle.error().full_form();
  const std::string notice =
      "Device discovery is unavailable; pair by IP address or connect to saved devices: mDNS: "
      "Daemon not running";
  EXPECT_EQ(runtime_status(*handle).notice, notice);
  // The same text must appear on stderr as a whole line.
  EXPECT_NE(capture.text().find(notice + "\n"), std::string::npos);
}

TEST_F(RuntimeStart, SystemDiscoveryWithoutItsDaemonStillStarts) {
  StartParameters parameters = test_parameters(memory_, temp() / "config");
  // The real system starter; where no mDNS daemon runs, the start must still succeed and show the
  // unavailable notice.
  parameters.start_discovery = start_system_discovery;
  transport::testing::StderrCapture capture(temp() / "stderr");
  auto handle = start_runtime(listen_on("127.0.0.1:0"), std::move(parameters));
  ASSERT_TRUE(handle) << handle.error().full_form();
  const auto notice = runtime_status(*handle).notice;
  if (!notice) GTEST_SKIP() << "an mDNS daemon is running here, so discovery started";
  EXPECT_TRUE(notice->starts_with("Device discovery is unavailable; ")) << *notice;
  EXPECT_NE(capture.text().find(*notice), std::string::npos);
}

TEST_F(RuntimeStart, PairingOperationsChangeThePhaseAsAsked) {
  auto handle = start(temp() / "config");
  ASSERT_TRUE(handle);
  const auto invitation = [&] {
    // std::get throws if the phase is no longer an Invitation, which fails the test.
    return std::get<pairing::phase::Invitation>(pairing::lock_state(*handle->pairing)->phase);
  };

  // A new code replaces the running one, with a fresh lifetime, and ends the cool-down.
  const auto before = invitation();
  // A cool-down one hour away, which start_pairing must clear.
  pairing::lock_state(*handle->pairing)->cooldown.until =
      pairing::Clock::now() + std::chrono::hours(1);
  auto code = start_pairing(*handle);
  ASSERT_TRUE(code);
  const auto after = invitation();
  EXPECT_EQ(after.ticket.code, *code);
  EXPECT_NE(after.ticket.token, before.ticket.token);
  EXPECT_GT(after.ticket.expires, before.ticket.expires);
  EXPECT_EQ(pairing::lock_state(*handle->pairing)->cooldown.until, std::nullopt);
  const RuntimeStatus shown = runtime_status(*handle);
  EXPECT_EQ(shown.pairing_code, *code);
  EXPECT_GE(shown.code_seconds_left, 118u);

  // Refused joins leave the phase as it was.
  struct Refusal {
    std::string address;
    std::string code;
    std::string error;
  };
  // A multicast address, port 0 and a code containing letters are each refused before the phase
  // changes.
  const std::vector<Refusal> refusals = {
      {"239.1.2.3:57321", "123456", "Enter the computer's unicast IP address and a nonzero port"},
      {"127.0.0.1:0", "123456", "Enter the computer's unicast IP address and a nonzero port"},
      {"127.0.0.1:57321", "12ab56", "Enter a 6-digit pairing code"},
  };
  for (const auto& refusal : refusals) {
    const Status joined =
        join_with_code_at(*handle, refusal.code, *SocketAddress::parse(refusal.address));
    ASSERT_FALSE(joined) << refusal.address;
    EXPECT_EQ(joined.error().full_form(), refusal.error);
    EXPECT_EQ(invitation(), after);
  }
  // Seven digits are refused by join_with_code as well.
  ASSERT_FALSE(join_with_code(*handle, "1234567", std::nullopt));
  EXPECT_EQ(invitation(), after);

  // A valid code with a device name turns the invitation into an attempt that is still looking, so
  // no code is shown any more.
  ASSERT_TRUE(join_with_code(*handle, "654321", "desk"));
  EXPECT_EQ(runtime_status(*handle).attempt_phase, kAttemptLooking);
  EXPECT_EQ(runtime_status(*handle).pairing_code, std::nullopt);

  cancel_pairing(*handle);
  EXPECT_TRUE(
      std::holds_alternative<pairing::phase::Idle>(pairing::lock_state(*handle->pairing)->phase));
}

TEST_F(RuntimeStart, ForgetSavesFirstAndKeepsThePeerWhenSavingFails) {
  const auto directory = temp() / "config";
  std::filesystem::create_directories(directory);
  // A peer saved before the start, so the runtime loads it from devices.json.
  TrustedPeer peer{transport::testing::device(7), "desk", transport::testing::key_of(7), {}};
  ConfigStore seed{
      DeviceConfig{transport::testing::device(1), "this", {peer}}, directory / "devices.json", {}};
  ASSERT_TRUE(config::save_device_config(seed, seed.config));
  auto handle = start(directory);
  ASSERT_TRUE(handle);

  // devices.tmp as a directory makes the save fail.
  std::filesystem::create_directory(directory / "devices.tmp");
  EXPECT_FALSE(forget_peer(*handle, peer.id));
  // After the failed save, both the in-memory peers and the file still list the peer.
  EXPECT_EQ(runtime_status(*handle).peers.size(), 1u);
  EXPECT_EQ((*config::read_device_config(directory / "devices.json"))->peers.size(), 1u);

  std::filesystem::remove(directory / "devices.tmp");
  ASSERT_TRUE(forget_peer(*handle, peer.id));
  EXPECT_TRUE(runtime_status(*handle).peers.empty());
  EXPECT_TRUE((*config::read_device_config(directory / "devices.json"))->peers.empty());
  // An unknown id rewrites the file unchanged.
  EXPECT_TRUE(forget_peer(*handle, peer.id));
}

}  // namespace
}  // namespace quillet::runtime
