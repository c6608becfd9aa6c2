// PNG encoding and decoding of a 3840 x 2160 image as the clipboard hands it over: a generated
// screenshot (flat areas, window frames, text-like glyph edges) and a photo-like picture
// (smooth colour fields with fine grain). Reports time per image and the PNG size.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "image/png.hpp"

namespace {

using namespace quillet;

// Each pixel is four bytes, R, G, B, A, rows stored top to bottom, so one image is 3840 × 2160 × 4
// = 33,177,600 bytes.
constexpr uint32_t kWidth = 3840;
constexpr uint32_t kHeight = 2160;

struct Canvas {
  // Starts as opaque white because every byte is 0xff.
  std::vector<uint8_t> rgba = std::vector<uint8_t>(size_t{kWidth} * kHeight * 4, 0xff);

  // No bounds check: callers must keep x below kWidth and y below kHeight. rgb is 0xRRGGBB, so
  // 0x2b5797 writes R 0x2b, G 0x57, B 0x97, and alpha is always set opaque.
  void pixel(uint32_t x, uint32_t y, uint32_t rgb) {
    uint8_t* p = &rgba[(size_t{y} * kWidth + x) * 4];
    p[0] = static_cast<uint8_t>(rgb >> 16);
    p[1] = static_cast<uint8_t>(rgb >> 8);
    p[2] = static_cast<uint8_t>(rgb);
    p[3] = 0xff;
  }
  // Clips only at the right and bottom edges of the canvas, so a window reaching past them is cut
  // off instead of writing out of range.
  void fill(uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, uint32_t rgb) {
    for (uint32_t y = y0; y < y0 + h && y < kHeight; ++y) {
      for (uint32_t x = x0; x < x0 + w && x < kWidth; ++x) pixel(x, y, rgb);
    }
  }
};

// Scrambles the bits with alternating xor-shifts and multiplications, so that neighbouring inputs
// give unrelated outputs while each input always gives the same output.
uint32_t mix(uint32_t value) {
  value ^= value >> 16;
  value *= 0x7feb352d;
  value ^= value >> 15;
  value *= 0x846ca68b;
  return value ^ (value >> 16);
}

// One 7 x 12 glyph cell: strokes from the glyph's bits, each with a softened (grey) right edge
// as subpixel-smoothed text has.
void glyph(Canvas& canvas, uint32_t x0, uint32_t y0, uint32_t code, uint32_t ink, uint32_t soft) {
  // code % 90 + 1 limits the shapes to 90 distinct values, 1 to 90.
  const uint32_t bits = mix(code % 90 + 1);
  for (uint32_t row = 2; row < 11; ++row) {
    for (uint32_t col = 0; col < 5; ++col) {
      // Rows 2 to 10 and columns 0 to 4 give bit indices 10 to 54, which wrap modulo 32. Row 2
      // column 0 reads bit 10, and row 7 column 0 reads bit 35 % 32 = 3.
      const bool on = (bits >> ((row * 5 + col) % 32)) & 1;
      if (!on) continue;
      canvas.pixel(x0 + col, y0 + row, ink);
      // Columns are drawn left to right, so the next lit column overwrites this grey pixel with
      // ink. Only the right end of a run keeps the soft edge.
      canvas.pixel(x0 + col + 1, y0 + row, soft);
    }
  }
}

std::vector<uint8_t> screenshot() {
  Canvas canvas;
  canvas.fill(0, 0, kWidth, kHeight, 0x2b5797);        // desktop
  canvas.fill(0, kHeight - 48, kWidth, 48, 0x202020);  // panel
  struct Window {
    uint32_t x, y, w, h;
  };
  // Windows overlap and are drawn in array order, so later ones cover earlier ones.
  const Window windows[] = {{120, 90, 2200, 1500}, {1900, 400, 1700, 1400}, {300, 1200, 1200, 800}};
  uint32_t code = 0;
  for (const Window& win : windows) {
    canvas.fill(win.x - 1, win.y - 1, win.w + 2, win.h + 2, 0x888888);  // frame
    canvas.fill(win.x, win.y, win.w, 36, 0xdedede);                     // title bar
    canvas.fill(win.x, win.y + 36, win.w, win.h - 36, 0xffffff);
    canvas.fill(win.x, win.y + 36, 260, win.h - 36, 0xf3f3f3);  // side bar
    for (uint32_t line = 0; win.y + 60 + line * 18 + 12 < win.y + win.h; ++line) {
      uint32_t x = win.x + 280;
      const uint32_t y = win.y + 60 + line * 18;
      // For w = 2200 the modulus is 275 − 60 = 215, so a line has 40 to 254 glyph slots, still cut
      // off by the window's right edge.
      const uint32_t line_length = 40 + mix(line + win.x) % (win.w / 8 - 60);
      for (uint32_t i = 0; i < line_length && x + 8 < win.x + win.w; ++i, x += 7) {
        // code advances for blanks too, and a blank still moves x on by 7.
        if (mix(code++) % 7 == 0) continue;  // a space
        glyph(canvas, x, y, code, 0x1e1e1e, 0x9a9a9a);
      }
    }
  }
  return std::move(canvas.rgba);
}

std::vector<uint8_t> photo() {
  std::vector<uint8_t> rgba(size_t{kWidth} * kHeight * 4);
  // A fixed seed makes the photo the same on every run.
  uint32_t grain = 12345;
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      // Colour changes by one radian for every 640 px across or 480 px down, which gives the
      // smooth fields.
      const double u = x / 640.0, v = y / 480.0;
      const double fields[3] = {128 + 90 * std::sin(u + 0.7 * v), 120 + 80 * std::cos(1.3 * v - u),
                                110 + 70 * std::sin(0.5 * u * v)};
      uint8_t* p = &rgba[(size_t{y} * kWidth + x) * 4];
      for (int c = 0; c < 3; ++c) {
        // A 32-bit linear congruential step that wraps modulo 2^32.
        grain = grain * 1664525u + 1013904223u;
        // The top three bits give 0 to 7, so the noise is −3.5 to +3.5.
        const double noise = static_cast<double>(grain >> 29) - 3.5;  // about ±4 levels
        // The cast truncates, so 130.7 becomes 130.
        p[c] = static_cast<uint8_t>(std::clamp(fields[c] + noise, 0.0, 255.0));
      }
      p[3] = 0xff;
    }
  }
  return rgba;
}

// size holds the last iteration's output. ratio_% compares it with the raw RGBA size, so a
// 3,317,760-byte PNG shows as 10 %.
void encode(benchmark::State& state, const std::vector<uint8_t>& pixels) {
  size_t size = 0;
  for (auto _ : state) {
    auto png = image::encode_png(kWidth, kHeight, pixels);
    if (!png) {
      state.SkipWithError(png.error().full_form().c_str());
      return;
    }
    size = png->size();
    benchmark::DoNotOptimize(png->data());
  }
  state.counters["png_bytes"] = static_cast<double>(size);
  state.counters["ratio_%"] =
      100.0 * static_cast<double>(size) / static_cast<double>(pixels.size());
}

void decode(benchmark::State& state, const std::vector<uint8_t>& pixels) {
  // Encoding runs once before the timed loop, so only decoding is measured.
  auto png = image::encode_png(kWidth, kHeight, pixels);
  if (!png) {
    state.SkipWithError(png.error().full_form().c_str());
    return;
  }
  for (auto _ : state) {
    auto decoded = image::decode_png(*png);
    // The full 33 MB comparison runs inside the timed loop, so it counts toward the reported
    // decode time.
    if (!decoded || decoded->rgba != pixels) {
      state.SkipWithError("decoding did not give the pixels back");
      return;
    }
  }
  state.counters["png_bytes"] = static_cast<double>(png->size());
}

// A function-local static builds the image once, on first use, and that happens before any timed
// loop. The encode and decode benchmarks then share it.
const std::vector<uint8_t>& screenshot_pixels() {
  static const auto pixels = screenshot();
  return pixels;
}
const std::vector<uint8_t>& photo_pixels() {
  static const auto pixels = photo();
  return pixels;
}

void BM_EncodeScreenshot(benchmark::State& state) {
  encode(state, screenshot_pixels());
}
void BM_DecodeScreenshot(benchmark::State& state) {
  decode(state, screenshot_pixels());
}
void BM_EncodePhoto(benchmark::State& state) {
  encode(state, photo_pixels());
}
void BM_DecodePhoto(benchmark::State& state) {
  decode(state, photo_pixels());
}

BENCHMARK(BM_EncodeScreenshot)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeScreenshot)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncodePhoto)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodePhoto)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
