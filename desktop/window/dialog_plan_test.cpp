/*
 * Checks the plans' kinds, texts, buttons and defaults in English and Chinese. The fixture sets
 * English before and after each test, so a test that switches to Chinese cannot leak that language
 * into the next one.
 */
#include "window/dialog_plan.hpp"

#include <gtest/gtest.h>

#include "i18n/i18n.hpp"

namespace quillet::window {
namespace {

class DialogPlans : public ::testing::Test {
 protected:
  void SetUp() override { i18n::set_language("en"); }
  void TearDown() override { i18n::set_language("en"); }
};

TEST_F(DialogPlans, RemoveConfirmationQuotesTheNameAndCancelsByDefault) {
  struct Case {
    const char* locale;
    std::string name;
    std::string primary;
  };
  // The names carry quotes, non-ASCII letters and placeholder-like text, and the English primary
  // must contain each name unchanged. The Chinese row's primary field is not compared.
  const Case cases[] = {
      {"en", "Zoë's \"Büro\" PC", "Remove “Zoë's \"Büro\" PC”?"},
      {"en", "%{name} 100%", "Remove “%{name} 100%”?"},
      {"zh", "书房", "书房"},
  };
  for (const Case& c : cases) {
    i18n::set_language(c.locale);
    const DialogPlan plan = remove_device_plan(c.name);
    EXPECT_EQ(plan.kind, DialogKind::Question);
    if (std::string(c.locale) == "en") {
      EXPECT_EQ(plan.primary, c.primary);
    } else {
      // For Chinese only, the test checks that the quoted name appears followed by a fullwidth
      // question mark.
      EXPECT_NE(plan.primary.find("“书房”？"), std::string::npos) << plan.primary;
    }
    // The assertion guards the indexing on the lines below.
    ASSERT_EQ(plan.buttons.size(), 2u);
    EXPECT_EQ(plan.buttons[0].response, kCancel);
    EXPECT_EQ(plan.buttons[1].response, kAccept);
    EXPECT_EQ(plan.default_response, kCancel);
  }
  // The loop ends in Chinese, so English is set again before the English explanation is checked.
  i18n::set_language("en");
  EXPECT_EQ(remove_device_plan("x").secondary,
            "This computer will forget the device. Pair again to reconnect.");
}

TEST_F(DialogPlans, UpdateResultKindsAndButtons) {
  using R = updates::UpdateCheckResult;
  struct Case {
    R result;
    DialogKind kind;
    std::vector<DialogButton> buttons;
    std::optional<int> default_response;
  };
  const Case cases[] = {
      {{R::UpToDate{}}, DialogKind::Information, {{"OK", kOk}}, std::nullopt},
      {{R::Failed{}}, DialogKind::Error, {{"OK", kOk}}, std::nullopt},
      {{R::Available{"1.4.0"}},
       DialogKind::Information,
       {{"Close", kClose}, {"Open Download Page", kAccept}},
       kClose},
  };
  for (const Case& c : cases) {
    // The given title and text must pass through unchanged; only kind, buttons and default depend
    // on the result.
    const DialogPlan plan = update_result_plan(c.result, {"Title", "Text"});
    EXPECT_EQ(plan.kind, c.kind);
    EXPECT_EQ(plan.primary, "Title");
    EXPECT_EQ(plan.secondary, "Text");
    EXPECT_EQ(plan.buttons, c.buttons);
    EXPECT_EQ(plan.default_response, c.default_response);
  }
}

TEST_F(DialogPlans, ErrorAndOpenFailedDialogs) {
  const DialogPlan error = error_plan("Could Not Save Settings", "a: b");
  EXPECT_EQ(error.kind, DialogKind::Error);
  EXPECT_EQ(error.primary, "Could Not Save Settings");
  EXPECT_EQ(error.secondary, "a: b");
  // The parentheses stop the braces' commas from splitting the macro's arguments.
  EXPECT_EQ(error.buttons, (std::vector<DialogButton>{{"Close", kClose}}));

  const DialogPlan failed = open_failed_plan("see\nhttps://x/");
  EXPECT_EQ(failed.primary, "Could Not Open Download Page");
  EXPECT_EQ(failed.secondary, "see\nhttps://x/");
  EXPECT_EQ(failed.buttons, (std::vector<DialogButton>{{"OK", kOk}}));
}

}  // namespace
}  // namespace quillet::window
