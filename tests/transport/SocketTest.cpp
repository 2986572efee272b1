// The socket adapter over real loopback sockets.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/ScriptedPeer.h"
#include "transport/TbrzSocket.h"
#include "transport/TbrzSocketErrors.h"
#include "transport/TransportMessages.h"

namespace brz {
namespace {

using namespace std::chrono_literals;
using test::Hex;
using test::ScriptedPeer;
using test::ToBytes;

// Pulls input until count bytes are buffered (bounded).
bool WaitBuffered(TbrzSocket& s, size_t count) {
  // Each pass waits up to 10 ms for input, so the loop gives up after about 300 × 10 ms = 3 s; it
  // ends early once count bytes are buffered. The result is checked again because the loop can
  // also end by running out of passes.
  for (int i = 0; i < 300 && s.BufferedCount() < count; ++i) s.WaitForData(10);
  return s.BufferedCount() >= count;
}

// Connects s to the peer and accepts it there.
bool ConnectTo(TbrzSocket& s, ScriptedPeer& peer) {
  // Host and Port must be set before Connect, which has finished by the time it returns; the peer
  // then takes the connection from its backlog.
  s.Host = "127.0.0.1";
  s.Port = peer.Port();
  s.Connect();
  return peer.Accept();
}

TEST(SocketAdapter, QueuedBytesLeaveWhenSentAndInputIsBuffered) {
  ScriptedPeer peer;
  TbrzSocket s;
  s.Host = "127.0.0.1";
  s.Port = peer.Port();
  int connected = 0;
  // Counted so the test can show that the connect announces itself exactly once.
  s.OnConnected = [&] { ++connected; };
  s.Connect();
  ASSERT_TRUE(peer.Accept());
  EXPECT_EQ(connected, 1);
  EXPECT_TRUE(s.Connected());
  EXPECT_EQ(s.PeerIP(), "127.0.0.1");
  EXPECT_EQ(s.PeerPort(), peer.Port());
  EXPECT_EQ(s.Family(), TwsIPVersion::ipV4);

  // Each QueueBytes returns a mark, and sending up to the mark of "c" also sends the earlier "ab":
  // all three bytes arrive together.
  s.QueueBytes(reinterpret_cast<const uint8_t*>("ab"), 2);
  const uint64_t mark = s.QueueBytes(reinterpret_cast<const uint8_t*>("c"), 1);
  // Queued bytes stay in the socket until SendQueued, so the peer sees nothing for 50 ms.
  EXPECT_TRUE(peer.ReceiveFor(50ms).empty());  // nothing leaves before the send
  s.SendQueued(mark);
  EXPECT_EQ(peer.Receive(3), Hex("61 62 63"));
  // WriteBytes sends at once, without a mark.
  s.WriteBytes(ToBytes("d"));
  // Receive returns everything the peer has received so far, so "d" shows up after "abc".
  EXPECT_EQ(peer.Receive(4), Hex("61 62 63 64"));  // the peer keeps what it received

  peer.Send(Hex("01 02 03 04"));
  ASSERT_TRUE(WaitBuffered(s, 4));
  // Reading 3 of the 4 buffered bytes leaves 1 behind.
  EXPECT_EQ(s.ReadBuffered(3), Hex("01 02 03"));
  EXPECT_EQ(s.BufferedCount(), 1u);
  s.ClearBuffered();
  EXPECT_EQ(s.BufferedCount(), 0u);
  // The buffer is empty and the peer sent nothing more, so the wait ends with false after 20 ms.
  EXPECT_FALSE(s.WaitForData(20));
}

TEST(SocketAdapter, PeerCloseIsSilentAfterTheLastBytesAndAnnouncedOnce) {
  ScriptedPeer peer;
  TbrzSocket s;
  s.Host = "127.0.0.1";
  s.Port = peer.Port();
  int disconnected = 0;
  s.OnStatus = [&](TbrzSocketStatus st) { disconnected += st == TbrzSocketStatus::ssDisconnected; };
  s.Connect();
  ASSERT_TRUE(peer.Accept());
  peer.Send(Hex("AA"));
  peer.CloseClient();
  ASSERT_TRUE(WaitBuffered(s, 1));
  // Extra waits give the socket time to notice the peer's close while "AA" is still buffered.
  for (int i = 0; i < 20; ++i) s.WaitForData(10);
  // Bytes still buffered: not yet an end.
  EXPECT_NO_THROW(s.CheckForDisconnect());
  EXPECT_EQ(s.ReadBuffered(1), Hex("AA"));
  // Once the last byte is read, the close is reported as a graceful end: a silent error carrying
  // the fixed message.
  try {
    s.CheckForDisconnect();
    FAIL() << "no closed error";
  } catch (const EConnClosedGracefully& e) {
    EXPECT_TRUE(IsSilentSocketError(e));
    EXPECT_STREQ(e.what(), msg::kConnClosedGracefully);
  }
  EXPECT_FALSE(s.Connected());
  // After the graceful end, a later check gives a different error: the socket is already closed.
  EXPECT_THROW(s.CheckForDisconnect(), ESocketClosed);
  s.Disconnect();
  // The count covers the whole test, so the close was announced only once, even though it was
  // detected and Disconnect was called.
  EXPECT_EQ(disconnected, 1);
}

TEST(SocketAdapter, ConnectFailuresRaiseDistinctErrors) {
  ScriptedPeer closed;
  int port = closed.Port();
  // The port is read before listening stops, so it names a loopback port that nothing accepts on.
  closed.StopListening();
  test::BlackHolePeer hole;

  struct Case {
    std::string host;
    int port;
    int timeout;
    const char* kind;
  } cases[] = {
      {"127.0.0.1", port, 0, "ESocketError"},
      {"no-such-host.invalid", 80, 0, "EHostNotFound"},
      {"127.0.0.1", hole.Port(), 200, "EConnectTimeout"},
      {"", 80, 0, "ESocketError"},
      {"127.0.0.1", 0, 0, "ESocketError"},
  };
  for (const Case& c : cases) {
    TbrzSocket s;
    s.Host = c.host;
    s.Port = c.port;
    s.ConnectTimeout = c.timeout;
    int disconnected = 0;
    s.OnStatus = [&](TbrzSocketStatus) { ++disconnected; };
    try {
      s.Connect();
      ADD_FAILURE() << c.host << ":" << c.port << " connected";
    } catch (const ESocketError& e) {
      // ClassName gives the exact error class, so a refused connect, an unknown host and a timeout
      // can be told apart even though all three are ESocketError.
      EXPECT_EQ(e.ClassName(), c.kind) << c.host << ":" << c.port << " " << e.what();
      EXPECT_FALSE(IsSilentSocketError(e));
    }
    EXPECT_FALSE(s.Connected());
    s.Disconnect();
    EXPECT_EQ(disconnected, 0) << "a socket that never stood is not announced";
  }
}

TEST(SocketAdapter, IPv6AndBoundPortRange) {
  ScriptedPeer peer(true);
  TbrzSocket s;
  s.Host = "::1";
  s.Port = peer.Port();
  s.IPVersion = TwsIPVersion::ipV6;
  // The local port range is 21 ports, starting at a port that was free a moment ago.
  int low = test::FreeTcpPort();
  s.BoundPortMin = low;
  s.BoundPortMax = low + 20;
  s.Connect();
  ASSERT_TRUE(peer.Accept());
  EXPECT_EQ(s.Family(), TwsIPVersion::ipV6);
  EXPECT_EQ(s.LocalIP(), "::1");
  EXPECT_GE(s.LocalPort(), low);
  EXPECT_LE(s.LocalPort(), low + 20);
  // The options are set on a socket that is already connected, and a later write must still go
  // through.
  s.SetSendTimeout(500);
  s.SetKeepAlive(true, 7200000, 1000);
  s.WriteBytes(Hex("C3 A9"));
  EXPECT_EQ(peer.Receive(2), Hex("C3 A9"));
}

TEST(SocketAdapter, LocalAddressTheConnectionLeavesFrom) {
  ScriptedPeer peer;
  {
    TbrzSocket s;
    // Any 127.x.x.x address is on the loopback interface, so the connection can leave from
    // 127.0.0.2.
    s.BindAddress = "127.0.0.2";
    ASSERT_TRUE(ConnectTo(s, peer));
    EXPECT_EQ(s.LocalIP(), "127.0.0.2");
  }
  {
    // With a port range too: that address and a port of the range.
    TbrzSocket s;
    s.BindAddress = "127.0.0.3";
    const int low = test::FreeTcpPort();
    s.BoundPortMin = low;
    s.BoundPortMax = low + 20;
    ASSERT_TRUE(ConnectTo(s, peer));
    EXPECT_EQ(s.LocalIP(), "127.0.0.3");
    EXPECT_GE(s.LocalPort(), low);
    EXPECT_LE(s.LocalPort(), low + 20);
  }
  struct Case {
    const char* Address;
    std::string Error;
  };
  const Case refused[] = {
      // Not an address of this host.
      {"192.0.2.1", "Could not bind the connection to local address 192.0.2.1: Cannot assign requested address"},
      {"127.0.0.1.5", "Invalid bind address 127.0.0.1.5"},
      {"::1", "127.0.0.1 has no address in the family of local address ::1"},
  };
  // Each refused address fails Connect with its own text and leaves the socket unconnected.
  for (const Case& c : refused) {
    TbrzSocket s;
    s.BindAddress = c.Address;
    s.Host = "127.0.0.1";
    s.Port = peer.Port();
    try {
      s.Connect();
      ADD_FAILURE() << c.Address << " connected";
    } catch (const ESocketError& e) {
      EXPECT_EQ(std::string(e.what()), c.Error);
    }
    EXPECT_FALSE(s.Connected());
  }
}

TEST(SocketAdapter, CloseFromAnotherThreadWakesTheReader) {
  ScriptedPeer peer;
  TbrzSocket s;
  ASSERT_TRUE(ConnectTo(s, peer));
  std::thread reader([&] {
    // The reader waits in 10 ms steps for up to 10 s and stops as soon as the socket is no longer
    // connected.
    for (int i = 0; i < 1000 && s.Connected(); ++i) s.WaitForData(10);
  });
  std::this_thread::sleep_for(30ms);
  // Disconnect on the main thread has to end the reader's wait, so join returns.
  s.Disconnect();
  reader.join();
  EXPECT_FALSE(s.Connected());
  EXPECT_TRUE(peer.WaitClientClosed());
  // Writing after Disconnect raises ESocketClosed rather than sending anything.
  EXPECT_THROW(s.WriteBytes(Hex("01")), ESocketClosed);
}

}  // namespace
}  // namespace brz
