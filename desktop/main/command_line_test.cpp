/*
 * Drives read_start_request as a real start would, with a private settings directory and the
 * language variables cleared for each fixture. One table of argument lists checks the options,
 * early-exit output or single error text produced, and the locale left current. Other tests check
 * how the environment, saved settings and --language rank, and that an unreadable desktop.json
 * fails every start. Teardown resets the locale to "en" because set_language is process-wide.
 */
#include "main/command_line.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "i18n/i18n.hpp"
#include "lib/test_support.hpp"

namespace quillet::main {
namespace {

// One start as the program makes it: a desktop.json in a private settings directory and
// no language variables but those a case sets.
class StartRequest : public ::testing::Test {
 protected:
  // The temporary QUILLET_CONFIG_DIR keeps the user's own desktop.json out of the test; clearing
  // the five language variables makes "en" the environment's choice unless a case sets one.
  StartRequest() {
    env_.set("QUILLET_CONFIG_DIR", dir_.path().string());
    for (const char* name : {"QUILLET_LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"}) {
      env_.set(name, std::nullopt);
    }
  }
  // The locale is process-wide, so it is restored for the tests that follow.
  ~StartRequest() override { i18n::set_language("en"); }

  // The bytes are written unchecked, so a test can store malformed JSON.
  void write_settings(std::string_view bytes) {
    std::ofstream(dir_.path() / "desktop.json") << bytes;
  }

  quillet::testing::TempDir dir_;
  quillet::testing::ScopedEnv env_;
};

// What a start is expected to give: options, an early exit's output or an error's text; and
// the locale left current.
struct Expected {
  // A std::string alternative holds the expected error's full text; which alternative is set picks
  // the check that runs.
  std::variant<runtime::RuntimeOptions, EarlyExit, std::string> outcome;
  std::string locale = "en";
};

// The listen text must parse, since its optional is dereferenced without a check.
runtime::RuntimeOptions options(std::string_view listen, std::optional<std::string> connect = {}) {
  return {.connect = std::move(connect), .listen = *SocketAddress::parse(listen)};
}

// The English usage text, with the newline that read_arguments appends.
const std::string kUsage =
    "quillet-gui [--language LOCALE] [--listen IP:PORT] [--connect IP:PORT]\n";

TEST_F(StartRequest, ArgumentsAsTheUserTypesThem) {
  struct Case {
    std::vector<std::string> args;
    Expected expected;
  };
  // With no arguments the options keep their defaults, listening on "[::]:57321". In "--connect
  // --language zh" pass one still makes "zh" current, then pass two takes "--language" as the
  // address and meets "zh" as unknown, so the error is Chinese. "-V --language xx" fails because
  // pass one rejects "xx" first.
  const std::vector<Case> cases = {
      {{}, {options("[::]:57321")}},
      {{"--listen", "0.0.0.0:4000", "--listen", "[::1]:5000"}, {options("[::1]:5000")}},
      {{"--listen", "[fe80::1%2]:5000"}, {options("[fe80::1%2]:5000")}},
      {{"--listen", "localhost:5000"}, {"invalid socket address syntax"}},
      {{"--listen", "5000"}, {"invalid socket address syntax"}},
      {{"--listen", "--connect"}, {"invalid socket address syntax"}},
      {{"--listen"}, {"Missing listen address"}},
      {{"--connect", " host.local:1 ", "--connect", "10.0.0.2:7"},
       {options("[::]:57321", "10.0.0.2:7")}},
      {{"--connect", " host.local:1 "}, {options("[::]:57321", " host.local:1 ")}},
      {{"--connect"}, {"Missing connect address"}},
      {{"--language"}, {"Missing language argument"}},
      {{"--language", "fr"}, {"Unsupported language"}},
      {{"--version", "--bogus"}, {EarlyExit{"quillet 1.3.7\n"}}},
      {{"-V"}, {EarlyExit{"quillet 1.3.7\n"}}},
      {{"--bogus", "--version"}, {"Unknown argument: --bogus"}},
      {{"-V", "--language", "xx"}, {"Unsupported language"}},
      {{"-hV"}, {"Unknown argument: -hV"}},
      {{"--listen=[::1]:5000"}, {"Unknown argument: --listen=[::1]:5000"}},
      {{""}, {"Unknown argument: "}},
      {{"-h", "--bogus"}, {EarlyExit{kUsage}}},
      {{"--help", "--language", "zh"},
       {EarlyExit{"quillet-gui [--language LOCALE] [--listen IP:端口] [--connect IP:端口]\n"},
        "zh"}},
      {{"--connect", "--language", "zh"}, {"未知参数：zh", "zh"}},
      {{"--language", "zh_CN.UTF-8", "--listen", "[::1]:1"}, {options("[::1]:1"), "zh"}},
      // Arguments that are not UTF-8 are unknown where pass 2 meets them, in the chosen language.
      {{"-V", "\xff"}, {EarlyExit{"quillet 1.3.7\n"}}},
      {{"\xff", "-V"}, {"Unknown argument: \xef\xbf\xbd"}},
      {{"--listen\xff"}, {"Unknown argument: --listen\xef\xbf\xbd"}},
      {{"--language", "zh", "\xff"}, {"未知参数：\xef\xbf\xbd", "zh"}},
      {{"--connect", "10.0.0.2:7\xff"}, {"Unknown argument: 10.0.0.2:7\xef\xbf\xbd"}},
      {{"--listen", "\xff"}, {"invalid socket address syntax"}},
      {{"--language", "\xff", "-V"}, {"Unsupported language"}},
  };
  for (const Case& c : cases) {
    // Earlier cases may leave "zh" current.
    i18n::set_language("en");
    std::string shown;
    // Each argument is quoted so empty and space-padded ones are visible in a failure.
    for (const auto& arg : c.args) shown += "'" + arg + "' ";
    const auto got = read_start_request(c.args);
    if (const auto* error = std::get_if<std::string>(&c.expected.outcome)) {
      ASSERT_FALSE(got) << shown;
      EXPECT_EQ(got.error().full_form(), *error) << shown;
      // These errors carry one message, with no added context.
      EXPECT_EQ(got.error().messages().size(), 1u) << shown;
    } else {
      ASSERT_TRUE(got) << shown << got.error().full_form();
      if (const auto* exit = std::get_if<EarlyExit>(&c.expected.outcome)) {
        EXPECT_EQ(std::get<EarlyExit>(*got), *exit) << shown;
      } else {
        const auto& want = std::get<runtime::RuntimeOptions>(c.expected.outcome);
        const auto& have = std::get<runtime::RuntimeOptions>(*got);
        EXPECT_EQ(have.listen, want.listen) << shown;
        // The scope id is checked on its own as well, so the "%2" of a link-local address must
        // survive parsing.
        EXPECT_EQ(have.listen.scope_id(), want.listen.scope_id()) << shown;
        EXPECT_EQ(have.connect, want.connect) << shown;
      }
    }
    // Success or failure, every case also pins the locale left current.
    EXPECT_EQ(i18n::current_locale(), c.expected.locale) << shown;
  }
}

TEST_F(StartRequest, LanguagePrecedence) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::string> saved;
    std::vector<std::string> args;
    std::string locale;
  };
  const std::vector<Case> cases = {
      {"saved beats the environment", {{"LANG", "en_US.UTF-8"}}, "zh", {}, "zh"},
      {"--language beats saved", {{"LANG", "en_US.UTF-8"}}, "zh", {"--language", "en"}, "en"},
      {"QUILLET_LANGUAGE beats saved", {{"QUILLET_LANGUAGE", "en"}}, "zh", {}, "en"},
      {"unsupported saved leaves the environment", {{"LANG", "zh_CN.UTF-8"}}, "fr", {}, "zh"},
      {"nothing at all", {}, std::nullopt, {}, "en"},
  };
  for (const Case& c : cases) {
    quillet::testing::ScopedEnv env;
    for (const auto& [name, value] : c.env) env.set(name, value);
    // "{}" means no saved language.
    write_settings(c.saved ? R"({"language": ")" + *c.saved + R"("})" : "{}");
    ASSERT_TRUE(read_start_request(c.args)) << c.name;
    EXPECT_EQ(i18n::current_locale(), c.locale) << c.name;
  }
}

// Settings are read before any argument, so a desktop.json that is not valid JSON fails --help and
// --version too.
TEST_F(StartRequest, DamagedSettingsFailEveryStartEvenHelpAndVersion) {
  write_settings("{not json");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"--help"}, {"--version"}}) {
    const auto got = read_start_request(args);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().full_form().starts_with("Could not read settings: "))
        << got.error().full_form();
  }
}

}  // namespace
}  // namespace quillet::main
