#include "clipboard/wayland.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>

#include "clipboard/mime.hpp"
#include "clipboard/png.hpp"
#include "clipboard/text_encoding.hpp"
#include "clipboard/uri_list.hpp"
#include "i18n/context.hpp"
#include "i18n/i18n.hpp"
#include "lib/callbacks.hpp"
#include "lib/fd.hpp"
#include "lib/invariant.hpp"
#include "protocols/ext-data-control-v1-client.h"
#include "protocols/wlr-data-control-unstable-v1-client.h"

namespace quillet::clipboard {
namespace {

using Clock = std::chrono::steady_clock;

// A clipboard owner that never answers must not stall the engine for longer than this. It bounds
// each wait, not the whole read: a large value that keeps flowing is read in full even on a
// slow machine.
constexpr auto kReadTimeout = std::chrono::seconds(1);
// A reader that takes nothing for this long is dropped, so it cannot pin descriptors forever.
constexpr auto kStalledWriteLimit = std::chrono::seconds(30);
constexpr size_t kMaxReadBytes = size_t{256} << 20;

constexpr std::string_view kNoDataControl =
    "the Wayland compositor offers no data-control protocol";

// Offered and asked for in this order: the types that promise UTF-8 first.
constexpr std::array<std::string_view, 5> kTextTypes = {kTextPlainUtf8Type, kUtf8StringType,
                                                        kTextPlainType, kTextType, kStringType};
constexpr std::array<std::string_view, 1> kImageTypes = {kPngType};
constexpr std::array<std::string_view, 2> kFileTypes = {kUriListType, kGnomeCopiedFilesType};

using Bytes = std::shared_ptr<const std::string>;
// A written value: its bytes per offered MIME type.
using Served = std::vector<std::pair<std::string, Bytes>>;

// The read end of a pipe that the clipboard owner was asked to fill, and the type asked for.
struct Received {
  UniqueFd fd;
  std::string_view mime;
};
using ReceiveResult = Result<std::optional<Received>>;

Error connection_error(wl_display* display) {
  const int code = wl_display_get_error(display);
  if (code == EPROTO) {
    const wl_interface* interface = nullptr;
    uint32_t id = 0;
    const uint32_t protocol_code = wl_display_get_protocol_error(display, &interface, &id);
    return Error::message("Wayland protocol error " + std::to_string(protocol_code) + " on " +
                          (interface ? interface->name : "unknown object"));
  }
  return Error::os(code != 0 ? code : EPIPE)
      .context(i18n::tr_message("clipboard.wayland_connection_lost"));
}

Error no_compositor(Error cause) {
  return std::move(cause).context(i18n::tr_message("clipboard.no_wayland_compositor"));
}

void note_sync_done(void* data, wl_callback* /*callback*/, uint32_t /*serial*/) {
  *static_cast<bool*>(data) = true;
}

constexpr wl_callback_listener kSyncListener = {note_sync_done};

// wl_display_roundtrip with a deadline: a compositor that takes the connection and never
// answers would otherwise block the start of the whole program.
Status roundtrip_within(wl_display* display, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool done = false;
  wl_callback* callback = wl_display_sync(display);
  if (callback == nullptr) return fail(connection_error(display));
  wl_callback_add_listener(callback, &kSyncListener, &done);
  const auto finish = [&](Status status) {
    wl_callback_destroy(callback);
    return status;
  };
  while (!done) {
    while (wl_display_prepare_read(display) != 0) {
      if (wl_display_dispatch_pending(display) < 0) return finish(fail(connection_error(display)));
    }
    if (done) {
      wl_display_cancel_read(display);
      break;
    }
    if (wl_display_flush(display) < 0 && errno != EAGAIN) {
      wl_display_cancel_read(display);
      return finish(fail(connection_error(display)));
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      wl_display_cancel_read(display);
      return finish(fail(tr_error("clipboard.wayland_no_answer")));
    }
    pollfd readable{wl_display_get_fd(display), POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
    if (ready <= 0) {
      wl_display_cancel_read(display);
      if (ready < 0 && errno != EINTR) return finish(fail_os());
      continue;
    }
    if (wl_display_read_events(display) < 0 || wl_display_dispatch_pending(display) < 0) {
      return finish(fail(connection_error(display)));
    }
  }
  return finish({});
}

// The protocol-specific half: one per data-control flavour, driven by the dispatch thread only.
class Backend {
 public:
  using ServeFn = std::function<void(UniqueFd, Bytes)>;
  virtual ~Backend() = default;
  /// Asks the selection's owner to write the first of `wanted` that it offers into a new pipe.
  virtual ReceiveResult receive(std::span<const std::string_view> wanted) = 0;
  /// Makes `served` the selection.
  virtual Status set_selection(std::shared_ptr<const Served> served) = 0;
};

// The two flavours have the same requests and events under different names.
#define QUILLET_DATA_CONTROL_PROTOCOL(Traits, prefix, label)                                       \
  struct Traits {                                                                                  \
    using Manager = prefix##_manager_v1;                                                           \
    using Device = prefix##_device_v1;                                                             \
    using Source = prefix##_source_v1;                                                             \
    using Offer = prefix##_offer_v1;                                                               \
    using DeviceListener = prefix##_device_v1_listener;                                            \
    using SourceListener = prefix##_source_v1_listener;                                            \
    using OfferListener = prefix##_offer_v1_listener;                                              \
    static constexpr std::string_view kName = label;                                               \
    static const wl_interface* manager_interface() { return &prefix##_manager_v1_interface; }      \
    static Device* get_device(Manager* m, wl_seat* seat) {                                         \
      return prefix##_manager_v1_get_data_device(m, seat);                                         \
    }                                                                                              \
    static Source* create_source(Manager* m) { return prefix##_manager_v1_create_data_source(m); } \
    static void destroy(Manager* m) { prefix##_manager_v1_destroy(m); }                            \
    static void destroy(Device* d) { prefix##_device_v1_destroy(d); }                              \
    static void destroy(Source* s) { prefix##_source_v1_destroy(s); }                              \
    static void destroy(Offer* o) { prefix##_offer_v1_destroy(o); }                                \
    static void listen(Device* d, const DeviceListener* l, void* data) {                           \
      prefix##_device_v1_add_listener(d, l, data);                                                 \
    }                                                                                              \
    static void listen(Source* s, const SourceListener* l, void* data) {                           \
      prefix##_source_v1_add_listener(s, l, data);                                                 \
    }                                                                                              \
    static void listen(Offer* o, const OfferListener* l, void* data) {                             \
      prefix##_offer_v1_add_listener(o, l, data);                                                  \
    }                                                                                              \
    static void set_selection(Device* d, Source* s) { prefix##_device_v1_set_selection(d, s); }    \
    static void offer(Source* s, const char* mime) { prefix##_source_v1_offer(s, mime); }          \
    static void receive(Offer* o, const char* mime, int fd) {                                      \
      prefix##_offer_v1_receive(o, mime, fd);                                                      \
    }                                                                                              \
  };

QUILLET_DATA_CONTROL_PROTOCOL(ExtProtocol, ext_data_control, "ext-data-control-v1")
QUILLET_DATA_CONTROL_PROTOCOL(WlrProtocol, zwlr_data_control, "zwlr-data-control-unstable-v1")
#undef QUILLET_DATA_CONTROL_PROTOCOL

template <class P>
class Session final : public Backend {
 public:
  Session(typename P::Manager* manager, wl_seat* seat, ServeFn serve, std::function<void()> changed)
      : manager_(manager), serve_(std::move(serve)), changed_(std::move(changed)) {
    device_ = P::get_device(manager_, seat);
    P::listen(device_, &kDeviceListener, this);
  }

  ~Session() override {
    for (auto& entry : offers_) P::destroy(entry.first);
    if (source_) P::destroy(source_);
    if (device_) P::destroy(device_);
    P::destroy(manager_);
  }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  ReceiveResult receive(std::span<const std::string_view> wanted) override {
    if (!device_) return fail(Error::message("the Wayland seat's data device has ended"));
    if (!selection_) return std::optional<Received>();
    const std::vector<std::string>& offered = offers_[selection_];
    for (std::string_view mime : wanted) {
      if (std::find(offered.begin(), offered.end(), mime) == offered.end()) continue;
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return fail_os();
      UniqueFd read_end(fds[0]);
      UniqueFd write_end(fds[1]);
      // Only our end: the owner may not expect a write end that refuses to block.
      if (::fcntl(read_end.get(), F_SETFL, O_NONBLOCK) != 0) return fail_os();
      // The request carries a duplicate of the write end; ours closes here so that the owner's
      // close ends the read.
      P::receive(selection_, std::string(mime).c_str(), write_end.get());
      return std::optional<Received>(Received{std::move(read_end), mime});
    }
    return std::optional<Received>();
  }

  Status set_selection(std::shared_ptr<const Served> served) override {
    if (!device_) return fail(Error::message("the Wayland seat's data device has ended"));
    typename P::Source* source = P::create_source(manager_);
    P::listen(source, &kSourceListener, this);
    for (const auto& [mime, bytes] : *served) P::offer(source, mime.c_str());
    P::set_selection(device_, source);
    // Transfers already under way hold their own reference to the old bytes.
    if (source_) P::destroy(source_);
    source_ = source;
    served_ = std::move(served);
    return {};
  }

 private:
  void forget_offer(typename P::Offer* offer) {
    offers_.erase(offer);
    P::destroy(offer);
  }

  static void on_data_offer(void* data, typename P::Device*, typename P::Offer* offer) {
    auto* self = static_cast<Session*>(data);
    self->offers_[offer];
    P::listen(offer, &kOfferListener, self);
  }

  static void on_selection(void* data, typename P::Device*, typename P::Offer* offer) {
    auto* self = static_cast<Session*>(data);
    if (self->selection_ && self->selection_ != offer) self->forget_offer(self->selection_);
    self->selection_ = offer;
    self->changed_();
  }

  static void on_primary_selection(void* data, typename P::Device*, typename P::Offer* offer) {
    auto* self = static_cast<Session*>(data);
    if (offer && offer != self->selection_) self->forget_offer(offer);
  }

  static void on_finished(void* data, typename P::Device* device) {
    auto* self = static_cast<Session*>(data);
    if (self->selection_) self->forget_offer(self->selection_);
    self->selection_ = nullptr;
    P::destroy(device);
    self->device_ = nullptr;
    self->changed_();
  }

  static void on_offer(void* data, typename P::Offer* offer, const char* mime) {
    auto* self = static_cast<Session*>(data);
    if (auto it = self->offers_.find(offer); it != self->offers_.end()) it->second.push_back(mime);
  }

  static void on_send(void* data, typename P::Source* source, const char* mime, int32_t fd) {
    auto* self = static_cast<Session*>(data);
    UniqueFd target(fd);
    if (source != self->source_ || !self->served_) return;
    for (const auto& [offered, bytes] : *self->served_) {
      if (offered == mime) {
        self->serve_(std::move(target), bytes);
        return;
      }
    }
  }

  static void on_cancelled(void* data, typename P::Source* source) {
    auto* self = static_cast<Session*>(data);
    if (source == self->source_) {
      self->source_ = nullptr;
      self->served_.reset();
    }
    P::destroy(source);
  }

  static constexpr typename P::DeviceListener kDeviceListener = {
      .data_offer = &on_data_offer,
      .selection = &on_selection,
      .finished = &on_finished,
      .primary_selection = &on_primary_selection,
  };
  static constexpr typename P::SourceListener kSourceListener = {
      .send = &on_send,
      .cancelled = &on_cancelled,
  };
  static constexpr typename P::OfferListener kOfferListener = {
      .offer = &on_offer,
  };

  typename P::Manager* manager_;
  typename P::Device* device_ = nullptr;
  ServeFn serve_;
  std::function<void()> changed_;
  std::unordered_map<typename P::Offer*, std::vector<std::string>> offers_;
  typename P::Offer* selection_ = nullptr;
  typename P::Source* source_ = nullptr;
  std::shared_ptr<const Served> served_;
};

// A value being written to a reader, a piece at a time as the pipe takes it.
struct Outgoing {
  UniqueFd fd;
  Bytes data;
  size_t offset = 0;
  Clock::time_point last_progress;
};

void discard_sigpipe() {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  const timespec zero{};
  while (::sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
  }
}

// Writes what the pipe takes now; true when the transfer is over (done, or the reader left).
bool write_some(Outgoing& out) {
  while (out.offset < out.data->size()) {
    const ssize_t n =
        ::write(out.fd.get(), out.data->data() + out.offset, out.data->size() - out.offset);
    if (n > 0) {
      out.offset += static_cast<size_t>(n);
      out.last_progress = Clock::now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return false;
    if (n < 0 && errno == EPIPE) discard_sigpipe();
    return true;
  }
  return true;
}

Result<std::string> read_until_closed(int fd) {
  std::string data;
  // A fresh zero-filled buffer per read costs more than the read itself for a short text.
  char buffer[65536];
  constexpr int kWaitMs = std::chrono::milliseconds(kReadTimeout).count();
  while (true) {
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, kWaitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail_os();
    }
    if (ready == 0) {
      return fail(Error::message("the clipboard owner did not send its data in time"));
    }
    // Drain what is there before polling again.
    while (true) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n == 0) return data;
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        return fail_os();
      }
      if (data.size() + static_cast<size_t>(n) > kMaxReadBytes) {
        return fail(Error::message("the clipboard value is too large"));
      }
      data.append(buffer, static_cast<size_t>(n));
    }
  }
}

void quiet_log(const char*, va_list) {}

struct Global {
  uint32_t name;
  std::string interface;
  uint32_t version;
};

void on_global(void* data, wl_registry*, uint32_t name, const char* interface, uint32_t version) {
  static_cast<std::vector<Global>*>(data)->push_back({name, interface, version});
}

void on_global_remove(void*, wl_registry*, uint32_t) {}

constexpr wl_registry_listener kRegistryListener = {.global = &on_global,
                                                    .global_remove = &on_global_remove};

}  // namespace

struct WaylandClipboard::Impl {
  struct ReadCommand {
    std::span<const std::string_view> wanted;
    std::promise<ReceiveResult> reply;
  };
  struct WriteCommand {
    std::shared_ptr<const Served> served;
    std::promise<Status> reply;
  };
  using Command = std::variant<ReadCommand, WriteCommand>;

  explicit Impl(wl_display* connection) : display(connection) {}

  ~Impl() {
    if (thread.joinable()) {
      {
        std::lock_guard lock(mutex);
        stopping = true;
      }
      wake_up();
      thread.join();
    }
    for (auto& pending : pending_reads) wl_callback_destroy(pending.first);
    pending_reads.clear();
    outgoing.clear();
    backend.reset();
    if (seat) wl_seat_destroy(seat);
    wl_display_disconnect(display);
  }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void wake_up() const {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake.get(), &one, sizeof one);
  }

  Status post(Command command) {
    {
      std::lock_guard lock(mutex);
      if (closed) return fail(*closed);
      commands.push_back(std::move(command));
    }
    wake_up();
    return {};
  }

  Result<std::optional<std::pair<std::string, std::string_view>>> read(
      std::span<const std::string_view> wanted) {
    std::promise<ReceiveResult> promise;
    std::future<ReceiveResult> answer = promise.get_future();
    if (Status posted = post(ReadCommand{wanted, std::move(promise)}); !posted) {
      return fail(posted.error());
    }
    if (answer.wait_for(kReadTimeout) != std::future_status::ready) {
      return fail(Error::message("the Wayland compositor did not answer in time"));
    }
    ReceiveResult received = answer.get();
    if (!received) return fail(received.error());
    if (!*received) return std::nullopt;
    Result<std::string> bytes = read_until_closed((*received)->fd.get());
    if (!bytes) return fail(bytes.error());
    return std::pair(std::move(*bytes), (*received)->mime);
  }

  Status write(Served served) {
    std::promise<Status> promise;
    std::future<Status> answer = promise.get_future();
    auto value = std::make_shared<const Served>(std::move(served));
    if (Status posted = post(WriteCommand{std::move(value), std::move(promise)}); !posted) {
      return posted;
    }
    if (answer.wait_for(kReadTimeout) != std::future_status::ready) {
      return fail(Error::message("the Wayland clipboard thread did not answer in time"));
    }
    return answer.get();
  }

  void watch_changes(std::function<void()> notify) { on_change.set(std::move(notify)); }

  // Dispatch thread from here on.

  void selection_changed() {
    selections.fetch_add(1);
    on_change.call();
  }

  void serve(UniqueFd fd, Bytes bytes) {
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) return;
    Outgoing out{std::move(fd), std::move(bytes), 0, Clock::now()};
    if (!write_some(out)) outgoing.push_back(std::move(out));
  }

  static void on_sync_done(void* data, wl_callback* callback, uint32_t) {
    auto* impl = static_cast<Impl*>(data);
    auto it = impl->pending_reads.find(callback);
    wl_callback_destroy(callback);
    if (it == impl->pending_reads.end()) return;
    ReadCommand command = std::move(it->second);
    impl->pending_reads.erase(it);
    command.reply.set_value(impl->backend->receive(command.wanted));
  }

  static constexpr wl_callback_listener kSyncListener = {.done = &on_sync_done};

  // False when the handle is being dropped.
  bool run_commands() {
    std::deque<Command> batch;
    {
      std::lock_guard lock(mutex);
      if (stopping) return false;
      batch.swap(commands);
    }
    for (Command& command : batch) {
      if (auto* read = std::get_if<ReadCommand>(&command)) {
        wl_callback* callback = wl_display_sync(display);
        wl_callback_add_listener(callback, &kSyncListener, this);
        pending_reads.emplace(callback, std::move(*read));
      } else {
        auto& write = std::get<WriteCommand>(command);
        write.reply.set_value(backend->set_selection(std::move(write.served)));
      }
    }
    return true;
  }

  void progress_writes(std::span<const pollfd> ready) {
    const Clock::time_point now = Clock::now();
    size_t kept = 0;
    for (size_t i = 0; i < outgoing.size(); ++i) {
      Outgoing& out = outgoing[i];
      bool over = false;
      if (ready[i].revents != 0) over = write_some(out);
      if (!over && now - out.last_progress >= kStalledWriteLimit) over = true;
      if (!over) {
        if (kept != i) outgoing[kept] = std::move(out);
        ++kept;
      }
    }
    outgoing.erase(outgoing.begin() + static_cast<std::ptrdiff_t>(kept), outgoing.end());
  }

  int poll_timeout() const {
    if (outgoing.empty()) return -1;
    Clock::time_point first = outgoing.front().last_progress;
    for (const Outgoing& out : outgoing) first = std::min(first, out.last_progress);
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(first + kStalledWriteLimit - Clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
  }

  // Runs until the handle is dropped or the connection fails; returns the failure.
  std::optional<Error> dispatch() {
    std::vector<pollfd> fds;
    while (run_commands()) {
      while (wl_display_prepare_read(display) != 0) {
        if (wl_display_dispatch_pending(display) < 0) return connection_error(display);
      }
      short display_events = POLLIN;
      if (wl_display_flush(display) < 0) {
        if (errno != EAGAIN) {
          wl_display_cancel_read(display);
          return connection_error(display);
        }
        display_events |= POLLOUT;
      }
      fds.assign({{wl_display_get_fd(display), display_events, 0}, {wake.get(), POLLIN, 0}});
      for (const Outgoing& out : outgoing) fds.push_back({out.fd.get(), POLLOUT, 0});
      if (::poll(fds.data(), fds.size(), poll_timeout()) < 0) {
        const int code = errno;
        wl_display_cancel_read(display);
        if (code == EINTR) continue;
        return Error::os(code);
      }
      if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
        if (wl_display_read_events(display) < 0) return connection_error(display);
      } else {
        wl_display_cancel_read(display);
      }
      if (fds[1].revents & POLLIN) {
        uint64_t count;
        [[maybe_unused]] ssize_t n = ::read(wake.get(), &count, sizeof count);
      }
      progress_writes(std::span(fds).subspan(2));
      if (wl_display_dispatch_pending(display) < 0) return connection_error(display);
    }
    return std::nullopt;
  }

  void run() {
    // A reader that goes away mid-transfer must give EPIPE here, not end the process.
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);

    std::optional<Error> failure = dispatch();
    const Error reason = failure ? *failure : Error::message("the Wayland clipboard is closed");
    std::deque<Command> left;
    {
      std::lock_guard lock(mutex);
      closed = reason;
      left.swap(commands);
    }
    for (Command& command : left) {
      std::visit([&](auto& c) { c.reply.set_value(fail(reason)); }, command);
    }
    for (auto& [callback, command] : pending_reads) {
      wl_callback_destroy(callback);
      command.reply.set_value(fail(reason));
    }
    pending_reads.clear();
    outgoing.clear();
  }

  wl_display* display;
  wl_seat* seat = nullptr;
  std::unique_ptr<Backend> backend;
  std::string_view protocol;
  UniqueFd wake;

  std::mutex mutex;
  std::deque<Command> commands;  // guarded by mutex
  bool stopping = false;         // guarded by mutex
  std::optional<Error> closed;   // guarded by mutex
  Callbacks on_change;
  /// Selection events seen; a new offer is a possible change.
  std::atomic<uint64_t> selections{0};

  // Reads waiting for the answer to a sync, so that each sees every selection change that was
  // announced before it was asked; dispatch thread.
  std::unordered_map<wl_callback*, ReadCommand> pending_reads;
  std::vector<Outgoing> outgoing;  // dispatch thread
  std::thread thread;
};

WaylandClipboard::WaylandClipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WaylandClipboard::~WaylandClipboard() = default;

std::string_view WaylandClipboard::protocol() const {
  return impl_->protocol;
}

Result<std::optional<std::vector<std::filesystem::path>>> WaylandClipboard::read_files() {
  auto value = impl_->read(kFileTypes);
  if (!value) return fail(value.error());
  if (!*value) return std::nullopt;
  const auto& [bytes, mime] = **value;
  std::vector<std::filesystem::path> paths =
      mime == kUriListType ? decode_uri_list(bytes) : decode_gnome_copied_files(bytes);
  if (paths.empty()) return std::nullopt;
  return paths;
}

Result<std::optional<RgbaImage>> WaylandClipboard::read_image() {
  auto value = impl_->read(kImageTypes);
  if (!value) return fail(value.error());
  if (!*value) return std::nullopt;
  Result<RgbaImage> image = decode_foreign_png((*value)->first);
  if (!image) return fail(image.error());
  return std::move(*image);
}

Result<std::optional<std::string>> WaylandClipboard::read_text() {
  auto value = impl_->read(kTextTypes);
  if (!value) return fail(value.error());
  if (!*value) return std::nullopt;
  auto& [bytes, mime] = **value;
  // The X11 names without a charset stand for Latin-1, but wl-copy offers UTF-8 under them.
  const bool latin1_name = mime == kStringType || mime == kTextType;
  return text_to_utf8(std::move(bytes),
                      latin1_name ? TextEncoding::kLatin1OrUtf8 : TextEncoding::kUtf8);
}

std::optional<uint64_t> WaylandClipboard::change_count() {
  return impl_->selections.load();
}

void WaylandClipboard::watch_changes(std::function<void()> notify) {
  impl_->watch_changes(std::move(notify));
}

Status WaylandClipboard::write_text(std::string text) {
  auto bytes = std::make_shared<const std::string>(std::move(text));
  Served served;
  for (std::string_view mime : kTextTypes) served.emplace_back(std::string(mime), bytes);
  return impl_->write(std::move(served));
}

Status WaylandClipboard::write_image(RgbaImage image) {
  Result<std::vector<uint8_t>> png = encode_png(image);
  if (!png) return fail(png.error());
  auto bytes = std::make_shared<const std::string>(png->begin(), png->end());
  return impl_->write({{std::string(kPngType), std::move(bytes)}});
}

Status WaylandClipboard::write_files(std::vector<std::filesystem::path> paths) {
  Result<std::string> uri_list = encode_uri_list(paths);
  if (!uri_list) return fail(uri_list.error());
  Result<std::string> gnome = encode_gnome_copied_files(paths);
  if (!gnome) return fail(gnome.error());
  return impl_->write(
      {{std::string(kUriListType), std::make_shared<const std::string>(std::move(*uri_list))},
       {std::string(kGnomeCopiedFilesType),
        std::make_shared<const std::string>(std::move(*gnome))}});
}

Result<std::unique_ptr<Clipboard>> open_wayland_clipboard(std::chrono::milliseconds answer_limit) {
  static std::once_flag quiet;
  // Diagnostics are ours to print; the library's own messages would go to standard error.
  std::call_once(quiet, [] { wl_log_set_handler_client(&quiet_log); });

  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (name == nullptr || *name == '\0') {
    return fail(no_compositor(Error::message("WAYLAND_DISPLAY is not set")));
  }
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (name[0] != '/' && (runtime_dir == nullptr || *runtime_dir == '\0')) {
    return fail(no_compositor(Error::message("XDG_RUNTIME_DIR is not set")));
  }
  errno = 0;
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) {
    return fail(no_compositor(Error::os(errno != 0 ? errno : ECONNREFUSED)));
  }
  auto impl = std::make_unique<WaylandClipboard::Impl>(display);

  std::vector<Global> globals;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistryListener, &globals);
  const Status listed = roundtrip_within(display, answer_limit);
  auto find = [&](std::string_view interface) -> const Global* {
    for (const Global& global : globals) {
      if (global.interface == interface) return &global;
    }
    return nullptr;
  };
  const Global* seat = find(wl_seat_interface.name);
  const Global* ext = find(ExtProtocol::manager_interface()->name);
  const Global* wlr = find(WlrProtocol::manager_interface()->name);
  if (listed && (ext || wlr) && seat) {
    impl->seat =
        static_cast<wl_seat*>(wl_registry_bind(registry, seat->name, &wl_seat_interface, 1));
    auto serve = [raw = impl.get()](UniqueFd fd, Bytes bytes) {
      raw->serve(std::move(fd), std::move(bytes));
    };
    auto changed = [raw = impl.get()] { raw->selection_changed(); };
    if (ext) {
      auto* manager = static_cast<ExtProtocol::Manager*>(
          wl_registry_bind(registry, ext->name, ExtProtocol::manager_interface(), 1));
      impl->backend = std::make_unique<Session<ExtProtocol>>(manager, impl->seat, serve, changed);
      impl->protocol = ExtProtocol::kName;
    } else {
      auto* manager = static_cast<WlrProtocol::Manager*>(
          wl_registry_bind(registry, wlr->name, WlrProtocol::manager_interface(), 1));
      impl->backend = std::make_unique<Session<WlrProtocol>>(manager, impl->seat, serve, changed);
      impl->protocol = WlrProtocol::kName;
    }
  }
  wl_registry_destroy(registry);
  if (!listed) return fail(listed.error());
  if (!ext && !wlr) return fail(Error::message(std::string(kNoDataControl)));
  if (!seat) return fail(Error::message("the Wayland compositor has no seat"));
  // Takes up the current selection, and shows a refused binding now rather than later.
  if (Status taken = roundtrip_within(display, answer_limit); !taken) return fail(taken.error());

  impl->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl->wake) return fail_os();
  WaylandClipboard::Impl* raw = impl.get();
  impl->thread = spawn_thread([raw] { run_thread_body([raw] { raw->run(); }); });
  return std::make_unique<WaylandClipboard>(std::move(impl));
}

bool is_wayland_unavailable(const Error& error) {
  for (const std::string& message : error.messages()) {
    if (message == i18n::tr("clipboard.no_wayland_compositor") || message == kNoDataControl) {
      return true;
    }
  }
  return false;
}

}  // namespace quillet::clipboard
