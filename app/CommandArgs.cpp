/*
 * Reads typed arguments out of one parsed JSON command object. A wrong kind, an out-of-range
 * number or an unknown member is refused by throwing TbrzRefusal with a message naming the member.
 * Object() builds a nested reader whose context grows by "name.", so refusals deep inside name the
 * full dotted path, such as "properties.qos". Unknown members get a suggestion from NearestName,
 * which tries an alias table and then an edit distance. Payloads given as hex or base64 are
 * decoded where the text lies. The topic checks return a problem text instead of throwing.
 */
#include "app/CommandArgs.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include "common/Text.h"
#include "json/JSONEscape.h"

namespace brz {

namespace {

// Any kind not listed, including undefined, reads as "nothing".
const char* KindName(TbrzJSONtype aKind) {
  switch (aKind) {
    case TbrzJSONtype::brzJSONObject: return "an object";
    case TbrzJSONtype::brzJSONList: return "a list";
    case TbrzJSONtype::brzJSONString: return "a string";
    case TbrzJSONtype::brzJSONNumber: return "a number";
    case TbrzJSONtype::brzJSONBoolean: return "true or false";
    case TbrzJSONtype::brzJSONNull: return "null";
    default: return "nothing";
  }
}

// Accepts either letter case and returns 0 to 15; the -1 for anything else is what callers turn
// into a refusal.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of each base64 character, -1 for the others: a big payload is decoded by table.
struct TBase64Table {
  // There are 256 entries so any byte can index the table. '=' stays -1, so padding must be
  // stripped before decoding.
  int8_t Digit[256];
  // Digit() zero-fills the array first, because a constexpr constructor must initialise every
  // member before the loops overwrite it.
  constexpr TBase64Table() : Digit() {
    for (int i = 0; i < 256; ++i) Digit[i] = -1;
    for (int i = 0; i < 26; ++i) {
      Digit['A' + i] = static_cast<int8_t>(i);
      Digit['a' + i] = static_cast<int8_t>(26 + i);
    }
    for (int i = 0; i < 10; ++i) Digit['0' + i] = static_cast<int8_t>(52 + i);
    Digit[static_cast<int>('+')] = 62;
    Digit[static_cast<int>('/')] = 63;
  }
};
constexpr TBase64Table kBase64;

// The cast to unsigned char makes bytes above 127 index 128 to 255 instead of a negative slot.
int Base64Digit(char c) { return kBase64.Digit[static_cast<unsigned char>(c)]; }

}  // namespace

// A string gets its quotes back, and numbers, booleans and null show their text. An object or list
// shows only its kind, so a large value never floods a message.
std::string ShownValue(const IbrzObjectJSON& aNode) {
  if (!aNode) return "nothing";
  switch (aNode->JSONType()) {
    case TbrzJSONtype::brzJSONString: return "\"" + aNode->Value() + "\"";
    case TbrzJSONtype::brzJSONObject:
    case TbrzJSONtype::brzJSONList: return KindName(aNode->JSONType());
    default: return aNode->Value();
  }
}

// A reader with no document stands for an absent object: every member then reads as absent instead
// of failing.
IbrzObjectJSON TbrzCommandArgs::Node(const std::string& aName) const {
  if (!FDocument) return nullptr;
  return FDocument->Node(aName);
}

bool TbrzCommandArgs::Has(const std::string& aName) const { return Node(aName) != nullptr; }

TbrzJSONtype TbrzCommandArgs::Kind(const std::string& aName) const {
  IbrzObjectJSON node = Node(aName);
  return node ? node->JSONType() : TbrzJSONtype::brzJSONUndefined;
}

// An absent member still yields a reader carrying the path, so later reads on it just report
// absence. For example, {"properties":5} is refused with "properties must be an object (got 5)".
TbrzCommandArgs TbrzCommandArgs::Object(const std::string& aName) const {
  IbrzObjectJSON node = Node(aName);
  if (!node) return TbrzCommandArgs(nullptr, Path(aName) + ".");
  if (node->JSONType() != TbrzJSONtype::brzJSONObject)
    throw TbrzRefusal(Path(aName) + " must be an object (got " + ShownValue(node) + ")");
  return TbrzCommandArgs(node->JSONObject(), Path(aName) + ".");
}

// Results keep document order, and null items are skipped. An empty member name never counts as
// known.
std::vector<std::string> TbrzCommandArgs::Unknown(std::initializer_list<const char*> aKnown) const {
  std::vector<std::string> unknown;
  if (!FDocument) return unknown;
  for (int i = 0; i < FDocument->Count(); ++i) {
    IbrzObjectJSON node = FDocument->Item(i);
    if (!node) continue;
    const std::string& member = node->Name();
    // The first letter tells most names apart before a whole comparison.
    const bool known = std::any_of(aKnown.begin(), aKnown.end(), [&member](const char* name) {
      return !member.empty() && member.front() == name[0] && member == name;
    });
    if (!known) unknown.push_back(member);
  }
  return unknown;
}

// Only the first unknown member is reported. For example, "payload" with known {"topic","text"}
// gives: unknown member "payload" (did you mean "text"?).
void TbrzCommandArgs::RefuseUnknown(std::initializer_list<const char*> aKnown) const {
  std::vector<std::string> unknown = Unknown(aKnown);
  if (!unknown.empty())
    throw TbrzRefusal("unknown member \"" + Path(unknown.front()) + "\"" + DidYouMean(unknown.front(), aKnown));
}

namespace {

// tolower takes an unsigned char value; a plain char above 127 would be negative and undefined.
bool SameLetter(char a, char b) {
  return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

// Edits (insert, delete, replace, swap two neighbours) from a to b, letter case aside.
size_t EditDistance(const std::string& a, const std::string& b) {
  // The table has (a+1) by (b+1) cells, and d[i][j] is the distance between the first i letters of
  // a and the first j letters of b.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  // The distance from an empty string equals the other string's length.
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (SameLetter(a[i - 1], b[j - 1]) ? 0 : 1)});
      // Swapping two neighbours counts as one edit, so "tpoic" is 1 from "topic", not 2.
      if (i > 1 && j > 1 && SameLetter(a[i - 1], b[j - 2]) && SameLetter(a[i - 2], b[j - 1]))
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

// The alias match is exact and case-sensitive, and an alias only counts when its target is among
// the known names.
std::string NearestName(const std::string& aName, std::initializer_list<const char*> aKnown) {
  // Names other MQTT tools use for the same thing.
  static const std::pair<const char*, const char*> kAliases[] = {
      {"payload", "text"}, {"message", "text"}, {"msg", "text"}, {"data", "text"}, {"body", "text"},
      {"retained", "retain"}, {"address", "url"}, {"uri", "url"}, {"host", "url"}, {"filter", "topic"},
      {"topicfilter", "topic"}, {"qualityofservice", "qos"}, {"keepalive", "interval"}, {"client_id", "clientid"}};
  for (const auto& [alias, name] : kAliases) {
    if (aName != alias) continue;
    for (const char* known : aKnown) {
      if (std::string(known) == name) return name;
    }
  }
  // Very short names are one edit away from too many others.
  if (aName.size() < 3) return {};
  std::string best;
  // Starting at 3 accepts distances of 0 to 2. The strict < keeps the earliest known name on a
  // tie.
  size_t bestDistance = 3;
  for (const char* known : aKnown) {
    const size_t distance = EditDistance(aName, known);
    if (distance < bestDistance) {
      bestDistance = distance;
      best = known;
    }
  }
  // Two edits on a short name could turn it into anything.
  if (bestDistance == 2 && aName.size() < 5) return {};
  return best;
}

std::string DidYouMean(const std::string& aName, std::initializer_list<const char*> aKnown) {
  const std::string nearest = NearestName(aName, aKnown);
  return nearest.empty() ? std::string() : " (did you mean \"" + nearest + "\"?)";
}

// Only a JSON boolean is accepted, so the string "true" is refused; the node's text decides the
// value.
bool TbrzCommandArgs::Bool(const std::string& aName, bool& aValue) const {
  IbrzObjectJSON node = Node(aName);
  if (!node) return false;
  if (node->JSONType() != TbrzJSONtype::brzJSONBoolean)
    throw TbrzRefusal(Path(aName) + " must be true or false (got " + ShownValue(node) + ")");
  aValue = node->Value() == "true";
  return true;
}

bool TbrzCommandArgs::Integer(const std::string& aName, int64_t aMin, int64_t aMax, int64_t& aValue) const {
  IbrzObjectJSON node = Node(aName);
  if (!node) return false;
  const std::string text = node->Value();
  const std::string range = " must be a whole number from " + std::to_string(aMin) + " to " + std::to_string(aMax) +
                            " (got " + ShownValue(node) + ")";
  // The JSON kind must be a number, and the range message is built first so every refusal carries
  // the same text.
  if (node->JSONType() != TbrzJSONtype::brzJSONNumber || text.empty()) throw TbrzRefusal(Path(aName) + range);
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  // The end check refuses fractions and exponents: for "1.5" or "1e2" strtoll stops before the
  // end. errno catches overflow. For example, qos 7 against 0..2 gives "qos must be a whole number
  // from 0 to 2 (got 7)".
  if (errno != 0 || end != text.c_str() + text.size() || value < aMin || value > aMax)
    throw TbrzRefusal(Path(aName) + range);
  aValue = value;
  return true;
}

bool TbrzCommandArgs::String(const std::string& aName, std::string& aValue) const {
  return StringArg(aName, aValue, false);
}

bool TbrzCommandArgs::StringArg(const std::string& aName, std::string& aValue, bool aTake) const {
  IbrzObjectJSON node = Node(aName);
  if (!node) return false;
  if (node->JSONType() != TbrzJSONtype::brzJSONString)
    throw TbrzRefusal(Path(aName) + " must be a string (got " + ShownValue(node) + ")");
  // The stored text still carries JSON escapes, which are undone after reading. With aTake the
  // text is moved out rather than copied, which spares a large payload.
  aValue = aTake ? node->TakeValue() : node->Value();
  JSONUnescapeInPlace(aValue);
  return true;
}

bool TbrzCommandArgs::Binary(const std::string& aName, std::string& aBytes) const {
  IbrzObjectJSON node = Node(aName);
  if (!node) return false;
  if (node->JSONType() == TbrzJSONtype::brzJSONString) {
    aBytes = JSONUnescape(node->Value());
    return true;
  }
  if (node->JSONType() != TbrzJSONtype::brzJSONObject)
    throw TbrzRefusal(Path(aName) + " must be a string or {\"hex\": ...} or {\"base64\": ...} (got " +
                      ShownValue(node) + ")");
  TbrzCommandArgs inner = Object(aName);
  inner.RefuseUnknown({"hex", "base64"});
  std::string text;
  // Equal answers mean both forms or neither, and each is refused. Unknown members were already
  // refused just above.
  if (inner.Has("hex") == inner.Has("base64"))
    throw TbrzRefusal(Path(aName) + " must hold exactly one of \"hex\" or \"base64\"");
  if (inner.String("hex", text)) aBytes = DecodeHexStrict(text, Path(aName) + ".hex");
  else if (inner.String("base64", text)) aBytes = DecodeBase64Strict(text, Path(aName) + ".base64");
  return true;
}

bool TbrzCommandArgs::UserProperties(const std::string& aName, std::vector<std::string>& aLines) const {
  IbrzObjectJSON node = Node(aName);
  if (!node) return false;
  // Earlier contents are dropped. A refusal part way through leaves the lines added before it.
  aLines.clear();
  auto add = [&](const std::string& aKey, const std::string& aValue) {
    // Stored as "name=value": a name holding "=" could not be told apart from its value.
    if (aKey.empty() || aKey.find('=') != std::string::npos)
      throw TbrzRefusal(Path(aName) + ": a name must be non-empty and without \"=\" (got \"" + aKey + "\")");
    aLines.push_back(aKey + "=" + aValue);
  };
  const std::string shape = " must be an object of strings or a list of [name, value] pairs";
  // The object form unescapes both name and value, so {"a":"1"} gives the line "a=1".
  if (node->JSONType() == TbrzJSONtype::brzJSONObject) {
    IbrzJSON members = node->JSONObject();
    for (int i = 0; i < members->Count(); ++i) {
      IbrzObjectJSON member = members->Item(i);
      if (member->JSONType() != TbrzJSONtype::brzJSONString) throw TbrzRefusal(Path(aName) + shape);
      add(JSONUnescape(member->Name()), JSONUnescape(member->Value()));
    }
    return true;
  }
  // The list form takes two-string lists in order, so [["a","1"],["a","2"]] keeps both lines with
  // the same name.
  if (node->JSONType() != TbrzJSONtype::brzJSONList) throw TbrzRefusal(Path(aName) + shape);
  IbrzJSON items = node->JSONObject();
  for (int i = 0; i < items->Count(); ++i) {
    IbrzObjectJSON pair = items->Item(i);
    if (!pair || pair->JSONType() != TbrzJSONtype::brzJSONList) throw TbrzRefusal(Path(aName) + shape);
    IbrzJSON parts = pair->JSONObject();
    if (parts->Count() != 2) throw TbrzRefusal(Path(aName) + shape);
    IbrzObjectJSON key = parts->Item(0);
    IbrzObjectJSON value = parts->Item(1);
    if (key->JSONType() != TbrzJSONtype::brzJSONString || value->JSONType() != TbrzJSONtype::brzJSONString)
      throw TbrzRefusal(Path(aName) + shape);
    add(JSONUnescape(key->Value()), JSONUnescape(value->Value()));
  }
  return true;
}

bool TbrzCommandArgs::List(const std::string& aName, std::vector<IbrzObjectJSON>& aItems) const {
  IbrzObjectJSON node = Node(aName);
  if (!node) return false;
  if (node->JSONType() != TbrzJSONtype::brzJSONList)
    throw TbrzRefusal(Path(aName) + " must be a list (got " + ShownValue(node) + ")");
  IbrzJSON items = node->JSONObject();
  aItems.clear();
  // Items are copied in order and not inspected; the caller checks each one.
  for (int i = 0; i < items->Count(); ++i) aItems.push_back(items->Item(i));
  return true;
}

bool TbrzCommandArgs::Payload(std::string& aBytes, std::string* aForm) const {
  return PayloadArg(aBytes, aForm, false);
}

bool TbrzCommandArgs::TakePayload(std::string& aBytes, std::string* aForm) const {
  return PayloadArg(aBytes, aForm, true);
}

bool TbrzCommandArgs::PayloadArg(std::string& aBytes, std::string* aForm, bool aTake) const {
  // All three forms are counted before any is read, so two forms are refused before any text is
  // moved out of the document.
  const int given = (Has("text") ? 1 : 0) + (Has("hex") ? 1 : 0) + (Has("base64") ? 1 : 0);
  if (given == 0) return false;
  if (given > 1) throw TbrzRefusal("give only one of \"text\", \"hex\" or \"base64\"");
  std::string text;
  // Text goes straight into aBytes. Hex and base64 go through a local string that is then moved
  // into the decoder.
  if (StringArg("text", aBytes, aTake)) {
    if (aForm) *aForm = "text";
  } else if (StringArg("hex", text, aTake)) {
    aBytes = DecodeHexStrict(std::move(text), Path("hex"));
    if (aForm) *aForm = "hex";
  } else if (StringArg("base64", text, aTake)) {
    aBytes = DecodeBase64Strict(std::move(text), Path("base64"));
    if (aForm) *aForm = "base64";
  }
  return true;
}

// Each byte needs two digits, so the write position never overtakes the read position. For
// example, "0A ff" gives the two bytes 0x0A and 0xFF with w ending at 2. A blank may even split a
// pair: "0 A" gives 0x0A.
std::string DecodeHexStrict(std::string aText, const std::string& aWhat) {
  // Two digits make one byte: the bytes are written behind the digits still to be read.
  size_t w = 0;
  int high = -1;
  for (const char c : aText) {
    // Blanks may group the digits.
    if (c == ' ') continue;
    const int digit = HexDigit(c);
    if (digit < 0) throw TbrzRefusal(aWhat + " is not hexadecimal (character '" + std::string(1, c) + "')");
    if (high < 0) {
      high = digit;
      continue;
    }
    aText[w++] = static_cast<char>(high * 16 + digit);
    high = -1;
  }
  if (high >= 0) throw TbrzRefusal(aWhat + " has an odd number of hex digits");
  aText.resize(w);
  return aText;
}

std::string DecodeBase64Strict(std::string aText, const std::string& aWhat) {
  size_t end = aText.size();
  while (end > 0 && aText[end - 1] == '=') --end;
  const size_t padding = aText.size() - end;
  // More than two '=' is refused. One leftover character is 6 bits, too few for a byte. Padded
  // text must total a multiple of 4. Unpadded text is accepted, for example 3 characters give 18
  // bits: two bytes, with 2 bits left over.
  if (padding > 2 || end % 4 == 1 || (padding > 0 && (end + padding) % 4 != 0))
    throw TbrzRefusal(aWhat + " is not valid base64");
  // Four characters make three bytes: the bytes are written behind the characters still to be read.
  size_t w = 0;
  uint32_t buffer = 0;
  int bits = 0;
  for (size_t i = 0; i < end; ++i) {
    const char c = aText[i];
    // An '=' before the trailing padding maps to -1 here and is refused.
    const int digit = Base64Digit(c);
    if (digit < 0) throw TbrzRefusal(aWhat + " is not valid base64 (character '" + std::string(1, c) + "')");
    // Each character adds 6 bits. Once 8 or more are waiting, the top 8 of them form a byte, and
    // older bits are masked away by 0xFF. Fewer than 8 bits left at the end are dropped.
    buffer = (buffer << 6) | static_cast<uint32_t>(digit);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      aText[w++] = static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  aText.resize(w);
  return aText;
}

// Checks run in this order and the first problem found is returned. An empty topic passes only
// when an alias is given. 65535 is the most a two-byte MQTT length prefix can hold.
std::string PublishTopicProblem(const std::string& aTopic, bool aAliasGiven) {
  if (aTopic.empty() && !aAliasGiven) return "topic must not be empty";
  if (aTopic.size() > 65535) return "topic is longer than 65535 bytes (" + std::to_string(aTopic.size()) + ")";
  if (!IsValidUTF8(aTopic)) return "topic is not valid UTF-8";
  if (aTopic.find('\0') != std::string::npos) return "topic must not contain U+0000";
  if (aTopic.find_first_of("+#") != std::string::npos)
    return "topic \"" + aTopic + "\" has a wildcard (+ or #); wildcards are for subscriptions";
  return {};
}

std::string TopicFilterProblem(const std::string& aFilter) {
  if (aFilter.empty()) return "topic filter must not be empty";
  if (aFilter.size() > 65535) return "topic filter is longer than 65535 bytes (" + std::to_string(aFilter.size()) + ")";
  if (!IsValidUTF8(aFilter)) return "topic filter is not valid UTF-8";
  if (aFilter.find('\0') != std::string::npos) return "topic filter must not contain U+0000";
  // Splits the filter at each '/'. Empty levels pass, so "a//b" is fine. "a/#" and "+/+" pass,
  // while "a/#/b" and "a+/b" are refused.
  size_t start = 0;
  for (;;) {
    const size_t end = aFilter.find('/', start);
    const std::string level = aFilter.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const bool last = end == std::string::npos;
    if (level.find('#') != std::string::npos && (level != "#" || !last))
      return "topic filter \"" + aFilter + "\": # must be a whole level and the last one";
    if (level.find('+') != std::string::npos && level != "+")
      return "topic filter \"" + aFilter + "\": + must be a whole level";
    if (last) break;
    start = end + 1;
  }
  return {};
}

}  // namespace brz
