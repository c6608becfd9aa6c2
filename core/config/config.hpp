#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.hpp"
#include "lib/fd.hpp"
#include "lib/records.hpp"

namespace quillet {

/// Owner of the configuration while the core runs: the configuration last saved, the path of
/// devices.json, and the open single-instance lock file.
struct ConfigStore {
  DeviceConfig config;
  std::filesystem::path path;
  UniqueFd lock;
};

namespace config {

/// The configuration directory: QUILLET_CONFIG_DIR, else XDG_CONFIG_HOME/quillet, else
/// HOME/.config/quillet. It need not exist.
Result<std::filesystem::path> directory();

/// devices.json inside `directory`.
std::filesystem::path device_config_path(const std::filesystem::path& directory);

/// A sibling of devices.json with another extension ("lock", "tmp").
std::filesystem::path sibling(const std::filesystem::path& config_path, std::string_view extension);

/// Reads devices.json: nothing when it does not exist, else the configuration or an error that
/// names the file (anything but a regular file of bounded size fails at once).
Result<std::optional<DeviceConfig>> read_device_config(const std::filesystem::path& path);

/// Decodes the bytes of devices.json; the error is the JSON reader's own text.
Result<DeviceConfig> decode_device_config(std::string_view bytes);

/// The exact text of devices.json for `config`.
Result<std::string> encode_device_config(const DeviceConfig& config);

/// Writes `config` to the store's path atomically (devices.tmp, fsync, one rename); a failure
/// names the file of the step that failed.
Status save_device_config(const ConfigStore& store, const DeviceConfig& config);

/// Adds or replaces `peer` (addresses merged, sorted, unique), saves, then adopts the result.
Status upsert_trusted_peer(ConfigStore& store, TrustedPeer peer);

/// Removes every peer whose id is `id`; the others keep their order.
void remove_peer_by_id(std::vector<TrustedPeer>& peers, const DeviceId& id);

}  // namespace config
}  // namespace quillet
