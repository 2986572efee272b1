// Commands wait for their session: a command that sends a packet, given while a connection is
// being set up (an open, or a watchdog reconnect), waits for the CONNACK, bounded by the connect
// time-out, and then runs in the order given. When no session comes it is not sent and says why.
#include "app/AppMessages.h"
#include "app/TbrzCommandLog_MQTT.h"
#include "transport/TbrzSocketErrors.h"

namespace brz {

namespace {

// The bound on a wait for the session when the client has no connect time-out of its own.
constexpr int kDefaultSessionWaitMs = 10000;

bool SendsPacket(const std::string& aMessage) {
  return aMessage == "subscribe" || aMessage == "unsubscribe" || aMessage == "publish" || aMessage == "disconnect" ||
         aMessage == "heartbeat";
}

}  // namespace

void TbrzCommandLog_MQTT::ConnectionStarting() { FGate.SettingUp(); }

bool TbrzCommandLog_MQTT::CommandAwaitsSession() {
  if (FGate.State() != TbrzSessionGate::TState::SettingUp) return false;
  return ParamValue("protocol").AsText() == "mqtt" && SendsPacket(ParamValue("message").AsText());
}

void TbrzCommandLog_MQTT::AwaitSession() {
  const int timeout = ClientComponent().ConnectTimeout();
  FGate.Await(std::chrono::milliseconds(timeout > 0 ? timeout : kDefaultSessionWaitMs));
}

std::string TbrzCommandLog_MQTT::SessionFailure() {
  if (FGate.State() == TbrzSessionGate::TState::SettingUp) {
    const int timeout = ClientComponent().ConnectTimeout();
    return FormatMsg(msg::kNoConnackWithin, timeout > 0 ? timeout : kDefaultSessionWaitMs);
  }
  const std::string reason = FGate.Reason();
  return reason.empty() ? std::string(msg::kConnectionClosed) : reason;
}

bool TbrzCommandLog_MQTT::SessionSetUpFailed() {
  return FGate.State() == TbrzSessionGate::TState::None && (CommandAwaitedSession() || FGate.SetUpFailed());
}

bool TbrzCommandLog_MQTT::SessionForCommand(const char* aName) {
  const TbrzSessionGate::TState state = FGate.State();
  if (state == TbrzSessionGate::TState::Up) return true;
  if (CommandAwaitedSession() || FGate.SetUpFailed()) {
    Diagnostic(FormatMsg(msg::kNotSentSessionFailed, aName, SessionFailure().c_str()));
    return false;
  }
  // A session being set up that this command did not wait for (it began meanwhile) is left to
  // the engine, as before.
  if (state == TbrzSessionGate::TState::SettingUp) return true;
  Diagnostic(FormatMsg(msg::kNotSentNoSession, aName));
  return false;
}

void TbrzCommandLog_MQTT::HandleClientDisconnect(int Code) {
  TbrzCommandLog_WSProtocolClient::HandleClientDisconnect(Code);
  FGate.Lost(msg::kConnectionClosed, msg::kClosedBeforeConnack);
}

void TbrzCommandLog_MQTT::HandleClientError(const std::string& Error) {
  TbrzCommandLog_WSProtocolClient::HandleClientError(Error);
  FGate.Failed(Error);
}

void TbrzCommandLog_MQTT::HandleClientException(const std::string& Message) {
  TbrzCommandLog_WSProtocolClient::HandleClientException(Message);
  FGate.Failed(Message);
}

}  // namespace brz
