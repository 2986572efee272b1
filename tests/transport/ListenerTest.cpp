// The server-side listener and the owning descriptor, over real loopback sockets.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

#include "transport/TbrzListener.h"
#include "transport/TbrzOwnedFd.h"
#include "transport/TbrzSocketErrors.h"

namespace brz {
namespace {

// A blocking loopback client; empty when the connect fails.
TbrzOwnedFd ConnectTo(int port) {
  TbrzOwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd.Reset();
  return fd;
}

// What the other end of a connected pair sees next: "eof", the byte read, or the error.
std::string NextOn(int fd) {
  char c = 0;
  const ssize_t n = ::recv(fd, &c, 1, 0);
  if (n == 0) return "eof";
  if (n < 0) return std::string("error ") + std::to_string(errno);
  return std::string(1, c);
}

TEST(OwnedFd, ClosesOnceWhereverOwnershipEnds) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  TbrzOwnedFd peer(pair[1]);
  {
    TbrzOwnedFd first(pair[0]);
    TbrzOwnedFd second(std::move(first));
    EXPECT_FALSE(first.Valid());  // the moved-from owner closes nothing
    TbrzOwnedFd third;
    third = std::move(second);
    ASSERT_EQ(::send(third.Get(), "x", 1, MSG_NOSIGNAL), 1);
    EXPECT_EQ(NextOn(peer.Get()), "x");
  }
  // The last owner went out of scope: the other end sees the close.
  EXPECT_EQ(NextOn(peer.Get()), "eof");

  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  TbrzOwnedFd kept(pair[1]);
  int released = -1;
  {
    TbrzOwnedFd owner(pair[0]);
    released = owner.Release();
  }
  // Released: still open after its former owner is gone, until its new owner closes it.
  ASSERT_EQ(::send(released, "y", 1, MSG_NOSIGNAL), 1);
  EXPECT_EQ(NextOn(kept.Get()), "y");
  TbrzOwnedFd adopted(released);
  adopted.Reset();
  EXPECT_EQ(NextOn(kept.Get()), "eof");
}

TEST(Listener, AcceptsOnItsEphemeralPortAndClosesWithTheObject) {
  auto listener = TbrzListener::Open("127.0.0.1", 0, false);
  ASSERT_TRUE(listener);
  EXPECT_EQ(listener->IP(), "127.0.0.1");
  const int port = listener->Port();
  ASSERT_GT(port, 0);

  TbrzOwnedFd client = ConnectTo(port);
  ASSERT_TRUE(client);
  TbrzOwnedFd accepted = listener->Accept();
  ASSERT_TRUE(accepted);
  int noDelay = 0;
  socklen_t len = sizeof noDelay;
  ASSERT_EQ(::getsockopt(accepted.Get(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &len), 0);
  EXPECT_NE(noDelay, 0);
  ASSERT_EQ(::send(client.Get(), "a", 1, MSG_NOSIGNAL), 1);
  EXPECT_EQ(NextOn(accepted.Get()), "a");
  accepted.Reset();
  EXPECT_EQ(NextOn(client.Get()), "eof");

  // The listening socket goes with the object: a connection still waiting to be taken is reset.
  TbrzOwnedFd waiting = ConnectTo(port);
  ASSERT_TRUE(waiting);
  listener.reset();
  EXPECT_EQ(NextOn(waiting.Get()), "error " + std::to_string(ECONNRESET));
}

TEST(Listener, WakeEndsABlockedAcceptAndEveryLaterOne) {
  auto listener = TbrzListener::Open("127.0.0.1", 0, false);
  ASSERT_TRUE(listener);
  bool accepted = true;
  std::thread acceptor([&] { accepted = listener->Accept().Valid(); });
  listener->Wake();
  acceptor.join();
  EXPECT_FALSE(accepted);
  // A connection waiting in the backlog is not taken once woken.
  TbrzOwnedFd client = ConnectTo(listener->Port());
  ASSERT_TRUE(client);
  EXPECT_FALSE(listener->Accept());
  listener->Wake();
  EXPECT_FALSE(listener->Accept());
}

TEST(Listener, RefusedAddressesGiveTheListeningTexts) {
  auto taken = TbrzListener::Open("127.0.0.1", 0, false);
  ASSERT_TRUE(taken);
  const std::string port = std::to_string(taken->Port());
  struct Case {
    std::string IP;
    int Port;
    bool V6;
    std::string Text;
  };
  const Case cases[] = {
      {"127.0.0.1", taken->Port(), false, "Could not bind socket to 127.0.0.1:" + port + ": Address already in use"},
      // A documentation address no interface has.
      {"192.0.2.1", 0, false, "Could not bind socket to 192.0.2.1:0: Cannot assign requested address"},
      {"", 65536, false, "Invalid listening port 65536"},
      {"", -1, true, "Invalid listening port -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    try {
      TbrzListener::Open(c.IP, c.Port, c.V6);
      ADD_FAILURE() << "opened";
    } catch (const ESocketError& e) {
      EXPECT_EQ(std::string(e.what()), c.Text);
    }
  }
  // The failed attempts left the first listener working.
  TbrzOwnedFd client = ConnectTo(taken->Port());
  ASSERT_TRUE(client);
  EXPECT_TRUE(taken->Accept());
}

}  // namespace
}  // namespace brz
