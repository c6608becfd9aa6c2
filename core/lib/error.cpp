/*
 * Builds `Error` values and their message chains. Each factory starts a chain of one message,
 * `context` appends outer messages, and the forms read the chain from its end so that the
 * outermost comes first.
 */
#include "lib/error.hpp"

#include <cerrno>
#include <cstring>

namespace quillet {

Error Error::message(std::string text) {
  return Error(Message(std::move(text)), 0);
}

Error Error::message(Message message) {
  return Error(std::move(message), 0);
}

Error Error::os(int errnum) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* description = strerror_r(errnum, buffer, sizeof buffer);
  // The text is copied into the string before `buffer` goes out of scope, and `errnum` is kept as
  // the error's `os_code`.
  return Error(Message(std::string(description) + " (os error " + std::to_string(errnum) + ")"),
               errnum);
}

Error Error::last_os() {
  // `errno` is read at once, before another call can change it.
  return os(errno);
}

Error& Error::context(std::string text) & {
  return context(Message(std::move(text)));
}

Error&& Error::context(std::string text) && {
  // The rvalue form lets a temporary error take its context and be returned in one expression.
  return std::move(context(Message(std::move(text))));
}

Error& Error::context(Message message) & {
  chain_.push_back(std::move(message));
  return *this;
}

Error&& Error::context(Message message) && {
  chain_.push_back(std::move(message));
  return std::move(*this);
}

std::string Error::full_form() const {
  std::string out;
  // `chain_` holds the innermost message first, so it is walked in reverse: a chain of an OS
  // message then "read" prints "read: " followed by the OS text.
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
    if (it != chain_.rbegin()) out += ": ";
    out += it->text;
  }
  return out;
}

std::vector<std::string> Error::messages() const {
  std::vector<std::string> out;
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) out.push_back(it->text);
  return out;
}

}  // namespace quillet
