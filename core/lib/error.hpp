#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "lib/message.hpp"

namespace quillet {

/// The core error: a chain of messages, outermost first, the innermost being the underlying
/// failure (a system error, a library's text, or a message of the program's own). Its texts stay
/// as they were made; a translated message also keeps its key and arguments, so that a status
/// can show it again in another language (`i18n::render`).
class Error {
 public:
  /// A new error whose single message is `text`, with no cause below it.
  static Error message(std::string text);
  /// A new error whose single message is `message` (a translated one), with no cause below it.
  static Error message(Message message);
  /// The operating-system error `errnum`: its description, then " (os error N)".
  static Error os(int errnum);
  /// The operating-system error in errno right now.
  static Error last_os();

  /// Adds `text` on top of the chain; nothing below it changes.
  Error& context(std::string text) &;
  Error&& context(std::string text) &&;
  /// Adds the translated `message` on top of the chain.
  Error& context(Message message) &;
  Error&& context(Message message) &&;

  /// The outermost message alone.
  [[nodiscard]] const std::string& short_form() const { return chain_.back().text; }
  /// Every message, outermost first, joined by ": ".
  [[nodiscard]] std::string full_form() const;
  /// The messages, outermost first.
  [[nodiscard]] std::vector<std::string> messages() const;
  /// The messages with what made them, outermost first.
  [[nodiscard]] std::vector<Message> sources() const { return {chain_.rbegin(), chain_.rend()}; }
  /// The error number when the innermost failure is an operating-system error, else 0.
  [[nodiscard]] int os_code() const { return os_code_; }

 private:
  explicit Error(Message message, int os_code) : chain_{std::move(message)}, os_code_(os_code) {}
  std::vector<Message> chain_;  // innermost first, so that a context step appends
  int os_code_ = 0;
};

/// The value of a fallible operation, or its core error.
template <class T>
using Result = std::expected<T, Error>;

/// The outcome of a fallible operation without a value.
using Status = Result<void>;

/// Wraps an error for returning from a function whose result is a `Result`.
inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

/// The current errno as a failed result.
inline std::unexpected<Error> fail_os() {
  return fail(Error::last_os());
}

}  // namespace quillet
