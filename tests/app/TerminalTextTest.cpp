// The pure parts of the interactive terminal: short commands to JSON command lines, the prompt
// learnt from commands and event lines, line colours and completion.

#include <gtest/gtest.h>

#include "app/TerminalMessages.h"
#include "app/TerminalShortCommands.h"
#include "app/TerminalState.h"

namespace brz {
namespace {

using TKind = TbrzShortCommand::TKind;

struct TranslateCase {
  std::string typed;
  std::vector<std::string> lines;
};

TEST(TerminalShortCommands, TranslatesToCommandLines) {
  const TranslateCase cases[] = {
      {"pub -t a/b -m hello -q 1",
       {R"({"message":"publish", "protocol":"mqtt", "params":{"topic":"a/b", "text":"hello", "qos":1, "retain":false}})"}},
      {"PUB --topic=a/b -m 'two words \"q\"' -r -q 2",
       {R"({"message":"publish", "protocol":"mqtt", "params":{"topic":"a/b", "text":"two words \"q\"", "qos":2, "retain":true}})"}},
      {"pub -t t -n",
       {R"({"message":"publish", "protocol":"mqtt", "params":{"topic":"t", "text":"", "qos":0, "retain":false}})"}},
      {"  sub -t 'a/#' -q 1",
       {R"({"message":"subscribe", "protocol":"mqtt", "params":{"topic":"a/#", "qos":1}})"}},
      {"sub -t a -t \"b c\"",
       {R"({"message":"subscribe", "protocol":"mqtt", "params":{"topics":[{"topic":"a", "qos":0}, {"topic":"b c", "qos":0}]}})"}},
      {"unsub -t a/# -t b", {R"({"message":"unsubscribe", "protocol":"mqtt", "params":{"topics":["a/#", "b"]}})"}},
      {"dis", {R"({"message":"disconnect", "protocol":"mqtt"})"}},
      {"con mqtt://broker", {R"({"message":"open", "params":{"url":"tcp://broker:1883"}})"}},
      {"con mqtts://broker:9000", {R"({"message":"open", "params":{"url":"tcps://broker:9000"}})"}},
      {"con wss://broker/mqtt", {R"({"message":"open", "params":{"url":"wss://broker/mqtt"}})"}},
      {"con -h ::1 -p 1884", {R"({"message":"open", "params":{"url":"tcp://[::1]:1884"}})"}},
      {"con -h host -V 5 -i probe -c -u me -P 'p w' -k 30 --will-topic w --will-payload gone --will-qos 1 --will-retain",
       {R"({"message":"api", "protocol":"mqtt", "params":{"version":"5.0"}})",
        R"({"message":"authentication", "protocol":"mqtt", "params":{"enabled":true, "username":"me", "password":"p w"}})",
        R"({"message":"session", "protocol":"mqtt", "params":{"clientid":"probe", "cleansession":false}})",
        R"({"message":"will", "protocol":"mqtt", "params":{"enabled":true, "topic":"w", "text":"gone", "qos":1, "retain":true}})",
        R"({"message":"heartbeat", "protocol":"mqtt", "params":{"enabled":true, "interval":30}})",
        R"({"message":"open", "params":{"url":"tcp://host:1883"}})"}},
      {"con mqtts://h --cafile 'c a.pem' --cert c.pem --key k.pem --tls-version tlsv1.3 -x 60",
       {R"({"message":"session", "protocol":"mqtt", "params":{"sessionexpiry":60}})",
        R"({"message":"tls", "params":{"verify":true, "ca":"c a.pem", "cert":"c.pem", "key":"k.pem", "version":"1.3"}})",
        R"({"message":"open", "params":{"url":"tcps://h:8883"}})"}},
      {"con -L ws://h:9001/mqtt --insecure", {R"({"message":"tls", "params":{"verify":false}})",
                                               R"({"message":"open", "params":{"url":"ws://h:9001/mqtt"}})"}},
      {"rr -t req -e resp -m ping",
       {R"({"message":"subscribe", "protocol":"mqtt", "params":{"topic":"resp", "qos":0}})",
        R"({"message":"publish", "protocol":"mqtt", "params":{"topic":"req", "text":"ping", "qos":0, "retain":false, "properties":{"responsetopic":"resp"}}})",
        R"({"message":"wait", "params":{"event":"publish", "count":1, "timeout":10, "match":{"topic":"resp"}}})",
        R"({"message":"unsubscribe", "protocol":"mqtt", "params":{"topics":["resp"]}})"}},
  };
  for (const auto& c : cases) {
    const TbrzShortCommand command = TranslateShortCommand(c.typed);
    EXPECT_EQ(command.Kind, TKind::Commands) << c.typed << ": " << command.Text;
    EXPECT_EQ(command.Lines, c.lines) << c.typed;
  }
}

TEST(TerminalShortCommands, RefusesWithAReason) {
  const std::pair<std::string, std::string> cases[] = {
      {"pub -m x", std::string("pub: ") + msg::kShortMissingTopic},
      {"pub -t a", std::string("pub: ") + msg::kShortMissingMessage},
      {"rr -t a -e b", std::string("rr: ") + msg::kShortMissingMessage},
      {"pub -t a -n -q 3", std::string("pub: ") + msg::kShortBadQoS + "3"},
      {"pub -t a -x", std::string("pub: ") + msg::kShortUnknownOption + "-x"},
      {"pub -t", std::string("pub: ") + msg::kShortMissingValue + "-t"},
      {"pub -t a -m x -n", std::string("pub: ") + msg::kShortMessageTwice},
      {"pub -t 'a", std::string("pub: ") + msg::kShortUnterminatedQuote},
      {"sub a/b", std::string("sub: ") + msg::kShortExtraWord + "a/b"},
      {"con", std::string("con: ") + msg::kShortMissingHost},
      {"con ftp://h", std::string("con: ") + msg::kShortBadURL + "ftp://h"},
      {"con -h h -p 70000", std::string("con: ") + msg::kShortBadNumber + "70000"},
      {"con -h h -V 4", std::string("con: ") + msg::kShortBadVersion + "4"},
      {"con -h h --tls-version 1.0", std::string("con: ") + msg::kShortBadTLSVersion + "1.0"},
      {"rr -t a -m x", std::string("rr: ") + msg::kShortMissingResponse},
      {"help nope", std::string("help: ") + msg::kShortUnknownHelp + "nope"},
  };
  for (const auto& [typed, text] : cases) {
    const TbrzShortCommand command = TranslateShortCommand(typed);
    EXPECT_EQ(command.Kind, TKind::Text) << typed;
    EXPECT_TRUE(command.Error) << typed;
    EXPECT_EQ(command.Text, text) << typed;
  }
}

TEST(TerminalShortCommands, OtherLinesGoAsTyped) {
  for (const char* typed : {R"({"message":"open", "params":{"url":"tcp://h"}})", "EXIT", "", "publish -t a", "subx"})
    EXPECT_EQ(TranslateShortCommand(typed).Kind, TKind::NotShort) << typed;
  const TbrzShortCommand help = TranslateShortCommand("help");
  EXPECT_EQ(help.Kind, TKind::Text);
  EXPECT_FALSE(help.Error);
  EXPECT_EQ(help.Text.rfind("Usage: brzmqtt [SWITCH]...\n", 0), 0u);
  EXPECT_NE(help.Text.find(msg::kShortHelp[1]), std::string::npos);
  EXPECT_EQ(TranslateShortCommand("help pub").Text.rfind(msg::kShortHelpPub[0], 0), 0u);
}

TEST(TerminalState, PromptFollowsCommandsAndEvents) {
  TbrzTerminalState state;
  EXPECT_EQ(state.Prompt(), "not connected> ");
  state.NoteCommand(R"({"message":"open", "params":{"url":"tcp://127.0.0.1:1883"}})");
  EXPECT_EQ(state.Prompt(), "connecting tcp://127.0.0.1:1883> ");
  state.NoteOutput(R"({"event": "options", "protocol": "mqtt", "params":{"version": "5.0"}})");
  state.NoteOutput(R"({"event": "connect", "protocol": "mqtt", "params":{"session": "false", "reasoncode": 0, "reasonname": "Success"}})");
  EXPECT_EQ(state.Prompt(), "tcp://127.0.0.1:1883 MQTT 5.0> ");
  state.NoteCommand(R"({"message":"subscribe", "protocol":"mqtt", "params":{"topics":["a/#", {"topic":"b"}, "c"]}})");
  state.NoteOutput(R"({"event": "subscribe", "protocol": "mqtt", "params":{"packetidentifier": 1, "reasoncode": 1, "reasonname": "Granted QoS 1"}})");
  state.NoteOutput(R"({"event": "subscribe", "protocol": "mqtt", "params":{"packetidentifier": 1, "reasoncode": 135, "reasonname": "Not authorized"}})");
  state.NoteOutput(R"({"event": "subscribe", "protocol": "mqtt", "params":{"packetidentifier": 1, "reasoncode": 0, "reasonname": "Granted QoS 0"}})");
  EXPECT_EQ(state.Prompt(), "tcp://127.0.0.1:1883 MQTT 5.0 2 subs> ");
  state.NoteCommand(R"({"message":"unsubscribe", "protocol":"mqtt", "params":{"topic":"c"}})");
  state.NoteOutput(R"({"event": "unsubscribe", "protocol": "mqtt", "params":{"packetidentifier": 2, "reasoncode": 0, "reasonname": ""}})");
  EXPECT_EQ(state.Prompt(), "tcp://127.0.0.1:1883 MQTT 5.0 1 sub> ");
  state.NoteOutput(R"({"event": "publish", "protocol": "mqtt", "params":{"topic": "a/\"q\"", "text": "x"}})");
  EXPECT_EQ(state.Topics(), (std::set<std::string>{"a/\"q\"", "a/#", "b", "c"}));
  state.NoteOutput(R"({"event": "disconnected", "protocol": "mqtt", "params":{"reasoncode": 0, "reasonname": ""}})");
  EXPECT_EQ(state.Prompt(), "not connected> ");
  state.NoteCommand(R"({"message":"open", "params":{"url":"tcp://h:1"}})");
  state.NoteOutput(R"({"event": "connect", "protocol": "mqtt", "params":{"session": "false", "reasoncode": 5, "reasonname": "Not authorized"}})");
  EXPECT_EQ(state.Prompt(), "not connected> ");
  state.NoteCommand(R"({"message":"open", "params":{"url":"tcp://127.0.0.1:1"}})");
  state.NoteOutput(R"({"event": "error", "description": "Socket Error # 111
Connection refused"})");
  EXPECT_EQ(state.Prompt(), "not connected> ");
}

TEST(TerminalState, ColourByEventKind) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"event": "connect", "protocol": "mqtt", "params":{"session": "false", "reasoncode": 0, "reasonname": "x"}})", "\x1b[32m"},
      {R"({"event": "connect", "protocol": "mqtt", "params":{"session": "false", "reasoncode": 135, "reasonname": "x"}})", kColourError},
      {R"({"event": "publish", "protocol": "mqtt", "params":{"topic": "t", "text": "\"reasoncode\": 200"}})", "\x1b[36m"},
      {R"({"event": "puback", "protocol": "mqtt", "params":{"packetidentifier": 1, "reasoncode": 0, "reasonname": ""}})", "\x1b[34m"},
      {R"({"event": "puback", "protocol": "mqtt", "params":{"packetidentifier": 1, "reasoncode": 151, "reasonname": "Quota exceeded"}})", kColourError},
      {R"({"event": "error", "description": "refused"})", kColourError},
      {R"({"event": "disconnected", "code": 1006})", "\x1b[33m"},
      {R"({"event": "options", "params":{"output": {}}})", ""},
      {"EConvertError: 'x' is not a valid integer value", kColourError},
      {"written by Corvane.", ""},
  };
  for (const auto& [line, colour] : cases) EXPECT_EQ(LineColour(line), colour) << line;
}

TEST(TerminalState, Completion) {
  const std::set<std::string> topics = {"a/b", "a/zeta", "b"};
  struct Case {
    std::string line;
    std::vector<std::string> candidates;
    size_t wordStart;
  };
  const Case cases[] = {
      {"p", {"pub"}, 0},
      {"", {"con", "dis", "help", "pub", "rr", "sub", "unsub"}, 0},
      {"pub --re", {"--retain"}, 4},
      {"sub -", {"--qos", "--topic", "-q", "-t"}, 4},
      {"pub -t a/", {"a/b", "a/zeta"}, 7},
      {"sub -t 'a/z", {"a/zeta"}, 8},
      {"pub -t a/b -m a/", {}, 14},
      {"help u", {"unsub"}, 5},
      {R"({"message":"unsub)", {"unsubscribe"}, 12},
      {R"({"message":"publish", "params":{"topic":"a/z)", {"a/zeta"}, 41},
      {R"({"message":"publish", "par)", {"params"}, 23},
  };
  for (const auto& c : cases) {
    const TbrzCompletion completion = CompleteTerminalLine(c.line, c.line.size(), topics);
    EXPECT_EQ(completion.Candidates, c.candidates) << c.line;
    EXPECT_EQ(completion.WordStart, c.wordStart) << c.line;
  }
  EXPECT_EQ(CommonPrefix({"a/b", "a/zeta"}), "a/");
  EXPECT_EQ(CommonPrefix({"\xC3\xA9x", "\xC3\xA8y"}), "");
}

}  // namespace
}  // namespace brz
