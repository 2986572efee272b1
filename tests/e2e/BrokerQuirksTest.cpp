// The built program against scripted peers that behave as real brokers do within the protocol, where a
// peer written after one broker would not: MQTT packets cut across WebSocket frames or packed several
// to a frame, handshake headers in other spellings, a QoS 2 publish downgraded, a broker without
// MQTT 5.0, a CONNACK without properties, a DISCONNECT from the broker.

#include <gtest/gtest.h>

#include "app/AppMessages.h"
#include "app/ExitStatus.h"
#include "common/Text.h"
#include "mqtt/EngineMessages.h"
#include "mqtt/MQTTMessages.h"
#include "tests/e2e/FaultPeers.h"
#include "tests/support/FakeBroker.h"
#include "tests/support/FakeWSPeer.h"
#include "transport/TbrzSocketErrors.h"

namespace brz::fault {
namespace {

using test::Hex;

constexpr const char* kConnectLine = R"({"event": "connect", "protocol": "mqtt")";
constexpr const char* kDisconnected = R"({"event": "disconnected", "protocol": "mqtt")";

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

std::string PublishLine(const std::string& topic, const std::string& text) {
  return R"({"event": "publish", "protocol": "mqtt", "params":{"topic": ")" + topic + R"(", "text": ")" + text +
         "\"}}";
}

// PUBLISH QoS 0 of text to topic (both short).
Bytes Publish(const std::string& topic, const std::string& text) {
  Bytes packet{0x30, static_cast<uint8_t>(2 + topic.size() + text.size()), 0x00, static_cast<uint8_t>(topic.size())};
  packet.insert(packet.end(), topic.begin(), topic.end());
  packet.insert(packet.end(), text.begin(), text.end());
  return packet;
}

Bytes Concat(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A WebSocket broker whose upgrade was answered and whose client's CONNECT frame was read.
struct WSSession {
  explicit WSSession(const std::vector<std::string>& answer = {}, const std::string& firstCommand = "") {
    if (!firstCommand.empty()) Console.Send(firstCommand);
    Console.Send(R"({"message":"open", "params":{"url":")" + Peer.Url("/mqtt") + R"("}})");
    EXPECT_TRUE(Peer.Accept());
    EXPECT_FALSE(Peer.ReadRequest().empty());
    if (answer.empty()) {
      Peer.Answer("mqtt");
    } else {
      std::vector<std::string> lines = answer;
      for (std::string& line : lines) line = TextReplace(line, "{accept}", Peer.AcceptValue());
      Peer.AnswerLines(lines);
    }
    auto connect = Peer.ReadFrame();
    EXPECT_TRUE(connect && connect->OpCode == 0x2 && !connect->Payload.empty() && connect->Payload[0] == 0x10);
  }
  // Each byte in a binary frame of its own.
  void SendByteFrames(const Bytes& bytes) {
    for (uint8_t byte : bytes) Peer.Send(test::FakeWSPeer::Frame(0x82, Bytes{byte}));
  }
  test::FakeWSPeer Peer;
  fault::Console Console;
};

// An MQTT packet may span WebSocket frames: every packet arrives one byte per frame.
TEST(BrokerQuirks, PacketsSplitIntoOneByteFramesAreReassembled) {
  WSSession s;
  std::vector<std::string> seen;
  s.SendByteFrames(Hex("20 02 00 00"));
  auto connect = s.Console.WaitFor(kConnectLine, 10s, &seen);
  ASSERT_TRUE(connect) << Joined(seen);
  EXPECT_NE(connect->find(R"("reasoncode": 0,)"), std::string::npos) << *connect;
  s.SendByteFrames(Publish("a/b", "hi"));
  EXPECT_EQ(s.Console.WaitFor(R"("topic": "a/b")", 10s, &seen), PublishLine("a/b", "hi")) << Joined(seen);
  // A QoS 1 publish of ours, its PUBACK in two frames.
  s.Console.Send(R"({"message":"publish", "protocol":"mqtt", "params":{"topic":"t", "text":"x", "qos":1}})");
  auto publish = s.Peer.ReadFrame();
  ASSERT_TRUE(publish);
  ASSERT_EQ(test::ToHex(publish->Payload), "32 06 00 01 74 00 01 78");
  s.Peer.Send(test::FakeWSPeer::Frame(0x82, Hex("40 02")));
  s.Peer.Send(test::FakeWSPeer::Frame(0x82, Hex("00 01")));
  EXPECT_EQ(s.Console.WaitFor(R"({"event": "puback")", 10s, &seen),
            R"({"event": "puback", "protocol": "mqtt", "params":{"packetidentifier": 1, "reasoncode": 0, "reasonname": ""}})")
      << Joined(seen);
  EXPECT_TRUE(s.Console.Responsive(10s, &seen)) << Joined(seen);
  for (const auto& line : seen) EXPECT_EQ(line.find(R"("event": "error")"), std::string::npos) << line;
}

// A frame may hold several packets, and a packet may end in the frame where the next one starts.
TEST(BrokerQuirks, SeveralPacketsInOneFrameAreEachDelivered) {
  WSSession s;
  std::vector<std::string> seen;
  s.Peer.Send(test::FakeWSPeer::Frame(0x82, Hex("20 02 00 00")));
  ASSERT_TRUE(s.Console.WaitFor(kConnectLine, 10s, &seen)) << Joined(seen);
  s.Peer.Send(test::FakeWSPeer::Frame(0x82, Concat({Publish("a", "1"), Publish("b", "2"), Publish("c", "3")})));
  EXPECT_EQ(s.Console.WaitFor(R"("topic": "a")", 10s, &seen), PublishLine("a", "1")) << Joined(seen);
  EXPECT_EQ(s.Console.Child().ReadLine(), PublishLine("b", "2"));
  EXPECT_EQ(s.Console.Child().ReadLine(), PublishLine("c", "3"));
  // The second packet straddles the two frames.
  const Bytes both = Concat({Publish("d", "4"), Publish("e", "5"), Publish("f", "6")});
  s.Peer.Send(test::FakeWSPeer::Frame(0x82, Bytes(both.begin(), both.begin() + 9)));
  s.Peer.Send(test::FakeWSPeer::Frame(0x82, Bytes(both.begin() + 9, both.end())));
  EXPECT_EQ(s.Console.WaitFor(R"("topic": "d")", 10s, &seen), PublishLine("d", "4")) << Joined(seen);
  EXPECT_EQ(s.Console.Child().ReadLine(), PublishLine("e", "5"));
  EXPECT_EQ(s.Console.Child().ReadLine(), PublishLine("f", "6"));
}

// Header fields as HTTP allows them: no space after the colon, any optional white space, any case.
TEST(BrokerQuirks, HandshakeAnswersInEveryFieldSpellingAreAccepted) {
  const std::vector<std::vector<std::string>> answers = {
      {"HTTP/1.1 101 Switching Protocols", "Upgrade:websocket", "Connection:Upgrade", "Sec-WebSocket-Accept:{accept}",
       "Sec-Websocket-Protocol:mqtt"},
      {"HTTP/1.1 101 Switching Protocols", "Upgrade:   websocket  ", "Connection: \t Upgrade",
       "Sec-WebSocket-Accept:  {accept}  ", "Sec-WebSocket-Protocol:    mqtt"},
      {"HTTP/1.1 101 Switching Protocols", "UPGRADE: WebSocket", "connection: upgrade", "SEC-WEBSOCKET-ACCEPT: {accept}",
       "sec-websocket-protocol: mqtt"},
  };
  for (const auto& answer : answers) {
    WSSession s(answer);
    std::vector<std::string> seen;
    s.Peer.Send(test::FakeWSPeer::Frame(0x82, Hex("20 02 00 00")));
    EXPECT_TRUE(s.Console.WaitFor(kConnectLine, 10s, &seen)) << answer[1] << "\n" << Joined(seen);
  }
}

// A broker that downgrades QoS 2 to QoS 1 answers with PUBACK: said on standard error and, under
// details, on the puback line; the exit status counts it.
TEST(BrokerQuirks, QoS2AnsweredWithPubAckIsReportedAsDowngraded) {
  test::FakeBroker broker;
  fault::Console console;
  std::vector<std::string> seen;
  console.Send(R"({"message":"output", "params":{"details":true}})");
  console.Open(broker.Url());
  ASSERT_TRUE(broker.Accept());
  ASSERT_TRUE(broker.NextPacketOfType(1));
  broker.Send(Hex("20 02 00 00"));
  ASSERT_TRUE(console.WaitFor(kConnectLine, 10s, &seen)) << Joined(seen);
  console.Send(R"({"message":"publish", "protocol":"mqtt", "params":{"topic":"t", "text":"x", "qos":2}})");
  auto publish = broker.NextPacketOfType(3);
  ASSERT_TRUE(publish);
  ASSERT_EQ(test::ToHex(*publish), "34 06 00 01 74 00 01 78");
  broker.Send(Hex("40 02 00 01"));
  EXPECT_EQ(console.WaitFor(R"({"event": "puback")", 10s, &seen),
            R"({"event": "puback", "protocol": "mqtt", "params":{"packetidentifier": 1, "reasoncode": 0, )"
            R"("reasonname": "", "requestedqos": 2, "grantedqos": 1}})")
      << Joined(seen);
  console.Child().CloseStdin();
  ASSERT_TRUE(broker.NextPacketOfType(14));
  broker.CloseClient();
  EXPECT_EQ(console.Child().Wait(10s), exitstatus::kUnacknowledged);
  EXPECT_NE(console.Child().ReadStderr().find(FormatMsg(msg::kMQTTQoS2Downgraded, 1)), std::string::npos);
}

constexpr const char* kApi5 = R"({"message":"api", "protocol":"mqtt", "params":{"version":"5.0"}})";

// A connected console at the fake broker, with the given commands sent first.
struct TcpSession {
  explicit TcpSession(const std::vector<std::string>& commands) {
    for (const auto& command : commands) Console.Send(command);
    Console.Open(Broker.Url());
    EXPECT_TRUE(Broker.Accept());
    EXPECT_TRUE(Broker.NextPacketOfType(1));
  }
  test::FakeBroker Broker;
  fault::Console Console;
};

// A 3.1.1-only broker answers a 5.0 CONNECT with return code 1: named, and a diagnostic suggests 3.1.1.
TEST(BrokerQuirks, BrokerWithout5RefusingTheVersionIsNamed) {
  TcpSession s({kApi5});
  std::vector<std::string> seen;
  s.Broker.Send(Hex("20 02 00 01"));
  EXPECT_EQ(s.Console.WaitFor(kConnectLine, 10s, &seen),
            std::string(R"({"event": "connect", "protocol": "mqtt", "params":{"session": "false", "reasoncode": 1, )"
                        R"("reasonname": ")") +
                msg::kMQTTConnackBadProtocolVersion + "\"}}")
      << Joined(seen);
  EXPECT_TRUE(s.Console.Responsive(10s, &seen));
  EXPECT_NE(s.Console.Child().ReadStderr().find(
                FormatMsg(msg::kMQTTVersionRefused5, msg::kMQTTConnackBadProtocolVersion)),
            std::string::npos);
}

// A WebSocket broker that closes with 1011 on a 5.0 CONNECT: the close code and reason are on the
// disconnected line, and a diagnostic suggests 3.1.1.
TEST(BrokerQuirks, WebSocketCloseCodeBeforeConnackIsShown) {
  WSSession s({}, kApi5);
  std::vector<std::string> seen;
  Bytes close = Hex("03 F3");
  const std::string reason = "internal error";
  close.insert(close.end(), reason.begin(), reason.end());
  s.Peer.Send(test::FakeWSPeer::Frame(0x88, close));
  EXPECT_EQ(s.Console.WaitFor(kDisconnected, 10s, &seen),
            R"({"event": "disconnected", "protocol": "mqtt", "params":{"reasoncode": 0, "reasonname": "", )"
            R"("closecode": 1011, "closereason": "internal error"}})")
      << Joined(seen);
  EXPECT_TRUE(s.Console.Responsive(10s, &seen));
  EXPECT_NE(s.Console.Child().ReadStderr().find(msg::kMQTTClosedBeforeConnack5), std::string::npos);
}

// Under details a CONNACK shows the properties that arrived, not the defaults of the absent ones.
TEST(BrokerQuirks, DetailsShowOnlyTheConnackPropertiesThatArrived) {
  const std::string details = R"({"message":"output", "params":{"details":true}})";
  struct Case {
    const char* Connack;
    const char* Properties;
  };
  for (const Case& c : {Case{"20 03 00 00 00", R"("properties": {}}})"},
                        Case{"20 06 00 00 03 21 00 0A", R"("properties": {"receivemaximum": 10}}})"}}) {
    TcpSession s({details, kApi5});
    std::vector<std::string> seen;
    s.Broker.Send(Hex(c.Connack));
    auto line = s.Console.WaitFor(kConnectLine, 10s, &seen);
    ASSERT_TRUE(line) << Joined(seen);
    EXPECT_EQ(line->substr(line->find(R"("properties")")), c.Properties) << *line;
  }
}

// One DISCONNECT from the broker is one disconnected line, not one for the packet and one for the close.
TEST(BrokerQuirks, OneDisconnectFromTheBrokerPrintsOneLine) {
  TcpSession s({kApi5});
  std::vector<std::string> seen;
  s.Broker.Send(Hex("20 03 00 00 00"));
  ASSERT_TRUE(s.Console.WaitFor(kConnectLine, 10s, &seen)) << Joined(seen);
  s.Broker.Send(Hex("E0 02 8E 00"));
  ASSERT_TRUE(s.Console.WaitFor(kDisconnected, 10s, &seen)) << Joined(seen);
  EXPECT_TRUE(s.Broker.WaitClientClosed());
  EXPECT_TRUE(s.Console.Responsive(10s, &seen));
  size_t count = 0;
  for (const auto& line : seen) count += line.find(kDisconnected) != std::string::npos ? 1 : 0;
  EXPECT_EQ(count, 1u) << Joined(seen);
}

// A 3.1.1 UNSUBACK carries no reason code: a wait for its line is refused unless details are on, and
// with details it prints one unsubscribe line that such a wait sees.
TEST(BrokerQuirks, UnsubackUnder311PrintsALineOnlyWithDetails) {
  TcpSession s({});
  std::vector<std::string> seen;
  s.Broker.Send(Hex("20 02 00 00"));
  ASSERT_TRUE(s.Console.WaitFor(kConnectLine, 10s, &seen)) << Joined(seen);
  s.Console.Send(R"({"message":"wait", "params":{"event":"unsubscribe", "timeout":5}})");
  EXPECT_TRUE(s.Console.Responsive(10s, &seen));
  for (const auto& line : seen) EXPECT_EQ(line.find(R"({"event": "wait")"), std::string::npos) << line;
  EXPECT_NE(s.Console.Child().ReadStderr().find(msg::kWaitUnsubscribe311), std::string::npos);
  s.Console.Send(R"({"message":"api", "protocol":"mqtt", "params":{"version":"3.1.1"}})");
  s.Console.Send(R"({"message":"output", "params":{"details":true}})");
  s.Console.Send(R"({"message":"unsubscribe", "protocol":"mqtt", "params":{"topic":"t"}})");
  s.Console.Send(R"({"message":"wait", "params":{"event":"unsubscribe", "timeout":5}})");
  auto unsubscribe = s.Broker.NextPacketOfType(10);
  ASSERT_TRUE(unsubscribe);
  ASSERT_GE(unsubscribe->size(), 4u);
  s.Broker.Send(Bytes{0xB0, 0x02, (*unsubscribe)[2], (*unsubscribe)[3]});
  const int identifier = (*unsubscribe)[2] * 256 + (*unsubscribe)[3];
  EXPECT_EQ(s.Console.WaitFor(R"({"event": "unsubscribe")", 10s, &seen),
            R"({"event": "unsubscribe", "protocol": "mqtt", "params":{"packetidentifier": )" +
                std::to_string(identifier) + R"(, "reasoncode": 0, "reasonname": ""}})")
      << Joined(seen);
  EXPECT_TRUE(s.Console.WaitFor(R"({"event": "wait", "params":{"result": "done", "count": 1}})", 10s, &seen))
      << Joined(seen);
}

}  // namespace
}  // namespace brz::fault
