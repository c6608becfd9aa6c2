/*
 * Builds test networks out of Linux network namespaces by running `ip`, `unshare` and `nsenter` as
 * child processes, and runs programs inside them with their standard input and output on pipes.
 * create makes one namespace per member and joins them with either a veth pair or a bridge in a
 * hub namespace, then writes each member's Avahi configuration into the rig's temporary directory.
 * start wraps a command so it runs in a member's namespace, optionally with its own bus and Avahi.
 * pull_plug and plug_in take a bridged member off and put it back, and teardown ends every process
 * and namespace and returns what went wrong. namespaces_ and namespace_inodes_ are parallel
 * vectors that add_namespace, pull_plug and teardown keep in step.
 */
#include "rigs/netns_rig.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quillet::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Runs inside `unshare -m --propagation private` as the first process of its pid namespace:
// private runtime directories, a system bus, optionally avahi-daemon with the configuration in $1
// ("-" for none), then the program, whose status it ends with. Waiting for the program, it reaps
// the daemons that end before it, so that `avahi-daemon -k` sees its daemon gone.
constexpr const char* kServicesScript = R"sh(set -e
conf=$1; shift
mount -t tmpfs tmpfs /run
mkdir /run/dbus /run/avahi-daemon
mount -t tmpfs tmpfs /run/dbus
mount -t tmpfs tmpfs /run/avahi-daemon
echo "mounts $(findmnt -no PROPAGATION /run/dbus) $(findmnt -no PROPAGATION /run/avahi-daemon)"
unset DBUS_SYSTEM_BUS_ADDRESS
dbus-daemon --system --fork --nopidfile >/dev/null
[ "$conf" = - ] || avahi-daemon -f "$conf" --no-chroot -D --no-rlimits
"$@"
)sh";

// Joins with single spaces, e.g. {"ip", "netns", "add", "q7-a"} gives "ip netns add q7-a"; used
// for error messages and process labels.
std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& word : words) out += (out.empty() ? "" : " ") + word;
  return out;
}

// Forks and execs `argv`; the child dies with SIGKILL when this process does.
pid_t spawn(const std::vector<std::string>& argv, int stdin_fd, int stdout_fd) {
  // execvp needs a null-terminated array of char pointers; these point into `argv`'s strings,
  // which the child's copy of memory keeps until the exec.
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // Taken before the fork so that the child can tell whether its parent died before
  // PR_SET_PDEATHSIG took effect.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork and prctl, no death signal would ever come; getppid no
    // longer matches, so the child exits rather than run with no parent watching.
    if (::getppid() != parent) ::_exit(127);
    // A negative descriptor leaves that stream inherited; dup2's copies do not carry O_CLOEXEC, so
    // they survive the exec while the pipes' original descriptors close.
    if (stdin_fd >= 0) ::dup2(stdin_fd, STDIN_FILENO);
    if (stdout_fd >= 0) ::dup2(stdout_fd, STDOUT_FILENO);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  // The parent does not wait here; reaping is left to the caller.
  return pid;
}

// The host's mounts of /run and the runtime directories of the bus and Avahi.
std::vector<std::string> host_runtime_mounts() {
  // A mountinfo line starts with mount id, parent id, major:minor, root and mount point. Whole
  // lines are kept, so a change in any field shows when two snapshots are compared.
  std::ifstream mountinfo("/proc/self/mountinfo");
  std::vector<std::string> out;
  for (std::string line; std::getline(mountinfo, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mount_point;
    fields >> id >> parent >> device >> root >> mount_point;
    if (mount_point == "/run" || mount_point.starts_with("/run/dbus") ||
        mount_point.starts_with("/run/avahi-daemon")) {
      out.push_back(line);
    }
  }
  return out;
}

// Processes whose network namespace is the one with inode `inode`.
std::vector<pid_t> processes_in(ino_t inode) {
  std::vector<pid_t> out;
  // readlink of /proc/PID/ns/net gives text of the form "net:[INODE]", so comparing that text
  // needs no parsing.
  const std::string wanted = "net:[" + std::to_string(inode) + "]";
  std::error_code ec;
  // Failing to open /proc leaves the list empty; a process that vanishes during the walk only
  // makes its readlink fail and is skipped.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    // Only all-digit entries are processes; entries such as "self" are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    char target[64] = {};
    const ssize_t length =
        ::readlink((entry.path() / "ns" / "net").c_str(), target, sizeof target - 1);
    if (length > 0 && std::string_view(target, static_cast<size_t>(length)) == wanted) {
      out.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return out;
}

}  // namespace

void run_checked(const std::vector<std::string>& argv) {
  const pid_t pid = spawn(argv, -1, -1);
  // Retried only while a signal interrupts the wait.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A death by signal and a nonzero exit both count as failure; only the command line goes into
  // the error.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("failed: " + join(argv));
  }
}

// to_child carries the test's writes to the child's standard input and from_child carries the
// child's standard output back; spawn puts the child's ends on descriptors 0 and 1.
RigProcess::RigProcess(const std::vector<std::string>& argv) {
  int to_child[2];
  int from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // Held only for the constructor, so once spawn has returned the parent keeps no copy of the
  // child's ends and read_line can see end of output when the child's side closes.
  UniqueFd child_in(to_child[0]);
  UniqueFd child_out(from_child[1]);
  input_.reset(to_child[1]);
  output_.reset(from_child[0]);
  pid_ = spawn(argv, child_in.get(), child_out.get());
}

// kill returns at once when the child was already reaped, so destroying an object after wait_exit
// or kill sends no signal.
RigProcess::~RigProcess() {
  kill();
}

void RigProcess::write_line(std::string_view line) {
  // The whole line goes in one write, and a short write throws rather than being retried. With
  // SIGPIPE ignored by NetnsRig, writing to a child that has died fails here and throws instead of
  // ending the test.
  const std::string text = std::string(line) + "\n";
  if (::write(input_.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("cannot write to the rig process");
  }
}

std::optional<std::string> RigProcess::read_line(std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  while (true) {
    // Lines already in buffer_ from an earlier read are returned without polling; each returned
    // line is also kept in history_.
    if (const size_t newline = buffer_.find('\n'); newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      history_.push_back(line);
      return line;
    }
    // Polled once even when the time is up, so that a zero wait still takes what is waiting.
    const auto left = std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    pollfd ready{output_.get(), POLLIN, 0};
    // A poll that times out or is interrupted loops back with `left` computed again, e.g.
    // interrupted with 5 ms left it polls up to 5 ms more; only a failed poll made with `left` at
    // 0 gives nothing.
    if (::poll(&ready, 1, static_cast<int>(left)) <= 0) {
      if (left == 0) return std::nullopt;
      continue;
    }
    char bytes[4096];
    const ssize_t got = ::read(output_.get(), bytes, sizeof bytes);
    // End of file or a read error ends the read; a trailing part without a line feed stays in
    // buffer_ and is never returned.
    if (got <= 0) return std::nullopt;
    buffer_.append(bytes, static_cast<size_t>(got));
  }
}

// Each read_line gets only what remains of one overall deadline, so rejected lines use up the same
// budget: with 1000 ms and a rejected line after 300 ms, the next read waits about 700 ms.
// Rejected lines stay in history().
std::optional<std::string> RigProcess::wait_for(
    const std::function<bool(const std::string&)>& accept, std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  while (Clock::now() < deadline) {
    auto line =
        read_line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!line) return std::nullopt;
    if (accept(*line)) return line;
  }
  return std::nullopt;
}

bool RigProcess::try_reap() {
  // Already reaped, or a pid_ below zero, counts as ended.
  if (status_ || pid_ < 0) return true;
  int status = 0;
  // WNOHANG makes waitpid return 0 while the child runs, which leaves it for a later call.
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  // Encoded as a shell does, so a child ended by SIGKILL (9) gives 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

bool RigProcess::wait_exit(std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  // Polled every 20 ms so that the deadline holds; try_reap is checked before the deadline, so a
  // child that has already ended is reported even with a zero wait.
  while (!try_reap()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void RigProcess::kill() {
  // After reaping, the pid may belong to another process, so it is not signalled.
  if (status_ || pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // Blocks until reaped; SIGKILL cannot be caught, so this ends once the kernel has ended the
  // child.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void RigProcess::close_input() {
  // Closing the write end gives the child end of input, on which the rig's programs end.
  input_.reset();
}

// The test process's pid keeps names apart between test processes: pid 4242 gives prefix "q4242",
// and member "a" the namespace "q4242-a".
NetnsRig::NetnsRig() : prefix_("q" + std::to_string(::getpid())) {
  // A child that died must not take the test down when it is written to.
  ::signal(SIGPIPE, SIG_IGN);
  // Orphans of the rig's process trees come here, so that teardown can reap and count them.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

NetnsRig::~NetnsRig() {
  teardown();
}

std::string NetnsRig::namespace_name(std::string_view member) const {
  return prefix_ + "-" + std::string(member);
}

// Recorded right after `ip` creates it, so teardown still deletes the namespace if the stat below
// throws.
void NetnsRig::add_namespace(const std::string& name) {
  run_checked({"ip", "netns", "add", name});
  namespaces_.push_back(name);
  struct stat info {};
  // `ip netns add` bind-mounts the namespace at /run/netns/NAME; this file's inode identifies the
  // namespace, and processes_in matches it against each process's /proc/PID/ns/net.
  if (::stat(("/run/netns/" + name).c_str(), &info) != 0) {
    throw std::runtime_error("no namespace file for " + name);
  }
  namespace_inodes_.push_back(info.st_ino);
}

void NetnsRig::join_bridge(const RigMember& member) {
  const std::string hub = namespace_name("hub");
  // The hub end is named "p-" plus the member's name; pull_plug deletes it by that name.
  const std::string port = "p-" + member.name;
  // A fixed hardware address, as a computer keeps it across a restart: the others' neighbour
  // entries for it stay right when it comes back.
  char mac[18];
  // Only the index's low byte goes in, e.g. index 12 gives 02:51:00:00:00:0c; a first byte of 02
  // marks a locally administered unicast address.
  std::snprintf(mac, sizeof mac, "02:51:00:00:00:%02x", member.interface_index & 0xff);
  // One command makes both ends: eth0 with the fixed index in the member's namespace, and the
  // port, moved into the hub.
  run_checked({"ip", "-n", namespace_name(member.name), "link", "add", "eth0", "address", mac,
               "index", std::to_string(member.interface_index), "type", "veth", "peer", "name",
               port, "netns", hub});
  run_checked({"ip", "-n", hub, "link", "set", port, "master", "br0", "up"});
}

void NetnsRig::configure(const RigMember& member) {
  const std::string ns = namespace_name(member.name);
  run_checked({"ip", "-n", ns, "link", "set", "lo", "up"});
  // Only the addresses given: no link-local address of the kernel's own choosing.
  run_checked({"ip", "-n", ns, "link", "set", "eth0", "addrgenmode", "none"});
  for (const auto& address : member.addresses) {
    std::vector<std::string> add = {"ip", "-n", ns, "addr", "add", address, "dev", "eth0"};
    // IPv6 addresses get nodad so that they are usable at once rather than after duplicate address
    // detection.
    if (address.find(':') != std::string::npos) add.push_back("nodad");
    run_checked(add);
  }
  run_checked({"ip", "-n", ns, "link", "set", "eth0", "up"});
}

void NetnsRig::create(const std::vector<RigMember>& members, RigLink link) {
  // Kept so that plug_in can make a member again with the same index and addresses.
  members_ = members;
  for (const auto& member : members) add_namespace(namespace_name(member.name));

  // A pair only for exactly two members with RigLink::Pair; every other case goes through a hub
  // namespace with a bridge.
  if (members.size() == 2 && link == RigLink::Pair) {
    run_checked({"ip", "-n", namespace_name(members[0].name), "link", "add", "eth0", "index",
                 std::to_string(members[0].interface_index), "type", "veth", "peer", "name", "eth0",
                 "index", std::to_string(members[1].interface_index), "netns",
                 namespace_name(members[1].name)});
  } else {
    const std::string hub = namespace_name("hub");
    add_namespace(hub);
    // With multicast snooping off, the bridge floods multicast to every port, as mDNS needs,
    // whether or not it sees group joins.
    run_checked({"ip", "-n", hub, "link", "add", "br0", "type", "bridge", "mcast_snooping", "0"});
    run_checked({"ip", "-n", hub, "link", "set", "br0", "up"});
    for (const auto& member : members) join_bridge(member);
  }

  for (const auto& member : members) {
    configure(member);
    // One file per member in the rig's temporary directory, read with -f when a process is started
    // with BusAndAvahi or by start_avahi.
    std::ofstream conf(avahi_config(member.name));
    conf << "[server]\nhost-name=rig-" << member.name
         << "\nuse-ipv4=yes\nuse-ipv6=yes\nallow-interfaces=eth0\nenable-dbus=yes\n"
            "[wide-area]\nenable-wide-area=no\n"
            "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
  }
}

void NetnsRig::pull_plug(const std::string& member) {
  const std::string name = namespace_name(member);
  const auto found = std::ranges::find(namespaces_, name);
  // Bridged exactly when a hub namespace exists, as create makes one only for a bridge.
  const bool bridged = std::ranges::find(namespaces_, namespace_name("hub")) != namespaces_.end();
  if (found == namespaces_.end() || !bridged) {
    throw std::runtime_error("no member " + member + " on a bridged link");
  }
  // Down before any kill, so packets that dying processes send never leave the namespace.
  run_checked({"ip", "-n", name, "link", "set", "eth0", "down"});
  for (auto& started : processes_) {
    // Only the rig's direct child is killed here; whatever else still runs in the namespace is
    // waited for and killed by empty_namespace.
    if (started.member == member) started.process->kill();
  }
  const auto index = static_cast<size_t>(found - namespaces_.begin());
  std::vector<std::string> problems;
  // Problems are collected rather than thrown at once, so the port and namespace are still
  // deleted; the first is thrown at the end.
  empty_namespace(index, problems);
  // Deleted here, as a namespace's own links go only some time after the namespace.
  run_checked({"ip", "-n", namespace_name("hub"), "link", "del", "p-" + member});
  run_checked({"ip", "netns", "del", name});
  // Erased at the same index from both vectors so that they stay paired; the member stays in
  // members_ for plug_in.
  namespaces_.erase(namespaces_.begin() + static_cast<std::ptrdiff_t>(index));
  namespace_inodes_.erase(namespace_inodes_.begin() + static_cast<std::ptrdiff_t>(index));
  if (!problems.empty()) throw std::runtime_error(problems.front());
}

// The namespace comes back with a new inode at the end of namespaces_; join_bridge needs the hub,
// so on a pair link the `ip` commands fail and run_checked throws.
void NetnsRig::plug_in(const std::string& member) {
  const auto found = std::ranges::find(members_, member, &RigMember::name);
  if (found == members_.end()) throw std::runtime_error("no member " + member);
  add_namespace(namespace_name(member));
  join_bridge(*found);
  configure(*found);
}

void NetnsRig::empty_namespace(size_t index, std::vector<std::string>& problems) {
  // The killed processes' pid namespaces end asynchronously; allow them a moment.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // /proc is scanned again every 20 ms until no process remains or 10 s pass.
  std::vector<pid_t> left = processes_in(namespace_inodes_[index]);
  while (!left.empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    left = processes_in(namespace_inodes_[index]);
  }
  // Whatever is still there is reported and sent SIGKILL; the kill is not waited for.
  for (pid_t pid : left) {
    problems.push_back("process " + std::to_string(pid) + " left in " + namespaces_[index]);
    ::kill(pid, SIGKILL);
  }
}

std::string NetnsRig::avahi_config(const std::string& member) const {
  return (dir_.path() / ("avahi-" + member + ".conf")).string();
}

void NetnsRig::run_beside(const RigProcess& process, const std::vector<std::string>& argv) {
  // The process is the `unshare` whose one child heads the namespaces the services run in.
  const std::string task = std::to_string(process.pid());
  // The children file lists the pids of the thread's children; the first is taken, which for a
  // process started with services is unshare's forked child, pid 1 of the new pid namespace,
  // running the services script.
  std::ifstream children("/proc/" + task + "/task/" + task + "/children");
  std::string head;
  if (!(children >> head)) throw std::runtime_error("no services beside process " + task);
  // nsenter joins the head's mount, network and pid namespaces, so the command sees the private
  // /run with the same bus and Avahi sockets.
  std::vector<std::string> command = {"nsenter", "-t", head, "-m", "-n", "-p", "--"};
  command.insert(command.end(), argv.begin(), argv.end());
  run_checked(command);
}

void NetnsRig::stop_avahi(const RigProcess& process) {
  run_beside(process, {"avahi-daemon", "-k"});
}

void NetnsRig::start_avahi(const std::string& member, const RigProcess& process) {
  run_beside(process,
             {"avahi-daemon", "-f", avahi_config(member), "--no-chroot", "-D", "--no-rlimits"});
}

RigProcess& NetnsRig::start(const std::string& member, RigServices services,
                            const std::vector<std::string>& argv) {
  std::vector<std::string> command = {"ip", "netns", "exec", namespace_name(member)};
  if (services != RigServices::None) {
    // "-" tells the services script to start no avahi-daemon, so RigServices::Bus gives only the
    // bus.
    const std::string conf = services == RigServices::BusAndAvahi ? avahi_config(member) : "-";
    // A pid namespace as well: when its first process dies, the daemons die with it.
    command.insert(command.end(),
                   {"unshare", "-m", "--propagation", "private", "-p", "-f", "--kill-child",
                    "--mount-proc", "sh", "-c", kServicesScript, "rig", conf});
  }
  // With services, `argv` becomes the script's "$@", after "rig" as its $0 and the configuration
  // as its $1; without, `ip netns exec` runs it directly.
  command.insert(command.end(), argv.begin(), argv.end());
  // Snapshot taken before the start, so that any mount leaking onto the host shows as a difference
  // afterwards.
  const auto host_before = host_runtime_mounts();
  // Stored before the checks below, so that a throw still leaves the process for teardown to end.
  processes_.push_back({std::make_unique<RigProcess>(command), member, member + ": " + join(argv)});
  RigProcess& process = *processes_.back().process;
  if (services != RigServices::None) {
    // The script prints its propagation line before the program starts, so it must be the first
    // line; it also lands in history().
    const auto mounts = process.read_line();
    if (mounts != "mounts private private") {
      throw std::runtime_error("runtime directories not private in " + member + ": " +
                               mounts.value_or("(no output)"));
    }
    if (host_runtime_mounts() != host_before) {
      throw std::runtime_error("the rig changed this machine's mounts under /run");
    }
  }
  return process;
}

std::vector<std::string> NetnsRig::teardown() {
  std::vector<std::string> problems;
  std::vector<std::pair<RigProcess*, std::string>> running;
  for (auto& [process, _, what] : processes_) {
    if (process->exit_status()) continue;  // the test waited for it or killed it
    // End of input first, so that programs end by themselves and sanitizers get to check their
    // memory.
    process->close_input();
    running.emplace_back(process.get(), what);
  }
  // Long enough for a sanitized program to end and check its memory.
  const auto exit_deadline = Clock::now() + std::chrono::seconds(10);
  for (auto& [process, what] : running) {
    using std::chrono::milliseconds;
    // Every wait gets only what remains of one shared 10 s deadline, so many slow processes do not
    // add up their waits.
    if (!process->wait_exit(
            std::chrono::duration_cast<milliseconds>(exit_deadline - Clock::now()))) {
      // A process killed here is not reported; only one that exited by itself with a status other
      // than 0 is.
      process->kill();
    } else if (process->exit_status() != 0) {
      problems.push_back(what + " exited with status " + std::to_string(*process->exit_status()));
    }
  }
  processes_.clear();
  const auto reap_deadline = Clock::now() + std::chrono::seconds(10);
  while (true) {
    // As child subreaper this process inherits the orphans of the rig's trees; waitpid(-1) reaps
    // them until ECHILD says none are left, and 0 means some still run, so it sleeps and tries
    // again.
    const pid_t reaped = ::waitpid(-1, nullptr, WNOHANG);
    if (reaped > 0) continue;
    if (reaped < 0 && errno == ECHILD) break;
    if (Clock::now() >= reap_deadline) {
      problems.push_back("processes of the rig still running");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Failures are collected, so deletion is tried for every namespace, each after the wait for its
  // processes.
  for (size_t i = 0; i < namespaces_.size(); ++i) {
    empty_namespace(i, problems);
    try {
      run_checked({"ip", "netns", "del", namespaces_[i]});
    } catch (const std::exception& error) {
      problems.push_back(error.what());
    }
    if (std::filesystem::exists("/run/netns/" + namespaces_[i])) {
      problems.push_back("namespace " + namespaces_[i] + " still there");
    }
  }
  namespaces_.clear();
  namespace_inodes_.clear();
  return problems;
}

}  // namespace quillet::testing
