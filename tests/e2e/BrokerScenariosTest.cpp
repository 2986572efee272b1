// The built program against real brokers other than mosquitto, over plain TCP and over WebSocket: QoS
// flows both ways, retained messages, the will of a killed client, a persistent session and a refused
// 5.0 connect. aedes (node, tests/brokers) runs in every suite run; aedes writes every packet in several
// WebSocket frames. RabbitMQ (MQTT and Web-MQTT plugins) and ejabberd (mod_mqtt) run when
// BRZ_ALL_BROKERS=1 (scripts/test.sh --all-brokers): RabbitMQ downgrades QoS 2 to 1 and closes on a 5.0
// CONNECT; ejabberd wants a login and writes its handshake fields without a space after the colon.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include "app/AppMessages.h"
#include "app/ExitStatus.h"
#include "tests/support/TestSupport.h"

namespace brz {
namespace {

using namespace std::chrono_literals;
using test::Process;

// What a broker is and how it differs where the scenarios look.
struct BrokerKind {
  const char* Name;
  const char* Script;       // under tests/brokers: prints "PORTS <tcp> <ws>", ends when its input closes
  const char* WebSocketPath;
  bool QoS2;                // false: QoS 2 is granted and acknowledged as QoS 1
  bool Supports5;           // accepts a 5.0 CONNECT
  bool Refuses5ByConnack;   // without 5.0: false when a 5.0 CONNECT is answered by a close
  bool AllBrokersOnly;      // runs only with BRZ_ALL_BROKERS=1
  const char* Login;        // the authentication command every client sends first, or empty
};

const BrokerKind kBrokers[] = {
    {"aedes", "aedes-broker.mjs", "/mqtt", true, false, true, false, ""},
    {"rabbitmq", "rabbitmq-broker.sh", "/ws", false, false, false, true, ""},
    {"ejabberd", "ejabberd-broker.sh", "/mqtt", true, true, false, true,
     R"({"message":"authentication", "protocol":"mqtt", "params":{"enabled":"true", "username":"brz@localhost", "password":"brzpass"}})"},
};

// A broker started by its script on free loopback ports; it ends with this object.
class ScriptedBroker {
 public:
  explicit ScriptedBroker(const BrokerKind& aKind)
      : FKind(aKind), FProcess(Argv(aKind)) {
    // RabbitMQ takes a while to start on a busy machine.
    const std::string line = FProcess.ReadLine(150s).value_or("");
    std::istringstream in(line);
    std::string word;
    in >> word >> FTcpPort >> FWsPort;
    if (word != "PORTS") FTcpPort = FWsPort = 0;
  }
  ~ScriptedBroker() {
    FProcess.CloseStdin();
    if (FProcess.Wait(30s) == -1) FProcess.Kill(9);
  }
  bool Running() const { return FTcpPort > 0 && FWsPort > 0; }
  std::string Url(bool websocket) const {
    return websocket ? "ws://127.0.0.1:" + std::to_string(FWsPort) + FKind.WebSocketPath
                     : "tcp://127.0.0.1:" + std::to_string(FTcpPort);
  }

 private:
  static std::vector<std::string> Argv(const BrokerKind& aKind) {
    const std::string script = test::SourceDir() + "/tests/brokers/" + aKind.Script;
    if (std::string(aKind.Script).ends_with(".mjs")) return {"node", script};
    return {"/bin/bash", script};
  }
  const BrokerKind& FKind;
  Process FProcess;
  int FTcpPort = 0;
  int FWsPort = 0;
};

// One broker of each kind for the whole run (RabbitMQ alone takes seconds to start); names made
// unique per run keep the scenarios apart.
ScriptedBroker& SharedBroker(const BrokerKind& aKind) {
  static std::map<std::string, std::unique_ptr<ScriptedBroker>> brokers;
  std::unique_ptr<ScriptedBroker>& broker = brokers[aKind.Name];
  if (!broker) broker = std::make_unique<ScriptedBroker>(aKind);
  return *broker;
}

bool Installed(const BrokerKind& aKind) {
  if (aKind.AllBrokersOnly) return std::getenv("BRZ_ALL_BROKERS") && std::string(std::getenv("BRZ_ALL_BROKERS")) == "1";
  return std::filesystem::exists(test::SourceDir() + "/tests/brokers/node_modules/aedes/package.json");
}

// A running brzmqtt whose banner has been read, the broker's login (if any) sent.
class Client {
 public:
  explicit Client(const std::string& aLogin) : FProcess({test::BrzmqttPath()}) {
    for (size_t i = 0; i < std::size(msg::kBanner); ++i) EXPECT_EQ(FProcess.ReadLine(), msg::kBanner[i]);
    if (!aLogin.empty()) {
      Send(aLogin);
      EXPECT_TRUE(Saw(R"("event": "authentication")")) << Seen();
    }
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

class Scenarios : public ::testing::TestWithParam<std::tuple<size_t, bool>> {
 protected:
  void SetUp() override {
    static int runs = 0;
    FRun = ++runs;
    if (!Installed(Kind())) GTEST_SKIP() << Kind().Name << ": not installed or not asked for (BRZ_ALL_BROKERS=1)";
    FBroker = &SharedBroker(Kind());
    ASSERT_TRUE(FBroker->Running());
  }
  const BrokerKind& Kind() const { return kBrokers[std::get<0>(GetParam())]; }
  bool WebSocket() const { return std::get<1>(GetParam()); }
  std::string Url() const { return FBroker->Url(WebSocket()); }
  // A topic (or client identifier) of this broker, transport and test run alone (a broker outlives a
  // test, and a test may be repeated in one process).
  std::string Topic(const std::string& aName) const {
    return "brz-" + std::to_string(::getpid()) + "-" + std::to_string(FRun) + "/" + Kind().Name +
           (WebSocket() ? "-ws/" : "-tcp/") + aName;
  }

  ScriptedBroker* FBroker = nullptr;
  int FRun = 0;
};

INSTANTIATE_TEST_SUITE_P(Broker, Scenarios,
                         ::testing::Combine(::testing::Range<size_t>(0, std::size(kBrokers)), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(kBrokers[std::get<0>(info.param)].Name) +
                                  (std::get<1>(info.param) ? "_WebSocket" : "_TCP");
                         });

// QoS 0, 1 and 2 out and in: the acknowledgement lines of each flow and the messages coming back.
TEST_P(Scenarios, QoSFlowsBothWays) {
  Client client(Kind().Login);
  EXPECT_NE(client.Connect(Url()).find(kAccepted), std::string::npos) << client.Seen();
  client.Send(R"({"message":"subscribe", "protocol":"mqtt", "params":{"topics":[{"topic":")" + Topic("q/0") +
              R"(", "qos":0}, {"topic":")" + Topic("q/1") + R"(", "qos":1}, {"topic":")" + Topic("q/2") +
              R"(", "qos":2}]}})");
  EXPECT_NE(client.WaitFor(R"("event": "subscribe")").find(R"("reasoncode": 0)"), std::string::npos);
  EXPECT_NE(client.NextLine().find(R"("reasoncode": 1)"), std::string::npos);
  EXPECT_NE(client.NextLine().find(Kind().QoS2 ? R"("reasoncode": 2)" : R"("reasoncode": 1)"), std::string::npos);
  // The message comes back and the flow completes, in either order.
  for (int qos = 0; qos <= 2; ++qos) {
    const std::string topic = Topic("q/" + std::to_string(qos));
    const std::string text = "m" + std::to_string(qos);
    client.Send(R"({"message":"publish", "protocol":"mqtt", "params":{"topic":")" + topic + R"(", "text":")" + text +
                R"(", "qos":)" + std::to_string(qos) + "}}");
    if (qos > 0) {
      // A broker without QoS 2 answers it with PUBACK, which the program reports as a downgrade.
      const bool pubcomp = qos == 2 && Kind().QoS2;
      const std::string ack = client.WaitFor(pubcomp ? R"("event": "pubcomp")" : R"("event": "puback")");
      EXPECT_NE(ack.find(R"("reasoncode": 0)"), std::string::npos) << ack << "\n" << client.Seen();
    }
    EXPECT_TRUE(client.Printed(PublishLine(topic, text))) << client.Seen();
  }
  // Many QoS 1 publishes in a row: every one acknowledged and received.
  for (int i = 0; i < 200; ++i)
    client.Send(R"({"message":"publish", "protocol":"mqtt", "params":{"topic":")" + Topic("q/1") + R"(", "text":"n)" +
                std::to_string(i) + R"(", "qos":1}})");
  EXPECT_EQ(client.WaitFor(R"("text": "n199")"), PublishLine(Topic("q/1"), "n199")) << client.Seen();
  client.Child().CloseStdin();
  EXPECT_EQ(client.Child().Wait(15s), Kind().QoS2 ? exitstatus::kOK : exitstatus::kUnacknowledged);
}

// A retained message reaches a client that subscribes later, with the retain flag.
TEST_P(Scenarios, RetainedMessageReachesALaterSubscriber) {
  {
    Client publisher(Kind().Login);
    EXPECT_NE(publisher.Connect(Url()).find(kAccepted), std::string::npos) << publisher.Seen();
    publisher.Send(R"({"message":"publish", "protocol":"mqtt", "params":{"topic":")" + Topic("r/1") +
                   R"(", "text":"kept", "qos":1, "retain":true}})");
    EXPECT_TRUE(publisher.Saw(R"("event": "puback")")) << publisher.Seen();
    publisher.Child().CloseStdin();
    EXPECT_EQ(publisher.Child().Wait(15s), 0);
  }
  Client subscriber(Kind().Login);
  subscriber.Send(R"({"message":"output", "params":{"details":true}})");
  EXPECT_NE(subscriber.Connect(Url()).find(R"("reasoncode": 0)"), std::string::npos) << subscriber.Seen();
  // The exact topic: RabbitMQ sends retained messages to those subscriptions only.
  subscriber.Send(R"({"message":"subscribe", "protocol":"mqtt", "params":{"topic":")" + Topic("r/1") +
                  R"(", "qos":1}})");
  const std::string line = subscriber.WaitFor(R"("topic": ")" + Topic("r/1") + "\"");
  EXPECT_NE(line.find(R"("text": "kept", "qos": 1, "retain": true)"), std::string::npos) << line;
}

// The will of a client killed without DISCONNECT is published to a subscriber; a 5.0 will where the
// broker has 5.0 (a will with Message Expiry 0 would be dropped as expired).
TEST_P(Scenarios, WillOfAKilledClientIsPublished) {
  Client watcher(Kind().Login);
  EXPECT_NE(watcher.Connect(Url()).find(kAccepted), std::string::npos) << watcher.Seen();
  watcher.Send(R"({"message":"subscribe", "protocol":"mqtt", "params":{"topic":")" + Topic("w/status") +
               R"(", "qos":1}})");
  EXPECT_TRUE(watcher.Saw(R"("event": "subscribe")")) << watcher.Seen();
  {
    Client dying(Kind().Login);
    if (Kind().Supports5) dying.Send(R"({"message":"api", "protocol":"mqtt", "params":{"version":"5.0"}})");
    dying.Send(R"({"message":"will", "protocol":"mqtt", "params":{"topic":")" + Topic("w/status") +
               R"(", "text":"offline", "qos":1}})");
    EXPECT_TRUE(dying.Saw(R"("will": )")) << dying.Seen();
    EXPECT_NE(dying.Connect(Url()).find(R"("reasoncode": 0, )"), std::string::npos) << dying.Seen();
    dying.Child().Kill(9);
    dying.Child().Wait(5s);
  }
  EXPECT_EQ(watcher.WaitFor(R"("topic": ")" + Topic("w/status") + "\""), PublishLine(Topic("w/status"), "offline"))
      << watcher.Seen();
}

// A persistent session: what was published while the client was away arrives when it comes back.
TEST_P(Scenarios, PersistentSessionReceivesWhatWasQueued) {
  const std::string id = Topic("session");
  Client client(Kind().Login);
  client.Send(R"({"message":"session", "protocol":"mqtt", "params":{"clientid":")" + id + R"(", "cleansession":false}})");
  EXPECT_TRUE(client.Saw(R"("session": {)")) << client.Seen();
  EXPECT_NE(client.Connect(Url()).find(R"("session": "false")"), std::string::npos) << client.Seen();
  client.Send(R"({"message":"subscribe", "protocol":"mqtt", "params":{"topic":")" + Topic("s/q") + R"(", "qos":1}})");
  EXPECT_TRUE(client.Saw(R"("event": "subscribe")")) << client.Seen();
  client.Send(R"({"message":"close"})");
  EXPECT_TRUE(client.Saw(R"("event": "disconnected")")) << client.Seen();
  {
    Client publisher(Kind().Login);
    EXPECT_NE(publisher.Connect(Url()).find(kAccepted), std::string::npos) << publisher.Seen();
    publisher.Send(R"({"message":"publish", "protocol":"mqtt", "params":{"topic":")" + Topic("s/q") +
                   R"(", "text":"queued", "qos":1}})");
    EXPECT_TRUE(publisher.Saw(R"("event": "puback")")) << publisher.Seen();
    publisher.Child().CloseStdin();
    EXPECT_EQ(publisher.Child().Wait(15s), 0);
  }
  EXPECT_NE(client.Connect(Url()).find(R"("session": "true")"), std::string::npos) << client.Seen();
  EXPECT_EQ(client.WaitFor(R"("topic": ")" + Topic("s/q") + "\""), PublishLine(Topic("s/q"), "queued"))
      << client.Seen();
}

// A 5.0 CONNECT: accepted by a broker with 5.0; by one without, the refusal is named (a 3.1.1 CONNACK)
// or the close is shown (with its WebSocket close code), and standard error suggests 3.1.1.
TEST_P(Scenarios, Mqtt5ConnectIsAcceptedOrRefusedByName) {
  Client client(Kind().Login);
  client.Send(R"({"message":"api", "protocol":"mqtt", "params":{"version":"5.0"}})");
  client.Open(Url());
  if (Kind().Supports5) {
    EXPECT_NE(client.WaitFor(R"("event": "connect")").find(R"("reasoncode": 0, "reasonname": "Success")"),
              std::string::npos)
        << client.Seen();
    client.Child().CloseStdin();
    EXPECT_EQ(client.Child().Wait(15s), 0);
    return;
  }
  if (Kind().Refuses5ByConnack) {
    const std::string line = client.WaitFor(R"("event": "connect")");
    EXPECT_NE(line.find(R"("reasoncode": 1, "reasonname": "Connection Refused, unacceptable protocol version")"),
              std::string::npos)
        << line << "\n" << client.Seen();
  } else {
    const std::string line = client.WaitFor(R"("event": "disconnected")");
    EXPECT_EQ(line.find(R"("closecode")") != std::string::npos, WebSocket()) << line << "\n" << client.Seen();
  }
  client.Child().CloseStdin();
  EXPECT_EQ(client.Child().Wait(15s), 1);
  EXPECT_NE(client.Child().ReadStderr().find("3.1.1"), std::string::npos);
}

}  // namespace
}  // namespace brz
