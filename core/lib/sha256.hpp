#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "lib/wire.hpp"

struct evp_md_ctx_st;

namespace quillet {

/// A running SHA-256 (OpenSSL EVP) over data that arrives piece by piece. Failing to set one up
/// is a broken invariant.
class Sha256Hasher {
 public:
  Sha256Hasher() = default;
  /// Takes over the running digest; the source starts afresh.
  Sha256Hasher(Sha256Hasher&& other) noexcept
      : ctx_(std::move(other.ctx_)), started_(std::exchange(other.started_, false)) {}
  Sha256Hasher& operator=(Sha256Hasher&& other) noexcept {
    ctx_ = std::move(other.ctx_);
    started_ = std::exchange(other.started_, false);
    return *this;
  }

  /// Feeds `bytes`.
  void update(std::span<const uint8_t> bytes);
  /// The digest of everything fed since construction or the last `finish`; the hasher then
  /// starts afresh.
  [[nodiscard]] wire::Sha256 finish();

 private:
  void start();
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  // Made at the first use, and kept for the next digest: a received manifest holds one hasher
  // per file, most of them idle.
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
  bool started_ = false;
};

/// The SHA-256 digest of `bytes`.
wire::Sha256 sha256(std::span<const uint8_t> bytes);

}  // namespace quillet
