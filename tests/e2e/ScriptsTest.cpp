// Scripts against the built program that never race and say what went wrong: commands wait for
// their session, a wait sees what its command caused, malformed lines run nothing, a clean goodbye
// keeps the will unpublished, broker URLs as MQTT people write them, unknown switches, error texts.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "app/AppMessages.h"
#include "app/ExitStatus.h"
#include "tests/e2e/FaultPeers.h"

namespace brz::fault {
namespace {

using Clock = std::chrono::steady_clock;

// A goodbye takes at most a second; sanitizer builds start and end more slowly.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::chrono::milliseconds kGoodbyeBound = 4s;
#else
constexpr std::chrono::milliseconds kGoodbyeBound = 1s;
#endif

// Builds one command line; the URL is spliced in as it stands, so it must not contain a quote or
// backslash, or the JSON breaks.
std::string Open(const std::string& url) { return R"({"message":"open", "params":{"url":")" + url + "\"}}"; }
// The timeout is always 5 and "match" is added only when a fragment is given, as raw JSON:
// Wait("publish", R"({"topic":"t"})") gives {"message":"wait", "params":{"event":"publish",
// "timeout":5, "match":{"topic":"t"}}}.
std::string Wait(const std::string& event, const std::string& match = "") {
  return R"({"message":"wait", "params":{"event":")" + event + R"(", "timeout":5)" +
         (match.empty() ? std::string() : R"(, "match":)" + match) + "}}";
}
// Always QoS 1, so each successful subscribe in these scripts is answered with "Granted QoS 1",
// which the tests count.
std::string Subscribe(const std::string& topic) {
  return R"({"message":"subscribe", "protocol":"mqtt", "params":{"topic":")" + topic + R"(", "qos":1}})";
}
// Text and topic go in unescaped; qos is written as a JSON number, unlike the quoted "abc" case
// further down.
std::string Publish(const std::string& topic, const std::string& text, int qos) {
  return R"({"message":"publish", "protocol":"mqtt", "params":{"topic":")" + topic + R"(", "text":")" + text +
         R"(", "qos":)" + std::to_string(qos) + "}}";
}
constexpr const char* kClose = R"({"message":"close"})";
// Only a prefix of the wait event, with its closing braces left off, so it counts every successful
// wait whatever members follow "done".
constexpr const char* kWaitDone = R"({"event": "wait", "params":{"result": "done")";

// Matches are counted without overlap: "aa" in "aaa" counts 1, because each search resumes past
// the end of the previous match.
size_t CountOf(const std::string& haystack, const std::string& needle) {
  size_t count = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size()))
    ++count;
  return count;
}

// Counts newline characters, so a last line without a trailing newline is not counted; every
// diagnostic checked here ends in one.
size_t LinesOf(const std::string& text) { return CountOf(text, "\n"); }

using test::PipedRun;
using test::RunPiped;

// Every command, the last included, ends in a newline, so the program sees complete lines.
std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// ---- commands wait for their session, and a wait sees what its command caused

class SessionScripts : public ::testing::TestWithParam<bool> {
 protected:
  std::string Url() const {
    return GetParam() ? "ws://127.0.0.1:" + std::to_string(FBroker.WsPort())
                      : "tcp://127.0.0.1:" + std::to_string(FBroker.Port());
  }
  // gtest builds a fresh fixture for each test instance, so each test talks to its own broker.
  test::Broker FBroker;
};

// The subscribe follows the open with no wait for the connect in between. If it were sent before
// the session existed, the subscription would be lost, the publish would never come back and the
// matched wait would time out.
TEST_P(SessionScripts, OpenFollowedAtOnceBySubscribeNeverLosesTheSubscription) {
  constexpr int kRuns = 50;
  std::vector<std::string> script;
  for (int i = 0; i < kRuns; ++i) {
    const std::string topic = "race/" + std::to_string(i);
    script.push_back(Open(Url()));
    script.push_back(Subscribe(topic));
    script.push_back(Publish(topic, "next" + std::to_string(i), 0));
    // The match on the topic means a round ends only on its own message, not on one left over from
    // an earlier round.
    script.push_back(Wait("publish", R"({"topic":")" + topic + "\"}"));
    script.push_back(kClose);
  }
  // The whole script is handed over at once, so nothing but the program itself paces open,
  // subscribe and publish.
  const PipedRun run = RunPiped({}, Lines(script));
  EXPECT_EQ(run.Status, exitstatus::kOK) << run.Err;
  // Each of the 50 rounds must show exactly one subscribe acknowledgement and one QoS 1 grant, so
  // a lost or doubled subscribe changes the count.
  EXPECT_EQ(CountOf(run.Out, R"({"event": "subscribe", "protocol": "mqtt", "params":{"packetidentifier": )"),
            static_cast<size_t>(kRuns));
  EXPECT_EQ(CountOf(run.Out, R"("reasoncode": 1, "reasonname": "Granted QoS 1")"), static_cast<size_t>(kRuns));
  EXPECT_EQ(CountOf(run.Out, kWaitDone), static_cast<size_t>(kRuns)) << run.Out;
  EXPECT_EQ(run.Err, "");
}

// Four waits per round, each right after the command it watches: 50 rounds give 200 "done"
// results. A wait that missed an event arriving before it was read would show up as a timeout.
TEST_P(SessionScripts, EachWaitPairIsRaceFree) {
  constexpr int kRuns = 50;
  std::vector<std::string> script;
  for (int i = 0; i < kRuns; ++i) {
    script.push_back(Open(Url()));
    script.push_back(Wait("connect"));
    script.push_back(Subscribe("pairs/" + std::to_string(i)));
    script.push_back(Wait("subscribe"));
    // Published elsewhere at QoS 1 so the round gets a puback without the pairs/ subscription
    // receiving anything.
    script.push_back(Publish("elsewhere", "p", 1));
    script.push_back(Wait("puback"));
    script.push_back(kClose);
    script.push_back(Wait("disconnected"));
  }
  const PipedRun run = RunPiped({}, Lines(script));
  EXPECT_EQ(run.Status, exitstatus::kOK) << run.Err;
  EXPECT_EQ(CountOf(run.Out, kWaitDone), static_cast<size_t>(4 * kRuns)) << run.Out;
  EXPECT_EQ(CountOf(run.Out, R"("result": "timeout")"), 0u);
}

// mosquitto takes about 150 ms for each WebSocket upgrade, so the WebSocket runs take seconds: Load.
INSTANTIATE_TEST_SUITE_P(Transports, SessionScripts, ::testing::Values(false),
                         [](const auto&) { return "TCP"; });
INSTANTIATE_TEST_SUITE_P(Load, SessionScripts, ::testing::Values(true), [](const auto&) { return "WebSocket"; });

// Accepts one client, reads its CONNECT, and closes without a CONNACK.
class ClosingPeer {
 public:
  // Port 0 (sin_port left zero) lets the kernel choose a free port, read back with getsockname.
  // The thread takes one client, reads once up to 256 bytes and closes, so the client loses its
  // connection before any CONNACK.
  ClosingPeer() {
    FListen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(FListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t size = sizeof addr;
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&addr), &size);
    FPort = ntohs(addr.sin_port);
    ::listen(FListen, 1);
    FThread = std::thread([this] {
      const int client = ::accept(FListen, nullptr, nullptr);
      // If the destructor shuts the listener down before any client arrives, accept fails and the
      // thread just ends.
      if (client < 0) return;
      char buffer[256];
      (void)::recv(client, buffer, sizeof buffer, 0);
      ::close(client);
    });
  }
  // Shutting the listener down first wakes a blocked accept so join can return. The descriptor is
  // closed only after the thread has stopped using it.
  ~ClosingPeer() {
    ::shutdown(FListen, SHUT_RDWR);
    FThread.join();
    ::close(FListen);
  }
  int Port() const { return FPort; }

 private:
  int FListen = -1;
  int FPort = 0;
  std::thread FThread;
};

// All five commands are queued waiting for a session that the peer breaks. Each of the four
// sending commands gets its own line, plus one exit summary, which makes five. The QoS 1 publish
// is "not sent yet" and is counted again in the summary, so the exit status is kUnacknowledged.
TEST(SessionScriptsFailures, ABrokenConnectionFailsEachWaitingCommandWithADiagnostic) {
  ClosingPeer peer;
  const PipedRun run = RunPiped({}, Lines({Open("tcp://127.0.0.1:" + std::to_string(peer.Port())), Subscribe("a"),
                                      R"({"message":"unsubscribe", "protocol":"mqtt", "params":{"topic":"a"}})",
                                      Publish("a", "zero", 0), Publish("a", "one", 1)}),
                           20s);
  EXPECT_NE(run.Err.find("brzmqtt: subscribe: not sent: the connection failed ("), std::string::npos) << run.Err;
  EXPECT_NE(run.Err.find("brzmqtt: unsubscribe: not sent: the connection failed ("), std::string::npos) << run.Err;
  EXPECT_NE(run.Err.find("brzmqtt: publish to 'a' (QoS 0) not sent: the connection failed ("), std::string::npos)
      << run.Err;
  EXPECT_NE(run.Err.find("brzmqtt: publish to 'a' (QoS 1) not sent yet: the connection failed ("), std::string::npos)
      << run.Err;
  EXPECT_EQ(LinesOf(run.Err), 5u) << run.Err;
  EXPECT_NE(run.Err.find("brzmqtt: 1 QoS 1/2 publish(es) never sent: "), std::string::npos) << run.Err;
  EXPECT_EQ(run.Status, exitstatus::kUnacknowledged);
}

// With no open at all, the subscribe is refused at once. The two publishes get no line of their
// own and are counted only in the summary, QoS 1 and QoS 2 making 2.
TEST(SessionScriptsFailures, WithoutAnyConnectionTheScriptIsToldWhatWasNotSent) {
  const PipedRun run = RunPiped({}, Lines({Subscribe("a"), Publish("a", "one", 1), Publish("a", "two", 2)}));
  EXPECT_EQ(run.Status, exitstatus::kUnacknowledged);
  EXPECT_EQ(run.Err,
            "brzmqtt: subscribe: not sent: no connection (open one first); command ignored\n"
            "brzmqtt: 2 QoS 1/2 publish(es) never sent: no connection was opened; exit status 6\n");
}

TEST(SessionScriptsOperators, AnOperatorsWaitSeesWhatItsOwnCommandsCaused) {
  test::Broker broker("", false);
  const int port = test::FreeTcpPort();
  // The port is given in the joined "-server.port:N" form.
  Console console({"-server", "-server.ip", "127.0.0.1", "-server.port:" + std::to_string(port)});
  ASSERT_TRUE(console.WaitFor("Server Listening on 127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(test::WaitForListening("127.0.0.1", port, 10s));
  Operator op(port);
  ASSERT_TRUE(op.Connected());
  // All at once: the subscribe waits for the CONNACK, the wait counts the acknowledgement that
  // came before it was read.
  ASSERT_TRUE(op.Send(Lines({Open("tcp://127.0.0.1:" + std::to_string(broker.Port())), Subscribe("op/t"),
                             Wait("subscribe"), Publish("op/t", "x", 1), Wait("puback")})));
  // One "done" for the subscribe wait and one for the puback wait.
  EXPECT_TRUE(op.WaitFor(kWaitDone));
  EXPECT_TRUE(op.WaitFor(kWaitDone));
}

// ---- malformed lines run nothing

TEST(MalformedLines, PublishNothingAndEachGivesOneDiagnostic) {
  test::Broker broker("", false);
  const std::string head = R"({"message":"publish", "protocol":"mqtt", "params":{"topic":"m/)";
  const std::vector<std::string> malformed = {
      head + R"(1", "text":worldo"}})",
      head + R"(2", "text":hello,"retain":true}})",
      head + R"(3", "text":"has "quotes" inside"}})",
      head + R"(4", "text":"last {"})",
      head + R"(5", "text":"x"}} trailing)",
      head + R"(6", "text":'single'}})",
      head + R"(7", "text":"a\qb"}})",
      head + R"(8", "text":"x",}})",
      head + R"(9", "payload":"hello"}})",
      head + R"(10", "retained":true}})",
      R"({"message":"publish", "protocol":"mqtt", "topic":"m/11", "payload":"top level"})",
      "publish m/12 hello",
  };
  std::vector<std::string> script{Open("tcp://127.0.0.1:" + std::to_string(broker.Port())), Wait("connect"),
                                  Subscribe("m/#"), Wait("subscribe")};
  script.insert(script.end(), malformed.begin(), malformed.end());
  // Any malformed publish that ran would reach the m/# subscription and add a publish event.
  // Waiting on the sentinel shows the later lines still run, and the count of exactly 1 shows none
  // of the malformed ones did.
  script.push_back(Publish("m/end", "sentinel", 1));
  script.push_back(Wait("publish", R"({"topic":"m/end"})"));
  const PipedRun run = RunPiped({}, Lines(script));
  EXPECT_EQ(run.Status, exitstatus::kOK) << run.Err;
  EXPECT_EQ(CountOf(run.Out, R"({"event": "publish", "protocol": "mqtt", "params":{"topic": ")"), 1u) << run.Out;
  EXPECT_NE(run.Out.find(R"({"event": "publish", "protocol": "mqtt", "params":{"topic": "m/end", "text": "sentinel"}})"),
            std::string::npos);
  // Exactly one stderr line per malformed line: none silent, none reported twice.
  EXPECT_EQ(LinesOf(run.Err), malformed.size()) << run.Err;
  EXPECT_EQ(CountOf(run.Err, "brzmqtt: line is not valid JSON: column "), 9u) << run.Err;
  EXPECT_NE(run.Err.find("line is not valid JSON: column 74: "), std::string::npos) << run.Err;
  EXPECT_NE(run.Err.find(R"(unknown member "payload" (did you mean "text"?); command ignored)"), std::string::npos);
  EXPECT_NE(run.Err.find(R"(unknown member "retained" (did you mean "retain"?); command ignored)"), std::string::npos);
}

// ---- a clean goodbye: the will is published only when the connection is lost

class WillWatcher {
 public:
  // -v makes mosquitto_sub print "topic payload", so a will arrives as "will/status gone".
  explicit WillWatcher(int port)
      : FPort(port),
        FSub({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port), "-t", "will/#", "-v"}) {}
  // Probes until the subscription is known to be in place.
  bool Ready() {
    // The subscriber may not be subscribed yet when a probe is published, and a missed probe never
    // comes back, so it probes again up to 50 times at 200ms each.
    for (int attempt = 0; attempt < 50; ++attempt) {
      PublishProbe("will/ready");
      if (FSub.ReadLineContaining("will/ready", 200ms)) return true;
    }
    return false;
  }
  // Everything that arrived before a probe published now.
  std::vector<std::string> ReceivedBeforeProbe() {
    // The will/end probe is a marker. Lines read before it are kept in seen, and only will/status
    // lines are returned, which drops the ready probes.
    PublishProbe("will/end");
    std::vector<std::string> seen;
    FSub.ReadLineContaining("will/end", 10s, &seen);
    std::vector<std::string> wills;
    for (const std::string& line : seen) {
      // rfind with position 0 only matches at the start, so this is a starts-with test.
      if (line.rfind("will/status", 0) == 0) wills.push_back(line);
    }
    return wills;
  }

 private:
  void PublishProbe(const std::string& topic) {
    // Waits for mosquitto_pub to finish so the probe has been published before the caller reads.
    test::Process probe({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(FPort), "-t", topic, "-m", "p"});
    probe.Wait(10s);
  }
  int FPort;
  test::Process FSub;
};

enum class TEnd { Exit, Interrupt, Terminate, Kill };

class Goodbye : public ::testing::TestWithParam<TEnd> {};

// The watcher is ready before the program connects, and the will is set before the open, so the
// broker holds it for this session. Only SIGKILL skips the clean disconnect; the other endings
// must exit with kOK, within kGoodbyeBound, and leave no will published.
TEST_P(Goodbye, OnlyALostConnectionPublishesTheWill) {
  test::Broker broker("", false);
  WillWatcher watcher(broker.Port());
  ASSERT_TRUE(watcher.Ready());
  Console console;
  console.Send(R"({"message":"will", "protocol":"mqtt", "params":{"enabled":true, "topic":"will/status", "text":"gone"}})");
  console.Send(Open("tcp://127.0.0.1:" + std::to_string(broker.Port())));
  ASSERT_TRUE(console.WaitFor(R"({"event": "connect", "protocol": "mqtt")"));
  const auto start = Clock::now();
  int status = -1;
  switch (GetParam()) {
    case TEnd::Exit:
      console.Send("EXIT");
      break;
    case TEnd::Interrupt: console.Child().Kill(SIGINT); break;
    case TEnd::Terminate: console.Child().Kill(SIGTERM); break;
    case TEnd::Kill: console.Child().Kill(SIGKILL); break;
  }
  status = console.Child().Wait(10s);
  const auto took = Clock::now() - start;
  // Read after the program has ended, so a will the broker sends on the lost connection comes
  // before the end probe.
  const std::vector<std::string> wills = watcher.ReceivedBeforeProbe();
  if (GetParam() == TEnd::Kill) {
    EXPECT_EQ(wills, std::vector<std::string>{"will/status gone"});
    return;
  }
  EXPECT_EQ(status, exitstatus::kOK);
  EXPECT_LT(took, kGoodbyeBound);
  // gtest evaluates the streamed message only on failure, which is when wills is not empty, so
  // front() has an element.
  EXPECT_TRUE(wills.empty()) << wills.front();
}

// The returned names become the suffixes of the test instances.
INSTANTIATE_TEST_SUITE_P(Ends, Goodbye,
                         ::testing::Values(TEnd::Exit, TEnd::Interrupt, TEnd::Terminate, TEnd::Kill),
                         [](const auto& info) {
                           switch (info.param) {
                             case TEnd::Exit: return "EXIT";
                             case TEnd::Interrupt: return "SIGINT";
                             case TEnd::Terminate: return "SIGTERM";
                             case TEnd::Kill: return "SIGKILL";
                           }
                           // Reached only by a value outside the four enumerators.
                           return "";
                         });

TEST(GoodbyeSignals, ASignalDrainsTheFlowsUnderWayAndASecondEndsAtOnce) {
  // A broker that takes the publish and never acknowledges it: the first signal drains (bounded by
  // -drain), the second ends the program at once.
  HostileBroker peer;
  // -drain 30 lets a drain last far longer than the 300ms checked below, so the process being
  // still alive shows a drain, not a slow exit.
  Console console({"-drain", "30"});
  console.Open(peer.Url());
  ASSERT_TRUE(peer.AcceptAndAcknowledge());
  ASSERT_TRUE(console.WaitFor(R"({"event": "connect", "protocol": "mqtt")"));
  console.Send(Publish("x", "never acknowledged", 1));
  ASSERT_TRUE(console.Responsive());
  const auto start = Clock::now();
  console.Child().Kill(SIGINT);
  // -1 here means still running after 300ms.
  EXPECT_EQ(console.Child().Wait(300ms), -1) << "the first signal must drain, not end at once";
  console.Child().Kill(SIGTERM);
  // The second signal ends it at once with 128 + SIGTERM, that is 143.
  EXPECT_EQ(console.Child().Wait(5s), 128 + SIGTERM);
  EXPECT_LT(Clock::now() - start, 5s);
}

// ---- URLs as MQTT people write them, on 127.0.0.1 and ::1

TEST(BrokerURLs, EveryFormReachesTheBroker) {
  // A second listener on ::1 at a free port, added through the broker's extra configuration text,
  // so both IPv4 and IPv6 are reachable.
  const int v6Port = test::FreeTcpPort();
  test::Broker broker("listener " + std::to_string(v6Port) + " ::1\n");
  const std::string v4 = std::to_string(broker.Port());
  const std::string v6 = std::to_string(v6Port);
  const std::string ws = std::to_string(broker.WsPort());
  for (const std::string& url : {"mqtt://127.0.0.1:" + v4, "127.0.0.1:" + v4, "mqtt://[::1]:" + v6,
                                 "tcp://[::1]:" + v6, "[::1]:" + v6, "ws://[::1]:" + ws, "ws://127.0.0.1:" + ws}) {
    const PipedRun run = RunPiped({}, Lines({Open(url), Wait("connect"), kClose}));
    EXPECT_EQ(CountOf(run.Out, R"({"event": "connect", "protocol": "mqtt", "params":{"session": "false", "reasoncode": 0)"), 1u)
        << url << "\n" << run.Out << run.Err;
    EXPECT_EQ(run.Status, exitstatus::kOK) << url << "\n" << run.Err;
  }
}

TEST(BrokerURLs, APortLeftOutOfTcpIsNamed) {
  const PipedRun run = RunPiped({}, Lines({Open("tcp://127.0.0.1")}));
  // With no port, 80 is used and the diagnostic says so and names the usual MQTT port.
  EXPECT_NE(run.Err.find("brzmqtt: open: no port in the URL; port 80 used (for an MQTT broker write "
                         "tcp://host:1883)"),
            std::string::npos)
      << run.Err;
}

// ---- errors people can read

TEST(ErrorTexts, ARefusedConnectionSaysWhyOnOneLine) {
  // 111 is the Linux errno for a refused connection. The error is an event line on standard
  // output, and the exit status is kFailure.
  const int port = test::FreeTcpPort();  // nothing listens there
  const PipedRun run = RunPiped({}, Lines({Open("tcp://127.0.0.1:" + std::to_string(port))}));
  EXPECT_NE(run.Out.find(R"({"event": "error", "description": "Socket Error # 111: Connection refused"})"),
            std::string::npos)
      << run.Out;
  EXPECT_EQ(run.Status, exitstatus::kFailure);
}

// ---- say what it did

TEST(SayWhatItDid, VersionsOpensAndConversions) {
  // "5" and 5 both select 5.0, and 4 and the unknown "6" both give 3.1.1, so each options line
  // appears twice. The second open hits a live session, and the string qos fails conversion both
  // as an event text and as a diagnostic. The flat watchdog settings get a hint, so stderr is
  // exactly four lines in command order.
  test::Broker broker("", false);
  const std::string url = "tcp://127.0.0.1:" + std::to_string(broker.Port());
  const PipedRun run = RunPiped(
      {}, Lines({R"({"message":"api", "protocol":"mqtt", "params":{"version":"5"}})",
                 R"({"message":"api", "protocol":"mqtt", "params":{"version":4}})",
                 R"({"message":"api", "protocol":"mqtt", "params":{"version":5}})",
                 R"({"message":"api", "protocol":"mqtt", "params":{"version":"6"}})", Open(url), Wait("connect"),
                 Open(url), R"({"message":"publish", "protocol":"mqtt", "params":{"topic":"t", "text":"x", "qos":"abc"}})",
                 R"({"message":"watchdog", "params":{"enabled":true, "interval":5}})"}));
  EXPECT_EQ(CountOf(run.Out, R"({"event": "options", "protocol": "mqtt", "params":{"version": "5.0"}})"), 2u);
  EXPECT_EQ(CountOf(run.Out, R"({"event": "options", "protocol": "mqtt", "params":{"version": "3.1.1"}})"), 2u);
  EXPECT_NE(run.Out.find("EConvertError: 'abc' is not a valid integer value"), std::string::npos) << run.Out;
  EXPECT_EQ(run.Err,
            "brzmqtt: api: version \"6\" is not known; MQTT 3.1.1 used (give 5 or 3.1.1)\n"
            "brzmqtt: " + std::string(msg::kOpenWhileConnected) + "\n"
            "brzmqtt: publish: member \"qos\": 'abc' is not a valid integer value; command ignored\n"
            "brzmqtt: watchdog: its settings go inside \"params\":{\"watchdog\":{\"enabled\": ..., \"interval\": ...}}; "
            "command ignored\n");
}

// ---- switches

TEST(Switches, AnUnknownSwitchEndsTheProgramAndIsNamed) {
  // Mosquitto-style switches end the program before any output, with a diagnostic naming the
  // switch and pointing to "brzmqtt pub".
  test::Process mosquittoStyle({test::BrzmqttPath(), "-h", "127.0.0.1", "-t", "foo"});
  EXPECT_EQ(mosquittoStyle.ReadAll(5s), "");
  EXPECT_EQ(mosquittoStyle.Wait(5s), exitstatus::kFailure);
  const std::string err = mosquittoStyle.ReadStderr();
  EXPECT_NE(err.find("brzmqtt: unknown switch \"-h\""), std::string::npos) << err;
  EXPECT_NE(err.find("brzmqtt pub"), std::string::npos) << err;

  test::Process bogus({test::BrzmqttPath(), "-json", "--bogus"});
  EXPECT_EQ(bogus.Wait(5s), exitstatus::kFailure);
  // With -json given too, the unknown switch still gives exactly one line.
  EXPECT_EQ(bogus.ReadStderr(), "brzmqtt: unknown switch \"--bogus\" (see brzmqtt --help)\n");
}

// With --json, standard output holds only the event line and the banner goes to standard error.
TEST(Switches, DoubleDashJsonKeepsStandardOutputForEventLines) {
  const PipedRun run = RunPiped({"--json"}, Lines({R"({"message":"api", "protocol":"mqtt", "params":{"version":"5.0"}})"}));
  EXPECT_EQ(run.Out, "{\"event\": \"options\", \"protocol\": \"mqtt\", \"params\":{\"version\": \"5.0\"}}\n");
  EXPECT_NE(run.Err.find(msg::kBanner[0]), std::string::npos);
  EXPECT_EQ(run.Status, exitstatus::kOK);
}

}  // namespace
}  // namespace brz::fault
