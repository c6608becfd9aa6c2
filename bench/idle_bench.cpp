// What paired harnesses cost while nothing happens: the CPU share of one core (utime + stime
// from /proc over the window) and the resident memory of each harness process, after the value
// on the clipboard has arrived on the other side and the system has settled. Each case runs in
// network namespaces of its own (one avahi-daemon each, joined by a veth pair or a bridge):
//   x11-text    two harnesses on Xvfb displays, a text on the clipboard;
//   x11-image   the same with a 3840x2160 image (xclip -t image/png on A);
//   x11-8peers  one harness on Xvfb paired with 8 harnesses on memory clipboards, a text;
//   sway-image  two harnesses on headless sway, the image copied with wl-copy on A.
// Runs as root; everything it starts is stopped and the namespaces deleted at the end.
//
// Usage: quillet-bench-idle [--seconds N] [--settle N] [--peers N] [--case NAME]...
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fresh_code.hpp"
#include "image/png.hpp"
#include "image/rgba.hpp"
#include "rigs/netns_rig.hpp"
#include "rigs/proc_figures.hpp"
#include "rigs/sway_rig.hpp"
#include "rigs/x11_rig.hpp"

namespace fs = std::filesystem;
using namespace quillet;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

namespace {

constexpr int kPort = 57321;

[[noreturn]] void die(const std::string& what) {
  throw std::runtime_error(what);
}

// Where a harness's clipboard lives.
enum class Desk { kX11, kSway, kMemory };

// One harness in its namespace, with the display it uses.
struct Node {
  std::string member;
  std::string address;
  Desk desk = Desk::kMemory;
  std::unique_ptr<clipboard::rig::Xvfb> xvfb;
  std::unique_ptr<testing::Sway> sway;
  std::optional<clipboard::rig::Child> copier;
  testing::RigProcess* process = nullptr;
  pid_t pid = -1;
  std::optional<Json> status;
};

testing::ProcessUsage usage_of(pid_t pid) {
  auto usage = testing::process_usage(pid);
  if (!usage) die("process " + std::to_string(pid) + " is gone");
  return *usage;
}

std::chrono::milliseconds left_until(Clock::time_point deadline) {
  return std::max(0ms,
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// Reads `node`'s lines until one satisfies `accept`; nothing once `limit` has passed.
std::optional<Json> wait_line(Node& node, const std::function<bool(const Json&)>& accept,
                              std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (true) {
    const auto text = node.process->read_line(left_until(deadline));
    if (!text) return std::nullopt;
    Json line = Json::parse(*text, nullptr, false);
    if (!line.is_object()) continue;
    if (line.contains("fatal")) die(node.member + ": " + line["fatal"].dump());
    if (line.contains("attempt_phase")) node.status = line;
    if (accept(line)) return line;
  }
}

// The last status of `node` for a failure message, without any pairing code.
std::string shown_status(const Node& node) {
  if (!node.status) return "(none)";
  Json copy = *node.status;
  if (copy["pairing_code"].is_string()) copy["pairing_code"] = "(hidden)";
  return copy.dump();
}

void drain(Node& node) {
  wait_line(
      node, [](const Json&) { return false; }, 1ms);
}

bool is_status(const Json& line) {
  return line.contains("attempt_phase");
}

// Gradients with a fine pattern: compresses like a screenshot, not like noise.
std::string screenshot_png() {
  constexpr uint32_t kWidth = 3840;
  constexpr uint32_t kHeight = 2160;
  std::vector<uint8_t> rgba(size_t{kWidth} * kHeight * 4);
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      uint8_t* p = &rgba[(size_t{y} * kWidth + x) * 4];
      p[0] = static_cast<uint8_t>(x * 255 / kWidth);
      p[1] = static_cast<uint8_t>(y * 255 / kHeight);
      p[2] = static_cast<uint8_t>((x ^ y) & 0xff);
      p[3] = 255;
    }
  }
  auto png = image::encode_png(kWidth, kHeight, rgba);
  if (!png) die("cannot encode the image: " + png.error().full_form());
  return std::string(png->begin(), png->end());
}

// One case: its nodes on one link; node 0 is the one that pairs with all others.
class IdleRig {
 public:
  IdleRig(std::string harness, const std::vector<Desk>& desks) : harness_(std::move(harness)) {
    std::vector<testing::RigMember> members;
    for (size_t i = 0; i < desks.size(); ++i) {
      Node node;
      node.member = "n" + std::to_string(i);
      node.address = "10.232.0." + std::to_string(i + 1);
      node.desk = desks[i];
      members.push_back({node.member, static_cast<int>(11 + i), {node.address + "/24"}});
      nodes_.push_back(std::move(node));
    }
    netns_.create(members);
    start(nodes_[0]);
  }

  ~IdleRig() {
    for (Node& node : nodes_) {
      if (node.process == nullptr) continue;
      try {
        node.process->write_line("quit");
        node.process->wait_exit(10s);
      } catch (const std::exception&) {
      }
    }
    // The namespace rig reaps every child of this process: programs outside it go first.
    for (Node& node : nodes_) {
      node.copier.reset();
      node.xvfb.reset();
      node.sway.reset();
    }
    for (const auto& problem : netns_.teardown()) {
      std::fprintf(stderr, "idle_bench: %s\n", problem.c_str());
    }
  }

  IdleRig(const IdleRig&) = delete;
  IdleRig& operator=(const IdleRig&) = delete;

  std::vector<Node>& nodes() { return nodes_; }

  // Starts the other nodes one after the other; node 0 shows a code and each joins with it at
  // node 0's address. Returns once node 0 lists them all online. (One at a time because a
  // harness that already saw six or more unpaired ones nearby failed to join by address.)
  void pair_all() {
    Node& hub = nodes_[0];
    for (size_t i = 1; i < nodes_.size(); ++i) {
      start(nodes_[i]);
      const auto code = harness::testing::request_pairing_code(
          [&](std::string_view line) { hub.process->write_line(line); },
          [&](std::chrono::milliseconds wait) {
            return wait_line(
                hub, [](const Json&) { return true; }, wait);
          },
          hub.status ? harness::testing::shown_code(*hub.status) : std::nullopt, 20s);
      if (!code) die("node 0 shows no pairing code: " + code.error().full_form());
      // The code goes only into the joining harness's input, never to this program's output.
      nodes_[i].process->write_line("join-at " + *code + " " + hub.address + ":" +
                                    std::to_string(kPort));
      const auto joined = [](const Json& l) {
        return is_status(l) && l["paired"] == true && l["peers"].size() == 1 &&
               l["peers"][0]["online"] == true;
      };
      if (!wait_line(nodes_[i], joined, 30s)) {
        die(nodes_[i].member + " did not pair; last status " + shown_status(nodes_[i]));
      }
      const size_t want = i;
      if (!wait_line(
              hub,
              [&](const Json& l) {
                if (!is_status(l) || l["paired"] != true) return false;
                size_t count = 0;
                for (const auto& peer : l["peers"]) count += peer["online"] == true ? 1 : 0;
                return count == want;
              },
              30s)) {
        die("node 0 does not list " + std::to_string(want) + " peers online");
      }
    }
  }

  // Puts `bytes` as `type` on `node`'s clipboard with the display's own tool.
  void copy(Node& node, const std::string& bytes, const std::string& type) {
    if (node.desk == Desk::kX11) {
      auto started =
          clipboard::rig::start_program({"env", "DISPLAY=" + node.xvfb->display(), "xclip",
                                         "-quiet", "-selection", "clipboard", "-t", type, "-i"},
                                        bytes, false);
      if (!started) die("cannot start xclip: " + started.error().full_form());
      node.copier.reset();
      node.copier.emplace(std::move(*started));
    } else if (node.desk == Desk::kSway) {
      if (node.sway->client({"/usr/bin/wl-copy", "-t", type}, bytes).status != 0) {
        die("wl-copy failed");
      }
    } else {
      die("copies start on a display");
    }
  }

  // Whether `node`'s clipboard offers `type` (and, for a memory clipboard, holds `text`).
  bool offers(Node& node, const std::string& type, const std::string& text) {
    if (node.desk == Desk::kX11) {
      auto listed = clipboard::rig::run_program({"env", "DISPLAY=" + node.xvfb->display(), "xclip",
                                                 "-selection", "clipboard", "-t", "TARGETS", "-o"},
                                                "", 10s);
      return listed && listed->exit_status == 0 && has_line(listed->output, type);
    }
    if (node.desk == Desk::kSway) {
      auto listed = node.sway->client({"/usr/bin/wl-paste", "--list-types"}, "", true);
      return listed.status == 0 && has_line(listed.out, type);
    }
    node.process->write_line("clipboard");
    const auto line = wait_line(
        node, [](const Json& l) { return l.contains("clipboard"); }, 10s);
    return line && (*line)["clipboard"] == text;
  }

  // Polls every node but `from` until its clipboard offers `type`.
  void wait_arrived(const Node& from, const std::string& type, const std::string& text,
                    std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    for (Node& node : nodes_) {
      if (&node == &from) continue;
      while (!offers(node, type, text)) {
        if (Clock::now() > deadline) die("the copy did not reach " + node.member);
        drain(node);
        std::this_thread::sleep_for(100ms);
      }
    }
  }

 private:
  static bool has_line(const std::string& text, const std::string& line) {
    size_t at = 0;
    while (at <= text.size()) {
      const size_t end = std::min(text.find('\n', at), text.size());
      if (text.compare(at, end - at, line) == 0) return true;
      at = end + 1;
    }
    return false;
  }

  void start(Node& node) {
    std::vector<std::string> argv = {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY"};
    if (node.desk == Desk::kX11) {
      auto started = clipboard::rig::Xvfb::start();
      if (!started) die(started.error().full_form());
      node.xvfb = std::move(*started);
      argv.push_back("DISPLAY=" + node.xvfb->display());
    } else if (node.desk == Desk::kSway) {
      std::string problem;
      node.sway = testing::Sway::start(problem);
      if (!node.sway) die(problem);
      argv.push_back("WAYLAND_DISPLAY=" + node.sway->socket());
    }
    const fs::path config = dir_.path() / ("config-" + node.member);
    const fs::path temp = dir_.path() / ("tmp-" + node.member);
    fs::create_directories(temp);
    argv.insert(argv.end(), {"QUILLET_CONFIG_DIR=" + config.string(), "TMPDIR=" + temp.string(),
                             "QUILLET_LANGUAGE=en", harness_});
    if (node.desk == Desk::kMemory) argv.push_back("--memory-clipboard");
    node.process = &netns_.start(node.member, testing::RigServices::BusAndAvahi, argv);
    if (!wait_line(node, is_status, 20s)) die(node.member + " printed no status");
    node.pid = testing::find_process_below(node.process->pid(), harness_);
    if (node.pid < 0) die("cannot find the harness process of " + node.member);
  }

  std::string harness_;
  testing::TempDir dir_;
  testing::NetnsRig netns_;
  std::vector<Node> nodes_;
};

// Lets the nodes settle, then measures every node for `window`; prints one row per measured
// node and, for more than two, a summary of the rest.
void measure(const char* name, IdleRig& rig, std::chrono::seconds settle,
             std::chrono::seconds window, const char* target) {
  std::this_thread::sleep_for(settle);
  for (Node& node : rig.nodes()) drain(node);
  std::vector<testing::ProcessUsage> before;
  for (const Node& node : rig.nodes()) before.push_back(usage_of(node.pid));
  const auto began = Clock::now();
  // Read what the harnesses print while waiting, so that no pipe fills.
  while (Clock::now() - began < window) {
    for (Node& node : rig.nodes()) drain(node);
    std::this_thread::sleep_for(1s);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  std::printf("%s (%.0f s window):\n", name, seconds);
  auto& nodes = rig.nodes();
  for (size_t i = 0; i < nodes.size(); ++i) {
    const testing::ProcessUsage after = usage_of(nodes[i].pid);
    const double percent = (after.cpu_seconds - before[i].cpu_seconds) / seconds * 100;
    const char* desk = nodes[i].desk == Desk::kX11    ? "X11"
                       : nodes[i].desk == Desk::kSway ? "sway"
                                                      : "memory";
    std::printf("  %-3s %-6s CPU %6.3f %% of a core, RSS %5.1f MiB%s\n", nodes[i].member.c_str(),
                desk, percent, after.rss_mib, i == 0 || nodes.size() == 2 ? target : "");
  }
  std::fflush(stdout);
}

void run_case(const std::string& name, const std::string& harness, const std::string& png,
              int peers, std::chrono::seconds settle, std::chrono::seconds window) {
  const std::string text = "An idle clipboard text " + std::to_string(::getpid());
  if (name == "x11-text" || name == "x11-image" || name == "sway-image") {
    const Desk desk = name == "sway-image" ? Desk::kSway : Desk::kX11;
    IdleRig rig(harness, {desk, desk});
    rig.pair_all();
    Node& a = rig.nodes()[0];
    const bool image = name != "x11-text";
    const std::string type = image                ? "image/png"
                             : desk == Desk::kX11 ? "UTF8_STRING"
                                                  : "text/plain";
    rig.copy(a, image ? png : text, type);
    rig.wait_arrived(a, type, text, 120s);
    const char* target = name == "x11-text"    ? "   target <= 0.1 %"
                         : name == "x11-image" ? "   target <= 0.3 %"
                                               : "   target <= 0.5 %";
    measure(name.c_str(), rig, settle, window, target);
  } else if (name == "x11-8peers") {
    std::vector<Desk> desks(static_cast<size_t>(peers) + 1, Desk::kMemory);
    desks[0] = Desk::kX11;
    IdleRig rig(harness, desks);
    rig.pair_all();
    rig.copy(rig.nodes()[0], text, "UTF8_STRING");
    rig.wait_arrived(rig.nodes()[0], "UTF8_STRING", text, 60s);
    measure(("x11-" + std::to_string(peers) + "peers").c_str(), rig, settle, window,
            peers == 8 ? "   target <= 0.3 %" : "");
  } else {
    die("no case " + name);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  int settle = 5;
  int peers = 8;
  std::vector<std::string> cases;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else if (arg == "--settle" && i + 1 < argc) {
      settle = std::atoi(argv[++i]);
    } else if (arg == "--peers" && i + 1 < argc) {
      peers = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--case" && i + 1 < argc) {
      cases.emplace_back(argv[++i]);
    } else {
      std::fprintf(
          stderr,
          "usage: quillet-bench-idle [--seconds N] [--settle N] [--peers N] [--case NAME]...\n"
          "cases: x11-text x11-image x11-8peers sway-image (all by default)\n");
      return 1;
    }
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "idle_bench: needs root for network namespaces and sway\n");
    return 1;
  }
  if (cases.empty()) cases = {"x11-text", "x11-image", "x11-8peers", "sway-image"};
  try {
    const std::string harness = fs::canonical(QUILLET_HARNESS).string();
    const std::string png = screenshot_png();
    std::printf("idle harnesses, paired, %d s settle then a %d s window per case\n", settle,
                seconds);
    for (const auto& name : cases) {
      run_case(name, harness, png, peers, std::chrono::seconds(settle),
               std::chrono::seconds(seconds));
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "idle_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
