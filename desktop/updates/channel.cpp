/*
 * Decodes a release-channel JSON document into its version and tag, then judges that release
 * against the running version. decode_channel parses with a reader that refuses a repeated
 * "version" or "tag" key at the root. It then requires the root to be an object and pulls both
 * fields through text_field, whose errors name the field and the record. evaluate_channel adds a
 * context message to any decode or version-parse error. It then requires the same major version,
 * no pre-release or build part, and a tag of exactly "v" + version before comparing precedence.
 */
#include "updates/channel.hpp"

#include <nlohmann/json.hpp>

#include "lib/json_read.hpp"

namespace quillet::updates {
namespace {

using nlohmann::json;

constexpr std::string_view kRecord = "struct Channel";

// What a JSON value is, in the reader's words.
std::string kind_of(const json& value) {
  // Null and containers are named by type only; scalars add their compact dump, so 140 reads
  // "number 140". Invalid UTF-8 is replaced rather than thrown on.
  if (value.is_null() || value.is_structured()) return value.type_name();
  return std::string(value.type_name()) + " " +
         value.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<std::string> text_field(const json& document, std::string_view key) {
  const auto field = document.find(key);
  if (field == document.end())
    return fail(
        Error::message("missing field `" + std::string(key) + "` in " + std::string(kRecord)));
  if (!field->is_string()) {
    return fail(Error::message("invalid type for `" + std::string(key) + "` in " +
                               std::string(kRecord) + ": " + kind_of(*field) +
                               ", expected a string"));
  }
  return field->get<std::string>();
}

}  // namespace

Result<Channel> decode_channel(std::string_view bytes) {
  // Depth 1 is the root object, so a repeated key nested inside another field, such as
  // "notes":{"tag":1,"tag":2}, is accepted.
  const auto own_keys = [](size_t depth, std::string_view key) {
    return depth == 1 && (key == "version" || key == "tag");
  };
  auto document = json_read::parse_refusing_repeats(bytes, own_keys);
  if (!document) return fail(std::move(document.error()));
  if (!document->is_object()) {
    return fail(Error::message("invalid type: " + kind_of(*document) + ", expected " +
                               std::string(kRecord)));
  }
  auto version = text_field(*document, "version");
  if (!version) return fail(std::move(version.error()));
  auto tag = text_field(*document, "tag");
  if (!tag) return fail(std::move(tag.error()));
  return Channel{.version = std::move(*version), .tag = std::move(*tag)};
}

Result<UpdateCheckResult> evaluate_channel(std::string_view body, const Version& running) {
  auto channel = decode_channel(body);
  if (!channel) return fail(std::move(channel.error()).context("Invalid release channel JSON"));
  auto offered = parse_version(channel->version);
  if (!offered) return fail(std::move(offered.error()).context("Invalid release channel version"));
  // With 1.3.7 running, 2.0.0, 0.9.0, 1.4.0-beta.1 and 1.4.0+build5 all fail here.
  if (offered->major != running.major || !offered->pre.empty() || !offered->build.empty()) {
    return fail(Error::message(
        "The release channel must contain a stable version of the current major version"));
  }
  // The comparison is exact text, so "1.4.0", "V1.4.0" and "v1.4.1" all fail for version 1.4.0.
  if (channel->tag != "v" + channel->version)
    return fail(Error::message("Release tag does not match its version"));
  // An equal or older version is UpToDate.
  if (compare_precedence(*offered, running) > 0)
    return UpdateCheckResult{UpdateCheckResult::Available{.version = channel->version}};
  return UpdateCheckResult{UpdateCheckResult::UpToDate{}};
}

}  // namespace quillet::updates
