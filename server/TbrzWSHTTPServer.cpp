/*
 * Classifies each accepted connection from its first bytes. It gathers data until the header is
 * complete or a cap is reached, then decides between a WebSocket upgrade, the HTTP, XHR, SSE and
 * flash cases, or an unknown protocol. Unused bytes go back through the replay handler. Upgrades
 * pass the operator gate first: host, then token backoff, then the origin and token verdict. Only
 * then do SetRequest and ReadData start the handshake. Refuse writes a fixed response, closes the
 * connection and reports a line. Token refusals are batched through TbrzTokenBackoff and a loop
 * timer that runs SummaryTick. Plain HTTP gets the home page or a 404.
 */
#include "server/TbrzWSHTTPServer.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>

#include "common/HttpFields.h"
#include "common/HttpRequest.h"
#include "common/Memory.h"
#include "common/Text.h"
#include "server/ServerMessages.h"
#include "transport/TbrzSocketErrors.h"
#include "transport/TbrzWSException.h"

namespace brz {

namespace {

constexpr size_t kHixie76Key3Size = 8;

// The trailing space is part of each method, so "GETX" does not count as GET.
constexpr std::array<std::string_view, 9> kHTTPMethods = {"GET ",    "POST ",  "HEAD ",  "PUT ",    "DELETE ",
                                                          "OPTIONS ", "PATCH ", "TRACE ", "CONNECT "};

std::string_view AsText(const TBytes& bytes, size_t count) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), std::min(count, bytes.size()));
}

// The first bytes begin (or may still begin) an HTTP request line.
bool LooksLikeHTTP(std::string_view start) {
  size_t eol = start.find('\n');
  std::string_view first = start.substr(0, eol);
  for (std::string_view method : kHTTPMethods) {
    if (first.size() >= method.size()) {
      if (first.substr(0, method.size()) == method) return true;
    } else if (eol == std::string_view::npos && method.substr(0, first.size()) == first) {
      return true;
    }
  }
  return false;
}

// Offset just past the empty line ending the header, or npos.
size_t HeaderEnd(std::string_view text) {
  size_t crlf = text.find("\r\n\r\n");
  size_t lf = text.find("\n\n");
  if (crlf == std::string_view::npos && lf == std::string_view::npos) return std::string_view::npos;
  // The terminator that comes first wins. For "a\n\nb\r\n\r\n" the LF pair at 1 gives 3.
  if (lf == std::string_view::npos || (crlf != std::string_view::npos && crlf < lf)) return crlf + 4;
  return lf + 2;
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    start = end + 1;
  }
  // The empty line that ended a header is no request line.
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

bool IsResourceRequest(const std::vector<std::string>& lines) {
  if (lines.empty()) return false;
  const std::string& first = lines.front();
  // Requests for script, page, style, flash or icon files, matched on the request line with *
  // wildcards.
  for (std::string_view mask : {"GET *.js *", "GET *.html *", "GET *.css *", "GET *WebSocketMain.swf *", "GET *favicon*"})
    if (TextMatchesMask(first, mask)) return true;
  return false;
}

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

TbrzWSHTTPServer::~TbrzWSHTTPServer() {
  // The timer is reset under the same lock ReportTokenRefusal uses to create one.
  std::lock_guard<std::mutex> guard(FSummaryLock);
  FSummaryTimer.reset();
}

void TbrzWSHTTPServer::ReportTokenRefusal(const TbrzConnectionPtr& c, const std::string& Line, bool Waited) {
  const std::string ip = c ? c->GetIP() : std::string();
  // The first refusal of a quiet interval is shown at once. Later ones are counted, and a timer
  // makes sure their summary is printed.
  if (FBackoff->NoteRefusal(ip, Waited, SteadyMs())) {
    RunQuietly([&] { RaiseErrorEvent(c, Line); });
    return;
  }
  std::lock_guard<std::mutex> guard(FSummaryLock);
  // No second timer while one exists, and none once the server is being destroyed.
  if (FSummaryTimer || IsDestroying()) return;
  FSummaryTimer = std::make_unique<TbrzLoopTimer>(static_cast<uint32_t>(FBackoff->SummaryIntervalMs()),
                                                  [this] { SummaryTick(); });
}

void TbrzWSHTTPServer::SummaryTick() {
  const TbrzTokenBackoff::TSummary summary = FBackoff->TakeSummary(SteadyMs());
  if (summary.Refused == 0) return;
  // Whole seconds by integer division: 5000 ms gives 5.
  const int seconds = static_cast<int>(FBackoff->SummaryIntervalMs() / 1000);
  RunQuietly([&] {
    RaiseErrorEvent(nullptr, FormatMsg(msg::kTokenRefusalSummary, summary.Refused, seconds, summary.Addresses,
                                       summary.Waited));
  });
}

void TbrzWSHTTPServer::Classify(TbrzServerContext& ctx, const TbrzWSConnectionServerPtr& c) {
  TbrzSocket& s = *ctx.Socket;
  // A TLS peer that delivers single bytes is still negotiating; give up after a few tries.
  if (c->ServerSSL() && ctx.Request.empty() && s.BufferedCount() == 1) {
    // After FReadStartSSL single-byte steps the TLS peer is dropped.
    if (++c->FReadStartSSLCount > FReadStartSSL) {
      s.ClearBuffered();
      throw TbrzWSStartSSLError(msg::kErrorStartingSSL);
    }
    // Each count waits for the rest: the next step would otherwise find the same byte and count
    // again at once. The byte and whatever follows go back to the socket in order.
    TBytes start = s.ReadBuffered(1);
    // Waits up to ReadTimeOut, so each single-byte step counts once instead of at once again on
    // the same byte.
    s.WaitForData(FOptions.ReadTimeOut());
    TBytes rest = s.ReadBuffered(s.BufferedCount());
    start.insert(start.end(), rest.begin(), rest.end());
    ctx.IOHandler->Unread(start);
    s.WaitForData(0);
    return;
  }
  // Collect what arrives now; the bytes go back to the socket for whoever reads next.
  const size_t cap = static_cast<size_t>(std::max<int64_t>(FMaxReadBufferSize, 1));
  auto take = [&] {
    TBytes chunk = s.ReadBuffered(s.BufferedCount());
    ctx.Request.insert(ctx.Request.end(), chunk.begin(), chunk.end());
  };
  take();
  while (ctx.Request.size() <= cap && s.WaitForData(FOptions.ReadTimeOut())) take();

  std::string_view all = AsText(ctx.Request, ctx.Request.size());
  std::vector<std::string> lines;
  size_t consumed = 0;
  if (LooksLikeHTTP(all)) {
    size_t end = HeaderEnd(all);
    // An oversized request is refused before anything is parsed.
    if ((end == std::string_view::npos ? all.size() : end) > kMaxRequestHeaderSize)
      throw TbrzWSException(msg::kRequestHeaderTooLarge);
    // ctx.Request is kept, so the next step appends to it.
    if (end == std::string_view::npos) return;  // wait for the rest of the header
    lines = SplitLines(all.substr(0, end));
    consumed = end;
    if (HasHeader(lines, "Sec-WebSocket-Key1") && HasHeader(lines, "Sec-WebSocket-Key2")) {
      // A Hixie-76 request with both key headers needs 8 more bytes after the empty line before it
      // is complete.
      if (all.size() < end + kHixie76Key3Size) return;  // the draft's 8 key bytes follow the header
      consumed = end + kHixie76Key3Size;
    }
  } else {
    // Non-HTTP data is split from at most kMaxRequestHeaderSize bytes. consumed stays 0, so all of
    // it can be handed back.
    lines = SplitLines(AsText(ctx.Request, kMaxRequestHeaderSize));
  }
  // The moved-from vector is cleared explicitly so the next classification starts empty.
  TBytes request = std::move(ctx.Request);
  ctx.Request.clear();
  auto handBack = [&](size_t from) {
    if (from >= request.size()) return;
    ctx.IOHandler->Unread(TBytes(request.begin() + static_cast<std::ptrdiff_t>(from), request.end()));
    s.WaitForData(0);
  };

  if (IsWebSocketUpgradeRequest(lines)) {
    if (FGate) {
      const std::string guid = c->GetGuid(), ip = c->GetIP(), local = c->GetLocalIP();
      if (!FGate->HostAllowed(lines, local))
        return Refuse(ctx, c, UpgradeRefusal(TbrzOperatorGate::TVerdict::ForbiddenHost),
                      FormatMsg(msg::kRequestRefusedHost, guid.c_str(), ip.c_str(), PrintableHeader(HeaderValue(lines, "Host")).c_str()),
                      false, false);
      const bool token = FGate->TokenRequired();
      // A waiting address is refused before its token is compared, so that request never reaches
      // Failed.
      if (const int64_t wait = token ? FBackoff->Wait(ip, SteadyMs()) : 0; wait > 0)
        return Refuse(ctx, c, WaitRefusal(wait), FormatMsg(msg::kRefusedWaiting, guid.c_str(), ip.c_str(), WaitSeconds(wait)),
                      true, true);
      const auto verdict = FGate->CheckUpgrade(lines, c->ServerSSL(), local);
      if (token && verdict == TbrzOperatorGate::TVerdict::Unauthorized) {
        // A missing token is no guess: only shown tokens count against the address.
        if (TbrzOperatorGate::PresentsToken(lines)) FBackoff->Failed(ip, SteadyMs());
      } else if (token) {
        FBackoff->Succeeded(ip);
      }
      if (verdict != TbrzOperatorGate::TVerdict::Admitted) {
        const bool unauthorized = verdict == TbrzOperatorGate::TVerdict::Unauthorized;
        return Refuse(ctx, c, UpgradeRefusal(verdict),
                      unauthorized ? FormatMsg(msg::kUpgradeRefusedToken, guid.c_str(), ip.c_str())
                                   : FormatMsg(msg::kUpgradeRefusedOrigin, guid.c_str(), ip.c_str(),
                                               PrintableHeader(HeaderValue(lines, "Origin")).c_str()),
                      unauthorized, false);
      }
    }
    TBytes key3;
    // Only a Hixie-76 request consumed exactly 8 bytes past the header end. With the header ending
    // at 120 and consumed at 128, bytes 120 to 127 become key3.
    if (consumed > 0 && consumed - HeaderEnd(all) == kHixie76Key3Size)
      key3.assign(request.begin() + static_cast<std::ptrdiff_t>(consumed - kHixie76Key3Size),
                  request.begin() + static_cast<std::ptrdiff_t>(consumed));
    c->SetRequest(lines, key3);
    // Bytes after the request are returned to the socket, so the handshake and framing read them
    // in order.
    handBack(consumed);
    c->ReadData();
    return;
  }
  if (IsPostXhrRequest(lines) || IsPostProtocolRequest(lines)) {
    c->SetTransport(TwsTransport::trpHTTP);
    CloseAndRelease(ctx, c);
    return;
  }
  // A resource request is marked HTTP but still goes through the checks below.
  if (IsResourceRequest(lines) && c->Transport() == TwsTransport::trpUndefined) c->SetTransport(TwsTransport::trpHTTP);
  if (IsFlashPolicyRequest(lines)) {
    c->SetTransport(TwsTransport::trpFlash);
    CloseAndRelease(ctx, c);
    return;
  }
  if (IsEventStreamRequest(lines)) {
    c->SetTransport(TwsTransport::trpSSE);
    CloseAndRelease(ctx, c);
    return;
  }
  if (IsHTTPRequest(lines)) {
    c->SetTransport(TwsTransport::trpHTTP);
    if (FGate && !FGate->HostAllowed(lines, c->GetLocalIP())) {
      // A HEAD request gets its refusal in the head form.
      const bool head = TextStartsWith(lines.front(), "HEAD ");
      return Refuse(ctx, c, UpgradeRefusal(TbrzOperatorGate::TVerdict::ForbiddenHost, head),
                    FormatMsg(msg::kRequestRefusedHost, c->GetGuid().c_str(), c->GetIP().c_str(),
                              PrintableHeader(HeaderValue(lines, "Host")).c_str()),
                    false, false);
    }
    RunQuietly([&] { AnswerHTTP(c, lines); });
    CloseAndRelease(ctx, c);
    return;
  }
  bool accept = false;
  // The handler must set accept to true; otherwise the connection is closed.
  if (OnUnknownProtocol) OnUnknownProtocol(c, accept);
  if (!accept) {
    CloseAndRelease(ctx, c);
    return;
  }
  // Everything collected is handed back, so the accepted protocol reads from its first byte.
  handBack(0);
  c->Enable();
  if (c->Enabled() && !c->Disconnected()) c->ReadData();
}

void TbrzWSHTTPServer::Refuse(TbrzServerContext& ctx, const TbrzWSConnectionServerPtr& c, const std::string& response,
                              const std::string& line, bool tokenRefusal, bool waited) {
  // Written under the connection's lock, so it cannot interleave with other writers. A failed
  // write is swallowed and the close still follows.
  if (auto s = c->Socket()) {
    RunQuietly([&] {
      TbrzLock guard(c->CS());
      s->WriteBytes(reinterpret_cast<const uint8_t*>(response.data()), response.size());
    });
  }
  CloseAndRelease(ctx, c);
  // Token refusals go through the batching; other refusals raise their line at once.
  if (tokenRefusal) return ReportTokenRefusal(c, line, waited);
  RunQuietly([&] { RaiseErrorEvent(c, line); });
}

void TbrzWSHTTPServer::AnswerHTTP(const TbrzWSConnectionServerPtr& c, const std::vector<std::string>& lines) {
  auto s = c->Socket();
  if (!s) return;
  const bool head = !lines.empty() && TextStartsWith(lines.front(), "HEAD ");
  std::string target = RequestTarget(lines);
  // For HEAD, when RequestTarget finds nothing, the target is the text after "HEAD " up to "
  // HTTP": "HEAD /x HTTP/1.1" gives "/x".
  if (target.empty() && head && lines.front().size() > 5) target = lines.front().substr(5, lines.front().find(" HTTP") - 5);
  // The query is cut off: "/?a=1" gives "/".
  target = target.substr(0, target.find('?'));
  const bool home = !FHomePage.empty() && (target == "/" || target == "/index.html");
  const std::string& body = home ? FHomePage : std::string(msg::kHTTPNotFoundBody);
  std::string response =
      home ? std::string(msg::kHTTPOKStatus) + "\r\n" + msg::kServerHeader +
                 "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
                 "X-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\n"
                 "Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                 "img-src data:; connect-src 'self' ws: wss:; frame-ancestors 'none'\r\n"
           : std::string(msg::kHTTPNotFoundStatus) + "\r\n" + msg::kServerHeader + "\r\nContent-Type: text/plain\r\n";
  // For HEAD, Content-Length still gives the body's size, but the body itself is left out.
  response += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  if (!head) response += body;
  TbrzLock guard(c->CS());
  s->WriteBytes(reinterpret_cast<const uint8_t*>(response.data()), response.size());
}

}  // namespace brz
