// The cost of one X11 clipboard read while the clipboard holds an unchanged value (a text, a
// 3840x2160 image, five files), on a private Xvfb server. The value is held by xclip ("other")
// or by our own handle ("own"); "other, fetch" turns off the reuse of unchanged values, so it
// shows what each read costs when the value is fetched and decoded anew.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "clipboard/png.hpp"
#include "clipboard/uri_list.hpp"
#include "clipboard/x11.hpp"
#include "rigs/x11_rig.hpp"

namespace {

using namespace quillet;
using namespace quillet::clipboard;
using namespace std::chrono_literals;
using Paths = std::vector<std::filesystem::path>;

// Each benchmark gets one of these as its argument and casts it back in prepare. kOtherFetch is
// the only holder whose handle is opened with reuse_unchanged off.
enum Holder { kOther, kOtherFetch, kOwn };

// One set of resources that every benchmark shares through the_rig. xclip holds the running xclip
// child, and each offer replaces it.
struct Rig {
  std::unique_ptr<rig::Xvfb> xvfb;
  std::unique_ptr<rig::XClient> client;
  std::optional<rig::Child> xclip;
};
// main sets this before any benchmark runs. offer_with_xclip dereferences it without a check.
Rig* the_rig = nullptr;

// Each channel is cut to 8 bits, so the pattern repeats every 256 pixels. For example, at (300,
// 10): red 44, green 10, blue 3000 >> 5 = 93.
RgbaImage pattern_image(uint32_t width, uint32_t height) {
  RgbaImage image{width, height, std::vector<uint8_t>(size_t{width} * height * 4)};
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* pixel = &image.rgba[(size_t{y} * width + x) * 4];
      pixel[0] = static_cast<uint8_t>(x);
      pixel[1] = static_cast<uint8_t>(y);
      pixel[2] = static_cast<uint8_t>((x * y) >> 5);
      pixel[3] = 255;
    }
  }
  return image;
}

// Built once, on the first call. The paths are only encoded into a list or written as a value and
// are never created on disk.
const Paths& five_files() {
  static const Paths paths = {"/home/u/Documents/report 2024.pdf", "/home/u/Pictures/a.png",
                              "/home/u/Pictures/b.png", "/home/u/src/notes.txt",
                              "/home/u/Music/track%01.flac"};
  return paths;
}

// Drops the previous xclip child first, then records the current owner before starting xclip.
// Recording it after the start could already see xclip as owner, and the wait would run out. The
// call fails if xclip cannot start or if no new owner appears within 20 s.
bool offer_with_xclip(const std::string& target, std::string_view bytes) {
  the_rig->xclip.reset();
  const xcb_window_t previous = the_rig->client->clipboard_owner();
  auto child = rig::start_program(
      {"xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i"}, bytes, false);
  if (!child) return false;
  the_rig->xclip.emplace(std::move(*child));
  return the_rig->client->wait_for_new_owner(previous, 20s);
}

// Opens the reading handle with the clipboard holding `value` as `holder` says.
template <class Write, class Offer>
std::unique_ptr<Clipboard> prepare(benchmark::State& state, Write write, Offer offer) {
  // The holder comes from the Arg value that the benchmark was registered with.
  const auto holder = static_cast<Holder>(state.range(0));
  X11Options options;
  options.reuse_unchanged = holder != kOtherFetch;
  auto clipboard = open_x11_clipboard_with(options);
  if (!clipboard) {
    state.SkipWithError(clipboard.error().full_form().c_str());
    return nullptr;
  }
  // The handle is opened before the value is put, so "own" writes through the very handle that
  // later reads.
  const bool ready = holder == kOwn ? bool(write(**clipboard)) : offer();
  if (!ready) {
    state.SkipWithError("unable to put the value on the clipboard");
    return nullptr;
  }
  state.SetLabel(holder == kOwn ? "own" : holder == kOther ? "other" : "other, fetch");
  return std::move(*clipboard);
}

void BM_ReadUnchangedText(benchmark::State& state) {
  const std::string text = "An unchanged clipboard text of a typical length, \xc3\xa9t\xc3\xa9.";
  auto clipboard = prepare(
      state, [&](Clipboard& c) { return c.write_text(text); },
      [&] { return offer_with_xclip("UTF8_STRING", text); });
  if (!clipboard) return;
  (void)clipboard->read_text();  // the first read fetches the value
  for (auto _ : state) {
    auto read = clipboard->read_text();
    if (!read || !*read) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(read);
  }
}

void BM_ReadUnchangedImage(benchmark::State& state) {
  const RgbaImage image = pattern_image(3840, 2160);
  const auto png = encode_png(image);
  // The non-own rows cannot offer anything without the PNG, so the whole run stops here.
  if (!png) std::abort();
  auto clipboard = prepare(
      state, [&](Clipboard& c) { return c.write_image(image); },
      [&] { return offer_with_xclip("image/png", std::string(png->begin(), png->end())); });
  if (!clipboard) return;
  (void)clipboard->read_image();  // the first read fetches the value
  for (auto _ : state) {
    auto read = clipboard->read_image();
    if (!read || !*read) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(read);
  }
  // The size of the PNG that xclip offers. It is reported on every row, "own" included.
  state.counters["png_bytes"] = static_cast<double>(png->size());
}

void BM_ReadUnchangedFiles(benchmark::State& state) {
  const auto list = encode_uri_list(five_files());
  if (!list) std::abort();
  auto clipboard = prepare(
      state, [&](Clipboard& c) { return c.write_files(five_files()); },
      [&] { return offer_with_xclip("text/uri-list", *list); });
  if (!clipboard) return;
  (void)clipboard->read_files();  // the first read fetches the value
  for (auto _ : state) {
    auto read = clipboard->read_files();
    if (!read || !*read) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(read);
  }
}

// Each read benchmark is registered three times, once per holder, in microseconds.
BENCHMARK(BM_ReadUnchangedText)
    ->Arg(kOther)
    ->Arg(kOtherFetch)
    ->Arg(kOwn)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadUnchangedImage)
    ->Arg(kOther)
    ->Arg(kOtherFetch)
    ->Arg(kOwn)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadUnchangedFiles)
    ->Arg(kOther)
    ->Arg(kOtherFetch)
    ->Arg(kOwn)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Rig rig;
  // Xvfb must be up before the client connects, and both before any benchmark offers through
  // the_rig.
  auto xvfb = rig::Xvfb::start();
  if (!xvfb) {
    std::fprintf(stderr, "Xvfb: %s\n", xvfb.error().full_form().c_str());
    return 1;
  }
  rig.xvfb = std::move(*xvfb);
  auto client = rig::XClient::connect();
  // Fails silently here. Without a client, offer_with_xclip could not watch the owner.
  if (!client) return 1;
  rig.client = std::move(*client);
  the_rig = &rig;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Drops the last xclip child while the client and Xvfb are still held.
  rig.xclip.reset();
  return 0;
}
