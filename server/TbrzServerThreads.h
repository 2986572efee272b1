#pragma once
// The threads a server starts, each owned here until it is joined.
//
// A thread whose body returned is joined by the next Run or JoinAll, so finished threads never pile
// up. JoinAll waits for every thread except the calling one (a thread never joins itself); that one
// is joined by a later call from another thread. Thread-safe; never destroyed on one of its own
// threads (its owner is not destroyed by the code it runs).

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace brz {

class TbrzServerThreads {
 public:
  TbrzServerThreads() = default;
  ~TbrzServerThreads();
  TbrzServerThreads(const TbrzServerThreads&) = delete;
  TbrzServerThreads& operator=(const TbrzServerThreads&) = delete;

  // Runs body on a new thread. Throws std::system_error when the system gives no thread.
  void Run(std::function<void()> body);
  // Waits until every other thread has ended and joins it. tick, when set, runs about every
  // tickMs while threads remain, so the caller can keep waking them.
  void JoinAll(const std::function<void()>& tick = nullptr, int tickMs = 100);
  // Threads started and not yet ended.
  size_t Running() const;

 private:
  void Finished(uint64_t id);
  std::vector<std::thread> TakeFinished();

  mutable std::mutex FLock;  // guards FRunning, FFinished and FNextId
  std::condition_variable FChanged;
  std::map<uint64_t, std::thread> FRunning;
  std::vector<std::thread> FFinished;
  uint64_t FNextId = 0;
};

}  // namespace brz
