#include "app/TerminalState.h"

#include <algorithm>

#include "app/TerminalMessages.h"
#include "app/TerminalShortCommands.h"
#include "json/JSONEscape.h"
#include "json/TbrzJSON.h"

namespace brz {

namespace {

// Where the value of the first member aName starts (after the colon and blanks), or npos.
size_t MemberValue(std::string_view aLine, std::string_view aName) {
  std::string key = "\"" + std::string(aName) + "\":";
  size_t at = aLine.find(key);
  if (at == std::string_view::npos) return at;
  at += key.size();
  while (at < aLine.size() && aLine[at] == ' ') ++at;
  return at;
}

// The first number after member aName, or aDefault.
long NumberMember(std::string_view aLine, std::string_view aName, long aDefault) {
  size_t at = MemberValue(aLine, aName);
  if (at == std::string_view::npos || at >= aLine.size()) return aDefault;
  bool negative = aLine[at] == '-';
  if (negative) ++at;
  if (at >= aLine.size() || aLine[at] < '0' || aLine[at] > '9') return aDefault;
  long value = 0;
  for (; at < aLine.size() && aLine[at] >= '0' && aLine[at] <= '9' && value < 100000; ++at) value = value * 10 + (aLine[at] - '0');
  return negative ? -value : value;
}

std::string NodeText(const IbrzObjectJSON& aNode) { return aNode ? JSONUnescape(aNode->Value()) : std::string(); }

// The filters of a subscribe or unsubscribe command: "topic", or "topics" as strings or objects.
std::vector<std::string> CommandFilters(const IbrzJSON& aParams) {
  std::vector<std::string> filters;
  if (!aParams) return filters;
  if (IbrzObjectJSON topic = aParams->Node("topic"); topic && topic->JSONType() == TbrzJSONtype::brzJSONString)
    filters.push_back(NodeText(topic));
  if (IbrzObjectJSON topics = aParams->Node("topics"); topics && topics->JSONType() == TbrzJSONtype::brzJSONList) {
    const IbrzJSON list = topics->JSONObject();
    for (int i = 0; i < list->Count(); ++i) {
      IbrzObjectJSON item = list->Item(i);
      if (item->JSONType() == TbrzJSONtype::brzJSONString) filters.push_back(NodeText(item));
      else if (item->JSONType() == TbrzJSONtype::brzJSONObject) filters.push_back(NodeText(item->JSONObject()->Node("topic")));
    }
  }
  return filters;
}

bool StartsWith(std::string_view aText, std::string_view aStart) { return aText.substr(0, aStart.size()) == aStart; }

const std::vector<std::string>& JSONNames() {
  // Members and command names of the JSON command language, for completion inside {...}.
  static const std::vector<std::string> names = {
      "message", "protocol", "params", "mqtt", "open", "close", "write", "broadcast", "heartbeat", "watchdog",
      "tls", "proxy", "websocket", "api", "authentication", "session", "will", "subscribe", "unsubscribe",
      "publish", "disconnect", "wait", "output", "auth", "url", "code", "text", "hex", "base64", "enabled",
      "interval", "verify", "ca", "capath", "cert", "key", "keypassword", "servername", "alpn", "ciphers",
      "version", "headers", "compression", "username", "password", "clientid", "cleansession", "sessionexpiry",
      "resubscribe", "inflight", "properties", "topic", "topics", "qos", "retain", "nolocal", "retainaspublished",
      "retainhandling", "reasoncode", "event", "count", "timeout", "match", "details", "timestamps", "errors",
      "token", "responsetopic", "correlationdata", "messageexpiry", "contenttype", "payloadformat",
      "userproperties", "topicalias", "subscriptionidentifier"};
  return names;
}

void AddMatches(std::vector<std::string>& aOut, std::string_view aWord, const std::vector<std::string>& aNames) {
  for (const std::string& name : aNames)
    if (StartsWith(name, aWord)) aOut.push_back(name);
}

void AddTopics(std::vector<std::string>& aOut, std::string_view aWord, const std::set<std::string>& aTopics) {
  for (auto it = aTopics.lower_bound(std::string(aWord)); it != aTopics.end() && StartsWith(*it, aWord); ++it)
    aOut.push_back(*it);
}

}  // namespace

std::string EventMember(std::string_view aLine, std::string_view aName) {
  const size_t at = MemberValue(aLine, aName);
  if (at == std::string_view::npos || at >= aLine.size() || aLine[at] != '"') return std::string();
  size_t end = at + 1;
  while (end < aLine.size() && aLine[end] != '"') end += aLine[end] == '\\' ? 2 : 1;
  if (end >= aLine.size()) return std::string();
  return JSONUnescape(aLine.substr(at + 1, end - at - 1));
}

void TbrzTerminalState::NoteTopic(const std::string& aTopic) {
  if (aTopic.empty() || FTopics.size() >= kMaxTopics) return;
  FTopics.insert(aTopic);
}

void TbrzTerminalState::NoteCommand(std::string_view aLine) {
  IbrzJSON doc = NewJSONDocument();
  doc->Read(std::string(aLine));
  const std::string message = NodeText(doc->Node("message"));
  IbrzObjectJSON paramsNode = doc->Node("params");
  const IbrzJSON params =
      paramsNode && paramsNode->JSONType() == TbrzJSONtype::brzJSONObject ? paramsNode->JSONObject() : nullptr;
  if (message == "open") {
    FConnection = TConnection::Connecting;
    FURL = params ? NodeText(params->Node("url")) : std::string();
  } else if (message == "close" || message == "disconnect") {
    FConnection = TConnection::NotConnected;
    FSubscribed.clear();
  } else if (message == "subscribe") {
    for (const std::string& filter : CommandFilters(params)) {
      FPendingSubscribe.push_back(filter);
      NoteTopic(filter);
    }
  } else if (message == "unsubscribe") {
    for (const std::string& filter : CommandFilters(params)) FPendingUnsubscribe.push_back(filter);
  } else if (message == "publish" && params) {
    NoteTopic(NodeText(params->Node("topic")));
  }
}

void TbrzTerminalState::NoteOutput(std::string_view aLine) {
  if (!StartsWith(aLine, "{\"event\": \"")) return;
  const std::string event = EventMember(aLine, "event");
  const long code = NumberMember(aLine, "reasoncode", 0);
  if (event == "publish") {
    NoteTopic(EventMember(aLine, "topic"));
  } else if (event == "connect") {
    FConnection = code == 0 ? TConnection::Connected : TConnection::NotConnected;
  } else if (event == "disconnected") {
    FConnection = TConnection::NotConnected;
    FSubscribed.clear();
    FPendingSubscribe.clear();
    FPendingUnsubscribe.clear();
  } else if (event == "error" && FConnection == TConnection::Connecting) {
    // A connection that could not be made (refused, unreachable, TLS) ends in an error line alone.
    FConnection = TConnection::NotConnected;
  } else if (event == "options") {
    const std::string version = EventMember(aLine, "version");
    if (!version.empty()) FVersion = version;
  } else if (event == "subscribe" && !FPendingSubscribe.empty()) {
    if (code < 128) FSubscribed.insert(FPendingSubscribe.front());
    FPendingSubscribe.pop_front();
  } else if (event == "unsubscribe" && !FPendingUnsubscribe.empty()) {
    FSubscribed.erase(FPendingUnsubscribe.front());
    FPendingUnsubscribe.pop_front();
  }
}

std::string TbrzTerminalState::Prompt() const {
  std::string prompt;
  switch (FConnection) {
    case TConnection::NotConnected:
      prompt = msg::kPromptNotConnected;
      break;
    case TConnection::Connecting:
      prompt = msg::kPromptConnecting + FURL;
      break;
    case TConnection::Connected:
      prompt = FURL + msg::kPromptMQTT + FVersion;
      break;
  }
  if (!FSubscribed.empty())
    prompt += " " + std::to_string(FSubscribed.size()) + msg::kPromptSubscription + (FSubscribed.size() == 1 ? "" : "s");
  return prompt + msg::kPromptEnd;
}

std::string_view LineColour(std::string_view aLine) {
  if (!StartsWith(aLine, "{\"event\": \"")) {
    // Diagnostics printed for people: exception lines and refusals.
    if (StartsWith(aLine, "E") && aLine.find(": ") != std::string_view::npos && aLine.find(' ') > aLine.find(':'))
      return kColourError;
    return "";
  }
  const std::string event = EventMember(aLine, "event");
  const long code = NumberMember(aLine, "reasoncode", 0);
  if (event == "error" || code >= 128) return kColourError;
  if (event == "connect") return code == 0 ? "\x1b[32m" : kColourError;  // green
  if (event == "connected") return "\x1b[32m";
  if (event == "disconnected") return "\x1b[33m";  // yellow
  if (event == "publish" || event == "message") return "\x1b[36m";  // cyan
  if (event == "puback" || event == "pubrec" || event == "pubrel" || event == "pubcomp" || event == "subscribe" ||
      event == "unsubscribe")
    return "\x1b[34m";  // blue
  if (event == "wait") return EventMember(aLine, "result") == "done" ? "" : "\x1b[33m";
  return "";
}

std::string CommonPrefix(const std::vector<std::string>& aCandidates) {
  if (aCandidates.empty()) return std::string();
  std::string prefix = aCandidates.front();
  for (const std::string& c : aCandidates) {
    size_t n = 0;
    while (n < prefix.size() && n < c.size() && prefix[n] == c[n]) ++n;
    prefix.resize(n);
  }
  // Never end inside a UTF-8 sequence.
  while (!prefix.empty() && (static_cast<unsigned char>(prefix.back()) & 0xC0) == 0x80) prefix.pop_back();
  if (!prefix.empty() && (static_cast<unsigned char>(prefix.back()) & 0xC0) == 0xC0) prefix.pop_back();
  return prefix;
}

TbrzCompletion CompleteTerminalLine(std::string_view aLine, size_t aCursor, const std::set<std::string>& aTopics) {
  TbrzCompletion result;
  aCursor = std::min(aCursor, aLine.size());
  const std::string_view before = aLine.substr(0, aCursor);
  const size_t first = before.find_first_not_of(" \t");
  if (first != std::string_view::npos && before[first] == '{') {
    // Inside a JSON line the word is what follows the last quote: member names, command names, topics.
    result.JSON = true;
    const size_t quote = before.rfind('"');
    if (quote == std::string_view::npos) return result;
    result.WordStart = quote + 1;
    const std::string_view word = before.substr(result.WordStart);
    if (word.find_first_of(" ,:{}[]") != std::string_view::npos) return result;
    AddMatches(result.Candidates, word, JSONNames());
    AddTopics(result.Candidates, word, aTopics);
  } else {
    const size_t blank = before.find_last_of(" \t");
    result.WordStart = blank == std::string_view::npos ? 0 : blank + 1;
    std::string_view word = before.substr(result.WordStart);
    std::vector<std::string> words;
    std::string error;
    SplitShortWords(before.substr(0, result.WordStart), words, error);
    if (words.empty()) {
      AddMatches(result.Candidates, word, ShortCommandNames());
    } else {
      std::string command = words.front();
      for (char& c : command) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      // A topic may be typed in quotes ('a/#'): the quote stays, the rest is completed.
      if (!word.empty() && (word.front() == '\'' || word.front() == '"')) {
        ++result.WordStart;
        word.remove_prefix(1);
      }
      if (!word.empty() && word.front() == '-') AddMatches(result.Candidates, word, ShortCommandOptions(command));
      else if (command == "help" && words.size() == 1) AddMatches(result.Candidates, word, ShortCommandNames());
      else if (ShortOptionTakesTopic(command, words.back()) || command == "sub" || command == "unsub")
        AddTopics(result.Candidates, word, aTopics);
    }
  }
  std::sort(result.Candidates.begin(), result.Candidates.end());
  result.Candidates.erase(std::unique(result.Candidates.begin(), result.Candidates.end()), result.Candidates.end());
  return result;
}

}  // namespace brz
