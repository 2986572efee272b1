#pragma once
// A periodic deadline on a loop: OnTimer runs every interval on the loop's thread, with no thread of
// its own. Stop (and the destructor) from another thread returns once no tick runs and none will;
// from inside a tick it only keeps the next one from coming.

#include <cstdint>
#include <functional>
#include <memory>

#include "loop/TbrzLoop.h"

namespace brz {

class TbrzLoopTimer {
 public:
  TbrzLoopTimer(uint32_t aIntervalMs, std::function<void()> aOnTimer, TbrzLoop& aLoop = TbrzLoop::Shared());
  ~TbrzLoopTimer();
  TbrzLoopTimer(const TbrzLoopTimer&) = delete;
  TbrzLoopTimer& operator=(const TbrzLoopTimer&) = delete;

  void Stop();

 private:
  // Shared with the armed deadline, so a tick that stops (or destroys) its own timer finishes on a
  // live object. Touched on the loop's thread only.
  struct TState {
    TbrzLoop* Loop = nullptr;
    uint32_t Interval = 0;
    std::function<void()> OnTimer;
    TbrzLoop::TTimerId Id = 0;
    bool Stopped = false;
  };
  static void Arm(const std::shared_ptr<TState>& aState);

  std::shared_ptr<TState> FState;
};

}  // namespace brz
