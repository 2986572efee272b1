#include "json/JSONEscape.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace brz {

namespace {

constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes one code point at text[pos] and advances pos. A malformed sequence yields U+FFFD and
// consumes its maximal valid prefix (at least one byte), so decoding always progresses.
char32_t NextCodePoint(std::string_view text, size_t& pos) {
  const auto lead = static_cast<uint8_t>(text[pos++]);
  if (lead < 0x80) return lead;
  int more;
  char32_t cp;
  uint8_t low = 0x80, high = 0xBF;  // range of the second byte (excludes overlongs and surrogates)
  if (lead >= 0xC2 && lead <= 0xDF) {
    more = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    more = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    more = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return kReplacementChar;
  }
  for (int i = 0; i < more; ++i) {
    if (pos >= text.size()) return kReplacementChar;
    const auto next = static_cast<uint8_t>(text[pos]);
    if (next < low || next > high) return kReplacementChar;
    low = 0x80;
    high = 0xBF;
    cp = (cp << 6) | (next & 0x3F);
    ++pos;
  }
  return cp;
}

void AppendUnit(std::string& out, uint32_t unit) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

}  // namespace

std::string JSONEscapeASCII(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = NextCodePoint(text, pos);
    switch (cp) {
      case 8: out += "\\b"; break;
      case 9: out += "\\t"; break;
      case 10: out += "\\n"; break;
      case 12: out += "\\f"; break;
      case 13: out += "\\r"; break;
      case '"':
      case '/':
      case '\\':
        out += '\\';
        out += static_cast<char>(cp);
        break;
      default:
        if (cp < 32) {
          AppendUnit(out, cp);
        } else if (cp < 128) {
          out += static_cast<char>(cp);
        } else if (cp < 0x10000) {
          AppendUnit(out, cp);
        } else {
          const uint32_t v = cp - 0x10000;
          AppendUnit(out, 0xD800 + (v >> 10));
          AppendUnit(out, 0xDC00 + (v & 0x3FF));
        }
    }
  }
  return out;
}

}  // namespace brz

namespace brz {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of "\uXXXX" starting at text[i] (the backslash), or -1.
int32_t UnicodeEscapeAt(std::string_view text, size_t i) {
  if (i + 6 > text.size()) return -1;
  if (text[i] != '\\' || text[i + 1] != 'u') return -1;
  int32_t value = 0;
  for (size_t k = 2; k < 6; ++k) {
    const int d = HexDigit(text[i + k]);
    if (d < 0) return -1;
    value = value * 16 + d;
  }
  return value;
}

// Whether none of the eight bytes at p needs an escape in an event line (no control code, '"', '\\'
// or DEL), tested all at once: a big payload is escaped at memory speed.
bool PlainWord(const char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  uint64_t x;
  std::memcpy(&x, p, 8);
  const auto hasZero = [](uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
  const bool control = ((x - kOnes * 0x20) & ~x & kHigh) != 0;  // a byte below 0x20
  return !control && !hasZero(x ^ (kOnes * '"')) && !hasZero(x ^ (kOnes * '\\')) && !hasZero(x ^ (kOnes * 0x7F));
}

// Writes the UTF-8 form of cp at out (room for four bytes); returns how many bytes it took.
size_t PutUTF8(char* out, uint32_t cp) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

}  // namespace

std::string JSONUnescape(std::string_view text) {
  std::string out(text);
  JSONUnescapeInPlace(out);
  return out;
}

// Every escape is at least as long as what it stands for, so the decoded bytes are written behind
// the ones still to be read: a payload argument is decoded without a second buffer.
void JSONUnescapeInPlace(std::string& text) {
  size_t i = text.find('\\');
  if (i == std::string::npos) return;
  const std::string_view in(text);
  char* out = text.data();
  size_t w = i;
  while (i < in.size()) {
    // The text up to the next backslash is kept as it is, in one piece.
    const size_t slash = std::min(in.find('\\', i), in.size());
    if (w != i) std::memmove(out + w, in.data() + i, slash - i);
    w += slash - i;
    i = slash;
    if (i >= in.size()) break;
    const char e = i + 1 < in.size() ? in[i + 1] : '\0';
    char single = 0;
    switch (e) {
      case '"': single = '"'; break;
      case '\\': single = '\\'; break;
      case '/': single = '/'; break;
      case 'b': single = '\b'; break;
      case 'f': single = '\f'; break;
      case 'n': single = '\n'; break;
      case 'r': single = '\r'; break;
      case 't': single = '\t'; break;
      case 'u': {
        const int32_t unit = UnicodeEscapeAt(in, i);
        if (unit < 0) break;
        uint32_t cp = static_cast<uint32_t>(unit);
        size_t consumed = 6;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          const int32_t low = i + 6 < in.size() ? UnicodeEscapeAt(in, i + 6) : -1;
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
            consumed = 12;
          } else {
            cp = 0xFFFD;
          }
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
          cp = 0xFFFD;
        }
        // Read whole before it is overwritten: at most four bytes replace six or twelve.
        w += PutUTF8(out + w, cp);
        i += consumed;
        continue;
      }
      default:
        break;
    }
    if (single != 0) {
      out[w++] = single;
      i += 2;
      continue;
    }
    // Not an escape JSON knows (or a backslash at the very end): kept as written.
    out[w++] = '\\';
    ++i;
  }
  text.resize(w);
}

void AppendJSONEscapeUTF8(std::string& out, std::string_view text) {
  static const char* digits = "0123456789ABCDEF";
  size_t plain = 0;  // start of the run of bytes kept as they are
  for (size_t i = 0; i < text.size(); ++i) {
    while (i + 8 <= text.size() && PlainWord(text.data() + i)) i += 8;
    if (i >= text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    // Most bytes are kept: one test for them before the switch.
    if (c >= 0x20 && c != '"' && c != '\\' && c != 0x7F) continue;
    const char* escape = nullptr;
    switch (c) {
      case '"': escape = "\\\""; break;
      case '\\': escape = "\\\\"; break;
      case '\b': escape = "\\b"; break;
      case '\t': escape = "\\t"; break;
      case '\n': escape = "\\n"; break;
      case '\f': escape = "\\f"; break;
      case '\r': escape = "\\r"; break;
      default:
        if (c >= 0x20 && c != 0x7F) continue;
    }
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    if (escape) {
      out += escape;
    } else {
      out += "\\u00";
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  out.append(text.data() + plain, text.size() - plain);
}

size_t JSONEscapedSizeUTF8(std::string_view text) {
  size_t size = text.size();
  for (size_t i = 0; i < text.size(); ++i) {
    while (i + 8 <= text.size() && PlainWord(text.data() + i)) i += 8;
    if (i >= text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c != 0x7F) continue;
    const bool shortForm = c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
    size += shortForm ? 1 : 5;
  }
  return size;
}

namespace {

// What JSONEscapeLossyUTF8 writes for one byte that is not the lead of a sequence: itself, its
// escape, or U+FFFD for a byte that cannot begin one.
struct TLossyByte {
  char Bytes[6];
  uint8_t Length;
  bool Lead;  // C2..F4: the bytes after it decide
  // Of a lead: the continuation bytes it takes, and the range of the first (no overlong form,
  // surrogate or code point above U+10FFFF).
  uint8_t Need;
  uint8_t Low;
  uint8_t High;
};

std::array<TLossyByte, 256> LossyBytes() {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::array<TLossyByte, 256> table{};
  for (int c = 0; c < 256; ++c) {
    TLossyByte& e = table[c];
    const auto put = [&e](std::string_view text) {
      std::memcpy(e.Bytes, text.data(), text.size());
      e.Length = static_cast<uint8_t>(text.size());
    };
    if (c >= 0xC2 && c <= 0xF4) {
      e.Lead = true;
      e.Need = c <= 0xDF ? 1 : c <= 0xEF ? 2 : 3;
      e.Low = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
      e.High = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
    } else if (c >= 0x80) put("\xEF\xBF\xBD");
    else if (c == '"') put("\\\"");
    else if (c == '\\') put("\\\\");
    else if (c == '\b') put("\\b");
    else if (c == '\t') put("\\t");
    else if (c == '\n') put("\\n");
    else if (c == '\f') put("\\f");
    else if (c == '\r') put("\\r");
    else if (c < 0x20 || c == 0x7F) put(std::string("\\u00") + kHex[c >> 4] + kHex[c & 15]);
    else put(std::string(1, static_cast<char>(c)));
  }
  return table;
}

}  // namespace

size_t JSONEscapeLossyUTF8(char* out, std::string_view bytes) {
  // A byte at a time through a table: binary payloads give the branches nothing to predict.
  static const std::array<TLossyByte, 256> table = LossyBytes();
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t count = bytes.size();
  char* o = out;
  size_t i = 0;
  while (i < count) {
    const TLossyByte& e = table[data[i]];
    if (!e.Lead) {
      std::memcpy(o, e.Bytes, sizeof e.Bytes);  // within the room of six bytes per byte
      o += e.Length;
      ++i;
      continue;
    }
    // A sequence is kept as it is; an ill-formed part (the lead and the valid bytes after it)
    // becomes U+FFFD.
    const size_t end = i + 1 + e.Need;
    size_t next = i + 1;
    uint8_t low = e.Low, high = e.High;
    while (next < end && next < count && data[next] >= low && data[next] <= high) {
      ++next;
      low = 0x80;
      high = 0xBF;
    }
    if (next == end) {
      std::memcpy(o, data + i, next - i);
      o += next - i;
    } else {
      std::memcpy(o, "\xEF\xBF\xBD", 3);
      o += 3;
    }
    i = next;
  }
  return static_cast<size_t>(o - out);
}

std::string JSONEscapeUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendJSONEscapeUTF8(out, text);
  return out;
}

}  // namespace brz
