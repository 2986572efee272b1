// Building half of the codec.
#include "mqtt/TbrzWSMQTTMessage.h"

#include "common/Exception.h"
#include "common/Guid.h"
#include "mqtt/MQTTMessages.h"
#include "mqtt/TbrzWSMQTTWire.h"

namespace brz {

namespace {

// Creates the part on first access and hands back a reference. The unique_ptr keeps ownership, so
// the reference stays valid only until that pointer is reset; Clear resets the fixed header and
// ClearStreamReadTCP resets the reassembly buffer.
template <typename T>
T& Lazy(std::unique_ptr<T>& aPart) {
  if (!aPart) aPart = std::make_unique<T>();
  return *aPart;
}

}  // namespace

// The user-name and password bits are set only when authentication is on and the string is not
// empty. Bit 0 is never set. For example, authentication with user "u" and an empty password, a
// will of QoS 1 that is not retained, and a clean session give 0x80 | 0x08 | 0x04 | 0x02 = 0x8E.
uint8_t ConnectFlags(bool aAuthentication, const std::string& aAuthUser, const std::string& aAuthPass,
                     bool aWillFlag, TmqttQoS aWillQoS, bool aWillRetain, bool aCleanSession) {
  bool qosHigh = false, qosLow = false;
  QoSBits(aWillQoS, qosHigh, qosLow);
  uint8_t flags = 0;
  if (aAuthentication && !aAuthUser.empty()) flags |= 0x80;
  if (aAuthentication && !aAuthPass.empty()) flags |= 0x40;
  // The will-retain and will-QoS bits are dropped when there is no will, whatever values are
  // passed in.
  if (aWillFlag) {
    if (aWillRetain) flags |= 0x20;
    if (qosHigh) flags |= 0x10;
    if (qosLow) flags |= 0x08;
    flags |= 0x04;
  }
  if (aCleanSession) flags |= 0x02;
  return flags;
}

// ---- owned parts

TbrzWSMQTTFixedHeader& TbrzWSMQTTMessage::FixedHeader() { return Lazy(FFixedHeader); }
TbrzWSMQTTVariableHeader& TbrzWSMQTTMessage::VariableHeader() { return Lazy(FVariableHeader); }
TbrzWSMQTTPayLoadHeader& TbrzWSMQTTMessage::PayLoadHeader() { return Lazy(FPayLoadHeader); }
TbrzWSMQTTReadPacketBuffer& TbrzWSMQTTMessage::StreamReadPacketBuffer() { return Lazy(FStreamReadPacketBuffer); }
TbrzWSMQTTCONNACK& TbrzWSMQTTMessage::CONNACK() { return Lazy(FCONNACK); }
TbrzWSMQTTPUBLISH& TbrzWSMQTTMessage::PUBLISH() { return Lazy(FPUBLISH); }
TbrzWSMQTTPUBACK& TbrzWSMQTTMessage::PUBACK() { return Lazy(FPUBACK); }
TbrzWSMQTTPUBREC& TbrzWSMQTTMessage::PUBREC() { return Lazy(FPUBREC); }
TbrzWSMQTTPUBREL& TbrzWSMQTTMessage::PUBREL() { return Lazy(FPUBREL); }
TbrzWSMQTTPUBCOMP& TbrzWSMQTTMessage::PUBCOMP() { return Lazy(FPUBCOMP); }
TbrzWSMQTTSUBACK& TbrzWSMQTTMessage::SUBACK() { return Lazy(FSUBACK); }
TbrzWSMQTTUNSUBACK& TbrzWSMQTTMessage::UNSUBACK() { return Lazy(FUNSUBACK); }
TbrzWSMQTTDISCONNECT& TbrzWSMQTTMessage::DISCONNECT() { return Lazy(FDISCONNECT); }
TbrzWSMQTTAUTH& TbrzWSMQTTMessage::AUTH() { return Lazy(FAUTH); }

// Only the fixed header is dropped. The variable header, the payload buffer and the decoded
// packets are kept. The lock stops another thread's build or decode from losing the header in the
// middle of its work.
void TbrzWSMQTTMessage::Clear() {
  TbrzLock lock(CS());
  FFixedHeader.reset();
}

void TbrzWSMQTTMessage::ClearStreamReadTCP() {
  TbrzLock lock(CS());
  FStreamReadPacketBuffer.reset();
}

// The generated identifier is stored, so every later CONNECT reuses it until SetClientId replaces
// it. With FEmptyClientId set, an empty identifier stays empty.
const std::string& TbrzWSMQTTMessage::ClientId() {
  if (FClientId.empty() && !FEmptyClientId) FClientId = NewClientIdentifier();
  return FClientId;
}

// ---- packet frame

void TbrzWSMQTTMessage::BeginPacket(TmqttControlPacket aPacket) {
  // Emptying both buffers keeps the bytes of an earlier packet out of this one. The PUBLISH flags
  // in the fixed header are not touched here; BuildPublish sets them itself.
  FixedHeader().SetControlPacket(aPacket);
  VariableHeader().Clear();
  PayLoadHeader().Clear();
}

// ---- builders: the stateless ones, with the codec's settings and its once-only property sets

namespace {

// The outbound set when enabled, and a once-only set disabled for the next packet.
template <typename TSet>
const TSet* TakeOnce(TSet& aSet) {
  // The enabled flag is cleared before the pointer is returned. A set therefore rides on exactly
  // one packet and must be enabled again for the next one.
  const bool enabled = aSet.Enabled();
  aSet.SetEnabled(false);
  return enabled ? &aSet : nullptr;
}

// Unlike TakeOnce, this leaves the set enabled, so it goes out with every such packet until the
// caller disables it.
template <typename TSet>
const TSet* Kept(const TSet& aSet) {
  return aSet.Enabled() ? &aSet : nullptr;
}

}  // namespace

TBytes TbrzWSMQTTMessage::DoConnect(bool aAuthentication, const std::string& aAuthUser, const std::string& aAuthPass,
                                    bool aWillFlag, const std::string& aWillTopic, const std::string& aWillText,
                                    TmqttQoS aWillQoS, bool aWillRetain, bool aKeepAliveEnabled,
                                    int32_t aKeepAliveInterval) {
  TbrzLock lock(CS());
  BeginPacket(TmqttControlPacket::mtcpCONNECT);
  TbrzWSMQTTAuthentication_Options authentication;
  authentication.Enabled = aAuthentication;
  authentication.UserName = aAuthUser;
  authentication.Password = aAuthPass;
  TbrzWSMQTTLWT_Options will;
  will.Enabled = aWillFlag;
  will.Topic = aWillTopic;
  will.Text = aWillText;
  will.QoS = aWillQoS;
  will.Retain = aWillRetain;
  // The stored will set's enabled state follows the will flag of the latest CONNECT. The set is
  // copied into the will only when there is a will.
  FWillProperties.SetEnabled(aWillFlag);
  if (aWillFlag) will.WillProperties.Assign(FWillProperties);
  TbrzWSMQTTConnectArgs args;
  args.Version = FMQTTVersion;
  args.CleanSession = FCleanSession;
  // On the first CONNECT this may generate and store an identifier.
  args.ClientId = ClientId();
  args.Authentication = &authentication;
  args.Will = &will;
  args.KeepAliveEnabled = aKeepAliveEnabled;
  args.KeepAliveInterval = aKeepAliveInterval;
  // The connect properties are always passed, without the Enabled check that TakeOnce and Kept
  // make.
  args.Properties = &FConnectProperties;
  TBytes packet;
  AppendConnect(packet, args);
  return packet;
}

TBytes TbrzWSMQTTMessage::DoPing() {
  TbrzLock lock(CS());
  BeginPacket(TmqttControlPacket::mtcpPINGREQ);
  TBytes packet;
  AppendPing(packet);
  return packet;
}

// Takes no lock of its own; both DoPublish overloads hold CS() before calling it. aPayload is only
// a view, and its bytes are copied into the packet before this returns.
TBytes TbrzWSMQTTMessage::BuildPublish(uint16_t aPacketIdentifier, const std::string& aTopic,
                                       std::string_view aPayload, TmqttQoS aQoS, bool aRetain, bool aDuplicate) {
  BeginPacket(TmqttControlPacket::mtcpPUBLISH);
  FixedHeader().SetDuplicate(aDuplicate);
  FixedHeader().SetQoS(aQoS);
  FixedHeader().SetRetain(aRetain);
  TbrzWSMQTTPublishArgs args;
  args.Version = FMQTTVersion;
  args.PacketIdentifier = aPacketIdentifier;
  args.Topic = aTopic;
  args.Payload = aPayload;
  args.QoS = aQoS;
  args.Retain = aRetain;
  args.Duplicate = aDuplicate;
  // This runs before AppendPublish, so the once-only set is used up even if building the packet
  // raises.
  args.Properties = TakeOnce(FPUBLISHProperties);
  TBytes packet;
  AppendPublish(packet, args);
  return packet;
}

TBytes TbrzWSMQTTMessage::DoPublish(uint16_t aPacketIdentifier, const std::string& aTopic, const std::string& aText,
                                    TmqttQoS aQoS, bool aRetain, bool aDuplicate) {
  TbrzLock lock(CS());
  return BuildPublish(aPacketIdentifier, aTopic, aText, aQoS, aRetain, aDuplicate);
}

TBytes TbrzWSMQTTMessage::DoPublish(uint16_t aPacketIdentifier, const std::string& aTopic, TbrzMemoryStream& aStream,
                                    TmqttQoS aQoS, bool aRetain, bool aDuplicate) {
  TbrzLock lock(CS());
  // The view covers the whole stream from offset 0, whatever its position, and nothing is copied.
  // The position is then moved to the end. For example, a stream of 10 bytes at position 4 sends
  // all 10 bytes and is left at position 10.
  TBytes packet =
      BuildPublish(aPacketIdentifier, aTopic, std::string_view(reinterpret_cast<const char*>(aStream.Memory()), aStream.Size()),
                   aQoS, aRetain, aDuplicate);
  aStream.SetPosition(aStream.Size());
  return packet;
}

TBytes TbrzWSMQTTMessage::DoSubscribe(uint16_t aPacketIdentifier, const TbrzWSTopics& aTopics) {
  TbrzLock lock(CS());
  BeginPacket(TmqttControlPacket::mtcpSUBSCRIBE);
  TBytes packet;
  // The subscribe properties are once-only, like the PUBLISH ones.
  AppendSubscribe(packet, FMQTTVersion, aPacketIdentifier, aTopics, TakeOnce(FSubscribeProperties));
  return packet;
}

TBytes TbrzWSMQTTMessage::DoUnSubscribe(uint16_t aPacketIdentifier, const TbrzWSTopics& aTopics) {
  TbrzLock lock(CS());
  BeginPacket(TmqttControlPacket::mtcpUNSUBSCRIBE);
  TBytes packet;
  AppendUnsubscribe(packet, FMQTTVersion, aPacketIdentifier, aTopics, TakeOnce(FUnsubscribeProperties));
  return packet;
}

// Shared by the four acknowledgement builders. The lock is taken here because their DoPub wrappers
// take none.
TBytes TbrzWSMQTTMessage::BuildIdentifierPacket(TmqttControlPacket aPacket, uint16_t aPacketIdentifier) {
  TbrzLock lock(CS());
  BeginPacket(aPacket);
  TBytes packet;
  AppendAck(packet, aPacket, aPacketIdentifier);
  return packet;
}

TBytes TbrzWSMQTTMessage::DoPubAck(uint16_t aPacketIdentifier) {
  return BuildIdentifierPacket(TmqttControlPacket::mtcpPUBACK, aPacketIdentifier);
}
TBytes TbrzWSMQTTMessage::DoPubRec(uint16_t aPacketIdentifier) {
  return BuildIdentifierPacket(TmqttControlPacket::mtcpPUBREC, aPacketIdentifier);
}
TBytes TbrzWSMQTTMessage::DoPubRel(uint16_t aPacketIdentifier) {
  return BuildIdentifierPacket(TmqttControlPacket::mtcpPUBREL, aPacketIdentifier);
}
TBytes TbrzWSMQTTMessage::DoPubComp(uint16_t aPacketIdentifier) {
  return BuildIdentifierPacket(TmqttControlPacket::mtcpPUBCOMP, aPacketIdentifier);
}

TBytes TbrzWSMQTTMessage::DoDisconnect(int32_t aReasonCode) {
  TbrzLock lock(CS());
  BeginPacket(TmqttControlPacket::mtcpDISCONNECT);
  TBytes packet;
  // The DISCONNECT properties are kept, so they go out with every DISCONNECT while they are
  // enabled.
  AppendDisconnect(packet, FMQTTVersion, aReasonCode, Kept(FDISCONNECTProperties));
  return packet;
}

TBytes TbrzWSMQTTMessage::DoAuth(bool aReAuthenticate) {
  TbrzLock lock(CS());
  BeginPacket(TmqttControlPacket::mtcpAUTH);
  TBytes packet;
  // The AUTH properties are kept in the same way, so they go out with every AUTH while they are
  // enabled.
  AppendAuth(packet, FMQTTVersion, aReAuthenticate, Kept(FAUTHProperties));
  return packet;
}

}  // namespace brz
