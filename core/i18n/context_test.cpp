/*
 * Checks how errors carry translated context: short and full forms of a context chain, wrappers
 * that pass successes through, flattening of a chain into one message, and how a message keeps the
 * text of the locale it was made in while i18n::render makes it again in the current one. Each
 * test sets the language first, and tests that switch to "zh" set "en" back at the end so that
 * later tests start from English.
 */
#include "lib/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "i18n/context.hpp"
#include "i18n/i18n.hpp"

namespace quillet {
namespace {

// A fixed failure with EACCES, used as the cause under each context so that os error 13 shows in
// the full forms.
Result<int> failing_open() {
  return fail(Error::os(EACCES));
}

TEST(Error, ShortAndFullFormsOfAContextChain) {
  i18n::set_language("en");
  // The short form shows only the outermost context message, the full form joins the chain with ":
  // " down to the system text, and os_code still reaches the cause below the context.
  const auto wrapped = with_path_context(failing_open(), "files.open_failed", "/home/u/a.txt");
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().short_form(), "Unable to open file: /home/u/a.txt");
  EXPECT_EQ(wrapped.error().full_form(),
            "Unable to open file: /home/u/a.txt: Permission denied (os error 13)");
  EXPECT_EQ(wrapped.error().os_code(), EACCES);
  EXPECT_EQ(Error::os(ENOENT).full_form(), "No such file or directory (os error 2)");
}

TEST(Error, WrappersPassSuccessThroughAndShowInvalidPathBytes) {
  i18n::set_language("en");
  const auto ok = with_path_context(Result<int>(7), "files.open_failed", "/x");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);

  // The path holds a byte that is not valid UTF-8; the expected message holds what
  // text::display_path makes of it in %{path}.
  const auto bad = with_path_context(failing_open(), "files.open_failed", "/tmp/\xff.txt");
  EXPECT_EQ(bad.error().short_form(), "Unable to open file: /tmp/\xEF\xBF\xBD.txt");
  const auto address = with_address_context(Status(fail(Error::message("refused"))),
                                            "transport.resolve_failed", "host:1");
  EXPECT_EQ(address.error().full_form(), "Unable to resolve device address host:1: refused");
}

TEST(Error, FlatteningKeepsOneMessage) {
  i18n::set_language("en");
  // The cause has two messages in its chain; after flattening only one remains, holding both as
  // "outer: inner", so the short and full forms are equal.
  const Error cause = Error::message("inner").context("outer");
  const Error flat = flatten_error("sync.file_transfer_rejected", cause);
  EXPECT_EQ(flat.messages().size(), 1u);
  EXPECT_EQ(flat.short_form(), flat.full_form());
  EXPECT_NE(flat.full_form().find("outer: inner"), std::string::npos);
}

TEST(Error, MessagesAreFixedInTheLocaleOfTheirMaking) {
  i18n::set_language("zh");
  // tr_error stores the text of the locale current when it is made; switching to English leaves
  // that text as it was, while an error made afresh in English differs from it.
  const Error made_in_chinese = tr_error("config.self_pairing");
  i18n::set_language("en");
  EXPECT_NE(made_in_chinese.full_form(), tr_error("config.self_pairing").full_form());
  EXPECT_EQ(tr_error("config.self_pairing").full_form(),
            "You cannot pair this computer with itself");
  i18n::set_language("zh");
  EXPECT_EQ(tr_error("config.self_pairing").full_form(), made_in_chinese.full_form());
  i18n::set_language("en");
}

TEST(Error, RenderingMakesItsTranslatedMessagesAgainInTheCurrentLocale) {
  i18n::set_language("en");
  struct Case {
    std::string what;
    Error error;
    std::string en;
    std::string zh;
  };
  // Fixed texts (system errors, Error::message, Message) read the same in both locales, while
  // keyed messages, including those nested in a flattened %{error}, are made again in Chinese by
  // render.
  const std::vector<Case> cases = {
      {"system text alone", Error::os(ENOENT), "No such file or directory (os error 2)",
       "No such file or directory (os error 2)"},
      {"library text under a context", Error::message("bad header").context(Message("fixed")),
       "fixed: bad header", "fixed: bad header"},
      {"a message with an argument", tr_error("image.size_limit", {{"limit", "1 MB"}}),
       "The image exceeds the size limit of 1 MB", "图像超出 1 MB 的大小上限"},
      {"a context over a system error",
       with_path_context(failing_open(), "files.open_failed", "/a").error(),
       "Unable to open file: /a: Permission denied (os error 13)",
       "无法打开文件：/a: Permission denied (os error 13)"},
      {"a flattened chain, translated inside its one message",
       flatten_error("sync.file_transfer_rejected",
                     os_path_error("files.open_failed", "/a", EACCES)),
       "Clipboard sync: file transfer rejected: Unable to open file: /a: Permission denied (os "
       "error 13)",
       "剪贴板同步：文件传输被拒绝：无法打开文件：/a: Permission denied (os error 13)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(i18n::render(c.error), c.en) << c.what;
    EXPECT_EQ(c.error.full_form(), c.en) << c.what;
  }
  i18n::set_language("zh");
  for (const Case& c : cases) {
    EXPECT_EQ(i18n::render(c.error), c.zh) << c.what;
    EXPECT_EQ(c.error.full_form(), c.en) << c.what << ": the error itself keeps its texts";
  }
  i18n::set_language("en");
}

TEST(Error, AMessageWithAnErrorArgumentIsMadeAgainWithIt) {
  i18n::set_language("zh");
  // The %{error} argument keeps the cause's chain of messages, so render can make the notice again
  // in English although its stored text was made in Chinese.
  const Message notice = i18n::tr_message(
      "discovery.failed", {MessageArg{"error", tr_error("config.self_pairing").sources()}});
  EXPECT_EQ(notice.text, "设备发现：不能将这台计算机与自身配对");
  i18n::set_language("en");
  EXPECT_EQ(i18n::render(notice), "Device discovery: You cannot pair this computer with itself");
  // A message without a key renders as its stored text.
  EXPECT_EQ(i18n::render(Message("as it is")), "as it is");
}

}  // namespace
}  // namespace quillet
