#pragma once
// The server's lookups of enabled connections: by guid (the connection cache) and by channel (the
// channel index). Each map has its own lock and is thread-safe; the connections held here are
// shared copies, so a lookup never returns a freed one.

#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "transport/TbrzSocketConnection.h"

namespace brz {

class TbrzServerConnectionIndex {
 public:
  // The cache.
  void Add(const TbrzConnectionPtr& c);
  TbrzConnectionPtr Find(const std::string& guid);
  // Drops c from the cache and from every channel.
  void Remove(const TbrzConnectionPtr& c);

  // The channel index.
  void UpdateChannel(const TbrzConnectionPtr& c, const std::string& channel, bool subscribed);
  std::vector<TbrzConnectionPtr> ChannelMembers(const std::string& channel);

  void Clear();

 private:
  std::mutex FCacheLock;  // guards FCache
  std::unordered_map<std::string, TbrzConnectionPtr> FCache;
  std::mutex FChannelLock;  // guards FChannels
  std::map<std::string, std::map<std::string, TbrzConnectionPtr>> FChannels;
};

}  // namespace brz
