#include <gtest/gtest.h>

#include "common/Exception.h"
#include "common/HttpRequest.h"

namespace brz {
namespace {

const THttpRequestLines kUpgrade = {
    "GET /mqtt/doc?x=1&y=2 HTTP/1.1",
    "Host: server.example.com",
    "upgrade: WebSocket",
    "Connection: Upgrade",
    "Authorization: Basic dXNlcjpwYXNzd29yZA==",
    "Content-Length: 12",
};

TEST(HttpRequest, EmptyListGivesNothing) {
  const THttpRequestLines none;
  EXPECT_FALSE(IsHTTPRequest(none));
  EXPECT_EQ(GetRequestLine(none), "");
  EXPECT_EQ(PostRequestLine(none), "");
  EXPECT_EQ(RequestTarget(none), "");
  EXPECT_EQ(RequestDocument(none), "");
  EXPECT_EQ(RequestQuery(none), "");
  EXPECT_FALSE(IsWebSocketUpgradeRequest(none));
  EXPECT_FALSE(HasAuthorizationHeader(none));
  EXPECT_FALSE(HasBasicAuthorization(none));
  EXPECT_EQ(BasicAuthorizationText(none), "");
  EXPECT_FALSE(IsFlashPolicyRequest(none));
  EXPECT_FALSE(IsEventStreamRequest(none));
  EXPECT_FALSE(RequestLineMatchesPath(none, "x"));
  EXPECT_EQ(ContentLengthOf(none), -1);
}

TEST(HttpRequest, UpgradeRequest) {
  EXPECT_TRUE(IsHTTPRequest(kUpgrade));
  EXPECT_EQ(GetRequestLine(kUpgrade), kUpgrade[0]);
  EXPECT_EQ(PostRequestLine(kUpgrade), "");
  EXPECT_EQ(RequestTarget(kUpgrade), "/mqtt/doc?x=1&y=2");
  EXPECT_EQ(RequestDocument(kUpgrade), "doc?x=1&y=2");
  EXPECT_EQ(RequestDocument(std::string_view("/a/b/c")), "c");
  EXPECT_EQ(RequestDocument(std::string_view("plain")), "plain");
  EXPECT_EQ(RequestQuery(kUpgrade), "x=1&y=2");
  EXPECT_TRUE(IsWebSocketUpgradeRequest(kUpgrade));
  EXPECT_TRUE(HasAuthorizationHeader(kUpgrade));
  EXPECT_TRUE(HasBasicAuthorization(kUpgrade));
  EXPECT_EQ(BasicAuthorizationText(kUpgrade), "user:password");
  EXPECT_TRUE(RequestLineMatchesPath(kUpgrade, "mqtt"));
  EXPECT_TRUE(RequestLineMatchesPath(kUpgrade, "MQTT/doc"));
  EXPECT_FALSE(RequestLineMatchesPath(kUpgrade, "other"));
  EXPECT_EQ(ContentLengthOf(kUpgrade), 12);
}

TEST(HttpRequest, RequestLineTable) {
  struct Case {
    const char* Line;
    bool Http;
    bool Get;
    bool Post;
    const char* Target;
    const char* Query;
  } cases[] = {
      {"GET / HTTP/1.1", true, true, false, "/", ""},
      {"get / http/1.1", true, true, false, "", ""},  // " HTTP" is found case-sensitively
      {"GET /a?b HTTP/1.0", true, true, false, "/a?b", "b"},
      {"GET /a? HTTP/1.0", true, true, false, "/a?", ""},
      {"POST /brz/xhr/1 HTTP/1.1", true, false, true, "/brz/xhr/1", ""},
      {"GET / HTTP/2", false, true, false, "/", ""},
      {"GET /", false, true, false, "", ""},
      {"HELLO", false, false, false, "", ""},
      {"{\"message\":\"open\"}", false, false, false, "", ""},
  };
  for (const auto& c : cases) {
    const THttpRequestLines lines = {c.Line};
    EXPECT_EQ(IsHTTPRequest(lines), c.Http) << c.Line;
    EXPECT_EQ(!GetRequestLine(lines).empty(), c.Get) << c.Line;
    EXPECT_EQ(!PostRequestLine(lines).empty(), c.Post) << c.Line;
    EXPECT_EQ(RequestTarget(lines), c.Target) << c.Line;
    EXPECT_EQ(RequestQuery(lines), c.Query) << c.Line;
  }
}

TEST(HttpRequest, UpgradeNeedsGetHttpAndHeader) {
  EXPECT_FALSE(IsWebSocketUpgradeRequest({"POST / HTTP/1.1", "Upgrade: websocket"}));
  EXPECT_FALSE(IsWebSocketUpgradeRequest({"GET / HTTP/1.1", "Connection: Upgrade"}));
  EXPECT_FALSE(IsWebSocketUpgradeRequest({"GET /", "Upgrade: websocket"}));
  EXPECT_TRUE(IsWebSocketUpgradeRequest({"GET / HTTP/1.1", "UPGRADE: WEBSOCKET"}));
}

TEST(HttpRequest, OtherRecognisers) {
  EXPECT_TRUE(IsFlashPolicyRequest({"<policy-file-request/>"}));
  EXPECT_FALSE(IsFlashPolicyRequest({"<POLICY-file-request/>"}));
  EXPECT_FALSE(IsFlashPolicyRequest({"<policy-file-request/> "}));
  EXPECT_TRUE(IsEventStreamRequest({"GET /sse HTTP/1.1", "accept: TEXT/event-stream"}));
  EXPECT_FALSE(IsEventStreamRequest({"GET /sse HTTP/1.1", "Accept: text/event-stream, */*"}));
  EXPECT_TRUE(HasAuthorizationHeader({"GET / HTTP/1.1", "authorization: Bearer x"}));
  EXPECT_FALSE(HasBasicAuthorization({"GET / HTTP/1.1", "Authorization: Bearer x"}));
  EXPECT_FALSE(HasAuthorizationHeader({"GET / HTTP/1.1", "Authorization:Bearer"}));
}

TEST(HttpRequest, ContentLength) {
  EXPECT_EQ(ContentLengthOf({"POST / HTTP/1.1", "content-length:  5000000000 "}), 5000000000LL);
  EXPECT_EQ(ContentLengthOf({"POST / HTTP/1.1", "Content-Length:"}), -1);
  EXPECT_EQ(ContentLengthOf({"POST / HTTP/1.1", "Content-Type: text/plain"}), -1);
  EXPECT_THROW(ContentLengthOf({"POST / HTTP/1.1", "Content-Length: ten"}), EConvertError);
}

TEST(HttpRequest, FixedRequestLines) {
  EXPECT_TRUE(IsGetAuthSessionRequest({"GET /brz/req/auth/session/abc HTTP/1.1"}));
  EXPECT_FALSE(IsGetAuthSessionRequest({"POST /brz/req/auth/session/abc HTTP/1.1"}));
  EXPECT_TRUE(IsGetAuthUrlRequest({"GET /brz/auth/url/?x HTTP/1.1"}));
  EXPECT_TRUE(IsGetAuthSessionResponseRequest({"get /BRZ/auth/session/1 HTTP/1.1"}));
  EXPECT_FALSE(IsGetAuthSessionResponseRequest({"GET /brz/req/auth/session/1 HTTP/1.1"}));
  EXPECT_TRUE(IsPostXhrRequest({"POST /brz/xhr/send HTTP/1.1"}));
  EXPECT_FALSE(IsPostXhrRequest({"GET /brz/xhr/send HTTP/1.1"}));
  EXPECT_TRUE(IsPostProtocolRequest({"POST /brz/protocol/mqtt HTTP/1.1"}));
  EXPECT_FALSE(IsPostProtocolRequest({"POST /brz/other HTTP/1.1"}));
}

}  // namespace
}  // namespace brz
