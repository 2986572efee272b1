/*
 * Tracks whether an MQTT session is absent, being set up or up, and wakes threads blocked in Await
 * when that changes. SettingUp starts an attempt and clears the old reason; Up, Failed and Lost
 * end it, and only these three notify. FReason keeps the first cause of failure, and FSetUpFailed
 * marks whether that failure came while setting up, so commands waiting for the session can tell.
 */
#include "app/SessionGate.h"

namespace brz {

void TbrzSessionGate::SettingUp() {
  std::lock_guard<std::mutex> guard(FLock);
  FState = TState::SettingUp;
  FReason.clear();
  FSetUpFailed = false;
}

void TbrzSessionGate::Up() {
  {
    std::lock_guard<std::mutex> guard(FLock);
    FState = TState::Up;
    FReason.clear();
  }
  FChanged.notify_all();
}

void TbrzSessionGate::Failed(const std::string& aReason) {
  {
    std::lock_guard<std::mutex> guard(FLock);
    // Errors of a session that is up (a failed write) are reported where they happen; the
    // disconnect that may follow ends the session.
    if (FState == TState::Up) return;
    // While setting up, a new failure always replaces the reason; otherwise only the first reason
    // is kept.
    if (FState == TState::SettingUp || FReason.empty()) FReason = aReason;
    if (FState == TState::SettingUp) FSetUpFailed = true;
    FState = TState::None;
  }
  FChanged.notify_all();
}

void TbrzSessionGate::Lost(const std::string& aReason, const std::string& aSetUpReason) {
  {
    std::lock_guard<std::mutex> guard(FLock);
    // A failure already recorded (no session and a reason given) wins over the disconnect that
    // follows.
    if (FState == TState::None && !FReason.empty()) return;
    if (FState == TState::SettingUp) FSetUpFailed = true;
    FReason = FState == TState::SettingUp ? aSetUpReason : aReason;
    FState = TState::None;
  }
  FChanged.notify_all();
}

TbrzSessionGate::TState TbrzSessionGate::State() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FState;
}

TbrzSessionGate::TState TbrzSessionGate::Await(std::chrono::milliseconds aTimeout) {
  std::unique_lock<std::mutex> guard(FLock);
  // Returns on time-out too, so the caller may still see SettingUp.
  FChanged.wait_for(guard, aTimeout, [this] { return FState != TState::SettingUp; });
  return FState;
}

bool TbrzSessionGate::SetUpFailed() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FState == TState::None && FSetUpFailed;
}

std::string TbrzSessionGate::Reason() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FReason;
}

}  // namespace brz
