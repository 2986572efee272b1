// The engine's receiving side: transport notifications, decoding and dispatch of received packets,
// keep-alive ticks, and the events they raise.
#include <algorithm>
#include <chrono>

#include "common/Exception.h"
#include "common/Memory.h"
#include "common/Time.h"
#include "mqtt/EngineMessages.h"
#include "mqtt/TbrzWSProtocol_MQTT_ClientCore.h"
#include "transport/TbrzSocketErrors.h"

namespace brz {

namespace {

// PUBACK and PUBREC reason codes from here on report a failure (MQTT 5).
constexpr int32_t kFirstFailureReasonCode = 0x80;
// CONNACK refusals for the protocol version: 3.1.1's return code 1 and 5.0's reason code 0x84.
constexpr int32_t kConnackUnacceptableVersion = 1;
constexpr int32_t kUnsupportedVersion5 = 0x84;

int64_t WholeSeconds(uint64_t aFrom, uint64_t aTo) {
  return aTo >= aFrom ? static_cast<int64_t>((aTo - aFrom) / 1000) : static_cast<int64_t>((aFrom - aTo) / 1000);
}

}  // namespace

void TbrzWSMQTTReceivedPacket::CopyFrom(TbrzWSMQTTMessage& aCodec) {
  ControlPacket = aCodec.FixedHeader().ControlPacket();
  QoS = aCodec.FixedHeader().QoS();
  auto copyAck = [this](auto& aAck) {
    PacketIdentifier = aAck.PacketIdentifier();
    ReasonCode = aAck.ReasonCode();
    ReasonName = aAck.ReasonName();
    AckProperties = aAck.Properties();
  };
  switch (ControlPacket) {
    case TmqttControlPacket::mtcpCONNACK: CONNACK = aCodec.CONNACK(); break;
    // Taken over, not copied: the codec's packet is rebuilt by the next decode.
    case TmqttControlPacket::mtcpPUBLISH: PUBLISH = std::move(aCodec.PUBLISH()); break;
    case TmqttControlPacket::mtcpPUBACK: copyAck(aCodec.PUBACK()); break;
    case TmqttControlPacket::mtcpPUBREC: copyAck(aCodec.PUBREC()); break;
    case TmqttControlPacket::mtcpPUBREL: copyAck(aCodec.PUBREL()); break;
    case TmqttControlPacket::mtcpPUBCOMP: copyAck(aCodec.PUBCOMP()); break;
    case TmqttControlPacket::mtcpSUBACK: Codes = aCodec.SUBACK(); break;
    case TmqttControlPacket::mtcpUNSUBACK: Codes = aCodec.UNSUBACK(); break;
    case TmqttControlPacket::mtcpDISCONNECT: DISCONNECT = aCodec.DISCONNECT(); break;
    case TmqttControlPacket::mtcpAUTH: AUTH = aCodec.AUTH(); break;
    default: break;
  }
}

// ---- transport notifications

void TbrzWSProtocol_MQTT_ClientCore::HandleTransportConnect(const TbrzConnectionPtr& aConnection) {
  {
    std::lock_guard<std::mutex> guard(FMessageLock);
    FConnectionMessage = std::make_shared<TbrzWSMQTTMessage>();
    FWSConnectionRef = aConnection;
    FWSConnection.store(aConnection.get());
  }
  FFirstPing.store(0);
  FLastPing.store(0);
  FLastPong.store(0);
  FConnackState.store(1);
  FDisconnectRaised.store(false);
  FOutbox.SessionLost();  // outbox: nothing goes out before the CONNACK
  StartQoSTimer();
  PrepareConnect(aConnection, *CurrentMessage());
  Connect();
}

void TbrzWSProtocol_MQTT_ClientCore::PrepareConnect(const TbrzConnectionPtr& aConnection, TbrzWSMQTTMessage& aCodec) {
  bool cleanSession = true;
  std::string identifier;
  {
    TbrzLock lock(aCodec.CS());
    identifier = aCodec.ClientId();
  }
  if (!OnMQTTBeforeConnect) {
    // Every CONNECT then carries a freshly generated identifier.
    TbrzLock lock(aCodec.CS());
    aCodec.SetClientId({});
    return;
  }
  OnMQTTBeforeConnect(aConnection, cleanSession, identifier);
  TbrzLock lock(aCodec.CS());
  if (cleanSession && identifier == aCodec.ClientId()) identifier.clear();
  aCodec.SetCleanSession(cleanSession);
  aCodec.SetEmptyClientId(FEmptyClientId.load() && identifier.empty());
  aCodec.SetClientId(identifier);
}

void TbrzWSProtocol_MQTT_ClientCore::HandleReceivedData(const TbrzConnectionPtr& aConnection,
                                                        const TbrzMemoryStream& aData) {
  std::shared_ptr<TbrzWSMQTTMessage> codec = CurrentMessage();
  TDispatchState state;
  try {
    // One reassembler for every transport: a TCP read or a WebSocket message may hold part of a
    // packet, one packet or several. Each packet is decoded where the one before ended, the bytes
    // after it not moved: a large read of many small packets is one pass over its bytes.
    const uint8_t* bytes = aData.Memory();
    const size_t size = aData.Size();
    size_t position = 0;
    while (!state.Stop && position < size) {
      TbrzWSMQTTReceivedPacket packet;
      {
        TbrzLock lock(codec->CS());
        if (!codec->ReadTCP(bytes, size, position)) break;
        packet.CopyFrom(*codec);
      }
      Dispatch(aConnection, packet, state);
    }
  } catch (...) {
    // Acknowledgements before a bad packet still free their room.
    FinishDispatch(state);
    throw;
  }
  FinishDispatch(state);
}

void TbrzWSProtocol_MQTT_ClientCore::FinishDispatch(const TDispatchState& aState) {
  // A session the broker ended sends nothing more; what waits goes out on the next one.
  if (aState.Pump && !aState.Stop) FOutbox.Pump();
  NoteChange();
}

uint64_t TbrzWSProtocol_MQTT_ClientCore::Changes() const {
  std::lock_guard<std::mutex> guard(FChangeLock);
  return FChangeCount;
}

uint64_t TbrzWSProtocol_MQTT_ClientCore::WaitForChange(uint64_t aSeen, std::chrono::milliseconds aTimeout) const {
  std::unique_lock<std::mutex> guard(FChangeLock);
  FChanged.wait_for(guard, aTimeout, [&] { return FChangeCount != aSeen; });
  return FChangeCount;
}

void TbrzWSProtocol_MQTT_ClientCore::NoteChange() {
  {
    std::lock_guard<std::mutex> guard(FChangeLock);
    ++FChangeCount;
  }
  FChanged.notify_all();
}

void TbrzWSProtocol_MQTT_ClientCore::Dispatch(const TbrzConnectionPtr& aConnection,
                                              const TbrzWSMQTTReceivedPacket& aPacket, TDispatchState& aState) {
  CheckProtocol(aPacket);
  const auto identifier = static_cast<uint16_t>(aPacket.PacketIdentifier);
  switch (aPacket.ControlPacket) {
    case TmqttControlPacket::mtcpCONNACK:
      HandleConnack(aConnection, aPacket.CONNACK);
      break;
    case TmqttControlPacket::mtcpPUBLISH: {
      const auto publishIdentifier = static_cast<uint16_t>(aPacket.PUBLISH.PacketIdentifier());
      // QoS 2: a PUBLISH sent again before its PUBREL is the same message; it is answered again but
      // delivered only once.
      if (aPacket.QoS != TmqttQoS::mtqsExactlyOnce || NoteInboundQoS2(publishIdentifier))
        RaiseMQTTPublish(aConnection, aPacket.PUBLISH);
      if (aPacket.QoS == TmqttQoS::mtqsAtLeastOnce) SendPacket(CurrentMessage()->DoPubAck(publishIdentifier));
      if (aPacket.QoS == TmqttQoS::mtqsExactlyOnce) SendPacket(CurrentMessage()->DoPubRec(publishIdentifier));
      break;
    }
    case TmqttControlPacket::mtcpPUBACK: {
      // A QoS 2 publish answered with PUBACK: the broker took it as QoS 1 and may deliver it twice.
      const bool downgraded = QoSList().QoSOf(identifier) == TmqttQoS::mtqsExactlyOnce;
      DeleteQoSItem(identifier);
      FLastPUBACK.store(identifier);
      if (downgraded) {
        ++FDowngraded;
        if (OnMQTTNotice) OnMQTTNotice(FormatMsg(msg::kMQTTQoS2Downgraded, static_cast<int>(identifier)));
      }
      FPubAckDowngraded.store(downgraded);
      RaiseMQTTPubAck(aConnection, aPacket);
      FPubAckDowngraded.store(false);
      // outbox: a refused message is given up; the freed slot lets the next one go
      if (aPacket.ReasonCode >= kFirstFailureReasonCode) FOutbox.NoteRejected();
      aState.Pump = true;
      break;
    }
    case TmqttControlPacket::mtcpPUBREC:
      RaiseMQTTPubRec(aConnection, aPacket);
      // The broker has the message: from now on a re-send is the PUBREL, never the PUBLISH.
      if (aPacket.ReasonCode < kFirstFailureReasonCode) QoSList().MarkReleased(identifier);
      SendPacket(CurrentMessage()->DoPubRel(identifier));
      // outbox: a failure code ends the flow
      if (aPacket.ReasonCode >= kFirstFailureReasonCode) {
        DeleteQoSItem(identifier);
        FOutbox.NoteRejected();
        aState.Pump = true;
      }
      break;
    case TmqttControlPacket::mtcpPUBREL:
      ForgetInboundQoS2(identifier);
      RaiseMQTTPubRel(aConnection, aPacket);
      SendPacket(CurrentMessage()->DoPubComp(identifier));
      break;
    case TmqttControlPacket::mtcpPUBCOMP:
      DeleteQoSItem(identifier);
      FLastPUBCOMP.store(identifier);
      RaiseMQTTPubComp(aConnection, aPacket);
      aState.Pump = true;
      break;
    case TmqttControlPacket::mtcpSUBACK:
      RaiseMQTTSubscribe(aConnection, aPacket.Codes);
      break;
    case TmqttControlPacket::mtcpUNSUBACK:
      RaiseMQTTUnSubscribe(aConnection, aPacket.Codes);
      break;
    case TmqttControlPacket::mtcpPINGRESP:
      FLastPong.store(FClock());
      RaiseMQTTPing(aConnection);
      break;
    case TmqttControlPacket::mtcpDISCONNECT:
      // The broker ends the session: nothing after it on this connection is processed. Its line is
      // the one line of this end: the transport's end that follows raises no second one.
      FDisconnectRaised.store(true);
      CloseConnection(aConnection);
      RaiseMQTTDisconnect(aConnection, aPacket.DISCONNECT);
      aState.Stop = true;
      break;
    case TmqttControlPacket::mtcpAUTH:
      RaiseMQTTAuth(aConnection, aPacket.AUTH);
      break;
    default:
      break;
  }
}

void TbrzWSProtocol_MQTT_ClientCore::CheckProtocol(const TbrzWSMQTTReceivedPacket& aPacket) {
  switch (aPacket.ControlPacket) {
    case TmqttControlPacket::mtcpCONNACK:
      // A CONNACK is sent once per connection.
      if (FConnackState.exchange(2) == 2) throw Exception(msg::kMQTTSecondConnack);
      return;
    case TmqttControlPacket::mtcpAUTH:
      // Enhanced authentication may run before CONNACK under 5.0.
      if (FMQTTVersion.load() == TwsMQTTVersion::mqtt5) return;
      break;
    case TmqttControlPacket::mtcpPUBLISH:
      // Both QoS bits set is a malformed packet.
      if (aPacket.QoS == TmqttQoS::mtqsReserved) throw Exception(msg::kMQTTPublishQoS3);
      // A topic name must be well-formed UTF-8.
      if (!aPacket.PUBLISH.TopicValid()) throw Exception(msg::kMQTTTopicNotUTF8);
      break;
    default:
      break;
  }
  // The first packet from the server must be CONNACK.
  if (FConnackState.load() == 1) throw Exception(msg::kMQTTPacketBeforeConnack);
}

void TbrzWSProtocol_MQTT_ClientCore::HandleConnack(const TbrzConnectionPtr& aConnection,
                                                   const TbrzWSMQTTCONNACK& aConnack) {
  FLastConnackReasonCode.store(aConnack.ReasonCode());
  // A broker without MQTT 5.0 answers a 5.0 CONNECT with the 3.1.1 refusal (or 5.0's own code).
  if (FMQTTVersion.load() == TwsMQTTVersion::mqtt5 && OnMQTTNotice &&
      (aConnack.ReasonCode() == kConnackUnacceptableVersion || aConnack.ReasonCode() == kUnsupportedVersion5))
    OnMQTTNotice(FormatMsg(msg::kMQTTVersionRefused5, aConnack.ReasonName().c_str()));
  if (!aConnack.Session()) {
    FPacketIdentifier.store(0);
    // The broker forgot its QoS 2 deliveries too: an identifier seen before is a new message now.
    ForgetInboundQoS2();
    // outbox: what the lost session left unacknowledged is sent again in the new one
    RequeueUnacknowledged();
  }
  if (aConnack.ReasonCode() == 0) FOutbox.SessionReady(SessionWindow(aConnack));  // outbox
  if (OnMQTTConnect)
    OnMQTTConnect(aConnection, aConnack.Session(), aConnack.ReasonCode(), aConnack.ReasonName(),
                  aConnack.CONNACKProperties());
  if (aConnack.Session() && aConnack.ReasonCode() == 0) ResendSessionItems();
  FOutbox.Pump();  // outbox: what waited for the session goes out
}

bool TbrzWSProtocol_MQTT_ClientCore::NoteInboundQoS2(uint16_t aPacketIdentifier) {
  std::lock_guard<std::mutex> guard(FInboundQoS2Lock);
  return FInboundQoS2.insert(aPacketIdentifier).second;
}

void TbrzWSProtocol_MQTT_ClientCore::ForgetInboundQoS2(uint16_t aPacketIdentifier) {
  std::lock_guard<std::mutex> guard(FInboundQoS2Lock);
  FInboundQoS2.erase(aPacketIdentifier);
}

void TbrzWSProtocol_MQTT_ClientCore::ForgetInboundQoS2() {
  std::lock_guard<std::mutex> guard(FInboundQoS2Lock);
  FInboundQoS2.clear();
}

void TbrzWSProtocol_MQTT_ClientCore::HandleTransportDisconnect(const TbrzConnectionPtr& aConnection, int32_t aCode) {
  if (FWSConnection.load() == aConnection.get()) FOutbox.SessionLost();  // outbox: publishes wait from now on
  std::shared_ptr<TbrzWSMQTTMessage> codec;
  {
    std::lock_guard<std::mutex> guard(FMessageLock);
    if (FWSConnection.load() == aConnection.get()) codec = FConnectionMessage;
  }
  TbrzWSMQTTDISCONNECT last;
  if (codec) {
    TbrzLock lock(codec->CS());
    last = codec->DISCONNECT();
  }
  const bool current = aConnection && FWSConnection.load() == aConnection.get();
  if (current && FConnackState.load() == 1 && FMQTTVersion.load() == TwsMQTTVersion::mqtt5 && OnMQTTNotice) {
    // Brokers without MQTT 5.0 often just close on a 5.0 CONNECT.
    OnMQTTNotice(msg::kMQTTClosedBeforeConnack5);
  }
  if (!(current && FDisconnectRaised.exchange(false))) RaiseMQTTDisconnect(aConnection, last);
  {
    std::shared_ptr<TbrzWSMQTTMessage> spare;
    {
      std::lock_guard<std::mutex> guard(FMessageLock);
      spare = FWSMessage;
    }
    if (spare) spare->Clear();
  }
  StopQoSTimer();
  TransportDisconnected(aConnection, aCode);
  {
    std::lock_guard<std::mutex> guard(FMessageLock);
    if (FWSConnection.load() == aConnection.get()) {
      FConnackState.store(0);
      FWSConnection.store(nullptr);
      FWSConnectionRef.reset();
      FConnectionMessage.reset();
    }
  }
  NoteChange();
}

void TbrzWSProtocol_MQTT_ClientCore::TransportDisconnected(const TbrzConnectionPtr& /*aConnection*/,
                                                           int32_t /*aCode*/) {}

bool TbrzWSProtocol_MQTT_ClientCore::HeartBeatTick(const TbrzConnectionPtr& /*aConnection*/) {
  if (!FHeartBeat.Enabled) return false;
  const int32_t timeout = FHeartBeat.Timeout;
  const int32_t interval = FHeartBeat.Interval;
  const uint64_t now = FClock();
  if (timeout > 0) {
    const uint64_t lastPing = FLastPing.load();
    const uint64_t lastPong = FLastPong.load();
    const bool overdue = lastPing > lastPong && (lastPong == 0 || WholeSeconds(lastPong, lastPing) >= timeout);
    if (overdue) {
      if (interval >= timeout && WholeSeconds(lastPing, now) >= timeout) throw Exception(msg::kMQTTHeartBeatTimeout);
      const uint64_t firstPing = FFirstPing.load();
      if (timeout >= interval && firstPing != 0 && WholeSeconds(firstPing, now) >= timeout)
        throw Exception(msg::kMQTTHeartBeatTimeout);
    } else {
      FFirstPing.store(0);
    }
  }
  // Stamped before sending, so that a quick PINGRESP is never older than its PINGREQ.
  if (FFirstPing.load() == 0) FFirstPing.store(now);
  FLastPing.store(now);
  Ping();
  return true;
}

// ---- events

void TbrzWSProtocol_MQTT_ClientCore::RaiseMQTTPing(const TbrzConnectionPtr& aConnection) {
  if (OnMQTTPing) OnMQTTPing(aConnection);
}

void TbrzWSProtocol_MQTT_ClientCore::RaiseMQTTPublish(const TbrzConnectionPtr& aConnection,
                                                      const TbrzWSMQTTPUBLISH& aPublish) {
  if (OnMQTTPublish) OnMQTTPublish(aConnection, aPublish.Topic(), aPublish.Text(), aPublish.PUBLISHProperties());
  if (OnMQTTPublishPacket) OnMQTTPublishPacket(aConnection, aPublish);
}

void TbrzWSProtocol_MQTT_ClientCore::RaiseMQTTPubAck(const TbrzConnectionPtr& aConnection,
                                                     const TbrzWSMQTTReceivedPacket& aPacket) {
  if (OnMQTTPubAck)
    OnMQTTPubAck(aConnection, static_cast<uint16_t>(aPacket.PacketIdentifier), aPacket.ReasonCode, aPacket.ReasonName,
                 aPacket.AckProperties);
}

void TbrzWSProtocol_MQTT_ClientCore::RaiseMQTTPubRec(const TbrzConnectionPtr& aConnection,
                                                     const TbrzWSMQTTReceivedPacket& aPacket) {
  if (OnMQTTPubRec)
    OnMQTTPubRec(aConnection, static_cast<uint16_t>(aPacket.PacketIdentifier), aPacket.ReasonCode, aPacket.ReasonName,
                 aPacket.AckProperties);
}

void TbrzWSProtocol_MQTT_ClientCore::RaiseMQTTPubRel(const TbrzConnectionPtr& aConnection,
                                                     const TbrzWSMQTTReceivedPacket& aPacket) {
  if (OnMQTTPubRel)
    OnMQTTPubRel(aConnection, static_cast<uint16_t>(aPacket.PacketIdentifier), aPacket.ReasonCode, aPacket.ReasonName,
                 aPacket.AckProperties);
}

void TbrzWSProtocol_MQTT_ClientCore::RaiseMQTTPubComp(const TbrzConnectionPtr& aConnection,
                                                      const TbrzWSMQTTReceivedPacket& aPacket) {
  if (OnMQTTPubComp)
    OnMQTTPubComp(aConnection, static_cast<uint16_t>(aPacket.PacketIdentifier), aPacket.ReasonCode,
                  aPacket.ReasonName, aPacket.AckProperties);
}

void TbrzWSProtocol_MQTT_ClientCore::RaiseMQTTSubscribe(const TbrzConnectionPtr& aConnection,
                                                        const TbrzWSMQTTCodesPacket& aSuback) {
  if (OnMQTTSubscribe)
    OnMQTTSubscribe(aConnection, static_cast<uint16_t>(aSuback.PacketIdentifier()), aSuback.Codes(),
                    aSuback.Properties());
}

void TbrzWSProtocol_MQTT_ClientCore::RaiseMQTTUnSubscribe(const TbrzConnectionPtr& aConnection,
                                                          const TbrzWSMQTTCodesPacket& aUnsuback) {
  if (OnMQTTUnSubscribe)
    OnMQTTUnSubscribe(aConnection, static_cast<uint16_t>(aUnsuback.PacketIdentifier()), aUnsuback.Codes(),
                      aUnsuback.Properties());
}

void TbrzWSProtocol_MQTT_ClientCore::RaiseMQTTDisconnect(const TbrzConnectionPtr& aConnection,
                                                         const TbrzWSMQTTDISCONNECT& aDisconnect) {
  if (OnMQTTDisconnect)
    OnMQTTDisconnect(aConnection, aDisconnect.ReasonCode(), aDisconnect.ReasonName(), aDisconnect.Properties());
}

void TbrzWSProtocol_MQTT_ClientCore::RaiseMQTTAuth(const TbrzConnectionPtr& aConnection, const TbrzWSMQTTAUTH& aAuth) {
  if (OnMQTTAuth) OnMQTTAuth(aConnection, aAuth.ReasonCode(), aAuth.ReasonName(), aAuth.Properties());
}

}  // namespace brz
