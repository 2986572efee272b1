#pragma once
// One listening TCP socket of the server side, and the wake-up that ends a blocked Accept.
//
// Thread-safety: one thread accepts; Wake may be called from any thread, any number of times. Both
// descriptors close with the object, so destroy it only after the accepting thread has been joined.

#include <memory>
#include <string>

#include "transport/TbrzOwnedFd.h"

namespace brz {

class TbrzListener {
 public:
  // Binds ip:port and listens. An empty ip takes every address of the family; port 0 takes an
  // ephemeral port (Port() tells which). v6 sockets accept IPv6 only. Throws ESocketError with the
  // listening texts. With optional set, a family this system lacks gives null instead of an error.
  static std::unique_ptr<TbrzListener> Open(const std::string& ip, int port, bool v6, bool optional = false);

  TbrzListener(const TbrzListener&) = delete;
  TbrzListener& operator=(const TbrzListener&) = delete;

  // The address as the messages show it ("0.0.0.0" or "::" for every address) and the bound port.
  const std::string& IP() const { return FIP; }
  int Port() const { return FPort; }

  // Waits for the next connection: the accepted socket (close-on-exec, Nagle off), or an empty one
  // once Wake was called. Connections that fail before they are taken are skipped; a system out of
  // descriptors or memory is retried after a short pause.
  TbrzOwnedFd Accept();
  // Ends the Accept under way and every later one at once. Any thread.
  void Wake();

 private:
  TbrzListener(TbrzOwnedFd fd, TbrzOwnedFd wake, std::string ip, int port);

  TbrzOwnedFd FFd;
  TbrzOwnedFd FWake;  // eventfd: stays readable once written, so every later Accept ends too
  std::string FIP;
  int FPort;
};

}  // namespace brz
