// The OpenSSL client and server handlers against `openssl s_server` / `s_client` and each other,
// over loopback sockets.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "tests/support/TestCerts.h"
#include "transport/TLSHandlerFactory.h"
#include "transport/TLSMessages.h"
#include "transport/TbrzSocket.h"

namespace brz {
namespace {

using test::TestCerts;

// Default limit in milliseconds for handshakes, reads and serving a connection.
constexpr int kTimeoutMs = 5000;

// Connects handler to 127.0.0.1:port with host as the TLS name; "" on success, else the error
// text. The descriptor stays with *fd (closed by the caller) when fd is given.
std::string TryConnect(TbrzIOHandler& handler, int port, const std::string& host = "localhost", int* fd = nullptr,
                       int timeoutMs = kTimeoutMs) {
  // A negative result means there is no TCP connection, so no handshake is tried.
  int s = test::ConnectLoopback(port);
  if (s < 0) return "no TCP connection";
  std::string error;
  try {
    // The handshake runs on the already connected descriptor, with host as the TLS name, within
    // timeoutMs.
    handler.Connect(s, host, timeoutMs);
  } catch (const std::exception& e) {
    error = e.what();
    // An empty text would read as success to callers that compare with "", so it is replaced.
    if (error.empty()) error = "empty error";
  }
  // The descriptor is kept only when the handshake succeeded and the caller asked for it.
  // Otherwise the handler is closed first, while the descriptor is still open, and then the
  // descriptor is closed.
  if (fd && error.empty()) {
    *fd = s;
  } else {
    handler.Close();
    ::close(s);
  }
  return error;
}

TbrzSocketTLS_Options VerifyingOptions() {
  // Verification is on, chains may be up to 4 deep, and the test CA is the only root.
  TbrzSocketTLS_Options o;
  o.VerifyCertificate = true;
  o.VerifyDepth = 4;
  o.RootCertFile = TestCerts::Get().CAFile;
  return o;
}

// Reads exactly size bytes (waiting with Readable) within timeoutMs; returns what was read.
std::string ReadExactly(TbrzIOHandler& h, size_t size, int timeoutMs = kTimeoutMs, size_t chunk = 65536) {
  std::string out;
  std::vector<char> buffer(chunk);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (out.size() < size && std::chrono::steady_clock::now() < deadline) {
    // Pending counts bytes already decrypted inside the handler, which polling the socket cannot
    // see. With none pending, the loop waits 50 ms for the socket and then checks the deadline
    // again.
    if (h.Pending() == 0 && !h.Readable(50)) continue;
    // The read is capped at the bytes still missing, so it never takes more than size.
    ssize_t n = h.Read(buffer.data(), std::min(buffer.size(), size - out.size()));
    // 0 means the stream ended. A negative result means nothing has arrived yet, and the loop
    // tries again.
    if (n == 0) break;
    if (n > 0) out.append(buffer.data(), static_cast<size_t>(n));
  }
  return out;
}

TEST(TlsOpenSSLClient, VerificationPassesForTheRightHostName) {
  test::OpenSSLServer server({"-tls1_2"});
  auto h = CreateOpenSSLClientHandler(VerifyingOptions());
  EXPECT_EQ(TryConnect(*h, server.Port(), "localhost"), "");
  auto h2 = CreateOpenSSLClientHandler(VerifyingOptions());
  EXPECT_EQ(TryConnect(*h2, server.Port(), "127.0.0.1"), "");
}

// The key log gets the library's line for every handshake (this handler speaks TLS 1.2: one
// CLIENT_RANDOM line each), appended, in a file only its owner reads; a file that cannot be opened
// fails the connection with the reason.
TEST(TlsOpenSSLClient, KeyLogTakesTheSessionKeys) {
  test::TempDir dir;
  TbrzSocketTLS_Options options = VerifyingOptions();
  options.KeyLogFile = dir.File("keys.log");
  test::OpenSSLServer server({"-tls1_2"});
  // Two separate handshakes must append two lines to the same file.
  for (int i = 0; i < 2; ++i) {
    auto h = CreateOpenSSLClientHandler(options);
    EXPECT_EQ(TryConnect(*h, server.Port()), "");
  }
  FILE* f = ::fopen(options.KeyLogFile.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char line[512];
  std::vector<std::string> lines;
  while (::fgets(line, sizeof line, f)) lines.emplace_back(line);
  ::fclose(f);
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& l : lines) {
    // CLIENT_RANDOM <64 hex digits> <96 hex digits>
    EXPECT_EQ(l.rfind("CLIENT_RANDOM ", 0), 0u) << l;
    // The 14 characters of "CLIENT_RANDOM ", 64 hex digits for the 32-byte client random, a space,
    // 96 hex digits for the 48-byte master secret, and the newline kept by fgets: 176 characters.
    EXPECT_EQ(l.size(), 14u + 64 + 1 + 96 + 1) << l;
  }
  // Different lines show that each handshake wrote its own keys, not a copy of the first.
  EXPECT_NE(lines[0], lines[1]);
  struct stat st{};
  ASSERT_EQ(::stat(options.KeyLogFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The directory does not exist, so the file cannot be opened, and the system's reason is
  // appended to the text.
  options.KeyLogFile = dir.File("no/keys.log");
  auto h = CreateOpenSSLClientHandler(options);
  EXPECT_EQ(TryConnect(*h, server.Port()), "Could not open the TLS key log " + options.KeyLogFile + ": No such file or directory");
}

TEST(TlsOpenSSLClient, VerificationFailsForAWrongHostName) {
  test::OpenSSLServer server({"-tls1_2"});
  auto h = CreateOpenSSLClientHandler(VerifyingOptions());
  std::string error = TryConnect(*h, server.Port(), "wrong.example");
  // A failed handshake starts with a fixed first line, followed by the library's reasons.
  EXPECT_EQ(error.rfind("Error connecting with SSL.\n", 0), 0u) << error;
  EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << error;
  EXPECT_NE(error.find("hostname mismatch"), std::string::npos) << error;
  EXPECT_FALSE(h->Opened());
}

TEST(TlsOpenSSLClient, VerificationFailsForAnUnknownCA) {
  const TestCerts& c = TestCerts::Get();
  // This server presents a certificate that the CA in RootCertFile did not issue.
  test::OpenSSLServer server({"-tls1_2"}, c.OtherServerCert, c.OtherServerKey);
  auto h = CreateOpenSSLClientHandler(VerifyingOptions());
  std::string error = TryConnect(*h, server.Port(), "localhost");
  EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << error;
}

TEST(TlsOpenSSLClient, VerifyPeerHookDecides) {
  test::OpenSSLServer server({"-tls1_2"});
  std::vector<int> depths;
  // The hook runs for each certificate in the chain and records its depth. Setting result to true
  // accepts the chain even though the name is wrong.
  auto accept = [&](const TbrzSSLCertificate& cert, bool, int depth, int, bool& result) {
    depths.push_back(depth);
    EXPECT_FALSE(cert.Subject.empty());
    result = true;
  };
  auto h = CreateOpenSSLClientHandler(VerifyingOptions(), accept);
  EXPECT_EQ(TryConnect(*h, server.Port(), "wrong.example"), "");
  EXPECT_FALSE(depths.empty());
  // A hook that refuses fails the handshake even for the right name.
  auto refuse = [](const TbrzSSLCertificate&, bool, int, int, bool& result) { result = false; };
  auto h2 = CreateOpenSSLClientHandler(VerifyingOptions(), refuse);
  EXPECT_NE(TryConnect(*h2, server.Port(), "localhost"), "");
}

TEST(TlsOpenSSLClient, VerifyDepthZeroReachesTheLibrary) {
  test::OpenSSLServer server({"-tls1_2"});
  TbrzSocketTLS_Options o = VerifyingOptions();
  o.VerifyDepth = 0;
  auto h = CreateOpenSSLClientHandler(o);
  // The outcome of the handshake is ignored; only the settings the handler gave its context are
  // checked.
  TryConnect(*h, server.Port());
  ASSERT_NE(h->Context(), nullptr);
  EXPECT_EQ(SSL_CTX_get_verify_depth(h->Context()), 0);
  // With verification on, the context asks for the peer's certificate, and a depth of 0 is passed
  // on rather than dropped.
  EXPECT_EQ(SSL_CTX_get_verify_mode(h->Context()), SSL_VERIFY_PEER);
}

// The client's version setting, the s_server switch that limits the server to one version, whether
// the handshake should succeed, and the version then negotiated.
struct VersionCase {
  TwsTLSVersions Client;
  const char* ServerSwitch;
  bool Connects;
  int Negotiated;
};

class TlsOpenSSLVersions : public ::testing::TestWithParam<VersionCase> {};

TEST_P(TlsOpenSSLVersions, AgainstSServerLimitedToOneVersion) {
  const VersionCase& c = GetParam();
  // Switches that the local openssl does not have skip the case instead of failing it.
  if (!test::OpenSSLSupports(c.ServerSwitch)) GTEST_SKIP() << "openssl lacks " << c.ServerSwitch;
  // Security level 0 lets s_server accept the ciphers that the TLS 1.0 and 1.1 cases need.
  test::OpenSSLServer server({c.ServerSwitch, "-cipher", "DEFAULT:@SECLEVEL=0"});
  TbrzSocketTLS_Options o;
  o.Version = c.Client;
  auto h = CreateOpenSSLClientHandler(o);
  int fd = -1;
  // The descriptor is kept so the negotiated version can be read on an open connection; the
  // handler is closed before the descriptor.
  std::string error = TryConnect(*h, server.Port(), "localhost", &fd);
  if (c.Connects) {
    ASSERT_EQ(error, "");
    EXPECT_EQ(h->ProtocolVersion(), c.Negotiated);
    h->Close();
    ::close(fd);
  } else {
    EXPECT_EQ(error.rfind("Error connecting with SSL.\n", 0), 0u) << error;
  }
}

// In this table every case against a TLS 1.3 only server fails. The tls1_2, tls1_3 and undefined
// settings connect to a TLS 1.2 server at 1.2. tls1_0 and tls1_1 connect only to a server of their
// own version.
INSTANTIATE_TEST_SUITE_P(
    Table, TlsOpenSSLVersions,
    ::testing::Values(VersionCase{TwsTLSVersions::tls1_2, "-tls1_2", true, TLS1_2_VERSION},
                      VersionCase{TwsTLSVersions::tls1_2, "-tls1_3", false, 0},
                      VersionCase{TwsTLSVersions::tls1_3, "-tls1_2", true, TLS1_2_VERSION},
                      VersionCase{TwsTLSVersions::tls1_3, "-tls1_3", false, 0},
                      VersionCase{TwsTLSVersions::tlsUndefined, "-tls1_2", true, TLS1_2_VERSION},
                      VersionCase{TwsTLSVersions::tlsUndefined, "-tls1_1", true, TLS1_1_VERSION},
                      VersionCase{TwsTLSVersions::tlsUndefined, "-tls1", true, TLS1_VERSION},
                      VersionCase{TwsTLSVersions::tlsUndefined, "-tls1_3", false, 0},
                      VersionCase{TwsTLSVersions::tls1_0, "-tls1", true, TLS1_VERSION},
                      VersionCase{TwsTLSVersions::tls1_0, "-tls1_2", false, 0},
                      VersionCase{TwsTLSVersions::tls1_1, "-tls1_1", true, TLS1_1_VERSION},
                      VersionCase{TwsTLSVersions::tls1_1, "-tls1_2", false, 0}));

TEST(TlsOpenSSLClient, ClientCertificateAcceptedAndMissingOneRefused) {
  const TestCerts& c = TestCerts::Get();
  // -Verify makes s_server demand a client certificate issued by the given CA, so the handshake
  // fails without one.
  test::OpenSSLServer server({"-tls1_2", "-Verify", "2", "-CAfile", c.CAFile});
  TbrzSocketTLS_Options o;
  o.CertFile = c.ClientCert;
  o.KeyFile = c.ClientKey;
  auto with = CreateOpenSSLClientHandler(o);
  EXPECT_EQ(TryConnect(*with, server.Port()), "");
  auto without = CreateOpenSSLClientHandler(TbrzSocketTLS_Options());
  std::string error = TryConnect(*without, server.Port());
  EXPECT_EQ(error.rfind("Error connecting with SSL.\n", 0), 0u) << error;
}

TEST(TlsOpenSSLClient, PassPhraseUnlocksTheKey) {
  const TestCerts& c = TestCerts::Get();
  test::OpenSSLServer server({"-tls1_2", "-Verify", "2", "-CAfile", c.CAFile});
  TbrzSocketTLS_Options o;
  o.CertFile = c.ClientCert;
  o.KeyFile = c.ClientKeyEncrypted;
  // The key file is encrypted, and Password must unlock it.
  o.Password = TestCerts::kClientKeyPassword;
  auto h = CreateOpenSSLClientHandler(o);
  EXPECT_EQ(TryConnect(*h, server.Port()), "");
  o.Password = "wrong";
  auto bad = CreateOpenSSLClientHandler(o);
  std::string error = TryConnect(*bad, server.Port());
  // A wrong password fails with the key-loading text, not the handshake text.
  EXPECT_EQ(error.rfind("Could not load key, check password.", 0), 0u) << error;
}

// Our server handler on a listener; the accepted connection runs on a thread.
struct ServerSide {
  test::TestListener Listener;
  // Serves as the TLS server for each connection this listener accepts.
  TbrzIdSSLIOHandlerServerOpenSSL Handler;
  ServerSide() {
    const TestCerts& c = TestCerts::Get();
    Handler.CertFile = c.ServerCert;
    Handler.KeyFile = c.ServerKey;
  }
  // Accepts one connection and runs body on it; the future carries "" or the error text.
  std::future<std::string> Serve(std::function<void(TbrzIOHandler&)> body, int timeoutMs = kTimeoutMs) {
    // body is copied into the task, so the lambda passed in may be a temporary.
    return std::async(std::launch::async, [this, body, timeoutMs] {
      // A negative descriptor means nothing connected within the time limit.
      int fd = Listener.Accept(std::chrono::milliseconds(timeoutMs));
      if (fd < 0) return std::string("no connection");
      std::string error;
      try {
        // The TLS handshake happens here; a failure comes back as the future's text.
        auto conn = Handler.Accept(fd, timeoutMs);
        body(*conn);
        // The connection is closed before its descriptor.
        conn->Close();
      } catch (const std::exception& e) {
        error = e.what();
      }
      ::close(fd);
      return error;
    });
  }
};

TEST(TlsOpenSSLServer, RoundTripWithOurClientAndBufferedRecords) {
  ServerSide server;
  // 100 KiB of repeating "a" to "z", so any misplaced or lost byte breaks the comparison.
  const size_t kSize = 100 * 1024;
  std::string payload(kSize, '\0');
  for (size_t i = 0; i < kSize; ++i) payload[i] = static_cast<char>('a' + i % 26);
  auto done = server.Serve([&](TbrzIOHandler& conn) {
    // A small first read leaves the rest of the record decrypted inside the handler.
    char first[100];
    ASSERT_TRUE(conn.Readable(kTimeoutMs));
    ssize_t n = -1;
    while (n < 0) n = conn.Read(first, sizeof first);
    ASSERT_EQ(n, 100);
    // After 100 bytes, the rest of the decrypted record waits inside the handler, and Readable
    // reports it without waiting.
    EXPECT_GT(conn.Pending(), 0u);
    EXPECT_TRUE(conn.Readable(0));
    std::string got(first, 100);
    got += ReadExactly(conn, kSize - 100);
    EXPECT_EQ(got, payload);
    // The whole payload is echoed back, so the client also reads many records.
    conn.Write(got.data(), got.size());
  });
  auto client = CreateOpenSSLClientHandler(VerifyingOptions());
  int fd = -1;
  ASSERT_EQ(TryConnect(*client, server.Listener.Port(), "localhost", &fd), "");
  // A fresh handshake leaves no application data in the handler.
  EXPECT_EQ(client->Pending(), 0u);
  client->Write(payload.data(), payload.size());
  EXPECT_EQ(ReadExactly(*client, kSize), payload);
  // get waits for the server task, which reports "" or its error text.
  EXPECT_EQ(done.get(), "");
  client->Close();
  ::close(fd);
}

TEST(TlsOpenSSLServer, SClientRoundTrip) {
  ServerSide server;
  test::TempDir dir;
  dir.Write("in.txt", "hello from s_client\n");
  auto done = server.Serve([&](TbrzIOHandler& conn) {
    EXPECT_EQ(ReadExactly(conn, 20), "hello from s_client\n");
    std::string reply = "hello from brz\n";
    conn.Write(reply.data(), reply.size());
  });
  // The input is "hello from s_client\n", 20 bytes. timeout stops s_client after 20 seconds at
  // most, and stderr is dropped so only the reply is read.
  std::string cmd = "timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(server.Listener.Port()) +
                    " -quiet -CAfile " + TestCerts::Get().CAFile + " < " + dir.File("in.txt") + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buffer[256];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
  ::pclose(p);
  EXPECT_EQ(done.get(), "");
  EXPECT_NE(out.find("hello from brz"), std::string::npos) << out;
}

TEST(TlsOpenSSLServer, RequiresClientCertificates) {
  const TestCerts& c = TestCerts::Get();
  ServerSide server;
  // The server asks for and checks a client certificate against the test CA, and refuses a client
  // that sends none.
  server.Handler.RootCertFile = c.CAFile;
  server.Handler.VerifyPeer = true;
  server.Handler.FailIfNoPeerCertificate = true;
  auto ok = server.Serve([](TbrzIOHandler&) {});
  TbrzSocketTLS_Options o;
  o.CertFile = c.ClientCert;
  o.KeyFile = c.ClientKey;
  auto with = CreateOpenSSLClientHandler(o);
  EXPECT_EQ(TryConnect(*with, server.Listener.Port()), "");
  EXPECT_EQ(ok.get(), "");

  // The same listener serves a second connection, this time without a client certificate.
  auto refused = server.Serve([](TbrzIOHandler&) {});
  auto without = CreateOpenSSLClientHandler(TbrzSocketTLS_Options());
  EXPECT_NE(TryConnect(*without, server.Listener.Port()), "");
  std::string serverError = refused.get();
  // A failed server handshake starts with the accept text.
  EXPECT_EQ(serverError.rfind("Error accepting connection with SSL.\n", 0), 0u) << serverError;
}

TEST(TlsOpenSSLServer, VersionLimitedServerRefusesOtherVersions) {
  ServerSide server;
  // The server only speaks TLS 1.1, the client only TLS 1.2: both ends fail.
  server.Handler.Versions = TLSServerVersionRange(TwsTLSVersions::tls1_1);
  auto refused = server.Serve([](TbrzIOHandler&) {});
  TbrzSocketTLS_Options o;
  o.Version = TwsTLSVersions::tls1_2;
  auto h = CreateOpenSSLClientHandler(o);
  EXPECT_NE(TryConnect(*h, server.Listener.Port()), "");
  EXPECT_NE(refused.get(), "");
}

TEST(TlsPlainPeer, ClientGetsACleanHandshakeErrorNeverAHang) {
  struct Case {
    std::string Answer;
    bool Silent;
    const char* Expect;
  };
  for (const Case& c : {Case{"HTTP/1.1 400 Bad Request\r\n\r\n", false, "Error connecting with SSL.\n"},
                        Case{"", false, msg::kSSLPeerClosed}, Case{"", true, msg::kSSLHandshakeTimeout}}) {
    test::TestListener listener;
    // The plain peer runs on its own thread while the client handshakes against it.
    std::thread peer(test::ServePlainPeer, std::ref(listener), c.Answer, c.Silent);
    auto h = CreateOpenSSLClientHandler(TbrzSocketTLS_Options());
    auto start = std::chrono::steady_clock::now();
    std::string error = TryConnect(*h, listener.Port(), "localhost", nullptr, 300);
    auto elapsed = std::chrono::steady_clock::now() - start;
    peer.join();
    EXPECT_NE(error.find(c.Expect), std::string::npos) << error;
    // Each case must end well inside 3 s, which shows that the 300 ms limit holds.
    EXPECT_LT(elapsed, std::chrono::seconds(3));
  }
}

TEST(TlsPlainPeer, ServerGetsACleanHandshakeErrorNeverAHang) {
  for (bool silent : {false, true}) {
    ServerSide server;
    // A 300 ms limit for both the accept and the handshake.
    auto done = server.Serve([](TbrzIOHandler&) {}, 300);
    int fd = test::ConnectLoopback(server.Listener.Port());
    ASSERT_GE(fd, 0);
    // One case sends an HTTP request; the silent case sends nothing and must time out.
    if (!silent) {
      std::string request = "GET / HTTP/1.0\r\n\r\n";
      (void)!::write(fd, request.data(), request.size());
    }
    auto start = std::chrono::steady_clock::now();
    std::string error = done.get();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    ::close(fd);
    EXPECT_EQ(error.rfind("Error accepting connection with SSL.\n", 0), 0u) << error;
    // Only the silent client leads to the timeout text.
    if (silent) {
      EXPECT_NE(error.find(msg::kSSLHandshakeTimeout), std::string::npos) << error;
    }
  }
}

TEST(TlsSocketAdapter, ClientAndServerThroughTbrzSocket) {
  test::TestListener listener;
  TbrzIdSSLIOHandlerServerOpenSSL serverHandler;
  serverHandler.CertFile = TestCerts::Get().ServerCert;
  serverHandler.KeyFile = TestCerts::Get().ServerKey;
  auto served = std::async(std::launch::async, [&] {
    int fd = listener.Accept();
    TbrzSocket socket;
    // The server's TLS handler goes on the socket before Attach hands it the accepted descriptor.
    socket.SetIOHandler(serverHandler.MakeConnectionHandler());
    socket.Attach(fd);
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Collects buffered input until 4 bytes arrive or 5 s pass.
    while (got.size() < 4 && std::chrono::steady_clock::now() < deadline) {
      if (socket.WaitForData(10)) {
        TBytes b = socket.ReadBuffered(socket.BufferedCount());
        got.append(b.begin(), b.end());
      }
    }
    socket.WriteBytes(reinterpret_cast<const uint8_t*>("pong"), 4);
    // Gives the client 100 ms to take "pong" before the server disconnects.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    socket.Disconnect();
    return got;
  });
  TbrzSocket client;
  client.Host = "127.0.0.1";
  client.Port = listener.Port();
  client.ConnectTimeout = kTimeoutMs;
  // With a TLS handler set, Connect also does the handshake, and writes and reads go through TLS.
  client.SetIOHandler(CreateClientTLSHandler(VerifyingOptions()));
  client.Connect();
  client.WriteBytes(reinterpret_cast<const uint8_t*>("ping"), 4);
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (got.size() < 4 && std::chrono::steady_clock::now() < deadline) {
    if (client.WaitForData(10)) {
      TBytes b = client.ReadBuffered(client.BufferedCount());
      got.append(b.begin(), b.end());
    }
  }
  EXPECT_EQ(got, "pong");
  // get waits for the server task and returns what it read.
  EXPECT_EQ(served.get(), "ping");
  client.Disconnect();
}

}  // namespace
}  // namespace brz
