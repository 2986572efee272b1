/*
 * Tests of TbrzLoopStream connect real sockets on a loop thread to scripted peers, OpenSSL
 * servers, fake WebSocket peers, an MQTT broker and forked or python sinks, and observe the
 * results through handler callbacks. LoopFixture starts the loop and routes every make, connect,
 * send, close and destroy through Loop.Call, so streams are only touched on the loop thread.
 * Recorder copies the callbacks under a mutex and lets the test thread wait with a time limit. The
 * cases cover TCP, TLS and WebSocket byte flow, close paths and their reason texts, connect and
 * upgrade failures, per-stream queue bounds, destruction inside callbacks, and the memory held by
 * thousands of idle streams.
 */
#include "loop/stream/TbrzLoopStream.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/x509_vfy.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loop/stream/LoopStreamMessages.h"
#include "tests/support/FakeWSPeer.h"
#include "tests/support/ScriptedPeer.h"
#include "tests/support/TestCerts.h"
#include "tests/support/TestSupport.h"

namespace brz {
namespace {

using namespace std::chrono_literals;
using test::Bytes;

// Upper bound for every Recorder wait, so a stream that never reports makes the test fail instead
// of hang.
constexpr auto kWait = 10s;

// What one stream reported, readable from the test thread.
struct Recorder : IbrzLoopStreamHandler {
  // Guards every field below, because callbacks write them on the loop thread while the test
  // thread reads them.
  std::mutex M;
  // Notified after each callback so that waiting predicates are checked again.
  std::condition_variable C;
  int Connected = 0;
  std::string Received;
  int ClosedCount = 0;
  std::string Reason;
  bool Error = false;
  std::function<void(TbrzLoopStream&)> OnConnected;  // runs on the loop thread

  // The counter is raised under the lock, but the hook runs after the lock is released, so M is
  // not held while it works with the stream.
  void StreamConnected(TbrzLoopStream& stream) override {
    {
      std::lock_guard<std::mutex> lock(M);
      ++Connected;
    }
    C.notify_all();
    if (OnConnected) OnConnected(stream);
  }
  void StreamBytes(TbrzLoopStream&, const uint8_t* data, size_t size) override {
    {
      std::lock_guard<std::mutex> lock(M);
      Received.append(reinterpret_cast<const char*>(data), size);
    }
    C.notify_all();
  }
  // Keeps only the last reason and error flag; ClosedCount shows whether more than one close was
  // reported.
  void StreamClosed(TbrzLoopStream&, const std::string& reason, bool error) override {
    {
      std::lock_guard<std::mutex> lock(M);
      ++ClosedCount;
      Reason = reason;
      Error = error;
    }
    C.notify_all();
  }
  // Returns false if the predicate is still false once timeout has passed. The predicate sees the
  // recorder with M held.
  template <typename Pred>
  bool Wait(Pred pred, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock<std::mutex> lock(M);
    return C.wait_for(lock, timeout, [&] { return pred(*this); });
  }
  // Also wakes on a close, so a failed connect returns at once instead of after kWait. The result
  // is true only if a connect was counted.
  bool WaitConnected() { return Wait([](Recorder& r) { return r.Connected > 0 || r.ClosedCount > 0; }) && Connected > 0; }
  bool WaitClosed() { return Wait([](Recorder& r) { return r.ClosedCount > 0; }); }
  // Also stops on a close; the size check that follows tells a full read apart from an early end.
  bool WaitReceived(size_t size) {
    return Wait([size](Recorder& r) { return r.Received.size() >= size || r.ClosedCount > 0; }) &&
           Received.size() >= size;
  }
  // Returns a copy taken under the lock, so later appends on the loop thread do not race with the
  // caller.
  std::string Text() {
    std::lock_guard<std::mutex> lock(M);
    return Received;
  }
};

// A loop on its own thread; streams are made, used and destroyed on it.
struct LoopFixture : ::testing::Test {
  TbrzLoop Loop;
  // Start runs the loop on its own thread. The destructor stops it only after the test body's
  // locals, streams included, are gone.
  LoopFixture() { Loop.Start(); }
  ~LoopFixture() override { Loop.Stop(); }

  // Builds the stream on the loop thread; Call waits, so the returned pointer is ready to use.
  std::unique_ptr<TbrzLoopStream> Make(Recorder& recorder) {
    std::unique_ptr<TbrzLoopStream> stream;
    Loop.Call([&] { stream = std::make_unique<TbrzLoopStream>(Loop, recorder); });
    return stream;
  }
  // The reset runs on the loop thread, where the stream's watches and timers live.
  void Destroy(std::unique_ptr<TbrzLoopStream>& stream) {
    Loop.Call([&] { stream.reset(); });
  }
  void Connect(TbrzLoopStream& stream, const TbrzLoopStreamOptions& options) {
    Loop.Call([&] { stream.Connect(options); });
  }
  // True if the stream took the bytes. Later tests show false after a close and once the queue
  // bound refuses more.
  bool Send(TbrzLoopStream& stream, const std::string& bytes) {
    bool sent = false;
    Loop.Call([&] { sent = stream.Send(bytes); });
    return sent;
  }
};

// Fills in kind, host and port only; every other option keeps its default.
TbrzLoopStreamOptions Options(TbrzStreamKind kind, int port, const std::string& host = "127.0.0.1") {
  TbrzLoopStreamOptions o;
  o.Kind = kind;
  o.Host = host;
  o.Port = port;
  return o;
}

std::string Str(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
Bytes Raw(const std::string& text) { return Bytes(text.begin(), text.end()); }

// ---------------------------------------------------------------- TCP

TEST_F(LoopFixture, TcpBytesFlowBothWaysAndCloseEndsCleanly) {
  test::ScriptedPeer peer;
  Recorder r;
  auto s = Make(r);
  TbrzLoopStreamOptions o = Options(TbrzStreamKind::skTCP, peer.Port());
  // The stream binds to this address before connecting, so getsockname below must show loopback
  // with a port chosen by the system.
  o.BindAddress = "127.0.0.1";  // a local address given, its port left to the system
  Connect(*s, o);
  ASSERT_TRUE(peer.Accept());
  ASSERT_TRUE(r.WaitConnected()) << r.Reason;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  // getsockname runs on the loop thread because the stream's descriptor is only used there.
  Loop.Call([&] { ::getsockname(s->Fd(), reinterpret_cast<sockaddr*>(&local), &length); });
  EXPECT_EQ(ntohl(local.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_NE(local.sin_port, 0);
  ASSERT_TRUE(Send(*s, "hello"));
  EXPECT_EQ(Str(peer.Receive(5)), "hello");
  peer.Send(Raw("world"));
  ASSERT_TRUE(r.WaitReceived(5));
  EXPECT_EQ(r.Text(), "world");
  // Our close: our side shuts down, the peer sees the end and closes its side too.
  Loop.Call([&] { s->Close(); });
  // The peer sees our end while the stream is still open, waiting for the peer's close.
  EXPECT_TRUE(peer.WaitClientClosed());
  peer.CloseClient();
  // Only after the peer closes its side does the close report come, once and without error.
  ASSERT_TRUE(r.WaitClosed());
  EXPECT_EQ(r.Reason, msg::kStreamClosed);
  EXPECT_FALSE(r.Error);
  EXPECT_EQ(r.ClosedCount, 1);
  Destroy(s);
}

TEST_F(LoopFixture, TcpPeerCloseIsReportedOnceAndIPv6Works) {
  test::ScriptedPeer peer(true);
  Recorder r;
  auto s = Make(r);
  Connect(*s, Options(TbrzStreamKind::skTCP, peer.Port(), "::1"));
  ASSERT_TRUE(peer.Accept());
  ASSERT_TRUE(r.WaitConnected()) << r.Reason;
  // Bytes sent just before the peer closes still arrive before the close report.
  peer.Send(Raw("last words"));
  peer.CloseClient();
  ASSERT_TRUE(r.WaitClosed());
  EXPECT_EQ(r.Text(), "last words");
  EXPECT_EQ(r.Reason, msg::kStreamPeerClosed);
  EXPECT_FALSE(r.Error);
  bool sent = true;
  // After the close report Send refuses, and no second report follows.
  Loop.Call([&] { sent = s->Send("late"); });
  EXPECT_FALSE(sent);
  EXPECT_EQ(r.ClosedCount, 1);
  Destroy(s);
}

TEST_F(LoopFixture, ConnectFailuresAreReportedAsTexts) {
  test::BlackHolePeer blackHole;
  struct Case {
    const char* Name;
    TbrzLoopStreamOptions Options;
    std::string Expected;
  };
  // A free port has no listener, so the connect is refused and the system's text is appended.
  TbrzLoopStreamOptions refused = Options(TbrzStreamKind::skTCP, test::FreeTcpPort());
  // Connect does not resolve names: a name given where an address is expected fails as a bad
  // address.
  TbrzLoopStreamOptions byName = Options(TbrzStreamKind::skTCP, 1883, "broker.invalid");
  TbrzLoopStreamOptions badBind = Options(TbrzStreamKind::skTCP, 1883);
  // Only numeric bind addresses are accepted; an interface name is rejected.
  badBind.BindAddress = "eth0";
  TbrzLoopStreamOptions foreignBind = Options(TbrzStreamKind::skTCP, test::FreeTcpPort());
  // A well-formed address that this host does not own fails at bind time with the system's error
  // text.
  foreignBind.BindAddress = "192.0.2.1";  // not an address of this host
  // TLS is left unset, so this TLS kind has no context.
  TbrzLoopStreamOptions noContext = Options(TbrzStreamKind::skWSS, 8883);
  TbrzLoopStreamOptions silent = Options(TbrzStreamKind::skTCP, blackHole.Port());
  // Nothing answers from the black-hole peer within 300 ms, so the connect time limit ends the
  // attempt.
  silent.ConnectTimeoutMs = 300;
  const Case cases[] = {
      {"refused", refused, std::string(msg::kStreamConnectFailed) + "Connection refused"},
      {"name not resolved first", byName, std::string(msg::kStreamBadAddress) + "broker.invalid"},
      {"bind address not numeric", badBind, std::string(msg::kStreamBadBindAddress) + "eth0"},
      {"bind address foreign", foreignBind, std::string(msg::kStreamBindFailed) + "Cannot assign requested address"},
      {"TLS without context", noContext, msg::kStreamNoTLSContext},
      {"time-out", silent, msg::kStreamConnectTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Recorder r;
    auto s = Make(r);
    bool reportedInside = false;
    // ClosedCount is read before this Call returns. A failure must be reported later from the
    // loop, so a handler never sees a close while its own Connect is still on the stack.
    Loop.Call([&] {
      s->Connect(c.Options);
      reportedInside = r.ClosedCount > 0;
    });
    EXPECT_FALSE(reportedInside);  // never from inside Connect
    ASSERT_TRUE(r.WaitClosed());
    EXPECT_EQ(r.Reason, c.Expected);
    EXPECT_TRUE(r.Error);
    EXPECT_EQ(r.Connected, 0);
    Destroy(s);
  }
}

TEST_F(LoopFixture, ClosePathsThatDoNotCompleteNormally) {
  {
    SCOPED_TRACE("the peer never closes its side");
    test::ScriptedPeer peer;
    Recorder r;
    auto s = Make(r);
    TbrzLoopStreamOptions o = Options(TbrzStreamKind::skTCP, peer.Port());
    // After our close the stream waits 200 ms for the peer's side; this peer never closes, so the
    // stream ends with the close time-out as an error.
    o.CloseTimeoutMs = 200;
    Connect(*s, o);
    ASSERT_TRUE(peer.Accept());
    ASSERT_TRUE(r.WaitConnected());
    Loop.Call([&] { s->Close(); });
    EXPECT_TRUE(peer.WaitClientClosed());  // our side is shut down at once
    ASSERT_TRUE(r.WaitClosed());
    EXPECT_EQ(r.Reason, msg::kStreamCloseTimeout);
    EXPECT_TRUE(r.Error);
    Destroy(s);
  }
  // Covers a close during the unanswered upgrade and a plain time-out. The first ends without
  // error and the second with one; neither connects, and in both the peer sees the socket closed.
  for (const bool close : {true, false}) {
    SCOPED_TRACE(close ? "closed during the upgrade" : "the upgrade is never answered");
    test::FakeWSPeer peer;
    Recorder r;
    auto s = Make(r);
    TbrzLoopStreamOptions o = Options(TbrzStreamKind::skWS, peer.Port());
    o.ConnectTimeoutMs = 300;
    Connect(*s, o);
    ASSERT_TRUE(peer.Accept());
    ASSERT_FALSE(peer.ReadRequest().empty());
    if (close) Loop.Call([&] { s->Close(); });
    ASSERT_TRUE(r.WaitClosed());
    EXPECT_EQ(r.Reason, close ? msg::kStreamClosedBeforeOpen : msg::kStreamConnectTimeout);
    EXPECT_EQ(r.Error, !close);
    EXPECT_EQ(r.Connected, 0);
    EXPECT_TRUE(peer.WaitClientClosed());
    Destroy(s);
  }
}

// Parsing accepts numeric addresses, with brackets around IPv6, and rejects names and port 70000,
// which is above 65535. ResolveStreamAddresses turns a name into addresses and, when nothing is
// found, puts the name into error.
TEST(LoopStreamAddress, ParsesNumericAndResolvesNames) {
  TbrzStreamAddress a;
  ASSERT_TRUE(ParseStreamAddress("127.0.0.1", 1883, a));
  EXPECT_EQ(a.Text(), "127.0.0.1:1883");
  ASSERT_TRUE(ParseStreamAddress("[::1]", 443, a));
  EXPECT_EQ(a.Text(), "[::1]:443");
  EXPECT_FALSE(ParseStreamAddress("localhost", 1, a));
  EXPECT_FALSE(ParseStreamAddress("127.0.0.1", 70000, a));
  std::string error;
  const auto resolved = ResolveStreamAddresses("localhost", 1883, error);
  ASSERT_FALSE(resolved.empty()) << error;
  for (const auto& r : resolved) EXPECT_TRUE(r.Text() == "127.0.0.1:1883" || r.Text() == "[::1]:1883") << r.Text();
  EXPECT_TRUE(ResolveStreamAddresses("no-such-host.invalid", 1883, error).empty());
  EXPECT_NE(error.find("no-such-host.invalid"), std::string::npos);
}

// Two streams on one loop: the peer of one stops reading while we keep sending to it. Its output queue
// grows to the bound and the stream ends with the error, while the other stream's bytes keep arriving
// and it stays usable.
TEST_F(LoopFixture, PeerThatStopsReadingFillsOnlyItsOwnQueue) {
  test::ScriptedPeer stuckPeer, livePeer;
  Recorder stuck, live;
  auto a = Make(stuck);
  auto b = Make(live);
  TbrzLoopStreamOptions oa = Options(TbrzStreamKind::skTCP, stuckPeer.Port());
  // Queue bound of 262144 bytes, the figure that appears in the stuck stream's close reason.
  oa.MaxQueuedBytes = 256 * 1024;
  Connect(*a, oa);
  Connect(*b, Options(TbrzStreamKind::skTCP, livePeer.Port()));
  ASSERT_TRUE(stuckPeer.Accept());
  ASSERT_TRUE(livePeer.Accept());
  ASSERT_TRUE(stuck.WaitConnected());
  ASSERT_TRUE(live.WaitConnected());

  // The pump sends 16 KiB to the stuck peer once per loop iteration until Send refuses.
  std::atomic<int> refusedSends{0};
  std::atomic<size_t> maxQueued{0};
  const std::string chunk(16 * 1024, 'x');
  // The pump adds itself again with a zero-deadline timer, so the loop still polls sockets between
  // sends. The stuck peer never reads, so queued bytes grow until Send refuses.
  std::function<void()> pump = [&] {
    if (!a->Send(chunk)) {
      ++refusedSends;
      return;
    }
    // Recorded only after accepted sends, so it must never exceed the bound.
    maxQueued = std::max(maxQueued.load(), a->QueuedBytes());
    Loop.AddTimer(0, pump);
  };
  Loop.Post(pump);

  // Meanwhile the live peer's bytes keep arriving, one message after the other.
  std::string expected;
  int rounds = 0;
  // Each round sends one message to the live peer and waits for all of it. The loop ends once the
  // stuck stream has closed and at least three rounds have run, which shows live traffic went on
  // while the other queue filled.
  for (; rounds < 100000; ++rounds) {
    const std::string message = "live-" + std::to_string(rounds) + ";";
    livePeer.Send(Raw(message));
    expected += message;
    ASSERT_TRUE(live.WaitReceived(expected.size())) << "round " << rounds;
    // M is taken directly because ClosedCount is read here while the loop thread may write it.
    std::lock_guard<std::mutex> lock(stuck.M);
    if (stuck.ClosedCount > 0 && rounds >= 3) break;
  }
  ASSERT_TRUE(stuck.WaitClosed());
  EXPECT_EQ(stuck.Reason, std::string(msg::kStreamQueueFull) + "262144 bytes");
  EXPECT_TRUE(stuck.Error);
  // Exactly one refusal: the pump stops on it and does not add itself again.
  EXPECT_EQ(refusedSends.load(), 1);
  EXPECT_LE(maxQueued.load(), 256u * 1024u);
  EXPECT_EQ(live.Text(), expected);

  // The live stream still works both ways after its neighbour's end.
  livePeer.Send(Raw("after"));
  ASSERT_TRUE(live.WaitReceived(expected.size() + 5));
  ASSERT_TRUE(Send(*b, "still here"));
  EXPECT_EQ(Str(livePeer.Receive(10)), "still here");
  EXPECT_EQ(live.ClosedCount, 0);
  // The stuck stream's socket is gone: its peer sees the end once it reads again.
  EXPECT_TRUE(stuckPeer.WaitClientClosed());
  Destroy(a);
  Destroy(b);
}

// Forwards to a recorder and destroys the stream inside the callback named.
struct Destroyer : IbrzLoopStreamHandler {
  // Points at the unique_ptr that holds the stream, so a reset destroys the stream from inside its
  // own callback.
  std::unique_ptr<TbrzLoopStream>* Owned = nullptr;
  Recorder* R = nullptr;
  bool OnBytes = false;
  void StreamConnected(TbrzLoopStream& stream) override { R->StreamConnected(stream); }
  void StreamBytes(TbrzLoopStream& stream, const uint8_t* data, size_t size) override {
    R->StreamBytes(stream, data, size);
    // Destroys the stream while it is still handing out the bytes of its current read.
    if (OnBytes) Owned->reset();
  }
  void StreamClosed(TbrzLoopStream& stream, const std::string& reason, bool error) override {
    R->StreamClosed(stream, reason, error);
    // The close case always destroys the stream inside StreamClosed.
    Owned->reset();
  }
};

TEST_F(LoopFixture, HandlerMayDestroyTheStreamInsideItsCallbacks) {
  // Runs four combinations: TCP or WebSocket, with the stream destroyed either on bytes or on
  // close. For TCP the peer just carries raw bytes.
  for (const bool ws : {false, true}) {
    for (const bool onBytes : {true, false}) {
      SCOPED_TRACE(std::string(ws ? "ws" : "tcp") + (onBytes ? ", destroyed on bytes" : ", destroyed on close"));
      test::FakeWSPeer peer;
      Recorder r;
      std::unique_ptr<TbrzLoopStream> s;
      Destroyer destroyer;
      destroyer.Owned = &s;
      destroyer.R = &r;
      destroyer.OnBytes = onBytes;
      Loop.Call([&] { s = std::make_unique<TbrzLoopStream>(Loop, destroyer); });
      Connect(*s, Options(ws ? TbrzStreamKind::skWS : TbrzStreamKind::skTCP, peer.Port()));
      ASSERT_TRUE(peer.Accept());
      if (ws) {
        ASSERT_FALSE(peer.ReadRequest().empty());
        peer.Answer("mqtt");
      }
      ASSERT_TRUE(r.WaitConnected());
      // Two frames in one read: the first one's handler destroys the stream while the reader is at work.
      Bytes data = ws ? test::FakeWSPeer::Frame(0x82, Raw("one")) : Raw("one");
      if (ws) {
        const Bytes second = test::FakeWSPeer::Frame(0x82, Raw("two"));
        data.insert(data.end(), second.begin(), second.end());
      }
      peer.Send(data);
      // In the close case the peer closes right after sending, so the bytes arrive first and the
      // stream is destroyed in StreamClosed.
      if (!onBytes) peer.CloseClient();
      if (onBytes) {
        ASSERT_TRUE(r.WaitReceived(3));
        EXPECT_TRUE(peer.WaitClientClosed());
      } else {
        ASSERT_TRUE(r.WaitClosed());
      }
      bool gone = false;
      Loop.Call([&] { gone = s == nullptr; });
      EXPECT_TRUE(gone);
      // Destroyed on bytes, the second WebSocket frame in the same read is never delivered.
      // Destroyed on close, both frames arrive before the close.
      EXPECT_EQ(r.Text(), onBytes ? "one" : (ws ? "onetwo" : "one"));
      EXPECT_EQ(r.ClosedCount, onBytes ? 0 : 1);  // destruction reports nothing
    }
  }
}

// ---------------------------------------------------------------- TLS

std::shared_ptr<TbrzLoopTLSContext> Context(const TbrzLoopTLSOptions& o) {
  // Creates a context that several streams can share. A failure records the error text and returns
  // null.
  std::string error;
  auto ctx = TbrzLoopTLSContext::Create(o, error);
  EXPECT_TRUE(ctx) << error;
  return ctx;
}

TEST_F(LoopFixture, TlsStreamsShareOneContextAndCarryBytes) {
  const auto& certs = test::TestCerts::Get();
  test::OpenSSLServer server({});
  TbrzLoopTLSOptions o;
  o.CAFile = certs.CAFile;
  auto ctx = Context(o);
  ASSERT_TRUE(ctx);
  Recorder r;
  auto s = Make(r);
  TbrzStreamAddress address;
  ASSERT_TRUE(ParseStreamAddress("127.0.0.1", server.Port(), address));
  TbrzLoopStreamOptions so = Options(TbrzStreamKind::skTLS, server.Port(), "localhost");
  so.Address = address;  // the name is checked against the certificate, the address is connected
  so.TLS = ctx;
  Connect(*s, so);
  ASSERT_TRUE(r.WaitConnected()) << r.Reason;
  ASSERT_TRUE(Send(*s, "from the client\n"));
  // The server process works in lines; WriteLine appends the newline, which is one of the 16 bytes
  // awaited below.
  EXPECT_TRUE(server.Proc().ReadLineContaining("from the client"));
  server.Proc().WriteLine("from the server");
  ASSERT_TRUE(r.WaitReceived(16)) << r.Reason;
  EXPECT_EQ(r.Text(), "from the server\n");
  Loop.Call([&] { s->Close(); });
  ASSERT_TRUE(r.WaitClosed());
  EXPECT_EQ(r.Reason, msg::kStreamClosed);
  EXPECT_FALSE(r.Error);
  Destroy(s);
}

TEST_F(LoopFixture, TlsVerifyFailuresNameTheReason) {
  const auto& certs = test::TestCerts::Get();
  struct Case {
    const char* Name;
    std::string Cert, Key;
    std::string Host;
    bool Verify;
    long Expected;  // X509_V_OK: connects
  };
  // Each bad certificate fails with OpenSSL's text for its verify code after
  // kStreamTLSVerifyFailed. A host written as an IP literal is matched as an address, so the same
  // certificate gives the IP mismatch code instead of the hostname one. With Verify off, the
  // wrong-host certificate connects.
  const Case cases[] = {
      {"wrong host", certs.WrongHostServerCert, certs.WrongHostServerKey, "localhost", true,
       X509_V_ERR_HOSTNAME_MISMATCH},
      {"wrong address", certs.WrongHostServerCert, certs.WrongHostServerKey, "127.0.0.1", true,
       X509_V_ERR_IP_ADDRESS_MISMATCH},
      {"self-signed", certs.SelfSignedServerCert, certs.SelfSignedServerKey, "localhost", true,
       X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
      {"expired", certs.ExpiredServerCert, certs.ExpiredServerKey, "127.0.0.1", true, X509_V_ERR_CERT_HAS_EXPIRED},
      {"other CA", certs.OtherServerCert, certs.OtherServerKey, "localhost", true,
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"wrong host, verify off", certs.WrongHostServerCert, certs.WrongHostServerKey, "localhost", false, X509_V_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    test::OpenSSLServer server({}, c.Cert, c.Key);
    TbrzLoopTLSOptions o;
    o.CAFile = certs.CAFile;
    o.Verify = c.Verify;
    TbrzLoopStreamOptions so = Options(TbrzStreamKind::skTLS, server.Port(), c.Host);
    ASSERT_TRUE(ParseStreamAddress("127.0.0.1", server.Port(), so.Address));
    so.TLS = Context(o);
    Recorder r;
    auto s = Make(r);
    Connect(*s, so);
    if (c.Expected == X509_V_OK) {
      EXPECT_TRUE(r.WaitConnected()) << r.Reason;
    } else {
      ASSERT_TRUE(r.WaitClosed());
      EXPECT_EQ(r.Reason, msg::kStreamTLSVerifyFailed + std::string(X509_verify_cert_error_string(c.Expected)));
      EXPECT_TRUE(r.Error);
      EXPECT_EQ(r.Connected, 0);
    }
    Destroy(s);
  }
}

TEST_F(LoopFixture, TlsClientCertificateIsPresentedWhenTheServerAsks) {
  const auto& certs = test::TestCerts::Get();
  // The server demands a client certificate checked against the test CA. The client key file is
  // encrypted and is opened with KeyPassword.
  test::OpenSSLServer server({"-Verify", "1", "-CAfile", certs.CAFile});
  TbrzLoopTLSOptions o;
  o.CAFile = certs.CAFile;
  o.CertFile = certs.ClientCert;
  o.KeyFile = certs.ClientKeyEncrypted;
  o.KeyPassword = test::TestCerts::kClientKeyPassword;
  Recorder r;
  auto s = Make(r);
  TbrzLoopStreamOptions so = Options(TbrzStreamKind::skTLS, server.Port());
  so.TLS = Context(o);
  ASSERT_TRUE(so.TLS);
  Connect(*s, so);
  ASSERT_TRUE(r.WaitConnected()) << r.Reason;
  ASSERT_TRUE(Send(*s, "with a certificate\n"));
  EXPECT_TRUE(server.Proc().ReadLineContaining("with a certificate"));
  Destroy(s);

  // Context creation errors start with a fixed prefix, checked with rfind at 0. A wrong key
  // password, a missing CA file and version 1.1 each fail.
  std::string error;
  o.KeyPassword = "wrong";
  EXPECT_FALSE(TbrzLoopTLSContext::Create(o, error));
  EXPECT_EQ(error.rfind(msg::kStreamTLSKeyFailed, 0), 0u) << error;
  o = {};
  o.CAFile = "/nonexistent/ca.pem";
  EXPECT_FALSE(TbrzLoopTLSContext::Create(o, error));
  EXPECT_EQ(error.rfind(msg::kStreamTLSCAFailed, 0), 0u) << error;
  o = {};
  o.Version = "1.1";
  EXPECT_FALSE(TbrzLoopTLSContext::Create(o, error));
  EXPECT_EQ(error, std::string(msg::kStreamTLSVersionBad) + "1.1");
}

// ---------------------------------------------------------------- WebSocket

struct WSFixture : LoopFixture {
  test::FakeWSPeer Peer;
  Recorder R;
  std::unique_ptr<TbrzLoopStream> S;
  void Open(TbrzLoopStreamOptions options = {}) {
    // Options of kind skTCP are replaced with WebSocket options aimed at Peer.
    if (options.Kind == TbrzStreamKind::skTCP) options = Options(TbrzStreamKind::skWS, Peer.Port());
    S = Make(R);
    Connect(*S, options);
    ASSERT_TRUE(Peer.Accept());
    // Returns once the upgrade request has been read; each test still has to answer it.
    ASSERT_FALSE(Peer.ReadRequest().empty());
  }
  // Destroys the stream on the loop thread before LoopFixture stops the loop.
  ~WSFixture() override {
    if (S) Destroy(S);
  }
  int ClientFd() {
    int fd = -1;
    Loop.Call([&] { fd = S->Fd(); });
    return fd;
  }
};

TEST_F(WSFixture, UpgradeRequestAndMaskedBinaryFramesOut) {
  TbrzLoopStreamOptions o = Options(TbrzStreamKind::skWS, Peer.Port());
  o.WSPath = "/mqtt?x=1";
  Open(o);
  EXPECT_EQ(Peer.Header("Host"), "127.0.0.1:" + std::to_string(Peer.Port()));
  EXPECT_EQ(Peer.Header("Sec-WebSocket-Protocol"), "mqtt");
  EXPECT_EQ(Peer.Header("Upgrade"), "websocket");
  EXPECT_EQ(Peer.Header("Sec-WebSocket-Version"), "13");
  // 24 characters is the base64 length of a 16-byte key.
  EXPECT_EQ(Peer.Header("Sec-WebSocket-Key").size(), 24u);
  Peer.Answer("mqtt");
  ASSERT_TRUE(R.WaitConnected()) << R.Reason;
  // 70000 bytes do not fit the 16-bit length field, so this frame needs the 64-bit length form.
  const std::string big(70000, 'b');
  ASSERT_TRUE(Send(*S, "\x10\x02hi"));
  ASSERT_TRUE(Send(*S, big));
  auto f1 = Peer.ReadFrame();
  ASSERT_TRUE(f1);
  EXPECT_EQ(f1->OpCode, 2);
  EXPECT_TRUE(f1->Fin);
  // Client frames must be masked under the WebSocket protocol; the text compares equal only after
  // the peer unmasks it.
  EXPECT_TRUE(f1->Masked);
  EXPECT_EQ(f1->Text(), "\x10\x02hi");
  auto f2 = Peer.ReadFrame();
  ASSERT_TRUE(f2);
  EXPECT_EQ(f2->Text(), big);
  // And in: a frame with a 64-bit length.
  const std::string huge(300000, 'h');
  Peer.Send(test::FakeWSPeer::Frame(0x82, Raw(huge)));
  ASSERT_TRUE(R.WaitReceived(huge.size())) << R.Reason;
  EXPECT_TRUE(R.Text() == huge);
}

TEST_F(LoopFixture, WebSocketHostLineBracketsIPv6) {
  test::FakeWSPeer peer;  // IPv4 listener; the request is read before any answer
  Recorder r;
  auto s = Make(r);
  TbrzLoopStreamOptions o = Options(TbrzStreamKind::skWS, peer.Port(), "::1");
  ASSERT_TRUE(ParseStreamAddress("127.0.0.1", peer.Port(), o.Address));
  Connect(*s, o);
  ASSERT_TRUE(peer.Accept());
  ASSERT_FALSE(peer.ReadRequest().empty());
  EXPECT_EQ(peer.Header("Host"), "[::1]:" + std::to_string(peer.Port()));
  Destroy(s);
}

TEST_F(WSFixture, FramesSplitAtEveryByteDeliverTheSameBytes) {
  Open();
  const std::string payload300(300, 'p');
  Bytes wire;
  auto add = [&](const Bytes& b) { wire.insert(wire.end(), b.begin(), b.end()); };
  add(test::FakeWSPeer::Frame(0x82, Raw("abc")));
  add(test::FakeWSPeer::Frame(0x02, Raw("de")));   // binary, more to come
  add(test::FakeWSPeer::Frame(0x89, Raw("ping")));  // a ping between the fragments
  add(test::FakeWSPeer::Frame(0x80, Raw("fgh")));   // last continuation
  add(test::FakeWSPeer::Frame(0x82, Raw(payload300)));
  // An empty binary frame adds nothing to the expected bytes but must still be parsed.
  add(test::FakeWSPeer::Frame(0x82, {}));
  const std::string expected = "abcdefgh" + payload300;
  // The 101 reply and the first frame bytes arrive together; then every byte alone, each read by the
  // loop before the next is sent.
  Peer.Answer("mqtt", {}, Bytes(wire.begin(), wire.begin() + 1));
  ASSERT_TRUE(R.WaitConnected()) << R.Reason;
  const int fd = ClientFd();
  for (size_t i = 1; i < wire.size(); ++i) {
    Peer.Send(Bytes{wire[i]});
    // Polls FIONREAD on the client socket until the byte has been taken, so each read sees one
    // byte and the frame parser has to resume at every offset of header and payload.
    int pending = 1;
    for (int spin = 0; spin < 100000 && pending > 0; ++spin) {
      ASSERT_EQ(::ioctl(fd, FIONREAD, &pending), 0);
      if (pending > 0) std::this_thread::yield();
    }
  }
  ASSERT_TRUE(R.WaitReceived(expected.size())) << R.Reason;
  EXPECT_EQ(R.Text(), expected);
  // The ping that arrived between fragments is answered with a masked pong carrying the same
  // payload, while the fragments around it still join up.
  auto pong = Peer.ReadFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->OpCode, 0xA);
  EXPECT_TRUE(pong->Masked);
  EXPECT_EQ(pong->Text(), "ping");
  EXPECT_EQ(R.ClosedCount, 0);
}

TEST_F(WSFixture, PeerCloseIsAnsweredAndReported) {
  Open();
  Peer.Answer("mqtt");
  ASSERT_TRUE(R.WaitConnected());
  // The close code in the first two bytes and the text bye both show up in the reason. The reply
  // echoes only the code.
  Peer.Send(test::FakeWSPeer::Frame(0x88, {0x03, 0xE8, 'b', 'y', 'e'}));
  auto reply = Peer.ReadFrame();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->OpCode, 8);
  EXPECT_EQ(test::ToHex(reply->Payload), "03 E8");
  ASSERT_TRUE(R.WaitClosed());
  EXPECT_EQ(R.Reason, std::string(msg::kStreamWSPeerClose) + "1000 bye");
  EXPECT_FALSE(R.Error);
  EXPECT_TRUE(Peer.WaitClientClosed());
}

TEST_F(WSFixture, OurCloseSendsCloseFrameAndWaitsForTheReply) {
  Open();
  Peer.Answer("mqtt");
  ASSERT_TRUE(R.WaitConnected());
  // Our close sends code 1000, and the close report waits for the peer's close frame before it
  // comes.
  Loop.Call([&] { S->Close(); });
  auto close = Peer.ReadFrame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->OpCode, 8);
  EXPECT_EQ(test::ToHex(close->Payload), "03 E8");
  Peer.Send(test::FakeWSPeer::Frame(0x88, {0x03, 0xE8}));
  ASSERT_TRUE(R.WaitClosed());
  EXPECT_EQ(R.Reason, msg::kStreamClosed);
  EXPECT_FALSE(R.Error);
}

TEST_F(WSFixture, OversizeFrameEndsWithCloseCode1009) {
  TbrzLoopStreamOptions o = Options(TbrzStreamKind::skWS, Peer.Port());
  // 100 bytes is the largest message allowed. The 101-byte frame is refused before any of it is
  // delivered, and the close frame carries code 1009.
  o.MaxWSMessage = 100;
  Open(o);
  Peer.Answer("mqtt");
  ASSERT_TRUE(R.WaitConnected());
  Peer.Send(test::FakeWSPeer::Frame(0x82, Bytes(101, 'z')));
  ASSERT_TRUE(R.WaitClosed());
  EXPECT_EQ(R.Reason, std::string(msg::kStreamWSTooBig) + "100 bytes");
  EXPECT_TRUE(R.Error);
  EXPECT_EQ(R.Text(), "");
  auto close = Peer.ReadFrame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->OpCode, 8);
  EXPECT_EQ(test::ToHex(close->Payload), "03 F1");
}

TEST_F(WSFixture, TextFrameIsAProtocolError) {
  Open();
  Peer.Answer("mqtt");
  ASSERT_TRUE(R.WaitConnected());
  // Only binary frames are accepted; a text frame ends the stream as a protocol error with its own
  // close code.
  Peer.Send(test::FakeWSPeer::Frame(0x81, Raw("text")));
  ASSERT_TRUE(R.WaitClosed());
  EXPECT_EQ(R.Reason, std::string(msg::kStreamWSProtocolError) + msg::kStreamWSText);
  EXPECT_TRUE(R.Error);
  auto close = Peer.ReadFrame();
  ASSERT_TRUE(close);
  EXPECT_EQ(test::ToHex(close->Payload), "03 EB");
}

TEST_F(WSFixture, PeerVanishingWithoutCloseFrameIsAnError) {
  Open();
  // Bytes that follow the 101 reply are delivered. Closing the TCP connection without a close
  // frame then ends the stream with an error.
  Peer.Answer("mqtt", {}, test::FakeWSPeer::Frame(0x82, Raw("last")));
  ASSERT_TRUE(R.WaitConnected());
  Peer.CloseClient();
  ASSERT_TRUE(R.WaitClosed());
  EXPECT_EQ(R.Text(), "last");
  EXPECT_EQ(R.Reason, msg::kStreamWSNoCloseReply);
  EXPECT_TRUE(R.Error);
}

TEST_F(LoopFixture, WebSocketUpgradeRepliesThatFail) {
  struct Case {
    const char* Name;
    std::function<void(test::FakeWSPeer&)> Answer;
    std::string Expected;  // prefix
  };
  // Any reply other than a valid 101 ends the stream before it connects. Status lines and non-HTTP
  // lines are quoted in the reason, a wrong accept key or a missing sub-protocol counts as a bad
  // upgrade, and a close during the wait has its own reason. Reasons are compared by prefix.
  const Case cases[] = {
      {"forbidden", [](test::FakeWSPeer& p) { p.AnswerLines({"HTTP/1.1 403 Forbidden", "Content-Length: 0"}); },
       std::string(msg::kStreamWSUpgradeRefused) + "HTTP/1.1 403 Forbidden"},
      {"redirect", [](test::FakeWSPeer& p) { p.AnswerLines({"HTTP/1.1 302 Found", "Location: ws://elsewhere/"}); },
       std::string(msg::kStreamWSUpgradeRefused) + "HTTP/1.1 302 Found"},
      {"wrong accept key",
       [](test::FakeWSPeer& p) {
         p.AnswerLines({"HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade",
                        "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=", "Sec-WebSocket-Protocol: mqtt"});
       },
       msg::kStreamWSUpgradeBad},
      {"no sub-protocol", [](test::FakeWSPeer& p) { p.Answer(""); }, msg::kStreamWSUpgradeBad},
      {"not HTTP", [](test::FakeWSPeer& p) { p.AnswerLines({"SSH-2.0-x"}); },
       std::string(msg::kStreamWSUpgradeBad) + "SSH-2.0-x"},
      {"closed", [](test::FakeWSPeer& p) { p.CloseClient(); }, msg::kStreamWSUpgradeClosed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    test::FakeWSPeer peer;
    Recorder r;
    auto s = Make(r);
    Connect(*s, Options(TbrzStreamKind::skWS, peer.Port()));
    ASSERT_TRUE(peer.Accept());
    ASSERT_FALSE(peer.ReadRequest().empty());
    c.Answer(peer);
    ASSERT_TRUE(r.WaitClosed());
    EXPECT_EQ(r.Reason.rfind(c.Expected, 0), 0u) << r.Reason;
    EXPECT_TRUE(r.Error);
    EXPECT_EQ(r.Connected, 0);
    Destroy(s);
  }
}

// ---------------------------------------------------------------- a real broker

std::string Remaining(size_t n) {
  std::string out;
  do {
    uint8_t b = n % 128;
    n /= 128;
    if (n) b |= 0x80;
    out += static_cast<char>(b);
  } while (n);
  return out;
}
// Prefixes s with its length as two bytes, high byte first: "MQTT" becomes 00 04 M Q T T.
std::string Utf8(const std::string& s) {
  return std::string{static_cast<char>(s.size() >> 8), static_cast<char>(s.size() & 0xFF)} + s;
}
// A CONNECT packet: fixed header byte, encoded remaining length, then a body of protocol name,
// fixed bytes and client id.
std::string ConnectPacket(const std::string& clientId) {
  const std::string body = Utf8("MQTT") + std::string("\x04\x02\x00\x3C", 4) + Utf8(clientId);
  return "\x10" + Remaining(body.size()) + body;
}
// A SUBSCRIBE packet whose body holds two fixed bytes, the topic and one zero byte.
std::string SubscribePacket(const std::string& topic) {
  const std::string body = std::string("\x00\x01", 2) + Utf8(topic) + std::string(1, '\0');
  return "\x82" + Remaining(body.size()) + body;
}
// A PUBLISH packet whose body is the topic followed directly by the payload. A 20000-byte payload
// makes the body exceed 16383 bytes, so the remaining length takes three bytes.
std::string PublishPacket(const std::string& topic, const std::string& payload) {
  const std::string body = Utf8(topic) + payload;
  return "\x30" + Remaining(body.size()) + body;
}

TEST_F(LoopFixture, MqttRoundTripThroughMosquittoOverEveryKind) {
  const auto& certs = test::TestCerts::Get();
  const int tlsPort = test::FreeTcpPort(), wssPort = test::FreeTcpPort();
  const std::string files =
      "cafile " + certs.CAFile + "\ncertfile " + certs.ServerCert + "\nkeyfile " + certs.ServerKey + "\n";
  // One broker configuration opens a TLS listener on loopback and a WebSocket listener bound to
  // the loopback interface, both using the test certificates. The plain TCP and WebSocket ports
  // come from the broker helper itself.
  test::Broker broker("listener " + std::to_string(tlsPort) + " 127.0.0.1\n" + files + "listener " +
                      std::to_string(wssPort) + "\nprotocol websockets\nbind_interface lo\n" + files);
  for (int port : {tlsPort, wssPort}) ASSERT_TRUE(test::WaitForListening("127.0.0.1", port, 10s));
  TbrzLoopTLSOptions tlsOptions;
  tlsOptions.CAFile = certs.CAFile;
  const auto ctx = Context(tlsOptions);  // one context for both TLS kinds
  struct Case {
    const char* Name;
    TbrzStreamKind Kind;
    int Port;
  };
  const Case cases[] = {{"tcp", TbrzStreamKind::skTCP, broker.Port()},
                        {"ws", TbrzStreamKind::skWS, broker.WsPort()},
                        {"tls", TbrzStreamKind::skTLS, tlsPort},
                        {"wss", TbrzStreamKind::skWSS, wssPort}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const bool ws = c.Kind == TbrzStreamKind::skWS || c.Kind == TbrzStreamKind::skWSS;
    Recorder r;
    auto s = Make(r);
    const std::string topic = std::string("loop/stream/") + c.Name;
    // Runs on the loop thread as soon as the stream connects, so CONNECT and SUBSCRIBE go out
    // before any Send from the test thread.
    r.OnConnected = [&](TbrzLoopStream& stream) {
      // CONNECT and SUBSCRIBE in one go: the broker answers in order.
      stream.Send(ConnectPacket(std::string("loopstream-") + c.Name));
      stream.Send(SubscribePacket(topic));
    };
    TbrzLoopStreamOptions o = Options(c.Kind, c.Port);
    o.TLS = ctx;
    Connect(*s, o);
    ASSERT_TRUE(r.WaitConnected()) << r.Reason;
    const std::string connack("\x20\x02\x00\x00", 4), suback("\x90\x03\x00\x01\x00", 5);
    // The two replies must arrive in order, with nothing else before them.
    ASSERT_TRUE(r.WaitReceived(connack.size() + suback.size())) << r.Reason;
    EXPECT_EQ(r.Text(), connack + suback);
    // Several TLS records (the broker's WebSocket side takes large frames slowly: kept moderate).
    const std::string publish = PublishPacket(topic, std::string(20000, 'm'));
    ASSERT_TRUE(Send(*s, publish));
    ASSERT_TRUE(r.WaitReceived(connack.size() + suback.size() + publish.size())) << r.Reason;
    // The subscription delivers the publish back byte for byte, so the expected text grows by
    // exactly its size.
    EXPECT_TRUE(r.Text() == connack + suback + publish);
    ASSERT_TRUE(Send(*s, std::string("\xE0\x00", 2)));  // DISCONNECT: the broker closes
    ASSERT_TRUE(r.WaitClosed());
    // The way the broker ends the connection after DISCONNECT varies. WebSocket kinds may see a
    // close frame or none; TCP and TLS see a plain end or a TLS end without a close notice.
    if (ws) {
      EXPECT_TRUE(r.Reason == msg::kStreamWSNoCloseReply || r.Reason.rfind(msg::kStreamWSPeerClose, 0) == 0)
          << r.Reason;
    } else {
      EXPECT_TRUE(r.Reason == msg::kStreamPeerClosed || r.Reason == msg::kStreamTLSUnexpectedEOF) << r.Reason;
    }
    Destroy(s);
  }
}

// ---------------------------------------------------------------- many streams

// A listener in a child process that accepts everything, discards what it reads and closes a
// connection when its client has closed; it never answers. Gone with the test.
class SinkServer {
 public:
  // Binds an ephemeral loopback port and forks; the child serves forever. The parent closes its
  // copy of the listener, so only the child accepts.
  SinkServer() {
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(FListen, 4096) != 0) {
      throw std::runtime_error("sink: listen failed");
    }
    socklen_t length = sizeof a;
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &length);
    FPort = ntohs(a.sin_port);
    FPid = ::fork();
    // Serve never returns, so the child never runs the rest of the constructor or the tests.
    if (FPid == 0) Serve();
    ::close(FListen);
  }
  // Kills and reaps the child. PR_SET_PDEATHSIG in the child also kills it if the test process
  // dies first.
  ~SinkServer() {
    ::kill(FPid, SIGKILL);
    ::waitpid(FPid, nullptr, 0);
  }
  int Port() const { return FPort; }

 private:
  [[noreturn]] void Serve() {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Raises the child's descriptor limit to the hard maximum, since it holds one socket per
    // stream.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    const int ep = ::epoll_create1(0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = FListen;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, FListen, &ev);
    static epoll_event events[256];
    static char buffer[4096];
    for (;;) {
      const int n = ::epoll_wait(ep, events, 256, -1);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == FListen) {
          int c;
          // Accepts until the nonblocking listener has nothing left, so a burst of connects is
          // taken in a single wake-up.
          while ((c = ::accept4(FListen, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
            epoll_event cev{};
            cev.events = EPOLLIN;
            cev.data.fd = c;
            ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
          }
          continue;
        }
        const ssize_t r = ::recv(fd, buffer, sizeof buffer, 0);
        // Read data is thrown away. End of stream or any error other than EAGAIN closes the
        // socket, which also drops it from epoll.
        if (r == 0 || (r < 0 && errno != EAGAIN)) ::close(fd);
      }
    }
  }
  int FListen = -1;
  int FPort = 0;
  pid_t FPid = -1;
};

// Counts for many streams at once.
struct Counter : IbrzLoopStreamHandler {
  // Atomics, because callbacks run on the loop thread while WaitUntil polls from the test thread.
  // FirstError keeps only the first error reason, under M.
  std::atomic<int> Connected{0}, ClosedClean{0}, ClosedError{0};
  std::mutex M;
  std::string FirstError;
  void StreamConnected(TbrzLoopStream&) override { ++Connected; }
  void StreamBytes(TbrzLoopStream&, const uint8_t*, size_t) override {}
  void StreamClosed(TbrzLoopStream&, const std::string& reason, bool error) override {
    if (!error) {
      ++ClosedClean;
      return;
    }
    std::lock_guard<std::mutex> lock(M);
    if (FirstError.empty()) FirstError = reason;
    ++ClosedError;
  }
};

// Polls every 5 ms until done returns true or the timeout passes.
bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Reads VmRSS, in KiB, from /proc/self/status, or returns -1 if the line is missing.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Opens count streams in batches (the listener's backlog is finite), waits until all are connected,
// prints the growth of the resident set, then closes them all gracefully.
void ManyStreams(TbrzLoop& loop, int count, const TbrzLoopStreamOptions& o, const char* what) {
  Counter counter;
  std::vector<std::unique_ptr<TbrzLoopStream>> streams;
  streams.reserve(static_cast<size_t>(count));
  // The second half is measured: the first one pays for what is made once (library tables, maps).
  long before = 0;
  size_t heapBefore = 0;
  int measuredFrom = -1;
  for (int made = 0; made < count;) {
    // Snapshots at the first batch that starts at or past half of count. For 1000 with batches of
    // 200, batches start at 0, 200, 400 and 600, so measuring begins at 600 and covers 400
    // streams.
    if (measuredFrom < 0 && made >= count / 2) {
      measuredFrom = made;
      before = ResidentKiB();
      heapBefore = mallinfo2().uordblks;
    }
    const int batch = std::min(200, count - made);
    // Each batch is made and connected in one loop task, and the wait below lets the sink accept
    // it before more connections arrive.
    loop.Call([&] {
      for (int i = 0; i < batch; ++i) {
        streams.push_back(std::make_unique<TbrzLoopStream>(loop, counter));
        streams.back()->Connect(o);
      }
    });
    made += batch;
    // Errors count too, so a failed connect ends the wait and the next assertion shows the first
    // reason.
    ASSERT_TRUE(WaitUntil([&] { return counter.Connected + counter.ClosedError >= made; }, 60s));
    ASSERT_EQ(counter.ClosedError.load(), 0) << counter.FirstError;
  }
  const long after = ResidentKiB();
  // uordblks is glibc's count of heap bytes in use, so the difference is the heap held by the
  // measured streams.
  const size_t heapAfter = mallinfo2().uordblks;
  ASSERT_EQ(counter.Connected.load(), count);
  const int measured = count - measuredFrom;
  std::printf("%d idle %s streams on one loop; the last %d: heap +%.0f bytes per stream, resident set +%ld KiB "
              "(%.0f bytes per stream)\n",
              count, what, measured, static_cast<double>(heapAfter - heapBefore) / measured, after - before,
              (after - before) * 1024.0 / measured);
  // Closes every stream in one task. The sink closes its side once it sees our end, so each stream
  // must report a clean close.
  loop.Call([&] {
    for (auto& s : streams) s->Close();
  });
  ASSERT_TRUE(WaitUntil([&] { return counter.ClosedClean + counter.ClosedError >= count; }, 60s));
  EXPECT_EQ(counter.ClosedError.load(), 0) << counter.FirstError;
  EXPECT_EQ(counter.ClosedClean.load(), count);
  size_t watched = 1;
  // With all streams closed, no descriptor may still be watched; the streams are then freed on the
  // loop thread.
  loop.Call([&] {
    watched = loop.WatchCount();
    streams.clear();
  });
  EXPECT_EQ(watched, 0u);
}

TEST_F(LoopFixture, LoadThousandStreamsConnectAndCloseCleanly) {
  SinkServer sink;
  ManyStreams(Loop, 1000, Options(TbrzStreamKind::skTCP, sink.Port()), "TCP");
}

TEST_F(LoopFixture, LoadTenThousandIdleTcpStreamsMemory) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  // 10,000 client sockets plus a margin for the process's own descriptors; the test is skipped
  // when the hard limit is lower.
  if (limit.rlim_cur < 10100) GTEST_SKIP() << "needs 10,100 descriptors, the limit is " << limit.rlim_cur;
  SinkServer sink;
  ManyStreams(Loop, 10000, Options(TbrzStreamKind::skTCP, sink.Port()), "TCP");
}

// The same for the other kinds against a python peer (TLS contexts shared by all streams).
TEST_F(LoopFixture, LoadThousandIdleTlsAndWebSocketStreamsMemory) {
  const auto& certs = test::TestCerts::Get();
  TbrzLoopTLSOptions tlsOptions;
  tlsOptions.CAFile = certs.CAFile;
  const auto ctx = Context(tlsOptions);
  struct Case {
    const char* Mode;
    TbrzStreamKind Kind;
  };
  for (const Case& c : {Case{"ws", TbrzStreamKind::skWS}, Case{"tls", TbrzStreamKind::skTLS},
                        Case{"wss", TbrzStreamKind::skWSS}}) {
    SCOPED_TRACE(c.Mode);
    test::Process sink({"/usr/bin/python3", test::SourceDir() + "/tests/loop/stream/StreamSink.py", c.Mode,
                        certs.ServerCert, certs.ServerKey});
    // The python sink prints its port as the first line; if none comes, its stderr is shown.
    const auto port = sink.ReadLine(10s);
    ASSERT_TRUE(port) << sink.ReadStderr();
    TbrzLoopStreamOptions o = Options(c.Kind, std::stoi(*port));
    o.TLS = ctx;
    ManyStreams(Loop, 1000, o, c.Mode);
  }
}

}  // namespace
}  // namespace brz
