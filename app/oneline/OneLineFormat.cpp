/*
 * Turns a received message and a wall-clock time into output bytes for the one-line commands.
 * FormatProblem checks a -F format. AppendFormatted then walks the same grammar: '%' fields with
 * an optional '-', '0', width and '.max', '@' time codes, and '\' escapes. Each '%' field goes to
 * PrintInt, PrintStr, PrintPayload or AppendMessageJSON together with a TField that describes its
 * layout. AppendMessageJSON uses TJSONCheck to decide whether a raw payload can be embedded, and
 * AppendPlain covers output without -F. Every function only appends to the caller's string, and no
 * state is shared between calls.
 */
#include "app/oneline/OneLineFormat.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "app/oneline/OneLineMessages.h"
#include "transport/TbrzSocketErrors.h"

namespace brz {

namespace {

// Only these codes keep the flags and widths AppendFormatted parses; for every other code the
// TField is reset to its defaults.
constexpr const char* kFlagged = "ACEFIlmpRStxX";  // codes that take flags and widths

// Layout of one '%' field. Align '-' means left alignment, Pad '0' means zero fill, Width is the
// minimum width (0 for none) and MaxWidth is the truncation length.
struct TField {
  char Align = ' ';
  char Pad = ' ';
  int Width = 0;
  // -1 means no '.' was given, which keeps it apart from '.0', a precision that cuts a string to
  // nothing.
  int MaxWidth = -1;
};

// The format attribute lets the compiler check each call's arguments against its printf format.
void AppendPrintf(std::string& aOut, const char* aFormat, ...) __attribute__((format(printf, 2, 3)));
// Formats in two passes. The first vsnprintf runs on a va_copy and only measures, because a
// va_list cannot be reused once vsnprintf has consumed it. The string then grows by n plus one for
// the terminator vsnprintf writes, and is cut back to drop that terminator. When n is zero or
// negative (an empty result or an encoding error), nothing is appended.
void AppendPrintf(std::string& aOut, const char* aFormat, ...) {
  va_list args, copy;
  va_start(args, aFormat);
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, aFormat, copy);
  va_end(copy);
  if (n > 0) {
    const size_t at = aOut.size();
    aOut.resize(at + static_cast<size_t>(n) + 1);
    std::vsnprintf(aOut.data() + at, static_cast<size_t>(n) + 1, aFormat, args);
    aOut.resize(at + static_cast<size_t>(n));
  }
  va_end(args);
}

// A width of 0 prints the plain number. Otherwise '-' is checked before '0', so left alignment
// always fills with spaces. For example, Width 5 with Pad '0' turns 42 into "00042".
void PrintInt(std::string& aOut, int64_t aValue, const TField& f) {
  const long long v = static_cast<long long>(aValue);
  if (f.Width == 0) AppendPrintf(aOut, "%lld", v);
  else if (f.Align == '-') AppendPrintf(aOut, "%-*lld", f.Width, v);
  else if (f.Pad == '0') AppendPrintf(aOut, "%0*lld", f.Width, v);
  else AppendPrintf(aOut, "%*lld", f.Width, v);
}

void PrintStr(std::string& aOut, const std::string& aValue, const TField& f) {
  // With neither a width nor a precision, the value is appended unchanged and the copy below is
  // skipped.
  if (f.Width == 0 && f.MaxWidth == -1) {
    aOut += aValue;
    return;
  }
  std::string value = aValue;
  // The precision cuts first and the width pads afterwards, always with spaces. For example,
  // '%-6.3C' with content type "abcdef" gives "abc" followed by three spaces.
  if (f.MaxWidth >= 0 && value.size() > static_cast<size_t>(f.MaxWidth)) value.resize(static_cast<size_t>(f.MaxWidth));
  const size_t pad = value.size() < static_cast<size_t>(f.Width) ? static_cast<size_t>(f.Width) - value.size() : 0;
  if (f.Align == '-') aOut += value + std::string(pad, ' ');
  else aOut += std::string(pad, ' ') + value;
}

// Stands in for an absent optional value so that columns keep their width; with Width 0 it appends
// nothing.
void PrintBlank(std::string& aOut, char aPad, int aWidth) { aOut.append(static_cast<size_t>(aWidth), aPad); }

// The payload as bytes (aHex 0), lower-case hex (1) or upper-case hex (2). A field width also cuts
// the payload, as the well-known client does.
void PrintPayload(std::string& aOut, const std::string& aPayload, int aHex, const TField& f) {
  size_t length = aPayload.size();
  long padding;
  // The payload is cut to Width bytes, and for hex the byte count is halved again because each
  // byte takes two digits. For example, Width 7 on a 10-byte payload in hex gives length 7/2 = 3,
  // six digits and padding 1.
  if (f.Width > 0) {
    if (length > static_cast<size_t>(f.Width)) length = static_cast<size_t>(f.Width);
    if (aHex > 0) {
      length /= 2;
      padding = f.Width - static_cast<long>(length) * 2;
    } else {
      padding = f.Width - static_cast<long>(length);
    }
  } else {
    // Without a width the padding is negative, so no fill is written on either side.
    padding = -static_cast<long>(length);
  }
  // Right-aligned fill uses Pad, so '%010x' fills with zeros. Left-aligned fill, written after the
  // payload, is always spaces.
  if (f.Align != '-')
    for (long i = 0; i < padding; ++i) aOut += f.Pad;
  static const char* const kDigits[] = {"0123456789abcdef", "0123456789ABCDEF"};
  if (aHex == 0) {
    aOut.append(aPayload, 0, length);
  } else {
    const char* digits = kDigits[aHex - 1];
    for (size_t i = 0; i < length; ++i) {
      const auto byte = static_cast<unsigned char>(aPayload[i]);
      aOut += digits[byte >> 4];
      aOut += digits[byte & 15];
    }
  }
  if (f.Align == '-' && padding > 0) aOut.append(static_cast<size_t>(padding), ' ');
}

// Formats only the seconds of aNow, in the local time zone. strftime returns 0 when the result
// does not fit in 128 bytes, and an empty string then comes back.
std::string Strftime(const char* aFormat, const timespec& aNow) {
  struct tm local {};
  const time_t seconds = aNow.tv_sec;
  localtime_r(&seconds, &local);
  char buffer[128];
  const size_t n = std::strftime(buffer, sizeof buffer, aFormat, &local);
  return std::string(buffer, n);
}

// JSON string escaping as the well-known client's JSON writer does it: bytes above 0x7F kept.
void AppendJSONString(std::string& aOut, const std::string& aText) {
  aOut += '"';
  for (const char c : aText) {
    switch (c) {
      case '"': aOut += "\\\""; break;
      case '\\': aOut += "\\\\"; break;
      case '\b': aOut += "\\b"; break;
      case '\f': aOut += "\\f"; break;
      case '\n': aOut += "\\n"; break;
      case '\r': aOut += "\\r"; break;
      case '\t': aOut += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) AppendPrintf(aOut, "\\u%04x", static_cast<unsigned char>(c));
        else aOut += c;
    }
  }
  aOut += '"';
}

// A strict JSON reader that only says whether the whole text is one JSON value.
class TJSONCheck {
 public:
  explicit TJSONCheck(const std::string& aText) : FText(aText) {}
  // Whitespace may surround the value, but any other text after it fails, so "1 2" is not JSON.
  bool Whole() {
    Space();
    if (!Value(0)) return false;
    Space();
    return FAt == FText.size();
  }

 private:
  // Bounds the nesting of arrays and objects, so a deeply nested payload yields false instead of
  // exhausting the stack.
  static constexpr int kMaxDepth = 256;
  bool More() const { return FAt < FText.size(); }
  // Past the end this returns NUL, which matches no opening character, so every reader stops
  // there.
  char Peek() const { return More() ? FText[FAt] : '\0'; }
  void Space() {
    while (More() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) ++FAt;
  }
  // compare stops at the text's end, so a truncated literal such as "tru" compares unequal and
  // fails.
  bool Word(const char* aWord) {
    const size_t n = std::strlen(aWord);
    if (FText.compare(FAt, n, aWord) != 0) return false;
    FAt += n;
    return true;
  }
  bool String() {
    if (Peek() != '"') return false;
    ++FAt;
    while (More()) {
      const auto c = static_cast<unsigned char>(FText[FAt++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!More()) return false;
        const char e = FText[FAt++];
        if (e == 'u') {
          for (int k = 0; k < 4; ++k)
            if (!More() || !std::isxdigit(static_cast<unsigned char>(FText[FAt++]))) return false;
        } else if (!std::strchr("\"\\/bfnrt", e) || e == '\0') {
          return false;
        }
      }
    }
    // Text that ends before the closing quote fails.
    return false;
  }
  bool Digits() {
    const size_t from = FAt;
    while (More() && std::isdigit(static_cast<unsigned char>(Peek()))) ++FAt;
    return FAt > from;
  }
  // After a leading 0 no further digits are read, so "01" leaves "1" unread and Whole fails. A '.'
  // or an exponent must be followed by at least one digit, so "1." and "1e" fail.
  bool Number() {
    if (Peek() == '-') ++FAt;
    if (Peek() == '0') ++FAt;
    else if (!Digits()) return false;
    if (Peek() == '.') {
      ++FAt;
      if (!Digits()) return false;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++FAt;
      if (Peek() == '+' || Peek() == '-') ++FAt;
      if (!Digits()) return false;
    }
    return true;
  }
  // Anything that is not a structure, a string or a literal is tried as a number. Empty text
  // therefore fails too, because Number fails on NUL.
  bool Value(int aDepth) {
    if (aDepth > kMaxDepth) return false;
    switch (Peek()) {
      case '{': {
        ++FAt;
        Space();
        // An empty object is accepted here, but after a comma String() must succeed, so a trailing
        // comma fails. Arrays follow the same rule.
        if (Peek() == '}') return ++FAt, true;
        for (;;) {
          Space();
          if (!String()) return false;
          Space();
          if (Peek() != ':') return false;
          ++FAt;
          Space();
          if (!Value(aDepth + 1)) return false;
          Space();
          if (Peek() == ',') { ++FAt; continue; }
          if (Peek() == '}') return ++FAt, true;
          return false;
        }
      }
      case '[': {
        ++FAt;
        Space();
        if (Peek() == ']') return ++FAt, true;
        for (;;) {
          Space();
          if (!Value(aDepth + 1)) return false;
          Space();
          if (Peek() == ',') { ++FAt; continue; }
          if (Peek() == ']') return ++FAt, true;
          return false;
        }
      }
      case '"': return String();
      case 't': return Word("true");
      case 'f': return Word("false");
      case 'n': return Word("null");
      default: return Number();
    }
  }
  // A reference to the caller's text, so the checker must not outlive it; LooksLikeJSON uses a
  // temporary for this reason.
  const std::string& FText;
  size_t FAt = 0;
};

bool LooksLikeJSON(const std::string& aText) { return TJSONCheck(aText).Whole(); }

}  // namespace

// Follows the same stepping as AppendFormatted and returns the first problem found. Possible
// problems are a trailing '%', '@' or '\', an unknown code, or an unknown escape. Codes after '@'
// are not checked, since strftime handles them.
std::string FormatProblem(const std::string& aFormat) {
  const size_t len = aFormat.size();
  for (size_t i = 0; i < len; ++i) {
    const char c = aFormat[i];
    if (c == '%') {
      if (i == len - 1) return msg::kOneLineFormatIncomplete;
      ++i;
      // Each step is guarded by i < len - 1, so i never passes the last character. If the format
      // ends inside a field, the code read below is that last character.
      if (aFormat[i] == '-' && i < len - 1) ++i;
      if (aFormat[i] == '0' && i < len - 1) ++i;
      while (i < len - 1 && aFormat[i] >= '0' && aFormat[i] <= '9') ++i;
      if (aFormat[i] == '.' && i < len - 1) {
        ++i;
        while (i < len - 1 && aFormat[i] >= '0' && aFormat[i] <= '9') ++i;
      }
      const char code = aFormat[i];
      // A digit as the code means the width ran to the end of the format. For example, in "%05"
      // the '5' is read as the code.
      if (code >= '0' && code <= '9') return msg::kOneLineFormatIncomplete;
      // The code == '\0' test catches an embedded NUL, which strchr would find as its own
      // terminator.
      if (!std::strchr("%ACDEFIjJlmPpqRrStUxX", code) || code == '\0')
        return FormatMsg(msg::kOneLineFormatSpecifier, code);
    } else if (c == '@') {
      if (i == len - 1) return msg::kOneLineFormatIncomplete;
      ++i;
    } else if (c == '\\') {
      if (i == len - 1) return msg::kOneLineEscapeIncomplete;
      ++i;
      if (!std::strchr("\\0aenrtv", aFormat[i]) || aFormat[i] == '\0')
        return FormatMsg(msg::kOneLineEscapeInvalid, aFormat[i]);
    }
  }
  return {};
}

// Builds one object holding the local time, topic, qos, retain, payloadlen and the payload. "mid"
// appears only for QoS above 0, and "properties" only when at least one property is present. With
// aEscaped the payload is written as a JSON string. Otherwise valid JSON is embedded raw, and
// anything else becomes null and sets aNotJSON. aNotJSON is never cleared here, so it can gather
// over several calls.
void AppendMessageJSON(std::string& aOut, const TOneLineMessage& m, const timespec& aNow, bool aEscaped,
                       bool& aNotJSON) {
  const std::string iso = Strftime("%Y-%m-%dT%H:%M:%S", aNow);
  aOut += "{\"tst\":\"" + iso;
  // Converts nanoseconds to six microsecond digits; 123456789 ns prints ".123456".
  AppendPrintf(aOut, ".%06ldZ", static_cast<long>(aNow.tv_nsec / 1000));
  aOut += Strftime("%z", aNow) + "\",\"topic\":";
  AppendJSONString(aOut, m.Topic);
  AppendPrintf(aOut, ",\"qos\":%d,\"retain\":%d,\"payloadlen\":%zu", m.QoS, m.Retain ? 1 : 0, m.Payload.size());
  if (m.QoS > 0) AppendPrintf(aOut, ",\"mid\":%d", m.PacketIdentifier);
  std::string properties;
  // Writes a separator and the quoted key, with no comma before the first key. That is why
  // properties are collected apart from aOut and wrapped in braces only if any were added.
  const auto add = [&properties](const char* aName) {
    properties += properties.empty() ? "\"" : ",\"";
    properties += aName;
    properties += "\":";
  };
  if (!m.ContentType.empty()) {
    add("content-type");
    AppendJSONString(properties, m.ContentType);
  }
  // User properties become one object in their received order, so a repeated name gives a repeated
  // key.
  if (!m.UserProperties.empty()) {
    add("user-properties");
    properties += '{';
    for (size_t i = 0; i < m.UserProperties.size(); ++i) {
      if (i) properties += ',';
      AppendJSONString(properties, m.UserProperties[i].first);
      properties += ':';
      AppendJSONString(properties, m.UserProperties[i].second);
    }
    properties += '}';
  }
  if (!m.ResponseTopic.empty()) {
    add("response-topic");
    AppendJSONString(properties, m.ResponseTopic);
  }
  if (!m.CorrelationData.empty()) {
    add("correlation-data");
    AppendJSONString(properties, m.CorrelationData);
  }
  // Numeric properties use -1 for absent, so a value of 0 still appears.
  if (m.PayloadFormat >= 0) {
    add("payload-format-indicator");
    AppendPrintf(properties, "%lld", static_cast<long long>(m.PayloadFormat));
  }
  if (m.MessageExpiry >= 0) {
    add("message-expiry-interval");
    AppendPrintf(properties, "%lld", static_cast<long long>(m.MessageExpiry));
  }
  if (m.TopicAlias >= 0) {
    add("topic-alias");
    AppendPrintf(properties, "%lld", static_cast<long long>(m.TopicAlias));
  }
  if (m.SubscriptionIdentifier >= 0) {
    add("subscription-identifier");
    AppendPrintf(properties, "%lld", static_cast<long long>(m.SubscriptionIdentifier));
  }
  if (!properties.empty()) aOut += ",\"properties\":{" + properties + "}";
  aOut += ",\"payload\":";
  if (aEscaped) {
    AppendJSONString(aOut, m.Payload);
  } else if (LooksLikeJSON(m.Payload)) {
    aOut += m.Payload;
  } else {
    aNotJSON = true;
    aOut += "null";
  }
  aOut += '}';
}

// Expands the format in one pass and copies literal characters unchanged. A lone '%', '@' or '\'
// at the end is dropped, as are unknown '%' codes and unknown escapes; these are the cases
// FormatProblem reports.
void AppendFormatted(std::string& aOut, const std::string& aFormat, const TOneLineMessage& m, const timespec& aNow,
                     bool& aNotJSON) {
  const size_t len = aFormat.size();
  for (size_t i = 0; i < len; ++i) {
    const char c = aFormat[i];
    if (c == '%') {
      if (i >= len - 1) continue;
      TField f;
      ++i;
      // Parsing stays within the last character, exactly as in FormatProblem, so a field cut off
      // by the end of the format reads that last character as its code.
      if (aFormat[i] == '-') {
        f.Align = '-';
        if (i < len - 1) ++i;
      }
      if (aFormat[i] == '0') {
        f.Pad = '0';
        if (i < len - 1) ++i;
      }
      while (i < len - 1 && aFormat[i] >= '0' && aFormat[i] <= '9') f.Width = f.Width * 10 + (aFormat[i++] - '0');
      if (aFormat[i] == '.' && i < len - 1) {
        ++i;
        // Setting 0 records that a precision was given even without digits, so '%.C' prints an
        // empty content type.
        f.MaxWidth = 0;
        while (i < len - 1 && aFormat[i] >= '0' && aFormat[i] <= '9') f.MaxWidth = f.MaxWidth * 10 + (aFormat[i++] - '0');
      }
      // Left alignment forces space fill, so '%-05m' pads on the right with spaces.
      if (f.Align == '-') f.Pad = ' ';
      const char code = aFormat[i];
      // For example, '%10t' prints the topic without padding, because 't' is not in kFlagged.
      if (!std::strchr(kFlagged, code)) f = TField();
      switch (code) {
        case '%': aOut += '%'; break;
        case 'A':
          if (m.TopicAlias >= 0) PrintInt(aOut, m.TopicAlias, f);
          else PrintBlank(aOut, f.Pad, f.Width);
          break;
        case 'C':
          if (!m.ContentType.empty()) PrintStr(aOut, m.ContentType, f);
          else PrintBlank(aOut, ' ', f.Width);
          break;
        // The correlation data is written raw, with its bytes unchanged.
        case 'D': aOut += m.CorrelationData; break;
        case 'E':
          if (m.MessageExpiry >= 0) PrintInt(aOut, m.MessageExpiry, f);
          else PrintBlank(aOut, f.Pad, f.Width);
          break;
        case 'F':
          if (m.PayloadFormat >= 0) PrintInt(aOut, m.PayloadFormat, f);
          else PrintBlank(aOut, f.Pad, f.Width);
          break;
        // The local time with its zone offset, cut and padded like a string.
        case 'I': PrintStr(aOut, Strftime("%FT%T%z", aNow), f); break;
        case 'j': AppendMessageJSON(aOut, m, aNow, true, aNotJSON); break;
        case 'J': AppendMessageJSON(aOut, m, aNow, false, aNotJSON); break;
        case 'l': PrintInt(aOut, static_cast<int64_t>(m.Payload.size()), f); break;
        case 'm': PrintInt(aOut, m.PacketIdentifier, f); break;
        case 'P':
          for (size_t k = 0; k < m.UserProperties.size(); ++k) {
            if (k) aOut += ' ';
            aOut += m.UserProperties[k].first + ":" + m.UserProperties[k].second;
          }
          break;
        case 'p': PrintPayload(aOut, m.Payload, 0, f); break;
        // A QoS of 0 to 2 becomes one digit character.
        case 'q': aOut += static_cast<char>('0' + m.QoS); break;
        case 'R':
          // Unlike %C, an absent response topic writes nothing, even when a width is given.
          if (!m.ResponseTopic.empty()) PrintStr(aOut, m.ResponseTopic, f);
          break;
        case 'r': aOut += m.Retain ? '1' : '0'; break;
        case 'S':
          if (m.SubscriptionIdentifier >= 0) PrintInt(aOut, m.SubscriptionIdentifier, f);
          else PrintBlank(aOut, f.Pad, f.Width);
          break;
        case 't': PrintStr(aOut, m.Topic, f); break;
        case 'U':
          // Seconds and nine-digit nanoseconds of aNow; 1.5 s prints "1.500000000".
          AppendPrintf(aOut, "%lld.%09ld", static_cast<long long>(aNow.tv_sec), static_cast<long>(aNow.tv_nsec));
          break;
        case 'x': PrintPayload(aOut, m.Payload, 1, f); break;
        case 'X': PrintPayload(aOut, m.Payload, 2, f); break;
        default: break;
      }
    } else if (c == '@') {
      if (i >= len - 1) continue;
      const char code = aFormat[++i];
      if (code == '@') aOut += '@';
      else if (code == 'N') AppendPrintf(aOut, "%09ld", static_cast<long>(aNow.tv_nsec));
      else {
        const char pattern[] = {'%', code, '\0'};
        aOut += Strftime(pattern, aNow);
      }
    } else if (c == '\\') {
      if (i >= len - 1) continue;
      switch (aFormat[++i]) {
        case '\\': aOut += '\\'; break;
        // Writes a real NUL byte, which std::string can hold.
        case '0': aOut += '\0'; break;
        case 'a': aOut += '\a'; break;
        case 'e': aOut += '\033'; break;
        case 'n': aOut += '\n'; break;
        case 'r': aOut += '\r'; break;
        case 't': aOut += '\t'; break;
        case 'v': aOut += '\v'; break;
        default: break;
      }
    } else {
      aOut += c;
    }
  }
}

// In verbose mode an empty payload prints "topic (null)" only when aEOL is set; without aEOL it
// prints nothing.
void AppendPlain(std::string& aOut, const TOneLineMessage& m, bool aVerbose, bool aEOL) {
  if (aVerbose) {
    if (!m.Payload.empty()) {
      aOut += m.Topic + " " + m.Payload;
      if (aEOL) aOut += '\n';
    } else if (aEOL) {
      aOut += m.Topic + " (null)\n";
    }
    return;
  }
  // An empty payload prints nothing at all, not even the line end.
  if (m.Payload.empty()) return;
  aOut += m.Payload;
  if (aEOL) aOut += '\n';
}

}  // namespace brz
