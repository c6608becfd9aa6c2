// Two runtimes in one process, on loopback, with in-memory clipboards: pairing by code at an
// address, then values copied on either side arriving on the other.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "config/config.hpp"
#include "runtime/runtime.hpp"
#include "runtime/status.hpp"
#include "runtime/test_runtime.hpp"
#include "transport/test_nodes.hpp"

namespace quillet::runtime {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using transport::testing::eventually;

// The relative paths under `root` with a file's content, or "/" for a directory.
std::map<std::string, std::string> tree(const std::filesystem::path& root) {
  // A sorted map keyed by relative path lets two trees compare equal whatever order the directory
  // walk takes.
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string relative = entry.path().lexically_relative(root).string();
    if (entry.is_directory()) {
      // Directories get the marker "/", so an empty directory that is missing on one side makes
      // the trees differ.
      out[relative] = "/";
    } else {
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream content;
      content << in.rdbuf();
      out[relative] = content.str();
    }
  }
  return out;
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement.
  std::ofstream(path, std::ios::binary) << content;
}

// A folder of a small file, an empty directory and a file of several 1 MiB chunks.
std::filesystem::path make_folder(const std::filesystem::path& parent, const std::string& name,
                                  char seed) {
  const auto folder = parent / name;
  write_file(folder / "note.txt", std::string("hello from ") + name);
  std::filesystem::create_directories(folder / "empty");
  // 2,500,000 bytes is two full 1,048,576-byte chunks plus a partial third one.
  std::string large(2'500'000, '\0');
  // `i * 31 % 251` is computed before adding `seed`, so the bytes vary along the file and between
  // folders, and a misplaced chunk changes the content.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(seed + i * 31 % 251);
  write_file(folder / "sub" / "large.bin", large);
  return folder;
}

image::RgbaImage make_image(uint8_t seed) {
  // 64 × 48 pixels at 4 bytes each gives 12,288 bytes, every pixel opaque.
  image::RgbaImage image{64, 48, {}};
  for (uint32_t i = 0; i < 64 * 48; ++i) {
    image.rgba.insert(image.rgba.end(),
                      {static_cast<uint8_t>(i + seed), static_cast<uint8_t>(i >> 3), seed, 255});
  }
  return image;
}

// One computer of the test.
struct Computer {
  // Each computer has its own in-memory clipboard, which the test sets and reads in place of a
  // system clipboard.
  std::shared_ptr<clipboard::MemoryClipboard> memory =
      std::make_shared<clipboard::MemoryClipboard>();
  std::filesystem::path directory;
  std::optional<RuntimeHandle> handle;

  // Reads the id under the pairing lock; `handle` must already be set by `start`.
  DeviceId id() const { return pairing::lock_state(*handle->pairing)->store.config.id; }
  RuntimeStatus status() const { return runtime_status(*handle); }
  bool online_with(const DeviceId& peer) const {
    const RuntimeStatus now = status();
    // True only when the single trusted peer is `peer` and it is online.
    return now.peers.size() == 1 && now.peers[0].id == peer && now.peers[0].online;
  }
  std::optional<std::string> text() const {
    const auto value = memory->get();
    const auto* text = std::get_if<std::string>(&value);
    // A clipboard value of another kind gives nullopt, so a wait keeps polling.
    return text ? std::optional(*text) : std::nullopt;
  }
  std::optional<image::RgbaImage> image() const {
    const auto value = memory->get();
    const auto* image = std::get_if<image::RgbaImage>(&value);
    return image ? std::optional(*image) : std::nullopt;
  }
  // The single folder on the clipboard, when it is named `name`.
  std::optional<std::filesystem::path> folder(const std::string& name) const {
    const auto value = memory->get();
    const auto* paths = std::get_if<std::vector<std::filesystem::path>>(&value);
    if (!paths || paths->size() != 1 || paths->front().filename() != name) return std::nullopt;
    return paths->front();
  }
};

class TwoRuntimes : public RuntimeTest {
 protected:
  // Port 0 lets the system pick a free port, and each computer gets its own configuration
  // directory under the test's temp directory.
  void start(Computer& computer, const std::string& name) {
    computer.directory = temp() / name;
    auto started = start_runtime(listen_on("127.0.0.1:0"),
                                 test_parameters(computer.memory, computer.directory));
    // A failed start returns from this helper only, and the test body then goes on with `handle`
    // unset.
    ASSERT_TRUE(started) << started.error().full_form();
    computer.handle.emplace(*std::move(started));
  }

  // Copies `folder` on `from` and waits until `to` offers a verified copy of it.
  void expect_folder_arrives(Computer& from, Computer& to, const std::filesystem::path& folder) {
    from.memory->set(std::vector<std::filesystem::path>{folder});
    const std::string name = folder.filename();
    ASSERT_TRUE(eventually([&] { return to.folder(name).has_value(); }, 10s)) << name;
    const auto received = *to.folder(name);
    // The received copy must be in a different directory; otherwise the tree comparison would
    // compare the source folder with itself.
    EXPECT_NE(received.parent_path(), folder.parent_path());
    EXPECT_EQ(tree(received), tree(folder));
  }

  Computer a_;
  Computer b_;
};

TEST_F(TwoRuntimes, PairByCodeAtAnAddressThenSyncBothWaysAndForget) {
  start(a_, "a");
  start(b_, "b");
  const DeviceId a_id = a_.id();
  const DeviceId b_id = b_.id();

  // Discovery is off in tests, so B joins with the code at A's actual listen address.
  auto code = start_pairing(*a_.handle);
  ASSERT_TRUE(code) << code.error().full_form();
  ASSERT_TRUE(join_with_code_at(*b_.handle, *code, a_.handle->listen));
  // A typed address puts the attempt straight into "connecting", with no looking step.
  EXPECT_EQ(b_.status().attempt_phase, kAttemptConnecting);
  ASSERT_TRUE(eventually(
      [&] {
        return a_.status().paired && b_.status().paired && a_.online_with(b_id) &&
               b_.online_with(a_id);
      },
      5s))
      << "not paired and connected within 5 s";
  // Pairing persists B as A's first trusted peer in devices.json.
  EXPECT_EQ(config::read_device_config(a_.directory / "devices.json")->value().peers.at(0).id,
            b_id);

  // A to B.
  a_.memory->set(std::string("text from A"));
  EXPECT_TRUE(eventually([&] { return b_.text() == "text from A"; }, 10s));
  a_.memory->set(make_image(1));
  EXPECT_TRUE(eventually([&] { return b_.image() == make_image(1); }, 10s));
  expect_folder_arrives(a_, b_, make_folder(temp() / "a-files", "from-a", 'a'));

  // B to A.
  b_.memory->set(std::string("text from B"));
  EXPECT_TRUE(eventually([&] { return a_.text() == "text from B"; }, 10s));
  b_.memory->set(make_image(2));
  EXPECT_TRUE(eventually([&] { return a_.image() == make_image(2); }, 10s));
  expect_folder_arrives(b_, a_, make_folder(temp() / "b-files", "from-b", 'b'));

  // A failed save forgets nothing and closes nothing.
  const auto tmp = a_.directory / "devices.tmp";
  // A directory named devices.tmp makes the save fail. Forgetting must then leave both the
  // connection and the one saved peer in place.
  std::filesystem::create_directory(tmp);
  EXPECT_FALSE(forget_peer(*a_.handle, b_id));
  EXPECT_TRUE(a_.online_with(b_id));
  EXPECT_EQ(config::read_device_config(a_.directory / "devices.json")->value().peers.size(), 1u);

  // Forgetting rewrites devices.json, then the connection ends on both sides.
  std::filesystem::remove(tmp);
  // After a successful save, A drops the peer at once, and B sees the connection end within 5 s.
  ASSERT_TRUE(forget_peer(*a_.handle, b_id));
  EXPECT_TRUE(config::read_device_config(a_.directory / "devices.json")->value().peers.empty());
  EXPECT_TRUE(a_.status().peers.empty());
  EXPECT_TRUE(eventually([&] { return !b_.status().peers.at(0).online; }, 5s));
}

}  // namespace
}  // namespace quillet::runtime
