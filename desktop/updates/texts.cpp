/*
 * Turns an update-check result into a localized title and text through the catalogue, one branch
 * per variant alternative. It also builds the "open manually" message and the download page URL
 * for a locale.
 */
#include "updates/texts.hpp"

#include <type_traits>
#include <variant>

#include "catalogue/catalogue.hpp"
#include "updates/build_settings.hpp"

namespace quillet::updates {

ResultTexts result_texts(const UpdateCheckResult& result) {
  using catalogue::tr;
  return std::visit(
      [](const auto& found) -> ResultTexts {
        using Kind = std::decay_t<decltype(found)>;
        if constexpr (std::is_same_v<Kind, UpdateCheckResult::UpToDate>) {
          // The up-to-date text names the running version from the build settings, not a version
          // from the channel.
          return {tr("updates.up-to-date"),
                  tr("updates.latest-version", {{"version", std::string(running_version)}})};
        } else if constexpr (std::is_same_v<Kind, UpdateCheckResult::Available>) {
          // The version is shown exactly as the channel wrote it.
          return {tr("updates.available"),
                  tr("updates.available-description", {{"version", found.version}})};
        } else {
          return {tr("updates.failed"), tr("updates.retry-network")};
        }
      },
      result.value);
}

std::string open_manually_text(std::string_view url) {
  return catalogue::tr("updates.open-manually", {{"url", std::string(url)}});
}

std::string download_page_url(std::string_view locale) {
  // Matching is case-sensitive, so "zh-TW" and "zh_CN" pick the Chinese page while "ZH", "z" and
  // "" get the default one.
  const bool chinese = locale.size() >= 2 && locale.starts_with("zh");
  return std::string(download_site) + (chinese ? "cn/download/" : "download/");
}

}  // namespace quillet::updates
