#pragma once

#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "lib/error.hpp"

namespace quillet::json_read {

/// Decides whether a key at `depth` (1 for the top object's keys) may not appear twice.
using RepeatRule = std::function<bool(size_t depth, std::string_view key)>;

/// Parses `bytes` as one strict UTF-8 JSON document, refusing a repeated key that `rule` names
/// (every key when `rule` is empty); the error is the reader's own text.
Result<nlohmann::json> parse_refusing_repeats(std::string_view bytes, const RepeatRule& rule = {});

/// The JSON library's message without its "[json.exception...] " prefix.
std::string reader_text(const std::exception& error);

}  // namespace quillet::json_read
