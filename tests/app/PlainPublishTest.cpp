/*
 * Checks that ReadPlainPublish, a reader for publish commands of one fixed shape, takes exactly
 * the lines it can read the way the general command path would and declines all the others.
 * GeneralReader is that general path for comparison: it validates the line, loads it into the
 * command document and pulls topic, payload, QoS and retain through the parameter look-ups. The
 * first test requires both readers to agree field by field on every accepted line. The second
 * lists lines the plain reader must decline, either because they are not valid JSON or because the
 * general path reads them its own way.
 */
#include <gtest/gtest.h>

#include "app/PlainPublish.h"
#include "app/TbrzCommandLog.h"
#include "json/JSONValidate.h"

namespace brz {
namespace {

// Reads a line the general way: the arguments a publish would get from the command document.
class GeneralReader : public TbrzCommandLog {
 public:
  // Validation comes first because the command document's own reading accepts text that is not
  // valid JSON. Without it this reference would accept lines the program refuses.
  bool Read(const std::string& aLine, TbrzPlainPublish& aOut) {
    TbrzJSONProblem problem;
    if (!ValidateJSON(aLine, problem)) return false;
    CommandDocument()->Read(aLine);
    const IbrzObjectJSON params = Params();
    // The message and protocol values must match exactly and params must be present, otherwise the
    // line is not read as a publish.
    if (ParamValue("message").AsText() != "publish" || ParamValue("protocol").AsText() != "mqtt" || !params)
      return false;
    // Retain is true only when the member's text is exactly "true".
    aOut.Retain = ParamValue("retain", params).AsText() == "true";
    aOut.QoS = ParamValue("qos", params).AsInteger();
    aOut.Topic = ParamValue("topic", params).AsText();
    aOut.Payload = TakeParamText("text", params);
    return true;
  }

 protected:
  // No command is run; the reader exists only to fill the document and read it back.
  void DoProcessJSON() override {}
};

// The expected result of reading one line, compared with both readers.
struct TTaken {
  const char* Line;
  const char* Topic;
  const char* Payload;
  int QoS;
  bool Retain;
};

// For each line the plain result must equal the expected values and then equal what the general
// reader makes of the same line.
TEST(PlainPublish, TakesThePlainShapeAndReadsItAsTheGeneralReaderDoes) {
  const TTaken cases[] = {
      {R"({"message":"publish", "protocol":"mqtt", "params":{"topic":"a/b", "text":"hi"}})", "a/b", "hi", 0, false},
      {R"({"message":"publish", "protocol":"mqtt", "params":{"topic":"t", "text":"x", "qos":1, "retain":true}})", "t",
       "x", 1, true},
      // Any order, blanks anywhere JSON has them, a line end left on.
      {" {\"params\" :\t{ \"qos\" : 2 , \"text\":\"\" ,\"retain\":false,\"topic\":\"t\"} ,\"protocol\":\"mqtt\","
       "\"message\":\"publish\"}\r\n",
       "t", "", 2, false},
      // Escapes are decoded as a string argument's are; other bytes pass as they are.
      {R"({"message":"publish", "protocol":"mqtt", "params":{"topic":"t\/\u00e9", "text":"C:\\" , "qos":0}})",
       "t/\xC3\xA9", "C:\\", 0, false},
      {R"({"message":"publish", "protocol":"mqtt", "params":{"topic":"t", "text":"\"q\"\n\ud83d\ude00"}})", "t",
       "\"q\"\n\xF0\x9F\x98\x80", 0, false},
      {"{\"message\":\"publish\", \"protocol\":\"mqtt\", \"params\":{\"topic\":\"\xC3\xA9\", \"text\":\"\xFF\"}}",
       "\xC3\xA9", "\xFF", 0, false},
  };
  // One reader serves every case, since each Read loads a new document over the previous one.
  GeneralReader general;
  for (const TTaken& c : cases) {
    SCOPED_TRACE(c.Line);
    TbrzPlainPublish plain;
    // ASSERT ends the case when the plain reader declines, because comparing the fields would then
    // mean nothing.
    ASSERT_TRUE(ReadPlainPublish(c.Line, plain));
    EXPECT_EQ(plain.Topic, c.Topic);
    EXPECT_EQ(plain.Payload, c.Payload);
    EXPECT_EQ(plain.QoS, c.QoS);
    EXPECT_EQ(plain.Retain, c.Retain);
    TbrzPlainPublish read;
    // A decline here means the reference and the case disagree on the line's shape, so the
    // comparison below is skipped.
    ASSERT_TRUE(general.Read(c.Line, read));
    EXPECT_EQ(read.Topic, plain.Topic);
    EXPECT_EQ(read.Payload, plain.Payload);
    EXPECT_EQ(read.QoS, plain.QoS);
    EXPECT_EQ(read.Retain, plain.Retain);
  }
}

// Each line must be declined: invalid JSON, values the general reader converts its own way,
// members that are extra, missing, repeated or escaped, other commands, an empty line and {}.
TEST(PlainPublish, LeavesEveryOtherShapeToTheGeneralReader) {
  const char* const cases[] = {
      // Not valid JSON: the general path says why.
      R"({"message":"publish", "protocol":"mqtt", "params":{"topic":"t", "text":"x"}} x)",
      R"({"message":"publish", "protocol":"mqtt", "params":{"topic":"t", "text":"x",}})",
      R"({"message":"publish" "protocol":"mqtt", "params":{"topic":"t", "text":"x"}})",
      R"({"message":"publish", "protocol":"mqtt", "params":{"topic":"t", "text":"x\q"}})",
      R"({"message":"publish", "protocol":"mqtt", "params":{"topic":"t", "text":"x\u12"}})",
      "{\"message\":\"publish\", \"protocol\":\"mqtt\", \"params\":{\"topic\":\"t\", \"text\":\"a\tb\"}}",
      R"({"message":"publish", "protocol":"mqtt", "params":{"topic":"t", "text":"x)",
      R"({"message":"publish", "protocol":"mqtt", "params":{"topic":"t", "text":"x", "qos":01}})",
      R"({"message":"publish", "protocol":"mqtt", "params":{"topic":"t", "text":"x", "retain":truex}})",
      "{\"message\":\"publish\", \"protocol\":\"mqtt\", \"params\":{\"topic\":\"t\", \"text\":\"x\"}} # note",
      // Values the general reader reads its own way (a number form, a string for a flag).
      R"({"message":"publish", "protocol":"mqtt", "params":{"topic":"t", "text":"x", "qos":3}})",
      R"({"message":"publish", "protocol":"mqtt", "params":{"topic":"t", "text":"x", "qos":1.0}})",
      R"({"message":"publish", "protocol":"mqtt", "params":{"topic":"t", "text":"x", "qos":1e0}})",
      R"({"message":"publish", "protocol":"mqtt", "params":{"topic":"t", "text":"x", "qos":-0}})",
      R"({"message":"publish", "protocol":"mqtt", "params":{"topic":"t", "text":"x", "qos":"1"}})",
      R"({"message":"publish", "protocol":"mqtt", "params":{"topic":"t", "text":"x", "retain":"true"}})",
      R"({"message":"publish", "protocol":"mqtt", "params":{"topic":"t", "text":"x", "retain":null}})",
      R"({"message":"publish", "protocol":"mqtt", "params":{"topic":1, "text":"x"}})",
      // Members beyond the plain ones, missing, given twice or escaped.
      R"({"message":"publish", "protocol":"mqtt", "params":{"topic":"t", "hex":"00"}})",
      R"({"message":"publish", "protocol":"mqtt", "params":{"topic":"t", "txt":"x"}})",
      R"({"message":"publish", "protocol":"mqtt", "params":{"topic":"t", "text":"x", "properties":{}}})",
      R"({"message":"publish", "protocol":"mqtt", "params":{"text":"x"}})",
      R"({"message":"publish", "protocol":"mqtt", "params":{"topic":"t", "text":"x", "text":"y"}})",
      R"({"message":"publish", "protocol":"mqtt", "params":{"topic":"t", "te\u0078t":"x"}})",
      R"({"message":"publish", "protocol":"mqtt", "params":{}})",
      R"({"message":"publish", "protocol":"mqtt", "params":[]})",
      R"({"message":"publish", "protocol":"mqtt", "topic":"t", "text":"x"})",
      R"({"message":"publish", "params":{"topic":"t", "text":"x"}})",
      R"({"message":"publish", "protocol":"mqtt", "params":{"topic":"t", "text":"x"}, "id":1})",
      R"({"message":"publish", "message":"publish", "protocol":"mqtt", "params":{"topic":"t", "text":"x"}})",
      R"({"message":"publi\u0073h", "protocol":"mqtt", "params":{"topic":"t", "text":"x"}})",
      // Other commands.
      R"({"message":"subscribe", "protocol":"mqtt", "params":{"topic":"t", "text":"x"}})",
      R"({"message":"Publish", "protocol":"mqtt", "params":{"topic":"t", "text":"x"}})",
      R"({"message":"publish", "protocol":"MQTT", "params":{"topic":"t", "text":"x"}})",
      "",
      "{}",
  };
  // A fresh TbrzPlainPublish for each line; only the return value is checked, not what a declined
  // read leaves in it.
  for (const char* line : cases) {
    TbrzPlainPublish plain;
    EXPECT_FALSE(ReadPlainPublish(line, plain)) << line;
  }
}

}  // namespace
}  // namespace brz
