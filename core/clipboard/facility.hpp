#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "image/rgba.hpp"
#include "lib/error.hpp"

namespace quillet::clipboard {

/// The pixels that the clipboard reads and writes.
using image::RgbaImage;

/// The system clipboard (the CLIPBOARD selection, never the primary one). Reads tell the
/// absence of content (nothing) apart from a failure (an error). Writes return at once; the
/// value stays served in the background until another program takes the clipboard or the
/// handle is dropped. Used by one thread at a time.
class Clipboard {
 public:
  virtual ~Clipboard() = default;

  /// The copied paths, from "text/uri-list" or else "x-special/gnome-copied-files".
  virtual Result<std::optional<std::vector<std::filesystem::path>>> read_files() = 0;
  /// The image, as RGBA pixels.
  virtual Result<std::optional<RgbaImage>> read_image() = 0;
  /// The text, as UTF-8.
  virtual Result<std::optional<std::string>> read_text() = 0;

  /// Offers `text` on the clipboard.
  virtual Status write_text(std::string text) = 0;
  /// Offers `image` on the clipboard.
  virtual Status write_image(RgbaImage image) = 0;
  /// Offers `paths` both as "text/uri-list" and as "x-special/gnome-copied-files".
  virtual Status write_files(std::vector<std::filesystem::path> paths) = 0;

  /// A number that stays the same for as long as this handle can tell that the clipboard has
  /// not changed since it was last asked; nothing when it cannot tell.
  virtual std::optional<uint64_t> change_count() { return std::nullopt; }
  /// Has `notify` called, from any thread, whenever the clipboard may have changed; replaces
  /// the one given before. Without it a change is only found by reading.
  virtual void watch_changes(std::function<void()> notify) { (void)notify; }
};

/// Opens a clipboard handle (the desktop session's, or another one in tests).
using ClipboardOpener = std::function<Result<std::unique_ptr<Clipboard>>()>;

}  // namespace quillet::clipboard
