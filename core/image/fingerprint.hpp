#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "lib/wire.hpp"

struct evp_md_ctx_st;

namespace quillet::image {

/// A running SHA-256 (OpenSSL EVP). Failing to set one up is a broken invariant.
class Sha256Hasher {
 public:
  Sha256Hasher();
  /// Feeds `bytes`.
  void update(std::span<const uint8_t> bytes);
  /// The digest of everything fed; the hasher cannot be used afterwards.
  wire::Sha256 finish();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

/// The SHA-256 digest of `bytes`.
wire::Sha256 sha256(std::span<const uint8_t> bytes);

/// The image fingerprint: the first 8 bytes, big-endian, of the SHA-256 of the width and height
/// (each a big-endian u32) followed by `bytes` (RGBA pixels for the encoding cache's key, PNG
/// bytes for the fingerprint that travels).
uint64_t image_fingerprint(uint32_t width, uint32_t height, std::span<const uint8_t> bytes);

}  // namespace quillet::image
