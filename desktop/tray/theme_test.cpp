/*
 * Tests the icon theme: the exact index.theme bytes, the resting icon's SVG form and the box its
 * path stays within, how frames wrap and rotate the path, frame names, and writing to disk. The
 * disk tests use temporary cache directories. One checks that a stale, longer file is overwritten.
 * The other plants a file or a folder where the theme needs the other kind, so that each write
 * step fails with a known OS code and its own context message.
 */
#include "tray/theme.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "catalogue/catalogue.hpp"
#include "i18n/i18n.hpp"
#include "lib/io.hpp"
#include "lib/test_support.hpp"

namespace quillet::tray {
namespace {

size_t count(std::string_view text, std::string_view what) {
  size_t n = 0;
  // Each search restarts one past the previous match, so overlapping matches also count.
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(TrayTheme, IndexThemeBytes) {
  const std::string text = index_theme_text();
  // The byte count catches any stray whitespace or line-ending change, alongside the exact
  // comparison below.
  EXPECT_EQ(text.size(), 133u);
  EXPECT_EQ(text,
            "[Icon Theme]\nName=Quillet\nDirectories=scalable/status\n\n[scalable/status]\n"
            "Size=24\nType=Scalable\nMinSize=16\nMaxSize=256\nContext=Status\n");
}

TEST(TrayTheme, RestingIconForm) {
  const std::string svg = resting_icon_svg();
  EXPECT_TRUE(svg.starts_with(
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24" )"
      R"(color="#2e3436" role="img" aria-labelledby="title desc">)"));
  EXPECT_NE(svg.find(R"(<title id="title">Quillet</title>)"), std::string::npos);
  EXPECT_NE(svg.find(R"(<desc id="desc">)"), std::string::npos);
  EXPECT_NE(svg.find(R"(<path fill="currentColor" d=")"), std::string::npos);
  // frame_svg replaces only the first path and the first closing tag, so exactly one of each must
  // exist.
  EXPECT_EQ(count(svg, "<path"), 1u);
  EXPECT_EQ(count(svg, "</svg>"), 1u);
  EXPECT_TRUE(svg.ends_with("</svg>\n"));
}

// Every point the path's absolute commands reach (M, L, H, V, A end points), as (x, y).
std::vector<std::pair<double, double>> path_points(const std::string& svg) {
  // Takes the text between the first ' d="' and the next quote; adding 4 skips the four characters
  // of ' d="'.
  const size_t start = svg.find(" d=\"") + 4;
  std::istringstream in(svg.substr(start, svg.find('"', start) - start));
  std::vector<std::pair<double, double>> points;
  double x = 0, y = 0;
  char command = 0;
  while (in >> std::ws && in.peek() != EOF) {
    // A letter sets the current command; otherwise the previous command repeats with new numbers,
    // as SVG path syntax allows.
    if (std::isalpha(in.peek())) in >> command;
    // Z closes a subpath, takes no numbers and adds no point.
    if (command == 'Z') continue;
    double a, b, ignored;
    switch (command) {
      case 'M':
      case 'L':
        in >> a >> b, x = a, y = b;
        break;
      case 'H':
        in >> x;
        break;
      case 'V':
        in >> y;
        break;
      case 'A':
        in >> ignored >> ignored >> ignored >> ignored >> ignored >> x >> y;
        break;
      default:
        // Relative or other commands are reported as failures rather than misread.
        ADD_FAILURE() << "unexpected command " << command;
        return points;
    }
    points.emplace_back(x, y);
  }
  return points;
}

TEST(TrayTheme, PathStaysInsideItsBox) {
  const auto points = path_points(resting_icon_svg());
  ASSERT_GT(points.size(), 10u);
  for (const auto& [x, y] : points) {
    // Only end points are checked; the curves of arcs between them are not.
    EXPECT_TRUE(x >= 4 && x <= 20 && y >= 5 && y <= 19) << x << "," << y;
  }
}

TEST(TrayTheme, FramesRotateThePath) {
  const std::string resting = resting_icon_svg();
  const size_t path_at = resting.find("<path");
  for (int frame = 1; frame < 12; ++frame) {
    const std::string svg = frame_svg(resting, frame);
    const std::string group =
        "<g transform=\"rotate(" + std::to_string(30 * frame) + " 12 12)\"><path";
    EXPECT_EQ(svg.substr(0, path_at), resting.substr(0, path_at)) << frame;
    EXPECT_EQ(svg.find(group), path_at) << frame;
    EXPECT_TRUE(svg.ends_with("</g></svg>\n")) << frame;
    // Each frame adds the group's text in front of "<path", which is why 5 is subtracted, plus the
    // four characters of "</g>" before "</svg>".
    EXPECT_EQ(svg.size(), resting.size() + group.size() - 5 + 4) << frame;
  }
  // Frame 11 is the last one: 11 × 30 = 330 degrees.
  EXPECT_NE(frame_svg(resting, 11).find("rotate(330 12 12)"), std::string::npos);
}

TEST(TrayTheme, FrameIconNames) {
  EXPECT_EQ(frame_icon_name(0), "quillet-symbolic");
  EXPECT_EQ(frame_icon_name(1), "quillet-transfer-1-symbolic");
  EXPECT_EQ(frame_icon_name(11), "quillet-transfer-11-symbolic");
}

TEST(TrayTheme, WritesEveryFileAndRewritesThem) {
  const quillet::testing::TempDir cache;
  const std::filesystem::path status = cache.path() / "quillet/icons/hicolor/scalable/status";
  // The frame 3 file is pre-filled with 5000 bytes, more than any frame, so a rewrite that did not
  // truncate would leave trailing bytes.
  std::filesystem::create_directories(status);
  { std::ofstream(status / "quillet-transfer-3-symbolic.svg") << std::string(5000, 'x'); }

  const Result<std::filesystem::path> root = write_icon_theme(cache.path());
  ASSERT_TRUE(root) << root.error().full_form();
  EXPECT_EQ(*root, cache.path() / "quillet/icons");
  EXPECT_EQ(io::read_file(*root / "hicolor/index.theme").value(), index_theme_text());
  EXPECT_EQ(io::read_file(status / "quillet-symbolic.svg").value(), resting_icon_svg());
  for (int frame = 1; frame < 12; ++frame) {
    EXPECT_EQ(io::read_file(status / (frame_icon_name(frame) + ".svg")).value(),
              frame_svg(resting_icon_svg(), frame));
  }
}

TEST(TrayTheme, FailuresCarryTheirContextOverTheSystemError) {
  i18n::set_language("en");
  struct Case {
    const char* what;
    std::filesystem::path blocker;  // a plain file where the theme needs something else
    const char* key;
    int os_code;
  };
  // A plain file named quillet blocks directory creation with ENOTDIR. A directory at a file's
  // path makes open fail with EISDIR, once for each write step, including a frame in the middle of
  // the loop.
  const Case cases[] = {
      {"cache directory", "quillet", "tray.cache-directory-failed", ENOTDIR},
      {"index.theme", "quillet/icons/hicolor/index.theme/", "tray.theme-write-failed", EISDIR},
      {"resting icon", "quillet/icons/hicolor/scalable/status/quillet-symbolic.svg/",
       "tray.icon-write-failed", EISDIR},
      {"a frame", "quillet/icons/hicolor/scalable/status/quillet-transfer-7-symbolic.svg/",
       "tray.icon-write-failed", EISDIR},
  };
  for (const Case& c : cases) {
    const quillet::testing::TempDir dir;
    const std::filesystem::path blocker = dir.path() / c.blocker;
    // A trailing slash in a case marks a directory to create rather than a file.
    if (c.blocker.string().ends_with('/')) {
      std::filesystem::create_directories(blocker);  // a directory where a file goes
    } else {
      std::ofstream(blocker) << "";
    }
    const Result<std::filesystem::path> root = write_icon_theme(dir.path());
    ASSERT_FALSE(root) << c.what;
    EXPECT_EQ(root.error().os_code(), c.os_code) << c.what;
    const std::vector<std::string> messages = root.error().messages();
    // Two messages are expected: the translated context first, then the system error's own
    // message.
    ASSERT_EQ(messages.size(), 2u) << c.what;
    EXPECT_EQ(messages[0], catalogue::tr(c.key)) << c.what;
  }
  // Pins the English wording of one context text.
  EXPECT_EQ(catalogue::tr("tray.cache-directory-failed"),
            "Could not create the tray icon cache directory");
}

}  // namespace
}  // namespace quillet::tray
