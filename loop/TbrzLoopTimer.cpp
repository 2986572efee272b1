#include "loop/TbrzLoopTimer.h"

#include <utility>

namespace brz {

TbrzLoopTimer::TbrzLoopTimer(uint32_t aIntervalMs, std::function<void()> aOnTimer, TbrzLoop& aLoop)
    : FState(std::make_shared<TState>()) {
  FState->Loop = &aLoop;
  // A zero interval would come due in every iteration of the loop.
  FState->Interval = aIntervalMs > 0 ? aIntervalMs : 1;
  FState->OnTimer = std::move(aOnTimer);
  std::shared_ptr<TState> state = FState;
  aLoop.Post([state] {
    if (!state->Stopped) Arm(state);
  });
}

TbrzLoopTimer::~TbrzLoopTimer() { Stop(); }

void TbrzLoopTimer::Stop() {
  std::shared_ptr<TState> state = FState;
  // Runs on the loop's thread, between its tasks: a tick under way has ended when this returns.
  state->Loop->Call([state] {
    state->Stopped = true;
    if (state->Id != 0) state->Loop->CancelTimer(std::exchange(state->Id, 0));
  });
}

void TbrzLoopTimer::Arm(const std::shared_ptr<TState>& aState) {
  aState->Id = aState->Loop->AddTimerIn(aState->Interval, [aState] {
    aState->Id = 0;
    if (aState->Stopped) return;
    // Armed first: a tick that throws (the loop reports it) still comes back, and one that stops
    // the timer cancels the next.
    Arm(aState);
    aState->OnTimer();
  });
}

}  // namespace brz
