/*
 * Checks the layout and determinism of encode_png by parsing its output by hand. chunks_of splits
 * the file and checks every CRC, and image_data joins the IDAT data and inflates it into filtered
 * rows. Tests then read the filter bytes and zlib header bits directly. Further tests compare
 * against ImageMagick's convert in a temporary directory, in both directions.
 */
#include "image/png.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "i18n/i18n.hpp"
#include "image/fingerprint.hpp"
#include "image/test_images.hpp"
#include "lib/sha256.hpp"
#include "lib/test_support.hpp"
#include "lib/text.hpp"

namespace quillet::image {
namespace {

using namespace testing;

struct Chunk {
  std::string type;
  std::vector<uint8_t> data;
};

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The chunks of `png`, each checked for a correct CRC.
std::vector<Chunk> chunks_of(const std::vector<uint8_t>& png) {
  const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  EXPECT_TRUE(png.size() >= 8 && std::equal(signature, signature + 8, png.begin()));
  std::vector<Chunk> chunks;
  // A chunk whose declared length runs past the end stops the walk instead of reading beyond the
  // buffer.
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t length = be32(&png[at]);
    if (at + 12 + length > png.size()) break;
    chunks.push_back({std::string(png.begin() + at + 4, png.begin() + at + 8),
                      std::vector<uint8_t>(png.begin() + at + 8, png.begin() + at + 8 + length)});
    // The CRC is recomputed over the type and the data, the same span append_chunk hashes.
    EXPECT_EQ(be32(&png[at + 8 + length]), ::crc32_z(0, &png[at + 4], 4 + length))
        << chunks.back().type;
    at += 12 + length;
  }
  return chunks;
}

// The zlib stream of all IDAT chunks, and the rows it inflates to (filter byte first).
struct ImageData {
  std::vector<uint8_t> zlib;
  std::vector<uint8_t> rows;
};

ImageData image_data(const std::vector<Chunk>& chunks, uint32_t width, uint32_t height) {
  ImageData data;
  for (const Chunk& chunk : chunks) {
    if (chunk.type == "IDAT")
      data.zlib.insert(data.zlib.end(), chunk.data.begin(), chunk.data.end());
  }
  // Each inflated row is one filter byte followed by width x 4 bytes; the second EXPECT checks
  // that the stream fills exactly that.
  data.rows.resize(size_t{height} * (1 + size_t{width} * 4));
  uLongf length = data.rows.size();
  EXPECT_EQ(::uncompress(data.rows.data(), &length, data.zlib.data(), data.zlib.size()), Z_OK);
  EXPECT_EQ(length, data.rows.size());
  return data;
}

class PngTest : public ::testing::Test {
 protected:
  void SetUp() override { i18n::set_language("en"); }
};

TEST_F(PngTest, CompressibleImageIsSubFilteredOnEveryRowAtTheFastLevelWithOnlyCriticalChunks) {
  const uint32_t width = 97, height = 61;
  const auto pixels = drawing(width, height);
  const auto png = encode_png(width, height, pixels);
  ASSERT_TRUE(png) << png.error().full_form();
  // Under a quarter of the raw pixel size, which stored rows cannot reach.
  EXPECT_LT(png->size(), pixels.size() / 4);

  const auto chunks = chunks_of(*png);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].type, "IHDR");
  EXPECT_EQ(chunks[1].type, "IDAT");
  EXPECT_EQ(chunks[2].type, "IEND");
  const std::vector<uint8_t> ihdr = {0, 0, 0, 97, 0, 0, 0, 61, 8, 6, 0, 0, 0};
  EXPECT_EQ(chunks[0].data, ihdr);

  const ImageData data = image_data(chunks, width, height);
  // The top two bits of the second zlib header byte give the compression level, and 0 is the
  // fastest.
  EXPECT_EQ(data.zlib[1] >> 6, 0) << "zlib header does not announce the fastest level";
  // Undo the Sub filter by hand: every row must carry filter 1 and give the pixels back.
  const size_t stride = 1 + size_t{width} * 4;
  std::vector<uint8_t> restored;
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* row = &data.rows[y * stride];
    ASSERT_EQ(row[0], 1) << "row " << y;
    for (size_t i = 0; i < size_t{width} * 4; ++i) {
      // Sub stores each byte minus the byte one RGBA pixel (4 bytes) earlier in the row, with 0
      // used for the first pixel; adding that back undoes it.
      const uint8_t left = i >= 4 ? restored[restored.size() - 4] : 0;
      restored.push_back(static_cast<uint8_t>(row[1 + i] + left));
    }
  }
  EXPECT_EQ(restored, pixels);
}

TEST_F(PngTest, IncompressibleImageIsStoredUnfilteredInMebibyteIdatChunks) {
  const uint32_t width = 700, height = 400;
  const auto pixels = noise(width, height);
  const auto png = encode_png(width, height, pixels);
  ASSERT_TRUE(png) << png.error().full_form();

  const auto chunks = chunks_of(*png);
  // 700 x 400 stored rows come to 400 x 2801 = 1,120,400 bytes, more than 1 MiB, so the data
  // splits into a full 1 MiB IDAT and a second IDAT holding the rest.
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[1].type, "IDAT");
  EXPECT_EQ(chunks[1].data.size(), idat_chunk_size);
  EXPECT_EQ(chunks[2].type, "IDAT");
  EXPECT_EQ(chunks[3].type, "IEND");

  const ImageData data = image_data(chunks, width, height);
  // Bits 1 and 2 of the first deflate byte give the block type, and 0 means stored.
  EXPECT_EQ((data.zlib[2] >> 1) & 3, 0) << "first deflate block is not stored";
  const size_t stride = 1 + size_t{width} * 4;
  for (uint32_t y = 0; y < height; ++y) {
    ASSERT_EQ(data.rows[y * stride], 0) << "row " << y;
    // Pixel row y starts at y x width x 4, which is the stride without its filter byte.
    ASSERT_TRUE(std::equal(pixels.begin() + y * (stride - 1),
                           pixels.begin() + (y + 1) * (stride - 1),
                           data.rows.begin() + y * stride + 1));
  }
}

TEST_F(PngTest, EqualPixelsGiveEqualBytesAgainAndAfterADecode) {
  for (const auto& pixels : {drawing(97, 61), noise(97, 61)}) {
    const auto first = encode_png(97, 61, pixels);
    const auto second = encode_png(97, 61, pixels);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    const auto decoded = decode_png(*first);
    ASSERT_TRUE(decoded) << decoded.error().full_form();
    EXPECT_EQ(decoded->rgba, pixels);
    // Re-encoding the decoded pixels must give the same bytes, and with them the same PNG
    // fingerprint.
    const auto again = encode_png(decoded->width, decoded->height, decoded->rgba);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(image_fingerprint(97, 61, *again), image_fingerprint(97, 61, *first));
  }
}

// Peers compare image fingerprints over PNG bytes, so every build must write the very same
// bytes; a new zlib or libspng that changes them breaks that and shows up here first.
TEST_F(PngTest, OutputBytesArePinned) {
  // Pins one compressible drawing and one small noise image, the latter held in the variable named
  // stored.
  const auto compressed = encode_png(97, 61, drawing(97, 61));
  const auto stored = encode_png(31, 17, noise(31, 17));
  ASSERT_TRUE(compressed && stored);
  EXPECT_EQ(text::lower_hex(sha256(*compressed)),
            "fbc68f281b49ab0815860187dbf77d2947b2f275515a8bf5071defe1907f3f04");
  EXPECT_EQ(text::lower_hex(sha256(*stored)),
            "87820b39932d62be28736c963c65acce05ab8223aded854a19cd652c566df8e5");
}

TEST_F(PngTest, ZeroWidthOrHeightFailsInTheHeader) {
  // Each zero case passes the size check with an empty span and must then fail in libspng's header
  // step.
  for (const auto& [width, height] : {std::pair{0u, 5u}, {5u, 0u}, {0u, 0u}}) {
    const auto png = encode_png(width, height, {});
    ASSERT_FALSE(png);
    EXPECT_EQ(png.error().short_form(), i18n::tr("image.encode_header_failed"));
    // spng_error places the translated key over the library's text, so there are at least two
    // messages.
    EXPECT_GE(png.error().messages().size(), 2u) << "the library's error is kept beneath";
  }
}

TEST_F(PngTest, ImageMagickReadsOurPngsAsTheSamePixels) {
  ::quillet::testing::TempDir dir;
  const uint32_t width = 97, height = 61;
  for (const auto& pixels : {drawing(width, height), noise(width, height)}) {
    const auto png = encode_png(width, height, pixels);
    ASSERT_TRUE(png);
    write_file(dir.path() / "ours.png", *png);
    // convert writes the decoded pixels as raw 8-bit RGBA, which can be compared byte for byte.
    ASSERT_TRUE(convert((dir.path() / "ours.png").string() +
                        " -depth 8 rgba:" + (dir.path() / "out.rgba").string()));
    EXPECT_EQ(read_file(dir.path() / "out.rgba"), pixels);
  }
}

TEST_F(PngTest, ReadsImageMagickRgbaPngsPlainAndInterlaced) {
  ::quillet::testing::TempDir dir;
  const uint32_t width = 97, height = 61;
  const auto pixels = drawing(width, height);
  write_file(dir.path() / "in.rgba", pixels);
  // "PNG" interlacing makes convert write an Adam7 file, which exercises the interlaced decode;
  // PNG32 forces 8-bit RGBA.
  for (const std::string interlace : {"None", "PNG"}) {
    const auto file = dir.path() / ("theirs-" + interlace + ".png");
    ASSERT_TRUE(convert("-size 97x61 -depth 8 rgba:" + (dir.path() / "in.rgba").string() +
                        " -interlace " + interlace + " PNG32:" + file.string()));
    const auto decoded = decode_png(read_file(file));
    ASSERT_TRUE(decoded) << interlace << ": " << decoded.error().full_form();
    EXPECT_EQ(decoded->width, width);
    EXPECT_EQ(decoded->height, height);
    EXPECT_EQ(decoded->rgba, pixels) << interlace;
  }
}

}  // namespace
}  // namespace quillet::image
