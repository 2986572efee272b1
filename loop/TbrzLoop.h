#pragma once
// One event loop: a thread waits in epoll on the descriptors it watches, a wake-up eventfd and the
// earliest timer deadline, then runs the handlers that are due. Everything a loop owns (descriptors,
// timers and the state behind their handlers) is touched only on the loop's thread; other threads hand
// it work with Post or Call. One loop can own thousands of connections.
//
// Thread-safety: Post, Call, Stop, InLoopThread and Wake may be called from any thread; every other
// member only on the loop's thread (or before the loop runs, when no thread runs it).

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace brz {

class TbrzLoop {
 public:
  using TTask = std::function<void()>;
  // Called with the epoll event bits (EPOLLIN, EPOLLOUT, EPOLLERR, EPOLLHUP, EPOLLRDHUP) that fired.
  using TIOHandler = std::function<void(uint32_t aEvents)>;
  using TTimerId = uint64_t;

  // Creates the epoll instance and the wake-up eventfd; throws std::system_error when the system refuses.
  TbrzLoop();
  // Stops and joins the loop's own thread, if Start made one.
  ~TbrzLoop();
  TbrzLoop(const TbrzLoop&) = delete;
  TbrzLoop& operator=(const TbrzLoop&) = delete;

  // The process's own loop, on a thread of its own started on first use. It lives until the process
  // ends (never destroyed, so nothing that outlives main can find it gone).
  static TbrzLoop& Shared();

  // Runs the loop on a thread of its own until Stop.
  void Start();
  // Ends the loop after the iteration under way; joins the thread Start made (unless called on it).
  void Stop();
  // Runs iterations on the calling thread until Stop is called.
  void Run();
  // One iteration on the calling thread: waits at most aTimeoutMs (-1: until something is due) for
  // input or a deadline, then runs what is due. Returns the number of handlers, tasks and timers run.
  int RunOnce(int aTimeoutMs);
  bool Stopping() const { return FStop.load(std::memory_order_acquire); }

  bool InLoopThread() const;
  // Queues aTask to run on the loop's thread; tasks run in the order they were posted.
  void Post(TTask aTask);
  // Runs aTask on the loop's thread and waits for it (at once when called on that thread, or when no
  // thread runs the loop). An exception of aTask is thrown again to the caller.
  void Call(const TTask& aTask);
  // Makes a waiting iteration return.
  void Wake();

  // ---- loop thread only

  // Watches aFd for aEvents (EPOLLIN, EPOLLOUT, ...; level-triggered). The loop does not own aFd:
  // Unwatch before closing it.
  void Watch(int aFd, uint32_t aEvents, TIOHandler aHandler);
  void Modify(int aFd, uint32_t aEvents);
  // Safe from inside any handler, also for a descriptor whose events wait in the same iteration.
  void Unwatch(int aFd);
  bool Watching(int aFd) const { return FWatches.count(aFd) != 0; }
  size_t WatchCount() const { return FWatches.size(); }

  // Runs aTask once at aDeadlineMs (on the Now() clock) or in the first iteration after it.
  TTimerId AddTimer(uint64_t aDeadlineMs, TTask aTask);
  TTimerId AddTimerIn(uint64_t aDelayMs, TTask aTask) { return AddTimer(Now() + aDelayMs, std::move(aTask)); }
  // Forgets a timer that has not run yet; unknown or spent ids are ignored.
  void CancelTimer(TTimerId aId);
  size_t TimerCount() const { return FTimerTasks.size(); }

  // Monotonic milliseconds, read once per iteration (never 0).
  uint64_t Now() const { return FNow; }
  // Reads the clock again (for handlers that ran long).
  uint64_t UpdateNow();

  // Reports an exception that escaped a handler, task or timer; the loop goes on. Default: one line
  // on standard error.
  std::function<void(const std::exception& E)> OnException;

 private:
  struct TWatch {
    uint64_t Key = 0;  // handed to epoll; a descriptor number reused after Unwatch gets a new key
    // Shared, so a handler that unwatches itself finishes on a live object (and the hot path copies
    // a pointer, not the handler with its captures).
    std::shared_ptr<TIOHandler> Handler;
  };
  struct TDue {
    uint64_t Deadline;
    TTimerId Id;
    bool operator>(const TDue& aOther) const {
      return Deadline != aOther.Deadline ? Deadline > aOther.Deadline : Id > aOther.Id;
    }
  };

  int NextTimeout(int aTimeoutMs) const;
  int RunTasks();
  int RunTimers();
  void ReportException(const std::exception& E);
  void ReportUnknownException();

  int FEpoll = -1;
  int FWake = -1;  // eventfd
  std::atomic<bool> FStop{false};
  std::atomic<bool> FWakePending{false};
  std::thread FThread;
  std::atomic<std::thread::id> FRunner{};  // the thread inside Run/RunOnce, if any
  uint64_t FNow = 0;

  std::unordered_map<int, TWatch> FWatches;
  std::unordered_map<uint64_t, int> FKeys;  // live epoll keys -> descriptor
  uint64_t FNextKey = 1;

  std::priority_queue<TDue, std::vector<TDue>, std::greater<>> FDue;
  std::unordered_map<TTimerId, TTask> FTimerTasks;  // live timers; cancelled ones leave FDue lazily
  TTimerId FNextTimer = 1;

  mutable std::mutex FTasksLock;  // guards FTasks
  std::vector<TTask> FTasks;
};

}  // namespace brz
