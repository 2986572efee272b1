/*
 * Turns the parsed one-line options into a plan of JSON console commands, then drives a client
 * through that plan for pub, sub or rr. PlanOneLine checks the options, stopping at the first
 * problem. It then builds the settings commands, the open command, the subscribe and unsubscribe
 * commands, the publish properties and the disconnect command. TbrzOneLineRunner sends the
 * settings and the open command and waits for the first CONNACK, then runs the flow of its kind
 * and ends through Finish. The client's event handlers run on other threads: they update the
 * counters and flags under FStateLock and notify FStateChanged. The run thread waits on these,
 * bounded by the -W deadline in FDeadline.
 */
#include "app/oneline/OneLineRunner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "app/ConsoleWriter.h"
#include "app/EndOfInput.h"
#include "app/EventDetails.h"
#include "app/ExitStatus.h"
#include "app/oneline/OneLineMessages.h"
#include "common/Encoding.h"
#include "common/Exception.h"
#include "json/JSONEscape.h"
#include "transport/TbrzSocketErrors.h"

namespace brz {

namespace {

// Exit status of the runs whose -W deadline passed; ConnectStatus, RunSub and RunRR return it.
// kSessionForever is the session expiry sent when -c is given on v5 without -x, and the cap for
// any larger -x value.
constexpr int kTimedOut = 27;  // -W passed, as the well-known clients end
constexpr int64_t kSessionForever = 2147483647;
// Connect and WaitFor wake at least this often, even without a notify, so that they recheck the
// deadline and their conditions.
constexpr std::chrono::milliseconds kStep{50};
constexpr std::chrono::seconds kCloseWait{2};

// Makes a JSON string literal, quotes included; every text value placed in a command goes through
// it.
std::string Quote(const std::string& aText) { return "\"" + JSONEscapeUTF8(aText) + "\""; }

// Accepts 1 to 10 decimal digits with no sign, so "65535" and "4294967295" pass while "", "-1" and
// "12345678901" fail.
bool AllDigits(const std::string& aText) {
  if (aText.empty() || aText.size() > 10) return false;
  for (char c : aText)
    if (c < '0' || c > '9') return false;
  return true;
}

// How a -D property is written in the command language.
enum class TPropertyType : uint8_t { Integer, Flag, Text, Pairs };
// Maps a -D property name to the JSON member it becomes and to how its value is written.
struct TPropertyName {
  const char* Name;     // the well-known clients' name
  const char* Member;   // ours
  TPropertyType Type;
  // The list is padded with spaces so that a search for " " + packet + " " matches whole words
  // only; " will " does not match inside another word.
  const char* Commands; // where it may be given, space separated
};
// ReadProperties searches this table linearly by Name.
constexpr TPropertyName kPropertyNames[] = {
    {"payload-format-indicator", "payloadformat", TPropertyType::Integer, " publish will "},
    {"message-expiry-interval", "messageexpiry", TPropertyType::Integer, " publish will "},
    {"content-type", "contenttype", TPropertyType::Text, " publish will "},
    {"response-topic", "responsetopic", TPropertyType::Text, " publish will "},
    {"correlation-data", "correlationdata", TPropertyType::Text, " publish will "},
    {"subscription-identifier", "subscriptionidentifier", TPropertyType::Integer, " subscribe "},
    {"session-expiry-interval", "sessionexpiry", TPropertyType::Integer, " connect disconnect "},
    {"authentication-method", "authenticationmethod", TPropertyType::Text, " connect "},
    {"authentication-data", "authenticationdata", TPropertyType::Text, " connect "},
    {"request-problem-information", "requestprobleminformation", TPropertyType::Flag, " connect "},
    {"will-delay-interval", "willdelay", TPropertyType::Integer, " will "},
    {"request-response-information", "requestresponseinformation", TPropertyType::Flag, " connect "},
    {"receive-maximum", "receivemaximum", TPropertyType::Integer, " connect "},
    {"topic-alias-maximum", "topicaliasmaximum", TPropertyType::Integer, " connect "},
    {"topic-alias", "topicalias", TPropertyType::Integer, " publish "},
    {"maximum-packet-size", "maximumpacketsize", TPropertyType::Integer, " connect "},
    {"user-property", "userproperties", TPropertyType::Pairs, " connect publish will subscribe unsubscribe disconnect "},
};

// The JSON "properties" objects of each packet, members in the order given.
struct TPropertySets {
  // Keyed by packet word ("connect", "publish", ...); the vector keeps the order the options gave,
  // and a repeated property is kept twice.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> Members;  // packet -> member, JSON value
  std::map<std::string, std::string> Pairs;  // packet -> user property pairs, JSON
  // Returns "{...}", or an empty string when the packet has no properties, so callers can leave
  // out the "properties" member. For example, one content type "t" and one user pair a=b on
  // publish give {"contenttype":"t","userproperties":[["a","b"]]}.
  std::string Object(const std::string& aPacket) const {
    std::string out;
    if (auto it = Members.find(aPacket); it != Members.end())
      for (const auto& [member, value] : it->second) out += (out.empty() ? "" : ",") + Quote(member) + ":" + value;
    if (auto it = Pairs.find(aPacket); it != Pairs.end())
      out += (out.empty() ? "" : ",") + std::string("\"userproperties\":[") + it->second + "]";
    return out.empty() ? std::string() : "{" + out + "}";
  }
};

// Reads the -D triples (packet, name, value) into aSets and returns the first problem as a
// message, or an empty string. Because the loop needs i + 2 < size, a trailing incomplete triple
// is ignored.
std::string ReadProperties(const std::vector<std::string>& aTriples, TPropertySets& aSets) {
  for (size_t i = 0; i + 2 < aTriples.size(); i += 3) {
    const std::string& packet = aTriples[i];
    const std::string& name = aTriples[i + 1];
    const std::string& value = aTriples[i + 2];
    // Rejects a packet word outside the list before the property name is looked up.
    if (std::string(" connect publish will subscribe unsubscribe disconnect auth ").find(" " + packet + " ") ==
        std::string::npos)
      return FormatMsg(msg::kOneLinePropertyCommand, packet.c_str());
    const TPropertyName* found = nullptr;
    for (const TPropertyName& p : kPropertyNames)
      if (name == p.Name) found = &p;
    // Fails both for an unknown name and for a known name given for a packet whose Commands list
    // lacks it.
    if (!found || std::string(found->Commands).find(" " + packet + " ") == std::string::npos)
      return FormatMsg(msg::kOneLineBadProperty, name.c_str(), packet.c_str());
    if (found->Type == TPropertyType::Pairs) {
      // The key and the value arrive joined by kUserPropertyJoin (see ParseOneLine).
      std::string key = value, second;
      // Splits at the first join byte: "k\x1fv" gives ["k","v"]. With no join byte the whole value
      // becomes the key and the value is empty.
      if (const size_t join = key.find(kUserPropertyJoin); join != std::string::npos) {
        second = key.substr(join + 1);
        key.resize(join);
      }
      // All user pairs of one packet gather into one comma-joined list, in order.
      std::string& pairs = aSets.Pairs[packet];
      pairs += (pairs.empty() ? "" : ",") + std::string("[") + Quote(key) + "," + Quote(second) + "]";
      continue;
    }
    std::string json;
    switch (found->Type) {
      case TPropertyType::Integer:
        // A checked integer goes out unquoted, as a JSON number.
        if (!AllDigits(value)) return FormatMsg(msg::kOneLineBadNumber, value.c_str(), name.c_str());
        json = value;
        break;
      // Only the exact text "0" gives false; any other text, even an empty one, gives true.
      case TPropertyType::Flag: json = value == "0" ? "false" : "true"; break;
      default: json = Quote(value); break;
    }
    // The JSON uses our member name from the table, not the well-known name.
    aSets.Members[packet].emplace_back(found->Member, json);
  }
  return {};
}

std::string PlanURL(const TOneLineOptions& o, bool aTLS, std::vector<std::string>& aTopics, std::string& aUser,
                    std::string& aPassword, bool& aHasUser, bool& aHasPassword, std::string& aProblem) {
  if (o.URL.empty()) {
    const int port = o.Port > 0 ? o.Port : aTLS ? 8883 : 1883;
    const std::string host = o.Host.find(':') != std::string::npos ? "[" + o.Host + "]" : o.Host;
    return std::string(aTLS ? "tcps://" : "tcp://") + host + ":" + std::to_string(port);
  }
  const size_t schemeEnd = o.URL.find("://");
  if (schemeEnd == std::string::npos) {
    aProblem = FormatMsg(msg::kOneLineBadURL, o.URL.c_str());
    return {};
  }
  const std::string scheme = o.URL.substr(0, schemeEnd);
  std::string rest = o.URL.substr(schemeEnd + 3);
  std::string path;
  // The path starts at the first '/' after the scheme and is cut off before the credentials and
  // the host are read.
  if (const size_t slash = rest.find('/'); slash != std::string::npos) {
    path = rest.substr(slash + 1);
    rest.resize(slash);
  }
  // The split is at the last '@', so the credentials may contain '@'. The password starts after
  // the first ':', so the user name cannot contain one.
  if (const size_t at = rest.rfind('@'); at != std::string::npos) {
    const std::string credentials = rest.substr(0, at);
    rest = rest.substr(at + 1);
    const size_t colon = credentials.find(':');
    aUser = credentials.substr(0, colon);
    aHasUser = true;
    if (colon != std::string::npos) {
      aPassword = credentials.substr(colon + 1);
      aHasPassword = true;
    }
  }
  if (rest.empty()) {
    aProblem = FormatMsg(msg::kOneLineBadURL, o.URL.c_str());
    return {};
  }
  std::string ours;
  int port = 0;
  // The well-known schemes map to ours, each with its default port.
  if (scheme == "mqtt") ours = "tcp", port = 1883;
  else if (scheme == "mqtts") ours = "tcps", port = 8883;
  else if (scheme == "ws") ours = "ws", port = 80;
  else if (scheme == "wss") ours = "wss", port = 443;
  else {
    aProblem = FormatMsg(msg::kOneLineBadURL, o.URL.c_str());
    return {};
  }
  // host[:port], the host possibly an IPv6 literal in brackets.
  const size_t bracket = rest.rfind(']');
  const size_t colon = rest.rfind(':');
  // A colon counts as a port separator only after a closing bracket. "[::1]" (bracket 4, colon 2)
  // gets ":1883" appended, while "h:1884" is kept as it is.
  const bool hasPort = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
  std::string hostPort = hasPort ? rest : rest + ":" + std::to_string(port);
  if (ours == "ws" || ours == "wss") return ours + "://" + hostPort + "/" + path;
  // For tcp and tcps the path is a topic, added after the -t topics; RunPub publishes to the last
  // topic, so the URL's path takes precedence there.
  if (!path.empty()) aTopics.push_back(path);
  return ours + "://" + hostPort;
}

}  // namespace

// Matches an MQTT topic filter against a topic level by level, with '+' standing for one level and
// '#' for the rest. For example, "a/+/c" matches "a/b/c", "a/#" matches "a" and "a/b", and "+/x"
// does not match "$SYS/x".
bool TopicMatches(const std::string& aFilter, const std::string& aTopic) {
  // A filter starting with a wildcard does not match topics starting with '$'.
  if (!aTopic.empty() && aTopic[0] == '$' && !aFilter.empty() && (aFilter[0] == '+' || aFilter[0] == '#')) return false;
  size_t f = 0, t = 0;
  for (;;) {
    const size_t fEnd = aFilter.find('/', f);
    const std::string level = aFilter.substr(f, fEnd == std::string::npos ? std::string::npos : fEnd - f);
    if (level == "#") return true;
    if (t > aTopic.size()) return false;
    const size_t tEnd = aTopic.find('/', t);
    const std::string topicLevel = aTopic.substr(t, tEnd == std::string::npos ? std::string::npos : tEnd - t);
    if (level != "+" && level != topicLevel) return false;
    // When the filter has no more levels, the topic must have none either: "a/b" does not match
    // "a/b/c".
    if (fEnd == std::string::npos) return tEnd == std::string::npos;
    if (tEnd == std::string::npos) {
      // "a/#" matches "a": the rest of the filter must be exactly "#".
      return aFilter.compare(fEnd + 1, std::string::npos, "#") == 0;
    }
    f = fEnd + 1;
    t = tEnd + 1;
  }
}

// The payload travels as hex, so any bytes, NULs included, survive the JSON. aProperties must be
// the text of a JSON object, or empty to leave the member out.
std::string PublishCommand(const std::string& aTopic, const std::string& aPayload, int aQoS, bool aRetain,
                           const std::string& aProperties) {
  std::string json = "{\"message\":\"publish\",\"protocol\":\"mqtt\",\"params\":{\"topic\":" + Quote(aTopic) +
                     ",\"hex\":\"" + BytesToHex(std::string_view(aPayload)) + "\",\"qos\":" + std::to_string(aQoS) +
                     ",\"retain\":" + (aRetain ? "true" : "false");
  if (!aProperties.empty()) json += ",\"properties\":" + aProperties;
  return json + "}}";
}

// The open command takes a local address as an IPv4 or IPv6 literal.
static bool IsAddressLiteral(const std::string& aText) {
  // The buffer is sized for an IPv6 address, which also holds an IPv4 one; inet_pton returns 1
  // only for a valid literal of the family asked.
  unsigned char bytes[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, aText.c_str(), bytes) == 1 || ::inet_pton(AF_INET6, aText.c_str(), bytes) == 1;
}

// The checks run in order and the first problem ends planning. The returned plan then carries
// Problem and whatever was built so far, which Run does not use. The settings are pushed in order:
// output, api, session, authentication, will, heartbeat, tls, proxy, watchdog; Connect sends them
// in that order before Open.
TOneLinePlan PlanOneLine(const TOneLineOptions& o) {
  TOneLinePlan plan;
  // Stores the problem and returns a copy of the plan, so each check can end with "return
  // fail(...)".
  const auto fail = [&plan](const std::string& aProblem) {
    plan.Problem = aProblem;
    return plan;
  };
  bool v5;
  // Each version is accepted in both spellings; 3.1 gets its own message instead of the generic
  // one.
  if (o.Version == "5" || o.Version == "mqttv5") v5 = true;
  else if (o.Version == "311" || o.Version == "mqttv311") v5 = false;
  else if (o.Version == "31" || o.Version == "mqttv31") return fail(msg::kOneLineV31);
  else return fail(FormatMsg(msg::kOneLineBadVersion, o.Version.c_str()));
  if (o.Kind == TOneLineKind::RR && !v5) return fail(msg::kOneLineRRNeedsV5);
  if (o.Port < 0 || o.Port > 65535) return fail(FormatMsg(msg::kOneLineBadPort, std::to_string(o.Port).c_str()));
  // A persistent session needs an explicit -i; a prefix given with -I does not satisfy this check.
  if (o.NoCleanSession && o.ClientId.empty()) return fail(msg::kOneLineCleanNeedsId);
  if (!o.BindAddress.empty() && !IsAddressLiteral(o.BindAddress))
    return fail(FormatMsg(msg::kOneLineBindAddress, o.BindAddress.c_str()));
  if (!o.Properties.empty() && !v5) return fail(msg::kOneLinePropertiesNeedV5);
  if ((!o.WillPayload.empty() || o.WillQoS != 0 || o.WillRetain) && o.WillTopic.empty())
    return fail(msg::kOneLineWillNeedsTopic);
  TPropertySets properties;
  if (const std::string problem = ReadProperties(o.Properties, properties); !problem.empty()) return fail(problem);

  std::vector<std::string> topics = o.Topics;
  std::string user = o.UserName, password = o.Password;
  bool hasUser = o.HasUserName, hasPassword = o.HasPassword;
  // rfind with position 0 checks for a prefix.
  const bool tlsScheme = o.URL.rfind("mqtts://", 0) == 0 || o.URL.rfind("wss://", 0) == 0;
  // Any TLS switch, like a tls scheme, turns TLS on; this also moves the default port of a URL
  // built from -h and -p to 8883.
  const bool tls = tlsScheme || !o.CAFile.empty() || !o.CAPath.empty() || !o.CertFile.empty() || o.Insecure ||
                   o.UseOSCerts || !o.TLSVersion.empty() || !o.ALPN.empty() || !o.Ciphers.empty() ||
                   !o.KeyLog.empty();
  std::string problem;
  const std::string url = PlanURL(o, tls, topics, user, password, hasUser, hasPassword, problem);
  if (!problem.empty()) return fail(problem);

  if (topics.empty()) {
    if (o.Kind == TOneLineKind::Sub) return fail(msg::kOneLineNoTopicSub);
    if (o.Kind == TOneLineKind::Pub) return fail(msg::kOneLineNoTopicPub);
  }
  // rr needs both a request topic and -e; this also covers rr with no topic, which the checks
  // above let through.
  if (o.Kind == TOneLineKind::RR && (topics.empty() || o.ResponseTopic.empty())) return fail(msg::kOneLineNoTopicRR);
  if (o.Kind != TOneLineKind::Sub) {
    // pub and rr need exactly one message source: "-m x -f file" counts 2 and fails, and no source
    // at all counts 0 and fails.
    const int sources = (o.HasMessage ? 1 : 0) + (!o.File.empty() ? 1 : 0) + (o.Stdin ? 1 : 0) + (o.Lines ? 1 : 0) +
                        (o.Null ? 1 : 0);
    if (sources > 1) return fail(msg::kOneLineOneMessage);
    if (sources == 0) return fail(msg::kOneLineNoMessage);
  }
  if (o.HasFormat) {
    // An -F template is checked here, so a bad one fails before any connection.
    const std::string formatProblem = FormatProblem(o.Format);
    if (!formatProblem.empty()) return fail(formatProblem);
  }

  plan.Topics = topics;
  auto& s = plan.Settings;
  if (o.JSON) s.push_back(R"({"message":"output","params":{"details":true}})");
  if (v5) s.push_back(R"({"message":"api","protocol":"mqtt","params":{"version":"5.0"}})");
  {
    std::string session = R"({"message":"session","protocol":"mqtt","params":{)";
    std::string clientId = o.ClientId;
    // The prefix gets the process id: prefix "cli-" and pid 4242 give "cli-4242". Without either,
    // an empty client id is sent.
    if (clientId.empty() && !o.ClientIdPrefix.empty()) clientId = o.ClientIdPrefix + std::to_string(::getpid());
    session += "\"clientid\":" + Quote(clientId);
    session += std::string(",\"cleansession\":") + (o.NoCleanSession ? "false" : "true");
    int64_t expiry = o.SessionExpiry;
    // With -c on v5 and no -x, the session is kept for the capped maximum; a larger -x is clipped.
    // A 3.1.1 session never carries an expiry.
    if (expiry < 0 && o.NoCleanSession && v5) expiry = kSessionForever;
    if (expiry > kSessionForever) expiry = kSessionForever;
    if (expiry >= 0 && v5) session += ",\"sessionexpiry\":" + std::to_string(expiry);
    // sub and rr resubscribe after a reconnect; pub has no subscriptions to restore.
    session += std::string(",\"resubscribe\":") + (o.Kind != TOneLineKind::Pub ? "true" : "false");
    TPropertySets connect = properties;
    std::string props = connect.Object("connect");
    if (!props.empty()) session += ",\"properties\":" + props;
    s.push_back(session + "}}");
  }
  // Either a user name or a password enables authentication; the one not given goes out as "".
  if (hasUser || hasPassword) {
    s.push_back(R"({"message":"authentication","protocol":"mqtt","params":{"enabled":true,"username":)" +
                Quote(user) + ",\"password\":" + Quote(password) + "}}");
  }
  if (!o.WillTopic.empty()) {
    std::string will = R"({"message":"will","protocol":"mqtt","params":{"enabled":true,"topic":)" + Quote(o.WillTopic) +
                       ",\"hex\":\"" + BytesToHex(std::string_view(o.WillPayload)) + "\",\"qos\":" +
                       std::to_string(o.WillQoS) + ",\"retain\":" + (o.WillRetain ? "true" : "false");
    const std::string props = properties.Object("will");
    if (!props.empty()) will += ",\"properties\":" + props;
    s.push_back(will + "}}");
  }
  // A keep-alive of 0 or less disables the heartbeat and sends no interval.
  s.push_back(R"({"message":"heartbeat","protocol":"mqtt","params":{"enabled":)" +
              std::string(o.KeepAlive > 0 ? "true" : "false") +
              (o.KeepAlive > 0 ? ",\"interval\":" + std::to_string(o.KeepAlive) : std::string()) + "}}");
  if (tls) {
    std::string command = std::string(R"({"message":"tls","params":{"verify":)") + (o.Insecure ? "false" : "true");
    if (!o.CAFile.empty()) command += ",\"ca\":" + Quote(o.CAFile);
    if (!o.CAPath.empty()) command += ",\"capath\":" + Quote(o.CAPath);
    if (!o.CertFile.empty()) command += ",\"cert\":" + Quote(o.CertFile);
    if (!o.KeyFile.empty()) command += ",\"key\":" + Quote(o.KeyFile);
    // Only tlsv1.2 and tlsv1.3 are accepted; any other spelling fails planning, and no -V leaves
    // the version "auto".
    std::string version = "auto";
    if (o.TLSVersion == "tlsv1.2") version = "1.2";
    else if (o.TLSVersion == "tlsv1.3") version = "1.3";
    else if (!o.TLSVersion.empty()) return fail(msg::kOneLineTLSVersion);
    command += ",\"version\":" + Quote(version);
    // A single ALPN protocol, sent as a one-element array.
    if (!o.ALPN.empty()) command += ",\"alpn\":[" + Quote(o.ALPN) + "]";
    if (!o.Ciphers.empty()) command += ",\"ciphers\":" + Quote(o.Ciphers);
    if (!o.KeyLog.empty()) command += ",\"keylog\":" + Quote(o.KeyLog);
    s.push_back(command + "}}");
  }
  if (!o.Proxy.empty()) s.push_back(R"({"message":"proxy","params":{"url":)" + Quote(o.Proxy) + "}}");
  // sub and pub -l reopen a lost connection (the watchdog is armed by the open). A first connection
  // that fails is not retried: Connect closes the client.
  if (o.Kind == TOneLineKind::Sub || (o.Kind == TOneLineKind::Pub && o.Lines))
    s.push_back(R"({"message":"watchdog","params":{"watchdog":{"enabled":true,"interval":1}}})");
  // The bind address goes out only when given; it was checked to be an IP literal above.
  plan.Open = R"({"message":"open","params":{"url":)" + Quote(url) +
              (o.BindAddress.empty() ? std::string() : ",\"bind\":" + Quote(o.BindAddress)) + "}}";

  // sub subscribes to its -t filters, and rr subscribes only to its response topic, all at the -q
  // QoS. The v5 subscription options are left out on 3.1.1.
  if (o.Kind != TOneLineKind::Pub) {
    std::string list;
    const std::vector<std::string> filters =
        o.Kind == TOneLineKind::RR ? std::vector<std::string>{o.ResponseTopic} : topics;
    for (const std::string& topic : filters) {
      std::string item = "{\"topic\":" + Quote(topic) + ",\"qos\":" + std::to_string(o.QoS);
      if (v5 && o.NoLocal) item += ",\"nolocal\":true";
      if (v5 && o.RetainAsPublished) item += ",\"retainaspublished\":true";
      if (v5 && o.RetainHandling >= 0) item += ",\"retainhandling\":" + std::to_string(o.RetainHandling);
      list += (list.empty() ? "" : ",") + item + "}";
    }
    plan.Subscribe = R"({"message":"subscribe","protocol":"mqtt","params":{"topics":[)" + list + "]";
    const std::string props = properties.Object("subscribe");
    if (!props.empty()) plan.Subscribe += ",\"properties\":" + props;
    plan.Subscribe += "}}";
    // RunSub sends this after the subscribe command, so -U can remove filters that a resumed
    // session still holds.
    if (!o.Unsubscribe.empty()) {
      std::string filtersOut;
      for (const std::string& topic : o.Unsubscribe) filtersOut += (filtersOut.empty() ? "" : ",") + Quote(topic);
      plan.Unsubscribe = R"({"message":"unsubscribe","protocol":"mqtt","params":{"topics":[)" + filtersOut + "]";
      const std::string unsubProps = properties.Object("unsubscribe");
      if (!unsubProps.empty()) plan.Unsubscribe += ",\"properties\":" + unsubProps;
      plan.Unsubscribe += "}}";
    }
  }
  // Kept as object text: RunPub passes it as it is, and RunRR splices its own members into it.
  plan.PublishProperties = properties.Object("publish");
  const std::string disconnectProps = properties.Object("disconnect");
  // The disconnect command carries params only when disconnect properties were given.
  plan.Disconnect = R"({"message":"disconnect","protocol":"mqtt")" +
                    (disconnectProps.empty() ? std::string() : ",\"params\":{\"properties\":" + disconnectProps + "}") +
                    "}";
  return plan;
}

TbrzOneLineRunner::TbrzOneLineRunner(TOneLineOptions aOptions) : FOptions(std::move(aOptions)) {}

TbrzOneLineRunner::~TbrzOneLineRunner() { StopIntake(); }

// Without --json the event lines reach remote operators (--server) and, with -d, standard error;
// standard output carries the messages as the well-known clients print them.
void TbrzOneLineRunner::WriteLog(const std::string& Text) {
  // With --json the base class writes the event lines. Otherwise they go to standard error only
  // with -d, and to the remote operators in any case.
  if (FOptions.JSON) return TbrzCommandLog_MQTT::WriteLog(Text);
  if (FOptions.Debug) PrintError(Text);
  BroadcastLine(Text);
}

void TbrzOneLineRunner::WriteLog(const std::string& Text, const std::string& OperatorText) {
  if (FOptions.JSON) return TbrzCommandLog_MQTT::WriteLog(Text, OperatorText);
  // The two-text form shows the operator text in both places, in the same way.
  if (FOptions.Debug) PrintError(OperatorText);
  BroadcastLine(OperatorText);
}

void TbrzOneLineRunner::PrintError(const std::string& aLine) {
  // -q silences errors and notices unless -d is also given.
  if (FOptions.Quiet && !FOptions.Debug) return;
  ErrorWriteLine(aLine);
}

// FPrintLock keeps messages from different handler threads from interleaving. The loop finishes
// partial writes and retries after EINTR. A failed write ends the process at once through _exit,
// with no flush and no destructors.
void TbrzOneLineRunner::Print(const std::string& aBytes) {
  std::lock_guard<std::mutex> guard(FPrintLock);
  size_t done = 0;
  while (done < aBytes.size()) {
    const ssize_t n = ::write(1, aBytes.data() + done, aBytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // The reader went away (`| head -1`): nothing more can be shown.
    if (n <= 0) ::_exit(exitstatus::kFailure);
    done += static_cast<size_t>(n);
  }
}

void TbrzOneLineRunner::HandleMQTTConnect(bool Session, int32_t ReasonCode, const std::string& ReasonName,
                                          const TbrzWSMQTTCONNACKProperties* Properties) {
  TbrzCommandLog_MQTT::HandleMQTTConnect(Session, ReasonCode, ReasonName, Properties);
  std::lock_guard<std::mutex> guard(FStateLock);
  // Success counts CONNACKs; a count above one means the watchdog reconnected, which is reported
  // unless --json.
  if (ReasonCode == 0) {
    FConnected = true;
    if (++FConnacks > 1 && !FOptions.JSON) PrintError(msg::kOneLineReconnected);
  } else if (FConnacks == 0) {
    FRefused = ReasonCode;
    FFailure = ReasonName;
  }
  FStateChanged.notify_all();
}

// Copies a PUBLISH into the message value that the printers read. Expiry, subscription identifier
// and topic alias are set only when positive, and the payload format only when it is UTF-8. Each
// user property line is split into name and value.
TOneLineMessage TbrzOneLineRunner::MessageOf(const TbrzWSMQTTPUBLISH& p) const {
  TOneLineMessage m;
  m.Topic = p.Topic();
  m.Payload = p.Payload();
  m.QoS = static_cast<int>(p.QoS());
  m.Retain = p.Retain();
  m.PacketIdentifier = p.PacketIdentifier();
  const TbrzWSMQTTPublishProperties& props = p.PUBLISHProperties();
  m.ContentType = props.ContentType();
  m.CorrelationData = props.CorrelationData();
  m.ResponseTopic = props.ResponseTopic();
  if (props.MessageExpiryInterval() > 0) m.MessageExpiry = props.MessageExpiryInterval();
  if (props.PayloadFormat() == TwsMQTTPayloadFormat::mqpfUTF8) m.PayloadFormat = 1;
  if (props.SubscriptionIdentifier() > 0) m.SubscriptionIdentifier = props.SubscriptionIdentifier();
  if (props.TopicAlias() > 0) m.TopicAlias = props.TopicAlias();
  for (const std::string& line : props.UserProperties())
    m.UserProperties.emplace_back(UserPropertyName(line), UserPropertyValue(line));
  return m;
}

void TbrzOneLineRunner::HandleMQTTPublishPacket(const TbrzWSMQTTPUBLISH& Publish) {
  if (FOptions.JSON) TbrzCommandLog_MQTT::HandleMQTTPublishPacket(Publish);
  else if (FOptions.Debug || !LinesGoToConsoleOnly()) WriteLog(EventLine::MQTTPublishExact(Publish.Topic(), Publish));
  // pub shows nothing of incoming messages beyond the log.
  if (FOptions.Kind == TOneLineKind::Pub) return;
  std::lock_guard<std::mutex> guard(FStateLock);
  // Once stopped, no message is printed or counted, so -C n prints exactly n messages.
  if (FStop) return;
  const TOneLineMessage message = MessageOf(Publish);
  if (FOptions.Kind == TOneLineKind::RR) {
    // rr takes only messages on its response topic.
    if (message.Topic != FOptions.ResponseTopic) return;
    // A reply carries the request's correlation data back; one without any is taken too.
    if (!message.CorrelationData.empty() && message.CorrelationData != FCorrelation) return;
  } else {
    // A retained message with a payload is queued for RunSub to clear. The empty retained message
    // that clears it is not queued again.
    if (FOptions.RemoveRetained && message.Retain && !message.Payload.empty()) {
      FRemovals.push_back(message.Topic);
      FStateChanged.notify_all();
    }
    // With the retained-only option, the first non-retained message stops the run and is not
    // printed.
    if (FOptions.RetainedOnly && !message.Retain) {
      FStop = true;
      FStateChanged.notify_all();
      return;
    }
    // The removal above is queued even for a retained message that the no-retained option keeps
    // from being printed.
    if (message.Retain && FOptions.NoRetained) return;
    for (const std::string& filter : FOptions.FilterOut)
      if (TopicMatches(filter, message.Topic)) return;
  }
  if (!FOptions.JSON) {
    std::string out;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // -F output gets its newline unless -N; a payload that the template wanted as JSON but is not
    // is reported after the message.
    if (FOptions.HasFormat) {
      bool notJSON = false;
      AppendFormatted(out, FOptions.Format, message, now, notJSON);
      if (!FOptions.NoEOL) out += '\n';
      if (notJSON) PrintError(FormatMsg(msg::kOneLinePayloadNotJSON, message.Topic.c_str()));
    } else {
      AppendPlain(out, message, FOptions.Verbose, !FOptions.NoEOL);
    }
    Print(out);
  }
  // With --json messages are counted but not printed here.
  ++FReceived;
  // rr stops after its first accepted reply, and -C n stops at the nth message.
  if (FOptions.Kind == TOneLineKind::RR || (FOptions.Count > 0 && FReceived >= FOptions.Count)) FStop = true;
  FStateChanged.notify_all();
}

void TbrzOneLineRunner::HandleMQTTSubscribe(uint16_t Id, const TbrzWSSUBACKS& SubAcks,
                                            const TbrzWSMQTTPUBSUBACKProperties* Properties) {
  TbrzCommandLog_MQTT::HandleMQTTSubscribe(Id, SubAcks, Properties);
  std::lock_guard<std::mutex> guard(FStateLock);
  // RunSub and RunRR wait on this count.
  ++FSubAcks;
  FStateChanged.notify_all();
}

void TbrzOneLineRunner::HandleMQTTUnSubscribe(uint16_t Id, const TbrzWSUNSUBACKS& UnSubAcks,
                                              const TbrzWSMQTTPUBSUBACKProperties* Properties) {
  TbrzCommandLog_MQTT::HandleMQTTUnSubscribe(Id, UnSubAcks, Properties);
  std::lock_guard<std::mutex> guard(FStateLock);
  ++FUnsubAcks;
  FStateChanged.notify_all();
}

void TbrzOneLineRunner::HandleMQTTDisconnect(int32_t ReasonCode, const std::string& ReasonName,
                                             const TbrzWSMQTTDISCONNECTProperties* Properties,
                                             const std::string& CloseMembers) {
  TbrzCommandLog_MQTT::HandleMQTTDisconnect(ReasonCode, ReasonName, Properties, CloseMembers);
  std::lock_guard<std::mutex> guard(FStateLock);
  // After a success, this is a lost connection. Before any CONNACK, the first reason seen becomes
  // the failure that Connect reports.
  if (FConnected) ConnectionLost(ReasonName.empty() ? std::to_string(ReasonCode) : ReasonName);
  else if (FConnacks == 0 && FFailure.empty()) FFailure = ReasonName;
  FStateChanged.notify_all();
}

// Callers hold FStateLock. The loss is reported for sub, rr and pub -l, unless the run is already
// stopping or --json is given.
void TbrzOneLineRunner::ConnectionLost(const std::string& aReason) {
  FConnected = false;
  if (!FStop && !FOptions.JSON && (FOptions.Kind != TOneLineKind::Pub || FOptions.Lines))
    PrintError(FormatMsg(msg::kOneLineLost, aReason.c_str()));
}

void TbrzOneLineRunner::HandleClientDisconnect(int Code) {
  TbrzCommandLog_MQTT::HandleClientDisconnect(Code);
  std::lock_guard<std::mutex> guard(FStateLock);
  if (FConnected) {
    // The close code stands in as the reason.
    ConnectionLost(std::to_string(Code));
  } else if (FConnacks == 0 && FFailure.empty()) {
    FFailure = msg::kOneLineConnectClosed;
  }
  FStateChanged.notify_all();
}

void TbrzOneLineRunner::HandleClientError(const std::string& Error) {
  TbrzCommandLog_MQTT::HandleClientError(Error);
  std::lock_guard<std::mutex> guard(FStateLock);
  // Only the first error before any CONNACK is kept; later texts do not overwrite it.
  if (FConnacks == 0 && FFailure.empty()) FFailure = Error;
  FStateChanged.notify_all();
}

void TbrzOneLineRunner::HandleClientException(const std::string& Message) {
  TbrzCommandLog_MQTT::HandleClientException(Message);
  std::lock_guard<std::mutex> guard(FStateLock);
  if (FConnacks == 0 && FFailure.empty()) FFailure = Message;
  FStateChanged.notify_all();
}

bool TbrzOneLineRunner::Command(const std::string& aJSON) {
  // With -d and no --json, each command sent is echoed to standard error.
  if (FOptions.Debug && !FOptions.JSON) PrintError(aJSON);
  DoJSON(aJSON);
  return true;
}

// Returns true once aDone holds, or false once FDeadline has passed. It wakes at least every
// kStep, so a deadline is noticed even without a notify. aLock must hold FStateLock.
template <typename TPredicate>
bool TbrzOneLineRunner::WaitFor(std::unique_lock<std::mutex>& aLock, TPredicate aDone) {
  while (!aDone()) {
    if (TClock::now() >= FDeadline) return false;
    FStateChanged.wait_until(aLock, std::min(FDeadline, TClock::now() + kStep));
  }
  return true;
}

// Sends every setting in plan order, then Open. It then polls until a success, a refusal, a
// recorded failure or the deadline. On anything but success it sends close, so the watchdog does
// not retry the first connection. A timeout returns false without printing, which leaves the
// message to ConnectStatus.
bool TbrzOneLineRunner::Connect() {
  for (const std::string& command : FPlan.Settings) Command(command);
  Command(FPlan.Open);
  bool answered = false;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(FStateLock);
      // Computed before the loop may break, so the code after the loop knows whether any answer
      // came.
      answered = FConnacks > 0 || FRefused >= 0 || !FFailure.empty();
      if (FConnacks > 0) return true;
      if (answered || TClock::now() >= FDeadline) break;
      FStateChanged.wait_until(lock, std::min(FDeadline, TClock::now() + kStep));
    }
    // Asked without the state lock: the client's handlers take it. A client that stopped without
    // any event, and will not try again, failed too.
    TbrzWebSocketClient& client = ClientComponent();
    if (!client.Active() && !client.WatchDogArmed()) {
      std::lock_guard<std::mutex> guard(FStateLock);
      // A failure is recorded only when no event has explained the end.
      if (FConnacks == 0 && FRefused < 0 && FFailure.empty()) FFailure = msg::kOneLineConnectEnded;
    }
  }
  // No retry of a first connection that failed.
  Command(R"({"message":"close"})");
  if (!answered) return false;
  // After a refusal, FFailure holds the reason name from the CONNACK.
  if (FRefused >= 0) {
    if (!FOptions.JSON) PrintError(FormatMsg(msg::kOneLineRefused, FFailure.c_str()));
    return false;
  }
  // The socket layer's texts may span lines: one line here.
  std::string reason = FFailure;
  // Each newline becomes ": ", so "a\nb" prints as "a: b".
  for (size_t at = reason.find('\n'); at != std::string::npos; at = reason.find('\n', at)) reason.replace(at, 1, ": ");
  if (!FOptions.JSON) PrintError(FormatMsg(msg::kOneLineConnectFailed, reason.c_str()));
  return false;
}

// A positive refusal code becomes the exit status. Any other failure before the deadline gives
// kFailure, and a failure at or past the deadline counts as a timeout.
int TbrzOneLineRunner::ConnectStatus() {
  if (FRefused > 0) return FRefused;
  if (TClock::now() < FDeadline) return exitstatus::kFailure;
  PrintError(msg::kOneLineTimedOut);
  return kTimedOut;
}

// Called from the signal thread; RunSub's wait includes FInterrupted and ends through Finish.
void TbrzOneLineRunner::Interrupt() {
  {
    std::lock_guard<std::mutex> guard(FStateLock);
    FInterrupted = true;
  }
  FStateChanged.notify_all();
}

int TbrzOneLineRunner::Finish(int aStatus) {
  {
    std::lock_guard<std::mutex> guard(FStateLock);
    // Set before the end sequence, so that handlers drop messages still arriving.
    FStop = true;
  }
  // As at the console's end of input: QoS 1/2 flows complete (bounded), DISCONNECT, the broker's
  // close awaited; the program ends before the watchdog could reopen.
  TbrzEndOfInput end(*this);
  const int status = end.Finish();
  ConsoleFlush(std::chrono::seconds(10));
  // A non-OK status from the caller wins over the end sequence's own status.
  if (aStatus != exitstatus::kOK) return aStatus;
  return status;
}

// -m gives its text and -n an empty payload; -f and -s are read whole to end of file. Standard
// input is never closed. On an error the message names File, which is empty for -s.
bool TbrzOneLineRunner::ReadPayload(std::string& aPayload) {
  if (FOptions.HasMessage) aPayload = FOptions.Message;
  else if (FOptions.Null) aPayload.clear();
  else if (!FOptions.File.empty() || FOptions.Stdin) {
    const int fd = FOptions.Stdin ? 0 : ::open(FOptions.File.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      PrintError(FormatMsg(msg::kOneLineError,
                           FormatMsg(msg::kOneLineFileUnreadable, FOptions.File.c_str(), std::strerror(errno)).c_str()));
      return false;
    }
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        PrintError(FormatMsg(msg::kOneLineError, FormatMsg(msg::kOneLineFileUnreadable, FOptions.File.c_str(),
                                                           std::strerror(errno)).c_str()));
        if (fd != 0) ::close(fd);
        return false;
      }
      if (n == 0) break;
      aPayload.append(buffer, static_cast<size_t>(n));
    }
    if (fd != 0) ::close(fd);
  }
  return true;
}

int TbrzOneLineRunner::RunPub() {
  // Only the last topic is used; the plan guarantees pub at least one, so the empty case is not
  // reached from Run.
  const std::string topic = FPlan.Topics.empty() ? std::string() : FPlan.Topics.back();
  std::string payload;
  // A file that cannot be read ends before any connection, as a usage error.
  if (!FOptions.Lines && !ReadPayload(payload)) return exitstatus::kFailure;
  if (!Connect()) return ConnectStatus();
  if (!FOptions.Lines) {
    // -r repeats the message; the delay falls between publishes, never before the first, and a
    // repeat of 0 publishes nothing.
    for (int i = 0; i < FOptions.Repeat; ++i) {
      if (i > 0 && FOptions.RepeatDelay > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(FOptions.RepeatDelay));
      Command(PublishCommand(topic, payload, FOptions.QoS, FOptions.Retain, FPlan.PublishProperties));
    }
    return Finish(exitstatus::kOK);
  }
  // A message per line; lines read while the broker is away wait for the reconnect.
  std::string buffer;
  char chunk[65536];
  bool ended = false;
  // Reads chunks until a newline is buffered. A read error counts as end of input, and a last line
  // without a newline is still published. Each empty line goes out as an empty payload.
  while (!ended || !buffer.empty()) {
    size_t end = buffer.find('\n');
    if (end == std::string::npos && !ended) {
      const ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ended = true;
      else buffer.append(chunk, static_cast<size_t>(n));
      continue;
    }
    std::string line;
    if (end == std::string::npos) {
      line.swap(buffer);
    } else {
      line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
    }
    {
      std::unique_lock<std::mutex> lock(FStateLock);
      // Waits without the -W deadline until connected, so lines read while the broker is away are
      // held until the watchdog reconnects.
      FStateChanged.wait(lock, [this] { return FConnected; });
    }
    Command(PublishCommand(topic, line, FOptions.QoS, FOptions.Retain, FPlan.PublishProperties));
  }
  return Finish(exitstatus::kOK);
}

int TbrzOneLineRunner::RunSub() {
  if (!Connect()) return ConnectStatus();
  Command(FPlan.Subscribe);
  if (!FPlan.Unsubscribe.empty()) Command(FPlan.Unsubscribe);
  std::unique_lock<std::mutex> lock(FStateLock);
  // With -E the run ends once the SUBACK arrives, and the UNSUBACK too when -U was given, or when
  // the deadline passes.
  if (FOptions.ExitAfterSubscribe) {
    const bool done = WaitFor(lock, [this] { return FSubAcks > 0 && (FPlan.Unsubscribe.empty() || FUnsubAcks > 0); });
    lock.unlock();
    if (!done) PrintError(msg::kOneLineTimedOut);
    return Finish(done ? exitstatus::kOK : kTimedOut);
  }
  for (;;) {
    // Wakes on stop, interrupt or queued removals. The removals are taken under the lock but
    // published after unlocking, because Command reaches the client, whose handlers take
    // FStateLock.
    const bool done = WaitFor(lock, [this] { return FStop || FInterrupted || !FRemovals.empty(); });
    std::vector<std::string> removals;
    removals.swap(FRemovals);
    const bool stop = FStop || FInterrupted;
    lock.unlock();
    // Clearing a retained message: empty payload, QoS 1, retain set.
    for (const std::string& topic : removals) Command(PublishCommand(topic, {}, 1, true, {}));
    if (!done) {
      PrintError(msg::kOneLineTimedOut);
      return Finish(kTimedOut);
    }
    // Ends only on a pass with no removals, so removals queued together with the stop are still
    // sent first.
    if (stop && removals.empty()) return Finish(exitstatus::kOK);
    lock.lock();
  }
}

// The payload is read before connecting. The request is published only after the SUBACK of the
// response topic, so a quick reply cannot arrive before the subscription. The run ends when the
// handler sets FStop on the reply, or at the deadline.
int TbrzOneLineRunner::RunRR() {
  std::string payload;
  if (!ReadPayload(payload)) return exitstatus::kFailure;
  if (!Connect()) return ConnectStatus();
  Command(FPlan.Subscribe);
  {
    std::unique_lock<std::mutex> lock(FStateLock);
    if (!WaitFor(lock, [this] { return FSubAcks > 0; })) {
      lock.unlock();
      PrintError(msg::kOneLineTimedOut);
      return Finish(kTimedOut);
    }
  }
  unsigned char random[8];
  RandomFill(random, sizeof random);
  // 8 random bytes become 16 hex characters; the handler compares replies' correlation data with
  // this text.
  FCorrelation = BytesToHex(random, sizeof random);
  std::string properties = "{\"responsetopic\":" + Quote(FOptions.ResponseTopic) +
                           ",\"correlationdata\":" + Quote(FCorrelation);
  // A non-empty publish object has its leading '{' dropped and is appended after a comma, so its
  // members join ours inside one object; an empty one just closes ours.
  if (FPlan.PublishProperties.size() > 2) properties += "," + FPlan.PublishProperties.substr(1);
  else properties += "}";
  // The request is never retained, whatever -r says.
  Command(PublishCommand(FPlan.Topics.back(), payload, FOptions.QoS, false, properties));
  std::unique_lock<std::mutex> lock(FStateLock);
  const bool done = WaitFor(lock, [this] { return FStop; });
  lock.unlock();
  if (!done) PrintError(msg::kOneLineTimedOut);
  return Finish(done ? exitstatus::kOK : kTimedOut);
}

int TbrzOneLineRunner::Run() {
  FPlan = PlanOneLine(FOptions);
  // A planning problem prints the error, a blank line and the usage hint, and ends with kFailure
  // before any connection.
  if (!FPlan.Problem.empty()) {
    PrintError(FormatMsg(msg::kOneLineError, FPlan.Problem.c_str()));
    PrintError("");
    PrintError(FormatMsg(msg::kOneLineUsageHint, OneLineName(FOptions.Kind)));
    return exitstatus::kFailure;
  }
  // The console base is started with a command line of its own: "brzmqtt" plus the server
  // switches.
  std::vector<std::string> switches{"brzmqtt"};
  // Standard output is the messages (or with --json the event lines): the console's other lines,
  // such as the remote-control server's, go to standard error.
  SetConsoleJSONOnly(true);
  if (!FOptions.Server.empty()) {
    const std::string& where = FOptions.Server.front();
    switches.push_back("-server");
    if (!where.empty()) {
      const size_t colon = where.rfind(':');
      if (colon != std::string::npos) {
        switches.push_back("-server.ip");
        switches.push_back(where.substr(0, colon));
      }
      switches.push_back("-server.port");
      switches.push_back(colon == std::string::npos ? where : where.substr(colon + 1));
    }
  }
  // The pointers stay valid because switches outlives the Initialize call.
  std::vector<const char*> argv;
  for (const std::string& s : switches) argv.push_back(s.c_str());
  Initialize(TbrzCommandLine(static_cast<int>(argv.size()), argv.data()));
  // FDeadline is set only when -W is given.
  if (FOptions.Timeout > 0) FDeadline = TClock::now() + std::chrono::seconds(FOptions.Timeout);
  switch (FOptions.Kind) {
    case TOneLineKind::Pub: return RunPub();
    case TOneLineKind::Sub: return RunSub();
    case TOneLineKind::RR: return RunRR();
  }
  return exitstatus::kFailure;
}

// Parse results with Exit >= 0 (help or usage error) end here before any runner exists.
int RunOneLine(TOneLineKind aKind, const std::vector<std::string>& aArgs) {
  TOneLineParse parse = ParseOneLine(aKind, aArgs);
  if (parse.Exit >= 0) return parse.Exit;
  const bool subscriber = aKind == TOneLineKind::Sub;
  // SIGINT and SIGTERM are blocked for subscribers only, and before the runner's threads start, so
  // that sigwait in the signal thread receives them.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  // Every thread started from here on inherits the mask, so only the signal thread takes them.
  if (subscriber) ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  // The processor is left to the process end, as the console's is: its threads may still run.
  auto* runner = new TbrzOneLineRunner(std::move(parse.Options));
  if (subscriber) {
    // Ctrl-C ends a subscriber cleanly, as the well-known client does: DISCONNECT (no will), status
    // 0; a second signal ends it at once.
    std::thread([stops, runner] {
      int signal = 0;
      if (::sigwait(&stops, &signal) != 0) return;
      runner->Interrupt();
      if (::sigwait(&stops, &signal) == 0) ::_exit(128 + signal);
    }).detach();
  }
  try {
    const int status = runner->Run();
    ConsoleFlush(std::chrono::seconds(10));
    // Remote operators get the lines already written too, unless one has stopped reading.
    runner->FlushOperators(std::chrono::seconds(2));
    return status;
  } catch (const Exception& e) {
    std::cerr << e.ClassName() << ": " << e.what() << "\n";
    return exitstatus::kFailure;
  }
}

// The first argument names the shell. With no argument, or when OneLineCompletion returns an empty
// script, a message goes to standard error and the status is kFailure.
int RunCompletion(const std::vector<std::string>& aArgs) {
  const std::string script = aArgs.empty() ? std::string() : OneLineCompletion(aArgs.front());
  if (script.empty()) {
    std::cerr << msg::kOneLineCompletionShell << "\n";
    return exitstatus::kFailure;
  }
  std::cout << script;
  return exitstatus::kOK;
}

}  // namespace brz
