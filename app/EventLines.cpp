#include "app/EventLines.h"

#include "common/Convert.h"

namespace brz {

namespace EventLine {

namespace {
std::string Flag(bool on) { return on ? "true" : "false"; }

// A description is one line: a line break inside it ("Socket Error # 111" and the system's text
// below it) becomes ": ", so that no reader of the event line has to unfold it.
std::string OneLine(std::string_view aText) {
  std::string out;
  out.reserve(aText.size());
  for (size_t i = 0; i < aText.size(); ++i) {
    const char c = aText[i];
    if (c != '\r' && c != '\n') {
      out += c;
      continue;
    }
    if (c == '\r' && i + 1 < aText.size() && aText[i + 1] == '\n') ++i;
    // Line breaks at either end carry nothing.
    if (!out.empty() && i + 1 < aText.size()) out += ": ";
  }
  return out;
}
}  // namespace

std::string Connected() { return "{\"event\": \"connected\"}"; }

std::string Disconnected(int Code) { return "{\"event\": \"disconnected\", \"code\": " + std::to_string(Code) + "}"; }

std::string Message(std::string_view Text) {
  return "{\"event\": \"message\", \"text\": \"" + JSONEscapeUTF8(Text) + "\"}";
}

std::string Error(std::string_view Description) {
  return "{\"event\": \"error\", \"description\": \"" + JSONEscapeUTF8(OneLine(Description)) + "\"}";
}

std::string HeartBeatOptions(bool Enabled, int Interval) {
  return "{\"event\": \"options\", \"params\":{\"heartbeat\": {\"enabled\": " + Flag(Enabled) +
         ", \"interval\": " + std::to_string(Interval) + "}}}";
}

std::string WatchDogOptions(bool Enabled, int Interval) {
  return "{\"event\": \"options\", \"params\":{\"watchdog\": {\"enabled\": " + Flag(Enabled) +
         ", \"interval\": " + std::to_string(Interval) + "}}}";
}

std::string MQTTConnect(bool Session, int ReasonCode, std::string_view ReasonName) {
  return "{\"event\": \"connect\", \"protocol\": \"mqtt\", \"params\":{\"session\": \"" + Flag(Session) +
         "\", \"reasoncode\": " + std::to_string(ReasonCode) + ", \"reasonname\": \"" + JSONEscapeUTF8(ReasonName) +
         "\"}}";
}

std::string MQTTPublish(std::string_view Topic, std::string_view Text) {
  std::string line;
  line.reserve(Topic.size() + Text.size() + 80);
  AppendMQTTPublish(line, Topic, Text);
  return line;
}

void AppendMQTTPublish(std::string& Out, std::string_view Topic, std::string_view Text) {
  // Room for the line when nothing needs an escape: a big payload is not moved while it is appended.
  Out.reserve(Out.size() + Topic.size() + Text.size() + 80);
  AppendMQTTPublishHead(Out, Topic);
  AppendJSONEscapeUTF8(Out, Text);
  Out += "\"}}";
}

namespace {
constexpr std::string_view kPublishHeadStart = "{\"event\": \"publish\", \"protocol\": \"mqtt\", \"params\":{\"topic\": \"";
constexpr std::string_view kPublishHeadText = "\", \"text\": \"";
}  // namespace

void AppendMQTTPublishHead(std::string& Out, std::string_view Topic) {
  Out += kPublishHeadStart;
  AppendJSONEscapeUTF8(Out, Topic);
  Out += kPublishHeadText;
}

size_t MQTTPublishHeadSize(std::string_view Topic) {
  return kPublishHeadStart.size() + JSONEscapedSizeUTF8(Topic) + kPublishHeadText.size();
}

std::string MQTTAck(std::string_view Name, uint16_t PacketIdentifier, int ReasonCode, std::string_view ReasonName) {
  // One buffer, grown once: a publisher at QoS 1 prints one such line per message.
  std::string line;
  line.reserve(112 + Name.size() + ReasonName.size());
  line += "{\"event\": \"";
  line += Name;
  line += "\", \"protocol\": \"mqtt\", \"params\":{\"packetidentifier\": ";
  AppendDecimal(line, PacketIdentifier);
  line += ", \"reasoncode\": ";
  AppendDecimal(line, ReasonCode);
  line += ", \"reasonname\": \"";
  AppendJSONEscapeUTF8(line, ReasonName);
  line += "\"}}";
  return line;
}

std::string MQTTDisconnected(int ReasonCode, std::string_view ReasonName) {
  return "{\"event\": \"disconnected\", \"protocol\": \"mqtt\", \"params\":{\"reasoncode\": " +
         std::to_string(ReasonCode) + ", \"reasonname\": \"" + JSONEscapeUTF8(ReasonName) + "\"}}";
}

std::string MQTTVersion(std::string_view Version) {
  return "{\"event\": \"options\", \"protocol\": \"mqtt\", \"params\":{\"version\": \"" + std::string(Version) +
         "\"}}";
}

std::string MQTTAuthenticationOn(std::string_view UserName, std::string_view Password) {
  return "{\"event\": \"authentication\", \"protocol\": \"mqtt\", \"params\": {\"enabled\": true, \"username\": \"" +
         JSONEscapeUTF8(UserName) + "\", \"password\": \"" + JSONEscapeUTF8(Password) + "\"}}";
}

std::string MQTTAuthenticationOff() {
  return "{\"event\": \"authentication\", \"protocol\": \"mqtt\", \"params\": {\"enabled\": false}}";
}

std::string MQTTHeartBeat(bool Enabled, int Interval) {
  // The two forms differ in one blank after "params":, as the operators' scripts expect.
  return std::string("{\"event\": \"heartbeat\", \"protocol\": \"mqtt\", \"params\":") + (Enabled ? "" : " ") +
         "{\"enabled\": " + Flag(Enabled) + ", \"interval\": " + std::to_string(Interval) + "}}";
}

}  // namespace EventLine
}  // namespace brz
