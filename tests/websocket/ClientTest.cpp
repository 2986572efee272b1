// The client component over raw TCP against a scripted loopback peer.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loop/TbrzLoop.h"
#include "tests/support/ScriptedPeer.h"
#include "transport/TbrzSocketErrors.h"
#include "transport/TransportMessages.h"
#include "websocket/TbrzWSClient.h"

namespace brz {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::Hex;
using test::ScriptedPeer;
using test::ToBytes;

// Records the client's events in order; handlers run on the read or caller thread. Declared
// before the client, so the client (and its read thread) is gone before the log is.
class EventLog {
 public:
  // Each handler logs whether it received a connection, and a null connection is marked as "
  // (none)" in the event text.
  void Attach(TbrzWSClient& client) {
    client.OnConnect = [this](const TbrzConnectionPtr& c) { Add("connect", c != nullptr); };
    client.OnDisconnect = [this](const TbrzConnectionPtr& c, int32_t code) {
      Add("disconnect " + std::to_string(code), c != nullptr);
    };
    client.OnMessage = [this](const TbrzConnectionPtr&, const std::string& t) { Add("message " + t, true); };
    // Binary data is kept separately and also logged as "binary", so tests can check both the
    // bytes and the order of events.
    client.OnBinary = [this](const TbrzConnectionPtr&, TbrzMemoryStream& d) {
      std::lock_guard<std::mutex> guard(FLock);
      FBinary.push_back(d.ToBytes());
      FEvents.push_back("binary");
      FChanged.notify_all();
    };
    client.OnError = [this](const TbrzConnectionPtr& c, const std::string& e) { Add("error " + e, c != nullptr); };
    client.OnException = [this](const TbrzConnectionPtr&, const Exception& e) {
      Add("exception " + e.ClassName() + ": " + e.Message(), true);
    };
  }
  // Waits until count events were seen (bounded).
  bool WaitFor(size_t count, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> guard(FLock);
    // The predicate counts all events so far, not new ones, so callers pass the total they expect.
    return FChanged.wait_for(guard, timeout, [&] { return FEvents.size() >= count; });
  }
  // Returns a copy, so callers can read it while handlers keep appending.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> guard(FLock);
    return FEvents;
  }
  std::vector<Bytes> Binary() {
    std::lock_guard<std::mutex> guard(FLock);
    return FBinary;
  }
  // Concatenates all binary deliveries, for tests where TCP may split or merge the peer's writes.
  Bytes AllBinary() {
    Bytes all;
    for (auto& b : Binary()) all.insert(all.end(), b.begin(), b.end());
    return all;
  }

 private:
  void Add(const std::string& e, bool withConnection) {
    std::lock_guard<std::mutex> guard(FLock);
    FEvents.push_back(withConnection ? e : e + " (none)");
    FChanged.notify_all();
  }
  std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<std::string> FEvents;
  std::vector<Bytes> FBinary;
};

// tcp and tcps give the raw transport; ws, wss and http give RFC 6455. A missing port falls back
// to 80, or 443 with TLS. Path and query become Parameters, and the brackets are dropped from an
// IPv6 host.
TEST(ClientURL, SchemesSetHostPortTLSAndTransport) {
  struct Case {
    const char* url;
    const char* host;
    int port;
    bool tls;
    bool rfc6455;
    const char* parameters;
  } cases[] = {
      {"tcp://broker:1883", "broker", 1883, false, false, "/"},
      {"tcp://broker", "broker", 80, false, false, "/"},
      {"tcps://broker", "broker", 443, true, false, "/"},
      {"ws://h/p?q=1", "h", 80, false, true, "/p?q=1"},
      {"ws://h:8080/chat?room=1", "h", 8080, false, true, "/chat?room=1"},
      {"wss://h", "h", 443, true, true, "/"},
      {"http://h:81", "h", 81, false, true, "/"},
      {"tcp://[::1]:1884", "::1", 1884, false, false, "/"},
  };
  for (const Case& c : cases) {
    TbrzWebSocketClient client;
    client.SetURL(c.url);
    EXPECT_EQ(client.Host(), c.host) << c.url;
    EXPECT_EQ(client.Port(), c.port) << c.url;
    EXPECT_EQ(client.TLS(), c.tls) << c.url;
    EXPECT_EQ(client.Specifications().RFC6455, c.rfc6455) << c.url;
    EXPECT_EQ(client.Options().Parameters(), c.parameters) << c.url;
  }
}

TEST(ClientURL, NonNumericPortIsReportedAndChangesNothing) {
  EventLog log;
  TbrzWebSocketClient client;
  log.Attach(client);
  client.SetURL("tcp://a:1883");
  // A port that does not parse raises EConvertError through OnException and keeps the host and
  // port of the previous URL.
  client.SetURL("tcp://b:port");
  EXPECT_EQ(client.Host(), "a");
  EXPECT_EQ(client.Port(), 1883);
  // Exactly one event is logged, the exception, and no connect or error event.
  ASSERT_EQ(log.Events().size(), 1u);
  EXPECT_EQ(log.Events()[0].rfind("exception EConvertError: ", 0), 0u) << log.Events()[0];
}

TEST(ClientRawTCP, ConnectWriteReceiveAndPeerClose) {
  ScriptedPeer peer;
  EventLog log;
  TbrzWebSocketClient client;
  log.Attach(client);
  client.SetURL(peer.Url("tcp"));
  ASSERT_TRUE(client.Connect(5000));
  ASSERT_TRUE(peer.Accept());
  EXPECT_TRUE(client.Active());
  EXPECT_TRUE(client.Connected());
  ASSERT_TRUE(log.WaitFor(1));
  EXPECT_EQ(log.Events()[0], "connect");

  // No HTTP request: the first bytes on the wire are the written text, UTF-8 only.
  client.WriteData("abc");
  EXPECT_EQ(peer.Receive(3), Hex("61 62 63"));
  // A two-byte UTF-8 sequence goes out unchanged. Receive waits for a total count and returns all
  // bytes so far, which is why the first three appear again.
  client.WriteData("\xC3\xA9");
  EXPECT_EQ(peer.Receive(5), Hex("61 62 63 C3 A9"));
  // Nothing else follows the five bytes: no framing or handshake bytes were added.
  EXPECT_EQ(peer.ReceiveFor(50ms).size(), 5u);

  // Raw TCP has no frames, so the peer's bytes reach OnBinary as they are.
  peer.Send(Hex("01 02 03"));
  ASSERT_TRUE(log.WaitFor(2));
  EXPECT_EQ(log.Events()[1], "binary");
  EXPECT_EQ(log.AllBinary(), Hex("01 02 03"));

  auto connection = client.Connection();
  ASSERT_TRUE(connection);
  // The GUID has 32 characters and stays the same across calls.
  EXPECT_EQ(connection->GetGuid().size(), 32u);
  EXPECT_EQ(connection->GetGuid(), connection->GetGuid());
  EXPECT_EQ(connection->Transport(), TwsTransport::trpTCP);
  // SendBytes counts the payload written: 3 + 2 = 5.
  EXPECT_EQ(connection->SendBytes(), 5);

  // The peer closes: one disconnect, then the silent end reported because RaiseDisconnectExceptions.
  peer.CloseClient();
  ASSERT_TRUE(log.WaitFor(4));
  // The pause lets any late event arrive, so the exact count of four catches duplicates.
  std::this_thread::sleep_for(100ms);
  const std::vector<std::string> events = log.Events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2], "disconnect 0");
  EXPECT_EQ(events[3], std::string("exception EConnClosedGracefully: ") + msg::kConnClosedGracefully);
  EXPECT_FALSE(client.Active());
  EXPECT_FALSE(client.Connected());
  // Address caches outlive the socket.
  EXPECT_EQ(connection->GetIP(), "127.0.0.1");
  EXPECT_EQ(connection->GetPort(), peer.Port());
  // RecBytes counts the three bytes the peer sent.
  EXPECT_EQ(connection->RecBytes(), 3);
}

// A write blocked on a peer that does not read holds no lock of the connection: another thread takes
// the main lock meanwhile, and a second writer's bytes follow the first's, whole, once the peer reads.
TEST(ClientRawTCP, AWriteBlockedOnAPeerThatDoesNotReadHoldsNoConnectionLock) {
  ScriptedPeer peer;
  TbrzWebSocketClient client;
  client.SetURL(peer.Url("tcp"));
  ASSERT_TRUE(client.Connect(5000));
  ASSERT_TRUE(peer.Accept());
  auto connection = client.Connection();
  ASSERT_TRUE(connection);
  // Far more than loopback socket buffers hold: the write blocks until the peer reads.
  const std::string big(32 << 20, 'a');
  std::atomic<bool> bigWritten{false};
  std::thread first([&] {
    client.WriteData(big);
    bigWritten = true;
  });
  // Gives the writer time to fill the socket buffers and block.
  std::this_thread::sleep_for(200ms);
  ASSERT_FALSE(bigWritten.load());
  // TryAcquire succeeding shows the blocked writer does not hold the connection's CS lock.
  ASSERT_TRUE(connection->CS().TryAcquire());
  connection->CS().Release();
  // The second writer starts while the first is blocked, and its four bytes must come after all of
  // the first's.
  std::thread second([&] { client.WriteData("tail"); });
  // Reading 32 MiB + 4 bytes unblocks the first writer. The 60 s wait bounds the read.
  const Bytes received = peer.Receive(big.size() + 4, 60s);
  first.join();
  second.join();
  ASSERT_EQ(received.size(), big.size() + 4);
  EXPECT_EQ(std::string(received.begin(), received.end() - 4), big);
  EXPECT_EQ(std::string(received.end() - 4, received.end()), "tail");
  // SendBytes counts both writes in full.
  EXPECT_EQ(connection->SendBytes(), static_cast<int64_t>(big.size() + 4));
}

TEST(ClientRawTCP, ClosingWhileAWriteIsBlockedOnAPeerThatDoesNotReadEndsBoth) {
  ScriptedPeer peer;
  TbrzWebSocketClient client;
  client.SetURL(peer.Url("tcp"));
  ASSERT_TRUE(client.Connect(5000));
  ASSERT_TRUE(peer.Accept());
  const std::string big(32 << 20, 'a');
  std::atomic<bool> bigWritten{false};
  std::thread writer([&] {
    client.WriteData(big);
    bigWritten = true;
  });
  std::this_thread::sleep_for(200ms);
  ASSERT_FALSE(bigWritten.load());
  // The close does not wait for the stuck write; closing the socket ends that write.
  auto closed = std::async(std::launch::async, [&] { client.SetActive(false); });
  const bool closedInTime = closed.wait_for(10s) == std::future_status::ready;
  if (!closedInTime) peer.CloseClient();  // unblocks the program so the test can end
  writer.join();
  EXPECT_TRUE(closedInTime);
  // The flag shows only that WriteData came back after the close, not that all 32 MiB were sent.
  EXPECT_TRUE(bigWritten.load());
  EXPECT_FALSE(client.Connected());
}

TEST(ClientRawTCP, PeerCloseWithoutDisconnectExceptionsRaisesOnlyTheDisconnect) {
  ScriptedPeer peer;
  EventLog log;
  TbrzWebSocketClient client;
  log.Attach(client);
  // The first raw TCP test gets the closed-gracefully exception. With this option off, only the
  // disconnect is logged.
  client.Options().RaiseDisconnectExceptions = false;
  client.SetURL(peer.Url("tcp"));
  ASSERT_TRUE(client.Connect(5000));
  ASSERT_TRUE(peer.Accept());
  peer.CloseClient();
  ASSERT_TRUE(log.WaitFor(2));
  // The pause gives a late exception time to show up before the list is compared.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log.Events(), (std::vector<std::string>{"connect", "disconnect 0"}));
}

TEST(ClientRawTCP, UserDisconnectAndReconnectServeANewSocket) {
  ScriptedPeer peer;
  EventLog log;
  TbrzWebSocketClient client;
  log.Attach(client);
  client.SetURL(peer.Url("tcp"));
  ASSERT_TRUE(client.Connect(5000));
  ASSERT_TRUE(peer.Accept());
  // Disconnect with a timeout returns true once the close is done, and the peer sees its end of
  // the socket closed.
  EXPECT_TRUE(client.Disconnect(5000));
  EXPECT_TRUE(peer.WaitClientClosed());
  EXPECT_FALSE(client.Active());
  // A user close is no error: no exception event follows.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(log.Events(), (std::vector<std::string>{"connect", "disconnect 0"}));

  // Connecting the same client object again opens a new socket, so the peer accepts a second
  // connection.
  ASSERT_TRUE(client.Connect(5000));
  ASSERT_TRUE(peer.Accept());
  EXPECT_EQ(peer.AcceptedCount(), 2);
  peer.Send("x");
  ASSERT_TRUE(log.WaitFor(4));
  EXPECT_EQ(log.Events()[2], "connect");
  EXPECT_EQ(log.Events()[3], "binary");
  // SetActive(false) closes the connection and logs the same disconnect code 0.
  client.SetActive(false);
  ASSERT_TRUE(log.WaitFor(5));
  EXPECT_EQ(log.Events()[4], "disconnect 0");
}

TEST(ClientRawTCP, ConnectWithoutTimeoutReturnsFalseAtOnceAndIdleWritesDoNothing) {
  ScriptedPeer peer;
  EventLog log;
  TbrzWebSocketClient client;
  log.Attach(client);
  // Writes, pings and WriteAndWaitData made before any connection are dropped without an event.
  client.WriteData("ignored");
  TbrzMemoryStream stream(ToBytes("ignored"));
  client.WriteData(stream);
  client.Ping("ignored");
  // With no connection, Ping with a timeout returns false and WriteAndWaitData returns an empty
  // text.
  EXPECT_FALSE(client.Ping(10, "x"));
  EXPECT_EQ(client.WriteAndWaitData("x", 10), "");
  EXPECT_TRUE(log.Events().empty());

  client.SetURL(peer.Url("tcp"));
  // Connect(0) returns false without waiting for the outcome.
  EXPECT_FALSE(client.Connect(0));
  // The connection was still made.
  ASSERT_TRUE(peer.Accept());
  EXPECT_TRUE(client.Active());
  // Raw TCP sends nothing on its own after connecting.
  EXPECT_TRUE(peer.ReceiveFor(50ms).empty());
}

TEST(ClientRawTCP, ActivationFailuresGiveOneExceptionEach) {
  // Once the peer stops listening, its port refuses connections.
  ScriptedPeer closed;
  const int refusedPort = closed.Port();
  closed.StopListening();
  // The BlackHolePeer port is paired with a 200 ms connect timeout in the table below.
  test::BlackHolePeer hole;
  struct Case {
    std::string url;
    int connectTimeout;
    const char* kind;
  } cases[] = {
      {"tcp://127.0.0.1:" + std::to_string(refusedPort), 0, "ESocketError"},
      {"tcp://no-such-host.invalid:1883", 0, "EHostNotFound"},
      {"tcp://127.0.0.1:" + std::to_string(hole.Port()), 200, "EConnectTimeout"},
      {"tcps://127.0.0.1:1", 0, "ESocketError"},
  };
  // A fresh client and log per URL: each case must log exactly one exception of the named class,
  // with no connect or disconnect.
  for (const Case& c : cases) {
    EventLog log;
    TbrzWebSocketClient client;
    log.Attach(client);
    client.SetURL(c.url);
    client.SetConnectTimeout(c.connectTimeout);
    EXPECT_FALSE(client.Connect(1000)) << c.url;
    EXPECT_FALSE(client.Active()) << c.url;
    const auto events = log.Events();
    ASSERT_EQ(events.size(), 1u) << c.url;
    EXPECT_EQ(events[0].rfind(std::string("exception ") + c.kind + ": ", 0), 0u) << events[0];
  }
}

TEST(ClientRawTCP, HandlerFailureBecomesErrorAndDropsTheConnection) {
  ScriptedPeer peer;
  EventLog log;
  TbrzWebSocketClient client;
  log.Attach(client);
  // Replaces the logging OnBinary after Attach. The thrown exception is then logged through
  // OnError, and the connection drops.
  client.OnBinary = [](const TbrzConnectionPtr&, TbrzMemoryStream&) { throw Exception("handler broke"); };
  client.SetURL(peer.Url("tcp"));
  ASSERT_TRUE(client.Connect(5000));
  ASSERT_TRUE(peer.Accept());
  peer.Send("z");
  ASSERT_TRUE(log.WaitFor(3));
  std::this_thread::sleep_for(50ms);
  // The thrown message becomes the error text, and the connection closes with code 0.
  EXPECT_EQ(log.Events(), (std::vector<std::string>{"connect", "error handler broke", "disconnect 0"}));
  EXPECT_TRUE(peer.WaitClientClosed());
}

TEST(ClientRawTCP, WsSchemeSendsTheHandshakeAndWaitsForTheAnswer) {
  ScriptedPeer peer;
  EventLog log;
  TbrzWebSocketClient client;
  log.Attach(client);
  // The ws scheme makes the client send an HTTP upgrade request before anything else.
  client.SetURL(peer.Url("ws"));
  // Not enabled until the server answers, which this peer never does.
  EXPECT_FALSE(client.Connect(500));
  ASSERT_TRUE(peer.Accept());
  // Sixteen bytes are enough to check the request line.
  const std::string request = test::ToText(peer.Receive(16));
  EXPECT_EQ(request.rfind("GET / HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_TRUE(client.Active());
  // No connect event is logged until the handshake is answered.
  EXPECT_TRUE(log.Events().empty());
}

// The three end-of-message scan modes; each peer write is separated so it arrives as its own read.
TEST(ClientRawTCP, EndOfFrameScanModesCutMessagesAsConfigured) {
  struct Case {
    const char* name;
    TtcpEOFScanBuffer mode;
    Bytes marker;
    std::vector<Bytes> writes;
    std::vector<Bytes> expected;
  } cases[] = {
      {"latest bytes CR LF", TtcpEOFScanBuffer::eofScanLatestBytes, Hex("0D 0A"),
       {ToBytes("abc"), Hex("64 65 66 0D 0A")}, {Hex("61 62 63 64 65 66 0D 0A")}},
      {"latest bytes split marker", TtcpEOFScanBuffer::eofScanLatestBytes, Hex("0D 0A"),
       {Hex("61 62 63 0D"), Hex("0A"), Hex("78 0D 0A")}, {Hex("61 62 63 0D 0A 78 0D 0A")}},
      {"all bytes bar", TtcpEOFScanBuffer::eofScanAllBytes, Hex("7C"), {ToBytes("a|bb|c")},
       {ToBytes("a|"), ToBytes("bb|")}},
      {"all bytes rest completes", TtcpEOFScanBuffer::eofScanAllBytes, Hex("7C"), {ToBytes("a|bb|c"), ToBytes("d|")},
       {ToBytes("a|"), ToBytes("bb|"), ToBytes("cd|")}},
      {"none, one write in two pieces", TtcpEOFScanBuffer::eofScanNone, {}, {ToBytes("ab"), ToBytes("cd")},
       {ToBytes("ab"), ToBytes("cd")}},
  };
  // eofScanLatestBytes delivers everything held once a read ends with the marker, so a marker
  // split across reads is not seen. eofScanAllBytes cuts at every marker and keeps the rest for
  // the next read. eofScanNone delivers each read as it comes.
  for (Case& c : cases) {
    ScriptedPeer peer;
    EventLog log;
    TbrzWebSocketClient client;
    log.Attach(client);
    // Mode and marker are set in OnConnect, before any data arrives. This replaces the logging
    // connect handler, so the log holds only binary events.
    client.OnConnect = [&](const TbrzConnectionPtr& conn) {
      conn->SetTCPEndOfFrameScanBuffer(c.mode);
      for (uint8_t b : c.marker) conn->AddTCPEndOfFrame(b);
    };
    client.SetURL(peer.Url("tcp"));
    ASSERT_TRUE(client.Connect(5000)) << c.name;
    ASSERT_TRUE(peer.Accept());
    size_t sent = 0;
    for (const Bytes& w : c.writes) {
      peer.Send(w);
      sent += w.size();
      // Waits until the client has consumed the write, so the next one is a separate read.
      for (int i = 0; i < 200 && client.Connection()->RecBytes() < static_cast<int64_t>(sent); ++i)
        std::this_thread::sleep_for(5ms);
      // An extra pause, so the delivery has finished before the next send.
      std::this_thread::sleep_for(30ms);
    }
    // The result is ignored, because the comparison below shows any shortfall.
    log.WaitFor(c.expected.size(), 2s);
    // The pause lets a surplus delivery show up in the comparison.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(log.Binary(), c.expected) << c.name;
  }
}

TEST(ClientRawTCP, ThreeWritesArrivingTogetherAreOneDelivery) {
  ScriptedPeer peer;
  TbrzWebSocketClient client;
  std::mutex lock;
  std::vector<Bytes> got;
  std::atomic<bool> release{false};
  client.OnBinary = [&](const TbrzConnectionPtr&, TbrzMemoryStream& d) {
    // Holding the first delivery lets the next three writes pile up in the socket.
    for (int i = 0; i < 500 && !release.load(); ++i) std::this_thread::sleep_for(2ms);
    std::lock_guard<std::mutex> guard(lock);
    got.push_back(d.ToBytes());
  };
  client.SetURL(peer.Url("tcp"));
  ASSERT_TRUE(client.Connect(5000));
  ASSERT_TRUE(peer.Accept());
  // This send arrives alone, and the handler then holds the read thread for up to one second (500
  // × 2 ms).
  peer.Send("0");
  std::this_thread::sleep_for(50ms);
  // These three sends queue in the socket while the handler is held, so the next read returns all
  // of them.
  peer.Send("1");
  peer.Send("2");
  peer.Send("3");
  std::this_thread::sleep_for(50ms);
  release = true;
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard<std::mutex> guard(lock);
      if (got.size() >= 2) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::lock_guard<std::mutex> guard(lock);
  // Two deliveries: the first byte alone, then the three later writes merged.
  EXPECT_EQ(got, (std::vector<Bytes>{ToBytes("0"), ToBytes("123")}));
}

TEST(ClientRawTCP, StartAndStopRunOnTheirOwnThread) {
  ScriptedPeer peer;
  EventLog log;
  TbrzWebSocketClient client;
  log.Attach(client);
  client.SetURL(peer.Url("tcp"));
  // Start returns without waiting, so the test waits on the peer and the log instead.
  client.Start();
  ASSERT_TRUE(peer.Accept());
  ASSERT_TRUE(log.WaitFor(1));
  // Stop likewise returns at once, and the disconnect is awaited through the log.
  client.Stop();
  ASSERT_TRUE(log.WaitFor(2));
  EXPECT_EQ(log.Events(), (std::vector<std::string>{"connect", "disconnect 0"}));
}

TEST(ClientRawTCP, ConcurrentWritersNeverInterleaveBytes) {
  ScriptedPeer peer;
  TbrzWebSocketClient client;
  client.SetURL(peer.Url("tcp"));
  ASSERT_TRUE(client.Connect(5000));
  ASSERT_TRUE(peer.Accept());
  const std::string a(1000, 'a'), b(1000, 'b');
  std::thread t1([&] {
    for (int i = 0; i < 50; ++i) client.WriteData(a);
  });
  std::thread t2([&] {
    for (int i = 0; i < 50; ++i) client.WriteData(b);
  });
  t1.join();
  t2.join();
  // 2 threads × 50 writes × 1000 bytes = 100000 bytes.
  Bytes all = peer.Receive(100000);
  ASSERT_EQ(all.size(), 100000u);
  // Each 1000-byte block must be a single letter throughout. A block mixing a and b would mean two
  // writes interleaved.
  for (size_t i = 0; i < all.size(); i += 1000)
    for (size_t j = 1; j < 1000; ++j) ASSERT_EQ(all[i + j], all[i]) << "message at " << i << " torn";
}

// True once the log holds an event that starts with aPrefix (bounded wait).
bool WaitForEvent(EventLog& aLog, const std::string& aPrefix) {
  // seen grows by one each round, not to the event count. Rounds pass at once while it is below
  // the count, and only then block; the search fails after 5 s without a new event.
  for (size_t seen = 0;; ++seen) {
    for (const std::string& e : aLog.Events())
      if (e.rfind(aPrefix, 0) == 0) return true;
    if (!aLog.WaitFor(seen + 1)) return false;
  }
}

TEST(ClientLoop, APeerThatStopsReadingIsDroppedAtTheBoundWhileTheLoopReadsTheOther) {
  // One loop drives both clients, and it is started before SetLoop.
  TbrzLoop loop;
  loop.Start();
  ScriptedPeer stalledPeer, livelyPeer;
  EventLog stalledLog, livelyLog;
  // Declared last: the clients go before the loop, the peers and the logs.
  TbrzWebSocketClient stalled, lively;
  stalledLog.Attach(stalled);
  livelyLog.Attach(lively);
  // A 256 KiB bound on queued sends, set for the stalled client only.
  constexpr size_t kBound = 256 * 1024;
  stalled.SetMaxSendQueueBytes(kBound);
  // SetLoop is called on both clients before they connect.
  for (TbrzWebSocketClient* client : {&stalled, &lively}) client->SetLoop(loop);
  stalled.SetURL(stalledPeer.Url("tcp"));
  lively.SetURL(livelyPeer.Url("tcp"));
  ASSERT_TRUE(stalled.Connect(5000));
  ASSERT_TRUE(stalledPeer.Accept());
  ASSERT_TRUE(lively.Connect(5000));
  ASSERT_TRUE(livelyPeer.Accept());
  livelyPeer.Send("before");
  // Two events: the connect and the binary delivery.
  ASSERT_TRUE(livelyLog.WaitFor(2));
  EXPECT_EQ(livelyLog.AllBinary(), ToBytes("before"));

  // Writes made on the loop never wait for the peer: the stalled peer reads nothing, so its queue
  // grows until a piece finds more than the bound waiting (the count of tries is bounded).
  const std::string piece(64 * 1024, 'x');
  std::promise<int> written;
  // Post runs the writes on the loop thread, and the promise hands the count back to the test
  // thread.
  loop.Post([&] {
    int count = 0;
    while (count < 4096 && stalled.Active()) {
      stalled.WriteData(piece);
      ++count;
    }
    written.set_value(count);
  });
  const int count = written.get_future().get();
  // 4096 pieces of 64 KiB would be 256 MiB. A lower count shows the writing stopped because the
  // client went inactive.
  EXPECT_LT(count, 4096);
  // The error text is the overflow message formatted with the bound. The connection is then
  // dropped, and the peer sees it closed.
  ASSERT_TRUE(WaitForEvent(stalledLog, "error " + FormatMsg(msg::kSendQueueOverflow, kBound)));
  EXPECT_TRUE(WaitForEvent(stalledLog, "disconnect"));
  EXPECT_TRUE(stalledPeer.WaitClientClosed());

  // The other connection on the same loop was read all along, and still is.
  livelyPeer.Send("after");
  ASSERT_TRUE(livelyLog.WaitFor(3));
  EXPECT_EQ(livelyLog.AllBinary(), ToBytes("beforeafter"));
  // The lively client was never touched by the overflow and is still active.
  EXPECT_TRUE(lively.Active());
}

}  // namespace
}  // namespace brz
