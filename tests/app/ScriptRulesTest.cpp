// Rules that make scripts predictable: unknown switches are named, double-dash switches work,
// misnamed members get the name they most likely meant, a wait counts what its command caused,
// and commands see the session's state.

#include <gtest/gtest.h>

#include <thread>

#include "app/CommandArgs.h"
#include "app/CommandLine.h"
#include "app/EventWaits.h"
#include "app/SessionGate.h"

namespace brz {
namespace {

using namespace std::chrono_literals;

TEST(ScriptRules, UnknownSwitches) {
  struct Case {
    std::vector<std::string> Args;
    std::string Unknown;
  } cases[] = {
      {{}, ""},
      {{"-json", "--json", "/json", "--details", "-timestamps", "-errors", "-help", "/version"}, ""},
      {{"--drain", "5", "-drain:3", "--drain=2", "-server", "--server.port", "4000"}, ""},
      {{"-server.cert", "/tmp/c.pem", "-server.key", "/tmp/k.pem"}, ""},
      // A value switch takes the next argument, whatever it looks like, unless it is a switch.
      {{"-server.token", "secret", "-h"}, "-h"},
      {{"-h", "127.0.0.1", "-t", "foo"}, "-h"},
      {{"--json", "--host", "x"}, "--host"},
      {{"-jsonx"}, "-jsonx"},
      {{"/bogus"}, "/bogus"},
      // Words without a prefix are no switches (the one-line commands: brzmqtt pub ...).
      {{"pub", "sub", "rr", "bench"}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TbrzCommandLine(c.Args).FirstUnknownSwitch(), c.Unknown);
  EXPECT_TRUE(IsMosquittoOption("-h"));
  EXPECT_TRUE(IsMosquittoOption("--topic"));
  EXPECT_FALSE(IsMosquittoOption("-jsonx"));
}

TEST(ScriptRules, DoubleDashSwitches) {
  const TbrzCommandLine line(std::vector<std::string>{"--json", "--server.port", "4000", "--drain=7"});
  EXPECT_TRUE(line.HasSwitch("json"));
  std::string value;
  EXPECT_TRUE(line.FindValueSwitch("server.port", value));
  EXPECT_EQ(value, "4000");
  EXPECT_TRUE(line.FindValueSwitch("drain", value));
  EXPECT_EQ(value, "7");
}

TEST(ScriptRules, NearestName) {
  const auto publish = {"topic", "text", "hex", "base64", "qos", "retain", "properties"};
  EXPECT_EQ(NearestName("retained", publish), "retain");
  EXPECT_EQ(NearestName("payload", publish), "text");
  EXPECT_EQ(NearestName("Topic", publish), "topic");
  EXPECT_EQ(NearestName("qso", publish), "qos");
  EXPECT_EQ(NearestName("zzz", publish), "");
  EXPECT_EQ(NearestName("payload", {"url", "enabled"}), "");
  EXPECT_EQ(DidYouMean("retained", publish), " (did you mean \"retain\"?)");
  EXPECT_EQ(DidYouMean("zzz", publish), "");
}

std::shared_ptr<TbrzEventWait> WaitFor(const std::string& event, int count) {
  return std::make_shared<TbrzEventWait>(event, count, 2s, std::vector<TbrzEventWait::TMatch>{});
}

TEST(ScriptRules, WaitCountsLinesPrintedSinceTheCommand) {
  TbrzEventWaits waits;
  TbrzSourceLinesPtr console = waits.Source(nullptr);
  console->Restart();
  waits.Refresh();
  ASSERT_TRUE(waits.Active());
  // The suback came before the wait was read.
  waits.Notify(R"({"event": "subscribe", "protocol": "mqtt", "params":{"packetidentifier": 1}})");
  auto wait = WaitFor("subscribe", 1);
  console->BeginWait(wait);
  EXPECT_TRUE(wait->Block());
  console->EndWait(wait);
  // A line after the wait ended counts for the next wait, not twice.
  waits.Notify(R"({"event": "publish", "protocol": "mqtt", "params":{"topic": "a"}})");
  auto next = WaitFor("publish", 2);
  console->BeginWait(next);
  EXPECT_EQ(next->Seen(), 1);
  std::thread later([&] { waits.Notify(R"({"event": "publish", "protocol": "mqtt", "params":{"topic": "b"}})"); });
  EXPECT_TRUE(next->Block());
  later.join();
  console->EndWait(next);
  // A new command forgets what came before it.
  waits.Notify(R"({"event": "publish", "protocol": "mqtt", "params":{"topic": "c"}})");
  console->Restart();
  auto third = WaitFor("publish", 1);
  console->BeginWait(third);
  EXPECT_EQ(third->Seen(), 0);
  console->EndWait(third);
  // Each line kept is offered whole and alone.
  console->Restart();
  waits.Notify(R"({"event": "subscribe", "protocol": "mqtt", "params":{"packetidentifier": 2}})");
  waits.Notify(R"({"event": "publish", "protocol": "mqtt", "params":{"topic": "d"}})");
  waits.Notify(R"({"event": "publish", "protocol": "mqtt", "params":{"topic": "e"}})");
  auto onlyE = std::make_shared<TbrzEventWait>("publish", 1, 2s,
                                               std::vector<TbrzEventWait::TMatch>{{"topic", true, "e"}});
  console->BeginWait(onlyE);
  EXPECT_EQ(onlyE->Seen(), 1);
  console->EndWait(onlyE);
}

TEST(ScriptRules, SourcesKeepTheirOwnLinesWithinBounds) {
  TbrzEventWaits waits;
  TbrzSourceLinesPtr console = waits.Source(nullptr);
  int operatorKey = 0;
  TbrzSourceLinesPtr remote = waits.Source(&operatorKey);
  console->Restart();
  waits.Refresh();
  waits.Notify(R"({"event": "connect"})");
  remote->Restart();  // the operator's command came after the line
  waits.Refresh();
  auto forConsole = WaitFor("connect", 1);
  auto forRemote = WaitFor("connect", 1);
  console->BeginWait(forConsole);
  remote->BeginWait(forRemote);
  EXPECT_EQ(forConsole->Seen(), 1);
  EXPECT_EQ(forRemote->Seen(), 0);
  console->EndWait(forConsole);
  remote->EndWait(forRemote);
  waits.RemoveSource(&operatorKey);
  // A stream of lines after the last command fills the record, and then costs nothing.
  console->Restart();
  waits.Refresh();
  for (size_t i = 0; i <= TbrzSourceLines::kMaxLines; ++i) waits.Notify(R"({"event": "publish"})");
  EXPECT_FALSE(waits.Active());
  EXPECT_FALSE(console->Listening());
}

TEST(ScriptRules, SessionGate) {
  TbrzSessionGate gate;
  EXPECT_EQ(gate.State(), TbrzSessionGate::TState::None);
  gate.SettingUp();
  std::thread connack([&] { gate.Up(); });
  EXPECT_EQ(gate.Await(5s), TbrzSessionGate::TState::Up);
  connack.join();
  // Errors of a session that is up are not its end.
  gate.Failed("write failed");
  EXPECT_EQ(gate.State(), TbrzSessionGate::TState::Up);
  gate.Lost("the connection closed", "before");
  EXPECT_EQ(gate.Reason(), "the connection closed");
  EXPECT_FALSE(gate.SetUpFailed());
  // A failed set-up keeps its reason through the disconnect that follows.
  gate.SettingUp();
  gate.Failed("Socket Error # 111: Connection refused");
  gate.Lost("the connection closed", "before");
  EXPECT_EQ(gate.Await(1s), TbrzSessionGate::TState::None);
  EXPECT_EQ(gate.Reason(), "Socket Error # 111: Connection refused");
  EXPECT_TRUE(gate.SetUpFailed());
  // Closed while being set up.
  gate.SettingUp();
  gate.Lost("the connection closed", "before the CONNACK");
  EXPECT_EQ(gate.Reason(), "before the CONNACK");
  // No CONNACK within the bound.
  gate.SettingUp();
  EXPECT_EQ(gate.Await(30ms), TbrzSessionGate::TState::SettingUp);
}

}  // namespace
}  // namespace brz
