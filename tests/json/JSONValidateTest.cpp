// The strict JSON check that decides whether a command line runs: valid texts pass, and each kind of
// error is found at its column.

#include <gtest/gtest.h>

#include <string>

#include "json/JSONValidate.h"
#include "json/TbrzJSON.h"

namespace brz {
namespace {

TEST(JSONValidate, ValidTexts) {
  for (const char* text : {
           R"({"message":"publish","protocol":"mqtt","params":{"topic":"a","text":"b","qos":1,"retain":true}})",
           R"(  {"a" : [1, -2.5e+3, 0, 0.0, 1E9, true, false, null, "x\"\\\/\b\f\n\r\t\u00e9"], "b": {}}  )",
           R"([])", R"("just a string")", R"(0)", R"(-0.5)", "{\"t\":\"h\xC3\xA9\"}", R"({"":""})",
           "{\"a\":\"\xFF bytes of another encoding\"}"}) {
    TbrzJSONProblem problem;
    EXPECT_TRUE(ValidateJSON(text, problem)) << text << ": column " << problem.Column << ": " << problem.What;
  }
}

TEST(JSONValidate, ErrorsAndTheirColumns) {
  struct Case {
    std::string Text;
    size_t Column;
  } cases[] = {
      {R"({"text":worldo"})", 9},                 // a bare word
      {R"({"text":hello,"retain":true})", 9},
      {R"({"text":"has "quotes" inside"})", 15},  // the string ended early
      {R"({"text":"last {")", 17},               // the object is not closed
      {R"({"a":1} trailing)", 9},
      {R"({'a':1})", 2},
      {R"({"a":"x\qy"})", 9},                     // unknown escape
      {R"({"a":"\u12"})", 8},
      {R"({"a":1,})", 8},                         // trailing comma
      {R"([1,2,])", 6},
      {R"({"a" 1})", 6},
      {R"({"a":01})", 7},                         // leading zero
      {R"({"a":1.})", 8},
      {R"({"a":-})", 7},
      {R"({"a":tru})", 6},
      {"{\"a\":\"tab\there\"}", 10},              // a raw control character
      {R"({"a":"open)", 11},
      {"{\"\xC3\xA9\":x}", 6},                    // columns count characters, not bytes
      {R"()", 1},
      {R"(   )", 4},
      {R"({"a":[1 2]})", 9},
      {R"({a:1})", 2},
  };
  for (const Case& c : cases) {
    TbrzJSONProblem problem;
    EXPECT_FALSE(ValidateJSON(c.Text, problem)) << c.Text;
    EXPECT_EQ(problem.Column, c.Column) << c.Text << ": " << problem.What;
    EXPECT_FALSE(problem.What.empty()) << c.Text;
  }
}

TEST(JSONValidate, NestingIsBoundedNotRecursive) {
  const std::string deep(static_cast<size_t>(kMaxJSONDepth) + 1, '[');
  TbrzJSONProblem problem;
  EXPECT_FALSE(ValidateJSON(deep + std::string(deep.size(), ']'), problem));
  EXPECT_EQ(problem.What, "nested too deep");
  const std::string ok(static_cast<size_t>(kMaxJSONDepth), '[');
  EXPECT_TRUE(ValidateJSON(ok + std::string(ok.size(), ']'), problem)) << problem.What;
}

}  // namespace
}  // namespace brz
