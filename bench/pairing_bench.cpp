// How long a pairing takes as a user sees it: two harnesses on two computers of their own
// (network namespaces joined by a veth pair, an avahi-daemon and an Xvfb display each; see
// tests/e2e). A shows a new code; once B lists A nearby, B is given `join CODE` (the typed code,
// no address) and the time runs until both list the other as a paired peer online. Then both
// forget each other, and the next round begins. Prints p50, p95 and the maximum.
// Runs as root; everything it starts is stopped and the namespaces deleted at the end.
//
// Usage: quillet-bench-pairing [--rounds N] [--harness PATH]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/test_support.hpp"
#include "two_harness_rig.hpp"

using namespace quillet;
using namespace quillet::e2e;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
  throw std::runtime_error(what);
}

bool lists(const Json& rows, const std::string& id) {
  return std::ranges::any_of(rows, [&](const Json& row) { return row["id"] == id; });
}

bool online_with(const Json& status, const std::string& id) {
  return status["peers"].size() == 1 && status["peers"][0]["id"] == id &&
         status["peers"][0]["online"] == true;
}

// One pairing; milliseconds from the join until both list each other online.
double pair_once(TwoHarnessRig& rig) {
  Computer& a = rig.a();
  Computer& b = rig.b();
  auto code = rig.request_code(a, 20s);
  if (!code) die(code.error().full_form());
  // A harness prints its status only when it changes: the last one read may show A already.
  const auto sees_a = [&](const Json& s) { return lists(s["nearby"], a.id); };
  if (!(b.status && sees_a(*b.status)) && !rig.wait_status(b, sees_a, 20s)) {
    die("B never saw A (" + a.id + ") nearby; B is " + b.id + "; last status " +
        describe(b.status));
  }
  const auto start = Clock::now();
  // The code goes only into B's input, never to this program's output.
  b.process->write_line("join " + *code);
  for (auto [computer, other] : {std::pair{&b, &a}, std::pair{&a, &b}}) {
    const std::string id = other->id;
    if (!rig.wait_status(
            *computer, [&](const Json& s) { return online_with(s, id); }, 20s)) {
      die(computer->member + " does not list " + other->member + " online; last status " +
          describe(computer->status) + ", last error " + describe(computer->error));
    }
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  for (auto [computer, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    computer->process->write_line("forget " + other->id);
    if (!rig.wait_status(
            *computer, [](const Json& s) { return s["peers"].empty(); }, 10s)) {
      die(computer->member + " still lists a peer after forget");
    }
  }
  return ms;
}

double percentile(std::vector<double> values, double fraction) {
  std::ranges::sort(values);
  const size_t rank = static_cast<size_t>(fraction * static_cast<double>(values.size()) + 0.999);
  return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 20;
  std::string harness = QUILLET_HARNESS;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--harness" && i + 1 < argc) {
      harness = argv[++i];
    } else {
      std::fprintf(stderr, "usage: quillet-bench-pairing [--rounds N] [--harness PATH]\n");
      return 1;
    }
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "pairing_bench: needs root for network namespaces\n");
    return 1;
  }
  try {
    quillet::testing::TempDir scratch;
    TwoHarnessRig rig(scratch.path());
    if (auto started = rig.start(harness); !started) die(started.error().full_form());
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) times.push_back(pair_once(rig));
    std::printf(
        "typed code to both online, %d pairings through discovery over a veth pair (ms):\n"
        "  p50 %.0f   p95 %.0f   max %.0f   target p95 <= 1000\n",
        rounds, percentile(times, 0.5), percentile(times, 0.95), percentile(times, 1.0));
    for (Computer* computer : {&rig.a(), &rig.b()}) {
      if (!rig.quit(*computer, 10s)) {
        std::fprintf(stderr, "pairing_bench: harness %s did not exit within 10 s of quit\n",
                     computer->member.c_str());
      }
    }
    for (const auto& problem : rig.teardown()) {
      std::fprintf(stderr, "pairing_bench: %s\n", problem.c_str());
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "pairing_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
