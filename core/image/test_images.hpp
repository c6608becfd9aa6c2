#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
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
