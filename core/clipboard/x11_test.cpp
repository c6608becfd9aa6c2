// Runs against a private Xvfb server with xclip as the other program on the clipboard.
#include "clipboard/x11.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <cstring>

#include "clipboard/png.hpp"
#include "clipboard/test_changes.hpp"
#include "clipboard/uri_list.hpp"
#include "lib/test_support.hpp"
#include "rigs/x11_rig.hpp"

namespace quillet::clipboard {
namespace {

using namespace std::chrono_literals;
using Paths = std::vector<std::filesystem::path>;

// Fills the pixels from a fixed-seed xor-shift generator, so the same size gives the same image on
// every run, and the noise keeps PNG compression from shrinking it much.
RgbaImage noise_image(uint32_t width, uint32_t height) {
  RgbaImage image{width, height, std::vector<uint8_t>(size_t{width} * height * 4)};
  uint64_t state = 0x9e3779b97f4a7c15;
  for (auto& byte : image.rgba) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // Takes one byte from the middle of the state for each channel value.
    byte = static_cast<uint8_t>(state >> 24);
  }
  return image;
}

// The read value, failing the test on an error.
template <class T>
std::optional<T> got(Result<std::optional<T>> result) {
  // EXPECT rather than ASSERT, so the test carries on and the failed read yields nothing, which
  // then fails the caller's comparison as well.
  EXPECT_TRUE(result) << result.error().full_form();
  return result ? std::move(*result) : std::nullopt;
}

std::string as_string(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

class X11ClipboardRig : public ::testing::Test {
 protected:
  // Xvfb starts once for the whole suite; a failure is kept so that each test fails in SetUp with
  // the reason instead of the suite crashing.
  static void SetUpTestSuite() {
    auto started = rig::Xvfb::start();
    if (started) {
      xvfb_ = std::move(*started);
    } else {
      start_error_ = started.error().full_form();
    }
  }
  static void TearDownTestSuite() { xvfb_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(xvfb_) << "Xvfb: " << start_error_;
    // Each test gets its own rig client and its own clipboard handle, both connected to the shared
    // Xvfb.
    auto client = rig::XClient::connect();
    ASSERT_TRUE(client) << client.error().full_form();
    client_ = std::move(*client);
    auto clipboard = open_x11_clipboard();
    ASSERT_TRUE(clipboard) << clipboard.error().full_form();
    clipboard_ = std::move(*clipboard);
  }

  // What xclip reads from the clipboard as `target`; nothing when it reports an error.
  std::optional<std::string> xclip_out(const std::string& target) {
    auto run = rig::run_program({"xclip", "-selection", "clipboard", "-t", target, "-o"}, "", 20s);
    EXPECT_TRUE(run) << run.error().full_form();
    // A non-zero exit, as when the owner does not offer `target`, counts as nothing rather than an
    // error.
    if (!run || run->exit_status != 0) return std::nullopt;
    return run->output;
  }

  // Has xclip copy `bytes` as `target` and waits until it owns the clipboard.
  rig::Child& xclip_in(const std::string& target, std::string_view bytes) {
    // The owner before xclip starts is what wait_for_new_owner compares against, so the wait also
    // works when one xclip takes over from another.
    const xcb_window_t previous = client_->clipboard_owner();
    auto child = rig::start_program(
        {"xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i"}, bytes, false);
    EXPECT_TRUE(child) << child.error().full_form();
    // The caller gets a reference to the stored child, so there is nothing to return when the
    // start fails.
    if (!child) std::abort();
    // Kept in the fixture so the xclip process lives, and keeps serving, for the rest of the test.
    children_.push_back(std::move(*child));
    EXPECT_TRUE(client_->wait_for_new_owner(previous, 20s)) << "xclip did not take the clipboard";
    return children_.back();
  }

  // Shared by every test of the suite; reset only in TearDownTestSuite.
  static inline std::unique_ptr<rig::Xvfb> xvfb_;
  static inline std::string start_error_;
  std::unique_ptr<rig::XClient> client_;
  std::unique_ptr<Clipboard> clipboard_;
  std::vector<rig::Child> children_;
};

TEST_F(X11ClipboardRig, TextTravelsBothWays) {
  // Several megabytes of multi-byte UTF-8, far above the server's request size, so both directions
  // have to use incremental transfer.
  std::string large;
  while (large.size() < 5 * 1024 * 1024)
    large += "Zeile \xc3\xa4\xc3\xb6 \xe6\x96\x87\xe5\xad\x97 ";
  const std::string texts[] = {"plain",
                               "Gr\xc3\xbc\xc3\x9f"
                               "e, \xe4\xb8\x96\xe7\x95\x8c \xf0\x9f\x8e\x89\n",
                               large};
  for (const auto& text : texts) {
    SCOPED_TRACE(text.size());
    // Each text makes a round trip: we write and xclip reads, then xclip copies and we read.
    ASSERT_TRUE(clipboard_->write_text(text));
    EXPECT_TRUE(xclip_out("UTF8_STRING") == text);
    xclip_in("UTF8_STRING", text);
    EXPECT_TRUE(got(clipboard_->read_text()) == text);
  }

  // STRING carries Latin-1 both ways.
  ASSERT_TRUE(clipboard_->write_text("caf\xc3\xa9 \xe2\x98\x95"));
  // The Latin-1 character goes out as its single Latin-1 byte, and the one outside Latin-1 is
  // replaced by '?'.
  EXPECT_EQ(xclip_out("STRING"), "caf\xe9 ?");
  xclip_in("STRING", "d\xe9j\xe0");
  // Latin-1 bytes read as STRING come back as their two-byte UTF-8 forms.
  EXPECT_EQ(got(clipboard_->read_text()), std::optional<std::string>("d\xc3\xa9j\xc3\xa0"));
}

TEST_F(X11ClipboardRig, LargeImageTravelsIncrementallyBothWays) {
  // 2400 × 2200 × 4 = 21,120,000 bytes of pixels, which noise keeps above 20 MB once encoded.
  const RgbaImage image = noise_image(2400, 2200);
  const auto png = encode_png(image);
  ASSERT_TRUE(png);
  // Guards that the PNG really is large enough to need incremental transfer, otherwise the test
  // proves less than its name says.
  ASSERT_GT(png->size(), 20u * 1000 * 1000);

  xclip_in("image/png", as_string(*png));
  EXPECT_TRUE(got(clipboard_->read_image()) == image);

  ASSERT_TRUE(clipboard_->write_image(image));
  const auto offered = xclip_out("image/png");
  ASSERT_TRUE(offered);
  const auto decoded = decode_foreign_png(*offered);
  ASSERT_TRUE(decoded) << decoded.error().full_form();
  EXPECT_TRUE(*decoded == image);
}

TEST_F(X11ClipboardRig, FileListsTravelBothWaysInBothFormats) {
  // A space, a percent sign and bytes that are not UTF-8 check the escaping of both formats.
  const Paths paths = {"/tmp/a b.txt", "/tmp/100%.dat", "/tmp/raw\xff\xfe.bin"};
  const struct {
    std::string target;
    Result<std::string> (*encode)(const Paths&);
    Paths (*decode)(std::string_view);
  } formats[] = {
      {"text/uri-list", encode_uri_list, decode_uri_list},
      {"x-special/gnome-copied-files", encode_gnome_copied_files, decode_gnome_copied_files},
  };
  // One write must offer both file-list targets.
  ASSERT_TRUE(clipboard_->write_files(paths));
  for (const auto& format : formats) {
    SCOPED_TRACE(format.target);
    const auto offered = xclip_out(format.target);
    ASSERT_TRUE(offered);
    EXPECT_EQ(format.decode(*offered), paths);
  }
  for (const auto& format : formats) {
    SCOPED_TRACE(format.target);
    const auto document = format.encode(paths);
    ASSERT_TRUE(document);
    xclip_in(format.target, *document);
    EXPECT_EQ(got(clipboard_->read_files()), std::optional(paths));
    // A file list is not offered as text, so a text read finds nothing.
    EXPECT_EQ(got(clipboard_->read_text()), std::optional<std::string>());
  }
}

TEST_F(X11ClipboardRig, WrittenValueStaysServedUntilAnotherProgramTakesTheClipboard) {
  ASSERT_TRUE(clipboard_->write_text("ours"));
  // A write that fails leaves the served value in place.
  EXPECT_FALSE(clipboard_->write_files({"relative/path"}));
  EXPECT_FALSE(clipboard_->write_image(RgbaImage{2, 2, std::vector<uint8_t>(3)}));
  EXPECT_EQ(xclip_out("UTF8_STRING"), "ours");
  // The text aliases all serve the same value.
  EXPECT_EQ(xclip_out("text/plain;charset=utf-8"), "ours");
  EXPECT_EQ(xclip_out("TEXT"), "ours");
  EXPECT_EQ(got(clipboard_->read_text()), std::optional<std::string>("ours"));
  // While we hold text, there is no image to read.
  EXPECT_EQ(got(clipboard_->read_image()), std::optional<RgbaImage>());

  xclip_in("UTF8_STRING", "theirs");
  EXPECT_EQ(got(clipboard_->read_text()), std::optional<std::string>("theirs"));
  // Our handle no longer owns the clipboard, so xclip reads the other program's value.
  EXPECT_EQ(xclip_out("UTF8_STRING"), "theirs");
  xclip_in("UTF8_STRING", "theirs, later");
  EXPECT_EQ(got(clipboard_->read_text()), std::optional<std::string>("theirs, later"));

  ASSERT_TRUE(clipboard_->write_files({"/x"}));
  // One file URI per line, each ended by CR LF.
  EXPECT_EQ(xclip_out("text/uri-list"), "file:///x\r\n");
  EXPECT_EQ(got(clipboard_->read_files()), std::optional<Paths>({"/x"}));
  EXPECT_EQ(got(clipboard_->read_text()), std::optional<std::string>());

  // Dropping the handle joins the serving thread, which gives up the clipboard before the
  // destructor returns, so the owner is checked at once.
  clipboard_.reset();
  EXPECT_EQ(client_->clipboard_owner(), xcb_window_t{XCB_NONE});
}

// Another handle keeps one window for all its values, as many programs do: each new value must
// be seen although the owner window stays the same.
TEST_F(X11ClipboardRig, ReadsSeeEachNewValueOfAnOwnerThatKeepsItsWindow) {
  auto other = open_x11_clipboard();
  ASSERT_TRUE(other) << other.error().full_form();
  const RgbaImage image = noise_image(3, 2);
  ASSERT_TRUE((*other)->write_text("first"));
  EXPECT_EQ(got(clipboard_->read_text()), std::optional<std::string>("first"));
  // A second read with no owner change in between may be answered from the kept value; it must
  // still match.
  EXPECT_EQ(got(clipboard_->read_text()), std::optional<std::string>("first"));
  ASSERT_TRUE((*other)->write_text("second"));
  EXPECT_EQ(got(clipboard_->read_text()), std::optional<std::string>("second"));
  ASSERT_TRUE((*other)->write_image(image));
  EXPECT_EQ(got(clipboard_->read_image()), std::optional(image));
  // The image replaced the text from the same window, so nothing is left to read as text.
  EXPECT_EQ(got(clipboard_->read_text()), std::optional<std::string>());
  ASSERT_TRUE((*other)->write_files({"/a b", "/c"}));
  EXPECT_EQ(got(clipboard_->read_files()), std::optional<Paths>({"/a b", "/c"}));
  EXPECT_EQ(got(clipboard_->read_image()), std::optional<RgbaImage>());
  // Resets the handle held inside the Result, not the Result itself.
  other->reset();
  // Its connection closes on its own time: the owner is gone once the server has taken that in.
  ASSERT_TRUE(quillet::testing::eventually(
      [&] { return client_->clipboard_owner() == xcb_window_t{XCB_NONE}; }));
  EXPECT_EQ(got(clipboard_->read_files()), std::optional<Paths>());
}

TEST_F(X11ClipboardRig, EveryChangeIsAnnouncedAndCounted) {
  auto other = open_x11_clipboard();
  ASSERT_TRUE(other) << other.error().full_form();
  // Repeating identical text, and writes from a window that stays owner, must each still count as
  // a change.
  testing::expect_changes_announced_and_counted(
      *clipboard_,
      {
          {"another program copies", [&] { xclip_in("UTF8_STRING", "theirs"); }},
          {"it copies the same text again", [&] { xclip_in("UTF8_STRING", "theirs"); }},
          {"we write", [&] { ASSERT_TRUE(clipboard_->write_text("ours")); }},
          {"we write again", [&] { ASSERT_TRUE(clipboard_->write_text("ours, later")); }},
          {"an owner keeping its window", [&] { ASSERT_TRUE((*other)->write_text("one")); }},
          {"writes again", [&] { ASSERT_TRUE((*other)->write_text("two")); }},
          {"the owner goes away", [&] { other->reset(); }},
      });
}

TEST_F(X11ClipboardRig, OwnerThatNeverAnswersFailsTheReadInsteadOfStallingIt) {
  // The rig owns the clipboard and never answers conversion requests.
  client_->take_clipboard_and_stay_silent();
  ASSERT_NE(client_->clipboard_owner(), xcb_window_t{XCB_NONE});
  const auto start = std::chrono::steady_clock::now();
  // Each read fails with an error, not nothing, once the answer time-out runs out.
  EXPECT_FALSE(clipboard_->read_text());
  EXPECT_FALSE(clipboard_->read_image());
  EXPECT_FALSE(clipboard_->read_files());
  // Three reads, each bounded by the one-second answer time-out; the margin is for slow builds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // A late answer to an abandoned request must not confuse the next read.
  xclip_in("UTF8_STRING", "answered");
  EXPECT_EQ(got(clipboard_->read_text()), std::optional<std::string>("answered"));
}

TEST_F(X11ClipboardRig, AbsentContentIsNothingAndBadContentIsAnError) {
  // Needs no owner at the start; reads of an empty clipboard give nothing for every kind.
  ASSERT_EQ(client_->clipboard_owner(), xcb_window_t{XCB_NONE});
  EXPECT_EQ(got(clipboard_->read_text()), std::optional<std::string>());
  EXPECT_EQ(got(clipboard_->read_image()), std::optional<RgbaImage>());
  EXPECT_EQ(got(clipboard_->read_files()), std::optional<Paths>());

  xclip_in("UTF8_STRING", "only text");
  EXPECT_EQ(got(clipboard_->read_image()), std::optional<RgbaImage>());
  EXPECT_EQ(got(clipboard_->read_files()), std::optional<Paths>());

  // A list holding only a non-file URI and a comment line yields no paths, which reads as nothing
  // rather than an error.
  xclip_in("text/uri-list", "https://example.com/\r\n# nothing local\r\n");
  EXPECT_EQ(got(clipboard_->read_files()), std::optional<Paths>());

  xclip_in("image/png", "not a PNG");
  // Content offered under a known target that cannot be decoded is an error.
  EXPECT_FALSE(clipboard_->read_image());
}

// A MULTIPLE request converts each listed target, marking refused ones with None.
TEST_F(X11ClipboardRig, AnswersMultipleRequests) {
  ASSERT_TRUE(clipboard_->write_text("several"));
  xcb_connection_t* c = client_->connection();
  // Two target/property pairs; the second names image/png, which a text value does not offer.
  const xcb_atom_t pairs[] = {client_->atom("UTF8_STRING"), client_->atom("P_TEXT"),
                              client_->atom("image/png"), client_->atom("P_IMAGE")};
  const xcb_atom_t list = client_->atom("P_LIST");
  // Format 32 with 4 items: the two pairs as ATOM_PAIR in P_LIST, which MULTIPLE names as its
  // property.
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, client_->window(), list, client_->atom("ATOM_PAIR"),
                      32, 4, pairs);
  xcb_convert_selection(c, client_->window(), client_->atom("CLIPBOARD"), client_->atom("MULTIPLE"),
                        list, XCB_CURRENT_TIME);
  xcb_flush(c);

  xcb_atom_t answered = XCB_NONE;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Polls without blocking and waits at most 100 ms on the socket between tries, so the 10 s
  // deadline is always checked.
  while (answered == XCB_NONE && std::chrono::steady_clock::now() < deadline) {
    xcb_generic_event_t* event = xcb_poll_for_event(c);
    if (event == nullptr) {
      pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
      ::poll(&fd, 1, 100);
      continue;
    }
    // The 0x7f mask drops the sent-event bit, which is set on notices sent by another client.
    if ((event->response_type & 0x7f) == XCB_SELECTION_NOTIFY) {
      answered = reinterpret_cast<xcb_selection_notify_event_t*>(event)->property;
    }
    // XCB hands back each event in memory the caller must free.
    std::free(event);
  }
  // An answer naming the list property means the MULTIPLE request succeeded; None would mean it
  // was refused.
  ASSERT_EQ(answered, list);

  auto property = [&](xcb_atom_t atom) {
    // Reads up to 1024 32-bit units without deleting the property, which is ample for these
    // values.
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        c, xcb_get_property(c, 0, client_->window(), atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
        nullptr);
    const auto* value = static_cast<const char*>(xcb_get_property_value(reply));
    std::string bytes(value, value + xcb_get_property_value_length(reply));
    std::free(reply);
    return bytes;
  };
  EXPECT_EQ(property(client_->atom("P_TEXT")), "several");
  std::vector<xcb_atom_t> result(4);
  const std::string raw = property(list);
  // The list must still hold exactly the four atoms written.
  ASSERT_EQ(raw.size(), sizeof pairs);
  std::memcpy(result.data(), raw.data(), raw.size());
  // The refused pair has its property replaced with None; the converted pair is left as written.
  EXPECT_EQ(result, (std::vector<xcb_atom_t>{pairs[0], pairs[1], pairs[2], XCB_NONE}));
}

TEST(X11ClipboardOpen, FailsWithoutADisplay) {
  testing::ScopedEnv env;
  // With DISPLAY unset, there is no display to name.
  env.set("DISPLAY", std::nullopt);
  EXPECT_FALSE(open_x11_clipboard());
  // A display number the test expects no server to be listening on.
  env.set("DISPLAY", ":9999");
  EXPECT_FALSE(open_x11_clipboard());
}

}  // namespace
}  // namespace quillet::clipboard
