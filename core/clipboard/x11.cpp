/*
 * Serves and reads the X11 CLIPBOARD selection over two xcb connections. A Server owns a hidden
 * window and runs a thread that answers selection requests from the value last written, either in
 * one property write or, for large values, as an incremental transfer in pieces; it also counts
 * XFixes owner-change notices. A Reader works on the caller's thread: it asks the owner to convert
 * into a property on its own window, waits with deadlines, and caches what it read while the owner
 * and the notice count stay the same. Writes build a Served value and publish it under a mutex
 * shared with the serving thread, and reads of our own value come from it without asking the
 * server. The Server is started before the Reader is built, since the Reader takes the Server's
 * window to recognise our own ownership.
 */
#include "clipboard/x11.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "clipboard/mime.hpp"
#include "clipboard/png.hpp"
#include "clipboard/text_encoding.hpp"
#include "clipboard/uri_list.hpp"
#include "i18n/i18n.hpp"
#include "lib/callbacks.hpp"
#include "lib/fd.hpp"
#include "lib/invariant.hpp"
#include "lib/poison_mutex.hpp"

namespace quillet::clipboard {
namespace {

using Clock = std::chrono::steady_clock;
using Paths = std::vector<std::filesystem::path>;

// An incremental read may take this long in all, however steadily the owner answers.
constexpr auto kReadLimit = std::chrono::seconds(10);
// An incremental transfer we serve is dropped once its requestor is silent this long.
constexpr auto kServeIdleLimit = std::chrono::seconds(5);
// Piece size of incremental transfers we serve.
constexpr size_t kIncrPiece = size_t{1} << 20;
// Room for the ChangeProperty header (with the big-request length) within a request.
constexpr size_t kRequestHeader = 64;

// xcb hands out replies and events in malloc'd memory that the caller releases with free(); XcbPtr
// does that.
struct FreeDeleter {
  void operator()(void* pointer) const { std::free(pointer); }
};
template <class T>
using XcbPtr = std::unique_ptr<T, FreeDeleter>;

struct Disconnect {
  void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

// Each id indexes both kAtomNames and Atoms, so the two must keep the same order; kAtomCount is
// their size.
enum AtomId : size_t {
  kClipboard,
  kTargets,
  kMultiple,
  kIncr,
  kAtomPair,
  kUtf8String,
  kTextPlainUtf8,
  kText,
  kImagePng,
  kUriList,
  kGnomeFiles,
  kReadProperty,
  kAtomCount
};
// The last name is the property our Reader asks owners to convert into.
constexpr std::array<std::string_view, kAtomCount> kAtomNames = {
    "CLIPBOARD",           "TARGETS",           "MULTIPLE", "INCR",   "ATOM_PAIR",
    kUtf8StringType,       kTextPlainUtf8Type,  kTextType,  kPngType, kUriListType,
    kGnomeCopiedFilesType, "QUILLET_SELECTION",
};
using Atoms = std::array<xcb_atom_t, kAtomCount>;

// The high bit marks an event sent by another client with SendEvent; masking it gives the same
// code for both.
uint8_t event_type(const xcb_generic_event_t* event) {
  return event->response_type & 0x7f;
}

// screen_number receives the screen that DISPLAY names; a null pointer skips that.
Result<Connection> connect_display(int* screen_number) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    return fail(Error::message("no X display: DISPLAY is not set"));
  }
  Connection connection(xcb_connect(display, screen_number));
  // xcb_connect returns a connection object even on failure, so only the error state tells.
  if (int code = xcb_connection_has_error(connection.get()); code != 0) {
    return fail(Error::message("unable to connect to the X display \"" + std::string(display) +
                               "\" (xcb error " + std::to_string(code) + ")"));
  }
  return connection;
}

// Counts `number` down while walking the roots: 0 returns the first screen, 1 the second, and a
// number past the last screen returns nullptr.
xcb_screen_t* screen_of(xcb_connection_t* connection, int number) {
  auto it = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (; it.rem > 0; --number, xcb_screen_next(&it)) {
    if (number <= 0) return it.data;
  }
  return nullptr;
}

// All requests go out before any reply is awaited, so interning takes one round trip instead of
// one per atom.
Result<Atoms> intern_atoms(xcb_connection_t* connection) {
  std::array<xcb_intern_atom_cookie_t, kAtomCount> cookies;
  for (size_t i = 0; i < kAtomCount; ++i) {
    cookies[i] = xcb_intern_atom(connection, 0, kAtomNames[i].size(), kAtomNames[i].data());
  }
  Atoms atoms{};
  bool ok = true;
  // Every reply is taken even after a failure, each freed by its XcbPtr.
  for (size_t i = 0; i < kAtomCount; ++i) {
    XcbPtr<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection, cookies[i], nullptr));
    if (reply) {
      atoms[i] = reply->atom;
    } else {
      ok = false;
    }
  }
  if (!ok) return fail(Error::message("unable to register the clipboard atoms"));
  return atoms;
}

// A 1×1 input-only window that is never mapped: it serves only as selection owner and property
// holder, and event_mask picks which events reach it.
xcb_window_t create_window(xcb_connection_t* connection, const xcb_screen_t* screen,
                           uint32_t event_mask) {
  const xcb_window_t window = xcb_generate_id(connection);
  xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, screen->root_visual, XCB_CW_EVENT_MASK,
                    &event_mask);
  return window;
}

// Nothing only when the reply is missing; a reply naming XCB_NONE means nobody owns the selection.
std::optional<xcb_window_t> selection_owner(xcb_connection_t* connection, xcb_atom_t selection) {
  XcbPtr<xcb_get_selection_owner_reply_t> reply(xcb_get_selection_owner_reply(
      connection, xcb_get_selection_owner(connection, selection), nullptr));
  if (!reply) return std::nullopt;
  return reply->owner;
}

// Asks the server for a notice whenever the clipboard changes hands; the notices' event code,
// or nothing when the server lacks XFixes.
std::optional<uint8_t> watch_owner_changes(xcb_connection_t* c, xcb_window_t root,
                                           xcb_atom_t clipboard) {
  // XFixes requires a client to state its version before using its other requests.
  XcbPtr<xcb_xfixes_query_version_reply_t> version(
      xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (!version || extension == nullptr || !extension->present) return std::nullopt;
  xcb_xfixes_select_selection_input(c, root, clipboard,
                                    XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
  // Notice codes are relative to the extension's first event number, which the server assigns.
  return static_cast<uint8_t>(extension->first_event + XCB_XFIXES_SELECTION_NOTIFY);
}

/// One target of the value we serve: its property type and bytes.
struct Offer {
  xcb_atom_t type = XCB_NONE;
  // Shared, so an incremental transfer keeps its bytes alive after a later write replaces the
  // value.
  std::shared_ptr<const std::string> bytes;
};

/// The value we serve, shared by the writing thread and the serving thread.
struct Served {
  uint64_t generation = 0;  // bumped by each write, so a late clear cannot drop a newer value
  // Keyed by target atom; the key need not equal the type, as TEXT is answered with UTF8_STRING.
  std::map<xcb_atom_t, Offer> offers;
  // The typed value as written, so our own reads need no conversion or decoding.
  std::shared_ptr<const std::string> text;
  std::shared_ptr<const RgbaImage> image;
  std::shared_ptr<const Paths> files;
};

/// An incremental transfer of one served value to one requestor property.
struct Transfer {
  xcb_window_t requestor = XCB_NONE;
  xcb_atom_t property = XCB_NONE;
  xcb_atom_t type = XCB_NONE;
  std::shared_ptr<const std::string> bytes;
  // Bytes already sent; the transfer ends with the empty piece written once offset reaches the
  // size.
  size_t offset = 0;
  // Moved on by each piece; once it passes, expire() drops the transfer.
  Clock::time_point deadline;
};

/// Owns the serving connection and window; answers requests on its own thread.
class Server {
 public:
  Server(Connection connection, const xcb_screen_t* screen, Atoms atoms)
      : connection_(std::move(connection)),
        c_(connection_.get()),
        atoms_(atoms),
        window_(create_window(c_, screen, XCB_EVENT_MASK_PROPERTY_CHANGE)),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        wake_errno_(wake_ ? 0 : errno),
        owner_event_(watch_owner_changes(c_, screen->root, atoms_[kClipboard])) {
    // The maximum request length is in 4-byte units. For 65,535 units that is 262,140 bytes, a
    // direct limit of 262,076, and pieces of 262,076 since that is under kIncrPiece.
    const size_t max_request = size_t{xcb_get_maximum_request_length(c_)} * 4;
    // A server allowing 128 bytes or less gets a limit of 0, which start() refuses.
    direct_limit_ = max_request > 2 * kRequestHeader ? max_request - kRequestHeader : 0;
    piece_ = std::min(kIncrPiece, direct_limit_);
    xcb_flush(c_);
  }

  // stop_ is set before the wake so the woken loop sees it; joining here, before any member is
  // destroyed, keeps the thread off a closed connection.
  ~Server() {
    stop_.store(true);
    wake();
    if (thread_.joinable()) thread_.join();
  }

  Status start() {
    if (!wake_) {
      return fail(Error::os(wake_errno_).context(i18n::tr_message("clipboard.wake_failed")));
    }
    if (direct_limit_ == 0) return fail(Error::message("the X server's request size is too small"));
    // The thread starts only after both checks pass, so a failed start leaves nothing to join.
    thread_ = spawn_thread([this] { run_thread_body([this] { run(); }); });
    return {};
  }

  [[nodiscard]] xcb_window_t window() const { return window_; }

  /// Makes `next` the served value and takes the clipboard for it.
  Status publish(Served next) {
    if (xcb_connection_has_error(c_) != 0) return fail(Error::message("the X connection is lost"));
    {
      auto guard = served_.lock();
      if (!guard) throw BrokenInvariant("clipboard serving state poisoned");
      // Each write takes the previous generation plus one, so a clear that read the old number
      // leaves this value alone.
      next.generation = (*guard)->generation + 1;
      **guard = std::move(next);
      // Sent while holding the lock: a clear handled after this sees either the newer
      // generation or an owner query that the server answers after this request.
      xcb_set_selection_owner(c_, window_, atoms_[kClipboard], XCB_CURRENT_TIME);
    }
    // Taking a selection at CurrentTime cannot be refused; the round trip makes sure the server
    // has done it before the write returns. Another owner seen here replaced us just after.
    const auto owner = selection_owner(c_, atoms_[kClipboard]);
    wake();  // the reply may have pulled events into the queue that the thread sleeps on
    // A missing owner reply is reported as a lost connection.
    if (!owner) return fail(Error::message("the X connection is lost"));
    return {};
  }

  /// Has `notify` called from the serving thread whenever the clipboard changes hands.
  void watch_changes(std::function<void()> notify) { notify_.set(std::move(notify)); }

  /// The owner-change notices handled so far; nothing when they cannot come (no XFixes, or the
  /// connection is lost).
  std::optional<uint64_t> owner_notices() const {
    // Read from other threads, hence the atomic counter.
    if (!owner_event_ || xcb_connection_has_error(c_) != 0) return std::nullopt;
    return owner_notices_.load();
  }

  /// The number of the served value, which each write moves on.
  uint64_t served_generation() {
    auto guard = served_.lock();
    if (!guard) throw BrokenInvariant("clipboard serving state poisoned");
    return (*guard)->generation;
  }

  /// The served value, for reads while we own the clipboard.
  Result<Served> served() {
    auto guard = served_.lock();
    if (!guard) throw BrokenInvariant("clipboard serving state poisoned");
    // Copies the Served under the lock; its values are held by shared pointers, so only the
    // pointers are copied.
    return **guard;
  }

 private:
  // Adding to the eventfd counter makes it readable, which ends the serving thread's poll; the
  // result of the write is ignored.
  void wake() {
    const uint64_t one = 1;
    if (wake_) [[maybe_unused]]
      auto written = ::write(wake_.get(), &one, sizeof one);
  }

  // Each pass handles queued events, stops on a broken connection, drops overdue transfers and
  // flushes replies, then sleeps until the X socket or the wake fd is readable or the nearest
  // transfer deadline comes.
  void run() {
    const int xfd = xcb_get_file_descriptor(c_);
    while (!stop_.load()) {
      // Events xcb has already read into its queue are not signalled by poll on the socket, so the
      // queue is emptied before each sleep.
      while (xcb_generic_event_t* raw = xcb_poll_for_event(c_)) {
        XcbPtr<xcb_generic_event_t> event(raw);
        handle(event.get());
      }
      if (xcb_connection_has_error(c_) != 0) return;
      const auto now = Clock::now();
      expire(now);
      xcb_flush(c_);
      // With no transfer running, the timeout stays -1 and poll waits without limit.
      int timeout = -1;
      for (const auto& transfer : transfers_) {
        // Rounded up, so a deadline 0.2 ms away waits 1 ms instead of spinning at 0; expire() ran
        // first, so every deadline left is in the future. Transfers due in 1200 and 300 ms give a
        // timeout of 300.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(transfer.deadline - now);
        timeout = timeout < 0 ? static_cast<int>(left.count())
                              : std::min(timeout, static_cast<int>(left.count()));
      }
      std::array<pollfd, 2> fds = {pollfd{xfd, POLLIN, 0}, pollfd{wake_.get(), POLLIN, 0}};
      ::poll(fds.data(), fds.size(), timeout);
      // Reading resets the eventfd counter to zero so the next poll can block again.
      if (fds[1].revents != 0) {
        uint64_t count = 0;
        [[maybe_unused]] auto got = ::read(wake_.get(), &count, sizeof count);
      }
    }
  }

  void handle(const xcb_generic_event_t* event) {
    // The notice code is only known at run time, so it cannot be a case of the switch below.
    if (owner_event_ && event_type(event) == *owner_event_) {
      owner_notices_.fetch_add(1);  // counted before the notice, so a woken reader sees it
      notify_.call();
      return;
    }
    switch (event_type(event)) {
      case XCB_SELECTION_REQUEST:
        answer(*reinterpret_cast<const xcb_selection_request_event_t*>(event));
        break;
      case XCB_SELECTION_CLEAR:
        on_clear(*reinterpret_cast<const xcb_selection_clear_event_t*>(event));
        break;
      case XCB_PROPERTY_NOTIFY: {
        const auto& notify = *reinterpret_cast<const xcb_property_notify_event_t*>(event);
        // A deleted property on a requestor's window asks for the next piece of the transfer to
        // it, including the first piece after the INCR announcement.
        if (notify.state == XCB_PROPERTY_DELETE) advance(notify.window, notify.atom);
        break;
      }
      case XCB_DESTROY_NOTIFY:
        // The window is gone, so its transfers are dropped without writing to it or changing its
        // event mask.
        drop_transfers(reinterpret_cast<const xcb_destroy_notify_event_t*>(event)->window);
        break;
      default:  // errors from requestors that went away, and events of no interest
        break;
    }
  }

  // A copy taken under the lock, so each request is served from one consistent value even if a
  // write replaces it meanwhile.
  std::map<xcb_atom_t, Offer> offers() {
    auto guard = served_.lock();
    if (!guard) throw BrokenInvariant("clipboard serving state poisoned");
    return (*guard)->offers;
  }

  void answer(const xcb_selection_request_event_t& request) {
    // A request with no property is answered in a property named after the target, the convention
    // for clients that name none.
    const xcb_atom_t property = request.property == XCB_NONE ? request.target : request.property;
    bool done = false;
    // A request for any other selection is refused with property None.
    if (request.selection == atoms_[kClipboard]) {
      const auto current = offers();
      if (request.target == atoms_[kMultiple]) {
        // MULTIPLE needs a property holding its target and property pairs, so a request without
        // one is refused.
        done =
            request.property != XCB_NONE && answer_multiple(request.requestor, property, current);
      } else {
        done = serve(request.requestor, request.target, property, current);
      }
    }
    // SendEvent takes a 32-byte event, so the notice is copied into a zeroed buffer of that size.
    std::array<char, 32> buffer{};
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request.time;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    // None as the property tells the requestor that its request was refused.
    notify.property = done ? property : XCB_NONE;
    std::memcpy(buffer.data(), &notify, std::min(sizeof notify, buffer.size()));
    xcb_send_event(c_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, buffer.data());
    xcb_flush(c_);
  }

  // Reads the requestor's list of target and property pairs, serves each pair on its own, writes
  // the list back with refused pairs set to None, and counts as answered once the list is read,
  // even if every pair was refused.
  bool answer_multiple(xcb_window_t requestor, xcb_atom_t property,
                       const std::map<xcb_atom_t, Offer>& current) {
    XcbPtr<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, requestor, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 16),
        nullptr));
    if (!reply || reply->format != 32) return false;
    const auto* start = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
    // The length is in bytes, so dividing by 4 counts the 32-bit atoms.
    std::vector<uint32_t> pairs(start, start + xcb_get_property_value_length(reply.get()) / 4);
    // An odd last atom has no partner and is dropped: 5 atoms give two pairs.
    pairs.resize(pairs.size() / 2 * 2);
    for (size_t i = 0; i < pairs.size(); i += 2) {
      // A nested MULTIPLE and a pair with no property are refused.
      const bool served = pairs[i] != atoms_[kMultiple] && pairs[i + 1] != XCB_NONE &&
                          serve(requestor, pairs[i], pairs[i + 1], current);
      if (!served) pairs[i + 1] = XCB_NONE;
    }
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, atoms_[kAtomPair], 32,
                        pairs.size(), pairs.data());
    return true;
  }

  bool serve(xcb_window_t requestor, xcb_atom_t target, xcb_atom_t property,
             const std::map<xcb_atom_t, Offer>& current) {
    // TARGETS lists TARGETS and MULTIPLE themselves, then every offered atom in key order.
    if (target == atoms_[kTargets]) {
      std::vector<xcb_atom_t> targets = {atoms_[kTargets], atoms_[kMultiple]};
      for (const auto& [atom, offer] : current) targets.push_back(atom);
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_ATOM, 32,
                          targets.size(), targets.data());
      return true;
    }
    const auto found = current.find(target);
    if (found == current.end()) return false;
    const Offer& offer = found->second;
    // Values up to direct_limit_ go in one property write; a 5,000,000-byte text against a
    // 262,076-byte limit goes incrementally.
    if (offer.bytes->size() <= direct_limit_) {
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, offer.type, 8,
                          offer.bytes->size(), offer.bytes->data());
      return true;
    }
    // Too large for one request: announce an incremental transfer, which the requestor starts
    // by deleting the property.
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    // Selecting property and structure events on the requestor's window makes its deletes and its
    // destruction reach this connection.
    xcb_change_window_attributes(c_, requestor, XCB_CW_EVENT_MASK, &mask);
    // The INCR property carries the size, clamped to what 32 bits hold.
    const auto size = static_cast<uint32_t>(std::min<size_t>(offer.bytes->size(), UINT32_MAX));
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, atoms_[kIncr], 32, 1,
                        &size);
    // A new request for the same window and property replaces any transfer still running there.
    std::erase_if(transfers_, [&](const Transfer& transfer) {
      return transfer.requestor == requestor && transfer.property == property;
    });
    transfers_.push_back(
        Transfer{requestor, property, offer.type, offer.bytes, 0, Clock::now() + kServeIdleLimit});
    return true;
  }

  void advance(xcb_window_t window, xcb_atom_t property) {
    const auto found = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
      return t.requestor == window && t.property == property;
    });
    if (found == transfers_.end()) return;
    // Pieces are at most piece_ bytes: 600,000 bytes with pieces of 262,076 go as 262,076, 262,076
    // and 75,848, and the fourth delete gets the empty piece.
    const size_t length = std::min(piece_, found->bytes->size() - found->offset);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, property, found->type, 8, length,
                        found->bytes->data() + found->offset);
    found->offset += length;
    found->deadline = Clock::now() + kServeIdleLimit;
    // The empty piece written above (length 0) ends the transfer.
    if (length == 0) {
      transfers_.erase(found);
      // Called after the erase, so release_window no longer sees this transfer.
      release_window(window);
    }
    xcb_flush(c_);
  }

  void drop_transfers(xcb_window_t window) {
    std::erase_if(transfers_, [&](const Transfer& t) { return t.requestor == window; });
  }

  // Windows are gathered first and released after the erase, so release_window sees the expired
  // transfers as gone.
  void expire(Clock::time_point now) {
    std::vector<xcb_window_t> windows;
    std::erase_if(transfers_, [&](const Transfer& t) {
      if (t.deadline > now) return false;
      windows.push_back(t.requestor);
      return true;
    });
    for (xcb_window_t window : windows) release_window(window);
  }

  // Stops listening to a requestor's window once no transfer to it is left.
  void release_window(xcb_window_t window) {
    const bool busy = std::any_of(transfers_.begin(), transfers_.end(),
                                  [&](const Transfer& t) { return t.requestor == window; });
    if (busy) return;
    // Clearing our mask stops the events we asked for on that window.
    const uint32_t mask = XCB_EVENT_MASK_NO_EVENT;
    xcb_change_window_attributes(c_, window, XCB_CW_EVENT_MASK, &mask);
  }

  // The generation is read first, the owner is asked outside the lock, and the value is emptied
  // only if no write came between; a write that came after this clear either bumped the generation
  // or made us owner again.
  void on_clear(const xcb_selection_clear_event_t& clear) {
    if (clear.selection != atoms_[kClipboard]) return;
    uint64_t generation = 0;
    {
      auto guard = served_.lock();
      if (!guard) throw BrokenInvariant("clipboard serving state poisoned");
      generation = (*guard)->generation;
    }
    // A round trip on the serving thread; its reply follows any ownership request a write sent
    // earlier on this connection.
    const auto owner = selection_owner(c_, atoms_[kClipboard]);
    if (owner && *owner == window_) return;  // taken back by a write since
    auto guard = served_.lock();
    if (!guard) throw BrokenInvariant("clipboard serving state poisoned");
    // The emptied value keeps the old generation, so the next write still moves it on.
    if ((*guard)->generation == generation) {
      **guard = Served{};
      (*guard)->generation = generation;
    }
  }

  Connection connection_;
  xcb_connection_t* c_;
  Atoms atoms_;
  xcb_window_t window_;
  UniqueFd wake_;
  int wake_errno_;
  // The XFixes notice code, absent when the server has no XFixes.
  std::optional<uint8_t> owner_event_;
  std::atomic<uint64_t> owner_notices_{0};
  Callbacks notify_;
  size_t direct_limit_ = 0;
  size_t piece_ = 0;
  // Shared with the writing and reading threads; every use locks it.
  PoisonMutex<Served> served_;
  std::vector<Transfer> transfers_;  // serving thread only
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

/// What a conversion brought: the property type and bytes.
struct Fetched {
  xcb_atom_t type = XCB_NONE;
  std::string bytes;
};

/// The value last read from one owner, kept while the clipboard does not change hands.
struct ReadCache {
  xcb_window_t owner = XCB_NONE;
  uint64_t generation = 0;
  // Each outer optional is empty until that kind was read; an inner nullopt means it was read and
  // nothing was found, which is kept as well.
  std::optional<std::vector<xcb_atom_t>> targets;
  std::optional<std::optional<std::string>> text;
  std::optional<std::optional<RgbaImage>> image;
  std::optional<std::optional<Paths>> files;
};

/// Where a read finds the clipboard.
struct Owner {
  xcb_window_t window = XCB_NONE;
  // The Reader's count of owner-change notices at the time the owner was asked.
  uint64_t generation = 0;
};

/// Reads the clipboard over its own connection, on the calling thread.
class Reader {
 public:
  Reader(Connection connection, const xcb_screen_t* screen, Atoms atoms, const X11Options& options,
         xcb_window_t own_window)
      : connection_(std::move(connection)),
        c_(connection_.get()),
        screen_(screen),
        atoms_(atoms),
        options_(options),
        own_window_(own_window),
        window_(create_window(c_, screen, XCB_EVENT_MASK_PROPERTY_CHANGE)) {
    // Notices are only asked for when reuse is on; without them nothing is cached.
    if (options_.reuse_unchanged) watch_owner_changes();
    xcb_flush(c_);
  }

  /// The current owner, after taking in every owner-change notice the server sent before.
  Result<Owner> owner() {
    // The owner is asked before draining: its reply comes after every notice the server sent
    // earlier, so all of those are counted before the cache is checked.
    const auto window = selection_owner(c_, atoms_[kClipboard]);
    if (!window) return fail(Error::message("the X connection is lost"));
    drain();
    const Owner current{*window, generation_};
    // The cache is emptied when reuse is off, when the owner window differs, or when a notice
    // arrived since it was filled.
    if (!reuse_ || current.window != cache_.owner || current.generation != cache_.generation) {
      cache_ = ReadCache{};
      cache_.owner = current.window;
      cache_.generation = current.generation;
    }
    return current;
  }

  // Our own ownership is recognised by the serving window's id.
  [[nodiscard]] bool is_own(const Owner& owner) const { return owner.window == own_window_; }
  /// Whether owner changes are noticed (the server has XFixes and reuse is on).
  [[nodiscard]] bool watching() const { return reuse_; }
  ReadCache& cache() { return cache_; }
  /// Whether a value fetched for `owner` may be kept for later reads.
  [[nodiscard]] bool still(const Owner& owner) const {
    // A notice arriving while the value was fetched moves generation_ on, so that value is not
    // kept.
    return reuse_ && owner.generation == generation_;
  }

  /// The targets the owner offers (none when it does not answer TARGETS).
  Result<std::vector<xcb_atom_t>> targets(const Owner& owner) {
    if (cache_.targets) return *cache_.targets;
    auto fetched = fetch(atoms_[kTargets]);
    if (!fetched) return fail(std::move(fetched.error()));
    std::vector<xcb_atom_t> targets;
    // A refused TARGETS, or one whose length is not a multiple of 4, gives an empty list.
    if (*fetched && (*fetched)->bytes.size() % 4 == 0) {
      targets.resize((*fetched)->bytes.size() / 4);
      std::memcpy(targets.data(), (*fetched)->bytes.data(), (*fetched)->bytes.size());
    }
    if (still(owner)) cache_.targets = targets;
    return targets;
  }

  /// Converts the clipboard to `target`: nothing when the owner refuses.
  Result<std::optional<Fetched>> fetch(xcb_atom_t target) {
    const auto start = Clock::now();
    // The owner writes into kReadProperty on our window and answers with a SelectionNotify that
    // must match the window, the selection and the target.
    xcb_convert_selection(c_, window_, atoms_[kClipboard], target, atoms_[kReadProperty],
                          XCB_CURRENT_TIME);
    xcb_flush(c_);
    auto answer = wait_for(start + options_.answer_timeout, [&](const xcb_generic_event_t* e) {
      if (event_type(e) != XCB_SELECTION_NOTIFY) return false;
      const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(e);
      return notify->requestor == window_ && notify->selection == atoms_[kClipboard] &&
             notify->target == target;
    });
    if (!answer) return fail(std::move(answer.error()));
    const xcb_atom_t property =
        reinterpret_cast<const xcb_selection_notify_event_t*>(answer->get())->property;
    // Property None is the owner's refusal.
    if (property == XCB_NONE) return std::nullopt;
    // take_property deletes as it reads, which for INCR also asks for the first piece.
    auto first = take_property(property);
    if (!first) return fail(std::move(first.error()));
    if (first->type != atoms_[kIncr]) return first;

    // Incremental: deleting the property (done above) asks for each next piece; an empty
    // piece ends the value.
    std::string bytes;
    // Each piece must come within answer_timeout and the whole value within kReadLimit of the
    // request; the nearer of the two bounds each wait.
    const auto limit = start + kReadLimit;
    while (true) {
      const auto deadline = std::min(Clock::now() + options_.answer_timeout, limit);
      auto piece_ready = wait_for(deadline, [&](const xcb_generic_event_t* e) {
        if (event_type(e) != XCB_PROPERTY_NOTIFY) return false;
        const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(e);
        return notify->window == window_ && notify->atom == property &&
               notify->state == XCB_PROPERTY_NEW_VALUE;
      });
      if (!piece_ready) return fail(std::move(piece_ready.error()));
      auto piece = take_property(property);
      if (!piece) return fail(std::move(piece.error()));
      // The type comes from the final empty piece.
      if (piece->bytes.empty()) return Fetched{piece->type, std::move(bytes)};
      bytes += piece->bytes;
    }
  }

  [[nodiscard]] xcb_atom_t atom(AtomId id) const { return atoms_[id]; }

 private:
  void watch_owner_changes() {
    const auto event = clipboard::watch_owner_changes(c_, screen_->root, atoms_[kClipboard]);
    if (!event) return;
    xfixes_event_ = *event;
    reuse_ = true;
  }

  // Owner-change notices count up the generation; every other waiting event is stale.
  bool note(const xcb_generic_event_t* event) {
    // Returning true keeps a counted notice from being offered to a wait's match.
    if (reuse_ && event_type(event) == xfixes_event_) {
      ++generation_;
      return true;
    }
    return false;
  }

  // Every other queued event is discarded, including late answers to requests that timed out.
  void drain() {
    while (xcb_generic_event_t* raw = xcb_poll_for_event(c_)) {
      XcbPtr<xcb_generic_event_t> event(raw);
      note(event.get());
    }
  }

  template <class Match>
  Result<XcbPtr<xcb_generic_event_t>> wait_for(Clock::time_point deadline, Match match) {
    // Same shape as the serving loop: empty the queue, then poll the socket until the deadline;
    // events that match nothing are dropped.
    const int xfd = xcb_get_file_descriptor(c_);
    while (true) {
      while (xcb_generic_event_t* raw = xcb_poll_for_event(c_)) {
        XcbPtr<xcb_generic_event_t> event(raw);
        if (!note(event.get()) && match(event.get())) return event;
      }
      if (xcb_connection_has_error(c_) != 0)
        return fail(Error::message("the X connection is lost"));
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        // A late answer must not be taken for the answer to a later request.
        renew_window();
        return fail(Error::message("the clipboard owner did not answer in time"));
      }
      pollfd fd{xfd, POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(left));
    }
  }

  // A fresh window id means a late SelectionNotify or PropertyNotify for the old window no longer
  // matches window_.
  void renew_window() {
    xcb_destroy_window(c_, window_);
    window_ = create_window(c_, screen_, XCB_EVENT_MASK_PROPERTY_CHANGE);
    xcb_flush(c_);
  }

  Result<Fetched> take_property(xcb_atom_t property) {
    // The delete flag removes the property as it is read, and a length of UINT32_MAX / 4 units
    // asks for all of it.
    XcbPtr<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        c_,
        xcb_get_property(c_, 1, window_, property, XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4),
        nullptr));
    if (!reply) return fail(Error::message("unable to read the clipboard property"));
    const auto* value = static_cast<const char*>(xcb_get_property_value(reply.get()));
    const int length = xcb_get_property_value_length(reply.get());
    // A negative length is taken as 0 bytes.
    return Fetched{reply->type, std::string(value, value + std::max(length, 0))};
  }

  Connection connection_;
  xcb_connection_t* c_;
  const xcb_screen_t* screen_;
  Atoms atoms_;
  X11Options options_;
  xcb_window_t own_window_;
  xcb_window_t window_;
  // True only when reuse_unchanged is set and the server has XFixes.
  bool reuse_ = false;
  uint8_t xfixes_event_ = 0;
  uint64_t generation_ = 0;
  ReadCache cache_;
};

bool offers(const std::vector<xcb_atom_t>& targets, xcb_atom_t target) {
  return std::find(targets.begin(), targets.end(), target) != targets.end();
}

}  // namespace

struct X11Clipboard::Parts {
  /// What a change count stands for: how often the clipboard changed hands, and which of our
  /// own values we serve.
  struct Holder {
    // A pair of counts; change_count() moves on when either of them changes.
    uint64_t owner_changes = 0;
    uint64_t served = 0;
    bool operator==(const Holder&) const = default;
  };

  std::unique_ptr<Server> server;
  std::unique_ptr<Reader> reader;
  // Empty before the first change_count(), so that first call counts one change.
  std::optional<Holder> last_holder;
  uint64_t changes = 0;
};

X11Clipboard::X11Clipboard(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

X11Clipboard::~X11Clipboard() = default;

namespace {

// One read of a kind of value: from our own served value, from the value last read of the same
// owner, or else fetched from the owner through `fetch` (given the offered targets); a fetched
// value is remembered while the owner stays the same.
template <class T, class Fetch>
Result<std::optional<T>> read_kind(Reader& reader, Server& server,
                                   std::shared_ptr<const T> Served::*served_field,
                                   std::optional<std::optional<T>> ReadCache::*cache_field,
                                   Fetch fetch) {
  // Fails only when the owner query gets no reply; no owner at all reads as nothing.
  auto owner = reader.owner();
  if (!owner) return fail(std::move(owner.error()));
  if (owner->window == XCB_NONE) return std::nullopt;
  // Our own value is answered from the served copy, with no request to the server.
  if (reader.is_own(*owner)) {
    auto served = server.served();
    if (!served) return fail(std::move(served.error()));
    const auto& value = (*served).*served_field;
    if (!value) return std::nullopt;
    return *value;
  }
  if (const auto& cached = reader.cache().*cache_field) return *cached;
  auto targets = reader.targets(*owner);
  if (!targets) return fail(std::move(targets.error()));
  Result<std::optional<T>> value = fetch(*targets);
  // Failures are not cached, nor are values fetched while a notice arrived.
  if (value && reader.still(*owner)) reader.cache().*cache_field = *value;
  return value;
}

}  // namespace

Result<std::optional<std::string>> X11Clipboard::read_text() {
  Reader& reader = *parts_->reader;
  return read_kind(
      reader, *parts_->server, &Served::text, &ReadCache::text,
      [&](const std::vector<xcb_atom_t>& targets) -> Result<std::optional<std::string>> {
        // Tried in this order: UTF8_STRING, text/plain;charset=utf-8, STRING, TEXT. kAtomCount
        // marks STRING, a predefined atom with no AtomId; a refused target moves on to the next.
        for (AtomId id : {kUtf8String, kTextPlainUtf8, AtomId{kAtomCount}, kText}) {
          const xcb_atom_t target =
              id == kAtomCount ? xcb_atom_t{XCB_ATOM_STRING} : reader.atom(id);
          if (!offers(targets, target)) continue;
          auto fetched = reader.fetch(target);
          if (!fetched) return fail(std::move(fetched.error()));
          if (!*fetched) continue;
          // A STRING-typed reply is decoded as Latin-1, any other type as UTF-8.
          return text_to_utf8(std::move((*fetched)->bytes), (*fetched)->type == XCB_ATOM_STRING
                                                                ? TextEncoding::kLatin1
                                                                : TextEncoding::kUtf8);
        }
        return std::optional<std::string>();
      });
}

Result<std::optional<RgbaImage>> X11Clipboard::read_image() {
  Reader& reader = *parts_->reader;
  return read_kind(reader, *parts_->server, &Served::image, &ReadCache::image,
                   [&](const std::vector<xcb_atom_t>& targets) -> Result<std::optional<RgbaImage>> {
                     // Only PNG is asked for; a PNG that does not decode is an error, not nothing.
                     if (!offers(targets, reader.atom(kImagePng))) return std::nullopt;
                     auto fetched = reader.fetch(reader.atom(kImagePng));
                     if (!fetched) return fail(std::move(fetched.error()));
                     if (!*fetched) return std::nullopt;
                     auto decoded = decode_foreign_png((*fetched)->bytes);
                     if (!decoded) return fail(std::move(decoded.error()));
                     return std::optional<RgbaImage>(std::move(*decoded));
                   });
}

Result<std::optional<Paths>> X11Clipboard::read_files() {
  Reader& reader = *parts_->reader;
  return read_kind(reader, *parts_->server, &Served::files, &ReadCache::files,
                   [&](const std::vector<xcb_atom_t>& targets) -> Result<std::optional<Paths>> {
                     for (AtomId id : {kUriList, kGnomeFiles}) {
                       if (!offers(targets, reader.atom(id))) continue;
                       auto fetched = reader.fetch(reader.atom(id));
                       if (!fetched) return fail(std::move(fetched.error()));
                       if (!*fetched) continue;
                       // A list that decodes to no paths falls through to the next format; if both
                       // are empty the read gives nothing.
                       Paths paths = id == kUriList ? decode_uri_list((*fetched)->bytes)
                                                    : decode_gnome_copied_files((*fetched)->bytes);
                       if (!paths.empty()) return std::optional<Paths>(std::move(paths));
                     }
                     return std::optional<Paths>();
                   });
}

// Counted from the serving thread's notices rather than asked of the server: no round trip, so
// an idle engine's look costs nothing. A change whose notice is still on its way is seen when
// the notice wakes the engine.
std::optional<uint64_t> X11Clipboard::change_count() {
  // Without notices there is nothing to count from.
  if (!parts_->reader->watching()) return std::nullopt;
  const std::optional<uint64_t> notices = parts_->server->owner_notices();
  if (!notices) return std::nullopt;  // the read that follows reports the lost connection
  // The served generation is part of the pair, so each of our own writes counts as a change even
  // without an owner notice.
  const Parts::Holder holder{*notices, parts_->server->served_generation()};
  if (parts_->last_holder != holder) {
    parts_->last_holder = holder;
    ++parts_->changes;
  }
  return parts_->changes;
}

// The callback runs on the serving thread, not on the caller's.
void X11Clipboard::watch_changes(std::function<void()> notify) {
  parts_->server->watch_changes(std::move(notify));
}

Status X11Clipboard::write_text(std::string text) {
  auto shared = std::make_shared<const std::string>(std::move(text));
  // The Latin-1 copy answers STRING requests.
  auto latin1 = std::make_shared<const std::string>(utf8_to_latin1(*shared));
  const Reader& reader = *parts_->reader;
  Served next;
  next.offers[reader.atom(kUtf8String)] = Offer{reader.atom(kUtf8String), shared};
  next.offers[reader.atom(kTextPlainUtf8)] = Offer{reader.atom(kTextPlainUtf8), shared};
  // TEXT is answered with the UTF-8 bytes under type UTF8_STRING.
  next.offers[reader.atom(kText)] = Offer{reader.atom(kUtf8String), shared};
  next.offers[XCB_ATOM_STRING] = Offer{XCB_ATOM_STRING, latin1};
  next.text = std::move(shared);
  return parts_->server->publish(std::move(next));
}

Status X11Clipboard::write_image(RgbaImage image) {
  auto png = encode_png(image);
  // A failed encode returns before publish, leaving the served value as it was.
  if (!png) return fail(std::move(png.error()));
  const Reader& reader = *parts_->reader;
  Served next;
  next.offers[reader.atom(kImagePng)] =
      Offer{reader.atom(kImagePng), std::make_shared<const std::string>(png->begin(), png->end())};
  next.image = std::make_shared<const RgbaImage>(std::move(image));
  return parts_->server->publish(std::move(next));
}

Status X11Clipboard::write_files(Paths paths) {
  auto uri_list = encode_uri_list(paths);
  if (!uri_list) return fail(std::move(uri_list.error()));
  // Both formats must encode before anything is published.
  auto gnome = encode_gnome_copied_files(paths);
  if (!gnome) return fail(std::move(gnome.error()));
  const Reader& reader = *parts_->reader;
  Served next;
  next.offers[reader.atom(kUriList)] =
      Offer{reader.atom(kUriList), std::make_shared<const std::string>(std::move(*uri_list))};
  next.offers[reader.atom(kGnomeFiles)] =
      Offer{reader.atom(kGnomeFiles), std::make_shared<const std::string>(std::move(*gnome))};
  next.files = std::make_shared<const Paths>(std::move(paths));
  return parts_->server->publish(std::move(next));
}

Result<std::unique_ptr<Clipboard>> open_x11_clipboard() {
  return open_x11_clipboard_with({});
}

Result<std::unique_ptr<Clipboard>> open_x11_clipboard_with(const X11Options& options) {
  int screen_number = 0;
  auto serving = connect_display(&screen_number);
  if (!serving) return fail(std::move(serving.error()));
  // The reading connection uses the screen number found by the serving one.
  auto reading = connect_display(nullptr);
  if (!reading) return fail(std::move(reading.error()));
  const xcb_screen_t* serving_screen = screen_of(serving->get(), screen_number);
  const xcb_screen_t* reading_screen = screen_of(reading->get(), screen_number);
  if (serving_screen == nullptr || reading_screen == nullptr) {
    return fail(Error::message("the X display has no such screen"));
  }
  // Atoms belong to the server, not to a connection, so the ones interned here serve both
  // connections.
  auto atoms = intern_atoms(serving->get());
  if (!atoms) return fail(std::move(atoms.error()));

  auto parts = std::make_unique<X11Clipboard::Parts>();
  parts->server = std::make_unique<Server>(std::move(*serving), serving_screen, *atoms);
  // On a failed start the Server is destroyed with no thread to join.
  if (auto started = parts->server->start(); !started) return fail(std::move(started.error()));
  // Built after the Server so it can recognise the serving window as our own.
  parts->reader = std::make_unique<Reader>(std::move(*reading), reading_screen, *atoms, options,
                                           parts->server->window());
  return std::unique_ptr<Clipboard>(new X11Clipboard(std::move(parts)));
}

}  // namespace quillet::clipboard
