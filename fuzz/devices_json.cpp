// Feeds arbitrary bytes to the devices.json reader; whatever it accepts must write and read
// back to the same configuration.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillet;
  const auto config = config::decode_device_config({reinterpret_cast<const char*>(data), size});
  if (!config) return 0;
  const auto text = config::encode_device_config(*config);
  if (!text) return 0;  // a name that is not UTF-8 cannot be written
  const auto again = config::decode_device_config(*text);
  if (!again || !(*again == *config)) std::abort();
  return 0;
}
