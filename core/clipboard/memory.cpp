/*
 * Keeps one clipboard value in a variant behind a mutex. Reads return a copy when the value holds
 * the type asked for, nothing when it holds another, and an error while a failure is set. Writes,
 * set and fail_with replace state and bump the change counter under the lock, then call the
 * watcher after releasing it.
 */
#include "clipboard/memory.hpp"

namespace quillet::clipboard {
namespace {

template <class T>
Result<std::optional<T>> read_as(const MemoryClipboard::Value& value,
                                 const std::optional<std::string>& failure) {
  // A set failure wins over any held value; a value of another type reads as absent, not as an
  // error.
  if (failure) return fail(Error::message(*failure));
  if (const T* held = std::get_if<T>(&value)) return std::optional<T>(*held);
  return std::optional<T>();
}

}  // namespace

Result<std::optional<std::vector<std::filesystem::path>>> MemoryClipboard::read_files() {
  std::lock_guard lock(mutex_);
  return read_as<std::vector<std::filesystem::path>>(value_, failure_);
}

Result<std::optional<RgbaImage>> MemoryClipboard::read_image() {
  std::lock_guard lock(mutex_);
  // Counted even when the read then fails; file reads are not counted at all.
  ++image_reads_;
  return read_as<RgbaImage>(value_, failure_);
}

Result<std::optional<std::string>> MemoryClipboard::read_text() {
  std::lock_guard lock(mutex_);
  ++text_reads_;
  return read_as<std::string>(value_, failure_);
}

Status MemoryClipboard::write_text(std::string text) {
  return store(std::move(text));
}

Status MemoryClipboard::write_image(RgbaImage image) {
  return store(std::move(image));
}

Status MemoryClipboard::write_files(std::vector<std::filesystem::path> paths) {
  return store(std::move(paths));
}

Status MemoryClipboard::store(Value value) {
  {
    std::lock_guard lock(mutex_);
    // While failing, a write leaves the value and every counter as they were and calls no watcher.
    if (failure_) return fail(Error::message(*failure_));
    value_ = std::move(value);
    ++writes_;
    ++changes_;
  }
  // Called after the lock is released, so a watcher that reads the clipboard at once does not
  // block on mutex_.
  notify_.call();
  return {};
}

std::optional<uint64_t> MemoryClipboard::change_count() {
  // Fixed at construction, so it is read without the lock.
  if (!counts_changes_) return std::nullopt;
  std::lock_guard lock(mutex_);
  return changes_;
}

void MemoryClipboard::watch_changes(std::function<void()> notify) {
  notify_.set(std::move(notify));
}

// Unlike a write, ignores any set failure and leaves writes() unchanged.
void MemoryClipboard::set(Value value) {
  {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
    ++changes_;
  }
  notify_.call();
}

MemoryClipboard::Value MemoryClipboard::get() const {
  std::lock_guard lock(mutex_);
  return value_;
}

void MemoryClipboard::fail_with(std::optional<std::string> message) {
  {
    std::lock_guard lock(mutex_);
    failure_ = std::move(message);
    ++changes_;  // what a read gives has changed
  }
  notify_.call();
}

size_t MemoryClipboard::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

size_t MemoryClipboard::text_reads() const {
  std::lock_guard lock(mutex_);
  return text_reads_;
}

size_t MemoryClipboard::image_reads() const {
  std::lock_guard lock(mutex_);
  return image_reads_;
}

}  // namespace quillet::clipboard
