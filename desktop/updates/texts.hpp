#pragma once

#include <string>
#include <string_view>

#include "updates/result.hpp"

namespace quillet::updates {

/// The result dialog's title and text.
struct ResultTexts {
  std::string title;
  std::string text;

  bool operator==(const ResultTexts&) const = default;
};

/// The title and text that tell the user what a check found, in the current locale.
ResultTexts result_texts(const UpdateCheckResult& result);

/// The text that asks the user to open `url` by hand, in the current locale.
std::string open_manually_text(std::string_view url);

/// The download page for an interface in `locale`: the Chinese page for "zh…", else the default.
std::string download_page_url(std::string_view locale);

}  // namespace quillet::updates
