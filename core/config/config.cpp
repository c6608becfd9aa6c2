/*
 * Reads, decodes, encodes and saves the device settings file, and keeps a ConfigStore's in-memory
 * copy in step with what was saved. Reading goes from read_settings_file to a parser that refuses
 * repeated keys, then to decode_config. Its helpers throw DecodeFailure, which
 * decode_device_config turns into an error result, and every read error is wrapped with the file's
 * path. Writing builds an ordered JSON document so keys come out in a fixed order, then passes the
 * text to replace_settings_file. upsert_trusted_peer edits a copy and adopts it only after the
 * save succeeds, so a failed save leaves store.config untouched.
 */
#include "config/config.hpp"

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "config/settings_file.hpp"
#include "i18n/context.hpp"
#include "lib/json_read.hpp"
#include "lib/text.hpp"

namespace quillet::config {
namespace {

using json_read::reader_text;

using nlohmann::json;

// A decoding failure inside the reader; turned into the JSON reader's error text.
struct DecodeFailure {
  std::string text;
};

// Throwing leaves nested decoders at once; decode_device_config is where it is caught, so every
// decode helper must run inside that try block.
[[noreturn]] void decode_fail(std::string text) {
  throw DecodeFailure{std::move(text)};
}

// N is 16 for ids and 32 for keys; the error names the field and quotes the offending element's
// JSON text.
template <size_t N>
std::array<uint8_t, N> decode_bytes(const json& value, std::string_view field) {
  if (!value.is_array())
    decode_fail("invalid type for `" + std::string(field) + "`, expected an array");
  if (value.size() != N) {
    decode_fail("invalid length " + std::to_string(value.size()) + " for `" + std::string(field) +
                "`, expected an array of length " + std::to_string(N));
  }
  std::array<uint8_t, N> out{};
  for (size_t i = 0; i < N; ++i) {
    const json& element = value[i];
    // nlohmann stores non-negative integer literals as unsigned, hence the split comparison: 256
    // fails the unsigned test, -1 fails the sign test, and 1.5 fails the integer test.
    if (!element.is_number_integer() || element.get<int64_t>() < 0 ||
        (element.is_number_unsigned() ? element.get<uint64_t>() > 255
                                      : element.get<int64_t>() > 255)) {
      decode_fail("invalid value " + element.dump() + " in `" + std::string(field) +
                  "`, expected an integer from 0 to 255");
    }
    // After the checks the value lies in 0..255, so the narrowing cast keeps it exactly.
    out[i] = static_cast<uint8_t>(element.get<uint64_t>());
  }
  return out;
}

std::string decode_string(const json& value, std::string_view field) {
  if (!value.is_string())
    decode_fail("invalid type for `" + std::string(field) + "`, expected a string");
  return value.get<std::string>();
}

std::vector<SocketAddress> decode_addresses(const json& value) {
  if (!value.is_array()) decode_fail("invalid type for `addresses`, expected an array");
  std::vector<SocketAddress> out;
  out.reserve(value.size());
  for (const json& element : value) {
    const std::string text = decode_string(element, "addresses");
    const auto address = SocketAddress::parse(text);
    if (!address) decode_fail("invalid socket address syntax: " + json(text).dump());
    out.push_back(*address);
  }
  return out;
}

// A record's fields, from an object (any order, unknown keys skipped) or an array of values in
// declaration order. `required` fields come first in `names`; the rest may be missing.
std::vector<const json*> record_fields(const json& value,
                                       std::initializer_list<std::string_view> names,
                                       size_t required, std::string_view record) {
  // Slot i belongs to the i-th name; slots left null mean the field was absent.
  std::vector<const json*> fields(names.size(), nullptr);
  if (value.is_array()) {
    // Example: a peer has 4 names with 3 required, so arrays of 3 or 4 elements pass; a 3-element
    // array leaves fields[3] null, which decode_peer reads as no addresses.
    if (value.size() < required || value.size() > names.size()) {
      decode_fail("invalid length " + std::to_string(value.size()) + " for " + std::string(record));
    }
    for (size_t i = 0; i < value.size(); ++i) fields[i] = &value[i];
    return fields;
  }
  if (!value.is_object())
    decode_fail("invalid type for " + std::string(record) + ", expected an object");
  // Unknown keys such as "comment" are skipped; repeated keys were already refused by the parser,
  // so each slot is set at most once.
  for (const auto& [key, member] : value.items()) {
    const auto name = std::ranges::find(names, key);
    if (name != names.end()) fields[static_cast<size_t>(name - names.begin())] = &member;
  }
  // Only the leading `required` slots are checked; the optional ones after them may stay null.
  for (size_t i = 0; i < required; ++i) {
    if (fields[i] == nullptr) decode_fail("missing field `" + std::string(names.begin()[i]) + "`");
  }
  return fields;
}

TrustedPeer decode_peer(const json& value) {
  // Three of four fields are required, so `addresses` alone may be omitted.
  const auto fields = record_fields(value, {"id", "name", "key", "addresses"}, 3, "a trusted peer");
  TrustedPeer peer;
  peer.id.bytes = decode_bytes<16>(*fields[0], "id");
  peer.name = decode_string(*fields[1], "name");
  peer.key = decode_bytes<32>(*fields[2], "key");
  if (fields[3] != nullptr) peer.addresses = decode_addresses(*fields[3]);
  return peer;
}

DeviceConfig decode_config(const json& value) {
  const auto fields = record_fields(value, {"id", "name", "peers"}, 3, "the device settings");
  DeviceConfig config;
  config.id.bytes = decode_bytes<16>(*fields[0], "id");
  config.name = decode_string(*fields[1], "name");
  // `peers` must be an array even when empty; each element may use object or array form.
  if (!fields[2]->is_array()) decode_fail("invalid type for `peers`, expected an array");
  for (const json& peer : *fields[2]) config.peers.push_back(decode_peer(peer));
  return config;
}

// Each byte becomes a JSON number, so the output reads back through decode_bytes unchanged.
template <size_t N>
nlohmann::ordered_json encode_bytes(const std::array<uint8_t, N>& bytes) {
  auto out = nlohmann::ordered_json::array();
  for (uint8_t b : bytes) out.push_back(b);
  return out;
}

}  // namespace

// A variable that is set but empty still wins: QUILLET_CONFIG_DIR="" yields an empty path, and
// XDG_CONFIG_HOME="" yields the relative path "quillet".
Result<std::filesystem::path> directory() {
  if (const char* own = std::getenv("QUILLET_CONFIG_DIR")) return std::filesystem::path(own);
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"))
    return std::filesystem::path(xdg) / "quillet";
  if (const char* home = std::getenv("HOME")) {
    return std::filesystem::path(home) / ".config" / "quillet";
  }
  return fail(tr_error("config.user_directory_missing"));
}

std::filesystem::path device_config_path(const std::filesystem::path& directory) {
  return directory / "devices.json";
}

// replace_extension swaps only the last extension: "/tmp/a/devices.json" with "tmp" becomes
// "/tmp/a/devices.tmp".
std::filesystem::path sibling(const std::filesystem::path& config_path,
                              std::string_view extension) {
  std::filesystem::path out = config_path;
  out.replace_extension(extension);
  return out;
}

Result<DeviceConfig> decode_device_config(std::string_view bytes) {
  // Repeated keys are refused here, before decoding; that error is passed on unchanged.
  auto document = json_read::parse_refusing_repeats(bytes);
  if (!document) return fail(std::move(document.error()));
  try {
    return decode_config(*document);
  } catch (const DecodeFailure& failure) {
    return fail(Error::message(failure.text));
  } catch (const json::exception& error) {
    return fail(Error::message(reader_text(error)));
  }
}

Result<std::optional<DeviceConfig>> read_device_config(const std::filesystem::path& path) {
  // Both read and decode failures get the same path context, so a refused input reads as an outer
  // message naming the file with the reader's text beneath it.
  auto bytes = with_path_context(read_settings_file(path), "config.read_path_failed", path);
  if (!bytes) return fail(std::move(bytes.error()));
  // A missing file is not an error; the caller gets an empty optional.
  if (!*bytes) return std::optional<DeviceConfig>();
  auto config = with_path_context(decode_device_config(**bytes), "config.read_path_failed", path);
  if (!config) return fail(std::move(config.error()));
  return std::optional<DeviceConfig>(*std::move(config));
}

// ordered_json keeps insertion order, so the text lists id, name and peers, and for each peer id,
// name, key and addresses; addresses are written even when empty.
Result<std::string> encode_device_config(const DeviceConfig& config) {
  auto peers = nlohmann::ordered_json::array();
  for (const TrustedPeer& peer : config.peers) {
    auto addresses = nlohmann::ordered_json::array();
    for (const SocketAddress& address : peer.addresses) addresses.push_back(address.to_string());
    nlohmann::ordered_json record;
    record["id"] = encode_bytes(peer.id.bytes);
    record["name"] = peer.name;
    record["key"] = encode_bytes(peer.key);
    record["addresses"] = std::move(addresses);
    peers.push_back(std::move(record));
  }
  nlohmann::ordered_json document;
  document["id"] = encode_bytes(config.id.bytes);
  document["name"] = config.name;
  document["peers"] = std::move(peers);
  try {
    // Indent of two spaces; ensure_ascii false lets UTF-8 pass through unescaped, and the strict
    // handler throws on invalid UTF-8 instead of replacing it, which is turned into an error here.
    return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::ordered_json::exception& error) {
    return fail(Error::message(reader_text(error)));
  }
}

Status save_device_config(const ConfigStore& store, const DeviceConfig& config) {
  const std::filesystem::path& path = store.path;
  // Refuses a path with no final file name, such as one ending in a slash, before anything is
  // written.
  if (!path.has_filename() || path.parent_path() == path) {
    return fail(tr_error("config.invalid_directory"));
  }
  const auto save_failed = [](Error cause, const std::filesystem::path& where) {
    return fail(std::move(cause).context(
        i18n::tr_message("config.save_path_failed", {{"path", text::display_path(where)}})));
  };
  auto encoded = encode_device_config(config);
  if (!encoded) return save_failed(std::move(encoded.error()), path);
  auto replaced = replace_settings_file(path, sibling(path, "tmp"), *encoded, 0600);
  // replace_settings_file reports which path failed (parent directory, temporary or target), and
  // that path is the one named in the message.
  if (!replaced) return save_failed(std::move(replaced.error().error), replaced.error().path);
  return {};
}

Status upsert_trusted_peer(ConfigStore& store, TrustedPeer peer) {
  // Pairing with this device's own id is refused before any copy or write.
  if (peer.id == store.config.id) return fail(tr_error("config.self_pairing"));
  DeviceConfig copy = store.config;
  const auto existing = std::ranges::find(copy.peers, peer.id, &TrustedPeer::id);
  if (existing != copy.peers.end()) {
    // New addresses are merged with those already stored for this id, so pairing again from
    // another address keeps the old ones.
    peer.addresses.insert(peer.addresses.end(), existing->addresses.begin(),
                          existing->addresses.end());
  }
  std::ranges::sort(peer.addresses);
  const auto [first, last] = std::ranges::unique(peer.addresses);
  peer.addresses.erase(first, last);
  // The old entry is removed and the new one appended, so an updated peer moves to the end of the
  // list.
  remove_peer_by_id(copy.peers, peer.id);
  copy.peers.push_back(std::move(peer));
  // The copy is saved first; on failure store.config keeps its previous value.
  if (auto saved = save_device_config(store, copy); !saved) return saved;
  store.config = std::move(copy);
  return {};
}

void remove_peer_by_id(std::vector<TrustedPeer>& peers, const DeviceId& id) {
  std::erase_if(peers, [&](const TrustedPeer& peer) { return peer.id == id; });
}

}  // namespace quillet::config
