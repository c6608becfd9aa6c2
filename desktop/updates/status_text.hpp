#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillet::updates {

/// The standard reason phrase of an HTTP status code, or nothing for a code without one.
std::optional<std::string_view> reason_phrase(long code);

/// "Update server returned HTTP <code> <reason>", "<unknown status code>" standing in for a
/// missing reason phrase.
std::string status_message(long code);

}  // namespace quillet::updates
