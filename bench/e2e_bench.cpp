// Whole-process figures for two harnesses on two computers of their own (network namespaces
// joined by a veth pair, an avahi-daemon and an Xvfb display each; see tests/e2e), paired
// through discovery:
//   text latency: xclip copies on A, xclip polls B until the text is there, at random gaps and
//   back to back; the moments each display's clipboard is taken split off the core's share;
//   one large file: put on A's clipboard as a URI list, timed until B's clipboard lists the
//   verified copy; CPU seconds and peak RSS of both harnesses;
//   beside it the same bytes through nc and scp over the same link, and the rate ratios.
// Runs as root; everything lives under /dev/shm and in the namespaces, and is removed at the end.
//
// Usage: quillet-bench-e2e [--copies N] [--pause-ms N] [--file-mib N] [--no-scp]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "owner_watch.hpp"
#include "rigs/proc_figures.hpp"
#include "two_harness_rig.hpp"

namespace fs = std::filesystem;
using namespace quillet;
using namespace quillet::e2e;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kNcPort = 5001;
constexpr int kSshPort = 2222;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double mib(uint64_t bytes) {
  return static_cast<double>(bytes) / (1 << 20);
}

// Thrown on failure, so that unwinding stops every program and deletes the namespaces.
[[noreturn]] void die(const std::string& what) {
  throw std::runtime_error(what);
}

// A fresh directory on tmpfs, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = "/dev/shm/quillet-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) die("cannot create a directory under /dev/shm");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Bytes that no layer could compress or recognise: xorshift output.
void write_noise(const fs::path& path, uint64_t size) {
  std::vector<uint64_t> block((1 << 20) / sizeof(uint64_t));
  uint64_t state = 0x9e3779b97f4a7c15ULL;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("cannot write " + path.string());
  for (uint64_t done = 0; done < size;) {
    for (auto& word : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      word = state;
    }
    const size_t n = std::min<uint64_t>(block.size() * sizeof(uint64_t), size - done);
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) die("short write");
    done += n;
  }
  ::close(fd);
}

bool same_contents(const fs::path& a, const fs::path& b) {
  std::ifstream left(a, std::ios::binary);
  std::ifstream right(b, std::ios::binary);
  std::vector<char> x(4 << 20);
  std::vector<char> y(4 << 20);
  while (left && right) {
    left.read(x.data(), static_cast<std::streamsize>(x.size()));
    right.read(y.data(), static_cast<std::streamsize>(y.size()));
    if (left.gcount() != right.gcount() ||
        std::memcmp(x.data(), y.data(), static_cast<size_t>(left.gcount())) != 0) {
      return false;
    }
  }
  return left.eof() && right.eof();
}

testing::ProcessUsage usage_of(pid_t pid) {
  return testing::process_usage(pid).value_or(testing::ProcessUsage{});
}

// Reads what the harnesses printed so that their output pipes never fill.
void drain(TwoHarnessRig& rig) {
  for (Computer* computer : {&rig.a(), &rig.b()}) {
    rig.wait_status(
        *computer, [](const Json&) { return false; }, 1ms);
  }
}

// Nearest-rank percentile of sorted values.
double percentile(const std::vector<double>& sorted, double p) {
  const size_t rank = static_cast<size_t>(std::ceil(p / 100 * static_cast<double>(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// One row of latencies: p50 and p95 first, then the rest.
void print_row(const char* what, std::vector<double> values, const char* target) {
  if (values.empty()) {
    std::printf("  %-44s no figures\n", what);
    return;
  }
  std::ranges::sort(values);
  double sum = 0;
  for (double ms : values) sum += ms;
  std::printf("  %-44s p50 %4.0f ms  p95 %4.0f ms  (min %.0f, mean %.0f, max %.0f)%s\n", what,
              percentile(values, 50), percentile(values, 95), values.front(),
              sum / static_cast<double>(values.size()), values.back(), target);
}

// The X clipboard owner watchers of both computers.
struct Watches {
  bench::OwnerWatch a;
  bench::OwnerWatch b;
};

// Copies texts with xclip on A and polls B with xclip until each is there. Each copy waits a
// random pause in [pause_min_ms, pause_max_ms] after the last one arrived (0 and 0: back to
// back). Besides xclip to xclip, the owner watchers split off the core's share (A's clipboard
// taken by xclip until B's taken by the harness) and xclip's own start.
void text_latency(TwoHarnessRig& rig, Watches& watches, int copies, int pause_min_ms,
                  int pause_max_ms, const char* e2e_target, const char* core_target) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> pause_ms(pause_min_ms, pause_max_ms);
  std::vector<double> end_to_end;
  std::vector<double> core;
  std::vector<double> xclip_start;
  int lost = 0;
  for (int i = -1; i < copies; ++i) {  // copy -1 warms up and is not counted
    drain(rig);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
    const std::string text = "latency " + std::to_string(::getpid()) + " " + std::to_string(i);
    const auto start = Clock::now();
    if (auto copied = rig.copy(rig.a(), text); !copied) die(copied.error().full_form());
    const auto arrived = rig.wait_paste(
        rig.b(), [&](const std::string& pasted) { return pasted == text; }, 5s);
    const auto end = Clock::now();
    if (!arrived) {
      ++lost;
      continue;
    }
    if (i < 0) continue;
    end_to_end.push_back(ms_between(start, end));
    const auto owned_a = watches.a.taken_after(start, 1s);
    const auto owned_b = owned_a ? watches.b.taken_after(*owned_a, 1s) : std::nullopt;
    if (owned_a) xclip_start.push_back(ms_between(start, *owned_a));
    if (owned_a && owned_b) core.push_back(ms_between(*owned_a, *owned_b));
  }
  if (pause_max_ms > 0) {
    std::printf(
        "text latency A->B, %zu copies at random gaps of %d-%d ms (%d not arrived in 5 s):\n",
        end_to_end.size(), pause_min_ms, pause_max_ms, lost);
  } else {
    std::printf("text latency A->B, %zu copies back to back (%d not arrived in 5 s):\n",
                end_to_end.size(), lost);
  }
  print_row("xclip -i on A to xclip -o on B:", end_to_end, e2e_target);
  print_row("core: A's clipboard taken to B's taken:", core, core_target);
  print_row("xclip start: started to A's clipboard taken:", xclip_start, "");
  std::fflush(stdout);
}

// The path of a file:// URI list's first entry (our names need no percent-decoding).
fs::path first_path(const std::string& uri_list) {
  const size_t end = uri_list.find_first_of("\r\n");
  std::string uri = uri_list.substr(0, end);
  if (uri.starts_with("file://")) uri.erase(0, 7);
  return uri;
}

// The rate in MiB/s.
double quillet_file(TwoHarnessRig& rig, const fs::path& source, uint64_t size) {
  const pid_t pid_a = rig.harness_pid(rig.a());
  const pid_t pid_b = rig.harness_pid(rig.b());
  if (pid_a < 0 || pid_b < 0) die("cannot find the harness processes");
  drain(rig);
  const testing::ProcessUsage a_before = usage_of(pid_a);
  const testing::ProcessUsage b_before = usage_of(pid_b);
  const std::string name = source.filename().string();

  const auto start = Clock::now();
  if (auto copied = rig.copy(rig.a(), "file://" + source.string() + "\r\n", "text/uri-list");
      !copied) {
    die(copied.error().full_form());
  }
  std::optional<std::string> listed;
  while (seconds_since(start) < 300) {
    listed = rig.paste(rig.b(), "text/uri-list");
    if (listed && listed->find(name) != std::string::npos) break;
    listed.reset();
    drain(rig);
    std::this_thread::sleep_for(10ms);
  }
  const double seconds = seconds_since(start);
  if (!listed) die("the file did not reach B's clipboard within 300 s");
  const testing::ProcessUsage a_after = usage_of(pid_a);
  const testing::ProcessUsage b_after = usage_of(pid_b);

  const fs::path received = first_path(*listed);
  std::error_code ec;
  const bool verified = fs::file_size(received, ec) == size && same_contents(source, received);
  std::printf(
      "quillet: %.0f MiB in %.2f s = %.0f MiB/s (copy on A until B's clipboard lists it; %s)\n"
      "  sender A:   CPU %.2f s during the transfer, peak RSS %.1f MiB\n"
      "  receiver B: CPU %.2f s during the transfer, peak RSS %.1f MiB   target <= 100 MiB\n",
      mib(size), seconds, mib(size) / seconds,
      verified ? "contents checked equal" : "CONTENTS DIFFER",
      a_after.cpu_seconds - a_before.cpu_seconds, a_after.peak_rss_mib,
      b_after.cpu_seconds - b_before.cpu_seconds, b_after.peak_rss_mib);
  std::fflush(stdout);
  return mib(size) / seconds;
}

// Waits until something in `member`'s namespace listens on TCP `port`.
void wait_listening(TwoHarnessRig& rig, const std::string& member, int port) {
  auto& probe = rig.netns().start(member, testing::RigServices::None,
                                  {"sh", "-c",
                                   "until ss -Hltn 'sport = :" + std::to_string(port) +
                                       "' | grep -q .; do sleep 0.01; done; echo listening"});
  if (probe.read_line(10s) != "listening") {
    die("nothing listens on port " + std::to_string(port) + " in " + member);
  }
}

// The rate in MiB/s.
double nc_file(TwoHarnessRig& rig, const fs::path& source, uint64_t size) {
  const std::string target(kAddressB);
  auto& receiver = rig.netns().start(
      "b", testing::RigServices::None,
      {"sh", "-c", "nc -l " + target + " " + std::to_string(kNcPort) + " | wc -c"});
  wait_listening(rig, "b", kNcPort);
  const auto start = Clock::now();
  auto& sender = rig.netns().start(
      "a", testing::RigServices::None,
      {"sh", "-c",
       "exec nc -N " + target + " " + std::to_string(kNcPort) + " < " + source.string()});
  const auto count = receiver.read_line(120s);
  const double seconds = seconds_since(start);
  sender.wait_exit(10s);
  const bool complete = count && std::strtoull(count->c_str(), nullptr, 10) == size;
  std::printf("nc:      %.0f MiB in %.2f s = %.0f MiB/s (into a pipe; %s)\n", mib(size), seconds,
              mib(size) / seconds, complete ? "all bytes counted" : "BYTES MISSING");
  std::fflush(stdout);
  return mib(size) / seconds;
}

// The rate in MiB/s.
double scp_file(TwoHarnessRig& rig, const fs::path& scratch, const fs::path& source,
                uint64_t size) {
  const fs::path dir = scratch / "ssh";
  fs::create_directories(dir);
  for (const char* key : {"host_key", "client_key"}) {
    auto made = clipboard::rig::run_program(
        {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir / key).string()}, "", 30s);
    if (!made || made->exit_status != 0) die("ssh-keygen failed");
  }
  fs::copy_file(dir / "client_key.pub", dir / "authorized_keys");
  {
    std::ofstream conf(dir / "sshd_config");
    conf << "Port " << kSshPort << "\nListenAddress " << kAddressB << "\nHostKey "
         << (dir / "host_key").string() << "\nAuthorizedKeysFile "
         << (dir / "authorized_keys").string()
         << "\nPermitRootLogin prohibit-password\nPasswordAuthentication no\n"
            "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\nPidFile none\n"
            "Subsystem sftp internal-sftp\n";
  }
  // sshd wants its privilege separation directory under /run, which is private here.
  rig.netns().start("b", testing::RigServices::Bus,
                    {"sh", "-c",
                     "mkdir -p /run/sshd && exec /usr/sbin/sshd -D -e -f " +
                         (dir / "sshd_config").string() + " 2>" + (dir / "sshd.log").string()});
  wait_listening(rig, "b", kSshPort);
  const fs::path destination = scratch / "scp-received.bin";
  const auto start = Clock::now();
  auto& client = rig.netns().start(
      "a", testing::RigServices::None,
      {"scp", "-q", "-F", "/dev/null", "-i", (dir / "client_key").string(), "-P",
       std::to_string(kSshPort), "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
       "UserKnownHostsFile=/dev/null", source.string(),
       "root@" + std::string(kAddressB) + ":" + destination.string()});
  const bool ended = client.wait_exit(300s);
  const double seconds = seconds_since(start);
  std::error_code ec;
  const bool complete = ended && fs::file_size(destination, ec) == size;
  std::printf("scp:     %.0f MiB in %.2f s = %.0f MiB/s (default cipher, into a file; %s)\n",
              mib(size), seconds, mib(size) / seconds,
              complete ? "size checked" : "INCOMPLETE, see sshd.log");
  std::fflush(stdout);
  fs::remove(destination, ec);
  return mib(size) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int copies = 40;
  int pause_min_ms = 600;
  uint64_t file_mib = 1024;
  bool with_scp = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--copies" && i + 1 < argc) {
      copies = std::atoi(argv[++i]);
    } else if (arg == "--file-mib" && i + 1 < argc) {
      file_mib = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--pause-ms" && i + 1 < argc) {
      pause_min_ms = std::atoi(argv[++i]);
    } else if (arg == "--no-scp") {
      with_scp = false;
    } else {
      std::fprintf(
          stderr,
          "usage: quillet-bench-e2e [--copies N] [--pause-ms N] [--file-mib N] [--no-scp]\n");
      return 1;
    }
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "e2e_bench: needs root for network namespaces\n");
    return 1;
  }
  try {
    ScratchDir scratch;
    TwoHarnessRig rig(scratch.path());
    if (auto started = rig.start(QUILLET_HARNESS); !started) die(started.error().full_form());
    if (auto paired = rig.pair_through_discovery(30s); !paired) die(paired.error().full_form());
    std::printf("paired through discovery over a veth pair (%s <-> %s)\n",
                std::string(kAddressA).c_str(), std::string(kAddressB).c_str());

    if (copies > 0) {
      Watches watches{bench::OwnerWatch(rig.a().display), bench::OwnerWatch(rig.b().display)};
      text_latency(rig, watches, copies, pause_min_ms, pause_min_ms + 250,
                   "   target p50 <= 100, p95 <= 200", "");
      text_latency(rig, watches, copies, 0, 0, "   target p95 <= 250", "");
    }
    if (file_mib > 0) {
      const fs::path source_dir = scratch.path() / "source";
      fs::create_directories(source_dir);
      const fs::path source = source_dir / ("big-" + std::to_string(::getpid()) + ".bin");
      const uint64_t size = file_mib << 20;
      write_noise(source, size);
      const double quillet_rate = quillet_file(rig, source, size);
      const double nc_rate = nc_file(rig, source, size);
      std::printf("ratio quillet/nc:  %.2f   target >= 0.5\n", quillet_rate / nc_rate);
      if (with_scp) {
        const double scp_rate = scp_file(rig, scratch.path(), source, size);
        std::printf("ratio quillet/scp: %.2f   target >= 1.2\n", quillet_rate / scp_rate);
      }
      std::fflush(stdout);
    }
    for (Computer* computer : {&rig.a(), &rig.b()}) {
      if (!rig.quit(*computer, 10s)) {
        std::fprintf(stderr, "e2e_bench: harness %s did not exit cleanly within 10 s of quit\n",
                     computer->member.c_str());
      }
    }
    for (const auto& problem : rig.teardown())
      std::fprintf(stderr, "e2e_bench: %s\n", problem.c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "e2e_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
