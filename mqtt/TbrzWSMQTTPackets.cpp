/*
 * Names MQTT reason codes for logs and packet fields. One code can mean different things per
 * packet type (0x00 is success, normal disconnection or granted QoS 0). So each ReasonTable entry
 * pairs a code with a bit mask of the packet types that define it, and ReasonCodeName returns the
 * first entry matching both. ConnackTable instead maps MQTT 3.1.1 CONNACK return codes by index.
 * The PUBLISH payload is decoded to text only on request.
 */
#include "mqtt/TbrzWSMQTTPackets.h"

#include "common/Text.h"

#include <initializer_list>

#include "mqtt/MQTTMessages.h"

namespace brz {

namespace {

using P = TmqttControlPacket;

// One bit per packet type; the enum's value must stay below 16 to fit in the uint16_t mask.
constexpr uint16_t Bit(P aPacket) { return static_cast<uint16_t>(1u << static_cast<unsigned>(aPacket)); }

// Being constexpr, the masks are built at compile time. For example, Set({CONNACK, DISCONNECT}) is
// Bit(CONNACK) | Bit(DISCONNECT).
constexpr uint16_t Set(std::initializer_list<P> aPackets) {
  uint16_t result = 0;
  for (auto packet : aPackets) result = static_cast<uint16_t>(result | Bit(packet));
  return result;
}

struct TReasonEntry {
  uint8_t Code;
  // Mask of the packet types for which Code carries Name.
  uint16_t Packets;
  const char* Name;
};

// Shared masks for codes that several packet types define alike; a new code with the same set can
// reuse them.
constexpr uint16_t ConnAckPubAckPubRecDisc = Set({P::mtcpCONNACK, P::mtcpPUBACK, P::mtcpPUBREC, P::mtcpDISCONNECT});
constexpr uint16_t GeneralFailure =
    Set({P::mtcpCONNACK, P::mtcpPUBACK, P::mtcpPUBREC, P::mtcpSUBACK, P::mtcpUNSUBACK, P::mtcpDISCONNECT});
constexpr uint16_t ConnAckDisc = Set({P::mtcpCONNACK, P::mtcpDISCONNECT});
constexpr uint16_t SubAckDisc = Set({P::mtcpSUBACK, P::mtcpDISCONNECT});

// The three 0x00 entries have disjoint masks, so their order does not change any lookup.
constexpr TReasonEntry ReasonTable[] = {
    {0x00, Set({P::mtcpCONNACK, P::mtcpPUBACK, P::mtcpPUBREC, P::mtcpPUBREL, P::mtcpPUBCOMP, P::mtcpUNSUBACK, P::mtcpAUTH}),
     msg::kMQTTReasonSuccess},
    {0x00, Bit(P::mtcpDISCONNECT), msg::kMQTTReasonNormalDisconnection},
    {0x00, Bit(P::mtcpSUBACK), msg::kMQTTReasonGrantedQoS0},
    {0x01, Bit(P::mtcpSUBACK), msg::kMQTTReasonGrantedQoS1},
    {0x02, Bit(P::mtcpSUBACK), msg::kMQTTReasonGrantedQoS2},
    {0x04, Bit(P::mtcpDISCONNECT), msg::kMQTTReasonDisconnectWithWill},
    {0x10, Set({P::mtcpPUBACK, P::mtcpPUBREC}), msg::kMQTTReasonNoMatchingSubscribers},
    {0x11, Bit(P::mtcpUNSUBACK), msg::kMQTTReasonNoSubscriptionExisted},
    {0x18, Bit(P::mtcpAUTH), msg::kMQTTReasonContinueAuthentication},
    {0x19, Bit(P::mtcpAUTH), msg::kMQTTReasonReAuthenticate},
    {0x80, GeneralFailure, msg::kMQTTReasonUnspecifiedError},
    {0x81, ConnAckDisc, msg::kMQTTReasonMalformedPacket},
    {0x82, ConnAckDisc, msg::kMQTTReasonProtocolError},
    {0x83, GeneralFailure, msg::kMQTTReasonImplementationSpecificError},
    {0x84, Bit(P::mtcpCONNACK), msg::kMQTTReasonUnsupportedProtocolVersion},
    {0x85, Bit(P::mtcpCONNACK), msg::kMQTTReasonClientIdentifierNotValid},
    {0x86, Bit(P::mtcpCONNACK), msg::kMQTTReasonBadUserNameOrPassword},
    {0x87, GeneralFailure, msg::kMQTTReasonNotAuthorized},
    {0x88, Bit(P::mtcpCONNACK), msg::kMQTTReasonServerUnavailable},
    {0x89, ConnAckDisc, msg::kMQTTReasonServerBusy},
    {0x8A, Bit(P::mtcpCONNACK), msg::kMQTTReasonBanned},
    {0x8B, Bit(P::mtcpDISCONNECT), msg::kMQTTReasonServerShuttingDown},
    {0x8C, ConnAckDisc, msg::kMQTTReasonBadAuthenticationMethod},
    {0x8D, Bit(P::mtcpDISCONNECT), msg::kMQTTReasonKeepAliveTimeout},
    {0x8E, Bit(P::mtcpDISCONNECT), msg::kMQTTReasonSessionTakenOver},
    {0x8F, Set({P::mtcpSUBACK, P::mtcpUNSUBACK, P::mtcpDISCONNECT}), msg::kMQTTReasonTopicFilterInvalid},
    {0x90, ConnAckPubAckPubRecDisc, msg::kMQTTReasonTopicNameInvalid},
    {0x91, Set({P::mtcpPUBACK, P::mtcpPUBREC, P::mtcpSUBACK, P::mtcpUNSUBACK}), msg::kMQTTReasonPacketIdentifierInUse},
    {0x92, Set({P::mtcpPUBREL, P::mtcpPUBCOMP}), msg::kMQTTReasonPacketIdentifierNotFound},
    {0x93, Bit(P::mtcpDISCONNECT), msg::kMQTTReasonReceiveMaximumExceeded},
    {0x94, Bit(P::mtcpDISCONNECT), msg::kMQTTReasonTopicAliasInvalid},
    {0x95, ConnAckDisc, msg::kMQTTReasonPacketTooLarge},
    {0x96, Bit(P::mtcpDISCONNECT), msg::kMQTTReasonMessageRateTooHigh},
    {0x97, Set({P::mtcpCONNACK, P::mtcpPUBACK, P::mtcpPUBREC, P::mtcpSUBACK, P::mtcpDISCONNECT}), msg::kMQTTReasonQuotaExceeded},
    {0x98, Bit(P::mtcpDISCONNECT), msg::kMQTTReasonAdministrativeAction},
    {0x99, ConnAckPubAckPubRecDisc, msg::kMQTTReasonPayloadFormatInvalid},
    {0x9A, ConnAckDisc, msg::kMQTTReasonRetainNotSupported},
    {0x9B, ConnAckDisc, msg::kMQTTReasonQoSNotSupported},
    {0x9C, ConnAckDisc, msg::kMQTTReasonUseAnotherServer},
    {0x9D, ConnAckDisc, msg::kMQTTReasonServerMoved},
    {0x9E, SubAckDisc, msg::kMQTTReasonSharedSubscriptionsNotSupported},
    {0x9F, ConnAckDisc, msg::kMQTTReasonConnectionRateExceeded},
    {0xA0, Bit(P::mtcpDISCONNECT), msg::kMQTTReasonMaximumConnectTime},
    {0xA1, SubAckDisc, msg::kMQTTReasonSubscriptionIdentifiersNotSupported},
    {0xA2, SubAckDisc, msg::kMQTTReasonWildcardSubscriptionsNotSupported},
};

// The index is the return code, from 0 (accepted) to 5 (not authorized).
constexpr const char* ConnackTable[] = {
    msg::kMQTTConnackAccepted,          msg::kMQTTConnackBadProtocolVersion,    msg::kMQTTConnackIdentifierRejected,
    msg::kMQTTConnackServerUnavailable, msg::kMQTTConnackBadUserNameOrPassword, msg::kMQTTConnackNotAuthorized,
};

}  // namespace

std::string ReasonCodeName(TmqttControlPacket aPacket, int32_t aCode) {
  // Code widens to int, so a negative code or one above 255 matches nothing and falls through to
  // the empty result.
  for (const auto& entry : ReasonTable) {
    if (entry.Code == aCode && (entry.Packets & Bit(aPacket)) != 0) return entry.Name;
  }
  // Empty for an undefined pair, such as 0x04 with PUBACK, which only DISCONNECT defines.
  return {};
}

std::string ConnackReturnCodeName(int32_t aCode) {
  // Rejects negatives and any code of 6 or more before indexing.
  if (aCode < 0 || aCode >= static_cast<int32_t>(std::size(ConnackTable))) return {};
  return ConnackTable[aCode];
}

// Decodes the stored bytes on each call; nothing is cached.
std::string TbrzWSMQTTPUBLISH::Text() const { return BytesToUTF8Text(FPayload); }

}  // namespace brz
