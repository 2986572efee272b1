#pragma once
// Stateless packet builders and decoders: every packet the client sends is built from its arguments
// alone, every packet it receives is decoded into a value of its own. Nothing is carried from one
// packet to the next, so any number of sessions and threads may use them at once.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/Bytes.h"
#include "mqtt/MQTTTypes.h"
#include "mqtt/TbrzWSMQTTHeaders.h"
#include "mqtt/TbrzWSMQTTOptions.h"
#include "mqtt/TbrzWSMQTTPackets.h"
#include "mqtt/TbrzWSMQTTProperties.h"

namespace brz {

struct TbrzWSMQTTConnectArgs {
  TwsMQTTVersion Version = TwsMQTTVersion::mqtt311;
  bool CleanSession = true;
  std::string_view ClientId;
  const TbrzWSMQTTAuthentication_Options* Authentication = nullptr;  // null: none
  const TbrzWSMQTTLWT_Options* Will = nullptr;                        // null or not Enabled: none
  bool KeepAliveEnabled = false;
  int32_t KeepAliveInterval = 0;
  const TbrzWSMQTTConnect_Properties* Properties = nullptr;  // null or not Enabled: an empty block
};

struct TbrzWSMQTTPublishArgs {
  TwsMQTTVersion Version = TwsMQTTVersion::mqtt311;
  uint16_t PacketIdentifier = 0;  // sent for QoS 1/2 only
  std::string_view Topic;
  std::string_view Payload;
  TmqttQoS QoS = TmqttQoS::mtqsAtMostOnce;
  bool Retain = false;
  bool Duplicate = false;
  const TbrzWSMQTTPublish_Properties* Properties = nullptr;  // null: an empty block
};

// Each appends one whole packet to aOut; on an error (a string or packet too long to encode) it
// raises and leaves aOut as it was. A properties pointer that is not null is written whatever its
// Enabled flag says (MQTT 5 only; 3.1.1 packets carry no properties).
void AppendConnect(TBytes& aOut, const TbrzWSMQTTConnectArgs& aArgs);
void AppendPublish(TBytes& aOut, const TbrzWSMQTTPublishArgs& aArgs);
void AppendSubscribe(TBytes& aOut, TwsMQTTVersion aVersion, uint16_t aPacketIdentifier, const TbrzWSTopics& aTopics,
                     const TbrzWSMQTTSubscribe_Properties* aProperties);
void AppendUnsubscribe(TBytes& aOut, TwsMQTTVersion aVersion, uint16_t aPacketIdentifier,
                       const TbrzWSTopics& aTopics, const TbrzWSMQTTUnsubscribe_Properties* aProperties);
// PUBACK, PUBREC, PUBREL or PUBCOMP: the identifier alone (reason code 0 under 5.0).
void AppendAck(TBytes& aOut, TmqttControlPacket aKind, uint16_t aPacketIdentifier);
void AppendPing(TBytes& aOut);
void AppendDisconnect(TBytes& aOut, TwsMQTTVersion aVersion, int32_t aReasonCode,
                      const TbrzWSMQTTDisconnect_Properties* aProperties);
void AppendAuth(TBytes& aOut, TwsMQTTVersion aVersion, bool aReAuthenticate,
                const TbrzWSMQTTAuth_Properties* aProperties);
// A fresh client identifier: 23 upper-case hexadecimal digits.
std::string NewClientIdentifier();

// Decoders over the body of one whole packet (the bytes after its fixed header). Each clears its
// target first and never reads past aSize; fields a short body lacks keep their defaults.
void DecodeConnack(const uint8_t* aBody, size_t aSize, TwsMQTTVersion aVersion, TbrzWSMQTTCONNACK& aPacket);
// aFirst: the first byte of the fixed header (QoS, retain and DUP flags).
void DecodePublish(uint8_t aFirst, const uint8_t* aBody, size_t aSize, TwsMQTTVersion aVersion,
                   TbrzWSMQTTPUBLISH& aPacket);
void DecodeAck(TmqttControlPacket aKind, const uint8_t* aBody, size_t aSize, TwsMQTTVersion aVersion,
               TbrzWSMQTTReasonPacket<TbrzWSMQTTPUBSUBACKProperties>& aPacket);
// SUBACK or UNSUBACK.
void DecodeCodes(TmqttControlPacket aKind, const uint8_t* aBody, size_t aSize, TwsMQTTVersion aVersion,
                 TbrzWSMQTTCodesPacket& aPacket);
// Under 5.0 only; aSize > 0.
void DecodeDisconnect(const uint8_t* aBody, size_t aSize, TbrzWSMQTTDISCONNECT& aPacket);
void DecodeAuth(const uint8_t* aBody, size_t aSize, TbrzWSMQTTAUTH& aPacket);

}  // namespace brz
