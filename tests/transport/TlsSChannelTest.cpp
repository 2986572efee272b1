// The platform handler (on OpenSSL): verification, versions, client certificates from PKCS #12
// files and from the file store by hash, ALPN, records, and its error texts.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "tests/support/TestCerts.h"
#include "transport/TLSHandlerFactory.h"
#include "transport/TLSMessages.h"

namespace brz {
namespace {

using test::TestCerts;

// Five-second bound on handshakes and polling loops, so a server that hangs fails the test instead
// of stalling it.
constexpr int kTimeoutMs = 5000;
// Every handshake error text starts with this prefix. Expected texts are built as kInit plus a
// message constant, and later stripped with substr to compare against TLSSChannelLastError.
const std::string kInit = msg::kSChannelInitError;

// Connects; "" on success, else the SChannelError text (its chain status in *status).
std::string TryConnect(TbrzIdSSLIOHandlerSocketSChannel& h, int port, const std::string& host = "localhost",
                       int* fd = nullptr, uint32_t* status = nullptr, int timeoutMs = kTimeoutMs) {
  // A negative descriptor means the loopback server could not be reached. The returned text then
  // matches no expectation, so the test fails visibly.
  int s = test::ConnectLoopback(port);
  if (s < 0) return "no TCP connection";
  std::string error;
  try {
    // Only SChannelError is caught, so any other exception thrown by Connect escapes and fails the
    // test.
    h.Connect(s, host, timeoutMs);
  } catch (const SChannelError& e) {
    error = e.what();
    // The status is written only on failure, so callers pass a zero-initialised value.
    if (status) *status = e.CertStatus();
  }
  // The socket goes back to the caller only when it asked for it and the handshake succeeded.
  // Otherwise the handler is closed before its descriptor, and the same handler object is used
  // again by later calls.
  if (fd && error.empty()) {
    *fd = s;
  } else {
    h.Close();
    ::close(s);
  }
  return error;
}

// Trust in the test CA is registered once for the suite and cleared at its end. The store root is
// reset after every test.
class TlsSChannel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { TLSAddTrustedCAFile(TestCerts::Get().CAFile); }
  static void TearDownTestSuite() { TLSClearTrustedCAFiles(); }
  // Runs after every test, since several tests point the store root at a TempDir that is gone once
  // they end.
  void TearDown() override { TLSSetCertStoreRoot(""); }
};

TEST_F(TlsSChannel, VerificationPassesForTheTargetName) {
  // Verification passes both for the name and for the loopback address, so the default server
  // certificate is accepted for both targets.
  test::OpenSSLServer server({"-tls1_2"});
  TbrzIdSSLIOHandlerSocketSChannel h;
  h.TLSVersion = TwsTLSVersions::tls1_2;
  h.Certificate.VerifyCertificate = true;
  EXPECT_EQ(TryConnect(h, server.Port(), "localhost"), "");
  // TargetName reports the host given to the last Connect.
  EXPECT_EQ(h.TargetName(), "localhost");
  EXPECT_EQ(TryConnect(h, server.Port(), "127.0.0.1"), "");
}

TEST_F(TlsSChannel, VerificationFailsForAWrongName) {
  test::OpenSSLServer server({"-tls1_2"});
  TbrzIdSSLIOHandlerSocketSChannel h;
  h.TLSVersion = TwsTLSVersions::tls1_2;
  h.Certificate.VerifyCertificate = true;
  uint32_t status = 0;
  // A name the certificate does not carry fails with the chain-policy message, the status in hex
  // and the reason. The same status comes back as a number through CertStatus.
  EXPECT_EQ(TryConnect(h, server.Port(), "wrong.example", nullptr, &status),
            kInit + msg::kSChChainPolicy + "800B010F (" + msg::kSChReasonNameMismatch + ")");
  EXPECT_EQ(status, kCertECNNoMatch);
  // A failed handshake leaves the handler disconnected.
  EXPECT_FALSE(h.Connected());
  // URIToCheck names the host that must match instead of the connected one.
  h.URIToCheck = "wss://localhost:443/mqtt";
  EXPECT_EQ(TryConnect(h, server.Port(), "wrong.example"), "");
}

TEST_F(TlsSChannel, UntrustedRootFailsUnlessAHandlerAcceptsIt) {
  const TestCerts& c = TestCerts::Get();
  // The server presents a certificate from a second CA, which the suite never adds to the trusted
  // files.
  test::OpenSSLServer server({"-tls1_2"}, c.OtherServerCert, c.OtherServerKey);
  TbrzIdSSLIOHandlerSocketSChannel h;
  h.TLSVersion = TwsTLSVersions::tls1_2;
  h.Certificate.VerifyCertificate = true;
  // Our reason in words, then the library's more exact verdict.
  EXPECT_EQ(TryConnect(h, server.Port()), kInit + msg::kSChChainPolicy + "800B0109 (" + msg::kSChReasonUntrusted +
                                              ": unable to get local issuer certificate)");
  // The handler sees the chain and accepts it when the last certificate's issuer names the other
  // CA. Returning true turns the untrusted root into a pass.
  int id = TLSRegisterTrustedRootHandler([](const std::vector<TbrzSSLCertificate>& chain) {
    return !chain.empty() && chain.back().Issuer.find("brz other CA") != std::string::npos;
  });
  EXPECT_EQ(TryConnect(h, server.Port()), "");
  // Accepting the root does not skip the name check: a wrong host still fails with the
  // name-mismatch text.
  EXPECT_EQ(TryConnect(h, server.Port(), "wrong.example"),
            kInit + msg::kSChChainPolicy + "800B010F (" + msg::kSChReasonNameMismatch + ")");
  // Unregistering by id keeps this handler from accepting roots in later tests.
  TLSUnregisterTrustedRootHandler(id);
}

TEST_F(TlsSChannel, WithoutVerificationAnyServerIsAccepted) {
  const TestCerts& c = TestCerts::Get();
  test::OpenSSLServer server({"-tls1_2"}, c.OtherServerCert, c.OtherServerKey);
  TbrzIdSSLIOHandlerSocketSChannel h;
  h.TLSVersion = TwsTLSVersions::tls1_2;
  // VerifyCertificate is left unset, so neither the unknown root nor the wrong name stops the
  // handshake.
  EXPECT_EQ(TryConnect(h, server.Port(), "wrong.example"), "");
}

TEST_F(TlsSChannel, LegacyVersionTable) {
  // Skipped when the local OpenSSL cannot serve TLS 1.0.
  if (!test::OpenSSLSupports("-tls1")) GTEST_SKIP();
  test::OpenSSLServer v13({"-tls1_3"});
  test::OpenSSLServer v12({"-tls1_2"});
  // SECLEVEL=0 lets the OpenSSL server offer the ciphers TLS 1.0 needs, which higher security
  // levels refuse.
  test::OpenSSLServer v10({"-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"});
  TbrzIdSSLIOHandlerSocketSChannel h;
  // Neither setting reaches the 1.3-only server, since both fail with the protocol-version alert.
  // Both negotiate TLS 1.2 with the 1.2 server.
  for (TwsTLSVersions v : {TwsTLSVersions::tls1_2, TwsTLSVersions::tls1_3}) {
    h.TLSVersion = v;
    // The status, then the library's reason for the failed handshake.
    EXPECT_EQ(TryConnect(h, v13.Port()), kInit + msg::kSChInitialize + "80090302 (tlsv1 alert protocol version)");
    int fd = -1;
    ASSERT_EQ(TryConnect(h, v12.Port(), "localhost", &fd), "");
    auto info = h.GetInfo();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->Protocol, TwsTLSVersions::tls1_2);
    EXPECT_GT(info->CiperStrength, 0u);
    h.Close();
    ::close(fd);
    // GetInfo is empty once closed, so session data does not outlive the session.
    EXPECT_FALSE(h.GetInfo().has_value());
  }
  TbrzIdSSLIOHandlerSocketSChannel fresh;  // tls1_0 by default
  // The default setting reaches the 1.0 server but not the 1.2-only one.
  EXPECT_EQ(TryConnect(fresh, v10.Port()), "");
  EXPECT_NE(TryConnect(fresh, v12.Port()), "");
  // tlsUndefined admits both 1.0 and 1.2, but still not the 1.3-only server.
  fresh.TLSVersion = TwsTLSVersions::tlsUndefined;
  EXPECT_EQ(TryConnect(fresh, v10.Port()), "");
  EXPECT_EQ(TryConnect(fresh, v12.Port()), "");
  EXPECT_NE(TryConnect(fresh, v13.Port()), "");
}

TEST_F(TlsSChannel, CipherListRestrictsTheSession) {
  test::OpenSSLServer server({"-tls1_2"});
  TbrzIdSSLIOHandlerSocketSChannel h;
  h.TLSVersion = TwsTLSVersions::tls1_2;
  // Names are separated by colons. The unknown entry does not stop the handshake, and the session
  // uses CALG_AES_256, reported with 256-bit strength.
  h.CipherList = "CALG_AES_256:CALG_NOT_LISTED";
  int fd = -1;
  ASSERT_EQ(TryConnect(h, server.Port(), "localhost", &fd), "");
  auto info = h.GetInfo();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Cipher, "CALG_AES_256");
  EXPECT_EQ(info->CiperStrength, 256u);
  h.Close();
  ::close(fd);
}

TEST_F(TlsSChannel, ClientCertificateFromPKCS12) {
  const TestCerts& c = TestCerts::Get();
  // -Verify 2 makes the OpenSSL server demand a client certificate checked against the test CA, so
  // the handshake fails without one.
  test::OpenSSLServer server({"-tls1_2", "-Verify", "2", "-CAfile", c.CAFile});
  TbrzIdSSLIOHandlerSocketSChannel h;
  h.TLSVersion = TwsTLSVersions::tls1_2;
  // No certificate configured and none in the store: the handshake goes on and the server refuses.
  TLSSetCertStoreRoot(c.Dir + "/no-store");
  // Only the prefix is compared, because the tail carries the library's reason text.
  EXPECT_EQ(TryConnect(h, server.Port()).rfind(kInit + msg::kSChInitialize, 0), 0u);
  h.Certificate.CertFile = c.ClientP12;
  h.Certificate.CertFilePassword = TestCerts::kClientP12Password;
  EXPECT_EQ(TryConnect(h, server.Port()), "");
  h.Certificate.CertFilePassword = "wrong";
  // A wrong password gives the import message alone, with no status or reason appended.
  EXPECT_EQ(TryConnect(h, server.Port()), kInit + msg::kSChCannotImport);
  // An empty password also tries "no password".
  h.Certificate.CertFile = c.ClientP12NoPassword;
  h.Certificate.CertFilePassword = "";
  EXPECT_EQ(TryConnect(h, server.Port()), "");
}

TEST_F(TlsSChannel, CertHashRules) {
  const TestCerts& c = TestCerts::Get();
  test::OpenSSLServer server({"-tls1_2", "-Verify", "2", "-CAfile", c.CAFile});
  test::TempDir root;
  TLSSetCertStoreRoot(root.Path());
  TbrzIdSSLIOHandlerSocketSChannel h;
  h.TLSVersion = TwsTLSVersions::tls1_2;
  // A 39-character hash is rejected by its length. The expected text is spelled out in full rather
  // than built from kInit.
  h.Certificate.CertHash = std::string(39, 'A');
  EXPECT_EQ(TryConnect(h, server.Port()), "SChannel initialization error: Invalid Certificate Hash Length, must be 40.");
  // A thumbprint of valid form fails to open the store, since CurrentUser/MY does not exist yet
  // under the new root.
  h.Certificate.CertHash = c.ClientThumbprint;
  EXPECT_EQ(TryConnect(h, server.Port()), kInit + msg::kSChCannotOpenStore);
  // Store directories sit under the root as location, then store name.
  std::string my = root.Path() + "/CurrentUser/MY";
  std::filesystem::create_directories(my);
  // The length is right but the last character is not hex, so this fails at the conversion step
  // once the store exists.
  h.Certificate.CertHash = std::string(39, 'A') + "Z";
  EXPECT_EQ(TryConnect(h, server.Port()), kInit + msg::kSChCryptStringToBinary);
  h.Certificate.CertHash = c.ClientThumbprint;
  // With the store present but empty, the not-found text names the store and the thumbprint.
  EXPECT_EQ(TryConnect(h, server.Port()),
            kInit + "Certificate not found in Store MY with Hash " + c.ClientThumbprint);
  // A PEM certificate with its key beside it in the store directory is enough for the lookup by
  // hash.
  std::filesystem::copy_file(c.ClientCert, my + "/client.pem");
  std::filesystem::copy_file(c.ClientKey, my + "/client.key");
  EXPECT_EQ(TryConnect(h, server.Port()), "");
  // The same certificate as a PKCS #12 file in another store of the machine location.
  std::string ca = root.Path() + "/LocalMachine/CA";
  std::filesystem::create_directories(ca);
  std::filesystem::copy_file(c.ClientP12NoPassword, ca + "/client.p12");
  // Name and path select LocalMachine/CA. The hash is unchanged and now matches the PKCS #12 file
  // there.
  h.Certificate.CertStoreName = TbrzSChannelCertStoreName::scsnCA;
  h.Certificate.CertStorePath = TbrzSChannelCertStorePath::scspStoreLocalMachine;
  EXPECT_EQ(TryConnect(h, server.Port()), "");
}

TEST_F(TlsSChannel, AutomaticSelectionByTheServersIssuers) {
  const TestCerts& c = TestCerts::Get();
  test::TempDir root;
  TLSSetCertStoreRoot(root.Path());
  std::string my = root.Path() + "/CurrentUser/MY";
  std::filesystem::create_directories(my);
  // Only a PKCS #12 file in CurrentUser/MY is set up, with no CertFile or CertHash, so the
  // certificate has to be picked from the store.
  std::filesystem::copy_file(c.ClientP12NoPassword, my + "/client.p12");
  test::OpenSSLServer server({"-tls1_2", "-Verify", "2", "-CAfile", c.CAFile});
  TbrzIdSSLIOHandlerSocketSChannel h;
  h.TLSVersion = TwsTLSVersions::tls1_2;
  int credentials = 0;
  // Counts the OnCredentials callbacks raised during the handshake.
  h.OnCredentials = [&] { ++credentials; };
  EXPECT_EQ(TryConnect(h, server.Port()), "");
  EXPECT_GE(credentials, 2);  // before credentials, and before the automatic choice
}

TEST_F(TlsSChannel, ALPNOffer) {
  test::OpenSSLServer server({"-tls1_2", "-alpn", "mqtt"});
  TbrzIdSSLIOHandlerSocketSChannel h;
  h.TLSVersion = TwsTLSVersions::tls1_2;
  // An empty entry is allowed in the offer. The server's only protocol, mqtt, is the one
  // negotiated.
  h.ALPNProtocols = {"", "mqtt", "http/1.1"};
  int fd = -1;
  ASSERT_EQ(TryConnect(h, server.Port(), "localhost", &fd), "");
  EXPECT_EQ(h.GetALPNProtocol(), "mqtt");
  h.Close();
  ::close(fd);
}

TEST_F(TlsSChannel, RecordsAndSmallReads) {
  test::TestListener listener;
  // The in-process OpenSSL server handler lets the test see the size of every read on the server
  // side.
  TbrzIdSSLIOHandlerServerOpenSSL server;
  server.CertFile = TestCerts::Get().ServerCert;
  server.KeyFile = TestCerts::Get().ServerKey;
  // 100 KiB is more than the 16 KiB a TLS record can carry, so the client must send it as several
  // records.
  const size_t kSize = 100 * 1024;
  std::string payload(kSize, 'x');
  auto served = std::async(std::launch::async, [&] {
    int fd = listener.Accept();
    auto conn = server.Accept(fd, kTimeoutMs);
    std::string got;
    size_t largest = 0;
    std::vector<char> buffer(65536);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Reads until the whole payload has arrived or the deadline passes. Readable(50) keeps each
    // wait short, so the deadline is checked often.
    while (got.size() < kSize && std::chrono::steady_clock::now() < deadline) {
      if (!conn->Readable(50)) continue;
      ssize_t n = conn->Read(buffer.data(), buffer.size());
      if (n > 0) {
        got.append(buffer.data(), static_cast<size_t>(n));
        // largest keeps the biggest single read, which is compared with the client's
        // MaxMessageSize after the join.
        largest = std::max(largest, static_cast<size_t>(n));
      }
    }
    std::string reply = "0123456789abcdefghij";
    conn->Write(reply.data(), reply.size());
    // The pause gives the client time to receive the reply before Close ends the session.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    conn->Close();
    ::close(fd);
    return std::make_pair(got.size(), largest);
  });
  TbrzIdSSLIOHandlerSocketSChannel h;
  h.TLSVersion = TwsTLSVersions::tls1_2;
  int fd = -1;
  EXPECT_FALSE(h.Connected());
  ASSERT_EQ(TryConnect(h, listener.Port(), "localhost", &fd), "");
  EXPECT_TRUE(h.Connected());
  // The server replies only after the whole payload has arrived, so this write must complete
  // first.
  h.Write(payload.data(), payload.size());
  // One record of 20 bytes read in pieces of 5: after the first read the socket is not touched.
  ASSERT_TRUE(h.Readable(kTimeoutMs));
  // A 5-byte buffer makes the 20-byte record come out in four pieces.
  char piece[5];
  ssize_t n = -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Read returns a negative value until decrypted data is available, so the loop retries until the
  // first piece arrives or five seconds pass.
  while (n < 0 && std::chrono::steady_clock::now() < deadline) {
    h.Readable(50);
    n = h.Read(piece, sizeof piece);
  }
  ASSERT_EQ(n, 5);
  std::string got(piece, 5);
  // Taken after the first piece. The next three reads are served from the record already
  // decrypted, so the wire counter must not move.
  uint64_t wire = h.WireBytesReceived();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(h.Read(piece, sizeof piece), 5);
    got.append(piece, 5);
  }
  EXPECT_EQ(h.WireBytesReceived(), wire);
  EXPECT_EQ(got, "0123456789abcdefghij");
  auto [total, largest] = served.get();
  EXPECT_EQ(total, kSize);
  // No read on the server side exceeded the client's maximum message size.
  EXPECT_LE(largest, h.MaxMessageSize());
  // The server ends its session: the next reads report the close.
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // A Read returning 0 marks the close. The loop bounds the wait at five seconds.
  while (std::chrono::steady_clock::now() < deadline) {
    h.Readable(50);
    if (h.Read(piece, sizeof piece) == 0) break;
  }
  // After the close, LastError holds the expired-decrypt message.
  EXPECT_EQ(h.LastError(), msg::kSChDecryptExpired);
  h.Close();
  EXPECT_FALSE(h.Connected());
  ::close(fd);
}

TEST_F(TlsSChannel, PlainPeerGivesCleanErrors) {
  struct Case {
    std::string Answer;
    bool Silent;
    std::string Expect;
  };
  // Three plain peers: one answers with HTTP text, one closes without answering, and one stays
  // silent past the 300 ms timeout.
  for (const Case& c : {Case{"HTTP/1.1 400 Bad Request\r\n\r\n", false,
                             kInit + msg::kSChInitialize + "80090326 (wrong version number)"},
                        // The status codes carry the system's words.
                        Case{"", false, kInit + msg::kSChRecvReturns + "00000000 (connection closed by the peer)"},
                        Case{"", true, kInit + msg::kSChRecvReturns + "0000006E (Connection timed out)"}}) {
    test::TestListener listener;
    std::thread peer(test::ServePlainPeer, std::ref(listener), c.Answer, c.Silent);
    TbrzIdSSLIOHandlerSocketSChannel h;
    h.TLSVersion = TwsTLSVersions::tls1_2;
    auto start = std::chrono::steady_clock::now();
    // The 300 ms timeout keeps the silent case short. The three-second check below shows the
    // timeout was applied.
    std::string error = TryConnect(h, listener.Port(), "localhost", nullptr, nullptr, 300);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    peer.join();
    EXPECT_EQ(error, c.Expect);
    // TLSSChannelLastError returns the same text without the kInit prefix.
    EXPECT_EQ(TLSSChannelLastError(), c.Expect.substr(kInit.size()));
  }
}

TEST_F(TlsSChannel, PassThroughThenStartSSL) {
  test::OpenSSLServer server({"-tls1_2"});
  TbrzIdSSLIOHandlerSocketSChannel h;
  h.TLSVersion = TwsTLSVersions::tls1_2;
  // In pass-through mode Connect succeeds without a handshake: the handler is connected but has no
  // session.
  h.SetPassThrough(true);
  int fd = test::ConnectLoopback(server.Port());
  ASSERT_GE(fd, 0);
  h.Connect(fd, "localhost", kTimeoutMs);
  EXPECT_TRUE(h.Connected());
  EXPECT_FALSE(h.HasSession());
  h.SetPassThrough(false);  // starts the session
  EXPECT_TRUE(h.HasSession());
  h.Close();
  ::close(fd);
}

}  // namespace
}  // namespace brz
