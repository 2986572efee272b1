#include "mqtt/session/TbrzMQTTSession.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <utility>

#include "common/Exception.h"
#include "common/FormatMsg.h"
#include "mqtt/EngineMessages.h"
#include "mqtt/MQTTMessages.h"
#include "mqtt/TbrzWSMQTTWire.h"

namespace brz {

namespace {

// PUBACK and PUBREC reason codes from here on report a failure (MQTT 5).
constexpr int32_t kFirstFailureReasonCode = 0x80;
// CONNACK refusals for the protocol version: 3.1.1's return code 1 and 5.0's reason code 0x84.
constexpr int32_t kConnackUnacceptableVersion = 1;
constexpr int32_t kUnsupportedVersion5 = 0x84;

// Events of a session nobody listens to.
TbrzMQTTSessionEvents gNoEvents;

bool IsAcknowledged(TmqttQoS aQoS) {
  return aQoS == TmqttQoS::mtqsAtLeastOnce || aQoS == TmqttQoS::mtqsExactlyOnce;
}

uint64_t Milliseconds(int32_t aSeconds) { return aSeconds > 0 ? static_cast<uint64_t>(aSeconds) * 1000 : 0; }

int64_t WholeSeconds(uint64_t aFrom, uint64_t aTo) {
  return aTo >= aFrom ? static_cast<int64_t>((aTo - aFrom) / 1000) : static_cast<int64_t>((aFrom - aTo) / 1000);
}

// The fixed header at aBytes: the length of the whole packet and where its body starts; false when
// the header is cut off or needs a fifth length byte.
bool ParseFixedHeader(const uint8_t* aBytes, size_t aSize, size_t& aHeaderLength, size_t& aRemaining) {
  if (aSize < 2) return false;
  int32_t remaining = 0;
  size_t length = 0;
  if (ReadVarInteger(aBytes + 1, aSize - 1, remaining, length) != TmqttVarInteger::Complete) return false;
  aHeaderLength = 1 + length;
  aRemaining = static_cast<size_t>(remaining);
  return true;
}

}  // namespace

TbrzMQTTSession::TbrzMQTTSession(TbrzMQTTSessionEvents* aEvents, TbrzMQTTSessionOptions aOptions)
    : FEvents(aEvents ? aEvents : &gNoEvents),
      FOptions(std::make_shared<TbrzMQTTSessionOptions>(std::move(aOptions))) {}

TbrzMQTTSession::TbrzMQTTSession(TbrzMQTTSessionEvents* aEvents,
                                 std::shared_ptr<const TbrzMQTTSessionOptions> aShared, std::string aClientId)
    : FEvents(aEvents ? aEvents : &gNoEvents), FOptions(std::move(aShared)), FOwnsOptions(false) {
  if (!FOptions) throw Exception("TbrzMQTTSession: no shared options");
  if (aClientId != FOptions->ClientId) FClientId = std::make_unique<const std::string>(std::move(aClientId));
}

TbrzMQTTSessionOptions& TbrzMQTTSession::Options() {
  if (!FOwnsOptions) {
    auto own = std::make_shared<TbrzMQTTSessionOptions>(*FOptions);
    own->ClientId = ClientId();
    FClientId.reset();
    FOptions = std::move(own);
    FOwnsOptions = true;
  }
  // Owned options were made here as a non-const object and never handed out: dropping the const is safe.
  return const_cast<TbrzMQTTSessionOptions&>(*FOptions);
}

void TbrzMQTTSession::TrimQueues() {
  if (FQueues && FQueues->Flows.empty() && FQueues->WaitingHead == FQueues->Waiting.size() &&
      FQueues->InboundQoS2.empty())
    FQueues.reset();
}

void TbrzMQTTSession::SetEvents(TbrzMQTTSessionEvents* aEvents) { FEvents = aEvents ? aEvents : &gNoEvents; }

// ---- transport

void TbrzMQTTSession::Open(uint64_t aNow) {
  FNow = aNow;
  FState = TState::AwaitingConnack;
  FReady = false;
  FReadStopped = false;
  FReassembly = TbrzWSMQTTReadPacketBuffer();
  FOutput.clear();
  FFirstPing = FLastPing = FLastPong = 0;
  FLastSent = aNow;
  FRetryDue = FOptions->Retry.Level != TmqttQoS::mtqsAtMostOnce && FOptions->Retry.Interval > 0
                  ? aNow + Milliseconds(FOptions->Retry.Interval)
                  : 0;
  std::string identifier;
  if (!FEvents->OnClientIdentifier(identifier))
    identifier = ClientId().empty() && !FOptions->EmptyClientId ? NewClientIdentifier() : ClientId();
  TbrzWSMQTTConnectArgs args;
  args.Version = FOptions->Version;
  args.CleanSession = FOptions->CleanSession;
  args.ClientId = identifier;
  args.Authentication = &FOptions->Authentication;
  args.Will = &FOptions->Will;
  args.KeepAliveEnabled = FOptions->KeepAlive.Enabled;
  args.KeepAliveInterval = FOptions->KeepAlive.Interval;
  args.Properties = &FOptions->ConnectProperties;
  AppendConnect(FOutput, args);
}

void TbrzMQTTSession::Closed(uint64_t aNow) {
  FNow = aNow;
  // Brokers without MQTT 5.0 often just close on a 5.0 CONNECT.
  if (FState == TState::AwaitingConnack && FOptions->Version == TwsMQTTVersion::mqtt5)
    Notice(msg::kMQTTClosedBeforeConnack5);
  FState = TState::Closed;
  FReady = false;
  FReadStopped = false;
  FReassembly = TbrzWSMQTTReadPacketBuffer();
  // Bytes for the transport that went are no use on the next one.
  FOutput.clear();
  FOutput.shrink_to_fit();
  FRetryDue = 0;
}

void TbrzMQTTSession::Receive(const uint8_t* aBytes, size_t aSize, uint64_t aNow) {
  FNow = aNow;
  const TTrimQueues trim(this);
  if (FState == TState::Closed || FReadStopped) return;
  FPump = false;
  size_t position = 0;
  while (!FReadStopped && position < aSize) {
    size_t headerLength = 0, remaining = 0;
    // A whole packet with nothing of an earlier one waiting is handled where it lies, not copied.
    if (FReassembly.Idle() && TbrzWSMQTTReadPacketBuffer::WholePacketAt(aBytes, aSize, position)) {
      ParseFixedHeader(aBytes + position, aSize - position, headerLength, remaining);
      const uint8_t* packet = aBytes + position;
      position += headerLength + remaining;
      Dispatch(packet[0], packet + headerLength, remaining);
      continue;
    }
    bool complete = false;
    try {
      complete = FReassembly.Read(aBytes, aSize, position);
    } catch (const Exception& E) {
      Fail(E.Message());
      break;
    }
    if (!complete) break;
    // The reassembled packet is taken out, so that its buffer goes with it once handled.
    TbrzWSMQTTReadPacketBuffer whole = std::move(FReassembly);
    FReassembly = TbrzWSMQTTReadPacketBuffer();
    TbrzMemoryStream& buffer = whole.StreamBuffer();
    ParseFixedHeader(buffer.Memory(), buffer.Size(), headerLength, remaining);
    Dispatch(buffer.Memory()[0], buffer.Memory() + headerLength, remaining);
  }
  // The publishes the acknowledgements of this delivery let go leave together, after its replies.
  // A session the broker ended sends nothing more; what waits goes out on the next one.
  if (FPump) Pump();
}

void TbrzMQTTSession::Fail(const std::string& aText) {
  FReadStopped = true;
  FReassembly = TbrzWSMQTTReadPacketBuffer();
  FEvents->OnProtocolError(aText);
}

void TbrzMQTTSession::Dispatch(uint8_t aFirst, const uint8_t* aBody, size_t aSize) {
  const auto kind = static_cast<TmqttControlPacket>(aFirst >> 4);
  const TwsMQTTVersion version = FOptions->Version;
  try {
    switch (kind) {
      case TmqttControlPacket::mtcpCONNACK: {
        // A CONNACK is sent once per connection.
        if (FState == TState::Connected) return Fail(msg::kMQTTSecondConnack);
        TbrzWSMQTTCONNACK connack;
        DecodeConnack(aBody, aSize, version, connack);
        return HandleConnack(connack);
      }
      case TmqttControlPacket::mtcpPUBLISH: {
        // Both QoS bits set is a malformed packet.
        if (((aFirst >> 1) & 0x03) == 3) return Fail(msg::kMQTTPublishQoS3);
        TbrzWSMQTTPUBLISH publish;
        DecodePublish(aFirst, aBody, aSize, version, publish);
        // A topic name must be well-formed UTF-8.
        if (!publish.TopicValid()) return Fail(msg::kMQTTTopicNotUTF8);
        if (!CheckConnacked()) return;
        const auto identifier = static_cast<uint16_t>(publish.PacketIdentifier());
        const TmqttQoS qos = publish.QoS();
        // QoS 2: a PUBLISH sent again before its PUBREL is the same message; it is answered again
        // but delivered only once.
        if (qos != TmqttQoS::mtqsExactlyOnce || Q().InboundQoS2.insert(identifier).second) FEvents->OnPublish(publish);
        if (qos == TmqttQoS::mtqsAtLeastOnce) Emit([&] { AppendAck(FOutput, TmqttControlPacket::mtcpPUBACK, identifier); });
        if (qos == TmqttQoS::mtqsExactlyOnce) Emit([&] { AppendAck(FOutput, TmqttControlPacket::mtcpPUBREC, identifier); });
        return;
      }
      case TmqttControlPacket::mtcpPUBACK:
      case TmqttControlPacket::mtcpPUBREC:
      case TmqttControlPacket::mtcpPUBREL:
      case TmqttControlPacket::mtcpPUBCOMP: {
        if (!CheckConnacked()) return;
        TbrzWSMQTTAck ack;
        DecodeAck(kind, aBody, aSize, version, ack);
        return HandleAck(kind, ack);
      }
      case TmqttControlPacket::mtcpSUBACK:
      case TmqttControlPacket::mtcpUNSUBACK: {
        if (!CheckConnacked()) return;
        TbrzWSMQTTCodesPacket codes;
        DecodeCodes(kind, aBody, aSize, version, codes);
        FEvents->OnCodes(kind, codes);
        return;
      }
      case TmqttControlPacket::mtcpPINGRESP:
        if (!CheckConnacked()) return;
        FLastPong = FNow;
        FEvents->OnPingResponse();
        return;
      case TmqttControlPacket::mtcpDISCONNECT: {
        if (!CheckConnacked()) return;
        TbrzWSMQTTDISCONNECT disconnect;
        if (version == TwsMQTTVersion::mqtt5 && aSize > 0) DecodeDisconnect(aBody, aSize, disconnect);
        // The broker ends the session: nothing after it on this connection is processed or sent.
        FReadStopped = true;
        FReady = false;
        FPump = false;
        FEvents->OnDisconnect(disconnect);
        return;
      }
      case TmqttControlPacket::mtcpAUTH: {
        // Enhanced authentication may run before CONNACK under 5.0.
        if (version != TwsMQTTVersion::mqtt5 && !CheckConnacked()) return;
        TbrzWSMQTTAUTH auth;
        if (version == TwsMQTTVersion::mqtt5 && aSize > 0) DecodeAuth(aBody, aSize, auth);
        FEvents->OnAuth(auth);
        return;
      }
      default:
        // A packet the client does not expect is skipped whole, once the session is up.
        CheckConnacked();
        return;
    }
  } catch (const Exception& E) {
    // A body that cannot be decoded (a malformed length inside it).
    Fail(E.Message());
  }
}

bool TbrzMQTTSession::CheckConnacked() {
  // The first packet from the server must be CONNACK.
  if (FState != TState::AwaitingConnack) return true;
  Fail(msg::kMQTTPacketBeforeConnack);
  return false;
}

void TbrzMQTTSession::HandleConnack(const TbrzWSMQTTCONNACK& aConnack) {
  FState = TState::Connected;
  FLastConnackReasonCode = aConnack.ReasonCode();
  // A broker without MQTT 5.0 answers a 5.0 CONNECT with the 3.1.1 refusal (or 5.0's own code).
  if (FOptions->Version == TwsMQTTVersion::mqtt5 &&
      (aConnack.ReasonCode() == kConnackUnacceptableVersion || aConnack.ReasonCode() == kUnsupportedVersion5))
    Notice(FormatMsg(msg::kMQTTVersionRefused5, aConnack.ReasonName().c_str()));
  if (!aConnack.Session()) {
    FPacketIdentifier = 0;
    // The broker forgot its QoS 2 deliveries too: an identifier seen before is a new message now.
    if (FQueues) FQueues->InboundQoS2.clear();
    RequeueUnacknowledged();
  }
  if (aConnack.ReasonCode() == 0) {
    FReady = true;
    FWindow = SessionWindow(aConnack);
  }
  FEvents->OnConnack(aConnack);
  // Every unfinished flow again, same identifier, in the order first sent.
  if (aConnack.Session() && FReady) Resend(true, false);
  FPump = true;
}

int32_t TbrzMQTTSession::SessionWindow(const TbrzWSMQTTCONNACK& aConnack) const {
  const int32_t chosen = FOptions->InflightMaximum;
  int32_t window = chosen > 0 ? chosen : kDefaultInflightMaximum;
  if (FOptions->Version == TwsMQTTVersion::mqtt5) {
    // MQTT 5: the broker's Receive Maximum is a limit the client must respect; a chosen value only lowers it.
    const int32_t receiveMaximum = aConnack.CONNACKProperties().ReceiveMaximum();
    window = chosen > 0 ? std::min(chosen, receiveMaximum) : receiveMaximum;
  }
  return std::max(window, 1);
}

void TbrzMQTTSession::HandleAck(TmqttControlPacket aKind, const TbrzWSMQTTAck& aAck) {
  const auto identifier = static_cast<uint16_t>(aAck.PacketIdentifier());
  const bool failed = aAck.ReasonCode() >= kFirstFailureReasonCode;
  auto flow = FindFlow(identifier);
  switch (aKind) {
    case TmqttControlPacket::mtcpPUBACK: {
      // A QoS 2 publish answered with PUBACK: the broker took it as QoS 1 and may deliver it twice.
      const bool downgraded = flow != Q().Flows.end() && flow->QoS == TmqttQoS::mtqsExactlyOnce;
      if (flow != Q().Flows.end()) Q().Flows.erase(flow);
      if (downgraded) {
        ++FDowngraded;
        Notice(FormatMsg(msg::kMQTTQoS2Downgraded, static_cast<int>(identifier)));
      }
      FEvents->OnAck(aKind, aAck, downgraded);
      // A refused message is given up; the freed slot lets the next one go.
      if (failed) ++FGivenUp;
      FPump = true;
      return;
    }
    case TmqttControlPacket::mtcpPUBREC:
      FEvents->OnAck(aKind, aAck, false);
      // The broker has the message: from now on a re-send is the PUBREL, never the PUBLISH.
      if (!failed && flow != Q().Flows.end() && flow->QoS == TmqttQoS::mtqsExactlyOnce) flow->Released = true;
      Emit([&] { AppendAck(FOutput, TmqttControlPacket::mtcpPUBREL, identifier); });
      // A failure code ends the flow.
      if (failed) {
        if (flow != Q().Flows.end()) Q().Flows.erase(flow);
        ++FGivenUp;
        FPump = true;
      }
      return;
    case TmqttControlPacket::mtcpPUBREL:
      if (FQueues) FQueues->InboundQoS2.erase(identifier);
      FEvents->OnAck(aKind, aAck, false);
      Emit([&] { AppendAck(FOutput, TmqttControlPacket::mtcpPUBCOMP, identifier); });
      return;
    default:  // PUBCOMP
      if (flow != Q().Flows.end()) Q().Flows.erase(flow);
      FEvents->OnAck(aKind, aAck, false);
      FPump = true;
      return;
  }
}

std::vector<TbrzMQTTSession::TFlow>::iterator TbrzMQTTSession::FindFlow(uint16_t aPacketIdentifier) {
  // The most recent flow with the identifier.
  for (auto it = Q().Flows.end(); it != Q().Flows.begin();) {
    --it;
    if (it->PacketIdentifier == aPacketIdentifier) return it;
  }
  return Q().Flows.end();
}

void TbrzMQTTSession::RequeueUnacknowledged() {
  // A new session without the old one: unacknowledged publishes are sent again, ahead of those
  // waiting; a released QoS 2 one cannot be, the broker had it.
  std::vector<TFlow> again;
  for (TFlow& flow : Q().Flows) {
    if (flow.Released) {
      GiveUp(FormatMsg(msg::kMQTTPublishAbandoned, static_cast<int>(flow.PacketIdentifier), flow.Topic.c_str()));
      continue;
    }
    flow.PacketIdentifier = 0;
    again.push_back(std::move(flow));
  }
  Q().Flows.clear();
  if (again.empty()) return;
  for (size_t index = Q().WaitingHead; index < Q().Waiting.size(); ++index) again.push_back(std::move(Q().Waiting[index]));
  Q().Waiting = std::move(again);
  Q().WaitingHead = 0;
}

void TbrzMQTTSession::Pump() {
  while (FReady && Q().WaitingHead < Q().Waiting.size() && InFlight() < FWindow) {
    TFlow flow = std::move(Q().Waiting[Q().WaitingHead++]);
    flow.PacketIdentifier = NextFlowIdentifier();
    flow.SentAt = FNow;
    try {
      SendFlow(flow, false);
    } catch (const Exception& E) {
      // Its properties cannot be encoded: it can never go.
      GiveUp(E.Message());
      continue;
    }
    Q().Flows.push_back(std::move(flow));
  }
  if (Q().WaitingHead == Q().Waiting.size()) {
    Q().Waiting.clear();
    Q().WaitingHead = 0;
  } else if (Q().WaitingHead > 32 && Q().WaitingHead * 2 > Q().Waiting.size()) {
    Q().Waiting.erase(Q().Waiting.begin(), Q().Waiting.begin() + static_cast<std::ptrdiff_t>(Q().WaitingHead));
    Q().WaitingHead = 0;
  }
}

void TbrzMQTTSession::SendFlow(const TFlow& aFlow, bool aDuplicate) {
  TbrzWSMQTTPublishArgs args;
  args.Version = FOptions->Version;
  args.PacketIdentifier = aFlow.PacketIdentifier;
  args.Topic = aFlow.Topic;
  args.Payload = aFlow.Payload;
  args.QoS = aFlow.QoS;
  args.Retain = aFlow.Retain;
  args.Duplicate = aDuplicate;
  args.Properties = aFlow.Properties.get();
  Emit([&] { AppendPublish(FOutput, args); });
}

void TbrzMQTTSession::Resend(bool aDuplicate, bool aOnlyAged) {
  for (TFlow& flow : Q().Flows) {
    if (aOnlyAged && WholeSeconds(flow.SentAt, FNow) <= FOptions->Retry.Timeout) continue;
    // The broker has a released message: sending the PUBLISH again could deliver it twice.
    if (flow.Released) {
      Emit([&] { AppendAck(FOutput, TmqttControlPacket::mtcpPUBREL, flow.PacketIdentifier); });
      continue;
    }
    // The same message: same identifier, topic, payload and properties.
    SendFlow(flow, aDuplicate);
  }
}

// ---- time

void TbrzMQTTSession::Tick(uint64_t aNow) {
  FNow = aNow;
  const TTrimQueues trim(this);
  if (FState == TState::Closed) return;
  if (FRetryDue != 0 && aNow >= FRetryDue) {
    const uint64_t interval = Milliseconds(FOptions->Retry.Interval);
    while (FRetryDue <= aNow) FRetryDue += interval;
    if (FReady) Resend(false, true);
  }
  const TbrzWSMQTTHeartBeat_Options& keepAlive = FOptions->KeepAlive;
  if (!FOptions->PingOnDeadline || !keepAlive.Enabled || keepAlive.Interval <= 0 || FReadStopped) return;
  if (PongOverdueAt() != 0 && aNow >= PongOverdueAt()) {
    FReadStopped = true;
    FEvents->OnKeepAliveTimeout();
    return;
  }
  if (aNow >= PingDueAt()) {
    FLastPing = aNow;
    Emit([&] { AppendPing(FOutput); });
  }
}

uint64_t TbrzMQTTSession::PingDueAt() const {
  return std::max(FLastSent, FLastPing) + Milliseconds(FOptions->KeepAlive.Interval);
}

uint64_t TbrzMQTTSession::PongOverdueAt() const {
  if (FOptions->KeepAlive.Timeout <= 0 || FLastPing == 0 || FLastPong >= FLastPing) return 0;
  return FLastPing + Milliseconds(FOptions->KeepAlive.Timeout);
}

uint64_t TbrzMQTTSession::NextDeadline() const {
  if (FState == TState::Closed) return 0;
  uint64_t next = 0;
  auto earliest = [&next](uint64_t aTime) {
    if (aTime != 0 && (next == 0 || aTime < next)) next = aTime;
  };
  if (FRetryDue != 0 && FReady && InFlight() > 0) earliest(FRetryDue);
  const TbrzWSMQTTHeartBeat_Options& keepAlive = FOptions->KeepAlive;
  if (FOptions->PingOnDeadline && keepAlive.Enabled && keepAlive.Interval > 0 && !FReadStopped) {
    earliest(PingDueAt());
    earliest(PongOverdueAt());
  }
  return next;
}

bool TbrzMQTTSession::KeepAlive(uint64_t aNow) {
  FNow = aNow;
  const int32_t timeout = FOptions->KeepAlive.Timeout;
  const int32_t interval = FOptions->KeepAlive.Interval;
  if (timeout > 0) {
    const bool overdue =
        FLastPing > FLastPong && (FLastPong == 0 || WholeSeconds(FLastPong, FLastPing) >= timeout);
    if (overdue) {
      const bool late = (interval >= timeout && WholeSeconds(FLastPing, aNow) >= timeout) ||
                        (timeout >= interval && FFirstPing != 0 && WholeSeconds(FFirstPing, aNow) >= timeout);
      if (late) {
        FEvents->OnKeepAliveTimeout();
        return false;
      }
    } else {
      FFirstPing = 0;
    }
  }
  // Stamped before sending, so that a quick PINGRESP is never older than its PINGREQ.
  if (FFirstPing == 0) FFirstPing = aNow;
  FLastPing = aNow;
  Ping();
  return true;
}

// ---- commands

uint16_t TbrzMQTTSession::NextPacketIdentifier() {
  FPacketIdentifier = FPacketIdentifier == 65535 ? 1 : static_cast<uint16_t>(FPacketIdentifier + 1);
  return FPacketIdentifier;
}

uint16_t TbrzMQTTSession::NextFlowIdentifier() {
  // An identifier still in flight is skipped: its acknowledgement would end the wrong flow.
  for (int attempt = 0; attempt < 65535; ++attempt) {
    const uint16_t identifier = NextPacketIdentifier();
    if (FindFlow(identifier) == Q().Flows.end()) return identifier;
  }
  return NextPacketIdentifier();
}

uint16_t TbrzMQTTSession::Publish(const std::string& aTopic, std::string aPayload, TmqttQoS aQoS, bool aRetain,
                                  const TbrzWSMQTTPublish_Properties* aProperties) {
  if (!IsAcknowledged(aQoS)) {
    const uint16_t identifier = NextPacketIdentifier();
    if (!IsOpen()) {
      GiveUp(FormatMsg(msg::kMQTTPublishNoConnection, aTopic.c_str()));
      return identifier;
    }
    PublishDirect(identifier, aTopic, aPayload, aQoS, aRetain, aProperties);
    return identifier;
  }
  // What could never be encoded is refused now, not when it is its turn.
  if (aTopic.size() > MQTTMaxStringBytes) throw Exception(msg::kMQTTStringTooLong);
  if (aPayload.size() + aTopic.size() > static_cast<size_t>(MQTTMaxVarInteger))
    throw Exception(msg::kMQTTPacketTooLarge);
  if (Waiting() >= FOptions->OutboxMaximum) {
    GiveUp(FormatMsg(msg::kMQTTOutboxFull, aTopic.c_str(), static_cast<int>(FOptions->OutboxMaximum)));
    return 0;
  }
  TFlow flow;
  flow.QoS = aQoS;
  flow.Retain = aRetain;
  flow.Topic = aTopic;
  flow.Payload = std::move(aPayload);
  if (aProperties) flow.Properties = std::make_unique<TbrzWSMQTTPublish_Properties>(*aProperties);
  const bool first = Waiting() == 0;
  Q().Waiting.push_back(std::move(flow));
  if (!first || !FReady || InFlight() >= FWindow) return 0;
  Pump();
  // Sent now unless its properties could not be encoded.
  return Waiting() == 0 && !Q().Flows.empty() ? Q().Flows.back().PacketIdentifier : 0;
}

uint16_t TbrzMQTTSession::PublishDirect(const std::string& aTopic, std::string_view aPayload, TmqttQoS aQoS,
                                        bool aRetain, const TbrzWSMQTTPublish_Properties* aProperties) {
  const uint16_t identifier = NextPacketIdentifier();
  if (IsOpen()) PublishDirect(identifier, aTopic, aPayload, aQoS, aRetain, aProperties);
  return identifier;
}

void TbrzMQTTSession::PublishDirect(uint16_t aPacketIdentifier, const std::string& aTopic, std::string_view aPayload,
                                    TmqttQoS aQoS, bool aRetain, const TbrzWSMQTTPublish_Properties* aProperties) {
  TbrzWSMQTTPublishArgs args;
  args.Version = FOptions->Version;
  args.PacketIdentifier = aPacketIdentifier;
  args.Topic = aTopic;
  args.Payload = aPayload;
  args.QoS = aQoS;
  args.Retain = aRetain;
  args.Properties = aProperties;
  Emit([&] { AppendPublish(FOutput, args); });
}

uint16_t TbrzMQTTSession::Subscribe(const TbrzWSTopics& aTopics, const TbrzWSMQTTSubscribe_Properties* aProperties) {
  const uint16_t identifier = NextPacketIdentifier();
  if (IsOpen())
    Emit([&] { AppendSubscribe(FOutput, FOptions->Version, identifier, aTopics, aProperties); });
  return identifier;
}

uint16_t TbrzMQTTSession::Unsubscribe(const TbrzWSTopics& aTopics,
                                      const TbrzWSMQTTUnsubscribe_Properties* aProperties) {
  const uint16_t identifier = NextPacketIdentifier();
  if (IsOpen())
    Emit([&] { AppendUnsubscribe(FOutput, FOptions->Version, identifier, aTopics, aProperties); });
  return identifier;
}

void TbrzMQTTSession::Disconnect(int32_t aReasonCode, const TbrzWSMQTTDisconnect_Properties* aProperties) {
  if (IsOpen()) Emit([&] { AppendDisconnect(FOutput, FOptions->Version, aReasonCode, aProperties); });
}

void TbrzMQTTSession::Ping() {
  if (IsOpen()) Emit([&] { AppendPing(FOutput); });
}

void TbrzMQTTSession::Auth(bool aReAuthenticate, const TbrzWSMQTTAuth_Properties* aProperties) {
  if (IsOpen()) Emit([&] { AppendAuth(FOutput, FOptions->Version, aReAuthenticate, aProperties); });
}

void TbrzMQTTSession::GiveUp(const std::string& aNotice) {
  ++FGivenUp;
  Notice(aNotice);
}

void TbrzMQTTSession::Notice(const std::string& aText) { FEvents->OnNotice(aText); }

// ---- output

TBytes TbrzMQTTSession::TakeOutput() {
  TBytes out;
  out.swap(FOutput);
  return out;
}

size_t TbrzMQTTSession::NextPacketLength(const uint8_t* aBytes, size_t aSize) {
  size_t headerLength = 0, remaining = 0;
  if (aSize == 0 || !ParseFixedHeader(aBytes, aSize, headerLength, remaining)) return 0;
  if (aSize - headerLength < remaining) return 0;
  return headerLength + remaining;
}

}  // namespace brz
