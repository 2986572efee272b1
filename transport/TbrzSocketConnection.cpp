/*
 * Implements the connection state shared by all transports and the raw TCP read, write and
 * disconnect paths. The base class keeps a lazily made GUID and the reported exception, while the
 * TCP class caches peer and local addresses read from its shared socket. Incoming bytes go through
 * ReadData, which picks ReadTCP or the WebSocket hook by transport; ReadTCP cuts messages by
 * end-of-frame bytes and hands them to OnBinary. Outbound messages pass the parking hooks, then
 * the Enabled check, then go out raw or framed. The text and pong holders share FMsgLock and one
 * condition variable, which WriteAndWaitData and WaitForPong wait on.
 */
#include "transport/TbrzSocketConnection.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "common/Guid.h"
#include "transport/TbrzSocketErrors.h"
#include "transport/TbrzWSException.h"
#include "transport/TransportMessages.h"

namespace brz {

TbrzSocketConnection_Base::TbrzSocketConnection_Base() = default;
TbrzSocketConnection_Base::~TbrzSocketConnection_Base() = default;

void TbrzSocketConnection_Base::EnterCS() { FCS.Acquire(); }
// An index outside 0..kCSCount-1 makes CS(index) throw std::out_of_range from array::at before
// anything is locked.
void TbrzSocketConnection_Base::EnterCS(int index) { CS(index).Acquire(); }
void TbrzSocketConnection_Base::LeaveCS() { FCS.Release(); }
void TbrzSocketConnection_Base::LeaveCS(int index) { CS(index).Release(); }

// Made under FCacheLock, so concurrent first calls agree on one value and every later call returns
// that same text.
std::string TbrzSocketConnection_Base::GetGuid() {
  std::lock_guard<std::mutex> guard(FCacheLock);
  if (FGuid.empty()) FGuid = NewGuidText();
  return FGuid;
}

void TbrzSocketConnection_Base::SetDisconnected(bool value) { FDisconnected = value; }

// Hands out a shared_ptr copy under the lock, so the caller keeps the exception alive even if
// SetRawException replaces it meanwhile.
std::shared_ptr<const Exception> TbrzSocketConnection_Base::RawException() const {
  std::lock_guard<std::mutex> guard(FCacheLock);
  return FRawException;
}

void TbrzSocketConnection_Base::SetRawException(std::shared_ptr<const Exception> e) {
  std::lock_guard<std::mutex> guard(FCacheLock);
  FRawException = std::move(e);
}

// A null connection gives an empty string instead of a dereference.
std::string GetGuid(const TbrzConnectionPtr& connection) { return connection ? connection->GetGuid() : std::string(); }

TbrzTCPConnection_Base::TbrzTCPConnection_Base() = default;
TbrzTCPConnection_Base::~TbrzTCPConnection_Base() = default;

// A null socket detaches but returns early, so the previously cached peer IP and port stay in
// place; local address caches are never filled here, only lazily by their getters.
void TbrzTCPConnection_Base::AttachSocket(std::shared_ptr<TbrzSocket> socket) {
  {
    std::lock_guard<std::mutex> guard(FSocketLock);
    FSocket = socket;
  }
  if (!socket) return;
  // Cached at once, so the peer stays known after the socket closes.
  std::string ip = socket->PeerIP();
  int port = socket->PeerPort();
  // The cache lock is taken only after both socket queries, so no socket call runs while
  // FCacheLock is held.
  std::lock_guard<std::mutex> guard(FCacheLock);
  FIP = ip;
  FPort = port;
}

std::shared_ptr<TbrzSocket> TbrzTCPConnection_Base::Socket() const {
  std::lock_guard<std::mutex> guard(FSocketLock);
  return FSocket;
}

bool TbrzTCPConnection_Base::GetActive() const {
  auto s = Socket();
  return s && s->Connected();
}

// An empty FIP counts as unknown, so an empty answer from the socket is asked for again on the
// next call rather than kept.
std::string TbrzTCPConnection_Base::GetIP() {
  {
    std::lock_guard<std::mutex> guard(FCacheLock);
    if (!FIP.empty()) return FIP;
  }
  auto s = Socket();
  if (!s) return {};
  std::string ip = s->PeerIP();
  std::lock_guard<std::mutex> guard(FCacheLock);
  FIP = ip;
  return FIP;
}

// Port 0 means not cached: a socket that reports 0 is queried again on every call.
int TbrzTCPConnection_Base::GetPort() {
  {
    std::lock_guard<std::mutex> guard(FCacheLock);
    if (FPort != 0) return FPort;
  }
  auto s = Socket();
  if (!s) return 0;
  int port = s->PeerPort();
  std::lock_guard<std::mutex> guard(FCacheLock);
  FPort = port;
  return FPort;
}

std::string TbrzTCPConnection_Base::GetLocalIP() {
  {
    std::lock_guard<std::mutex> guard(FCacheLock);
    if (!FLocalIP.empty()) return FLocalIP;
  }
  auto s = Socket();
  if (!s) return {};
  std::string ip = s->LocalIP();
  std::lock_guard<std::mutex> guard(FCacheLock);
  FLocalIP = ip;
  return FLocalIP;
}

int TbrzTCPConnection_Base::GetLocalPort() {
  {
    std::lock_guard<std::mutex> guard(FCacheLock);
    if (FLocalPort != 0) return FLocalPort;
  }
  auto s = Socket();
  if (!s) return 0;
  int port = s->LocalPort();
  std::lock_guard<std::mutex> guard(FCacheLock);
  FLocalPort = port;
  return FLocalPort;
}

// A missing or unconnected socket yields ipV4 without caching it; FIPVersionKnown, not a sentinel
// value, marks a cached answer.
TwsIPVersion TbrzTCPConnection_Base::GetIPVersion() {
  {
    std::lock_guard<std::mutex> guard(FCacheLock);
    if (FIPVersionKnown) return FIPVersion;
  }
  auto s = Socket();
  if (!s || !s->Connected()) return TwsIPVersion::ipV4;
  TwsIPVersion v = s->Family();
  std::lock_guard<std::mutex> guard(FCacheLock);
  FIPVersion = v;
  FIPVersionKnown = true;
  return v;
}

std::string TbrzTCPConnection_Base::MsgReceived() const {
  std::lock_guard<std::mutex> guard(FMsgLock);
  return FMsgReceived;
}
// The counter rises on every call, even for text equal to the last, so WriteAndWaitData can tell a
// new message from a repeat; waiters are woken after the lock is released.
void TbrzTCPConnection_Base::SetMsgReceived(const std::string& text) {
  {
    std::lock_guard<std::mutex> guard(FMsgLock);
    FMsgReceived = text;
    ++FMsgReceivedCount;
  }
  FMsgChanged.notify_all();
}
std::string TbrzTCPConnection_Base::Pong() const {
  std::lock_guard<std::mutex> guard(FMsgLock);
  return FPong;
}
// No counter here: pong waiters compare the stored text instead.
void TbrzTCPConnection_Base::SetPong(const std::string& text) {
  {
    std::lock_guard<std::mutex> guard(FMsgLock);
    FPong = text;
  }
  FMsgChanged.notify_all();
}

// A negative time-out is clamped to 0, e.g. -5 waits 0 ms and only tests the predicate; a pong
// already stored with the same text returns true at once.
bool TbrzTCPConnection_Base::WaitForPong(const std::string& aText, int aTimeOut) const {
  std::unique_lock<std::mutex> guard(FMsgLock);
  return FMsgChanged.wait_for(guard, std::chrono::milliseconds(aTimeOut < 0 ? 0 : aTimeOut),
                              [&] { return FPong == aText; });
}
// Returns an empty stream while no binary message has been stored.
TbrzMemoryStream TbrzTCPConnection_Base::GetMsgBinaryReceived() const {
  std::lock_guard<std::mutex> guard(FMsgLock);
  return FMsgBinaryReceived ? *FMsgBinaryReceived : TbrzMemoryStream();
}
void TbrzTCPConnection_Base::SetMsgBinaryReceived(const TbrzMemoryStream& data) {
  SetMsgBinaryReceived(TbrzMemoryStream(data.Bytes()));
}
std::shared_ptr<TbrzMemoryStream> TbrzTCPConnection_Base::SharedMsgBinaryReceived() const {
  std::lock_guard<std::mutex> guard(FMsgLock);
  return FMsgBinaryReceived;
}
// The holder is built and rewound before locking; replacing the shared_ptr instead of rewriting
// the stream leaves earlier SharedMsgBinaryReceived holders with the previous message.
void TbrzTCPConnection_Base::SetMsgBinaryReceived(TbrzMemoryStream&& data) {
  auto message = std::make_shared<TbrzMemoryStream>(std::move(data));
  message->SetPosition(0);
  std::lock_guard<std::mutex> guard(FMsgLock);
  FMsgBinaryReceived = std::move(message);
}
std::string TbrzTCPConnection_Base::MsgException() const {
  std::lock_guard<std::mutex> guard(FMsgLock);
  return FMsgException;
}
void TbrzTCPConnection_Base::SetMsgException(const std::string& text) {
  std::lock_guard<std::mutex> guard(FMsgLock);
  FMsgException = text;
}
std::string TbrzTCPConnection_Base::MsgError() const {
  std::lock_guard<std::mutex> guard(FMsgLock);
  return FMsgError;
}
void TbrzTCPConnection_Base::SetMsgError(const std::string& text) {
  std::lock_guard<std::mutex> guard(FMsgLock);
  FMsgError = text;
}
std::string TbrzTCPConnection_Base::Protocol() const {
  std::lock_guard<std::mutex> guard(FMsgLock);
  return FProtocol;
}
void TbrzTCPConnection_Base::SetProtocol(const std::string& value) {
  std::lock_guard<std::mutex> guard(FMsgLock);
  FProtocol = value;
}

// Queues are cleared only on the false-to-true change; repeated true calls or a reset to false
// leave them alone.
void TbrzTCPConnection_Base::SetDisconnected(bool value) {
  // Parked messages of a closing connection are never sent.
  if (value && !FDisconnected.load()) ClearOutboundQueues();
  TbrzSocketConnection_Base::SetDisconnected(value);
}

// ReadData calls this while Enabled is false; the raw default throws, so a raw connection must be
// enabled before reading.
void TbrzTCPConnection_Base::ReadHandshake() { throw TbrzWSException(msg::kNoHandshakeReader); }

void TbrzTCPConnection_Base::ReadWebSocketStep() { throw TbrzWSException(msg::kNoWebSocketReader); }

void TbrzTCPConnection_Base::WriteFrameText(const std::string&, int, TwsStreaming) {
  throw TbrzWSException(msg::kNoWebSocketWriter);
}

void TbrzTCPConnection_Base::WriteFrameStream(TbrzMemoryStream&, int, TwsStreaming) {
  throw TbrzWSException(msg::kNoWebSocketWriter);
}

void TbrzTCPConnection_Base::WriteFramePing(const std::string&) { throw TbrzWSException(msg::kNoWebSocketWriter); }

// A raw ping is sent as plain text with no marker, so a trpTCP peer sees it as ordinary data.
void TbrzTCPConnection_Base::Ping(const std::string& aText) {
  if (ParkPing(aText)) return;
  if (!Enabled()) return;
  if (Transport() == TwsTransport::trpTCP) {
    WriteRawText(aText);
  } else {
    WriteFramePing(aText);
  }
}

// The count is read before writing so a reply arriving during WriteData still counts; aTimeOut of
// 0 or less only writes. Example: count 4 before, one message arrives, 5 differs from 4 and its
// text is returned; if two arrive before the wake-up, the later text is returned.
std::string TbrzTCPConnection_Base::WriteAndWaitData(const std::string& aText, int aTimeOut) {
  const uint64_t before = MsgReceivedCount();
  WriteData(aText);
  if (aTimeOut <= 0) return {};
  std::unique_lock<std::mutex> guard(FMsgLock);
  if (!FMsgChanged.wait_for(guard, std::chrono::milliseconds(aTimeOut), [&] { return FMsgReceivedCount.load() != before; }))
    return {};
  return FMsgReceived;
}

void TbrzTCPConnection_Base::ReadData() {
  // Before the handshake one handshake read runs, read state is reset, and no frames are read in
  // this call.
  if (!Enabled()) {
    ReadHandshake();
    ResetReadState();
    return;
  }
  for (;;) {
    auto s = Socket();
    if (!s || s->BufferedCount() == 0 || Disconnected() || MustDisconnect()) break;
    switch (Transport()) {
      case TwsTransport::trpTCP: ReadTCP(); break;
      // The HTTP/2 transport has no reader here: refuse it rather than spin on unread bytes.
      case TwsTransport::trpRFC8441: throw TbrzWSException(msg::kTransportNotSupported);
      default: ReadWebSocketStep(); break;
    }
    s = Socket();
    // Bytes still buffered or a disconnect flag send control back to the top check, which then
    // reads on or leaves.
    if (!s || s->BufferedCount() > 0 || Disconnected() || MustDisconnect()) continue;
    // A loop never waits for a peer: what arrives later is reported by the loop again.
    if (const TbrzLoop* loop = s->WatchLoop(); loop && loop->InLoopThread()) break;
    // Waits up to ReadTimeOut ms (10 by default) for more bytes; if none came, the top check ends
    // the loop.
    s->WaitForData(ReadTimeOut());
  }
}

void TbrzTCPConnection_Base::DeliverBinary(TbrzMemoryStream& stream) {
  stream.SetPosition(0);
  // With no handler set the message is dropped.
  if (OnBinary) OnBinary(Self(), stream);
}

void TbrzTCPConnection_Base::ReadTCP() {
  // Each pass reads what is buffered now; eofScanAllBytes passes again while complete messages
  // remain, so every message of one read is delivered in order.
  for (;;) {
    auto s = Socket();
    if (!s) return;
    // Everything buffered, in one call: the count is clamped to what there is.
    TBytes chunk = s->ReadBuffered(SIZE_MAX);
    // Counts every byte read, including bytes still waiting for a marker.
    FRecBytes += static_cast<int64_t>(chunk.size());
    size_t n = chunk.size();
    const TtcpEOFScanBuffer mode = FTCPEndOfFrameScanBuffer;
    // eofScanAllBytes gathers into FTCPReadBuffer and searches all of it; eofScanLatestBytes
    // appends to FTCPStream and checks only this read's tail; eofScanNone delivers each read as
    // one message.
    if (mode == TtcpEOFScanBuffer::eofScanAllBytes) {
      FTCPReadBuffer.insert(FTCPReadBuffer.end(), chunk.begin(), chunk.end());
      n = FTCPReadBuffer.size();
    } else if (!FTCPStream && mode == TtcpEOFScanBuffer::eofScanNone) {
      // The read's bytes become the message as they are (the other modes still look at chunk).
      FTCPStream = std::make_unique<TbrzMemoryStream>(std::move(chunk));
      FTCPStream->SetPosition(FTCPStream->Size());
    } else {
      if (!FTCPStream) FTCPStream = std::make_unique<TbrzMemoryStream>();
      FTCPStream->Write(chunk);
    }
    const size_t m = FTCPEndOfFrame.size();

    if (mode == TtcpEOFScanBuffer::eofScanNone) {
      std::unique_ptr<TbrzMemoryStream> message = std::move(FTCPStream);
      DeliverBinary(*message);
      return;
    }
    if (mode == TtcpEOFScanBuffer::eofScanLatestBytes) {
      // A message is delivered only when this read itself ends with all m marker bytes; marker
      // bytes inside the read do not cut it, and unmatched bytes stay in FTCPStream for later
      // reads.
      if (m > 0 && n >= m && std::equal(FTCPEndOfFrame.begin(), FTCPEndOfFrame.end(), chunk.end() - static_cast<std::ptrdiff_t>(m))) {
        std::unique_ptr<TbrzMemoryStream> message = std::move(FTCPStream);
        DeliverBinary(*message);
      }
      // This mode makes a single pass per call.
      return;
    }
    // eofScanAllBytes. An empty marker never matches (it would match everywhere, delivering empty
    // messages without end).
    if (m == 0 || n < m) return;
    auto found = std::search(FTCPReadBuffer.begin(), FTCPReadBuffer.end(), FTCPEndOfFrame.begin(), FTCPEndOfFrame.end());
    if (found == FTCPReadBuffer.end()) return;
    // Example with marker "\n" (m 1) and buffer "AB\nCD\nE": found at 2, end 3, "AB\n" is
    // delivered with its marker and "CD\nE" remains; the next pass delivers "CD\n" and "E" waits
    // for more bytes.
    const size_t end = static_cast<size_t>(found - FTCPReadBuffer.begin()) + m;
    TbrzMemoryStream message;
    message.Write(FTCPReadBuffer.data(), end);
    TBytes remainder(FTCPReadBuffer.begin() + static_cast<std::ptrdiff_t>(end), FTCPReadBuffer.end());
    FTCPReadBuffer.clear();
    FTCPStream.reset();
    DeliverBinary(message);
    // A non-empty remainder loops again, first appending any newly buffered bytes to it.
    if (remainder.empty()) return;
    FTCPReadBuffer = std::move(remainder);
  }
}

void TbrzTCPConnection_Base::WriteRawText(const std::string& text) {
  auto s = Socket();
  // Without a socket the text is silently dropped and not counted.
  if (!s) return;
  // Text is UTF-8 already; no byte-order mark, length or delimiter is added. One call's bytes are
  // never split by another's, so no lock is needed (nor held while the write blocks).
  s->WriteBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  FSendBytes += static_cast<int64_t>(text.size());
}

void TbrzTCPConnection_Base::WriteRawStream(TbrzMemoryStream& stream) {
  auto s = Socket();
  if (!s) return;
  // Writes the whole stream from offset 0 whatever its position, then moves the position to the
  // end.
  s->WriteBytes(stream.Memory(), stream.Size());
  FSendBytes += static_cast<int64_t>(stream.Size());
  stream.SetPosition(stream.Size());
}

void TbrzTCPConnection_Base::WriteData(const std::string& text, int size, TwsStreaming streaming) {
  if (ParkText(text, size, streaming)) return;
  if (!Enabled()) return;
  // The raw path ignores size and streaming; only the parking hook and the framed writer use them.
  if (Transport() == TwsTransport::trpTCP) {
    WriteRawText(text);
  } else {
    WriteFrameText(text, size, streaming);
  }
}

void TbrzTCPConnection_Base::WriteData(TbrzMemoryStream& stream, int size, TwsStreaming streaming) {
  if (ParkStream(stream, size, streaming)) return;
  if (!Enabled()) return;
  if (Transport() == TwsTransport::trpTCP) {
    WriteRawStream(stream);
  } else {
    WriteFrameStream(stream, size, streaming);
  }
}

void TbrzTCPConnection_Base::Close(int aCloseCode) {
  // Marks the connection disconnected first, then runs the procedure with no message, so only a
  // silent socket error can escape.
  SetDisconnected(true);
  Disconnect(std::string(), aCloseCode);
}

void TbrzTCPConnection_Base::Disconnect(int aCloseCode) {
  SetDisconnected(true);
  Disconnect(std::string(), aCloseCode);
}

void TbrzTCPConnection_Base::Disconnect(const std::string& aMessage, int aCloseCode) {
  if (FDoDisconnect.load()) return;
  // A connection that is neither marked disconnected nor holding a socket has nothing to close.
  if (!Disconnected() && !Socket()) return;
  // The exchange lets exactly one caller past this point even when several race the check above.
  if (FDoDisconnect.exchange(true)) return;
  RunBeforeDisconnect();
  SetDisconnected(true);
  // A clean end on raw TCP discards unread input; on WebSocket transports it sends a close frame
  // first.
  if (CleanDisconnect()) {
    if (Transport() == TwsTransport::trpTCP) {
      if (auto s = Socket()) s->ClearBuffered();
    } else {
      try {
        SendCloseFrame(aCloseCode);
      } catch (const std::exception&) {
        // A close frame is a courtesy; the socket is dropped next whatever happened.
      }
    }
  }
  try {
    // Only silent socket errors are caught here; any other exception propagates to the caller.
    DisconnectPeer(false);
  } catch (const ESocketSilentError&) {
    if (RaiseDisconnectExceptions()) throw;
  }
  // The reason is raised only after the socket has been closed.
  if (!aMessage.empty() && RaiseDisconnectExceptions()) throw TbrzWSException(aMessage);
}

void TbrzTCPConnection_Base::DisconnectPeer(bool aCallOnDisconnectIfClosed) {
  auto s = Socket();
  if (!s) return;
  SetDisconnected(true);
  ClearOutboundQueues();
  // Read before CloseSocket, so a second call on a closed socket notifies only when
  // aCallOnDisconnectIfClosed is true.
  const bool wasOpen = s->HandleAllocated();
  s->CloseSocket();
  s->ClearBuffered();
  if (wasOpen || aCallOnDisconnectIfClosed) s->NotifyDisconnected();
}

void TbrzTCPConnection_Base::DropConnection() {
  // The first call closes and notifies even if the socket was already closed; setting
  // FDoDisconnect makes a later Disconnect return at once.
  if (!FDoDisconnect.load() && !Disconnected()) {
    FDoDisconnect = true;
    SetDisconnected(true);
    DisconnectPeer(true);
  } else {
    SetDisconnected(true);
  }
}

}  // namespace brz
