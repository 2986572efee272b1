/*
 * Turns a typed short command (pub, sub, unsub, con, dis, rr, help) into the JSON command lines
 * the program runs, or into a text to show. TranslateShortCommand reads the first word
 * case-insensitively and finds its spec in a static table. It then splits the whole line
 * shell-like with SplitShortWords, matches options against the spec into TParsed, and hands that
 * to the builder for the command. Every refusal is thrown as TShortError and caught once in
 * TranslateShortCommand, which turns it into an error text with no lines. The same table feeds
 * completion through ShortCommandNames, ShortCommandOptions and ShortOptionTakesTopic.
 */
#include "app/TerminalShortCommands.h"

#include <cstdint>
#include <iterator>
#include <utility>

#include "app/TerminalMessages.h"
#include "app/Usage.h"
#include "json/JSONEscape.h"

namespace brz {

namespace {

// One option of a command. Short is null for long-only options, and lookups compare both names;
// Value false makes it a flag.
struct TOption {
  const char* Short;  // "-t", or nullptr
  const char* Long;   // "--topic"
  bool Value;         // takes the next word as its value
  bool Topic;         // its value is a topic (completion)
};

struct TCommandSpec {
  const char* Name;
  std::vector<TOption> Options;
  // Help points to a static array of HelpLines strings.
  const char* const* Help;
  size_t HelpLines;
};

// Taking the help array by reference lets N be its length: kShortHelpDis gives 2.
template <size_t N>
TCommandSpec Spec(const char* aName, std::vector<TOption> aOptions, const char* const (&aHelp)[N]) {
  return TCommandSpec{aName, std::move(aOptions), aHelp, N};
}

const std::vector<TCommandSpec>& Specs() {
  // Built on first use and kept for the process; its order is the order ShortCommandNames returns.
  static const std::vector<TCommandSpec> specs = {
      Spec("pub",
           {{"-t", "--topic", true, true},
            {"-m", "--message", true, false},
            {"-n", "--null-message", false, false},
            {"-q", "--qos", true, false},
            {"-r", "--retain", false, false}},
           msg::kShortHelpPub),
      Spec("sub", {{"-t", "--topic", true, true}, {"-q", "--qos", true, false}}, msg::kShortHelpSub),
      Spec("unsub", {{"-t", "--topic", true, true}}, msg::kShortHelpUnsub),
      Spec("con",
           {{"-L", "--url", true, false},
            {"-h", "--host", true, false},
            {"-p", "--port", true, false},
            {"-V", "--protocol-version", true, false},
            {"-i", "--id", true, false},
            {"-u", "--username", true, false},
            {"-P", "--pw", true, false},
            {"-k", "--keepalive", true, false},
            {"-c", "--disable-clean-session", false, false},
            {"-x", "--session-expiry-interval", true, false},
            {nullptr, "--cafile", true, false},
            {nullptr, "--capath", true, false},
            {nullptr, "--cert", true, false},
            {nullptr, "--key", true, false},
            {nullptr, "--insecure", false, false},
            {nullptr, "--tls-version", true, false},
            {nullptr, "--will-topic", true, true},
            {nullptr, "--will-payload", true, false},
            {nullptr, "--will-qos", true, false},
            {nullptr, "--will-retain", false, false}},
           msg::kShortHelpCon),
      Spec("dis", {}, msg::kShortHelpDis),
      Spec("rr",
           {{"-t", "--topic", true, true},
            {"-e", "--response-topic", true, true},
            {"-m", "--message", true, false},
            {"-n", "--null-message", false, false},
            {"-q", "--qos", true, false},
            {"-W", "--timeout", true, false}},
           msg::kShortHelpRr),
      Spec("help", {}, msg::kShortHelpHelp),
  };
  return specs;
}

// The match is exact and case-sensitive; TranslateShortCommand lowercases the name before calling.
const TCommandSpec* FindSpec(std::string_view aName) {
  for (const TCommandSpec& entry : Specs())
    if (aName == entry.Name) return &entry;
  return nullptr;
}

// The parsed words of one short command: each option by its long name, in order; and the words
// that are no option.
struct TParsed {
  // Pairs of long name and value (empty for a flag), in the order typed, so Last sees the final
  // repeat.
  std::vector<std::pair<std::string, std::string>> Options;
  std::vector<std::string> Words;

  bool Has(std::string_view aLong) const {
    for (const auto& o : Options)
      if (o.first == aLong) return true;
    return false;
  }
  // The last value given for the option, or nullptr.
  const std::string* Last(std::string_view aLong) const {
    // Keeps overwriting, so the last one wins: "-q 1 -q 2" gives "2".
    const std::string* found = nullptr;
    for (const auto& o : Options)
      if (o.first == aLong) found = &o.second;
    return found;
  }
  std::vector<std::string> All(std::string_view aLong) const {
    // Every value in typed order; this is how repeated -t filters are collected.
    std::vector<std::string> values;
    for (const auto& o : Options)
      if (o.first == aLong) values.push_back(o.second);
    return values;
  }
};

// A refused line: the exception carries the text shown to the person typing.
struct TShortError {
  std::string Text;
};

// Starts at 1 because word 0 is the command name. A word shorter than 2 or not starting with '-'
// is a plain word, so a lone "-" is kept as a word. A value is taken from the next word whatever
// it looks like: "-m -x" sets the message to "-x".
TParsed ParseOptions(const TCommandSpec& aSpec, const std::vector<std::string>& aWords) {
  TParsed parsed;
  for (size_t i = 1; i < aWords.size(); ++i) {
    const std::string& word = aWords[i];
    if (word.size() < 2 || word[0] != '-') {
      parsed.Words.push_back(word);
      continue;
    }
    // --name=value
    std::string name = word;
    std::string inlineValue;
    bool hasInline = false;
    // A prefix test. Only long options split at '=', so "-q=1" is looked up whole and refused as
    // unknown.
    if (word.rfind("--", 0) == 0) {
      if (const size_t eq = word.find('='); eq != std::string::npos) {
        name = word.substr(0, eq);
        inlineValue = word.substr(eq + 1);
        hasInline = true;
      }
    }
    const TOption* option = nullptr;
    for (const TOption& o : aSpec.Options)
      if ((o.Short && name == o.Short) || name == o.Long) option = &o;
    if (!option) throw TShortError{std::string(aSpec.Name) + ": " + msg::kShortUnknownOption + word};
    std::string value;
    if (option->Value) {
      if (hasInline) {
        value = inlineValue;
      } else {
        if (i + 1 >= aWords.size()) throw TShortError{std::string(aSpec.Name) + ": " + msg::kShortMissingValue + word};
        value = aWords[++i];
      }
    } else if (hasInline) {
      throw TShortError{std::string(aSpec.Name) + ": " + msg::kShortUnknownOption + word};
    }
    // Stored under the long name, so "-t" and "--topic" land on the same key.
    parsed.Options.emplace_back(option->Long, value);
  }
  return parsed;
}

// Makes a JSON string literal, quotes included, from arbitrary text.
std::string Quoted(std::string_view aText) { return "\"" + JSONEscapeUTF8(aText) + "\""; }

// Only decimal digits, with no sign. At most 12 digits keeps value*10 far inside int64 before the
// range check. Leading zeros pass: "0080" gives 80, and "65536" against a maximum of 65535 is
// refused.
int64_t Number(const std::string& aCommand, const std::string& aText, int64_t aMin, int64_t aMax) {
  if (aText.empty() || aText.size() > 12) throw TShortError{aCommand + ": " + msg::kShortBadNumber + aText};
  int64_t value = 0;
  for (char c : aText) {
    if (c < '0' || c > '9') throw TShortError{aCommand + ": " + msg::kShortBadNumber + aText};
    value = value * 10 + (c - '0');
  }
  if (value < aMin || value > aMax) throw TShortError{aCommand + ": " + msg::kShortBadNumber + aText};
  return value;
}

int QoS(const std::string& aCommand, const TParsed& aParsed, std::string_view aLong) {
  const std::string* text = aParsed.Last(aLong);
  if (!text) return 0;
  // Only the exact texts "0", "1" and "2" pass; "01" is refused, and an absent option means QoS 0.
  if (*text == "0" || *text == "1" || *text == "2") return (*text)[0] - '0';
  throw TShortError{aCommand + ": " + msg::kShortBadQoS + *text};
}

void NoWords(const std::string& aCommand, const TParsed& aParsed) {
  // Only the first stray word is named in the error.
  if (!aParsed.Words.empty()) throw TShortError{aCommand + ": " + msg::kShortExtraWord + aParsed.Words.front()};
}

std::string Payload(const std::string& aCommand, const TParsed& aParsed) {
  const std::string* text = aParsed.Last("--message");
  // -m and -n exclude each other. An explicit empty -m '' is accepted as an empty payload.
  if (text && aParsed.Has("--null-message")) throw TShortError{aCommand + ": " + msg::kShortMessageTwice};
  // As the one-line commands: an empty payload is asked for with -n, never sent by a forgotten -m.
  if (!text && !aParsed.Has("--null-message")) throw TShortError{aCommand + ": " + msg::kShortMissingMessage};
  return text ? *text : std::string();
}

std::string PublishLine(const std::string& aTopic, const std::string& aText, int aQoS, bool aRetain,
                        const std::string& aProperties) {
  return "{\"message\":\"publish\", \"protocol\":\"mqtt\", \"params\":{\"topic\":" + Quoted(aTopic) +
         ", \"text\":" + Quoted(aText) + ", \"qos\":" + std::to_string(aQoS) +
         ", \"retain\":" + (aRetain ? "true" : "false") + aProperties + "}}";
}

std::string SubscribeLine(const std::vector<std::string>& aFilters, int aQoS) {
  // One filter gives "topic" and "qos" params; several give a "topics" array with the same QoS on
  // each. Topics has already refused an empty list.
  std::string line = "{\"message\":\"subscribe\", \"protocol\":\"mqtt\", \"params\":{";
  if (aFilters.size() == 1) return line + "\"topic\":" + Quoted(aFilters[0]) + ", \"qos\":" + std::to_string(aQoS) + "}}";
  line += "\"topics\":[";
  for (size_t i = 0; i < aFilters.size(); ++i) {
    if (i) line += ", ";
    line += "{\"topic\":" + Quoted(aFilters[i]) + ", \"qos\":" + std::to_string(aQoS) + "}";
  }
  return line + "]}}";
}

std::string UnsubscribeLine(const std::vector<std::string>& aFilters) {
  // Always the array form, even for one filter.
  std::string line = "{\"message\":\"unsubscribe\", \"protocol\":\"mqtt\", \"params\":{\"topics\":[";
  for (size_t i = 0; i < aFilters.size(); ++i) line += (i ? ", " : "") + Quoted(aFilters[i]);
  return line + "]}}";
}

std::vector<std::string> Topics(const std::string& aCommand, const TParsed& aParsed) {
  std::vector<std::string> topics = aParsed.All("--topic");
  if (topics.empty()) throw TShortError{aCommand + ": " + msg::kShortMissingTopic};
  return topics;
}

std::vector<std::string> Pub(const TParsed& p) {
  NoWords("pub", p);
  // Several -t are accepted, but only the last is published to.
  const std::string topic = Topics("pub", p).back();
  return {PublishLine(topic, Payload("pub", p), QoS("pub", p, "--qos"), p.Has("--retain"), "")};
}

std::vector<std::string> Sub(const TParsed& p) {
  NoWords("sub", p);
  return {SubscribeLine(Topics("sub", p), QoS("sub", p, "--qos"))};
}

std::vector<std::string> Unsub(const TParsed& p) {
  NoWords("unsub", p);
  return {UnsubscribeLine(Topics("unsub", p))};
}

// The open command's URL: mqtt:// and mqtts:// name the TCP schemes; the MQTT ports are the default.
std::string BrokerURL(const TParsed& p) {
  // The URL comes from --url, else from the first plain word. With --url, no plain word is
  // allowed; without it, one is.
  std::string url;
  if (const std::string* given = p.Last("--url")) url = *given;
  if (url.empty() && !p.Words.empty()) url = p.Words.front();
  if (p.Words.size() > (p.Last("--url") ? 0u : 1u))
    throw TShortError{std::string("con: ") + msg::kShortExtraWord + p.Words.back()};
  std::string scheme = "tcp";
  std::string host;
  std::string port;
  if (!url.empty()) {
    const size_t sep = url.find("://");
    if (sep == std::string::npos) throw TShortError{std::string("con: ") + msg::kShortBadURL + url};
    scheme = url.substr(0, sep);
    if (scheme == "mqtt") scheme = "tcp";
    if (scheme == "mqtts") scheme = "tcps";
    if (scheme != "tcp" && scheme != "tcps" && scheme != "ws" && scheme != "wss")
      throw TShortError{std::string("con: ") + msg::kShortBadURL + url};
    // A bare host[:port] under tcp or tcps is split so that -h, -p and the default port can apply.
    // A ws or wss URL, or any URL with a path, is returned as given, and -h and -p are then
    // ignored.
    std::string rest = url.substr(sep + 3);
    // Only a bare host[:port] gets a default port; a path (WebSocket) is kept as given.
    const bool plain = rest.find('/') == std::string::npos;
    if (!plain || scheme == "ws" || scheme == "wss") return scheme + "://" + rest;
    host = rest;
    if (!host.empty() && host.back() != ']') {
      // The text splits only when it has exactly one colon. A bare IPv6 host such as "::1" is kept
      // whole, and one ending in ']' has no port taken.
      if (const size_t colon = host.rfind(':'); colon != std::string::npos && host.find(':') == colon) {
        port = host.substr(colon + 1);
        host.resize(colon);
      }
    }
  }
  // -h and -p override what the URL gave.
  if (const std::string* h = p.Last("--host")) host = *h;
  // Reformatted through the number, so "080" becomes "80".
  if (const std::string* n = p.Last("--port")) port = std::to_string(Number("con", *n, 1, 65535));
  if (host.empty()) throw TShortError{std::string("con: ") + msg::kShortMissingHost};
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  if (port.empty()) port = scheme == "tcps" ? "8883" : "1883";
  return scheme + "://" + host + ":" + port;
}

// Setting lines come first, each only when its options were given, in the order api,
// authentication, session, will, tls, heartbeat; "open" is always last. A throw at any point drops
// every line built so far.
std::vector<std::string> Con(const TParsed& p) {
  std::vector<std::string> lines;
  const std::string url = BrokerURL(p);
  if (const std::string* v = p.Last("--protocol-version")) {
    std::string version;
    if (*v == "5" || *v == "mqttv5" || *v == "5.0") version = "5.0";
    else if (*v == "311" || *v == "31" || *v == "mqttv311" || *v == "mqttv31" || *v == "3.1.1") version = "3.1.1";
    else throw TShortError{std::string("con: ") + msg::kShortBadVersion + *v};
    lines.push_back("{\"message\":\"api\", \"protocol\":\"mqtt\", \"params\":{\"version\":\"" + version + "\"}}");
  }
  if (const std::string* user = p.Last("--username")) {
    // -P without -u is ignored; -u without -P sends an empty password.
    const std::string* pass = p.Last("--pw");
    lines.push_back("{\"message\":\"authentication\", \"protocol\":\"mqtt\", \"params\":{\"enabled\":true, \"username\":" +
                    Quoted(*user) + ", \"password\":" + Quoted(pass ? *pass : std::string()) + "}}");
  }
  const std::string* id = p.Last("--id");
  const std::string* expiry = p.Last("--session-expiry-interval");
  if (id || expiry || p.Has("--disable-clean-session")) {
    std::string params;
    // Joins the members with ", ", the first without one.
    const auto add = [&params](const std::string& aMember) { params += (params.empty() ? "" : ", ") + aMember; };
    if (id) add("\"clientid\":" + Quoted(*id));
    if (p.Has("--disable-clean-session")) add("\"cleansession\":false");
    // The upper bound is the largest 32-bit unsigned value.
    if (expiry) add("\"sessionexpiry\":" + std::to_string(Number("con", *expiry, 0, 4294967295)));
    lines.push_back("{\"message\":\"session\", \"protocol\":\"mqtt\", \"params\":{" + params + "}}");
  }
  // --will-payload, --will-qos and --will-retain only count with --will-topic; a missing payload
  // gives an empty text.
  if (const std::string* will = p.Last("--will-topic")) {
    const std::string* payload = p.Last("--will-payload");
    lines.push_back("{\"message\":\"will\", \"protocol\":\"mqtt\", \"params\":{\"enabled\":true, \"topic\":" + Quoted(*will) +
                    ", \"text\":" + Quoted(payload ? *payload : std::string()) +
                    ", \"qos\":" + std::to_string(QoS("con", p, "--will-qos")) +
                    ", \"retain\":" + (p.Has("--will-retain") ? "true" : "false") + "}}");
  }
  // TLS settings, as the tls command takes them.
  std::string tls;
  // Each member is appended with a leading ", " so the list can follow "verify" directly.
  const auto tlsFile = [&](const char* aOption, const char* aMember) {
    if (const std::string* file = p.Last(aOption)) tls += std::string(", \"") + aMember + "\":" + Quoted(*file);
  };
  tlsFile("--cafile", "ca");
  tlsFile("--capath", "capath");
  tlsFile("--cert", "cert");
  tlsFile("--key", "key");
  if (const std::string* v = p.Last("--tls-version")) {
    if (*v == "tlsv1.2" || *v == "1.2") tls += ", \"version\":\"1.2\"";
    else if (*v == "tlsv1.3" || *v == "1.3") tls += ", \"version\":\"1.3\"";
    else throw TShortError{std::string("con: ") + msg::kShortBadTLSVersion + *v};
  }
  // The tls line is sent when any TLS option or --insecure is given; verify is false only with
  // --insecure.
  if (!tls.empty() || p.Has("--insecure"))
    lines.push_back(std::string("{\"message\":\"tls\", \"params\":{\"verify\":") + (p.Has("--insecure") ? "false" : "true") +
                    tls + "}}");
  if (const std::string* k = p.Last("--keepalive")) {
    lines.push_back("{\"message\":\"heartbeat\", \"protocol\":\"mqtt\", \"params\":{\"enabled\":true, \"interval\":" +
                    std::to_string(Number("con", *k, 0, 65535)) + "}}");
  }
  // "open" follows every setting line, so the settings are sent before the connection is opened.
  lines.push_back("{\"message\":\"open\", \"params\":{\"url\":" + Quoted(url) + "}}");
  return lines;
}

std::vector<std::string> Dis(const TParsed& p) {
  NoWords("dis", p);
  // dis has no options in the table, so any option was already refused by ParseOptions.
  return {"{\"message\":\"disconnect\", \"protocol\":\"mqtt\"}"};
}

// Four lines in order: subscribe to the response topic first so the reply cannot be missed,
// publish the request carrying that topic, wait for one publish on it, then unsubscribe. The one
// QoS serves both subscribe and publish, and the request is never retained.
std::vector<std::string> Rr(const TParsed& p) {
  NoWords("rr", p);
  const std::string topic = Topics("rr", p).back();
  const std::string* response = p.Last("--response-topic");
  if (!response) throw TShortError{std::string("rr: ") + msg::kShortMissingResponse};
  const int qos = QoS("rr", p, "--qos");
  // Default of 10 seconds; a given value must lie within 1 to 86400.
  int64_t timeout = 10;
  if (const std::string* w = p.Last("--timeout")) timeout = Number("rr", *w, 1, 86400);
  return {SubscribeLine({*response}, qos),
          PublishLine(topic, Payload("rr", p), qos, false,
                      ", \"properties\":{\"responsetopic\":" + Quoted(*response) + "}"),
          "{\"message\":\"wait\", \"params\":{\"event\":\"publish\", \"count\":1, \"timeout\":" + std::to_string(timeout) +
              ", \"match\":{\"topic\":" + Quoted(*response) + "}}}",
          UnsubscribeLine({*response})};
}

std::string HelpText(const TParsed& p) {
  std::string text;
  // With no word, this gives the usage text without its final newline, then the kShortHelp lines,
  // each after a newline; the first element is empty and makes a blank line.
  if (p.Words.empty()) {
    text = UsageText();
    if (!text.empty() && text.back() == '\n') text.pop_back();
    for (const char* line : msg::kShortHelp) text += std::string("\n") + line;
    return text;
  }
  const TCommandSpec* entry = FindSpec(p.Words.front());
  // The lookup here is case-sensitive, unlike the command name itself.
  if (!entry) throw TShortError{std::string("help: ") + msg::kShortUnknownHelp + p.Words.front()};
  for (size_t i = 0; i < entry->HelpLines; ++i) text += (i ? "\n" : "") + std::string(entry->Help[i]);
  return text;
}

}  // namespace

// Space and tab separate words. Single quotes take everything literally up to the next one, and a
// backslash outside quotes escapes any character. Quoted and unquoted parts join into one word:
// a'b c' gives "ab c", and '' gives an empty word. On an unterminated quote it returns false with
// aError set.
bool SplitShortWords(std::string_view aLine, std::vector<std::string>& aWords, std::string& aError) {
  aWords.clear();
  std::string word;
  bool inWord = false;
  for (size_t i = 0; i < aLine.size(); ++i) {
    const char c = aLine[i];
    if (c == ' ' || c == '\t') {
      // Moves the word out and leaves it empty for the next one.
      if (inWord) aWords.push_back(std::exchange(word, std::string()));
      inWord = false;
      continue;
    }
    inWord = true;
    if (c == '\'') {
      const size_t end = aLine.find('\'', i + 1);
      if (end == std::string_view::npos) return aError = msg::kShortUnterminatedQuote, false;
      word.append(aLine.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '"') {
      size_t j = i + 1;
      for (; j < aLine.size() && aLine[j] != '"'; ++j) {
        // Inside double quotes a backslash escapes only what a shell lets it escape.
        if (aLine[j] == '\\' && j + 1 < aLine.size() && (aLine[j + 1] == '"' || aLine[j + 1] == '\\')) ++j;
        word.push_back(aLine[j]);
      }
      if (j >= aLine.size()) return aError = msg::kShortUnterminatedQuote, false;
      i = j;
    } else if (c == '\\' && i + 1 < aLine.size()) {
      word.push_back(aLine[++i]);
    } else {
      word.push_back(c);
    }
  }
  if (inWord) aWords.push_back(word);
  return true;
}

// The name ends at the first space or tab and is lowercased in ASCII only. The whole line is split
// again afterwards, and ParseOptions skips that split's first word as the name.
TbrzShortCommand TranslateShortCommand(std::string_view aLine) {
  TbrzShortCommand result;
  size_t start = aLine.find_first_not_of(" \t");
  // A blank line or a JSON line returns the default result untouched, as does an unknown name
  // below.
  if (start == std::string_view::npos || aLine[start] == '{') return result;
  const size_t end = aLine.find_first_of(" \t", start);
  std::string name(aLine.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
  for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  const TCommandSpec* entry = FindSpec(name);
  if (!entry) return result;
  try {
    std::vector<std::string> words;
    std::string error;
    if (!SplitShortWords(aLine, words, error)) throw TShortError{name + ": " + error};
    const TParsed parsed = ParseOptions(*entry, words);
    // Kind is set before the builder runs. If the builder throws, the catch sets it back to Text
    // and clears any lines.
    result.Kind = TbrzShortCommand::TKind::Commands;
    if (name == "pub") result.Lines = Pub(parsed);
    else if (name == "sub") result.Lines = Sub(parsed);
    else if (name == "unsub") result.Lines = Unsub(parsed);
    else if (name == "con") result.Lines = Con(parsed);
    else if (name == "dis") result.Lines = Dis(parsed);
    else if (name == "rr") result.Lines = Rr(parsed);
    else {
      // help is the only command that yields a text that is not an error.
      result.Kind = TbrzShortCommand::TKind::Text;
      result.Text = HelpText(parsed);
    }
  } catch (const TShortError& e) {
    result.Kind = TbrzShortCommand::TKind::Text;
    result.Lines.clear();
    result.Text = e.Text;
    result.Error = true;
  }
  return result;
}

const std::vector<std::string>& ShortCommandNames() {
  // Built once, in table order.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all;
    for (const TCommandSpec& entry : Specs()) all.emplace_back(entry.Name);
    return all;
  }();
  return names;
}

std::vector<std::string> ShortCommandOptions(std::string_view aCommand) {
  // For each option, its short name (when it has one) comes before its long name, in table order.
  std::vector<std::string> options;
  if (const TCommandSpec* entry = FindSpec(aCommand)) {
    for (const TOption& o : entry->Options) {
      if (o.Short) options.emplace_back(o.Short);
      options.emplace_back(o.Long);
    }
  }
  return options;
}

bool ShortOptionTakesTopic(std::string_view aCommand, std::string_view aOption) {
  // An unknown command or option gives false; either name of an option matches.
  if (const TCommandSpec* entry = FindSpec(aCommand))
    for (const TOption& o : entry->Options)
      if ((o.Short && aOption == o.Short) || aOption == o.Long) return o.Topic;
  return false;
}

}  // namespace brz
