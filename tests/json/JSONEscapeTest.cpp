#include "json/JSONEscape.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/Text.h"

namespace brz {
namespace {

struct EscapeCase {
  std::string Input;
  std::string Expected;
};

TEST(JSONEscape, ASCIITable) {
  const EscapeCase cases[] = {
      {"", ""},
      {"\b\t\n\f\r", R"(\b\t\n\f\r)"},
      {"\"/\\", R"(\"\/\\)"},
      {std::string("\x00\x01\x0b\x1f", 4), R"(\u0000\u0001\u000B\u001F)"},
      {"plain ASCII ~\x7f", "plain ASCII ~\x7f"},
      {"\xc3\xa9", R"(\u00E9)"},                    // two-byte sequence
      {"\xe2\x82\xac", R"(\u20AC)"},                // three-byte sequence
      {"\xef\xbf\xbf", R"(\uFFFF)"},
      {"\xf0\x9f\x98\x80", R"(\uD83D\uDE00)"},      // above U+FFFF: surrogate pair
      {"\xf4\x8f\xbf\xbf", R"(\uDBFF\uDFFF)"},      // U+10FFFF
      {"\xff", R"(\uFFFD)"},                        // never valid
      {"\xe2\x82", R"(\uFFFD)"},                    // cut sequence: one replacement
      {"\xe2\x82" "A", R"(\uFFFDA)"},               // the misfit byte is read again
      {"\xc0\xaf", R"(\uFFFD\uFFFD)"},              // overlong
      {"\xed\xa0\x80", R"(\uFFFD\uFFFD\uFFFD)"},    // encoded surrogate
      {"\xf4\x90\x80\x80", R"(\uFFFD\uFFFD\uFFFD\uFFFD)"},  // above U+10FFFF
      {"a\x80z", R"(a\uFFFDz)"},                    // stray continuation byte
  };
  for (const auto& c : cases) EXPECT_EQ(JSONEscapeASCII(c.Input), c.Expected) << "input: " << c.Input;
}

TEST(JSONEscape, UnescapeTable) {
  const EscapeCase cases[] = {
      {"", ""},
      {"no escape at all", "no escape at all"},
      {R"(a\"b\\c\/d)", "a\"b\\c/d"},
      {R"(\b\f\n\r\t)", "\b\f\n\r\t"},
      {R"(x\u00e9y)", "x\xc3\xa9y"},
      {R"(\uD83D\uDE00)", "\xf0\x9f\x98\x80"},  // a surrogate pair is one code point
      {R"(\uD83Dx)", "\xef\xbf\xbdx"},            // a lone high surrogate: U+FFFD
      {R"(\uDE00)", "\xef\xbf\xbd"},              // a lone low surrogate: U+FFFD
      {R"(\u12G4)", R"(\u12G4)"},                   // not four hex digits: kept as written
      {R"(\q)", R"(\q)"},                           // an unknown escape is kept
      {"ends with \\", "ends with \\"},          // a lone backslash at the end is kept
  };
  for (const auto& c : cases) EXPECT_EQ(JSONUnescape(c.Input), c.Expected) << "input: " << c.Input;
}

// Long texts are escaped eight bytes at a time and decoded where they lie: every byte that needs
// an escape, and one on each side of that boundary, at every position of a text longer than a word.
TEST(JSONEscape, EveryPositionInLongText) {
  const std::string base = "abcdefghijklmnopqrstuvw";
  const struct {
    char Byte;
    std::string Escaped;
  } bytes[] = {{'\0', "\\u0000"}, {'\x01', "\\u0001"}, {'\x1F', "\\u001F"}, {' ', " "},
               {'"', "\\\""},       {'\\', "\\\\"},      {'\n', "\\n"},         {'~', "~"},
               {'\x7F', "\\u007F"}, {'\x80', "\x80"},      {'\xFF', "\xFF"}};
  for (const auto& b : bytes) {
    for (size_t at = 0; at < base.size(); ++at) {
      std::string text = base;
      text[at] = b.Byte;
      const std::string expected = base.substr(0, at) + b.Escaped + base.substr(at + 1);
      EXPECT_EQ(JSONEscapeUTF8(text), expected) << "byte " << int(static_cast<unsigned char>(b.Byte)) << " at " << at;
      EXPECT_EQ(JSONEscapedSizeUTF8(text), expected.size());
      // Decoding it where it lies gives the bytes back.
      std::string decoded = expected;
      JSONUnescapeInPlace(decoded);
      EXPECT_EQ(decoded, text) << "byte " << int(static_cast<unsigned char>(b.Byte)) << " at " << at;
    }
  }
  // Escapes back to back and a surrogate pair among plain runs.
  std::string decoded = std::string(9, 'x') + R"(\n\t\u00e9\uD83D\uDE00)" + std::string(9, 'y') + R"(\")";
  JSONUnescapeInPlace(decoded);
  EXPECT_EQ(decoded, std::string(9, 'x') + "\n\t\xc3\xa9\xf0\x9f\x98\x80" + std::string(9, 'y') + "\"");
}

TEST(JSONEscape, LossyEscapeIsTheEscapeOfTheLossyReading) {
  // Bytes drawn from alphabets that mix characters, ill-formed parts and escapes densely.
  static constexpr char kControls[] = "\0\x01\x1F\"\\/\x7F a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  const std::string alphabets[] = {
      std::string(kControls, sizeof kControls - 1),
      "\x80\xBF\xC0\xC1\xC2\xDF\xE0\xED\xEF\xF0\xF4\xF5\xFF\xA0\x9F\x90\x8F" "a\"",
      "abcdefghijklmnop\xEF\xBF\xBD",
  };
  std::mt19937 random(6455);
  for (const std::string& alphabet : alphabets) {
    for (int round = 0; round < 300; ++round) {
      std::string bytes(random() % 40, '\0');
      for (char& c : bytes) c = alphabet[random() % alphabet.size()];
      std::string out(6 * bytes.size(), '\0');
      out.resize(JSONEscapeLossyUTF8(out.data(), bytes));
      ASSERT_EQ(out, JSONEscapeUTF8(BytesToUTF8Text(bytes))) << testing::PrintToString(bytes);
    }
  }
}

}  // namespace
}  // namespace brz
