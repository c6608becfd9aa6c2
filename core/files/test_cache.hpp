#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "files/paths.hpp"
#include "i18n/i18n.hpp"
#include "lib/test_support.hpp"

namespace quillet::files::testing {

/// A test whose TMPDIR is a fresh directory, so that the transfer cache lives inside it.
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::set_language("en");
    env_.set("TMPDIR", temp_.path().string());
  }
  [[nodiscard]] const std::filesystem::path& tmp() const { return temp_.path(); }

 private:
  quillet::testing::TempDir temp_;
  quillet::testing::ScopedEnv env_;
};

/// Writes `content` to `path` and sets its permission bits.
inline void write_file(const std::filesystem::path& path, const std::string& content,
                       mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
}

/// The whole content of the file at `path`.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

/// Deterministic, non-repeating-looking bytes.
inline std::string pattern(size_t size, unsigned seed = 1) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

}  // namespace quillet::files::testing
