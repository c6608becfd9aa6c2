/*
 * Tests the receiving side of an image transfer: `begin_image_receive` checks the declared
 * dimensions and size, `receive_image_chunk` takes strictly sequential chunks, and
 * `finish_image_receive` checks the digest, the fingerprint and the PNG before returning decoded
 * pixels. Each table-driven test lists cases with the expected error key. The key is turned into
 * English text and compared with the outermost message, so the row that fails shows which check
 * won. `receive_whole` drives the three calls the way a sender would, and `with_header` makes a
 * PNG whose header claims other dimensions.
 */
#include "image/receive.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "i18n/i18n.hpp"
#include "image/fingerprint.hpp"
#include "image/limits.hpp"
#include "image/png.hpp"
#include "image/test_images.hpp"
#include "lib/sha256.hpp"
#include "lib/test_support.hpp"

namespace quillet::image {
namespace {

using namespace testing;

class ReceiveTest : public ::testing::Test {
 protected:
  // Error texts are compared in English, so each test fixes the language before it runs.
  void SetUp() override { i18n::set_language("en"); }
};

// The outcome's key as its English text, or "" for success.
template <class T>
std::string outcome(const Result<T>& result) {
  // A success maps to "", so a case whose key is "" expects success; a failure gives only the
  // outermost message, not its causes.
  return result ? "" : result.error().short_form();
}

std::string text(const char* key) {
  // A key of length zero is not looked up but gives "", matching what `outcome` returns for a
  // success.
  return key[0] ? i18n::tr(key) : "";
}

TEST_F(ReceiveTest, StartChecksInOrder) {
  struct Case {
    uint32_t width, height;
    uint64_t size;
    const char* key;
  };
  // Rows come in pairs per key, near the edge of each check: zero dimensions are reported even
  // when the size is zero too, 4096×4096 passes while 4096×4097 hits the pixel limit, and a size
  // of zero or of `max_png_size + 1` fails only after the dimensions pass.
  const Case cases[] = {
      {0, 5, 100, "image.zero_dimensions"},
      {5, 0, 0, "image.zero_dimensions"},  // before the size
      {0x80000000, 0x80000000, 100, "image.dimensions_too_large"},
      {0xffffffff, 0xffffffff, 100, "image.dimensions_too_large"},
      {0x80000000, 0x7fffffff, 100, "image.pixel_size_limit"},
      {4096, 4097, 100, "image.pixel_size_limit"},
      {4096, 4096, 0, "image.transfer_size_limit"},
      {1, 1, max_png_size + 1, "image.transfer_size_limit"},
      {4096, 4096, max_png_size, ""},
      {1, 1, 1, ""},
  };
  for (const Case& c : cases) {
    const auto assembly = begin_image_receive(1, c.width, c.height, c.size);
    EXPECT_EQ(outcome(assembly), text(c.key)) << c.width << "x" << c.height << " " << c.size;
    // Only an accepted start is inspected; a new assembly has received nothing yet.
    if (assembly) {
      EXPECT_EQ(assembly->received(), 0u);
    }
  }
}

TEST_F(ReceiveTest, ChunkChecksInOrder) {
  struct Step {
    uint64_t offset;
    size_t length;
  };
  struct Case {
    const char* name;
    uint64_t size;
    std::vector<Step> steps;  // all but the last succeed
    const char* key;
    // Bytes held after the last step: a refused chunk must leave the count where the previous
    // chunk left it.
    uint64_t received_after;
  };
  // `chunk_size` is the largest chunk accepted; one byte more is refused.
  const uint64_t mib = chunk_size;
  // For example "overrun": 1.5 MiB is declared, the first 1 MiB chunk fits, and a second 1 MiB at
  // offset `mib` would reach 2 MiB, so it is refused and `received` stays at `mib`. "size check
  // first" has a bad offset too, yet the zero length is what is reported.
  const Case cases[] = {
      {"empty", 100, {{0, 0}}, "image.invalid_chunk_size", 0},
      {"over 1 MiB", 3 * mib, {{0, mib + 1}}, "image.invalid_chunk_size", 0},
      {"size check first", 100, {{7, 0}}, "image.invalid_chunk_size", 0},
      {"repeated", 3 * mib, {{0, mib}, {0, 10}}, "image.nonsequential_offset", mib},
      {"gap", 3 * mib, {{0, mib}, {mib + 1, 10}}, "image.nonsequential_offset", mib},
      {"overrun", mib + mib / 2, {{0, mib}, {mib, mib}}, "image.declared_size_exceeded", mib},
      {"exact", mib + 1, {{0, mib}, {mib, 1}}, "", mib + 1},
  };
  for (const Case& c : cases) {
    auto assembly = begin_image_receive(1, 16, 16, c.size);
    ASSERT_TRUE(assembly);
    // One buffer serves every step, each taking its first `length` bytes; `noise` yields 4 bytes
    // per pixel, so 4 × (mib + 1) bytes covers any step.
    const auto bytes = noise(mib + 1, 1);
    // A default `Status` holds success, so the first step runs and the loop guard passes.
    Status last;
    for (const Step& step : c.steps) {
      // Only the last step may fail; an earlier failure would make the case test the wrong check.
      ASSERT_TRUE(last) << c.name << ": an earlier step failed";
      last = receive_image_chunk(*assembly, step.offset, std::span(bytes).first(step.length));
    }
    EXPECT_EQ(outcome(last), text(c.key)) << c.name;
    EXPECT_EQ(assembly->received(), c.received_after) << c.name;
  }
}

// A whole transfer as the dispatcher drives it: start, chunks of 1 MiB, end.
Result<ReceivedImage> receive_whole(const std::vector<uint8_t>& png, uint32_t width,
                                    uint32_t height, const wire::Sha256& digest,
                                    uint64_t fingerprint) {
  auto assembly = begin_image_receive(fingerprint, width, height, png.size());
  if (!assembly) return fail(assembly.error());
  for (size_t offset = 0; offset < png.size(); offset += chunk_size) {
    // The last piece holds the rest: 2.5 MiB goes as 1 MiB, 1 MiB, 0.5 MiB.
    const size_t piece = std::min(chunk_size, png.size() - offset);
    auto added = receive_image_chunk(*assembly, offset, std::span(png).subspan(offset, piece));
    if (!added) return fail(added.error());
  }
  return finish_image_receive(std::move(*assembly), digest);
}

Result<ReceivedImage> receive_whole(const std::vector<uint8_t>& png, uint32_t width,
                                    uint32_t height) {
  // The digest and fingerprint match these bytes, so only the PNG and the dimensions are under
  // test.
  return receive_whole(png, width, height, sha256(png), image_fingerprint(width, height, png));
}

TEST_F(ReceiveTest, ShortEndShowsBothSizes) {
  // 2,000,000 bytes are declared but chunk_size/4 × 1 pixels at 4 bytes each, 1,048,576 bytes,
  // arrive. The digest matches them, so finishing reports the size, in decimal megabytes: 2 MB and
  // 1.05 MB.
  auto assembly = begin_image_receive(1, 16, 16, 2'000'000);
  ASSERT_TRUE(assembly);
  const auto bytes = noise(chunk_size / 4, 1);
  ASSERT_TRUE(receive_image_chunk(*assembly, 0, bytes));
  const auto image = finish_image_receive(std::move(*assembly), sha256(bytes));
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().full_form(), "Image size mismatch: expected 2 MB, received 1.05 MB");
}

TEST_F(ReceiveTest, ReturnsTheDecodedPixelsOfAVerifiedPng) {
  const auto pixels = drawing(40, 30);
  const auto png = encode_png(40, 30, pixels);
  ASSERT_TRUE(png);
  const auto image = receive_whole(*png, 40, 30);
  ASSERT_TRUE(image) << image.error().full_form();
  EXPECT_EQ(image->fingerprint, image_fingerprint(40, 30, *png));
  EXPECT_EQ(image->width, 40u);
  EXPECT_EQ(image->height, 30u);
  // The decoded RGBA equals the encoded pixels byte for byte.
  EXPECT_EQ(image->pixels, pixels);
}

// PNG bytes with the IHDR data replaced and its CRC made right again.
std::vector<uint8_t> with_header(std::vector<uint8_t> png, uint32_t width, uint32_t height) {
  // In a PNG the 8-byte signature and the IHDR chunk's length and type come first, so width sits
  // at bytes 16–19 and height at 20–23, big-endian.
  for (int i = 0; i < 4; ++i) {
    png[16 + i] = static_cast<uint8_t>(width >> (24 - 8 * i));
    png[20 + i] = static_cast<uint8_t>(height >> (24 - 8 * i));
  }
  // The CRC covers the chunk type and its 13 data bytes (17 bytes from offset 12) and follows them
  // at 29, big-endian.
  const uint32_t crc = static_cast<uint32_t>(::crc32_z(0, &png[12], 17));
  for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  return png;
}

TEST_F(ReceiveTest, EndChecksInOrder) {
  ::quillet::testing::TempDir dir;
  const auto pixels = drawing(6, 4);
  const auto ours = encode_png(6, 4, pixels);
  ASSERT_TRUE(ours);
  // The raw pixels go to a file so that `convert` can read them as `rgba:` input.
  write_file(dir.path() / "in.rgba", pixels);
  // Another encoder's PNGs of the same picture, in formats we do not take.
  const auto foreign = [&](const std::string& format) {
    const auto file = dir.path() / "foreign.png";
    // `format` ends in a `PNG24:` or `PNG64:` prefix that is joined to the output path and picks
    // the output format.
    EXPECT_TRUE(convert("-size 6x4 -depth 8 rgba:" + (dir.path() / "in.rgba").string() + " " +
                        format + file.string()));
    return read_file(file);
  };
  const auto rgb = foreign("-alpha off -define png:color-type=2 PNG24:");
  const auto deep = foreign("-depth 16 PNG64:");
  // In the IHDR, byte 24 is the bit depth and byte 25 the colour type, 2 being RGB without alpha;
  // these make sure the cases below get the formats they name.
  ASSERT_EQ(rgb.at(25), 2) << "convert did not write an RGB PNG";
  ASSERT_EQ(deep.at(24), 16) << "convert did not write a 16-bit PNG";

  struct Case {
    const char* name;
    std::vector<uint8_t> png;
    uint32_t width, height;
    std::optional<wire::Sha256> digest;  // default: the right one
    // Default: the right fingerprint for the case's width, height and bytes.
    std::optional<uint64_t> fingerprint;
    const char* key;
  };
  // The default fingerprint uses the declared dimensions, so "other dimensions" (4×6 declared for
  // a 6×4 PNG) passes the fingerprint check and fails only against the decoded header. The
  // 4096×4097 header carries a valid CRC, so the case reaches the decoded-size check.
  const std::vector<Case> cases = {
      {"checksum", *ours, 6, 4, wire::Sha256{}, {}, "image.checksum_mismatch"},
      {"fingerprint", *ours, 6, 4, {}, 42, "image.fingerprint_mismatch"},
      {"not a PNG", noise(100, 1), 6, 4, {}, {}, "image.read_header_failed"},
      {"RGB by convert", rgb, 6, 4, {}, {}, "image.unsupported_format"},
      {"16 bit by convert", deep, 6, 4, {}, {}, "image.unsupported_format"},
      {"over 64 MiB of pixels",
       with_header(*ours, 4096, 4097),
       6,
       4,
       {},
       {},
       "image.decoded_size_limit"},
      {"truncated",
       std::vector<uint8_t>(ours->begin(), ours->end() - 30),
       6,
       4,
       {},
       {},
       "image.decode_failed"},
      {"other dimensions", *ours, 4, 6, {}, {}, "image.dimensions_mismatch"},
  };
  for (const Case& c : cases) {
    const auto image =
        receive_whole(c.png, c.width, c.height, c.digest.value_or(sha256(c.png)),
                      c.fingerprint.value_or(image_fingerprint(c.width, c.height, c.png)));
    EXPECT_EQ(outcome(image), text(c.key)) << c.name;
    const std::string_view key = c.key;
    // Header and decode failures keep the decoder's own message beneath the translated one, giving
    // a chain of two.
    if (!image && (key == "image.read_header_failed" || key == "image.decode_failed")) {
      EXPECT_EQ(image.error().messages().size(), 2u) << c.name << ": the decoder's error beneath";
    }
  }
}

}  // namespace
}  // namespace quillet::image
