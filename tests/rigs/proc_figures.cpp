/*
 * Reads /proc to find which process runs a program below a given ancestor, and to measure a
 * process's CPU time and memory. Both go through stat_after_name, which cuts /proc/PID/stat after
 * the last ')', so that a process name holding spaces or parentheses cannot shift the numeric
 * fields.
 */
#include "rigs/proc_figures.hpp"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace quillet::testing {
namespace {

// The fields after the process name, which may itself hold spaces and parentheses.
std::optional<std::string> stat_after_name(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // rfind, as the name may itself hold ')'; an unreadable file gives empty text and so nothing.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  return text.substr(close + 1);
}

pid_t parent_of(pid_t pid) {
  const auto fields = stat_after_name(pid);
  char state = 0;
  pid_t parent = -1;
  // State, then parent pid, come right after the name; -1 for a vanished process ends the walk in
  // find_process_below.
  if (!fields || std::sscanf(fields->c_str(), " %c %d", &state, &parent) != 2) return -1;
  return parent;
}

}  // namespace

pid_t find_process_below(pid_t root, const std::filesystem::path& program) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    // A process whose exe link cannot be read gives an empty path and is skipped.
    if (std::filesystem::read_symlink(entry.path() / "exe", link_ec) != program) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    // Starts at the process itself, so `root` matches when it runs `program`; the walk stops at
    // pid 1 or at -1.
    for (pid_t up = pid; up > 1; up = parent_of(up)) {
      if (up == root) return pid;
    }
  }
  return -1;
}

std::optional<ProcessUsage> process_usage(pid_t pid) {
  const auto fields = stat_after_name(pid);
  // State is field 3 of the whole line; utime and stime are fields 14 and 15.
  unsigned long utime = 0;
  unsigned long stime = 0;
  if (!fields ||
      std::sscanf(fields->c_str(), " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                  &stime) != 2) {
    return std::nullopt;
  }
  ProcessUsage out;
  out.cpu_seconds =
      static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // Values are in kB: "VmRSS:   51200 kB" gives 50 MiB, as stod skips the spaces and stops at "
    // kB".
    if (line.starts_with("VmRSS:")) out.rss_mib = std::stod(line.substr(6)) / 1024;
    if (line.starts_with("VmHWM:")) out.peak_rss_mib = std::stod(line.substr(6)) / 1024;
  }
  return out;
}

}  // namespace quillet::testing
