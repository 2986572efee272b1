/*
 * Runs an event loop on Linux epoll that serves watched descriptors, tasks posted from any thread
 * and one-shot timers on a millisecond clock. Each RunOnce waits in epoll_wait with a timeout from
 * NextTimeout, calls the ready descriptor handlers, then drains posted tasks, then due timers, and
 * reports anything they throw instead of letting it escape. Only the task list is guarded by a
 * mutex; watches and timers are changed without a lock. An eventfd registered under key 0 ends the
 * wait when a task is posted or the loop is stopped.
 */
#include "loop/TbrzLoop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <future>
#include <stdexcept>
#include <system_error>

#include "common/Time.h"

namespace brz {

namespace {

constexpr int kMaxEvents = 256;

// errno is read when the exception is built, so callers put it back after cleanup calls that may
// change it.
[[noreturn]] void ThrowSystem(const char* aWhat) { throw std::system_error(errno, std::generic_category(), aWhat); }

}  // namespace

TbrzLoop::TbrzLoop() {
  FEpoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (FEpoll < 0) ThrowSystem("epoll_create1");
  // EFD_NONBLOCK makes a write to a full counter fail with EAGAIN instead of blocking the writer.
  FWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (FWake < 0) {
    // close may overwrite errno, so the eventfd error is saved first and restored for ThrowSystem.
    const int error = errno;
    ::close(FEpoll);
    errno = error;
    ThrowSystem("eventfd");
  }
  epoll_event event{};
  event.events = EPOLLIN;
  // Events carrying key 0 are taken as wake-ups in RunOnce and never looked up in FKeys.
  event.data.u64 = 0;  // key 0 is the wake-up descriptor
  if (::epoll_ctl(FEpoll, EPOLL_CTL_ADD, FWake, &event) != 0) {
    const int error = errno;
    ::close(FWake);
    ::close(FEpoll);
    errno = error;
    ThrowSystem("epoll_ctl");
  }
  FNow = TickCount64();
}

TbrzLoop::~TbrzLoop() {
  // Stop joins the thread before the descriptors it waits on are closed.
  Stop();
  ::close(FWake);
  ::close(FEpoll);
}

TbrzLoop& TbrzLoop::Shared() {
  // Initialised once even when several threads ask at the same time, and never deleted, so its
  // thread is never stopped by exit.
  static TbrzLoop* const shared = [] {
    auto* loop = new TbrzLoop();
    loop->Start();
    return loop;
  }();
  return *shared;
}

void TbrzLoop::Start() {
  // A second Start while the thread exists does nothing; FStop is cleared so a loop that was
  // stopped can run again.
  if (FThread.joinable()) return;
  FStop.store(false, std::memory_order_release);
  FThread = std::thread([this] { Run(); });
}

void TbrzLoop::Stop() {
  FStop.store(true, std::memory_order_release);
  // The wake-up makes epoll_wait return so Run sees FStop at once, not at the next event or
  // timeout.
  Wake();
  // A Stop called on the loop thread cannot join itself; that thread ends once its current RunOnce
  // returns.
  if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
}

void TbrzLoop::Run() {
  while (!FStop.load(std::memory_order_acquire)) RunOnce(-1);
}

// FRunner names a thread only while it is inside RunOnce, so this is true during handlers, tasks
// and timers, not between iterations.
bool TbrzLoop::InLoopThread() const { return FRunner.load(std::memory_order_acquire) == std::this_thread::get_id(); }

void TbrzLoop::Post(TTask aTask) {
  {
    std::lock_guard<std::mutex> guard(FTasksLock);
    FTasks.push_back(std::move(aTask));
  }
  Wake();
}

void TbrzLoop::Call(const TTask& aTask) {
  const std::thread::id runner = FRunner.load(std::memory_order_acquire);
  // The task runs at once on the loop thread, or when no thread is in the loop and none was
  // started, since nothing would run a posted task.
  if (runner == std::this_thread::get_id() || (runner == std::thread::id() && !FThread.joinable())) {
    aTask();
    return;
  }
  std::promise<void> done;
  std::future<void> result = done.get_future();
  // The captured references stay valid because result.get below blocks until the task has run; an
  // exception it throws is rethrown in the caller.
  Post([&aTask, &done] {
    try {
      aTask();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  result.get();
}

void TbrzLoop::Wake() {
  // One pending wake-up is enough: the iteration it ends drains every task.
  if (FWakePending.exchange(true, std::memory_order_acq_rel)) return;
  const uint64_t one = 1;
  // The counter cannot overflow with one pending wake-up; EAGAIN would mean a wake-up is pending anyway.
  [[maybe_unused]] const ssize_t written = ::write(FWake, &one, sizeof one);
}

void TbrzLoop::Watch(int aFd, uint32_t aEvents, TIOHandler aHandler) {
  // Checked before epoll_ctl, so a duplicate leaves the epoll set and both maps unchanged.
  if (FWatches.count(aFd) != 0) throw std::logic_error("TbrzLoop::Watch: descriptor already watched");
  // Keys only grow, so a reused descriptor number gets a new key and stale events for the old one
  // are told apart.
  const uint64_t key = FNextKey++;
  epoll_event event{};
  event.events = aEvents;
  event.data.u64 = key;
  if (::epoll_ctl(FEpoll, EPOLL_CTL_ADD, aFd, &event) != 0) ThrowSystem("epoll_ctl(ADD)");
  // The handler is shared so RunOnce can keep it alive while it runs, even if it unwatches its own
  // descriptor.
  FWatches.emplace(aFd, TWatch{key, std::make_shared<TIOHandler>(std::move(aHandler))});
  FKeys.emplace(key, aFd);
}

void TbrzLoop::Modify(int aFd, uint32_t aEvents) {
  const auto found = FWatches.find(aFd);
  if (found == FWatches.end()) throw std::logic_error("TbrzLoop::Modify: descriptor not watched");
  epoll_event event{};
  event.events = aEvents;
  event.data.u64 = found->second.Key;
  if (::epoll_ctl(FEpoll, EPOLL_CTL_MOD, aFd, &event) != 0) ThrowSystem("epoll_ctl(MOD)");
}

void TbrzLoop::Unwatch(int aFd) {
  const auto found = FWatches.find(aFd);
  if (found == FWatches.end()) return;
  // The descriptor may be closed already (the kernel then dropped it from the set itself).
  ::epoll_ctl(FEpoll, EPOLL_CTL_DEL, aFd, nullptr);
  FKeys.erase(found->second.Key);
  FWatches.erase(found);
}

TbrzLoop::TTimerId TbrzLoop::AddTimer(uint64_t aDeadlineMs, TTask aTask) {
  const TTimerId id = FNextTimer++;
  FTimerTasks.emplace(id, std::move(aTask));
  // FDue only orders ids by deadline; the task lives in FTimerTasks, so cancelling just erases it
  // there.
  FDue.push(TDue{aDeadlineMs, id});
  return id;
}

void TbrzLoop::CancelTimer(TTimerId aId) {
  FTimerTasks.erase(aId);
  // Cancelled entries leave the queue when they come up; drop them early when they pile up.
  if (FDue.size() > 64 && FDue.size() > 4 * FTimerTasks.size()) {
    std::priority_queue<TDue, std::vector<TDue>, std::greater<>> live;
    while (!FDue.empty()) {
      if (FTimerTasks.count(FDue.top().Id) != 0) live.push(FDue.top());
      FDue.pop();
    }
    FDue.swap(live);
  }
}

uint64_t TbrzLoop::UpdateNow() {
  FNow = TickCount64();
  return FNow;
}

int TbrzLoop::NextTimeout(int aTimeoutMs) const {
  {
    std::lock_guard<std::mutex> guard(FTasksLock);
    // Pending tasks make the wait return at once so they run in this iteration.
    if (!FTasks.empty()) return 0;
  }
  // The earliest live deadline (cancelled entries on top only shorten the wait once).
  if (FDue.empty()) return aTimeoutMs;
  const uint64_t deadline = FDue.top().Deadline;
  const uint64_t now = TickCount64();
  const uint64_t wait = deadline > now ? deadline - now : 0;
  // A negative aTimeoutMs sets no limit; otherwise the shorter of it and the timer's wait is used.
  if (aTimeoutMs >= 0 && wait > static_cast<uint64_t>(aTimeoutMs)) return aTimeoutMs;
  // The wait is capped at one hour so it fits in an int; example: a deadline 2000 ms away with
  // aTimeoutMs -1 gives 2000.
  return wait > 3600000 ? 3600000 : static_cast<int>(wait);
}

int TbrzLoop::RunOnce(int aTimeoutMs) {
  // The previous runner is restored on return, so a RunOnce nested inside a handler leaves the
  // outer one's runner in place.
  const std::thread::id previous = FRunner.exchange(std::this_thread::get_id(), std::memory_order_acq_rel);
  epoll_event events[kMaxEvents];
  const int count = ::epoll_wait(FEpoll, events, kMaxEvents, NextTimeout(aTimeoutMs));
  FNow = TickCount64();
  int ran = 0;
  // EINTR is no error here: count is negative, so no events are handled, but tasks and timers
  // still run.
  if (count < 0 && errno != EINTR) {
    FRunner.store(previous, std::memory_order_release);
    ThrowSystem("epoll_wait");
  }
  for (int i = 0; i < count; ++i) {
    const uint64_t key = events[i].data.u64;
    if (key == 0) {
      uint64_t value = 0;
      // Reading resets the eventfd counter to zero, so it stops reporting readable.
      [[maybe_unused]] const ssize_t got = ::read(FWake, &value, sizeof value);
      // Cleared after the read, so a Post from now on writes again and wakes the next wait.
      FWakePending.store(false, std::memory_order_release);
      continue;
    }
    // A handler earlier in this batch may have unwatched this descriptor (and a new one may have the
    // same number): the key tells.
    const auto descriptor = FKeys.find(key);
    if (descriptor == FKeys.end()) continue;
    const auto watch = FWatches.find(descriptor->second);
    if (watch == FWatches.end()) continue;
    // The copy keeps the handler alive if it unwatches its own descriptor while running.
    const std::shared_ptr<TIOHandler> handler = watch->second.Handler;
    try {
      (*handler)(events[i].events);
    } catch (const std::exception& E) {
      ReportException(E);
    } catch (...) {
      ReportUnknownException();
    }
    ++ran;
  }
  ran += RunTasks();
  ran += RunTimers();
  FRunner.store(previous, std::memory_order_release);
  return ran;
}

int TbrzLoop::RunTasks() {
  // Most iterations find no task: they allocate nothing, and the list's storage is used again.
  std::vector<TTask> tasks;
  {
    std::lock_guard<std::mutex> guard(FTasksLock);
    if (FTasks.empty()) return 0;
    // Swapping the list out lets tasks post more without holding the lock; those run in the next
    // iteration, and NextTimeout then returns 0.
    tasks.swap(FTasks);
  }
  for (TTask& task : tasks) {
    try {
      task();
    } catch (const std::exception& E) {
      ReportException(E);
    } catch (...) {
      ReportUnknownException();
    }
  }
  const int ran = static_cast<int>(tasks.size());
  tasks.clear();
  std::lock_guard<std::mutex> guard(FTasksLock);
  // The emptied vector keeps its capacity and is handed back as FTasks only when no task arrived
  // meanwhile.
  if (FTasks.empty()) FTasks.swap(tasks);
  return ran;
}

int TbrzLoop::RunTimers() {
  int ran = 0;
  // The clock is read again because handlers and tasks may have taken time.
  FNow = TickCount64();
  // Timers added by the ones that run now wait for the next iteration when they are already due, so a
  // timer that re-arms itself at once cannot starve the descriptors.
  const TTimerId limit = FNextTimer;
  // Example: with limit 10, timer 9 adding a timer due at once gets id 10, which waits for the
  // next iteration.
  while (!FDue.empty() && FDue.top().Deadline <= FNow && FDue.top().Id < limit) {
    const TTimerId id = FDue.top().Id;
    FDue.pop();
    const auto found = FTimerTasks.find(id);
    // A cancelled timer has no task left and is skipped.
    if (found == FTimerTasks.end()) continue;
    // The task is moved out and erased before it runs, so a CancelTimer of its own id from inside
    // it does nothing.
    TTask task = std::move(found->second);
    FTimerTasks.erase(found);
    try {
      task();
    } catch (const std::exception& E) {
      ReportException(E);
    } catch (...) {
      ReportUnknownException();
    }
    ++ran;
  }
  return ran;
}

void TbrzLoop::ReportException(const std::exception& E) {
  if (OnException) {
    OnException(E);
    return;
  }
  std::fprintf(stderr, "brzmqtt: loop: %s\n", E.what());
}

void TbrzLoop::ReportUnknownException() {
  // Unknown exceptions go through the same report path under a fixed message.
  const std::runtime_error unknown("unknown exception");
  ReportException(unknown);
}

}  // namespace brz
