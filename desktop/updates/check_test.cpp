/*
 * Tests the whole check against a local HTTPS test server whose certificate is trusted through
 * ca_bundle. The cases cover channel documents, HTTP statuses, size limits, a body cut short, the
 * headers sent, and a certificate from another CA. Failures without any server use loopback
 * sockets and short time-outs. The logging test captures standard error in two locales. Outcomes
 * are compared as one string, or as the top message with the number of messages below it.
 */
#include "updates/check.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <variant>

#include "i18n/i18n.hpp"
#include "lib/fd.hpp"
#include "updates/build_settings.hpp"
#include "updates/https_server.hpp"

namespace quillet::updates {
namespace {

using testing::HttpsServer;

constexpr std::string_view kFetchFailed = "Unable to fetch the release channel";

// The outcome as one comparable text: the result's kind, or the error's chain.
std::string outcome_of(const Result<UpdateCheckResult>& result) {
  // A failure gives the error's full chain; a success gives its kind, with the version when one is
  // available.
  if (!result) return result.error().full_form();
  if (auto* offer = std::get_if<UpdateCheckResult::Available>(&result->value))
    return "Available " + offer->version;
  if (std::holds_alternative<UpdateCheckResult::UpToDate>(result->value)) return "UpToDate";
  return "Failed";
}

// The first message of a failure and how many lie below it.
using Top = std::pair<std::string, size_t>;
// A success counts 0 below; for example, a fetch failure over one curl message gives
// (kFetchFailed, 1).
Top top_of(const Result<UpdateCheckResult>& result) {
  if (result) return {outcome_of(result), 0};
  const auto messages = result.error().messages();
  return {messages.front(), messages.size() - 1};
}

CheckOptions options_for(const HttpsServer& server, const std::string& name) {
  // Points at the named case on the test server and trusts that server's CA.
  return CheckOptions{.url = server.url(name), .ca_bundle = server.ca()};
}

// A TCP socket on 127.0.0.1 with the port it holds: listening (it accepts into its backlog
// and never answers) or only bound (connections to it are refused).
struct LoopbackSocket {
  UniqueFd fd;
  int port = 0;

  // The zero-initialized address asks the kernel for a free port. If bind or listen fails, port
  // stays 0, which the tests assert against. A bound socket that never listens refuses
  // connections. A listening socket completes handshakes into its backlog but never accepts, so
  // the client waits until its time-out.
  explicit LoopbackSocket(bool listening) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    if (listening && ::listen(fd.get(), 4) != 0) return;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  std::string url() const {
    // The path is never served; only the connection behaviour matters.
    return "https://127.0.0.1:" + std::to_string(port) + "/channels/v1.json";
  }
};

class UpdateCheck : public ::testing::Test {
 protected:
  // Asserting here stops every test early if the server is not up.
  void SetUp() override { ASSERT_TRUE(server_.running()) << "the test HTTPS server did not start"; }
  HttpsServer server_;
};

TEST_F(UpdateCheck, ChannelDocumentsOverHttps) {
  // The expectations assume a running version of 1.3.7, which the user-agent test also shows.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"version":"1.3.7","tag":"v1.3.7"})", "UpToDate"},
      {R"({"version":"1.3.6","tag":"v1.3.6"})", "UpToDate"},
      {R"({"version":"1.4.0","tag":"v1.4.0"})", "Available 1.4.0"},
      {R"({"version":"1.4.0","tag":"v1.4.0","notes":"x"})", "Available 1.4.0"},
      {R"({"version":"1.4.0","tag":"1.4.0"})", "Release tag does not match its version"},
      {R"({"version":"2.0.0","tag":"v2.0.0"})",
       "The release channel must contain a stable version of the current major version"},
      {R"({"version":"1.4.0-beta.1","tag":"v1.4.0-beta.1"})",
       "The release channel must contain a stable version of the current major version"},
      {R"({"version":"1.4.0+build5","tag":"v1.4.0+build5"})",
       "The release channel must contain a stable version of the current major version"},
      {R"({"version":"1.4","tag":"v1.4"})",
       "Invalid release channel version: unexpected end of input while parsing patch version "
       "number"},
      {R"({"version":"1.4.0"})",
       "Invalid release channel JSON: missing field `tag` in struct Channel"},
      {"not json",
       "Invalid release channel JSON: parse error at line 1, column 2: syntax error while parsing "
       "value - invalid literal; last read: 'no'"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& [body, expected] = cases[i];
    SCOPED_TRACE(body);
    // Each case gets its own path, so no case reads another's document.
    const std::string name = "doc" + std::to_string(i);
    server_.set_case(name, 200, body);
    EXPECT_EQ(outcome_of(find_update(options_for(server_, name))), expected);
  }
}

TEST_F(UpdateCheck, StatusAndSizeOfTheAnswer) {
  const std::string valid = R"({"version":"1.4.0","tag":"v1.4.0"})";
  // Spaces after the valid document bring it to an exact size; trailing white space is allowed.
  // 16384 bytes is exactly the limit and is accepted, 16385 is one byte over, and 1 << 20 is
  // stopped as soon as the limit is passed.
  const auto padded = [&](size_t size) { return valid + std::string(size - valid.size(), ' '); };
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {"not-found", 404, "<html>gone</html>", "Update server returned HTTP 404 Not Found"},
      {"empty-404", 404, "", "Update server returned HTTP 404 Not Found"},
      {"server-error", 500, valid, "Update server returned HTTP 500 Internal Server Error"},
      {"no-phrase", 599, valid, "Update server returned HTTP 599 <unknown status code>"},
      {"no-content", 204, "", "Update server returned HTTP 204 No Content"},
      {"moved", 301, "", "Update server returned HTTP 301 Moved Permanently"},
      {"at-limit", 200, padded(16384), "Available 1.4.0"},
      {"over-limit", 200, padded(16385), "Release channel response is too large"},
      {"far-over-limit", 200, padded(1 << 20), "Release channel response is too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set_case(c.name, c.status, c.body);
    EXPECT_EQ(outcome_of(find_update(options_for(server_, c.name))), c.expected);
  }
}

TEST_F(UpdateCheck, ABodyCutShortIsAReadFailure) {
  // The server ends this transfer before the body is complete. The status of 200 has already
  // arrived, so curl's error is reported under the read message with one message below.
  server_.set_case("cut", 200, R"({"version":"1.4.0")", 4096);
  EXPECT_EQ(top_of(find_update(options_for(server_, "cut"))),
            Top("Unable to read the release channel", 1));
}

TEST_F(UpdateCheck, TheServerSeesTheHeaders) {
  server_.set_case("headers", 200, R"({"version":"1.3.7","tag":"v1.3.7"})");
  ASSERT_EQ(outcome_of(find_update(options_for(server_, "headers"))), "UpToDate");
  // These are the headers the server actually received for this case.
  const auto headers = server_.request_headers("headers");
  const auto value_of = [&](std::string_view name) {
    std::vector<std::string> values;
    for (const auto& [key, value] : headers)
      if (key == name) values.push_back(value);
    return values;
  };
  using Values = std::vector<std::string>;
  // Each header must arrive exactly once with exactly this value.
  EXPECT_EQ(value_of("accept"), Values{"application/json"});
  EXPECT_EQ(value_of("cache-control"), Values{"no-cache"});
  EXPECT_EQ(value_of("user-agent"), Values{"Quillet/1.3.7"});
}

TEST_F(UpdateCheck, ACertificateFromAnotherCaIsRefused) {
  server_.set_case("trusted", 200, R"({"version":"1.4.0","tag":"v1.4.0"})");
  CheckOptions options = options_for(server_, "trusted");
  // A bundle from another CA must fail the TLS handshake before any status arrives, so it counts
  // as a fetch failure.
  options.ca_bundle = server_.other_ca();
  EXPECT_EQ(top_of(find_update(options)), Top(kFetchFailed, 1));
  // Without a bundle the client's built-in roots do not know the test CA either.
  options.ca_bundle.reset();
  EXPECT_EQ(top_of(find_update(options)), Top(kFetchFailed, 1));
  // No recorded headers shows the request never reached the server.
  EXPECT_TRUE(server_.request_headers("trusted").empty()) << "the request went out anyway";
}

TEST(UpdateCheckNetwork, NoAnswerOrNoServer) {
  LoopbackSocket silent(true);
  LoopbackSocket closed(false);
  ASSERT_NE(silent.port, 0);
  ASSERT_NE(closed.port, 0);
  struct Case {
    std::string name;
    std::string url;
  };
  const Case cases[] = {
      {"accepts and never answers", silent.url()},
      {"closed port", closed.url()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Short limits keep the test fast. The silent socket times out and the closed port is refused;
    // both fail before any status, so both give the fetch message.
    const CheckOptions options{.url = c.url,
                               .total_timeout = std::chrono::milliseconds(300),
                               .connect_timeout = std::chrono::milliseconds(200)};
    EXPECT_EQ(top_of(find_update(options)), Top(kFetchFailed, 1));
  }
}

// Captures what is written to standard error while it lives.
class StderrCapture {
 public:
  // The original descriptor is saved with dup. The temporary file is unlinked at once so it
  // disappears when closed, and dup2 points standard error at it.
  StderrCapture() : saved_(::dup(STDERR_FILENO)) {
    char name[] = "/tmp/quillet-stderr-XXXXXX";
    file_.reset(::mkstemp(name));
    ::unlink(name);
    ::dup2(file_.get(), STDERR_FILENO);
  }
  ~StderrCapture() { restore(); }
  // Standard error is restored before reading, so later output goes back to it. The offset is
  // moved back to the start because writing left it at the end.
  std::string finish() {
    restore();
    std::string out;
    char buffer[4096];
    ssize_t n = 0;
    ::lseek(file_.get(), 0, SEEK_SET);
    while ((n = ::read(file_.get(), buffer, sizeof buffer)) > 0) out.append(buffer, n);
    return out;
  }

 private:
  void restore() {
    // Resetting saved_ after the first restore lets both finish and the destructor call this.
    if (saved_.get() >= 0) ::dup2(saved_.get(), STDERR_FILENO);
    saved_.reset();
  }
  UniqueFd saved_;
  UniqueFd file_;
};

TEST(UpdateCheckNetwork, AFailureGoesToStandardErrorAndGivesFailed) {
  LoopbackSocket closed(false);
  ASSERT_NE(closed.port, 0);
  // The locale is saved here and restored at the end, so later tests run in the original one.
  const std::string saved = i18n::current_locale();
  const std::pair<std::string_view, std::string_view> locales[] = {
      {"en", "Update check failed: Unable to fetch the release channel: "},
      {"zh", "检查更新失败：Unable to fetch the release channel: "},
  };
  for (const auto& [locale, prefix] : locales) {
    SCOPED_TRACE(locale);
    i18n::set_language(locale);
    StderrCapture capture;
    const auto result = check_for_updates(CheckOptions{.url = closed.url()});
    const std::string written = capture.finish();
    EXPECT_EQ(result, UpdateCheckResult{UpdateCheckResult::Failed{}});
    EXPECT_TRUE(written.starts_with(prefix)) << written;
    // The log is exactly one line, ending in a newline.
    EXPECT_TRUE(written.ends_with("\n") && written.find('\n') == written.size() - 1) << written;
  }
  i18n::set_language(saved);
}

TEST(UpdateCheckNetwork, TheBuiltInChannel) {
  const CheckOptions options = default_check_options();
  // The default uses major 1, no bundle, and the 10 s and 5 s limits from CheckOptions.
  EXPECT_EQ(options.url, std::string(release_channel_base) + "channels/v1.json");
  EXPECT_TRUE(options.url.starts_with("https://"));
  EXPECT_FALSE(options.ca_bundle);
  EXPECT_EQ(options.total_timeout, std::chrono::seconds(10));
  EXPECT_EQ(options.connect_timeout, std::chrono::seconds(5));
  EXPECT_EQ(channel_url("https://example.test/a/", 12), "https://example.test/a/channels/v12.json");
}

}  // namespace
}  // namespace quillet::updates
