/*
 * Computes a SHA-256 digest in pieces through OpenSSL's EVP interface. `update` creates and
 * initialises the context on its first call, then feeds bytes into it. `finish` works on a copy of
 * that context, so more updates can follow.
 */
#include "files/digest.hpp"

#include "lib/invariant.hpp"

namespace quillet::files {

void Sha256Digest::update(std::span<const uint8_t> bytes) {
  if (!context_) {
    context_.reset(EVP_MD_CTX_new());
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
      throw BrokenInvariant("SHA-256 is unavailable");
    }
  }
  if (EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1) {
    throw BrokenInvariant("SHA-256 update failed");
  }
}

wire::Sha256 Sha256Digest::finish() const {
  wire::Sha256 out{};
  std::unique_ptr<EVP_MD_CTX, Free> copy(EVP_MD_CTX_new());
  // With no update yet there is no context, so a freshly initialised copy is finalised, which
  // gives the digest of empty input.
  const bool ok = copy && (context_ ? EVP_MD_CTX_copy_ex(copy.get(), context_.get())
                                    : EVP_DigestInit_ex(copy.get(), EVP_sha256(), nullptr)) == 1;
  unsigned int length = 0;
  if (!ok || EVP_DigestFinal_ex(copy.get(), out.data(), &length) != 1 || length != out.size()) {
    throw BrokenInvariant("SHA-256 finish failed");
  }
  return out;
}

}  // namespace quillet::files
