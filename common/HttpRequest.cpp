/*
 * Classifies and takes apart an HTTP request held as a list of header lines, the first being the
 * request line. Tests on the request line match its whole text against case-insensitive masks,
 * while header tests search every line case-insensitively for a substring. Target, document and
 * query are derived in steps: a GET or POST request line is chosen, the target is cut between the
 * method and " HTTP", and then it is split at its last '/' or first '?'. No state is kept; each
 * function reads the lines afresh.
 */
#include "common/HttpRequest.h"

#include "common/Convert.h"
#include "common/Encoding.h"
#include "common/HttpFields.h"
#include "common/Text.h"

namespace brz {

namespace {

// Searches every line, request line included, ignoring case; an empty list gives false.
bool SomeLineContains(const THttpRequestLines& lines, std::string_view sub) {
  for (const auto& line : lines)
    if (TextContains(line, sub)) return true;
  return false;
}

// The characters from the fifth up to " HTTP", trimmed.
std::string TargetOf(std::string_view requestLine) {
  const size_t http = requestLine.find(" HTTP");
  // A hit below index 4 would lie inside the method, so there is no target; for "GET /x?y=1
  // HTTP/1.1" the hit is at 10 and the target is "/x?y=1".
  if (http == std::string_view::npos || http < 4) return {};
  // Offset 4 skips "GET "; after "POST" it leaves a leading space that Trim removes, so "POST /a
  // HTTP/1.1" also gives "/a".
  return Trim(requestLine.substr(4, http - 4));
}

}  // namespace

bool IsHTTPRequest(const THttpRequestLines& lines) {
  return !lines.empty() && TextMatchesMask(lines.front(), kHTTPRequestMask);
}

std::string GetRequestLine(const THttpRequestLines& lines) {
  return !lines.empty() && TextMatchesMask(lines.front(), kGetRequestMask) ? lines.front() : std::string();
}

std::string PostRequestLine(const THttpRequestLines& lines) {
  return !lines.empty() && TextMatchesMask(lines.front(), kPostRequestMask) ? lines.front() : std::string();
}

std::string RequestTarget(const THttpRequestLines& lines) {
  std::string line = GetRequestLine(lines);
  // GET is tried first; a first line cannot match both "GET *" and "POST *", so the order only
  // decides which call succeeds.
  if (line.empty()) line = PostRequestLine(lines);
  return TargetOf(line);
}

std::string RequestDocument(std::string_view target) {
  const size_t slash = target.rfind('/');
  // A target without '/' is returned whole; "/a/b.html?x" gives "b.html?x", so any query stays
  // attached.
  return std::string(slash == std::string_view::npos ? target : target.substr(slash + 1));
}

std::string RequestDocument(const THttpRequestLines& lines) { return RequestDocument(RequestTarget(lines)); }

std::string RequestQuery(const THttpRequestLines& lines) {
  // Only a GET request line is read here, so a POST request always yields an empty query.
  const std::string target = TargetOf(GetRequestLine(lines));
  const size_t q = target.find('?');
  return q == std::string::npos ? std::string() : Trim(std::string_view(target).substr(q + 1));
}

bool IsWebSocketUpgradeRequest(const THttpRequestLines& lines) {
  return IsHTTPRequest(lines) && !GetRequestLine(lines).empty() && SomeLineContains(lines, kUpgradeWebSocketHeader);
}

bool HasAuthorizationHeader(const THttpRequestLines& lines) { return SomeLineContains(lines, kAuthorizationHeader); }

bool HasBasicAuthorization(const THttpRequestLines& lines) {
  return SomeLineContains(lines, kBasicAuthorizationHeader);
}

std::string BasicAuthorizationText(const THttpRequestLines& lines) {
  for (const auto& line : lines) {
    if (TextContains(line, kBasicAuthorizationHeader))
      return line.size() > 21 ? DecodeBase64Text(std::string_view(line).substr(21)) : std::string();
  }
  return {};
}

bool IsFlashPolicyRequest(const THttpRequestLines& lines) {
  return !lines.empty() && lines.front() == kFlashPolicyRequest;
}

bool IsEventStreamRequest(const THttpRequestLines& lines) {
  for (const auto& line : lines)
    if (TextMatchesMask(line, kEventStreamAcceptHeader)) return true;
  return false;
}

bool RequestLineMatchesPath(const THttpRequestLines& lines, std::string_view name) {
  // For name "chat" this matches both "GET /chat HTTP/1.1" and "GET /x/chatroom HTTP/1.1".
  return !lines.empty() && TextMatchesMask(lines.front(), "*/" + std::string(name) + "*");
}

int64_t ContentLengthOf(const THttpRequestLines& lines) {
  const std::string value = HeaderValue(lines, "Content-Length");
  // -1 keeps a missing field distinct from a declared length of 0.
  return value.empty() ? -1 : StrToInt64(value);
}

bool IsGetAuthSessionRequest(const THttpRequestLines& lines) {
  const std::string line = GetRequestLine(lines);
  return !line.empty() && TextContains(line, kGetAuthSessionRequest);
}

bool IsGetAuthUrlRequest(const THttpRequestLines& lines) {
  const std::string line = GetRequestLine(lines);
  return !line.empty() && TextContains(line, kGetAuthUrlRequest);
}

bool IsGetAuthSessionResponseRequest(const THttpRequestLines& lines) {
  const std::string line = GetRequestLine(lines);
  return !line.empty() && TextContains(line, kGetAuthSessionResponseRequest);
}

bool IsPostXhrRequest(const THttpRequestLines& lines) {
  const std::string line = PostRequestLine(lines);
  return !line.empty() && TextMatchesMask(line, kPostXhrRequestMask);
}

bool IsPostProtocolRequest(const THttpRequestLines& lines) {
  const std::string line = PostRequestLine(lines);
  return !line.empty() && TextMatchesMask(line, kPostProtocolRequestMask);
}

}  // namespace brz
