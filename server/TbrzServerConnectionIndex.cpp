/*
 * Keeps two independent maps of shared connection pointers: guid to connection, and channel to its
 * members keyed by guid. Add and Find take only the cache lock; UpdateChannel and ChannelMembers
 * take only the channel lock. Remove and Clear take the two locks one after the other, never both
 * at once, so no lock order is needed.
 */
#include "server/TbrzServerConnectionIndex.h"

namespace brz {

void TbrzServerConnectionIndex::Add(const TbrzConnectionPtr& c) {
  std::lock_guard<std::mutex> guard(FCacheLock);
  // A second Add with the same guid replaces the earlier connection.
  FCache[c->GetGuid()] = c;
}

TbrzConnectionPtr TbrzServerConnectionIndex::Find(const std::string& guid) {
  std::lock_guard<std::mutex> guard(FCacheLock);
  auto it = FCache.find(guid);
  return it == FCache.end() ? nullptr : it->second;
}

void TbrzServerConnectionIndex::Remove(const TbrzConnectionPtr& c) {
  const std::string guid = c->GetGuid();
  {
    std::lock_guard<std::mutex> guard(FChannelLock);
    for (auto it = FChannels.begin(); it != FChannels.end();) {
      it->second.erase(guid);
      // A channel left without members is erased, so FChannels holds only non-empty channels.
      it = it->second.empty() ? FChannels.erase(it) : std::next(it);
    }
  }
  std::lock_guard<std::mutex> guard(FCacheLock);
  FCache.erase(guid);
}

void TbrzServerConnectionIndex::UpdateChannel(const TbrzConnectionPtr& c, const std::string& channel,
                                              bool subscribed) {
  std::lock_guard<std::mutex> guard(FChannelLock);
  if (subscribed) {
    FChannels[channel][c->GetGuid()] = c;
    return;
  }
  auto it = FChannels.find(channel);
  if (it == FChannels.end()) return;
  it->second.erase(c->GetGuid());
  if (it->second.empty()) FChannels.erase(it);
}

std::vector<TbrzConnectionPtr> TbrzServerConnectionIndex::ChannelMembers(const std::string& channel) {
  std::vector<TbrzConnectionPtr> out;
  std::lock_guard<std::mutex> guard(FChannelLock);
  auto it = FChannels.find(channel);
  if (it != FChannels.end())
    for (auto& [guid, c] : it->second) out.push_back(c);
  return out;
}

void TbrzServerConnectionIndex::Clear() {
  {
    std::lock_guard<std::mutex> guard(FCacheLock);
    FCache.clear();
  }
  std::lock_guard<std::mutex> guard(FChannelLock);
  FChannels.clear();
}

}  // namespace brz
