// Strict argument readers, topic checks, and the event line additions (exact payloads, time stamps,
// waits).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <regex>

#include "app/CommandArgs.h"
#include "app/EventDetails.h"
#include "app/EventLines.h"
#include "app/EventWaits.h"
#include "common/Encoding.h"
#include "common/Text.h"

namespace brz {
namespace {

// Parses the JSON text into a document and wraps it, so each case can build its arguments inline.
TbrzCommandArgs ArgsOf(const std::string& json) {
  IbrzJSON document = NewJSONDocument();
  document->Read(json);
  return TbrzCommandArgs(document);
}

// Returns the refusal's message, or "<accepted>" when the body throws nothing. Any other exception
// type escapes and fails the test.
std::string Refusal(const std::function<void()>& body) {
  try {
    body();
  } catch (const TbrzRefusal& refusal) {
    return refusal.what();
  }
  return "<accepted>";
}

// Each case states whether the text is valid as a topic to publish to and as a subscription
// filter. Wildcards pass only as filters, misplaced wildcards pass neither, and the length bound
// sits at 65535 bytes, with 65536 refused.
TEST(ClientArgs, TopicChecks) {
  struct Case {
    std::string Topic;
    bool PublishOk;
    bool FilterOk;
  } cases[] = {
      {"a/b", true, true},       {"a/+/c", false, true},    {"a/#", false, true},     {"#", false, true},
      {"+", false, true},        {"a/b#", false, false},    {"a/#/c", false, false},  {"a+/b", false, false},
      {"", false, false},        {"/", true, true},         {"\xC3\x28", false, false},
      {std::string("a\0b", 3), false, false},               {std::string(65535, 'x'), true, true},
      {std::string(65536, 'x'), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Topic.substr(0, 20));
    // The false argument means no topic alias is in use, so an empty topic must be refused here.
    EXPECT_EQ(PublishTopicProblem(c.Topic, false).empty(), c.PublishOk);
    EXPECT_EQ(TopicFilterProblem(c.Topic).empty(), c.FilterOk);
  }
  // An empty topic name is fine when a topic alias stands for it.
  EXPECT_EQ(PublishTopicProblem("", true), "");
}

TEST(ClientArgs, BinaryForms) {
  EXPECT_EQ(DecodeHexStrict("00 ff80", "hex"), std::string("\x00\xFF\x80", 3));
  EXPECT_EQ(DecodeBase64Strict("AP+A", "b"), std::string("\x00\xFF\x80", 3));
  EXPECT_EQ(DecodeBase64Strict("aGk=", "b"), "hi");
  // Base64 without its padding is accepted, while a single character or surplus padding is
  // refused, as the refusals below show.
  EXPECT_EQ(DecodeBase64Strict("aGk", "b"), "hi");
  EXPECT_EQ(DecodeBase64Strict("", "b"), "");
  // A refusal names the argument it was given ("hex", "b") and, where one exists, the offending
  // character.
  EXPECT_EQ(Refusal([] { DecodeHexStrict("0g", "hex"); }), "hex is not hexadecimal (character 'g')");
  EXPECT_EQ(Refusal([] { DecodeHexStrict("abc", "hex"); }), "hex has an odd number of hex digits");
  EXPECT_EQ(Refusal([] { DecodeBase64Strict("a*==", "b"); }), "b is not valid base64 (character '*')");
  EXPECT_EQ(Refusal([] { DecodeBase64Strict("a", "b"); }), "b is not valid base64");
  EXPECT_EQ(Refusal([] { DecodeBase64Strict("aG===", "b"); }), "b is not valid base64");

  std::string bytes;
  // A binary argument may be an object holding exactly one encoded form, or a plain string taken
  // byte for byte after JSON unescaping.
  ASSERT_TRUE(ArgsOf(R"({"c":{"base64":"AQI="}})").Binary("c", bytes));
  EXPECT_EQ(bytes, "\x01\x02");
  ASSERT_TRUE(ArgsOf(R"({"c":"a\"b"})").Binary("c", bytes));
  EXPECT_EQ(bytes, "a\"b");
  EXPECT_EQ(Refusal([] { std::string b; ArgsOf(R"({"c":{"hex":"01","base64":"AQ=="}})").Binary("c", b); }),
            "c must hold exactly one of \"hex\" or \"base64\"");
  // Payload accepts at most one of its three forms; giving two is refused rather than one winning.
  EXPECT_EQ(Refusal([] { std::string b; ArgsOf(R"({"text":"a","hex":"01"})").Payload(b); }),
            "give only one of \"text\", \"hex\" or \"base64\"");
}

TEST(ClientArgs, TypesRangesUnknownMembersAndUserProperties) {
  const TbrzCommandArgs args = ArgsOf(R"({"n":7, "f":1.5, "s":"7", "b":true, "o":{"x":1}, "u":[["a","1"],["a","2"]]})");
  int64_t n = 0;
  bool b = false;
  EXPECT_TRUE(args.Integer("n", 0, 10, n));
  EXPECT_EQ(n, 7);
  // An absent member gives false and leaves no refusal; a present but wrong one is refused with
  // the value it held.
  EXPECT_FALSE(args.Integer("absent", 0, 10, n));
  EXPECT_EQ(Refusal([&] { args.Integer("n", 0, 2, n); }), "n must be a whole number from 0 to 2 (got 7)");
  EXPECT_EQ(Refusal([&] { args.Integer("f", 0, 2, n); }), "f must be a whole number from 0 to 2 (got 1.5)");
  // A numeric string is not a whole number: the type is checked, not the text.
  EXPECT_EQ(Refusal([&] { args.Integer("s", 0, 10, n); }), "s must be a whole number from 0 to 10 (got \"7\")");
  EXPECT_EQ(Refusal([&] { args.Bool("n", b); }), "n must be true or false (got 7)");
  EXPECT_EQ(Refusal([&] { args.Object("o").RefuseUnknown({"y"}); }), "unknown member \"o.x\"");
  // Unknown lists the members not in the given set, here only "u".
  EXPECT_EQ(args.Unknown({"n", "f", "s", "b", "o"}), std::vector<std::string>{"u"});

  std::vector<std::string> lines;
  ASSERT_TRUE(args.UserProperties("u", lines));
  // Both the pair-list form and the object form become name=value lines in their given order, and
  // duplicate names are kept.
  EXPECT_EQ(lines, (std::vector<std::string>{"a=1", "a=2"}));
  ASSERT_TRUE(ArgsOf(R"({"u":{"k":"v","l":"w"}})").UserProperties("u", lines));
  EXPECT_EQ(lines, (std::vector<std::string>{"k=v", "l=w"}));
  EXPECT_EQ(Refusal([] { std::vector<std::string> l; ArgsOf(R"({"u":[["a"]]})").UserProperties("u", l); }),
            "u must be an object of strings or a list of [name, value] pairs");
  EXPECT_EQ(Refusal([] { std::vector<std::string> l; ArgsOf(R"({"u":{"a=b":"c"}})").UserProperties("u", l); }),
            "u: a name must be non-empty and without \"=\" (got \"a=b\")");
}

TEST(ClientEventLines, ExactPayloadsDetailsAndTime) {
  TbrzWSMQTTPUBLISH publish;
  publish.SetTopic("t");
  publish.SetPayload("hi");
  EXPECT_EQ(EventLine::MQTTPublishExact("t", publish),
            R"({"event": "publish", "protocol": "mqtt", "params":{"topic": "t", "text": "hi"}})");
  // A payload with a NUL still gets a lossy text member, followed by a base64 member carrying the
  // exact bytes.
  publish.SetPayload(std::string("a\0b", 3));
  EXPECT_EQ(EventLine::MQTTPublishExact("t", publish),
            R"({"event": "publish", "protocol": "mqtt", "params":{"topic": "t", "text": "a\u0000b", "base64": "YQBi"}})");
  publish.SetQoS(TmqttQoS::mtqsExactlyOnce);
  publish.SetPacketIdentifier(9);
  // With the details flag, the line carries base64 but no text member, plus qos, retain, dup and
  // the packet identifier.
  EXPECT_EQ(EventLine::MQTTPublishDetails(publish, true),
            R"({"event": "publish", "protocol": "mqtt", "params":{"topic": "t", "base64": "YQBi", "qos": 2, "retain": false, "dup": false, "packetidentifier": 9}})");

  // WithTime adds a UTC millisecond time stamp as the last member of a JSON line, and leaves a
  // plain text line unchanged.
  const std::string stamped = WithTime(R"({"event": "connected"})");
  EXPECT_TRUE(std::regex_match(stamped, std::regex(R"(\{"event": "connected", "time": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"\})")))
      << stamped;
  EXPECT_EQ(WithTime("Server Listening on *:8080"), "Server Listening on *:8080");
}

// The publish line built whole from the payload's lossy reading, with the exact bytes as base64
// after it when the text cannot hold them.
std::string WholePublishLine(const std::string& aTopic, const std::string& aPayload) {
  std::string line;
  EventLine::AppendMQTTPublish(line, aTopic, BytesToUTF8Text(aPayload));
  if (IsExactText(aPayload)) return line;
  // Drops the closing "}}" of the params and the line, appends the base64 member and closes both
  // again.
  line.resize(line.size() - 2);
  return line + ", \"base64\": \"" + EncodeBase64(aPayload) + "\"}}";
}

TEST(ClientEventLines, APublishLineInPiecesIsTheWholeLine) {
  // A fixed seed keeps the random payload the same on every run.
  std::mt19937 random(28);
  std::string noise(3000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  const std::string euro = "\xE2\x82\xAC", face = "\xF0\x9F\x98\x80";
  struct Case {
    const char* Name;
    std::string Payload;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"plain", "hello world"},
      {"quotes, backslashes, controls", "a\"b\\c\b\t\n\f\r\x01\x1F\x7F/"},
      {"NUL in UTF-8", std::string("x\0y\0", 4) + euro},
      {"multi-byte characters", euro + "é" + face + euro + euro + "ü" + face + face},
      {"invalid bytes", "\x80\xBF\xC0\xAF\xC1\xF5\xFF\xFE"},
      {"overlong, surrogate, above U+10FFFF", "\xE0\x80\xAF\xED\xA0\x80\xF4\x90\x80\x80\xF0\x8F\xBF\xBF"},
      {"truncated sequences", "\xE2\x82" "a\xF0\x9F\x98" "b\xF0\x9F" "\xC3"},
      {"continuation bytes only", std::string(40, '\x80')},
      {"leads only", std::string(20, '\xE2') + std::string(7, '\xF0')},
      {"characters among invalid bytes", "\xFF" + euro + "\x80" + face + "\"\xC3\xA9\xC3" + std::string(1, '\0') + face},
      {"random bytes", noise},
      {"random bytes with characters", noise.substr(0, 500) + euro + face + noise.substr(500, 700) + "\\\"" + euro},
  };
  for (const Case& c : cases) {
    TbrzWSMQTTPUBLISH publish;
    publish.SetPayload(c.Payload);
    const std::string whole = WholePublishLine("a/\"b", c.Payload);
    EXPECT_EQ(EventLine::MQTTPublishExact("a/\"b", publish), whole) << c.Name;
    const std::string text = BytesToUTF8Text(c.Payload);
    EXPECT_EQ(publish.Text(), text) << c.Name;
    // Each piece size, including ones smaller than an escape or a multi-byte character, must join
    // back into exactly the whole line.
    for (size_t piece : {1, 2, 3, 4, 5, 7, 64, 1000}) {
      TbrzPublishLinePieces pieces("a/\"b", c.Payload, piece);
      std::string joined;
      size_t largest = 0;
      for (std::string one; pieces.Next(one); one.clear()) {
        joined += one;
        largest = std::max(largest, one.size());
      }
      EXPECT_EQ(joined, whole) << c.Name << ", pieces of " << piece;
      // Size and TextSize must be known without joining the pieces, and must agree with the whole
      // line and the lossy text.
      EXPECT_EQ(pieces.Size(), whole.size()) << c.Name;
      EXPECT_EQ(pieces.TextSize(), text.size()) << c.Name;
      // A piece reads its bytes and at most the rest of the character they end in (an escape is
      // at most six bytes).
      EXPECT_LE(largest, 128 + 6 * (piece + 3)) << c.Name << ", pieces of " << piece;
      // TextHead must give the start of the lossy text even for heads longer than the text, where
      // substr returns all of it.
      for (size_t head : {0, 1, 2, 3, 5, 16, 256}) {
        EXPECT_EQ(pieces.TextHead(head), text.substr(0, head)) << c.Name << ", head " << head;
      }
    }
  }
}

TEST(ClientEventLines, WaitCountsMatchingLinesOnly) {
  TbrzEventWait wait("publish", 2, std::chrono::milliseconds(5000),
                     {{"topic", true, "a/b"}, {"qos", false, "1"}});
  // Only this line matches. The next has the wrong topic, the one after lacks qos, then comes the
  // wrong event, and the plain text line is ignored, so Seen stays at one.
  wait.Offer(R"({"event": "publish", "protocol": "mqtt", "params":{"topic": "a/b", "text": "x", "qos": 1}})");
  wait.Offer(R"({"event": "publish", "protocol": "mqtt", "params":{"topic": "a/c", "text": "x", "qos": 1}})");
  wait.Offer(R"({"event": "publish", "protocol": "mqtt", "params":{"topic": "a/b", "text": "x"}})");
  wait.Offer(R"({"event": "subscribe", "protocol": "mqtt", "params":{"topic": "a/b", "qos": 1}})");
  wait.Offer("Server Listening on *:8080");
  EXPECT_EQ(wait.Seen(), 1);
  // The escaped slash still reads as "a/b", making the second match, so Block returns true at
  // once.
  wait.Offer(R"({"event": "publish", "protocol": "mqtt", "params":{"topic": "a\/b", "qos": 1}})");
  EXPECT_TRUE(wait.Block());
  // No line is ever offered, so Block gives up after its 50 ms and returns false.
  TbrzEventWait never("connect", 1, std::chrono::milliseconds(50), {});
  EXPECT_FALSE(never.Block());
}

}  // namespace
}  // namespace brz
