// Feeds arbitrary bytes to the desktop.json reader; whatever it accepts must write and read
// back to the same settings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "settings/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillet;
  const auto settings = settings::decode_settings({reinterpret_cast<const char*>(data), size});
  if (!settings) return 0;
  const auto text = settings::encode_settings(*settings);
  if (!text) std::abort();  // the reader accepts only valid UTF-8, so the writer cannot fail
  const auto again = settings::decode_settings(*text);
  if (!again || !(*again == *settings)) std::abort();
  return 0;
}
