// Applies random manifests and chunk sequences to a staging cache in a scratch directory. Nothing
// outside the cache may change, nothing is left in the cache once the transfer ends, and no
// transfer directory ever holds anything but its own files.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "files/paths.hpp"
#include "files/staging.hpp"
#include "lib/sha256.hpp"

namespace fs = std::filesystem;
using namespace quillet;

namespace {

// base is the fixed scratch directory that holds tmp, outside and the cache. root is what
// files::cache_root() returns once TMPDIR points into base, and check() requires every transfer
// directory to sit directly under it.
struct Scratch {
  fs::path base;
  fs::path root;
};

// Prints which rule failed and aborts, so that libFuzzer records the input as a crash.
[[noreturn]] void broken(const std::string& what) {
  std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
  std::abort();
}

// Built once per process by the static initializer. TMPDIR is set before cache_root() is asked,
// and the root is then created with owner-only permissions.
const Scratch& scratch() {
  static const Scratch made = [] {
    // A fixed place, emptied at start: libFuzzer ends without running exit handlers.
    Scratch s{"/dev/shm/quillet-fuzz-staging-" + std::to_string(::geteuid()), {}};
    fs::remove_all(s.base);
    fs::create_directories(s.base / "tmp");
    fs::create_directories(s.base / "outside/dir");
    // The canary that check() reads back: any write that leaves the cache through a link would
    // change it.
    std::ofstream(s.base / "outside/dir/precious") << "precious";
    ::setenv("TMPDIR", (s.base / "tmp").c_str(), 1);
    s.root = files::cache_root();
    fs::create_directory(s.root);
    fs::permissions(s.root, fs::perms::owner_all);
    // Links a careless receive might follow out of the cache.
    fs::create_directory_symlink(s.base / "outside", s.root / "escape");
    // Both links point at outside. Following either one would reach the precious file.
    fs::create_directory_symlink(s.base / "outside", s.base / "tmp/escape");
    return s;
  }();
  return made;
}

// Every item below the scratch base, links not followed, except those inside `allowed`.
std::set<std::string> snapshot(const std::optional<fs::path>& allowed) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(scratch().base);
       it != fs::recursive_directory_iterator(); ++it) {
    // Items under the transfer directory are left out. Real directories there are also not
    // descended into, and links are never followed. The transfer directory itself may still be
    // listed, which is why check() erases it.
    if (allowed && files::is_under(it->path(), *allowed)) {
      if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
      continue;
    }
    out.insert(it->path().string());
  }
  return out;
}

// Taken once, after .lock is created in the root. The lock file is then part of the baseline, so
// it is not reported as a change.
const std::set<std::string>& initial() {
  static const std::set<std::string> items = [] {
    fs::path lock = scratch().root / ".lock";
    std::ofstream{lock};
    return snapshot(std::nullopt);
  }();
  return items;
}

// With a transfer directory, it must be a direct child of the root and only its own contents may
// differ from the baseline. With nullopt, nothing may remain that the baseline lacks.
void check(const std::optional<fs::path>& transfer_dir) {
  if (transfer_dir && transfer_dir->parent_path() != scratch().root) broken("directory elsewhere");
  auto now = snapshot(transfer_dir);
  if (transfer_dir) now.erase(transfer_dir->string());
  if (now != initial()) broken("something outside the transfer directory changed");
  std::ifstream in(scratch().base / "outside/dir/precious");
  std::string content((std::istreambuf_iterator<char>(in)), {});
  if (content != "precious") broken("a file outside the cache changed");
}

std::string path_piece(FuzzedDataProvider& input) {
  static const std::vector<std::string> pieces = {
      "a",        "A",        "b",   "..",     ".",     "",       "x:y",      "x_y", "\\", "/",
      "\xc3\x84", "\xc3\xa4", "con", "escape", ".lock", ".parts", "contents", "a.",  "a "};
  // The range reaches one past the list. Choosing pieces.size() (19) gives a random string of up
  // to 6 characters instead.
  const size_t choice = input.ConsumeIntegralInRange<size_t>(0, pieces.size());
  return choice < pieces.size() ? pieces[choice] : input.ConsumeRandomLengthString(6);
}

wire::TransferEntry make_entry(FuzzedDataProvider& input) {
  wire::TransferEntry entry;
  const int pieces = input.ConsumeIntegralInRange(1, 4);
  for (int i = 0; i < pieces; ++i) {
    if (i > 0) entry.path += input.ConsumeBool() ? "/" : "\\";
    entry.path += path_piece(input);
  }
  entry.kind = input.ConsumeBool() ? wire::EntryKind::File : wire::EntryKind::Directory;
  // Half the time the size is small (0 to 40), so that the chunks can fill it. Otherwise it is any
  // 64-bit value.
  entry.size = input.ConsumeBool() ? input.ConsumeIntegralInRange<uint64_t>(0, 40)
                                   : input.ConsumeIntegral<uint64_t>();
  if (input.ConsumeBool()) entry.mode = input.ConsumeIntegralInRange<uint32_t>(0, 07777);
  return entry;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)initial();
  FuzzedDataProvider input(data, size);
  // Zero entries are allowed, giving an empty manifest.
  std::vector<wire::TransferEntry> entries(input.ConsumeIntegralInRange<size_t>(0, 6));
  for (auto& entry : entries) entry = make_entry(input);

  {
    // The block makes staged be destroyed before the final check, so whatever its destruction
    // removes is gone by then.
    auto staged = files::begin_receive("id", "fuzz-1", entries, {});
    if (!staged) {
      check(std::nullopt);
      return 0;
    }
    const fs::path transfer_dir = staged->transfer_dir;
    std::map<uint32_t, std::vector<uint8_t>> written;
    while (input.remaining_bytes() > 0) {
      check(transfer_dir);
      // An index equal to files.size() is one past the end and tests out-of-range handling.
      const uint32_t index =
          input.ConsumeIntegralInRange<uint32_t>(0, static_cast<uint32_t>(staged->files.size()));
      // Values 0 to 5 write a chunk, 6 to 8 finish a file, and 9 publishes and ends the loop.
      const int op = input.ConsumeIntegralInRange(0, 9);
      if (op < 6) {
        const uint64_t expected = index < staged->files.size() ? staged->files[index].received : 0;
        // Half the time the offset is the file's received count (0 for a bad index). Otherwise it
        // is any value from 0 to 255.
        const uint64_t offset = input.ConsumeBool() ? expected : input.ConsumeIntegral<uint8_t>();
        const auto bytes = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange(0, 24));
        if (files::write_chunk(*staged, index, offset, bytes)) {
          // Only accepted bytes are recorded, so the digest taken below can match what the cache
          // holds for that index.
          written[index].insert(written[index].end(), bytes.begin(), bytes.end());
        }
      } else if (op < 9) {
        wire::Sha256 sha{};
        if (input.ConsumeBool()) sha = sha256(written[index]);
        (void)files::finish_file(*staged, index, sha);
      } else {
        // staged is moved out whether or not publishing succeeds, and the loop stops either way. A
        // published tree is checked while its directory is still allowed.
        auto published = files::verify_and_publish(*std::move(staged));
        if (published) {
          check(transfer_dir);
          files::finish_published_receive(*std::move(published));
        }
        break;
      }
    }
  }
  // Runs after staged is gone: the cache must be back to its baseline.
  check(std::nullopt);
  return 0;
}
