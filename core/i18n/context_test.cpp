#include "lib/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "i18n/context.hpp"
#include "i18n/i18n.hpp"

namespace quillet {
namespace {

Result<int> failing_open() {
  return fail(Error::os(EACCES));
}

TEST(Error, ShortAndFullFormsOfAContextChain) {
  i18n::set_language("en");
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

  const auto bad = with_path_context(failing_open(), "files.open_failed", "/tmp/\xff.txt");
  EXPECT_EQ(bad.error().short_form(), "Unable to open file: /tmp/\xEF\xBF\xBD.txt");
  const auto address = with_address_context(Status(fail(Error::message("refused"))),
                                            "transport.resolve_failed", "host:1");
  EXPECT_EQ(address.error().full_form(), "Unable to resolve device address host:1: refused");
}

TEST(Error, FlatteningKeepsOneMessage) {
  i18n::set_language("en");
  const Error cause = Error::message("inner").context("outer");
  const Error flat = flatten_error("sync.file_transfer_rejected", cause);
  EXPECT_EQ(flat.messages().size(), 1u);
  EXPECT_EQ(flat.short_form(), flat.full_form());
  EXPECT_NE(flat.full_form().find("outer: inner"), std::string::npos);
}

TEST(Error, MessagesAreFixedInTheLocaleOfTheirMaking) {
  i18n::set_language("zh");
  const Error made_in_chinese = tr_error("config.self_pairing");
  i18n::set_language("en");
  EXPECT_NE(made_in_chinese.full_form(), tr_error("config.self_pairing").full_form());
  EXPECT_EQ(tr_error("config.self_pairing").full_form(),
            "You cannot pair this computer with itself");
  i18n::set_language("zh");
  EXPECT_EQ(tr_error("config.self_pairing").full_form(), made_in_chinese.full_form());
  i18n::set_language("en");
}

}  // namespace
}  // namespace quillet
