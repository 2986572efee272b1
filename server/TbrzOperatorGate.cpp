/*
 * Judges an incoming upgrade request from its header lines and builds the complete refusal
 * responses the server sends back. CheckUpgrade runs its checks in this order: HostAllowed, then
 * the token from an Authorization Bearer header or a token= query parameter, then the Origin. The
 * Origin must match the OriginsAllowed masks or, when none are set, name the request's own host
 * and port. The helpers below do the parsing: SplitAuthority splits host from port, PercentDecode
 * and QueryParameter read the target, and ConstantTimeEquals compares tokens. UpgradeRefusal and
 * WaitRefusal turn a verdict or a wait into a whole response ending in Connection: close.
 */
#include "server/TbrzOperatorGate.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>

#include "common/HttpRequest.h"
#include "common/Text.h"
#include "server/ServerMessages.h"
#include "transport/TbrzSocketErrors.h"

namespace brz {

namespace {

// Returns the digit's value in either letter case, or -1, so callers test a character with >= 0.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Query strings write a space as '+', so it is turned back before any '%' escape is looked at.
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
      // Two hex digits form one byte, e.g. "a%41b" gives "aAb", and i skips both digits; a '%'
      // without two hex digits after it falls to the else branch and is copied as it is.
      out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// host[:port] into its parts; an IPv6 literal keeps its brackets. Port -1 when absent or not a number.
void SplitAuthority(std::string_view authority, std::string& host, int& port) {
  port = -1;
  size_t colon = std::string_view::npos;
  // A bracketed IPv6 literal has colons of its own, so only a colon right after ']' starts a port:
  // "[::1]:8080" gives "[::1]" and 8080, while "[::1]" leaves colon at npos and the whole text
  // becomes the host.
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close != std::string_view::npos && close + 1 < authority.size() && authority[close + 1] == ':') colon = close + 1;
  } else {
    // Otherwise the last colon starts the port: "example.com:80" gives "example.com" and 80.
    colon = authority.rfind(':');
  }
  host = LowerCase(authority.substr(0, colon));
  if (colon == std::string_view::npos) return;
  std::string_view digits = authority.substr(colon + 1);
  // At most five digits keeps the value below 100000, so int cannot overflow; an empty or
  // non-numeric port returns with port still -1 and host already set.
  if (digits.empty() || digits.size() > 5) return;
  int value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return;
    value = value * 10 + (c - '0');
  }
  port = value;
}

// Tries each comma-separated mask in turn and stops at the first match.
bool MatchesAnyMask(std::string_view text, std::string_view masks) {
  for (const std::string& mask : SplitTrimmed(masks, ','))
    if (TextMatchesMask(text, mask)) return true;
  return false;
}

}  // namespace

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // Every byte of the presented text is looked at whatever the length of the secret.
  uint8_t diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < a.size(); ++i) {
    // b is read cyclically by i % b.size(), and an empty b reads as zero bytes, so no index leaves
    // b however long a is; a length mismatch has already set diff to 1.
    const uint8_t other = b.empty() ? 0 : static_cast<uint8_t>(b[i % b.size()]);
    diff |= static_cast<uint8_t>(static_cast<uint8_t>(a[i]) ^ other);
  }
  return diff == 0;
}

std::string QueryParameter(std::string_view target, std::string_view name, bool* found) {
  if (found) *found = false;
  // Without '?' there is no query; the fragment from '#' on is cut off before the pairs are split
  // on '&'.
  size_t query = target.find('?');
  if (query == std::string_view::npos) return {};
  std::string_view rest = target.substr(query + 1);
  rest = rest.substr(0, rest.find('#'));
  size_t start = 0;
  for (;;) {
    size_t amp = rest.find('&', start);
    std::string_view pair = rest.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    size_t eq = pair.find('=');
    // Names are compared after decoding, and the first matching pair wins: for
    // "/p?a=1&token=x&token=y" and name "token" the result is "x". A pair with no '=' counts as
    // found, with an empty value.
    if (PercentDecode(pair.substr(0, eq)) == name) {
      if (found) *found = true;
      return eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) return {};
    start = amp + 1;
  }
}

bool SameHostOrigin(std::string_view origin, std::string_view host, bool tls) {
  size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos || host.empty()) return false;  // "null" and the like name no host
  const std::string protocol = LowerCase(origin.substr(0, scheme));
  std::string_view authority = origin.substr(scheme + 3);
  authority = authority.substr(0, authority.find('/'));
  std::string originHost, requestHost;
  int originPort = -1, requestPort = -1;
  SplitAuthority(authority, originHost, originPort);
  SplitAuthority(Trim(host), requestHost, requestPort);
  if (originPort < 0) originPort = protocol == "https" || protocol == "wss" ? 443 : 80;
  if (requestPort < 0) requestPort = tls ? 443 : 80;
  return !originHost.empty() && originHost == requestHost && originPort == requestPort;
}

std::string PrintableHeader(std::string_view value) {
  constexpr size_t kShown = 200;
  std::string out;
  // Bytes below 0x20 and DEL become '?', so a header value cannot break the console line; only the
  // first 200 bytes are kept.
  for (unsigned char c : value.substr(0, kShown)) out += c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
  if (value.size() > kShown) out += "...";
  return out;
}

bool LoopbackHost(std::string_view host) {
  std::string name;
  int port = -1;
  // The port is split off and ignored; an IPv6 loopback is recognised only in the bracketed form
  // "[::1]" that a Host header carries.
  SplitAuthority(Trim(host), name, port);
  if (name == "localhost" || name == "[::1]") return true;
  // 127.0.0.0/8 written as a dotted quad.
  in_addr address{};
  return ::inet_pton(AF_INET, name.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

bool TbrzOperatorGate::HostAllowed(const std::vector<std::string>& lines, std::string_view localIP) const {
  if (TokenRequired()) return true;
  const std::string host = HeaderValue(lines, "Host");
  // A request without a Host names nothing (every browser sends one).
  if (host.empty()) return false;
  if (LoopbackHost(host)) return true;
  std::string name;
  int port = -1;
  SplitAuthority(host, name, port);
  std::string bare = name;
  // Brackets are removed, so a Host of "[fe80::1]:9000" is compared as "fe80::1" with localIP and
  // the masks.
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  if (!localIP.empty() && bare == LowerCase(localIP)) return true;
  // An empty HostsAllowed admits no further names; both sides go through LowerCase before
  // matching.
  return !HostsAllowed.empty() && MatchesAnyMask(bare, LowerCase(HostsAllowed));
}

bool TbrzOperatorGate::TokenMatches(std::string_view presented) const {
  return !Token.empty() && ConstantTimeEquals(presented, Token);
}

bool TbrzOperatorGate::PresentsToken(const std::vector<std::string>& lines) {
  const std::string authorization = HeaderValue(lines, "Authorization");
  // Only the presence of a token counts here, not whether it is right. "Bearer " with nothing
  // after it (size 7) is not a token, but an empty token= parameter is.
  if (authorization.size() > 7 && SameText(std::string_view(authorization).substr(0, 7), "Bearer ")) return true;
  bool found = false;
  QueryParameter(RequestTarget(lines), "token", &found);
  return found;
}

TbrzOperatorGate::TVerdict TbrzOperatorGate::CheckUpgrade(const std::vector<std::string>& lines, bool tls,
                                                          std::string_view localIP) const {
  // The checks run host, token, origin, and the first failure decides the verdict.
  if (!HostAllowed(lines, localIP)) return TVerdict::ForbiddenHost;
  if (TokenRequired()) {
    bool admitted = false;
    const std::string authorization = HeaderValue(lines, "Authorization");
    if (authorization.size() > 7 && SameText(std::string_view(authorization).substr(0, 7), "Bearer "))
      admitted = TokenMatches(Trim(std::string_view(authorization).substr(7)));
    bool found = false;
    const std::string fromQuery = QueryParameter(RequestTarget(lines), "token", &found);
    // The query token is tried only when the header gave no match, so a right token in either
    // place admits the request.
    if (!admitted && found) admitted = TokenMatches(fromQuery);
    if (!admitted) return TVerdict::Unauthorized;
  }
  std::string origin = HeaderValue(lines, "Origin");
  // Older WebSocket clients send the origin under Sec-WebSocket-Origin.
  if (origin.empty()) origin = HeaderValue(lines, "Sec-WebSocket-Origin");
  // Clients other than browsers send no Origin: the token is their gate.
  if (origin.empty()) return TVerdict::Admitted;
  // Configured masks replace the same-host rule entirely.
  if (!OriginsAllowed.empty())
    return MatchesAnyMask(origin, OriginsAllowed) ? TVerdict::Admitted : TVerdict::ForbiddenOrigin;
  return SameHostOrigin(origin, HeaderValue(lines, "Host"), tls) ? TVerdict::Admitted : TVerdict::ForbiddenOrigin;
}

std::string UpgradeRefusal(TbrzOperatorGate::TVerdict verdict, bool head) {
  const bool unauthorized = verdict == TbrzOperatorGate::TVerdict::Unauthorized;
  // Only Unauthorized gets its own status line and a WWW-Authenticate challenge; the other
  // verdicts share the forbidden status and differ only in the body.
  const std::string body = unauthorized                                             ? msg::kHTTPUnauthorizedBody
                           : verdict == TbrzOperatorGate::TVerdict::ForbiddenHost ? msg::kHTTPForbiddenHostBody
                                                                                    : msg::kHTTPForbiddenOriginBody;
  std::string response = std::string(unauthorized ? msg::kHTTPUnauthorizedStatus : msg::kHTTPForbiddenStatus) +
                         "\r\n" + msg::kServerHeader + "\r\n";
  if (unauthorized) response += "WWW-Authenticate: Bearer\r\n";
  response += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\nConnection: close\r\n\r\n";
  // For a HEAD request, Content-Length still gives the body's size but the body itself is left
  // out.
  if (!head) response += body;
  return response;
}

// Rounds up: 1500 ms gives 2 and 1000 gives 1, while 0 or a negative wait gives 1, so Retry-After
// never says 0.
int WaitSeconds(int64_t waitMs) { return static_cast<int>(std::max<int64_t>((waitMs + 999) / 1000, 1)); }

std::string WaitRefusal(int64_t waitMs) {
  const int seconds = WaitSeconds(waitMs);
  // The body and the Retry-After header carry the same number of seconds.
  const std::string body = FormatMsg(msg::kHTTPTooManyTokensBody, seconds);
  return std::string(msg::kHTTPTooManyRequestsStatus) + "\r\n" + msg::kServerHeader +
         "\r\nRetry-After: " + std::to_string(seconds) + "\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace brz
