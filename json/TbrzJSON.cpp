/*
 * Builds and writes the lenient command document: TbrzJSON keeps an ordered vector of shared
 * nodes, and each TbrzObjectJSON holds either a scalar's stored text or a nested TbrzJSON created
 * on demand. Every AddPair, AddObject and AddArray goes through Add, which may escape names and
 * plain strings, then either replaces the value of the first node with that name or appends a new
 * node. Writing runs from TbrzJSON::AppendText through AppendNodes into each node's AppendText,
 * which descends into nested documents, all appending to one output string.
 */
#include "json/TbrzJSON.h"

#include <charconv>
#include <cmath>

#include "json/JSONEscape.h"

namespace brz {

namespace {

// Only the first byte counts: "[1" or "{x" qualify, while " {}" with a leading blank does not.
bool StartsWithJSON(const std::string& text) {
  return !text.empty() && (text.front() == '{' || text.front() == '[');
}

bool HoldsDocument(TbrzJSONtype kind) {
  return kind == TbrzJSONtype::brzJSONObject || kind == TbrzJSONtype::brzJSONList;
}

std::string NumberText(double value) {
  // NaN and infinity have no JSON number form.
  if (!std::isfinite(value)) return "null";
  // std::to_chars with no format gives the shortest text that reads back to the same double, so
  // 0.1 becomes "0.1", and that text fits in 32 bytes.
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

}  // namespace

IbrzJSON NewJSONDocument() { return std::make_shared<TbrzJSON>(); }

// Appends the nodes separated by ','. A node that writes nothing also gets no separator, and a
// node text that already left a ',' behind gets no second one.
void TbrzJSON::AppendNodes(std::string& out, const std::vector<IbrzObjectJSON>& nodes, bool named) {
  // start marks where this list begins in out, so a separator is only added after an earlier node
  // of this call, never before the first.
  const size_t start = out.size();
  for (const auto& node : nodes) {
    const size_t before = out.size();
    // A trailing ',' left by the previous node serves as the separator. Example: nodes writing
    // "1", nothing and "2" give "1,2", because the empty node's ',' is removed below.
    if (before > start && out.back() != ',') out += ',';
    const size_t separated = out.size();
    node->AppendText(out, named);
    // resize(before) drops the separator that was added for a node that wrote nothing.
    if (out.size() == separated) out.resize(before);
  }
}

// --- node -------------------------------------------------------------------------------------

const IbrzJSON& TbrzObjectJSON::JSONObject() {
  // Creating the nested document turns a scalar or undefined node into an object; a list keeps its
  // kind.
  if (!FJSONObject) FJSONObject = std::make_shared<TbrzJSON>();
  if (FJSONType != TbrzJSONtype::brzJSONList) FJSONType = TbrzJSONtype::brzJSONObject;
  return FJSONObject;
}

// Node, SetNode, Item and SetItem all go through JSONObject, so even a lookup on a scalar node
// creates an empty nested document and makes the node an object.
IbrzObjectJSON TbrzObjectJSON::Node(const std::string& name) { return JSONObject()->Node(name); }

void TbrzObjectJSON::SetNode(const std::string& name, IbrzObjectJSON node) {
  JSONObject()->SetNode(name, std::move(node));
}

IbrzObjectJSON TbrzObjectJSON::Item(int index) { return JSONObject()->Item(index); }

void TbrzObjectJSON::SetItem(int index, IbrzObjectJSON node) { JSONObject()->SetItem(index, std::move(node)); }

std::string TbrzObjectJSON::Value() {
  switch (FJSONType) {
    case TbrzJSONtype::brzJSONObject:
      return JSONObject()->Text();
    case TbrzJSONtype::brzJSONList: {
      const IbrzJSON nested = JSONObject();
      // A nested document made by the reader for a list has no array flag of its own, so it is set
      // here before Text chooses brackets and bare elements.
      nested->SetIsArray(true);
      return nested->Text();
    }
    default:
      return FValue;
  }
}

// Unlike JSONObject, Count never creates the nested document; without one the count is 0.
int TbrzObjectJSON::Count() const { return FJSONObject ? FJSONObject->Count() : 0; }

std::string TbrzObjectJSON::NamedText() const {
  std::string out;
  AppendText(out, true);
  return out;
}

std::string TbrzObjectJSON::BareText() const {
  std::string out;
  AppendText(out, false);
  return out;
}

void TbrzObjectJSON::AppendText(std::string& out, bool named) const {
  // The name is written as stored; Add escapes it beforehand only when the document's
  // EscapeStrings is on.
  const auto appendName = [&] {
    out += '"';
    out += FName;
    out += "\":";
  };
  switch (FJSONType) {
    case TbrzJSONtype::brzJSONObject:
      if (named) appendName();
      if (FJSONObject) FJSONObject->AppendText(out);
      else out += "{}";
      break;
    case TbrzJSONtype::brzJSONList:
      // A list with an empty name, such as an array element, writes no name even when named text
      // is asked for.
      if (named && !FName.empty()) appendName();
      out += '[';
      // Elements are written bare through AppendNodes directly, so the nested document's array
      // flag plays no part here.
      if (FJSONObject) TbrzJSON::AppendNodes(out, FJSONObject->FData, false);
      out += ']';
      break;
    case TbrzJSONtype::brzJSONString:
      if (named) appendName();
      // The reader stores strings without their quotes and embedded JSON is stored unquoted, so
      // quotes are added only here. Example: abc is written "abc", while {"a":1} from Add stays as
      // it is.
      if (FQuoted && (FValue.empty() || FValue.front() != '"')) {
        out += '"';
        out += FValue;
        out += '"';
      } else {
        out += FValue;
      }
      break;
    case TbrzJSONtype::brzJSONNumber:
      if (named) appendName();
      // Every ',' becomes '.', so a stored "1,5" is written 1.5.
      for (const char c : FValue) out += c == ',' ? '.' : c;
      break;
    case TbrzJSONtype::brzJSONBoolean:
      if (named) appendName();
      out += FValue;
      break;
    case TbrzJSONtype::brzJSONNull:
      // An added null element stores no text; writing nothing would drop the element.
      if (named) {
        appendName();
        out += "null";
      } else {
        out += FValue.empty() ? std::string("null") : FValue;
      }
      break;
    case TbrzJSONtype::brzJSONUndefined:
      // An undefined node writes nothing, and AppendNodes then drops its separator too.
      break;
  }
}

// --- document ---------------------------------------------------------------------------------

const IbrzObjectJSON& TbrzJSON::Node(const std::string& name) const {
  // A static empty pointer lets the method return a reference even when no node matches.
  static const IbrzObjectJSON kNone;
  for (const auto& node : FData) {
    // Linear search; with duplicate names only the first one is ever found.
    if (node->FName == name) return node;
  }
  return kNone;
}

void TbrzJSON::SetNode(const std::string& name, IbrzObjectJSON node) {
  if (!node) return;
  for (auto& existing : FData) {
    if (existing->FName == name) {
      existing = std::move(node);
      return;
    }
  }
}

IbrzObjectJSON TbrzJSON::Item(int index) const {
  // Negative or too large indexes give an empty pointer instead of throwing.
  if (index < 0 || index >= Count()) return nullptr;
  return FData[static_cast<size_t>(index)];
}

void TbrzJSON::SetItem(int index, IbrzObjectJSON node) {
  if (!node || index < 0 || index >= Count()) return;
  FData[static_cast<size_t>(index)] = std::move(node);
}

std::string TbrzJSON::Text() const {
  std::string out;
  AppendText(out);
  return out;
}

void TbrzJSON::AppendText(std::string& out) const {
  // Members get names only in an object; array elements are written bare.
  out += FIsArray ? '[' : '{';
  AppendNodes(out, FData, !FIsArray);
  out += FIsArray ? ']' : '}';
}

IbrzObjectJSON TbrzJSON::Add(const std::string& name, const std::string& value, TbrzJSONtype kind) {
  const bool isString = kind == TbrzJSONtype::brzJSONString;
  // Embedded JSON is written as it stands, so escaping it would corrupt it.
  const bool embedded = isString && StartsWithJSON(value);
  // Only plain strings are escaped, and only when the document asks for it; numbers, booleans and
  // embedded JSON keep their text.
  const std::string stored = isString && FEscapeStrings && !embedded ? JSONEscapeASCII(value) : value;
  // The name is escaped before the lookup, so it is compared with names as they were stored.
  const std::string storedName = FEscapeStrings ? JSONEscapeASCII(name) : name;

  // On a match nothing is appended and the existing node is returned, so names added through Add
  // stay unique.
  if (IbrzObjectJSON existing = Node(storedName)) {
    // Replacement keeps the kind; a node holding a document takes the new text as its content.
    if (HoldsDocument(existing->FJSONType)) {
      // Object and list nodes parse the unescaped value as their new content, whatever kind was
      // passed in.
      existing->JSONObject()->Read(value);
    } else {
      existing->FValue = stored;
      // Only a string replacing a string changes the quoting; a node of another kind just takes
      // the new text.
      if (isString && existing->FJSONType == TbrzJSONtype::brzJSONString) existing->FQuoted = !embedded;
    }
    return existing;
  }

  auto node = std::make_shared<TbrzObjectJSON>();
  node->FName = storedName;
  node->FJSONType = kind;
  if (HoldsDocument(kind)) {
    // A text that does not fit ends the parse quietly, keeping the nodes read so far.
    node->JSONObject()->Read(value);
  } else {
    node->FValue = stored;
    node->FQuoted = !embedded;
  }
  Append(node);
  return node;
}

IbrzObjectJSON TbrzJSON::AddPair(const std::string& name, const std::string& text) {
  return Add(name, text, TbrzJSONtype::brzJSONString);
}

IbrzObjectJSON TbrzJSON::AddPair(const std::string& name, const char* text) {
  // A null pointer is taken as an empty string.
  return Add(name, text ? std::string(text) : std::string(), TbrzJSONtype::brzJSONString);
}

IbrzObjectJSON TbrzJSON::AddPair(const std::string& name, int32_t value) {
  return Add(name, std::to_string(value), TbrzJSONtype::brzJSONNumber);
}

IbrzObjectJSON TbrzJSON::AddPair(const std::string& name, int64_t value) {
  return Add(name, std::to_string(value), TbrzJSONtype::brzJSONNumber);
}

IbrzObjectJSON TbrzJSON::AddPair(const std::string& name, double value) {
  // NaN and infinity are stored as the text null, while the node stays a number.
  return Add(name, NumberText(value), TbrzJSONtype::brzJSONNumber);
}

IbrzObjectJSON TbrzJSON::AddPair(const std::string& name, bool value) {
  return Add(name, value ? "true" : "false", TbrzJSONtype::brzJSONBoolean);
}

// The null member stores no text; AppendText writes null for it.
IbrzObjectJSON TbrzJSON::AddPair(const std::string& name) { return Add(name, "", TbrzJSONtype::brzJSONNull); }

IbrzObjectJSON TbrzJSON::AddObject(const std::string& name, const std::string& text) {
  return Add(name, text, TbrzJSONtype::brzJSONObject);
}

IbrzObjectJSON TbrzJSON::AddArray(const std::string& name, const std::string& text) {
  return Add(name, text, TbrzJSONtype::brzJSONList);
}

}  // namespace brz
