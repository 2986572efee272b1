#pragma once
// A client byte stream owned by one TbrzLoop: TCP, TLS over TCP, WebSocket, WebSocket over TLS.
// Built for thousands of connections per loop thread: an idle plain-TCP stream holds no buffers (bytes
// are read into one scratch buffer per thread and handed straight to the handler; output is queued only
// while the socket does not take it), TLS streams share one SSL context per configuration, and host
// names are resolved once, before, for many streams.
//
// Thread-safety: a stream belongs to its loop's thread: create, use and destroy it only there (or before
// the loop runs). A TbrzLoopTLSContext may be shared by the streams of several loops.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "loop/TbrzLoop.h"

struct ssl_ctx_st;
struct ssl_st;

namespace brz {

enum class TbrzStreamKind : uint8_t {
  skTCP,   // mqtt://
  skTLS,   // mqtts://
  skWS,    // ws://
  skWSS,   // wss://
};

// A socket address ready for connect(); Length 0 means none.
struct TbrzStreamAddress {
  sockaddr_storage Storage{};
  socklen_t Length = 0;
  // "127.0.0.1:1883", "[::1]:1883".
  std::string Text() const;
};

// Numeric IPv4 / IPv6 literal (no brackets) and port; false when the text is not numeric.
bool ParseStreamAddress(const std::string& host, int port, TbrzStreamAddress& address);
// Numeric literal or host name (getaddrinfo: may block; call it once, off the hot path, for many
// streams). Returns the addresses in the resolver's order; empty with error set on failure.
std::vector<TbrzStreamAddress> ResolveStreamAddresses(const std::string& host, int port, std::string& error);

// TLS settings of one configuration (what the one-line commands offer).
struct TbrzLoopTLSOptions {
  bool Verify = true;      // peer certificate chain and host name (off: --insecure)
  std::string CAFile;      // trusted CAs (PEM); with CAPath empty too: the system store
  std::string CAPath;      // hashed CA directory
  bool UseSystemStore = false;  // the system store in addition to CAFile / CAPath
  std::string CertFile;    // client certificate (PEM)
  std::string KeyFile;     // its key (PEM); CertFile when empty
  std::string KeyPassword;
  std::string Version;     // "" (library default range), "1.2" or "1.3": that version only
  std::string ALPN;        // comma-separated protocol names
  std::string Ciphers;     // OpenSSL cipher list (TLS 1.2 and below)
  std::string KeyLogFile;  // appends NSS key log lines
};

// One SSL_CTX for many streams. Immutable after Create; the streams hold a shared_ptr to it.
class TbrzLoopTLSContext {
 public:
  // nullptr with error set when a file cannot be loaded or an option is refused.
  static std::shared_ptr<TbrzLoopTLSContext> Create(const TbrzLoopTLSOptions& options, std::string& error);
  ~TbrzLoopTLSContext();
  TbrzLoopTLSContext(const TbrzLoopTLSContext&) = delete;
  TbrzLoopTLSContext& operator=(const TbrzLoopTLSContext&) = delete;
  ssl_ctx_st* Native() const { return FCtx; }
  bool Verify() const { return FVerify; }

 private:
  TbrzLoopTLSContext() = default;
  ssl_ctx_st* FCtx = nullptr;
  bool FVerify = true;
  struct TKeyLog;
  std::unique_ptr<TKeyLog> FKeyLog;
};

struct TbrzLoopStreamOptions {
  TbrzStreamKind Kind = TbrzStreamKind::skTCP;
  // Name for TLS (server name indication, certificate name check) and the WebSocket Host line. When
  // Address is empty, Host must be a numeric address: Connect never resolves.
  std::string Host;
  int Port = 1883;
  TbrzStreamAddress Address;      // pre-resolved peer address (ResolveStreamAddresses)
  std::string BindAddress;        // numeric local address to bind before connecting (source spreading)
  bool NoDelay = true;            // TCP_NODELAY
  uint32_t ConnectTimeoutMs = 10000;  // TCP connect + TLS handshake + WebSocket upgrade; 0: none
  uint32_t CloseTimeoutMs = 5000;     // graceful Close waits this long for the peer
  size_t MaxQueuedBytes = 1u << 20;   // output waiting for the socket beyond this closes the stream
  std::shared_ptr<TbrzLoopTLSContext> TLS;  // required for skTLS / skWSS
  std::string WSPath = "/mqtt";
  std::string WSProtocol = "mqtt";  // Sec-WebSocket-Protocol; the answer must name it
  size_t MaxWSMessage = 16u << 20;  // a larger received message closes the stream (close code 1009)
};

class TbrzLoopStream;

// What a stream reports, on the loop's thread. The handler may Send, Close, Abort or destroy the
// stream inside any of these calls.
class IbrzLoopStreamHandler {
 public:
  virtual ~IbrzLoopStreamHandler() = default;
  // TCP connected, TLS handshake and WebSocket upgrade done: Send may be used.
  virtual void StreamConnected(TbrzLoopStream& stream) = 0;
  // Bytes of the peer (WebSocket: binary payloads, in order, frame boundaries not kept). The bytes
  // live until the call returns.
  virtual void StreamBytes(TbrzLoopStream& stream, const uint8_t* data, size_t size) = 0;
  // The stream has ended (once per Connect; not after Abort or destruction). reason is a text for
  // people; error false for an orderly end (our Close completed, the peer closed cleanly).
  virtual void StreamClosed(TbrzLoopStream& stream, const std::string& reason, bool error) = 0;
};

class TbrzLoopStream {
 public:
  enum class TState : uint8_t { stIdle, stConnecting, stTLSHandshake, stWSUpgrade, stOpen, stClosing, stClosed };

  TbrzLoopStream(TbrzLoop& loop, IbrzLoopStreamHandler& handler);
  // Like Abort: no StreamClosed.
  ~TbrzLoopStream();
  TbrzLoopStream(const TbrzLoopStream&) = delete;
  TbrzLoopStream& operator=(const TbrzLoopStream&) = delete;

  // Starts connecting (again, after a close). Failures, also immediate ones, are reported through
  // StreamClosed from a later loop iteration, never from inside Connect.
  void Connect(const TbrzLoopStreamOptions& options);
  // Queues bytes (one binary frame on WebSocket; nothing for none) and writes what the socket takes.
  // False when the stream is not open, or when the queue grew past MaxQueuedBytes (so the bound must
  // exceed the largest single Send): the stream is then closed with the error msg::kStreamQueueFull
  // (loop/stream/LoopStreamMessages.h), reported from a later iteration.
  bool Send(const uint8_t* data, size_t size);
  bool Send(const std::string& bytes) { return Send(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()); }
  // Graceful: queued bytes are written, then the WebSocket close frame / TLS close_notify, then our
  // side is shut down; StreamClosed follows when the peer has closed too (or CloseTimeoutMs passed).
  // Before the stream is open it ends at once (StreamClosed from a later iteration).
  void Close();
  // Ends at once without StreamClosed.
  void Abort();

  TState State() const { return FState; }
  bool Open() const { return FState == TState::stOpen; }
  size_t QueuedBytes() const { return FOut.size() - FOutOffset; }
  int Fd() const { return FFd; }
  TbrzLoop& Loop() const { return FLoop; }
  // Opaque slot for the owner.
  void* UserData = nullptr;

 private:
  struct TWS;
  struct TGuard;
  friend struct TWS;

  void OnEvents(uint32_t events);
  void OnConnectDone(TGuard& guard);
  void DoTLSHandshake(TGuard& guard);
  void AfterHandshake(TGuard& guard);
  void BecomeOpen(TGuard& guard);
  void ReadReady(TGuard& guard);
  void AtEndOfInput(TGuard& guard, bool tlsCloseNotify);
  void Deliver(TGuard& guard, const uint8_t* data, size_t size);
  void FeedUpgrade(TGuard& guard, const uint8_t* data, size_t size);
  void FeedWS(TGuard& guard, const uint8_t* data, size_t size);
  void WSCloseReceived(int code, const std::string& reason);
  void WSViolation(const std::string& message, int closeCode);
  // Writes queued bytes until the socket stops taking them; false with error set on failure.
  bool Flush(std::string& error);
  // Writes and then runs the close sequence when the queue has drained; reports a failure (now when
  // inside a dispatch, else from a later iteration).
  bool FlushAndFollow(bool later);
  bool WriteSome(const uint8_t* data, size_t size, size_t& written, std::string& error);
  void QueueFrame(uint8_t opcode, const uint8_t* payload, size_t size);
  void ShutdownOurSide();
  void UpdateEvents();
  void SetEvents(uint32_t events);
  // Ends the connection and tells the handler now.
  void Report(const std::string& reason, bool error);
  // Ends the connection now and tells the handler from a later loop iteration.
  void ReportLater(const std::string& reason, bool error);
  void Release();
  void ClearTimer();

  TbrzLoop& FLoop;
  IbrzLoopStreamHandler* FHandler;
  int FFd = -1;
  TState FState = TState::stIdle;
  bool FTLSWriteWantsRead = false;  // SSL_write waits for input
  bool FTLSReadWantsWrite = false;  // SSL_read waits for output room
  bool FShutdownSent = false;       // our side is shut down (Close)
  bool FWSCloseSent = false;
  bool FPendingError = false;
  uint32_t FEvents = 0;  // epoll events watched; 0: not watched
  uint32_t FCloseTimeoutMs = 0;
  size_t FMaxQueued = 0;
  TbrzLoop::TTimerId FTimer = 0;  // connect / close time-out, or the deferred report
  TGuard* FGuard = nullptr;        // the innermost dispatch under way, to learn of release and destruction
  ssl_st* FSSL = nullptr;
  std::shared_ptr<TbrzLoopTLSContext> FTLS;
  std::unique_ptr<TWS> FWS;  // WebSocket state (upgrade, frame reader)
  std::string FOut;          // queued output; bytes before FOutOffset are written
  size_t FOutOffset = 0;
  std::unique_ptr<std::string> FPendingReason;  // ReportLater's text
};

}  // namespace brz
