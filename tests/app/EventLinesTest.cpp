/*
 * Pins the exact text of each event line the program prints, byte for byte, including blanks and
 * member order, and checks that any inserted string passes through JSON escaping first. The first
 * test compares every EventLine builder with a literal. The second drives JSONEscapeUTF8 directly
 * and then through MQTTPublish, where an escape error could break the line's structure.
 */
#include <gtest/gtest.h>

#include "app/EventLines.h"

namespace brz {
namespace {

// Each expectation is an exact string compare, so changing a blank after a colon or the member
// order breaks it.
TEST(EventLines, ExactForms) {
  EXPECT_EQ(EventLine::Connected(), R"({"event": "connected"})");
  EXPECT_EQ(EventLine::Disconnected(1000), R"({"event": "disconnected", "code": 1000})");
  EXPECT_EQ(EventLine::Message("hi"), R"({"event": "message", "text": "hi"})");
  EXPECT_EQ(EventLine::Error("Connection refused"), R"({"event": "error", "description": "Connection refused"})");
  // A description holds no line break: the one inside a socket error joins its two parts.
  EXPECT_EQ(EventLine::Error("Socket Error # 111\nConnection refused"),
            R"({"event": "error", "description": "Socket Error # 111: Connection refused"})");
  // A carriage return plus line feed counts as one break, and a trailing break adds nothing:
  // "a\r\nb\n" becomes "a: b", not "a: : b" or "a: b: ".
  EXPECT_EQ(EventLine::Error("a\r\nb\n"), R"({"event": "error", "description": "a: b"})");
  // The builders do not all write the same spacing after "params":. The authentication lines and a
  // disabled MQTT heartbeat put a blank before the brace, and these literals hold each form as it
  // stands.
  EXPECT_EQ(EventLine::HeartBeatOptions(true, 30),
            R"({"event": "options", "params":{"heartbeat": {"enabled": true, "interval": 30}}})");
  EXPECT_EQ(EventLine::WatchDogOptions(false, 10),
            R"({"event": "options", "params":{"watchdog": {"enabled": false, "interval": 10}}})");
  // The session flag comes out as the quoted string "false", while the reason code stays a bare
  // number.
  EXPECT_EQ(EventLine::MQTTConnect(false, 0, "Success"),
            R"({"event": "connect", "protocol": "mqtt", "params":{"session": "false", "reasoncode": 0, "reasonname": "Success"}})");
  EXPECT_EQ(EventLine::MQTTPublish("t", "x"),
            R"({"event": "publish", "protocol": "mqtt", "params":{"topic": "t", "text": "x"}})");
  // 65535, the largest value a 16-bit MQTT packet identifier can hold, shows that the identifier
  // is written in full as a plain number.
  EXPECT_EQ(EventLine::MQTTAck("puback", 65535, 16, "No matching subscribers"),
            R"({"event": "puback", "protocol": "mqtt", "params":{"packetidentifier": 65535, "reasoncode": 16, "reasonname": "No matching subscribers"}})");
  EXPECT_EQ(EventLine::MQTTDisconnected(0, "Normal disconnection"),
            R"({"event": "disconnected", "protocol": "mqtt", "params":{"reasoncode": 0, "reasonname": "Normal disconnection"}})");
  EXPECT_EQ(EventLine::MQTTVersion("5.0"), R"({"event": "options", "protocol": "mqtt", "params":{"version": "5.0"}})");
  EXPECT_EQ(EventLine::MQTTAuthenticationOn("user", "mellow"),
            R"({"event": "authentication", "protocol": "mqtt", "params": {"enabled": true, "username": "user", "password": "mellow"}})");
  EXPECT_EQ(EventLine::MQTTAuthenticationOff(),
            R"({"event": "authentication", "protocol": "mqtt", "params": {"enabled": false}})");
  EXPECT_EQ(EventLine::MQTTHeartBeat(true, 30),
            R"({"event": "heartbeat", "protocol": "mqtt", "params":{"enabled": true, "interval": 30}})");
  EXPECT_EQ(EventLine::MQTTHeartBeat(false, 30),
            R"({"event": "heartbeat", "protocol": "mqtt", "params": {"enabled": false, "interval": 30}})");
}

TEST(EventLines, InsertedTextsAreEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain é text", "plain é text"},
      {"a\"b", "a\\\"b"},
      {"back\\slash", "back\\\\slash"},
      {"line\nbreak\r\t", "line\\nbreak\\r\\t"},
      {std::string("nul\0x", 5), "nul\\u0000x"},
      {"\x1f\x7f", "\\u001F\\u007F"},
  };
  // 0x7F is escaped as well, although JSON demands escapes only for bytes below 0x20.
  for (const auto& [raw, escaped] : cases) EXPECT_EQ(JSONEscapeUTF8(raw), escaped);
  // A topic ending in a quote and a brace must not close the params object early, and the text's
  // line feed must come out as the two characters backslash and n.
  EXPECT_EQ(EventLine::MQTTPublish("a\"}", "x\ny"),
            R"({"event": "publish", "protocol": "mqtt", "params":{"topic": "a\"}", "text": "x\ny"}})");
}

}  // namespace
}  // namespace brz
