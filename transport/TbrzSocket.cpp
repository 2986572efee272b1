#include "transport/TbrzSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "transport/TbrzSocketErrors.h"
#include "transport/TransportMessages.h"

namespace brz {

namespace {

constexpr size_t kReadChunk = 16384;
// Upper bound of one WaitForData pull, so one fast peer cannot grow the buffer without limit.
constexpr size_t kMaxPullPerWait = 1 << 20;
// Negotiation bound when neither ReadTimeout nor ConnectTimeout is set: a silent proxy must not
// hang the connecting thread for ever.
constexpr int kDefaultNegotiationTimeout = 30000;

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

void AddressText(const sockaddr_storage& addr, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
  } else {
    port = 0;
  }
  ip = text;
}

void SetBlocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0) throw SocketErrorFromErrno(errno);
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (::fcntl(fd, F_SETFL, flags) < 0) throw SocketErrorFromErrno(errno);
}

std::string ErrnoText(int err) {
  char buffer[256];
  return std::string(::strerror_r(err, buffer, sizeof buffer));
}

// A local address to bind to: the literal's family and bytes, or the wildcard of family.
struct TLocalAddress {
  int Family = AF_INET;
  in_addr V4{htonl(INADDR_ANY)};
  in6_addr V6 = in6addr_any;
  std::string Text;  // as the settings named it; empty for the wildcard
};

bool ParseLocalAddress(const std::string& text, TLocalAddress& out) {
  out.Text = text;
  if (::inet_pton(AF_INET, text.c_str(), &out.V4) == 1) {
    out.Family = AF_INET;
    return true;
  }
  if (::inet_pton(AF_INET6, text.c_str(), &out.V6) == 1) {
    out.Family = AF_INET6;
    return true;
  }
  return false;
}

int BindTo(int fd, const TLocalAddress& local, int port) {
  sockaddr_storage addr{};
  socklen_t len;
  if (local.Family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_addr = local.V6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_addr = local.V4;
    a->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
  }
  return ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 ? 0 : errno;
}

// Binds fd to the local address (if any) and the first free port of min..max (if any).
void BindLocal(int fd, const TLocalAddress& local, int min, int max) {
  const bool range = min > 0 || max > 0;
  if (!range && local.Text.empty()) return;
  if (!range) {
    if (const int err = BindTo(fd, local, 0)) throw ESocketError(FormatMsg(msg::kBindLocalFailed, local.Text.c_str(), ErrnoText(err).c_str()), err);
    return;
  }
  if (max < min) max = min;
  int err = 0;
  for (int port = min; port <= max; ++port) {
    err = BindTo(fd, local, port);
    if (err == 0) return;
    // Only a port in use is worth the next port; any other reason holds for every port.
    if (err != EADDRINUSE && err != EACCES) break;
  }
  if (local.Text.empty()) throw ESocketError(FormatMsg(msg::kBindPortRange, min, max));
  throw ESocketError(FormatMsg(msg::kBindLocalPortRange, local.Text.c_str(), min, max, ErrnoText(err).c_str()), err);
}

}  // namespace

// Blocking exchange with a proxy on the freshly connected descriptor, bounded by a deadline.
class TbrzSocket::Link : public TbrzProxyLink {
 public:
  Link(TbrzSocket& owner, int timeoutMs, const std::string& proxyHost, int proxyPort)
      : FOwner(owner), FTimeout(timeoutMs), FHost(proxyHost), FPort(proxyPort) {}

  void Send(const TBytes& bytes) override {
    int fd = FOwner.FFd.load();
    if (fd < 0) throw ESocketClosed(msg::kSocketClosed);
    size_t done = 0;
    auto deadline = Clock::now() + std::chrono::milliseconds(FTimeout);
    while (done < bytes.size()) {
      pollfd p{fd, POLLOUT, 0};
      int rc = ::poll(&p, 1, RemainingMs(deadline));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) throw SocketErrorFromErrno(errno);
      if (rc == 0) throw EProxyError(msg::kConnectTimeout);
      ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        throw SocketErrorFromErrno(errno);
      }
      done += static_cast<size_t>(n);
    }
  }

  TBytes Receive(size_t count) override {
    int fd = FOwner.FFd.load();
    if (fd < 0) throw ESocketClosed(msg::kSocketClosed);
    TBytes out(count);
    size_t done = 0;
    auto deadline = Clock::now() + std::chrono::milliseconds(FTimeout);
    while (done < count) {
      pollfd p{fd, POLLIN, 0};
      int rc = ::poll(&p, 1, RemainingMs(deadline));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) throw SocketErrorFromErrno(errno);
      if (rc == 0) throw EProxyError(msg::kConnectTimeout);
      ssize_t n = ::recv(fd, out.data() + done, count - done, MSG_DONTWAIT);
      if (n == 0) throw EProxyError(msg::kProxyClosed);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        throw SocketErrorFromErrno(errno);
      }
      done += static_cast<size_t>(n);
    }
    return out;
  }

  void Reconnect() override {
    FOwner.CloseSocket();
    FOwner.Publish(FOwner.OpenTCP(FHost, FPort));
  }

 private:
  TbrzSocket& FOwner;
  int FTimeout;
  std::string FHost;
  int FPort;
};

TbrzSocket::TbrzSocket() : FWakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TbrzSocket::~TbrzSocket() {
  CloseSocket();
  if (FWakeFd >= 0) ::close(FWakeFd);
}

void TbrzSocket::WakeWaiter() {
  {
    std::lock_guard<std::mutex> guard(FWatchLock);
    if (FWatchLoop && FWatchFd >= 0) {
      TbrzLoop* loop = FWatchLoop;
      const int fd = FWatchFd;
      TbrzLoop::TIOHandler handler = FWatchHandler;
      loop->Post([loop, fd, handler] {
        // Gone meanwhile: the close task ran, and the number may belong to another socket now.
        if (loop->Watching(fd)) handler(0);
      });
    }
  }
  if (FWakeFd < 0) return;
  const uint64_t one = 1;
  // A full counter already wakes the waiter; nothing else can fail here.
  [[maybe_unused]] ssize_t n = ::write(FWakeFd, &one, sizeof one);
}

void TbrzSocket::WatchOn(TbrzLoop& aLoop, TbrzLoop::TIOHandler aHandler) {
  std::shared_lock<std::shared_mutex> fdGuard(FFdLock);
  const int fd = FFd.load();
  if (fd < 0) throw ESocketClosed(msg::kSocketClosed);
  std::lock_guard<std::mutex> guard(FWatchLock);
  if (FWatchLoop) throw ESocketError(msg::kAlreadyConnected);
  // Writability is the output queue's; everything else (and a wake-up, 0) is the reader's.
  std::weak_ptr<TbrzSocket> weak = weak_from_this();
  TbrzLoop::TIOHandler handler = [weak, reader = std::move(aHandler)](uint32_t events) {
    const std::shared_ptr<TbrzSocket> self = weak.lock();
    if ((events & EPOLLOUT) && self) self->FlushOut();
    if ((events & ~static_cast<uint32_t>(EPOLLOUT)) != 0 || events == 0) {
      // The loop reports input again (it is level-triggered): the next pull reads.
      if (self) self->FDrained = false;
      reader(events);
    }
  };
  FWatchLoop = &aLoop;
  FWatchFd = fd;
  FWatchHandler = handler;
  FOutUsed = true;
  // Posted, like the close task: the loop watches the descriptor before it can be handed back.
  aLoop.Post([loop = &aLoop, fd, handler = std::move(handler), alive = weak_from_this()] {
    const std::shared_ptr<TbrzSocket> self = alive.lock();
    loop->Watch(fd, self ? self->Interest() : (EPOLLIN | EPOLLRDHUP), handler);
  });
}

uint32_t TbrzSocket::Interest() const {
  uint32_t events = FReadPaused.load() ? 0u : static_cast<uint32_t>(EPOLLIN | EPOLLRDHUP);
  if (FOutWantWrite) events |= EPOLLOUT;
  return events;
}

void TbrzSocket::PauseReading(bool aPaused) {
  if (FReadPaused.exchange(aPaused) == aPaused) return;
  std::lock_guard<std::mutex> guard(FWatchLock);
  if (!FWatchLoop || FWatchFd < 0) return;
  TbrzLoop* loop = FWatchLoop;
  const int fd = FWatchFd;
  loop->Post([loop, fd, alive = weak_from_this()] {
    const std::shared_ptr<TbrzSocket> self = alive.lock();
    // Gone meanwhile: the close task forgot the descriptor, and its number may be another's now.
    if (!self || !loop->Watching(fd) || self->WatchLoop() != loop) return;
    loop->Modify(fd, self->Interest());
  });
}

uint64_t TbrzSocket::QueuedMark() const {
  std::lock_guard<std::mutex> guard(FOutLock);
  return FOutQueued;
}

uint64_t TbrzSocket::OutProgress() const {
  std::lock_guard<std::mutex> guard(FOutLock);
  return FOutQueued - FOutBytes;
}

bool TbrzSocket::WaitWritten(uint64_t aMark, std::chrono::milliseconds aTimeout) {
  std::unique_lock<std::mutex> guard(FOutLock);
  try {
    if (!FOutSettled.wait_for(guard, aTimeout, [&] { return OutSettled(aMark); })) return false;
  } catch (const std::exception&) {
    return false;
  }
  return aMark <= FOutWritten || aMark <= FOutCleared;
}

TbrzLoop* TbrzSocket::WatchLoop() const {
  std::lock_guard<std::mutex> guard(FWatchLock);
  return FWatchLoop;
}

size_t TbrzSocket::QueuedBytes() const {
  std::lock_guard<std::mutex> guard(FOutLock);
  return FOutBytes;
}

bool TbrzSocket::OutSettled(uint64_t aMark) const {
  if (aMark <= FOutWritten || aMark <= FOutCleared) return true;
  if (FOutFailure) std::rethrow_exception(FOutFailure);
  return false;
}

void TbrzSocket::FailOut(std::exception_ptr aFailure) {
  if (!FOutFailure) FOutFailure = std::move(aFailure);
  // The piece being written stays until its write returns.
  while (FOut.size() > (FOutWriting ? 1u : 0u)) FOut.pop_back();
  if (!FOutWriting) FOutOffset = 0;
  FOutBytes = 0;
  FOutSettled.notify_all();
}

void TbrzSocket::ShutdownNow() {
  std::shared_lock<std::shared_mutex> guard(FFdLock);
  // The reader finds the end and ends the connection as for any lost peer.
  if (FFd.load() >= 0) ::shutdown(FFd.load(), SHUT_RDWR);
}

uint64_t TbrzSocket::Enqueue(const uint8_t* data, size_t size) {
  bool overflow = false;
  uint64_t mark = 0;
  {
    std::lock_guard<std::mutex> guard(FOutLock);
    if (FOutFailure) std::rethrow_exception(FOutFailure);
    const size_t bound = FMaxQueuedBytes.load();
    // The piece under way does not count: a single piece of any size goes out.
    const size_t front = FOut.empty() ? 0 : FOut.front().Bytes.size() - FOutOffset;
    if (FOutBytes - std::min(FOutBytes, front) > bound) {
      FailOut(std::make_exception_ptr(ESocketError(FormatMsg(msg::kSendQueueOverflow, bound))));
      overflow = true;
    } else {
      FOutQueued += size;
      FOut.push_back(TPiece{TBytes(data, data + size), FOutQueued});
      FOutBytes += size;
      mark = FOutQueued;
    }
  }
  if (overflow) {
    ShutdownNow();
    std::lock_guard<std::mutex> guard(FOutLock);
    std::rethrow_exception(FOutFailure);
  }
  return mark;
}

void TbrzSocket::PostFlush() {
  TbrzLoop* loop = WatchLoop();
  if (!loop) return;
  {
    std::lock_guard<std::mutex> guard(FOutLock);
    if (FOutFlushPosted) return;
    FOutFlushPosted = true;
  }
  std::weak_ptr<TbrzSocket> weak = weak_from_this();
  loop->Post([weak] {
    if (const std::shared_ptr<TbrzSocket> self = weak.lock()) self->FlushOut();
  });
}

void TbrzSocket::AwaitWritten(uint64_t aMark) {
  TbrzLoop* loop = WatchLoop();
  if (loop && loop->InLoopThread()) {
    // The loop never waits for a peer: what the socket does not take now goes out when it can.
    FlushOut();
    std::lock_guard<std::mutex> guard(FOutLock);
    if (FOutFailure && aMark > FOutWritten && aMark > FOutCleared) std::rethrow_exception(FOutFailure);
    return;
  }
  // The socket does not block and its handler serialises its own calls, so the producer writes what
  // the socket takes at once (no hand-over to the loop and back); only the rest waits for the loop.
  FlushOut();
  if (!FWritesWait.load()) {
    std::lock_guard<std::mutex> guard(FOutLock);
    if (FOutFailure && aMark > FOutWritten && aMark > FOutCleared) std::rethrow_exception(FOutFailure);
    return;
  }
  std::unique_lock<std::mutex> guard(FOutLock);
  // A close fails the queue, so no wait outlives the socket.
  FOutSettled.wait(guard, [&] { return OutSettled(aMark); });
}

bool TbrzSocket::WriteThrough(const uint8_t* data, size_t size, uint64_t& aMark) {
  uint64_t mark = 0;
  {
    std::lock_guard<std::mutex> guard(FOutLock);
    // Only with nothing queued and nobody writing: bytes must not pass those queued before them.
    if (FOutFailure || FOutWriting || !FOut.empty()) return false;
    FOutWriting = true;
    FOutQueued += size;
    mark = FOutQueued;
  }
  std::exception_ptr failure;
  const ssize_t written = WriteSomeNow(data, size, failure);
  std::unique_lock<std::mutex> guard(FOutLock);
  FOutWriting = false;
  if (failure) {
    FailOut(failure);
    guard.unlock();
    ShutdownNow();
    if (mark > FOutCleared) std::rethrow_exception(failure);
    return true;
  }
  const size_t done = written < 0 ? 0 : static_cast<size_t>(written);
  if (done >= size) {
    FOutWritten = mark;
    // Writers that queued meanwhile left their pieces to the one writing: this one.
    const bool queued = !FOut.empty();
    guard.unlock();
    if (queued) FlushOut();
    return true;
  }
  aMark = mark;
  // A writer that queued meanwhile may have failed the queue: the caller then gets that failure.
  if (FOutFailure) return false;
  // What the socket did not take goes first in the queue (pieces queued meanwhile came after it);
  // the caller then waits for it as for any queued write.
  FOut.push_front(TPiece{TBytes(data + done, data + size), mark});
  FOutOffset = 0;
  FOutBytes += size - done;
  return false;
}

ssize_t TbrzSocket::WriteSomeNow(const uint8_t* data, size_t size, std::exception_ptr& aFailure) {
  try {
    std::shared_lock<std::shared_mutex> fdGuard(FFdLock);
    if (FFd.load() < 0) throw ESocketClosed(msg::kSocketClosed);
    return IOHandler()->WriteSome(data, size);
  } catch (...) {
    aFailure = std::current_exception();
    return -1;
  }
}

void TbrzSocket::FlushOut() {
  TbrzLoop* const watchLoop = WatchLoop();
  const bool onLoop = watchLoop && watchLoop->InLoopThread();
  std::unique_lock<std::mutex> guard(FOutLock);
  if (onLoop) FOutFlushPosted = false;
  // One writer at a time: the one writing now goes on with what was queued meanwhile, and hands
  // what the socket does not take to the loop.
  if (FOutWriting) return;
  while (!FOut.empty() && !FOutFailure) {
    const TPiece& front = FOut.front();
    const uint8_t* data = front.Bytes.data() + FOutOffset;
    const size_t size = front.Bytes.size() - FOutOffset;
    FOutWriting = true;
    guard.unlock();
    std::exception_ptr failure;
    const ssize_t written = WriteSomeNow(data, size, failure);
    guard.lock();
    FOutWriting = false;
    if (failure) {
      FailOut(failure);
      guard.unlock();
      ShutdownNow();
      guard.lock();
      break;
    }
    if (written < 0) break;
    FOutOffset += static_cast<size_t>(written);
    FOutBytes -= std::min(FOutBytes, static_cast<size_t>(written));
    if (FOutOffset >= FOut.front().Bytes.size()) {
      FOutWritten = FOut.front().Mark;
      FOut.pop_front();
      FOutOffset = 0;
      FOutSettled.notify_all();
    }
  }
  const bool wantWrite = !FOut.empty() && !FOutFailure;
  guard.unlock();
  if (!onLoop) {
    // Writability is the loop's to watch.
    if (wantWrite) PostFlush();
    return;
  }
  if (wantWrite == FOutWantWrite) return;
  TbrzLoop* loop = nullptr;
  int fd = -1;
  {
    std::lock_guard<std::mutex> watch(FWatchLock);
    loop = FWatchLoop;
    fd = FWatchFd;
  }
  // Gone meanwhile: the close task forgets the descriptor.
  if (!loop || fd < 0 || !loop->Watching(fd)) return;
  FOutWantWrite = wantWrite;
  loop->Modify(fd, Interest());
}

bool TbrzSocket::ReleaseWatched(int fd) {
  std::lock_guard<std::mutex> guard(FWatchLock);
  if (!FWatchLoop || FWatchFd != fd) return false;
  TbrzLoop* loop = FWatchLoop;
  TbrzLoop::TIOHandler handler = std::move(FWatchHandler);
  FWatchLoop = nullptr;
  FWatchFd = -1;
  FWatchHandler = nullptr;
  loop->Post([loop, fd, handler] {
    if (loop->Watching(fd)) {
      // The reader learns of the close as a reading thread did: from the socket it finds closed.
      handler(EPOLLHUP);
      loop->Unwatch(fd);
    }
    ::close(fd);
  });
  return true;
}

void TbrzSocket::SetIOHandler(std::shared_ptr<TbrzIOHandler> handler) {
  std::lock_guard<std::mutex> guard(FSettingsLock);
  FIOHandler = std::move(handler);
  FHasIOHandler.store(FIOHandler != nullptr);
}

std::shared_ptr<TbrzIOHandler> TbrzSocket::IOHandler() const {
  std::lock_guard<std::mutex> guard(FSettingsLock);
  return FIOHandler;
}

void TbrzSocket::SetProxy(std::unique_ptr<TbrzProxy> proxy) {
  std::lock_guard<std::mutex> guard(FSettingsLock);
  FProxy = std::move(proxy);
}

int TbrzSocket::OpenTCP(const std::string& host, int port) {
  if (host.empty()) throw ESocketError(msg::kNoHost);
  if (port <= 0 || port > 65535) throw ESocketError(FormatMsg(msg::kInvalidPort, port));
  TLocalAddress local;
  local.Family = IPVersion == TwsIPVersion::ipV6 ? AF_INET6 : AF_INET;
  if (!BindAddress.empty() && !ParseLocalAddress(BindAddress, local))
    throw ESocketError(FormatMsg(msg::kInvalidBindAddress, BindAddress.c_str()));
  addrinfo hints{};
  hints.ai_family = local.Family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if ((rc == EAI_NONAME || rc == EAI_ADDRFAMILY) && !BindAddress.empty()) {
    // The host may well exist, but only in the other family.
    addrinfo any = hints;
    any.ai_family = AF_UNSPEC;
    addrinfo* other = nullptr;
    if (::getaddrinfo(host.c_str(), service.c_str(), &any, &other) == 0 && other != nullptr) {
      ::freeaddrinfo(other);
      throw EHostNotFound(FormatMsg(msg::kBindLocalFamily, host.c_str(), BindAddress.c_str()));
    }
  }
  if (rc != 0 || list == nullptr) {
    throw EHostNotFound(FormatMsg(msg::kHostNotFound, host.c_str(), ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(list, ::freeaddrinfo);

  const auto deadline = Clock::now() + std::chrono::milliseconds(ConnectTimeout);
  bool timedOut = false;
  int lastError = 0;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastError = errno;
      continue;
    }
    try {
      BindLocal(fd, local, BoundPortMin, BoundPortMax);
      SetBlocking(fd, false);
      int c = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
      if (c != 0 && errno != EINPROGRESS) {
        lastError = errno;
        ::close(fd);
        continue;
      }
      if (c != 0) {
        pollfd p{fd, POLLOUT, 0};
        int wait;
        do {
          wait = ::poll(&p, 1, ConnectTimeout > 0 ? RemainingMs(deadline) : -1);
        } while (wait < 0 && errno == EINTR);
        if (wait == 0) {
          timedOut = true;
          ::close(fd);
          continue;
        }
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (wait < 0 || err != 0) {
          lastError = wait < 0 ? errno : err;
          ::close(fd);
          continue;
        }
      }
      SetBlocking(fd, true);
      int noDelay = UseNagle ? 0 : 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
      return fd;
    } catch (...) {
      ::close(fd);
      throw;
    }
  }
  if (timedOut && lastError == 0) throw EConnectTimeout(msg::kConnectTimeout);
  throw SocketErrorFromErrno(lastError ? lastError : ECONNREFUSED);
}

void TbrzSocket::Publish(int fd) {
  std::unique_lock<std::shared_mutex> guard(FFdLock);
  FFd = fd;
  FClosedByPeer = false;
  FStatusAnnounced = false;
}

void TbrzSocket::Negotiate() {
  std::unique_ptr<TbrzProxy> proxy;
  {
    std::lock_guard<std::mutex> guard(FSettingsLock);
    proxy = std::move(FProxy);
  }
  if (!proxy) return;
  int timeout = ReadTimeout > 0 ? ReadTimeout : ConnectTimeout > 0 ? ConnectTimeout : kDefaultNegotiationTimeout;
  Link link(*this, timeout, proxy->Options().Host, proxy->Options().Port);
  try {
    proxy->Negotiate(link, Host, Port);
  } catch (...) {
    std::lock_guard<std::mutex> guard(FSettingsLock);
    FProxy = std::move(proxy);
    throw;
  }
  std::lock_guard<std::mutex> guard(FSettingsLock);
  FProxy = std::move(proxy);
}

void TbrzSocket::Connect() {
  if (Connected()) throw ESocketError(msg::kAlreadyConnected);
  ClearBuffered();
  ClearWriteBuffer();
  {
    // A socket connected again starts with blocking writes until it is handed to a loop.
    std::lock_guard<std::mutex> guard(FOutLock);
    FOutUsed = false;
    FOutFailure = nullptr;
  }
  std::string host = Host;
  int port = Port;
  {
    std::lock_guard<std::mutex> guard(FSettingsLock);
    if (FProxy) {
      if (FProxy->Options().Host.empty()) throw EProxyError(msg::kProxyNoHost);
      host = FProxy->Options().Host;
      port = FProxy->Options().Port;
    }
    if (!FIOHandler) FIOHandler = std::make_shared<TbrzIOHandlerSocket>();
    FHasIOHandler.store(true);
  }
  Publish(OpenTCP(host, port));
  try {
    Negotiate();
    IOHandler()->Connect(FFd.load(), Host, ConnectTimeout);
  } catch (...) {
    CloseSocket();
    FStatusAnnounced = true;
    throw;
  }
  if (OnConnected) OnConnected();
}

void TbrzSocket::Attach(int fd) {
  {
    std::lock_guard<std::mutex> guard(FSettingsLock);
    if (!FIOHandler) FIOHandler = std::make_shared<TbrzIOHandlerSocket>();
    FHasIOHandler.store(true);
  }
  ClearBuffered();
  Publish(fd);
  try {
    IOHandler()->Connect(fd, Host, ConnectTimeout);
  } catch (...) {
    CloseSocket();
    FStatusAnnounced = true;
    throw;
  }
}

bool TbrzSocket::Connected() const {
  if (FFd.load() < 0) return false;
  // A peer that closed still counts as connected while its last bytes wait to be read.
  return !FClosedByPeer.load() || BufferedCount() > 0;
}

size_t TbrzSocket::BufferedCount() const { return FBuffered.load(std::memory_order_acquire); }

bool TbrzSocket::WaitForData(int ms) {
  if (BufferedCount() > 0) return true;
  std::shared_lock<std::shared_mutex> guard(FFdLock);
  if (FFd.load() < 0) return false;
  std::shared_ptr<TbrzIOHandler> handler = IOHandler();
  if (!handler) return false;
  // Bytes handed back to the handler (the server's classification) are still to be read after
  // the peer closed.
  if (FClosedByPeer.load() && handler->Pending() == 0) return false;
  const bool plain = handler->PlainSocket();
  // A pull that must not wait on a plain socket just reads: a read that finds nothing costs what a
  // readiness poll does, and one that finds bytes spares it. On the loop, a socket a read emptied
  // stays empty until the loop reports it again, so the pull then costs no call at all.
  const bool pull = ms == 0 && plain;
  const bool onLoop = FOutUsed.load();
  // On a loop the read step's end hands collected output on before the loop sleeps: no Idle there.
  if (pull && onLoop && FDrained) return false;
  if (handler->Pending() == 0 && !pull) {
    // What the handling of earlier input produced must not wait with this thread.
    if (ReadHooks.Idle && !handler->Readable(0)) ReadHooks.Idle();
    if (FWakeFd >= 0 && ms != 0) {
      // One poll on the descriptor and the wake-up: an idle connection costs no wake-ups. Every handler
      // reads from the descriptor once its own buffer is empty, so its readiness is the handler's.
      pollfd p[2] = {{FFd.load(), POLLIN, 0}, {FWakeFd, POLLIN, 0}};
      const int rc = ::poll(p, 2, ms < 0 ? -1 : ms);
      if (rc < 0 && errno != EINTR) throw SocketErrorFromErrno(errno);
      if (rc > 0 && (p[1].revents & POLLIN)) {
        uint64_t count = 0;
        [[maybe_unused]] ssize_t n = ::read(FWakeFd, &count, sizeof count);
      }
      // A plain socket's readiness is the poll's; a TLS handler may still have no record to give.
      if (rc <= 0 || !(p[0].revents & (POLLIN | POLLHUP | POLLERR)) || (!plain && !handler->Readable(0))) return false;
    } else if (!handler->Readable(ms)) {
      return false;
    }
  }
  uint8_t chunk[kReadChunk];
  size_t total = 0;
  while (total < kMaxPullPerWait) {
    ssize_t n = handler->Read(chunk, sizeof chunk);
    if (n == 0) {
      FClosedByPeer = true;
      break;
    }
    if (n < 0) {
      FDrained = onLoop && plain;
      break;
    }
    {
      std::lock_guard<std::mutex> input(FInputLock);
      FInput.insert(FInput.end(), chunk, chunk + n);
      FBuffered.store(FInput.size() - FInputStart, std::memory_order_release);
    }
    total += static_cast<size_t>(n);
    // A short read of a stream socket took all it had.
    if (plain && onLoop && static_cast<size_t>(n) < sizeof chunk) {
      FDrained = true;
      break;
    }
  }
  if (pull && !onLoop && total == 0 && !FClosedByPeer.load() && ReadHooks.Idle) ReadHooks.Idle();
  return total > 0;
}

TBytes TbrzSocket::ReadBuffered(size_t count) {
  std::lock_guard<std::mutex> guard(FInputLock);
  size_t available = FInput.size() - FInputStart;
  if (count > available) count = available;
  // Everything buffered is handed over as it is.
  if (FInputStart == 0 && count == FInput.size()) {
    FBuffered.store(0, std::memory_order_release);
    return std::exchange(FInput, TBytes());
  }
  auto first = FInput.begin() + static_cast<std::ptrdiff_t>(FInputStart);
  TBytes out(first, first + static_cast<std::ptrdiff_t>(count));
  FInputStart += count;
  if (FInputStart == FInput.size()) {
    FInput.clear();
    FInputStart = 0;
  } else if (FInputStart > kReadChunk * 4) {
    FInput.erase(FInput.begin(), FInput.begin() + static_cast<std::ptrdiff_t>(FInputStart));
    FInputStart = 0;
  }
  FBuffered.store(FInput.size() - FInputStart, std::memory_order_release);
  return out;
}

void TbrzSocket::ClearBuffered() {
  std::lock_guard<std::mutex> guard(FInputLock);
  FInput.clear();
  FInputStart = 0;
  FBuffered.store(0, std::memory_order_release);
}

void TbrzSocket::SendNow(const uint8_t* data, size_t size) {
  std::shared_lock<std::shared_mutex> guard(FFdLock);
  if (FFd.load() < 0) throw ESocketClosed(msg::kSocketClosed);
  IOHandler()->Write(data, size);
}

void TbrzSocket::WriteBytes(const TBytes& bytes) { WriteBytes(bytes.data(), bytes.size()); }

void TbrzSocket::WriteBytes(const uint8_t* data, size_t size) {
  if (FOutUsed.load()) {
    if (size == 0) return;
    uint64_t mark = 0;
    if (WriteThrough(data, size, mark)) return;
    return AwaitWritten(mark ? mark : Enqueue(data, size));
  }
  FSendQueue.Write(data, size, [this](const uint8_t* d, size_t n) { SendNow(d, n); });
}

uint64_t TbrzSocket::QueueBytes(const uint8_t* data, size_t size) {
  if (FOutUsed.load()) return Enqueue(data, size);
  return FSendQueue.Queue(data, size);
}

void TbrzSocket::SendQueued(uint64_t mark) {
  if (FOutUsed.load()) return AwaitWritten(mark);
  FSendQueue.Send(mark, [this](const uint8_t* d, size_t n) { SendNow(d, n); });
}

void TbrzSocket::SendQueuedIfIdle() {
  if (FOutUsed.load()) return PostFlush();
  FSendQueue.SendQueuedIfIdle([this](const uint8_t* d, size_t n) { SendNow(d, n); });
}

void TbrzSocket::ClearWriteBuffer() {
  FSendQueue.Clear();
  std::lock_guard<std::mutex> guard(FOutLock);
  // A piece begun stays (a TLS write is repeated with the same bytes); the rest is dropped.
  const size_t keep = FOutWriting || FOutOffset > 0 ? 1u : 0u;
  while (FOut.size() > keep) FOut.pop_back();
  FOutBytes = FOut.empty() ? 0 : FOut.front().Bytes.size() - FOutOffset;
  FOutCleared = FOutQueued;
  FOutSettled.notify_all();
}

void TbrzSocket::CheckForDisconnect() {
  if (BufferedCount() > 0) return;
  if (FFd.load() < 0) throw ESocketClosed(msg::kSocketClosed);
  if (FClosedByPeer.load()) {
    Disconnect(false);
    throw EConnClosedGracefully(msg::kConnClosedGracefully);
  }
}

void TbrzSocket::CloseSocket() {
  std::lock_guard<std::mutex> closer(FCloseLock);
  int fd = FFd.load();
  if (fd < 0) return;
  // Wakes a reader in poll and a writer in send before the exclusive lock is taken.
  ::shutdown(fd, SHUT_RDWR);
  std::unique_lock<std::shared_mutex> guard(FFdLock);
  std::shared_ptr<TbrzIOHandler> handler = IOHandler();
  if (handler && handler->Opened()) {
    try {
      handler->Close();
    } catch (const std::exception&) {
      // The descriptor goes away below; a failing session close changes nothing for the caller.
    }
  }
  if (!ReleaseWatched(fd)) ::close(fd);
  FFd = -1;
  guard.unlock();
  if (FOutUsed.load()) {
    std::lock_guard<std::mutex> out(FOutLock);
    FailOut(std::make_exception_ptr(ESocketClosed(msg::kSocketClosed)));
  }
}

void TbrzSocket::Disconnect(bool /*notifyPeer*/) {
  CloseSocket();
  NotifyDisconnected();
}

void TbrzSocket::NotifyDisconnected() {
  if (FStatusAnnounced.exchange(true)) return;
  if (OnStatus) OnStatus(TbrzSocketStatus::ssDisconnected);
}

void TbrzSocket::SetSendTimeout(int ms) {
  std::shared_lock<std::shared_mutex> guard(FFdLock);
  int fd = FFd.load();
  if (fd < 0 || ms <= 0) return;
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) throw SocketErrorFromErrno(errno);
}

void TbrzSocket::SetKeepAlive(bool enabled, int timeMs, int intervalMs) {
  std::shared_lock<std::shared_mutex> guard(FFdLock);
  int fd = FFd.load();
  if (fd < 0) return;
  int on = enabled ? 1 : 0;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) throw SocketErrorFromErrno(errno);
  if (!enabled) return;
  // The kernel counts in whole seconds; round up so a short setting never becomes 0.
  int idle = timeMs > 0 ? (timeMs + 999) / 1000 : 1;
  int interval = intervalMs > 0 ? (intervalMs + 999) / 1000 : 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0) throw SocketErrorFromErrno(errno);
  if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0)
    throw SocketErrorFromErrno(errno);
}

std::string TbrzSocket::PeerIP() const {
  std::shared_lock<std::shared_mutex> guard(FFdLock);
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (FFd.load() < 0 || ::getpeername(FFd.load(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  std::string ip;
  int port;
  AddressText(addr, ip, port);
  return ip;
}

int TbrzSocket::PeerPort() const {
  std::shared_lock<std::shared_mutex> guard(FFdLock);
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (FFd.load() < 0 || ::getpeername(FFd.load(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  std::string ip;
  int port;
  AddressText(addr, ip, port);
  return port;
}

std::string TbrzSocket::LocalIP() const {
  std::shared_lock<std::shared_mutex> guard(FFdLock);
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (FFd.load() < 0 || ::getsockname(FFd.load(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  std::string ip;
  int port;
  AddressText(addr, ip, port);
  return ip;
}

int TbrzSocket::LocalPort() const {
  std::shared_lock<std::shared_mutex> guard(FFdLock);
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (FFd.load() < 0 || ::getsockname(FFd.load(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  std::string ip;
  int port;
  AddressText(addr, ip, port);
  return port;
}

TwsIPVersion TbrzSocket::Family() const {
  std::shared_lock<std::shared_mutex> guard(FFdLock);
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (FFd.load() >= 0 && ::getsockname(FFd.load(), reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
      addr.ss_family == AF_INET6)
    return TwsIPVersion::ipV6;
  return TwsIPVersion::ipV4;
}

}  // namespace brz
