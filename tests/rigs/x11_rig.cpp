/*
 * Starts and supervises helper processes for clipboard tests, and runs a private Xvfb display with
 * a small XCB client. spawn forks and execs a program. It feeds the program's standard input from
 * a pipe and either captures standard output in another pipe or sends it to /dev/null. Child owns
 * the pid and that output pipe, and kills and reaps the process on destruction unless wait already
 * saw it end. run_program chains spawn, read_output and wait against one shared deadline.
 * Xvfb::start learns the display number through an inherited pipe and points DISPLAY at it until
 * the Xvfb object is destroyed, and XClient::connect reaches the server through that DISPLAY.
 */
#include "rigs/x11_rig.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace quillet::clipboard::rig {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds up, so a deadline 0.3 ms away gives 1 ms instead of a zero poll timeout; a passed
// deadline gives 0, never a negative value, which poll would treat as waiting forever.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

// Loops because write may take fewer bytes than asked: if the first call takes 60000 of 100000
// bytes, the next call writes the remaining 40000. An interrupted call is retried; any other error
// is returned.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail_os();
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

// `keep_fd` stays open across exec (Xvfb writes its display number there).
Result<Child> spawn(const std::vector<std::string>& argv, std::string_view input, bool capture,
                    int keep_fd, bool quiet) {
  ::signal(SIGPIPE, SIG_IGN);
  // -1 marks an unopened end, so when capture is false the out wrappers hold nothing to close.
  // Ignoring SIGPIPE above means a program that exits without reading its input makes write_all
  // fail with an error instead of killing the test process.
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  // O_CLOEXEC keeps every pipe end out of the exec'd program; the child still gets the ends it
  // needs through the dup2 copies onto 0 and 1, which do not carry the flag.
  if (::pipe2(in, O_CLOEXEC) != 0) return fail_os();
  UniqueFd in_read(in[0]);
  UniqueFd in_write(in[1]);
  if (capture && ::pipe2(out, O_CLOEXEC) != 0) return fail_os();
  UniqueFd out_read(out[0]);
  UniqueFd out_write(out[1]);
  // /dev/null stands in for standard output when nothing is captured, and for standard error when
  // quiet is set.
  UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) return fail_os();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // PR_SET_PDEATHSIG only covers a parent that dies after the call; if the parent died between
    // fork and prctl, getppid no longer matches, and the child exits instead of running unwatched.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(in_read.get(), 0);
    ::dup2(capture ? out_write.get() : null.get(), 1);
    if (quiet) ::dup2(null.get(), 2);
    // Clearing FD_CLOEXEC lets just this one descriptor survive execvp.
    if (keep_fd >= 0) ::fcntl(keep_fd, F_SETFD, 0);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  // The Child is built before the input is fed, so an early return on a failed write kills and
  // reaps the process through its destructor.
  Child child(pid, std::move(out_read));
  // Closing the parent's copies matters: without this, read_output would never see end of file on
  // out_read, because the parent would still hold a writer.
  in_read.reset();
  out_write.reset();
  // Input larger than the pipe can hold blocks here until the program reads it; in_write closes on
  // return, which gives the program end of file.
  if (auto written = write_all(in_write.get(), input); !written) {
    return fail(std::move(written.error()).context("unable to feed " + argv[0]));
  }
  return child;
}

}  // namespace

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      output_(std::move(other.output_)),
      status_(other.status_) {}

Child::~Child() {
  // Skips a moved-from Child and one whose exit wait already recorded, because that pid is already
  // reaped.
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

// Reads until end of file, and the deadline covers the whole read, not each poll.
Result<std::string> Child::read_output(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string output;
  // With no captured pipe, the result is an empty string rather than an error.
  if (!output_) return output;
  char buffer[1 << 16];
  while (true) {
    pollfd fd{output_.get(), POLLIN, 0};
    const int ready = ::poll(&fd, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail_os();
    if (ready == 0) return fail(Error::message("the program's output did not end in time"));
    const ssize_t got = ::read(output_.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail_os();
    // A zero-byte read is end of file: every writer has closed the pipe.
    if (got == 0) return output;
    output.append(buffer, static_cast<size_t>(got));
  }
}

// Polls with WNOHANG every 5 ms so the timeout holds; the status is cached, so later calls and the
// destructor never touch the reaped pid again.
std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = Clock::now() + timeout;
  while (true) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // A process ended by a signal is recorded as -1.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Result<Child> start_program(const std::vector<std::string>& argv, std::string_view input,
                            bool capture) {
  // Standard error is dropped and no descriptor is kept across exec.
  return spawn(argv, input, capture, -1, true);
}

Result<Finished> run_program(const std::vector<std::string>& argv, std::string_view input,
                             std::chrono::milliseconds timeout) {
  // One deadline spans both steps: if reading the output uses 800 ms of a 1000 ms timeout, wait
  // gets the remaining 200 ms.
  const auto deadline = Clock::now() + timeout;
  auto child = spawn(argv, input, true, -1, false);
  if (!child) return fail(std::move(child.error()));
  auto output = child->read_output(timeout);
  if (!output) return fail(std::move(output.error()).context(argv[0] + " did not finish"));
  const auto status = child->wait(std::chrono::milliseconds(remaining_ms(deadline)));
  // Returning here destroys the Child, which kills and reaps the program.
  if (!status) return fail(Error::message(argv[0] + " did not exit in time"));
  return Finished{*status, std::move(*output)};
}

Result<std::unique_ptr<Xvfb>> Xvfb::start() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail_os();
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  auto child = spawn({"Xvfb", "-displayfd", std::to_string(write_end.get()), "-nolisten", "tcp",
                      "-noreset", "-screen", "0", "640x480x24"},
                     "", false, write_end.get(), true);
  if (!child) return fail(std::move(child.error()).context("unable to start Xvfb"));
  // The parent's write end must close so that a read returns 0, instead of waiting out the
  // deadline, if Xvfb exits without reporting.
  write_end.reset();
  std::string number;
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  // Reads one byte at a time up to a newline, all within 15 seconds; for a report of "3\n", the
  // newline is dropped and DISPLAY becomes ":3".
  while (number.empty() || number.back() != '\n') {
    pollfd fd{read_end.get(), POLLIN, 0};
    if (::poll(&fd, 1, remaining_ms(deadline)) <= 0) {
      return fail(Error::message("Xvfb did not report its display"));
    }
    char c = 0;
    if (::read(read_end.get(), &c, 1) != 1) return fail(Error::message("Xvfb ended at start"));
    number.push_back(c);
  }
  number.pop_back();
  // The earlier DISPLAY, or its absence, is saved so the destructor can put it back.
  const char* previous = std::getenv("DISPLAY");
  std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
  std::string display = ":" + number;
  ::setenv("DISPLAY", display.c_str(), 1);
  return std::unique_ptr<Xvfb>(new Xvfb(std::move(*child), std::move(display), std::move(saved)));
}

Xvfb::Xvfb(Child child, std::string display, std::optional<std::string> previous)
    : child_(std::move(child)), display_(std::move(display)), previous_(std::move(previous)) {}

// The body restores DISPLAY before the members are destroyed; child_'s destructor then kills the
// server.
Xvfb::~Xvfb() {
  if (previous_) {
    ::setenv("DISPLAY", previous_->c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
}

Result<std::unique_ptr<XClient>> XClient::connect() {
  int screen_number = 0;
  // A null display name makes xcb_connect use DISPLAY, so connecting after Xvfb::start reaches the
  // private server.
  xcb_connection_t* connection = xcb_connect(nullptr, &screen_number);
  // Even a failed connection is an object that xcb_disconnect must free.
  if (xcb_connection_has_error(connection) != 0) {
    xcb_disconnect(connection);
    return fail(Error::message("unable to connect to the X display"));
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(connection));
  // Walks to the screen that DISPLAY named.
  for (int i = 0; i < screen_number; ++i) xcb_screen_next(&it);
  const xcb_window_t window = xcb_generate_id(connection);
  const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  // Creates an unmapped 1x1 input-only window on that root, selecting property-change events.
  xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, it.data->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, it.data->root_visual, XCB_CW_EVENT_MASK, &mask);
  // XCB buffers requests, so the flush actually sends the window creation.
  xcb_flush(connection);
  return std::unique_ptr<XClient>(new XClient(connection, window));
}

XClient::~XClient() {
  xcb_disconnect(connection_);
}

// Interns name, creating the atom if it is absent; blocks for the reply, gives XCB_NONE when the
// request failed, and frees the reply with free.
xcb_atom_t XClient::atom(std::string_view name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      connection_, xcb_intern_atom(connection_, 0, name.size(), name.data()), nullptr);
  const xcb_atom_t atom = reply ? reply->atom : XCB_NONE;
  std::free(reply);
  return atom;
}

// Each call makes two round trips: one to intern CLIPBOARD and one for the owner.
xcb_window_t XClient::clipboard_owner() {
  xcb_get_selection_owner_reply_t* reply = xcb_get_selection_owner_reply(
      connection_, xcb_get_selection_owner(connection_, atom("CLIPBOARD")), nullptr);
  const xcb_window_t owner = reply ? reply->owner : XCB_NONE;
  std::free(reply);
  return owner;
}

// Polls every 2 ms; an owner equal to previous, including XCB_NONE, keeps it waiting until the
// deadline.
bool XClient::wait_for_new_owner(xcb_window_t previous, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    const xcb_window_t owner = clipboard_owner();
    if (owner != XCB_NONE && owner != previous) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Nothing in this class reads events, so selection requests that reach this window go unanswered.
void XClient::take_clipboard_and_stay_silent() {
  xcb_set_selection_owner(connection_, window_, atom("CLIPBOARD"), XCB_CURRENT_TIME);
  xcb_flush(connection_);
}

}  // namespace quillet::clipboard::rig
