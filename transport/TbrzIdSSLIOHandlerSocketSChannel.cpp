// The platform handler (on OpenSSL): its status and algorithm tables, session start with the version
// and cipher settings, and connection information. Certificates and keys are in
// TbrzIdSSLIOHandlerSocketSChannelCerts.cpp.
#include "transport/TbrzIdSSLIOHandlerSocketSChannel.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <poll.h>

#include <cerrno>
#include <mutex>

#include "transport/TLSMessages.h"
#include "transport/TbrzIdSSLIOHandlerSocketOpenSSL.h"

namespace brz {

namespace {

// The most recent error text of any handler in the process, readable through TLSSChannelLastError.
struct TLastState {
  std::mutex Lock;  // guards every member
  std::string Error;
};

TLastState& LastState() {
  static TLastState state;
  return state;
}

// Eight upper-case hexadecimal digits, e.g. 26 gives "0000001A".
std::string Hex8(uint32_t value) { return FormatMsg("%08X", value); }

// The host part of a URI ("wss://host:443/path" -> "host"); empty when it has none.
std::string UriHost(const std::string& uri) {
  // Returns empty when the text has no "://", e.g. "host:443".
  size_t start = uri.find("://");
  if (start == std::string::npos) return std::string();
  start += 3;
  size_t at = uri.find('@', start);
  size_t slash = uri.find_first_of("/?#", start);
  if (at != std::string::npos && (slash == std::string::npos || at < slash)) start = at + 1;
  if (start < uri.size() && uri[start] == '[') {
    size_t close = uri.find(']', start);
    return close == std::string::npos ? std::string() : uri.substr(start + 1, close - start - 1);
  }
  size_t end = uri.find_first_of(":/?#", start);
  return uri.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Category of an algorithm for the cipher restriction, and its library alias.
enum class TAlgKind : uint8_t { akNone, akCipher, akHash, akExchange, akSignature };
struct TAlgAlias {
  uint32_t Id;
  TAlgKind Kind;
  const char* Alias;
};
// Links an algorithm id to a cipher-string alias of the library in one category. Ids not listed
// here, such as CALG_SHA_512's, add nothing to the restriction. Two exchange ids share "kECDHE".
constexpr TAlgAlias kAliases[] = {
    {0x6603, TAlgKind::akCipher, "3DES"},    {0x6611, TAlgKind::akCipher, "AES"},
    {0x660e, TAlgKind::akCipher, "AES128"},  {0x6610, TAlgKind::akCipher, "AES256"},
    {0x6601, TAlgKind::akCipher, "DES"},     {0x6801, TAlgKind::akCipher, "RC4"},
    {0x6602, TAlgKind::akCipher, "RC2"},     {0x8004, TAlgKind::akHash, "SHA1"},
    {0x800c, TAlgKind::akHash, "SHA256"},    {0x800d, TAlgKind::akHash, "SHA384"},
    {0x8003, TAlgKind::akHash, "MD5"},       {0xa400, TAlgKind::akExchange, "kRSA"},
    {0xaa02, TAlgKind::akExchange, "kDHE"},  {0xae06, TAlgKind::akExchange, "kECDHE"},
    {0xaa05, TAlgKind::akExchange, "kECDHE"}, {0x2203, TAlgKind::akSignature, "aECDSA"},
    {0x2400, TAlgKind::akSignature, "aRSA"}, {0x2200, TAlgKind::akSignature, "aDSS"},
};

// GCM, CBC and CCM of one key size share one id. Any other cipher gives 0, which no table entry
// carries, so its name comes out empty.
uint32_t CipherIdFromNid(int nid) {
  switch (nid) {
    case NID_aes_128_gcm:
    case NID_aes_128_cbc:
    case NID_aes_128_ccm: return 0x660e;
    case NID_aes_256_gcm:
    case NID_aes_256_cbc:
    case NID_aes_256_ccm: return 0x6610;
    case NID_des_ede3_cbc: return 0x6603;
    case NID_rc4: return 0x6801;
    case NID_des_cbc: return 0x6601;
    default: return 0;
  }
}

// Maps a digest to the id of the same digest in TLSSChannelAlgorithms; an unknown digest gives 0.
uint32_t HashIdFromNid(int nid) {
  switch (nid) {
    case NID_sha1: return 0x8004;
    case NID_sha256: return 0x800c;
    case NID_sha384: return 0x800d;
    case NID_sha512: return 0x800e;
    case NID_md5: return 0x8003;
    default: return 0;
  }
}

// Only these three exchanges are named; any other gives 0 and an empty exchange name.
uint32_t ExchangeIdFromNid(int nid) {
  switch (nid) {
    case NID_kx_ecdhe: return 0xae06;
    case NID_kx_dhe: return 0xaa02;
    case NID_kx_rsa: return 0xa400;
    default: return 0;
  }
}

}  // namespace

// Setting tls1_3 pins both bounds to TLS 1.3. Every other setting gives TLS 1.2 as the lower bound
// and 0 as the upper one.
TbrzSSLVersionRange TLSNewerVersionRange(TwsTLSVersions version) {
  if (version == TwsTLSVersions::tls1_3) return {TLS1_3_VERSION, TLS1_3_VERSION};
  return {TLS1_2_VERSION, 0};
}

// Puts a chain status into words. A status not listed, including kTrustEFail, gets the
// "unsupported or unknown" wording.
std::string TLSChainStatusReason(uint32_t status) {
  switch (status) {
    case kCertEUntrustedRoot: return msg::kSChReasonUntrusted;
    case kCertEExpired: return msg::kSChReasonExpired;
    case kCertECNNoMatch: return msg::kSChReasonNameMismatch;
    case kCryptERevoked: return msg::kSChReasonRevoked;
    case kCertEWrongUsage: return msg::kSChReasonWrongUsage;
    case kTrustECertSignature: return msg::kSChReasonSignature;
    case kCertEChaining: return msg::kSChReasonChaining;
    case kSecENoCredentials: return msg::kSChReasonNoCertificate;
    default: return msg::kSChReasonOther;
  }
}

// Example: kCertEUntrustedRoot with X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN gives "certificate not
// trusted: unknown CA: " followed by the library's text for that code.
std::string TLSVerifyReason(uint32_t status, long verifyResult) {
  const std::string words = TLSChainStatusReason(status);
  // A name mismatch says all there is; other verdicts tell apart what one status covers.
  if (verifyResult == X509_V_OK || status == kCertECNNoMatch) return words;
  return FormatMsg(msg::kSChReasonDetail, words.c_str(), X509_verify_cert_error_string(verifyResult));
}

// Code 0 or a code with no registered reason gives an empty string, which callers take as "no
// reason to add".
std::string TLSLibraryReason(unsigned long errorCode) {
  if (errorCode == 0) return std::string();
  // The library's texts are loaded on first need only (a session that never fails never loads them).
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  const char* reason = ERR_reason_error_string(errorCode);
  return reason ? std::string(reason) : std::string();
}

// An error from outside the SSL library, or no error at all, counts as an internal error. SSL
// reasons are grouped as version problems (unsupported function), cipher problems (algorithm
// mismatch), and everything else (illegal message).
uint32_t TLSSChannelStatusFromLibrary(unsigned long errorCode) {
  if (errorCode == 0 || ERR_GET_LIB(errorCode) != ERR_LIB_SSL) return kSecEInternalError;
  switch (ERR_GET_REASON(errorCode)) {
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
    case SSL_R_WRONG_SSL_VERSION:
    case SSL_R_VERSION_TOO_LOW:
    case SSL_R_VERSION_TOO_HIGH: return kSecEUnsupportedFunction;
    case SSL_R_NO_SHARED_CIPHER:
    case SSL_R_NO_CIPHERS_AVAILABLE:
    case SSL_R_NO_CIPHER_MATCH: return kSecEAlgorithmMismatch;
    default: return kSecEIllegalMessage;
  }
}

// Folds the library's verify codes into the chain statuses that TLSChainStatusReason puts into
// words. X509_V_OK gives 0, and any code not listed gives kTrustEFail.
uint32_t TLSSChannelStatusFromVerify(long verifyResult) {
  switch (verifyResult) {
    case X509_V_OK: return 0;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED: return kCertEUntrustedRoot;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return kCertECNNoMatch;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: return kCertEExpired;
    case X509_V_ERR_CERT_REVOKED: return kCryptERevoked;
    case X509_V_ERR_INVALID_PURPOSE: return kCertEWrongUsage;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE: return kTrustECertSignature;
    case X509_V_ERR_CERT_CHAIN_TOO_LONG:
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED: return kCertEChaining;
    default: return kTrustEFail;
  }
}

// Built once on first use and shared for reading only. Lookups run in table order, so where two
// names share an id, as CALG_SHA and CALG_SHA1 do, the first one listed wins a lookup by id.
const std::vector<TbrzSChannelAlgorithm>& TLSSChannelAlgorithms() {
  static const std::vector<TbrzSChannelAlgorithm> table = {
      {"CALG_3DES", 0x6603}, {"CALG_3DES_112", 0x6609}, {"CALG_AES", 0x6611}, {"CALG_AES_128", 0x660e},
      {"CALG_AES_192", 0x660f}, {"CALG_AES_256", 0x6610}, {"CALG_AGREEDKEY_ANY", 0xaa03},
      {"CALG_CYLINK_MEK", 0x660c}, {"CALG_DES", 0x6601}, {"CALG_DESX", 0x6604}, {"CALG_DH_EPHEM", 0xaa02},
      {"CALG_DH_SF", 0xaa01}, {"CALG_DSS_SIGN", 0x2200}, {"CALG_ECDH", 0xaa05}, {"CALG_ECDH_EPHEM", 0xae06},
      {"CALG_ECDSA", 0x2203}, {"CALG_ECMQV", 0xa001}, {"CALG_HASH_REPLACE_OWF", 0x800b},
      {"CALG_HUGHES_MD5", 0xa003}, {"CALG_HMAC", 0x8009}, {"CALG_KEA_KEYX", 0xaa04}, {"CALG_MAC", 0x8005},
      {"CALG_MD2", 0x8001}, {"CALG_MD4", 0x8002}, {"CALG_MD5", 0x8003}, {"CALG_NO_SIGN", 0x2000},
      {"CALG_OID_INFO_CNG_ONLY", 0xffffffff}, {"CALG_OID_INFO_PARAMETERS", 0xfffffffe},
      {"CALG_PCT1_MASTER", 0x4c04}, {"CALG_RC2", 0x6602}, {"CALG_RC4", 0x6801}, {"CALG_RC5", 0x660d},
      {"CALG_RSA_KEYX", 0xa400}, {"CALG_RSA_SIGN", 0x2400}, {"CALG_SCHANNEL_ENC_KEY", 0x4c07},
      {"CALG_SCHANNEL_MAC_KEY", 0x4c03}, {"CALG_SCHANNEL_MASTER_HASH", 0x4c02}, {"CALG_SEAL", 0x6802},
      {"CALG_SHA", 0x8004}, {"CALG_SHA1", 0x8004}, {"CALG_SHA_256", 0x800c}, {"CALG_SHA_384", 0x800d},
      {"CALG_SHA_512", 0x800e}, {"CALG_SKIPJACK", 0x660a}, {"CALG_SSL2_MASTER", 0x4c05},
      {"CALG_SSL3_MASTER", 0x4c01}, {"CALG_SSL3_SHAMD5", 0x8008}, {"CALG_TEK", 0x660b},
      {"CALG_TLS1_MASTER", 0x4c06}, {"CALG_TLS1PRF", 0x800a},
  };
  return table;
}

// An unknown name, or an empty one, gives 0, which callers treat as "not found".
uint32_t TLSSChannelAlgorithmId(const std::string& name) {
  for (const auto& a : TLSSChannelAlgorithms()) {
    if (name == a.Name) return a.Id;
  }
  return 0;
}

std::string TLSSChannelAlgorithmName(uint32_t id) {
  for (const auto& a : TLSSChannelAlgorithms()) {
    if (a.Id == id) return a.Name;
  }
  return std::string();
}

// Turns a colon-separated list of algorithm names into a library cipher string by crossing the
// categories that were found. For example, "CALG_AES_128:CALG_AES_256:CALG_SHA1" gives
// "AES128+SHA1:AES256+SHA1". A list with no known name gives an empty string, which leaves the
// library's default in place.
std::string TLSSChannelCipherString(const std::string& cipherList) {
  // Within a category the found algorithms are alternatives; categories restrict each other.
  std::vector<std::vector<std::string>> kinds(5);
  size_t start = 0;
  // Using "<=" lets an empty list, or a trailing colon, still produce a last (empty) name, which
  // the lookup then ignores.
  while (start <= cipherList.size()) {
    size_t end = cipherList.find(':', start);
    std::string name = cipherList.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (uint32_t id = TLSSChannelAlgorithmId(name)) {
      for (const auto& alias : kAliases) {
        // The alias kind is used as the index, so the five vectors follow the order of TAlgKind;
        // akNone's slot is never filled.
        if (alias.Id == id) kinds[static_cast<size_t>(alias.Kind)].push_back(alias.Alias);
      }
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // Starting from one empty prefix means the first category that was found supplies the
  // combinations unprefixed, and categories that were not found are skipped.
  std::vector<std::string> combos{std::string()};
  for (const auto& kind : kinds) {
    if (kind.empty()) continue;
    std::vector<std::string> next;
    for (const auto& prefix : combos) {
      for (const auto& alias : kind) next.push_back(prefix.empty() ? alias : prefix + "+" + alias);
    }
    combos.swap(next);
  }
  std::string out;
  for (const auto& c : combos) {
    if (c.empty()) continue;
    if (!out.empty()) out += ':';
    out += c;
  }
  return out;
}

std::string TLSSChannelLastError() {
  std::lock_guard<std::mutex> guard(LastState().Lock);
  return LastState().Error;
}

// Sets no session; a session exists only after a successful Connect or SetPassThrough.
TbrzIdSSLIOHandlerSocketSChannel::TbrzIdSSLIOHandlerSocketSChannel() = default;

// Ending the session here means a handler destroyed while connected still ends its session.
TbrzIdSSLIOHandlerSocketSChannel::~TbrzIdSSLIOHandlerSocketSChannel() { EndSession(false); }

// The handler's own lock is released before the shared one is taken, so the two locks are never
// held at the same time.
void TbrzIdSSLIOHandlerSocketSChannel::SetError(const std::string& text, uint32_t status) {
  {
    std::lock_guard<std::mutex> guard(FErrorLock);
    FError = text;
    FStatus = status;
  }
  std::lock_guard<std::mutex> guard(LastState().Lock);
  LastState().Error = text;
}

void TbrzIdSSLIOHandlerSocketSChannel::SetChainStatus(uint32_t status) {
  std::lock_guard<std::mutex> guard(FErrorLock);
  FChainStatus = status;
}

std::string TbrzIdSSLIOHandlerSocketSChannel::LastError() const {
  std::lock_guard<std::mutex> guard(FErrorLock);
  return FError;
}

uint32_t TbrzIdSSLIOHandlerSocketSChannel::LastChainStatus() const {
  std::lock_guard<std::mutex> guard(FErrorLock);
  return FChainStatus;
}

// Host and timeout are kept for SessionStart, which reads them, and SetPassThrough can start a
// session later on the same descriptor.
void TbrzIdSSLIOHandlerSocketSChannel::Connect(int fd, const std::string& host, int timeoutMs) {
  EndSession(false);
  AttachPlain(fd);
  FHost = host;
  FTimeout = timeoutMs;
  StartSSL();
}

void TbrzIdSSLIOHandlerSocketSChannel::StartSSL() {
  if (PassThrough()) return;
  // The thrown error carries the start failure's text behind the fixed prefix, together with the
  // chain status that verification recorded, or 0 if verification did not run.
  if (!SessionStart()) throw SChannelError(std::string(msg::kSChannelInitError) + LastError(), LastChainStatus());
}

void TbrzIdSSLIOHandlerSocketSChannel::SetPassThrough(bool value) {
  bool was = PassThrough();
  TbrzSSLIOHandlerBase::SetPassThrough(value);
  // Only a change from pass-through to TLS on an attached descriptor starts the handshake. Turning
  // pass-through on does not end a running session.
  if (was && !value && Fd() >= 0) StartSSL();
}

bool TbrzIdSSLIOHandlerSocketSChannel::Connected() const {
  if (PassThrough()) return Fd() >= 0;
  return HasSession();
}

// While pass-through is on, or before a session exists, readiness is the descriptor's own. A poll
// error counts as "not readable" here.
bool TbrzIdSSLIOHandlerSocketSChannel::Readable(int ms) {
  if (PassThrough() || !HasSession()) {
    int fd = Fd();
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms < 0 ? -1 : ms) > 0;
  }
  return TbrzSSLIOHandlerBase::Readable(ms);
}

void TbrzIdSSLIOHandlerSocketSChannel::Close() {
  CloseHandler(false);
  // The cached connection information is dropped so that GetInfo reads it again for the next
  // session.
  FInfo.reset();
}

// A new handler with default settings; none of this handler's settings are carried over.
std::unique_ptr<TbrzIdSSLIOHandlerSocketSChannel> TbrzIdSSLIOHandlerSocketSChannel::Clone() const {
  return std::make_unique<TbrzIdSSLIOHandlerSocketSChannel>();
}

// Starts a session on the attached descriptor: it resets the error state, builds a context,
// chooses the target name, runs the handshake, then checks the server by hand. Every failure sets
// the error text and status and returns false, and StartSSL turns that into an exception.
bool TbrzIdSSLIOHandlerSocketSChannel::SessionStart() {
  {
    std::lock_guard<std::mutex> guard(FErrorLock);
    // Reset so that a failure before verification reports 0 rather than a chain status left by an
    // earlier session.
    FChainStatus = 0;
  }
  FInfo.reset();
  SetError(std::string());
  // The callback runs before any setting is read, so settings it changes apply to this session.
  if (OnCredentials) OnCredentials();

  // Credentials: the context with the legacy version table, the cipher restriction and the roots.
  ERR_clear_error();
  FCtx.reset(SSL_CTX_new(TLS_client_method()));
  if (!FCtx) {
    SetError(msg::kSChAcquireCredentials + Hex8(kSecEInternalError), kSecEInternalError);
    return false;
  }
  SSL_CTX* ctx = FCtx.get();
  // With IGNORE_UNEXPECTED_EOF, a connection cut without a close notify reads as an orderly end
  // instead of a library error.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // These modes let a write return after part of its buffer and accept the retry from another
  // address, as WriteSome's callers need.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  const bool legacy = CredentialFormat == TbrzSChannelCredentialFormat::scfLegacy;
  // Only the legacy format turns CipherList, which holds algorithm names, into a restriction; the
  // newer format ignores it and takes the version range from TLSNewerVersionRange.
  std::string ciphers = legacy ? TLSSChannelCipherString(CipherList) : std::string();
  if (!TLSApplyVersionRange(ctx, legacy ? TLSLegacyVersionRange(TLSVersion) : TLSNewerVersionRange(TLSVersion)) ||
      (!ciphers.empty() && SSL_CTX_set_cipher_list(ctx, ciphers.c_str()) != 1)) {
    ERR_clear_error();
    // A version failure and a cipher failure both report an algorithm mismatch, as if credential
    // acquisition had refused them.
    SetError(msg::kSChAcquireCredentials + Hex8(kSecEAlgorithmMismatch), kSecEAlgorithmMismatch);
    return false;
  }
  // Both helpers set their own error text before returning false.
  if (!ApplyLibraryCiphers(ctx) || !LoadFiles(ctx)) return false;
  if (!KeyLogFile.empty()) {
    const std::string problem = TLSInstallKeyLog(ctx, KeyLogFile);
    if (!problem.empty()) {
      ERR_clear_error();
      SetError(problem, kSecEInternalError);
      return false;
    }
  }
  // Server validation is manual (after the handshake), as the platform's flags ask.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // CAs named by the settings (loaded by LoadFiles) are the only ones trusted; else the platform's roots.
  const bool ownRoots = !RootCertFile.empty() || !RootCertPath.empty();
  // The platform's roots are gathered only when verifying without roots named in the settings.
  // They come from the library's default paths, TLSTrustedCAFiles, and the current user's Root
  // store. Errors from these loads are cleared and do not stop the start.
  if (Certificate.VerifyCertificate && !ownRoots) {
    SSL_CTX_set_default_verify_paths(ctx);
    for (const auto& file : TLSTrustedCAFiles()) SSL_CTX_load_verify_locations(ctx, file.c_str(), nullptr);
    if (auto roots = TLSOpenStore(TLSCertStoreDir(TbrzSChannelCertStorePath::scspStoreCurrentUser,
                                                  TbrzSChannelCertStoreName::scsnRoot))) {
      for (auto& entry : *roots) X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), entry.Certificate.get());
    }
    ERR_clear_error();
  }
  // The client certificate is chosen during the handshake by this callback, which sets the error
  // text itself when no certificate is found.
  SSL_CTX_set_client_cert_cb(ctx, &TbrzIdSSLIOHandlerSocketSChannel::ClientCertCallback);

  // Target name: the host of URIToCheck, else the connected host.
  std::string checked = URIToCheck.empty() ? std::string() : UriHost(URIToCheck);
  FTargetName = checked.empty() ? FHost : checked;

  SSL* ssl = TryStartSession(ctx, false);
  if (!ssl) {
    ERR_clear_error();
    SetError(msg::kSChFirstInitialize + Hex8(kSecEInternalError), kSecEInternalError);
    return false;
  }
  if (!FTargetName.empty() && !TLSIsIPAddress(FTargetName)) SSL_set_tlsext_host_name(ssl, FTargetName.c_str());
  // The host check is set only when verifying. VerifyServer runs after the handshake, since the
  // context verifies nothing during it.
  if (Certificate.VerifyCertificate && !FTargetName.empty()) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (TLSIsIPAddress(FTargetName)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, FTargetName.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, FTargetName.c_str(), 0);
    }
  }
  // ALPN offer: each non-empty protocol (at most 255 bytes) as length byte and bytes.
  std::vector<unsigned char> alpn;
  // Example: {"h2", "http/1.1"} gives the 12 bytes 2 'h' '2' 8 'h' 't' 't' 'p' '/' '1' '.' '1'.
  // Empty names, and names over 255 bytes, are skipped without any error.
  for (const auto& protocol : ALPNProtocols) {
    if (protocol.empty() || protocol.size() > 255) continue;
    alpn.push_back(static_cast<unsigned char>(protocol.size()));
    alpn.insert(alpn.end(), protocol.begin(), protocol.end());
  }
  if (!alpn.empty()) SSL_set_alpn_protos(ssl, alpn.data(), static_cast<unsigned int>(alpn.size()));

  THandshakeOutcome outcome = RunHandshake(FTimeout);
  bool ok = true;
  switch (outcome.Result) {
    case THandshakeResult::hrDone: break;
    case THandshakeResult::hrCertLookup: ok = false; break;  // the certificate selection set the text
    case THandshakeResult::hrTimeout:
      // A timeout is reported as a receive that returned ETIMEDOUT, in hexadecimal, followed by
      // the system's wording.
      SetError(msg::kSChRecvReturns + Hex8(ETIMEDOUT) + SystemReason(ETIMEDOUT), ETIMEDOUT);
      ok = false;
      break;
    case THandshakeResult::hrClosed:
      // The peer closing during the handshake reads as a receive that returned 0.
      SetError(msg::kSChRecvReturns + Hex8(0) + SystemReason(0));
      ok = false;
      break;
    case THandshakeResult::hrSocketError:
      // Before any handshake byte has gone out, or on EPIPE, the failure is the send's; otherwise
      // it is the receive's. The send status is written in decimal, while the receive status is
      // written as eight hexadecimal digits.
      if (WireBytesSent() == 0 || outcome.SysErrno == EPIPE) {
        SetError(msg::kSChSendReturns + std::to_string(outcome.SysErrno) + SystemReason(outcome.SysErrno),
                 static_cast<uint32_t>(outcome.SysErrno));
      } else {
        SetError(msg::kSChRecvReturns + Hex8(static_cast<uint32_t>(outcome.SysErrno)) + SystemReason(outcome.SysErrno),
                 static_cast<uint32_t>(outcome.SysErrno));
      }
      ok = false;
      break;
    case THandshakeResult::hrFailed: {
      // Whether any byte had been sent before the failure selects the "First call" wording. The
      // status comes from the library error code alone, so the reason text is added to tell causes
      // apart.
      uint32_t status = TLSSChannelStatusFromLibrary(outcome.ErrorCode);
      std::string text =
          (outcome.SentBeforeFailure == 0 ? msg::kSChFirstInitialize : msg::kSChInitialize) + Hex8(status);
      // The status alone names no cause: the library's reason follows it.
      const std::string reason = TLSLibraryReason(outcome.ErrorCode);
      if (!reason.empty()) text = FormatMsg(msg::kSChStatusReason, text.c_str(), reason.c_str());
      SetError(text, status);
      ok = false;
      break;
    }
  }
  // Verification runs only after a completed handshake, and VerifyServer sets its own text and
  // chain status.
  if (ok && Certificate.VerifyCertificate) ok = VerifyServer();
  if (!ok) {
    // Every failure ends the half-built session, so HasSession reports false after a false return.
    EndSession(false);
    return false;
  }
  return true;
}

// Splits LibraryCipherList into TLS 1.3 suites, which are names starting with "TLS_", and classic
// cipher names. For example, "ECDHE-RSA-AES128-GCM-SHA256:TLS_AES_128_GCM_SHA256" sets one name of
// each kind. Empty names such as those from "::" are dropped. An empty list changes nothing.
bool TbrzIdSSLIOHandlerSocketSChannel::ApplyLibraryCiphers(SSL_CTX* ctx) {
  if (LibraryCipherList.empty()) return true;
  std::string classic;
  std::string suites;
  size_t start = 0;
  while (start <= LibraryCipherList.size()) {
    size_t end = LibraryCipherList.find(':', start);
    std::string name = LibraryCipherList.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!name.empty()) {
      std::string& list = name.rfind("TLS_", 0) == 0 ? suites : classic;
      if (!list.empty()) list += ':';
      list += name;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // Each part restricts its own protocol generation; the other keeps the library's default.
  ERR_clear_error();
  bool ok = classic.empty() || SSL_CTX_set_cipher_list(ctx, classic.c_str()) == 1;
  ok = ok && (suites.empty() || SSL_CTX_set_ciphersuites(ctx, suites.c_str()) == 1);
  // The queue is cleared either way, so a rejected list leaves no entry for a later failure
  // classification to pick up.
  ERR_clear_error();
  if (ok) return true;
  SetError(FormatMsg(msg::kSChNoCipher, LibraryCipherList.c_str()), kSecEAlgorithmMismatch);
  return false;
}

// Worked out once per session from the current session under the record lock, then cached until
// Close or the next start. Without a session it returns nullopt and caches nothing.
std::optional<TbrzSChannelConnectionInfo> TbrzIdSSLIOHandlerSocketSChannel::GetInfo() {
  if (FInfo) return FInfo;
  TbrzLock lock(FCS);
  SSL* ssl = CurrentSession();
  if (!ssl) return std::nullopt;
  TbrzSChannelConnectionInfo info;
  switch (SSL_version(ssl)) {
    case TLS1_VERSION: info.Protocol = TwsTLSVersions::tls1_0; break;
    case TLS1_1_VERSION: info.Protocol = TwsTLSVersions::tls1_1; break;
    case TLS1_2_VERSION: info.Protocol = TwsTLSVersions::tls1_2; break;
    case TLS1_3_VERSION: info.Protocol = TwsTLSVersions::tls1_3; break;
    default: break;
  }
  if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl)) {
    int bits = 0;
    SSL_CIPHER_get_bits(cipher, &bits);
    info.CiperStrength = static_cast<uint32_t>(bits);
    info.CipherId = CipherIdFromNid(SSL_CIPHER_get_cipher_nid(cipher));
    int digest = SSL_CIPHER_get_digest_nid(cipher);
    // AEAD suites report no digest, so the handshake digest stands in. For example,
    // TLS_AES_256_GCM_SHA384 gives SHA384, so HashId 0x800d and HashStrength 48*8 = 384.
    if (digest == NID_undef) {
      if (const EVP_MD* md = SSL_CIPHER_get_handshake_digest(cipher)) digest = EVP_MD_get_type(md);
    }
    info.HashId = HashIdFromNid(digest);
    if (const EVP_MD* md = EVP_get_digestbynid(digest)) info.HashStrength = static_cast<uint32_t>(EVP_MD_get_size(md) * 8);
    info.ExchangeId = ExchangeIdFromNid(SSL_CIPHER_get_kx_nid(cipher));
  }
  EVP_PKEY* tmp = nullptr;
  // The bit size of the peer's ephemeral key gives the exchange strength. The key is freed here
  // because this call hands over a reference.
  if (SSL_get_peer_tmp_key(ssl, &tmp) == 1 && tmp) {
    info.ExchangeStrength = static_cast<uint32_t>(EVP_PKEY_get_bits(tmp));
    EVP_PKEY_free(tmp);
  }
  ERR_clear_error();
  // Ids that are 0 or unknown give empty names. An id shared by two names, such as SHA1's, takes
  // the first name in the table.
  info.Cipher = TLSSChannelAlgorithmName(info.CipherId);
  info.Hash = TLSSChannelAlgorithmName(info.HashId);
  info.Exchange = TLSSChannelAlgorithmName(info.ExchangeId);
  FInfo = info;
  return FInfo;
}

// A close notify is recorded in the platform's wording. Both an orderly close and an abrupt one
// return 0, which reads as end of stream.
ssize_t TbrzIdSSLIOHandlerSocketSChannel::OnPeerClosed(bool closeNotify) {
  if (closeNotify) SetError(msg::kSChDecryptExpired);
  return 0;
}

// The library's own text is dropped; only the platform wording is kept as the last error.
ssize_t TbrzIdSSLIOHandlerSocketSChannel::OnReadFailure(const std::string& /*libraryError*/) {
  // A record that does not decrypt ends the connection like a close.
  SetError(msg::kSChDecryptFailure);
  return 0;
}

// A failed encryption is recorded with its status and then rethrown as a socket error to the
// writer.
void TbrzIdSSLIOHandlerSocketSChannel::OnWriteFailure(const std::string& /*libraryError*/) {
  std::string text = msg::kSChEncrypt + Hex8(kSecEEncryptFailure);
  SetError(text, kSecEEncryptFailure);
  throw ESocketError(text);
}

}  // namespace brz
