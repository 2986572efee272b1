// What a failed record read says, for every way a TLS peer can end or misbehave, between two sessions
// of the library over a loopback connection.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>
#include <utility>

#include "tests/support/TestCerts.h"
#include "transport/TLSErrors.h"

namespace brz {
namespace {

using test::TestCerts;
using TKind = TbrzTLSFailure::TKind;

// A handshaken client and server session over one loopback TCP connection (both descriptors blocking).
struct TlsPair {
  SSL_CTX* ClientCtx = SSL_CTX_new(TLS_client_method());
  SSL_CTX* ServerCtx = SSL_CTX_new(TLS_server_method());
  SSL* Client = nullptr;
  SSL* Server = nullptr;
  int ClientFd = -1;
  int ServerFd = -1;

  TlsPair() {
    SSL_CTX_use_certificate_chain_file(ServerCtx, TestCerts::Get().ServerCert.c_str());
    SSL_CTX_use_PrivateKey_file(ServerCtx, TestCerts::Get().ServerKey.c_str(), SSL_FILETYPE_PEM);
    test::TestListener listener;
    ClientFd = test::ConnectLoopback(listener.Port());
    ServerFd = listener.Accept();
    Client = SSL_new(ClientCtx);
    Server = SSL_new(ServerCtx);
    SSL_set_fd(Client, ClientFd);
    SSL_set_fd(Server, ServerFd);
    std::thread server([this] { SSL_accept(Server); });
    Connected = SSL_connect(Client) == 1;
    server.join();
  }
  ~TlsPair() {
    SSL_free(Client);
    SSL_free(Server);
    if (ClientFd >= 0) ::close(ClientFd);
    if (ServerFd >= 0) ::close(ServerFd);
    SSL_CTX_free(ClientCtx);
    SSL_CTX_free(ServerCtx);
  }
  bool Connected = false;
};

TEST(TlsFailure, EachEndOfThePeerIsToldApart) {
  struct Case {
    const char* Name;
    std::function<void(TlsPair&)> Peer;
    TKind Expected;
    bool LibraryReason;  // the library's own text comes with it
  } cases[] = {
      {"nothing sent yet", [](TlsPair& p) { ::fcntl(p.ClientFd, F_SETFL, O_NONBLOCK); }, TKind::WantRead, false},
      {"close notify", [](TlsPair& p) { SSL_shutdown(p.Server); }, TKind::CloseNotify, false},
      {"cut without close notify", [](TlsPair& p) { ::shutdown(p.ServerFd, SHUT_RDWR); }, TKind::UnexpectedEOF,
       true},
      {"reset",
       [](TlsPair& p) {
         const linger abort{1, 0};
         ::setsockopt(p.ServerFd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
         ::close(std::exchange(p.ServerFd, -1));
       },
       TKind::System, false},
      {"bytes that are no record",
       [](TlsPair& p) { ASSERT_EQ(::send(p.ServerFd, "HTTP/1.1 400 Bad\r\n\r\n", 20, 0), 20); }, TKind::Library, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TlsPair pair;
    ASSERT_TRUE(pair.Connected);
    c.Peer(pair);
    char buffer[64];
    ERR_clear_error();
    const int n = SSL_read(pair.Client, buffer, sizeof buffer);
    ASSERT_LE(n, 0);
    const TbrzTLSFailure failure = TLSFailureOf(pair.Client, n);
    EXPECT_EQ(failure.Kind, c.Expected);
    EXPECT_EQ(!failure.LibraryText().empty(), c.LibraryReason) << failure.Text;
    // The queue was taken: nothing is left for the next call to misreport.
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

}  // namespace
}  // namespace brz
