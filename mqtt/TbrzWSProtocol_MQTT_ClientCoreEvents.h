#pragma once
// Inside the engine (not for its users): the session's events collected under the engine's lock and
// raised after it, and the one call pattern every entry point follows.

#include <cstdio>
#include <exception>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/FormatMsg.h"
#include "mqtt/TbrzWSProtocol_MQTT_ClientCore.h"

namespace brz {

namespace engine_event {
struct Connack {
  TbrzWSMQTTCONNACK Packet;
};
struct Publish {
  TbrzWSMQTTPUBLISH Packet;
};
struct Ack {
  TmqttControlPacket Kind;
  TbrzWSMQTTAck Packet;
  bool Downgraded;
};
struct Codes {
  TmqttControlPacket Kind;
  TbrzWSMQTTCodesPacket Packet;
};
struct Ping {};
struct Disconnect {
  TbrzWSMQTTDISCONNECT Packet;
};
struct Auth {
  TbrzWSMQTTAUTH Packet;
};
struct Notice {
  std::string Text;
};
struct KeepAliveTimeout {};
struct ProtocolError {
  std::string Text;
};
// PUBACK, PUBCOMP and a refusing PUBREC end a flow.
inline bool EndsFlow(const Ack& aAck) {
  return aAck.Kind == TmqttControlPacket::mtcpPUBACK || aAck.Kind == TmqttControlPacket::mtcpPUBCOMP ||
         (aAck.Kind == TmqttControlPacket::mtcpPUBREC && aAck.Packet.ReasonCode() >= 0x80);
}
using Any = std::variant<Connack, Publish, Ack, Codes, Ping, Disconnect, Auth, Notice, KeepAliveTimeout, ProtocolError>;
}  // namespace engine_event

// What one call produced, taken under the lock and acted on after it.
struct TbrzWSProtocol_MQTT_ClientCore::TCollected {
  TbrzConnectionPtr Connection;  // the events' connection
  std::vector<engine_event::Any> Events;
  int32_t Ending = 0;  // acknowledgements among them that end a flow
  bool Write = true;      // the pending output is written once the events are raised
  size_t Pending = 0;     // bytes pending once collected
};

// The loop timer of the session's deadline; touched on the loop's thread only.
struct TbrzWSProtocol_MQTT_ClientCore::TDeadline {
  TbrzWSProtocol_MQTT_ClientCore* Engine = nullptr;  // null once the engine is going
  uint64_t Timer = 0;
};

// The session's event sink: runs under the engine's lock, so it only records (and keeps the state
// the waits look at).
class TbrzWSProtocol_MQTT_ClientCore::TCollector : public TbrzMQTTSessionEvents {
 public:
  explicit TCollector(TbrzWSProtocol_MQTT_ClientCore& aEngine) : FEngine(aEngine) {}

  void OnConnack(const TbrzWSMQTTCONNACK& aConnack) override { Events.emplace_back(engine_event::Connack{aConnack}); }
  void OnPublish(TbrzWSMQTTPUBLISH& aPublish) override {
    Events.emplace_back(engine_event::Publish{std::move(aPublish)});
  }
  void OnAck(TmqttControlPacket aKind, const TbrzWSMQTTAck& aAck, bool aDowngraded) override {
    const auto identifier = static_cast<uint16_t>(aAck.PacketIdentifier());
    if (aKind == TmqttControlPacket::mtcpPUBACK) FEngine.FLastPUBACK = identifier;
    if (aKind == TmqttControlPacket::mtcpPUBCOMP) FEngine.FLastPUBCOMP = identifier;
    Events.emplace_back(engine_event::Ack{aKind, aAck, aDowngraded});
  }
  void OnCodes(TmqttControlPacket aKind, const TbrzWSMQTTCodesPacket& aPacket) override {
    Events.emplace_back(engine_event::Codes{aKind, aPacket});
  }
  void OnPingResponse() override { Events.emplace_back(engine_event::Ping{}); }
  void OnDisconnect(const TbrzWSMQTTDISCONNECT& aDisconnect) override {
    // Its line is the one line of this end: the transport's end that follows raises no second one.
    FEngine.FDisconnectRaised = true;
    Events.emplace_back(engine_event::Disconnect{aDisconnect});
  }
  void OnAuth(const TbrzWSMQTTAUTH& aAuth) override { Events.emplace_back(engine_event::Auth{aAuth}); }
  void OnNotice(const std::string& aText) override { Events.emplace_back(engine_event::Notice{aText}); }
  void OnKeepAliveTimeout() override { Events.emplace_back(engine_event::KeepAliveTimeout{}); }
  void OnProtocolError(const std::string& aText) override {
    Events.emplace_back(engine_event::ProtocolError{aText});
  }

  std::vector<engine_event::Any> Events;

 private:
  TbrzWSProtocol_MQTT_ClientCore& FEngine;
};

template <typename TCall>
auto TbrzWSProtocol_MQTT_ClientCore::Run(const TbrzConnectionPtr& aConnection, TCall&& aCall, bool aWrite) {
  TCollected collected;
  collected.Write = aWrite;
  using TResult = decltype(aCall(FSession));
  TResult result{};
  std::exception_ptr failure;
  {
    std::lock_guard<std::mutex> guard(FSessionLock);
    SyncOptions();
    collected.Connection = aConnection ? aConnection : FConnection;
    try {
      result = aCall(FSession);
    } catch (...) {
      failure = std::current_exception();
    }
    Collect(collected);
  }
  FChanged.notify_all();
  // A flow whose end is reported now counts as unfinished until its event is raised (Raise lets it
  // go just before); a waiter looks again once the events were raised.
  struct TReported {
    TbrzWSProtocol_MQTT_ClientCore& Engine;
    TCollected& Collected;
    ~TReported() {
      if (Collected.Events.empty()) return;
      {
        std::lock_guard<std::mutex> guard(Engine.FSessionLock);
        Engine.FUnreported -= Collected.Ending;
        Engine.NoteChange();
      }
      Engine.FChanged.notify_all();
    }
  } reported{*this, collected};
  // What the call produced before it failed is still reported and goes out.
  Raise(collected);
  if (failure) std::rethrow_exception(failure);
  return result;
}

}  // namespace brz
