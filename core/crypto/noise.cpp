/*
 * Runs the Noise NNpsk0 handshake over X25519, ChaCha20-Poly1305 and BLAKE2s using OpenSSL.
 * `start` seeds the hash h and the chaining key ck from the protocol name and the prologue.
 * `write_message` and `read_message` then alternate, in the same order on both sides: they mix in
 * the pre-shared key, each ephemeral key and the X25519 result through `hkdf`, and encrypt each
 * payload under k with nonce n and h as associated data. `split` works only after both messages
 * and derives the two transport keys from ck. `SecretKey` wipes its bytes whenever a copy is
 * destroyed. `ChaChaPoly` keeps one keyed context and takes an explicit nonce on each call.
 */
#include "crypto/noise.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <climits>
#include <initializer_list>
#include <string>

namespace quillet::crypto {
namespace {

// Connection threads are detached and may still encrypt while the process exits; OpenSSL must
// not tear itself down under them.
[[maybe_unused]] const bool openssl_kept_until_exit =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;


// The OpenSSL error queue is per thread; it is emptied so that a later failure does not show
// an earlier reason.
Error openssl_error(std::string text) {
  // `ERR_get_error` gives the oldest queued error as the reason; `ERR_clear_error` below drops any
  // later ones.
  if (unsigned long code = ERR_get_error(); code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    text += " (";
    text += reason;
    text += ")";
  }
  ERR_clear_error();
  return Error::message(std::move(text));
}

using Bytes = std::span<const uint8_t>;

// Feeds the parts in order as one input, so blake2s({h, data}) is BLAKE2s(h || data). `mix_hash`
// passes h_ both as a part and as out, which works because every update runs before
// `EVP_DigestFinal_ex` writes out. Any digest length other than 32 counts as a failure.
Status blake2s(std::initializer_list<Bytes> parts, std::span<uint8_t, kKeySize> out) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_blake2s256(), nullptr) == 1;
  for (Bytes part : parts) ok = ok && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1;
  unsigned int size = 0;
  ok = ok && EVP_DigestFinal_ex(ctx.get(), out.data(), &size) == 1 && size == kKeySize;
  if (!ok) return fail(openssl_error("BLAKE2s failed"));
  return {};
}

// The key is always the full 32 bytes, and the MAC goes straight into out; a length other than 32
// is a failure.
Status hmac_blake2s(const SecretKey& key, Bytes data, SecretKey& out) {
  unsigned int size = 0;
  if (HMAC(EVP_blake2s256(), key.bytes().data(), kKeySize, data.data(), data.size(),
           out.mutable_bytes().data(), &size) == nullptr ||
      size != kKeySize) {
    return fail(openssl_error("HMAC-BLAKE2s failed"));
  }
  return {};
}

// HKDF as the Noise framework defines it, with two or three outputs.
Status hkdf(const SecretKey& chaining_key, Bytes input, std::span<SecretKey> outputs) {
  // temp_key is a `SecretKey`, so it is wiped on return, including on the early error path.
  SecretKey temp_key;
  if (auto status = hmac_blake2s(chaining_key, input, temp_key); !status) return status;
  // Holds the previous output followed by one counter byte; used grows from 0 to 32 after the
  // first output.
  std::array<uint8_t, kKeySize + 1> block{};
  size_t used = 0;
  Status status;
  // With two outputs, the first is HMAC(temp, 0x01) over 1 byte; it is copied into block[0..31],
  // and the second is HMAC(temp, out1 || 0x02) over 33 bytes. A third output would be HMAC(temp,
  // out2 || 0x03). The loop stops at the first failed HMAC.
  for (size_t i = 0; i < outputs.size() && status; ++i) {
    block[used] = static_cast<uint8_t>(i + 1);
    status = hmac_blake2s(temp_key, Bytes(block.data(), used + 1), outputs[i]);
    std::copy(outputs[i].bytes().begin(), outputs[i].bytes().end(), block.begin());
    used = kKeySize;
  }
  // block still holds the last output key, so it is wiped before returning.
  OPENSSL_cleanse(block.data(), block.size());
  return status;
}

// Four zero bytes, then the counter little-endian: counter 0x0102 gives iv[4] = 0x02, iv[5] = 0x01
// and zeros elsewhere.
std::array<uint8_t, 12> chacha_nonce(uint64_t counter) {
  std::array<uint8_t, 12> iv{};
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  return iv;
}

}  // namespace

SecretKey::SecretKey(std::span<const uint8_t, kKeySize> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

// Copies are defaulted member-wise, so each copy owns its own array and wipes only that array.
SecretKey::~SecretKey() {
  OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

void ChaChaPoly::Free::operator()(EVP_CIPHER_CTX* ctx) const {
  EVP_CIPHER_CTX_free(ctx);
}

Result<ChaChaPoly> ChaChaPoly::create(const SecretKey& key, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return fail(openssl_error("cipher context allocation failed"));
  // The context is wrapped before the initialisation call, so the failure return below still frees
  // it.
  ChaChaPoly cipher(ctx);
  // The IV is left null here; `seal` and `open` each supply one per call, which keeps the key
  // schedule.
  if (EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.bytes().data(), nullptr,
                        encrypt ? 1 : 0) != 1) {
    return fail(openssl_error("ChaCha20-Poly1305 set-up failed"));
  }
  return cipher;
}

Status ChaChaPoly::seal(uint64_t nonce, Bytes ad, Bytes plaintext, std::span<uint8_t> out) {
  // The plaintext may be at most 65535 − 16 = 65519 bytes, and out must be exactly plaintext plus
  // 16 bytes.
  if (plaintext.size() > kMaxNoiseMessage - kTagSize || out.size() != plaintext.size() + kTagSize)
    return fail(Error::message("Noise message too long"));
  auto iv = chacha_nonce(nonce);
  int size = 0;
  // Setting only the nonce keeps the key and restarts the authenticator.
  bool ok = EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, iv.data(), -1) == 1;
  ok = ok && (ad.empty() || EVP_CipherUpdate(ctx_.get(), nullptr, &size, ad.data(),
                                             static_cast<int>(ad.size())) == 1);
  int written = 0;
  ok = ok &&
       (plaintext.empty() || EVP_CipherUpdate(ctx_.get(), out.data(), &written, plaintext.data(),
                                              static_cast<int>(plaintext.size())) == 1);
  // The final call completes the authenticator; the tag can be read only after it.
  ok = ok && EVP_CipherFinal_ex(ctx_.get(), out.data() + written, &size) == 1;
  // The 16-byte tag is written right after the ciphertext, so the frame is ciphertext then tag.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize,
                                 out.data() + plaintext.size()) == 1;
  if (!ok) return fail(openssl_error("encryption failed"));
  return {};
}

Status ChaChaPoly::open(uint64_t nonce, Bytes ad, Bytes ciphertext, std::span<uint8_t> out) {
  // A bare 16-byte tag is valid: out is empty and the body is empty, so only the tag is checked.
  if (ciphertext.size() < kTagSize || ciphertext.size() > kMaxNoiseMessage ||
      out.size() != ciphertext.size() - kTagSize) {
    return fail(Error::message("invalid Noise message length"));
  }
  auto iv = chacha_nonce(nonce);
  Bytes tag = ciphertext.last(kTagSize);
  Bytes body = ciphertext.first(out.size());
  uint8_t spare = 0;
  // With an empty out, target points at a local byte, so target + written is still a valid pointer
  // for the final call.
  uint8_t* target = out.empty() ? &spare : out.data();
  int size = 0;
  int written = 0;
  bool ok = EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, iv.data(), -1) == 1;
  // The expected tag must be set before the final call, which compares against it and fails on a
  // mismatch.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize,
                                 const_cast<uint8_t*>(tag.data())) == 1;
  ok = ok && (ad.empty() || EVP_CipherUpdate(ctx_.get(), nullptr, &size, ad.data(),
                                             static_cast<int>(ad.size())) == 1);
  ok = ok && (body.empty() || EVP_CipherUpdate(ctx_.get(), target, &written, body.data(),
                                               static_cast<int>(body.size())) == 1);
  ok = ok && EVP_CipherFinal_ex(ctx_.get(), target + written, &size) == 1;
  if (!ok) {
    // The queue is cleared, and a fixed message replaces the OpenSSL reason, so no detail of the
    // failed check reaches the caller or a later error.
    ERR_clear_error();
    // Nothing of a forged message may be used by mistake.
    if (!out.empty()) OPENSSL_cleanse(out.data(), out.size());
    return fail(Error::message("decryption failed"));
  }
  return {};
}

void NoiseHandshake::FreeKey::operator()(EVP_PKEY* key) const {
  EVP_PKEY_free(key);
}

Result<NoiseHandshake> NoiseHandshake::start(HandshakeRole role, const PeerKey& psk,
                                             std::span<const uint8_t> prologue,
                                             std::optional<SecretKey> fixed_ephemeral) {
  NoiseHandshake state;
  state.role_ = role;
  state.psk_ = SecretKey(psk);
  state.fixed_ephemeral_ = std::move(fixed_ephemeral);
  // The protocol name is longer than a hash, so h starts as its hash.
  auto name = std::span(reinterpret_cast<const uint8_t*>(kNoiseProtocolName.data()),
                        kNoiseProtocolName.size());
  if (auto status = blake2s({name}, state.h_); !status) return fail(status.error());
  // The chaining key starts equal to h, before the prologue is mixed into h alone.
  std::copy(state.h_.begin(), state.h_.end(), state.ck_.mutable_bytes().begin());
  if (auto status = state.mix_hash(prologue); !status) return fail(status.error());
  return state;
}

// At step 2 this is false for both roles, so neither side may write again.
bool NoiseHandshake::is_my_turn() const {
  return (step_ == 0 && role_ == HandshakeRole::Initiator) ||
         (step_ == 1 && role_ == HandshakeRole::Responder);
}

// h becomes BLAKE2s(h || data), hashed in place.
Status NoiseHandshake::mix_hash(Bytes data) {
  return blake2s({h_, data}, h_);
}

// The first output replaces ck and the second becomes the new k. n restarts at 0 so that the fresh
// key is used from nonce 0.
Status NoiseHandshake::mix_key(Bytes input) {
  std::array<SecretKey, 2> out;
  if (auto status = hkdf(ck_, input, out); !status) return status;
  ck_ = out[0];
  k_ = out[1];
  n_ = 0;
  return {};
}

// The middle output goes into h and is not kept as a key; this is how the pre-shared key enters
// both ck and h.
Status NoiseHandshake::mix_key_and_hash(Bytes input) {
  std::array<SecretKey, 3> out;
  if (auto status = hkdf(ck_, input, out); !status) return status;
  ck_ = out[0];
  if (auto status = mix_hash(out[1].bytes()); !status) return status;
  k_ = out[2];
  n_ = 0;
  return {};
}

// Only the bytes appended from start onward are hashed, so the ephemeral key already in out is not
// hashed twice.
Status NoiseHandshake::encrypt_and_hash(Bytes plaintext, std::vector<uint8_t>& out) {
  size_t start = out.size();
  if (!k_) {
    out.insert(out.end(), plaintext.begin(), plaintext.end());
  } else {
    out.resize(start + plaintext.size() + kTagSize);
    auto cipher = ChaChaPoly::create(*k_, true);
    if (!cipher) return fail(cipher.error());
    // h as associated data ties the ciphertext to the whole transcript so far; n advances only
    // after a successful seal.
    if (auto status = cipher->seal(n_, h_, plaintext, std::span(out).subspan(start)); !status)
      return status;
    ++n_;
  }
  // The ciphertext, not the plaintext, is mixed into h, matching what the reader hashes.
  return mix_hash(std::span(out).subspan(start));
}

Result<std::vector<uint8_t>> NoiseHandshake::decrypt_and_hash(Bytes ciphertext) {
  std::vector<uint8_t> plaintext;
  if (!k_) {
    plaintext.assign(ciphertext.begin(), ciphertext.end());
  } else {
    // This check comes before the resize, so the subtraction below cannot wrap.
    if (ciphertext.size() < kTagSize) return fail(Error::message("Noise message too short"));
    plaintext.resize(ciphertext.size() - kTagSize);
    auto cipher = ChaChaPoly::create(*k_, false);
    if (!cipher) return fail(cipher.error());
    if (auto status = cipher->open(n_, h_, ciphertext, plaintext); !status)
      return fail(status.error());
    ++n_;
  }
  // A failed open returns earlier, so neither h nor n changes on a rejected message.
  if (auto status = mix_hash(ciphertext); !status) return fail(status.error());
  return plaintext;
}

Status NoiseHandshake::make_ephemeral(std::vector<uint8_t>& out) {
  EVP_PKEY* key = fixed_ephemeral_
                      ? EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                                     fixed_ephemeral_->bytes().data(), kKeySize)
                      : EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  if (key == nullptr) return fail(openssl_error("X25519 key generation failed"));
  // e_ owns the key from here on; `mix_ephemeral_agreement` later uses it together with re_.
  e_.reset(key);
  std::array<uint8_t, kKeySize> public_key{};
  size_t size = public_key.size();
  if (EVP_PKEY_get_raw_public_key(key, public_key.data(), &size) != 1 || size != kKeySize)
    return fail(openssl_error("X25519 public key export failed"));
  out.insert(out.end(), public_key.begin(), public_key.end());
  if (auto status = mix_hash(public_key); !status) return status;
  // With a pre-shared key the ephemeral key also enters the chaining key.
  return mix_key(public_key);
}

// This needs both e_ and re_. The writer at step 1 (the responder) received re_ at step 0, and the
// reader at step 1 (the initiator) made e_ at step 0.
Status NoiseHandshake::mix_ephemeral_agreement() {
  std::unique_ptr<EVP_PKEY, FreeKey> peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, re_.data(), re_.size()));
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new(e_.get(), nullptr), EVP_PKEY_CTX_free);
  // shared is a `SecretKey`, so the raw agreement is wiped on every return path.
  SecretKey shared;
  size_t size = kKeySize;
  if (!peer || !ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.mutable_bytes().data(), &size) != 1 || size != kKeySize) {
    return fail(openssl_error("X25519 key agreement failed"));
  }
  return mix_key(shared.bytes());
}

Result<std::vector<uint8_t>> NoiseHandshake::write_message(Bytes payload) {
  if (!is_my_turn()) return fail(Error::message("Noise message written out of turn"));
  std::vector<uint8_t> message;
  // Room for the ephemeral key, the payload and its tag.
  message.reserve(kKeySize + payload.size() + kTagSize);
  // The pre-shared key is mixed first in message 0, as the psk0 token requires, before the
  // ephemeral key.
  if (step_ == 0) {
    if (auto status = mix_key_and_hash(psk_.bytes()); !status) return fail(status.error());
  }
  if (auto status = make_ephemeral(message); !status) return fail(status.error());
  if (step_ == 1) {
    if (auto status = mix_ephemeral_agreement(); !status) return fail(status.error());
  }
  if (auto status = encrypt_and_hash(payload, message); !status) return fail(status.error());
  // step_ advances only when the whole message was built.
  ++step_;
  return message;
}

Result<std::vector<uint8_t>> NoiseHandshake::read_message(Bytes message) {
  if (finished() || is_my_turn()) return fail(Error::message("Noise message read out of turn"));
  // 48 bytes minimum: a 32-byte ephemeral key plus a 16-byte tag, since k is always set by this
  // point.
  if (message.size() < kKeySize + kTagSize) return fail(Error::message("Noise message too short"));
  if (message.size() > kMaxNoiseMessage) return fail(Error::message("Noise message too long"));
  // This mirrors `write_message` step for step, so both sides' h and ck stay equal.
  if (step_ == 0) {
    if (auto status = mix_key_and_hash(psk_.bytes()); !status) return fail(status.error());
  }
  std::copy_n(message.begin(), kKeySize, re_.begin());
  if (auto status = mix_hash(re_); !status) return fail(status.error());
  if (auto status = mix_key(re_); !status) return fail(status.error());
  if (step_ == 1) {
    if (auto status = mix_ephemeral_agreement(); !status) return fail(status.error());
  }
  auto payload = decrypt_and_hash(message.subspan(kKeySize));
  if (!payload) return payload;
  // step_ advances only after the payload has been authenticated.
  ++step_;
  return payload;
}

Result<std::pair<SecretKey, SecretKey>> NoiseHandshake::split() const {
  if (!finished()) return fail(Error::message("Noise handshake not finished"));
  std::array<SecretKey, 2> out;
  // Empty input gives HKDF(ck, ""); the first output is initiator to responder and the second is
  // the reverse.
  if (auto status = hkdf(ck_, {}, out); !status) return fail(status.error());
  return std::pair(out[0], out[1]);
}

}  // namespace quillet::crypto
