// Two harness processes on loopback: pairing by code and address, a copied text arriving, and
// the harness's error and fatal lines.
#include <gtest/gtest.h>

#include <thread>

#include "fresh_code.hpp"
#include "harness_process.hpp"
#include "lib/test_support.hpp"

namespace quillet::harness::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

// Each process listens on a free loopback port with an in-memory clipboard; its config directory
// is named after name under one temporary directory, so two starts with the same name share
// settings.
class HarnessTest : public ::testing::Test {
 protected:
  std::unique_ptr<HarnessProcess> start(const std::string& name,
                                        std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {QUILLET_HARNESS, "--listen", "127.0.0.1:0",
                                     "--memory-clipboard"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<HarnessProcess>(
        argv,
        std::map<std::string, std::string>{{"QUILLET_CONFIG_DIR", (temp_.path() / name).string()},
                                           {"TMPDIR", temp_.path().string()},
                                           {"QUILLET_LANGUAGE", "en"}});
  }

  quillet::testing::TempDir temp_;
};

// Status lines are told apart by attempt_phase; error, fatal and clipboard lines lack it.
bool is_status(const json& line) {
  return line.contains("attempt_phase");
}

bool paired_and_online(const json& line) {
  return is_status(line) && line["paired"] == true && line["peers"].size() == 1 &&
         line["peers"][0]["online"] == true;
}

TEST_F(HarnessTest, TwoProcessesPairAtAnAddressAndShareText) {
  auto a = start("a");
  auto b = start("b");
  const auto a_status = a->next(10s);
  const auto b_status = b->next(10s);
  ASSERT_TRUE(a_status && b_status);
  std::vector<std::string> keys;
  for (const auto& [key, value] : a_status->items()) keys.push_back(key);
  // ordered_json keeps the harness's key order, so this checks the order of the status fields as
  // printed, not only that they are present.
  EXPECT_EQ(keys, (std::vector<std::string>{"listen_addresses", "peers", "nearby", "pairing_code",
                                            "pairing_error", "notice", "sync_message", "listen",
                                            "code_seconds_left", "paired", "sending_files",
                                            "attempt_phase"}));
  EXPECT_EQ((*a_status)["listen_addresses"], json::array({(*a_status)["listen"]}));
  EXPECT_TRUE((*a_status)["pairing_error"].is_null());

  const auto code = request_pairing_code(*a, 10s);
  ASSERT_TRUE(code) << code.error().full_form();
  // join-at takes the code and the address A printed in listen.
  b->send("join-at " + *code + " " + (*a_status)["listen"].get<std::string>());
  // B's countdown lines from before the command may come first.
  const auto joining =
      b->wait_for([](const json& l) { return is_status(l) && l["attempt_phase"] != 0; }, 10s);
  ASSERT_TRUE(joining);
  // The first nonzero phase B reports after the command must be 1.
  EXPECT_EQ((*joining)["attempt_phase"], 1);

  const auto a_paired = a->wait_for(paired_and_online, 10s);
  const auto b_paired = b->wait_for(paired_and_online, 10s);
  ASSERT_TRUE(a_paired && b_paired);
  const std::string b_id = (*a_paired)["peers"][0]["id"];
  // Each side lists the other, so A's entry for B must differ from B's entry for A.
  ASSERT_EQ(b_id.size(), 32u);
  EXPECT_NE(json(b_id), (*b_paired)["peers"][0]["id"]);

  a->send("copy hello from A");
  std::optional<json> clipboard;
  // The copy reaches B asynchronously, so B's clipboard is asked up to 100 times, 100 ms apart;
  // matching on the clipboard key skips status lines printed in between.
  for (int i = 0; i < 100 && !clipboard; ++i) {
    b->send("clipboard");
    const auto line = b->wait_for([](const json& l) { return l.contains("clipboard"); }, 10s);
    ASSERT_TRUE(line);
    if ((*line)["clipboard"] == "hello from A") clipboard = line;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(clipboard);

  a->send("forget " + b_id);
  const auto forgotten =
      a->wait_for([](const json& l) { return is_status(l) && l["peers"].empty(); }, 10s);
  EXPECT_TRUE(forgotten);
  a->send("quit");
  // B gets no quit; wait_exit closes its input, and it must still exit with 0.
  EXPECT_EQ(a->wait_exit(), 0);
  EXPECT_EQ(b->wait_exit(), 0);
}

TEST_F(HarnessTest, FailedCommandsPrintTheirErrorBeforeTheStatusAndFailedStartsAreFatal) {
  auto a = start("a");
  ASSERT_TRUE(a->next(10s));
  // Each bad command must print its error line first, with a status line right after it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"join 12", "Enter a 6-digit pairing code"},
      {"join-at 123456 224.0.0.1", "Enter the computer's unicast IP address and a nonzero port"},
      {"forget 1234", "not a device id of 32 hexadecimal digits: 1234"},
      {"dance", "unknown command: dance"},
  };
  for (const auto& [command, error] : cases) {
    a->send(command);
    const auto first = a->next(10s);
    ASSERT_TRUE(first) << command;
    EXPECT_EQ(*first, (json{{"error", error}})) << command;
    const auto then = a->next(10s);
    EXPECT_TRUE(then && is_status(*then)) << command;
  }

  // A second process with the config directory of a, started while the first still runs, must
  // print a fatal line and exit with 1.
  auto second = start("a");
  EXPECT_EQ(
      second->next(10s),
      (json{{"fatal", "Quillet is already using these settings. Quit the other process first."}}));
  EXPECT_EQ(second->wait_exit(), 1);

  // A host name where a socket address is expected makes startup fatal.
  auto bad_listen = start("c", {"--listen", "localhost:5000"});
  EXPECT_EQ(bad_listen->next(10s), (json{{"fatal", "invalid socket address syntax"}}));
  EXPECT_EQ(bad_listen->wait_exit(), 1);
}

}  // namespace
}  // namespace quillet::harness::testing
