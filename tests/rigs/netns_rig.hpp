#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/fd.hpp"
#include "lib/test_support.hpp"

namespace quillet::testing {

/// How long a rig waits for a line before it gives up.
inline constexpr std::chrono::seconds kRigWait{20};

/// A child process of a rig with pipes to its standard input and output; standard error is
/// inherited. It is killed with SIGKILL when the test process dies or the object goes.
class RigProcess {
 public:
  /// Starts `argv` (searched on PATH).
  explicit RigProcess(const std::vector<std::string>& argv);
  ~RigProcess();
  RigProcess(const RigProcess&) = delete;
  RigProcess& operator=(const RigProcess&) = delete;

  /// Writes `line` and a line feed to the child's standard input.
  void write_line(std::string_view line);
  /// The next output line, waiting at most `wait`; nothing on time-out or end of output.
  std::optional<std::string> read_line(std::chrono::milliseconds wait = kRigWait);
  /// Reads lines until one satisfies `accept` and returns it; nothing after `wait` or at the end.
  std::optional<std::string> wait_for(const std::function<bool(const std::string&)>& accept,
                                      std::chrono::milliseconds wait = kRigWait);
  /// Every line read so far.
  [[nodiscard]] const std::vector<std::string>& history() const { return history_; }
  /// Waits at most `wait` for the child to end by itself; true when it has.
  bool wait_exit(std::chrono::milliseconds wait = kRigWait);
  /// Kills the child with SIGKILL and reaps it.
  void kill();
  /// Closes the child's standard input (end of input ends the rig's programs).
  void close_input();
  [[nodiscard]] pid_t pid() const { return pid_; }
  /// Once reaped: its exit code, or 128 + the signal that ended it.
  [[nodiscard]] std::optional<int> exit_status() const { return status_; }

 private:
  // Reaps the child if it has ended; true once it has.
  bool try_reap();

  pid_t pid_ = -1;
  std::optional<int> status_;
  UniqueFd input_;
  UniqueFd output_;
  std::string buffer_;
  std::vector<std::string> history_;
};

/// One network namespace of a rig, with its link's addresses.
struct RigMember {
  /// Short name (also the Avahi host name "rig-NAME").
  std::string name;
  /// Index of its interface "eth0", fixed so that tests know the scope ids peers see.
  int interface_index = 0;
  /// Addresses with prefix length for eth0, e.g. "10.231.0.1/24", "fe80::a/64".
  std::vector<std::string> addresses;
};

/// How the namespaces of a rig are joined: a veth pair between two, or a bridge in a namespace of
/// its own (always for more than two), where a member can leave and come back while the others'
/// links stay up.
enum class RigLink { Pair, Bridge };

/// Which daemons a rig process gets in its own mount namespace.
enum class RigServices { None, Bus, BusAndAvahi };

/// Network namespaces joined on one link (a veth pair for two, a bridge in a namespace of its
/// own for more), with processes started inside them. Nothing touches the machine's own
/// interfaces; tearing down kills every process by pid, deletes the namespaces and checks that
/// no process is left in them.
class NetnsRig {
 public:
  NetnsRig();
  ~NetnsRig();
  NetnsRig(const NetnsRig&) = delete;
  NetnsRig& operator=(const NetnsRig&) = delete;

  /// Creates the namespaces and the link; throws std::runtime_error on failure.
  void create(const std::vector<RigMember>& members, RigLink link = RigLink::Pair);
  /// Takes `member` off a bridged link as a computer that loses power would go: its link goes
  /// down first, so that nothing it sends as its processes die reaches the others; then its
  /// processes are killed and its namespace deleted. Throws std::runtime_error on failure.
  void pull_plug(const std::string& member);
  /// Creates `member`'s namespace again on the bridge, with the same addresses.
  void plug_in(const std::string& member);
  /// Starts `argv` inside `member`'s namespace with `services`, each daemon in a private mount
  /// namespace; checks that the mounts stay private and leave this machine's untouched.
  RigProcess& start(const std::string& member, RigServices services,
                    const std::vector<std::string>& argv);
  /// Stops the avahi-daemon beside `process` (started with `RigServices::BusAndAvahi`) as a
  /// package upgrade does: `avahi-daemon -k` in its namespaces. Throws std::runtime_error on
  /// failure.
  void stop_avahi(const RigProcess& process);
  /// Starts avahi-daemon with `member`'s configuration beside `process` (started with services):
  /// again after `stop_avahi`, or late after `RigServices::Bus`. Throws std::runtime_error on
  /// failure.
  void start_avahi(const std::string& member, const RigProcess& process);
  /// Ends all processes and deletes the namespaces; returns what went wrong, if anything.
  /// Processes the test has not reaped get the end of their input and a while to exit: one
  /// that exits with a status other than 0 is reported (a sanitizer's finding ends a program
  /// so), one still running then is killed.
  std::vector<std::string> teardown();

 private:
  std::string namespace_name(std::string_view member) const;
  std::string avahi_config(const std::string& member) const;
  // Runs `argv` to its end in the network, mount and pid namespaces of `process`'s services.
  void run_beside(const RigProcess& process, const std::vector<std::string>& argv);
  void add_namespace(const std::string& name);
  void join_bridge(const RigMember& member);
  void configure(const RigMember& member);
  // Waits (bounded) until no process is left in namespace `index`; what is left is killed and
  // reported in `problems`.
  void empty_namespace(size_t index, std::vector<std::string>& problems);

  std::string prefix_;
  TempDir dir_;
  std::vector<RigMember> members_;
  std::vector<std::string> namespaces_;
  std::vector<ino_t> namespace_inodes_;
  /// A process the rig started, the member it runs in and what it runs, for the report.
  struct Started {
    std::unique_ptr<RigProcess> process;
    std::string member;
    std::string what;
  };
  std::vector<Started> processes_;
};

/// Runs `argv` to its end; throws std::runtime_error when it fails.
void run_checked(const std::vector<std::string>& argv);

}  // namespace quillet::testing
