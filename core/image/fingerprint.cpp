#include "image/fingerprint.hpp"

#include <openssl/evp.h>

#include "lib/invariant.hpp"

namespace quillet::image {

void Sha256Hasher::Free::operator()(evp_md_ctx_st* ctx) const {
  EVP_MD_CTX_free(ctx);
}

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
    throw BrokenInvariant("SHA-256 is not available");
  }
}

void Sha256Hasher::update(std::span<const uint8_t> bytes) {
  if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) {
    throw BrokenInvariant("SHA-256 update failed");
  }
}

wire::Sha256 Sha256Hasher::finish() {
  wire::Sha256 digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length) != 1 || length != digest.size()) {
    throw BrokenInvariant("SHA-256 finish failed");
  }
  return digest;
}

wire::Sha256 sha256(std::span<const uint8_t> bytes) {
  Sha256Hasher hasher;
  hasher.update(bytes);
  return hasher.finish();
}

uint64_t image_fingerprint(uint32_t width, uint32_t height, std::span<const uint8_t> bytes) {
  const uint8_t header[8] = {static_cast<uint8_t>(width >> 24),  static_cast<uint8_t>(width >> 16),
                             static_cast<uint8_t>(width >> 8),   static_cast<uint8_t>(width),
                             static_cast<uint8_t>(height >> 24), static_cast<uint8_t>(height >> 16),
                             static_cast<uint8_t>(height >> 8),  static_cast<uint8_t>(height)};
  Sha256Hasher hasher;
  hasher.update(header);
  hasher.update(bytes);
  const wire::Sha256 digest = hasher.finish();
  uint64_t fingerprint = 0;
  for (int i = 0; i < 8; ++i) fingerprint = (fingerprint << 8) | digest[i];
  return fingerprint;
}

}  // namespace quillet::image
