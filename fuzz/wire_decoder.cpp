// Decodes arbitrary frames; whatever decodes must encode to bytes that decode to the same
// message, and the encoding must be exactly as long as its computed size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "lib/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillet::wire;
  const auto decoded = deserialize_message(std::span<const uint8_t>(data, size));
  if (!decoded) return 0;
  const auto encoded = serialize_message(*decoded);
  if (!encoded || encoded->size() != encoded_size(*decoded) || encoded->size() > size) abort();
  const auto again = deserialize_message(*encoded);
  if (!again || !(*again == *decoded)) abort();
  return 0;
}
