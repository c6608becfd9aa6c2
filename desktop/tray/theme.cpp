/*
 * Writes a small freedesktop icon theme into a cache directory so the tray indicator can load its
 * icons by name. theme_paths fixes the folder layout, and index_theme_text declares the single
 * scalable status directory. The resting icon and the eleven rotated copies made by frame_svg are
 * each written to their own file. write_icon_theme creates the folders first, then writes
 * index.theme, the resting icon and frames 1 to 11 in that order. It returns the theme root on
 * success, or the first error wrapped with a translated context message.
 */
#include "tray/theme.hpp"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

#include "catalogue/catalogue.hpp"
#include "lib/fd.hpp"
#include "lib/io.hpp"

namespace quillet::tray {

namespace {

// A bold Q: a rounded square ring centred on the rotation centre, its counter cut by an inner
// subpath of opposite winding, and a diagonal tail with flat terminals. Edges on multiples of 3
// stay sharp at 16, 24 and 48 pixels.
constexpr std::string_view kRestingSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24" )"
    R"(color="#2e3436" role="img" aria-labelledby="title desc">)"
    "\n"
    R"(<title id="title">Quillet</title>)"
    "\n"
    R"(<desc id="desc">A bold geometric letter Q with flat terminals and gently rounded )"
    R"(corners.</desc>)"
    "\n"
    R"(<path fill="currentColor" d="M9.5 6H14.5A3.5 3.5 0 0 1 18 9.5V14.5A3.5 3.5 0 0 1 14.5 )"
    R"(18H9.5A3.5 3.5 0 0 1 6 14.5V9.5A3.5 3.5 0 0 1 9.5 6ZM10 9A1 1 0 0 0 9 10V14A1 1 0 0 0 10 )"
    R"(15H14A1 1 0 0 0 15 14V10A1 1 0 0 0 14 9ZM12.4 14.6L14.6 12.4L20 17.8V19H18.2Z"/>)"
    "\n"
    "</svg>\n";

// Wraps the OS error number with the translated message for key as its outer context.
Error failure(std::string_view key, int errnum) {
  return Error::os(errnum).context(catalogue::tr(key));
}

// Created or truncated, default mode.
Status write_file(const std::filesystem::path& path, std::string_view text, std::string_view key) {
  // O_TRUNC makes a rewrite replace longer old content entirely, and the process umask narrows the
  // 0666 mode. O_CLOEXEC keeps the descriptor out of child processes.
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  // errno is read right after open fails, before any other call can change it.
  if (!fd) return fail(failure(key, errno));
  Status written = io::write_all(fd.get(), text);
  // The write error already carries its cause, so only the context is added; this gives the same
  // two messages as an open failure.
  if (!written) return fail(std::move(written.error()).context(catalogue::tr(key)));
  return {};
}

void replace_once(std::string& text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  // If from is absent, the text is left unchanged and nothing is inserted.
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
  // Copies the constant into a fresh string on each call.
  return std::string(kRestingSvg);
}

std::string frame_svg(std::string_view resting, int frame) {
  std::string text(resting);
  // The first path is wrapped in a group rotated 30 degrees per frame about (12, 12), the viewBox
  // centre; frame 3 gives rotate(90 12 12). Only the first "<path" and the first "</svg>" are
  // touched.
  replace_once(text, "<path",
               "<g transform=\"rotate(" + std::to_string(30 * frame) + " 12 12)\"><path");
  replace_once(text, "</svg>", "</g></svg>");
  return text;
}

std::string frame_icon_name(int frame) {
  // Frame 0 names the resting icon, so the animation's rest frame and the static icon are the same
  // file.
  if (frame == 0) return std::string(kRestingIconName);
  return "quillet-transfer-" + std::to_string(frame) + "-symbolic";
}

Result<std::filesystem::path> write_icon_theme(const std::filesystem::path& cache_dir) {
  const ThemePaths paths = theme_paths(cache_dir);
  std::error_code error;
  std::filesystem::create_directories(paths.status_dir, error);
  // error.value() is the OS code held by the error_code, for example ENOTDIR when a plain file
  // sits where a folder is needed.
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
  // Frames 1 to 11 and the resting frame make twelve steps of 30 degrees, one full turn.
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
