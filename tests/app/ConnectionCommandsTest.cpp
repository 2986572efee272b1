// The connection settings commands (tls, proxy, websocket) in the processor: their options lines,
// the diagnostics of commands that cannot be carried out (settings unchanged), the refusal of file
// parameters from remote operators, and the handshake request the settings produce on the wire.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/ConnectionMessages.h"
#include "app/TbrzCommandLog_WSClient.h"
#include "tests/support/ScriptedPeer.h"

namespace brz {
namespace {

using namespace std::chrono_literals;
using test::ScriptedPeer;
using test::ToText;

// Records every event line (diagnostics included, as error events) instead of printing it.
class RecordingProcessor : public TbrzCommandLog_WSProtocolClient {
 public:
  RecordingProcessor() { SetErrorEvents(true); }
  void WriteLog(const std::string& Text) override {
    std::lock_guard<std::mutex> guard(FLock);
    FLines.push_back(Text);
  }
  // Runs one command and returns the one line it wrote.
  std::string Run(const std::string& command, bool fromOperator = false) {
    {
      std::lock_guard<std::mutex> guard(FLock);
      FLines.clear();
    }
    if (fromOperator) {
      DoOperatorJSON(command);
    } else {
      DoJSON(command);
    }
    std::lock_guard<std::mutex> guard(FLock);
    return FLines.size() == 1 ? FLines[0] : "<" + std::to_string(FLines.size()) + " lines>";
  }

 private:
  std::mutex FLock;
  std::vector<std::string> FLines;
};

std::string Command(const std::string& name, const std::string& params) {
  return R"({"message":")" + name + R"(", "params":)" + params + "}";
}
std::string Refused(const std::string& text) {
  return R"({"event": "error", "description": ")" + text + R"(; command ignored"})";
}

const std::string kDefaultTLS =
    R"({"event": "options", "params":{"tls": {"verify": true, "ca": "", "capath": "", "cert": "", "key": "", )"
    R"("keypassword": "", "servername": "", "alpn": [], "version": "1.2", "ciphers": "", "keylog": ""}}})";

TEST(ConnectionCommands, OptionsLinesEchoTheSettingsWithSecretsMasked) {
  RecordingProcessor p;
  struct Case {
    std::string Command;
    std::string Line;
  };
  const Case cases[] = {
      {R"({"message":"tls"})", kDefaultTLS},
      {Command("tls", R"({"verify": true, "keypassword": "s3cret", "servername": "broker.example", "alpn": ["mqtt", "x-y"], "version": "auto", "ciphers": "ECDHE-ECDSA-AES128-GCM-SHA256"})"),
       R"({"event": "options", "params":{"tls": {"verify": true, "ca": "", "capath": "", "cert": "", "key": "", )"
       R"("keypassword": "***", "servername": "broker.example", "alpn": ["mqtt", "x-y"], "version": "auto", )"
       R"("ciphers": "ECDHE-ECDSA-AES128-GCM-SHA256", "keylog": ""}}})"},
      // Members not given keep their values.
      {Command("tls", R"({"version": "1.3", "keylog": "/tmp/keys.log"})"),
       R"({"event": "options", "params":{"tls": {"verify": true, "ca": "", "capath": "", "cert": "", "key": "", )"
       R"("keypassword": "***", "servername": "broker.example", "alpn": ["mqtt", "x-y"], "version": "1.3", )"
       R"("ciphers": "ECDHE-ECDSA-AES128-GCM-SHA256", "keylog": "/tmp/keys.log"}}})"},
      {Command("proxy", R"({"url": "socks5://us%3Aer:pa%40ss@127.0.0.1:1081"})"),
       R"({"event": "options", "params":{"proxy": {"enabled": true, "url": "socks5://us%3Aer@127.0.0.1:1081"}}})"},
      {Command("proxy", R"({"enabled": false})"),
       R"({"event": "options", "params":{"proxy": {"enabled": false, "url": "socks5://us%3Aer@127.0.0.1:1081"}}})"},
      {Command("proxy", R"({"enabled": true})"),
       R"({"event": "options", "params":{"proxy": {"enabled": true, "url": "socks5://us%3Aer@127.0.0.1:1081"}}})"},
      {Command("proxy", R"({"url": "http://proxy.example"})"),
       R"({"event": "options", "params":{"proxy": {"enabled": true, "url": "http://proxy.example:8080"}}})"},
      {Command("proxy", R"({"url": "socks4a://u@[::1]/"})"),
       R"({"event": "options", "params":{"proxy": {"enabled": true, "url": "socks4a://u@[::1]:1080"}}})"},
      {Command("websocket", R"({"headers": {"Authorization": "Bearer abc", "X-Site": " lab "}, "compression": "deflate-frame", "protocol": "mqtt,mqttv3.1"})"),
       R"({"event": "options", "params":{"websocket": {"headers": {"Authorization": "***", "X-Site": "lab"}, )"
       R"("compression": "deflate-frame", "protocol": "mqtt,mqttv3.1"}}})"},
      // Credential headers and names that say they hold one are secret; an object marks any header
      // secret or not.
      {Command("websocket", R"({"headers": {"X-Api-Key": "k1", "cookie": "c=1", "X-Session-TOKEN": "t", )"
                            R"("My-Password": "p", "X-Trace": {"value": "abc", "secret": true}, )"
                            R"("X-Keyboard": {"value": "de", "secret": false}, "X-Site": {"value": "lab"}}})"),
       R"({"event": "options", "params":{"websocket": {"headers": {"X-Api-Key": "***", "cookie": "***", )"
       R"("X-Session-TOKEN": "***", "My-Password": "***", "X-Trace": "***", "X-Keyboard": "de", "X-Site": "lab"}, )"
       R"("compression": "deflate-frame", "protocol": "mqtt,mqttv3.1"}}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(p.Run(c.Command), c.Line) << c.Command;
}

TEST(ConnectionCommands, CommandsThatCannotBeCarriedOutChangeNothing) {
  RecordingProcessor p;
  struct Case {
    std::string Command;
    std::string Diagnostic;
  };
  const Case cases[] = {
      {Command("tls", R"("verify")"), "tls: params must be an object"},
      {Command("tls", R"({"verify": "yes"})"), R"(tls: verify must be true or false (got \"yes\"))"},
      {Command("tls", R"({"verify": true, "cafile": "x"})"), R"(tls: unknown parameter \"cafile\")"},
      {Command("tls", R"({"ca": 7})"), "tls: ca must be a string (got 7)"},
      {Command("tls", R"({"keylog": "k\u0001.log"})"), "tls: file names and ciphers may not hold control characters"},
      // A local address that is not one is refused before anything is opened.
      {Command("open", R"({"url": "tcp://127.0.0.1:1", "bind": "localhost"})"),
       R"(open: bind must be a local IPv4 or IPv6 address such as 127.0.0.2 or ::1 (got \"localhost\"))"},
      {Command("open", R"({"url": "tcp://127.0.0.1:1", "bind": 7})"), "open: bind must be a string (got 7)"},
      {Command("tls", R"({"version": "1.4"})"),
       R"(tls: version must be \"1.2\", \"1.3\" or \"auto\" (got \"1.4\"))"},
      {Command("tls", R"({"verify": true, "key": "client.key"})"), "tls: a key needs the cert it belongs to"},
      {Command("tls", R"({"alpn": "mqtt"})"), "tls: alpn must be a list of protocol names of 1 to 255 bytes"},
      {Command("tls", R"({"alpn": ["mqtt", ""]})"), "tls: alpn must be a list of protocol names of 1 to 255 bytes"},
      {Command("tls", R"({"servername": "a b"})"),
       "tls: servername must be a host name without blanks or control characters"},
      {Command("proxy", R"({"url": "ftp://h:21"})"),
       R"(proxy: url must be http://, socks4://, socks4a:// or socks5:// [user[:password]@]host[:port] (got \"ftp://h:21\"))"},
      {Command("proxy", R"({"url": "socks5://h:0"})"),
       R"(proxy: url must be http://, socks4://, socks4a:// or socks5:// [user[:password]@]host[:port] (got \"socks5://h:0\"))"},
      {Command("proxy", R"({"url": "http://h:8080/path"})"),
       R"(proxy: url must be http://, socks4://, socks4a:// or socks5:// [user[:password]@]host[:port] (got \"http://h:8080/path\"))"},
      {Command("proxy", R"({"url": "socks5://:pw@h"})"),
       R"(proxy: url must be http://, socks4://, socks4a:// or socks5:// [user[:password]@]host[:port] (got \"socks5://:pw@h\"))"},
      {Command("proxy", R"({"url": "socks4://u:pw@h"})"), "proxy: socks4 and socks4a carry a user name but no password"},
      {Command("proxy", R"({"enabled": true})"), "proxy: no url is set to enable"},
      {Command("websocket", R"({"headers": {"X-A": "1\r\nX-B: 2"}})"),
       "websocket: the value of header X-A holds a line break or control character"},
      {Command("websocket", R"({"headers": {"X A": "1"}})"), R"(websocket: \"X A\" is not a valid header name)"},
      {Command("websocket", R"({"headers": {"sec-websocket-key": "x"}})"),
       "websocket: header sec-websocket-key is set by the handshake itself"},
      {Command("websocket", R"({"headers": ["X-A", "1"]})"), msg::kWSHeadersNotObject},
      {Command("websocket", R"({"headers": {"X-A": {"value": 1}}})"), msg::kWSHeadersNotObject},
      {Command("websocket", R"({"headers": {"X-A": {"secret": true}}})"), "websocket: header X-A has no value member"},
      {Command("websocket", R"({"headers": {"X-A": {"value": "1", "secret": "yes"}}})"),
       R"(websocket: secret must be true or false (got \"yes\"))"},
      {Command("websocket", R"({"compression": "gzip"})"),
       R"(websocket: compression must be \"permessage-deflate\", \"deflate-frame\" or \"none\" (got \"gzip\"))"},
      {Command("websocket", R"({"protocol": ""})"),
       R"(websocket: protocol must be one or more comma-separated sub-protocol names (got \"\"))"},
      {Command("websocket", R"({"protocol": "mqtt,,x"})"),
       R"(websocket: protocol must be one or more comma-separated sub-protocol names (got \"mqtt,,x\"))"},
  };
  for (const Case& c : cases) EXPECT_EQ(p.Run(c.Command), Refused(c.Diagnostic)) << c.Command;
  // Nothing of the refused commands was kept, not even the valid members beside a bad one.
  EXPECT_EQ(p.Run(R"({"message":"tls"})"), kDefaultTLS);
  EXPECT_EQ(p.Run(R"({"message":"proxy"})"), R"({"event": "options", "params":{"proxy": {"enabled": false}}})");
  EXPECT_EQ(p.Run(R"({"message":"websocket"})"),
            R"({"event": "options", "params":{"websocket": {"headers": {}, "compression": "none", "protocol": "mqtt"}}})");
}

TEST(ConnectionCommands, RemoteOperatorsMayNotNameFiles) {
  RecordingProcessor p;
  for (const char* file : {"ca", "capath", "cert", "key", "keylog"}) {
    EXPECT_EQ(p.Run(Command("tls", std::string(R"({"verify": true, ")") + file + R"(": "/etc/passwd"})"), true),
              Refused(std::string("tls: ") + file + " names a file on this host and is accepted from the console only"));
  }
  EXPECT_EQ(p.Run(R"({"message":"tls"})", true), kDefaultTLS);
  // Everything else is theirs, and the console may name files.
  EXPECT_EQ(p.Run(Command("tls", R"({"verify": true})"), true).rfind(R"({"event": "options", "params":{"tls": {"verify": true, )", 0), 0u);
  EXPECT_NE(p.Run(Command("tls", R"({"ca": "/etc/ssl/certs/ca-certificates.crt"})")).find(R"("ca": "/etc/ssl/)"),
            std::string::npos);
}

TEST(ConnectionCommands, HandshakeRequestCarriesTheHeadersOriginAndCompressionOffer) {
  ScriptedPeer peer;
  RecordingProcessor p;
  p.Run(Command("websocket",
                R"({"headers": {"X-Site": "lab", "Origin": "https://console.example", )"
                R"("X-Trace": {"value": "abc", "secret": true}}, "compression": "permessage-deflate"})"));
  p.Run(R"({"message":"open", "params":{"url":")" + peer.Url("ws") + R"("}})");
  ASSERT_TRUE(peer.Accept());
  std::string request;
  for (int i = 0; i < 50 && request.find("\r\n\r\n") == std::string::npos; ++i) request += ToText(peer.ReceiveFor(100ms));
  EXPECT_NE(request.find("\r\nX-Site: lab\r\n"), std::string::npos) << request;
  EXPECT_NE(request.find("\r\nOrigin: https://console.example\r\n"), std::string::npos) << request;
  // A secret header is masked in what the program prints, never in what it sends.
  EXPECT_NE(request.find("\r\nX-Trace: abc\r\n"), std::string::npos) << request;
  EXPECT_EQ(request.find("Origin:"), request.rfind("Origin:")) << request;
  EXPECT_NE(request.find("\r\nSec-WebSocket-Extensions: permessage-deflate"), std::string::npos) << request;
}

}  // namespace
}  // namespace brz
