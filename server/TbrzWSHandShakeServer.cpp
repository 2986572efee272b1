/*
 * Parses an opening WebSocket request and builds what the server answers: the chosen sub-protocol,
 * the origin check, the response lines for RFC 6455 or the Hixie-76 draft, and the Hixie-76 MD5
 * answer. Parse must run first, because it fills the F* fields and FIs* flags that
 * GetSpecification and Hixie76ResponseLines read. Every failure raises TbrzWSException carrying a
 * ServerMessages text. The helpers in the anonymous namespace serve only the Hixie-76 challenge.
 */
#include "server/TbrzWSHandShakeServer.h"

#include <cstdint>

#include "common/Encoding.h"
#include "common/HttpFields.h"
#include "common/Text.h"
#include "server/ServerMessages.h"
#include "transport/TbrzSocketErrors.h"
#include "transport/TbrzWSException.h"

namespace brz {

namespace {

// The draft's third key is the raw bytes after the empty line. Only the first 8 are used; a
// shorter key3 gives a shorter FKey3.
constexpr size_t kHixie76Key3Size = 8;

// The value of a Hixie-76 key: its spaces count, so only the one separator blank is dropped.
std::string KeyValue(std::string_view value) {
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  return std::string(value);
}

// Writes the most significant byte first, so 0x01020304 becomes 01 02 03 04.
void AppendBigEndian(uint32_t value, TBytes& out) {
  out.push_back(static_cast<uint8_t>(value >> 24));
  out.push_back(static_cast<uint8_t>(value >> 16));
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

// All digits join into one number, and everything other than digits and spaces is skipped. For
// example, "1 2a 3" gives the number 123 with 2 spaces, and the integer division yields 61.
uint32_t Hixie76KeyPart(std::string_view key) {
  uint32_t number = 0;
  uint32_t spaces = 0;
  for (char c : key) {
    if (c >= '0' && c <= '9') number = number * 10u + static_cast<uint32_t>(c - '0');
    else if (c == ' ') ++spaces;
  }
  // A key without spaces cannot be divided: the request is not a draft handshake.
  if (spaces == 0) throw TbrzWSException(msg::kErrorDecodingHixieKey);
  return number / spaces;
}

}  // namespace

void TbrzWSHandShakeServer::Parse(const std::vector<std::string>& lines, std::string_view key3) {
  for (const std::string& raw : lines) {
    std::string_view line = raw;
    // Only a line starting with "GET /" counts as the request line; any other line goes on to
    // header splitting.
    if (TextStartsWith(line, "GET /")) {
      FIsGET = true;
      size_t http = line.find("HTTP/");
      // The version is the trimmed text after "HTTP/". "GET /chat HTTP/1.0" gives "1.0" and is
      // refused, while a line with no "HTTP/" gives an empty version, which passes.
      std::string version = http == std::string_view::npos ? std::string() : Trim(line.substr(http + 5));
      // Upgrades need HTTP/1.1.
      if (version == "1.0") throw TbrzWSException(msg::kErrorDecodingGET);
      size_t end = line.find(" HTTP");
      // The path runs from offset 4 up to " HTTP", so "GET /chat HTTP/1.1" yields "/chat". Without
      // " HTTP", the rest of the line is taken.
      FGet = std::string(line.substr(4, end == std::string_view::npos ? std::string_view::npos : end - 4));
      continue;
    }
    std::string_view name;
    std::string trimmed;
    if (!SplitHeaderField(line, name, trimmed)) continue;
    if (SameText(name, "Upgrade")) {
      FIsUpgrade = true;
      // The upgrade must name the WebSocket protocol.
      if (!TextMatchesMask(line, "*websocket")) throw TbrzWSException(msg::kErrorDecodingWebSocket);
    } else if (SameText(name, "Connection")) {
      FIsConnection = true;
      // The connection must be upgraded.
      if (!TextMatchesMask(line, "*Upgrade*")) throw TbrzWSException(msg::kErrorDecodingUpgrade);
    } else if (SameText(name, "Host")) {
      FIsHost = true;
      FHost = trimmed;
    } else if (SameText(name, "Sec-WebSocket-Key")) {
      FIsKey = true;
      FKey = trimmed;
    } else if (SameText(name, "Origin")) {
      FIsOrigin = true;
      FOrigin = trimmed;
    } else if (SameText(name, "Sec-WebSocket-Protocol")) {
      FIsProtocols = true;
      FProtocols = trimmed;
    } else if (SameText(name, "Sec-WebSocket-Version")) {
      FIsVersion = true;
      FVersion = trimmed;
    } else if (SameText(name, "Sec-WebSocket-Extensions")) {
      // Several lines form one comma-separated list (the client offers one line per extension).
      if (!FExtensions.empty() && !trimmed.empty()) FExtensions += ",";
      FIsExtensions = true;
      FExtensions += trimmed;
    } else if (SameText(name, "Sec-WebSocket-Key1")) {
      FIsKey1 = true;
      // name.size() + 1 skips the name and its colon. The raw remainder is kept instead of the
      // trimmed value, because the spaces inside the key are counted later.
      FKey1 = KeyValue(line.substr(name.size() + 1));
    } else if (SameText(name, "Sec-WebSocket-Key2")) {
      FIsKey2 = true;
      FKey2 = KeyValue(line.substr(name.size() + 1));
    }
  }
  if (FIsKey1 && FIsKey2) FKey3 = BytesToHex(key3.substr(0, kHixie76Key3Size));
  // Neither handshake flavour can be answered without its key.
  if (!FIsKey && !FIsKey1 && !FIsKey2) throw TbrzWSException(msg::kErrorDecodingKey);
}

// The outer loop follows the client's order, so the client's preference wins: requested "b, a"
// against offered "a, b" returns "b". On failure, the message lists each requested name on its own
// line.
std::string SelectSubProtocol(std::string_view requested, std::string_view offered) {
  std::vector<std::string> wanted = SplitTrimmed(requested, ',');
  if (wanted.empty()) return {};
  std::vector<std::string> available = SplitTrimmed(offered, ',');
  for (const std::string& name : wanted) {
    for (const std::string& offer : available) {
      if (name == offer) return name;
    }
  }
  std::string names;
  for (const std::string& name : wanted) names += name + "\n";
  throw TbrzWSException(FormatMsg(msg::kErrorProtocolNotSupported, names.c_str()));
}

std::string SubProtocolRefusal(std::string_view requested, std::string_view offered) {
  std::string asked, available;
  // Both lists are rejoined with ", ", so the spacing of the input does not show in the body.
  for (const std::string& name : SplitTrimmed(requested, ',')) asked += (asked.empty() ? "" : ", ") + name;
  for (const std::string& name : SplitTrimmed(offered, ',')) available += (available.empty() ? "" : ", ") + name;
  const std::string body = available.empty() ? FormatMsg(msg::kHTTPNoSubProtocolBody, asked.c_str())
                                             : FormatMsg(msg::kHTTPSubProtocolBody, asked.c_str(), available.c_str());
  // Content-Length is the body's byte count. Connection: close goes with the refused upgrade.
  return std::string(msg::kHTTPBadRequestStatus) + "\r\n" + msg::kServerHeader +
         "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

void CheckOrigin(std::string_view allowed, std::string_view origin) {
  if (allowed.empty() || origin.empty()) return;
  for (const std::string& mask : SplitTrimmed(allowed, ',')) {
    if (TextMatchesMask(origin, mask)) return;
  }
  throw TbrzWSException(FormatMsg(msg::kOriginNotAllowed, std::string(origin).c_str()));
}

std::vector<std::string> RFC6455ResponseLines(std::string_view key, std::string_view protocol,
                                              const std::vector<std::string>& extensionLines) {
  // The protocol line appears only when one was chosen. The accept line is derived from the
  // client's key, and extension lines come last, after the server header.
  std::vector<std::string> lines{msg::kRFC6455StatusLine, msg::kRFC6455UpgradeLine, msg::kConnectionUpgradeLine};
  if (!protocol.empty()) lines.push_back(std::string(msg::kProtocolLinePrefix) + std::string(protocol));
  lines.push_back(std::string(msg::kAcceptLinePrefix) + WebSocketAcceptKey(key));
  lines.push_back(msg::kServerHeader);
  lines.insert(lines.end(), extensionLines.begin(), extensionLines.end());
  return lines;
}

std::vector<std::string> Hixie76ResponseLines(const TbrzWSHandShakeServer& request, std::string_view protocol) {
  std::vector<std::string> lines{msg::kHixie76StatusLine, msg::kHixie76UpgradeLine, msg::kConnectionUpgradeLine};
  lines.push_back(std::string(msg::kHixie76OriginPrefix) + request.FOrigin);
  // The draft always names the plain scheme.
  lines.push_back(std::string(msg::kHixie76LocationPrefix) + request.FHost + request.FGet);
  // When no sub-protocol was chosen, the kHixie76AnyProtocol line is sent in its place.
  lines.push_back(protocol.empty() ? std::string(msg::kHixie76AnyProtocol)
                                   : std::string(msg::kProtocolLinePrefix) + std::string(protocol));
  lines.push_back(msg::kServerHeader);
  return lines;
}

TBytes Hixie76Answer(std::string_view key1, std::string_view key2, const TBytes& key3) {
  TBytes challenge;
  AppendBigEndian(Hixie76KeyPart(key1), challenge);
  AppendBigEndian(Hixie76KeyPart(key2), challenge);
  // With an 8-byte key3 the challenge is 16 bytes (two 4-byte numbers, then key3), and its MD5
  // digest is the answer.
  challenge.insert(challenge.end(), key3.begin(), key3.end());
  return MD5(challenge.data(), challenge.size());
}

}  // namespace brz
