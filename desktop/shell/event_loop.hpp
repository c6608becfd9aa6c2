#pragma once

#include <functional>
#include <memory>

#include "shell/event.hpp"
#include "shell/event_queue.hpp"

typedef struct _GSource GSource;
typedef struct _GMainLoop GMainLoop;

namespace quillet::shell {

/// The program's event loop on GLib's default main context. Every event, also one from the main
/// thread, goes through one queue drained by a main-loop source that never recurses, so the
/// handler is not re-entered from a nested loop (a modal dialog) it started.
class EventLoop {
 public:
  /// Receives each event with the control value, which starts as `Wait` for every event.
  using Handler = std::function<void(const LoopEvent& event, ControlFlow& flow)>;

  /// Creates the loop with `Init` as its first event.
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  /// A handle for posting from any thread.
  [[nodiscard]] EventLoopProxy proxy() const { return EventLoopProxy(queue_); }
  /// Runs until the handler sets `ExitWithCode`; returns its code. Later posts fail.
  int run(Handler handler);

 private:
  static int dispatch(GSource* source, int (*)(void*), void* self);
  void drain();
  void arm();

  std::shared_ptr<EventQueue> queue_;
  GSource* source_ = nullptr;
  GMainLoop* loop_ = nullptr;
  Handler handler_;
  ControlFlow last_flow_ = Wait{};
  bool exited_ = false;
  int exit_code_ = 0;
};

}  // namespace quillet::shell
