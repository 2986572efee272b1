#include "transport/TbrzSocketErrors.h"

#include <cerrno>
#include <cstring>

#include "transport/TransportMessages.h"

namespace brz {

std::string SystemErrorText(int err) {
  char buffer[256];
  // GNU strerror_r may return a static text instead of filling the buffer.
  return strerror_r(err, buffer, sizeof buffer);
}

std::string SystemReason(int err) {
  return FormatMsg(msg::kSystemReason, err == 0 ? msg::kClosedByPeer : SystemErrorText(err).c_str());
}

ESocketError SocketErrorFromErrno(int err) {
  return ESocketError(FormatMsg(msg::kSocketError, err, SystemErrorText(err).c_str()), err);
}

}  // namespace brz
