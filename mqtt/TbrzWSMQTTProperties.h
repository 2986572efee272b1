/*
 * Declares the MQTT 5 property sets for both directions. The outbound classes keep raw values from
 * their setters and correct them in their getters. Their Write serializes into a
 * TbrzWSMQTTVariableHeader, and their Assign copies one set into another by way of those getters.
 * The inbound classes derive from TbrzWSMQTTReadProperties: ReadBytes wraps the received bytes in
 * a TbrzWSMQTTPropertyCursor and hands it to the subclass's ParseProperties, after which plain
 * getters expose the values. Clear resets an inbound set, and the CONNACK set also records in a
 * bit mask which properties actually arrived.
 */
#pragma once
// MQTT 5 property sets. Outbound sets are value types filled by the application and written by the
// codec; inbound sets decode the property blocks of received packets and are refilled on every
// decode. None of this is used under MQTT 3.1.1.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mqtt/MQTTTypes.h"
#include "mqtt/TbrzWSMQTTHeaders.h"

namespace brz {

// User properties as lines name "=" value, in order; duplicates allowed.
using TbrzWSMQTTUserProperties = std::vector<std::string>;
// The text before the first "=" (the whole line when there is none).
std::string UserPropertyName(const std::string& aLine);
// The text after the first "=" (empty when there is none).
std::string UserPropertyValue(const std::string& aLine);
// One 0x26 property per line with a non-empty name.
void WriteUserProperties(TbrzWSMQTTVariableHeader& aBuffer, const TbrzWSMQTTUserProperties& aLines);

// ---- outbound sets (getters marked clamped correct out-of-range values; Assign copies through them)

class TbrzWSMQTTConnect_Properties {
 public:
  // Written only when non-empty; an empty method also suppresses the authentication data in Write.
  const std::string& AuthenticationMethod() const { return FAuthenticationMethod; }
  void SetAuthenticationMethod(std::string aValue) { FAuthenticationMethod = std::move(aValue); }
  // Sent only together with an authentication method.
  const std::string& AuthenticationData() const { return FAuthenticationData; }
  void SetAuthenticationData(std::string aValue) { FAuthenticationData = std::move(aValue); }
  // Write does not consult this flag; Assign copies it along with the values.
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool aValue) { FEnabled = aValue; }
  int32_t MaximumPacketSize() const;  // clamped: <= 0 becomes 2147483647
  void SetMaximumPacketSize(int32_t aValue) { FMaximumPacketSize = aValue; }
  int32_t ReceiveMaximum() const;  // clamped to 1..65535
  // Stored unclamped; the getter corrects the value on every read, so a stored 0 is still written
  // as 1.
  void SetReceiveMaximum(int32_t aValue) { FReceiveMaximum = aValue; }
  bool RequestProblemInformation() const { return FRequestProblemInformation; }
  // Defaults to true, and Write sends this flag in every CONNECT whatever its value.
  void SetRequestProblemInformation(bool aValue) { FRequestProblemInformation = aValue; }
  bool RequestResponseInformation() const { return FRequestResponseInformation; }
  void SetRequestResponseInformation(bool aValue) { FRequestResponseInformation = aValue; }
  int32_t SessionExpiryInterval() const;  // clamped: negative becomes 0
  void SetSessionExpiryInterval(int32_t aValue) { FSessionExpiryInterval = aValue; }
  int32_t TopicAliasMaximum() const;  // clamped to 0..65535
  void SetTopicAliasMaximum(int32_t aValue) { FTopicAliasMaximum = aValue; }
  const TbrzWSMQTTUserProperties& UserProperties() const { return FUserProperties; }
  // Copies the vector; lines with an empty name or no "=" are kept here but skipped by Write.
  void SetUserProperties(const TbrzWSMQTTUserProperties& aValue) { FUserProperties = aValue; }

  // Copies through the clamped getters, so this object ends up holding corrected values rather
  // than the source's raw ones.
  void Assign(const TbrzWSMQTTConnect_Properties& aSource);
  // The encoded properties, without the property length.
  void Write(TbrzWSMQTTVariableHeader& aBuffer) const;

 private:
  std::string FAuthenticationMethod;
  std::string FAuthenticationData;
  bool FEnabled = false;
  // These defaults match what the getters return for an untouched object, so a fresh set writes
  // exactly these numbers.
  int32_t FMaximumPacketSize = 2147483647;
  int32_t FReceiveMaximum = 65535;
  bool FRequestProblemInformation = true;
  bool FRequestResponseInformation = false;
  // Zero is written explicitly in CONNECT, unlike the will intervals, where 0 is left out.
  int32_t FSessionExpiryInterval = 0;
  int32_t FTopicAliasMaximum = 0;
  TbrzWSMQTTUserProperties FUserProperties;
};

// Properties of the will message. Write leaves out every value at its default, so a freshly
// constructed set writes an empty block.
class TbrzWSMQTTWill_Properties {
 public:
  const std::string& ContentType() const { return FContentType; }
  void SetContentType(std::string aValue) { FContentType = std::move(aValue); }
  const std::string& CorrelationData() const { return FCorrelationData; }
  void SetCorrelationData(std::string aValue) { FCorrelationData = std::move(aValue); }
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool aValue) { FEnabled = aValue; }
  int32_t MessageExpiryInterval() const;  // clamped: negative becomes 0
  void SetMessageExpiryInterval(int32_t aValue) { FMessageExpiryInterval = aValue; }
  TwsMQTTPayloadFormat PayloadFormat() const { return FPayloadFormat; }
  // Only mqpfUTF8 produces an indicator in Write; every other value writes none.
  void SetPayloadFormat(TwsMQTTPayloadFormat aValue) { FPayloadFormat = aValue; }
  const std::string& ResponseTopic() const { return FResponseTopic; }
  void SetResponseTopic(std::string aValue) { FResponseTopic = std::move(aValue); }
  const TbrzWSMQTTUserProperties& UserProperties() const { return FUserProperties; }
  void SetUserProperties(const TbrzWSMQTTUserProperties& aValue) { FUserProperties = aValue; }
  int32_t WillDelayInterval() const;  // clamped: negative becomes 0
  // Only positive values reach the block; 0 and negatives are left out.
  void SetWillDelayInterval(int32_t aValue) { FWillDelayInterval = aValue; }

  void Assign(const TbrzWSMQTTWill_Properties& aSource);
  void Write(TbrzWSMQTTVariableHeader& aBuffer) const;

 private:
  std::string FContentType;
  std::string FCorrelationData;
  bool FEnabled = false;
  int32_t FMessageExpiryInterval = 0;
  TwsMQTTPayloadFormat FPayloadFormat = TwsMQTTPayloadFormat::mqpfUnspecified;
  std::string FResponseTopic;
  TbrzWSMQTTUserProperties FUserProperties;
  int32_t FWillDelayInterval = 0;
};

// Outbound PUBLISH properties. A fresh set still writes one property, the payload format indicator
// set to false.
class TbrzWSMQTTPublish_Properties {
 public:
  const std::string& ContentType() const { return FContentType; }
  void SetContentType(std::string aValue) { FContentType = std::move(aValue); }
  const std::string& CorrelationData() const { return FCorrelationData; }
  void SetCorrelationData(std::string aValue) { FCorrelationData = std::move(aValue); }
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool aValue) { FEnabled = aValue; }
  int32_t MessageExpiryInterval() const;  // clamped: negative becomes 0
  void SetMessageExpiryInterval(int32_t aValue) { FMessageExpiryInterval = aValue; }
  TwsMQTTPayloadFormat PayloadFormat() const { return FPayloadFormat; }
  // Write always emits the indicator, true for mqpfUTF8 and false for anything else.
  void SetPayloadFormat(TwsMQTTPayloadFormat aValue) { FPayloadFormat = aValue; }
  const std::string& ResponseTopic() const { return FResponseTopic; }
  void SetResponseTopic(std::string aValue) { FResponseTopic = std::move(aValue); }
  int32_t SubscriptionIdentifier() const;  // clamped: negative becomes 0
  // Written as a variable byte integer, and only when the getter gives a positive value.
  void SetSubscriptionIdentifier(int32_t aValue) { FSubscriptionIdentifier = aValue; }
  const TbrzWSMQTTUserProperties& UserProperties() const { return FUserProperties; }
  void SetUserProperties(const TbrzWSMQTTUserProperties& aValue) { FUserProperties = aValue; }
  int32_t TopicAlias() const;  // clamped to 0..65535
  // A getter result of 0 suppresses the property, so stored values at or below 0 send nothing and
  // values above 65535 send 65535.
  void SetTopicAlias(int32_t aValue) { FTopicAlias = aValue; }

  // Copies through the getters, e.g. a stored topic alias of 70000 arrives here as 65535.
  void Assign(const TbrzWSMQTTPublish_Properties& aSource);
  void Write(TbrzWSMQTTVariableHeader& aBuffer) const;

 private:
  std::string FContentType;
  std::string FCorrelationData;
  bool FEnabled = false;
  int32_t FMessageExpiryInterval = 0;
  TwsMQTTPayloadFormat FPayloadFormat = TwsMQTTPayloadFormat::mqpfUnspecified;
  std::string FResponseTopic;
  int32_t FSubscriptionIdentifier = 0;
  TbrzWSMQTTUserProperties FUserProperties;
  int32_t FTopicAlias = 0;
};

// A fresh set writes subscription identifier 1, because the send flag defaults to true and the
// identifier getter never yields less than 1.
class TbrzWSMQTTSubscribe_Properties {
 public:
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool aValue) { FEnabled = aValue; }
  int32_t SubscriptionIdentifier() const;  // clamped: <= 0 becomes 1
  // Stored raw; 0 or a negative value still goes out as 1 while sending is enabled.
  void SetSubscriptionIdentifier(int32_t aValue) { FSubscriptionIdentifier = aValue; }
  // Whether the block carries the subscription identifier at all (a block of user properties
  // alone asks for none).
  bool SendSubscriptionIdentifier() const { return FSendSubscriptionIdentifier; }
  void SetSendSubscriptionIdentifier(bool aValue) { FSendSubscriptionIdentifier = aValue; }
  const TbrzWSMQTTUserProperties& UserProperties() const { return FUserProperties; }
  void SetUserProperties(const TbrzWSMQTTUserProperties& aValue) { FUserProperties = aValue; }

  void Assign(const TbrzWSMQTTSubscribe_Properties& aSource);
  void Write(TbrzWSMQTTVariableHeader& aBuffer) const;

 private:
  bool FEnabled = false;
  bool FSendSubscriptionIdentifier = true;
  int32_t FSubscriptionIdentifier = 1;
  TbrzWSMQTTUserProperties FUserProperties;
};

// Write appends nothing when the list is empty or every line lacks a name.
class TbrzWSMQTTUnsubscribe_Properties {
 public:
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool aValue) { FEnabled = aValue; }
  const TbrzWSMQTTUserProperties& UserProperties() const { return FUserProperties; }
  void SetUserProperties(const TbrzWSMQTTUserProperties& aValue) { FUserProperties = aValue; }

  void Assign(const TbrzWSMQTTUnsubscribe_Properties& aSource);
  void Write(TbrzWSMQTTVariableHeader& aBuffer) const;

 private:
  bool FEnabled = false;
  TbrzWSMQTTUserProperties FUserProperties;
};

// A fresh set writes session expiry 0, because the send flag defaults to true.
class TbrzWSMQTTDisconnect_Properties {
 public:
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool aValue) { FEnabled = aValue; }
  const std::string& ReasonString() const { return FReasonString; }
  void SetReasonString(std::string aValue) { FReasonString = std::move(aValue); }
  const std::string& ServerReference() const { return FServerReference; }
  // Written after the user properties, and only when non-empty.
  void SetServerReference(std::string aValue) { FServerReference = std::move(aValue); }
  int32_t SessionExpiryInterval() const;  // clamped: negative becomes 0
  // Negative values go out as 0, because Write reads the value through the getter.
  void SetSessionExpiryInterval(int32_t aValue) { FSessionExpiryInterval = aValue; }
  // Whether the block carries the session expiry at all (absent leaves the CONNECT's in force).
  bool SendSessionExpiryInterval() const { return FSendSessionExpiryInterval; }
  void SetSendSessionExpiryInterval(bool aValue) { FSendSessionExpiryInterval = aValue; }
  const TbrzWSMQTTUserProperties& UserProperties() const { return FUserProperties; }
  void SetUserProperties(const TbrzWSMQTTUserProperties& aValue) { FUserProperties = aValue; }

  void Assign(const TbrzWSMQTTDisconnect_Properties& aSource);
  void Write(TbrzWSMQTTVariableHeader& aBuffer) const;

 private:
  bool FEnabled = false;
  std::string FReasonString;
  std::string FServerReference;
  bool FSendSessionExpiryInterval = true;
  int32_t FSessionExpiryInterval = 0;
  TbrzWSMQTTUserProperties FUserProperties;
};

// Each string is written only when non-empty and independently of the others, in the order method,
// data, reason, then user properties.
class TbrzWSMQTTAuth_Properties {
 public:
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool aValue) { FEnabled = aValue; }
  const std::string& ReasonString() const { return FReasonString; }
  void SetReasonString(std::string aValue) { FReasonString = std::move(aValue); }
  const std::string& AuthenticationMethod() const { return FAuthenticationMethod; }
  void SetAuthenticationMethod(std::string aValue) { FAuthenticationMethod = std::move(aValue); }
  const std::string& AuthenticationData() const { return FAuthenticationData; }
  void SetAuthenticationData(std::string aValue) { FAuthenticationData = std::move(aValue); }
  const TbrzWSMQTTUserProperties& UserProperties() const { return FUserProperties; }
  void SetUserProperties(const TbrzWSMQTTUserProperties& aValue) { FUserProperties = aValue; }

  void Assign(const TbrzWSMQTTAuth_Properties& aSource);
  void Write(TbrzWSMQTTVariableHeader& aBuffer) const;

 private:
  bool FEnabled = false;
  std::string FReasonString;
  std::string FAuthenticationMethod;
  std::string FAuthenticationData;
  TbrzWSMQTTUserProperties FUserProperties;
};

// Scratch buffers of the outbound writers that have no inbound class of the same name.
using TbrzWSMQTTConnectProperties = TbrzWSMQTTVariableHeader;
using TbrzWSMQTTWillProperties = TbrzWSMQTTVariableHeader;
using TbrzWSMQTTSubscribeProperties = TbrzWSMQTTVariableHeader;
using TbrzWSMQTTUnSubscribeProperties = TbrzWSMQTTVariableHeader;

// ---- inbound sets

// Reads the values of a property block body. Every read stays inside the block; a value cut off by
// the end of the block returns false, which ends the parse.
class TbrzWSMQTTPropertyCursor {
 public:
  // Holds only the pointer, not a copy, so the bytes must stay valid while the cursor reads them;
  // reading starts at offset 0.
  TbrzWSMQTTPropertyCursor(const uint8_t* aBytes, size_t aSize) : FBytes(aBytes), FSize(aSize) {}
  // Identifiers are single bytes read through ReadByte, so the end of the block shows up here as
  // false.
  bool NextIdentifier(uint8_t& aIdentifier);
  bool ReadFlag(bool& aValue);
  bool ReadByte(uint8_t& aValue);
  // Two bytes big-endian into an int32_t, so results range over 0..65535 and are never negative.
  bool ReadWord(int32_t& aValue);
  // Four bytes big-endian; values at or above 2^31 come out negative.
  bool ReadInteger(int32_t& aValue);
  // A string whose length runs past the block is every byte from its length field to the end,
  // and ends the parse.
  bool ReadString(std::string& aValue);
  // Binary data: the same layout as a string, the bytes kept exactly.
  bool ReadBinary(std::string& aValue);
  // Delegates to DecodeVarInteger with the same bytes, size and current position.
  bool ReadVarInteger(int32_t& aValue);
  // Appends one line per call, so repeated user properties keep their order and their duplicates.
  bool ReadUserProperty(TbrzWSMQTTUserProperties& aLines);

 private:
  // Not owned by the cursor.
  const uint8_t* FBytes;
  size_t FSize;
  // Offset of the next unread byte; the fixed-size reads never move it past FSize.
  size_t FPosition = 0;
};

// Base of the inbound sets.
class TbrzWSMQTTReadProperties : public TbrzWSMQTTVariableHeader {
 public:
  // Decodes a whole property block body (without the property length). Raises
  // msg::kMQTTMalformedVarInteger for a variable byte integer that needs a fifth byte.
  void ReadBytes(const TBytes& aBytes) { ReadBytes(aBytes.data(), aBytes.size()); }
  // Parses in place without clearing first, so values and user property lines from an earlier
  // parse remain unless Clear ran before.
  void ReadBytes(const uint8_t* aBytes, size_t aSize) {
    TbrzWSMQTTPropertyCursor cursor(aBytes, aSize);
    ParseProperties(cursor);
  }

 protected:
  // Each subclass keeps only the identifiers it knows; its loop ends at the end of the block or at
  // the first cut-off value.
  virtual void ParseProperties(TbrzWSMQTTPropertyCursor& aCursor) = 0;
};

// CONNACK properties whose absence means a default value: which of them the broker sent.
enum class TmqttConnackProperty : uint8_t {
  // Each value equals the property identifier, which is the bit index ParseProperties sets in
  // FSent.
  SessionExpiryInterval = 0x11,
  ServerKeepAlive = 0x13,
  ReceiveMaximum = 0x21,
  TopicAliasMaximum = 0x22,
  MaximumQoS = 0x24,
  RetainAvailable = 0x25,
  MaximumPacketSize = 0x27,
  WildcardSubscriptionAvailable = 0x28,
  SubscriptionIdentifiersAvailable = 0x29,
  SharedSubscriptionAvailable = 0x2A,
};

class TbrzWSMQTTCONNACKProperties : public TbrzWSMQTTReadProperties {
 public:
  // Assigning a default-constructed object resets every field, FSent included, to the initializers
  // below.
  void Clear() override { *this = TbrzWSMQTTCONNACKProperties(); }
  // Whether the property arrived; the getters give the protocol's default for one that did not.
  bool Sent(TmqttConnackProperty aProperty) const {
    // Example: MaximumQoS, 0x24, tests bit 36 of FSent.
    return ((FSent >> static_cast<uint8_t>(aProperty)) & 1U) != 0;
  }
  const std::string& AssignedClientIdentifier() const { return FAssignedClientIdentifier; }
  const std::string& AuthenticationData() const { return FAuthenticationData; }
  const std::string& AuthenticationMethod() const { return FAuthenticationMethod; }
  int32_t MaximumPacketSize() const { return FMaximumPacketSize; }
  // Defaults to exactly-once; a received byte 0 or 1 lowers it, and any other byte leaves it
  // unchanged.
  TmqttQoS MaximumQoS() const { return FMaximumQoS; }
  const std::string& ReasonString() const { return FReasonString; }
  int32_t ReceiveMaximum() const { return FReceiveMaximum; }
  const std::string& ResponseInformation() const { return FResponseInformation; }
  bool RetainAvailable() const { return FRetainAvailable; }
  // Stays 0 when the broker sends no keep-alive; Sent(TmqttConnackProperty::ServerKeepAlive) tells
  // a received 0 from an absent one.
  int32_t ServerKeepAlive() const { return FServerKeepAlive; }
  const std::string& ServerReference() const { return FServerReference; }
  int32_t SessionExpiryInterval() const { return FSessionExpiryInterval; }
  bool SharedSubscriptionAvailable() const { return FSharedSubscriptionAvailable; }
  bool SubscriptionIdentifiersAvailable() const { return FSubscriptionIdentifiersAvailable; }
  int32_t TopicAliasMaximum() const { return FTopicAliasMaximum; }
  const TbrzWSMQTTUserProperties& UserProperties() const { return FUserProperties; }
  bool WildcardSubscriptionAvailable() const { return FWildcardSubscriptionAvailable; }

 protected:
  void ParseProperties(TbrzWSMQTTPropertyCursor& aCursor) override;

 private:
  std::string FAssignedClientIdentifier;
  std::string FAuthenticationData;
  std::string FAuthenticationMethod;
  int32_t FMaximumPacketSize = 2147483647;
  TmqttQoS FMaximumQoS = TmqttQoS::mtqsExactlyOnce;
  std::string FReasonString;
  int32_t FReceiveMaximum = 65535;
  std::string FResponseInformation;
  bool FRetainAvailable = true;
  int32_t FServerKeepAlive = 0;
  std::string FServerReference;
  int32_t FSessionExpiryInterval = 0;
  bool FSharedSubscriptionAvailable = true;
  bool FSubscriptionIdentifiersAvailable = true;
  int32_t FTopicAliasMaximum = 0;
  TbrzWSMQTTUserProperties FUserProperties;
  bool FWildcardSubscriptionAvailable = true;
  uint64_t FSent = 0;  // bit n: the property with identifier n arrived (identifiers stay below 64)
};

class TbrzWSMQTTPublishProperties : public TbrzWSMQTTReadProperties {
 public:
  void Clear() override { *this = TbrzWSMQTTPublishProperties(); }
  const std::string& ContentType() const { return FContentType; }
  const std::string& CorrelationData() const { return FCorrelationData; }
  const std::string& ResponseTopic() const { return FResponseTopic; }
  // Never set by parsing.
  bool Enabled() const { return FEnabled; }
  int32_t MessageExpiryInterval() const { return FMessageExpiryInterval; }
  TwsMQTTPayloadFormat PayloadFormat() const { return FPayloadFormat; }
  // 0 unless a subscription identifier arrived; it is read as a variable byte integer.
  int32_t SubscriptionIdentifier() const { return FSubscriptionIdentifier; }
  // 0 when no alias arrived; it is read from two bytes, so it is at most 65535.
  int32_t TopicAlias() const { return FTopicAlias; }
  const TbrzWSMQTTUserProperties& UserProperties() const { return FUserProperties; }

 protected:
  void ParseProperties(TbrzWSMQTTPropertyCursor& aCursor) override;

 private:
  std::string FContentType;
  std::string FCorrelationData;
  std::string FResponseTopic;
  bool FEnabled = false;
  int32_t FMessageExpiryInterval = 0;
  TwsMQTTPayloadFormat FPayloadFormat = TwsMQTTPayloadFormat::mqpfUnspecified;
  int32_t FSubscriptionIdentifier = 0;
  int32_t FTopicAlias = 0;
  TbrzWSMQTTUserProperties FUserProperties;
};

// Properties of SUBACK and of the acknowledgements: a reason string and user properties.
class TbrzWSMQTTPUBSUBACKProperties : public TbrzWSMQTTReadProperties {
 public:
  void Clear() override { *this = TbrzWSMQTTPUBSUBACKProperties(); }
  const std::string& ReasonString() const { return FReasonString; }
  const TbrzWSMQTTUserProperties& UserProperties() const { return FUserProperties; }

 protected:
  void ParseProperties(TbrzWSMQTTPropertyCursor& aCursor) override;

 private:
  std::string FReasonString;
  TbrzWSMQTTUserProperties FUserProperties;
};

using TbrzWSMQTTSUBACKProperties = TbrzWSMQTTPUBSUBACKProperties;
using TbrzWSMQTTPUBACKProperties = TbrzWSMQTTPUBSUBACKProperties;
using TbrzWSMQTTPUBRECProperties = TbrzWSMQTTPUBSUBACKProperties;
using TbrzWSMQTTPUBRELProperties = TbrzWSMQTTPUBSUBACKProperties;
using TbrzWSMQTTPUBCOMPProperties = TbrzWSMQTTPUBSUBACKProperties;
using TbrzWSMQTTUNSUBACKProperties = TbrzWSMQTTPUBSUBACKProperties;

// This set has no Sent mask, so a received session expiry of 0 and an absent one both read as 0.
class TbrzWSMQTTDISCONNECTProperties : public TbrzWSMQTTReadProperties {
 public:
  void Clear() override { *this = TbrzWSMQTTDISCONNECTProperties(); }
  const std::string& ReasonString() const { return FReasonString; }
  const std::string& ServerReference() const { return FServerReference; }
  int32_t SessionExpiryInterval() const { return FSessionExpiryInterval; }
  const TbrzWSMQTTUserProperties& UserProperties() const { return FUserProperties; }

 protected:
  void ParseProperties(TbrzWSMQTTPropertyCursor& aCursor) override;

 private:
  std::string FReasonString;
  std::string FServerReference;
  int32_t FSessionExpiryInterval = 0;
  TbrzWSMQTTUserProperties FUserProperties;
};

// Authentication data is kept as the raw bytes ReadBinary returns, while the method and the reason
// are read as strings.
class TbrzWSMQTTAUTHProperties : public TbrzWSMQTTReadProperties {
 public:
  void Clear() override { *this = TbrzWSMQTTAUTHProperties(); }
  const std::string& ReasonString() const { return FReasonString; }
  const std::string& AuthenticationMethod() const { return FAuthenticationMethod; }
  const std::string& AuthenticationData() const { return FAuthenticationData; }
  const TbrzWSMQTTUserProperties& UserProperties() const { return FUserProperties; }

 protected:
  void ParseProperties(TbrzWSMQTTPropertyCursor& aCursor) override;

 private:
  std::string FReasonString;
  std::string FAuthenticationMethod;
  std::string FAuthenticationData;
  TbrzWSMQTTUserProperties FUserProperties;
};

}  // namespace brz
