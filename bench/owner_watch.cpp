/*
 * Records the moments at which the X CLIPBOARD selection gets a new owner, so that callers can ask
 * when a copy took effect. The constructor connects to the display, checks for XFIXES, subscribes
 * to owner changes on the root window and only then starts a thread running watch(). watch()
 * appends a timestamp to taken_ for each owner-set event. taken_after() waits on changed_ under
 * mutex_ until one of those timestamps is at or after a given time. The destructor sets stopping_
 * and joins the thread before disconnecting, so the connection is never closed while the thread
 * still uses it.
 */
#include "owner_watch.hpp"

#include <poll.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <stdexcept>

#include "lib/invariant.hpp"

namespace quillet::bench {

OwnerWatch::OwnerWatch(const std::string& display) {
  connection_ = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(connection_) != 0) {
    xcb_disconnect(connection_);
    throw std::runtime_error("cannot connect to X display " + display);
  }
  const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(connection_, &xcb_xfixes_id);
  if (xfixes == nullptr || xfixes->present == 0) {
    xcb_disconnect(connection_);
    throw std::runtime_error("X display " + display + " has no XFIXES");
  }
  // XFIXES clients must negotiate a version before sending other XFIXES requests. The reply is
  // only freed.
  std::free(xcb_xfixes_query_version_reply(connection_, xcb_xfixes_query_version(connection_, 5, 0),
                                           nullptr));
  const char name[] = "CLIPBOARD";
  // sizeof name - 1 leaves out the terminating NUL. Passing 0 for only_if_exists creates the atom
  // if it is absent.
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
      connection_, xcb_intern_atom(connection_, 0, sizeof name - 1, name), nullptr);
  if (atom == nullptr) {
    xcb_disconnect(connection_);
    throw std::runtime_error("no CLIPBOARD atom on " + display);
  }
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
  // Only new owners: a copier that exits after its successor took over is no change here.
  xcb_xfixes_select_selection_input(connection_, root, atom->atom,
                                    XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
  std::free(atom);
  xcb_flush(connection_);
  thread_ = spawn_thread([this] { run_thread_body([this] { watch(); }); });
}

OwnerWatch::~OwnerWatch() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  xcb_disconnect(connection_);
}

void OwnerWatch::watch() {
  // XFIXES event codes are offsets from the extension's first_event.
  const uint8_t notify = xcb_get_extension_data(connection_, &xcb_xfixes_id)->first_event +
                         XCB_XFIXES_SELECTION_NOTIFY;
  pollfd readable{xcb_get_file_descriptor(connection_), POLLIN, 0};
  while (!stopping_ && xcb_connection_has_error(connection_) == 0) {
    // A short wait so that the destructor is heard.
    ::poll(&readable, 1, 50);
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
      const auto now = Clock::now();
      // Masking with 0x7f drops the bit that marks events delivered through SendEvent.
      // Notifications with owner XCB_NONE mean the selection was cleared and are ignored.
      const bool taken =
          (event->response_type & 0x7f) == notify &&
          reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(event)->owner != XCB_NONE;
      std::free(event);
      if (!taken) continue;
      {
        std::lock_guard lock(mutex_);
        taken_.push_back(now);
      }
      changed_.notify_all();
    }
  }
}

std::optional<OwnerWatch::Clock::time_point> OwnerWatch::taken_after(
    Clock::time_point since, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  std::optional<Clock::time_point> found;
  // The predicate is checked before waiting, so moments recorded earlier count. taken_ is never
  // cleared, so the first match in recording order is returned. A timeout leaves found empty.
  changed_.wait_for(lock, limit, [&] {
    for (const auto moment : taken_) {
      if (moment >= since) {
        found = moment;
        return true;
      }
    }
    return false;
  });
  return found;
}

}  // namespace quillet::bench
