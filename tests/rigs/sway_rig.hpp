#pragma once
// Test and benchmark support: headless sway run as the unprivileged test user, and wl-copy and
// wl-paste as that user.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/fd.hpp"
#include "lib/io.hpp"
#include "lib/test_support.hpp"

namespace quillet::testing {

using namespace std::chrono_literals;

/// The unprivileged user that scripts/setup creates for running sway.
inline constexpr char kTestUser[] = "quillet-test";

/// A user to run programs as.
struct User {
  uid_t uid;
  gid_t gid;
};

/// How a client program ended, and what it printed when asked.
struct Finished {
  int status = -1;
  std::string out;
};

/// Starts `argv` as `user` with `env`; the child dies with this process.
inline pid_t spawn_as(const User& user, const std::vector<std::string>& argv,
                      const std::vector<std::string>& env, int in, int out, int err) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
  if (::setgroups(1, &user.gid) != 0 || ::setresgid(user.gid, user.gid, user.gid) != 0 ||
      ::setresuid(user.uid, user.uid, user.uid) != 0) {
    ::_exit(126);
  }
  // Set after the change of user, which clears it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(126);
  if (::chdir("/") != 0) ::_exit(126);
  ::execve(args[0], args.data(), envp.data());
  ::_exit(127);
}

/// Ends the process `pid` (politely, then not) and reaps it.
inline void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

/// Headless sway as the test user, in a private runtime directory.
class Sway {
 public:
  /// Starts sway and waits for its socket; nothing, with `problem` set, when that fails.
  static std::unique_ptr<Sway> start(std::string& problem) {
    const passwd* entry = ::getpwnam(kTestUser);
    if (entry == nullptr) {
      problem = std::string("no user ") + kTestUser + " (scripts/setup creates it)";
      return nullptr;
    }
    auto sway = std::unique_ptr<Sway>(new Sway(User{entry->pw_uid, entry->pw_gid}));
    const std::filesystem::path& dir = sway->runtime_.path();
    if (::chown(dir.c_str(), entry->pw_uid, entry->pw_gid) != 0 || ::chmod(dir.c_str(), 0700)) {
      problem = "cannot hand the runtime directory to the test user";
      return nullptr;
    }
    UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    UniqueFd log(::open(sway->log_path().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    sway->pid_ =
        spawn_as(sway->user_, {"/usr/bin/sway", "-c", "/dev/null"},
                 {"XDG_RUNTIME_DIR=" + dir.string(), "HOME=" + dir.string(), "PATH=/usr/bin:/bin",
                  "WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman"},
                 devnull.get(), log.get(), log.get());
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!std::filesystem::exists(sway->socket())) {
      if (::waitpid(sway->pid_, nullptr, WNOHANG) == sway->pid_ ||
          std::chrono::steady_clock::now() > deadline) {
        sway->pid_ = -1;
        problem = "sway did not start: " + io::read_file(sway->log_path()).value_or("");
        return nullptr;
      }
      std::this_thread::sleep_for(20ms);
    }
    return sway;
  }

  /// Stops sway (its clients lose their compositor and end too).
  ~Sway() { stop(pid_); }

  /// Where sway's output goes.
  [[nodiscard]] std::filesystem::path log_path() const { return log_dir_.path() / "sway.log"; }

  /// The absolute path of sway's Wayland socket.
  [[nodiscard]] std::string socket() const { return (runtime_.path() / "wayland-1").string(); }

  /// Starts a wl-clipboard program as the test user, with stdin and stdout given.
  pid_t start_client(const std::vector<std::string>& argv, int in, int out) {
    UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    const std::string dir = runtime_.path().string();
    return spawn_as(user_, argv,
                    {"XDG_RUNTIME_DIR=" + dir, "WAYLAND_DISPLAY=wayland-1", "HOME=" + dir,
                     "PATH=/usr/bin:/bin"},
                    in, out, devnull.get());
  }

  /// Runs a wl-clipboard program as the test user; stdin carries `input`, stdout is kept when
  /// asked for (wl-copy's background server must not hold our pipe open).
  Finished client(std::vector<std::string> argv, std::string_view input = {},
                  bool capture = false) {
    UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    int in_pipe[2];
    int out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) return {};
    UniqueFd in_read(in_pipe[0]), in_write(in_pipe[1]);
    UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
    const pid_t pid = start_client(argv, in_read.get(), capture ? out_write.get() : devnull.get());
    in_read.reset();
    out_write.reset();
    Finished finished;
    (void)io::write_all(in_write.get(), input);
    in_write.reset();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    char buffer[65536];
    while (capture) {
      pollfd entry{out_read.get(), POLLIN, 0};
      if (::poll(&entry, 1, 100) == 0) {
        if (std::chrono::steady_clock::now() > deadline) break;
        continue;
      }
      const ssize_t n = ::read(out_read.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      finished.out.append(buffer, static_cast<size_t>(n));
    }
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return finished;
      }
      std::this_thread::sleep_for(2ms);
    }
    finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return finished;
  }

 private:
  explicit Sway(User user) : user_(user) {}

  User user_;
  TempDir runtime_;
  TempDir log_dir_;
  pid_t pid_ = -1;
};

}  // namespace quillet::testing
