/*
 * Implements the MQTT engine's adapter over TbrzMQTTSession. Each API call and each deadline hands
 * a lambda to Run, which applies it to the session and returns its result. Settings and counters
 * are read and written under FSessionLock. FChanged wakes three kinds of waiter: publishers held
 * by a full outbox, PublishAndWait, and destruction waiting for deliveries. The session's next
 * deadline is mirrored onto a timer on the shared TbrzLoop through a shared TDeadline, which
 * ShutdownEngine detaches before the engine is freed.
 */
#include "mqtt/TbrzWSProtocol_MQTT_ClientCore.h"

#include <algorithm>
#include <utility>

#include "common/Exception.h"
#include "loop/TbrzLoop.h"
#include "mqtt/EngineMessages.h"
#include "mqtt/TbrzWSProtocol_MQTT_ClientCoreEvents.h"

namespace brz {

namespace {

// Only QoS 1 and 2 are answered by the broker, so only they count against the outbox and are
// refused after shutdown.
bool IsAcknowledged(TmqttQoS aQoS) {
  return aQoS == TmqttQoS::mtqsAtLeastOnce || aQoS == TmqttQoS::mtqsExactlyOnce;
}

// Copies the whole stream from its start, whatever its current position, then moves the position
// to the end so the stream reads as consumed.
std::string StreamText(TbrzMemoryStream& aStream) {
  std::string text(reinterpret_cast<const char*>(aStream.Memory()), aStream.Size());
  aStream.SetPosition(aStream.Size());
  return text;
}

}  // namespace

// The collector is the session's event sink, and FDeadline points back here so that loop tasks can
// reach the engine until ShutdownEngine clears the pointer.
TbrzWSProtocol_MQTT_ClientCore::TbrzWSProtocol_MQTT_ClientCore()
    : FCollector(std::make_unique<TCollector>(*this)), FDeadline(std::make_shared<TDeadline>()) {
  FSession.SetEvents(FCollector.get());
  FSession.Options().OutboxMaximum = kDefaultOutboxMaximum;
  FDeadline->Engine = this;
}

// ShutdownEngine returns at once on a second call, so a derived destructor that already ran it
// makes this call do nothing.
TbrzWSProtocol_MQTT_ClientCore::~TbrzWSProtocol_MQTT_ClientCore() { ShutdownEngine(); }

// Marks the engine shut down under the lock exactly once and wakes all waiters on FChanged. The
// loop is touched only if Reschedule ever asked it for a timer.
void TbrzWSProtocol_MQTT_ClientCore::ShutdownEngine() {
  bool scheduled = false;
  {
    std::lock_guard<std::mutex> guard(FSessionLock);
    if (FShutdown) return;
    FShutdown = true;  // a publisher waiting for room goes on (and is refused)
    scheduled = FLoopUsed;
  }
  FChanged.notify_all();
  if (!scheduled) return;
  // The timer and its tasks run on the loop's thread only: detached there, none of them reaches
  // this object afterwards.
  std::shared_ptr<TDeadline> deadline = FDeadline;
  TbrzLoop& loop = TbrzLoop::Shared();
  loop.Call([deadline, &loop] {
    deadline->Engine = nullptr;
    if (deadline->Timer != 0) loop.CancelTimer(deadline->Timer);
    deadline->Timer = 0;
  });
}

// ---- settings

TwsMQTTVersion TbrzWSProtocol_MQTT_ClientCore::MQTTVersion() const {
  std::lock_guard<std::mutex> guard(FSessionLock);
  return FMQTTVersion;
}

void TbrzWSProtocol_MQTT_ClientCore::SetMQTTVersion(TwsMQTTVersion aValue) {
  std::lock_guard<std::mutex> guard(FSessionLock);
  FMQTTVersion = aValue;
}

int32_t TbrzWSProtocol_MQTT_ClientCore::InflightMaximum() const {
  std::lock_guard<std::mutex> guard(FSessionLock);
  return FInflightMaximum;
}

void TbrzWSProtocol_MQTT_ClientCore::SetInflightMaximum(int32_t aValue) {
  std::lock_guard<std::mutex> guard(FSessionLock);
  FInflightMaximum = aValue;
}

bool TbrzWSProtocol_MQTT_ClientCore::EmptyClientId() const {
  std::lock_guard<std::mutex> guard(FSessionLock);
  return FEmptyClientId;
}

void TbrzWSProtocol_MQTT_ClientCore::SetEmptyClientId(bool aValue) {
  std::lock_guard<std::mutex> guard(FSessionLock);
  FEmptyClientId = aValue;
}

// Must be called with FSessionLock held. It copies the four settings the API may have changed into
// the session's options, so each Run call sees the current values.
void TbrzWSProtocol_MQTT_ClientCore::SyncOptions() {
  TbrzMQTTSessionOptions& options = FSession.Options();
  options.Version = FMQTTVersion;
  options.InflightMaximum = FInflightMaximum;
  options.KeepAlive = FHeartBeat;
  options.Retry = FQoS;
}

// ---- counters

int32_t TbrzWSProtocol_MQTT_ClientCore::TQoSListView::Count() const {
  std::lock_guard<std::mutex> guard(FEngine.FSessionLock);
  return FEngine.FSession.InFlight();
}

int32_t TbrzWSProtocol_MQTT_ClientCore::TOutboxView::Count() const {
  std::lock_guard<std::mutex> guard(FEngine.FSessionLock);
  return FEngine.FSession.Waiting();
}

int32_t TbrzWSProtocol_MQTT_ClientCore::TOutboxView::Maximum() const {
  std::lock_guard<std::mutex> guard(FEngine.FSessionLock);
  return FEngine.FSession.Options().OutboxMaximum;
}

// A negative maximum is stored as 0. The notify makes blocked publishers re-test their wait
// condition against the new mark.
void TbrzWSProtocol_MQTT_ClientCore::TOutboxView::SetMaximum(int32_t aValue) {
  {
    std::lock_guard<std::mutex> guard(FEngine.FSessionLock);
    FEngine.FSession.Options().OutboxMaximum = std::max(aValue, 0);
  }
  FEngine.FChanged.notify_all();
}

// Goes through Run so that the session counts the give-up and its notice event is raised after the
// lock is released.
void TbrzWSProtocol_MQTT_ClientCore::TOutboxView::NoteGivenUp(const std::string& aNotice) {
  FEngine.Run(nullptr, [&](TbrzMQTTSession& aSession) {
    aSession.GiveUp(aNotice);
    return 0;
  });
}

int32_t TbrzWSProtocol_MQTT_ClientCore::Unfinished() const {
  std::lock_guard<std::mutex> guard(FSessionLock);
  return FSession.Unfinished() + FUnreported;
}

int64_t TbrzWSProtocol_MQTT_ClientCore::GivenUp() const {
  std::lock_guard<std::mutex> guard(FSessionLock);
  return FSession.GivenUp();
}

int64_t TbrzWSProtocol_MQTT_ClientCore::Downgraded() const {
  std::lock_guard<std::mutex> guard(FSessionLock);
  return FSession.Downgraded();
}

bool TbrzWSProtocol_MQTT_ClientCore::PubAckDowngraded() const {
  std::lock_guard<std::mutex> guard(FSessionLock);
  return FPubAckDowngraded;
}

int32_t TbrzWSProtocol_MQTT_ClientCore::LastConnackReasonCode() const {
  std::lock_guard<std::mutex> guard(FSessionLock);
  return FSession.LastConnackReasonCode();
}

TbrzConnectionPtr TbrzWSProtocol_MQTT_ClientCore::WSConnection() const {
  std::lock_guard<std::mutex> guard(FSessionLock);
  return FConnection;
}

uint64_t TbrzWSProtocol_MQTT_ClientCore::Changes() const {
  std::lock_guard<std::mutex> guard(FSessionLock);
  return FChangeCount;
}

// Returns at once if the count already differs from aSeen. The predicate absorbs spurious
// wake-ups; on timeout the returned count may still equal aSeen.
uint64_t TbrzWSProtocol_MQTT_ClientCore::WaitForChange(uint64_t aSeen, std::chrono::milliseconds aTimeout) const {
  std::unique_lock<std::mutex> guard(FSessionLock);
  FChanged.wait_for(guard, aTimeout, [&] { return FChangeCount != aSeen; });
  return FChangeCount;
}

void TbrzWSProtocol_MQTT_ClientCore::NoteChange() { ++FChangeCount; }

void TbrzWSProtocol_MQTT_ClientCore::EnterDelivery() {
  std::lock_guard<std::mutex> guard(FSessionLock);
  ++FDeliveries;
}

// Notifies after releasing the lock so that WaitForDeliveries rechecks the count.
void TbrzWSProtocol_MQTT_ClientCore::LeaveDelivery() {
  {
    std::lock_guard<std::mutex> guard(FSessionLock);
    --FDeliveries;
  }
  FChanged.notify_all();
}

// aOwn excludes the calling thread's own deliveries. For example, a thread inside one delivery
// passes 1 and returns as soon as FDeliveries falls to 1.
void TbrzWSProtocol_MQTT_ClientCore::WaitForDeliveries(int aOwn) {
  std::unique_lock<std::mutex> guard(FSessionLock);
  FChanged.wait(guard, [&] { return FDeliveries <= aOwn; });
}

// ---- API

void TbrzWSProtocol_MQTT_ClientCore::Connect() {
  // The heartbeat settings are handed to the client before CONNECT is queued, so that keep-alive
  // timing starts with the session. Open is given the current clock reading.
  ApplyKeepAlive(FHeartBeat.Enabled, FHeartBeat.Interval);
  Run(nullptr, [this](TbrzMQTTSession& aSession) {
    aSession.Open(FClock());
    return 0;
  });
}

void TbrzWSProtocol_MQTT_ClientCore::Ping() {
  Run(nullptr, [](TbrzMQTTSession& aSession) {
    aSession.Ping();
    return 0;
  });
}

// The mark is the maximum less an eighth of it, at least 1. For example, 10000 gives 10000 - 1250
// = 8750, and 4 gives 4 - 1 = 3.
int32_t TbrzWSProtocol_MQTT_ClientCore::OutboxRefillMark() const {
  const int32_t maximum = FSession.Options().OutboxMaximum;
  return maximum - std::max<int32_t>(1, maximum / 8);
}

uint16_t TbrzWSProtocol_MQTT_ClientCore::Publish(const std::string& aTopic, std::string&& aText, TmqttQoS aQoS,
                                                 bool aRetain, const TbrzWSMQTTPublish_Properties* aPublishProperties) {
  // Writes at once, including anything PublishHeld left pending.
  return PublishNow(aTopic, std::move(aText), aQoS, aRetain, aPublishProperties, true);
}

uint16_t TbrzWSProtocol_MQTT_ClientCore::PublishHeld(const std::string& aTopic, std::string&& aText, TmqttQoS aQoS,
                                                     bool aRetain) {
  return PublishNow(aTopic, std::move(aText), aQoS, aRetain, nullptr, false);
}

uint16_t TbrzWSProtocol_MQTT_ClientCore::PublishNow(const std::string& aTopic, std::string&& aText, TmqttQoS aQoS,
                                                    bool aRetain, const TbrzWSMQTTPublish_Properties* aPublishProperties,
                                                    bool aWrite) {
  // Only QoS 1/2 publishes can block here; QoS 0 goes straight to Run.
  if (IsAcknowledged(aQoS)) {
    // A connected publisher outrunning its acknowledgements is held back instead of growing memory;
    // it goes on once an eighth of the queue is free (one wake-up per batch, not per acknowledgement).
    std::unique_lock<std::mutex> guard(FSessionLock);
    if (FSession.Waiting() >= FSession.Options().OutboxMaximum) {
      // The acknowledgements waited for may be those of publishes still pending here.
      guard.unlock();
      // Flushing happens with the lock released because writes are never made under it.
      Flush();
      guard.lock();
      // Wakes on shutdown, on losing the session (the publish then goes to Run and is queued or
      // refused there), or once Waiting drops to the refill mark.
      FChanged.wait(guard, [this] {
        return FShutdown || !FSession.IsReady() || FSession.Waiting() <= OutboxRefillMark();
      });
    }
  }
  return Run(
      nullptr,
      [&](TbrzMQTTSession& aSession) {
        // After shutdown a QoS 1/2 publish is counted as given up with a notice and returns 0
        // instead of being queued. QoS 0 still reaches the session.
        if (FShutdown && IsAcknowledged(aQoS)) {
          aSession.GiveUp(
              FormatMsg(msg::kMQTTOutboxFull, aTopic.c_str(), static_cast<int>(aSession.Options().OutboxMaximum)));
          return uint16_t{0};
        }
        return aSession.Publish(aTopic, std::move(aText), aQoS, aRetain, aPublishProperties);
      },
      aWrite);
}

uint16_t TbrzWSProtocol_MQTT_ClientCore::Publish(const std::string& aTopic, const std::string& aText, TmqttQoS aQoS,
                                                 bool aRetain, const TbrzWSMQTTPublish_Properties* aPublishProperties) {
  // The text is copied once, into the overload that takes ownership of it.
  return Publish(aTopic, std::string(aText), aQoS, aRetain, aPublishProperties);
}

uint16_t TbrzWSProtocol_MQTT_ClientCore::Publish(const std::string& aTopic, TbrzMemoryStream& aStream, TmqttQoS aQoS,
                                                 bool aRetain, const TbrzWSMQTTPublish_Properties* aPublishProperties) {
  return Publish(aTopic, StreamText(aStream), aQoS, aRetain, aPublishProperties);
}

bool TbrzWSProtocol_MQTT_ClientCore::PublishAndWait(const std::string& aTopic, const std::string& aText,
                                                    TmqttQoS aQoS, bool aRetain,
                                                    const TbrzWSMQTTPublish_Properties* aPublishProperties,
                                                    int32_t aTimeout) {
  TbrzConnectionPtr connection;
  // The last acknowledged identifiers are cleared, and the connection is captured, under the same
  // lock that sends the packet. An acknowledgement recorded before this point cannot be mistaken
  // for this publish's own.
  const uint16_t identifier = Run(nullptr, [&](TbrzMQTTSession& aSession) {
    FLastPUBACK = 0;
    FLastPUBCOMP = 0;
    connection = FConnection;
    return aSession.PublishDirect(aTopic, aText, aQoS, aRetain, aPublishProperties);
  });
  if (aQoS == TmqttQoS::mtqsAtMostOnce) return true;
  // Not queued, never re-sent: without the connection it went out on, no acknowledgement can come.
  const uint32_t limit = static_cast<uint32_t>(aTimeout);
  const uint32_t start = static_cast<uint32_t>(FClock());
  std::unique_lock<std::mutex> guard(FSessionLock);
  while (true) {
    if (aQoS == TmqttQoS::mtqsAtLeastOnce && FLastPUBACK == identifier) return true;
    if (aQoS == TmqttQoS::mtqsExactlyOnce && FLastPUBCOMP == identifier) return true;
    // A null captured connection means the packet never left, so the wait fails at once. A
    // reconnect also ends the wait, since the old connection can no longer acknowledge.
    if (!connection || FConnection != connection || FShutdown) return false;
    // The unsigned subtraction stays correct across a wrap of the 32-bit clock value.
    const uint32_t waited = static_cast<uint32_t>(FClock()) - start;
    if (waited >= limit) return false;
    // Woken when a delivery was handled or the transport went; the bound keeps the clock looked at.
    FChanged.wait_for(guard, std::chrono::milliseconds(std::min<uint32_t>(limit - waited, 1000)));
  }
}

bool TbrzWSProtocol_MQTT_ClientCore::PublishAndWait(const std::string& aTopic, TbrzMemoryStream& aStream,
                                                    TmqttQoS aQoS, bool aRetain,
                                                    const TbrzWSMQTTPublish_Properties* aPublishProperties,
                                                    int32_t aTimeout) {
  return PublishAndWait(aTopic, StreamText(aStream), aQoS, aRetain, aPublishProperties, aTimeout);
}

uint16_t TbrzWSProtocol_MQTT_ClientCore::Subscribe(const std::string& aTopic, TmqttQoS aQoS,
                                                   const TbrzWSMQTTSubscribe_Properties* aSubscribeProperties) {
  TbrzWSTopics topics;
  topics.Add(aTopic, aQoS);
  return Subscribe(topics, aSubscribeProperties);
}

uint16_t TbrzWSProtocol_MQTT_ClientCore::Subscribe(const TbrzWSTopics& aTopics,
                                                   const TbrzWSMQTTSubscribe_Properties* aSubscribeProperties) {
  // Returns the identifier the session assigned to the SUBSCRIBE.
  return Run(nullptr, [&](TbrzMQTTSession& aSession) { return aSession.Subscribe(aTopics, aSubscribeProperties); });
}

uint16_t TbrzWSProtocol_MQTT_ClientCore::UnSubscribe(const std::string& aTopic,
                                                     const TbrzWSMQTTUnsubscribe_Properties* aUnsubscribeProperties) {
  TbrzWSTopics topics;
  topics.Add(aTopic);
  return UnSubscribe(topics, aUnsubscribeProperties);
}

uint16_t TbrzWSProtocol_MQTT_ClientCore::UnSubscribe(const TbrzWSTopics& aTopics,
                                                     const TbrzWSMQTTUnsubscribe_Properties* aUnsubscribeProperties) {
  return Run(nullptr,
             [&](TbrzMQTTSession& aSession) { return aSession.Unsubscribe(aTopics, aUnsubscribeProperties); });
}

// Reason code 0 with no properties.
void TbrzWSProtocol_MQTT_ClientCore::Disconnect() { Disconnect(0, nullptr); }

void TbrzWSProtocol_MQTT_ClientCore::Disconnect(int32_t aReasonCode,
                                                const TbrzWSMQTTDisconnect_Properties* aDisconnectProperties) {
  Run(nullptr, [&](TbrzMQTTSession& aSession) {
    aSession.Disconnect(aReasonCode, aDisconnectProperties);
    return 0;
  });
}

void TbrzWSProtocol_MQTT_ClientCore::Auth(bool aReAuthenticate, const TbrzWSMQTTAuth_Properties* aAuthProperties) {
  Run(nullptr, [&](TbrzMQTTSession& aSession) {
    aSession.Auth(aReAuthenticate, aAuthProperties);
    return 0;
  });
}

// ---- the session's deadline on the shared loop

void TbrzWSProtocol_MQTT_ClientCore::Reschedule() {
  // Runs under FSessionLock. After shutdown the target is 0, which only cancels the timer.
  const uint64_t next = FShutdown ? 0 : FSession.NextDeadline();
  // An unchanged deadline posts nothing, so repeated calls within one Run cost no loop traffic.
  if (next == FScheduled) return;
  FScheduled = next;
  // Lets ShutdownEngine know there is loop state to detach.
  FLoopUsed = true;
  // The loop's timers are its thread's: set there. Tasks run in order, so the last word wins.
  const uint64_t now = FClock();
  // A deadline already past fires with delay 0.
  const uint64_t delay = next > now ? next - now : 0;
  std::shared_ptr<TDeadline> deadline = FDeadline;
  TbrzLoop& loop = TbrzLoop::Shared();
  loop.Post([deadline, next, delay, &loop] {
    // The engine was detached by ShutdownEngine, so this task must not touch the timer.
    if (!deadline->Engine) return;
    if (deadline->Timer != 0) loop.CancelTimer(deadline->Timer);
    deadline->Timer = 0;
    if (next == 0) return;
    // The callback clears Timer before running, so no later cancel targets a timer that has
    // already fired.
    deadline->Timer = loop.AddTimerIn(delay, [deadline] {
      deadline->Timer = 0;
      if (deadline->Engine) deadline->Engine->DeadlineReached();
    });
  });
}

void TbrzWSProtocol_MQTT_ClientCore::DeadlineReached() {
  try {
    Run(nullptr, [this](TbrzMQTTSession& aSession) {
      // Clearing FScheduled means the next Reschedule posts a timer even when the new deadline
      // equals the one that just fired.
      FScheduled = 0;
      aSession.Tick(FClock());
      return 0;
    });
  } catch (const Exception& E) {
    RaiseEngineException(WSConnection(), E.Message(), &E);
  }
}

}  // namespace brz
