/*
 * Parses JSON with nlohmann's callback parser and keeps, for each open object, the set of keys
 * seen so far. The parse is aborted with a thrown Repeated at the first repeat that the rule
 * covers. reader_text strips the library's bracketed tag, so both kinds of failure come back as
 * plain message errors.
 */
#include "lib/json_read.hpp"

#include <set>
#include <vector>

namespace quillet::json_read {
namespace {

// Thrown from the parser callback to stop at the first repeated key.
struct Repeated {
  std::string key;
};

}  // namespace

Result<nlohmann::json> parse_refusing_repeats(std::string_view bytes, const RepeatRule& rule) {
  using nlohmann::json;
  // One key set per open object, innermost last; its size is the depth passed to the rule.
  std::vector<std::set<std::string, std::less<>>> open_objects;
  const json::parser_callback_t refuse = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::object_end:
        open_objects.pop_back();
        break;
      case json::parse_event_t::key: {
        const std::string& key = parsed.get_ref<const std::string&>();
        // Keys the rule exempts are not recorded, so their repeats pass.
        if (rule && !rule(open_objects.size(), key)) break;
        // Throwing stops the parse at once; the catch below turns it into the error.
        if (!open_objects.back().insert(key).second) throw Repeated{key};
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    return json::parse(bytes, refuse);
  } catch (const Repeated& repeated) {
    return fail(Error::message("duplicate field `" + repeated.key + "`"));
  } catch (const json::exception& error) {
    return fail(Error::message(reader_text(error)));
  }
}

std::string reader_text(const std::exception& error) {
  std::string_view text = error.what();
  // Only a message that starts with '[' and contains "] " loses its prefix; any other text is kept
  // whole.
  if (text.starts_with('[')) {
    if (const size_t close = text.find("] "); close != std::string_view::npos)
      text.remove_prefix(close + 2);
  }
  return std::string(text);
}

}  // namespace quillet::json_read
