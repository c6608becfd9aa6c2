#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <span>

#include "lib/wire.hpp"

namespace quillet::files {

/// A SHA-256 computed piece by piece while data is read or written.
class Sha256Digest {
 public:
  /// Appends bytes to the digested stream.
  void update(std::span<const uint8_t> bytes);
  /// The digest of everything appended so far (the digest can go on afterwards).
  [[nodiscard]] wire::Sha256 finish() const;

 private:
  struct Free {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> context_;  // made at the first update
};

}  // namespace quillet::files
