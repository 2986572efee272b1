#pragma once
// Sole owner of one file descriptor: closed in the destructor, moved but never copied, so every path
// out of a function that opened it closes it exactly once.

#include <unistd.h>

#include <utility>

namespace brz {

class TbrzOwnedFd {
 public:
  TbrzOwnedFd() noexcept = default;
  explicit TbrzOwnedFd(int fd) noexcept : FFd(fd) {}
  ~TbrzOwnedFd() { Reset(); }
  TbrzOwnedFd(const TbrzOwnedFd&) = delete;
  TbrzOwnedFd& operator=(const TbrzOwnedFd&) = delete;
  TbrzOwnedFd(TbrzOwnedFd&& other) noexcept : FFd(other.Release()) {}
  TbrzOwnedFd& operator=(TbrzOwnedFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }

  int Get() const noexcept { return FFd; }
  bool Valid() const noexcept { return FFd >= 0; }
  explicit operator bool() const noexcept { return Valid(); }
  // Hands the descriptor to a new owner; this one holds none afterwards.
  [[nodiscard]] int Release() noexcept { return std::exchange(FFd, -1); }
  // Closes the held descriptor (if any) and takes fd.
  void Reset(int fd = -1) noexcept {
    const int old = std::exchange(FFd, fd);
    if (old >= 0) ::close(old);
  }

 private:
  int FFd = -1;
};

}  // namespace brz
