#pragma once
// Who may become a remote operator: the token an operator must present and the pages a browser may
// drive the program from. Sans I/O: request header lines in, a verdict out; the server writes the
// refusal and closes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/HttpFields.h"

namespace brz {

// Compares without an early exit, so the time taken tells nothing about where a guess went wrong.
bool ConstantTimeEquals(std::string_view a, std::string_view b);
// The value of the query parameter Name of a request target ("/path?a=1&token=x"), percent-decoded;
// found reports whether it was there at all.
std::string QueryParameter(std::string_view target, std::string_view name, bool* found = nullptr);
// Whether a browser's Origin ("http://host:port") names the host and port of the request's Host header.
// Missing ports are the scheme's (origin) or the connection's (Host) defaults.
bool SameHostOrigin(std::string_view origin, std::string_view host, bool tls);
// A header value as a console line may show it: control characters become '?', and a long value is
// cut (with "...").
std::string PrintableHeader(std::string_view value);
// Whether a Host header value ("name[:port]") names a loopback host: localhost, 127.0.0.0/8 or ::1.
bool LoopbackHost(std::string_view host);

class TbrzOperatorGate {
 public:
  enum class TVerdict { Admitted, Unauthorized, ForbiddenOrigin, ForbiddenHost };

  // Empty: no token is asked.
  std::string Token;
  // Comma-separated origin masks; empty: only pages of the request's own host (or no Origin).
  std::string OriginsAllowed;
  // Comma-separated host name masks a request's Host may name besides loopback and the address the
  // connection reached (DNS rebinding: a foreign name that resolves to us is no page of ours).
  std::string HostsAllowed;

  bool TokenRequired() const { return !Token.empty(); }
  bool TokenMatches(std::string_view presented) const;
  // Whether a request shows some token (right or wrong): "Authorization: Bearer" or token=.
  static bool PresentsToken(const std::vector<std::string>& lines);
  // Without a token, whether the request's Host names this server: a loopback host, localIP (the
  // address the connection reached) or a name of HostsAllowed; the port is not compared (a
  // forwarded port shows another). With a token the token is the gate and every Host passes.
  bool HostAllowed(const std::vector<std::string>& lines, std::string_view localIP) const;
  // The verdict on a WebSocket upgrade request: the Host (without a token), the token as
  // "Authorization: Bearer" or as the query parameter token=, and the Origin.
  TVerdict CheckUpgrade(const std::vector<std::string>& lines, bool tls, std::string_view localIP = {}) const;
};

// The whole HTTP response (status line to body) refusing a request with the verdict's status.
std::string UpgradeRefusal(TbrzOperatorGate::TVerdict verdict, bool head = false);
// The 429 response to an address that must wait waitMs more before its next token is looked at.
std::string WaitRefusal(int64_t waitMs);
// Whole seconds of a wait, rounded up (at least 1).
int WaitSeconds(int64_t waitMs);

}  // namespace brz
