#pragma once
// The JSON event lines. Every inserted text is JSON-escaped, so a topic or payload can never
// forge or break a line; texts without quotes, backslashes or control characters print unchanged.

#include <cstdint>
#include <string>
#include <string_view>

#include "json/JSONEscape.h"

namespace brz {


namespace EventLine {

std::string Connected();
std::string Disconnected(int Code);
std::string Message(std::string_view Text);
std::string Error(std::string_view Description);
std::string HeartBeatOptions(bool Enabled, int Interval);
std::string WatchDogOptions(bool Enabled, int Interval);

std::string MQTTConnect(bool Session, int ReasonCode, std::string_view ReasonName);
std::string MQTTPublish(std::string_view Topic, std::string_view Text);
// The same line appended to Out.
void AppendMQTTPublish(std::string& Out, std::string_view Topic, std::string_view Text);
// Its beginning, up to the opening quote of the text (whose escaped form and "\"}}" follow).
void AppendMQTTPublishHead(std::string& Out, std::string_view Topic);
// Its length, without building it.
size_t MQTTPublishHeadSize(std::string_view Topic);
// Name is "puback", "pubrec", "pubrel", "pubcomp", "subscribe" or "unsubscribe".
std::string MQTTAck(std::string_view Name, uint16_t PacketIdentifier, int ReasonCode, std::string_view ReasonName);
std::string MQTTDisconnected(int ReasonCode, std::string_view ReasonName);
std::string MQTTVersion(std::string_view Version);
std::string MQTTAuthenticationOn(std::string_view UserName, std::string_view Password);
std::string MQTTAuthenticationOff();
std::string MQTTHeartBeat(bool Enabled, int Interval);

}  // namespace EventLine
}  // namespace brz
