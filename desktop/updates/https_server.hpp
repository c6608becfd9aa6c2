#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/test_support.hpp"

namespace quillet::updates::testing {

/// A test HTTPS server on 127.0.0.1 (testdata/https_server.py) with its own throwaway CAs.
class HttpsServer {
 public:
  /// Starts the server and waits until it listens.
  HttpsServer();
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  /// How the server answers requests under /`name`/.
  void set_case(const std::string& name, int status, const std::string& body,
                std::optional<size_t> announced_length = std::nullopt);
  /// The channel URL of case `name`.
  [[nodiscard]] std::string url(const std::string& name) const;
  /// The headers of the last request of case `name`, names in lower case, in arrival order.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> request_headers(
      const std::string& name) const;
  /// The CA that signed the server's certificate.
  [[nodiscard]] std::filesystem::path ca() const { return dir_.path() / "ca.pem"; }
  /// A CA that signed nothing the server shows.
  [[nodiscard]] std::filesystem::path other_ca() const { return dir_.path() / "other-ca.pem"; }
  /// Whether the server came up.
  [[nodiscard]] bool running() const { return port_ != 0; }

 private:
  quillet::testing::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace quillet::updates::testing
