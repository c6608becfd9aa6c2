#pragma once

#include <chrono>
#include <memory>

#include "clipboard/facility.hpp"

namespace quillet::clipboard {

/// Settings of an X11 clipboard handle.
struct X11Options {
  /// How long a read waits for the clipboard owner at each step (the answer to a request,
  /// each piece of an incremental transfer) before it fails.
  std::chrono::milliseconds answer_timeout{1000};
  /// Whether reads hand back the value fetched last while the clipboard has not changed hands
  /// since (known from the server's selection-owner notices); off, every read fetches anew.
  bool reuse_unchanged = true;
};

/// The CLIPBOARD selection of an X11 display over XCB. A serving thread with its own connection
/// and hidden window answers other programs' requests for the value written last (TARGETS,
/// MULTIPLE, the text targets, "image/png", the two file-list targets, incrementally when the
/// value exceeds the server's request size); reads use a second connection of the calling
/// thread, ask TARGETS first and fetch only what is offered. Dropping the handle stops and joins
/// the serving thread, which gives up the clipboard.
class X11Clipboard : public Clipboard {
 public:
  ~X11Clipboard() override;
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  Result<std::optional<std::vector<std::filesystem::path>>> read_files() override;
  Result<std::optional<RgbaImage>> read_image() override;
  Result<std::optional<std::string>> read_text() override;
  Status write_text(std::string text) override;
  Status write_image(RgbaImage image) override;
  Status write_files(std::vector<std::filesystem::path> paths) override;
  /// Moves on with each owner-change notice and each value we serve; nothing without XFixes or
  /// with `reuse_unchanged` off.
  std::optional<uint64_t> change_count() override;
  /// Notified by the serving thread on the server's owner-change notices.
  void watch_changes(std::function<void()> notify) override;

  /// The connections, windows and threads behind the handle.
  struct Parts;

 private:
  friend Result<std::unique_ptr<Clipboard>> open_x11_clipboard_with(const X11Options& options);
  explicit X11Clipboard(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

/// Opens the clipboard of the X display that DISPLAY names; fails when there is none.
Result<std::unique_ptr<Clipboard>> open_x11_clipboard();
/// Opens it with `options`.
Result<std::unique_ptr<Clipboard>> open_x11_clipboard_with(const X11Options& options);

}  // namespace quillet::clipboard
