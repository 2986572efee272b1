// brzmqtt pub/sub/rr: options read as the well-known clients spell them, and the console commands
// they stand for. The printed bytes are compared with the real clients in tests/e2e/OneLineCompare.py.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/oneline/OneLineFormat.h"
#include "app/oneline/OneLineOptions.h"
#include "app/oneline/OneLineRunner.h"

namespace brz {
namespace {

// Pointing XDG_CONFIG_HOME at a directory that does not exist keeps any real config directory out
// of the parse. Exit -1 means the parse went on to a plan; bad option values instead get 1, as the
// refusal test shows.
TOneLinePlan Plan(TOneLineKind aKind, const std::vector<std::string>& aArgs) {
  ::setenv("XDG_CONFIG_HOME", "/nonexistent-brzmqtt-test", 1);
  const TOneLineParse parse = ParseOneLine(aKind, aArgs);
  EXPECT_EQ(parse.Exit, -1);
  return PlanOneLine(parse.Options);
}

// All joins the settings, then the open, subscribe, unsubscribe, publish-properties and disconnect
// commands, one per line. A test can then search for a fragment without knowing which command
// holds it. An empty member still adds a blank line.
std::string All(const TOneLinePlan& aPlan) {
  std::string all;
  for (const std::string& s : aPlan.Settings) all += s + "\n";
  return all + aPlan.Open + "\n" + aPlan.Subscribe + "\n" + aPlan.Unsubscribe + "\n" + aPlan.PublishProperties + "\n" +
         aPlan.Disconnect;
}

// Each case lists fragments that must appear somewhere in the joined plan; their order and the
// surrounding text are not checked.
TEST(OneLinePlan, OptionsBecomeConsoleCommands) {
  struct TCase {
    TOneLineKind Kind;
    std::vector<std::string> Args;
    std::vector<std::string> Contains;
  } cases[] = {
      {TOneLineKind::Sub, {"-t", "a", "-t", "b/#", "-q", "1"},
       {R"({"message":"open","params":{"url":"tcp://localhost:1883"}})",
        R"("topics":[{"topic":"a","qos":1},{"topic":"b/#","qos":1}])", R"("resubscribe":true)",
        R"({"message":"watchdog","params":{"watchdog":{"enabled":true,"interval":1}}})"}},
      {TOneLineKind::Sub, {"-h", "::1", "-p", "1999", "-t", "a"}, {R"("url":"tcp://[::1]:1999")"}},
      {TOneLineKind::Sub, {"-t", "a", "--cafile", "ca.pem"},
       {R"({"message":"tls","params":{"verify":true,"ca":"ca.pem","version":"auto"}})", R"("url":"tcps://localhost:8883")"}},
      {TOneLineKind::Sub, {"-L", "mqtts://u:p%@h:1/x/y", "--insecure"},
       {R"("verify":false)", R"("url":"tcps://h:1")", R"("topics":[{"topic":"x/y","qos":0}])",
        R"("username":"u","password":"p%")"}},
      {TOneLineKind::Pub, {"-L", "wss://h/mqtt", "-t", "t", "-m", "x"}, {R"("url":"wss://h:443/mqtt")", R"("verify":true)"}},
      {TOneLineKind::Sub, {"-t", "a", "-V", "5", "-D", "connect", "user-property", "k", "v w", "-D", "connect",
                           "receive-maximum", "5", "-D", "subscribe", "subscription-identifier", "9", "--nl", "--rh", "2"},
       {R"({"message":"api","protocol":"mqtt","params":{"version":"5.0"}})",
        R"("properties":{"receivemaximum":5,"userproperties":[["k","v w"]]})",
        R"({"topic":"a","qos":0,"nolocal":true,"retainhandling":2}],"properties":{"subscriptionidentifier":9})"}},
      {TOneLineKind::Pub, {"-t", "a", "-m", "x", "-V", "mqttv5", "-D", "publish", "content-type", "t\"x", "-D",
                           "publish", "message-expiry-interval", "60"},
       {R"({"contenttype":"t\"x","messageexpiry":60})"}},
      {TOneLineKind::Sub, {"-t", "a", "-c", "-i", "me", "-V", "5", "-k", "0"},
       {R"("clientid":"me","cleansession":false,"sessionexpiry":2147483647)",
        R"({"message":"heartbeat","protocol":"mqtt","params":{"enabled":false}})"}},
      {TOneLineKind::Pub, {"-t", "a", "-m", "x", "--will-topic", "w", "--will-payload", "\x01", "--will-qos", "2"},
       {R"({"message":"will","protocol":"mqtt","params":{"enabled":true,"topic":"w","hex":"01","qos":2,"retain":false}})"}},
      {TOneLineKind::Pub, {"-t", "a", "-m", "x", "--proxy", "socks5://127.0.0.1:1080"},
       {R"({"message":"proxy","params":{"url":"socks5://127.0.0.1:1080"}})"}},
      {TOneLineKind::Sub, {"-t", "a", "-A", "::1", "-h", "::1"},
       {R"({"message":"open","params":{"url":"tcp://[::1]:1883","bind":"::1"}})"}},
      // A key log is a TLS option: it turns TLS on, verified, as the others do.
      {TOneLineKind::Pub, {"-t", "a", "-m", "x", "--tls-keylog", "k.log"},
       {R"({"message":"tls","params":{"verify":true,"version":"auto","keylog":"k.log"}})", R"("url":"tcps://localhost:8883")"}},
  };
  for (const TCase& c : cases) {
    const TOneLinePlan plan = Plan(c.Kind, c.Args);
    // The first argument tags the case in a failure message, since several cases start alike.
    EXPECT_EQ(plan.Problem, "") << c.Args.front();
    const std::string all = All(plan);
    for (const std::string& part : c.Contains) EXPECT_NE(all.find(part), std::string::npos) << part << "\nin\n" << all;
  }
  // pub opens no watchdog unless it reads lines.
  EXPECT_EQ(All(Plan(TOneLineKind::Pub, {"-t", "a", "-m", "x"})).find("watchdog"), std::string::npos);
  // -l makes pub read lines, and only then does its plan include a watchdog.
  EXPECT_NE(All(Plan(TOneLineKind::Pub, {"-t", "a", "-l"})).find("watchdog"), std::string::npos);
}

// Each of these parses but is refused by the plan, which fills Problem. The trailing notes name
// the rule a case breaks.
TEST(OneLinePlan, UsageErrorsAreRefusedBeforeAnyCommand) {
  const std::vector<std::pair<TOneLineKind, std::vector<std::string>>> refused = {
      {TOneLineKind::Sub, {"-p", "1"}},                                   // no topic
      {TOneLineKind::Sub, {"-t", "a", "-c"}},                             // -c without -i
      {TOneLineKind::Sub, {"-t", "a", "-V", "31"}},                       // 3.1
      {TOneLineKind::Sub, {"-t", "a", "-V", "6"}},
      {TOneLineKind::Sub, {"-t", "a", "-D", "publish", "content-type", "x"}},  // properties need 5
      {TOneLineKind::Sub, {"-t", "a", "-V", "5", "-D", "connect", "content-type", "x"}},
      {TOneLineKind::Sub, {"-t", "a", "-V", "5", "-D", "conect", "receive-maximum", "1"}},
      {TOneLineKind::Sub, {"-t", "a", "-V", "5", "-D", "connect", "receive-maximum", "x1"}},
      {TOneLineKind::Sub, {"-t", "a", "-F", "%z"}},
      {TOneLineKind::Sub, {"-t", "a", "-L", "http://h/x"}},
      {TOneLineKind::Sub, {"-t", "a", "--will-payload", "x"}},            // will without topic
      {TOneLineKind::Pub, {"-t", "a"}},                                   // no message
      {TOneLineKind::Pub, {"-t", "a", "-m", "x", "-f", "f"}},             // two messages
      {TOneLineKind::Pub, {"-m", "x"}},                                   // no topic
      {TOneLineKind::RR, {"-t", "a", "-m", "x"}},                         // no response topic
      {TOneLineKind::RR, {"-t", "a", "-e", "b", "-m", "x", "-V", "311"}}, // rr needs 5
      {TOneLineKind::Sub, {"-t", "a", "-A", "localhost"}},                // -A takes an address
      {TOneLineKind::Sub, {"-t", "a", "-A", "10.0.0.256"}},
  };
  // args.back() tags the failing case in the message.
  for (const auto& [kind, args] : refused) EXPECT_NE(Plan(kind, args).Problem, "") << args.back();
  ::setenv("XDG_CONFIG_HOME", "/nonexistent-brzmqtt-test", 1);
  // An out-of-range -q, an unknown option and an option that belongs to sub each end the parse
  // itself with Exit 1, before any plan exists.
  EXPECT_EQ(ParseOneLine(TOneLineKind::Sub, {"-t", "a", "-q", "3"}).Exit, 1);
  EXPECT_EQ(ParseOneLine(TOneLineKind::Sub, {"-t", "a", "--no-such"}).Exit, 1);
  EXPECT_EQ(ParseOneLine(TOneLineKind::Pub, {"-t", "a", "-C", "1"}).Exit, 1);  // a sub option
}

// Comment lines and blank lines vanish, and CRLF ends a line like LF does. Leading blanks are
// dropped, and the first run of blanks splits option from value. The value keeps its inner and
// trailing blanks, as "a topic  " shows.
TEST(OneLineOptions, OptionsFileLines) {
  EXPECT_EQ(OptionsFileArgs("# comment\n-p 1884\r\n\n  -t  a topic  \n-v\n"),
            (std::vector<std::string>{"-p", "1884", "-t", "a topic  ", "-v"}));
}

// A + matches exactly one level, even an empty one. A # also matches the parent level itself, so
// a/# matches a. A wildcard in the first level does not match a topic that starts with $.
TEST(OneLineTopics, FilterMatching) {
  struct {
    const char* Filter;
    const char* Topic;
    bool Match;
  } cases[] = {{"a/b", "a/b", true},  {"a/b", "a/c", false},  {"a/+", "a/b", true},   {"a/+", "a/b/c", false},
               {"a/#", "a", true},    {"a/#", "a/b/c", true}, {"#", "a/b", true},     {"#", "$SYS/x", false},
               {"+/b", "$x/b", false}, {"+/+", "/b", true},   {"a/+/c", "a//c", true}, {"a", "a/b", false}};
  for (const auto& c : cases) EXPECT_EQ(TopicMatches(c.Filter, c.Topic), c.Match) << c.Filter << " " << c.Topic;
}

TEST(OneLineFormat, ProblemsOfFormats) {
  // Every listed conversion, a flag/width/precision form, the @ and %% escapes, and backslash
  // escapes are each accepted, giving an empty problem.
  EXPECT_EQ(FormatProblem("%t %p %q %r %l %m %x %X %j %J %I %U %A %C %D %E %F %P %R %S %% %-05.3t @Y @@ \\n\\0"), "");
  // A lone %, a width with no conversion, an unknown conversion, a trailing backslash, an unknown
  // backslash escape and a lone @ are each refused.
  for (const char* bad : {"%", "%5", "%z", "x\\", "\\q", "@"}) EXPECT_NE(FormatProblem(bad), "") << bad;
}

TEST(OneLineFormat, JSONPayloadMustBeJSON) {
  TOneLineMessage m;
  m.Topic = "t";
  // A fixed timestamp keeps the output independent of the clock; only the notJSON flag is checked
  // here.
  const timespec now{1, 0};
  for (const auto& [payload, valid] : std::vector<std::pair<std::string, bool>>{
           {"{\"a\":[1,2.5e3,true,null,\"x\\u00e9\"]}", true}, {"42", true}, {"{\"a\":}", false},
           {"[1,]", false}, {"plain", false}, {"\"unterminated", false}, {"", false}}) {
    m.Payload = payload;
    std::string out;
    bool notJSON = false;
    // notJSON reports whether the payload parsed as JSON. An empty payload counts as not JSON,
    // while a bare number counts as JSON.
    AppendMessageJSON(out, m, now, false, notJSON);
    EXPECT_EQ(notJSON, !valid) << payload;
  }
}

}  // namespace
}  // namespace brz
