#include "lib/error.hpp"

#include <cerrno>
#include <cstring>

namespace quillet {

Error Error::message(std::string text) {
  return Error(std::move(text), 0);
}

Error Error::os(int errnum) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* description = strerror_r(errnum, buffer, sizeof buffer);
  return Error(std::string(description) + " (os error " + std::to_string(errnum) + ")", errnum);
}

Error Error::last_os() {
  return os(errno);
}

Error& Error::context(std::string text) & {
  chain_.push_back(std::move(text));
  return *this;
}

Error&& Error::context(std::string text) && {
  chain_.push_back(std::move(text));
  return std::move(*this);
}

std::string Error::full_form() const {
  std::string out;
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
    if (it != chain_.rbegin()) out += ": ";
    out += *it;
  }
  return out;
}

std::vector<std::string> Error::messages() const {
  return {chain_.rbegin(), chain_.rend()};
}

}  // namespace quillet
