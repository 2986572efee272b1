#include "app/PlainPublish.h"

#include <array>
#include <initializer_list>

#include "json/JSONEscape.h"

namespace brz {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The bytes a string's scan stops at: its end, an escape, and control characters (not allowed).
constexpr std::array<bool, 256> kStringStops = [] {
  std::array<bool, 256> stops{};
  for (int c = 0; c < 0x20; ++c) stops[static_cast<size_t>(c)] = true;
  stops['"'] = stops['\\'] = true;
  return stops;
}();

class TPlainReader {
 public:
  explicit TPlainReader(std::string_view aText) : FText(aText) {}

  bool Run(TbrzPlainPublish& aOut) {
    if (!Eat('{')) return false;
    bool message = false;
    bool protocol = false;
    bool params = false;
    for (;;) {
      std::string_view name;
      if (!Name(name)) return false;
      if (name == "message") {
        if (message || !Word("publish")) return false;
        message = true;
      } else if (name == "protocol") {
        if (protocol || !Word("mqtt")) return false;
        protocol = true;
      } else if (name == "params") {
        if (params || !Params(aOut)) return false;
        params = true;
      } else {
        return false;
      }
      if (Eat(',')) continue;
      if (!Eat('}')) return false;
      Skip();
      return FAt == FText.size() && message && protocol && params;
    }
  }

 private:
  void Skip() {
    while (FAt < FText.size() && IsSpace(FText[FAt])) ++FAt;
  }

  bool Eat(char c) {
    Skip();
    if (FAt >= FText.size() || FText[FAt] != c) return false;
    ++FAt;
    return true;
  }

  // A string's text between its quotes, as valid JSON has it; aEscaped tells whether it holds escapes.
  bool String(std::string_view& aRaw, bool& aEscaped) {
    if (!Eat('"')) return false;
    const size_t start = FAt;
    aEscaped = false;
    while (FAt < FText.size()) {
      // Plain characters pass in a tight loop: a payload is mostly those.
      while (FAt < FText.size() && !kStringStops[static_cast<unsigned char>(FText[FAt])]) ++FAt;
      if (FAt >= FText.size()) break;
      const auto c = static_cast<unsigned char>(FText[FAt]);
      if (c == '"') {
        aRaw = FText.substr(start, FAt - start);
        ++FAt;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        aEscaped = true;
        if (++FAt >= FText.size()) return false;
        const char e = FText[FAt];
        if (e == 'u') {
          for (size_t i = 1; i <= 4; ++i)
            if (FAt + i >= FText.size() || !IsHex(FText[FAt + i])) return false;
          FAt += 5;
          continue;
        }
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') return false;
      }
      ++FAt;
    }
    return false;
  }

  // A member name without escapes and its colon.
  bool Name(std::string_view& aName) {
    bool escaped = false;
    return String(aName, escaped) && !escaped && Eat(':');
  }

  // A string value that is exactly aWord.
  bool Word(std::string_view aWord) {
    std::string_view raw;
    bool escaped = false;
    return String(raw, escaped) && !escaped && raw == aWord;
  }

  // A string value, decoded as an argument's text is.
  bool Text(std::string& aOut) {
    std::string_view raw;
    bool escaped = false;
    if (!String(raw, escaped)) return false;
    aOut.assign(raw);
    if (escaped) JSONUnescapeInPlace(aOut);
    return true;
  }

  // One of aWords at the position, ended where a value ends; its index in aIndex.
  bool Token(std::initializer_list<std::string_view> aWords, int& aIndex) {
    Skip();
    aIndex = 0;
    for (std::string_view word : aWords) {
      if (FText.substr(FAt, word.size()) == word) {
        const size_t end = FAt + word.size();
        // "12", "1.5" or "1e3" are other numbers: the general reader decides what they mean.
        if (end < FText.size() && FText[end] != ',' && FText[end] != '}' && !IsSpace(FText[end])) return false;
        FAt = end;
        return true;
      }
      ++aIndex;
    }
    return false;
  }

  bool Params(TbrzPlainPublish& aOut) {
    if (!Eat('{')) return false;
    bool topic = false;
    bool text = false;
    bool qos = false;
    bool retain = false;
    // Cleared, not replaced: the topic's room is reused from one command to the next.
    aOut.Topic.clear();
    aOut.Payload.clear();
    aOut.QoS = 0;
    aOut.Retain = false;
    for (;;) {
      std::string_view name;
      if (!Name(name)) return false;
      int index = 0;
      if (name == "topic") {
        if (topic || !Text(aOut.Topic)) return false;
        topic = true;
      } else if (name == "text") {
        if (text || !Text(aOut.Payload)) return false;
        text = true;
      } else if (name == "qos") {
        if (qos || !Token({"0", "1", "2"}, index)) return false;
        aOut.QoS = index;
        qos = true;
      } else if (name == "retain") {
        if (retain || !Token({"false", "true"}, index)) return false;
        aOut.Retain = index == 1;
        retain = true;
      } else {
        return false;
      }
      if (Eat(',')) continue;
      return Eat('}') && topic && text;
    }
  }

  std::string_view FText;
  size_t FAt = 0;
};

}  // namespace

bool ReadPlainPublish(std::string_view aLine, TbrzPlainPublish& aOut) { return TPlainReader(aLine).Run(aOut); }

}  // namespace brz
