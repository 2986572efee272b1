#include "app/EndOfInput.h"

#include <algorithm>
#include <chrono>

#include "app/AppMessages.h"
#include "app/ConsoleWriter.h"
#include "app/ExitStatus.h"
#include "app/TbrzCommandLog_MQTT.h"
#include "common/Convert.h"
#include "transport/TbrzSocketErrors.h"

namespace brz {

namespace {

using TClock = std::chrono::steady_clock;

// The longest a wait looks again without news from the engine: a client that deactivates or a
// connect that fails is not announced as an engine change.
constexpr std::chrono::milliseconds kPollStep{5};

// Waits until aDone holds or aDeadline passes, looking again whenever the engine's state moves
// (acknowledgements and closes arrive on the loop).
template <typename TCondition>
bool WaitUntil(const TbrzWSProtocol_MQTT_ClientCore& aEngine, TClock::time_point aDeadline, TCondition aDone) {
  for (;;) {
    const uint64_t seen = aEngine.Changes();
    if (aDone()) return true;
    const TClock::time_point now = TClock::now();
    if (now >= aDeadline) return false;
    aEngine.WaitForChange(seen, std::min<std::chrono::milliseconds>(
                                    kPollStep, std::chrono::ceil<std::chrono::milliseconds>(aDeadline - now)));
  }
}

}  // namespace

void TbrzEndOfInput::Initialize(const TbrzCommandLine& aCommandLine) {
  std::string value;
  if (!aCommandLine.FindValueSwitch("drain", value)) return;
  FDrain = std::chrono::milliseconds(static_cast<int64_t>(std::max(StrToInt(value), 0)) * 1000);
}

int TbrzEndOfInput::Finish() {
  const int status = Drain();
  TellUnfinished(status);
  return status;
}

void TbrzEndOfInput::TellUnfinished(int aStatus) {
  TbrzWSProtocol_MQTT_Client* engine = FProcessor.MQTTEngine();
  if (!engine || aStatus != exitstatus::kUnacknowledged) return;
  const int32_t waiting = engine->Outbox().Count();
  const int32_t unacknowledged = engine->QoSList().Count();
  const std::string& why = FWhy;
  if (waiting > 0) FProcessor.Diagnostic(FormatMsg(msg::kNeverSentAtEnd, waiting, why.c_str(), aStatus));
  if (unacknowledged > 0)
    FProcessor.Diagnostic(FormatMsg(msg::kUnacknowledgedAtEnd, unacknowledged, why.c_str(), aStatus));
}

int TbrzEndOfInput::Drain() {
  TbrzWSProtocol_MQTT_Client* engine = FProcessor.MQTTEngine();
  if (!engine) return Status();
  TbrzWebSocketClient& client = FProcessor.ClientComponent();
  const TClock::time_point deadline = TClock::now() + FDrain;
  // A connection under way is awaited too: its answer decides the status. Waiting is pointless once
  // no connection is up and none will be reopened.
  WaitUntil(*engine, deadline, [&] {
    return (engine->Unfinished() == 0 && !FProcessor.ConnectAwaited()) || (!client.Active() && !client.WatchDogArmed());
  });
  // Why what is left was left, as it stands before the disconnect.
  FWhy = FProcessor.SessionGate().Reason();
  if (FWhy.empty() && FProcessor.SessionGate().State() == TbrzSessionGate::TState::None &&
      engine->LastConnackReasonCode() < 0)
    FWhy = msg::kNoConnectionOpened;
  if (FWhy.empty()) FWhy = msg::kDrainRanOut;
  if (!engine->WSConnection()) return Status();
  // Everything said so far reaches the console; the disconnect's own lines are not news.
  ConsoleFlush(std::chrono::milliseconds(std::max<int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count(), 0)));
  TbrzConsoleWriter::Instance().Seal();
  engine->Disconnect();
  // The broker closes after DISCONNECT; ending before that could reset the connection and lose
  // bytes still on their way.
  WaitUntil(*engine, deadline, [&] { return !engine->WSConnection(); });
  return Status();
}

void TbrzEndOfInput::Goodbye(std::chrono::milliseconds aTimeout) {
  TbrzWSProtocol_MQTT_Client* engine = FProcessor.MQTTEngine();
  if (!engine || !engine->WSConnection()) return;
  const TClock::time_point deadline = TClock::now() + aTimeout;
  ConsoleFlush(aTimeout / 2);
  TbrzConsoleWriter::Instance().Seal();
  engine->Disconnect();
  WaitUntil(*engine, deadline, [&] { return !engine->WSConnection(); });
}

int TbrzEndOfInput::Status() {
  TbrzWSProtocol_MQTT_Client* engine = FProcessor.MQTTEngine();
  if (engine) {
    const int32_t connack = engine->LastConnackReasonCode();
    if (connack > 0) return connack;
    if (engine->Unfinished() > 0 || engine->GivenUp() > 0 || engine->Downgraded() > 0)
      return exitstatus::kUnacknowledged;
    // The last open got no CONNACK: the connection failed (refused, unreachable, TLS, not MQTT).
    if (FProcessor.ConnectAwaited()) return exitstatus::kFailure;
  }
  if (FProcessor.WaitTimedOut()) return exitstatus::kWaitTimedOut;
  return exitstatus::kOK;
}

}  // namespace brz
