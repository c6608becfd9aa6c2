#include "clipboard/snapshot.hpp"

#include "clipboard/change.hpp"
#include "i18n/context.hpp"

namespace quillet::clipboard {

uint64_t snapshot_fingerprint(const ClipboardSnapshot& snapshot) {
  struct Fingerprint {
    uint64_t operator()(const SharedText& text) const { return text_fingerprint(*text); }
    uint64_t operator()(const image::EncodedImage& image) const { return image.fingerprint; }
    uint64_t operator()(const files::SharedOutgoingFiles& files) const { return files->fingerprint; }
  };
  return std::visit(Fingerprint{}, snapshot);
}

bool is_file_list(const ClipboardSnapshot& snapshot) {
  return std::holds_alternative<files::SharedOutgoingFiles>(snapshot);
}

namespace {

Result<std::optional<ClipboardSnapshot>> read_anew(Clipboard& clipboard, CaptureCache& cache,
                                                   std::chrono::steady_clock::time_point now) {
  auto listed = with_context(clipboard.read_files(), "clipboard.read_files_failed");
  if (!listed) return fail(std::move(listed.error()));
  std::vector<std::filesystem::path> paths = listed->value_or(std::vector<std::filesystem::path>{});

  if (!paths.empty()) {
    if (cache.file_paths && cache.file_paths->size() == paths.size() &&
        same_path_list(*cache.file_paths, paths) && cache.files_expire_at &&
        now < *cache.files_expire_at) {
      return std::optional<ClipboardSnapshot>(cache.files);
    }
    auto built = files::build_outgoing_files(paths);
    if (!built) return fail(std::move(built.error()));
    cache.file_paths = std::move(paths);
    cache.files = *built;
    cache.files_expire_at = now + kFileListReuse;
    return std::optional<ClipboardSnapshot>(std::move(*built));
  }

  cache.file_paths.reset();
  cache.files.reset();
  cache.files_expire_at.reset();
  auto image = image::encode_clipboard_image(clipboard.read_image(), cache.image);
  if (!image) return fail(std::move(image.error()));
  if (*image) return std::optional<ClipboardSnapshot>(std::move(**image));

  auto text = with_context(clipboard.read_text(), "clipboard.read_text_failed");
  if (!text) return fail(std::move(text.error()));
  if (!*text || (*text)->empty()) return std::optional<ClipboardSnapshot>();
  return std::optional<ClipboardSnapshot>(
      std::make_shared<const std::string>(std::move(**text)));
}

}  // namespace

Result<std::optional<ClipboardSnapshot>> read_clipboard_snapshot(
    Clipboard& clipboard, CaptureCache& cache, std::chrono::steady_clock::time_point now) {
  // Asked before reading: a change during the read moves the count past the one kept.
  const std::optional<uint64_t> count = clipboard.change_count();
  if (count && cache.change_count == count) return cache.captured;
  cache.change_count.reset();
  cache.captured.reset();
  auto captured = read_anew(clipboard, cache, now);
  // A file list is walked again after a while, as files change without the clipboard changing.
  if (captured && !(*captured && is_file_list(**captured))) {
    cache.change_count = count;
    cache.captured = *captured;
  }
  return captured;
}

Status write_clipboard_files(Clipboard& clipboard, std::vector<std::filesystem::path> paths) {
  return with_context(clipboard.write_files(std::move(paths)), "clipboard.write_files_failed");
}

}  // namespace quillet::clipboard
