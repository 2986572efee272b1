#pragma once
// Every fixed text of the compression extensions. The frame codec wraps the extension errors in
// its own texts (websocket/TbrzWSFrameMessages.h).

namespace brz::msg {

inline constexpr const char* kInvalidWindowBits = "Invalid Value for WindowBits %d";
inline constexpr const char* kZLibError = "ZLib Error (%d)";
inline constexpr const char* kInflatedMessageTooLarge = "Inflated Message exceeds the limit of %d bytes";
inline constexpr const char* kInvalidMemLevel = "Invalid Value for MemLevel %d";

// Header line prefix and the extension tokens.
inline constexpr const char* kExtensionsHeader = "Sec-WebSocket-Extensions: ";
inline constexpr const char* kPerMessageDeflate = "permessage-deflate";
inline constexpr const char* kDeflateFrame = "x-webkit-deflate-frame";
inline constexpr const char* kClientMaxWindowBits = "client_max_window_bits";
inline constexpr const char* kClientNoContextTakeOver = "client_no_context_takeover";
inline constexpr const char* kServerMaxWindowBits = "server_max_window_bits";
// Older spelling some offers and answers still carry; accepted when decoding, never written.
inline constexpr const char* kServMaxWindowBits = "serv_max_window_bits";
inline constexpr const char* kServerNoContextTakeOver = "server_no_context_takeover";

}  // namespace brz::msg
