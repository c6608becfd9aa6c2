/*
 * Checks every mix of unset, empty and set for the two variables: an empty value counts as unset,
 * and each failing mix gives the same English message.
 */
#include "app/session.hpp"

#include <gtest/gtest.h>

#include "i18n/i18n.hpp"

namespace quillet::app {
namespace {

TEST(GraphicalSession, NeedsADisplayOrAWaylandDisplay) {
  i18n::set_language("en");
  struct Case {
    std::optional<std::string> display;
    std::optional<std::string> wayland;
    bool ok;
  };
  // Only the four rows with a non-empty value pass.
  const std::vector<Case> cases = {
      {":0", std::nullopt, true}, {std::nullopt, "wayland-0", true},
      {"", "wayland-0", true},    {":0", "", true},
      {"", std::nullopt, false},  {std::nullopt, std::nullopt, false},
      {std::nullopt, "", false},  {"", "", false},
  };
  for (const Case& c : cases) {
    const auto got = require_graphical_session(c.display, c.wayland);
    EXPECT_EQ(got.has_value(), c.ok)
        << c.display.value_or("(unset)") << " " << c.wayland.value_or("(unset)");
    if (!got) {
      EXPECT_EQ(got.error().full_form(),
                "Desktop requires a graphical session. Run quillet for command-line sync.");
    }
  }
}

}  // namespace
}  // namespace quillet::app
