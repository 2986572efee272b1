/*
 * Builds outbound MQTT 3.1.1 and 5.0 packets into a byte vector and decodes the bodies of inbound
 * ones. Each builder fills a TbrzWSMQTTVariableHeader with the variable header and payload,
 * writing property blocks through WriteBlock, then hands it to Assemble, which prefixes the first
 * byte and the remaining length. AppendAck and AppendPing write their few fixed bytes directly.
 * Decoders take the body after the fixed header, read big-endian words with WordAt and property
 * blocks with ReadPropertyBlock, and stop as soon as the body is too short for the next field.
 */
#include "mqtt/TbrzWSMQTTWire.h"

#include <algorithm>

#include "common/Exception.h"
#include "common/Guid.h"
#include "common/Text.h"
#include "mqtt/MQTTMessages.h"
#include "mqtt/TbrzWSMQTTMessage.h"

namespace brz {

namespace {

constexpr size_t kClientIdLength = 23;
constexpr uint8_t kAuthContinue = 0x18;
constexpr uint8_t kAuthReAuthenticate = 0x19;

// Only QoS 1 and 2 packets carry a packet identifier; QoS 0 has none.
bool HasIdentifier(TmqttQoS aQoS) { return aQoS == TmqttQoS::mtqsAtLeastOnce || aQoS == TmqttQoS::mtqsExactlyOnce; }

// The packet type goes in the upper four bits and the flags in the lower four, so aFlags must fit
// in four bits or it changes the type.
uint8_t FirstByte(TmqttControlPacket aPacket, uint8_t aFlags = 0) {
  return static_cast<uint8_t>((static_cast<uint8_t>(aPacket) << 4) | aFlags);
}

// The property block of one outbound set: under mqtt5 its length and properties, or the single
// byte 0 without a set; nothing under mqtt311.
template <typename TSet>
void WriteBlock(TbrzWSMQTTVariableHeader& aTarget, TwsMQTTVersion aVersion, const TSet* aSet) {
  if (aVersion != TwsMQTTVersion::mqtt5) return;
  if (!aSet) {
    aTarget.AddByte(0);
    return;
  }
  // The properties go to a scratch header first because their byte count comes before them and is
  // known only afterwards; 5 property bytes give the length byte 5 followed by those 5 bytes.
  TbrzWSMQTTVariableHeader scratch;
  aSet->Write(scratch);
  aTarget.AddVarInteger(scratch.Size());
  aTarget.AddBytes(scratch.Bytes());
}

// First byte, remaining length, then the parts: appended whole or not at all.
void Assemble(TBytes& aOut, uint8_t aFirst, const TBytes& aHeader, std::string_view aPayload = {}) {
  const size_t remaining = aHeader.size() + aPayload.size();
  // A longer packet has no valid remaining length.
  if (remaining > static_cast<size_t>(MQTTMaxVarInteger)) throw Exception(msg::kMQTTPacketTooLarge);
  // Reserves room for the first byte, up to four remaining-length bytes and the body, so the
  // inserts below grow aOut at most once.
  aOut.reserve(aOut.size() + 1 + 4 + remaining);
  aOut.push_back(aFirst);
  AppendVarInteger(aOut, static_cast<int32_t>(remaining));
  aOut.insert(aOut.end(), aHeader.begin(), aHeader.end());
  // Byte pointers, not char iterators: one block copy.
  const auto* payload = reinterpret_cast<const uint8_t*>(aPayload.data());
  aOut.insert(aOut.end(), payload, payload + aPayload.size());
}

// Reads a big-endian 16-bit value, so bytes 0x01 0x02 give 258; the caller must make sure both
// bytes lie inside the body.
int32_t WordAt(const uint8_t* aBytes, size_t aOffset) { return (aBytes[aOffset] << 8) | aBytes[aOffset + 1]; }

// The property block at aPosition: its length, then at most that many bytes of the body, handed
// to the set. aPosition ends past the block (at the end of the body when the block is cut off).
void ReadPropertyBlock(const uint8_t* aBody, size_t aSize, size_t& aPosition, TbrzWSMQTTReadProperties& aProperties) {
  int32_t length = 0;
  // If the length does not decode, the set is left untouched.
  if (!DecodeVarInteger(aBody, aSize, aPosition, length)) return;
  // A block longer than the rest of the body is clamped to it, so the set never reads past aSize.
  size_t take = std::min(static_cast<size_t>(length), aSize - aPosition);
  if (take > 0) aProperties.ReadBytes(aBody + aPosition, take);
  aPosition += take;
}

// Whether the bytes BytesToText reads as the topic are valid UTF-8.
bool TopicBytesValid(const uint8_t* aBody, size_t aSize) {
  if (aSize >= 2) {
    // For body 00 03 'a' 'b' 'c', the length is 3 and 1 + 3 < 5, so only the three topic bytes are
    // checked; a prefix longer than the body makes the whole body be checked instead.
    const auto length = static_cast<size_t>(WordAt(aBody, 0));
    if (1 + length < aSize) return IsValidUTF8(aBody + 2, length);
  }
  return IsValidUTF8(aBody, aSize);
}

}  // namespace

// ---- builders

void AppendConnect(TBytes& aOut, const TbrzWSMQTTConnectArgs& aArgs) {
  // Static disabled defaults let null authentication or will pointers take the same path as
  // disabled options.
  static const TbrzWSMQTTAuthentication_Options kNoAuthentication;
  static const TbrzWSMQTTLWT_Options kNoWill;
  const TbrzWSMQTTAuthentication_Options& auth = aArgs.Authentication ? *aArgs.Authentication : kNoAuthentication;
  const TbrzWSMQTTLWT_Options& will = aArgs.Will ? *aArgs.Will : kNoWill;
  TbrzWSMQTTVariableHeader header;
  header.AddString("MQTT", true);
  header.AddByte(ProtocolLevel(aArgs.Version));
  const uint8_t flags = ConnectFlags(auth.Enabled, auth.UserName, auth.Password, will.Enabled, will.QoS, will.Retain,
                                     aArgs.CleanSession);
  header.AddByte(flags);
  // Only the low 16 bits of the interval are sent, and zero when keep-alive is off.
  header.AddWord(aArgs.KeepAliveEnabled ? static_cast<uint16_t>(aArgs.KeepAliveInterval) : 0);
  // Connect properties are written only when Enabled; otherwise mqtt5 gets the empty block.
  WriteBlock(header, aArgs.Version,
             aArgs.Properties && aArgs.Properties->Enabled() ? aArgs.Properties : nullptr);
  // MQTT fixes the payload order: client identifier, will properties, will topic, will message,
  // user name, password.
  header.AddString(aArgs.ClientId, true);
  if (will.Enabled) {
    WriteBlock(header, aArgs.Version, &will.WillProperties);
    header.AddString(will.Topic, true);
    header.AddString(will.Text, true);
  }
  // Bits 0x80 and 0x40 of the computed flags decide whether the user name and password follow, so
  // the payload matches the flags byte.
  if ((flags & 0x80) != 0) header.AddString(auth.UserName, true);
  if ((flags & 0x40) != 0) header.AddString(auth.Password, true);
  Assemble(aOut, FirstByte(TmqttControlPacket::mtcpCONNECT), header.Bytes());
}

void AppendPublish(TBytes& aOut, const TbrzWSMQTTPublishArgs& aArgs) {
  bool high = false, low = false;
  QoSBits(aArgs.QoS, high, low);
  // DUP is bit 3, QoS takes bits 2 and 1, and retain is bit 0; a retained duplicate has 8 | 1 = 9
  // before the QoS bits are added.
  const auto flags = static_cast<uint8_t>((aArgs.Duplicate ? 8 : 0) | (high ? 4 : 0) | (low ? 2 : 0) |
                                          (aArgs.Retain ? 1 : 0));
  TbrzWSMQTTVariableHeader header;
  header.AddString(aArgs.Topic, true);
  if (HasIdentifier(aArgs.QoS)) header.AddWord(aArgs.PacketIdentifier);
  WriteBlock(header, aArgs.Version, aArgs.Properties);
  Assemble(aOut, FirstByte(TmqttControlPacket::mtcpPUBLISH, flags), header.Bytes(), aArgs.Payload);
}

void AppendSubscribe(TBytes& aOut, TwsMQTTVersion aVersion, uint16_t aPacketIdentifier, const TbrzWSTopics& aTopics,
                     const TbrzWSMQTTSubscribe_Properties* aProperties) {
  TbrzWSMQTTVariableHeader header;
  header.AddWord(aPacketIdentifier);
  WriteBlock(header, aVersion, aProperties);
  for (const auto& topic : aTopics) {
    header.AddString(topic.Topic(), true);
    auto options = static_cast<uint8_t>(topic.QoS());
    // Under mqtt5, bits 2 to 5 of the options (mask 0x3C) join the QoS; 3.1.1 sends the QoS alone.
    if (aVersion == TwsMQTTVersion::mqtt5) options |= static_cast<uint8_t>(topic.Options() & 0x3C);
    header.AddByte(options);
  }
  // MQTT requires the reserved flags 0x02 on SUBSCRIBE, UNSUBSCRIBE and PUBREL.
  Assemble(aOut, FirstByte(TmqttControlPacket::mtcpSUBSCRIBE, 0x02), header.Bytes());
}

void AppendUnsubscribe(TBytes& aOut, TwsMQTTVersion aVersion, uint16_t aPacketIdentifier,
                       const TbrzWSTopics& aTopics, const TbrzWSMQTTUnsubscribe_Properties* aProperties) {
  TbrzWSMQTTVariableHeader header;
  header.AddWord(aPacketIdentifier);
  WriteBlock(header, aVersion, aProperties);
  for (const auto& topic : aTopics) header.AddString(topic.Topic(), true);
  Assemble(aOut, FirstByte(TmqttControlPacket::mtcpUNSUBSCRIBE, 0x02), header.Bytes());
}

void AppendAck(TBytes& aOut, TmqttControlPacket aKind, uint16_t aPacketIdentifier) {
  const uint8_t flags = aKind == TmqttControlPacket::mtcpPUBREL ? 0x02 : 0;
  // Writes remaining length 2, then the identifier high byte first: identifier 0x1234 gives bytes
  // 2, 0x12, 0x34 after the first byte.
  aOut.insert(aOut.end(), {FirstByte(aKind, flags), 2, static_cast<uint8_t>(aPacketIdentifier >> 8),
                           static_cast<uint8_t>(aPacketIdentifier & 0xFF)});
}

void AppendPing(TBytes& aOut) { aOut.insert(aOut.end(), {FirstByte(TmqttControlPacket::mtcpPINGREQ), 0}); }

void AppendDisconnect(TBytes& aOut, TwsMQTTVersion aVersion, int32_t aReasonCode,
                      const TbrzWSMQTTDisconnect_Properties* aProperties) {
  TbrzWSMQTTVariableHeader header;
  if (aVersion == TwsMQTTVersion::mqtt5) {
    // Only the low byte of the reason code is sent; a 3.1.1 DISCONNECT has an empty body.
    header.AddByte(static_cast<uint8_t>(aReasonCode & 0xFF));
    WriteBlock(header, aVersion, aProperties);
  }
  Assemble(aOut, FirstByte(TmqttControlPacket::mtcpDISCONNECT), header.Bytes());
}

void AppendAuth(TBytes& aOut, TwsMQTTVersion aVersion, bool aReAuthenticate,
                const TbrzWSMQTTAuth_Properties* aProperties) {
  TbrzWSMQTTVariableHeader header;
  if (aVersion == TwsMQTTVersion::mqtt5) {
    header.AddByte(aReAuthenticate ? kAuthReAuthenticate : kAuthContinue);
    WriteBlock(header, aVersion, aProperties);
  }
  Assemble(aOut, FirstByte(TmqttControlPacket::mtcpAUTH), header.Bytes());
}

std::string NewClientIdentifier() {
  std::string digits;
  for (char c : NewGuidText()) {
    if (c != '{' && c != '}' && c != '-') digits.push_back(c);
  }
  return digits.substr(0, kClientIdLength);
}

// ---- decoders

void DecodeConnack(const uint8_t* aBody, size_t aSize, TwsMQTTVersion aVersion, TbrzWSMQTTCONNACK& aPacket) {
  aPacket.Clear();
  // A 3.1.1 CONNACK must be exactly two bytes, session present and then the return code; any other
  // size leaves the cleared packet.
  if (aVersion == TwsMQTTVersion::mqtt311) {
    if (aSize != 2) return;
    aPacket.SetSession(aBody[0] == 1);
    aPacket.SetReasonCode(aBody[1]);
    aPacket.SetReasonName(ConnackReturnCodeName(aBody[1]));
    return;
  }
  if (aSize < 2) return;
  aPacket.SetSession(aBody[0] == 1);
  aPacket.SetReasonCode(aBody[1]);
  // Codes 1-5 are no 5.0 reason codes: a broker without 5.0 answers with its 3.1.1 refusal.
  aPacket.SetReasonName(aBody[1] > 0 && aBody[1] < 0x80 ? ConnackReturnCodeName(aBody[1])
                                                         : ReasonCodeName(TmqttControlPacket::mtcpCONNACK, aBody[1]));
  if (aSize > 2) {
    size_t position = 2;
    ReadPropertyBlock(aBody, aSize, position, aPacket.CONNACKProperties());
  }
}

void DecodePublish(uint8_t aFirst, const uint8_t* aBody, size_t aSize, TwsMQTTVersion aVersion,
                   TbrzWSMQTTPUBLISH& aPacket) {
  aPacket.Clear();
  const auto qos = static_cast<TmqttQoS>((aFirst >> 1) & 0x03);
  aPacket.SetQoS(qos);
  aPacket.SetRetain((aFirst & 0x01) != 0);
  aPacket.SetDuplicate((aFirst & 0x08) != 0);
  aPacket.SetTopic(BytesToText(aBody, aSize, true, 0));
  aPacket.SetTopicValid(TopicBytesValid(aBody, aSize));
  if (aSize <= 1) return;
  const auto topicLength = static_cast<size_t>(WordAt(aBody, 0));
  size_t position = 0;
  if (qos != TmqttQoS::mtqsAtMostOnce) {
    // The identifier sits after the two-byte length and the topic; if the body has no room for it,
    // the identifier keeps its default and no payload is read.
    if (aSize < topicLength + 4) return;
    aPacket.SetPacketIdentifier(WordAt(aBody, topicLength + 2));
    position = topicLength + 4;
  } else {
    position = topicLength + 2;
  }
  // If the topic length runs past the body, position ends at or beyond aSize, so neither
  // properties nor payload are read.
  if (aVersion == TwsMQTTVersion::mqtt5 && position < aSize)
    ReadPropertyBlock(aBody, aSize, position, aPacket.PUBLISHProperties());
  if (position < aSize)
    aPacket.SetPayload(std::string(reinterpret_cast<const char*>(aBody) + position, aSize - position));
}

void DecodeAck(TmqttControlPacket aKind, const uint8_t* aBody, size_t aSize, TwsMQTTVersion aVersion,
               TbrzWSMQTTReasonPacket<TbrzWSMQTTPUBSUBACKProperties>& aPacket) {
  aPacket.Clear();
  // 3.1.1 acks must be exactly two bytes; 5.0 acks may stop after the identifier or after the
  // reason code, and missing fields keep their defaults.
  if (aVersion == TwsMQTTVersion::mqtt311) {
    if (aSize == 2) aPacket.SetPacketIdentifier(WordAt(aBody, 0));
    return;
  }
  if (aSize > 1) aPacket.SetPacketIdentifier(WordAt(aBody, 0));
  if (aSize > 2) {
    aPacket.SetReasonCode(aBody[2]);
    aPacket.SetReasonName(ReasonCodeName(aKind, aBody[2]));
  }
  if (aSize > 3) {
    size_t position = 3;
    ReadPropertyBlock(aBody, aSize, position, aPacket.Properties());
  }
}

void DecodeCodes(TmqttControlPacket aKind, const uint8_t* aBody, size_t aSize, TwsMQTTVersion aVersion,
                 TbrzWSMQTTCodesPacket& aPacket) {
  aPacket.Clear();
  size_t position = 2;
  if (aKind == TmqttControlPacket::mtcpSUBACK) {
    // A 3.1.1 SUBACK needs only the identifier; a 5.0 one also needs the property length byte
    // after it.
    if (aVersion == TwsMQTTVersion::mqtt311 ? aSize < 2 : aSize <= 2) return;
    aPacket.SetPacketIdentifier(WordAt(aBody, 0));
    if (aVersion == TwsMQTTVersion::mqtt5) ReadPropertyBlock(aBody, aSize, position, aPacket.Properties());
  } else {
    if (aVersion == TwsMQTTVersion::mqtt311) {
      if (aSize == 2) aPacket.SetPacketIdentifier(WordAt(aBody, 0));
      return;
    }
    if (aSize <= 2) return;
    aPacket.SetPacketIdentifier(WordAt(aBody, 0));
    ReadPropertyBlock(aBody, aSize, position, aPacket.Properties());
  }
  // Each remaining byte is one return or reason code: a 5.0 SUBACK body 00 0A 00 01 02 gives
  // identifier 10, an empty property block and codes 1 and 2.
  for (; position < aSize; ++position) aPacket.Codes().Add(aBody[position], ReasonCodeName(aKind, aBody[position]));
}

void DecodeDisconnect(const uint8_t* aBody, size_t aSize, TbrzWSMQTTDISCONNECT& aPacket) {
  aPacket.Clear();
  // Relies on aSize > 0, since the reason code is the first byte.
  aPacket.SetReasonCode(aBody[0]);
  aPacket.SetReasonName(ReasonCodeName(TmqttControlPacket::mtcpDISCONNECT, aBody[0]));
  if (aSize > 1) {
    size_t position = 1;
    ReadPropertyBlock(aBody, aSize, position, aPacket.Properties());
  }
}

void DecodeAuth(const uint8_t* aBody, size_t aSize, TbrzWSMQTTAUTH& aPacket) {
  aPacket.Clear();
  // The reason code is the first body byte, so aSize must be at least 1; properties are read only
  // when more bytes follow.
  aPacket.SetReasonCode(aBody[0]);
  aPacket.SetReasonName(ReasonCodeName(TmqttControlPacket::mtcpAUTH, aBody[0]));
  if (aSize > 1) {
    size_t position = 1;
    ReadPropertyBlock(aBody, aSize, position, aPacket.Properties());
  }
}

}  // namespace brz
