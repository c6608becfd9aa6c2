// The core end to end as two separate computers would run it: two harness processes in network
// namespaces of their own with their own avahi-daemon and X display, pairing through discovery
// and keeping their real X11 clipboards in step.
#include <gtest/gtest.h>
#include <unistd.h>

#include <tuple>

#include "lib/test_support.hpp"
#include "two_harness_rig.hpp"

namespace quillet::e2e {
namespace {

using namespace std::chrono_literals;

class EndToEndRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  }
  void TearDown() override {
    for (const auto& problem : rig_.teardown()) ADD_FAILURE() << problem;
  }

  testing::TempDir scratch_;
  TwoHarnessRig rig_{scratch_.path()};
};

TEST_F(EndToEndRigTest, PairThroughDiscoveryThenTextCopiedOnEitherDisplayReachesTheOther) {
  const auto started = rig_.start(QUILLET_HARNESS);
  ASSERT_TRUE(started) << started.error().full_form();
  const auto paired = rig_.pair_through_discovery(30s);
  ASSERT_TRUE(paired) << paired.error().full_form();

  // Non-ASCII text, so that the UTF-8 path is used on both displays.
  const std::string run = std::to_string(::getpid());
  struct Direction {
    Computer& from;
    Computer& to;
    std::string text;
  };
  for (const Direction& d : {Direction{rig_.a(), rig_.b(), "Grüße von A ✓ " + run},
                             Direction{rig_.b(), rig_.a(), "来自 B 的问候 " + run}}) {
    ASSERT_TRUE(rig_.copy(d.from, d.text));
    const auto arrived = rig_.wait_paste(
        d.to, [&](const std::string& pasted) { return pasted == d.text; }, 15s);
    EXPECT_TRUE(arrived) << d.from.member << " -> " << d.to.member << ": "
                         << rig_.paste(d.to).value_or("(nothing)") << "; last status "
                         << describe(d.to.status);
  }

  EXPECT_TRUE(rig_.quit(rig_.a(), 10s));
  EXPECT_TRUE(rig_.quit(rig_.b(), 10s));
}

// A package upgrade restarts B's mDNS daemon. Its notice says so until the daemon is back; the
// paired connection does not depend on the daemon, so it stays up and carries copies throughout.
TEST_F(EndToEndRigTest, PairedComputersStayConnectedWhileOnesMdnsDaemonRestarts) {
  const auto started = rig_.start(QUILLET_HARNESS);
  ASSERT_TRUE(started) << started.error().full_form();
  const auto paired = rig_.pair_through_discovery(30s);
  ASSERT_TRUE(paired) << paired.error().full_form();
  Computer& a = rig_.a();
  Computer& b = rig_.b();
  const size_t a_from = a.process->history().size();
  const size_t b_from = b.process->history().size();
  const auto notice_is = [](Json text) {
    return [text = std::move(text)](const Json& s) { return s["notice"] == text; };
  };

  rig_.netns().stop_avahi(*b.process);
  EXPECT_TRUE(rig_.wait_status(b, notice_is("Device discovery: Daemon connection failed"), 15s))
      << describe(b.status);
  const std::string away = "while B's daemon is away " + std::to_string(::getpid());
  ASSERT_TRUE(rig_.copy(a, away));
  EXPECT_TRUE(rig_.wait_paste(
      b, [&](const std::string& pasted) { return pasted == away; }, 15s));

  rig_.netns().start_avahi("b", *b.process);
  EXPECT_TRUE(rig_.wait_current(b, notice_is(nullptr), 15s)) << describe(b.status);
  const std::string back = "B's daemon is back " + std::to_string(::getpid());
  ASSERT_TRUE(rig_.copy(b, back));
  EXPECT_TRUE(rig_.wait_paste(
      a, [&](const std::string& pasted) { return pasted == back; }, 15s));

  // A harness prints its status when it changes: every one printed meanwhile, and the one it
  // shows now, list the other online.
  for (auto [computer, from, other] : {std::tuple{&a, a_from, &b}, {&b, b_from, &a}}) {
    rig_.wait_current(
        *computer, [](const Json&) { return true; }, 0ms);
    std::vector<Json> statuses = {*computer->status};
    const auto& lines = computer->process->history();
    for (size_t i = from; i < lines.size(); ++i) {
      Json status = Json::parse(lines[i], nullptr, false);
      if (status.is_object() && status.contains("peers")) statuses.push_back(std::move(status));
    }
    for (const Json& status : statuses) {
      const Json& peers = status["peers"];
      EXPECT_TRUE(peers.size() == 1 && peers[0]["id"] == other->id && peers[0]["online"] == true)
          << computer->member << " lost " << other->member << ": " << describe(status);
    }
  }
  EXPECT_TRUE(rig_.quit(a, 10s));
  EXPECT_TRUE(rig_.quit(b, 10s));
}

// A computer that loses power sends nothing more, and the other keeps its dead connection until
// the kernel's keepalive gives it up. Back with the same address and settings, the lost computer
// must be taken again at once or within a few probes: B is the one that dials (it saved A's
// address when it joined), A the one that waits to be dialled.
TEST_F(EndToEndRigTest, AComputerBackFromAPowerLossIsOnlineAndHeardWithin30SecondsOfItsReturn) {
  using Clock = std::chrono::steady_clock;
  const auto started = rig_.start(QUILLET_HARNESS, quillet::testing::RigLink::Bridge);
  ASSERT_TRUE(started) << started.error().full_form();
  const auto paired = rig_.pair_through_discovery(30s);
  ASSERT_TRUE(paired) << paired.error().full_form();

  for (Computer* lost : {&rig_.b(), &rig_.a()}) {
    Computer& kept = lost == &rig_.a() ? rig_.b() : rig_.a();
    SCOPED_TRACE(lost->member + " loses power");
    ASSERT_TRUE(rig_.pull_plug(*lost));
    const auto back = rig_.plug_in(*lost);
    ASSERT_TRUE(back) << back.error().full_form();
    const auto deadline = Clock::now() + 30s;
    const auto left = [&] {
      return std::max(
          0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    };

    const std::string text = lost->member + " is back " + std::to_string(::getpid());
    ASSERT_TRUE(rig_.copy(*lost, text));
    const auto arrived = rig_.wait_paste(
        kept, [&](const std::string& pasted) { return pasted == text; }, left());
    EXPECT_TRUE(arrived) << "last status of " << kept.member << ": " << describe(kept.status)
                         << "; of " << lost->member << ": " << describe(lost->status);
    for (auto [computer, other] : {std::pair{&kept, lost}, std::pair{lost, &kept}}) {
      const std::string id = other->id;
      const auto online = rig_.wait_current(
          *computer,
          [&](const Json& s) {
            return s["peers"].size() == 1 && s["peers"][0]["id"] == id &&
                   s["peers"][0]["online"] == true;
          },
          left());
      EXPECT_TRUE(online) << computer->member << " does not list " << other->member
                          << " online; last status " << describe(computer->status);
    }
  }
  EXPECT_TRUE(rig_.quit(rig_.a(), 10s));
  EXPECT_TRUE(rig_.quit(rig_.b(), 10s));
}

}  // namespace
}  // namespace quillet::e2e
