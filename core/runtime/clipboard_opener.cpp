/*
 * Gives the runtime two ways to open a clipboard: the desktop session's clipboard, or an opener
 * whose each call makes a fresh wrapper over one shared MemoryClipboard. Every handle made by one
 * memory opener forwards each call to the same object, so a test holding that `shared_ptr` sees
 * and changes what the engine reads and writes.
 */
#include "runtime/clipboard_opener.hpp"

#include "clipboard/open.hpp"

#include <utility>

namespace quillet::runtime {
namespace {

// Hands every call on to a shared in-memory clipboard.
class SharedMemoryClipboard : public clipboard::Clipboard {
 public:
  // Holds shared ownership, so the memory clipboard outlives the opener and every handle made from
  // it.
  explicit SharedMemoryClipboard(std::shared_ptr<clipboard::MemoryClipboard> memory)
      : memory_(std::move(memory)) {}

  Result<std::optional<std::vector<std::filesystem::path>>> read_files() override {
    return memory_->read_files();
  }
  Result<std::optional<image::RgbaImage>> read_image() override { return memory_->read_image(); }
  Result<std::optional<std::string>> read_text() override { return memory_->read_text(); }
  Status write_text(std::string text) override { return memory_->write_text(std::move(text)); }
  Status write_image(image::RgbaImage image) override {
    return memory_->write_image(std::move(image));
  }
  Status write_files(std::vector<std::filesystem::path> paths) override {
    return memory_->write_files(std::move(paths));
  }
  // The count, the change watchers and the contents all live in the shared object, so they are
  // common to all handles.
  std::optional<uint64_t> change_count() override { return memory_->change_count(); }
  void watch_changes(std::function<void()> notify) override {
    memory_->watch_changes(std::move(notify));
  }

 private:
  std::shared_ptr<clipboard::MemoryClipboard> memory_;
};

}  // namespace

Result<std::unique_ptr<clipboard::Clipboard>> default_clipboard_opener() {
  return clipboard::open_system_clipboard();
}

clipboard::ClipboardOpener memory_clipboard_opener(
    std::shared_ptr<clipboard::MemoryClipboard> memory) {
  // The lambda captures the shared pointer by value, so each call yields a new handle over the
  // same memory and the opener can be called any number of times.
  return [memory = std::move(memory)]() -> Result<std::unique_ptr<clipboard::Clipboard>> {
    return std::make_unique<SharedMemoryClipboard>(memory);
  };
}

}  // namespace quillet::runtime
