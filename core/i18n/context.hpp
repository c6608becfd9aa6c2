#pragma once

#include <filesystem>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "i18n/i18n.hpp"
#include "lib/error.hpp"
#include "lib/text.hpp"

namespace quillet {

/// A message-only error: the translated text of `key`, placeholders filled, with no cause.
inline Error tr_error(std::string_view key, std::initializer_list<i18n::Arg> args = {}) {
  return Error::message(i18n::tr_message(key, args));
}

/// A message-only error naming `path`: `key`'s text with %{path} filled by its display form.
inline Error path_error(std::string_view key, const std::filesystem::path& path) {
  return tr_error(key, {{"path", text::display_path(path)}});
}

/// The operating-system error `errnum` (errno when 0) with `key`'s text naming `path` on top.
inline Error os_path_error(std::string_view key, const std::filesystem::path& path,
                           int errnum = 0) {
  Error error = errnum != 0 ? Error::os(errnum) : Error::last_os();
  return std::move(error).context(i18n::tr_message(key, {{"path", text::display_path(path)}}));
}

/// One context step on a failed `result` with the translated `key`; a success passes through
/// without the text being looked up.
template <class T>
Result<T> with_context(Result<T> result, std::string_view key,
                       std::initializer_list<i18n::Arg> args = {}) {
  if (!result) result.error().context(i18n::tr_message(key, args));
  return result;
}

/// The context wrapper for an operation on `path`: `key`'s text with %{path} filled by the
/// path's display form.
template <class T>
Result<T> with_path_context(Result<T> result, std::string_view key,
                            const std::filesystem::path& path) {
  if (!result) {
    result.error().context(i18n::tr_message(key, {{"path", text::display_path(path)}}));
  }
  return result;
}

/// The context wrapper for an operation on an address given as text: `key`'s text with
/// %{address} filled.
template <class T>
Result<T> with_address_context(Result<T> result, std::string_view key, std::string_view address) {
  if (!result) result.error().context(i18n::tr_message(key, {{"address", std::string(address)}}));
  return result;
}

/// Flattening: a message-only error whose text is `key`'s, with %{error} filled by the full
/// form of `cause`; the cause's chain is not kept below it, only inside its one message.
inline Error flatten_error(std::string_view key, const Error& cause) {
  return Error::message(i18n::tr_message(key, {MessageArg{"error", cause.sources()}}));
}

}  // namespace quillet
