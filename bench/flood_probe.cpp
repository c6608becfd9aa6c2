// Pairing and reconnection times of two harnesses while a listener is flooded, on the loopback
// of a private network namespace (run as root; it starts and stops everything itself).
//
//   quillet-bench-flood [--harness PATH] [--sockets N] [--interval-ms N] [--dead N] [--limit-s N]
//
// Three runs, each with two fresh harnesses: no flood; N slow senders from one address, each
// sending a byte of a hello every interval and reopening when closed; N dead connections queued
// before the join and again before the reconnect. A join that fails is tried again (a new code
// each time) until the limit.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "flood_rig.hpp"
#include "lib/test_support.hpp"

namespace {

using namespace quillet;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

struct Options {
  std::string harness = QUILLET_HARNESS;
  size_t sockets = 40;
  milliseconds interval{1000};
  size_t dead = 200;
  milliseconds limit{60'000};
};

double seconds(milliseconds m) {
  return static_cast<double>(m.count()) / 1000.0;
}

// Joins until one try succeeds or the limit passes; prints the figure.
void measure_pairing(e2e::HarnessPair& pair, const Options& options,
                     const std::function<void()>& before_each) {
  const auto start = SteadyClock::now();
  int tries = 0;
  std::string last_error;
  while (SteadyClock::now() - start < options.limit) {
    before_each();
    ++tries;
    auto paired = pair.pair(std::min(options.limit, milliseconds(20'000)));
    if (paired) {
      std::printf(
          "  pairing:   paired %.2f s and online %.2f s after the join, on try %d "
          "(%.2f s in all)\n",
          seconds(paired->paired), seconds(paired->online), tries,
          seconds(std::chrono::duration_cast<milliseconds>(SteadyClock::now() - start)));
      return;
    }
    last_error = paired.error().full_form();
  }
  std::printf("  pairing:   failed on all %d tries over %.0f s (last: %s)\n", tries,
              seconds(options.limit), last_error.c_str());
}

// One kind of flood: started against A's address and held while alive, plus what is done
// again before each join and the reconnect.
struct Flood {
  std::string title;
  std::function<std::shared_ptr<void>(const SocketAddress&)> start;
  std::function<void(const SocketAddress&)> before_each;
};

// Starts two fresh harnesses below `scratch`; nothing when either did not start.
std::unique_ptr<e2e::HarnessPair> start_pair(const quillet::testing::TempDir& scratch,
                                             const Options& options) {
  auto pair = std::make_unique<e2e::HarnessPair>(scratch.path(), options.harness);
  Status started = pair->start_a();
  if (started) started = pair->start_b();
  if (!started) {
    std::printf("  the harnesses did not start: %s\n", started.error().full_form().c_str());
    return nullptr;
  }
  return pair;
}

// Pairing under the flood, then, with two other harnesses paired before it starts, the
// reconnection of a dropped peer under it.
void run(const Flood& flood, const Options& options) {
  std::printf("%s\n", flood.title.c_str());
  std::fflush(stdout);
  {
    quillet::testing::TempDir scratch;
    auto pair = start_pair(scratch, options);
    if (!pair) return;
    const auto held = flood.start(pair->a_address());
    measure_pairing(*pair, options, [&] { flood.before_each(pair->a_address()); });
    pair->stop();
  }
  quillet::testing::TempDir scratch;
  auto pair = start_pair(scratch, options);
  if (!pair) return;
  if (!pair->pair(20s)) {
    std::printf("  reconnect: no pairing without the flood\n");
    return;
  }
  const auto held = flood.start(pair->a_address());
  if (Status dropped = pair->drop_b(10s); !dropped) {
    std::printf("  reconnect: B could not be dropped: %s\n", dropped.error().full_form().c_str());
    return;
  }
  flood.before_each(pair->a_address());
  auto back = pair->reconnect_b(options.limit);
  if (back) {
    std::printf("  reconnect: %.2f s from B's restart\n", seconds(*back));
  } else {
    std::printf("  reconnect: none within %.0f s\n", seconds(options.limit));
  }
  pair->stop();
  std::fflush(stdout);
}

bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--harness") {
      options.harness = value;
    } else if (name == "--sockets") {
      options.sockets = std::stoul(value);
    } else if (name == "--interval-ms") {
      options.interval = milliseconds(std::stol(value));
    } else if (name == "--dead") {
      options.dead = std::stoul(value);
    } else if (name == "--limit-s") {
      options.limit = milliseconds(1000 * std::stol(value));
    } else {
      return false;
    }
  }
  return argc % 2 == 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: quillet-bench-flood [--harness PATH] [--sockets N] [--interval-ms N] "
                 "[--dead N] [--limit-s N]\n");
    return 2;
  }
  if (Status entered = e2e::enter_private_network(); !entered) {
    std::fprintf(stderr, "a private network namespace needs root: %s\n",
                 entered.error().full_form().c_str());
    return 1;
  }
  const auto no_flood = [](const SocketAddress&) { return std::shared_ptr<void>(); };
  const auto nothing = [](const SocketAddress&) {};
  run({"no flood", no_flood, nothing}, options);
  run({"slow senders: " + std::to_string(options.sockets) +
           " sockets from one address, a byte each every " +
           std::to_string(options.interval.count()) + " ms",
       [&](const SocketAddress& target) -> std::shared_ptr<void> {
         return std::make_shared<e2e::SlowFlood>(target, options.sockets, options.interval);
       },
       nothing},
      options);
  run({std::to_string(options.dead) + " dead connections queued before each join and reconnect",
       no_flood,
       [&](const SocketAddress& target) { e2e::queue_dead_connections(target, options.dead); }},
      options);
  return 0;
}
