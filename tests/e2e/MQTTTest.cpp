// The built program against a real mosquitto broker: the MQTT command language and its event lines.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <thread>

#include "app/AppMessages.h"
#include "app/EventDetails.h"
#include "app/EventLines.h"
#include "common/Encoding.h"
#include "common/Text.h"
#include "tests/server/ServerTestSupport.h"
#include "tests/support/TestSupport.h"

namespace brz {
namespace {

using namespace std::chrono_literals;
using test::Broker;
using test::BrzmqttPath;
using test::Process;

// A running brzmqtt whose banner has been read.
class Console {
 public:
  Console() : FProcess({BrzmqttPath()}) {
    for (size_t i = 0; i < std::size(msg::kBanner); ++i) EXPECT_EQ(FProcess.ReadLine(), msg::kBanner[i]);
  }
  void Send(const std::string& line) { FProcess.WriteLine(line); }
  // The next count lines, sorted: events of one step may arrive in either order.
  std::vector<std::string> Next(size_t count) {
    std::vector<std::string> lines;
    for (size_t i = 0; i < count; ++i) {
      auto line = FProcess.ReadLine(10s);
      if (!line) break;
      lines.push_back(*line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  std::string NextLine() { return FProcess.ReadLine(10s).value_or("<nothing>"); }
  // Lines that arrive within the window (for "nothing more" checks).
  std::vector<std::string> Quiet(std::chrono::milliseconds window) {
    std::vector<std::string> lines;
    while (auto line = FProcess.ReadLine(window)) lines.push_back(*line);
    return lines;
  }
  Process& Child() { return FProcess; }

 private:
  Process FProcess;
};

std::string Open(int port) {
  return R"({"message":"open", "params":{"url":"tcp://127.0.0.1:)" + std::to_string(port) + R"("}})";
}

std::string Sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (const auto& l : lines) joined += l + "\n";
  return joined;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string joined;
  for (const auto& l : lines) joined += l + "\n";
  return joined;
}

struct VersionCase {
  const char* api;         // "3.1.1" or "5.0"
  const char* accepted;    // CONNACK reason name
  const char* ackName;     // PUBACK/PUBREC/PUBCOMP reason name for code 0
  const char* discName;    // DISCONNECT line reason name
};

class MQTTSession : public ::testing::TestWithParam<VersionCase> {};

TEST_P(MQTTSession, SubscribePublishUnsubscribeDisconnect) {
  const VersionCase& v = GetParam();
  Broker broker("", false);
  Console console;
  console.Send(std::string(R"({"message":"api", "protocol":"mqtt", "params":{"version":")") + v.api + "\"}}");
  EXPECT_EQ(console.NextLine(),
            std::string(R"({"event": "options", "protocol": "mqtt", "params":{"version": ")") + v.api + "\"}}");
  console.Send(Open(broker.Port()));
  EXPECT_EQ(console.NextLine(), std::string(R"({"event": "connect", "protocol": "mqtt", "params":{"session": "false", "reasoncode": 0, "reasonname": ")") + v.accepted + "\"}}");

  console.Send(R"({"message":"subscribe", "protocol":"mqtt", "params":{"topic":"e2e/#"}})");
  EXPECT_EQ(console.NextLine(),
            R"({"event": "subscribe", "protocol": "mqtt", "params":{"packetidentifier": 1, "reasoncode": 0, "reasonname": "Granted QoS 0"}})");

  // QoS 0 consumes identifier 2; QoS 1 uses 3; QoS 2 with retain uses 4.
  console.Send(R"({"message":"publish", "protocol":"mqtt", "params":{"topic":"e2e/a", "text":"zero"}})");
  EXPECT_EQ(console.NextLine(), R"({"event": "publish", "protocol": "mqtt", "params":{"topic": "e2e/a", "text": "zero"}})");
  const std::string ack = std::string(", \"reasoncode\": 0, \"reasonname\": \"") + v.ackName + "\"}}";
  console.Send(R"({"message":"publish", "protocol":"mqtt", "params":{"topic":"e2e/b", "text":"one", "qos":1}})");
  EXPECT_EQ(Joined(console.Next(2)),
            Sorted({R"({"event": "publish", "protocol": "mqtt", "params":{"topic": "e2e/b", "text": "one"}})",
                    R"({"event": "puback", "protocol": "mqtt", "params":{"packetidentifier": 3)" + ack}));
  console.Send(R"({"message":"publish", "protocol":"mqtt", "params":{"topic":"e2e/c", "text":"two", "qos":2, "retain":true}})");
  EXPECT_EQ(Joined(console.Next(3)),
            Sorted({R"({"event": "publish", "protocol": "mqtt", "params":{"topic": "e2e/c", "text": "two"}})",
                    R"({"event": "pubrec", "protocol": "mqtt", "params":{"packetidentifier": 4)" + ack,
                    R"({"event": "pubcomp", "protocol": "mqtt", "params":{"packetidentifier": 4)" + ack}));

  // A second client publishes to our subscription.
  Process pub({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.Port()), "-t", "e2e/other", "-m", "from peer"});
  EXPECT_EQ(pub.Wait(10s), 0);
  EXPECT_EQ(console.NextLine(),
            R"({"event": "publish", "protocol": "mqtt", "params":{"topic": "e2e/other", "text": "from peer"}})");

  console.Send(R"({"message":"unsubscribe", "protocol":"mqtt", "params":{"topic":"e2e/#"}})");
  const std::string unsub = std::string(v.api) == "5.0"
                                ? R"({"event": "unsubscribe", "protocol": "mqtt", "params":{"packetidentifier": 5, "reasoncode": 0, "reasonname": "Success"}})"
                                : "";
  if (!unsub.empty()) {
    EXPECT_EQ(console.NextLine(), unsub);
  }
  // After unsubscribing nothing arrives any more.
  Process pub2({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.Port()), "-t", "e2e/other", "-m", "late"});
  EXPECT_EQ(pub2.Wait(10s), 0);
  console.Send(R"({"message":"disconnect", "protocol":"mqtt"})");
  auto rest = console.Quiet(1500ms);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest[0], std::string(R"({"event": "disconnected", "protocol": "mqtt", "params":{"reasoncode": 0, "reasonname": ")") + v.discName + "\"}}");
  for (const auto& line : rest) EXPECT_EQ(line.find("late"), std::string::npos) << line;
  console.Send("exit");
  EXPECT_EQ(console.Child().Wait(10s), 0);
}

INSTANTIATE_TEST_SUITE_P(Versions, MQTTSession,
                         ::testing::Values(VersionCase{"3.1.1", "Connection Accepted", "", ""},
                                           VersionCase{"5.0", "Success", "", ""}),
                         [](const auto& info) { return std::string(info.param.api) == "5.0" ? "MQTT5" : "MQTT311"; });

TEST(MQTTConsole, OverWebSocket) {
  Broker broker;
  Console console;
  console.Send(R"({"message":"api", "protocol":"mqtt", "params":{"version":"5.0"}})");
  console.NextLine();
  console.Send(R"({"message":"open", "params":{"url":"ws://127.0.0.1:)" + std::to_string(broker.WsPort()) + R"(/mqtt"}})");
  EXPECT_EQ(console.NextLine(),
            R"({"event": "connect", "protocol": "mqtt", "params":{"session": "false", "reasoncode": 0, "reasonname": "Success"}})");
  console.Send(R"({"message":"subscribe", "protocol":"mqtt", "params":{"topic":"ws/#"}})");
  EXPECT_NE(console.NextLine().find(R"("event": "subscribe")"), std::string::npos);
  for (int qos = 0; qos <= 2; ++qos) {
    const std::string text = "over ws " + std::to_string(qos);
    console.Send(R"({"message":"publish", "protocol":"mqtt", "params":{"topic":"ws/q", "qos":)" + std::to_string(qos) +
                 R"(, "text":")" + text + "\"}}");
    auto lines = console.Next(static_cast<size_t>(qos + 1));
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        R"({"event": "publish", "protocol": "mqtt", "params":{"topic": "ws/q", "text": ")" + text + "\"}}"),
              lines.end())
        << Joined(lines);
  }
  // A large payload crosses the WebSocket framing whole.
  const std::string big(200000, 'x');
  console.Send(R"({"message":"publish", "protocol":"mqtt", "params":{"topic":"ws/big", "text":")" + big + "\"}}");
  EXPECT_EQ(console.NextLine(), R"({"event": "publish", "protocol": "mqtt", "params":{"topic": "ws/big", "text": ")" + big + "\"}}");
}

TEST(MQTTConsole, ABinaryPayloadOfMiBsArrivesAsItsWholeLine) {
  // Random bytes, with characters, quotes, control codes and NUL where the line is cut into pieces
  // (about every MiB of payload): the line is written a piece at a time, and must be the line built
  // whole from the lossy reading and the base64 of the bytes.
  constexpr size_t kMiB = size_t{1} << 20;
  std::mt19937 random(2812);
  std::string payload(3 * kMiB + 11, '\0');
  for (char& c : payload) c = static_cast<char>(random());
  const std::string marks[] = {"\xE2\x82\xAC", "\xF0\x9F\x98\x80", std::string("\"\\\x01\0\x7F", 5), "\xC3\xA9"};
  for (size_t k = 1; k <= 3; ++k)
    for (size_t back = 0; back < 4; ++back) {
      const std::string& mark = marks[(k + back) % 4];
      payload.replace(k * kMiB - back * 8 - 1, mark.size(), mark);
    }
  std::string expected;
  EventLine::AppendMQTTPublish(expected, "big/bin", BytesToUTF8Text(payload));
  expected.resize(expected.size() - 2);
  expected += ", \"base64\": \"" + EncodeBase64(payload) + "\"}}";

  Broker broker;
  broker.Dir().Write("payload", payload);
  Console console;
  console.Send(Open(broker.Port()));
  EXPECT_NE(console.NextLine().find(R"("event": "connect")"), std::string::npos);
  console.Send(R"({"message":"subscribe", "protocol":"mqtt", "params":{"topic":"big/#"}})");
  EXPECT_NE(console.NextLine().find(R"("event": "subscribe")"), std::string::npos);
  const std::string port = std::to_string(broker.Port());
  Process pub({"mosquitto_pub", "-h", "127.0.0.1", "-p", port, "-t", "big/bin", "-f", broker.Dir().File("payload")});
  EXPECT_EQ(pub.Wait(30s), 0);
  const std::string line = console.Child().ReadLine(60s).value_or("<nothing>");
  EXPECT_EQ(line.size(), expected.size());
  EXPECT_TRUE(line == expected) << "first difference at "
                                << std::mismatch(line.begin(), line.end(), expected.begin(), expected.end()).first -
                                       line.begin();
  // A small message after it has a line of its own, and a wait still counts the big one.
  Process after({"mosquitto_pub", "-h", "127.0.0.1", "-p", port, "-t", "big/after", "-m", "after"});
  EXPECT_EQ(after.Wait(10s), 0);
  EXPECT_EQ(console.NextLine(), R"({"event": "publish", "protocol": "mqtt", "params":{"topic": "big/after", "text": "after"}})");
  console.Send(R"({"message":"wait", "params":{"event":"publish", "count":2, "timeout":10}})");
  EXPECT_EQ(console.NextLine(), EventLine::WaitResult(true, 2));
}

TEST(MQTTConsole, PublishesGivenInOneWriteAllArriveInOrderWhileInputStaysOpen) {
  // Lines that arrive together go out together; none may wait for input that does not come, nor
  // pass a command that is not such a publish.
  Broker broker;
  for (const std::string& url : {"tcp://127.0.0.1:" + std::to_string(broker.Port()),
                                "ws://127.0.0.1:" + std::to_string(broker.WsPort()) + "/mqtt"}) {
    SCOPED_TRACE(url);
    Console console;
    console.Send(R"({"message":"open", "params":{"url":")" + url + "\"}}");
    EXPECT_NE(console.NextLine().find(R"("event": "connect")"), std::string::npos);
    console.Send(R"({"message":"subscribe", "protocol":"mqtt", "params":{"topic":"run/#"}})");
    EXPECT_NE(console.NextLine().find(R"("event": "subscribe")"), std::string::npos);
    auto publish = [](int i, int qos) {
      return R"({"message":"publish", "protocol":"mqtt", "params":{"topic":"run/)" + std::to_string(i) +
             R"(", "qos":)" + std::to_string(qos) + "}}\n";
    };
    std::string burst;
    for (int i = 0; i <= 200; ++i) burst += publish(i, i == 100 ? 1 : 0);
    burst += "HELP\n";
    console.Child().Write(burst);
    std::vector<std::string> topics;
    while (topics.size() < 201) {
      const std::string line = console.NextLine();
      if (line == "<nothing>") break;
      const size_t at = line.find(R"("event": "publish")");
      if (at != std::string::npos) topics.push_back(line.substr(line.find("run/")));
    }
    ASSERT_EQ(topics.size(), 201u);
    for (int i = 0; i <= 200; ++i) EXPECT_EQ(topics[static_cast<size_t>(i)].rfind("run/" + std::to_string(i) + "\"", 0), 0u);
  }
}

TEST(MQTTConsole, RetainedMessageReachesANewSubscription) {
  Broker broker("", false);
  Process retained({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.Port()), "-t", "keep", "-m", "kept", "-r"});
  ASSERT_EQ(retained.Wait(10s), 0);
  Console console;
  console.Send(Open(broker.Port()));
  EXPECT_NE(console.NextLine().find(R"("event": "connect")"), std::string::npos);
  console.Send(R"({"message":"subscribe", "protocol":"mqtt", "params":{"topic":"keep"}})");
  EXPECT_EQ(Joined(console.Next(2)),
            Sorted({R"({"event": "subscribe", "protocol": "mqtt", "params":{"packetidentifier": 1, "reasoncode": 0, "reasonname": "Granted QoS 0"}})",
                    R"({"event": "publish", "protocol": "mqtt", "params":{"topic": "keep", "text": "kept"}})"}));
}

TEST(MQTTConsole, QuotesBackslashesAndLineBreaksGiveValidLines) {
  Broker broker("", false);
  Console console;
  console.Send(Open(broker.Port()));
  EXPECT_NE(console.NextLine().find(R"("event": "connect")"), std::string::npos);
  console.Send(R"({"message":"subscribe", "protocol":"mqtt", "params":{"topic":"q\"t"}})");
  EXPECT_NE(console.NextLine().find(R"("event": "subscribe")"), std::string::npos);
  // The command's escapes are decoded into the payload, and the event line escapes it again.
  console.Send(R"({"message":"publish", "protocol":"mqtt", "params":{"topic":"q\"t", "text":"a\"b\\c\nd"}})");
  EXPECT_EQ(console.NextLine(), R"({"event": "publish", "protocol": "mqtt", "params":{"topic": "q\"t", "text": "a\"b\\c\nd"}})");
  // A payload with a raw line break from another client stays on one line.
  Process pub({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.Port()), "-t", "q\"t", "-m", "x\ny\"}"});
  ASSERT_EQ(pub.Wait(10s), 0);
  EXPECT_EQ(console.NextLine(), R"({"event": "publish", "protocol": "mqtt", "params":{"topic": "q\"t", "text": "x\ny\"}"}})");
}

TEST(MQTTConsole, AuthenticationAcceptedAndRefused) {
  test::TempDir dir;
  const std::string passwords = dir.File("passwords");
  Process make({"mosquitto_passwd", "-b", "-c", passwords, "user", "mellow"});
  ASSERT_EQ(make.Wait(10s), 0);
  ::chmod(passwords.c_str(), 0644);
  Broker broker("allow_anonymous false\npassword_file " + passwords + "\n", false);

  Console console;
  console.Send(R"({"message":"authentication", "protocol":"mqtt", "params":{"enabled":true, "username":"user", "password":"mellow"}})");
  EXPECT_EQ(console.NextLine(),
            R"({"event": "authentication", "protocol": "mqtt", "params": {"enabled": true, "username": "user", "password": "mellow"}})");
  console.Send(Open(broker.Port()));
  EXPECT_EQ(console.NextLine(),
            R"({"event": "connect", "protocol": "mqtt", "params":{"session": "false", "reasoncode": 0, "reasonname": "Connection Accepted"}})");
  console.Send(R"({"message":"close"})");
  console.Quiet(500ms);

  console.Send(R"({"message":"authentication", "protocol":"mqtt", "params":{"enabled":true, "username":"user", "password":"wrong"}})");
  console.NextLine();
  console.Send(Open(broker.Port()));
  const std::string refused = console.NextLine();
  EXPECT_EQ(refused,
            R"({"event": "connect", "protocol": "mqtt", "params":{"session": "false", "reasoncode": 5, "reasonname": "Connection Refused, not authorized"}})");
  console.Send(R"({"message":"authentication", "protocol":"mqtt", "params":{"enabled":false}})");
  // The broker's close of the refused connection may print its lines first.
  const auto rest = console.Quiet(1000ms);
  EXPECT_NE(std::find(rest.begin(), rest.end(),
                      R"({"event": "authentication", "protocol": "mqtt", "params": {"enabled": false}})"),
            rest.end());
}

TEST(MQTTConsole, OptionLinesAndConversionErrors) {
  Console console;
  // A version it does not know is 3.1.1 ("5" is 5.0, as MQTT people write it).
  console.Send(R"({"message":"api", "protocol":"mqtt", "params":{"version":"6"}})");
  EXPECT_EQ(console.NextLine(), R"({"event": "options", "protocol": "mqtt", "params":{"version": "3.1.1"}})");
  console.Send(R"({"message":"heartbeat", "protocol":"mqtt", "params":{"enabled": false}})");
  EXPECT_EQ(console.NextLine(), R"({"event": "heartbeat", "protocol": "mqtt", "params": {"enabled": false, "interval": 300}})");
  console.Send(R"({"message":"heartbeat", "protocol":"mqtt", "params":{"enabled": true, "interval": 30}})");
  EXPECT_EQ(console.NextLine(), R"({"event": "heartbeat", "protocol": "mqtt", "params":{"enabled": true, "interval": 30}})");
  // Without "protocol" a subscribe is a connection command, which does not exist: nothing happens.
  console.Send(R"({"message":"subscribe", "params":{"topic":"a"}})");
  // A non-integer QoS prints the conversion error line and skips that command only.
  console.Send(R"({"message":"publish", "protocol":"mqtt", "params":{"topic":"t", "text":"x", "qos":"high"}})");
  EXPECT_EQ(console.NextLine(), "EConvertError: 'high' is not a valid integer value");
  console.Send(R"({"message":"api", "protocol":"mqtt", "params":{"version":"5.0"}})");
  EXPECT_EQ(console.NextLine(), R"({"event": "options", "protocol": "mqtt", "params":{"version": "5.0"}})");
  console.Send("exit");
  EXPECT_EQ(console.Child().Wait(10s), 0);
}

// The number of threads of a process.
size_t ThreadCount(pid_t aPid) {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(aPid) + "/task")) {
    (void)entry;
    ++count;
  }
  return count;
}

// The thread sanitizer's runtime adds a background thread of its own to every program it instruments.
#if defined(__SANITIZE_THREAD__)
constexpr size_t kRuntimeThreads = 1;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr size_t kRuntimeThreads = 1;
#else
constexpr size_t kRuntimeThreads = 0;
#endif
#else
constexpr size_t kRuntimeThreads = 0;
#endif

// The three: main (standard input and the commands), the loop (sockets, deadlines, stop signals) and
// the writer of standard output.
TEST(MQTTThreads, AnIdleConnectedConsoleRunsTheMainTheLoopAndTheOutputWriterThreadOnly) {
  Broker broker("", false);
  Console console;
  console.Send(Open(broker.Port()));
  ASSERT_NE(console.NextLine().find(R"("event": "connect")"), std::string::npos);
  console.Send(R"({"message":"subscribe", "protocol":"mqtt", "params":{"topic":"threads/#"}})");
  ASSERT_NE(console.NextLine().find(R"("event": "subscribe")"), std::string::npos);
  // Reading, writing and keep-alive of the connection all live on the loop.
  EXPECT_LE(ThreadCount(console.Child().Pid()), 3u + kRuntimeThreads);
  console.Send("EXIT");
  EXPECT_EQ(console.Child().Wait(10s), 0);
}

// The thread count of aPid once it is at most aAtMost (threads that finish a piece of work end a
// little after it), or the last count seen within the bound.
size_t SettledThreadCount(pid_t aPid, size_t aAtMost) {
  size_t count = ThreadCount(aPid);
  for (int i = 0; i < 500 && count > aAtMost; ++i) {
    std::this_thread::sleep_for(20ms);
    count = ThreadCount(aPid);
  }
  return count;
}

// Operators of an idle server cost no thread each: once connected, their reading, writing and
// heartbeat live on the loop, like a broker connection's.
TEST(MQTTThreads, AnIdleServerRunsNoThreadPerConnectedOperator) {
  const int port = test::FreeTcpPort();
  Process program({BrzmqttPath(), "-server", "-server.ip", "127.0.0.1", "-server.port:" + std::to_string(port)});
  ASSERT_TRUE(program.ReadLineContaining("Server Listening on 127.0.0.1:" + std::to_string(port), 10s));
  const std::string api = R"({"message":"api", "protocol":"mqtt", "params":{"version":"5.0"}})";
  std::vector<std::unique_ptr<test::RawPeer>> operators;
  // WebSocket and raw TCP in turn, each served a command (so classified, enabled and idle again).
  auto connect = [&](size_t aTotal) {
    while (operators.size() < aTotal) {
      if (operators.size() % 2 == 0) {
        operators.push_back(test::WebSocketPeer(port));
        operators.back()->Send(test::MaskedFrame(0x1, api));
      } else {
        operators.push_back(std::make_unique<test::RawPeer>(port));
        operators.back()->Send(api + "\n");
      }
      ASSERT_NE(operators.back()->ReadUntil(R"("version": "5.0"})").find(R"("event": "options")"), std::string::npos);
    }
  };
  const size_t idle = ThreadCount(program.Pid());
  connect(1);
  const size_t one = SettledThreadCount(program.Pid(), idle);
  connect(4);
  const size_t four = SettledThreadCount(program.Pid(), one);
  EXPECT_LE(four, one) << "idle: " << idle << ", one operator: " << one;
  // Every one of them is still served.
  for (size_t i = 0; i < operators.size(); ++i) {
    operators[i]->Send(i % 2 == 0 ? test::MaskedFrame(0x1, api) : api + "\n");
    EXPECT_NE(operators[i]->ReadUntil(R"("version": "5.0"})").find(R"("event": "options")"), std::string::npos);
  }
  // And so is the console.
  program.WriteLine(R"({"message":"api", "protocol":"mqtt", "params":{"version":"3.1.1"}})");
  EXPECT_TRUE(program.ReadLineContaining(R"("version": "3.1.1"})", 10s));
  program.WriteLine("EXIT");
  EXPECT_EQ(program.Wait(10s), 0);
}

}  // namespace
}  // namespace brz
