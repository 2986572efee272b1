// The built program against a scripted broker: the re-send of unacknowledged messages on a resumed
// session, and protocol violations of the broker, which end the connection instead of printing
// events made from garbage.

#include <gtest/gtest.h>

#include "app/AppMessages.h"
#include "mqtt/EngineMessages.h"
#include "tests/support/FakeBroker.h"
#include "tests/support/TestSupport.h"

namespace brz {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::FakeBroker;
using test::Hex;
using test::Process;
using test::ToHex;

class Console {
 public:
  Console() : FProcess({test::BrzmqttPath()}) {
    for (size_t i = 0; i < std::size(msg::kBanner); ++i) EXPECT_EQ(FProcess.ReadLine(), msg::kBanner[i]);
  }
  void Send(const std::string& line) { FProcess.WriteLine(line); }
  bool WaitFor(const std::string& needle, std::vector<std::string>* seen = nullptr) {
    return FProcess.ReadLineContaining(needle, 10s, seen).has_value();
  }
  Process& Child() { return FProcess; }

 private:
  Process FProcess;
};

std::string Open(const FakeBroker& broker) {
  return R"({"message":"open", "params":{"url":")" + broker.Url() + R"("}})";
}

TEST(SessionFault, UnacknowledgedPublishIsResentWithDupAndTheSameIdentifierOnAPresentSession) {
  FakeBroker broker;
  Console console;
  console.Send(R"({"message":"session", "protocol":"mqtt", "params":{"cleansession":false}})");
  console.Send(Open(broker));
  ASSERT_TRUE(broker.Accept());
  auto connect = broker.NextPacketOfType(1);
  ASSERT_TRUE(connect);
  // Clean session off.
  const test::ConnectPacket first = test::SplitConnect(*connect);
  EXPECT_EQ((*connect)[9] & 0x02, 0);
  broker.Send(Hex("20 02 00 00"));
  ASSERT_TRUE(console.WaitFor(R"("event": "connect")"));
  console.Send(R"({"message":"publish", "protocol":"mqtt", "params":{"topic":"t", "text":"x", "qos":1}})");
  auto publish = broker.NextPacketOfType(3);
  ASSERT_TRUE(publish);
  EXPECT_EQ(ToHex(*publish).substr(0, 2), "32");
  // The connection drops before the PUBACK.
  broker.CloseClient();
  ASSERT_TRUE(console.WaitFor(R"("event": "disconnected")"));
  console.Send(Open(broker));
  ASSERT_TRUE(broker.Accept());
  connect = broker.NextPacketOfType(1);
  ASSERT_TRUE(connect);
  // The same identifier, so that the broker finds the session.
  EXPECT_EQ(test::SplitConnect(*connect).ClientId, first.ClientId);
  broker.Send(Hex("20 02 01 00"));
  auto again = broker.NextPacketOfType(3);
  ASSERT_TRUE(again);
  Bytes expected = *publish;
  expected[0] = 0x3A;  // DUP, QoS 1
  EXPECT_EQ(ToHex(*again), ToHex(expected));
  // Acknowledged now: nothing is sent again on the next resumed session.
  broker.Send(Bytes{0x40, 0x02, (*publish)[5], (*publish)[6]});
  ASSERT_TRUE(console.WaitFor(R"("event": "puback")"));
  broker.CloseClient();
  ASSERT_TRUE(console.WaitFor(R"("event": "disconnected")"));
  console.Send(Open(broker));
  ASSERT_TRUE(broker.Accept());
  ASSERT_TRUE(broker.NextPacketOfType(1));
  broker.Send(Hex("20 02 01 00"));
  EXPECT_TRUE(broker.PacketsWithin(500ms).empty());
}

// Opens a kept session on the broker (the CONNACK says whether the broker had one).
void OpenKept(FakeBroker& broker, Console& console, const char* connack) {
  console.Send(Open(broker));
  ASSERT_TRUE(broker.Accept());
  ASSERT_TRUE(broker.NextPacketOfType(1));
  broker.Send(Hex(connack));
  ASSERT_TRUE(console.WaitFor(R"("event": "connect")"));
}

TEST(SessionFault, QoS2FlowWhosePubRecArrivedIsCompletedWithPubRelOnAKeptSession) {
  FakeBroker broker;
  Console console;
  console.Send(R"({"message":"session", "protocol":"mqtt", "params":{"cleansession":false}})");
  OpenKept(broker, console, "20 02 00 00");
  console.Send(R"({"message":"publish", "protocol":"mqtt", "params":{"topic":"t", "text":"x", "qos":2}})");
  auto publish = broker.NextPacketOfType(3);
  ASSERT_TRUE(publish);
  ASSERT_EQ(ToHex(*publish).substr(0, 2), "34");
  const Bytes pubrec{0x50, 0x02, (*publish)[5], (*publish)[6]};
  const Bytes pubrel{0x62, 0x02, (*publish)[5], (*publish)[6]};
  broker.Send(pubrec);
  auto first = broker.NextPacket();
  ASSERT_TRUE(first);
  EXPECT_EQ(ToHex(*first), ToHex(pubrel));
  // The connection drops after the PUBREC: the broker has the message, so the kept session gets
  // its PUBREL again and never the PUBLISH.
  broker.CloseClient();
  ASSERT_TRUE(console.WaitFor(R"("event": "disconnected")"));
  OpenKept(broker, console, "20 02 01 00");
  auto next = broker.NextPacket();
  ASSERT_TRUE(next);
  EXPECT_EQ(ToHex(*next), ToHex(pubrel));
  EXPECT_TRUE(broker.PacketsWithin(300ms).empty());
  broker.Send(Bytes{0x70, 0x02, (*publish)[5], (*publish)[6]});
  ASSERT_TRUE(console.WaitFor(R"("event": "pubcomp")"));
  console.Send("EXIT");
  EXPECT_EQ(console.Child().Wait(10s), 0);
}

TEST(SessionFault, QoS2PublishSentTwiceBeforeItsPubRelPrintsOneEventLine) {
  FakeBroker broker;
  Console console;
  console.Send(R"({"message":"session", "protocol":"mqtt", "params":{"cleansession":false}})");
  OpenKept(broker, console, "20 02 00 00");
  broker.Send(Hex("34 06 00 01 74 00 07 61"));
  EXPECT_EQ(ToHex(broker.NextPacket().value_or(Bytes{})), "50 02 00 07");
  broker.Send(Hex("3C 06 00 01 74 00 07 61"));  // DUP, before the PUBREL
  EXPECT_EQ(ToHex(broker.NextPacket().value_or(Bytes{})), "50 02 00 07");
  // And once more on the resumed session.
  broker.CloseClient();
  std::vector<std::string> seen;
  ASSERT_TRUE(console.WaitFor(R"("event": "disconnected")", &seen));
  OpenKept(broker, console, "20 02 01 00");
  broker.Send(Hex("3C 06 00 01 74 00 07 61"));
  EXPECT_EQ(ToHex(broker.NextPacket().value_or(Bytes{})), "50 02 00 07");
  broker.Send(Hex("62 02 00 07"));
  EXPECT_EQ(ToHex(broker.NextPacket().value_or(Bytes{})), "70 02 00 07");
  console.Send("EXIT");
  std::string all = console.Child().ReadAll();
  EXPECT_EQ(console.Child().Wait(10s), 0);
  for (const std::string& line : seen) all += line + "\n";
  size_t published = 0;
  for (size_t at = all.find(R"("event": "publish")"); at != std::string::npos;
       at = all.find(R"("event": "publish")", at + 1))
    ++published;
  EXPECT_EQ(published, 1u) << all;
}

TEST(SessionFault, ProtocolViolationsEndTheConnectionWithOneErrorLine) {
  const std::string http =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 11\r\nConnection: close\r\n\r\n"
      "Bad Request";
  struct Case {
    const char* Name;
    Bytes AfterConnect;  // sent in place of (or after) the CONNACK
    const char* Error;
  } cases[] = {
      {"HTTP answer before CONNACK", Bytes(http.begin(), http.end()), msg::kMQTTPacketBeforeConnack},
      {"PUBACK before CONNACK", Hex("40 02 00 01"), msg::kMQTTPacketBeforeConnack},
      {"second CONNACK", Hex("20 02 00 00 20 02 00 00"), msg::kMQTTSecondConnack},
      {"PUBLISH with QoS 3", Hex("20 02 00 00 36 06 00 01 74 00 01 78"), msg::kMQTTPublishQoS3},
      {"topic not UTF-8", Hex("20 02 00 00 30 05 00 02 C3 28 78"), msg::kMQTTTopicNotUTF8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeBroker broker;
    Console console;
    console.Send(Open(broker));
    ASSERT_TRUE(broker.Accept());
    ASSERT_TRUE(broker.NextPacketOfType(1));
    broker.Send(c.AfterConnect);
    std::vector<std::string> seen;
    EXPECT_TRUE(console.WaitFor(std::string(R"({"event": "error", "description": ")") + c.Error + "\"}", &seen));
    EXPECT_TRUE(console.WaitFor(R"("event": "disconnected")", &seen));
    EXPECT_TRUE(broker.WaitClientClosed());
    for (const std::string& line : seen) {
      EXPECT_EQ(line.find(R"("event": "pub)"), std::string::npos) << line;
    }
    // The program carries on: a new connection works.
    console.Send(Open(broker));
    ASSERT_TRUE(broker.Accept());
    ASSERT_TRUE(broker.NextPacketOfType(1));
    broker.Send(Hex("20 02 00 00"));
    EXPECT_TRUE(console.WaitFor(R"("event": "connect")"));
    console.Send("EXIT");
    EXPECT_EQ(console.Child().Wait(10s), 0);
  }
}

}  // namespace
}  // namespace brz
