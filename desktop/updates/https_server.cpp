/*
 * Starts a Python HTTPS server as a child process serving from a temporary directory, and gives
 * tests a way to steer it through files in that directory. The constructor spawns the script, then
 * blocks until the child writes its port line to the pipe that stands in for the child's standard
 * output. set_case writes a case's status, body and optional length under cases/<name>, and
 * request_headers reads back the request.json found there. running() is false when the spawn
 * failed or no port line arrived, and the destructor stops and reaps the child only if the spawn
 * succeeded.
 */
#include "updates/https_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

extern char** environ;

namespace quillet::updates::testing {
namespace {

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace

HttpsServer::HttpsServer() {
  int fds[2];
  // If the pipe cannot be made, pid_ stays -1 and port_ stays 0, so running() reports false and
  // the destructor does nothing.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  const std::string script = QUILLET_UPDATES_TESTDATA "/https_server.py";
  const std::string root = dir_.path().string();
  const char* argv[] = {"/usr/bin/python3", script.c_str(), root.c_str(), nullptr};
  const int spawned =
      ::posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    // Resetting pid_ keeps the destructor from signalling a process that was never started.
    pid_ = -1;
    ::close(fds[0]);
    return;
  }
  // The port line says the certificates exist and the socket listens.
  std::string line;
  char c = 0;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(fds[0]);
  // An empty line, from a child that exited before printing, leaves port_ at 0; "8443\n" gives
  // port 8443.
  if (!line.empty()) port_ = std::stoi(line);
}

HttpsServer::~HttpsServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

void HttpsServer::set_case(const std::string& name, int status, const std::string& body,
                           std::optional<size_t> announced_length) {
  // A second call with the same name overwrites status and body, because write_file truncates.
  const auto dir = dir_.path() / "cases" / name;
  std::filesystem::create_directories(dir);
  write_file(dir / "status", std::to_string(status));
  write_file(dir / "body", body);
  if (announced_length) write_file(dir / "length", std::to_string(*announced_length));
}

std::string HttpsServer::url(const std::string& name) const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/" + name + "/channels/v1.json";
}

std::vector<std::pair<std::string, std::string>> HttpsServer::request_headers(
    const std::string& name) const {
  std::ifstream in(dir_.path() / "cases" / name / "request.json");
  // With no request.json for the case, the result is empty.
  if (!in) return {};
  // Parsing with exceptions off turns malformed JSON into a discarded value, which fails is_object
  // below and yields an empty list.
  const auto seen = nlohmann::json::parse(in, nullptr, false);
  std::vector<std::pair<std::string, std::string>> out;
  if (!seen.is_object() || !seen.contains("headers")) return out;
  // Each entry is a two-element array of header name and header value.
  for (const auto& header : seen["headers"]) out.emplace_back(header[0], header[1]);
  return out;
}

}  // namespace quillet::updates::testing
