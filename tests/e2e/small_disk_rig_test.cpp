// A receiving computer whose temporary directory is a small tmpfs, in a private mount namespace:
// received folders that the clipboard no longer holds make room for the next one, and a folder
// still on the clipboard is kept. Two harnesses with memory clipboards on the loopback of a
// private network namespace.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>

#include "flood_rig.hpp"
#include "lib/test_support.hpp"

namespace quillet::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr uint64_t MiB = 1 << 20;

// Moves the calling thread (and what it starts from now on) into a private mount namespace in
// which `where` is a fresh tmpfs of `size` and no system bus can be reached, so that no harness
// registers with an mDNS daemon on the machine's interfaces.
Status enter_private_mounts(const fs::path& where, const std::string& size) {
  if (::unshare(CLONE_NEWNS) != 0) return fail_os();
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail_os();
  if (fs::exists("/run/dbus") && ::mount("tmpfs", "/run/dbus", "tmpfs", 0, "size=64k") != 0) {
    return fail_os();
  }
  if (::mount("tmpfs", where.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) return fail_os();
  return {};
}

// A folder holding one file of `size` bytes.
fs::path make_folder(const fs::path& parent, const std::string& name, uint64_t size) {
  const fs::path folder = parent / name;
  fs::create_directories(folder);
  std::ofstream out(folder / "data.bin", std::ios::binary);
  const std::string block(MiB, 'q');
  for (uint64_t written = 0; written < size; written += block.size()) out << block;
  return folder;
}

// The size of the file at `path`; nothing when it is gone.
std::optional<uintmax_t> size_of(const fs::path& path) {
  std::error_code error;
  const uintmax_t size = fs::file_size(path, error);
  if (error) return std::nullopt;
  return size;
}

bool is_status(const Json& line) {
  return line.contains("attempt_phase");
}

class SmallDiskRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "private namespaces and a tmpfs need root";
    // Each test runs in its own process under ctest, so the namespaces are the test's alone.
    ASSERT_TRUE(enter_private_network());
    const Status mounted = enter_private_mounts(scratch_.path(), "100m");
    ASSERT_TRUE(mounted) << mounted.error().full_form();
    mounted_ = true;
    ASSERT_TRUE(harnesses_.start_a());
    ASSERT_TRUE(harnesses_.start_b());
    const auto paired = harnesses_.pair(20s);
    ASSERT_TRUE(paired) << paired.error().full_form();
  }
  void TearDown() override {
    harnesses_.stop();
    if (mounted_) ::umount2(scratch_.path().c_str(), MNT_DETACH);
  }

  // Asks B for its clipboard until `accept` holds for the answer; the last answer.
  std::optional<Json> wait_clipboard(const std::function<bool(const Json&)>& accept,
                                     std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::optional<Json> answer;
    while (std::chrono::steady_clock::now() < deadline) {
      harnesses_.b().send("clipboard");
      answer = harnesses_.b().wait_for([](const Json& l) { return l.contains("files"); }, 10s);
      if (answer && accept(*answer)) return answer;
      ::usleep(100'000);
    }
    return answer;
  }
  // The folder B holds on its clipboard once it holds one named `name`.
  std::optional<fs::path> wait_received(const std::string& name) {
    const auto answer = wait_clipboard(
        [&](const Json& l) {
          return l["files"].is_array() && l["files"].size() == 1 &&
                 fs::path(l["files"][0].get<std::string>()).filename() == name;
        },
        90s);
    if (!answer || !(*answer)["files"].is_array()) return std::nullopt;
    return fs::path((*answer)["files"][0].get<std::string>());
  }

  quillet::testing::TempDir scratch_;  // the tmpfs: both harnesses' configuration and TMPDIR
  quillet::testing::TempDir sources_;  // what A copies, on the machine's disk
  bool mounted_ = false;
  HarnessPair harnesses_{scratch_.path(), QUILLET_HARNESS};
};

TEST_F(SmallDiskRigTest, FoldersOffTheClipboardMakeRoomAndTheOneOnItIsKept) {
  const fs::path first = make_folder(sources_.path(), "first", 60 * MiB);
  const fs::path second = make_folder(sources_.path(), "second", 50 * MiB);
  const fs::path third = make_folder(sources_.path(), "third", 60 * MiB);

  harnesses_.a().send("copy-file " + first.string());
  const auto first_received = wait_received("first");
  ASSERT_TRUE(first_received) << "B did not receive the first folder";
  ASSERT_TRUE(fs::is_directory(*first_received));

  harnesses_.a().send("copy a text after the folder");
  ASSERT_TRUE(wait_clipboard(
      [](const Json& l) { return l["clipboard"] == "a text after the folder"; }, 30s));

  // 60 MiB of the 100 MiB are taken: the second folder fits only where the first one was.
  harnesses_.a().send("copy-file " + second.string());
  const auto second_received = wait_received("second");
  ASSERT_TRUE(second_received) << "B did not receive the second folder";
  EXPECT_EQ(size_of(*second_received / "data.bin"), 50 * MiB);
  EXPECT_FALSE(fs::exists(*first_received)) << "the first folder was kept";

  // The second folder is on B's clipboard: it stays, and the third is refused.
  harnesses_.a().send("copy-file " + third.string());
  const auto refused = harnesses_.b().wait_for(
      [](const Json& l) {
        return is_status(l) && l["sync_message"].is_string() &&
               l["sync_message"].get<std::string>().find("Not enough free space") !=
                   std::string::npos;
      },
      60s);
  EXPECT_TRUE(refused) << "B did not refuse the third folder";
  EXPECT_EQ(size_of(*second_received / "data.bin"), 50 * MiB);
  const auto held = wait_clipboard([](const Json&) { return true; }, 10s);
  ASSERT_TRUE(held && (*held)["files"].is_array());
  EXPECT_EQ((*held)["files"], Json::array({second_received->string()}));
}

}  // namespace
}  // namespace quillet::e2e
