/*
 * Tests evaluate_channel against a running version of 1.3.7. A table gives each body either the
 * expected result or the error's full text. The second test feeds bodies that are not valid JSON
 * and checks only the shape of the error, a fixed context over a parse error, because the parser's
 * column text differs per body. PrintTo lets gtest show an UpdateCheckResult in failure messages.
 */
#include "updates/channel.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <variant>

namespace quillet::updates {

// Sits in quillet::updates, outside the anonymous namespace, so gtest can find it by
// argument-dependent lookup.
void PrintTo(const UpdateCheckResult& result, std::ostream* out) {
  if (std::holds_alternative<UpdateCheckResult::UpToDate>(result.value)) *out << "UpToDate";
  if (auto* offer = std::get_if<UpdateCheckResult::Available>(&result.value))
    *out << "Available " << offer->version;
  if (std::holds_alternative<UpdateCheckResult::Failed>(result.value)) *out << "Failed";
}

namespace {

constexpr std::string_view kStable =
    "The release channel must contain a stable version of the current major version";

// The expected outcome: a result, or the error's messages joined by ": ".
using Outcome = std::variant<UpdateCheckResult, std::string>;

// Turns a success into its value and a failure into its full text, so one EXPECT_EQ covers both.
Outcome outcome_of(const Result<UpdateCheckResult>& result) {
  if (result) return *result;
  return result.error().full_form();
}

const UpdateCheckResult kUpToDate{UpdateCheckResult::UpToDate{}};

UpdateCheckResult available(std::string version) {
  return UpdateCheckResult{UpdateCheckResult::Available{.version = std::move(version)}};
}

TEST(Channel, DocumentsAgainstTheRunningVersion) {
  struct Case {
    std::string_view body;
    Outcome expected;
  };
  // These cases cover versions older than, equal to and newer than 1.3.7. They also cover white
  // space and key order, extra fields and repeated keys nested below the root (all accepted), tag
  // mismatches, versions that are not stable or belong to another major version, malformed
  // versions, missing or mistyped fields, a non-object root, and a repeated root key.
  const Case cases[] = {
      {R"({"version":"1.3.7","tag":"v1.3.7"})", kUpToDate},
      {R"({"version":"1.3.6","tag":"v1.3.6"})", kUpToDate},
      {R"({"version":"1.0.0","tag":"v1.0.0"})", kUpToDate},
      {R"({"version":"1.3.8","tag":"v1.3.8"})", available("1.3.8")},
      {R"({"version":"1.4.0","tag":"v1.4.0"})", available("1.4.0")},
      {" \n{\"tag\": \"v1.4.0\", \"version\": \"1.4.0\"}\r\n\t", available("1.4.0")},
      {R"({"version":"1.4.0","tag":"v1.4.0","notes":{"tag":1,"tag":2},"version2":null})",
       available("1.4.0")},
      {R"({"version":"1.4.0","tag":"1.4.0"})", "Release tag does not match its version"},
      {R"({"version":"1.4.0","tag":"v1.4.1"})", "Release tag does not match its version"},
      {R"({"version":"1.4.0","tag":"V1.4.0"})", "Release tag does not match its version"},
      {R"({"version":"2.0.0","tag":"v2.0.0"})", std::string(kStable)},
      {R"({"version":"0.9.0","tag":"v0.9.0"})", std::string(kStable)},
      {R"({"version":"1.4.0-beta.1","tag":"v1.4.0-beta.1"})", std::string(kStable)},
      {R"({"version":"1.4.0+build5","tag":"v1.4.0+build5"})", std::string(kStable)},
      {R"({"version":"1.4","tag":"v1.4"})",
       "Invalid release channel version: unexpected end of input while parsing patch version "
       "number"},
      {R"({"version":"v1.4.0","tag":"v1.4.0"})",
       "Invalid release channel version: unexpected character 'v' while parsing major version "
       "number, expected a digit"},
      {R"({"version":"1.4.0"})",
       "Invalid release channel JSON: missing field `tag` in struct Channel"},
      {R"({"tag":"v1.4.0"})",
       "Invalid release channel JSON: missing field `version` in struct Channel"},
      {R"({"version":140,"tag":"v1.4.0"})",
       "Invalid release channel JSON: invalid type for `version` in struct Channel: number 140, "
       "expected a string"},
      {R"({"version":"1.4.0","tag":null})",
       "Invalid release channel JSON: invalid type for `tag` in struct Channel: null, expected a "
       "string"},
      {R"(["1.4.0","v1.4.0"])",
       "Invalid release channel JSON: invalid type: array, expected struct Channel"},
      {R"({"version":"1.4.0","tag":"v1.4.0","version":"1.5.0"})",
       "Invalid release channel JSON: duplicate field `version`"},
  };
  auto running = parse_version("1.3.7");
  // ASSERT stops the test if the running version cannot be parsed, since every case depends on it.
  ASSERT_TRUE(running);
  for (const auto& c : cases) {
    // Names the body in any failure inside this iteration.
    SCOPED_TRACE(c.body);
    EXPECT_EQ(outcome_of(evaluate_channel(c.body, *running)), c.expected);
  }
}

TEST(Channel, BodiesThatAreNotJson) {
  // The bodies are: empty, HTML, truncated, a valid document followed by text, a second document,
  // and a byte that is not valid UTF-8.
  const std::string_view bodies[] = {
      "",
      "<html>Not Found</html>",
      R"({"version":"1.4.0")",
      R"({"version":"1.4.0","tag":"v1.4.0"} x)",
      R"({"version":"1.4.0","tag":"v1.4.0"}{})",
      "{\"version\":\"1.4.\xff\",\"tag\":\"v1.4.0\"}",
  };
  auto running = parse_version("1.3.7");
  ASSERT_TRUE(running);
  for (const auto body : bodies) {
    SCOPED_TRACE(body);
    auto result = evaluate_channel(body, *running);
    ASSERT_FALSE(result);
    const auto messages = result.error().messages();
    // There are exactly two messages: the context on top and the reader's parse error below.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "Invalid release channel JSON");
    // Only the prefix is compared because the column differs from body to body.
    EXPECT_TRUE(messages[1].starts_with("parse error at line 1, column ")) << messages[1];
  }
}

}  // namespace
}  // namespace quillet::updates
