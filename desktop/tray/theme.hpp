#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "lib/error.hpp"

namespace quillet::tray {

/// The icon names the indicator is given.
inline constexpr std::string_view kRestingIconName = "quillet-symbolic";

/// The folders of the tray's icon theme under one cache directory.
struct ThemePaths {
  /// "<cache>/quillet/icons", the indicator's icon theme path.
  std::filesystem::path root;
  /// `root`/hicolor, holding index.theme.
  std::filesystem::path theme_dir;
  /// `theme_dir`/scalable/status, holding the icons.
  std::filesystem::path status_dir;
};

/// The theme's folders under `cache_dir`.
ThemePaths theme_paths(const std::filesystem::path& cache_dir);

/// The content of index.theme.
std::string index_theme_text();

/// The resting icon's SVG text.
std::string resting_icon_svg();

/// The SVG text of animation frame `frame` (1 to 11): the resting icon's path rotated by
/// 30 degrees per frame about the centre.
std::string frame_svg(std::string_view resting, int frame);

/// The icon name of `frame`: the resting icon for 0, else "quillet-transfer-N-symbolic".
std::string frame_icon_name(int frame);

/// Writes the whole theme under `cache_dir` and returns its root; the first failure stops it.
Result<std::filesystem::path> write_icon_theme(const std::filesystem::path& cache_dir);

}  // namespace quillet::tray
