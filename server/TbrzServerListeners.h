#pragma once
// The listening side of the server: one transport listener per binding, each with its own accepting
// thread that hands every accepted socket to the owner.
//
// Open, Start and Close are called by one thread at a time (the server's activation); Addresses
// from any thread. The accept handler runs on the accepting threads.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transport/TbrzListener.h"
#include "transport/TbrzOwnedFd.h"

namespace brz {

class TbrzServerListeners {
 public:
  struct Wanted {
    std::string IP;  // empty: every address of the family
    int Port = 0;    // 0: an ephemeral port
    bool V6 = false;
    bool Optional = false;  // skipped where the system lacks the family
    bool FollowFirst = false;  // on port 0: the port the first listener got
  };
  // fd: the accepted socket; localPort: the port of the listener that took it.
  using TAcceptHandler = std::function<void(TbrzOwnedFd fd, int localPort)>;

  TbrzServerListeners() = default;
  ~TbrzServerListeners() { Close(); }
  TbrzServerListeners(const TbrzServerListeners&) = delete;
  TbrzServerListeners& operator=(const TbrzServerListeners&) = delete;

  // Binds every wanted address, or none: on the first failure what was opened closes again and
  // the error (ESocketError with the listening texts) propagates.
  void Open(const std::vector<Wanted>& wanted);
  // Starts one accepting thread per listener; when the system gives no thread, closes them all and
  // throws std::system_error.
  void Start(TAcceptHandler onAccept);
  // Wakes and joins the accepting threads, then closes the listening sockets.
  void Close();
  // "ip:port" of every open listener.
  std::vector<std::string> Addresses() const;

 private:
  struct Entry {
    std::unique_ptr<TbrzListener> Socket;
    std::thread Thread;
  };
  void AcceptLoop(TbrzListener& listener);

  mutable std::mutex FLock;  // guards FEntries against Addresses while they change
  std::vector<Entry> FEntries;
  TAcceptHandler FOnAccept;  // set before the threads start, cleared after they are joined
};

}  // namespace brz
