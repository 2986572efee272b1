/*
 * Carries out the client side of the opening handshake. It builds the request header lines and
 * serializes them with CRLF endings and a closing blank line. It then collects the response header
 * lines from raw bytes, with a size cap. The collected lines are parsed into a
 * status/redirect/accept/protocol/extensions record, and finally that record is checked against
 * the sent key and the requested sub-protocols. The expected order is BuildHandshakeRequest,
 * SerializeHeaderLines, Feed until the block is complete, ParseHandshakeResponse, then
 * AcceptHandshakeResponse.
 */
#include "websocket/TbrzWSHandshake.h"

#include <cstring>

#include "common/Encoding.h"
#include "common/HttpFields.h"
#include "common/Text.h"
#include "transport/TbrzSocketErrors.h"
#include "websocket/TbrzWSFrameTypes.h"
#include "websocket/TbrzWSFrameMessages.h"

namespace brz {

// Sixteen random bytes encode to a 24-character Base64 key.
std::string NewWebSocketKey() {
  TBytes raw(16);
  for (auto& b : raw) b = static_cast<uint8_t>(RandomBelow(255));
  return EncodeBase64(raw);
}

// The key with the RFC 6455 GUID appended is hashed with SHA-1, and the 20-byte digest encodes to
// 28 Base64 characters.
std::string WebSocketAcceptKey(std::string_view key) {
  std::string text(key);
  text += msg::kWSGuid;
  return EncodeBase64(SHA1(text));
}

std::vector<std::string> BuildHandshakeRequest(const TbrzWSHandshakeRequest& request) {
  std::vector<std::string> lines;
  std::string path = request.Parameters;
  // Example: Parameters "chat" becomes "/chat", and an empty value becomes "/".
  if (path.empty() || path[0] != '/') path.insert(0, "/");
  lines.push_back("GET " + path + " HTTP/1.1");
  // An IPv6 literal is written in brackets (RFC 3986), or its colons would read as the port's.
  const std::string host = request.Host.find(':') != std::string::npos ? "[" + request.Host + "]" : request.Host;
  // Only ports 80 and 443 are left out, whatever the scheme. Example: Host "::1" on port 8080
  // gives "Host: [::1]:8080".
  if (request.Port == 80 || request.Port == 443) {
    lines.push_back("Host: " + host);
  } else {
    lines.push_back("Host: " + host + ":" + std::to_string(request.Port));
  }
  lines.emplace_back("Upgrade: websocket");
  lines.emplace_back("Connection: Upgrade");
  lines.push_back("Sec-WebSocket-Key: " + request.Key);
  // The fallback Origin uses the host without brackets or port.
  lines.push_back("Origin: " + (request.Origin.empty() ? request.Host : request.Origin));
  if (!request.Protocol.empty()) lines.push_back("Sec-WebSocket-Protocol: " + request.Protocol);
  if (request.BasicAuthentication) {
    lines.push_back("Authorization: Basic " + EncodeBase64Text(request.User + ":" + request.Password, false));
  }
  // The basic and token flags are independent, so both Authorization lines appear when both are
  // set.
  if (request.TokenAuthentication) lines.push_back("Authorization: " + request.AuthName + " " + request.AuthToken);
  for (const auto& line : request.ExtensionLines) lines.push_back(line);
  for (const auto& [name, value] : request.ExtraHeaders) lines.push_back(name + ": " + value);
  lines.push_back(std::string("Sec-WebSocket-Version: ") + msg::kWSVersion);
  return lines;
}

std::string SerializeHeaderLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    out += line;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

// Returns the number of bytes consumed. It stops right after the blank line, so any frame bytes in
// the same chunk are left for the caller. The cap counts every byte, CR and LF included.
size_t TbrzWSHeaderReader::Feed(const uint8_t* data, size_t count) {
  size_t i = 0;
  while (i < count && !FComplete) {
    char c = static_cast<char>(data[i++]);
    // A hostile peer that never sends the empty line must not grow memory without bound.
    if (++FTotal > FMaxHeaderSize) throw TbrzWSException(msg::kHandshakeResponseTooLong);
    if (c != '\n') {
      FLine.push_back(c);
      continue;
    }
    // Both CRLF and bare LF end a line. Only a CR just before the LF is dropped.
    if (!FLine.empty() && FLine.back() == '\r') FLine.pop_back();
    if (FLine.empty()) {
      FComplete = true;
    } else {
      // After the move, clear() puts the buffer back to a known empty state for the next line.
      FLines.push_back(std::move(FLine));
      FLine.clear();
    }
  }
  return i;
}

void TbrzWSHeaderReader::Reset() {
  FTotal = 0;
  FLine.clear();
  FLines.clear();
  FComplete = false;
}

TbrzWSHandShakeClient ParseHandshakeResponse(const std::vector<std::string>& lines) {
  TbrzWSHandShakeClient result;
  for (const auto& line : lines) {
    std::string_view name;
    std::string value;
    // After a 30x status, every header except the first non-empty Location is ignored, and that
    // Location ends the scan.
    if (result.FRedirect) {
      if (SplitHeaderField(line, name, value) && SameText(name, "Location") && !value.empty()) {
        result.FLocation = value;
        break;
      }
      continue;
    }
    if (TextMatchesMask(line, "HTTP/*")) {
      // Example: "HTTP/1.1 101 Switching Protocols" yields "101 Switching Protocols". A status
      // such as "302 Found" sets the redirect flag; anything else must contain 101 somewhere.
      std::string status = line.size() > 9 ? line.substr(9) : std::string();
      if (status.rfind("30", 0) == 0) {
        result.FRedirect = true;
      } else if (!TextMatchesMask(status, "*101*")) {
        // Status neither switching protocols nor a redirect.
        throw Exception(std::string(msg::kHandshakeSwitchingProtocols) + " [" + line + "]");
      }
      continue;
    }
    if (!SplitHeaderField(line, name, value)) continue;
    if (SameText(name, "Upgrade")) {
      // Upgrade header must name websocket.
      if (!HeaderListHasToken(value, "websocket")) throw TbrzWSException(msg::kHandshakeUpgrade);
    } else if (SameText(name, "Connection")) {
      // Connection header must carry Upgrade.
      if (!HeaderListHasToken(value, "Upgrade")) throw TbrzWSException(msg::kHandshakeUpgrade);
    } else if (SameText(name, "Sec-WebSocket-Accept")) {
      result.FAccept = value;
    } else if (SameText(name, "Sec-WebSocket-Protocol")) {
      result.FProtocols = value;
    } else if (SameText(name, "Sec-WebSocket-Extensions")) {
      // Several lines form one comma-separated list.
      if (!result.FExtensions.empty()) result.FExtensions += ",";
      result.FExtensions += value;
    }
  }
  return result;
}

TbrzWSHandshakeVerdict AcceptHandshakeResponse(const TbrzWSHandShakeClient& response, std::string_view key,
                                               std::string_view requestedProtocol, bool canRedirect) {
  TbrzWSHandshakeVerdict verdict;
  // A redirect with no Location falls through to the accept-key check.
  if (response.FRedirect && !response.FLocation.empty()) {
    if (!canRedirect) throw TbrzWSException(msg::kHandshakeRedirect + response.FLocation);
    verdict.Redirect = true;
    verdict.Location = response.FLocation;
    return verdict;
  }
  // Accept key must prove the server read our key.
  if (response.FAccept != WebSocketAcceptKey(key)) throw TbrzWSException(msg::kHandshakeInvalidAcceptKey);
  // When neither side named a sub-protocol, the check is skipped. Otherwise the answered name must
  // equal, ignoring case, one of the comma-separated requested names after trimming.
  if (!requestedProtocol.empty() || !response.FProtocols.empty()) {
    bool found = false;
    for (const auto& name : SplitTrimmed(requestedProtocol, ',')) {
      if (SameText(name, response.FProtocols)) {
        found = true;
        break;
      }
    }
    // Sub-protocol must be one we asked for (none answered, or one we never asked for, fails too).
    if (!found) throw TbrzWSException(FormatMsg(msg::kHandshakeProtocolNotSupported, response.FProtocols.c_str()));
  }
  verdict.Protocol = response.FProtocols;
  // The extension list is returned unparsed, joined from all Sec-WebSocket-Extensions lines.
  verdict.Extensions = response.FExtensions;
  return verdict;
}

}  // namespace brz
