#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace quillet::harness::testing {

/// One quillet-harness process (or any command that ends in one, such as `ip netns exec NS
/// quillet-harness ...`) with pipes to its standard input and output; standard error is
/// inherited. Dropping it closes its input and waits for it, killing it after 10 seconds.
class HarnessProcess {
 public:
  /// Starts `argv` with the current environment, `env` set on top.
  HarnessProcess(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env) {
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
    std::map<std::string, std::string> all;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text = *entry;
      const size_t equals = text.find('=');
      if (equals != std::string_view::npos) {
        all[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
      }
    }
    for (const auto& [name, value] : env) all[name] = value;
    std::vector<std::string> env_texts;
    for (const auto& [name, value] : all) env_texts.push_back(name + "=" + value);
    std::vector<char*> env_pointers;
    for (auto& text : env_texts) env_pointers.push_back(text.data());
    env_pointers.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> arg_pointers;
    for (auto& arg : args) arg_pointers.push_back(arg.data());
    arg_pointers.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], STDIN_FILENO);
      ::dup2(from_child[1], STDOUT_FILENO);
      ::execve(arg_pointers[0], arg_pointers.data(), env_pointers.data());
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    input_ = to_child[1];
    output_ = from_child[0];
  }
  HarnessProcess(const HarnessProcess&) = delete;
  HarnessProcess& operator=(const HarnessProcess&) = delete;
  ~HarnessProcess() {
    wait_exit();
    if (output_ >= 0) ::close(output_);
  }

  /// The process id, or -1 once it has been waited for.
  [[nodiscard]] pid_t pid() const { return pid_; }

  /// Writes one command line.
  void send(std::string_view line) {
    const std::string text = std::string(line) + "\n";
    if (input_ >= 0) (void)::write(input_, text.data(), text.size());
  }

  /// The next output line as JSON, or nothing when none came within `limit` or the output ended.
  std::optional<nlohmann::ordered_json> next(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (const size_t newline = buffer_.find('\n'); newline != std::string::npos) {
        const std::string text = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        auto line = nlohmann::ordered_json::parse(text, nullptr, false);
        if (line.is_object() && line.contains("attempt_phase")) last_status_ = line;
        return line;
      }
      if (output_ < 0) return std::nullopt;
      // Polled once even when the time is up, so that a zero wait still takes what is waiting.
      const auto left = std::max(std::chrono::milliseconds(0),
                                 std::chrono::duration_cast<std::chrono::milliseconds>(
                                     deadline - std::chrono::steady_clock::now()));
      pollfd readable{output_, POLLIN, 0};
      if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
        if (left.count() == 0) return std::nullopt;
        continue;
      }
      char bytes[4096];
      const ssize_t got = ::read(output_, bytes, sizeof bytes);
      if (got <= 0) return std::nullopt;
      buffer_.append(bytes, static_cast<size_t>(got));
    }
  }

  /// The last status line (one with "attempt_phase") that `next` gave, if any.
  [[nodiscard]] const std::optional<nlohmann::ordered_json>& last_status() const {
    return last_status_;
  }

  /// Reads lines until one satisfies `match` and returns it; nothing when none did within
  /// `limit`.
  std::optional<nlohmann::ordered_json> wait_for(
      const std::function<bool(const nlohmann::ordered_json&)>& match,
      std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = next(left);
      if (!line) return std::nullopt;
      if (match(*line)) return line;
    }
  }

  /// Closes the input (the harness ends at end of input) and returns the exit code; -1 when it
  /// had to be killed.
  int wait_exit() {
    if (input_ >= 0) {
      ::close(input_);
      input_ = -1;
    }
    if (pid_ <= 0) return exit_code_;
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return exit_code_;
      }
      ::usleep(10'000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    exit_code_ = -1;
    return exit_code_;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int exit_code_ = -1;
  std::string buffer_;
  std::optional<nlohmann::ordered_json> last_status_;
};

}  // namespace quillet::harness::testing
