/*
 * Checks both SHA-256 paths against known digests, feeding each input whole and then in pieces of
 * several sizes. It also checks that finish and a move leave the hasher or its source starting
 * afresh.
 */
#include "lib/sha256.hpp"
#include "lib/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quillet {
namespace {

// Views the text's bytes without copying; the view is valid only while the text lives.
std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

struct Vector {
  std::string input;
  std::string digest;
};

// FIPS 180-2 examples, plus 1000 bytes that span several blocks.
const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
};

TEST(Sha256, KnownDigestsWholeAndInPieces) {
  for (const Vector& vector : kVectors) {
    EXPECT_EQ(text::lower_hex(sha256(bytes_of(vector.input))), vector.digest)
        << vector.input.size();
    // Pieces that end inside, at and just past a 64-byte block.
    for (size_t piece : {1u, 7u, 64u, 65u}) {
      Sha256Hasher hasher;
      // substr clamps the last piece: 1000 bytes fed 64 at a time are 15 full blocks and then a
      // 40-byte piece.
      for (size_t at = 0; at < vector.input.size(); at += piece) {
        hasher.update(bytes_of(std::string_view(vector.input).substr(at, piece)));
      }
      EXPECT_EQ(text::lower_hex(hasher.finish()), vector.digest)
          << vector.input.size() << " by " << piece;
    }
  }
}

TEST(Sha256, FinishStartsAfresh) {
  Sha256Hasher hasher;
  hasher.update(bytes_of("abc"));
  EXPECT_EQ(text::lower_hex(hasher.finish()), kVectors[1].digest);
  // The second finish has no input since the first one, so it must equal the empty-input digest.
  EXPECT_EQ(text::lower_hex(hasher.finish()), kVectors[0].digest);
  hasher.update(bytes_of("abc"));
  EXPECT_EQ(text::lower_hex(hasher.finish()), kVectors[1].digest);
}

TEST(Sha256, MoveCarriesTheRunningDigest) {
  Sha256Hasher source;
  source.update(bytes_of("ab"));
  // The move carries the state after "ab", so adding "c" must give the digest of "abc".
  Sha256Hasher target(std::move(source));
  target.update(bytes_of("c"));
  EXPECT_EQ(text::lower_hex(target.finish()), kVectors[1].digest);
  source.update(bytes_of("abc"));  // NOLINT(bugprone-use-after-move): the source starts afresh
  // Only the later "abc" counts, since the "ab" went with the move.
  EXPECT_EQ(text::lower_hex(source.finish()), kVectors[1].digest);
}

}  // namespace
}  // namespace quillet
