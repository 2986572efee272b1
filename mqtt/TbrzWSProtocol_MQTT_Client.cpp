/*
 * Adapts the MQTT session logic to the protocol client base: transport events and received bytes
 * are passed on to the MQTT handlers, and outgoing packets are written as binary data. Every
 * Deliver entry point and the heartbeat run inside a TDeliveryScope, which counts the call on the
 * engine and records it on a thread-local stack. Once the engine is destroying, the scope reports
 * Closed and the call does nothing. The destructor relies on that count: it waits for deliveries
 * to leave, excluding scopes held by its own thread, before shutting the engine down.
 */
#include "mqtt/TbrzWSProtocol_MQTT_Client.h"

#include "framework/TbrzWSComponent.h"
#include "mqtt/EngineMessages.h"

#include <vector>

namespace brz {

namespace {

// The engines whose calls the current thread is inside (innermost last).
thread_local std::vector<const void*> tDelivering;

}  // namespace

// Counts one call from the client for its duration; Closed() once the engine is going.
class TbrzWSProtocol_MQTT_Client::TDeliveryScope {
 public:
  // Entering before the push, and undoing both in reverse order on leaving, keeps the count and
  // the thread-local stack matched even when the delivery throws.
  explicit TDeliveryScope(TbrzWSProtocol_MQTT_Client& aEngine) : FEngine(aEngine) {
    FEngine.EnterDelivery();
    tDelivering.push_back(&aEngine);
  }
  ~TDeliveryScope() {
    tDelivering.pop_back();
    FEngine.LeaveDelivery();
  }
  TDeliveryScope(const TDeliveryScope&) = delete;
  TDeliveryScope& operator=(const TDeliveryScope&) = delete;
  // A scope on a destroying engine still counts, so the destructor waits for it, but its caller
  // skips the work.
  bool Closed() const { return FEngine.IsDestroying(); }

 private:
  TbrzWSProtocol_MQTT_Client& FEngine;
};

TbrzWSProtocol_MQTT_Client::TbrzWSProtocol_MQTT_Client() {
  SetProtocol(msg::kMQTTProtocolName);
  SetMsgType(TwsProtocolMessage::msgBinary);
}

TbrzWSProtocol_MQTT_Client::~TbrzWSProtocol_MQTT_Client() {
  // Marked first, so every delivery that starts from now on sees Closed and returns at once.
  MarkDestroying();
  // Detaching the client stops RaiseErrorEvent and RaiseExceptionEvent from forwarding to it.
  SetClient(nullptr);
  // The client's threads may still be inside a delivery (a disconnect being reported): let them
  // leave before the object goes. Calls this thread itself is inside of are not waited for.
  int own = 0;
  // If the engine is destroyed from inside its own DeliverMessage, this thread holds one scope;
  // own is then 1, and that scope is excluded from the wait.
  for (const void* engine : tDelivering) own += engine == this ? 1 : 0;
  WaitForDeliveries(own);
  // The session's deadline calls into this object: detach it while the object is whole.
  ShutdownEngine();
}

void TbrzWSProtocol_MQTT_Client::DeliverConnect(const TbrzConnectionPtr& C) {
  TDeliveryScope scope(*this);
  if (!scope.Closed()) TbrzWSProtocol_Client_Base::DeliverConnect(C);
}

void TbrzWSProtocol_MQTT_Client::DeliverDisconnect(const TbrzConnectionPtr& C) {
  TDeliveryScope scope(*this);
  if (!scope.Closed()) TbrzWSProtocol_Client_Base::DeliverDisconnect(C);
}

void TbrzWSProtocol_MQTT_Client::DeliverMessage(const TbrzConnectionPtr& C) {
  TDeliveryScope scope(*this);
  if (!scope.Closed()) TbrzWSProtocol_Client_Base::DeliverMessage(C);
}

void TbrzWSProtocol_MQTT_Client::DeliverFragmented(const TbrzConnectionPtr& C, TbrzMemoryStream& Data, TOpcode OpCode,
                                                   bool Cont) {
  TDeliveryScope scope(*this);
  if (!scope.Closed()) TbrzWSProtocol_Client_Base::DeliverFragmented(C, Data, OpCode, Cont);
}

void TbrzWSProtocol_MQTT_Client::DeliverError(const TbrzConnectionPtr& C) {
  TDeliveryScope scope(*this);
  if (!scope.Closed()) TbrzWSProtocol_Client_Base::DeliverError(C);
}

void TbrzWSProtocol_MQTT_Client::DeliverException(const TbrzConnectionPtr& C) {
  TDeliveryScope scope(*this);
  if (!scope.Closed()) TbrzWSProtocol_Client_Base::DeliverException(C);
}

void TbrzWSProtocol_MQTT_Client::DeliverException(const std::string& Text, const std::exception* E) {
  TDeliveryScope scope(*this);
  if (!scope.Closed()) TbrzWSProtocol_Client_Base::DeliverException(Text, E);
}

// Text writes are dropped; packets go out through WritePacketStream.
void TbrzWSProtocol_MQTT_Client::WriteData(const std::string& /*aText*/) {}

void TbrzWSProtocol_MQTT_Client::RaiseConnectEvent(const TbrzConnectionPtr& C) {
  TbrzWSProtocol_Client_Base::RaiseConnectEvent(C);
  HandleTransportConnect(C);
}

// The base disconnect event is not raised here; TransportDisconnected raises it when called.
void TbrzWSProtocol_MQTT_Client::RaiseDisconnectEvent(const TbrzConnectionPtr& C, int32_t Code) {
  HandleTransportDisconnect(C, Code);
}

void TbrzWSProtocol_MQTT_Client::TransportDisconnected(const TbrzConnectionPtr& aConnection, int32_t aCode) {
  TbrzWSProtocol_Client_Base::RaiseDisconnectEvent(aConnection, aCode);
}

void TbrzWSProtocol_MQTT_Client::DeliverBinary(const TbrzConnectionPtr& C) {
  TDeliveryScope scope(*this);
  if (scope.Closed()) return;
  TbrzWSProtocol_Client_Base::DeliverBinary(C);
}

void TbrzWSProtocol_MQTT_Client::RaiseBinaryEvent(const TbrzConnectionPtr& C, TbrzMemoryStream& Data) {
  TbrzWSProtocol_Client_Base::RaiseBinaryEvent(C, Data);
  // The base event sees the bytes first, then they go on to the MQTT handling.
  HandleReceivedData(C, Data);
}

void TbrzWSProtocol_MQTT_Client::RaiseErrorEvent(const TbrzConnectionPtr& C, const std::string& Error) {
  TbrzWSProtocol_Client_Base::RaiseErrorEvent(C, Error);
  // The error is also passed to the attached client component; after the destructor has detached
  // it, there is none.
  if (TbrzWSComponent_WSClient* client = Client()) client->RaiseErrorEvent(C, Error);
}

void TbrzWSProtocol_MQTT_Client::RaiseExceptionEvent(const TbrzConnectionPtr& C, const std::string& Text,
                                                     const Exception* E) {
  TbrzWSProtocol_Client_Base::RaiseExceptionEvent(C, Text, E);
  if (TbrzWSComponent_WSClient* client = Client()) client->RaiseExceptionEvent(C, Text, E);
}

bool TbrzWSProtocol_MQTT_Client::DoProtocolHeartBeat(const TbrzConnectionPtr& aConnection) {
  TDeliveryScope scope(*this);
  // A closing engine reports true without running the keep-alive tick.
  if (scope.Closed()) return true;
  return HeartBeatTick(aConnection);
}

void TbrzWSProtocol_MQTT_Client::WritePacketStream(TbrzMemoryStream& aPacket) {
  TbrzWSProtocol_Client_Base::WriteData(aPacket, 0, TwsStreaming::stmNone);
}

void TbrzWSProtocol_MQTT_Client::CloseConnection(const TbrzConnectionPtr& aConnection) {
  // A null connection is ignored.
  if (aConnection) aConnection->Close(kCloseNormal);
}

bool TbrzWSProtocol_MQTT_Client::IsTCPTransport(const TbrzConnectionPtr& aConnection) {
  return aConnection && aConnection->Transport() == TwsTransport::trpTCP;
}

void TbrzWSProtocol_MQTT_Client::ApplyKeepAlive(bool aEnabled, int32_t aInterval) {
  // The MQTT keep-alive runs on the client's ticks; the client's own pong check stays off.
  StartClientHeartBeat(aEnabled, aInterval, 0);
}

void TbrzWSProtocol_MQTT_Client::RaiseEngineException(const TbrzConnectionPtr& aConnection, const std::string& aText,
                                                      const Exception* E) {
  // Routed through RaiseExceptionEvent so that both the base event and the client component see
  // engine errors.
  RaiseExceptionEvent(aConnection, aText, E);
}

}  // namespace brz
