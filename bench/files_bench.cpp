// Figures for the file transfer pipeline on tmpfs: a copied tree is walked, read, hashed, turned
// into encoded messages, decoded, written into the staging cache, hashed again, linked into place
// and published, all in one process. Beside it: `cp -r` of the same tree, and the walk alone of a
// tree of 100,000 entries. Prints figures; not part of the tests.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "files/outgoing.hpp"
#include "files/staging.hpp"
#include "files/stream.hpp"
#include "i18n/i18n.hpp"
#include "lib/channel.hpp"
#include "lib/log.hpp"

namespace fs = std::filesystem;
using namespace quillet;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "files_bench: %s\n", what.c_str());
  std::exit(1);
}

// Fills one 1 MiB block once and writes it repeatedly, trimming only the last write. For example,
// 1 GiB takes 1024 full writes and 4096 bytes takes one partial write. Any write shorter than
// asked ends the process rather than being retried.
void write_pattern(const fs::path& path, size_t size) {
  std::vector<uint8_t> block(1 << 20);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("cannot write " + path.string());
  for (size_t done = 0; done < size;) {
    const size_t n = std::min(block.size(), size - done);
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) die("short write");
    done += n;
  }
  ::close(fd);
}

// The receiving side: applies decoded messages to the staging cache.
struct Stager {
  // Set when a TransferStart frame arrives and read by every later chunk, file end and end frame.
  std::optional<files::StagedTransfer> staged;
  std::optional<files::PublishedTransfer> published;

  // Decodes one frame and dispatches on its message kind. A start must come before any chunk, file
  // end or end, since those dereference `staged` unchecked. Kinds not listed here are accepted and
  // ignored.
  Status apply(std::span<const uint8_t> frame) {
    auto decoded = wire::deserialize_message(frame);
    if (!decoded) return fail(decoded.error());
    if (auto* start = std::get_if<wire::TransferStart>(&*decoded)) {
      auto begun = files::begin_receive(start->id, "bench-1", std::move(start->entries), {});
      if (!begun) return fail(begun.error());
      staged.emplace(*std::move(begun));
    } else if (auto* chunk = std::get_if<wire::TransferChunk>(&*decoded)) {
      return files::write_chunk(*staged, chunk->file_index, chunk->offset, chunk->bytes);
    } else if (auto* end = std::get_if<wire::TransferFileEnd>(&*decoded)) {
      return files::finish_file(*staged, end->file_index, end->sha256);
    } else if (std::holds_alternative<wire::TransferEnd>(*decoded)) {
      // Only here does `published` get filled, so a stream without a TransferEnd leaves it empty
      // and `pipeline` dies.
      auto done = files::verify_and_publish(*std::move(staged));
      if (!done) return fail(done.error());
      published.emplace(*std::move(done));
    }
    return {};
  }
};

// Walks and streams `copied` as encoded frames into `deliver`.
void send_side(const std::vector<fs::path>& copied,
               const std::function<Status(std::vector<uint8_t>)>& deliver) {
  // The walk happens here, before any message is sent; the bench's third figure times this step
  // alone.
  auto outgoing = files::build_outgoing_files(copied);
  if (!outgoing) die(outgoing.error().full_form());
  // Each message is serialized into a frame and handed to `deliver`. A serialize or deliver
  // failure returns as a failed Status to the streamer, which then stops. Aborts are dropped.
  const files::StreamSink sink{
      .send = [&](const wire::WireMessage& message) -> Status {
        auto frame = wire::serialize_message(message);
        if (!frame) return fail(frame.error());
        return deliver(*std::move(frame));
      },
      .send_abort = [](const wire::WireMessage&) {},
  };
  // Any streaming failure ends the process, so no figure is printed for a broken run.
  if (Status streamed = files::stream_files_to(sink, "bench", VersionStamp{}, **outgoing);
      !streamed) {
    die(streamed.error().full_form());
  }
}

// The whole pipeline: on one thread, or with sender and receiver on two threads joined by a
// queue of 16 frames, as a sender thread and the peer's engine run it.
files::PublishedTransfer pipeline(const std::vector<fs::path>& copied, bool two_threads) {
  // Frames are applied on the calling thread in both modes, so the Stager is never shared between
  // threads.
  Stager stager;
  if (!two_threads) {
    // With one thread, each frame is applied before the next one is produced.
    send_side(copied, [&](std::vector<uint8_t> frame) { return stager.apply(frame); });
  } else {
    // The sender blocks once 16 frames wait unread, which bounds memory for the 1 GiB file.
    auto [tx, rx] = channel::bounded<std::vector<uint8_t>>(16);
    // `tx` is moved into the thread's lambda, so no sending end stays on this thread.
    std::thread sender([&copied, tx = std::move(tx)]() mutable {
      send_side(copied, [&](std::vector<uint8_t> frame) -> Status {
        // A refused send becomes a failed Status, which makes send_side end the process.
        if (!tx.send(std::move(frame))) return fail(Error::message("receiver gone"));
        return {};
      });
    });
    // The loop runs until `recv` yields no frame; only after that is the sender joined.
    while (auto frame = rx.recv()) {
      if (Status applied = stager.apply(*frame); !applied) die(applied.error().full_form());
    }
    sender.join();
  }
  if (!stager.published) die("nothing was published");
  return *std::move(stager.published);
}

struct Figures {
  double one_thread = 0;
  double two_threads = 0;
  double copy = 0;
};

Figures measure(const fs::path& base, const std::vector<fs::path>& copied, int rounds) {
  // Starting at 1e9 s makes the first round's times replace each field; later rounds keep the
  // minimum.
  Figures best{1e9, 1e9, 1e9};
  for (int round = 0; round < rounds; ++round) {
    for (bool two_threads : {false, true}) {
      const auto start = Clock::now();
      files::PublishedTransfer published = pipeline(copied, two_threads);
      double& figure = two_threads ? best.two_threads : best.one_thread;
      figure = std::min(figure, seconds_since(start));
      // Finishing the published receive happens after the clock is read, so its cost is not in the
      // figure.
      files::finish_published_receive(std::move(published));
    }

    const fs::path target = base / "copy";
    std::string command = "cp -r";
    // Each source is wrapped in single quotes because `std::system` passes the command to the
    // shell.
    for (const fs::path& path : copied) command += " '" + path.string() + "'";
    command += " '" + target.string() + "'";
    // The target exists before `cp` runs, so `cp -r` copies the sources into it. It is removed
    // after each round, so every round starts from an empty directory. The time includes starting
    // the shell.
    fs::create_directory(target);
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) die("cp failed");
    best.copy = std::min(best.copy, seconds_since(start));
    fs::remove_all(target);
  }
  return best;
}

}  // namespace

int main() {
  i18n::set_language("en");
  // The process id in the name keeps concurrent runs from sharing a tree.
  const fs::path base = "/dev/shm/quillet-bench-files-" + std::to_string(::getpid());
  fs::create_directories(base / "tmp");
  ::setenv("TMPDIR", (base / "tmp").c_str(), 1);
  // The stream logs one line per file; keep the figures readable.
  std::fflush(stderr);
  // Stderr is saved and then pointed at /dev/null; `report` writes the figures to the saved
  // descriptor.
  const int saved_stderr = ::dup(2);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 2);
  auto report = [&](const char* text) {
    // A failed write of a figure is ignored.
    if (::write(saved_stderr, text, std::strlen(text)) < 0) {
    }
  };

  // Held as a double so byte counts divide in floating point: 1 GiB / MiB = 1024, so 2 s gives 512
  // MiB/s.
  constexpr double MiB = 1 << 20;
  char line[256];
  {
    const fs::path big = base / "big";
    fs::create_directory(big);
    constexpr size_t size = 1ULL << 30;
    write_pattern(big / "one.bin", size);
    const Figures f = measure(base, {big / "one.bin"}, 3);
    std::snprintf(line, sizeof line,
                  "one 1 GiB file: pipeline on two threads %.3f s = %.0f MiB/s, on one thread "
                  "%.3f s = %.0f MiB/s; cp -r %.3f s = %.0f MiB/s\n",
                  f.two_threads, size / MiB / f.two_threads, f.one_thread,
                  size / MiB / f.one_thread, f.copy, size / MiB / f.copy);
    report(line);
    fs::remove_all(big);
  }
  {
    // 100 folders of 100 files give the 10,000 files. count * size = 40,960,000 bytes, about 39.1
    // MiB for the MiB/s figure.
    const fs::path small = base / "small/tree";
    constexpr int count = 10'000;
    constexpr size_t size = 4096;
    for (int d = 0; d < 100; ++d) {
      fs::create_directories(small / std::to_string(d));
      for (int i = 0; i < count / 100; ++i) {
        write_pattern(small / std::to_string(d) / std::to_string(i), size);
      }
    }
    // Passing the tree's root makes both the pipeline and `cp -r` handle it as one folder.
    const Figures f = measure(base, {small}, 3);
    std::snprintf(line, sizeof line,
                  "10,000 files of 4 KiB: pipeline on two threads %.3f s = %.0f files/s "
                  "(%.0f MiB/s), on one thread %.3f s = %.0f files/s; cp -r %.3f s = %.0f "
                  "files/s\n",
                  f.two_threads, count / f.two_threads, count * size / MiB / f.two_threads,
                  f.one_thread, count / f.one_thread, f.copy, count / f.copy);
    report(line);
    fs::remove_all(base / "small");
  }
  {
    // 1 root + 999 folders + 999 * 99 files + 99 files = 100,000 entries.
    const fs::path wide = base / "wide/root";
    for (int d = 0; d < 999; ++d) fs::create_directories(wide / ("d" + std::to_string(d)));
    for (int d = 0; d < 1000; ++d) {
      // The last pass, d = 999, puts its 99 empty files in the root itself rather than in a
      // folder.
      const fs::path dir = d < 999 ? wide / ("d" + std::to_string(d)) : wide;
      for (int i = 0; i < 99; ++i) {
        const int fd =
            ::open((dir / ("f" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ::close(fd);
      }
    }
    std::vector<double> times;
    size_t entries = 0;
    // Five timed walks, sorted below. The median is times[2], the third of five, and `entries`
    // keeps the count from the last walk.
    for (int round = 0; round < 5; ++round) {
      const auto start = Clock::now();
      auto walked = files::build_outgoing_files(std::vector<fs::path>{wide});
      times.push_back(seconds_since(start));
      if (!walked) die(walked.error().full_form());
      entries = (*walked)->entries.size();
    }
    std::ranges::sort(times);
    std::snprintf(line, sizeof line, "walk of %zu entries: best %.3f s, median %.3f s\n", entries,
                  times.front(), times[times.size() / 2]);
    report(line);
  }
  // Reached only when every step succeeded, since `die` exits without returning here.
  fs::remove_all(base);
  return 0;
}
