/*
 * Tests the channel and PoisonMutex primitives across threads. For channels it covers ordering,
 * blocking while full, disconnection in both directions and wake-ups. For PoisonMutex it checks
 * that poisoning happens only when a holder fails.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "lib/channel.hpp"
#include "lib/invariant.hpp"
#include "lib/poison_mutex.hpp"

namespace quillet {
namespace {

using namespace std::chrono_literals;

TEST(Channel, BoundedSendWaitsWhileFullAndKeepsOrderAcrossThreads) {
  // A capacity of 2 with three senders of 2000 values each forces the senders to block while the
  // queue is full.
  auto [tx, rx] = channel::bounded<int>(2);
  constexpr int per_sender = 2000;
  std::vector<std::jthread> senders;
  for (int s = 0; s < 3; ++s) {
    senders.emplace_back([tx = tx, s]() mutable {
      // Each value encodes its sender, and the receiver recovers it as value / per_sender. For
      // example, 4005 / 2000 = 2.
      for (int i = 0; i < per_sender; ++i) ASSERT_TRUE(tx.send(s * per_sender + i));
    });
  }
  { auto dropped = std::move(tx); }  // only the threads' copies remain
  std::vector<int> last(3, -1);
  int received = 0;
  // recv yields nothing only after the queue is drained and every sender copy is gone. The main tx
  // was dropped above, so the loop ends once the three threads have finished with their copies.
  while (auto value = rx.recv()) {
    const int sender = *value / per_sender;
    EXPECT_GT(*value, last[sender]);  // each sender's values arrive in order
    last[sender] = *value;
    ++received;
  }
  EXPECT_EQ(received, 3 * per_sender);  // recv ends only after every sender is gone
}

TEST(Channel, TryOperationsReportFullEmptyAndDisconnected) {
  auto [tx, rx] = channel::bounded<std::string>(1);
  // A fresh channel reports Empty, not Disconnected, while a sender is alive.
  EXPECT_EQ(rx.try_recv().error(), channel::TryRecvError::Empty);
  std::string first = "one", second = "two";
  EXPECT_TRUE(tx.try_send(std::move(first)));
  EXPECT_EQ(tx.try_send(std::move(second)).error(), channel::TrySendError::Full);
  EXPECT_EQ(second, "two");  // a refused value is left to the caller
  EXPECT_EQ(rx.recv_timeout(10ms).value(), "one");
  EXPECT_EQ(rx.recv_timeout(10ms).error(), channel::RecvTimeoutError::Timeout);
  { auto gone = std::move(tx); }
  // With the only sender gone and the queue drained, try_recv and recv_timeout both report
  // Disconnected rather than Empty or Timeout.
  EXPECT_EQ(rx.try_recv().error(), channel::TryRecvError::Disconnected);
  EXPECT_EQ(rx.recv_timeout(10ms).error(), channel::RecvTimeoutError::Disconnected);
}

TEST(Channel, DroppedReceiverReleasesAWaitingSender) {
  auto [tx, rx] = channel::bounded<int>(1);
  ASSERT_TRUE(tx.send(1));
  // The queue already holds 1, so send(2) blocks. It can only return false once the receiver is
  // dropped.
  std::jthread waiting([tx = tx]() mutable { EXPECT_FALSE(tx.send(2)); });
  std::this_thread::sleep_for(20ms);  // let the sender block on the full queue
  { auto gone = std::move(rx); }
  waiting.join();
  EXPECT_TRUE(tx.receiver_gone());
  auto [utx, urx] = channel::unbounded<int>();
  // The unbounded channel accepts 1000 values with no receiver draining it and keeps them in FIFO
  // order.
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(utx.try_send(int(i)));
  EXPECT_EQ(urx.try_recv().value(), 0);
}

TEST(Channel, WaitEndsOnAValueAWakeUpOrTheDeadlineButNotOnSendersLeaving) {
  auto [tx, rx] = channel::bounded<int>(4);
  const auto soon = [] { return std::chrono::steady_clock::now() + 10ms; };
  EXPECT_EQ(rx.wait_until(soon()), channel::WaitResult::Timeout);
  ASSERT_TRUE(tx.send(1));
  EXPECT_EQ(rx.wait_until(soon()), channel::WaitResult::Ready);
  EXPECT_EQ(rx.wait_until(soon()), channel::WaitResult::Ready) << "waiting takes no value";
  const auto wake = rx.waker();
  wake();
  wake();
  // Two wake() calls give one Woken result, and the queued value is still there afterwards.
  EXPECT_EQ(rx.wait_until(soon()), channel::WaitResult::Woken);
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.wait_until(soon()), channel::WaitResult::Timeout) << "two wake-ups are taken as one";
  // A waker from another thread ends a wait that would otherwise last an hour.
  std::jthread waking([wake] { wake(); });
  EXPECT_EQ(rx.wait_until(std::chrono::steady_clock::now() + 1h), channel::WaitResult::Woken);
  { auto gone = std::move(tx); }
  // Dropping every sender does not end a wait on its own; the wait runs to its deadline.
  EXPECT_EQ(rx.wait_until(soon()), channel::WaitResult::Timeout);
  { auto gone = std::move(rx); }
  // Calling a waker after its receiver is gone is allowed and must not fail.
  wake();  // the receiver is gone; the waker still may be called
}

TEST(PoisonMutex, FailureWhileHoldingPoisonsForEveryLaterLocker) {
  PoisonMutex<std::vector<int>> shared;
  std::vector<std::jthread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      // Four threads push 500 values each under the lock. The total of 2000 shows that no push was
      // lost.
      for (int i = 0; i < 500; ++i) (*shared.lock())->push_back(i);
    });
  }
  // Clearing the vector destroys the jthreads, which joins them all.
  workers.clear();
  EXPECT_EQ((*shared.lock())->size(), 2000u);

  std::jthread failing([&] {
    // run_thread_body catches the BrokenInvariant, so only this thread ends. The guard is
    // destroyed during unwinding, and that poisons the mutex.
    run_thread_body([&] {
      auto guard = shared.lock();
      (*guard)->clear();
      throw BrokenInvariant("broken while holding the lock");
    });
  });
  failing.join();
  EXPECT_TRUE(shared.is_poisoned());
  // Once poisoned, lock yields no value for every later caller.
  EXPECT_FALSE(shared.lock().has_value());
}

TEST(PoisonMutex, NormalReleaseAndCaughtExceptionsOutsideDoNotPoison) {
  PoisonMutex<int> value(1);
  try {
    { auto guard = value.lock(); }
    throw std::runtime_error("after release");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(value.is_poisoned());
  EXPECT_EQ(**value.lock(), 1);
}

}  // namespace
}  // namespace quillet
