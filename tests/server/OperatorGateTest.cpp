// The operator gate: tokens (constant-time comparison, Bearer header, query parameter) and the
// origin rule, on request lines as the server's classification hands them over.

#include <gtest/gtest.h>

#include "server/ServerMessages.h"
#include "server/TbrzOperatorGate.h"
#include "server/TbrzTokenBackoff.h"

namespace brz {
namespace {

using TVerdict = TbrzOperatorGate::TVerdict;

// Lines carry no CRLF. The request line comes first, then the two upgrade headers, and each case's
// headers are appended after them.
std::vector<std::string> Request(const std::string& target, const std::vector<std::string>& headers) {
  std::vector<std::string> lines{"GET " + target + " HTTP/1.1", "Upgrade: websocket", "Connection: Upgrade"};
  lines.insert(lines.end(), headers.begin(), headers.end());
  return lines;
}

TEST(OperatorGate, ConstantTimeEqualsComparesWholeTexts) {
  EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  // Prefixes, extensions, repeats and case changes of "abc" all compare unequal, so only identical
  // length and bytes count as equal.
  for (const char* other : {"abd", "ab", "abcd", "", "ABC", "abcabc"}) EXPECT_FALSE(ConstantTimeEquals(other, "abc")) << other;
  // Two empty texts are equal, but a one-byte text against an empty one is not.
  EXPECT_FALSE(ConstantTimeEquals("x", ""));
}

TEST(OperatorGate, QueryParameters) {
  struct Case {
    std::string Target, Value;
    bool Found;
  } cases[] = {
      {"/?token=abc", "abc", true},          {"/path?a=1&token=a%2Bb%20c", "a+b c", true},
      {"/?token=", "", true},                {"/?token", "", true},
      {"/?tokens=x&xtoken=y", "", false},    {"/", "", false},
      {"/?a=1&token=x#token=y", "x", true},  {"/?token=%zz%4", "%zz%4", true},
  };
  for (const Case& c : cases) {
    // found starts true, so the not-found cases prove that QueryParameter clears it.
    bool found = true;
    EXPECT_EQ(QueryParameter(c.Target, "token", &found), c.Value) << c.Target;
    EXPECT_EQ(found, c.Found) << c.Target;
  }
}

TEST(OperatorGate, SameHostOrigin) {
  struct Case {
    std::string Origin, Host;
    bool Tls, Same;
  } cases[] = {
      {"http://127.0.0.1:8080", "127.0.0.1:8080", false, true},
      {"http://LOCALHOST:8080", "localhost:8080", false, true},
      {"http://example.com", "example.com", false, true},
      {"https://example.com", "example.com", true, true},
      {"https://example.com", "example.com", false, false},
      {"http://example.com:80", "example.com", false, true},
      {"http://[::1]:9000", "[::1]:9000", false, true},
      {"http://[::1]:9000", "[::1]:9001", false, false},
      {"http://evil.example", "127.0.0.1:8080", false, false},
      {"http://127.0.0.1:8081", "127.0.0.1:8080", false, false},
      {"http://127.0.0.1.evil.example:8080", "127.0.0.1:8080", false, false},
      {"null", "127.0.0.1:8080", false, false},
      {"http://127.0.0.1:8080", "", false, false},
      {"file://", "127.0.0.1:8080", false, false},
  };
  for (const Case& c : cases) EXPECT_EQ(SameHostOrigin(c.Origin, c.Host, c.Tls), c.Same) << c.Origin << " " << c.Host;
}

TEST(OperatorGate, UpgradeVerdicts) {
  // The three gates are open (no token, no list), locked (a token) and listed (an origin list).
  TbrzOperatorGate open;
  TbrzOperatorGate locked;
  locked.Token = "t0k";
  TbrzOperatorGate listed;
  listed.OriginsAllowed = "http://*.example, https://console.lab";
  struct Case {
    const TbrzOperatorGate* Gate;
    std::string Target;
    std::vector<std::string> Headers;
    TVerdict Verdict;
  } cases[] = {
      {&open, "/", {"Host: 127.0.0.1:5000"}, TVerdict::Admitted},
      {&open, "/", {}, TVerdict::ForbiddenHost},
      {&open, "/", {"Host: evil.example", "Origin: http://evil.example"}, TVerdict::ForbiddenHost},
      {&open, "/", {"Host: 127.0.0.1:5000", "Origin: http://127.0.0.1:5000"}, TVerdict::Admitted},
      {&open, "/", {"Host: 127.0.0.1:5000", "Origin: http://evil.example"}, TVerdict::ForbiddenOrigin},
      {&open, "/", {"Host: localhost", "Sec-WebSocket-Origin: http://evil.example"}, TVerdict::ForbiddenOrigin},
      {&locked, "/", {}, TVerdict::Unauthorized},
      // With a token any Host passes: the token is the gate.
      {&locked, "/?token=t0k", {"Host: evil.example"}, TVerdict::Admitted},
      {&locked, "/?token=t0k", {}, TVerdict::Admitted},
      {&locked, "/?token=T0K", {}, TVerdict::Unauthorized},
      {&locked, "/", {"authorization: bearer t0k"}, TVerdict::Admitted},
      {&locked, "/", {"Authorization: Bearer  t0k "}, TVerdict::Admitted},
      {&locked, "/", {"Authorization: Bearer t0kk"}, TVerdict::Unauthorized},
      {&locked, "/", {"Authorization: t0k"}, TVerdict::Unauthorized},
      // A wrong header does not spoil a right query, and the token does not excuse a foreign page.
      {&locked, "/?token=t0k", {"Authorization: Bearer no"}, TVerdict::Admitted},
      {&locked, "/?token=t0k", {"Host: h:1", "Origin: http://evil.example"}, TVerdict::ForbiddenOrigin},
      {&listed, "/", {"Host: 127.0.0.1:5000", "Origin: http://a.example"}, TVerdict::Admitted},
      {&listed, "/", {"Host: 127.0.0.1:5000", "Origin: https://console.lab"}, TVerdict::Admitted},
      {&listed, "/", {"Host: 127.0.0.1:5000", "Origin: http://127.0.0.1:5000"}, TVerdict::ForbiddenOrigin},
      {&listed, "/", {"Host: 127.0.0.1:5000"}, TVerdict::Admitted},
  };
  for (const Case& c : cases) {
    // The target and headers are joined into one trace so a failing case names itself.
    std::string trace = c.Target;
    for (const auto& h : c.Headers) trace += " | " + h;
    EXPECT_EQ(c.Gate->CheckUpgrade(Request(c.Target, c.Headers), false), c.Verdict) << trace;
  }
}

TEST(OperatorGate, WithoutATokenTheHostMustNameThisServer) {
  TbrzOperatorGate open;
  open.HostsAllowed = "console.lab, *.ops.example";
  struct Case {
    std::string Host, LocalIP;
    bool Allowed;
  } cases[] = {
      {"127.0.0.1", "", true},         {"127.0.0.1:8080", "", true},      {"127.9.8.7:1", "", true},
      {"LocalHost:8080", "", true},    {"[::1]:8080", "", true},          {"[::1]", "", true},
      {"192.168.1.5:8080", "192.168.1.5", true},                          {"[fe80::1]:80", "fe80::1", true},
      {"console.lab:8080", "", true},  {"a.ops.example", "", true},       {"CONSOLE.LAB", "", true},
      {"evil.example", "", false},     {"evil.example:8080", "127.0.0.1", false},
      {"127.0.0.1.evil.example", "", false},                              {"localhost.evil.example", "", false},
      {"192.168.1.6", "192.168.1.5", false},                              {"127.1", "", false},
      {"", "127.0.0.1", false},        {"ops.example", "", false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines{"GET / HTTP/1.1"};
    // An empty Host case sends no Host line at all, which is refused even when a local IP is
    // known.
    if (!c.Host.empty()) lines.push_back("Host: " + c.Host);
    EXPECT_EQ(open.HostAllowed(lines, c.LocalIP), c.Allowed) << c.Host << " at " << c.LocalIP;
  }
  TbrzOperatorGate locked;
  locked.Token = "t";
  // With a token set, HostAllowed passes any host, since the token check decides instead.
  EXPECT_TRUE(locked.HostAllowed({"GET / HTTP/1.1", "Host: evil.example"}, "127.0.0.1"));
}

TEST(OperatorGate, HeaderValuesAreShownWithoutControlCharacters) {
  EXPECT_EQ(PrintableHeader("evil.example"), "evil.example");
  // Each control byte (ESC, CR, DEL) becomes "?" while printable bytes stay.
  EXPECT_EQ(PrintableHeader("a\x1b[2Jb\rc\x7f"), "a?[2Jb?c?");
  // A 300-byte value is cut to its first 200 bytes plus "...".
  EXPECT_EQ(PrintableHeader(std::string(300, 'x')), std::string(200, 'x') + "...");
}

TEST(OperatorGate, WrongTokensMakeTheirAddressWait) {
  TbrzTokenBackoff backoff(3, 5000);
  int64_t now = 1000000;
  // Wait is asked before each Failed, so the first kFreeFailures failures cost nothing.
  for (int i = 0; i < TbrzTokenBackoff::kFreeFailures; ++i) {
    EXPECT_EQ(backoff.Wait("a", now), 0) << i;
    backoff.Failed("a", now);
  }
  // From the fifth failure on, each waits twice as long as the one before, up to the bound.
  EXPECT_EQ(backoff.Wait("a", now), TbrzTokenBackoff::kFirstDelayMs);
  // Failures are counted per address, so "b" is unaffected by "a".
  EXPECT_EQ(backoff.Wait("b", now), 0);
  now += TbrzTokenBackoff::kFirstDelayMs;
  // Once the delay has passed, Wait is 0 again, and the next failure doubles the delay to 2 *
  // kFirstDelayMs.
  EXPECT_EQ(backoff.Wait("a", now), 0);
  backoff.Failed("a", now);
  EXPECT_EQ(backoff.Wait("a", now), 2 * TbrzTokenBackoff::kFirstDelayMs);
  // Twenty more failures would double far past the bound, so the delay stops at kMaxDelayMs.
  for (int i = 0; i < 20; ++i) backoff.Failed("a", now);
  EXPECT_EQ(backoff.Wait("a", now), TbrzTokenBackoff::kMaxDelayMs);
  // A right token clears the address; a long quiet time starts it afresh.
  backoff.Succeeded("a");
  EXPECT_EQ(backoff.Wait("a", now), 0);
  for (int i = 0; i < 10; ++i) backoff.Failed("c", now);
  // A failure kForgetMs after the previous ten counts as a first failure again, so no wait
  // follows.
  backoff.Failed("c", now + TbrzTokenBackoff::kForgetMs);
  EXPECT_EQ(backoff.Wait("c", now + TbrzTokenBackoff::kForgetMs), 0);

  // The table is bounded: the address whose last failure is oldest goes first.
  TbrzTokenBackoff small(2, 5000);
  // The table holds 2 addresses. The third one evicts "old", whose last failure is at time 1, and
  // "old" then waits 0 as a stranger would.
  for (int i = 0; i < 6; ++i) small.Failed("old", 1);
  for (int i = 0; i < 6; ++i) small.Failed("mid", 2);
  for (int i = 0; i < 6; ++i) small.Failed("new", 3);
  EXPECT_EQ(small.Addresses(), 2u);
  EXPECT_EQ(small.Wait("old", 3), 0);
  EXPECT_GT(small.Wait("mid", 3), 0);
  EXPECT_GT(small.Wait("new", 3), 0);
}

TEST(OperatorGate, RefusalsGetOneLineThenASummaryPerInterval) {
  TbrzTokenBackoff backoff(100, 5000);
  // The first refusal returns true, meaning it gets its own line, and it is not counted again in
  // the summary taken at 10.
  EXPECT_TRUE(backoff.NoteRefusal("a", false, 0));
  EXPECT_EQ(backoff.TakeSummary(10).Refused, 0);
  // Thirty refusals alternate between "a" and "b", and the 20 with i >= 10 are marked as waited.
  // Each returns false, so all go into the summary.
  for (int i = 0; i < 30; ++i) EXPECT_FALSE(backoff.NoteRefusal(i % 2 ? "a" : "b", i >= 10, 100 + i));
  EXPECT_EQ(backoff.TakeSummary(4999).Refused, 0);  // the interval is not over
  // The interval began with the refusal at 0 and is over at 5000. The summary counts 30 refusals,
  // 20 waits and 2 distinct addresses.
  const auto summary = backoff.TakeSummary(5000);
  EXPECT_EQ(summary.Refused, 30);
  EXPECT_EQ(summary.Waited, 20);
  EXPECT_EQ(summary.Addresses, 2);
  // Taking a summary empties it, so the next one is zero.
  EXPECT_EQ(backoff.TakeSummary(20000).Refused, 0);
  // After a quiet interval the next refusal has its own line again.
  EXPECT_TRUE(backoff.NoteRefusal("c", false, 20000));
}

TEST(OperatorGate, RefusalsAreCompleteResponses) {
  const std::string unauthorized = UpgradeRefusal(TVerdict::Unauthorized);
  // rfind with position 0 finds the text only at the start, so it checks that the response begins
  // with that status line.
  EXPECT_EQ(unauthorized.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u);
  EXPECT_NE(unauthorized.find("\r\nWWW-Authenticate: Bearer\r\n"), std::string::npos);
  const std::string forbidden = UpgradeRefusal(TVerdict::ForbiddenOrigin);
  EXPECT_EQ(forbidden.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u);
  const std::string host = UpgradeRefusal(TVerdict::ForbiddenHost);
  EXPECT_EQ(host.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u);
  EXPECT_NE(host.find(msg::kHTTPForbiddenHostBody), std::string::npos);
  // WaitRefusal(1500) gives Retry-After: 2, so the value is rounded up, not down.
  const std::string wait = WaitRefusal(1500);
  EXPECT_EQ(wait.rfind("HTTP/1.1 429 Too Many Requests\r\n", 0), 0u);
  EXPECT_NE(wait.find("\r\nRetry-After: 2\r\n"), std::string::npos);
  for (const std::string& r : {unauthorized, forbidden, host, wait}) {
    const size_t head = r.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos);
    // For each refusal, Content-Length must equal the bytes after the blank line, and the + 4
    // skips the blank line itself.
    EXPECT_NE(r.find("Content-Length: " + std::to_string(r.size() - head - 4) + "\r\n"), std::string::npos);
    EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace brz
