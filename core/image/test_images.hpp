#pragma once

#include <gtest/gtest.h>
#include <spng.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "crypto/test_sockets.hpp"

namespace quillet::image::testing {

/// Opaque and half-transparent flat areas with sharp, text-like edges: compresses well.
inline std::vector<uint8_t> drawing(uint32_t width, uint32_t height) {
  std::vector<uint8_t> rgba(size_t{width} * height * 4);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = &rgba[(size_t{y} * width + x) * 4];
      const bool ink = (x / 3 + y / 5) % 7 == 0 && y % 9 != 0;
      const bool panel = x < width / 3;
      p[0] = ink ? 20 : (panel ? 240 : 43);
      p[1] = ink ? 20 : (panel ? 240 : 87);
      p[2] = ink ? 20 : (panel ? 235 : static_cast<uint8_t>(151 + y % 3));
      p[3] = y > height / 2 && !panel ? 128 : 255;
    }
  }
  return rgba;
}

/// Pixels that do not compress at all.
inline std::vector<uint8_t> noise(uint32_t width, uint32_t height, uint32_t seed = 7) {
  return crypto::testing::pattern_bytes(size_t{width} * height * 4, seed);
}

/// The pixels as a PNG written the way another program might: 8-bit RGBA with the row filters
/// that `filters` allows (an SPNG_FILTER_CHOICE mask) deflated at zlib `level`; empty when
/// libspng fails.
inline std::vector<uint8_t> foreign_png(uint32_t width, uint32_t height,
                                        const std::vector<uint8_t>& rgba, int filters, int level) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  std::vector<uint8_t> png;
  int error = 0;
  if (spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1) == 0 &&
      spng_set_option(ctx, SPNG_FILTER_CHOICE, filters) == 0 &&
      spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, level) == 0 &&
      spng_set_ihdr(ctx, &ihdr) == 0 &&
      spng_encode_image(ctx, rgba.data(), rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) == 0) {
    size_t length = 0;
    if (auto* bytes = static_cast<uint8_t*>(spng_get_png_buffer(ctx, &length, &error))) {
      png.assign(bytes, bytes + length);
      std::free(bytes);
    }
  }
  spng_ctx_free(ctx);
  return png;
}

/// Writes `bytes` to `path`.
inline void write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

/// The bytes of `path`.
inline std::vector<uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

/// Runs ImageMagick's convert (the Debian program, not whatever comes first on PATH) with
/// `arguments`; false when it is missing or fails.
inline bool convert(const std::string& arguments) {
  const std::string program = "/usr/bin/convert";
  if (!std::filesystem::exists(program)) {
    ADD_FAILURE() << program << " is missing: scripts/setup installs imagemagick";
    return false;
  }
  const std::string command = program + " " + arguments + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return false;
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << command << "\n" << output;
  return status == 0;
}

}  // namespace quillet::image::testing
