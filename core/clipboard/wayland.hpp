#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "clipboard/facility.hpp"

namespace quillet::clipboard {

/// The clipboard of a Wayland compositor, through its data-control protocol (ext-data-control-v1,
/// else zwlr-data-control-unstable-v1). A dispatch thread of its own serves written values and
/// receives the compositor's selection events; a read fails once the compositor or the owner has
/// been silent for one second.
class WaylandClipboard final : public Clipboard {
 public:
  /// The connection, its dispatch thread and the served value; internal.
  struct Impl;

  /// Takes over an opened connection; use `open_wayland_clipboard`.
  explicit WaylandClipboard(std::unique_ptr<Impl> impl);
  /// Stops serving and joins the dispatch thread.
  ~WaylandClipboard() override;
  WaylandClipboard(const WaylandClipboard&) = delete;
  WaylandClipboard& operator=(const WaylandClipboard&) = delete;

  Result<std::optional<std::vector<std::filesystem::path>>> read_files() override;
  Result<std::optional<RgbaImage>> read_image() override;
  Result<std::optional<std::string>> read_text() override;
  Status write_text(std::string text) override;
  Status write_image(RgbaImage image) override;
  Status write_files(std::vector<std::filesystem::path> paths) override;
  /// The number of selection events seen: a new offer, ours included, moves it on.
  std::optional<uint64_t> change_count() override;
  /// Notified by the dispatch thread on each selection event.
  void watch_changes(std::function<void()> notify) override;

  /// The protocol in use: "ext-data-control-v1" or "zwlr-data-control-unstable-v1".
  [[nodiscard]] std::string_view protocol() const;

 private:
  std::unique_ptr<Impl> impl_;
};

/// How long opening waits for each answer of the compositor.
inline constexpr std::chrono::milliseconds kWaylandAnswerLimit{5000};

/// Opens the clipboard of the compositor named by WAYLAND_DISPLAY (a socket name under
/// XDG_RUNTIME_DIR, or an absolute path), on its first seat; a compositor that does not answer
/// within `answer_limit` is an error.
Result<std::unique_ptr<Clipboard>> open_wayland_clipboard(
    std::chrono::milliseconds answer_limit = kWaylandAnswerLimit);

/// Whether `error`, from `open_wayland_clipboard`, means that there is no Wayland clipboard to
/// use here (no compositor, or one without a data-control protocol), so that X11 may be tried.
bool is_wayland_unavailable(const Error& error);

}  // namespace quillet::clipboard
