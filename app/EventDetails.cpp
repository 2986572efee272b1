/*
 * Builds the JSON members and publish lines that carry a received packet's details.
 * TbrzJSONMembers collects ", \"name\": value" text that Object wraps in braces and WithParams
 * splices into a base line's params. TbrzPublishLinePieces writes a publish line in stages (head,
 * escaped text, then base64 when the payload is not exact text), one piece per call to Next, until
 * Next returns false. Size predicts the finished length without building it, so
 * AppendMQTTPublishExact reserves once and fills the line in place.
 */
#include "app/EventDetails.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "app/EventLines.h"
#include "common/Encoding.h"
#include "common/Text.h"
#include "json/JSONEscape.h"

namespace brz {

void TbrzJSONMembers::Name(std::string_view aName) {
  FText += ", \"";
  FText += aName;
  FText += "\": ";
}

TbrzJSONMembers& TbrzJSONMembers::Text(std::string_view aName, std::string_view aValue) {
  Name(aName);
  FText += '"';
  AppendJSONEscapeUTF8(FText, aValue);
  FText += '"';
  return *this;
}

TbrzJSONMembers& TbrzJSONMembers::Bytes(std::string_view aName, std::string_view aValue) {
  // Bytes that are not exact text become an object. For example "a", NUL, "b" gives {"base64":
  // "YQBi"}, because a NUL byte rules out a string even though it is valid UTF-8.
  if (IsExactText(aValue)) return Text(aName, aValue);
  Name(aName);
  FText += "{\"base64\": \"" + EncodeBase64(aValue) + "\"}";
  return *this;
}

TbrzJSONMembers& TbrzJSONMembers::Number(std::string_view aName, int64_t aValue) {
  Name(aName);
  FText += std::to_string(aValue);
  return *this;
}

TbrzJSONMembers& TbrzJSONMembers::Flag(std::string_view aName, bool aValue) {
  Name(aName);
  FText += aValue ? "true" : "false";
  return *this;
}

TbrzJSONMembers& TbrzJSONMembers::Null(std::string_view aName) {
  Name(aName);
  FText += "null";
  return *this;
}

TbrzJSONMembers& TbrzJSONMembers::Raw(std::string_view aName, std::string_view aJSON) {
  Name(aName);
  FText += aJSON;
  return *this;
}

TbrzJSONMembers& TbrzJSONMembers::UserProperties(std::string_view aName, const TbrzWSMQTTUserProperties& aLines) {
  std::string list = "[";
  // Each pair is escaped on its own. One property k=v gives [["k", "v"]], and an empty list gives
  // [].
  for (size_t i = 0; i < aLines.size(); ++i) {
    if (i > 0) list += ", ";
    list += "[\"";
    AppendJSONEscapeUTF8(list, UserPropertyName(aLines[i]));
    list += "\", \"";
    AppendJSONEscapeUTF8(list, UserPropertyValue(aLines[i]));
    list += "\"]";
  }
  list += "]";
  return Raw(aName, list);
}

// Every member begins with ", ", so dropping two characters leaves a valid body. For example ",
// \"a\": 1" becomes {"a": 1}.
std::string TbrzJSONMembers::Object() const { return FText.empty() ? "{}" : "{" + FText.substr(2) + "}"; }

bool IsExactText(std::string_view aBytes) {
  return aBytes.find('\0') == std::string_view::npos && IsValidUTF8(aBytes);
}

std::string WithParams(std::string aLine, const std::string& aMembers) {
  // The members go in before the last two characters, the "}}" that close params and the line. So
  // ...\"x\"}} plus ", \"qos\": 1" gives ...\"x\", \"qos\": 1}}. Lines shorter than two characters
  // come back unchanged.
  if (aMembers.empty() || aLine.size() < 2) return aLine;
  aLine.insert(aLine.size() - 2, aMembers);
  return aLine;
}

std::string WithTime(std::string aLine) {
  // Only text that starts with '{' and ends with '}' is stamped. The stamp goes before the final
  // brace, so "time" lands in the outer object after params.
  if (aLine.size() < 2 || aLine.front() != '{' || aLine.back() != '}') return aLine;
  const auto now = std::chrono::system_clock::now();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Milliseconds since the epoch are split: whole seconds go to gmtime_r for the calendar fields,
  // and the remainder becomes the three digits after the point.
  const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis % 1000));
  aLine.insert(aLine.size() - 1, std::string(", \"time\": \"") + stamp + "\"");
  return aLine;
}

namespace {

constexpr std::string_view kBase64Member = "\", \"base64\": \"";
constexpr std::string_view kPublishEnd = "\"}}";

}  // namespace

TbrzPublishLinePieces::TbrzPublishLinePieces(std::string_view aTopic, std::string_view aPayload, size_t aPiece)
    : FTopic(aTopic), FPayload(aPayload), FPiece(std::max<size_t>(aPiece, 1)), FExact(IsExactText(aPayload)) {}

bool TbrzPublishLinePieces::Next(std::string& aOut) {
  switch (FStage) {
    case TStage::Head:
      EventLine::AppendMQTTPublishHead(aOut, FTopic);
      FStage = TStage::Text;
      return true;
    case TStage::Text: {
      // At the end of the text, an exact payload closes the line with "}}". Otherwise the text
      // string is closed and a "base64" member is opened. FAt goes back to 0 because the same
      // payload bytes are read again for base64.
      if (FAt >= FPayload.size()) {
        // The exact bytes follow as "base64" (before the closing "}}") where the text cannot hold them.
        aOut += FExact ? kPublishEnd : kBase64Member;
        FStage = FExact ? TStage::Done : TStage::Base64;
        FAt = 0;
        return true;
      }
      const size_t end = FExact ? std::min(FPayload.size(), FAt + FPiece) : UTF8TextCut(FPayload, FAt, FAt + FPiece);
      const std::string_view part = FPayload.substr(FAt, end - FAt);
      FAt = end;
      if (FExact) {
        AppendJSONEscapeUTF8(aOut, part);
        return true;
      }
      // Escaped where the longest escape of every byte has room, then appended: aOut grows by what
      // the line holds alone, so a line reserved at its size is not moved.
      if (FScratchSize < 6 * part.size()) {
        FScratchSize = 6 * part.size();
        FScratch = std::make_unique_for_overwrite<char[]>(FScratchSize);
      }
      // The escaper's return value is the number of bytes it wrote, so only the escaped part of
      // the scratch is appended.
      aOut.append(FScratch.get(), JSONEscapeLossyUTF8(FScratch.get(), part));
      return true;
    }
    case TStage::Base64: {
      if (FAt >= FPayload.size()) {
        aOut += kPublishEnd;
        FStage = TStage::Done;
        return true;
      }
      // Whole groups of three bytes: the pieces join without padding.
      const size_t count = std::min(FPayload.size() - FAt, (FPiece + 2) / 3 * 3);
      AppendBase64(aOut, FPayload.substr(FAt, count));
      FAt += count;
      return true;
    }
    case TStage::Done:
      break;
  }
  // Once Done is reached, every further call appends nothing and returns false.
  return false;
}

size_t TbrzPublishLinePieces::TextSize() const { return FExact ? FPayload.size() : UTF8TextSize(FPayload); }

size_t TbrzPublishLinePieces::Size() const {
  // Escapes are for ASCII bytes alone, and an ill-formed part holds none: the reading's escaped
  // length is the bytes' escaped length plus what U+FFFD adds.
  size_t size = EventLine::MQTTPublishHeadSize(FTopic) + JSONEscapedSizeUTF8(FPayload) + kPublishEnd.size();
  // A non-exact payload adds three things: what the lossy reading adds over the raw bytes, the
  // separator that opens "base64", and four characters for each three bytes, rounded up. A 5-byte
  // payload has (5+2)/3*4 = 8 base64 characters.
  if (!FExact) size += TextSize() - FPayload.size() + kBase64Member.size() + (FPayload.size() + 2) / 3 * 4;
  return size;
}

std::string TbrzPublishLinePieces::TextHead(size_t aCount) const {
  if (FExact) return std::string(FPayload.substr(0, aCount));
  // The reading is never shorter than the bytes it reads, so bytes up to a cut at aCount or after
  // give at least aCount bytes of it.
  std::string head = BytesToUTF8Text(FPayload.substr(0, UTF8TextCut(FPayload, 0, aCount)));
  // The decoded text may run past aCount, so it is trimmed to at most aCount bytes.
  head.resize(std::min(head.size(), aCount));
  return head;
}

namespace EventLine {

namespace {

std::string PublishProperties(const TbrzWSMQTTPublishProperties& P) {
  TbrzJSONMembers m;
  // Properties are only written when they are set (non-zero or non-empty). When none is set the
  // result is an empty string, so the caller leaves out "properties" altogether.
  if (P.PayloadFormat() == TwsMQTTPayloadFormat::mqpfUTF8) m.Number("payloadformat", 1);
  if (P.MessageExpiryInterval() != 0) m.Number("messageexpiry", static_cast<uint32_t>(P.MessageExpiryInterval()));
  if (P.TopicAlias() != 0) m.Number("topicalias", P.TopicAlias());
  if (!P.ResponseTopic().empty()) m.Text("responsetopic", P.ResponseTopic());
  if (!P.CorrelationData().empty()) m.Bytes("correlationdata", P.CorrelationData());
  if (!P.UserProperties().empty()) m.UserProperties("userproperties", P.UserProperties());
  if (P.SubscriptionIdentifier() != 0) m.Number("subscriptionidentifier", P.SubscriptionIdentifier());
  if (!P.ContentType().empty()) m.Text("contenttype", P.ContentType());
  return m.Empty() ? std::string() : m.Object();
}

}  // namespace

std::string MQTTPublishExact(std::string_view Topic, const TbrzWSMQTTPUBLISH& Publish) {
  std::string line;
  AppendMQTTPublishExact(line, Topic, Publish);
  return line;
}

void AppendMQTTPublishExact(std::string& Out, std::string_view Topic, const TbrzWSMQTTPUBLISH& Publish) {
  TbrzPublishLinePieces pieces(Topic, Publish.Payload());
  // Room for the whole line at once: a big payload's line is not moved while it grows.
  Out.reserve(Out.size() + pieces.Size());
  while (pieces.Next(Out)) {
  }
}

std::string MQTTPublishDetails(const TbrzWSMQTTPUBLISH& Publish, bool aMQTT5) {
  TbrzJSONMembers m;
  m.Text("topic", Publish.Topic());
  if (IsExactText(Publish.Payload())) m.Text("text", Publish.Payload());
  else m.Text("base64", EncodeBase64(Publish.Payload()));
  m.Number("qos", static_cast<int>(Publish.QoS()));
  m.Flag("retain", Publish.Retain());
  m.Flag("dup", Publish.Duplicate());
  // QoS 0 publishes have no packet identifier, so the member is left out for them.
  if (Publish.QoS() != TmqttQoS::mtqsAtMostOnce) m.Number("packetidentifier", Publish.PacketIdentifier());
  if (aMQTT5) {
    const std::string properties = PublishProperties(Publish.PUBLISHProperties());
    if (!properties.empty()) m.Raw("properties", properties);
  }
  // There is no blank between "params": and the object, matching the base publish line.
  return "{\"event\": \"publish\", \"protocol\": \"mqtt\", \"params\":" + m.Object() + "}";
}

std::string ConnackDetails(const TbrzWSMQTTCONNACKProperties& P) {
  TbrzJSONMembers m;
  if (!P.AssignedClientIdentifier().empty()) m.Text("assignedclientidentifier", P.AssignedClientIdentifier());
  // What the broker sent, not the values an absent property stands for.
  using Id = TmqttConnackProperty;
  // Sent tells a property the broker included apart from a default. So a ReceiveMaximum left out
  // of the packet prints nothing, even though its getter returns a value.
  if (P.Sent(Id::SessionExpiryInterval)) m.Number("sessionexpiry", static_cast<uint32_t>(P.SessionExpiryInterval()));
  if (P.Sent(Id::ReceiveMaximum)) m.Number("receivemaximum", P.ReceiveMaximum());
  if (P.Sent(Id::MaximumQoS)) m.Number("maximumqos", static_cast<int>(P.MaximumQoS()));
  if (P.Sent(Id::RetainAvailable)) m.Flag("retainavailable", P.RetainAvailable());
  if (P.Sent(Id::MaximumPacketSize)) m.Number("maximumpacketsize", static_cast<uint32_t>(P.MaximumPacketSize()));
  if (P.Sent(Id::TopicAliasMaximum)) m.Number("topicaliasmaximum", P.TopicAliasMaximum());
  if (P.Sent(Id::WildcardSubscriptionAvailable))
    m.Flag("wildcardsubscriptionavailable", P.WildcardSubscriptionAvailable());
  if (P.Sent(Id::SubscriptionIdentifiersAvailable))
    m.Flag("subscriptionidentifiersavailable", P.SubscriptionIdentifiersAvailable());
  if (P.Sent(Id::SharedSubscriptionAvailable)) m.Flag("sharedsubscriptionavailable", P.SharedSubscriptionAvailable());
  if (P.Sent(Id::ServerKeepAlive)) m.Number("serverkeepalive", P.ServerKeepAlive());
  if (!P.ResponseInformation().empty()) m.Text("responseinformation", P.ResponseInformation());
  if (!P.ServerReference().empty()) m.Text("serverreference", P.ServerReference());
  if (!P.ReasonString().empty()) m.Text("reasonstring", P.ReasonString());
  if (!P.AuthenticationMethod().empty()) m.Text("authenticationmethod", P.AuthenticationMethod());
  if (!P.AuthenticationData().empty()) m.Bytes("authenticationdata", P.AuthenticationData());
  if (!P.UserProperties().empty()) m.UserProperties("userproperties", P.UserProperties());
  // The result is a single ", \"properties\": {...}" member, and it is present even when the
  // CONNACK carried no property, in which case it is {}.
  return TbrzJSONMembers().Raw("properties", m.Object()).Members();
}

std::string AckDetails(const TbrzWSMQTTPUBSUBACKProperties& P) {
  TbrzJSONMembers m;
  if (!P.ReasonString().empty()) m.Text("reasonstring", P.ReasonString());
  if (!P.UserProperties().empty()) m.UserProperties("userproperties", P.UserProperties());
  // These are bare members and may be empty. WithParams returns the line unchanged when given
  // empty members.
  return m.Members();
}

std::string DisconnectDetails(const TbrzWSMQTTDISCONNECTProperties& P) {
  TbrzJSONMembers m;
  if (!P.ReasonString().empty()) m.Text("reasonstring", P.ReasonString());
  if (!P.ServerReference().empty()) m.Text("serverreference", P.ServerReference());
  // There is no Sent test here: an interval of zero is simply left out.
  if (P.SessionExpiryInterval() != 0) m.Number("sessionexpiry", static_cast<uint32_t>(P.SessionExpiryInterval()));
  if (!P.UserProperties().empty()) m.UserProperties("userproperties", P.UserProperties());
  return m.Members();
}

std::string MQTTOptions(std::string_view aName, std::string_view aObject) {
  return "{\"event\": \"options\", \"protocol\": \"mqtt\", \"params\":{\"" + std::string(aName) + "\": " +
         std::string(aObject) + "}}";
}

std::string OutputOptions(std::string_view aObject) {
  return "{\"event\": \"options\", \"params\":{\"output\": " + std::string(aObject) + "}}";
}

std::string WaitResult(bool aDone, int aCount) {
  // Only done or timeout can appear as the result. The count is written as given, in decimal.
  return std::string("{\"event\": \"wait\", \"params\":{\"result\": \"") + (aDone ? "done" : "timeout") +
         "\", \"count\": " + std::to_string(aCount) + "}}";
}

}  // namespace EventLine
}  // namespace brz
