#pragma once
// Event lines and members beyond the base lines: exact payloads, the details of received packets
// (flags, identifiers, MQTT 5 properties), time stamps, option echoes and wait results. Members
// are written in the base lines' style: ", \"name\": value", lower-case names without separators.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "mqtt/TbrzWSMQTTPackets.h"
#include "mqtt/TbrzWSMQTTProperties.h"

namespace brz {

// Appends members to a JSON object under construction.
class TbrzJSONMembers {
 public:
  TbrzJSONMembers& Text(std::string_view aName, std::string_view aValue);
  // A text that may be binary: a string when it is valid UTF-8 without NUL, else {"base64": "..."}.
  TbrzJSONMembers& Bytes(std::string_view aName, std::string_view aValue);
  TbrzJSONMembers& Number(std::string_view aName, int64_t aValue);
  TbrzJSONMembers& Flag(std::string_view aName, bool aValue);
  TbrzJSONMembers& Null(std::string_view aName);
  // aJSON is already JSON (an object or a list).
  TbrzJSONMembers& Raw(std::string_view aName, std::string_view aJSON);
  // User property lines "name=value" as a list of pairs.
  TbrzJSONMembers& UserProperties(std::string_view aName, const TbrzWSMQTTUserProperties& aLines);
  bool Empty() const { return FText.empty(); }
  // The members, each introduced by ", ".
  const std::string& Members() const { return FText; }
  // "{...}" of the members.
  std::string Object() const;

 private:
  void Name(std::string_view aName);
  std::string FText;
};

// Whether received bytes print exactly as JSON text: valid UTF-8 without NUL.
bool IsExactText(std::string_view aBytes);
// Inserts members before the closing "}}" of a base MQTT event line (its params object).
std::string WithParams(std::string aLine, const std::string& aMembers);
// Adds "time" (UTC, milliseconds) as the last member of an event line; other lines unchanged.
std::string WithTime(std::string aLine);

// The line of EventLine::MQTTPublishExact a piece at a time, so a big payload's line (lossy text and
// base64, up to four times the payload) need not be held whole. A piece covers about aPiece payload
// bytes (never fewer than one, or three of base64); topic and payload must outlive the object.
class TbrzPublishLinePieces {
 public:
  static constexpr size_t kDefaultPiece = size_t{1} << 20;
  TbrzPublishLinePieces(std::string_view aTopic, std::string_view aPayload, size_t aPiece = kDefaultPiece);
  // Appends the next piece to aOut; false, with nothing appended, once the line is complete.
  bool Next(std::string& aOut);
  // The length of the whole line, without building it.
  size_t Size() const;
  // Whether the payload prints as it is (valid UTF-8 without NUL): no "base64" member then.
  bool Exact() const { return FExact; }
  // The length of the payload's UTF-8 reading (lossy where it is not UTF-8).
  size_t TextSize() const;
  // The first aCount bytes of that reading, without reading the rest.
  std::string TextHead(size_t aCount) const;

 private:
  enum class TStage { Head, Text, Base64, Done };
  std::string_view FTopic;
  std::string_view FPayload;
  size_t FPiece;
  bool FExact;
  TStage FStage = TStage::Head;
  size_t FAt = 0;  // payload bytes done in this stage
  std::unique_ptr<char[]> FScratch;  // one piece escaped
  size_t FScratchSize = 0;
};

namespace EventLine {

// The publish line of the base with the exact bytes added as "base64" when they are not exact text.
std::string MQTTPublishExact(std::string_view Topic, const TbrzWSMQTTPUBLISH& Publish);
// The same, appended to Out: the payload is escaped and encoded straight into it.
void AppendMQTTPublishExact(std::string& Out, std::string_view Topic, const TbrzWSMQTTPUBLISH& Publish);
// The publish line with every detail of the packet; a payload that is not exact text is "base64"
// in place of "text".
std::string MQTTPublishDetails(const TbrzWSMQTTPUBLISH& Publish, bool aMQTT5);
// Members of the details of a CONNACK's properties.
std::string ConnackDetails(const TbrzWSMQTTCONNACKProperties& Properties);
// Members of the details of an acknowledgement's (or SUBACK's / UNSUBACK's) properties.
std::string AckDetails(const TbrzWSMQTTPUBSUBACKProperties& Properties);
std::string DisconnectDetails(const TbrzWSMQTTDISCONNECTProperties& Properties);

// {"event": "options", "protocol": "mqtt", "params":{"<aName>": <aObject>}}
std::string MQTTOptions(std::string_view aName, std::string_view aObject);
// {"event": "options", "params":{"output": <aObject>}}
std::string OutputOptions(std::string_view aObject);
// {"event": "wait", "params":{"result": "done"|"timeout", "count": N}}
std::string WaitResult(bool aDone, int aCount);

}  // namespace EventLine
}  // namespace brz
