/*
 * Drives write_all_with with scripted write calls and checks three things for each case: the error
 * text, the bytes taken in order, and that every scripted step is used exactly once.
 */
#include "lib/io.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace quillet::io {
namespace {

// Each case lists what successive calls answer: short writes of 1, 2 and 3 take "a", "bc" and
// "def", while no progress after 2 bytes stops with "ab" written.
TEST(WriteAll, TakesShortWritesAndInterruptionsAndFailsOnNoProgress) {
  // Each step is what one call answers: bytes taken (at most what is offered), or -1 with errno.
  struct Step {
    ssize_t result;
    int error = 0;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string written;
    std::string failure;  // empty: success
  };
  const Case cases[] = {
      {"all at once", {{6}}, "abcdef", ""},
      {"short writes", {{1}, {2}, {3}}, "abcdef", ""},
      {"interrupted", {{2}, {-1, EINTR}, {4}}, "abcdef", ""},
      {"no progress", {{2}, {0}}, "ab", "failed to write whole buffer"},
      {"disk full", {{3}, {-1, ENOSPC}}, "abc", Error::os(ENOSPC).full_form()},
  };
  const std::string data = "abcdef";
  for (const Case& c : cases) {
    std::string written;
    size_t call = 0;
    const auto write = [&](std::span<const uint8_t> rest) -> ssize_t {
      // Returning 0 after an unexpected extra call makes write_all_with stop instead of looping.
      if (call >= c.steps.size()) {
        ADD_FAILURE() << c.name << ": called again after " << call << " steps";
        return 0;
      }
      const Step step = c.steps[call++];
      if (step.result < 0) {
        errno = step.error;
        return -1;
      }
      // Clamped to what is offered, as a real write would be.
      const size_t n = std::min(static_cast<size_t>(step.result), rest.size());
      written.append(reinterpret_cast<const char*>(rest.data()), n);
      return static_cast<ssize_t>(n);
    };
    const Status status = write_all_with(
        write, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    EXPECT_EQ(status ? std::string() : status.error().full_form(), c.failure) << c.name;
    EXPECT_EQ(written, c.written) << c.name;
    // Equal counts show the loop neither stopped early nor asked again.
    EXPECT_EQ(call, c.steps.size()) << c.name;
  }
}

}  // namespace
}  // namespace quillet::io
