#pragma once
// The MQTT session as commands see it: none, one being set up (an activation under way or its
// CONNACK awaited), or up. A command that needs the session waits while one is being set up, so
// `open` followed at once by `subscribe` sends the SUBSCRIBE after the CONNACK on every transport.
//
// Thread-safety: any thread; activations and their events run on other threads than commands.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace brz {

class TbrzSessionGate {
 public:
  enum class TState { None, SettingUp, Up };

  // An activation began (an open or a watchdog reconnect).
  void SettingUp();
  // The CONNACK accepted the session.
  void Up();
  // The activation failed or the CONNACK refused: no session, for aReason. Nothing while up.
  void Failed(const std::string& aReason);
  // The connection ended: for aReason, or aSetUpReason while the session was being set up (unless
  // a failure was already given).
  void Lost(const std::string& aReason, const std::string& aSetUpReason);
  TState State() const;
  // Waits while a session is being set up, at most aTimeout; the state then.
  TState Await(std::chrono::milliseconds aTimeout);
  // Why the last session failed or ended; empty while none failed.
  std::string Reason() const;
  // The last set-up failed (and no other began since): commands given meanwhile were meant for it.
  bool SetUpFailed() const;

 private:
  mutable std::mutex FLock;  // guards FState and FReason
  std::condition_variable FChanged;
  TState FState = TState::None;
  std::string FReason;
  bool FSetUpFailed = false;
};

}  // namespace brz
