/*
 * Holds the program's fixed texts as constants with no code of their own. They come in three
 * forms: printf-style format lines whose %s, %d and %zu slots are filled when printed, suffixes
 * meant to be appended to another line, and arrays of help and banner lines written one element
 * per line. The two host macros exist only to splice a host into help literals by adjacent-literal
 * concatenation. They are undefined right after, so they never reach a file that includes this
 * header.
 */
#pragma once
// Every fixed text the console program prints.

namespace brz::msg {

// Every diagnostic line on standard error starts with the program's name.
inline constexpr const char* kDiagnosticPrefix = "brzmqtt: ";
// A secret as remote operators see it.
inline constexpr const char* kMaskedSecret = "***";
// A console line over the -maxline limit, and a limit that is no size.
inline constexpr const char* kLineTooLong =
    "a console line longer than %zu bytes (-maxline) was not run; reading goes on with the next line";
// The slot is the -maxline argument as it was given; the wording lists the K, M and G suffixes the
// limit accepts.
inline constexpr const char* kBadMaxLine =
    "'%s' is not a valid line limit for -maxline (a number of bytes, optionally with K, M or G)";

inline constexpr const char* kBanner[] = {
    "written by Corvane.",
    "version 2023.1.0",
    "   (c) 2023 Corvane. All rights reserved.",
    "   Email : support@corvane.example",
    "   Web : https://www.corvane.example",
};

// Each element is one output line; the two empty strings at the end give blank lines before the
// next block.
inline constexpr const char* kHelpBase[] = {
    "***TCP Server***",
    "***Start application using the following parameters***",
    "[enable server on port 8080] -server",
    "[enable server on port 4000] -server -server.port 4000",
    "[enable server on ip 192.168.1.1 and port 5000] -server -server.ip 192.168.1.1 -server.port 5000",
    "",
    "",
};

// Host of the public echo service named in the help text.
#define BRZ_ECHO_HOST "echo.corvane.example"
// Host of the public MQTT test broker named in the help text.
#define BRZ_BROKER_HOST "broker.corvane.example"

// Adjacent string literals join at compile time, so the host macro becomes part of each URL. Apart
// from headings and blank lines, each element is a description followed by the JSON command to
// type.
inline constexpr const char* kHelpWSClient[] = {
    "***brzWebSocketClient usage***",
    "***BASICS***",
    "[open a new websocket connection] {\"message\":\"open\", \"params\":{\"url\": \"ws://" BRZ_ECHO_HOST "\"}}",
    "[open a new tcp connection] {\"message\":\"open\", \"params\":{\"url\": \"tcp://" BRZ_ECHO_HOST "\"}}",
    "[send a message to server] {\"message\":\"write\", \"params\":{\"text\": \"My First Message\"}}",
    "[broadcast a message to all clients] {\"message\":\"broadcast\", \"params\":{\"text\": \"My First Message\"}}",
    "[close connection] {\"message\":\"close\"}",
    "[close connection with code] {\"message\":\"close\", \"params\":{\"code\": 1000}}",
    "",
    "***OPTIONS***",
    "[enable heartbeat every 30 seconds] {\"message\":\"heartbeat\", \"params\":{\"heartbeat\":{\"enabled\": true, "
    "\"interval\": 30}}}",
    "[enable watchdog every 10 seconds} {\"message\":\"watchdog\", \"params\":{\"watchdog\":{\"enabled\": true, "
    "\"interval\": 10}}}",
};

// Starts with two blank lines so it reads as its own section after another block. Beyond open, the
// MQTT examples carry "protocol":"mqtt", which the WebSocket examples never do.
inline constexpr const char* kHelpMQTT[] = {
    "",
    "",
    "***brzMQTTClient usage***",
    "***BASICS***",
    "[open a new TCP MQTT connection] {\"message\":\"open\", \"params\":{\"url\": \"tcp://" BRZ_BROKER_HOST ":1883\"}}",
    "[open a new WebSocket MQTT connection] {\"message\":\"open\", \"params\":{\"url\": \"ws://" BRZ_BROKER_HOST
    ":8080\"}}",
    "[subscribe to topic \"myTopic\"] {\"message\":\"subscribe\", \"protocol\":\"mqtt\", \"params\":{\"topic\": "
    "\"myTopic\"}}",
    "[publish message \"My First Message\" in channel \"myTopic\"] {\"message\":\"publish\", \"protocol\":\"mqtt\", "
    "\"params\":{\"topic\": \"myTopic\", \"text\":\"My First Message\"}}",
    "[unsubscribe from topic \"myTopic\"] {\"message\":\"unsubscribe\", \"protocol\":\"mqtt\", \"params\":{\"topic\": "
    "\"myTopic\"}}",
    "[close connection] {\"message\":\"disconnect\", \"protocol\":\"mqtt\"}",
    "",
    "***OPTIONS***",
    "[enable mqtt 5.0] {\"message\":\"api\", \"protocol\":\"mqtt\", \"params\":{\"version\":\"5.0\"}}",
    "[enable authentication] {\"message\":\"authentication\", \"protocol\":\"mqtt\", \"params\":{\"enabled\":true, "
    "\"username\":\"user\", \"password\":\"mellow\"}}",
    "[enable heartbeat every 30 seconds] {\"message\":\"heartbeat\", \"protocol\":\"mqtt\", \"params\":{\"enabled\": "
    "true, \"interval\": 30}}",
};

#undef BRZ_ECHO_HOST
#undef BRZ_BROKER_HOST

// Both slots are strings, so the port is passed as text, not as a number.
inline constexpr const char* kServerListening = "Server Listening on %s:%s";

// Diagnostics (after "brzmqtt: ").
inline constexpr const char* kNotValidJSON = "line is not valid JSON: column %d: %s; nothing run";
inline constexpr const char* kNotACommand = "line is not a JSON command with a \"message\"; ignored";
inline constexpr const char* kUnknownCommand = "unknown command \"%s\"; command ignored";
inline constexpr const char* kUnknownMQTTCommand = "unknown MQTT command \"%s\"; command ignored";
// A suffix with no slots, appended to another diagnostic to say the command was dropped.
inline constexpr const char* kCommandIgnored = "; command ignored";
// The first slot is the command and the second the skipped member; the wording reports only the
// member as ignored, not the command.
inline constexpr const char* kUnknownMemberIgnored = "%s: unknown member \"%s\" ignored";
inline constexpr const char* kPublishNoPayload = "no text, hex or base64, but an unknown member \"%s\"";
// The second slot names the settings object the command expects, as in the help examples
// {"heartbeat":{...}}.
inline constexpr const char* kTimerMisplaced =
    "%s: its settings go inside \"params\":{\"%s\":{\"enabled\": ..., \"interval\": ...}}; command ignored";
// Three slots: the command, the member, and the reason it could not be converted.
inline constexpr const char* kConvertErrorMember = "%s: member \"%s\": %s; command ignored";
// The first slot is the version given, the second the version used instead.
inline constexpr const char* kApiVersionUnknown = "api: version %s is not known; MQTT %s used (give 5 or 3.1.1)";
inline constexpr const char* kApiVersionMissing = "api: no version given; MQTT %s used (give 5 or 3.1.1)";
// Slots in order: the port used, the URL scheme, and the port again for the example URL.
inline constexpr const char* kOpenDefaultPort =
    "open: no port in the URL; port %s used (for an MQTT broker write %s://host:%s)";
inline constexpr const char* kOpenBindNotString = "open: bind must be a string (got %s); command ignored";
inline constexpr const char* kOpenBadBind =
    "open: bind must be a local IPv4 or IPv6 address such as 127.0.0.2 or ::1 (got \"%s\"); command ignored";
inline constexpr const char* kUnknownSwitch = "unknown switch \"%s\" (see brzmqtt --help)";
// Begins with "; " so it continues a kUnknownSwitch line rather than standing alone.
inline constexpr const char* kUnknownSwitchMosquitto =
    "; options as mosquitto_pub and mosquitto_sub take them go to the one-line commands: brzmqtt pub ..., brzmqtt sub ...";
inline constexpr const char* kNeedsMQTT5 = "%s need MQTT 5.0 (send api version 5.0 first)";
// The wording tells the user that a bad qos is not refused but downgraded to QoS 0.
inline constexpr const char* kPublishQoSFallback = "publish: qos must be 0, 1 or 2 (got %s); published at QoS 0";
inline constexpr const char* kPropertiesAfterApi =
    "%s: properties are kept but sent only under MQTT 5.0 (api version 5.0)";
// Commands that wait for their session.
inline constexpr const char* kNotSentNoSession = "%s: not sent: no connection (open one first); command ignored";
inline constexpr const char* kNotSentSessionFailed = "%s: not sent: the connection failed (%s); command ignored";
// The QoS 0 line says the publish is lost, while the QoS 1/2 line below says it is kept for the
// next connection.
inline constexpr const char* kPublishNotSentQoS0 = "publish to '%s' (QoS 0) not sent: the connection failed (%s)";
inline constexpr const char* kPublishWaitsForSession =
    "publish to '%s' (QoS %d) not sent yet: the connection failed (%s); it waits for the next connection";
// These reasons carry no prefix and no closing mark, so they fit the "(%s)" of the not-sent lines
// above.
inline constexpr const char* kNoConnackWithin = "no CONNACK within %d ms";
inline constexpr const char* kBrokerRefused = "the broker refused it: %s";
inline constexpr const char* kConnectionClosed = "the connection closed";
inline constexpr const char* kClosedBeforeConnack = "the connection closed before the CONNACK";
inline constexpr const char* kNoConnectionOpened = "no connection was opened";
inline constexpr const char* kDrainRanOut = "-drain ran out";
// Slots: the number of publishes, the reason, and the exit status the program ends with.
inline constexpr const char* kNeverSentAtEnd = "%d QoS 1/2 publish(es) never sent: %s; exit status %d";
inline constexpr const char* kUnacknowledgedAtEnd =
    "%d QoS 1/2 publish(es) sent but not acknowledged before the end (%s); exit status %d";
inline constexpr const char* kOpenWhileConnected =
    "open: a connection is already open or being opened (send close first); command ignored";
inline constexpr const char* kBroadcastPrefix = "#brz_broadcast:";
// Without details nothing prints an unsubscribe line under 3.1.1, so such a wait could only time out.
inline constexpr const char* kWaitUnsubscribe311 =
    "under MQTT 3.1.1 an UNSUBACK prints an unsubscribe line only with output details on "
    "({\"message\":\"output\", \"params\":{\"details\":true}})";

}  // namespace brz::msg
