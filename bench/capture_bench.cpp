// The cost of one clipboard capture (`clipboard::read_clipboard_snapshot`, its cache kept across
// calls as the engine does four times a second) while the clipboard holds an unchanged text, a
// 3840x2160 image or five files, on X11 (a private Xvfb) and on Wayland (headless sway as the
// test user, so root is needed). The value is held by the display system's tool ("xclip",
// "wl-copy"), by a second handle of our facility ("peer": an owner that answers at once, as a
// desktop program does) or by the capturing handle itself ("own"). "CPU" is the capturing
// thread's time; process_cpu_us counts every thread of this process, our serving threads
// included, but not the owner's or the display server's time. png_encodes counts captures that
// handed out a PNG other than the first one's, which only a new encoding makes. "files" stays
// within the file list's five-second reuse; "files-rewalk" lets it lapse before every capture.
// wl-copy forks a process for every paste, which the wall time of its rows includes.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clipboard/snapshot.hpp"
#include "clipboard/uri_list.hpp"
#include "clipboard/wayland.hpp"
#include "clipboard/x11.hpp"
#include "image/fingerprint.hpp"
#include "image/png.hpp"
#include "rigs/sway_rig.hpp"
#include "rigs/x11_rig.hpp"

namespace {

using namespace quillet;
using namespace std::chrono_literals;
using clipboard::CaptureCache;
using clipboard::Clipboard;
using clipboard::ClipboardSnapshot;
using Clock = std::chrono::steady_clock;
using Paths = std::vector<std::filesystem::path>;

enum class Holder { kTool, kPeer, kOwn };
enum class Value { kText, kImage, kFiles, kFilesRewalk };

/// The values put on the clipboard, made once.
struct Values {
  std::string text = "An unchanged clipboard text of a typical length, d\xc3\xa9j\xc3\xa0 vu.";
  image::RgbaImage image;
  std::string png;  // the image as the tools offer it
  testing::TempDir dir;
  Paths files;
  std::string uri_list;
};

/// One display system: the capturing handle, a second handle and the tool.
struct Display {
  std::string name;
  std::string tool;
  std::unique_ptr<Clipboard> reader;
  std::unique_ptr<Clipboard> peer;
  /// Has the tool offer `bytes` as `type`.
  std::function<bool(const std::string& type, std::string_view bytes)> offer;
};

Values* values = nullptr;

// Gradients with a fine pattern: compresses like a screenshot, not like noise.
image::RgbaImage pattern_image(uint32_t width, uint32_t height) {
  image::RgbaImage image{width, height, std::vector<uint8_t>(size_t{width} * height * 4)};
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = &image.rgba[(size_t{y} * width + x) * 4];
      p[0] = static_cast<uint8_t>(x * 255 / width);
      p[1] = static_cast<uint8_t>(y * 255 / height);
      p[2] = static_cast<uint8_t>((x ^ y) & 0xff);
      p[3] = 255;
    }
  }
  return image;
}

bool make_values(Values& v) {
  v.image = pattern_image(3840, 2160);
  auto png = image::encode_png(v.image.width, v.image.height, v.image.rgba);
  if (!png) return false;
  v.png.assign(png->begin(), png->end());
  for (const char* name : {"report 2024.pdf", "a.png", "b.png", "notes.txt", "track%01.flac"}) {
    v.files.push_back(v.dir.path() / name);
    std::ofstream(v.files.back()) << std::string(4096, 'x');
  }
  auto list = clipboard::encode_uri_list(v.files);
  if (!list) return false;
  v.uri_list = *list;
  return true;
}

double process_cpu_us() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto us = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

// Whether `snapshot` is the value that `value` puts on the clipboard.
bool holds(const ClipboardSnapshot& snapshot, Value value) {
  switch (value) {
    case Value::kText: {
      const auto* text = std::get_if<clipboard::SharedText>(&snapshot);
      return text && **text == values->text;
    }
    case Value::kImage: {
      const auto* image = std::get_if<image::EncodedImage>(&snapshot);
      return image && image->width == values->image.width && image->height == values->image.height;
    }
    case Value::kFiles:
    case Value::kFilesRewalk:
      return clipboard::is_file_list(snapshot);
  }
  return false;
}

bool put(Display& display, Holder holder, Value value) {
  if (holder == Holder::kTool) {
    switch (value) {
      case Value::kText:
        return display.offer("text/plain;charset=utf-8", values->text);
      case Value::kImage:
        return display.offer("image/png", values->png);
      default:
        return display.offer("text/uri-list", values->uri_list);
    }
  }
  Clipboard& writer = holder == Holder::kOwn ? *display.reader : *display.peer;
  switch (value) {
    case Value::kText:
      return bool(writer.write_text(values->text));
    case Value::kImage:
      return bool(writer.write_image(values->image));
    default:
      return bool(writer.write_files(values->files));
  }
}

// Captures until the capture sees the value (a write returns before the display system has
// handed over the clipboard); this also fills `cache`.
std::optional<ClipboardSnapshot> settle(Clipboard& reader, CaptureCache& cache, Value value) {
  const auto deadline = Clock::now() + 20s;
  while (Clock::now() < deadline) {
    auto snapshot = clipboard::read_clipboard_snapshot(reader, cache);
    if (snapshot && *snapshot && holds(**snapshot, value)) return **snapshot;
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

const char* holder_name(const Display& display, Holder holder) {
  return holder == Holder::kTool ? display.tool.c_str() : holder == Holder::kPeer ? "peer" : "own";
}

void capture(benchmark::State& state, Display* display, Holder holder, Value value) {
  if (!put(*display, holder, value)) {
    state.SkipWithError("unable to put the value on the clipboard");
    return;
  }
  CaptureCache cache;
  const auto first = settle(*display->reader, cache, value);
  if (!first) {
    state.SkipWithError("the capture never saw the value");
    return;
  }
  const auto* first_image = std::get_if<image::EncodedImage>(&*first);
  uint64_t encodes = 0;
  auto now = Clock::now();
  const double cpu_before = process_cpu_us();
  for (auto _ : state) {
    if (value == Value::kFilesRewalk) now += clipboard::kFileListReuse + 1s;
    auto snapshot = clipboard::read_clipboard_snapshot(*display->reader, cache, now);
    if (!snapshot || !*snapshot || !holds(**snapshot, value)) {
      state.SkipWithError(snapshot ? "the capture lost the value"
                                   : snapshot.error().full_form().c_str());
      return;
    }
    if (first_image && std::get<image::EncodedImage>(**snapshot).png != first_image->png) {
      ++encodes;
    }
    benchmark::DoNotOptimize(snapshot);
  }
  const auto per_capture = static_cast<double>(state.iterations());
  state.counters["process_cpu_us"] = (process_cpu_us() - cpu_before) / per_capture;
  if (first_image) state.counters["png_encodes"] = static_cast<double>(encodes);
}

// The read alone, for the image: what a capture costs besides the SHA-256 over the pixels.
void read_image(benchmark::State& state, Display* display, Holder holder) {
  CaptureCache cache;
  if (!put(*display, holder, Value::kImage) || !settle(*display->reader, cache, Value::kImage)) {
    state.SkipWithError("unable to put the image on the clipboard");
    return;
  }
  const double cpu_before = process_cpu_us();
  for (auto _ : state) {
    auto read = display->reader->read_image();
    if (!read || !*read) {
      state.SkipWithError("the read found no image");
      return;
    }
    benchmark::DoNotOptimize(read);
  }
  state.counters["process_cpu_us"] =
      (process_cpu_us() - cpu_before) / static_cast<double>(state.iterations());
}

void pixel_fingerprint(benchmark::State& state) {
  const auto& image = values->image;
  for (auto _ : state) {
    benchmark::DoNotOptimize(image::image_fingerprint(image.width, image.height, image.rgba));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image.rgba.size()));
}

void png_encode(benchmark::State& state) {
  const auto& image = values->image;
  for (auto _ : state) {
    auto png = image::encode_png(image.width, image.height, image.rgba);
    if (!png) state.SkipWithError("the encoding failed");
    benchmark::DoNotOptimize(png);
  }
  state.counters["png_bytes"] = static_cast<double>(values->png.size());
}

void register_display(Display& display) {
  const std::pair<Value, const char*> kValues[] = {{Value::kText, "text"},
                                                   {Value::kImage, "image-4k"},
                                                   {Value::kFiles, "files-5"},
                                                   {Value::kFilesRewalk, "files-5-rewalk"}};
  for (Holder holder : {Holder::kTool, Holder::kPeer, Holder::kOwn}) {
    for (const auto& [value, value_name] : kValues) {
      const std::string name =
          "capture/" + display.name + "/" + value_name + "/" + holder_name(display, holder);
      benchmark::RegisterBenchmark(name.c_str(), capture, &display, holder, value)
          ->UseRealTime()
          ->Unit(value == Value::kImage ? benchmark::kMillisecond : benchmark::kMicrosecond);
    }
    const std::string name =
        "read_image/" + display.name + "/image-4k/" + holder_name(display, holder);
    benchmark::RegisterBenchmark(name.c_str(), read_image, &display, holder)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
}

std::optional<Display> x11_display(std::unique_ptr<clipboard::rig::XClient>& client,
                                   std::optional<clipboard::rig::Child>& xclip) {
  auto reader = clipboard::open_x11_clipboard();
  auto peer = clipboard::open_x11_clipboard();
  auto connected = clipboard::rig::XClient::connect();
  if (!reader || !peer || !connected) return std::nullopt;
  client = std::move(*connected);
  Display display{"x11", "xclip", std::move(*reader), std::move(*peer), {}};
  display.offer = [&client, &xclip](const std::string& type, std::string_view bytes) {
    xclip.reset();
    const xcb_window_t previous = client->clipboard_owner();
    auto child = clipboard::rig::start_program(
        {"xclip", "-quiet", "-selection", "clipboard", "-t", type, "-i"}, bytes, false);
    if (!child) return false;
    xclip.emplace(std::move(*child));
    return client->wait_for_new_owner(previous, 20s);
  };
  return display;
}

std::optional<Display> wayland_display(testing::Sway& sway) {
  ::setenv("WAYLAND_DISPLAY", sway.socket().c_str(), 1);
  auto reader = clipboard::open_wayland_clipboard();
  auto peer = clipboard::open_wayland_clipboard();
  if (!reader || !peer) {
    std::fprintf(stderr, "Wayland: %s\n",
                 (reader ? peer.error() : reader.error()).full_form().c_str());
    return std::nullopt;
  }
  Display display{"wayland", "wl-copy", std::move(*reader), std::move(*peer), {}};
  display.offer = [&sway](const std::string& type, std::string_view bytes) {
    return sway.client({"/usr/bin/wl-copy", "-t", type}, bytes).status == 0;
  };
  return display;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Values made;
  if (!make_values(made)) {
    std::fprintf(stderr, "unable to make the values\n");
    return 1;
  }
  values = &made;
  benchmark::RegisterBenchmark("parts/pixel_sha256/image-4k", pixel_fingerprint)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("parts/png_encode/image-4k", png_encode)
      ->Unit(benchmark::kMillisecond);

  std::unique_ptr<clipboard::rig::Xvfb> xvfb;
  std::unique_ptr<clipboard::rig::XClient> client;
  std::optional<clipboard::rig::Child> xclip;
  std::optional<Display> x11;
  if (auto started = clipboard::rig::Xvfb::start(); started) {
    xvfb = std::move(*started);
    x11 = x11_display(client, xclip);
  } else {
    std::fprintf(stderr, "X11 skipped: %s\n", started.error().full_form().c_str());
  }
  if (x11) register_display(*x11);

  std::unique_ptr<testing::Sway> sway;
  std::optional<Display> wayland;
  std::string problem = "needs root to run sway as the test user";
  if (::geteuid() == 0) sway = testing::Sway::start(problem);
  if (sway) wayland = wayland_display(*sway);
  if (wayland) {
    register_display(*wayland);
  } else {
    std::fprintf(stderr, "Wayland skipped: %s\n", problem.c_str());
  }

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The handles go before their display servers.
  wayland.reset();
  x11.reset();
  xclip.reset();
  return 0;
}
