// The built program with the connection settings commands against real peers: verified TLS to
// mosquitto's TLS listeners (certificates made by the test), TLS 1.3, client certificates,
// SOCKS5 and HTTP CONNECT proxies, and the handshake headers and compression a WebSocket peer saw.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/AppMessages.h"
#include "app/ConnectionMessages.h"
#include "tests/support/ProxyServers.h"
#include "tests/support/TestCerts.h"
#include "tests/support/TestSupport.h"

namespace brz {
namespace {

using namespace std::chrono_literals;
using test::Process;
using test::ProxyServer;
using test::TestCerts;

const std::string kConnected =
    R"({"event": "connect", "protocol": "mqtt", "params":{"session": "false", "reasoncode": 0, "reasonname": "Connection Accepted"}})";
const std::string kInitError = R"({"event": "error", "description": "SChannel initialization error: )";

// A running brzmqtt whose banner has been read.
class Console {
 public:
  Console() : FProcess({test::BrzmqttPath()}) {
    for (const char* line : msg::kBanner) EXPECT_EQ(FProcess.ReadLine(), line);
  }
  void Send(const std::string& line) { FProcess.WriteLine(line); }
  std::string NextLine() { return FProcess.ReadLine(15s).value_or("<nothing>"); }
  // Sends a settings command and returns its options line.
  std::string Set(const std::string& command, const std::string& params) {
    Send(R"({"message":")" + command + R"(", "params":)" + params + "}");
    return NextLine();
  }
  std::string Stderr() { return FProcess.ReadStderr(300ms); }

 private:
  Process FProcess;
};

std::string Open(const std::string& url) { return R"({"message":"open", "params":{"url":")" + url + "\"}}"; }
std::string Url(const char* scheme, int port) {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + (scheme[0] == 'w' ? "/mqtt" : "");
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// mosquitto with a plain listener and one TLS listener per kind of server certificate and TLS
// setting. Ports are picked free, but another process may take one before mosquitto binds it, so
// the broker counts as started only when it says so; otherwise it is started again on new ports.
class TlsBroker {
 public:
  enum Listener { Plain, Good, GoodWss, Expired, WrongHost, Tls13Only, ClientCertRequired, SelfSigned, kListeners };

  TlsBroker() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      FPorts.clear();
      for (int i = 0; i < kListeners; ++i) FPorts.push_back(test::FreeTcpPort());
      FDir.Write("mosquitto.conf", Config());
      FProcess = std::make_unique<Process>(std::vector<std::string>{"mosquitto", "-c", FDir.File("mosquitto.conf")}, true);
      if (FProcess->ReadLineContaining(" running", 15s)) return;
      FProcess.reset();
    }
    throw std::runtime_error("mosquitto with TLS listeners did not start");
  }
  int Port(Listener l) const { return FPorts[l]; }
  int PlainPort() const { return FPorts[Plain]; }

 private:
  std::string Config() const {
    const TestCerts& c = TestCerts::Get();
    auto listener = [&](Listener l, const std::string& cert, const std::string& key, const std::string& extra) {
      const std::string bind = l == GoodWss ? "\nprotocol websockets\nbind_interface lo\n" : " 127.0.0.1\n";
      return "listener " + std::to_string(FPorts[l]) + bind + "cafile " + c.CAFile + "\ncertfile " + cert +
             "\nkeyfile " + key + "\n" + extra;
    };
    return "user root\nallow_anonymous true\nlog_dest stderr\npersistence false\nlistener " +
           std::to_string(FPorts[Plain]) + " 127.0.0.1\n" + listener(Good, c.ServerCert, c.ServerKey, "tls_version tlsv1.2\n") +
           listener(GoodWss, c.ServerCert, c.ServerKey, "") +
           listener(Expired, c.ExpiredServerCert, c.ExpiredServerKey, "") +
           listener(WrongHost, c.WrongHostServerCert, c.WrongHostServerKey, "") +
           listener(Tls13Only, c.ServerCert, c.ServerKey, "tls_version tlsv1.3\n") +
           listener(ClientCertRequired, c.ServerCert, c.ServerKey, "require_certificate true\n") +
           listener(SelfSigned, c.SelfSignedServerCert, c.SelfSignedServerKey, "");
  }
  test::TempDir FDir;
  std::vector<int> FPorts;
  std::unique_ptr<Process> FProcess;
};

TlsBroker& SharedBroker() {
  static TlsBroker broker;
  return broker;
}

std::string Verify(const std::string& ca, const std::string& extra = "") {
  return R"({"verify": true, "ca": ")" + ca + "\"" + extra + "}";
}

// mosquitto sends its CA with its certificate: a chain that ends in a root nobody trusts here.
const std::string kChainFromAnotherCA = "certificate not trusted: unknown CA: self-signed certificate in certificate chain";

// The error line of a refused broker certificate: status, reason, and the ways past it.
std::string Refused(const std::string& status, const std::string& reason) {
  std::string hint;
  for (const char* p = msg::kTLSVerifyHowToPass; *p; ++p) hint += *p == '"' ? std::string("\\\"") : std::string(1, *p);
  return kInitError + "CertVerifyCertificateChainPolicy.vStatus = " + status + " (" + reason + ")" + hint + "\"}";
}

TEST(ConnectionSettings, VerifiedTLSConnectsAndRefusalsSayWhy) {
  TlsBroker& broker = SharedBroker();
  const TestCerts& c = TestCerts::Get();
  struct Case {
    std::string Settings;
    std::string Url;
    std::string Line;
  };
  const Case cases[] = {
      {Verify(c.CAFile), Url("tcps", broker.Port(TlsBroker::Good)), kConnected},
      {Verify(c.CAFile), Url("wss", broker.Port(TlsBroker::GoodWss)), kConnected},
      // The name checked is the server name given, not the address connected to.
      {Verify(c.CAFile, R"(, "servername": "localhost")"), Url("tcps", broker.Port(TlsBroker::Good)), kConnected},
      {Verify(c.CAFile, R"(, "servername": "other.example")"), Url("tcps", broker.Port(TlsBroker::WrongHost)),
       kConnected},
      {Verify(c.OtherCAFile), Url("tcps", broker.Port(TlsBroker::Good)),
       Refused("800B0109", kChainFromAnotherCA)},
      {Verify(c.CAFile), Url("tcps", broker.Port(TlsBroker::Expired)),
       Refused("800B0101", "certificate expired or not yet valid: certificate has expired")},
      {Verify(c.CAFile), Url("tcps", broker.Port(TlsBroker::WrongHost)),
       Refused("800B010F", "host name mismatch: the certificate is for another host")},
      {Verify(c.CAFile, R"(, "servername": "other.example")"), Url("tcps", broker.Port(TlsBroker::Good)),
       Refused("800B010F", "host name mismatch: the certificate is for another host")},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Settings + " " + k.Url);
    Console console;
    EXPECT_EQ(console.Set("tls", k.Settings).rfind(R"({"event": "options", "params":{"tls": {"verify": true, )", 0), 0u);
    console.Send(Open(k.Url));
    EXPECT_EQ(console.NextLine(), k.Line);
    // A verified connection warns of nothing.
    EXPECT_EQ(Count(console.Stderr(), msg::kTLSNotVerifiedWarning), 0u);
  }
}

TEST(ConnectionSettings, TLSVerifiesByDefaultAndTheRefusalSaysWhyAndHowToGetPast) {
  TlsBroker& broker = SharedBroker();
  const TestCerts& c = TestCerts::Get();
  const std::string ca = R"({"ca": ")" + c.CAFile + "\"}";
  struct Case {
    std::string Settings;  // empty: no tls command at all
    std::string Url;
    std::string Line;
  };
  const Case cases[] = {
      // Nothing set: the system's store does not know the test CA.
      {"", Url("tcps", broker.Port(TlsBroker::Good)),
       Refused("800B0109", kChainFromAnotherCA)},
      {"", Url("wss", broker.Port(TlsBroker::GoodWss)),
       Refused("800B0109", kChainFromAnotherCA)},
      {"", Url("tcps", broker.Port(TlsBroker::SelfSigned)),
       Refused("800B0109", "certificate not trusted: unknown CA: self-signed certificate")},
      // Only the CA given: verification stays on.
      {ca, Url("tcps", broker.Port(TlsBroker::Expired)),
       Refused("800B0101", "certificate expired or not yet valid: certificate has expired")},
      {ca, Url("tcps", broker.Port(TlsBroker::WrongHost)),
       Refused("800B010F", "host name mismatch: the certificate is for another host")},
      {ca, Url("tcps", broker.Port(TlsBroker::Good)), kConnected},
      {ca, Url("wss", broker.Port(TlsBroker::GoodWss)), kConnected},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Settings + " " + k.Url);
    Console console;
    if (!k.Settings.empty()) {
      EXPECT_EQ(console.Set("tls", k.Settings).rfind(R"({"event": "options", "params":{"tls": {"verify": true, )", 0), 0u);
    }
    console.Send(Open(k.Url));
    EXPECT_EQ(console.NextLine(), k.Line);
    EXPECT_EQ(Count(console.Stderr(), msg::kTLSNotVerifiedWarning), 0u);
  }
  // The opt-out connects to each of them, with the warning.
  for (TlsBroker::Listener l : {TlsBroker::SelfSigned, TlsBroker::Expired, TlsBroker::WrongHost}) {
    Console console;
    console.Set("tls", R"({"verify": false})");
    console.Send(Open(Url("tcps", broker.Port(l))));
    EXPECT_EQ(console.NextLine(), kConnected) << l;
    EXPECT_EQ(Count(console.Stderr(), msg::kTLSNotVerifiedWarning), 1u) << l;
  }
}

TEST(ConnectionSettings, UnverifiedTLSConnectsAndWarnsOncePerConnection) {
  TlsBroker& broker = SharedBroker();
  // Without verification even an expired certificate is accepted, as before the tls command.
  for (const std::string& url : {Url("tcps", broker.Port(TlsBroker::Expired)), Url("wss", broker.Port(TlsBroker::GoodWss))}) {
    SCOPED_TRACE(url);
    Console console;
    console.Set("tls", R"({"verify": false})");
    console.Send(Open(url));
    EXPECT_EQ(console.NextLine(), kConnected);
    EXPECT_EQ(Count(console.Stderr(), msg::kTLSNotVerifiedWarning), 1u);
  }
}

TEST(ConnectionSettings, TLS13ListenerIsReachedWith13AndAuto) {
  TlsBroker& broker = SharedBroker();
  const TestCerts& c = TestCerts::Get();
  const std::string tls13 = Url("tcps", broker.Port(TlsBroker::Tls13Only));
  {
    // The default stays TLS 1.2 only.
    Console console;
    console.Send(Open(tls13));
    EXPECT_EQ(console.NextLine(), kInitError + "InitializeSecurityContext returns 80090302 (tlsv1 alert protocol version)\"}");
  }
  struct Case {
    std::string Version;
    std::string Ciphers;
    std::string Url;
    std::string Line;
  };
  const Case cases[] = {
      {"1.3", "", tls13, kConnected},
      {"auto", "", tls13, kConnected},
      {"auto", "", Url("tcps", broker.Port(TlsBroker::Good)), kConnected},
      {"1.3", "TLS_CHACHA20_POLY1305_SHA256", tls13, kConnected},
      {"auto", "NO-SUCH-CIPHER", tls13, kInitError + "No usable cipher in the list NO-SUCH-CIPHER\"}"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Version + " " + k.Ciphers + " " + k.Url);
    Console console;
    const std::string line =
        console.Set("tls", Verify(c.CAFile, R"(, "version": ")" + k.Version + R"(", "ciphers": ")" + k.Ciphers + "\""));
    EXPECT_NE(line.find(R"("version": ")" + k.Version + "\""), std::string::npos) << line;
    console.Send(Open(k.Url));
    EXPECT_EQ(console.NextLine(), k.Line);
  }
}

TEST(ConnectionSettings, CADirectoryOfHashedCertificates) {
  TlsBroker& broker = SharedBroker();
  const TestCerts& c = TestCerts::Get();
  test::TempDir dir;
  ASSERT_EQ(std::system(("cp '" + c.CAFile + "' '" + dir.Path() + "/' && openssl rehash '" + dir.Path() + "'").c_str()), 0);
  Console console;
  console.Set("tls", R"({"verify": true, "capath": ")" + dir.Path() + "\"}");
  console.Send(Open(Url("wss", broker.Port(TlsBroker::GoodWss))));
  EXPECT_EQ(console.NextLine(), kConnected);
}

TEST(ConnectionSettings, ClientCertificatesAndTheirFileErrors) {
  TlsBroker& broker = SharedBroker();
  const TestCerts& c = TestCerts::Get();
  const std::string url = Url("tcps", broker.Port(TlsBroker::ClientCertRequired));
  auto files = [&](const std::string& cert, const std::string& key, const std::string& password) {
    return R"({"verify": true, "ca": ")" + c.CAFile + R"(", "cert": ")" + cert + R"(", "key": ")" + key +
           R"(", "keypassword": ")" + password + "\"}";
  };
  struct Case {
    std::string Settings;
    std::string Line;
  };
  const Case cases[] = {
      {files(c.ClientCert, c.ClientKey, ""), kConnected},
      {files(c.ClientCert, c.ClientKeyEncrypted, TestCerts::kClientKeyPassword), kConnected},
      {files(c.ClientP12, "", TestCerts::kClientP12Password), kConnected},
      {files(c.ClientCert, c.ClientKeyEncrypted, "wrong"),
       kInitError + "Wrong password for the private key file " + c.ClientKeyEncrypted + "\"}"},
      {files(c.Dir + "/missing.pem", c.ClientKey, ""),
       kInitError + "Cannot read the certificate file " + c.Dir + "/missing.pem: No such file or directory\"}"},
      {files(c.ClientCert, c.CAFile, ""),
       kInitError + "Cannot read the private key file " + c.CAFile + ": no PEM private key in it\"}"},
      {files(c.ClientCert, c.ServerKey, ""),
       kInitError + "The private key " + c.ServerKey + " does not match the certificate " + c.ClientCert + "\"}"},
      {R"({"verify": true, "ca": ")" + c.Dir + R"(/missing-ca.pem"})",
       kInitError + "Cannot read the CA file " + c.Dir + "/missing-ca.pem: No such file or directory\"}"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Settings);
    Console console;
    const std::string options = console.Set("tls", k.Settings);
    for (const std::string password : {TestCerts::kClientKeyPassword, TestCerts::kClientP12Password})
      EXPECT_EQ(options.find("\"" + password + "\""), std::string::npos) << options;
    console.Send(Open(url));
    EXPECT_EQ(console.NextLine(), k.Line);
  }
  // Without a certificate the broker ends the handshake; the program goes on.
  Console console;
  console.Set("tls", Verify(c.CAFile));
  console.Send(Open(url));
  EXPECT_EQ(console.NextLine().rfind(kInitError, 0), 0u);
  console.Send(R"({"message":"api", "protocol":"mqtt", "params":{"version":"5.0"}})");
  EXPECT_EQ(console.NextLine(), R"({"event": "options", "protocol": "mqtt", "params":{"version": "5.0"}})");
}

TEST(ConnectionSettings, ProxiesTunnelTcpAndVerifiedWss) {
  TlsBroker& broker = SharedBroker();
  const TestCerts& c = TestCerts::Get();
  ProxyServer socks(ProxyServer::Socks5, "brz", "p@ss");
  ProxyServer http(ProxyServer::HttpConnect);
  ASSERT_TRUE(socks.Running());
  ASSERT_TRUE(http.Running());
  const std::string socksUrl = "socks5://brz:p%40ss@127.0.0.1:" + std::to_string(socks.Port());
  const std::string httpUrl = "http://127.0.0.1:" + std::to_string(http.Port());
  for (const std::string& proxy : {socksUrl, httpUrl}) {
    for (const std::string& target : {Url("tcp", broker.PlainPort()), Url("wss", broker.Port(TlsBroker::GoodWss))}) {
      SCOPED_TRACE(proxy + " -> " + target);
      Console console;
      const std::string line = console.Set("proxy", R"({"url": ")" + proxy + "\"}");
      EXPECT_EQ(line.find("p@ss"), std::string::npos) << line;
      EXPECT_EQ(line.find("p%40ss"), std::string::npos) << line;
      console.Set("tls", Verify(c.CAFile));
      console.Send(Open(target));
      EXPECT_EQ(console.NextLine(), kConnected);
    }
  }
  // Switched off, the same console connects directly; a wrong password is refused by the proxy.
  Console console;
  console.Set("proxy", R"({"url": "socks5://brz:wrong@127.0.0.1:)" + std::to_string(socks.Port()) + "\"}");
  console.Send(Open(Url("tcp", broker.PlainPort())));
  EXPECT_EQ(console.NextLine().rfind(R"({"event": "error", )", 0), 0u);
  EXPECT_EQ(console.Set("proxy", R"({"enabled": false})"),
            R"({"event": "options", "params":{"proxy": {"enabled": false, "url": "socks5://brz@127.0.0.1:)" +
                std::to_string(socks.Port()) + "\"}}}");
  console.Send(Open(Url("tcp", broker.PlainPort())));
  EXPECT_EQ(console.NextLine(), kConnected);
}

// The Python WebSocket peer: its port, and one report line per connection.
class HandshakePeer {
 public:
  HandshakePeer() : FProcess({"/usr/bin/python3", test::SourceDir() + "/tests/e2e/HandshakePeer.py"}) {
    const std::string first = FProcess.ReadLine(15s).value_or("");
    if (first.rfind("PORT ", 0) != 0) throw std::runtime_error("handshake peer did not start: " + first);
    FPort = std::stoi(first.substr(5));
  }
  int Port() const { return FPort; }
  std::string Report() { return FProcess.ReadLine(15s).value_or("<nothing>"); }

 private:
  Process FProcess;
  int FPort = 0;
};

TEST(ConnectionSettings, WebSocketHeadersCompressionAndSubProtocolReachThePeer) {
  HandshakePeer peer;
  // MQTT 3.1.1 CONNECT as the peer received it, after any decompression: fixed header and protocol name.
  const std::string connect = "\"first\": \"10";
  struct Case {
    std::string Settings;
    std::vector<std::string> Reported;
  };
  const Case cases[] = {
      {R"({"headers": {"Authorization": "Bearer t0k", "X-Site": "lab 1", "Origin": "https://console.example"}})",
       {R"("Authorization": "Bearer t0k")", R"("X-Site": "lab 1")", R"("Origin": "https://console.example")",
        R"("extensions": [])", R"("subprotocol": "mqtt")", connect}},
      {R"({"compression": "permessage-deflate"})", {R"("extensions": ["permessage-deflate"])", connect}},
      {R"({"protocol": "mqttv3.1"})", {R"("subprotocol": "mqttv3.1")", R"("extensions": [])", connect}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Settings);
    Console console;
    const std::string options = console.Set("websocket", k.Settings);
    EXPECT_EQ(options.find("t0k"), std::string::npos) << options;
    console.Send(Open("ws://127.0.0.1:" + std::to_string(peer.Port()) + "/mqtt"));
    EXPECT_EQ(console.NextLine(), kConnected);
    const std::string report = peer.Report();
    for (const std::string& part : k.Reported) EXPECT_NE(report.find(part), std::string::npos) << part << "\n" << report;
    // One Origin line only: the given one replaces the default.
    EXPECT_EQ(Count(report, "\"Origin\""), 1u) << report;
  }
}

}  // namespace
}  // namespace brz
