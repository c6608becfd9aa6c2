#pragma once

#include <nlohmann/json.hpp>

#include "runtime/status.hpp"

namespace quillet::harness {

/// The status as one JSON object: the snapshot's field names, ids as 32 hexadecimal digits,
/// addresses in their text form, absent optional fields as null.
nlohmann::ordered_json status_json(const runtime::RuntimeStatus& status);

/// `value` as one line of text; invalid UTF-8 in texts is replaced.
std::string json_line(const nlohmann::ordered_json& value);

}  // namespace quillet::harness
