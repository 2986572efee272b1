// The built program against a second real broker, aedes (node, tests/brokers), over plain TCP and over
// WebSocket, where aedes writes every packet in several frames: QoS flows both ways, retained
// messages, the will of a killed client and a persistent session. aedes speaks MQTT 3.1.1 only.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "app/AppMessages.h"
#include "tests/support/TestSupport.h"

namespace brz {
namespace {

using namespace std::chrono_literals;
using test::Process;

// aedes on free loopback ports, started by tests/brokers/aedes-broker.mjs; it ends with this object
// (its standard input closes).
class AedesBroker {
 public:
  AedesBroker() : FProcess({"node", test::SourceDir() + "/tests/brokers/aedes-broker.mjs"}) {
    const std::string line = FProcess.ReadLine(20s).value_or("");
    std::istringstream in(line);
    std::string word;
    in >> word >> FTcpPort >> FWsPort;
    if (word != "PORTS") FTcpPort = FWsPort = 0;
  }
  ~AedesBroker() {
    FProcess.CloseStdin();
    if (FProcess.Wait(5s) == -1) FProcess.Kill(9);
  }
  bool Running() const { return FTcpPort > 0 && FWsPort > 0; }
  std::string Url(bool websocket) const {
    return websocket ? "ws://127.0.0.1:" + std::to_string(FWsPort) + "/mqtt"
                     : "tcp://127.0.0.1:" + std::to_string(FTcpPort);
  }

 private:
  Process FProcess;
  int FTcpPort = 0;
  int FWsPort = 0;
};

bool AedesInstalled() {
  return std::filesystem::exists(test::SourceDir() + "/tests/brokers/node_modules/aedes/package.json");
}

// A running brzmqtt whose banner has been read.
class Client {
 public:
  Client() : FProcess({test::BrzmqttPath()}) {
    for (size_t i = 0; i < std::size(msg::kBanner); ++i) EXPECT_EQ(FProcess.ReadLine(), msg::kBanner[i]);
  }
  void Send(const std::string& line) { FProcess.WriteLine(line); }
  std::string WaitFor(const std::string& needle, std::chrono::milliseconds timeout = 10s) {
    // On a time-out the result holds nothing a check could find; the lines read are in Seen().
    return FProcess.ReadLineContaining(needle, timeout, &FSeen).value_or("<timed out>");
  }
  std::string NextLine() { return FProcess.ReadLine(10s).value_or("<nothing>"); }
  // Whether a line containing needle was printed within the time-out.
  bool Saw(const std::string& needle) { return FProcess.ReadLineContaining(needle, 10s, &FSeen).has_value(); }
  // Whether this exact line was printed, already or within the time-out.
  bool Printed(const std::string& line) {
    if (std::find(FSeen.begin(), FSeen.end(), line) != FSeen.end()) return true;
    return WaitFor(line) == line;
  }
  std::string Seen() const {
    std::string text;
    for (const auto& line : FSeen) text += line + "\n";
    return text;
  }
  void Open(const std::string& url) { Send(R"({"message":"open", "params":{"url":")" + url + R"("}})"); }
  // Opens and waits for an accepted CONNACK; returns the connect line.
  std::string Connect(const std::string& url) {
    Open(url);
    return WaitFor(R"("event": "connect")");
  }
  Process& Child() { return FProcess; }

 private:
  Process FProcess;
  std::vector<std::string> FSeen;
};

constexpr const char* kAccepted = R"("reasoncode": 0, "reasonname": "Connection Accepted"}})";

std::string PublishLine(const std::string& topic, const std::string& text) {
  return R"({"event": "publish", "protocol": "mqtt", "params":{"topic": ")" + topic + R"(", "text": ")" + text +
         "\"}}";
}

class Aedes : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!AedesInstalled()) GTEST_SKIP() << "aedes is not installed: run scripts/deps.sh";
    FBroker = std::make_unique<AedesBroker>();
    ASSERT_TRUE(FBroker->Running());
  }
  std::string Url() const { return FBroker->Url(GetParam()); }

  std::unique_ptr<AedesBroker> FBroker;
};

INSTANTIATE_TEST_SUITE_P(Broker, Aedes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WebSocket" : "TCP"; });

// QoS 0, 1 and 2 out and in: the acknowledgement lines of each flow and the messages coming back.
TEST_P(Aedes, QoSFlowsBothWays) {
  Client client;
  EXPECT_NE(client.Connect(Url()).find(kAccepted), std::string::npos) << client.Seen();
  client.Send(R"({"message":"subscribe", "protocol":"mqtt", "params":{"topics":[{"topic":"q/0", "qos":0}, {"topic":"q/1", "qos":1}, {"topic":"q/2", "qos":2}]}})");
  EXPECT_NE(client.WaitFor(R"("event": "subscribe")").find(R"("reasoncode": 0)"), std::string::npos);
  EXPECT_NE(client.NextLine().find(R"("reasoncode": 1)"), std::string::npos);
  EXPECT_NE(client.NextLine().find(R"("reasoncode": 2)"), std::string::npos);
  // The message comes back and the flow completes, in either order.
  for (int qos = 0; qos <= 2; ++qos) {
    const std::string topic = "q/" + std::to_string(qos);
    const std::string text = "m" + std::to_string(qos);
    client.Send(R"({"message":"publish", "protocol":"mqtt", "params":{"topic":")" + topic + R"(", "text":")" + text +
                R"(", "qos":)" + std::to_string(qos) + "}}");
    if (qos > 0) {
      const std::string ack = client.WaitFor(qos == 1 ? R"("event": "puback")" : R"("event": "pubcomp")");
      EXPECT_NE(ack.find(R"("reasoncode": 0)"), std::string::npos) << ack << "\n" << client.Seen();
    }
    EXPECT_TRUE(client.Printed(PublishLine(topic, text))) << client.Seen();
  }
  // Many QoS 1 publishes in a row: every one acknowledged and received.
  for (int i = 0; i < 200; ++i)
    client.Send(R"({"message":"publish", "protocol":"mqtt", "params":{"topic":"q/1", "text":"n)" + std::to_string(i) +
                R"(", "qos":1}})");
  EXPECT_EQ(client.WaitFor(R"("text": "n199")"), PublishLine("q/1", "n199")) << client.Seen();
  client.Child().CloseStdin();
  EXPECT_EQ(client.Child().Wait(15s), 0);
}

// A retained message reaches a client that subscribes later, with the retain flag.
TEST_P(Aedes, RetainedMessageReachesALaterSubscriber) {
  {
    Client publisher;
    EXPECT_NE(publisher.Connect(Url()).find(kAccepted), std::string::npos) << publisher.Seen();
    publisher.Send(R"({"message":"publish", "protocol":"mqtt", "params":{"topic":"r/1", "text":"kept", "qos":1, "retain":true}})");
    EXPECT_TRUE(publisher.Saw(R"("event": "puback")")) << publisher.Seen();
    publisher.Child().CloseStdin();
    EXPECT_EQ(publisher.Child().Wait(15s), 0);
  }
  Client subscriber;
  subscriber.Send(R"({"message":"output", "params":{"details":true}})");
  EXPECT_NE(subscriber.Connect(Url()).find(R"("reasoncode": 0)"), std::string::npos) << subscriber.Seen();
  subscriber.Send(R"({"message":"subscribe", "protocol":"mqtt", "params":{"topic":"r/#", "qos":1}})");
  const std::string line = subscriber.WaitFor(R"("topic": "r/1")");
  EXPECT_NE(line.find(R"("text": "kept", "qos": 1, "retain": true)"), std::string::npos) << line;
}

// The will of a client killed without DISCONNECT is published to a subscriber.
TEST_P(Aedes, WillOfAKilledClientIsPublished) {
  Client watcher;
  EXPECT_NE(watcher.Connect(Url()).find(kAccepted), std::string::npos) << watcher.Seen();
  watcher.Send(R"({"message":"subscribe", "protocol":"mqtt", "params":{"topic":"w/status", "qos":1}})");
  EXPECT_TRUE(watcher.Saw(R"("event": "subscribe")")) << watcher.Seen();
  {
    Client dying;
    dying.Send(R"({"message":"will", "protocol":"mqtt", "params":{"topic":"w/status", "text":"offline", "qos":1}})");
    EXPECT_TRUE(dying.Saw(R"("will": )")) << dying.Seen();
    EXPECT_NE(dying.Connect(Url()).find(kAccepted), std::string::npos) << dying.Seen();
    dying.Child().Kill(9);
    dying.Child().Wait(5s);
  }
  EXPECT_EQ(watcher.WaitFor(R"("topic": "w/status")"), PublishLine("w/status", "offline")) << watcher.Seen();
}

// A persistent session: what was published while the client was away arrives when it comes back.
TEST_P(Aedes, PersistentSessionReceivesWhatWasQueued) {
  const std::string id = std::string("brz-aedes-") + (GetParam() ? "ws" : "tcp");
  Client client;
  client.Send(R"({"message":"session", "protocol":"mqtt", "params":{"clientid":")" + id + R"(", "cleansession":false}})");
  EXPECT_TRUE(client.Saw(R"("session": {)")) << client.Seen();
  EXPECT_NE(client.Connect(Url()).find(R"("session": "false")"), std::string::npos) << client.Seen();
  client.Send(R"({"message":"subscribe", "protocol":"mqtt", "params":{"topic":"s/q", "qos":1}})");
  EXPECT_TRUE(client.Saw(R"("event": "subscribe")")) << client.Seen();
  client.Send(R"({"message":"close"})");
  EXPECT_TRUE(client.Saw(R"("event": "disconnected")")) << client.Seen();
  {
    Client publisher;
    EXPECT_NE(publisher.Connect(Url()).find(kAccepted), std::string::npos) << publisher.Seen();
    publisher.Send(R"({"message":"publish", "protocol":"mqtt", "params":{"topic":"s/q", "text":"queued", "qos":1}})");
    EXPECT_TRUE(publisher.Saw(R"("event": "puback")")) << publisher.Seen();
    publisher.Child().CloseStdin();
    EXPECT_EQ(publisher.Child().Wait(15s), 0);
  }
  EXPECT_NE(client.Connect(Url()).find(R"("session": "true")"), std::string::npos) << client.Seen();
  EXPECT_EQ(client.WaitFor(R"("topic": "s/q")"), PublishLine("s/q", "queued")) << client.Seen();
}

// aedes has no MQTT 5.0: the refusal is named and the program says to use 3.1.1.
TEST_P(Aedes, Mqtt5ConnectIsRefusedByName) {
  Client client;
  client.Send(R"({"message":"api", "protocol":"mqtt", "params":{"version":"5.0"}})");
  client.Open(Url());
  const std::string line = client.WaitFor(R"("event": "connect")");
  EXPECT_NE(line.find(R"("reasoncode": 1, "reasonname": "Connection Refused, unacceptable protocol version")"),
            std::string::npos)
      << line << client.Seen();
  client.Child().CloseStdin();
  EXPECT_EQ(client.Child().Wait(15s), 1);
}

}  // namespace
}  // namespace brz
