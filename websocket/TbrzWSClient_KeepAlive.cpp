// Heartbeat, heartbeat-timeout check and watchdog of the client component.
//
// Each mechanism is one slot holding a periodic deadline of the component's loop; the ticks run on
// the loop's thread. Arming and disarming may happen on any thread and never wait for a tick: they
// bump the slot's generation, so a deadline of an older generation does nothing, and hand the timer
// work to the loop. Only teardown (DisposeHeartBeatTimers) waits, for a tick under way.

#include <algorithm>
#include <utility>
#include <chrono>
#include <limits>

#include "common/MainThread.h"
#include "common/Time.h"
#include "framework/TbrzWSProtocol.h"
#include "transport/TbrzWSException.h"
#include "websocket/TbrzWSClient.h"
#include "websocket/TbrzWSConnectionRFC6455.h"
#include "websocket/WebSocketMessages.h"

namespace brz {

namespace {

// The watchdog's reconnect is running on this thread.
thread_local bool tWatchDogActivation = false;

class TWatchDogActivationScope {
 public:
  TWatchDogActivationScope() { tWatchDogActivation = true; }
  ~TWatchDogActivationScope() { tWatchDogActivation = false; }
  TWatchDogActivationScope(const TWatchDogActivationScope&) = delete;
  TWatchDogActivationScope& operator=(const TWatchDogActivationScope&) = delete;
};

// The connection's ping and pong times are wall-clock milliseconds.
int64_t WallNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Whole seconds between two times, truncated, whichever is later.
int64_t SecondsBetween(int64_t a, int64_t b) { return (a > b ? a - b : b - a) / 1000; }

// Seconds of an option as a timer period; options come from the console unchecked.
int32_t PeriodMs(int seconds) {
  const int64_t ms = static_cast<int64_t>(seconds) * 1000;
  return static_cast<int32_t>(std::clamp<int64_t>(ms, 0, std::numeric_limits<int32_t>::max()));
}

}  // namespace

bool TbrzWSClient::IsWatchDogActivation() { return tWatchDogActivation; }

void TbrzWSClient::RunKeepAliveTick(void (TbrzWSClient::*aTick)()) {
  // A failing tick is reported for the current connection (which drops it); the deadline goes on.
  try {
    (this->*aTick)();
  } catch (const std::exception& e) {
    if (auto c = Connection()) {
      ReportException(c, e.what(), &e);
    } else {
      DeliverException(e.what(), &e);
    }
  }
}

void TbrzWSClient::KeepAliveDue(TKeepAlive& aSlot, uint64_t aGeneration, int32_t aPeriodMs,
                                void (TbrzWSClient::*aTick)()) {
  aSlot.Timer = 0;
  if (aSlot.Generation.load() != aGeneration) return;
  // The next period counts from the end of this one, as a timer thread's sleep did.
  TbrzLoop& loop = Loop();
  std::shared_ptr<std::atomic<bool>> token = FLoopToken;
  aSlot.Timer = loop.AddTimerIn(static_cast<uint64_t>(aPeriodMs), [this, token, &aSlot, aGeneration, aPeriodMs, aTick] {
    if (token->load()) KeepAliveDue(aSlot, aGeneration, aPeriodMs, aTick);
  });
  if (NotifyEvents() == TwsNotifyEvent::neNoSync) return RunKeepAliveTick(aTick);
  // The application asked for its events on the main thread.
  QueueToMainThread([this, token, &aSlot, aGeneration, aTick] {
    if (token->load() && aSlot.Generation.load() == aGeneration) RunKeepAliveTick(aTick);
  });
}

void TbrzWSClient::ArmKeepAlive(TKeepAlive& aSlot, int32_t aPeriodMs, void (TbrzWSClient::*aTick)(), bool aRestart) {
  if (IsDestroying()) return;
  if (!aRestart && aSlot.Armed.load()) return;
  if (aPeriodMs <= 0) return DisarmKeepAlive(aSlot);
  const uint64_t generation = ++aSlot.Generation;
  aSlot.Armed = true;
  TbrzLoop& loop = Loop();
  std::shared_ptr<std::atomic<bool>> token = FLoopToken;
  loop.Post([this, token, &loop, &aSlot, generation, aPeriodMs, aTick] {
    if (!token->load() || aSlot.Generation.load() != generation) return;
    if (aSlot.Timer != 0) loop.CancelTimer(aSlot.Timer);
    aSlot.Timer = loop.AddTimerIn(static_cast<uint64_t>(aPeriodMs), [this, token, &aSlot, generation, aPeriodMs, aTick] {
      if (token->load()) KeepAliveDue(aSlot, generation, aPeriodMs, aTick);
    });
  });
}

void TbrzWSClient::DisarmKeepAlive(TKeepAlive& aSlot) {
  const uint64_t generation = ++aSlot.Generation;
  if (!aSlot.Armed.exchange(false)) return;
  TbrzLoop& loop = Loop();
  std::shared_ptr<std::atomic<bool>> token = FLoopToken;
  // The deadline would find its generation spent anyway; cancelled, it does not linger in the loop.
  loop.Post([token, &loop, &aSlot, generation] {
    if (!token->load() || aSlot.Generation.load() != generation || aSlot.Timer == 0) return;
    loop.CancelTimer(std::exchange(aSlot.Timer, 0));
  });
}

void TbrzWSClient::DisposeHeartBeatTimers() {
  for (TKeepAlive* slot : {&FHeartBeatDeadline, &FHeartBeatTimeoutDeadline, &FWatchDogDeadline}) {
    ++slot->Generation;
    slot->Armed = false;
  }
  TbrzLoop& loop = Loop();
  auto cancel = [this, &loop] {
    FLoopToken->store(false);
    for (TKeepAlive* slot : {&FHeartBeatDeadline, &FHeartBeatTimeoutDeadline, &FWatchDogDeadline})
      if (slot->Timer != 0) loop.CancelTimer(std::exchange(slot->Timer, 0));
  };
  // On the loop's thread no tick is under way but the caller; elsewhere the call waits for one.
  loop.Call(cancel);
}

// --- Heartbeat ---

void TbrzWSClient::StartHeartBeat() {
  const TbrzWSHeartBeat_Options options = HeartBeat();
  if (!options.Enabled) return;
  // A protocol taking the keep-alive over (or a restart) counts its interval from now: the period
  // begun with the earlier interval must not fire.
  ArmKeepAlive(FHeartBeatDeadline, PeriodMs(options.Interval), &TbrzWSClient::HeartBeatTick, true);
}

void TbrzWSClient::StopHeartBeat() {
  DisarmKeepAlive(FHeartBeatTimeoutDeadline);
  DisarmKeepAlive(FHeartBeatDeadline);
}

void TbrzWSClient::HeartBeatTick() {
  if (IsDestroying()) return;
  TbrzConnectionPtr c = Connection();
  if (!c || c->Disconnected()) return;
  try {
    bool handled = false;
    if (OnBeforeHeartBeat) OnBeforeHeartBeat(this, c, handled);
    if (handled) return;
    // The last matching protocol asked decides whether it kept the connection alive itself.
    bool pinged = false;
    if (!c->Protocol().empty()) {
      TDeliveryPass pass(*this);
      for (auto* object : MatchProtocolObjects(c, false))
        if (auto* protocol = object->AsProtocol()) pinged = protocol->DoProtocolHeartBeat(c);
    }
    if (!pinged) c->Ping(FormatLocalNow(msg::kPingTimeFormat));
    StartHeartBeatTimeout();
  } catch (const std::exception& e) {
    ReportException(c, e.what(), &e);
  }
}

void TbrzWSClient::StartHeartBeatTimeout() {
  const int timeout = HeartBeat().Timeout;
  if (timeout < 1) return;
  // A tick that overlapped a stop belongs to a connection that is gone.
  if (!FHeartBeatDeadline.Armed.load()) return;
  ArmKeepAlive(FHeartBeatTimeoutDeadline, PeriodMs(timeout), &TbrzWSClient::HeartBeatTimeoutTick, false);
}

void TbrzWSClient::HeartBeatTimeoutTick() {
  if (IsDestroying()) return;
  TbrzConnectionPtr c = Connection();
  if (!c) return;
  // Only the framed connection keeps ping and pong times.
  auto* framed = dynamic_cast<TbrzWSConnectionClientRFC6455*>(c.get());
  if (!framed) return;
  const int timeout = HeartBeat().Timeout;
  const int interval = HeartBeat().Interval;
  // Switched off meanwhile: no verdict (every age would be "at least 0 seconds").
  if (timeout < 1) return;
  TbrzWSConnectionCore& core = framed->Core();
  const int64_t now = WallNowMs();
  const int64_t lastPing = core.LastPing();
  const int64_t lastPong = core.LastPong();
  const int64_t firstPing = core.FirstPing();
  if (SecondsBetween(lastPing, lastPong) < timeout) {
    // The last ping was answered in time.
    core.SetFirstPing(0);
    return;
  }
  // A time of 0 means "never": it gives no age.
  const bool lastTooOld = interval >= timeout && lastPing != 0 && SecondsBetween(now, lastPing) >= timeout;
  const bool firstTooOld = timeout >= interval && firstPing != 0 && SecondsBetween(now, firstPing) >= timeout;
  if (!lastTooOld && !firstTooOld) return;
  DisarmKeepAlive(FHeartBeatTimeoutDeadline);
  TbrzWSException e(msg::kHeartBeatTimeout);
  ReportException(c, e.what(), &e);
}

// --- Watchdog ---

void TbrzWSClient::StartWatchDog() {
  const TbrzWSWatchDogClient_Options options = WatchDog();
  if (!options.Enabled) return;
  ArmKeepAlive(FWatchDogDeadline, PeriodMs(options.Interval), &TbrzWSClient::WatchDogTick, false);
}

void TbrzWSClient::StopWatchDog() { DisarmKeepAlive(FWatchDogDeadline); }

void TbrzWSClient::WatchDogTick() {
  if (IsDestroying() || FConnecting.load()) return;
  // Switched off by the application while tries were running: they end here.
  if (!WatchDog().Enabled) {
    StopWatchDog();
    return;
  }
  const int attempts = WatchDog().Attempts;
  if (attempts > 0 && FWatchDogAttempts.load() >= attempts) return;
  bool handled = false;
  if (OnBeforeWatchDog) OnBeforeWatchDog(this, handled);
  // Counted whether or not the handler took the try, and before the reconnect starts, so that the
  // reset by a quick successful connect is never overwritten by this count.
  if (attempts > 0 && FWatchDogAttempts.fetch_add(1) + 1 >= attempts) StopWatchDog();
  if (!handled) {
    if (NotifyEvents() != TwsNotifyEvent::neNoSync && !FThreadStart.load()) {
      if (!Active()) {
        std::shared_ptr<std::atomic<bool>> token = FWatchDogToken;
        const uint64_t deactivations = FDeactivations.load();
        QueueToMainThread([this, token, deactivations] {
          if (!token->load() || FDeactivations.load() != deactivations) return;
          TWatchDogActivationScope scope;
          try {
            SetActive(true);
          } catch (const std::exception& e) {
            DeliverException(e.what(), &e);
          }
        });
      }
    } else if (!Connection()) {
      WatchDogStart();
    }
  }
}

void TbrzWSClient::WatchDogStart() {
  FThreadStart = true;
  const uint64_t deactivations = FDeactivations.load();
  SpawnClientThread([this, deactivations] {
    TbrzLock lock(CS());
    // The application deactivated since the tick: a close it asked for is never followed by a reconnect.
    if (IsDestroying() || FDeactivations.load() != deactivations) return;
    {
      TWatchDogActivationScope scope;
      SetActive(true);
    }
    // ... not even when it asked while this connect was under way.
    if (FDeactivations.load() != deactivations) SetActive(false);
  });
}

// --- Connect and disconnect bookkeeping of the component's own events ---

void TbrzWSClient::RaiseConnectEvent(const TbrzConnectionPtr& C) {
  StopWatchDog();
  TbrzWSComponent_WSClient::RaiseConnectEvent(C);
  FWatchDogAttempts = 0;
}

void TbrzWSClient::RaiseDisconnectEvent(const TbrzConnectionPtr& C, int32_t Code) {
  StopHeartBeat();
  TbrzWSComponent_WSClient::RaiseDisconnectEvent(C, Code);
  if (FWatchDogEnabled.load()) StartWatchDog();
}

}  // namespace brz
