#include "tray/theme.hpp"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

#include "catalogue/catalogue.hpp"
#include "lib/fd.hpp"
#include "lib/io.hpp"

namespace quillet::tray {

namespace {

// A bold Q: a rounded square ring, its counter cut by an inner subpath of opposite winding, and
// a diagonal tail with flat terminals.
constexpr std::string_view kRestingSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24" )"
    R"(color="#2e3436" role="img" aria-labelledby="title desc">)"
    "\n"
    R"(<title id="title">Quillet</title>)"
    "\n"
    R"(<desc id="desc">A bold geometric letter Q with flat terminals and gently rounded )"
    R"(corners.</desc>)"
    "\n"
    R"(<path fill="currentColor" d="M7.5 5H12.5A3.5 3.5 0 0 1 16 8.5V13.5A3.5 3.5 0 0 1 )"
    R"(12.5 17H7.5A3.5 3.5 0 0 1 4 13.5V8.5A3.5 3.5 0 0 1 7.5 5ZM8 8A1 1 0 0 0 7 9V13A1 1 0 0 )"
    R"(0 8 14H12A1 1 0 0 0 13 13V9A1 1 0 0 0 12 8ZM10.4 12.6L12.6 10.4L19 16.8V19H16.8Z"/>)"
    "\n"
    "</svg>\n";

Error failure(std::string_view key, int errnum) {
  return Error::os(errnum).context(catalogue::tr(key));
}

// Created or truncated, default mode.
Status write_file(const std::filesystem::path& path, std::string_view text, std::string_view key) {
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return fail(failure(key, errno));
  Status written = io::write_all(fd.get(), text);
  if (!written) return fail(std::move(written.error()).context(catalogue::tr(key)));
  return {};
}

void replace_once(std::string& text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
}

}  // namespace

ThemePaths theme_paths(const std::filesystem::path& cache_dir) {
  ThemePaths paths;
  paths.root = cache_dir / "quillet" / "icons";
  paths.theme_dir = paths.root / "hicolor";
  paths.status_dir = paths.theme_dir / "scalable" / "status";
  return paths;
}

std::string index_theme_text() {
  return "[Icon Theme]\n"
         "Name=Quillet\n"
         "Directories=scalable/status\n"
         "\n"
         "[scalable/status]\n"
         "Size=24\n"
         "Type=Scalable\n"
         "MinSize=16\n"
         "MaxSize=256\n"
         "Context=Status\n";
}

std::string resting_icon_svg() {
  return std::string(kRestingSvg);
}

std::string frame_svg(std::string_view resting, int frame) {
  std::string text(resting);
  replace_once(text, "<path",
               "<g transform=\"rotate(" + std::to_string(30 * frame) + " 12 12)\"><path");
  replace_once(text, "</svg>", "</g></svg>");
  return text;
}

std::string frame_icon_name(int frame) {
  if (frame == 0) return std::string(kRestingIconName);
  return "quillet-transfer-" + std::to_string(frame) + "-symbolic";
}

Result<std::filesystem::path> write_icon_theme(const std::filesystem::path& cache_dir) {
  const ThemePaths paths = theme_paths(cache_dir);
  std::error_code error;
  std::filesystem::create_directories(paths.status_dir, error);
  if (error) return fail(failure("tray.cache-directory-failed", error.value()));
  if (Status s = write_file(paths.theme_dir / "index.theme", index_theme_text(),
                            "tray.theme-write-failed");
      !s) {
    return fail(std::move(s.error()));
  }
  const std::string resting = resting_icon_svg();
  if (Status s = write_file(paths.status_dir / (frame_icon_name(0) + ".svg"), resting,
                            "tray.icon-write-failed");
      !s) {
    return fail(std::move(s.error()));
  }
  for (int frame = 1; frame < 12; ++frame) {
    if (Status s = write_file(paths.status_dir / (frame_icon_name(frame) + ".svg"),
                              frame_svg(resting, frame), "tray.icon-write-failed");
        !s) {
      return fail(std::move(s.error()));
    }
  }
  return paths.root;
}

}  // namespace quillet::tray
