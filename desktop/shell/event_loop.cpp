/*
 * Runs a GLib main loop whose one custom source drains the event queue and calls the handler. A
 * post wakes the source by making it ready now. After each drain the source is armed again: ready
 * now if events came in meanwhile, at the handler's last WaitUntil deadline, or not until the next
 * post. The source may not recurse, so a nested main loop started by the handler cannot dispatch
 * it again.
 */
#include "shell/event_loop.hpp"

#include <glib.h>

#include "lib/invariant.hpp"

namespace quillet::shell {
namespace {

// GLib allocates this with the source, `base` first, so a GSource pointer can be cast back to
// reach the loop.
struct LoopSource {
  GSource base;
  EventLoop* loop;
};

// GLib's monotonic clock and steady_clock both read CLOCK_MONOTONIC on Linux; the difference
// is taken anyway so that the two never have to agree on an epoch.
gint64 ready_time_of(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
  // A deadline already past gives a ready time of now rather than one in the past.
  return g_get_monotonic_time() + std::max<gint64>(left, 0);
}

}  // namespace

int EventLoop::dispatch(GSource* source, int (*)(void*), void*) {
  reinterpret_cast<LoopSource*>(source)->loop->drain();
  return G_SOURCE_CONTINUE;
}

EventLoop::EventLoop() {
  static GSourceFuncs funcs{nullptr, nullptr, &EventLoop::dispatch, nullptr, nullptr, nullptr};
  source_ = g_source_new(&funcs, sizeof(LoopSource));
  reinterpret_cast<LoopSource*>(source_)->loop = this;
  g_source_set_can_recurse(source_, FALSE);
  g_source_set_name(source_, "quillet-event-loop");
  GSource* source = source_;
  queue_ = std::make_shared<EventQueue>([source] { g_source_set_ready_time(source, 0); });
  queue_->push(Init{});
  loop_ = g_main_loop_new(nullptr, FALSE);
}

EventLoop::~EventLoop() {
  queue_->close();
  g_source_destroy(source_);
  g_source_unref(source_);
  g_main_loop_unref(loop_);
}

int EventLoop::run(Handler handler) {
  if (exited_) throw BrokenInvariant("event loop run twice");
  handler_ = std::move(handler);
  g_source_attach(source_, nullptr);
  g_main_loop_run(loop_);
  queue_->close();
  g_source_destroy(source_);
  handler_ = {};
  return exit_code_;
}

void EventLoop::drain() {
  std::deque<LoopEvent> events = queue_->take_all();
  if (events.empty()) {
    const auto* until = std::get_if<WaitUntil>(&last_flow_);
    // An empty wake-up counts as the deadline only when the last flow was WaitUntil and its time
    // has passed.
    if (until == nullptr || Clock::now() < until->deadline) {
      arm();  // a wake-up without work: sleep again as the handler last asked
      return;
    }
    events.emplace_back(std::in_place_type<ResumeTimeReached>);
  }
  for (const LoopEvent& event : events) {
    // Each event starts from Wait, so a WaitUntil the handler does not set again is dropped.
    ControlFlow flow = Wait{};
    handler_(event, flow);
    last_flow_ = flow;
    if (const auto* exit = std::get_if<ExitWithCode>(&flow)) {
      exited_ = true;
      exit_code_ = exit->code;
      // Events after the exiting one in this batch are never handled, and the closed queue refuses
      // later posts.
      queue_->close();
      g_source_set_ready_time(source_, -1);
      g_main_loop_quit(loop_);
      return;
    }
  }
  arm();
}

void EventLoop::arm() {
  const auto* until = std::get_if<WaitUntil>(&last_flow_);
  queue_->rearm([&](bool pending) {
    g_source_set_ready_time(source_, pending ? 0 : until ? ready_time_of(until->deadline) : -1);
  });
}

}  // namespace quillet::shell
