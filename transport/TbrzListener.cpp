#include "transport/TbrzListener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "transport/TbrzSocketErrors.h"
#include "transport/TransportMessages.h"

namespace brz {

namespace {

// Pause after a failure the system needs time to recover from (no descriptors, no memory).
constexpr int kResourcePauseMs = 10;

std::string ErrnoText(int err) {
  char buffer[256];
  return std::string(::strerror_r(err, buffer, sizeof buffer));
}

int LocalPortOf(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

// A back-off, not a wait for another thread: while the system has no descriptor to give (EMFILE) the
// listening socket stays readable, and without it the accepting thread would spin until one is freed.
// The wake-up ends it at once, so closing the listener never waits for it.
void Pause(int wakeFd) {
  pollfd p{wakeFd, POLLIN, 0};
  [[maybe_unused]] const int rc = ::poll(&p, 1, kResourcePauseMs);
}

}  // namespace

TbrzListener::TbrzListener(TbrzOwnedFd fd, TbrzOwnedFd wake, std::string ip, int port)
    : FFd(std::move(fd)), FWake(std::move(wake)), FIP(std::move(ip)), FPort(port) {}

std::unique_ptr<TbrzListener> TbrzListener::Open(const std::string& ip, int port, bool v6, bool optional) {
  const std::string shown = ip.empty() ? (v6 ? "::" : "0.0.0.0") : ip;
  if (port < 0 || port > 65535) throw ESocketError(FormatMsg(msg::kInvalidListenPort, port));
  addrinfo hints{};
  hints.ai_family = v6 ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(ip.empty() ? nullptr : ip.c_str(), service.c_str(), &hints, &list);
  if (rc != 0 || !list) {
    if (list) ::freeaddrinfo(list);
    if (optional) return nullptr;
    throw ESocketError(FormatMsg(msg::kInvalidBindAddress, shown.c_str()));
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(list, ::freeaddrinfo);
  TbrzOwnedFd fd(::socket(list->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    const int err = errno;
    if (optional) return nullptr;
    throw SocketErrorFromErrno(err);
  }
  int on = 1;
  // A restarted server must not wait for the old connections' TIME_WAIT to end.
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // The IPv4 binding of the same port is a socket of its own.
  if (v6) ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (::bind(fd.Get(), list->ai_addr, list->ai_addrlen) != 0) {
    const int err = errno;
    if (optional && (err == EADDRNOTAVAIL || err == EAFNOSUPPORT)) return nullptr;
    throw ESocketError(FormatMsg(msg::kBindFailed, shown.c_str(), port, ErrnoText(err).c_str()), err);
  }
  if (::listen(fd.Get(), SOMAXCONN) != 0) {
    const int err = errno;
    throw ESocketError(FormatMsg(msg::kListenFailed, shown.c_str(), port, ErrnoText(err).c_str()), err);
  }
  TbrzOwnedFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) throw SocketErrorFromErrno(errno);
  const int bound = LocalPortOf(fd.Get());
  return std::unique_ptr<TbrzListener>(new TbrzListener(std::move(fd), std::move(wake), shown, bound));
}

TbrzOwnedFd TbrzListener::Accept() {
  for (;;) {
    pollfd p[2] = {{FWake.Get(), POLLIN, 0}, {FFd.Get(), POLLIN, 0}};
    const int rc = ::poll(p, 2, -1);
    if (rc < 0) {
      if (errno != EINTR) Pause(FWake.Get());
      continue;
    }
    if (p[0].revents & POLLIN) return TbrzOwnedFd();
    if (p[1].revents == 0) continue;
    TbrzOwnedFd fd(::accept4(FFd.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) {
      // A peer that reset before it was taken, or a signal: the next one is taken at once. Any
      // other failure pauses, so a socket in a lasting error state does not spin this thread.
      const int err = errno;
      if (err != EINTR && err != EAGAIN && err != EWOULDBLOCK && err != ECONNABORTED) Pause(FWake.Get());
      continue;
    }
    int noDelay = 1;
    ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    return fd;
  }
}

void TbrzListener::Wake() {
  const uint64_t one = 1;
  // Only a counter at its maximum can refuse the write, and that one already wakes.
  [[maybe_unused]] ssize_t n = ::write(FWake.Get(), &one, sizeof one);
}

}  // namespace brz
