/*
 * Keeps a protocol object's optional Guid prefix and its comma-separated names under one lock, and
 * turns them into the names offered in a handshake and the test that picks a connection's protocol
 * object. OfferedProtocolText and MatchingProtocolObjects walk a client's attached objects in
 * order, skip any whose AsProtocol gives null, and join the offered names or collect the objects
 * whose names match.
 */
#include "framework/TbrzWSProtocol.h"

#include "common/Text.h"

namespace brz {

namespace {

// Splits at every comma without trimming and keeps empty pieces: "a,,b" gives "a", "", "b", and an
// empty text gives one empty name.
std::vector<std::string> SplitNames(const std::string& aText) {
  std::vector<std::string> names;
  size_t start = 0;
  while (true) {
    const size_t comma = aText.find(',', start);
    names.push_back(aText.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return names;
}

}  // namespace

std::string TbrzWSProtocol::Guid() const {
  std::lock_guard<std::mutex> guard(FNameLock);
  return FGuid;
}

void TbrzWSProtocol::SetGuid(const std::string& aValue) {
  std::lock_guard<std::mutex> guard(FNameLock);
  FGuid = aValue;
}

std::string TbrzWSProtocol::Protocol() const {
  std::lock_guard<std::mutex> guard(FNameLock);
  return FProtocol;
}

void TbrzWSProtocol::SetProtocol(const std::string& aValue) {
  std::lock_guard<std::mutex> guard(FNameLock);
  FProtocol = aValue;
}

std::vector<std::string> TbrzWSProtocol::OfferedNames() const {
  const std::string guid = Guid();
  std::vector<std::string> names;
  // With Guid "g" and Protocol "mqtt,chat" this gives "g.mqtt" and "g.chat"; with no Guid, "mqtt"
  // and "chat".
  for (const std::string& name : SplitNames(Protocol())) names.push_back(guid.empty() ? name : guid + "." + name);
  return names;
}

bool TbrzWSProtocol::MatchesProtocol(const std::string& aProtocolText) const {
  // Asked on every delivery: the names are compared in place, under one lock.
  std::lock_guard<std::mutex> guard(FNameLock);
  const auto matches = [&](std::string_view name) {
    if (SameText(aProtocolText, name)) return true;
    return !FGuid.empty() && SameText(aProtocolText, FGuid + "." + std::string(name));
  };
  // The whole Protocol text is tried first, so a list such as "a,b" also matches the text "a,b"
  // itself.
  if (matches(FProtocol)) return true;
  // A single name has already been tried whole, so it is not split again.
  if (FProtocol.find(',') == std::string::npos) return false;
  for (const std::string& name : SplitNames(FProtocol))
    if (matches(name)) return true;
  return false;
}

std::string OfferedProtocolText(const std::vector<TbrzWSComponent_Base*>& aObjects) {
  std::string text;
  for (TbrzWSComponent_Base* object : aObjects) {
    const auto* protocol = object->AsProtocol();
    if (!protocol) continue;
    for (const std::string& name : protocol->OfferedNames()) {
      if (!text.empty()) text += ",";
      text += name;
    }
  }
  return text;
}

std::vector<TbrzWSComponent_Base*> MatchingProtocolObjects(const std::vector<TbrzWSComponent_Base*>& aObjects,
                                                           const std::string& aProtocolText, bool aFirstOnly) {
  std::vector<TbrzWSComponent_Base*> matches;
  for (TbrzWSComponent_Base* object : aObjects) {
    const auto* protocol = object->AsProtocol();
    if (!protocol || !protocol->MatchesProtocol(aProtocolText)) continue;
    matches.push_back(object);
    // Stops after the first match, so the vector then holds at most one object.
    if (aFirstOnly) break;
  }
  return matches;
}

}  // namespace brz
