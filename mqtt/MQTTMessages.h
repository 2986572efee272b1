/*
 * Holds the fixed texts of the MQTT layer as compile-time character arrays: the codec's error
 * messages and the names shown for MQTT 5 reason codes and MQTT 3.1.1 CONNACK return codes. The
 * codec throws its error texts as exception messages, as when a too-long string or a malformed
 * variable integer is met, while the reason names only label codes for the user, so changing a
 * text changes what people see and nothing on the wire.
 */
#pragma once
// Every literal text of the MQTT layer: error messages and the reason names shown to the user.

namespace brz::msg {

// Errors of the codec.
inline constexpr char kMQTTMalformedVarInteger[] = "Malformed variable byte integer.";
// The limit is the largest length a two-byte big-endian prefix can hold, since MQTT strings carry
// such a prefix.
inline constexpr char kMQTTStringTooLong[] = "MQTT string longer than 65535 bytes.";
// 268435455 is 2^28 - 1, the largest value a four-byte variable byte integer can carry, with seven
// value bits per byte, so no remaining length can exceed it.
inline constexpr char kMQTTPacketTooLarge[] = "MQTT packet longer than 268435455 bytes.";

// MQTT 5 reason codes.
inline constexpr char kMQTTReasonSuccess[] = "Success";
// In MQTT 5 this name shares code 0 with Success and Granted QoS 0; which one applies depends on
// the packet the code arrives in, a DISCONNECT here.
inline constexpr char kMQTTReasonNormalDisconnection[] = "Normal disconnection";
// The three grant names answer each topic filter of a SUBACK with the QoS the broker actually
// allows, which may be lower than the one asked for.
inline constexpr char kMQTTReasonGrantedQoS0[] = "Granted QoS 0";
inline constexpr char kMQTTReasonGrantedQoS1[] = "Granted QoS 1";
inline constexpr char kMQTTReasonGrantedQoS2[] = "Granted QoS 2";
// Like the other names before Unspecified error, this code means the request did not fail.
inline constexpr char kMQTTReasonDisconnectWithWill[] = "Disconnect with Will Message";
inline constexpr char kMQTTReasonNoMatchingSubscribers[] = "No matching subscribers";
inline constexpr char kMQTTReasonNoSubscriptionExisted[] = "No subscription existed";
inline constexpr char kMQTTReasonContinueAuthentication[] = "Continue authentication";
inline constexpr char kMQTTReasonReAuthenticate[] = "Re-authenticate";
// From here on the names stand for failure codes, which MQTT 5 places at 0x80 and above.
inline constexpr char kMQTTReasonUnspecifiedError[] = "Unspecified error";
inline constexpr char kMQTTReasonMalformedPacket[] = "Malformed Packet";
inline constexpr char kMQTTReasonProtocolError[] = "Protocol Error";
inline constexpr char kMQTTReasonImplementationSpecificError[] = "Implementation specific error";
inline constexpr char kMQTTReasonUnsupportedProtocolVersion[] = "Unsupported Protocol Version";
inline constexpr char kMQTTReasonClientIdentifierNotValid[] = "Client Identifier not valid";
inline constexpr char kMQTTReasonBadUserNameOrPassword[] = "Bad User Name or Password";
inline constexpr char kMQTTReasonNotAuthorized[] = "Not authorized";
inline constexpr char kMQTTReasonServerUnavailable[] = "Server unavailable";
inline constexpr char kMQTTReasonServerBusy[] = "Server busy";
inline constexpr char kMQTTReasonBanned[] = "Banned";
inline constexpr char kMQTTReasonServerShuttingDown[] = "Server shutting down";
inline constexpr char kMQTTReasonBadAuthenticationMethod[] = "Bad authentication method";
inline constexpr char kMQTTReasonKeepAliveTimeout[] = "Keep Alive timeout";
// Sent when another connection with the same client identifier has replaced this one, so
// reconnecting with that identifier can take the session back and forth.
inline constexpr char kMQTTReasonSessionTakenOver[] = "Session taken over";
inline constexpr char kMQTTReasonTopicFilterInvalid[] = "Topic Filter invalid";
inline constexpr char kMQTTReasonTopicNameInvalid[] = "Topic Name invalid";
inline constexpr char kMQTTReasonPacketIdentifierInUse[] = "Packet Identifier in use";
inline constexpr char kMQTTReasonPacketIdentifierNotFound[] = "Packet Identifier not found";
inline constexpr char kMQTTReasonReceiveMaximumExceeded[] = "Receive Maximum exceeded";
inline constexpr char kMQTTReasonTopicAliasInvalid[] = "Topic Alias invalid";
inline constexpr char kMQTTReasonPacketTooLarge[] = "Packet too large";
inline constexpr char kMQTTReasonMessageRateTooHigh[] = "Message rate too high";
inline constexpr char kMQTTReasonQuotaExceeded[] = "Quota exceeded";
inline constexpr char kMQTTReasonAdministrativeAction[] = "Administrative action";
inline constexpr char kMQTTReasonPayloadFormatInvalid[] = "Payload format invalid";
inline constexpr char kMQTTReasonRetainNotSupported[] = "Retain not supported";
inline constexpr char kMQTTReasonQoSNotSupported[] = "QoS not supported";
// This name and Server moved usually travel with a server reference property that names where to
// connect instead.
inline constexpr char kMQTTReasonUseAnotherServer[] = "Use another server";
inline constexpr char kMQTTReasonServerMoved[] = "Server moved";
inline constexpr char kMQTTReasonSharedSubscriptionsNotSupported[] = "Shared Subscriptions not supported";
inline constexpr char kMQTTReasonConnectionRateExceeded[] = "Connection rate exceeded";
inline constexpr char kMQTTReasonMaximumConnectTime[] = "Maximum connect time";
inline constexpr char kMQTTReasonSubscriptionIdentifiersNotSupported[] = "Subscription Identifiers not supported";
inline constexpr char kMQTTReasonWildcardSubscriptionsNotSupported[] = "Wildcard Subscriptions not supported";

// MQTT 3.1.1 CONNACK return codes.
inline constexpr char kMQTTConnackAccepted[] = "Connection Accepted";
inline constexpr char kMQTTConnackBadProtocolVersion[] = "Connection Refused, unacceptable protocol version";
inline constexpr char kMQTTConnackIdentifierRejected[] = "Connection Refused, identifier rejected";
inline constexpr char kMQTTConnackServerUnavailable[] = "Connection Refused, Server unavailable";
inline constexpr char kMQTTConnackBadUserNameOrPassword[] = "Connection Refused, bad user name or password";
inline constexpr char kMQTTConnackNotAuthorized[] = "Connection Refused, not authorized";

}  // namespace brz::msg
