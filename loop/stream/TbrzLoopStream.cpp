/*
 * Runs client byte streams on a TbrzLoop: a nonblocking TCP connect, then an optional TLS
 * handshake through a socket BIO of its own, then an optional WebSocket upgrade, after which bytes
 * or binary message payloads go to an IbrzLoopStreamHandler and output is queued in FOut. OnEvents
 * dispatches each readiness event by FState, which moves through connecting, handshake, upgrade,
 * open and closing. Release tears down socket, session, timer and WebSocket state, and Report or
 * ReportLater follow it with StreamClosed, the latter from a zero-deadline timer. TGuard objects
 * on the stack let a dispatch see that the stream was released or destroyed under it. The file
 * also parses and resolves addresses and builds the shared TLS client context.
 */
#include "loop/stream/TbrzLoopStream.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "loop/stream/LoopStreamMessages.h"
#include "transport/TLSErrors.h"
#include "websocket/TbrzWSFrame.h"
#include "websocket/TbrzWSHandshake.h"

namespace brz {

namespace {

// A plain read that fills all 64 KiB is taken as a sign that more waits, so reading goes on; a
// shorter read ends the event.
constexpr size_t kScratchSize = 64 * 1024;
// Reads per readiness event before the loop serves other descriptors (level-triggered: the rest waits).
constexpr int kReadsPerEvent = 4;
// The only frames this stream writes: binary messages from Send, close frames, and pongs answering
// pings.
constexpr uint8_t kOpBinary = 0x2, kOpClose = 0x8, kOpPong = 0xA;

// One read buffer per loop thread: every stream on the loop reads into it and hands the bytes on.
uint8_t* Scratch() {
  // Allocated on a thread's first read and kept for the thread's life. Bytes handed to a handler
  // are overwritten by the next read on that thread, so a handler must copy whatever it keeps.
  thread_local std::unique_ptr<uint8_t[]> buffer;
  if (!buffer) buffer.reset(new uint8_t[kScratchSize]);
  return buffer.get();
}

// Mask keys for every WebSocket stream of the thread: drawn in blocks from the strong generator.
TbrzWSMaskGenerator& Masks() {
  thread_local TbrzWSMaskGenerator generator;
  return generator;
}

std::string SystemText(int error) { return std::strerror(error); }

// The report of a failed read or write: the library's reason, else the system's, else the peer's end.
std::string FailureText(const TbrzTLSFailure& aFailure, const char* aSystemPrefix) {
  std::string detail = aFailure.Text;
  // Example: a System failure with empty Text and errno 0 gives "write failed: peer closed the
  // connection". Any other kind gets the "TLS error: " prefix instead.
  if (detail.empty()) detail = errno != 0 ? SystemText(errno) : msg::kStreamPeerClosed;
  return (aFailure.Kind == TbrzTLSFailure::TKind::System ? aSystemPrefix : msg::kStreamTLSFailed) + detail;
}

// A socket BIO that never raises SIGPIPE: a peer gone away is a write error, not the process's end.
int BioWrite(BIO* bio, const char* data, int size) {
  // Retry flags are reset on every call, so a retry state left from an earlier call cannot make a
  // real error look like want-write.
  BIO_clear_retry_flags(bio);
  // The descriptor number is stored in the BIO's data pointer by Connect and cast back here.
  const ssize_t n = ::send(static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))), data,
                           static_cast<size_t>(size), MSG_NOSIGNAL);
  // Only transient errors mark a retry, which the session reports as want-write. Any other
  // negative result goes up as a system error with errno left as send set it.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

// Mirrors BioWrite for input: recv returning 0 is the peer's end and goes up unchanged.
int BioRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t n =
      ::recv(static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))), data, static_cast<size_t>(size), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

// Flush succeeds at once because bytes go straight to the socket; every other control command
// answers 0.
long BioCtrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* bio) {
  // Marks the BIO ready, so reads and writes need no separate open step.
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* SocketBioMethod() {
  // Built once per process on first use and never freed; every BIO made in Connect shares it.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "brz loop stream socket");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

// True for an IPv4 or IPv6 literal, bracketed or not. Port 0 is in range, so only the host part
// decides.
bool IsNumericHost(const std::string& host) {
  TbrzStreamAddress probe;
  return ParseStreamAddress(host, 0, probe);
}

}  // namespace

// ---- addresses

std::string TbrzStreamAddress::Text() const {
  // Any family other than IPv4 or IPv6, such as an empty address with Length 0, gives an empty
  // text.
  char text[INET6_ADDRSTRLEN] = "";
  if (Storage.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&Storage);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (Storage.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&Storage);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return "";
}

bool ParseStreamAddress(const std::string& host, int port, TbrzStreamAddress& address) {
  std::string bare = host;
  // "[::1]" parses like "::1"; a lone bracket stays in place and fails both parses.
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  // A bad port fails before address is touched; a host that parses as neither family leaves
  // address empty.
  if (port < 0 || port > 65535) return false;
  address = TbrzStreamAddress{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address.Storage);
  if (::inet_pton(AF_INET, bare.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    address.Length = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.Storage);
  if (::inet_pton(AF_INET6, bare.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    address.Length = sizeof(sockaddr_in6);
    return true;
  }
  // A failure always returns an empty address with Length 0, whatever the attempts wrote.
  address = TbrzStreamAddress{};
  return false;
}

std::vector<TbrzStreamAddress> ResolveStreamAddresses(const std::string& host, int port, std::string& error) {
  std::vector<TbrzStreamAddress> result;
  TbrzStreamAddress numeric;
  // A literal skips the resolver and yields exactly one address.
  if (ParseStreamAddress(host, port, numeric)) {
    result.push_back(numeric);
    return result;
  }
  // Checked here because ParseStreamAddress also fails on a bad port, which would otherwise send a
  // numeric host to the resolver.
  if (port < 0 || port > 65535) {
    error = "port out of range: " + std::to_string(port);
    return result;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // getaddrinfo blocks the calling thread until the resolver answers.
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (rc != 0) {
    error = "cannot resolve " + host + ": " + ::gai_strerror(rc);
    return result;
  }
  for (addrinfo* a = list; a; a = a->ai_next) {
    // Keeps IPv4 and IPv6 entries that fit the storage, in the resolver's order.
    if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    TbrzStreamAddress address;
    std::memcpy(&address.Storage, a->ai_addr, a->ai_addrlen);
    address.Length = a->ai_addrlen;
    result.push_back(address);
  }
  ::freeaddrinfo(list);
  // Callers tell failure by an empty result; error is set whenever it is empty.
  if (result.empty()) error = "cannot resolve " + host + ": no IPv4 or IPv6 address";
  return result;
}

// ---- TLS context

struct TbrzLoopTLSContext::TKeyLog {
  // Owned by the context, so the file stays open as long as any key line can be written to it.
  FILE* File = nullptr;
  ~TKeyLog() {
    if (File) std::fclose(File);
  }
};

namespace {

// Copies the pass phrase, cut to the library's buffer size, and returns its length. No terminator
// is written, and an empty password returns 0.
int PasswordCallback(char* buffer, int size, int, void* user) {
  const auto* password = static_cast<const std::string*>(user);
  const int n = static_cast<int>(std::min<size_t>(password->size(), static_cast<size_t>(size)));
  std::memcpy(buffer, password->data(), static_cast<size_t>(n));
  return n;
}

int KeyLogIndex() {
  // A single ex-data slot per process, shared by every context, holds the key log's FILE.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Contexts without a key log hold no FILE in the slot and write nothing.
void KeyLogLine(const SSL* ssl, const char* line) {
  auto* file = static_cast<FILE*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), KeyLogIndex()));
  if (!file) return;
  // One call per line: stdio locks the stream, so lines of several loop threads never interleave.
  std::fprintf(file, "%s\n", line);
  std::fflush(file);
}

}  // namespace

std::shared_ptr<TbrzLoopTLSContext> TbrzLoopTLSContext::Create(const TbrzLoopTLSOptions& options,
                                                                std::string& error) {
  // Empties this thread's error queue, so the error texts read below come from this call only.
  ERR_clear_error();
  // Owned from the start, so every early return frees the SSL_CTX through the destructor.
  std::shared_ptr<TbrzLoopTLSContext> context(new TbrzLoopTLSContext());
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) {
    error = msg::kStreamTLSContextFailed + TLSErrorText();
    return nullptr;
  }
  context->FCtx = ctx;
  context->FVerify = options.Verify;
  // Partial writes let the output queue hand over what it holds; released buffers keep idle TLS
  // streams small.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
  // An empty Version leaves the library's range. "1.2" or "1.3" pins both minimum and maximum to
  // that version, and any other text is refused.
  if (!options.Version.empty()) {
    int version = 0;
    if (options.Version == "1.2") version = TLS1_2_VERSION;
    else if (options.Version == "1.3") version = TLS1_3_VERSION;
    if (version == 0 || SSL_CTX_set_min_proto_version(ctx, version) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, version) != 1) {
      error = msg::kStreamTLSVersionBad + options.Version;
      return nullptr;
    }
  }
  if (options.Verify) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Cases: with no own CA location the system defaults are loaded; with one, only it is loaded,
    // unless UseSystemStore also asks for the defaults.
    const bool own = !options.CAFile.empty() || !options.CAPath.empty();
    if (own && SSL_CTX_load_verify_locations(ctx, options.CAFile.empty() ? nullptr : options.CAFile.c_str(),
                                             options.CAPath.empty() ? nullptr : options.CAPath.c_str()) != 1) {
      error = msg::kStreamTLSCAFailed + TLSErrorText();
      return nullptr;
    }
    if ((!own || options.UseSystemStore) && SSL_CTX_set_default_verify_paths(ctx) != 1) {
      error = msg::kStreamTLSCAFailed + TLSErrorText();
      return nullptr;
    }
  } else {
    // Without Verify any certificate passes, and Connect sets no name or address check either.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  if (!options.CertFile.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx, options.CertFile.c_str()) != 1) {
      error = msg::kStreamTLSCertFailed + TLSErrorText();
      return nullptr;
    }
    // The pass phrase is handed to the library for this load only.
    SSL_CTX_set_default_passwd_cb(ctx, PasswordCallback);
    // The library takes a void pointer; PasswordCallback only reads through it.
    SSL_CTX_set_default_passwd_cb_userdata(ctx, const_cast<std::string*>(&options.KeyPassword));
    // With no KeyFile, the key is read from CertFile, which must then hold both in PEM.
    const std::string& keyFile = options.KeyFile.empty() ? options.CertFile : options.KeyFile;
    const bool loaded = SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) == 1;
    // Cleared right after the load, so the context keeps no pointer into options, which may be
    // gone later.
    SSL_CTX_set_default_passwd_cb(ctx, nullptr);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
    // Also fails when the key does not match the certificate's public key.
    if (!loaded || SSL_CTX_check_private_key(ctx) != 1) {
      error = msg::kStreamTLSKeyFailed + TLSErrorText();
      return nullptr;
    }
  } else if (!options.KeyFile.empty()) {
    // A key with no certificate to pair it with is refused.
    error = std::string(msg::kStreamTLSKeyFailed) + "a key needs a certificate";
    return nullptr;
  }
  // This list governs TLS 1.2 and earlier; TLS 1.3 suites are left as they are.
  if (!options.Ciphers.empty() && SSL_CTX_set_cipher_list(ctx, options.Ciphers.c_str()) != 1) {
    error = msg::kStreamTLSCiphersBad + options.Ciphers;
    return nullptr;
  }
  if (!options.ALPN.empty()) {
    // Wire form: each name preceded by its length byte. Example: "h2,http/1.1" becomes 2 "h2" 8
    // "http/1.1", 12 bytes.
    std::vector<unsigned char> wire;
    size_t start = 0;
    // The <= bound takes the text after the last comma too. Example: "h2," gives start 3 and size
    // 3, so the name is empty and the list is refused.
    while (start <= options.ALPN.size()) {
      size_t end = options.ALPN.find(',', start);
      if (end == std::string::npos) end = options.ALPN.size();
      const std::string name = options.ALPN.substr(start, end - start);
      if (name.empty() || name.size() > 255) {
        error = msg::kStreamTLSALPNBad + options.ALPN;
        return nullptr;
      }
      wire.push_back(static_cast<unsigned char>(name.size()));
      wire.insert(wire.end(), name.begin(), name.end());
      start = end + 1;
    }
    // Unlike the calls above, this one returns 0 on success.
    if (SSL_CTX_set_alpn_protos(ctx, wire.data(), static_cast<unsigned int>(wire.size())) != 0) {
      error = msg::kStreamTLSALPNBad + options.ALPN;
      return nullptr;
    }
  }
  if (!options.KeyLogFile.empty()) {
    context->FKeyLog = std::make_unique<TKeyLog>();
    // Opened for appending, so lines from several runs accumulate in one file.
    context->FKeyLog->File = std::fopen(options.KeyLogFile.c_str(), "a");
    if (!context->FKeyLog->File) {
      error = msg::kStreamTLSKeyLogFailed + options.KeyLogFile + ": " + SystemText(errno);
      return nullptr;
    }
    // KeyLogLine finds the file from any session made on this context; TKeyLog closes it only when
    // the context goes.
    SSL_CTX_set_ex_data(ctx, KeyLogIndex(), context->FKeyLog->File);
    SSL_CTX_set_keylog_callback(ctx, KeyLogLine);
  }
  return context;
}

// Streams hold the context through FTLS while their session lives.
TbrzLoopTLSContext::~TbrzLoopTLSContext() {
  if (FCtx) SSL_CTX_free(FCtx);
}

// ---- the stream's dispatch guard and WebSocket state

struct TbrzLoopStream::TWS final : IbrzWSFrameHandler {
  // Release sets this to null, after which every callback does nothing. A parked reader can still
  // make callbacks while the Feed under way unwinds.
  TbrzLoopStream* Owner;
  std::string Key;          // during the upgrade
  std::string Protocol;     // requested sub-protocol, during the upgrade
  std::unique_ptr<TbrzWSHeaderReader> Header;  // during the upgrade
  // Kept for the too-big report, since the reader holds the same bound.
  size_t MaxMessage;
  TbrzWSFrameReader Reader{*this};

  TWS(TbrzLoopStream* owner, size_t maxMessage) : Owner(owner), MaxMessage(maxMessage) {
    Reader.Options().FragmentedMessages = TwsFragmentedMessages::frgOnlyFragmented;
    Reader.Options().MaxMessageSize = maxMessage;
  }

  // The stream carries binary data only, so text is refused with close code 1003.
  void WSText(const std::string&) override {
    if (Owner) Owner->WSViolation(msg::kStreamWSText, 1003);
  }
  void WSBinary(TbrzMemoryStream& data) override { Bytes(data, TOpcode::opBinary); }
  void WSFragment(TbrzMemoryStream& data, TOpcode opCode, bool) override { Bytes(data, opCode); }
  // Echoes the payload in a pong and flushes at once. No pong goes out after our close frame.
  void WSPing(const TBytes& payload) override {
    if (!Owner || Owner->FWSCloseSent) return;
    Owner->QueueFrame(kOpPong, payload.data(), payload.size());
    Owner->FlushAndFollow(false);
  }
  // Pongs are ignored, since this stream sends no pings.
  void WSPong(const std::string&) override {}
  void WSClose(int code, const std::string& reason) override {
    if (Owner) Owner->WSCloseReceived(code, reason);
  }
  void WSViolation(const std::string& message, int closeCode) override {
    if (Owner) Owner->WSViolation(message, closeCode);
  }

  // Payloads of whole binary messages and of fragments go straight to the handler; empty ones are
  // skipped.
  void Bytes(TbrzMemoryStream& data, TOpcode opCode) {
    if (!Owner) return;
    if (opCode == TOpcode::opText) return Owner->WSViolation(msg::kStreamWSText, 1003);
    if (data.Size() > 0) Owner->FHandler->StreamBytes(*Owner, data.Memory(), data.Size());
  }
};

// Lives on the stack of every dispatch into the stream (readiness, timers). Release marks it, so the
// dispatch stops touching a connection that ended under it; the destructor marks it too and parks the
// WebSocket state there, because the frame reader may be inside Feed when a handler destroys the stream.
struct TbrzLoopStream::TGuard {
  TbrzLoopStream* Stream;
  TGuard* Outer;
  bool Released = false;
  bool Destroyed = false;
  std::vector<std::unique_ptr<TWS>> Parked;
  // Pushes itself on the stream's guard stack; a dispatch nested inside a handler links to the
  // outer one through Outer.
  explicit TGuard(TbrzLoopStream* stream) : Stream(stream), Outer(stream->FGuard) { stream->FGuard = this; }
  ~TGuard() {
    // Once the stream is destroyed its FGuard is left alone; Parked dies with this guard.
    if (!Destroyed) Stream->FGuard = Outer;
  }
  TGuard(const TGuard&) = delete;
  TGuard& operator=(const TGuard&) = delete;
  // Whether the dispatch may go on with the connection it started with.
  bool Live() const { return !Released; }
};

// ---- the stream

TbrzLoopStream::TbrzLoopStream(TbrzLoop& loop, IbrzLoopStreamHandler& handler) : FLoop(loop), FHandler(&handler) {}

TbrzLoopStream::~TbrzLoopStream() {
  // Marked before Release, so no guard's destructor writes into the freed stream.
  for (TGuard* g = FGuard; g; g = g->Outer) g->Destroyed = true;
  Release();
}

void TbrzLoopStream::ClearTimer() {
  // FTimer is zeroed before the cancel, so the id is never cancelled twice.
  if (FTimer) FLoop.CancelTimer(std::exchange(FTimer, 0));
}

void TbrzLoopStream::Release() {
  ClearTimer();
  // Every dispatch up the stack now sees Live() false and stops using this connection.
  for (TGuard* g = FGuard; g; g = g->Outer) g->Released = true;
  if (FFd >= 0) {
    // Unwatched only while registered (FEvents non-zero), and always before close, so the loop
    // never holds a number that could be reused.
    if (FEvents) FLoop.Unwatch(FFd);
    ::close(FFd);
    FFd = -1;
  }
  FEvents = 0;
  // The session is freed before this stream's reference to its context is dropped.
  if (FSSL) SSL_free(std::exchange(FSSL, nullptr));
  FTLS.reset();
  if (FWS) {
    FWS->Owner = nullptr;
    FWS->Reader.Stop();
    // The frame reader may be inside Feed further up the stack: it lives until that dispatch ends.
    TGuard* outermost = FGuard;
    while (outermost && outermost->Outer) outermost = outermost->Outer;
    // Parked in the outermost guard, the last to end. With no dispatch under way nothing can be
    // inside Feed, and the reset below destroys the state at once.
    if (outermost) outermost->Parked.push_back(std::move(FWS));
    FWS.reset();
  }
  // Swapping with an empty string frees the buffer, where clear would keep its capacity.
  std::string().swap(FOut);
  FOutOffset = 0;
  FTLSWriteWantsRead = FTLSReadWantsWrite = FShutdownSent = FWSCloseSent = false;
  FPendingReason.reset();
  // Every call ends here in stClosed; Abort changes it to stIdle afterwards.
  FState = TState::stClosed;
}

// Release comes first, so StreamClosed finds the stream already closed and may Connect it again or
// destroy it, and any dispatch above sees Live() false.
void TbrzLoopStream::Report(const std::string& reason, bool error) {
  Release();
  FHandler->StreamClosed(*this, reason, error);
}

// The reason is stored after Release, which clears it. A later Release, as from a new Connect,
// cancels the timer and drops this report.
void TbrzLoopStream::ReportLater(const std::string& reason, bool error) {
  Release();
  FPendingReason = std::make_unique<std::string>(reason);
  FPendingError = error;
  // Due at once, run by the next timer pass: never inside the caller's own call.
  FTimer = FLoop.AddTimer(0, [this] {
    FTimer = 0;
    // The text is moved out before the call, so a handler that destroys the stream does not free
    // it underneath.
    TGuard guard(this);
    const std::unique_ptr<std::string> text = std::move(FPendingReason);
    FHandler->StreamClosed(*this, text ? *text : std::string(), FPendingError);
  });
}

// Tears down without any StreamClosed. In stIdle, Close does nothing.
void TbrzLoopStream::Abort() {
  Release();
  FState = TState::stIdle;
}

// Release first lets one stream be connected again. Every failure below goes through ReportLater,
// so the handler never hears of it inside Connect.
void TbrzLoopStream::Connect(const TbrzLoopStreamOptions& options) {
  Release();
  FMaxQueued = options.MaxQueuedBytes;
  FCloseTimeoutMs = options.CloseTimeoutMs;
  // A filled Address (Length non-zero) wins over Host and Port. Otherwise Host must be a literal,
  // because Connect does no lookup.
  TbrzStreamAddress address = options.Address;
  if (address.Length == 0 && !ParseStreamAddress(options.Host, options.Port, address)) {
    return ReportLater(msg::kStreamBadAddress + options.Host, true);
  }
  const bool tls = options.Kind == TbrzStreamKind::skTLS || options.Kind == TbrzStreamKind::skWSS;
  const bool ws = options.Kind == TbrzStreamKind::skWS || options.Kind == TbrzStreamKind::skWSS;
  if (tls && !options.TLS) return ReportLater(msg::kStreamNoTLSContext, true);
  TbrzStreamAddress local;
  if (!options.BindAddress.empty() && !ParseStreamAddress(options.BindAddress, 0, local)) {
    return ReportLater(msg::kStreamBadBindAddress + options.BindAddress, true);
  }

  // Nonblocking, so connect returns at once, and closed on exec.
  FFd = ::socket(address.Storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (FFd < 0) return ReportLater(msg::kStreamSocketFailed + SystemText(errno), true);
  if (options.NoDelay) {
    const int one = 1;
    ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  if (local.Length != 0) {
    // Many streams from one source address need distinct ports without a fixed one each.
    const int one = 1;
    ::setsockopt(FFd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    // ReportLater's Release closes the socket at once.
    if (::bind(FFd, reinterpret_cast<const sockaddr*>(&local.Storage), local.Length) != 0) {
      return ReportLater(msg::kStreamBindFailed + SystemText(errno), true);
    }
  }

  // The name the certificate must carry and the WebSocket Host line names.
  std::string host = options.Host;
  if (host.empty()) {
    host = address.Text();
    host = host.substr(0, host.rfind(':'));
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  if (tls) {
    ERR_clear_error();
    FTLS = options.TLS;
    FSSL = SSL_new(FTLS->Native());
    BIO* bio = FSSL ? BIO_new(SocketBioMethod()) : nullptr;
    if (!FSSL || !bio) return ReportLater(msg::kStreamTLSSessionFailed + TLSErrorText(), true);
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(FFd)));
    SSL_set_bio(FSSL, bio, bio);
    // The server name sent in the handshake carries host names only, never literal addresses.
    const bool numeric = IsNumericHost(host);
    if (!numeric) SSL_set_tlsext_host_name(FSSL, host.c_str());
    if (FTLS->Verify()) {
      X509_VERIFY_PARAM* param = SSL_get0_param(FSSL);
      // A literal is checked against the certificate's IP addresses, a name against its DNS names.
      const int ok = numeric ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                             : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
      if (ok != 1) return ReportLater(msg::kStreamTLSSessionFailed + TLSErrorText(), true);
    }
  }
  if (ws) {
    FWS = std::make_unique<TWS>(this, options.MaxWSMessage);
    FWS->Key = NewWebSocketKey();
    FWS->Protocol = options.WSProtocol;
    FWS->Header = std::make_unique<TbrzWSHeaderReader>(16 * 1024);
    TbrzWSHandshakeRequest request;
    request.Parameters = options.WSPath;
    request.Host = host;
    request.Port = options.Port;
    request.Protocol = options.WSProtocol;
    request.Key = FWS->Key;
    // Written once the connection (and TLS) is up.
    FOut = SerializeHeaderLines(BuildHandshakeRequest(request));
  }

  // Set before connect, so Flush holds the queued upgrade request until the connection is up.
  FState = TState::stConnecting;
  // EINPROGRESS means the connect is under way. EPOLLOUT signals its end, and OnConnectDone reads
  // the result from SO_ERROR.
  if (::connect(FFd, reinterpret_cast<const sockaddr*>(&address.Storage), address.Length) != 0 &&
      errno != EINPROGRESS) {
    return ReportLater(msg::kStreamConnectFailed + SystemText(errno), true);
  }
  SetEvents(EPOLLOUT);
  // Zero means no limit. BecomeOpen cancels this timer, so it also bounds the TLS handshake and
  // the upgrade.
  if (options.ConnectTimeoutMs) {
    FTimer = FLoop.AddTimerIn(options.ConnectTimeoutMs, [this] {
      FTimer = 0;
      TGuard guard(this);
      Report(msg::kStreamConnectTimeout, true);
    });
  }
}

// The first mask registers the watch and later ones modify it; an unchanged mask or a closed
// socket costs no system call.
void TbrzLoopStream::SetEvents(uint32_t events) {
  if (events == FEvents || FFd < 0) return;
  if (FEvents == 0) FLoop.Watch(FFd, events, [this](uint32_t fired) { OnEvents(fired); });
  else FLoop.Modify(FFd, events);
  FEvents = events;
}

void TbrzLoopStream::UpdateEvents() {
  if (FFd < 0) return;
  // EPOLLIN stays watched, so end of input and errors show even when nothing is expected. EPOLLOUT
  // is added when output waits and no TLS write waits for input, or when a TLS read waits on a
  // write.
  uint32_t events = EPOLLIN;
  if ((QueuedBytes() > 0 && !FTLSWriteWantsRead) || FTLSReadWantsWrite) events |= EPOLLOUT;
  SetEvents(events);
}

// Events in stIdle or stClosed are ignored.
void TbrzLoopStream::OnEvents(uint32_t events) {
  TGuard guard(this);
  switch (FState) {
    case TState::stConnecting:
      return OnConnectDone(guard);
    case TState::stTLSHandshake:
      return DoTLSHandshake(guard);
    case TState::stWSUpgrade:
    case TState::stOpen:
    case TState::stClosing: {
      // Errors and hang-ups count as readable, so the read reports them. A TLS read stalled on
      // writing resumes on EPOLLOUT.
      const bool readable = (events & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP)) != 0 ||
                            (FTLSReadWantsWrite && (events & EPOLLOUT));
      if (readable) {
        ReadReady(guard);
        if (!guard.Live()) return;
      }
      // A TLS write stalled waiting for input is retried when input arrives.
      if ((events & EPOLLOUT) || (FTLSWriteWantsRead && (events & EPOLLIN))) {
        FTLSWriteWantsRead = false;
        if (!FlushAndFollow(false) || !guard.Live()) return;
      }
      // Reading or writing may have changed what must be watched.
      return UpdateEvents();
    }
    default:
      return;
  }
}

void TbrzLoopStream::OnConnectDone(TGuard& guard) {
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(FFd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error != 0) return Report(msg::kStreamConnectFailed + SystemText(error), true);
  // The socket is writable now, so the handshake starts without waiting for another event.
  if (FSSL) {
    FState = TState::stTLSHandshake;
    return DoTLSHandshake(guard);
  }
  AfterHandshake(guard);
}

void TbrzLoopStream::DoTLSHandshake(TGuard& guard) {
  ERR_clear_error();
  // Each call advances the handshake as far as the socket allows. WANT_READ or WANT_WRITE watches
  // only that direction, and OnEvents calls back here.
  const int rc = SSL_connect(FSSL);
  if (rc == 1) return AfterHandshake(guard);
  const int reason = SSL_get_error(FSSL, rc);
  if (reason == SSL_ERROR_WANT_READ) return SetEvents(EPOLLIN);
  if (reason == SSL_ERROR_WANT_WRITE) return SetEvents(EPOLLOUT);
  const long verify = SSL_get_verify_result(FSSL);
  // A failed verification reports the certificate's reason instead of the generic library text.
  if (verify != X509_V_OK) {
    ERR_clear_error();
    return Report(msg::kStreamTLSVerifyFailed + std::string(X509_verify_cert_error_string(verify)), true);
  }
  std::string detail = TLSErrorText();
  // Detail in order of preference: library text, errno for a system-call failure, then the peer's
  // end.
  if (detail.empty()) detail = reason == SSL_ERROR_SYSCALL && errno != 0 ? SystemText(errno) : msg::kStreamPeerClosed;
  Report(msg::kStreamTLSHandshakeFailed + detail, true);
}

void TbrzLoopStream::AfterHandshake(TGuard& guard) {
  // Without WebSocket the stream opens now. Otherwise the request queued in FOut since Connect
  // goes out, as Flush no longer holds it.
  if (!FWS) return BecomeOpen(guard);
  FState = TState::stWSUpgrade;
  if (!FlushAndFollow(false) || !guard.Live()) return;
  UpdateEvents();
}

// The connect timer is cancelled and events set before StreamConnected, so a Send from the handler
// finds the right mask.
void TbrzLoopStream::BecomeOpen(TGuard& guard) {
  ClearTimer();
  FState = TState::stOpen;
  UpdateEvents();
  FHandler->StreamConnected(*this);
  (void)guard;
}

void TbrzLoopStream::ReadReady(TGuard& guard) {
  uint8_t* buffer = Scratch();
  if (!FSSL) {
    // At most kReadsPerEvent reads per event, 4 × 64 KiB = 256 KiB, before other descriptors are
    // served.
    for (int i = 0; i < kReadsPerEvent; ++i) {
      const ssize_t n = ::recv(FFd, buffer, kScratchSize, 0);
      if (n > 0) {
        Deliver(guard, buffer, static_cast<size_t>(n));
        if (!guard.Live() || static_cast<size_t>(n) < kScratchSize) return;
        continue;
      }
      if (n == 0) return AtEndOfInput(guard, false);
      // EINTR is treated like EAGAIN: with level-triggered epoll the loop calls again.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      return Report(msg::kStreamReadFailed + SystemText(errno), true);
    }
    return;
  }
  // Cleared here and set again only if this read still needs a write.
  FTLSReadWantsWrite = false;
  // Records already decrypted wait in the library, where epoll cannot see them: drain them too.
  for (int i = 0; i < kReadsPerEvent || SSL_pending(FSSL) > 0; ++i) {
    ERR_clear_error();
    const int n = SSL_read(FSSL, buffer, static_cast<int>(kScratchSize));
    if (n > 0) {
      Deliver(guard, buffer, static_cast<size_t>(n));
      if (!guard.Live()) return;
      continue;
    }
    const TbrzTLSFailure failure = TLSFailureOf(FSSL, n);
    switch (failure.Kind) {
      case TbrzTLSFailure::TKind::WantRead:
        // An idle TLS stream keeps no record buffers (about 17 KiB each); refused while one is in use.
        if (QueuedBytes() == 0) SSL_free_buffers(FSSL);
        return;
      case TbrzTLSFailure::TKind::WantWrite:
        FTLSReadWantsWrite = true;
        return;
      // A close_notify is an orderly end of input.
      case TbrzTLSFailure::TKind::CloseNotify: return AtEndOfInput(guard, true);
      // Outside stClosing and without WebSocket this becomes kStreamTLSUnexpectedEOF, an error.
      case TbrzTLSFailure::TKind::UnexpectedEOF: return AtEndOfInput(guard, false);
      default: return Report(FailureText(failure, msg::kStreamReadFailed), true);
    }
  }
}

// Examples: plain TCP while open gives kStreamPeerClosed, not an error; WebSocket while open is an
// error, since a close frame should come first; TLS without close_notify is an error.
void TbrzLoopStream::AtEndOfInput(TGuard&, bool tlsCloseNotify) {
  switch (FState) {
    case TState::stWSUpgrade:
      return Report(msg::kStreamWSUpgradeClosed, true);
    case TState::stClosing:
      // Our close was under way: the peer has finished too.
      return Report(msg::kStreamClosed, false);
    default:
      break;
  }
  if (FWS) return Report(msg::kStreamWSNoCloseReply, true);
  if (FSSL && !tlsCloseNotify) return Report(msg::kStreamTLSUnexpectedEOF, true);
  Report(msg::kStreamPeerClosed, false);
}

// Plain streams pass bytes on unchanged; WebSocket bytes go to the upgrade reader or the frame
// reader by state.
void TbrzLoopStream::Deliver(TGuard& guard, const uint8_t* data, size_t size) {
  if (!FWS) return FHandler->StreamBytes(*this, data, size);
  if (FState == TState::stWSUpgrade) return FeedUpgrade(guard, data, size);
  FeedWS(guard, data, size);
}

void TbrzLoopStream::FeedUpgrade(TGuard& guard, const uint8_t* data, size_t size) {
  size_t used = 0;
  std::string failure;
  bool refused = false;
  try {
    // Returns the bytes the header used; any rest are frames sent with the reply.
    used = FWS->Header->Feed(data, size);
    // An incomplete header waits for more bytes.
    if (!FWS->Header->Complete()) return;
    const std::vector<std::string>& lines = FWS->Header->Lines();
    const std::string status = lines.empty() ? std::string() : lines.front();
    // Anything but 101 is the server's refusal (a redirect cannot be followed by a stream).
    const size_t space = status.find(' ');
    if (status.compare(0, 5, "HTTP/") != 0 || space == std::string::npos ||
        status.compare(space + 1, 3, "101") != 0) {
      // Only a reply with an HTTP status line counts as refused. Example: "HTTP/1.1 403 Forbidden"
      // is refused, while "FOO" is a bad reply.
      refused = status.compare(0, 5, "HTTP/") == 0;
      failure = status.empty() ? std::string("empty reply") : status;
    } else {
      // Any exception it throws becomes a bad-upgrade report through the catch below.
      AcceptHandshakeResponse(ParseHandshakeResponse(lines), FWS->Key, FWS->Protocol, false);
    }
  } catch (const std::exception& E) {
    failure = E.what();
  }
  if (!failure.empty()) {
    return Report((refused ? msg::kStreamWSUpgradeRefused : msg::kStreamWSUpgradeBad) + failure, true);
  }
  // Upgrade state is freed once the reply is accepted.
  FWS->Header.reset();
  std::string().swap(FWS->Key);
  std::string().swap(FWS->Protocol);
  BecomeOpen(guard);
  // StreamConnected may close, release or destroy the stream, so both guard and state are checked
  // before more frames go in.
  if (!guard.Live() || FState != TState::stOpen || used >= size) return;
  // Frames that came with the reply.
  FeedWS(guard, data + used, size - used);
}

void TbrzLoopStream::FeedWS(TGuard& guard, const uint8_t* data, size_t size) {
  try {
    FWS->Reader.Feed(data, size);
  } catch (const std::exception& E) {
    // A throw after the stream was released is dropped, since the stream has already reported.
    if (guard.Live()) WSViolation(E.what(), kWSCloseProtocolError);
  }
}

// With our close frame already sent, this is the reply and ends the stream cleanly. Otherwise the
// code is echoed, flushed once, and reported.
void TbrzLoopStream::WSCloseReceived(int code, const std::string& reason) {
  if (FWSCloseSent) return Report(msg::kStreamClosed, false);
  // Echo the code, as the close handshake asks; best effort, the connection ends either way.
  uint8_t payload[2] = {static_cast<uint8_t>((code ? code : 1000) >> 8), static_cast<uint8_t>(code ? code : 1000)};
  QueueFrame(kOpClose, payload, sizeof payload);
  FWSCloseSent = true;
  std::string ignored;
  // Write errors are ignored here, since Report ends the stream either way.
  Flush(ignored);
  std::string text = msg::kStreamWSPeerClose + std::to_string(code);
  if (!reason.empty()) text += " " + reason;
  // Codes 0, 1000 and 1001 end the stream without an error flag; any other code is an error.
  Report(text, code != 0 && code != 1000 && code != 1001);
}

// Our close frame carries closeCode at most once per connection. A too-big message reports the
// bound instead of the reader's text.
void TbrzLoopStream::WSViolation(const std::string& message, int closeCode) {
  if (!FWSCloseSent) {
    uint8_t payload[2] = {static_cast<uint8_t>(closeCode >> 8), static_cast<uint8_t>(closeCode)};
    QueueFrame(kOpClose, payload, sizeof payload);
    FWSCloseSent = true;
    std::string ignored;
    Flush(ignored);
  }
  if (closeCode == kWSCloseTooBig) {
    const size_t bound = FWS ? FWS->MaxMessage : 0;
    return Report(msg::kStreamWSTooBig + std::to_string(bound) + " bytes", true);
  }
  Report(msg::kStreamWSProtocolError + message, true);
}

// Frames are final (0x80 on the first byte) and always masked (0x80 on the length byte).
void TbrzLoopStream::QueueFrame(uint8_t opcode, const uint8_t* payload, size_t size) {
  // If everything queued was written but not trimmed, the buffer restarts empty instead of
  // growing.
  if (FOutOffset > 0 && FOutOffset == FOut.size()) {
    FOut.clear();
    FOutOffset = 0;
  }
  uint8_t header[14];
  size_t length = 0;
  header[length++] = static_cast<uint8_t>(0x80 | opcode);
  // Examples: 125 uses one length byte; 126 to 65535 uses 126 plus two bytes; 70000 uses 127 plus
  // eight. The header is at most 2 + 8 + 4 = 14 bytes.
  if (size < 126) {
    header[length++] = static_cast<uint8_t>(0x80 | size);
  } else if (size <= 0xFFFF) {
    header[length++] = 0x80 | 126;
    header[length++] = static_cast<uint8_t>(size >> 8);
    header[length++] = static_cast<uint8_t>(size);
  } else {
    header[length++] = 0x80 | 127;
    for (int shift = 56; shift >= 0; shift -= 8) header[length++] = static_cast<uint8_t>(uint64_t(size) >> shift);
  }
  // Each frame takes a fresh key from the thread's generator.
  const std::array<uint8_t, 4> mask = Masks().Next();
  std::memcpy(header + length, mask.data(), 4);
  length += 4;
  FOut.append(reinterpret_cast<const char*>(header), length);
  const size_t at = FOut.size();
  FOut.append(reinterpret_cast<const char*>(payload), size);
  // Masks the copy in FOut in place, leaving the caller's bytes untouched.
  ApplyWSMask(reinterpret_cast<uint8_t*>(FOut.data() + at), size, mask);
}

// Returns true with written 0 when the socket is full or the session waits; false only on a real
// failure, with error set.
bool TbrzLoopStream::WriteSome(const uint8_t* data, size_t size, size_t& written, std::string& error) {
  written = 0;
  if (!FSSL) {
    const ssize_t n = ::send(FFd, data, size, MSG_NOSIGNAL);
    if (n >= 0) {
      written = static_cast<size_t>(n);
      return true;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
    error = msg::kStreamWriteFailed + SystemText(errno);
    return false;
  }
  ERR_clear_error();
  // SSL_write takes an int, so the size is capped at 1 GiB; partial-write mode may accept less.
  const int n = SSL_write(FSSL, data, static_cast<int>(std::min<size_t>(size, 1u << 30)));
  if (n > 0) {
    written = static_cast<size_t>(n);
    return true;
  }
  const TbrzTLSFailure failure = TLSFailureOf(FSSL, n);
  if (failure.Kind == TbrzTLSFailure::TKind::WantWrite) return true;
  if (failure.Kind == TbrzTLSFailure::TKind::WantRead) {
    // The write can go on only after input arrives: UpdateEvents drops EPOLLOUT and OnEvents
    // retries on EPOLLIN.
    FTLSWriteWantsRead = true;
    return true;
  }
  error = FailureText(failure, msg::kStreamWriteFailed);
  return false;
}

// Before the connection and TLS are up, nothing is written and queued bytes wait.
bool TbrzLoopStream::Flush(std::string& error) {
  if (FFd < 0 || FState == TState::stConnecting || FState == TState::stTLSHandshake) return true;
  while (FOutOffset < FOut.size()) {
    size_t written = 0;
    if (!WriteSome(reinterpret_cast<const uint8_t*>(FOut.data()) + FOutOffset, FOut.size() - FOutOffset, written,
                   error)) {
      return false;
    }
    // Zero written means the socket is full; the rest waits for EPOLLOUT.
    if (written == 0) break;
    FOutOffset += written;
  }
  if (FOutOffset == FOut.size()) {
    // Memory is held only while bytes wait.
    if (FOut.capacity() > 4096) std::string().swap(FOut);
    else FOut.clear();
    FOutOffset = 0;
  } else if (FOutOffset >= 4096 && FOutOffset * 2 >= FOut.size()) {
    FOut.erase(0, FOutOffset);
    FOutOffset = 0;
  }
  return true;
}

// later is true when called from the user's Send or Close, so a failure reaches StreamClosed from
// a timer, not inside their call.
bool TbrzLoopStream::FlushAndFollow(bool later) {
  std::string error;
  if (!Flush(error)) {
    if (later) ReportLater(error, true);
    else Report(error, true);
    return false;
  }
  // Our side is shut only after the last queued byte, the close frame included, has gone.
  if (FState == TState::stClosing && QueuedBytes() == 0 && !FShutdownSent) ShutdownOurSide();
  return true;
}

void TbrzLoopStream::ShutdownOurSide() {
  // Set first, so the shutdown runs at most once per connection.
  FShutdownSent = true;
  if (FSSL) {
    // close_notify, best effort: the peer's own close or the time-out ends the stream either way.
    ERR_clear_error();
    SSL_shutdown(FSSL);
    ERR_clear_error();
  }
  ::shutdown(FFd, SHUT_WR);
}

// Returns false when the stream is not open, or when this call ends it, with the report coming
// later.
bool TbrzLoopStream::Send(const uint8_t* data, size_t size) {
  if (FState != TState::stOpen) return false;
  if (size == 0) return true;
  if (FWS) {
    // WebSocket data always passes through the queue as one masked binary frame.
    QueueFrame(kOpBinary, data, size);
  } else if (QueuedBytes() == 0 && !FTLSWriteWantsRead) {
    // Nothing waits: the socket takes the bytes straight from the caller.
    size_t written = 0;
    std::string error;
    if (!WriteSome(data, size, written, error)) {
      ReportLater(error, true);
      return false;
    }
    // Nothing waited, so FOut restarts with just the rest the socket refused.
    if (written < size) {
      FOut.clear();
      FOutOffset = 0;
      FOut.append(reinterpret_cast<const char*>(data) + written, size - written);
    }
  } else {
    FOut.append(reinterpret_cast<const char*>(data), size);
  }
  // While EPOLLOUT is watched the socket was full a moment ago: the loop writes when it has room.
  if (QueuedBytes() > 0 && !(FEvents & EPOLLOUT) && !FlushAndFollow(true)) return false;
  // Counted after the write attempt, so only bytes the socket refused count; with a bound of 0,
  // any unsent byte ends the stream.
  if (QueuedBytes() > FMaxQueued) {
    ReportLater(msg::kStreamQueueFull + std::to_string(FMaxQueued) + " bytes", true);
    return false;
  }
  UpdateEvents();
  return true;
}

// Before open, this reports a close without an error flag, later. While open, it sends a WebSocket
// close (1000), flushes, and shuts our side once drained; the stream then ends on the peer's end
// of input or the timer. Other states are ignored.
void TbrzLoopStream::Close() {
  switch (FState) {
    case TState::stConnecting:
    case TState::stTLSHandshake:
    case TState::stWSUpgrade:
      return ReportLater(msg::kStreamClosedBeforeOpen, false);
    case TState::stOpen:
      break;
    default:
      return;
  }
  FState = TState::stClosing;
  if (FWS && !FWSCloseSent) {
    // 1000 as two bytes, 0x03 0xE8.
    const uint8_t payload[2] = {1000 >> 8, 1000 & 0xFF};
    QueueFrame(kOpClose, payload, sizeof payload);
    FWSCloseSent = true;
  }
  // A write failure has already been reported through ReportLater.
  if (!FlushAndFollow(true)) return;
  UpdateEvents();
  // Zero waits for the peer without limit.
  if (FCloseTimeoutMs) {
    FTimer = FLoop.AddTimerIn(FCloseTimeoutMs, [this] {
      FTimer = 0;
      TGuard guard(this);
      Report(msg::kStreamCloseTimeout, true);
    });
  }
}

}  // namespace brz
