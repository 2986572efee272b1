// The engine's transport side: the notifications that feed the session, the writes of its output
// and the events raised from its events.
#include <utility>

#include "common/Exception.h"
#include "mqtt/EngineMessages.h"
#include "mqtt/TbrzWSMQTTWire.h"
#include "mqtt/TbrzWSProtocol_MQTT_ClientCore.h"
#include "mqtt/TbrzWSProtocol_MQTT_ClientCoreEvents.h"

namespace brz {

// ---- transport notifications

void TbrzWSProtocol_MQTT_ClientCore::HandleTransportConnect(const TbrzConnectionPtr& aConnection) {
  // The application chooses the session flag and the identifier; every CONNECT without its choice
  // carries a freshly generated identifier.
  bool cleanSession = true;
  std::string identifier;
  if (OnMQTTBeforeConnect) {
    const std::string generated = NewClientIdentifier();
    identifier = generated;
    OnMQTTBeforeConnect(aConnection, cleanSession, identifier);
    if (cleanSession && identifier == generated) identifier.clear();
  }
  ApplyKeepAlive(FHeartBeat.Enabled, FHeartBeat.Interval);
  Run(aConnection, [&](TbrzMQTTSession& aSession) {
    FConnection = aConnection;
    FDisconnectRaised = false;
    // Nothing meant for an earlier transport goes ahead of CONNECT.
    FPending.clear();
    TbrzMQTTSessionOptions& options = aSession.Options();
    options.CleanSession = cleanSession;
    options.ClientId = identifier;
    options.EmptyClientId = FEmptyClientId && identifier.empty();
    options.Will.Assign(FLastWillTestament);
    options.Authentication.Assign(FAuthentication);
    options.ConnectProperties.Assign(FConnectProperties);
    // The engine's keep-alive runs on the client's heartbeat ticks (HeartBeatTick).
    options.PingOnDeadline = false;
    aSession.Open(FClock());
    return 0;
  });
}

void TbrzWSProtocol_MQTT_ClientCore::HandleReceivedData(const TbrzConnectionPtr& aConnection,
                                                        const TbrzMemoryStream& aData) {
  Run(aConnection, [&](TbrzMQTTSession& aSession) {
    aSession.Receive(aData.Memory(), aData.Size(), FClock());
    NoteChange();
    return 0;
  });
}

void TbrzWSProtocol_MQTT_ClientCore::HandleTransportDisconnect(const TbrzConnectionPtr& aConnection, int32_t aCode) {
  bool reportEnd = true;
  Run(aConnection, [&](TbrzMQTTSession& aSession) {
    const bool current = aConnection && aConnection == FConnection;
    if (current) {
      // Publishes wait from now on; what the session had for this transport is dropped.
      aSession.Closed(FClock());
      FPending.clear();
      reportEnd = !FDisconnectRaised;
      FDisconnectRaised = false;
    }
    return 0;
  });
  if (reportEnd) {
    TbrzWSMQTTDISCONNECT none;
    if (OnMQTTDisconnect) OnMQTTDisconnect(aConnection, none.ReasonCode(), none.ReasonName(), none.Properties());
  }
  TransportDisconnected(aConnection, aCode);
  {
    std::lock_guard<std::mutex> guard(FSessionLock);
    if (FConnection == aConnection) FConnection.reset();
    NoteChange();
  }
  FChanged.notify_all();
}

void TbrzWSProtocol_MQTT_ClientCore::TransportDisconnected(const TbrzConnectionPtr& /*aConnection*/,
                                                           int32_t /*aCode*/) {}

bool TbrzWSProtocol_MQTT_ClientCore::HeartBeatTick(const TbrzConnectionPtr& /*aConnection*/) {
  if (!FHeartBeat.Enabled) return false;
  Run(nullptr, [this](TbrzMQTTSession& aSession) { return aSession.KeepAlive(FClock()); });
  return true;
}

// ---- output and events

void TbrzWSProtocol_MQTT_ClientCore::Collect(TCollected& aCollected) {
  if (FSession.HasOutput()) {
    if (FPending.empty()) {
      FPending = FSession.TakeOutput();
    } else {
      const TBytes more = FSession.TakeOutput();
      FPending.insert(FPending.end(), more.begin(), more.end());
    }
  }
  aCollected.Events.swap(FCollector->Events);
  FCollector->Events.clear();
  for (const engine_event::Any& any : aCollected.Events) {
    const auto* ack = std::get_if<engine_event::Ack>(&any);
    if (ack && engine_event::EndsFlow(*ack)) ++aCollected.Ending;
  }
  FUnreported += aCollected.Ending;
  aCollected.Pending = FPending.size();
  Reschedule();
}

void TbrzWSProtocol_MQTT_ClientCore::Flush() {
  std::unique_lock<std::mutex> guard(FSessionLock);
  // One writer at a time, so packets leave in the order the session made them; a call that finds
  // another writing leaves its bytes to it (also a call made from inside a write on this thread).
  if (FWriting) return;
  FWriting = true;
  while (!FPending.empty()) {
    TBytes bytes = std::move(FPending);
    FPending.clear();
    TbrzConnectionPtr connection = FConnection;
    guard.unlock();
    try {
      if (IsTCPTransport(connection)) {
        // A byte stream: everything the calls produced leaves in one write.
        TbrzMemoryStream stream(std::move(bytes));
        WritePacketStream(stream);
      } else {
        // One message per packet.
        size_t position = 0;
        while (position < bytes.size()) {
          const size_t length = TbrzMQTTSession::NextPacketLength(bytes.data() + position, bytes.size() - position);
          if (length == 0) break;
          TbrzMemoryStream stream(TBytes(bytes.begin() + static_cast<std::ptrdiff_t>(position),
                                         bytes.begin() + static_cast<std::ptrdiff_t>(position + length)));
          WritePacketStream(stream);
          position += length;
        }
      }
    } catch (...) {
      guard.lock();
      FWriting = false;
      throw;
    }
    guard.lock();
  }
  FWriting = false;
}

void TbrzWSProtocol_MQTT_ClientCore::Raise(TCollected& aCollected) {
  const TbrzConnectionPtr& connection = aCollected.Connection;
  std::string failure;
  bool timedOut = false;
  for (engine_event::Any& any : aCollected.Events) {
    if (auto* e = std::get_if<engine_event::Connack>(&any)) {
      const TbrzWSMQTTCONNACK& connack = e->Packet;
      if (OnMQTTConnect)
        OnMQTTConnect(connection, connack.Session(), connack.ReasonCode(), connack.ReasonName(),
                      connack.CONNACKProperties());
    } else if (auto* e = std::get_if<engine_event::Publish>(&any)) {
      const TbrzWSMQTTPUBLISH& publish = e->Packet;
      if (OnMQTTPublish) OnMQTTPublish(connection, publish.Topic(), publish.Text(), publish.PUBLISHProperties());
      if (OnMQTTPublishPacket) OnMQTTPublishPacket(connection, publish);
    } else if (auto* e = std::get_if<engine_event::Ack>(&any)) {
      const TbrzWSMQTTAck& ack = e->Packet;
      const auto identifier = static_cast<uint16_t>(ack.PacketIdentifier());
      if (engine_event::EndsFlow(*e)) {
        // Done as the application hears of it, not earlier.
        std::lock_guard<std::mutex> guard(FSessionLock);
        --FUnreported;
        --aCollected.Ending;
      }
      const TbrzMQTTAckEvent* handler = nullptr;
      switch (e->Kind) {
        case TmqttControlPacket::mtcpPUBACK: handler = &OnMQTTPubAck; break;
        case TmqttControlPacket::mtcpPUBREC: handler = &OnMQTTPubRec; break;
        case TmqttControlPacket::mtcpPUBREL: handler = &OnMQTTPubRel; break;
        default: handler = &OnMQTTPubComp; break;
      }
      if (!*handler) continue;
      if (e->Downgraded) {
        std::lock_guard<std::mutex> guard(FSessionLock);
        FPubAckDowngraded = true;
      }
      struct TClear {
        TbrzWSProtocol_MQTT_ClientCore& Engine;
        bool Set;
        ~TClear() {
          if (!Set) return;
          std::lock_guard<std::mutex> guard(Engine.FSessionLock);
          Engine.FPubAckDowngraded = false;
        }
      } clear{*this, e->Downgraded};
      (*handler)(connection, identifier, ack.ReasonCode(), ack.ReasonName(), ack.Properties());
    } else if (auto* e = std::get_if<engine_event::Codes>(&any)) {
      const TbrzWSMQTTCodesPacket& codes = e->Packet;
      const auto identifier = static_cast<uint16_t>(codes.PacketIdentifier());
      if (e->Kind == TmqttControlPacket::mtcpSUBACK) {
        if (OnMQTTSubscribe) OnMQTTSubscribe(connection, identifier, codes.Codes(), codes.Properties());
      } else if (OnMQTTUnSubscribe) {
        OnMQTTUnSubscribe(connection, identifier, codes.Codes(), codes.Properties());
      }
    } else if (std::get_if<engine_event::Ping>(&any)) {
      if (OnMQTTPing) OnMQTTPing(connection);
    } else if (auto* e = std::get_if<engine_event::Disconnect>(&any)) {
      // The broker ends the session: the replies before it leave, the connection is closed, then the
      // end is reported.
      Flush();
      CloseConnection(connection);
      const TbrzWSMQTTDISCONNECT& disconnect = e->Packet;
      if (OnMQTTDisconnect)
        OnMQTTDisconnect(connection, disconnect.ReasonCode(), disconnect.ReasonName(), disconnect.Properties());
    } else if (auto* e = std::get_if<engine_event::Auth>(&any)) {
      const TbrzWSMQTTAUTH& auth = e->Packet;
      if (OnMQTTAuth) OnMQTTAuth(connection, auth.ReasonCode(), auth.ReasonName(), auth.Properties());
    } else if (auto* e = std::get_if<engine_event::Notice>(&any)) {
      if (OnMQTTNotice) OnMQTTNotice(e->Text);
    } else if (std::get_if<engine_event::KeepAliveTimeout>(&any)) {
      timedOut = true;
    } else if (auto* e = std::get_if<engine_event::ProtocolError>(&any)) {
      failure = e->Text;
    }
  }
  // Events first, as the packets were handled, then the replies: a handler sees a delivery before
  // the broker sees its acknowledgement.
  if (aCollected.Write || aCollected.Pending >= kHeldBytes) Flush();
  // The caller reports these for the connection and closes it (MQTT requires closing it).
  if (timedOut) throw Exception(msg::kMQTTHeartBeatTimeout);
  if (!failure.empty()) throw Exception(failure);
}

}  // namespace brz
