#pragma once
// How brzmqtt sub and rr print a received message: the payload's raw bytes by default, "topic
// payload" with -v, or the -F format with the well-known clients' codes (%t %p %q %r %l %m %x %X
// %j %J %I %U %A %C %D %E %F %P %R %S %%, flags 0 and -, field and maximum widths, @ strftime codes,
// \ escapes). Pure: the message and the time in, bytes out.

#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace brz {

// A received message with the properties the formats can show (0 or empty: absent).
struct TOneLineMessage {
  std::string Topic;
  std::string Payload;
  int QoS = 0;
  bool Retain = false;
  int32_t PacketIdentifier = 0;
  std::string ContentType, CorrelationData, ResponseTopic;
  int64_t MessageExpiry = -1, PayloadFormat = -1, SubscriptionIdentifier = -1, TopicAlias = -1;
  std::vector<std::pair<std::string, std::string>> UserProperties;
};

// Empty when aFormat is valid, else the problem (the well-known clients' wording).
std::string FormatProblem(const std::string& aFormat);

// Appends the message as -F aFormat shows it at the time aNow (real time), without the line end. A
// %J whose payload is not JSON sets aNotJSON.
void AppendFormatted(std::string& aOut, const std::string& aFormat, const TOneLineMessage& aMessage,
                     const timespec& aNow, bool& aNotJSON);

// Appends the message as printed without -F: the payload, or with aVerbose "topic payload" (an empty
// payload shows as "topic (null)"); aEOL adds the line end.
void AppendPlain(std::string& aOut, const TOneLineMessage& aMessage, bool aVerbose, bool aEOL);

// The %j / %J object.
void AppendMessageJSON(std::string& aOut, const TOneLineMessage& aMessage, const timespec& aNow, bool aEscaped,
                       bool& aNotJSON);

}  // namespace brz
