// Taking a new pairing code from a harness whose earlier status lines still wait in its pipe.
#include "fresh_code.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace quillet::harness::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

// attempt_phase marks the line as a status for shown_code, and a missing code is JSON null, which
// shown_code reads as no code.
json status(std::optional<std::string> code) {
  return json{{"pairing_code", code ? json(*code) : json(nullptr)}, {"attempt_phase", 0}};
}

// In the third case, 333333 waits in the pipe, so the drain moves shown to 333333; the 333333
// echoed after pair is then passed over, and 222222 is returned.
TEST(FreshCode, PassesOverTheCodeShownBeforeThePairCommand) {
  struct Case {
    const char* label;
    std::optional<std::string> read_before;  // the code of the last status the caller read
    std::vector<json> waiting;               // in the pipe when the helper starts
    std::vector<json> answer;                // printed after `pair` was written
    std::optional<std::string> expected;     // nothing: the helper fails
  };
  // In the last case, the only line after pair repeats the code read before, so the pipe empties,
  // next returns nothing, and the helper fails without waiting for the limit.
  const Case cases[] = {
      {"countdown lines wait in the pipe",
       "111111",
       {status("111111"), status("111111")},
       {status("111111"), status("222222")},
       "222222"},
      {"a line printed before the command was read",
       "111111",
       {},
       {status("111111"), status("222222")},
       "222222"},
      {"the code was renewed in lines the caller had not read",
       "111111",
       {status("333333")},
       {status("333333"), status("222222")},
       "222222"},
      {"no code before", std::nullopt, {}, {status(std::nullopt), status("222222")}, "222222"},
      {"other lines between", std::nullopt, {}, {json{{"clipboard", "x"}}, status("2")}, "2"},
      {"the command failed",
       "111111",
       {},
       {json{{"error", "Unable to generate a random key"}}, status(std::nullopt)},
       std::nullopt},
      {"no new code comes", "111111", {status("111111")}, {status("111111")}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The write callback appends the answer only when pair is written, so no reply can be taken
    // during the drain of the waiting lines.
    std::deque<json> pipe(c.waiting.begin(), c.waiting.end());
    std::vector<std::string> written;
    const auto code = request_pairing_code(
        [&](std::string_view line) {
          written.emplace_back(line);
          pipe.insert(pipe.end(), c.answer.begin(), c.answer.end());
        },
        [&](std::chrono::milliseconds) -> std::optional<json> {
          if (pipe.empty()) return std::nullopt;
          json line = pipe.front();
          pipe.pop_front();
          return line;
        },
        c.read_before, 1s);
    // pair must be written exactly once, even in the failing cases.
    EXPECT_EQ(written, std::vector<std::string>{"pair"});
    EXPECT_EQ(code ? std::optional(*code) : std::nullopt, c.expected);
  }
}

}  // namespace
}  // namespace quillet::harness::testing
