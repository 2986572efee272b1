#pragma once
// The TLS library's failures in this system's terms, for every caller of SSL_read and SSL_write: the
// socket handlers and the loop's streams.

#include <openssl/ssl.h>

#include <cstdint>
#include <string>

namespace brz {

// Takes the library's error queue as text (oldest first, "; "-separated); empty when it is empty.
std::string TLSErrorText();

// What a failed SSL_read or SSL_write asks of its caller.
struct TbrzTLSFailure {
  enum class TKind : uint8_t {
    WantRead,       // try again once the socket is readable
    WantWrite,      // try again once the socket is writable
    CloseNotify,    // the peer ended the session properly
    UnexpectedEOF,  // the connection ended without the peer's close notify
    System,         // a socket call failed (or the peer went away): the caller's errno says which
    Library,        // the library refused the records or the session
    Other,          // any other answer of the library
  };
  TKind Kind = TKind::Other;
  // The error queue as TLSErrorText gives it (the queue is left empty); empty for WantRead and WantWrite.
  std::string Text;
  // The library's own reason (Library and UnexpectedEOF), or empty.
  const std::string& LibraryText() const;
};

// Classifies aResult (<= 0) of an SSL_read or SSL_write on aSSL; call it before any other library
// call on the thread, as SSL_get_error needs.
TbrzTLSFailure TLSFailureOf(const SSL* aSSL, int aResult);

}  // namespace brz
