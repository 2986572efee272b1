/*
 * Turns the library's per-thread error queue into text and sorts a failed SSL_read or SSL_write
 * result into a TbrzTLSFailure kind. Every kind except the two retry kinds drains the queue into
 * the failure's Text.
 */
#include "transport/TLSErrors.h"

#include <openssl/err.h>

namespace brz {

std::string TLSErrorText() {
  std::string text;
  char buffer[256];
  // Each ERR_get_error removes the oldest entry, so the loop stops only when the queue is empty.
  // Entries longer than 255 characters are cut to the buffer.
  while (unsigned long code = ERR_get_error()) {
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text;
}

const std::string& TbrzTLSFailure::LibraryText() const {
  static const std::string kNone;
  return Kind == TKind::Library || Kind == TKind::UnexpectedEOF ? Text : kNone;
}

TbrzTLSFailure TLSFailureOf(const SSL* aSSL, int aResult) {
  using TKind = TbrzTLSFailure::TKind;
  TbrzTLSFailure failure;
  switch (SSL_get_error(aSSL, aResult)) {
    // The retry kinds return before the queue is read, so their Text stays empty and the queue is
    // left as it was.
    case SSL_ERROR_WANT_READ: failure.Kind = TKind::WantRead; return failure;
    case SSL_ERROR_WANT_WRITE: failure.Kind = TKind::WantWrite; return failure;
    case SSL_ERROR_ZERO_RETURN: failure.Kind = TKind::CloseNotify; break;
    case SSL_ERROR_SYSCALL: failure.Kind = TKind::System; break;
    case SSL_ERROR_SSL:
      // Without SSL_OP_IGNORE_UNEXPECTED_EOF a connection cut short is reported as a library error.
      failure.Kind = ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING ? TKind::UnexpectedEOF
                                                                                           : TKind::Library;
      break;
    default: break;
  }
  failure.Text = TLSErrorText();
  return failure;
}

}  // namespace brz
