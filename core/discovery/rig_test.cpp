// Discovery between real avahi-daemons and an independent mDNS stack, each in a network
// namespace of its own; nothing runs on this machine's interfaces.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "lib/records.hpp"
#include "rigs/netns_rig.hpp"

namespace quillet::testing {
namespace {

const std::string kProbe = QUILLET_DISCOVERY_PROBE;
const std::string kZeroconfPeer = QUILLET_DISCOVERY_TESTDATA "/zeroconf_peer.py";

std::string hex_id(uint8_t n) {
  DeviceId id;
  id.bytes.fill(n);
  return id.to_hex();
}

const std::string kIdA = hex_id(0xaa);
const std::string kIdB = hex_id(0xbb);

// One device in a probe's "discovered" line.
struct Seen {
  bool pairing = false;
  std::string addresses;
  std::string name;
  friend bool operator==(const Seen&, const Seen&) = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& seen) {
  return out << "{" << seen.pairing << " " << seen.addresses << " " << seen.name << "}";
}

// The devices of a "discovered" line by id; nothing for other lines.
std::optional<std::map<std::string, Seen>> snapshot(const std::string& line) {
  if (!line.starts_with("discovered")) return std::nullopt;
  std::map<std::string, Seen> out;
  size_t at = line.find('\t');
  while (at != std::string::npos) {
    const size_t next = line.find('\t', at + 1);
    const std::string entry = line.substr(at + 1, next == std::string::npos ? next : next - at - 1);
    const size_t first = entry.find(' ');
    const size_t second = entry.find(' ', first + 1);
    const size_t third = entry.find(' ', second + 1);
    out[entry.substr(0, first)] =
        Seen{entry.substr(first + 1, second - first - 1) == "1",
             entry.substr(second + 1, third - second - 1), entry.substr(third + 1)};
    at = next;
  }
  return out;
}

// Waits for a "discovered" line that satisfies `accept` and returns its devices.
std::map<std::string, Seen> wait_devices(
    RigProcess& probe, const std::function<bool(const std::map<std::string, Seen>&)>& accept) {
  const auto line = probe.wait_for([&](const std::string& text) {
    const auto devices = snapshot(text);
    return devices && accept(*devices);
  });
  if (!line) {
    ADD_FAILURE() << "the probe never listed the expected devices; last line: "
                  << (probe.history().empty() ? "(none)" : probe.history().back());
    return {};
  }
  return *snapshot(*line);
}

// Whether any line the probe printed listed `id`.
bool ever_listed(const RigProcess& probe, const std::string& id) {
  for (const auto& line : probe.history()) {
    if (const auto devices = snapshot(line); devices && devices->contains(id)) return true;
  }
  return false;
}

// Whether `probe` printed a line that satisfies `accept` as its line `from` or later, waiting
// at most `wait` for it. Lines read while waiting for another stay in the history.
bool printed_since(RigProcess& probe, size_t from,
                   const std::function<bool(const std::string&)>& accept,
                   std::chrono::milliseconds wait = kRigWait) {
  const auto& history = probe.history();
  if (std::any_of(history.begin() + static_cast<std::ptrdiff_t>(std::min(from, history.size())),
                  history.end(), accept)) {
    return true;
  }
  return probe.wait_for(accept, wait).has_value();
}

// The index of the last "discovered" line `probe` printed: what it lists now.
size_t last_listing(const RigProcess& probe) {
  const auto& history = probe.history();
  const auto last = std::find_if(history.rbegin(), history.rend(), [](const std::string& line) {
    return snapshot(line).has_value();
  });
  return last == history.rend() ? 0 : static_cast<size_t>(history.rend() - last - 1);
}

// A line that lists `id` with the pairing mark `pairing`.
std::function<bool(const std::string&)> listing(std::string id, bool pairing) {
  return [=](const std::string& line) {
    const auto devices = snapshot(line);
    return devices && devices->contains(id) && devices->at(id).pairing == pairing;
  };
}

bool lists_nothing(const std::string& line) {
  const auto devices = snapshot(line);
  return devices && devices->empty();
}

std::function<bool(const std::string&)> notice(std::string text) {
  return [text = "notice" + (text.empty() ? "" : " " + text)](const std::string& line) {
    return line == text;
  };
}

class DiscoveryRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  }
  void TearDown() override {
    for (const auto& problem : rig_.teardown()) ADD_FAILURE() << problem;
  }

  RigProcess& probe(const std::string& member, const std::string& id, const std::string& name,
                    const std::string& listen) {
    RigProcess& process = rig_.start(member, RigServices::BusAndAvahi, {kProbe, id, name, listen});
    EXPECT_EQ(process.read_line(), "started") << member;
    return process;
  }

  // A and B on one link, once each has found the other (both daemons run).
  std::pair<RigProcess&, RigProcess&> found_each_other() {
    rig_.create({{"a", 11, {"10.231.0.1/24"}}, {"b", 22, {"10.231.0.2/24"}}});
    RigProcess& a = probe("a", kIdA, "Alpha", "[::]:57321");
    RigProcess& b = probe("b", kIdB, "Beta", "[::]:57322");
    EXPECT_TRUE(printed_since(a, 0, listing(kIdB, false)));
    EXPECT_TRUE(printed_since(b, 0, listing(kIdA, false)));
    return {a, b};
  }

  NetnsRig rig_;
};

TEST_F(DiscoveryRigTest, TwoComputersFindEachOtherAndFollowTheInvitation) {
  rig_.create({{"a", 11, {"10.231.0.1/24", "fe80::a/64"}},
               {"b", 22, {"10.231.0.2/24", "fe80::b/64", "fd31::2/64"}}});
  RigProcess& a = probe("a", kIdA, "Alpha", "[::]:57321");
  RigProcess& b = probe("b", kIdB, "Beta Box", "[fd31::2]:57322");

  // A listens on the unspecified address: its daemon's own addresses, link-local scoped to the
  // interface B saw it on (index 22). B listens on one address: exactly that one.
  const Seen alpha{false, "10.231.0.1:57321,[fe80::a%22]:57321", "Alpha"};
  wait_devices(
      b, [&](const auto& devices) { return devices.contains(kIdA) && devices.at(kIdA) == alpha; });
  const auto seen_by_a = wait_devices(a, [](const auto& devices) {
    return devices.contains(kIdB) && devices.at(kIdB).name == "Beta Box";
  });
  EXPECT_EQ(seen_by_a.at(kIdB), (Seen{false, "[fd31::2]:57322", "Beta Box"}));

  a.write_line("invite");
  Seen inviting = alpha;
  inviting.pairing = true;
  wait_devices(b, [&](const auto& devices) {
    return devices.contains(kIdA) && devices.at(kIdA) == inviting;
  });
  a.write_line("close");
  wait_devices(
      b, [&](const auto& devices) { return devices.contains(kIdA) && devices.at(kIdA) == alpha; });

  a.write_line("stop");
  EXPECT_TRUE(a.wait_for([](const std::string& line) { return line == "stopped"; }));
  wait_devices(b, [](const auto& devices) { return !devices.contains(kIdA); });

  EXPECT_FALSE(ever_listed(a, kIdA)) << "A listed its own record";
  EXPECT_FALSE(ever_listed(b, kIdB)) << "B listed its own record";
}

TEST_F(DiscoveryRigTest, RecordsOfAnIndependentStackAreCheckedAndOursReadByIt) {
  rig_.create({{"a", 11, {"10.231.0.1/24", "fe80::a/64"}},
               {"b", 22, {"10.231.0.2/24", "fe80::b/64"}},
               {"z", 33, {"10.231.0.3/24"}}});
  RigProcess& a = probe("a", kIdA, "Alpha", "[::]:57321");
  probe("b", kIdB, "Beta Box", "10.231.0.2:57322");

  using Txt = std::vector<std::pair<std::string, std::optional<std::string>>>;
  struct Published {
    std::string instance;
    std::string id;
    Txt txt;
    std::optional<Seen> seen;  // nothing: A must ignore it
  };
  auto upper = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  const std::string at = "10.231.0.3:40000";
  const std::vector<Published> refused = {
      {"dotted", hex_id(0xd1), {{"id", hex_id(0xd1)}, {"protocol", "4.0"}}, {}},
      {"five", hex_id(0xd2), {{"id", hex_id(0xd2)}, {"protocol", "5"}}, {}},
      {"empty", hex_id(0xd3), {{"id", hex_id(0xd3)}, {"protocol", ""}}, {}},
      {"bare", hex_id(0xd4), {{"id", hex_id(0xd4)}, {"protocol", std::nullopt}}, {}},
      {"missing", hex_id(0xd5), {{"id", hex_id(0xd5)}, {"name", "no protocol"}}, {}},
      {"short", hex_id(0xd6).substr(1), {{"id", hex_id(0xd6).substr(1)}, {"protocol", "4"}}, {}},
      {"long", hex_id(0xd7) + "d", {{"id", hex_id(0xd7) + "d"}, {"protocol", "4"}}, {}},
      {"nonhex",
       "x" + hex_id(0xd8).substr(1),
       {{"id", "x" + hex_id(0xd8).substr(1)}, {"protocol", "4"}},
       {}},
      {"own", kIdA, {{"id", kIdA}, {"name", "Impostor"}, {"protocol", "4"}}, {}},
  };
  const std::vector<Published> accepted = {
      {"plus",
       hex_id(0xc1),
       {{"id", hex_id(0xc1)}, {"name", "Plus"}, {"protocol", "+4"}},
       Seen{false, at, "Plus"}},
      {"zero",
       hex_id(0xc2),
       {{"ID", hex_id(0xc2)}, {"Name", "Zero"}, {"PROTOCOL", "04"}, {"pairing", "digits-v1"}},
       Seen{true, at, "Zero"}},
      {"upper",
       hex_id(0xc3),
       {{"id", upper(hex_id(0xc3))}, {"protocol", "4"}},
       Seen{false, at, "Quillet"}},
  };

  // The refused records are announced completely before the accepted ones, so by the time A
  // lists the accepted ones it has had every refused one too.
  nlohmann::json peer_plan = {{"address", "10.231.0.3"},
                              {"server", "rig-z.local."},
                              {"port", 40000},
                              {"batches", nlohmann::json::array()},
                              {"lookups", {kIdA, kIdB}}};
  for (const auto* batch : {&refused, &accepted}) {
    nlohmann::json records = nlohmann::json::array();
    for (const auto& record : *batch) {
      nlohmann::json txt = nlohmann::json::array();
      for (const auto& [key, value] : record.txt) {
        txt.push_back({key, value ? nlohmann::json(*value) : nlohmann::json(nullptr)});
      }
      records.push_back({{"instance", record.instance}, {"txt", txt}});
    }
    peer_plan["batches"].push_back(records);
  }
  const std::string plan_path = ::testing::TempDir() + "zeroconf-" + std::to_string(::getpid());
  std::ofstream(plan_path) << peer_plan.dump();
  RigProcess& z =
      rig_.start("z", RigServices::None, {"/usr/bin/python3", kZeroconfPeer, plan_path});

  EXPECT_EQ(z.read_line(), "published " + std::to_string(refused.size()));
  EXPECT_EQ(z.read_line(), "published " + std::to_string(accepted.size()));
  const auto devices = wait_devices(a, [&](const auto& devices) {
    for (const auto& record : accepted) {
      if (!devices.contains(record.id)) return false;
    }
    return devices.contains(kIdB);
  });
  std::map<std::string, Seen> expected = {{kIdB, Seen{false, "10.231.0.2:57322", "Beta Box"}}};
  for (const auto& record : accepted) expected[record.id] = *record.seen;
  EXPECT_EQ(devices, expected);
  for (const auto& record : refused) {
    EXPECT_FALSE(ever_listed(a, record.id)) << record.instance;
  }

  // Our records as the other stack reads them: TXT order, and the host name mapping.
  struct Lookup {
    std::string id;
    std::string server;
    int port;
    std::string name;
    std::string address;
  };
  for (const Lookup& lookup :
       {Lookup{kIdA, "rig-a.local.", 57321, "Alpha", "10.231.0.1"},
        Lookup{kIdB, "quillet-" + kIdB + ".local.", 57322, "Beta Box", "10.231.0.2"}}) {
    const auto line = z.read_line();
    ASSERT_TRUE(line.has_value());
    const auto found = nlohmann::json::parse(*line, nullptr, false);
    ASSERT_TRUE(found.is_object()) << *line;
    EXPECT_EQ(found["instance"], lookup.id);
    EXPECT_EQ(found["server"], lookup.server);
    EXPECT_EQ(found["port"], lookup.port);
    EXPECT_EQ(found["txt"],
              nlohmann::json::parse(R"([["id",")" + lookup.id + R"("],["name",")" + lookup.name +
                                    R"("],["protocol","4"],["pairing",""]])"));
    const auto& addresses = found["addresses"];
    EXPECT_NE(std::find(addresses.begin(), addresses.end(), lookup.address), addresses.end())
        << *line;
  }
  std::remove(plan_path.c_str());
}

TEST_F(DiscoveryRigTest, ARecordWhoseNameIsTakenComesBackUnderAnotherAndIsFound) {
  rig_.create(
      {{"a", 11, {"10.231.0.1/24"}}, {"b", 22, {"10.231.0.2/24"}}, {"z", 33, {"10.231.0.3/24"}}});
  // Another stack holds A's instance name before A starts; its record is none of ours.
  const nlohmann::json plan = {{"address", "10.231.0.3"},
                               {"server", "rig-z.local."},
                               {"port", 40000},
                               {"batches", {{{{"instance", kIdA}, {"txt", {{"id", kIdA}}}}}}},
                               {"lookups", nlohmann::json::array()}};
  const std::string plan_path = ::testing::TempDir() + "zeroconf-" + std::to_string(::getpid());
  std::ofstream(plan_path) << plan.dump();
  RigProcess& z =
      rig_.start("z", RigServices::None, {"/usr/bin/python3", kZeroconfPeer, plan_path});
  ASSERT_EQ(z.read_line(), "published 1");

  RigProcess& a = probe("a", kIdA, "Alpha", "[::]:57321");
  RigProcess& b = probe("b", kIdB, "Beta", "[::]:57322");
  EXPECT_TRUE(a.wait_for([](const std::string& line) {
    return line == "notice Device discovery: Local name collision";
  })) << "A's registration never collided";
  const Seen alpha{false, "10.231.0.1:57321", "Alpha"};
  wait_devices(
      b, [&](const auto& devices) { return devices.contains(kIdA) && devices.at(kIdA) == alpha; });
  EXPECT_TRUE(a.wait_for([](const std::string& line) { return line == "notice"; }))
      << "the notice stayed after A's record came back";

  // The record under its other name is withdrawn like any other.
  a.write_line("stop");
  EXPECT_TRUE(a.wait_for([](const std::string& line) { return line == "stopped"; }));
  wait_devices(b, [](const auto& devices) { return !devices.contains(kIdA); });
  std::remove(plan_path.c_str());
}

// How soon a computer is found again once its mDNS daemon runs.
constexpr std::chrono::seconds kFoundAgain{10};

// Starts the avahi-daemon of A (member "a" of `rig`) and expects A to be found by B with the
// invitation it opened meanwhile, to find B and to have its notice cleared, all within
// `kFoundAgain`.
void start_daemon_and_expect_back(NetnsRig& rig, RigProcess& a, RigProcess& b) {
  const size_t a_from = a.history().size();
  const size_t b_from = b.history().size();
  rig.start_avahi("a", a);
  const auto running = std::chrono::steady_clock::now();
  EXPECT_TRUE(printed_since(b, b_from, listing(kIdA, true), kFoundAgain)) << "B never found A";
  EXPECT_TRUE(printed_since(a, a_from, listing(kIdB, false), kFoundAgain)) << "A never browsed";
  EXPECT_TRUE(printed_since(a, a_from, notice(""), kFoundAgain)) << "A's notice stayed";
  EXPECT_LE(std::chrono::steady_clock::now() - running, kFoundAgain);
}

TEST_F(DiscoveryRigTest, AComputerWhoseDaemonRestartsIsFoundAgainAndFindsTheOthers) {
  auto [a, b] = found_each_other();
  ASSERT_FALSE(HasFailure());

  const size_t a_lost = a.history().size();
  const size_t b_lost = b.history().size();
  rig_.stop_avahi(a);
  EXPECT_TRUE(printed_since(a, a_lost, notice("Device discovery: Daemon connection failed")));
  // What the ended browse had found goes with it; the others see the record withdrawn.
  EXPECT_TRUE(printed_since(a, a_lost, lists_nothing));
  EXPECT_TRUE(printed_since(b, b_lost, lists_nothing));
  // An invitation opened meanwhile is in the record that comes back.
  a.write_line("invite");
  start_daemon_and_expect_back(rig_, a, b);
}

TEST_F(DiscoveryRigTest, AComputerStartedBeforeItsDaemonIsFoundOnceTheDaemonRuns) {
  rig_.create({{"a", 11, {"10.231.0.1/24"}}, {"b", 22, {"10.231.0.2/24"}}});
  RigProcess& a = rig_.start("a", RigServices::Bus, {kProbe, kIdA, "Alpha", "[::]:57321"});
  ASSERT_EQ(a.read_line(), "started");
  EXPECT_EQ(a.read_line(),
            "notice Device discovery is unavailable; pair by IP address or connect to saved "
            "devices: Daemon not running");
  RigProcess& b = probe("b", kIdB, "Beta", "[::]:57322");
  a.write_line("invite");
  // A slow boot: the daemon comes a while after the program.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  start_daemon_and_expect_back(rig_, a, b);
}

TEST_F(DiscoveryRigTest, RecordsChangedWhileTheyAreProbedDoNotCollideWithThemselves) {
  // Both daemons run: from now on a registration is probed at once.
  auto [a, b] = found_each_other();
  ASSERT_FALSE(HasFailure());
  // Writes `command` to both; true when both then print `reply` (if one is awaited).
  const auto both = [&](std::string_view command, std::string_view reply = {}) {
    for (RigProcess* process : {&a, &b}) process->write_line(command);
    return reply.empty() || std::ranges::all_of(std::array{&a, &b}, [&](RigProcess* process) {
             return process->wait_for([&](const std::string& line) { return line == reply; })
                 .has_value();
           });
  };
  // A new record opens an invitation and closes it again a moment later, as a desktop opening
  // on its code and the user stopping it. avahi-daemon probes a new or changed record after a
  // random delay of up to 250 ms (the same one for ten seconds) and sends each probe 50 ms after
  // it scheduled it; the gaps, 40 ms apart, cover every delay, so one of them closes the
  // invitation while a probe of it is still to be sent.
  for (const int gap : {20, 60, 100, 140, 180, 220, 260}) {
    ASSERT_TRUE(both("stop", "stopped"));
    ASSERT_TRUE(both("start", "started"));
    both("invite");
    std::this_thread::sleep_for(std::chrono::milliseconds(gap));
    both("close");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(printed_since(a, last_listing(a), listing(kIdB, false)));
  EXPECT_TRUE(printed_since(b, last_listing(b), listing(kIdA, false)));
  EXPECT_TRUE(both("stop", "stopped"));
  for (RigProcess* process : {&a, &b}) {
    for (const auto& line : process->history()) {
      EXPECT_EQ(line.find("collision"), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace quillet::testing
