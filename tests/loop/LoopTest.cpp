/*
 * Tests of TbrzLoop and TbrzLoopTimer run a loop either on its own thread, through Start, Post and
 * Call, or on the test thread, through Run and RunOnce. They check several behaviours. Posted work
 * keeps its order and runs on the loop thread, and Call rethrows exceptions and may be nested.
 * Timers fire in deadline order and cancelled ones never fire. A timer that keeps adding itself
 * again does not starve descriptor events, and a handler may unwatch a descriptor whose event
 * waits in the same batch. Exceptions from tasks and timers go to OnException while the loop goes
 * on.
 */
#include "loop/TbrzLoop.h"
#include "loop/TbrzLoopTimer.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace brz {
namespace {

// Owns a connected, nonblocking Unix stream pair. Writing to Fd[1] makes Fd[0] readable, which is
// how these tests raise EPOLLIN on a watched descriptor. A failed socketpair leaves -1, which the
// destructor skips.
struct SocketPair {
  int Fd[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, Fd), 0); }
  ~SocketPair() {
    for (int fd : Fd)
      if (fd >= 0) ::close(fd);
  }
};

TEST(Loop, PostedTasksRunOnTheLoopThreadInOrder) {
  TbrzLoop loop;
  loop.Start();
  std::vector<int> order;
  std::atomic<bool> onLoop{true};
  for (int i = 0; i < 100; ++i)
    loop.Post([&, i] {
      if (!loop.InLoopThread()) onLoop = false;
      order.push_back(i);
    });
  // Call waits until the loop has run an empty task queued behind the 100 posts, so all of them
  // have run and order can be read without a lock.
  loop.Call([] {});
  EXPECT_TRUE(onLoop);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_FALSE(loop.InLoopThread());
}

TEST(Loop, CallRethrowsAndRunsInlineOnTheLoopThread) {
  TbrzLoop loop;
  loop.Start();
  EXPECT_THROW(loop.Call([] { throw std::runtime_error("boom"); }), std::runtime_error);
  int depth = 0;
  // A Call made on the loop thread runs inline. If it queued and waited instead, the inner Call
  // would wait on the very thread that has to run it.
  loop.Call([&] { loop.Call([&] { depth = 2; }); });
  EXPECT_EQ(depth, 2);
}

TEST(Loop, TimersRunInDeadlineOrderAndCancelledOnesNever) {
  TbrzLoop loop;
  std::vector<int> fired;
  // Deadlines are absolute values on the scale that UpdateNow returns, so the offsets 10, 20 and
  // 30 set the firing order.
  const uint64_t now = loop.UpdateNow();
  loop.AddTimer(now + 30, [&] { fired.push_back(3); });
  loop.AddTimer(now + 10, [&] { fired.push_back(1); });
  const auto cancelled = loop.AddTimer(now + 20, [&] { fired.push_back(99); });
  // Shares the deadline now + 20 with the cancelled timer and stops the loop, so the timer at now
  // + 30 never runs and still counts in TimerCount, giving 1.
  loop.AddTimer(now + 20, [&] {
    fired.push_back(2);
    loop.Stop();
  });
  loop.CancelTimer(cancelled);
  loop.Run();
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
  EXPECT_EQ(loop.TimerCount(), 1u);
}

TEST(Loop, ATimerThatRearmsItselfAtOnceDoesNotStarveInput) {
  TbrzLoop loop;
  SocketPair pair;
  bool readable = false;
  loop.Watch(pair.Fd[0], EPOLLIN, [&](uint32_t) {
    readable = true;
    loop.Stop();
  });
  // Deadline 0 is always due and each run adds the same timer again. The loop must still poll
  // descriptors between timer passes, or readable would never be set.
  std::function<void()> rearm = [&] { loop.AddTimer(0, rearm); };
  loop.AddTimer(0, rearm);
  ASSERT_EQ(::write(pair.Fd[1], "x", 1), 1);
  // At most ten rounds of up to 100 each; the test fails if the input never gets a turn.
  for (int i = 0; i < 10 && !readable; ++i) loop.RunOnce(100);
  EXPECT_TRUE(readable);
}

TEST(Loop, AHandlerMayUnwatchAnotherDescriptorWhoseEventWaitsInTheSameBatch) {
  TbrzLoop loop;
  SocketPair a, b;
  int calls = 0;
  loop.Watch(a.Fd[0], EPOLLIN, [&](uint32_t) {
    ++calls;
    loop.Unwatch(b.Fd[0]);
    loop.Unwatch(a.Fd[0]);
  });
  loop.Watch(b.Fd[0], EPOLLIN, [&](uint32_t) {
    ++calls;
    loop.Unwatch(b.Fd[0]);
    loop.Unwatch(a.Fd[0]);
  });
  // Both pairs are readable before RunOnce, so one batch can hold both events. Whichever handler
  // runs first unwatches both descriptors, and the other pending event must then be dropped, which
  // leaves calls at 1.
  ASSERT_EQ(::write(a.Fd[1], "x", 1), 1);
  ASSERT_EQ(::write(b.Fd[1], "x", 1), 1);
  loop.RunOnce(1000);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(loop.WatchCount(), 0u);
}

TEST(Loop, AHandlerKeepsItsStateFromOneEventToTheNext) {
  TbrzLoop loop;
  SocketPair pair;
  std::vector<int> seen;
  // The mutable count lives in the stored handler. A fresh copy for each event would make seen 1,
  // 1, 1 instead of 1, 2, 3.
  loop.Watch(pair.Fd[0], EPOLLIN, [&, count = 0](uint32_t) mutable {
    char byte;
    while (::read(pair.Fd[0], &byte, 1) == 1) seen.push_back(++count);
  });
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(::write(pair.Fd[1], "x", 1), 1);
    loop.RunOnce(1000);
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

TEST(Loop, ExceptionsOfHandlersAreReportedAndTheLoopGoesOn) {
  TbrzLoop loop;
  std::vector<std::string> reported;
  // Receives each exception thrown by a task or timer, in the order they ran.
  loop.OnException = [&](const std::exception& E) { reported.emplace_back(E.what()); };
  loop.Post([] { throw std::runtime_error("task"); });
  loop.AddTimer(0, [] { throw std::runtime_error("timer"); });
  bool after = false;
  loop.Post([&] { after = true; });
  // One pass with no wait runs both posted tasks and then the due timer. The first throw must not
  // skip the later task, so after is set and both texts are reported.
  loop.RunOnce(0);
  EXPECT_TRUE(after);
  EXPECT_EQ(reported, (std::vector<std::string>{"task", "timer"}));
}

TEST(Loop, PostFromManyThreadsWakesAWaitingLoop) {
  TbrzLoop loop;
  loop.Start();
  std::atomic<int> count{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Four threads race to post 4000 tasks while the loop may be asleep in its wait, so each
      // post has to wake it.
      for (int i = 0; i < 1000; ++i) loop.Post([&] { ++count; });
    });
  for (auto& thread : threads) thread.join();
  // Queued behind every earlier post, so count is final when this Call returns.
  loop.Call([] {});
  EXPECT_EQ(count.load(), 4000);
  loop.Stop();
}

TEST(LoopTimer, TicksUntilStoppedAndStopWaitsForATickUnderWay) {
  TbrzLoop loop;
  loop.Start();
  std::atomic<int> ticks{0};
  std::atomic<bool> inTick{false};
  std::atomic<bool> overlapped{false};
  // The tick runs on the loop thread while the test thread polls ticks.
  auto timer = std::make_unique<TbrzLoopTimer>(1, [&] {
    inTick = true;
    std::this_thread::yield();
    ++ticks;
    inTick = false;
  }, loop);
  while (ticks.load() < 5) std::this_thread::yield();
  // Stop, called from another thread, may return only after a running tick has ended, so inTick
  // must already be false here.
  timer->Stop();
  if (inTick.load()) overlapped = true;
  const int stoppedAt = ticks.load();
  // Two empty Calls let through any tick that was queued before Stop; ticks must not have moved.
  loop.Call([] {});
  loop.Call([] {});
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(ticks.load(), stoppedAt);
  timer.reset();
}

TEST(LoopTimer, ATickMayDestroyItsOwnTimer) {
  TbrzLoop loop;
  int ticks = 0;
  std::unique_ptr<TbrzLoopTimer> timer;
  // The tick resets the unique_ptr that owns its own timer. The loop must not touch the timer
  // afterwards, and TimerCount falls to 0.
  timer = std::make_unique<TbrzLoopTimer>(1, [&] {
    ++ticks;
    timer.reset();
    loop.Stop();
  }, loop);
  loop.Run();
  EXPECT_EQ(ticks, 1);
  EXPECT_EQ(timer, nullptr);
  EXPECT_EQ(loop.TimerCount(), 0u);
}

}  // namespace
}  // namespace brz
