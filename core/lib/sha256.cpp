/*
 * Computes SHA-256 through OpenSSL's EVP interface, both in one call and piece by piece. The
 * digest method is fetched once and shared. Sha256Hasher makes its context at the first update or
 * finish, starts it lazily through started_, and re-initialises that same context after each
 * finish. Any OpenSSL failure throws BrokenInvariant.
 */
#include "lib/sha256.hpp"

#include <openssl/evp.h>

#include "lib/invariant.hpp"

namespace quillet {
namespace {

// Fetched once: handing EVP_sha256() to every initialisation would look the provider's
// implementation up again each time.
const EVP_MD* sha256_md() {
  // A throwing initialiser leaves the static unset, so a later call tries the fetch again.
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    if (fetched == nullptr) throw BrokenInvariant("SHA-256 is not available");
    return fetched;
  }();
  return md;
}

}  // namespace

// Defined here, where the OpenSSL type is complete; the header only declares it.
void Sha256Hasher::Free::operator()(evp_md_ctx_st* ctx) const {
  EVP_MD_CTX_free(ctx);
}

// An existing context is reused, so only a hasher's first digest allocates.
void Sha256Hasher::start() {
  if (!ctx_) {
    ctx_.reset(EVP_MD_CTX_new());
    if (!ctx_) throw BrokenInvariant("SHA-256 is not available");
  }
  if (EVP_DigestInit_ex(ctx_.get(), sha256_md(), nullptr) != 1) {
    throw BrokenInvariant("SHA-256 is not available");
  }
  started_ = true;
}

void Sha256Hasher::update(std::span<const uint8_t> bytes) {
  if (!started_) start();
  if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) {
    throw BrokenInvariant("SHA-256 update failed");
  }
}

wire::Sha256 Sha256Hasher::finish() {
  // A finish with nothing fed starts first, so it returns the digest of no input.
  if (!started_) start();
  // Cleared before finalising, so the next update or finish re-initialises the context.
  started_ = false;
  wire::Sha256 digest{};
  unsigned int length = 0;
  // The length check makes sure every byte of digest was written.
  if (EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length) != 1 || length != digest.size()) {
    throw BrokenInvariant("SHA-256 finish failed");
  }
  return digest;
}

wire::Sha256 sha256(std::span<const uint8_t> bytes) {
  wire::Sha256 digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, sha256_md(), nullptr) != 1 ||
      length != digest.size()) {
    throw BrokenInvariant("SHA-256 failed");
  }
  return digest;
}

}  // namespace quillet
