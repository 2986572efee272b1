/*
 * A TLS layer over a socket descriptor, built on OpenSSL. A custom BIO sends and receives without
 * blocking and records end of file, byte counts and the last errno in the handler's FLink, which
 * the session code reads back to classify failures. Free helpers prepare contexts: version ranges,
 * the peer-verification hook, the pass-phrase hook, a key log and certificate files. The handler
 * keeps one SSL session under FCS: AttachPlain sets the descriptor, StartSession binds a session
 * to FLink, RunHandshake drives it with poll waits up to a deadline, and Read, Write and WriteSome
 * go through Attempt; with FPassThrough set, I/O goes to FPlain instead.
 */
#include "transport/TbrzSSLIOHandlerBase.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>

#include "transport/TLSMessages.h"
#include "transport/TransportMessages.h"

namespace brz {

namespace {

using TLink = TbrzSSLIOHandlerBase::TLink;

// BIO over the descriptor: non-blocking recv and send (no SIGPIPE), whatever mode the descriptor has.
int LinkWrite(BIO* bio, const char* data, int size) {
  // The BIO's data is the handler's FLink, attached in TryStartSession; the retry flags are
  // cleared first so the outcome of an earlier call is not reported for this one.
  auto* link = static_cast<TLink*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  for (;;) {
    // MSG_DONTWAIT keeps the send non-blocking even on a blocking descriptor, and MSG_NOSIGNAL
    // makes a closed peer give EPIPE instead of a signal.
    ssize_t n = ::send(link->Fd, data, static_cast<size_t>(size), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      // Sent is what RunHandshake reports as SentBeforeFailure.
      link->Sent += static_cast<uint64_t>(n);
      return static_cast<int>(n);
    }
    if (errno == EINTR) continue;
    // A full send buffer sets the retry-write flag, so SSL_get_error answers WANT_WRITE and the
    // caller waits for POLLOUT.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_write(bio);
    } else {
      // Kept so RunHandshake and Attempt can tell a real socket error from a silent close when the
      // library reports SSL_ERROR_SYSCALL.
      link->LastErrno = errno;
      link->LastErrnoSend = true;
    }
    return -1;
  }
}

int LinkRead(BIO* bio, char* data, int size) {
  auto* link = static_cast<TLink*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  for (;;) {
    ssize_t n = ::recv(link->Fd, data, static_cast<size_t>(size), MSG_DONTWAIT);
    if (n > 0) {
      link->Received += static_cast<uint64_t>(n);
      return static_cast<int>(n);
    }
    // recv returning 0 is the peer's orderly close; Eof lets the callers treat a following failure
    // as the peer going away.
    if (n == 0) {
      link->Eof = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // No data yet: the retry-read flag makes SSL_get_error answer WANT_READ.
      BIO_set_retry_read(bio);
    } else {
      link->LastErrno = errno;
      link->LastErrnoSend = false;
    }
    return -1;
  }
}

long LinkCtrl(BIO* /*bio*/, int cmd, long /*num*/, void* /*ptr*/) {
  // The library flushes after each flight; sends are unbuffered here.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

// Marked initialised at once; the data pointer is set later by BIO_set_data.
int LinkCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// Nothing to free: the TLink belongs to the handler, not to the BIO.
int LinkDestroy(BIO* /*bio*/) { return 1; }

BIO_METHOD* LinkMethod() {
  // Built on the first call and shared by every session's BIO; it is never freed.
  static BIO_METHOD* method = [] {
    // A fresh type index ORed with BIO_TYPE_SOURCE_SINK marks the BIO as an end point, not a
    // filter.
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "brz socket");
    BIO_meth_set_write(m, LinkWrite);
    BIO_meth_set_read(m, LinkRead);
    BIO_meth_set_ctrl(m, LinkCtrl);
    BIO_meth_set_create(m, LinkCreate);
    BIO_meth_set_destroy(m, LinkDestroy);
    return m;
  }();
  return method;
}

// Waits until fd is ready for events within ms (< 0: no limit). True when ready.
bool WaitReady(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int rc = ::poll(&p, 1, ms);
    // poll gives 0 on time-out (false) and a positive count when ready; a signal restarts the
    // wait.
    if (rc >= 0) return rc > 0;
    if (errno != EINTR) return false;
  }
}

// The descriptor's send time-out in ms (0: none).
int SendTimeoutMs(int fd) {
  timeval tv{};
  socklen_t len = sizeof tv;
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len) != 0) return 0;
  // For example 2 s and 500000 us give 2500 ms; a failed query counts as no time-out.
  return static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
}

int RemainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // A passed deadline gives 0, so WaitReady only checks once and a socket not ready then ends as a
  // time-out.
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

// Each explicit version pins both bounds to one protocol; tlsUndefined falls through to the range
// from TLS 1.0 to TLS 1.2.
TbrzSSLVersionRange TLSClientVersionRange(TwsTLSVersions version) {
  switch (version) {
    case TwsTLSVersions::tls1_0: return {TLS1_VERSION, TLS1_VERSION};
    case TwsTLSVersions::tls1_1: return {TLS1_1_VERSION, TLS1_1_VERSION};
    // This provider offers no TLS 1.3: tls1_3 is TLS 1.2.
    case TwsTLSVersions::tls1_2:
    case TwsTLSVersions::tls1_3: return {TLS1_2_VERSION, TLS1_2_VERSION};
    case TwsTLSVersions::tlsUndefined: break;
  }
  return {TLS1_VERSION, TLS1_2_VERSION};
}

TbrzSSLVersionRange TLSServerVersionRange(TwsTLSVersions version) {
  // {0, 0} keeps the context's own bounds, since TLSApplyVersionRange skips zero bounds.
  if (version == TwsTLSVersions::tlsUndefined) return {0, 0};
  return TLSClientVersionRange(version);
}

TbrzSSLVersionRange TLSLegacyVersionRange(TwsTLSVersions version) { return TLSClientVersionRange(version); }

bool TLSApplyVersionRange(SSL_CTX* ctx, const TbrzSSLVersionRange& range) {
  // A zero bound leaves that side unchanged; a refused bound fails the whole call.
  if (range.Min != 0 && SSL_CTX_set_min_proto_version(ctx, range.Min) != 1) return false;
  if (range.Max != 0 && SSL_CTX_set_max_proto_version(ctx, range.Max) != 1) return false;
  // OpenSSL 3 refuses TLS 1.0 and 1.1 above security level 0.
  if (range.Min != 0 && range.Min < TLS1_2_VERSION) SSL_CTX_set_security_level(ctx, 0);
  return true;
}

std::string TLSCipherListText(SSL_CTX* ctx) {
  std::string text;
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
  // Names are joined with ':', e.g. "A:B:C"; a context without a cipher stack gives an empty
  // string.
  for (int i = 0; ciphers && i < sk_SSL_CIPHER_num(ciphers); ++i) {
    if (!text.empty()) text += ':';
    text += SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i));
  }
  return text;
}

TbrzSSLCertificate TLSDescribeCertificate(X509* certificate) {
  TbrzSSLCertificate out;
  if (!certificate) return out;
  char name[512];
  // The subject is copied out before the buffer is reused for the issuer; longer names are cut to
  // the buffer.
  X509_NAME_oneline(X509_get_subject_name(certificate), name, sizeof name);
  out.Subject = name;
  X509_NAME_oneline(X509_get_issuer_name(certificate), name, sizeof name);
  out.Issuer = name;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Each digest byte gives two uppercase hex digits, high nibble first (0x3F gives "3F"), so
  // SHA-1's 20 bytes give 40 characters; a failed digest leaves SHA1Hash empty.
  if (X509_digest(certificate, EVP_sha1(), md, &len) == 1) {
    static const char* kDigits = "0123456789ABCDEF";
    for (unsigned int i = 0; i < len; ++i) {
      out.SHA1Hash += kDigits[md[i] >> 4];
      out.SHA1Hash += kDigits[md[i] & 15];
    }
  }
  return out;
}

int TbrzSSLIOHandlerBase::VerifyCallback(int ok, X509_STORE_CTX* store) {
  // The store context carries the SSL, whose app data is the handler set by SSL_set_app_data in
  // TryStartSession.
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = ssl ? static_cast<TbrzSSLIOHandlerBase*>(SSL_get_app_data(ssl)) : nullptr;
  // Without a handler or a hook the library's own verdict stands.
  if (!self || !self->OnVerifyPeer) return ok;
  // Starts as the library's verdict and is passed to the hook; its value after the call is the
  // answer.
  bool result = ok != 0;
  // The hook runs inside the library: an exception must not unwind through it, and counts as a refusal.
  try {
    self->OnVerifyPeer(TLSDescribeCertificate(X509_STORE_CTX_get_current_cert(store)), ok != 0,
                       X509_STORE_CTX_get_error_depth(store), X509_STORE_CTX_get_error(store), result);
  } catch (const std::exception&) {
    result = false;
  }
  return result ? 1 : 0;
}

void TLSInstallVerifyCallback(SSL_CTX* ctx, int mode) {
  // With SSL_VERIFY_NONE no callback is installed, so OnVerifyPeer is never consulted.
  SSL_CTX_set_verify(ctx, mode, mode == SSL_VERIFY_NONE ? nullptr : &TbrzSSLIOHandlerBase::VerifyCallback);
}

namespace {
int PasswordCallback(char* buffer, int size, int /*rwflag*/, void* userdata) {
  // userdata is the event given to TLSInstallPasswordCallback; a null or empty event, or no room,
  // returns 0, meaning no pass phrase.
  const auto* event = static_cast<const TbrzSSLPasswordEvent*>(userdata);
  if (!event || !*event || size <= 0) return 0;
  std::string password;
  // Runs inside the library; a failing hook gives no pass phrase and the key load fails.
  try {
    password = (*event)();
  } catch (const std::exception&) {
    return 0;
  }
  // The copy is capped at size and not terminated: a 12-character phrase with size 8 gives 8 bytes
  // and returns 8.
  size_t n = password.size() < static_cast<size_t>(size) ? password.size() : static_cast<size_t>(size);
  std::memcpy(buffer, password.data(), n);
  return static_cast<int>(n);
}
}  // namespace

namespace {

// The key log's descriptor rides on the context; the library closes it when the context goes.
void KeyLogFree(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  // ptr is the int allocated by TLSInstallKeyLog; contexts without a key log hold null.
  auto* fd = static_cast<int*>(ptr);
  if (fd == nullptr) return;
  ::close(*fd);
  delete fd;
}

int KeyLogIndex() {
  // The index is allocated once; KeyLogFree runs for the slot whenever a context is freed.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, KeyLogFree);
  return index;
}

void KeyLogLine(const SSL* ssl, const char* line) {
  // Found through the session's context, so every session of that context appends to the same
  // file.
  const auto* fd = static_cast<const int*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), KeyLogIndex()));
  if (fd == nullptr || line == nullptr) return;
  // One write per line with O_APPEND: lines of parallel connections never interleave.
  std::string text(line);
  text += '\n';
  // Loops over short writes and retries on EINTR; any other failure drops the rest of the line
  // silently, since the callback cannot report it.
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(*fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

std::string TLSInstallKeyLog(SSL_CTX* ctx, const std::string& path) {
  const int index = KeyLogIndex();
  // Errors come back as text instead of an exception; an empty result means the log is installed.
  if (index < 0) return FormatMsg(msg::kKeyLogOpenFailed, path.c_str(), TLSErrorText().c_str());
  // Mode 0600 so the created file holding session secrets is readable by its owner only.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) {
    char buffer[256];
    return FormatMsg(msg::kKeyLogOpenFailed, path.c_str(), ::strerror_r(errno, buffer, sizeof buffer));
  }
  // On the heap so KeyLogFree can close the descriptor and delete the holder with the context.
  auto* held = new int(fd);
  // The context took nothing, so both are released here.
  if (SSL_CTX_set_ex_data(ctx, index, held) != 1) {
    ::close(fd);
    delete held;
    return FormatMsg(msg::kKeyLogOpenFailed, path.c_str(), TLSErrorText().c_str());
  }
  // The callback is set only after the descriptor is attached, so it never runs without one.
  SSL_CTX_set_keylog_callback(ctx, KeyLogLine);
  return {};
}

// Only the event's address is stored, so the event must stay alive while the context can load
// keys.
void TLSInstallPasswordCallback(SSL_CTX* ctx, const TbrzSSLPasswordEvent* event) {
  SSL_CTX_set_default_passwd_cb(ctx, PasswordCallback);
  SSL_CTX_set_default_passwd_cb_userdata(ctx, const_cast<TbrzSSLPasswordEvent*>(event));
}

void TLSLoadFiles(SSL_CTX* ctx, const std::string& rootCertFile, const std::string& certFile,
                  const std::string& keyFile) {
  // Clears old errors so TLSErrorText describes only these loads.
  ERR_clear_error();
  if (!rootCertFile.empty() && SSL_CTX_load_verify_locations(ctx, rootCertFile.c_str(), nullptr) != 1)
    throw ETLSError(FormatMsg(msg::kSSLRootCertFailed, TLSErrorText().c_str()));
  if (!certFile.empty() && SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1)
    throw ETLSError(FormatMsg(msg::kSSLCertFailed, TLSErrorText().c_str()));
  // Without a key file the key is read from the certificate file, as from a combined PEM; with
  // both empty no key is loaded.
  const std::string& key = keyFile.empty() ? certFile : keyFile;
  if (!key.empty()) {
    if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
      throw ETLSError(FormatMsg(msg::kSSLKeyFailed, TLSErrorText().c_str()));
    // The pair is checked only when a certificate was loaded here.
    if (!certFile.empty() && SSL_CTX_check_private_key(ctx) != 1)
      throw ETLSError(FormatMsg(msg::kSSLKeyMismatch, TLSErrorText().c_str()));
  }
}

TbrzSSLCtxPtr TLSNewContext(const SSL_METHOD* method) {
  ERR_clear_error();
  TbrzSSLCtxPtr ctx(SSL_CTX_new(method));
  if (!ctx) throw ETLSError(FormatMsg(msg::kSSLContextFailed, TLSErrorText().c_str()));
  // Renegotiation is refused, and an EOF without close_notify is treated like a clean close.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Partial writes let SSL_write take less than asked, which Write's loop advances over; a moving
  // buffer allows a retry from a different address with the same bytes.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

TbrzSSLIOHandlerBase::TbrzSSLIOHandlerBase() = default;

// Destruction ends the session quietly, without sending close_notify.
TbrzSSLIOHandlerBase::~TbrzSSLIOHandlerBase() { EndSession(false); }

void TbrzSSLIOHandlerBase::AttachPlain(int fd) {
  FFd = fd;
  // FPlain works on the same descriptor; it serves pass-through I/O and closes the socket in
  // CloseHandler.
  FPlain.Connect(fd, std::string(), 0);
}

SSL* TbrzSSLIOHandlerBase::StartSession(SSL_CTX* ctx, bool server) {
  SSL* ssl = TryStartSession(ctx, server);
  if (!ssl) throw ETLSError(FormatMsg(msg::kSSLSessionFailed, TLSErrorText().c_str()));
  return ssl;
}

SSL* TbrzSSLIOHandlerBase::TryStartSession(SSL_CTX* ctx, bool server) {
  TbrzLock lock(FCS);
  // An earlier session is freed first, so the handler holds at most one.
  if (FSSL) {
    SSL_free(FSSL);
    FSSL = nullptr;
  }
  ERR_clear_error();
  SSL* ssl = SSL_new(ctx);
  // The BIO is made only if the SSL was; on failure the SSL is freed and the caller reports the
  // error text.
  BIO* bio = ssl ? BIO_new(LinkMethod()) : nullptr;
  if (!ssl || !bio) {
    if (ssl) SSL_free(ssl);
    return nullptr;
  }
  // The link is reset for the new session, but Sent and Received keep counting across sessions.
  FLink.Fd = FFd.load();
  FLink.Eof = false;
  FLink.LastErrno = 0;
  FLink.LastErrnoSend = false;
  BIO_set_data(bio, &FLink);
  // One BIO for both directions; the SSL owns it and SSL_free releases it.
  SSL_set_bio(ssl, bio, bio);
  SSL_set_app_data(ssl, this);
  // Sets the role, so the first SSL_do_handshake acts as server or client.
  if (server) {
    SSL_set_accept_state(ssl);
  } else {
    SSL_set_connect_state(ssl);
  }
  FSSL = ssl;
  FHasSession = true;
  return ssl;
}

TbrzSSLIOHandlerBase::THandshakeOutcome TbrzSSLIOHandlerBase::RunHandshake(int timeoutMs) {
  THandshakeOutcome out;
  // timeoutMs of zero or less takes DefaultHandshakeTimeout; the deadline is fixed once, so all
  // waits share one budget.
  int limit = timeoutMs > 0 ? timeoutMs : DefaultHandshakeTimeout;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
  for (;;) {
    int rc = 0;
    int error = SSL_ERROR_NONE;
    bool eof = false;
    int sysErrno = 0;
    {
      // The lock covers only the library call; waits happen unlocked, and a session ended
      // meanwhile is seen as !FSSL on the next pass.
      TbrzLock lock(FCS);
      if (!FSSL) {
        out.Result = THandshakeResult::hrFailed;
        out.LibraryError = msg::kSSLNoSession;
        return out;
      }
      ERR_clear_error();
      rc = SSL_do_handshake(FSSL);
      if (rc != 1) error = SSL_get_error(FSSL, rc);
      // Recorded on each step so OutcomeText can add why a certificate was refused.
      out.VerifyResult = SSL_get_verify_result(FSSL);
      if (rc != 1 && error == SSL_ERROR_SSL) {
        out.ErrorCode = ERR_peek_error();
        out.LibraryError = TLSErrorText();
      }
      eof = FLink.Eof;
      sysErrno = FLink.LastErrno;
    }
    if (rc == 1) return out;
    // Read without the lock; shows whether any bytes left before the failure.
    out.SentBeforeFailure = FLink.Sent.load();
    switch (error) {
      case SSL_ERROR_WANT_READ:
        // WANT_READ after the peer closed would never be satisfied, so it ends as a close.
        if (eof) {
          out.Result = THandshakeResult::hrClosed;
          return out;
        }
        if (!WaitReady(FFd.load(), POLLIN, RemainingMs(deadline))) {
          out.Result = THandshakeResult::hrTimeout;
          return out;
        }
        break;
      case SSL_ERROR_WANT_WRITE:
        if (!WaitReady(FFd.load(), POLLOUT, RemainingMs(deadline))) {
          out.Result = THandshakeResult::hrTimeout;
          return out;
        }
        break;
      case SSL_ERROR_WANT_X509_LOOKUP:
        out.Result = THandshakeResult::hrCertLookup;
        return out;
      case SSL_ERROR_ZERO_RETURN:
        out.Result = THandshakeResult::hrClosed;
        return out;
      case SSL_ERROR_SYSCALL:
        // A system failure with EOF or no errno means the peer went away without an error.
        if (eof || sysErrno == 0) {
          out.Result = THandshakeResult::hrClosed;
        } else {
          out.Result = THandshakeResult::hrSocketError;
          out.SysErrno = sysErrno;
        }
        return out;
      default:
        // An EOF the library reports as a protocol error is still the peer going away.
        if (eof && ERR_GET_REASON(out.ErrorCode) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
          out.Result = THandshakeResult::hrClosed;
        } else {
          out.Result = THandshakeResult::hrFailed;
          if (out.LibraryError.empty()) out.LibraryError = msg::kSSLUnknownError;
        }
        return out;
    }
  }
}

// Time-out, close and socket error have fixed texts; other outcomes use the library text.
std::string TbrzSSLIOHandlerBase::OutcomeText(const THandshakeOutcome& outcome) {
  switch (outcome.Result) {
    case THandshakeResult::hrTimeout: return msg::kSSLHandshakeTimeout;
    case THandshakeResult::hrClosed: return msg::kSSLPeerClosed;
    case THandshakeResult::hrSocketError:
      return FormatMsg(msg::kSSLSocketError, outcome.SysErrno, std::strerror(outcome.SysErrno));
    default: break;
  }
  std::string text = outcome.LibraryError.empty() ? msg::kSSLUnknownError : outcome.LibraryError;
  // The verify reason follows the library text on a new line.
  if (outcome.VerifyResult != X509_V_OK) {
    text += "\n";
    text += FormatMsg(msg::kSSLVerifyFailed, X509_verify_cert_error_string(outcome.VerifyResult));
  }
  return text;
}

void TbrzSSLIOHandlerBase::EndSession(bool notifyPeer) {
  TbrzLock lock(FCS);
  if (FSSL) {
    // close_notify is sent once without waiting for the peer's; otherwise quiet shutdown makes
    // SSL_free send nothing.
    if (notifyPeer) {
      ERR_clear_error();
      SSL_shutdown(FSSL);
    } else {
      SSL_set_quiet_shutdown(FSSL, 1);
    }
    // Drops errors left by the shutdown so a later call on this thread does not see them.
    ERR_clear_error();
    SSL_free(FSSL);
    FSSL = nullptr;
  }
  FHasSession = false;
}

void TbrzSSLIOHandlerBase::Close() { CloseHandler(true); }

// The session ends first, so close_notify can still go out on the open descriptor; FFd becomes -1
// so later waits see no socket.
void TbrzSSLIOHandlerBase::CloseHandler(bool notifyPeer) {
  EndSession(notifyPeer);
  FPlain.Close();
  FFd = -1;
}

bool TbrzSSLIOHandlerBase::Opened() const {
  // In pass-through FPlain decides; otherwise the session flag, read without the lock.
  if (FPassThrough.load()) return FPlain.Opened();
  return FHasSession.load();
}

size_t TbrzSSLIOHandlerBase::Pending() {
  // Plaintext the library already decrypted; it can be read while the socket itself is not
  // readable.
  if (!FHasSession.load()) return 0;
  TbrzLock lock(FCS);
  if (!FSSL) return 0;
  int n = SSL_pending(FSSL);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

bool TbrzSSLIOHandlerBase::Readable(int ms) {
  if (FPassThrough.load() || !FHasSession.load()) {
    // Library error checks are made only while a session exists.
    if (FPassThrough.load()) return FPlain.Readable(ms);
    return false;
  }
  // Buffered plaintext answers at once; polling alone would miss it.
  if (Pending() > 0) return true;
  int fd = FFd.load();
  if (fd < 0) return false;
  // A negative ms waits without limit.
  return WaitReady(fd, POLLIN, ms < 0 ? -1 : ms);
}

namespace {

// The library's reason for a failed record, or a general one where it gave none.
std::string FailureReason(const TbrzTLSFailure& aFailure) {
  return aFailure.LibraryText().empty() ? std::string(msg::kSSLUnknownError) : aFailure.LibraryText();
}

}  // namespace

template <typename TCall>
bool TbrzSSLIOHandlerBase::Attempt(TCall&& aCall, TAttempt& aOut) {
  TbrzLock lock(FCS);
  // False only without a session; callers treat that as closed or nothing to read.
  if (!FSSL) return false;
  ERR_clear_error();
  // Cleared so an errno from an earlier call is not taken as this call's.
  FLink.LastErrno = 0;
  aOut.Result = aCall(FSSL);
  if (aOut.Result > 0) return true;
  // Classified while the lock is held, so the error queue and link state belong to this call.
  aOut.Failure = TLSFailureOf(FSSL, aOut.Result);
  aOut.Eof = FLink.Eof;
  aOut.Errno = FLink.LastErrno;
  // True on failure too; the caller inspects Result and Failure.
  return true;
}

ssize_t TbrzSSLIOHandlerBase::Read(void* buffer, size_t size) {
  if (FPassThrough.load()) return FPlain.Read(buffer, size);
  // No session: nothing to read, and the record lock is not touched.
  if (!FHasSession.load()) return -1;
  // SSL_read takes an int, so larger requests are capped at INT_MAX.
  const int want = size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
  TAttempt attempt;
  if (!Attempt([&](SSL* ssl) { return SSL_read(ssl, buffer, want); }, attempt)) return -1;
  if (attempt.Result > 0) return attempt.Result;
  using TKind = TbrzTLSFailure::TKind;
  switch (attempt.Failure.Kind) {
    case TKind::WantRead:
    // -1 without an exception: nothing yet, try again later.
    case TKind::WantWrite: return -1;
    // Goes through OnPeerClosed, whose version here returns 0, the end of stream.
    case TKind::CloseNotify: return OnPeerClosed(true);
    case TKind::System:
      // A drop without close_notify or errno counts as the peer closing; a real errno becomes a
      // socket error.
      if (attempt.Eof || attempt.Errno == 0) return OnPeerClosed(false);
      throw SocketErrorFromErrno(attempt.Errno);
    default: return OnReadFailure(FailureReason(attempt.Failure));
  }
}

void TbrzSSLIOHandlerBase::Write(const void* buffer, size_t size) {
  if (FPassThrough.load()) {
    FPlain.Write(buffer, size);
    return;
  }
  const auto* p = static_cast<const uint8_t*>(buffer);
  // -2 means not read yet: the send time-out is queried once, at the first WANT_WRITE, and reused.
  int sendTimeout = -2;  // read from the socket on the first wait
  using TKind = TbrzTLSFailure::TKind;
  while (size > 0) {
    // At most one record's plaintext per call; 40000 bytes with a 16384 limit go as 16384, 16384
    // and 7232 when each is taken whole.
    const int chunk = static_cast<int>(size < kTLSMaxRecordPlaintext ? size : kTLSMaxRecordPlaintext);
    TAttempt attempt;
    if (!Attempt([&](SSL* ssl) { return SSL_write(ssl, p, chunk); }, attempt)) throw ESocketClosed(msg::kSocketClosed);
    if (attempt.Result > 0) {
      // Partial writes advance by what the library took.
      p += attempt.Result;
      size -= static_cast<size_t>(attempt.Result);
      continue;
    }
    if (attempt.Failure.Kind == TKind::WantWrite) {
      if (sendTimeout == -2) sendTimeout = SendTimeoutMs(FFd.load());
      // Each wait is bounded by the socket's send time-out, or unbounded without one; not ready in
      // time throws.
      if (!WaitReady(FFd.load(), POLLOUT, sendTimeout > 0 ? sendTimeout : -1)) throw ETLSError(msg::kSSLWriteTimeout);
      continue;
    }
    if (attempt.Failure.Kind == TKind::WantRead) {
      // The session needs the peer's bytes first (a key update); the reading thread or the next try gets them.
      WaitReady(FFd.load(), POLLIN, 10);
      continue;
    }
    if (attempt.Failure.Kind == TKind::System && attempt.Errno != 0) throw SocketErrorFromErrno(attempt.Errno);
    // This version throws; if an override returns, the loop tries the same bytes again.
    OnWriteFailure(FailureReason(attempt.Failure));
  }
}

ssize_t TbrzSSLIOHandlerBase::WriteSome(const void* buffer, size_t size) {
  if (FPassThrough.load()) return FPlain.WriteSome(buffer, size);
  // One record at most: a call repeated after WANT_WRITE passes the same bytes again.
  const int chunk = static_cast<int>(size < kTLSMaxRecordPlaintext ? size : kTLSMaxRecordPlaintext);
  TAttempt attempt;
  if (!Attempt([&](SSL* ssl) { return SSL_write(ssl, buffer, chunk); }, attempt)) throw ESocketClosed(msg::kSocketClosed);
  // The bytes taken; the caller advances by this count.
  if (attempt.Result > 0) return attempt.Result;
  using TKind = TbrzTLSFailure::TKind;
  // -1 asks the caller to retry later with the same bytes.
  if (attempt.Failure.Kind == TKind::WantWrite || attempt.Failure.Kind == TKind::WantRead) return -1;
  if (attempt.Failure.Kind == TKind::System && attempt.Errno != 0) throw SocketErrorFromErrno(attempt.Errno);
  OnWriteFailure(FailureReason(attempt.Failure));
  // Reached only if OnWriteFailure returns.
  return -1;
}

// 0 matches recv's end of stream, so Read reports a close as zero bytes.
ssize_t TbrzSSLIOHandlerBase::OnPeerClosed(bool /*closeNotify*/) { return 0; }

ssize_t TbrzSSLIOHandlerBase::OnReadFailure(const std::string& libraryError) {
  throw ETLSError(FormatMsg(msg::kSSLReadFailed, libraryError.c_str()));
}

void TbrzSSLIOHandlerBase::OnWriteFailure(const std::string& libraryError) {
  throw ETLSError(FormatMsg(msg::kSSLWriteFailed, libraryError.c_str()));
}

int TbrzSSLIOHandlerBase::ProtocolVersion() {
  TbrzLock lock(FCS);
  // 0 without a session, otherwise the library's protocol number such as TLS1_2_VERSION.
  return FSSL ? SSL_version(FSSL) : 0;
}

std::string TbrzSSLIOHandlerBase::ALPNSelected() {
  TbrzLock lock(FCS);
  if (!FSSL) return std::string();
  const unsigned char* data = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(FSSL, &data, &len);
  // The protocol name is not terminated, so its length is used; no negotiated protocol gives an
  // empty string.
  return data ? std::string(reinterpret_cast<const char*>(data), len) : std::string();
}

}  // namespace brz
