// The core end to end as two separate computers would run it: two harness processes in network
// namespaces of their own with their own avahi-daemon and X display, pairing through discovery
// and keeping their real X11 clipboards in step.
#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace
}  // namespace quillet::e2e
