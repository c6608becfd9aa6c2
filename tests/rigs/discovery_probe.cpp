// Runs one discovery instance for the rig tests, started as the runtime starts it, and reports on
// standard output what it sees.
// Usage: discovery_probe ID-HEX NAME LISTEN-ADDRESS
// Commands on standard input, one a line: "invite" opens an invitation, "close" closes it,
// "stop" drops the discovery object, "start" starts it again; end of input ends the probe.
// Output lines: "started" or "start-failed ERROR"; "stopped"; after every change of the
// discovered list "discovered" followed, per device, by a tab and "ID PAIRING(0|1) ADDRESSES NAME"
// with the addresses joined by ","; and after every change of the status notice "notice", a blank
// and its text ("notice" alone when it cleared). Discovery is polled after each command and
// whenever it rings that an event waits, never on a timer, so a lost ring shows as a device never
// listed.
#include <poll.h>
#include <unistd.h>

#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include "i18n/i18n.hpp"
#include "lib/wake_fd.hpp"
#include "pairing/state.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace quillet;

std::string describe(const std::vector<pairing::DiscoveredDevice>& devices) {
  std::string line = "discovered";
  for (const auto& device : devices) {
    line += "\t" + device.id.to_hex() + (device.pairing ? " 1 " : " 0 ");
    for (size_t i = 0; i < device.addresses.size(); ++i) {
      line += (i > 0 ? "," : "") + device.addresses[i].to_string();
    }
    line += " " + device.name;
  }
  return line;
}

std::optional<std::string> status_notice(SyncStatus& status) {
  std::lock_guard lock(status.mutex);
  if (!status.notice) return std::nullopt;
  return i18n::render(*status.notice);
}

// The next complete line of standard input, nothing when none is complete yet (after waiting for
// input or a ring of `wake`); sets `ended`.
std::optional<std::string> next_command(std::string& buffer, bool& ended, const WakeFd& wake) {
  pollfd watched[] = {{STDIN_FILENO, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
  if (buffer.find('\n') == std::string::npos && !ended && ::poll(watched, 2, -1) > 0 &&
      watched[0].revents != 0) {
    char bytes[256];
    const ssize_t got = ::read(STDIN_FILENO, bytes, sizeof bytes);
    if (got <= 0) {
      ended = true;
    } else {
      buffer.append(bytes, static_cast<size_t>(got));
    }
  }
  const size_t newline = buffer.find('\n');
  if (newline == std::string::npos) return std::nullopt;
  std::string command = buffer.substr(0, newline);
  buffer.erase(0, newline + 1);
  return command;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: discovery_probe ID-HEX NAME LISTEN-ADDRESS\n";
    return 2;
  }
  i18n::set_language("en");
  const auto id = DeviceId::from_hex(argv[1]);
  const auto listen = SocketAddress::parse(argv[3]);
  if (!id || !listen) {
    std::cerr << "discovery_probe: bad id or address\n";
    return 2;
  }
  const DeviceConfig config{*id, argv[2], {}};
  auto status = std::make_shared<SyncStatus>();
  auto wake = WakeFd::create();
  if (!wake) {
    std::cerr << "discovery_probe: " << wake.error().full_form() << "\n";
    return 1;
  }
  std::unique_ptr<transport::DiscoveryPoller> running;
  const auto start = [&] {
    auto started = runtime::start_system_discovery(config, *listen, status);
    if (!started) {
      std::cout << "start-failed " << started.error().full_form() << std::endl;
      return false;
    }
    running = *std::move(started);
    running->wake_on_event([wake = *wake] { wake->ring(); });
    (*wake)->ring();  // for what arrived before the ring was set
    std::cout << "started" << std::endl;
    return true;
  };
  if (!start()) return 0;

  auto state = std::make_shared<PoisonMutex<pairing::PairingState>>(
      pairing::PairingState{ConfigStore{config, {}, UniqueFd{}}, {}, pairing::phase::Idle{}});
  std::string last = describe({});
  std::optional<std::string> last_notice;
  std::string buffer;
  bool ended = false;
  while (true) {
    const auto command = next_command(buffer, ended, **wake);
    if (!command && ended) break;
    (*wake)->clear();  // after the wait and before the poll that takes up what rang
    if (command == "invite") {
      if (auto code = pairing::create_invitation(*pairing::lock_state(*state)); !code) {
        std::cerr << "discovery_probe: " << code.error().full_form() << "\n";
        return 1;
      }
    } else if (command == "close") {
      pairing::lock_state(*state)->phase = pairing::phase::Idle{};
    } else if (command == "stop") {
      running.reset();
      std::cout << "stopped" << std::endl;
    } else if (command == "start" && !running) {
      start();
    }
    if (running) running->poll(state);
    std::string now = describe(pairing::lock_state(*state)->discovered);
    if (now != last) {
      std::cout << now << std::endl;
      last = std::move(now);
    }
    std::optional<std::string> notice = status_notice(*status);
    if (notice != last_notice) {
      std::cout << "notice" << (notice ? " " + *notice : std::string()) << std::endl;
      last_notice = std::move(notice);
    }
  }
  return 0;
}
