/*
 * Holds the fixed texts a loop stream reports when it ends, as constexpr pointers to string
 * literals. Each report the stream builds is a std::string made from one of these, often joined to
 * detail such as the system's error text, the port or the bound, so the handler's StreamClosed
 * never receives these pointers themselves. Keeping every text here gives each reason a single
 * spelling.
 */
#pragma once
// Every text a loop stream reports in StreamClosed. Texts ending in ": " are followed by the system's,
// the TLS library's or the peer's detail.

namespace brz::msg {

// Reported with no error flag, both when the peer's end of input arrives while our own close is
// under way and when a WebSocket close frame answers the one we sent.
inline constexpr const char* kStreamClosed = "closed";
inline constexpr const char* kStreamClosedBeforeOpen = "closed before the connection was open";
// Reported with no error flag when a plain stream's input ends. It also stands as the detail when
// a failed TLS read, write or handshake has neither library nor system text.
inline constexpr const char* kStreamPeerClosed = "peer closed the connection";
inline constexpr const char* kStreamBadAddress = "not a numeric address: ";
inline constexpr const char* kStreamBadBindAddress = "not a numeric local address: ";
inline constexpr const char* kStreamSocketFailed = "cannot create a socket: ";
inline constexpr const char* kStreamBindFailed = "cannot bind the local address: ";
inline constexpr const char* kStreamConnectFailed = "connect failed: ";
// Comes from the timer that Connect sets when ConnectTimeoutMs is not zero. BecomeOpen cancels it,
// so it also covers the TLS handshake and the WebSocket upgrade.
inline constexpr const char* kStreamConnectTimeout = "connect timed out";
// Comes from the timer that Close sets when CloseTimeoutMs is not zero.
inline constexpr const char* kStreamCloseTimeout = "peer did not close in time";
inline constexpr const char* kStreamReadFailed = "read failed: ";
inline constexpr const char* kStreamWriteFailed = "write failed: ";
// Followed by the bound in bytes.
inline constexpr const char* kStreamQueueFull = "output queue full, the peer is not reading: over the bound of ";
inline constexpr const char* kStreamNoTLSContext = "a TLS stream needs a TLS context";
inline constexpr const char* kStreamTLSSessionFailed = "cannot create the TLS session: ";
inline constexpr const char* kStreamTLSVerifyFailed = "TLS certificate verification failed: ";
inline constexpr const char* kStreamTLSHandshakeFailed = "TLS handshake failed: ";
inline constexpr const char* kStreamTLSFailed = "TLS error: ";
// Used only for a TLS stream without WebSocket whose input ends outside a close of our own.
inline constexpr const char* kStreamTLSUnexpectedEOF = "peer closed the connection without TLS close_notify";
inline constexpr const char* kStreamTLSContextFailed = "cannot create the TLS context: ";
inline constexpr const char* kStreamTLSCAFailed = "cannot load the CA certificates: ";
inline constexpr const char* kStreamTLSCertFailed = "cannot load the client certificate: ";
inline constexpr const char* kStreamTLSKeyFailed = "cannot load the client key: ";
// Followed by the requested text, since only "1.2" and "1.3" are accepted.
inline constexpr const char* kStreamTLSVersionBad = "TLS version must be 1.2 or 1.3, not ";
inline constexpr const char* kStreamTLSCiphersBad = "cipher list refused: ";
inline constexpr const char* kStreamTLSALPNBad = "ALPN list refused: ";
inline constexpr const char* kStreamTLSKeyLogFailed = "cannot open the TLS key log: ";
// Followed by the status line of the reply.
inline constexpr const char* kStreamWSUpgradeRefused = "WebSocket upgrade refused: ";
inline constexpr const char* kStreamWSUpgradeBad = "bad WebSocket upgrade reply: ";
// Reported when input ends before the upgrade reply is complete.
inline constexpr const char* kStreamWSUpgradeClosed = "peer closed the connection during the WebSocket upgrade";
// Followed by the bound in bytes.
inline constexpr const char* kStreamWSTooBig = "WebSocket message too big: more than ";
inline constexpr const char* kStreamWSProtocolError = "WebSocket protocol error: ";
// Sent to the peer with close code 1003.
inline constexpr const char* kStreamWSText = "text frame received where binary frames are expected";
// Followed by the code and the reason, if any.
inline constexpr const char* kStreamWSPeerClose = "peer closed the WebSocket: ";
inline constexpr const char* kStreamWSNoCloseReply = "peer closed the connection without a WebSocket close frame";

}  // namespace brz::msg
