// Whole-process resource figures over many copies: two quillet-harness processes on loopback
// with memory clipboards, paired by code and address, copy texts to each other in turn (A to B,
// then B to A); each copy waits until the other side's clipboard holds it. Prints the threads,
// memory mappings, RSS and virtual size of both processes after pairing and after the last copy,
// so that anything a send leaves behind shows up as growth.
// Then the fan-out: one harness paired with N others (the engine's own cycle), each copy on it
// timed until the first and the last peer's clipboard holds it.
//
// Usage: quillet-bench-leak [--copies N] [--cycle-ms N] [--fanout-peers N] [--fanout-copies N]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "fresh_code.hpp"
#include "harness_process.hpp"
#include "lib/test_support.hpp"

namespace {

using quillet::harness::testing::HarnessProcess;
using quillet::harness::testing::request_pairing_code;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What /proc shows of one process.
struct Figures {
  long threads = 0;
  long mappings = 0;
  double rss_mib = 0;
  double vm_mib = 0;
};

Figures figures_of(pid_t pid) {
  Figures out;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream status(dir + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) out.threads = std::stol(line.substr(8));
    if (line.starts_with("VmRSS:")) out.rss_mib = std::stod(line.substr(6)) / 1024;
    if (line.starts_with("VmSize:")) out.vm_mib = std::stod(line.substr(7)) / 1024;
  }
  std::ifstream maps(dir + "/maps");
  for (std::string line; std::getline(maps, line);) ++out.mappings;
  return out;
}

void print_figures(const char* when, const char* name, const Figures& f) {
  std::printf("  %-6s %s: threads %ld, mappings %ld, RSS %.1f MiB, VmSize %.1f MiB\n", when, name,
              f.threads, f.mappings, f.rss_mib, f.vm_mib);
}

[[noreturn]] void die(const std::string& what) {
  throw std::runtime_error(what);
}

bool is_status(const json& line) {
  return line.contains("attempt_phase");
}

bool paired_and_online(const json& line) {
  return is_status(line) && line["paired"] == true && line["peers"].size() == 1 &&
         line["peers"][0]["online"] == true;
}

void pair(HarnessProcess& a, HarnessProcess& b) {
  if (!a.wait_for(is_status, 10s) || !b.wait_for(is_status, 10s)) die("no first status line");
  const auto code = request_pairing_code(a, 10s);
  if (!code) die("A shows no pairing code: " + code.error().full_form());
  // The code goes only into B's input, never to the output of this program.
  b.send("join-at " + *code + " " + (*a.last_status())["listen"].get<std::string>());
  if (!a.wait_for(paired_and_online, 20s) || !b.wait_for(paired_and_online, 20s)) {
    die("the two harnesses did not pair");
  }
}

// Copies `text` on `from` and waits until `to`'s clipboard holds it.
void copy_across(HarnessProcess& from, HarnessProcess& to, const std::string& text) {
  from.send("copy " + text);
  if (!from.wait_for(is_status, 10s)) die("no status after copy");
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    to.send("clipboard");
    const auto line = to.wait_for([](const json& l) { return l.contains("clipboard"); }, 10s);
    if (!line) die("no clipboard line");
    if ((*line)["clipboard"] == text) return;
  }
  die("copy did not arrive within 10 s: " + text);
}

// Pairs `hub` with `peer` by code and address; `hub` then lists `online` peers online.
void pair_with_hub(HarnessProcess& hub, HarnessProcess& peer, size_t online) {
  const auto code = request_pairing_code(hub, 10s);
  if (!code) die("the hub shows no pairing code: " + code.error().full_form());
  peer.send("join-at " + *code + " " + (*hub.last_status())["listen"].get<std::string>());
  if (!peer.wait_for(paired_and_online, 20s)) die("a peer did not pair with the hub");
  const auto all_online = [&](const json& l) {
    if (!is_status(l)) return false;
    size_t count = 0;
    for (const auto& row : l["peers"]) count += row["online"] == true ? 1 : 0;
    return count == online;
  };
  if (!hub.wait_for(all_online, 20s)) die("the hub does not list its peers online");
}

// Milliseconds from copying `text` on `hub` until the first and the last peer hold it; the
// peers' clipboards are asked all at once, round after round.
std::pair<double, double> fan_out(HarnessProcess& hub,
                                  std::vector<std::unique_ptr<HarnessProcess>>& peers,
                                  const std::string& text) {
  const auto start = Clock::now();
  hub.send("copy " + text);
  std::vector<bool> arrived(peers.size(), false);
  size_t left = peers.size();
  double first = -1;
  double last = -1;
  while (left > 0) {
    if (Clock::now() - start > 10s) die("a fan-out copy did not reach every peer in 10 s");
    hub.wait_for([](const json&) { return false; }, 0ms);  // keeps its output pipe drained
    for (size_t i = 0; i < peers.size(); ++i) {
      if (!arrived[i]) peers[i]->send("clipboard");
    }
    for (size_t i = 0; i < peers.size(); ++i) {
      if (arrived[i]) continue;
      const auto line =
          peers[i]->wait_for([](const json& l) { return l.contains("clipboard"); }, 10s);
      if (!line) die("no clipboard line from a peer");
      if ((*line)["clipboard"] != text) continue;
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      arrived[i] = true;
      --left;
      if (first < 0) first = ms;
      last = ms;
    }
  }
  return {first, last};
}

}  // namespace

int main(int argc, char** argv) {
  int copies = 10'000;
  int cycle_ms = 2;
  int fanout_peers = 32;
  int fanout_copies = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--copies" && i + 1 < argc) {
      copies = std::atoi(argv[++i]);
    } else if (arg == "--cycle-ms" && i + 1 < argc) {
      cycle_ms = std::atoi(argv[++i]);
    } else if (arg == "--fanout-peers" && i + 1 < argc) {
      fanout_peers = std::atoi(argv[++i]);
    } else if (arg == "--fanout-copies" && i + 1 < argc) {
      fanout_copies = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr,
                   "usage: quillet-bench-leak [--copies N] [--cycle-ms N] [--fanout-peers N] "
                   "[--fanout-copies N]\n");
      return 1;
    }
  }
  try {
    quillet::testing::TempDir temp;
    // The fan-out's harnesses keep the engine's own cycle.
    const auto start = [&](const std::string& name, bool fast_cycle = true) {
      std::vector<std::string> argv{QUILLET_HARNESS, "--listen", "127.0.0.1:0",
                                    "--memory-clipboard"};
      if (fast_cycle) argv.insert(argv.end(), {"--cycle-ms", std::to_string(cycle_ms)});
      return std::make_unique<HarnessProcess>(
          argv,
          std::map<std::string, std::string>{{"QUILLET_CONFIG_DIR", (temp.path() / name).string()},
                                             {"TMPDIR", temp.path().string()},
                                             {"QUILLET_LANGUAGE", "en"}});
    };
    if (copies > 0) {
      auto a = start("a");
      auto b = start("b");
      pair(*a, *b);
      copy_across(*a, *b, "warm-up");
      const Figures a_start = figures_of(a->pid());
      const Figures b_start = figures_of(b->pid());

      const auto began = Clock::now();
      for (int i = 0; i < copies; ++i) {
        const std::string text = "copy " + std::to_string(i);
        if (i % 2 == 0) {
          copy_across(*a, *b, text);
        } else {
          copy_across(*b, *a, text);
        }
      }
      const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
      const Figures a_end = figures_of(a->pid());
      const Figures b_end = figures_of(b->pid());

      std::printf("%d texts copied between two harnesses (engine cycle %d ms) in %.1f s\n", copies,
                  cycle_ms, seconds);
      print_figures("start", "A", a_start);
      print_figures("end", "A", a_end);
      print_figures("start", "B", b_start);
      print_figures("end", "B", b_end);
      std::fflush(stdout);
      a->send("quit");
      b->send("quit");
      if (a->wait_exit() != 0 || b->wait_exit() != 0) die("a harness did not exit cleanly");
    }
    if (fanout_peers > 0) {
      auto hub = start("hub", false);
      if (!hub->wait_for(is_status, 10s)) die("no first status line from the hub");
      std::vector<std::unique_ptr<HarnessProcess>> peers;
      for (int i = 0; i < fanout_peers; ++i) {
        peers.push_back(start("peer-" + std::to_string(i), false));
        if (!peers.back()->wait_for(is_status, 10s)) die("no first status line from a peer");
        pair_with_hub(*hub, *peers.back(), peers.size());
      }
      fan_out(*hub, peers, "fan-out warm-up");
      std::vector<double> lasts;
      std::printf(
          "fan-out of one text to %d peers on loopback (memory clipboards, the engine's "
          "own cycle):\n",
          fanout_peers);
      for (int i = 0; i < fanout_copies; ++i) {
        const auto [first, last] = fan_out(*hub, peers, "fan-out " + std::to_string(i));
        std::printf("  copy %d: first peer %.0f ms, last peer %.0f ms\n", i + 1, first, last);
        lasts.push_back(last);
      }
      std::ranges::sort(lasts);
      std::printf("  last peer: median %.0f ms, max %.0f ms   target <= 1000 ms\n",
                  lasts[lasts.size() / 2], lasts.back());
      std::fflush(stdout);
      hub->send("quit");
      for (auto& peer : peers) peer->send("quit");
      if (hub->wait_exit() != 0) die("the hub did not exit cleanly");
      for (auto& peer : peers) {
        if (peer->wait_exit() != 0) die("a peer did not exit cleanly");
      }
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "leak_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
