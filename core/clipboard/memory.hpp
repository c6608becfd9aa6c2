#pragma once

#include <mutex>
#include <variant>

#include "clipboard/facility.hpp"
#include "lib/callbacks.hpp"

namespace quillet::clipboard {

/// A clipboard that lives in memory, for tests and headless runs. Holds one value at a time, as
/// a real clipboard does; a test can also set a value "copied by another program" or make the
/// next operations fail. Every change is announced to the watcher; whether it also counts
/// changes (so that an unchanged value is not read again) is chosen at construction, because
/// tests that wait for reads need every capture to read.
class MemoryClipboard : public Clipboard {
 public:
  MemoryClipboard() = default;
  /// A clipboard that counts changes when `counts_changes`.
  explicit MemoryClipboard(bool counts_changes) : counts_changes_(counts_changes) {}

  /// One value on the clipboard.
  using Value =
      std::variant<std::monostate, std::string, RgbaImage, std::vector<std::filesystem::path>>;

  Result<std::optional<std::vector<std::filesystem::path>>> read_files() override;
  Result<std::optional<RgbaImage>> read_image() override;
  Result<std::optional<std::string>> read_text() override;
  Status write_text(std::string text) override;
  Status write_image(RgbaImage image) override;
  Status write_files(std::vector<std::filesystem::path> paths) override;
  std::optional<uint64_t> change_count() override;
  void watch_changes(std::function<void()> notify) override;

  /// Replaces the value, as another program copying something would.
  void set(Value value);
  /// The current value.
  [[nodiscard]] Value get() const;
  /// Makes every later operation fail with `message` (nothing: succeed again).
  void fail_with(std::optional<std::string> message);
  /// How many writes have happened.
  [[nodiscard]] size_t writes() const;
  /// How many times the text has been read; a capture of anything but files or an image ends
  /// with this read, so tests can wait for the engine's captures.
  [[nodiscard]] size_t text_reads() const;
  /// How many times the image has been read.
  [[nodiscard]] size_t image_reads() const;

 private:
  // A write: fails while failing, else replaces the value.
  Status store(Value value);

  bool counts_changes_ = false;
  mutable std::mutex mutex_;
  Value value_;
  uint64_t changes_ = 0;
  Callbacks notify_;
  size_t image_reads_ = 0;
  std::optional<std::string> failure_;
  size_t writes_ = 0;
  size_t text_reads_ = 0;
};

}  // namespace quillet::clipboard
