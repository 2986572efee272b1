/*
 * Constant C strings for the remote-control server: handshake errors, WebSocket handshake response
 * lines, HTTP refusal statuses and bodies, and console lines about operators and options. Those
 * holding %s or %d are printf-style templates, so each caller must pass matching arguments in the
 * order the placeholders appear. None carries a line terminator, so whoever writes a status or
 * header line adds it.
 */
#pragma once
// Every literal text of the remote-control server.

namespace brz::msg {

// Handshake and classification errors.
inline constexpr const char* kErrorDecodingGET = "Error Decoding Header: GET";
inline constexpr const char* kErrorDecodingWebSocket = "Error Decoding Header: WebSocket";
inline constexpr const char* kErrorDecodingUpgrade = "Error Decoding Header: Upgrade";
inline constexpr const char* kErrorDecodingKey = "Error Decoding Header: WebSocket-Key";
// One %s: the requested protocol's name.
inline constexpr const char* kErrorProtocolNotSupported = "Error Protocol: %s not supported.";
// One %s: the origin the client sent.
inline constexpr const char* kOriginNotAllowed = "Origin %s not allowed";
inline constexpr const char* kErrorDecodingHixieKey = "Error decoding sec-webSocket-key.";
inline constexpr const char* kErrorStartingSSL = "Error starting SSL connection.";
inline constexpr const char* kConnectionRejected = "Connection rejected by server.";
inline constexpr const char* kHeartBeatTimeout = "HeartBeat Timeout exceeded.";
// Limits on hostile peers.
inline constexpr const char* kRequestHeaderTooLarge = "Request header too large.";
inline constexpr const char* kHandshakeTimeout = "Handshake time-out: no complete request received.";

// Handshake response lines.
inline constexpr const char* kServerHeader = "Server: brzWebSockets 2023.2.0";
inline constexpr const char* kRFC6455StatusLine = "HTTP/1.1 101 Switching Protocols";
inline constexpr const char* kRFC6455UpgradeLine = "Upgrade: websocket";
inline constexpr const char* kConnectionUpgradeLine = "Connection: Upgrade";
// Each prefix ends with its separating space, so the value is appended directly after it.
inline constexpr const char* kProtocolLinePrefix = "Sec-WebSocket-Protocol: ";
inline constexpr const char* kAcceptLinePrefix = "Sec-WebSocket-Accept: ";
inline constexpr const char* kHixie76StatusLine = "HTTP/1.1 101 WebSocket Protocol Handshake";
inline constexpr const char* kHixie76UpgradeLine = "Upgrade: WebSocket";
inline constexpr const char* kHixie76OriginPrefix = "Sec-WebSocket-Origin: ";
inline constexpr const char* kHixie76LocationPrefix = "Sec-WebSocket-Location: ws://";
// Sent as a complete line with a wildcard value rather than as a prefix.
inline constexpr const char* kHixie76AnyProtocol = "Sec-WebSocket-Protocol: *";

// The answer to a plain HTTP request: the server serves no documents.
inline constexpr const char* kHTTPNotFoundStatus = "HTTP/1.1 404 Not Found";
inline constexpr const char* kHTTPNotFoundBody = "Not Found";
// An upgrade asking only for sub-protocols the server does not speak.
inline constexpr const char* kHTTPBadRequestStatus = "HTTP/1.1 400 Bad Request";
// One %s: the sub-protocols the client asked for; used when the server offers none.
inline constexpr const char* kHTTPNoSubProtocolBody =
    "Sub-protocol not supported: %s. This server speaks no sub-protocol: connect without Sec-WebSocket-Protocol.";
// Two %s, in order: the sub-protocols requested, then the ones the server offers.
inline constexpr const char* kHTTPSubProtocolBody = "Sub-protocol not supported: %s. Offered: %s.";
// Upgrades refused by the operator gate.
inline constexpr const char* kHTTPUnauthorizedStatus = "HTTP/1.1 401 Unauthorized";
// TOKEN here is literal text for the reader, not a placeholder, so no argument is consumed.
inline constexpr const char* kHTTPUnauthorizedBody = "A token is required: Authorization: Bearer TOKEN or ?token=TOKEN";
inline constexpr const char* kHTTPForbiddenStatus = "HTTP/1.1 403 Forbidden";
inline constexpr const char* kHTTPForbiddenOriginBody = "Origin not allowed";
// Both refusal lines start with the client and its address (%s, %s); the origin variant adds the
// refused origin as a third %s.
inline constexpr const char* kUpgradeRefusedToken = "Client %s from %s refused: no valid token";
inline constexpr const char* kUpgradeRefusedOrigin = "Client %s from %s refused: origin %s not allowed";
// Requests whose Host names no address of this server (DNS rebinding), without a token.
inline constexpr const char* kHTTPForbiddenHostBody =
    "Host not allowed: use 127.0.0.1 or localhost, the address the server listens on, a name given by "
    "-server.host, or set a token";
// Client, address, then the Host value that matched none of the allowed names.
inline constexpr const char* kRequestRefusedHost = "Client %s from %s refused: host %s not allowed";
// Wrong tokens: an address that failed too often waits, and the console gets a summary per interval.
inline constexpr const char* kHTTPTooManyRequestsStatus = "HTTP/1.1 429 Too Many Requests";
// One %d: the seconds left before that address may try again.
inline constexpr const char* kHTTPTooManyTokensBody = "Too many wrong tokens from this address: try again in %d s";
// Client, address (%s, %s), then the waiting seconds (%d).
inline constexpr const char* kRefusedWaiting = "Client %s from %s refused: too many wrong tokens, waits %d s";
// Four %d in order: refused operators, interval seconds, distinct addresses, and refusals made
// without reading the request while the address waited.
inline constexpr const char* kTokenRefusalSummary =
    "Remote control: %d more operators refused for want of a valid token in the last %d s (addresses: %d; "
    "refused unheard while their address waited: %d)";
// The page served on GET /.
inline constexpr const char* kHTTPOKStatus = "HTTP/1.1 200 OK";

// Remote-control intake lines.
inline constexpr const char* kClientConnectedFrom = "Client %s connected from %s";
// Used without placeholders, unlike the From variants, which take client and address.
inline constexpr const char* kClientConnected = "Client connected";
inline constexpr const char* kClientDisconnectedFrom = "Client %s disconnected from %s";
inline constexpr const char* kClientDisconnected = "Client disconnected";
// One %d: the byte limit on a command line.
inline constexpr const char* kCommandLineTooLong = "Command line longer than %d bytes.";
// The escaped quotes spell the JSON example literally; the string has no placeholder.
inline constexpr const char* kRawNotAuthorized =
    "not authorized: the first command must be {\"message\":\"auth\", \"params\":{\"token\":\"...\"}}";
inline constexpr const char* kRawRefused = "Client %s from %s refused: no valid token";
inline constexpr const char* kRawWaiting = "too many wrong tokens from this address: try again in %d s";
// Client (%s) and the reason it was dropped (%s).
inline constexpr const char* kOperatorDropped = "Client %s dropped: %s";
// One %d: the byte limit on waiting event lines.
inline constexpr const char* kOutboxOverflow = "more than %d bytes of event lines waiting";
// One %s: the listening address.
inline constexpr const char* kNoTokenWarning =
    "brzmqtt: warning: remote control listens on %s without a token: anyone who reaches the port drives the "
    "session (set -server.token or BRZ_SERVER_TOKEN)";
// Neither option message has a placeholder; both report invalid server options.
inline constexpr const char* kServerTLSHalf = "-server.cert and -server.key must be given together";
inline constexpr const char* kServerTokenEmpty = "-server.token needs a value (or set BRZ_SERVER_TOKEN)";

}  // namespace brz::msg
