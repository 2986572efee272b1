/*
 * Tracks each started thread by id in FRunning until its body returns, then moves it to FFinished,
 * because a thread cannot join itself. Run and JoinAll join whatever FFinished holds, outside the
 * lock. FChanged wakes JoinAll each time a thread finishes.
 */
#include "server/TbrzServerThreads.h"

#include <chrono>
#include <utility>

namespace brz {

namespace {

void JoinEach(std::vector<std::thread>& threads) {
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

}  // namespace

// Waits, with no tick, for every thread except the destroying one.
TbrzServerThreads::~TbrzServerThreads() { JoinAll(); }

void TbrzServerThreads::Run(std::function<void()> body) {
  std::vector<std::thread> done = TakeFinished();
  JoinEach(done);
  std::lock_guard<std::mutex> guard(FLock);
  // Ids only increase, so one id never names two threads.
  const uint64_t id = FNextId++;
  // The lock is held until the thread is listed, so its Finished always finds it.
  FRunning.emplace(id, std::thread([this, id, body = std::move(body)] {
                     body();
                     // Runs on the finishing thread itself, which hands its own std::thread to
                     // FFinished for another thread to join.
                     Finished(id);
                   }));
}

void TbrzServerThreads::Finished(uint64_t id) {
  std::lock_guard<std::mutex> guard(FLock);
  auto it = FRunning.find(id);
  if (it == FRunning.end()) return;
  FFinished.push_back(std::move(it->second));
  FRunning.erase(it);
  FChanged.notify_all();
}

std::vector<std::thread> TbrzServerThreads::TakeFinished() {
  std::lock_guard<std::mutex> guard(FLock);
  return std::exchange(FFinished, {});
}

void TbrzServerThreads::JoinAll(const std::function<void()>& tick, int tickMs) {
  const auto self = std::this_thread::get_id();
  auto othersEnded = [this, self] {
    for (const auto& [id, t] : FRunning)
      if (t.get_id() != self) return false;
    return true;
  };
  std::unique_lock<std::mutex> lock(FLock);
  while (!othersEnded()) {
    if (!tick) {
      FChanged.wait(lock);
      continue;
    }
    FChanged.wait_for(lock, std::chrono::milliseconds(tickMs));
    if (othersEnded()) break;
    // The lock is released around tick so that Finished can run meanwhile and tick may call back
    // into this object.
    lock.unlock();
    tick();
    lock.lock();
  }
  std::vector<std::thread> done = std::exchange(FFinished, {});
  lock.unlock();
  JoinEach(done);
}

size_t TbrzServerThreads::Running() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FRunning.size();
}

}  // namespace brz
