#pragma once
// Every literal text of the MQTT client engine.

namespace brz::msg {

// Sub-protocol name offered in the WebSocket handshake and used to route a connection's events.
inline constexpr char kMQTTProtocolName[] = "mqtt";
// Keep-alive failure: PINGRESP stayed away too long.
inline constexpr char kMQTTHeartBeatTimeout[] = "HeartBeat Timeout exceeded.";

// Protocol violations of the broker: the connection is dropped with one of these.
inline constexpr char kMQTTPacketBeforeConnack[] = "MQTT protocol error: a packet other than CONNACK arrived before CONNACK.";
inline constexpr char kMQTTSecondConnack[] = "MQTT protocol error: a second CONNACK arrived.";
inline constexpr char kMQTTPublishQoS3[] = "MQTT protocol error: PUBLISH with QoS 3.";
inline constexpr char kMQTTTopicNotUTF8[] = "MQTT protocol error: PUBLISH topic is not valid UTF-8.";
// Publishes the engine gives up, each said once on the diagnostics stream.
inline constexpr char kMQTTPublishNoConnection[] = "publish to '%s' (QoS 0) dropped: no connection";
inline constexpr char kMQTTOutboxFull[] =
    "publish to '%s' refused: %d publishes already wait for a connection";
inline constexpr char kMQTTPublishAbandoned[] =
    "publish %d to '%s' (QoS 2) not sent again: the connection was lost after PUBREC and the new session "
    "cannot complete it";

// A broker that answers a QoS 2 publish with PUBACK delivered it at most as QoS 1.
inline constexpr char kMQTTQoS2Downgraded[] =
    "publish %d (QoS 2) acknowledged with PUBACK: the broker downgraded it to QoS 1, exactly-once delivery "
    "is not assured";

// A 5.0 CONNECT refused for its protocol version, or answered by a close before any CONNACK.
inline constexpr char kMQTTVersionRefused5[] =
    "the broker refused MQTT 5.0 (%s): it may support MQTT 3.1.1 only; try "
    "{\"message\":\"api\", \"protocol\":\"mqtt\", \"params\":{\"version\":\"3.1.1\"}}";
inline constexpr char kMQTTClosedBeforeConnack5[] =
    "the connection ended before CONNACK: if the broker supports MQTT 3.1.1 only, try "
    "{\"message\":\"api\", \"protocol\":\"mqtt\", \"params\":{\"version\":\"3.1.1\"}}";

}  // namespace brz::msg
