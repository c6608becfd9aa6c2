#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "clipboard/facility.hpp"
#include "files/outgoing.hpp"
#include "image/encode.hpp"
#include "lib/error.hpp"

namespace quillet::clipboard {

/// A clipboard text, shared read-only by every sender.
using SharedText = std::shared_ptr<const std::string>;

/// What the clipboard holds: a text, an image or a file list, as captured and sent.
using ClipboardSnapshot = std::variant<SharedText, image::EncodedImage, files::SharedOutgoingFiles>;

/// The fingerprint the engine compares to notice a change.
uint64_t snapshot_fingerprint(const ClipboardSnapshot& snapshot);

/// Whether the snapshot is a file list.
bool is_file_list(const ClipboardSnapshot& snapshot);

/// What makes reading the clipboard four times a second cheap: the last walked file list
/// (reused for 5 seconds), the last image encoding, and the last text or image capture with the
/// clipboard's change count when it was taken. Owned by the engine thread.
struct CaptureCache {
  std::optional<std::vector<std::filesystem::path>> file_paths;
  files::SharedOutgoingFiles files;
  std::optional<std::chrono::steady_clock::time_point> files_expire_at;
  image::ImageEncodeCache image;
  /// Set only after a capture that found a text, an image or nothing.
  std::optional<uint64_t> change_count;
  std::optional<ClipboardSnapshot> captured;
};

/// How long a walked file list may be reused for the same paths.
inline constexpr std::chrono::seconds kFileListReuse{5};

/// Reads the clipboard: a file list first, else an image, else a non-empty text; nothing when it
/// holds none of them. While the clipboard's change count stays the same, a text, an image or
/// nothing found before is handed back without reading it again.
Result<std::optional<ClipboardSnapshot>> read_clipboard_snapshot(
    Clipboard& clipboard, CaptureCache& cache,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

/// Puts a received file list on the clipboard.
Status write_clipboard_files(Clipboard& clipboard, std::vector<std::filesystem::path> paths);

}  // namespace quillet::clipboard
