/*
 * Opens one listener per wanted binding and runs one accepting thread per listener, each passing
 * accepted sockets to the handler set in Start. Open first closes what was there, builds the new
 * list locally and publishes it under FLock. Close wakes every listener before joining any thread,
 * and clears the handler only after all threads are joined.
 */
#include "server/TbrzServerListeners.h"

#include <system_error>

namespace brz {

void TbrzServerListeners::Open(const std::vector<Wanted>& wanted) {
  Close();
  std::vector<Entry> opened;
  for (const Wanted& w : wanted) {
    int port = w.Port;
    // With FollowFirst and port 0, the binding reuses the port the first opened listener got: if
    // the first listener received 40123, this one asks for 40123 too.
    if (port == 0 && w.FollowFirst && !opened.empty()) port = opened.front().Socket->Port();
    auto listener = TbrzListener::Open(w.IP, port, w.V6, w.Optional);
    // An empty result leaves this binding out of the list.
    if (!listener) continue;
    opened.push_back(Entry{std::move(listener), std::thread()});
  }
  std::lock_guard<std::mutex> guard(FLock);
  FEntries = std::move(opened);
}

void TbrzServerListeners::Start(TAcceptHandler onAccept) {
  FOnAccept = std::move(onAccept);
  try {
    for (auto& e : FEntries) {
      TbrzListener* listener = e.Socket.get();
      // The thread holds a raw listener pointer, which stays valid because Close joins each thread
      // before FEntries is cleared.
      e.Thread = std::thread([this, listener] { AcceptLoop(*listener); });
    }
  } catch (const std::system_error&) {
    // No thread for a listener: none listens.
    Close();
    throw;
  }
}

void TbrzServerListeners::Close() {
  for (auto& e : FEntries) e.Socket->Wake();
  for (auto& e : FEntries)
    if (e.Thread.joinable()) e.Thread.join();
  {
    std::lock_guard<std::mutex> guard(FLock);
    FEntries.clear();
  }
  FOnAccept = nullptr;
}

std::vector<std::string> TbrzServerListeners::Addresses() const {
  std::lock_guard<std::mutex> guard(FLock);
  std::vector<std::string> out;
  for (const auto& e : FEntries) out.push_back(e.Socket->IP() + ":" + std::to_string(e.Socket->Port()));
  return out;
}

void TbrzServerListeners::AcceptLoop(TbrzListener& listener) {
  // Runs until Accept returns an empty fd, then the thread ends.
  for (TbrzOwnedFd fd = listener.Accept(); fd; fd = listener.Accept()) FOnAccept(std::move(fd), listener.Port());
}

}  // namespace brz
