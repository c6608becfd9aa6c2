// The cost of one clipboard read on Wayland when the clipboard holds an unchanged value: the
// engine's capture reads four times a second. Runs headless sway as the test user (root needed),
// with wl-copy holding the value; "process_cpu_us" counts all of this process's threads.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "clipboard/png.hpp"
#include "clipboard/wayland.hpp"
#include "rigs/sway_rig.hpp"

namespace {

using namespace quillet;
using namespace quillet::clipboard;

// Holds the headless sway and the clipboard handle that every benchmark reads through; both are
// made once for the whole run.
struct Rig {
  std::unique_ptr<testing::Sway> sway;
  std::unique_ptr<Clipboard> clipboard;
};

// Builds the rig on the first call and hands the same pointer to every later call. When any step
// fails, the reason is kept in the static `problem`, whose text stays alive for SkipWithError, the
// pointer stays null, and every benchmark that asks skips with that same reason.
Rig* rig(benchmark::State& state) {
  static std::string problem;
  static Rig* shared = [] {
    if (::geteuid() != 0) {
      problem = "needs root to run sway as the test user";
      return static_cast<Rig*>(nullptr);
    }
    auto sway = testing::Sway::start(problem);
    if (!sway) return static_cast<Rig*>(nullptr);
    ::setenv("WAYLAND_DISPLAY", sway->socket().c_str(), 1);
    auto opened = open_wayland_clipboard();
    if (!opened) {
      problem = opened.error().full_form();
      return static_cast<Rig*>(nullptr);
    }
    return new Rig{std::move(sway), std::move(*opened)};
  }();
  if (!shared) state.SkipWithError(problem.c_str());
  return shared;
}

// User plus system CPU time of the whole process, every thread included, in microseconds: 1 s and
// 250 µs of user time with no system time gives 1000250.
double process_cpu_us() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto us = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

template <class Read>
void measure(benchmark::State& state, Read read) {
  // CPU is sampled once around the whole loop and divided by the iteration count, so time that any
  // other thread of this process spends during the reads, such as one serving a clipboard value,
  // lands in the counter.
  const double cpu_before = process_cpu_us();
  for (auto _ : state) {
    auto value = read();
    // An error and an empty clipboard both end the benchmark, before the counter is set.
    if (!value || !*value) {
      state.SkipWithError("the read found nothing");
      return;
    }
    benchmark::DoNotOptimize(value);
  }
  state.counters["process_cpu_us"] =
      benchmark::Counter((process_cpu_us() - cpu_before) / static_cast<double>(state.iterations()));
}

// Puts `data` on the clipboard under the MIME type `type` by running wl-copy through the sway rig;
// true only when wl-copy exits with status 0.
bool copy(Rig& r, const std::string& type, std::string_view data) {
  return r.sway->client({"/usr/bin/wl-copy", "-t", type}, data).status == 0;
}

void BM_ReadUnchangedText(benchmark::State& state) {
  Rig* r = rig(state);
  if (!r || !copy(*r, "text/plain;charset=utf-8", "An unchanged text, déjà vu, 日本語")) return;
  measure(state, [&] { return r->clipboard->read_text(); });
}

void BM_ReadOwnUnchangedText(benchmark::State& state) {
  Rig* r = rig(state);
  // Here the reading handle is itself the owner of the value it reads.
  if (!r || !r->clipboard->write_text("A text that we wrote ourselves")) return;
  measure(state, [&] { return r->clipboard->read_text(); });
}

void BM_ReadUnchangedTextOfPromptOwner(benchmark::State& state) {
  Rig* r = rig(state);
  if (!r) return;
  // Another client that answers at once, as a desktop program does (wl-copy starts a process
  // for every paste).
  auto owner = open_wayland_clipboard();
  // `owner` stays in scope for the whole loop, so its value keeps being served while it is read.
  if (!owner || !(*owner)->write_text("An unchanged text from a prompt owner")) return;
  measure(state, [&] { return r->clipboard->read_text(); });
}

void BM_ReadUnchanged4kImage(benchmark::State& state) {
  Rig* r = rig(state);
  if (!r) return;
  // Gradients with a fine pattern: compresses like a screenshot, not like noise.
  RgbaImage image{3840, 2160, std::vector<uint8_t>(size_t{3840} * 2160 * 4)};
  for (uint32_t y = 0; y < image.height; ++y) {
    for (uint32_t x = 0; x < image.width; ++x) {
      uint8_t* p = &image.rgba[(size_t{y} * image.width + x) * 4];
      // Red rises with x and green with y, topping out at 254 because 3839 × 255 / 3840 rounds
      // down; blue is the low byte of x XOR y; every pixel is opaque.
      p[0] = static_cast<uint8_t>(x * 255 / image.width);
      p[1] = static_cast<uint8_t>(y * 255 / image.height);
      p[2] = static_cast<uint8_t>((x ^ y) & 0xff);
      p[3] = 255;
    }
  }
  auto png = encode_png(image);
  if (!png || !copy(*r, "image/png",
                    std::string_view(reinterpret_cast<const char*>(png->data()), png->size()))) {
    return;
  }
  // Reports the encoded size next to the time.
  state.counters["png_bytes"] = static_cast<double>(png->size());
  measure(state, [&] { return r->clipboard->read_image(); });
}

void BM_ReadUnchangedFiveFiles(benchmark::State& state) {
  Rig* r = rig(state);
  if (!r || !copy(*r, "text/uri-list",
                  "file:///home/user/Documents/report%202024.pdf\r\n"
                  "file:///home/user/Pictures/holiday.jpg\r\n"
                  "file:///home/user/Music/track%2001.flac\r\n"
                  "file:///home/user/src/project/main.cpp\r\n"
                  "file:///home/user/notes.txt\r\n")) {
    return;
  }
  measure(state, [&] { return r->clipboard->read_files(); });
}

// Wall time is measured, since a read waits on other clients; the CPU cost comes from the
// process_cpu_us counter.
BENCHMARK(BM_ReadUnchangedText)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadOwnUnchangedText)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadUnchangedTextOfPromptOwner)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadUnchanged4kImage)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadUnchangedFiveFiles)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
