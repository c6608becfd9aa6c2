// Rig: headless sway run as the unprivileged test user, with wl-copy and wl-paste as the other
// clipboard clients. Our clipboard runs in this (root) process and connects to sway's socket.
#include "clipboard/wayland.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-client.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "clipboard/png.hpp"
#include "clipboard/test_changes.hpp"
#include "lib/fd.hpp"
#include "lib/io.hpp"
#include "lib/test_support.hpp"
#include "protocols/wlr-data-control-unstable-v1-client.h"
#include "rigs/sway_rig.hpp"

namespace quillet::clipboard {
namespace {

using namespace std::chrono_literals;
using Paths = std::vector<std::filesystem::path>;
using testing::Finished;
using testing::Sway;

// Text goes both ways under this MIME type; TextBothWays also pastes the same value as
// UTF8_STRING.
constexpr char kUtf8Text[] = "text/plain;charset=utf-8";

// A data-control client that takes the selection and never writes what it is asked for.
class SilentOwner {
 public:
  // Connects, binds a seat and the data-control manager, then takes the selection with a source
  // offering `types`; any failure on the way returns early and leaves ready() false.
  SilentOwner(const std::string& socket, const std::vector<std::string>& types) {
    display_ = wl_display_connect(socket.c_str());
    if (display_ == nullptr) return;
    wl_registry* registry = wl_display_get_registry(display_);
    wl_registry_add_listener(registry, &kRegistryListener, this);
    // The round trip delivers every global to on_global, so seat_ and manager_ are set, if at all,
    // before they are checked.
    wl_display_roundtrip(display_);
    wl_registry_destroy(registry);
    if (seat_ == nullptr || manager_ == nullptr) return;
    source_ = zwlr_data_control_manager_v1_create_data_source(manager_);
    for (const auto& type : types) zwlr_data_control_source_v1_offer(source_, type.c_str());
    device_ = zwlr_data_control_manager_v1_get_data_device(manager_, seat_);
    zwlr_data_control_device_v1_add_listener(device_, &kDeviceListener, this);
    zwlr_data_control_device_v1_set_selection(device_, source_);
    // From here on nothing is dispatched: the send requests stay unanswered.
    ready_ = wl_display_roundtrip(display_) >= 0;
  }

  ~SilentOwner() {
    if (display_ == nullptr) return;
    // Offers read in the last batch are only kept by their handler.
    wl_display_dispatch_pending(display_);
    // Offers and the device go before the manager and seat they came from, and all of them before
    // the disconnect.
    for (auto* offer : offers_) zwlr_data_control_offer_v1_destroy(offer);
    if (device_) zwlr_data_control_device_v1_destroy(device_);
    if (source_) zwlr_data_control_source_v1_destroy(source_);
    if (manager_) zwlr_data_control_manager_v1_destroy(manager_);
    if (seat_) wl_seat_destroy(seat_);
    // Disconnecting closes the unanswered pipes that sit in our socket.
    wl_display_disconnect(display_);
  }

  // True only when the connection, both globals and the final round trip all succeeded.
  [[nodiscard]] bool ready() const { return ready_; }

 private:
  static void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface,
                        uint32_t) {
    auto* self = static_cast<SilentOwner*>(data);
    // Only the first seat announced is bound; both interfaces are bound at version 1.
    if (std::string_view(interface) == wl_seat_interface.name && self->seat_ == nullptr) {
      self->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    } else if (std::string_view(interface) == zwlr_data_control_manager_v1_interface.name) {
      self->manager_ = static_cast<zwlr_data_control_manager_v1*>(
          wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
    }
  }
  static void on_global_remove(void*, wl_registry*, uint32_t) {}
  static void on_data_offer(void* data, zwlr_data_control_device_v1*,
                            zwlr_data_control_offer_v1* offer) {
    // Kept only so the destructor can destroy them; their contents are never read.
    static_cast<SilentOwner*>(data)->offers_.push_back(offer);
  }
  // Serves for both the regular and the primary selection events, which this client ignores.
  static void on_selection(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {}
  static void on_finished(void*, zwlr_data_control_device_v1*) {}
  static constexpr zwlr_data_control_device_v1_listener kDeviceListener = {
      .data_offer = &on_data_offer,
      .selection = &on_selection,
      .finished = &on_finished,
      .primary_selection = &on_selection};
  static constexpr wl_registry_listener kRegistryListener = {.global = &on_global,
                                                             .global_remove = &on_global_remove};

  wl_display* display_ = nullptr;
  wl_seat* seat_ = nullptr;
  zwlr_data_control_manager_v1* manager_ = nullptr;
  zwlr_data_control_source_v1* source_ = nullptr;
  zwlr_data_control_device_v1* device_ = nullptr;
  std::vector<zwlr_data_control_offer_v1*> offers_;
  bool ready_ = false;
};

// Deterministic noise for a seed, so a test can rebuild the same image to compare with: each
// xorshift step yields 8 bytes, lowest byte first.
RgbaImage noise_image(uint32_t width, uint32_t height, uint64_t seed) {
  // The size is computed in size_t: 2400 × 2200 × 4 is 21,120,000 bytes.
  RgbaImage image{width, height, std::vector<uint8_t>(size_t{width} * height * 4)};
  // Setting the low bit keeps the state nonzero, since an xorshift state of zero stays zero.
  uint64_t state = seed | 1;
  for (size_t i = 0; i < image.rgba.size(); i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // The bound on j stops the last step at the buffer's end when its size is not a multiple of 8.
    for (size_t j = 0; j < 8 && i + j < image.rgba.size(); ++j) {
      image.rgba[i + j] = static_cast<uint8_t>(state >> (8 * j));
    }
  }
  return image;
}

// Repeats numbered lines of mixed one- to four-byte UTF-8 characters until the text reaches `size`
// bytes; it can overshoot by up to one line.
std::string big_text(size_t size) {
  std::string text;
  for (int line = 0; text.size() < size; ++line) {
    text += "line " + std::to_string(line) + ": déjà vu, 日本語, 😀\n";
  }
  return text;
}

class WaylandRig : public ::testing::Test {
 protected:
  // Runs once for the suite: SIGPIPE is ignored so a write to a pipe whose reader left fails
  // instead of ending the process, and the compositor is only started when running as root.
  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_IGN);
    if (::geteuid() != 0) return;
    // A failed start leaves sway_ null with the reason in problem_, which SetUp reports.
    sway_ = Sway::start(problem_).release();
  }

  static void TearDownTestSuite() {
    delete sway_;
    sway_ = nullptr;
  }

  void SetUp() override {
    // Without root no compositor was started, so every test skips here.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run sway as the test user";
    ASSERT_NE(sway_, nullptr) << problem_;
    // Each test opens its own clipboard handle against the one compositor shared by the suite.
    env_.set("WAYLAND_DISPLAY", sway_->socket());
    auto opened = open_wayland_clipboard();
    ASSERT_TRUE(opened) << opened.error().full_form();
    clipboard_ = std::move(*opened);
  }

  // What wl-paste gets for `type`.
  std::optional<std::string> paste(const std::string& type) {
    // Any nonzero exit of wl-paste reads as nullopt, which the tests take for nothing pasted.
    Finished finished = sway_->client({"/usr/bin/wl-paste", "-n", "-t", type}, {}, true);
    if (finished.status != 0) return std::nullopt;
    return finished.out;
  }

  void copy(const std::string& type, std::string_view data) {
    ASSERT_EQ(sway_->client({"/usr/bin/wl-copy", "-t", type}, data).status, 0);
  }

  void clear() { ASSERT_EQ(sway_->client({"/usr/bin/wl-copy", "--clear"}).status, 0); }

  static Sway* sway_;
  static std::string problem_;
  testing::ScopedEnv env_;
  std::unique_ptr<Clipboard> clipboard_;
};

Sway* WaylandRig::sway_ = nullptr;
std::string WaylandRig::problem_;

TEST_F(WaylandRig, SpeaksTheCompositorsProtocol) {
  // Debian's sway offers only the wlroots flavour.
  EXPECT_EQ(dynamic_cast<WaylandClipboard&>(*clipboard_).protocol(),
            "zwlr-data-control-unstable-v1");
}

// Copying the same content again still counts as a change, as do our own write and a clear.
TEST_F(WaylandRig, EveryNewOfferIsAnnouncedAndCounted) {
  testing::expect_changes_announced_and_counted(
      *clipboard_, {
                       {"another client copies", [&] { copy(kUtf8Text, "theirs"); }},
                       {"it copies the same again", [&] { copy(kUtf8Text, "theirs"); }},
                       {"we write", [&] { ASSERT_TRUE(clipboard_->write_text("ours")); }},
                       {"the clipboard is cleared", [&] { clear(); }},
                   });
}

TEST_F(WaylandRig, TextBothWays) {
  // The last text, at 5,000,000 bytes, tests the transfer of a large value in both directions.
  const std::string texts[] = {"plain", "déjà vu — 日本語 😀\nsecond line\n", big_text(5'000'000)};
  for (const std::string& text : texts) {
    // The trace shows the size rather than the text, which could be megabytes long.
    SCOPED_TRACE(text.size());
    ASSERT_TRUE(clipboard_->write_text(text));
    EXPECT_EQ(paste(kUtf8Text), text);
    EXPECT_EQ(paste("UTF8_STRING"), text);

    // The prefix makes their value differ from ours, so the read cannot pass by returning our own
    // earlier write.
    const std::string theirs = "theirs: " + text;
    copy(kUtf8Text, theirs);
    auto read = clipboard_->read_text();
    ASSERT_TRUE(read) << read.error().full_form();
    EXPECT_EQ(*read, theirs);
  }
}

TEST_F(WaylandRig, LargeImageBothWays) {
  // Noise does not compress: each PNG is over 20 MB.
  const RgbaImage ours = noise_image(2400, 2200, 1);
  ASSERT_TRUE(clipboard_->write_image(ours));
  auto pasted = paste("image/png");
  ASSERT_TRUE(pasted);
  EXPECT_GT(pasted->size(), 20'000'000u);
  auto decoded = decode_foreign_png(*pasted);
  ASSERT_TRUE(decoded) << decoded.error().full_form();
  // The pasted PNG is decoded and must give back exactly the pixels written.
  EXPECT_TRUE(*decoded == ours);

  const RgbaImage theirs = noise_image(2200, 2400, 2);
  auto png = encode_png(theirs);
  ASSERT_TRUE(png);
  // The encoded PNG bytes are handed to wl-copy as its input.
  copy("image/png", std::string_view(reinterpret_cast<const char*>(png->data()), png->size()));
  auto read = clipboard_->read_image();
  ASSERT_TRUE(read) << read.error().full_form();
  ASSERT_TRUE(*read);
  EXPECT_TRUE(**read == theirs);
}

TEST_F(WaylandRig, FileListsBothWays) {
  // The third path holds byte 0xFF, which is not UTF-8 and must come through as %FF.
  const Paths paths = {"/tmp/quillet rig/a file.txt", "/tmp/quillet rig/100%.txt",
                       std::string("/tmp/quillet rig/bad\xff.bin")};
  const std::string uris =
      "file:///tmp/quillet%20rig/a%20file.txt\r\n"
      "file:///tmp/quillet%20rig/100%25.txt\r\n"
      "file:///tmp/quillet%20rig/bad%FF.bin\r\n";
  const std::string gnome =
      "copy\n"
      "file:///tmp/quillet%20rig/a%20file.txt\n"
      "file:///tmp/quillet%20rig/100%25.txt\n"
      "file:///tmp/quillet%20rig/bad%FF.bin";

  ASSERT_TRUE(clipboard_->write_files(paths));
  EXPECT_EQ(paste("text/uri-list"), uris);
  EXPECT_EQ(paste("x-special/gnome-copied-files"), gnome);

  struct Case {
    const char* type;
    std::string value;
  };
  // The uri-list case also carries a comment line and a non-file URI, which the read must skip to
  // give the same paths.
  const Case cases[] = {{"text/uri-list", "# a comment\r\nhttps://example.org/\r\n" + uris},
                        {"x-special/gnome-copied-files", gnome}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    copy(c.type, c.value);
    auto read = clipboard_->read_files();
    ASSERT_TRUE(read) << read.error().full_form();
    EXPECT_EQ(*read, paths);
  }
}

TEST_F(WaylandRig, ValueStaysServedUntilAnotherClientCopies) {
  ASSERT_TRUE(clipboard_->write_text("ours"));
  // A write that fails leaves the served value in place.
  EXPECT_FALSE(clipboard_->write_files({"relative/path"}));
  // A 2×2 image needs 16 bytes of RGBA; three bytes must fail the write.
  EXPECT_FALSE(clipboard_->write_image(RgbaImage{2, 2, std::vector<uint8_t>(3)}));
  // The write returned before anyone asked; every paste until the owner changes gets it.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(paste(kUtf8Text), "ours");
  // Reading while we own the clipboard returns our own value.
  EXPECT_EQ(clipboard_->read_text().value_or(std::nullopt), "ours");

  copy(kUtf8Text, "theirs");
  EXPECT_EQ(clipboard_->read_text().value_or(std::nullopt), "theirs");
  EXPECT_EQ(paste(kUtf8Text), "theirs");

  // Dropping the handle stops serving a value we still own.
  ASSERT_TRUE(clipboard_->write_text("ours again"));
  EXPECT_EQ(paste(kUtf8Text), "ours again");
  clipboard_.reset();
  EXPECT_EQ(paste(kUtf8Text), std::nullopt);
}

TEST_F(WaylandRig, StalledReaderDoesNotHoldUpOthers) {
  // 1000 × 1000 noise is 4,000,000 bytes of RGBA, so its PNG is far more than the pipe holds and
  // the stalled client blocks in mid-transfer.
  const RgbaImage image = noise_image(1000, 1000, 3);
  ASSERT_TRUE(clipboard_->write_image(image));
  // This wl-paste stops reading from us once the pipe to its stdout, which nobody reads, is full.
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  UniqueFd out_read(out[0]), out_write(out[1]);
  UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  const pid_t stalled = sway_->start_client({"/usr/bin/wl-paste", "-n", "-t", "image/png"},
                                            devnull.get(), out_write.get());
  // Closing our write end leaves the child as the pipe's only writer.
  out_write.reset();
  char byte;
  // One byte read proves the stalled transfer has begun before the second paste starts.
  ASSERT_EQ(::read(out_read.get(), &byte, 1), 1);

  auto pasted = paste("image/png");
  ASSERT_TRUE(pasted);
  auto decoded = decode_foreign_png(*pasted);
  ASSERT_TRUE(decoded) << decoded.error().full_form();
  EXPECT_TRUE(*decoded == image);
  ASSERT_TRUE(clipboard_->write_text("next"));
  EXPECT_EQ(paste(kUtf8Text), "next");
  // The stalled client is stopped only after the other paste and a new write have gone through.
  testing::stop(stalled);
}

TEST_F(WaylandRig, OwnerThatNeverAnswersFailsTheRead) {
  // Offers all three kinds, so each read below finds a target to ask for and then waits out the
  // answer limit.
  SilentOwner owner(sway_->socket(), {kUtf8Text, "image/png", "text/uri-list"});
  ASSERT_TRUE(owner.ready());
  auto text = clipboard_->read_text();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().full_form(), "the clipboard owner did not send its data in time");
  EXPECT_FALSE(clipboard_->read_files());
  EXPECT_FALSE(clipboard_->read_image());

  // The handle stays usable.
  copy(kUtf8Text, "after");
  EXPECT_EQ(clipboard_->read_text().value_or(std::nullopt), "after");
}

TEST_F(WaylandRig, LostCompositorFailsOperations) {
  // A compositor of its own, so losing it does not touch the one the other tests share.
  std::string problem;
  auto own = Sway::start(problem);
  ASSERT_TRUE(own) << problem;
  env_.set("WAYLAND_DISPLAY", own->socket());
  auto opened = open_wayland_clipboard();
  ASSERT_TRUE(opened) << opened.error().full_form();
  ASSERT_TRUE((*opened)->write_text("before"));
  // Resetting stops this compositor while the handle opened on it is still alive.
  own.reset();
  EXPECT_FALSE((*opened)->read_text());
  EXPECT_FALSE((*opened)->write_text("after"));
}

TEST_F(WaylandRig, AbsentContentIsNothing) {
  // Files and image must read as success with nothing; text is checked only when `text_too`, since
  // after a text copy it is present.
  auto expect_nothing = [&](bool text_too) {
    auto files = clipboard_->read_files();
    ASSERT_TRUE(files) << files.error().full_form();
    EXPECT_EQ(*files, std::nullopt);
    auto image = clipboard_->read_image();
    ASSERT_TRUE(image) << image.error().full_form();
    EXPECT_EQ(*image, std::nullopt);
    auto text = clipboard_->read_text();
    ASSERT_TRUE(text) << text.error().full_form();
    if (text_too) {
      EXPECT_EQ(*text, std::nullopt);
    }
  };
  clear();
  expect_nothing(true);
  copy(kUtf8Text, "only text");
  expect_nothing(false);
  clear();
  expect_nothing(true);
}

}  // namespace
}  // namespace quillet::clipboard
