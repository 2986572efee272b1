#include <gtest/gtest.h>

#include "common/HttpFields.h"

namespace brz {
namespace {

// Readers of header fields were written several times over with small differences; these rows pin the one
// reading now shared (the old reading that differed is noted after a row).
TEST(HttpFields, SplitTable) {
  struct Case {
    const char* Line;
    bool Field;
    const char* Name;
    const char* Value;
  } cases[] = {
      {"Upgrade: websocket", true, "Upgrade", "websocket"},
      {"upgrade:websocket", true, "upgrade", "websocket"},
      {"Host:   example.org:8080 \t", true, "Host", "example.org:8080"},
      {"X-Empty:", true, "X-Empty", ""},
      {"X-Ctl: \x01v\x0B", true, "X-Ctl", "v"},  // trimmed like every other text (was: spaces and tabs only)
      {"Host : evil", true, "Host ", "evil"},    // a blank before the colon is part of the name (was: trimmed away)
      {": value", false, "", ""},
      {"no colon", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string_view name;
    std::string value;
    ASSERT_EQ(SplitHeaderField(c.Line, name, value), c.Field) << c.Line;
    if (!c.Field) continue;
    EXPECT_EQ(name, c.Name) << c.Line;
    EXPECT_EQ(value, c.Value) << c.Line;
  }
}

TEST(HttpFields, LookupTakesTheFirstFieldOfTheNameAndSkipsTheFirstLine) {
  const std::vector<std::string> lines = {"Host: request-line-is-no-field HTTP/1.1", "X-A: 1", "host: first",
                                          "HOST: second", "Host : spaced", "X-Empty:"};
  EXPECT_EQ(HeaderValue(lines, "Host"), "first");
  EXPECT_EQ(HeaderValue(lines, "Host", 0), "request-line-is-no-field HTTP/1.1");
  EXPECT_EQ(HeaderValue(lines, "x-a"), "1");
  EXPECT_EQ(HeaderValue(lines, "Missing"), "");
  EXPECT_TRUE(HasHeader(lines, "x-empty"));
  EXPECT_FALSE(HasHeader(lines, "Missing"));
  EXPECT_FALSE(HasHeader({"X-A: 1"}, "X-A"));
  EXPECT_TRUE(HasHeader({"X-A: 1"}, "X-A", 0));
  EXPECT_EQ(HeaderValue({}, "Host"), "");
}

TEST(HttpFields, TokenListTable) {
  struct Case {
    const char* Value;
    const char* Token;
    bool Has;
  } cases[] = {
      {"Upgrade", "upgrade", true},
      {"keep-alive, Upgrade", "Upgrade", true},
      {"keep-alive,\tUPGRADE ", "upgrade", true},
      {"close", "close", true},
      {"close, keep-alive", "close", true},  // the proxy answer once compared the whole value
      {"upgrade-not", "upgrade", false},
      {"", "upgrade", false},
      {",,", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HeaderListHasToken(c.Value, c.Token), c.Has) << c.Value << " / " << c.Token;
}

}  // namespace
}  // namespace brz
