/*
 * Sets up a tunnel through an HTTP CONNECT, SOCKS4, SOCKS4A or SOCKS5 proxy on a TbrzProxyLink
 * before the real traffic starts. CreateProxy picks the negotiator from the proxy type. Each
 * Negotiate writes its request with link.Send and reads exact byte counts with link.Receive. Any
 * refusal or malformed reply throws EProxyError; a failed SOCKS4 lookup throws EHostNotFound. All
 * replies, including an HTTP body or a SOCKS5 bound address, are read to their end, so the link is
 * left at the first tunneled byte.
 */
#include "transport/TbrzSocketProxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/evp.h>

#include <cctype>
#include <cstring>

#include "common/HttpFields.h"
#include "common/Text.h"

#include "transport/TbrzSocketErrors.h"
#include "transport/TransportMessages.h"

namespace brz {

namespace {

// Caps the bytes of one HTTP proxy response header, status line and CR LF included. The body limit
// below is 64 times this, 1048576 bytes.
constexpr size_t kMaxHeaderBytes = 16384;

TBytes ToBytes(const std::string& text) { return TBytes(text.begin(), text.end()); }

// One header line without its CR LF.
std::string ReceiveLine(TbrzProxyLink& link, size_t& budget) {
  // Reads one byte per call so nothing past the LF is consumed. The budget is shared by every line
  // of one response and drops by one per byte. A bare LF also ends a line, and only one trailing
  // CR is stripped.
  std::string line;
  for (;;) {
    if (budget == 0) throw EProxyError(msg::kHTTPHeaderTooLong);
    --budget;
    char c = static_cast<char>(link.Receive(1)[0]);
    if (c == '\n') break;
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

struct HTTPResponse {
  std::string StatusLine;
  int Status = 0;
  bool Close = false;
};

HTTPResponse ReadResponse(TbrzProxyLink& link) {
  HTTPResponse r;
  size_t budget = kMaxHeaderBytes;
  r.StatusLine = ReceiveLine(link, budget);
  // "HTTP/1.x NNN reason"
  if (r.StatusLine.compare(0, 5, "HTTP/") != 0) throw EProxyError(FormatMsg(msg::kHTTPBadResponse, r.StatusLine.c_str()));
  size_t sp = r.StatusLine.find(' ');
  // The status needs a digit right after the first space and at least three characters after it.
  // For example, "HTTP/1.1 407 Auth" has sp = 8, 12 <= 17, and atoi reads 407, stopping at the
  // space.
  if (sp == std::string::npos || sp + 4 > r.StatusLine.size() ||
      !std::isdigit(static_cast<unsigned char>(r.StatusLine[sp + 1])))
    throw EProxyError(FormatMsg(msg::kHTTPBadResponse, r.StatusLine.c_str()));
  r.Status = std::atoi(r.StatusLine.c_str() + sp + 1);
  long contentLength = 0;
  for (;;) {
    std::string line = ReceiveLine(link, budget);
    // An empty line ends the header.
    if (line.empty()) break;
    std::string_view name;
    std::string value;
    // Lines that do not split into a name and a value are ignored.
    if (!SplitHeaderField(line, name, value)) continue;
    if (SameText(name, "Content-Length")) {
      // A repeated Content-Length keeps the last value. A non-numeric value reads as 0, so no body
      // is skipped.
      contentLength = std::atol(value.c_str());
    } else if (SameText(name, "Connection") || SameText(name, "Proxy-Connection")) {
      if (HeaderListHasToken(value, "close")) r.Close = true;
    }
  }
  // Skip the body in bounded pieces; an absurd length is refused rather than read.
  if (contentLength < 0 || contentLength > static_cast<long>(kMaxHeaderBytes) * 64)
    throw EProxyError(FormatMsg(msg::kHTTPBadResponse, r.StatusLine.c_str()));
  while (contentLength > 0) {
    // A length of 10000 is read as 4096, 4096 and 1808 bytes.
    size_t piece = contentLength > 4096 ? 4096 : static_cast<size_t>(contentLength);
    link.Receive(piece);
    contentLength -= static_cast<long>(piece);
  }
  return r;
}

// inet_pton returns 1 only for a complete literal address and writes it in network byte order.
bool ParseIPv4(const std::string& host, uint8_t out[4]) { return ::inet_pton(AF_INET, host.c_str(), out) == 1; }
bool ParseIPv6(const std::string& host, uint8_t out[16]) { return ::inet_pton(AF_INET6, host.c_str(), out) == 1; }

// Writes the low 16 bits, high byte first; port 1080 becomes 0x04 0x38.
void AppendPort(TBytes& b, int port) {
  b.push_back(static_cast<uint8_t>((port >> 8) & 0xFF));
  b.push_back(static_cast<uint8_t>(port & 0xFF));
}

// Writes a one-byte length followed by the text, so an empty string sends a single 0.
void AppendShortField(TBytes& b, const std::string& s) {
  if (s.size() > 255) throw EProxyError(msg::kSocksFieldTooLong);
  b.push_back(static_cast<uint8_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}

}  // namespace

std::string Base64Encode(const std::string& bytes) {
  // EVP_EncodeBlock writes 4 characters per started group of 3 bytes, plus a NUL. For 7 bytes the
  // buffer holds 13 and the result is 12 characters once resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

void TbrzProxyHTTPConnect::Negotiate(TbrzProxyLink& link, const std::string& host, int port) {
  const std::string requestLine = FormatMsg(msg::kHTTPConnectRequest, host.c_str(), port);
  link.Send(ToBytes(requestLine + "\r\n\r\n"));
  HTTPResponse r = ReadResponse(link);
  // Credentials are sent only after a 407 and only once. A second 407 falls through to the status
  // check below.
  if (r.Status == 407 && !FOptions.Username.empty()) {
    // A proxy that announced close is reconnected before the retry is sent.
    if (r.Close) link.Reconnect();
    const std::string credentials = Base64Encode(FOptions.Username + ":" + FOptions.Password);
    link.Send(ToBytes(requestLine + "\r\n" + msg::kHTTPProxyAuthorization + credentials + "\r\n\r\n"));
    r = ReadResponse(link);
  }
  if (r.Status < 200 || r.Status > 299) throw EProxyError(r.StatusLine);
}

// Every type other than pxySocks4 and pxySocks4A, pxyHTTP included, is negotiated as SOCKS5.
void TbrzProxySocks::Negotiate(TbrzProxyLink& link, const std::string& host, int port) {
  switch (FOptions.ProxyType) {
    case TwsProxy::pxySocks4: Negotiate4(link, host, port, false); break;
    case TwsProxy::pxySocks4A: Negotiate4(link, host, port, true); break;
    default: Negotiate5(link, host, port); break;
  }
}

void TbrzProxySocks::Negotiate4(TbrzProxyLink& link, const std::string& host, int port, bool variantA) {
  uint8_t ip[4] = {0, 0, 0, 0};
  bool literal = ParseIPv4(host, ip);
  if (!literal && !variantA) {
    // Plain SOCKS4 carries an address only: resolve the target here.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0 || list == nullptr) throw EHostNotFound(FormatMsg(msg::kHostNotFound, host.c_str(), ::gai_strerror(rc)));
    // Only the first IPv4 result is used.
    std::memcpy(ip, &reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr, 4);
    ::freeaddrinfo(list);
  }
  // Version 4 with command 1 (CONNECT), then the port, the address and the NUL-terminated user id.
  TBytes request{4, 1};
  AppendPort(request, port);
  // 4A: the address 0.0.0.1 tells the proxy that the host name follows the user id.
  bool sendName = variantA && !literal;
  const uint8_t marker[4] = {0, 0, 0, 1};
  const uint8_t* address = sendName ? marker : ip;
  for (int i = 0; i < 4; ++i) request.push_back(address[i]);
  request.insert(request.end(), FOptions.Username.begin(), FOptions.Username.end());
  request.push_back(0);
  if (sendName) {
    request.insert(request.end(), host.begin(), host.end());
    request.push_back(0);
  }
  link.Send(request);
  TBytes reply = link.Receive(8);
  if (reply[0] != 0) throw EProxyError(msg::kSocksBadVersion);
  // Reply code 90 means granted; any other code is reported with its number.
  if (reply[1] != 90) throw EProxyError(FormatMsg(msg::kSocks4Rejected, static_cast<int>(reply[1])));
}

void TbrzProxySocks::Negotiate5(TbrzProxyLink& link, const std::string& host, int port) {
  const bool auth = !FOptions.Username.empty();
  // Offers exactly one method: 2 (user and password) when a username is set, otherwise 0 (none).
  link.Send(auth ? TBytes{5, 1, 2} : TBytes{5, 1, 0});
  TBytes choice = link.Receive(2);
  if (choice[0] != 5) throw EProxyError(msg::kSocksBadVersion);
  // If the proxy picks method 2 when none was offered, the else branch below rejects it.
  if (choice[1] == 2 && auth) {
    // Subnegotiation version 1; a status byte of 0 means success.
    TBytes login{1};
    AppendShortField(login, FOptions.Username);
    AppendShortField(login, FOptions.Password);
    link.Send(login);
    TBytes status = link.Receive(2);
    if (status[1] != 0) throw EProxyError(msg::kSocks5AuthFailed);
  } else if (choice[1] != 0) {
    throw EProxyError(msg::kSocks5NoMethod);
  }

  // Version 5, CONNECT, a reserved 0, then the address type: 1 for IPv4, 4 for IPv6, 3 for a name.
  TBytes request{5, 1, 0};
  uint8_t addr[16];
  if (ParseIPv4(host, addr)) {
    request.push_back(1);
    for (int i = 0; i < 4; ++i) request.push_back(addr[i]);
  } else if (ParseIPv6(host, addr)) {
    request.push_back(4);
    for (int i = 0; i < 16; ++i) request.push_back(addr[i]);
  } else {
    request.push_back(3);
    AppendShortField(request, host);
  }
  AppendPort(request, port);
  link.Send(request);

  // The reply head holds the version, the reply code, a reserved byte and the bound address type.
  TBytes head = link.Receive(4);
  if (head[0] != 5) throw EProxyError(msg::kSocksBadVersion);
  switch (head[1]) {
    case 0: break;
    case 1: throw EProxyError(msg::kSocks5GeneralFailure);
    case 2: throw EProxyError(msg::kSocks5NotAllowed);
    case 3: throw EProxyError(msg::kSocks5NetUnreachable);
    case 4: throw EProxyError(msg::kSocks5HostUnreachable);
    case 5: throw EProxyError(msg::kSocks5Refused);
    case 6: throw EProxyError(msg::kSocks5TTLExpired);
    case 7: throw EProxyError(msg::kSocks5CommandNotSupported);
    case 8: throw EProxyError(msg::kSocks5AddressNotSupported);
    default: throw EProxyError(FormatMsg(msg::kSocks5Unknown, static_cast<int>(head[1])));
  }
  // The bound address follows; its length depends on its type.
  switch (head[3]) {
    case 1: link.Receive(4 + 2); break;
    case 4: link.Receive(16 + 2); break;
    // A name carries its own length byte; a length of 11 means 13 more bytes, counting the port.
    case 3: link.Receive(static_cast<size_t>(link.Receive(1)[0]) + 2); break;
    default: throw EProxyError(msg::kSocksBadVersion);
  }
}

std::unique_ptr<TbrzProxy> CreateProxy(const TbrzSocketProxy_Options& options) {
  // Only pxyHTTP gets the HTTP CONNECT negotiator.
  if (options.ProxyType == TwsProxy::pxyHTTP) return std::make_unique<TbrzProxyHTTPConnect>(options);
  return std::make_unique<TbrzProxySocks>(options);
}

}  // namespace brz
