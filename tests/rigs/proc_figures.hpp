#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace quillet::testing {

/// The process running `program` below `root` (a process that started it, such as
/// `ip netns exec`), or -1.
pid_t find_process_below(pid_t root, const std::filesystem::path& program);

/// What /proc shows of a process's cost.
struct ProcessUsage {
  double cpu_seconds = 0;  ///< utime + stime
  double rss_mib = 0;
  double peak_rss_mib = 0;
};

/// The usage of `pid`; nothing once it is gone.
std::optional<ProcessUsage> process_usage(pid_t pid);

}  // namespace quillet::testing
