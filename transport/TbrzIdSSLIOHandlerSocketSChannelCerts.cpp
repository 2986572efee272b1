// The platform handler's certificates and keys: loading the configured files, judging the server's
// chain and choosing the client certificate when the server asks for one.
#include "transport/TbrzIdSSLIOHandlerSocketSChannel.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "transport/TLSMessages.h"
#include "transport/TbrzIdSSLIOHandlerSocketOpenSSL.h"

namespace brz {

namespace {

// Formats a status as eight upper-case hexadecimal digits, zero-padded: 0x80090302 gives
// "80090302" and 0x1A gives "0000001A".
std::string Hex8(uint32_t value) { return FormatMsg("%08X", value); }

// Turns pairs of hexadecimal digits into bytes, in either case: "0aFF" gives {0x0A, 0xFF}. The
// result is true only when every pair is valid and the length is even.
bool HexToBytes(const std::string& hex, std::vector<uint8_t>& out) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  // The i + 1 bound never reads past the end. An odd trailing digit is left unconverted, and the
  // final check then returns false: "0aF" yields {0x0A} and false.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int hi = digit(hex[i]);
    int lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return hex.size() % 2 == 0;
}

// Why path cannot be read as a file: empty when it can.
std::string FileProblem(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
  // stat succeeds on a directory, so the directory case needs its own check before the readability
  // test.
  if (S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
  if (::access(path.c_str(), R_OK) != 0) return std::strerror(errno);
  return std::string();
}

std::string DirectoryProblem(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return msg::kSChNotADirectory;
  // The directory must be readable and searchable (R_OK | X_OK) for the library to look up hashed
  // certificate names in it.
  if (::access(path.c_str(), R_OK | X_OK) != 0) return std::strerror(errno);
  return std::string();
}

// An encrypted PEM key says so in its armour ("ENCRYPTED PRIVATE KEY" or "Proc-Type: 4,ENCRYPTED").
bool PEMKeyEncrypted(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An unreadable file yields empty text and so counts as not encrypted.
  return text.find("ENCRYPTED") != std::string::npos;
}

struct TPKeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

}  // namespace

// Each failure clears the library's error queue and records a text and a status, then returns
// false. The client certificate and key are loaded only when both KeyFile and CertFile are set;
// otherwise CertFile is treated as PKCS #12 by ClientCertCallback.
bool TbrzIdSSLIOHandlerSocketSChannel::LoadFiles(SSL_CTX* ctx) {
  ERR_clear_error();
  if (!RootCertFile.empty()) {
    std::string problem = FileProblem(RootCertFile);
    if (problem.empty() && SSL_CTX_load_verify_locations(ctx, RootCertFile.c_str(), nullptr) != 1)
      problem = msg::kSChNoCertificateInFile;
    if (!problem.empty()) {
      ERR_clear_error();
      // CA-file failures carry kSecEInternalError, while certificate and key failures below carry
      // kSecEUnknownCredentials.
      SetError(FormatMsg(msg::kSChCAFileFailed, RootCertFile.c_str(), problem.c_str()), kSecEInternalError);
      return false;
    }
  }
  if (!RootCertPath.empty()) {
    std::string problem = DirectoryProblem(RootCertPath);
    if (problem.empty() && SSL_CTX_load_verify_locations(ctx, nullptr, RootCertPath.c_str()) != 1)
      problem = TLSErrorText();
    if (!problem.empty()) {
      ERR_clear_error();
      SetError(FormatMsg(msg::kSChCAPathFailed, RootCertPath.c_str(), problem.c_str()), kSecEInternalError);
      return false;
    }
  }
  if (KeyFile.empty() || Certificate.CertFile.empty()) return true;
  const std::string& certFile = Certificate.CertFile;
  std::string problem = FileProblem(certFile);
  if (problem.empty() && SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1)
    problem = msg::kSChNoCertificateInFile;
  if (!problem.empty()) {
    ERR_clear_error();
    SetError(FormatMsg(msg::kSChCertFileFailed, certFile.c_str(), problem.c_str()), kSecEUnknownCredentials);
    return false;
  }
  problem = FileProblem(KeyFile);
  std::unique_ptr<EVP_PKEY, TPKeyDeleter> key;
  if (problem.empty()) {
    BIO* bio = BIO_new_file(KeyFile.c_str(), "rb");
    if (bio) {
      // A pass phrase given as text: the library never asks on the terminal, even when it is empty.
      std::string password = Certificate.CertFilePassword;
      // The copy gives PEM_read_bio_PrivateKey a pass-phrase buffer that is used directly, because
      // no callback is passed.
      key.reset(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, password.data()));
      BIO_free(bio);
    }
    // Decoding errors are dropped here so that they cannot leak into a later error text.
    ERR_clear_error();
    if (!key) {
      // A key that fails to load and carries an encrypted armour is reported as a wrong pass
      // phrase rather than a missing key.
      if (PEMKeyEncrypted(KeyFile)) {
        SetError(FormatMsg(msg::kSChKeyPassword, KeyFile.c_str()), kSecEUnknownCredentials);
        return false;
      }
      problem = msg::kSChNoKeyInFile;
    }
  }
  if (!problem.empty()) {
    SetError(FormatMsg(msg::kSChKeyFileFailed, KeyFile.c_str(), problem.c_str()), kSecEUnknownCredentials);
    return false;
  }
  // SSL_CTX_check_private_key compares the key with the certificate loaded above, so a key that
  // belongs to a different certificate fails here.
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    SetError(FormatMsg(msg::kSChKeyMismatch, KeyFile.c_str(), certFile.c_str()), kSecEUnknownCredentials);
    return false;
  }
  return true;
}

bool TbrzIdSSLIOHandlerSocketSChannel::VerifyServer() {
  long verdict = X509_V_OK;
  std::vector<TbrzSSLCertificate> chain;
  X509* peer = nullptr;
  // Read the server's certificate and the verdict of the library.
  {
    TbrzLock lock(FCS);
    SSL* ssl = CurrentSession();
    if (ssl) {
      // The get1 call takes a reference, which holder releases on every path after the null check.
      peer = SSL_get1_peer_certificate(ssl);
      verdict = SSL_get_verify_result(ssl);
      if (STACK_OF(X509)* certs = SSL_get_peer_cert_chain(ssl)) {
        for (int i = 0; i < sk_X509_num(certs); ++i) chain.push_back(TLSDescribeCertificate(sk_X509_value(certs, i)));
      }
    }
  }
  if (!peer) {
    SetError(FormatMsg(msg::kSChStatusReason, (msg::kSChQueryCredentials + Hex8(kSecENoCredentials)).c_str(),
                       msg::kSChReasonNoCertificate),
             kSecENoCredentials);
    return false;
  }
  TLSX509Ptr holder(peer);
  // A zero status means the library's verdict was acceptable. The chain status is recorded before
  // any name check, so it can be replaced by kCertECNNoMatch.
  uint32_t status = TLSSChannelStatusFromVerify(verdict);
  SetChainStatus(status);
  if (status == kCertEUntrustedRoot && TLSTrustedRootAccepts(chain)) {
    // The chain stopped at its root, so the name was not checked yet.
    bool nameOk = TLSIsIPAddress(FTargetName) ? X509_check_ip_asc(peer, FTargetName.c_str(), 0) == 1
                                              : X509_check_host(peer, FTargetName.c_str(), 0, 0, nullptr) == 1;
    if (nameOk) {
      SetError(std::string());
      return true;
    }
    status = kCertECNNoMatch;
    SetChainStatus(status);
  }
  if (status == 0) {
    SetError(std::string());
    return true;
  }
  // The text combines the chain-policy prefix with the hex status, for example kCertEExpired gives
  // "800B0101", and then the readable reason.
  SetError(FormatMsg(msg::kSChStatusReason, (msg::kSChChainPolicy + Hex8(status)).c_str(),
                     TLSVerifyReason(status, verdict).c_str()),
           status);
  return false;
}

std::optional<TLSStoreEntry> TbrzIdSSLIOHandlerSocketSChannel::SelectByHash() {
  const std::string& hash = Certificate.CertHash;
  // The length is checked before the store is opened: 40 hex digits give a 20-byte thumbprint.
  if (hash.size() != static_cast<size_t>(kSChannelCertHashLength)) {
    SetError(FormatMsg(msg::kSChInvalidHashLength, kSChannelCertHashLength));
    return std::nullopt;
  }
  auto store = TLSOpenStore(TLSCertStoreDir(Certificate.CertStorePath, Certificate.CertStoreName));
  if (!store) {
    SetError(msg::kSChCannotOpenStore);
    return std::nullopt;
  }
  std::vector<uint8_t> thumbprint;
  if (!HexToBytes(hash, thumbprint)) {
    SetError(msg::kSChCryptStringToBinary);
    return std::nullopt;
  }
  auto found = TLSFindByThumbprint(*store, thumbprint);
  if (!found) {
    SetError(FormatMsg(msg::kSChCertNotFound, TLSCertStoreName(Certificate.CertStoreName).c_str(), hash.c_str()));
  }
  return found;
}

std::optional<TLSStoreEntry> TbrzIdSSLIOHandlerSocketSChannel::SelectAutomatically(SSL* ssl) {
  // The store is fixed to the current user's MY store, whatever Certificate names.
  if (OnCredentials) OnCredentials();
  STACK_OF(X509_NAME)* issuers = SSL_get_client_CA_list(ssl);
  auto store = TLSOpenStore(TLSCertStoreDir(TbrzSChannelCertStorePath::scspStoreCurrentUser,
                                            TbrzSChannelCertStoreName::scsnMY));
  if (store) {
    for (auto& entry : *store) {
      // Entries without a private key or without client-authentication purpose are skipped.
      if (!entry.Key) continue;
      // Client-authentication usage.
      if (X509_check_purpose(entry.Certificate.get(), X509_PURPOSE_SSL_CLIENT, 0) != 1) continue;
      // When the server names no acceptable issuers, the first suitable entry wins. Otherwise an
      // entry matches when its own issuer or any chain link's issuer equals one of the names.
      bool match = !issuers || sk_X509_NAME_num(issuers) == 0;
      for (int i = 0; !match && i < sk_X509_NAME_num(issuers); ++i) {
        X509_NAME* issuer = sk_X509_NAME_value(issuers, i);
        if (X509_NAME_cmp(X509_get_issuer_name(entry.Certificate.get()), issuer) == 0) match = true;
        for (const auto& link : entry.Chain) {
          if (!match && X509_NAME_cmp(X509_get_issuer_name(link.get()), issuer) == 0) match = true;
        }
      }
      if (match) return std::move(entry);
    }
  }
  ERR_clear_error();
  // The error text is set even though the caller goes on without a certificate.
  SetError(msg::kSChNoChain);
  return std::nullopt;
}

int TbrzIdSSLIOHandlerSocketSChannel::ClientCertCallback(SSL* ssl, X509** certificate, EVP_PKEY** key) {
  // The session's app data holds the base-class pointer, so it is cast back through
  // TbrzSSLIOHandlerBase.
  auto* base = static_cast<TbrzSSLIOHandlerBase*>(SSL_get_app_data(ssl));
  auto* self = static_cast<TbrzIdSSLIOHandlerSocketSChannel*>(base);
  if (!self) return 0;
  std::optional<TLSStoreEntry> entry;
  // The order of choice is: the hash from the store first, then the PKCS #12 file, then automatic
  // selection.
  if (!self->Certificate.CertHash.empty()) {
    entry = self->SelectByHash();
    if (!entry) return -1;  // a failed selection ends the handshake
  } else if (!self->Certificate.CertFile.empty()) {
    entry = TLSImportPKCS12File(self->Certificate.CertFile, self->Certificate.CertFilePassword);
    if (!entry) {
      self->SetError(msg::kSChCannotImport);
      return -1;
    }
  } else {
    entry = self->SelectAutomatically(ssl);
    if (!entry) return 0;  // the handshake goes on without a certificate; the server decides
  }
  if (!entry->Key) {
    self->SetError(msg::kSChAcquireCredentials + Hex8(kSecEUnknownCredentials), kSecEUnknownCredentials);
    return -1;
  }
  // The chain certificates get extra references and stay owned by entry. release() hands the leaf
  // and key to the library, which frees them.
  for (const auto& link : entry->Chain) SSL_add1_chain_cert(ssl, link.get());
  *certificate = entry->Certificate.release();
  *key = entry->Key.release();
  return 1;
}

}  // namespace brz
