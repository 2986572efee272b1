/*
 * Encodes and decodes MQTT 5 property blocks. Each outbound property class corrects its values in
 * its getters. Its Write appends identifier-and-value pairs to a TbrzWSMQTTVariableHeader through
 * the small helpers below, and that buffer's Add methods decide the byte layout. Each inbound
 * class runs a loop over a TbrzWSMQTTPropertyCursor: take one identifier byte, dispatch to the
 * matching typed read, and stop at the end of the block or at the first read that returns false.
 * User properties travel as "name=value" lines, split at the first "=" when written and joined
 * with "=" when read.
 */
#include "mqtt/TbrzWSMQTTProperties.h"

#include <algorithm>

namespace brz {

namespace {

// Property identifiers.
constexpr uint8_t IdPayloadFormatIndicator = 0x01;
constexpr uint8_t IdMessageExpiryInterval = 0x02;
constexpr uint8_t IdContentType = 0x03;
constexpr uint8_t IdResponseTopic = 0x08;
constexpr uint8_t IdCorrelationData = 0x09;
constexpr uint8_t IdSubscriptionIdentifier = 0x0B;
// These numbers also serve as bit positions in the CONNACK FSent mask and equal the
// TmqttConnackProperty enumerators, so Sent() tests the same bit ParseProperties set.
constexpr uint8_t IdSessionExpiryInterval = 0x11;
constexpr uint8_t IdAssignedClientIdentifier = 0x12;
constexpr uint8_t IdServerKeepAlive = 0x13;
constexpr uint8_t IdAuthenticationMethod = 0x15;
constexpr uint8_t IdAuthenticationData = 0x16;
constexpr uint8_t IdRequestProblemInformation = 0x17;
constexpr uint8_t IdWillDelayInterval = 0x18;
constexpr uint8_t IdRequestResponseInformation = 0x19;
constexpr uint8_t IdResponseInformation = 0x1A;
constexpr uint8_t IdServerReference = 0x1C;
constexpr uint8_t IdReasonString = 0x1F;
constexpr uint8_t IdReceiveMaximum = 0x21;
constexpr uint8_t IdTopicAliasMaximum = 0x22;
constexpr uint8_t IdTopicAlias = 0x23;
constexpr uint8_t IdMaximumQoS = 0x24;
constexpr uint8_t IdRetainAvailable = 0x25;
constexpr uint8_t IdUserProperty = 0x26;
constexpr uint8_t IdMaximumPacketSize = 0x27;
constexpr uint8_t IdWildcardSubscriptionAvailable = 0x28;
constexpr uint8_t IdSubscriptionIdentifiersAvailable = 0x29;
constexpr uint8_t IdSharedSubscriptionAvailable = 0x2A;

// Negative intervals and identifiers become 0, e.g. -5 gives 0; zero and positive values pass
// through unchanged.
int32_t NotNegative(int32_t aValue) { return aValue < 0 ? 0 : aValue; }

// Identifier byte first, then the string in the buffer's string form; an empty value is still
// written when this is called directly.
void WriteString(TbrzWSMQTTVariableHeader& aBuffer, uint8_t aIdentifier, const std::string& aValue) {
  aBuffer.AddByte(aIdentifier);
  aBuffer.AddString(aValue, true);
}

// An empty string counts as unset, so no property that goes through this helper can be sent with
// an empty value.
void WriteStringIfSet(TbrzWSMQTTVariableHeader& aBuffer, uint8_t aIdentifier, const std::string& aValue) {
  if (!aValue.empty()) WriteString(aBuffer, aIdentifier, aValue);
}

void WriteInteger(TbrzWSMQTTVariableHeader& aBuffer, uint8_t aIdentifier, int32_t aValue) {
  aBuffer.AddByte(aIdentifier);
  aBuffer.AddInteger(aValue);
}

// The cast keeps the low 16 bits; every caller passes a getter result already clamped to 0..65535,
// so nothing is lost, e.g. 65535 goes out as 0xFFFF.
void WriteWord(TbrzWSMQTTVariableHeader& aBuffer, uint8_t aIdentifier, int32_t aValue) {
  aBuffer.AddByte(aIdentifier);
  aBuffer.AddWord(static_cast<uint16_t>(aValue));
}

// One identifier byte followed by the flag as AddBoolean encodes it; used for the payload format
// indicator and the two CONNECT request flags.
void WriteFlag(TbrzWSMQTTVariableHeader& aBuffer, uint8_t aIdentifier, bool aValue) {
  aBuffer.AddByte(aIdentifier);
  aBuffer.AddBoolean(aValue);
}

}  // namespace

// Splits at the first "=": "k=v=w" gives "k", and "abc", which has no separator, gives the whole
// "abc".
std::string UserPropertyName(const std::string& aLine) {
  auto separator = aLine.find('=');
  return separator == std::string::npos ? aLine : aLine.substr(0, separator);
}

// "k=v=w" gives "v=w" because only the first "=" separates; "k=" and "abc" both give an empty
// value, so the two cannot be told apart here.
std::string UserPropertyValue(const std::string& aLine) {
  auto separator = aLine.find('=');
  return separator == std::string::npos ? std::string() : aLine.substr(separator + 1);
}

// Lines are written in vector order and duplicates each produce their own property, so the
// receiver sees the same sequence.
void WriteUserProperties(TbrzWSMQTTVariableHeader& aBuffer, const TbrzWSMQTTUserProperties& aLines) {
  for (const auto& line : aLines) {
    auto separator = line.find('=');
    // A line without "=" or with "=" first has no name and is not sent.
    if (separator == std::string::npos || separator == 0) continue;
    aBuffer.AddByte(IdUserProperty);
    // Example: "k=" sends name "k" with an empty value, and "k=a=b" sends name "k" with value
    // "a=b".
    aBuffer.AddString(std::string_view(line).substr(0, separator), true);
    aBuffer.AddString(std::string_view(line).substr(separator + 1), true);
  }
}

// ---- CONNECT

int32_t TbrzWSMQTTConnect_Properties::MaximumPacketSize() const {
  // Zero or negative means no limit below the largest int32_t: 0 and -1 both return 2147483647,
  // while 1024 is returned as is.
  return FMaximumPacketSize <= 0 ? 2147483647 : FMaximumPacketSize;
}
// Example: 0 becomes 1 and 70000 becomes 65535, so the value is never zero and always fits the two
// bytes WriteWord emits.
int32_t TbrzWSMQTTConnect_Properties::ReceiveMaximum() const { return std::clamp(FReceiveMaximum, 1, 65535); }
int32_t TbrzWSMQTTConnect_Properties::SessionExpiryInterval() const { return NotNegative(FSessionExpiryInterval); }
int32_t TbrzWSMQTTConnect_Properties::TopicAliasMaximum() const { return std::clamp(FTopicAliasMaximum, 0, 65535); }

// Copies through the getters, so clamped values arrive here already corrected: a source holding
// FReceiveMaximum 0 gives this object 1, and a stored MaximumPacketSize of -1 becomes 2147483647.
void TbrzWSMQTTConnect_Properties::Assign(const TbrzWSMQTTConnect_Properties& aSource) {
  FAuthenticationMethod = aSource.AuthenticationMethod();
  FAuthenticationData = aSource.AuthenticationData();
  FEnabled = aSource.Enabled();
  FMaximumPacketSize = aSource.MaximumPacketSize();
  FReceiveMaximum = aSource.ReceiveMaximum();
  FRequestProblemInformation = aSource.RequestProblemInformation();
  FRequestResponseInformation = aSource.RequestResponseInformation();
  FSessionExpiryInterval = aSource.SessionExpiryInterval();
  FTopicAliasMaximum = aSource.TopicAliasMaximum();
  FUserProperties = aSource.UserProperties();
}

// Every numeric and flag property is written on each call, defaults included, so an untouched
// object still sends session expiry 0, receive maximum 65535, maximum packet size 2147483647,
// topic alias maximum 0 and both request flags.
void TbrzWSMQTTConnect_Properties::Write(TbrzWSMQTTVariableHeader& aBuffer) const {
  WriteInteger(aBuffer, IdSessionExpiryInterval, SessionExpiryInterval());
  WriteWord(aBuffer, IdReceiveMaximum, ReceiveMaximum());
  WriteInteger(aBuffer, IdMaximumPacketSize, MaximumPacketSize());
  WriteWord(aBuffer, IdTopicAliasMaximum, TopicAliasMaximum());
  WriteFlag(aBuffer, IdRequestResponseInformation, RequestResponseInformation());
  WriteFlag(aBuffer, IdRequestProblemInformation, RequestProblemInformation());
  WriteUserProperties(aBuffer, FUserProperties);
  WriteStringIfSet(aBuffer, IdAuthenticationMethod, FAuthenticationMethod);
  // Authentication data is dropped whenever no method is set, even if data was given; with a
  // method, empty data is still left out.
  if (!FAuthenticationMethod.empty()) WriteStringIfSet(aBuffer, IdAuthenticationData, FAuthenticationData);
}

// ---- will

int32_t TbrzWSMQTTWill_Properties::MessageExpiryInterval() const { return NotNegative(FMessageExpiryInterval); }
int32_t TbrzWSMQTTWill_Properties::WillDelayInterval() const { return NotNegative(FWillDelayInterval); }

void TbrzWSMQTTWill_Properties::Assign(const TbrzWSMQTTWill_Properties& aSource) {
  FContentType = aSource.ContentType();
  FCorrelationData = aSource.CorrelationData();
  FEnabled = aSource.Enabled();
  FMessageExpiryInterval = aSource.MessageExpiryInterval();
  FPayloadFormat = aSource.PayloadFormat();
  FResponseTopic = aSource.ResponseTopic();
  FUserProperties = aSource.UserProperties();
  FWillDelayInterval = aSource.WillDelayInterval();
}

void TbrzWSMQTTWill_Properties::Write(TbrzWSMQTTVariableHeader& aBuffer) const {
  // Only what was set: an expiry of 0 written out makes a broker drop the will as already expired,
  // and a delay of 0 or an unspecified format is what the absent property means.
  if (WillDelayInterval() > 0) WriteInteger(aBuffer, IdWillDelayInterval, WillDelayInterval());
  // Only the UTF-8 format writes the indicator, as true; mqpfUnspecified, the default, writes
  // nothing.
  if (FPayloadFormat == TwsMQTTPayloadFormat::mqpfUTF8) WriteFlag(aBuffer, IdPayloadFormatIndicator, true);
  if (MessageExpiryInterval() > 0) WriteInteger(aBuffer, IdMessageExpiryInterval, MessageExpiryInterval());
  // Empty strings are treated as unset, so an empty content type, response topic or correlation
  // data never appears in the will block.
  WriteStringIfSet(aBuffer, IdContentType, FContentType);
  WriteStringIfSet(aBuffer, IdResponseTopic, FResponseTopic);
  WriteStringIfSet(aBuffer, IdCorrelationData, FCorrelationData);
  WriteUserProperties(aBuffer, FUserProperties);
}

// ---- PUBLISH

int32_t TbrzWSMQTTPublish_Properties::MessageExpiryInterval() const { return NotNegative(FMessageExpiryInterval); }
// Negative becomes 0, which Write treats as no identifier.
int32_t TbrzWSMQTTPublish_Properties::SubscriptionIdentifier() const { return NotNegative(FSubscriptionIdentifier); }
// Example: 70000 becomes 65535 and -3 becomes 0; a result of 0 means Write sends no alias.
int32_t TbrzWSMQTTPublish_Properties::TopicAlias() const { return std::clamp(FTopicAlias, 0, 65535); }

void TbrzWSMQTTPublish_Properties::Assign(const TbrzWSMQTTPublish_Properties& aSource) {
  FContentType = aSource.ContentType();
  FCorrelationData = aSource.CorrelationData();
  FEnabled = aSource.Enabled();
  FMessageExpiryInterval = aSource.MessageExpiryInterval();
  FPayloadFormat = aSource.PayloadFormat();
  FResponseTopic = aSource.ResponseTopic();
  FSubscriptionIdentifier = aSource.SubscriptionIdentifier();
  FUserProperties = aSource.UserProperties();
  FTopicAlias = aSource.TopicAlias();
}

void TbrzWSMQTTPublish_Properties::Write(TbrzWSMQTTVariableHeader& aBuffer) const {
  // Unlike the will block, this indicator is always present, true for UTF-8 and false otherwise,
  // so every PUBLISH block holds at least this property.
  WriteFlag(aBuffer, IdPayloadFormatIndicator, FPayloadFormat == TwsMQTTPayloadFormat::mqpfUTF8);
  if (MessageExpiryInterval() > 0) WriteInteger(aBuffer, IdMessageExpiryInterval, MessageExpiryInterval());
  if (TopicAlias() > 0) WriteWord(aBuffer, IdTopicAlias, TopicAlias());
  WriteStringIfSet(aBuffer, IdResponseTopic, FResponseTopic);
  WriteStringIfSet(aBuffer, IdCorrelationData, FCorrelationData);
  WriteUserProperties(aBuffer, FUserProperties);
  // Sent as a variable byte integer rather than four fixed bytes, and only when positive: stored 0
  // or negative values produce nothing.
  if (SubscriptionIdentifier() > 0) {
    aBuffer.AddByte(IdSubscriptionIdentifier);
    aBuffer.AddVarInteger(SubscriptionIdentifier());
  }
  WriteStringIfSet(aBuffer, IdContentType, FContentType);
}

// ---- SUBSCRIBE, UNSUBSCRIBE

int32_t TbrzWSMQTTSubscribe_Properties::SubscriptionIdentifier() const {
  // Zero and negatives become 1, so a block that carries the identifier never carries 0; e.g. -4
  // yields 1 and 7 stays 7.
  return FSubscriptionIdentifier <= 0 ? 1 : FSubscriptionIdentifier;
}

void TbrzWSMQTTSubscribe_Properties::Assign(const TbrzWSMQTTSubscribe_Properties& aSource) {
  FEnabled = aSource.Enabled();
  FSendSubscriptionIdentifier = aSource.SendSubscriptionIdentifier();
  FSubscriptionIdentifier = aSource.SubscriptionIdentifier();
  FUserProperties = aSource.UserProperties();
}

void TbrzWSMQTTSubscribe_Properties::Write(TbrzWSMQTTVariableHeader& aBuffer) const {
  // With the flag off, the stored identifier is ignored and the block holds only user properties,
  // possibly none at all.
  if (FSendSubscriptionIdentifier) {
    aBuffer.AddByte(IdSubscriptionIdentifier);
    aBuffer.AddVarInteger(SubscriptionIdentifier());
  }
  WriteUserProperties(aBuffer, FUserProperties);
}

void TbrzWSMQTTUnsubscribe_Properties::Assign(const TbrzWSMQTTUnsubscribe_Properties& aSource) {
  FEnabled = aSource.Enabled();
  FUserProperties = aSource.UserProperties();
}

// UNSUBSCRIBE carries only user properties; with no usable lines the block stays empty.
void TbrzWSMQTTUnsubscribe_Properties::Write(TbrzWSMQTTVariableHeader& aBuffer) const {
  WriteUserProperties(aBuffer, FUserProperties);
}

// ---- DISCONNECT, AUTH

int32_t TbrzWSMQTTDisconnect_Properties::SessionExpiryInterval() const { return NotNegative(FSessionExpiryInterval); }

void TbrzWSMQTTDisconnect_Properties::Assign(const TbrzWSMQTTDisconnect_Properties& aSource) {
  FEnabled = aSource.Enabled();
  FReasonString = aSource.ReasonString();
  FServerReference = aSource.ServerReference();
  FSendSessionExpiryInterval = aSource.SendSessionExpiryInterval();
  FSessionExpiryInterval = aSource.SessionExpiryInterval();
  FUserProperties = aSource.UserProperties();
}

void TbrzWSMQTTDisconnect_Properties::Write(TbrzWSMQTTVariableHeader& aBuffer) const {
  // The expiry is written whenever the flag is set, including the value 0; with the flag cleared
  // the stored value is ignored.
  if (FSendSessionExpiryInterval) WriteInteger(aBuffer, IdSessionExpiryInterval, SessionExpiryInterval());
  WriteStringIfSet(aBuffer, IdReasonString, FReasonString);
  WriteUserProperties(aBuffer, FUserProperties);
  WriteStringIfSet(aBuffer, IdServerReference, FServerReference);
}

void TbrzWSMQTTAuth_Properties::Assign(const TbrzWSMQTTAuth_Properties& aSource) {
  FEnabled = aSource.Enabled();
  FReasonString = aSource.ReasonString();
  FAuthenticationMethod = aSource.AuthenticationMethod();
  FAuthenticationData = aSource.AuthenticationData();
  FUserProperties = aSource.UserProperties();
}

// Unlike CONNECT, authentication data here is written on its own even without a method, because
// each string is checked only for emptiness.
void TbrzWSMQTTAuth_Properties::Write(TbrzWSMQTTVariableHeader& aBuffer) const {
  WriteStringIfSet(aBuffer, IdAuthenticationMethod, FAuthenticationMethod);
  WriteStringIfSet(aBuffer, IdAuthenticationData, FAuthenticationData);
  WriteStringIfSet(aBuffer, IdReasonString, FReasonString);
  WriteUserProperties(aBuffer, FUserProperties);
}

// ---- cursor

bool TbrzWSMQTTPropertyCursor::NextIdentifier(uint8_t& aIdentifier) { return ReadByte(aIdentifier); }

// Fails without moving when no byte remains; that is how each parse loop detects the end of the
// block through NextIdentifier.
bool TbrzWSMQTTPropertyCursor::ReadByte(uint8_t& aValue) {
  if (FPosition >= FSize) return false;
  aValue = FBytes[FPosition++];
  return true;
}

// Only the byte 1 gives true; 0, 2 or any other value give false but still count as a successful
// read.
bool TbrzWSMQTTPropertyCursor::ReadFlag(bool& aValue) {
  uint8_t byte = 0;
  if (!ReadByte(byte)) return false;
  aValue = byte == 1;
  return true;
}

// The other reads in this file keep FPosition at or below FSize, so this unsigned subtraction
// cannot wrap. Big-endian: bytes 0x01 0x2C give 300. With fewer than two bytes left it fails and
// consumes nothing.
bool TbrzWSMQTTPropertyCursor::ReadWord(int32_t& aValue) {
  if (FSize - FPosition < 2) return false;
  aValue = (FBytes[FPosition] << 8) | FBytes[FPosition + 1];
  FPosition += 2;
  return true;
}

// Four bytes big-endian, assembled unsigned and then cast: 00 00 01 00 gives 256, while FF FF FF
// FF comes out as -1.
bool TbrzWSMQTTPropertyCursor::ReadInteger(int32_t& aValue) {
  if (FSize - FPosition < 4) return false;
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | FBytes[FPosition++];
  aValue = static_cast<int32_t>(value);
  return true;
}

// The two-byte prefix gives the length used for the bounds check, and the text comes from
// BytesToText at the current position. On overrun FPosition jumps to FSize, so nothing later in
// the block is read.
bool TbrzWSMQTTPropertyCursor::ReadString(std::string& aValue) {
  if (FSize - FPosition < 2) return false;
  size_t length = (static_cast<size_t>(FBytes[FPosition]) << 8) | FBytes[FPosition + 1];
  aValue = BytesToText(FBytes, FSize, true, FPosition);
  if (FPosition + 2 + length > FSize) {
    FPosition = FSize;
    return false;
  }
  FPosition += 2 + length;
  return true;
}

// On overrun aValue gets every remaining byte, the two length bytes included. Example: at position
// 0 with FSize 5 and bytes 00 03 AA BB CC, the value is AA BB CC and FPosition ends at 5.
bool TbrzWSMQTTPropertyCursor::ReadBinary(std::string& aValue) {
  if (FSize - FPosition < 2) return false;
  size_t length = (static_cast<size_t>(FBytes[FPosition]) << 8) | FBytes[FPosition + 1];
  if (FPosition + 2 + length > FSize) {
    aValue.assign(reinterpret_cast<const char*>(FBytes) + FPosition, FSize - FPosition);
    FPosition = FSize;
    return false;
  }
  aValue.assign(reinterpret_cast<const char*>(FBytes) + FPosition + 2, length);
  FPosition += 2 + length;
  return true;
}

bool TbrzWSMQTTPropertyCursor::ReadVarInteger(int32_t& aValue) {
  return DecodeVarInteger(FBytes, FSize, FPosition, aValue);
}

// A name that cannot be read appends nothing. A name followed by a cut-off value still appends a
// line, holding whatever ReadString left in value, and returns false. Name "a" with value "b"
// becomes "a=b".
bool TbrzWSMQTTPropertyCursor::ReadUserProperty(TbrzWSMQTTUserProperties& aLines) {
  std::string name, value;
  if (!ReadString(name)) return false;
  bool complete = ReadString(value);
  aLines.push_back(name + "=" + value);
  return complete;
}

// ---- inbound parsers: an identifier the class does not know consumes only its own byte

void TbrzWSMQTTCONNACKProperties::ParseProperties(TbrzWSMQTTPropertyCursor& aCursor) {
  // Fields are overwritten, never reset, so values from an earlier block remain unless Clear ran
  // first; each user property appends a further line.
  uint8_t identifier = 0;
  bool more = true;
  // more turns false on the first value cut off by the block end; the loop also ends when no
  // identifier byte remains.
  while (more && aCursor.NextIdentifier(identifier)) {
    switch (identifier) {
      case IdSessionExpiryInterval: more = aCursor.ReadInteger(FSessionExpiryInterval); break;
      case IdAssignedClientIdentifier: more = aCursor.ReadString(FAssignedClientIdentifier); break;
      case IdServerKeepAlive: more = aCursor.ReadWord(FServerKeepAlive); break;
      case IdAuthenticationMethod: more = aCursor.ReadString(FAuthenticationMethod); break;
      case IdAuthenticationData: more = aCursor.ReadBinary(FAuthenticationData); break;
      case IdResponseInformation: more = aCursor.ReadString(FResponseInformation); break;
      case IdServerReference: more = aCursor.ReadString(FServerReference); break;
      case IdReasonString: more = aCursor.ReadString(FReasonString); break;
      case IdReceiveMaximum: more = aCursor.ReadWord(FReceiveMaximum); break;
      case IdTopicAliasMaximum: more = aCursor.ReadWord(FTopicAliasMaximum); break;
      case IdMaximumQoS: {
        uint8_t qos = 0;
        more = aCursor.ReadByte(qos);
        // Only 0 and 1 change the field; any other byte leaves the previous value, exactly-once
        // after construction or Clear.
        if (more && qos == 0) FMaximumQoS = TmqttQoS::mtqsAtMostOnce;
        if (more && qos == 1) FMaximumQoS = TmqttQoS::mtqsAtLeastOnce;
        break;
      }
      case IdRetainAvailable: more = aCursor.ReadFlag(FRetainAvailable); break;
      case IdUserProperty: more = aCursor.ReadUserProperty(FUserProperties); break;
      case IdMaximumPacketSize: more = aCursor.ReadInteger(FMaximumPacketSize); break;
      case IdWildcardSubscriptionAvailable: more = aCursor.ReadFlag(FWildcardSubscriptionAvailable); break;
      case IdSubscriptionIdentifiersAvailable: more = aCursor.ReadFlag(FSubscriptionIdentifiersAvailable); break;
      case IdSharedSubscriptionAvailable: more = aCursor.ReadFlag(FSharedSubscriptionAvailable); break;
      default: break;
    }
    // A bit is set only after a complete value, for unknown identifiers too, and only below 64 so
    // the shift stays inside the mask. Example: ReceiveMaximum 0x21 sets bit 33, which
    // Sent(TmqttConnackProperty::ReceiveMaximum) then tests.
    if (more && identifier < 64) FSent |= uint64_t{1} << identifier;
  }
}

void TbrzWSMQTTPublishProperties::ParseProperties(TbrzWSMQTTPropertyCursor& aCursor) {
  uint8_t identifier = 0;
  bool more = true;
  while (more && aCursor.NextIdentifier(identifier)) {
    switch (identifier) {
      case IdPayloadFormatIndicator: {
        bool utf8 = false;
        more = aCursor.ReadFlag(utf8);
        // Flag byte 1 gives UTF-8; every other byte, 0 included, gives unspecified.
        if (more) FPayloadFormat = utf8 ? TwsMQTTPayloadFormat::mqpfUTF8 : TwsMQTTPayloadFormat::mqpfUnspecified;
        break;
      }
      case IdMessageExpiryInterval: more = aCursor.ReadInteger(FMessageExpiryInterval); break;
      case IdContentType: more = aCursor.ReadString(FContentType); break;
      case IdResponseTopic: more = aCursor.ReadString(FResponseTopic); break;
      case IdCorrelationData: more = aCursor.ReadBinary(FCorrelationData); break;
      // Read as a variable byte integer, the same form the outbound PUBLISH Write emits.
      case IdSubscriptionIdentifier: more = aCursor.ReadVarInteger(FSubscriptionIdentifier); break;
      case IdTopicAlias: more = aCursor.ReadWord(FTopicAlias); break;
      case IdUserProperty: more = aCursor.ReadUserProperty(FUserProperties); break;
      default: break;
    }
  }
}

// Keeps only the reason string and user properties; the header's acknowledgement aliases all share
// this parser.
void TbrzWSMQTTPUBSUBACKProperties::ParseProperties(TbrzWSMQTTPropertyCursor& aCursor) {
  uint8_t identifier = 0;
  bool more = true;
  while (more && aCursor.NextIdentifier(identifier)) {
    switch (identifier) {
      case IdReasonString: more = aCursor.ReadString(FReasonString); break;
      case IdUserProperty: more = aCursor.ReadUserProperty(FUserProperties); break;
      default: break;
    }
  }
}

void TbrzWSMQTTDISCONNECTProperties::ParseProperties(TbrzWSMQTTPropertyCursor& aCursor) {
  uint8_t identifier = 0;
  bool more = true;
  while (more && aCursor.NextIdentifier(identifier)) {
    switch (identifier) {
      case IdSessionExpiryInterval: more = aCursor.ReadInteger(FSessionExpiryInterval); break;
      case IdServerReference: more = aCursor.ReadString(FServerReference); break;
      case IdReasonString: more = aCursor.ReadString(FReasonString); break;
      case IdUserProperty: more = aCursor.ReadUserProperty(FUserProperties); break;
      default: break;
    }
  }
}

// Authentication data is read as binary so its bytes are kept exactly, while the method and the
// reason pass through ReadString.
void TbrzWSMQTTAUTHProperties::ParseProperties(TbrzWSMQTTPropertyCursor& aCursor) {
  uint8_t identifier = 0;
  bool more = true;
  while (more && aCursor.NextIdentifier(identifier)) {
    switch (identifier) {
      case IdAuthenticationMethod: more = aCursor.ReadString(FAuthenticationMethod); break;
      case IdAuthenticationData: more = aCursor.ReadBinary(FAuthenticationData); break;
      case IdReasonString: more = aCursor.ReadString(FReasonString); break;
      case IdUserProperty: more = aCursor.ReadUserProperty(FUserProperties); break;
      default: break;
    }
  }
}

}  // namespace brz
