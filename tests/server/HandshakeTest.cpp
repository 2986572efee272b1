// The server side of the opening handshake as byte exchanges over loopback.

#include <gtest/gtest.h>

#include "server/ServerMessages.h"
#include "server/TbrzWSHandShakeServer.h"
#include "tests/server/ServerTestSupport.h"
#include "tests/support/TestSupport.h"
#include "websocket/TbrzWSFrameMessages.h"

namespace brz {
namespace {

using test::RawPeer;
using test::RecordingServer;

const std::string kSampleResponse =
    "HTTP/1.1 101 Switching Protocols\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
    "Server: brzWebSockets 2023.2.0\r\n"
    "\r\n";

// The same sample key is sent twice, once with the usual header spelling and once with every
// header name in lower case. Both must get the identical accept answer.
TEST(ServerHandshake, SampleKeyGetsTheDocumentedAcceptInAnyHeaderCase) {
  const std::string lower =
      "GET /chat HTTP/1.1\r\nhost: server.example.com\r\nupgrade: websocket\r\nconnection: Upgrade\r\n"
      "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\nsec-websocket-version: 13\r\n\r\n";
  // Each request gets a fresh server and peer, so Connects and Errors start from zero for each
  // variant.
  for (const std::string& request : {test::UpgradeRequest(), lower}) {
    RecordingServer server;
    RawPeer peer(server.Port());
    peer.Send(request);
    // Exactly kSampleResponse.size() bytes are read, so the answer must match byte for byte,
    // header order included.
    EXPECT_EQ(peer.Read(kSampleResponse.size()), kSampleResponse) << request;
    // The connect is recorded on the server side, so it is polled with WaitFor rather than read
    // right after the response arrives.
    EXPECT_TRUE(server.WaitFor([&] { return server.Connects() == 1; }));
    EXPECT_TRUE(server.Errors().empty());
  }
}

// The first write stops 30 bytes in, inside the request, and the 100 ms pause makes the two writes
// likely to arrive as separate reads. The full response is still expected, so the server must keep
// buffering until the blank line ends the request.
TEST(ServerHandshake, RequestSplitAcrossWritesIsAnsweredOnceComplete) {
  RecordingServer server;
  RawPeer peer(server.Port());
  const std::string request = test::UpgradeRequest();
  peer.Send(request.substr(0, 30));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  peer.Send(request.substr(30));
  EXPECT_EQ(peer.Read(kSampleResponse.size()), kSampleResponse);
}

TEST(ServerHandshake, BadRequestsFailWithTheirTextAndAreClosed) {
  // An upgrade asking only for sub-protocols the server does not speak is told so (400) before the
  // close; the other faults are closed without an answer.
  const std::string noSubProtocol =
      "HTTP/1.1 400 Bad Request\r\nServer: brzWebSockets 2023.2.0\r\nContent-Type: text/plain\r\n"
      "Content-Length: 109\r\nConnection: close\r\n\r\n"
      "Sub-protocol not supported: mqtt. This server speaks no sub-protocol: connect without Sec-WebSocket-Protocol.";
  // In each case, error is the one text the server must report and allowedOrigins is set before
  // Start. Answer is what the peer reads before the close, empty when the server closes without
  // replying.
  struct Case {
    std::string request;
    std::string error;
    std::string allowedOrigins;
    std::string answer;
  };
  // The cases cover an HTTP/1.0 request line, a missing key, Connection: close, an unoffered
  // sub-protocol and an origin outside both the exact entry and the wildcard entry.
  const std::vector<Case> cases = {
      {test::UpgradeRequest("", "HTTP/1.0"), msg::kErrorDecodingGET, "", ""},
      {"GET / HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", msg::kErrorDecodingKey, "",
       ""},
      {"GET / HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: close\r\nSec-WebSocket-Key: x\r\n\r\n",
       msg::kErrorDecodingUpgrade, "", ""},
      {test::UpgradeRequest("Sec-WebSocket-Protocol: mqtt\r\n"), "Error Protocol: mqtt\n not supported.", "",
       noSubProtocol},
      {test::UpgradeRequest("Origin: http://evil.example\r\n"), "Origin http://evil.example not allowed",
       "http://good.example, http://*.trusted.example", ""},
  };
  for (const Case& c : cases) {
    RecordingServer server(true, false);
    // The origin list has to be in place before Start(), which is why this server is started
    // explicitly.
    server.Server().SecurityOptions().OriginsAllowed = c.allowedOrigins;
    server.Start();
    RawPeer peer(server.Port());
    peer.Send(c.request);
    std::string rest;
    EXPECT_TRUE(peer.Closed(std::chrono::seconds(5), &rest)) << c.error;
    EXPECT_EQ(rest, c.answer) << c.error;
    EXPECT_TRUE(server.WaitFor([&] { return !server.Errors().empty(); }));
    // The errors are compared as a one-element vector, so a second error for the same request
    // would fail the case.
    EXPECT_EQ(server.Errors(), std::vector<std::string>{c.error});
    // A refused handshake is never counted as a connection.
    EXPECT_EQ(server.Connects(), 0);
  }
  // The requested names appear as given. The offered list "json,chat" is re-joined as "json,
  // chat", and the +4 skips the blank line so only the body is compared.
  const std::string offered = SubProtocolRefusal("mqtt, x", "json,chat");
  EXPECT_EQ(offered.substr(offered.find("\r\n\r\n") + 4), "Sub-protocol not supported: mqtt, x. Offered: json, chat.");
}

TEST(ServerHandshake, AllowedOriginAndOfferedSubProtocolAreAnswered) {
  RecordingServer server(true, false);
  server.Server().SecurityOptions().OriginsAllowed = "http://good.example, http://*.trusted.example";
  server.Start();
  RawPeer peer(server.Port());
  // The origin matches only through the wildcard entry. The answer equals kSampleResponse, so no
  // protocol header is added when none was asked for.
  peer.Send(test::UpgradeRequest("Origin: http://app.trusted.example\r\n"));
  EXPECT_EQ(peer.Read(kSampleResponse.size()), kSampleResponse);
  // Selection itself: the client's order wins, blanks around names do not count.
  EXPECT_EQ(SelectSubProtocol("chat, mqtt, json", "json,mqtt"), "mqtt");
  EXPECT_EQ(SelectSubProtocol("", "mqtt"), "");
}

TEST(ServerHandshake, Hixie76DraftGetsItsLinesAndAnswerThenTextFrames) {
  RecordingServer server;
  RawPeer peer(server.Port());
  // The draft's own example.
  peer.Send(
      "GET /demo HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\nUpgrade: WebSocket\r\n"
      "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nOrigin: http://example.com\r\n\r\n^n:ds[4U");
  // The draft answer carries origin and location headers, with the location built from Host plus
  // the request path, and ends with a 16-byte body instead of an accept header.
  const std::string expected =
      "HTTP/1.1 101 WebSocket Protocol Handshake\r\n"
      "Upgrade: WebSocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Origin: http://example.com\r\n"
      "Sec-WebSocket-Location: ws://example.com/demo\r\n"
      "Sec-WebSocket-Protocol: *\r\n"
      "Server: brzWebSockets 2023.2.0\r\n"
      "\r\n"
      "8jKS'y:G*Co,Wxa-";
  EXPECT_EQ(peer.Read(expected.size()), expected);
  // Draft frames are a 0x00 byte, the text and a 0xFF byte. The explicit length 7 is needed
  // because a literal starting with NUL would otherwise be read as empty.
  peer.Send(std::string("\x00hello\xff", 7));
  EXPECT_TRUE(server.WaitFor([&] { return server.Messages().size() == 1; }));
  EXPECT_EQ(server.Messages(), std::vector<std::string>{"hello"});
  server.Server().Broadcast("line");
  // A broadcast to a draft peer uses the same framing: 4 text bytes plus 2 markers gives 6.
  EXPECT_EQ(peer.Read(6), std::string("\x00line\xff", 6));
  // A first key with no spaces, "123", is refused with TbrzWSException instead of being answered.
  EXPECT_THROW(Hixie76Answer("123", "1 2", {}), TbrzWSException);
}

TEST(ServerHandshake, OperatorFramesMustBeMaskedAndServerFramesAreNot) {
  RecordingServer server;
  auto peer = test::WebSocketPeer(server.Port());
  peer->Send(test::MaskedFrame(0x1, "masked"));
  EXPECT_TRUE(server.WaitFor([&] { return server.Messages().size() == 1; }));
  EXPECT_EQ(server.Messages(), std::vector<std::string>{"masked"});
  server.Server().Broadcast("hi");
  // The server frame reads 0x81 (FIN plus text opcode), then length 0x02 with the mask bit clear
  // and no mask key, then "hi".
  EXPECT_EQ(test::ToHex(test::ToBytes(peer->Read(4))), "81 02 68 69");

  // After the unmasked frame the server closes with kWSNotMasked, and the message count stays at
  // 1, so the unmasked payload is never delivered.
  peer->Send(std::string("\x81\x02hi", 4));  // not masked
  std::string rest;
  EXPECT_TRUE(peer->Closed(std::chrono::seconds(5), &rest));
  EXPECT_TRUE(server.WaitFor([&] { return !server.Errors().empty(); }));
  EXPECT_EQ(server.Errors(), std::vector<std::string>{msg::kWSNotMasked});
  EXPECT_EQ(server.Messages().size(), 1u);
}

TEST(ServerClassification, PlainHTTPGetsAnAnswerAndIsClosed) {
  RecordingServer server;
  RawPeer peer(server.Port());
  peer.Send("GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string response;
  EXPECT_TRUE(peer.Closed(std::chrono::seconds(5), &response));
  // A GET without upgrade headers gets a complete 404 whose Content-Length of 9 matches "Not
  // Found". It then counts neither as a connect nor as a disconnect.
  EXPECT_EQ(response,
            "HTTP/1.1 404 Not Found\r\nServer: brzWebSockets 2023.2.0\r\nContent-Type: text/plain\r\n"
            "Content-Length: 9\r\nConnection: close\r\n\r\nNot Found");
  EXPECT_EQ(server.Connects(), 0);
  EXPECT_EQ(server.Disconnects(), 0);
}

TEST(ServerClassification, FallBackServicesAreClosedWithoutAnswer) {
  // A policy-file request, an xhr POST and an event-stream GET are each closed with nothing
  // written back and nothing handed on as binary data.
  for (const std::string request : {"<policy-file-request/>\n", "POST /brz/xhr/1 HTTP/1.1\r\nHost: a\r\n\r\n",
                                     "GET /events HTTP/1.1\r\nAccept: text/event-stream\r\n\r\n"}) {
    RecordingServer server;
    RawPeer peer(server.Port());
    peer.Send(request);
    std::string rest;
    EXPECT_TRUE(peer.Closed(std::chrono::seconds(5), &rest)) << request;
    EXPECT_EQ(rest, "") << request;
    EXPECT_TRUE(server.Binaries().empty());
  }
}

// Bytes that are not HTTP are delivered whole as one binary message and counted as a connection. A
// broadcast then reaches that peer as exactly its 10 bytes, with no frame header.
TEST(ServerClassification, UnknownBytesBecomeRawTCPOrAreRefused) {
  {
    RecordingServer server;
    RawPeer peer(server.Port());
    peer.Send("{\"message\":\"api\"}");
    EXPECT_TRUE(server.WaitFor([&] { return server.Binaries().size() == 1; }));
    EXPECT_EQ(server.Binaries(), std::vector<std::string>{"{\"message\":\"api\"}"});
    EXPECT_EQ(server.Connects(), 1);
    server.Server().Broadcast("event line");
    EXPECT_EQ(peer.Read(10), "event line");
  }
  // With false passed, the same kind of peer is closed without a connect or any delivered data.
  RecordingServer refusing(false);
  RawPeer peer(refusing.Port());
  peer.Send("hello");
  EXPECT_TRUE(peer.Closed());
  EXPECT_EQ(refusing.Connects(), 0);
  EXPECT_TRUE(refusing.Binaries().empty());
}

TEST(ServerLimits, OversizedHeaderAndSilentPeersAreDropped) {
  RecordingServer server(true, false);
  // With a short handshake time-out, the peer that stalls mid-request-line and the peer that sends
  // nothing both end with kHandshakeTimeout.
  server.Server().HandshakeTimeOut = 300;
  server.Start();
  RawPeer big(server.Port());
  // More than 20 KiB with no blank line yields kRequestHeaderTooLarge.
  big.Send("GET / HTTP/1.1\r\n" + std::string(20 * 1024, 'a'));
  RawPeer slow(server.Port());
  slow.Send("GET / HT");
  RawPeer silent(server.Port());
  EXPECT_TRUE(big.Closed());
  EXPECT_TRUE(slow.Closed());
  EXPECT_TRUE(silent.Closed());
  EXPECT_TRUE(server.WaitFor([&] { return server.Errors().size() == 3; }));
  auto errors = server.Errors();
  // The errors are counted rather than compared in order, because the three peers may fail in any
  // order.
  EXPECT_EQ(std::count(errors.begin(), errors.end(), msg::kRequestHeaderTooLarge), 1);
  EXPECT_EQ(std::count(errors.begin(), errors.end(), msg::kHandshakeTimeout), 2);
}

}  // namespace
}  // namespace brz
