/*
 * Runs one side of SPAKE2 over Ed25519, using libsodium for scalar and point arithmetic and
 * OpenSSL for SHA-256 and HKDF. start draws a random scalar and hands it to start_with_scalar.
 * That call derives the password scalar, hashes the password and both identities into
 * transcript_head_, and builds the message: a side byte, then x·G plus pw·M for A or pw·N for B.
 * finish checks the peer's message, removes the peer's blinding, multiplies by x and hashes the
 * transcript into the key. Secret temporaries are wiped by Wiper, and object secrets by wipe(),
 * which also marks the exchange finished.
 */
#include "crypto/spake2.hpp"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "i18n/context.hpp"

namespace quillet::crypto {
namespace {

using Bytes32 = std::array<uint8_t, 32>;

// python-spake2's M and N for Ed25519: HKDF-SHA256(seed "M" / "N", info "SPAKE2 arbitrary
// element") taken as a y coordinate, stepped up to the first curve point, times the cofactor.
constexpr Bytes32 kM = {0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f,
                        0x8c, 0x78, 0x54, 0x96, 0x3b, 0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6,
                        0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
// kM blinds side A's element and kN side B's; each side unblinds the peer's element with the other
// constant.
constexpr Bytes32 kN = {0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72,
                        0xea, 0xf9, 0xc3, 0xc6, 0x32, 0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65,
                        0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};

// HKDF info for the password scalar; it must match the peer implementation byte for byte, or the
// two sides compute different password scalars.
constexpr std::string_view kPasswordInfo = "SPAKE2 pw";

// ASCII 'A' or 'B'; the tests check message()[0] against these letters.
uint8_t side_byte(Spake2Side side) {
  return side == Spake2Side::A ? 0x41 : 0x42;
}

Status ensure_sodium() {
  // The static local runs sodium_init only once, even across threads, and later calls reuse its
  // result; 0 and 1 both count as success.
  static const int rc = sodium_init();
  if (rc < 0) return fail(Error::message("libsodium could not be initialised"));
  return {};
}

// Overwrites a secret temporary when it goes out of scope.
struct Wiper {
  std::span<uint8_t> bytes;
  // sodium_memzero is used so the compiler cannot drop the wipe as a dead store.
  ~Wiper() { sodium_memzero(bytes.data(), bytes.size()); }
};

bool sha256(std::span<const uint8_t> data, uint8_t* out) {
  unsigned int len = 0;
  // Both the return code and the written length are checked; out must have room for 32 bytes.
  return EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr) == 1 && len == 32;
}

// HKDF-SHA256 with an empty salt (the same as 32 zero bytes).
bool hkdf_sha256(std::span<const uint8_t> ikm, std::string_view info, std::span<uint8_t> out) {
  // The context keeps its own reference to the algorithm, so the fetched handle can be freed right
  // after the context is made.
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return false;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return false;
  uint8_t salt[32] = {};
  uint8_t empty = 0;  // OpenSSL refuses a null key even when its length is zero
  auto* key = ikm.empty() ? &empty : const_cast<uint8_t*>(ikm.data());
  // A mutable array, because the parameter constructor takes char*; length 0 makes OpenSSL measure
  // the string itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string("digest", digest, 0),
      OSSL_PARAM_construct_octet_string("key", key, ikm.size()),
      OSSL_PARAM_construct_octet_string("salt", salt, sizeof salt),
      OSSL_PARAM_construct_octet_string("info", const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  // The derive fills exactly out.size() bytes: 48 for the password scalar.
  const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

// The password's HKDF output is read as a big-endian number and reduced modulo the group order.
bool password_to_scalar(std::span<const uint8_t> password, Bytes32& scalar) {
  // The 48 HKDF bytes are reversed into the low half of a 64-byte little-endian buffer, the input
  // size scalar_reduce wants. For example, expanded[47], the least significant byte, becomes
  // little[0], and little[48..63] stay zero.
  std::array<uint8_t, 48> expanded{};
  std::array<uint8_t, 64> little{};
  // The wipers clear both buffers on every return, including an HKDF failure.
  Wiper w1{expanded}, w2{little};
  if (!hkdf_sha256(password, kPasswordInfo, expanded)) return false;
  std::reverse_copy(expanded.begin(), expanded.end(), little.begin());
  crypto_core_ed25519_scalar_reduce(scalar.data(), little.data());
  return true;
}

// A value below the group order is unchanged by reduction. Any larger one comes back different and
// fails the comparison, and zero passes reduction but is refused by sodium_is_zero.
bool is_reduced_nonzero(const Bytes32& scalar) {
  std::array<uint8_t, 64> wide{};
  Bytes32 reduced{};
  Wiper w1{wide}, w2{reduced};
  std::copy(scalar.begin(), scalar.end(), wide.begin());
  crypto_core_ed25519_scalar_reduce(reduced.data(), wide.data());
  return sodium_memcmp(reduced.data(), scalar.data(), 32) == 0 &&
         !sodium_is_zero(scalar.data(), 32);
}

// The one error finish gives for every peer fault, so callers cannot tell which check failed.
Error invalid_exchange() {
  return tr_error("crypto.invalid_exchange");
}

}  // namespace

Result<Spake2> Spake2::start(Spake2Side side, std::span<const uint8_t> password,
                             std::span<const uint8_t> id_a, std::span<const uint8_t> id_b) {
  // libsodium must be initialised before scalar_random draws from it.
  if (auto ok = ensure_sodium(); !ok) return fail(ok.error());
  Bytes32 scalar{};
  // The local copy is wiped once start_with_scalar has copied it into the new exchange.
  Wiper w{scalar};
  crypto_core_ed25519_scalar_random(scalar.data());
  return start_with_scalar(side, password, id_a, id_b, scalar);
}

Result<Spake2> Spake2::start_with_scalar(Spake2Side side, std::span<const uint8_t> password,
                                         std::span<const uint8_t> id_a,
                                         std::span<const uint8_t> id_b, const Bytes32& scalar) {
  if (auto ok = ensure_sodium(); !ok) return fail(ok.error());
  // This guards the test seam as well: an unreduced or zero scalar never reaches the group
  // operations.
  if (!is_reduced_nonzero(scalar)) {
    return fail(Error::message("SPAKE2 scalar must be reduced and nonzero"));
  }
  Spake2 s;
  s.side_ = side;
  s.scalar_ = scalar;
  // The three hashes fill transcript_head_ at offsets 0, 32 and 64, so finish needs neither the
  // password nor the identities again.
  if (!password_to_scalar(password, s.password_scalar_) ||
      !sha256(password, s.transcript_head_.data()) ||
      !sha256(id_a, s.transcript_head_.data() + 32) ||
      !sha256(id_b, s.transcript_head_.data() + 64)) {
    return fail(Error::message("SPAKE2 hashing failed"));
  }
  // Unblinded or blinding alone, either point would let an observer test passwords offline.
  Bytes32 own{}, blinding{};
  Wiper w1{own}, w2{blinding};
  const Bytes32& blind_base = side == Spake2Side::A ? kM : kN;
  s.message_[0] = side_byte(side);
  // The noclamp variants use the reduced scalar as it is; clamping would change it and the peer
  // could no longer agree. A nonzero return from any step fails the start.
  if (crypto_scalarmult_ed25519_base_noclamp(own.data(), s.scalar_.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(blinding.data(), s.password_scalar_.data(),
                                        blind_base.data()) != 0 ||
      crypto_core_ed25519_add(s.message_.data() + 1, own.data(), blinding.data()) != 0) {
    return fail(Error::message("SPAKE2 group operation failed"));
  }
  return s;
}

// Every field is copied before the source is wiped. The source keeps its message but refuses
// finish, because wipe sets finished_.
Spake2::Spake2(Spake2&& other) noexcept
    : side_(other.side_),
      finished_(other.finished_),
      scalar_(other.scalar_),
      password_scalar_(other.password_scalar_),
      transcript_head_(other.transcript_head_),
      message_(other.message_) {
  other.wipe();
}

Spake2& Spake2::operator=(Spake2&& other) noexcept {
  // Without the self-check, a self-move would wipe the object's own secrets.
  if (this != &other) {
    side_ = other.side_;
    finished_ = other.finished_;
    scalar_ = other.scalar_;
    password_scalar_ = other.password_scalar_;
    transcript_head_ = other.transcript_head_;
    message_ = other.message_;
    other.wipe();
  }
  return *this;
}

Spake2::~Spake2() {
  wipe();
}

// message_ is left intact, since it is public; only the secrets are zeroed.
void Spake2::wipe() {
  finished_ = true;
  sodium_memzero(scalar_.data(), scalar_.size());
  sodium_memzero(password_scalar_.data(), password_scalar_.size());
  sodium_memzero(transcript_head_.data(), transcript_head_.size());
}

Result<std::array<uint8_t, 32>> Spake2::finish(std::span<const uint8_t> peer_message) {
  // Refuses a second call and any moved-from object.
  if (finished_) return fail(invalid_exchange());
  // Wipes on every return, success or failure, so a rejected peer message also uses up the
  // exchange.
  struct WipeOnExit {
    Spake2& self;
    ~WipeOnExit() { self.wipe(); }
  } wipe_on_exit{*this};

  const Spake2Side peer_side = side_ == Spake2Side::A ? Spake2Side::B : Spake2Side::A;
  // Needs exactly 33 bytes and the opposite side's byte, so a B refuses a message from another B.
  if (peer_message.size() != message_.size() || peer_message[0] != side_byte(peer_side)) {
    return fail(invalid_exchange());
  }
  const uint8_t* peer_element = peer_message.data() + 1;
  // Refuses non-canonical encodings, points off the curve, small-order points and points
  // outside the prime-order subgroup; our own element coming back is a reflection.
  if (crypto_core_ed25519_is_valid_point(peer_element) != 1 ||
      sodium_memcmp(peer_element, message_.data() + 1, 32) == 0) {
    return fail(invalid_exchange());
  }

  // For A: unblinding = pw·N, peer_own = Y − pw·N = y·G, and shared = x·y·G. B reaches the same
  // point from its side.
  const Bytes32& unblind_base = side_ == Spake2Side::A ? kN : kM;
  Bytes32 unblinding{}, peer_own{}, shared{};
  Wiper w1{unblinding}, w2{peer_own}, w3{shared};
  // The last step also refuses a peer whose unblinded point is the identity.
  if (crypto_scalarmult_ed25519_noclamp(unblinding.data(), password_scalar_.data(),
                                        unblind_base.data()) != 0 ||
      crypto_core_ed25519_sub(peer_own.data(), peer_element, unblinding.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(shared.data(), scalar_.data(), peer_own.data()) != 0) {
    return fail(invalid_exchange());
  }

  // H(H(pw) | H(idA) | H(idB) | A's element | B's element | K)
  std::array<uint8_t, 96 + 32 * 3> transcript{};
  Wiper w4{transcript};
  // Elements go in A-then-B order whichever side is local, so both transcripts come out identical.
  const uint8_t* element_a = side_ == Spake2Side::A ? message_.data() + 1 : peer_element;
  const uint8_t* element_b = side_ == Spake2Side::A ? peer_element : message_.data() + 1;
  // 96 head bytes, then A's element at 96, B's at 128 and K at 160: 192 bytes in all.
  auto out = std::copy(transcript_head_.begin(), transcript_head_.end(), transcript.begin());
  out = std::copy_n(element_a, 32, out);
  out = std::copy_n(element_b, 32, out);
  std::copy(shared.begin(), shared.end(), out);
  std::array<uint8_t, 32> key{};
  // The key is SHA-256 over the full 192-byte transcript.
  if (!sha256(transcript, key.data())) return fail(Error::message("SPAKE2 hashing failed"));
  return key;
}

}  // namespace quillet::crypto
