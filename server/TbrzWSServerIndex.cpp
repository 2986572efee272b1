// The connection index and broadcast side of the server: lookups by guid, index and channel, writes
// to one connection, broadcasts and pings to many.
#include "server/TbrzWSServer.h"

#include "common/Text.h"
#include "common/Time.h"

namespace brz {

namespace {

// Exact, case-sensitive match by a linear scan; an empty list never contains anything.
bool Contains(const std::vector<std::string>& list, const std::string& item) {
  for (const auto& s : list)
    if (s == item) return true;
  return false;
}

// The channels text is a comma-separated list whose pieces are trimmed, so "a, b" checks "a" and
// then "b" and stops at the first subscription. A connection that is not a TbrzWSConnectionServer
// never counts as subscribed.
bool SubscribedToAny(const TbrzConnectionPtr& c, const std::string& channels) {
  auto* server = dynamic_cast<TbrzWSConnectionServer*>(c.get());
  if (!server) return false;
  for (const auto& channel : SplitTrimmed(channels, ','))
    if (server->Subscribed(channel)) return true;
  return false;
}

}  // namespace

void TbrzWSServer_Socket_Base::RemoveFromIndexes(const TbrzConnectionPtr& C) { FIndex.Remove(C); }

void TbrzWSServer_Socket_Base::UpdateChannel(const TbrzConnectionPtr& C, const std::string& channel, bool subscribed) {
  FIndex.UpdateChannel(C, channel, subscribed);
}

// --- Lookups ---

int TbrzWSServer_Socket_Base::Count() {
  // Counts contexts, not connections, so sockets whose data slot is still empty are included. The
  // figure can be stale as soon as the lock is released.
  TbrzLock list(FContextLock);
  return static_cast<int>(FContexts.size());
}

TbrzConnectionPtr TbrzWSServer_Socket_Base::GetConnectionByIndex(int Index) {
  TbrzLock list(FContextLock);
  // Out of range, or a context whose data slot is still empty, both give nullptr. Indexes follow
  // the order of FContexts and can shift between calls as contexts come and go.
  if (Index < 0 || Index >= static_cast<int>(FContexts.size())) return nullptr;
  return FContexts[static_cast<size_t>(Index)]->Connection;
}

TbrzConnectionPtr TbrzWSServer_Socket_Base::GetConnectionByGuid(const std::string& aGuid) {
  // With the connection cache on, only the index is consulted and the context list is never
  // locked. Without it, the list is scanned linearly under the list lock.
  if (FOptimizations.Connections.Enabled) return FIndex.Find(aGuid);
  TbrzLock list(FContextLock);
  for (auto& ctx : FContexts) {
    TbrzConnectionPtr c = ctx->Connection;
    if (!c) continue;
    // A connection whose guid cannot be read is reported, and the scan goes on to the next
    // context.
    try {
      if (c->GetGuid() == aGuid) return c;
    } catch (const std::exception& e) {
      ReportException(c, e.what(), &e);
    }
  }
  return nullptr;
}

bool TbrzWSServer_Socket_Base::WriteData(const std::string& aGuid, const std::string& aMessage) {
  TbrzConnectionPtr c = GetConnectionByGuid(aGuid);
  // An unknown guid, a connection not yet enabled or one already disconnected gives false without
  // writing. A failed write is passed to ReportError, not ReportException, and also gives false.
  if (!c || !c->Enabled() || c->Disconnected()) return false;
  try {
    c->WriteData(aMessage);
    return true;
  } catch (const std::exception& e) {
    ReportError(c, e.what());
    return false;
  }
}

bool TbrzWSServer_Socket_Base::WriteData(const std::string& aGuid, TbrzMemoryStream& aStream, int aSize,
                                         TwsStreaming aStreaming) {
  TbrzConnectionPtr c = GetConnectionByGuid(aGuid);
  if (!c || !c->Enabled() || c->Disconnected()) return false;
  try {
    c->WriteData(aStream, aSize, aStreaming);
    return true;
  } catch (const std::exception& e) {
    ReportError(c, e.what());
    return false;
  }
}

void TbrzWSServer_Socket_Base::DisconnectAll() {
  TbrzLock list(FContextLock);
  // Walks from the newest context backwards while holding the list lock for the whole walk.
  // Inactive or already disconnected connections are skipped, and a failure on one is reported
  // without stopping the rest.
  for (auto it = FContexts.rbegin(); it != FContexts.rend(); ++it) {
    TbrzConnectionPtr c = (*it)->Connection;
    if (!c || !c->GetActive() || c->Disconnected()) continue;
    try {
      c->DisconnectPeer(false);
    } catch (const std::exception& e) {
      ReportException(c, e.what(), &e);
    }
  }
}

// --- Broadcast ---

std::vector<TbrzConnectionPtr> TbrzWSServer_Socket_Base::Snapshot(const std::string& aChannel, bool& channelWalk) {
  std::vector<TbrzConnectionPtr> out;
  // The channel index is used only when a channel is named and channel optimisation is on. Its
  // members come back already filtered, which is why Broadcast skips its own subscription check
  // when channelWalk is true.
  channelWalk = !aChannel.empty() && FOptimizations.Channels.Enabled;
  if (channelWalk) return FIndex.ChannelMembers(aChannel);
  // Writes happen after the list lock is released: a slow peer must not hold up accepting and
  // disconnecting; the copies keep every connection alive meanwhile.
  TbrzLock list(FContextLock);
  out.reserve(FContexts.size());
  // Contexts whose data slot is empty (still being classified or already emptied) are left out.
  for (auto& ctx : FContexts)
    if (ctx->Connection) out.push_back(ctx->Connection);
  return out;
}

bool TbrzWSServer_Socket_Base::Eligible(const TbrzConnectionPtr& c, bool forPing, const std::vector<std::string>& exclude,
                                        const std::vector<std::string>& include) const {
  // For pings a disconnected but still enabled connection stays eligible. The guid is read only
  // when a list is given. Exclude wins over include: with exclude {g1} and include {g1, g2}, g1 is
  // refused, g2 passes and g3 is refused because the include list does not name it.
  if (!c || !c->Enabled()) return false;
  if (!forPing && c->Disconnected()) return false;
  if (exclude.empty() && include.empty()) return true;
  const std::string guid = c->GetGuid();
  if (Contains(exclude, guid)) return false;
  return include.empty() || Contains(include, guid);
}

void TbrzWSServer_Socket_Base::Broadcast(const std::string& aMessage, const std::string& aChannel,
                                         const std::string& aProtocol, const std::string& Exclude,
                                         const std::string& Include) {
  const auto exclude = SplitTrimmed(Exclude, ',');
  const auto include = SplitTrimmed(Include, ',');
  // Protocols compare case-insensitively by upper-casing both sides. An empty aProtocol therefore
  // reaches only connections with an empty Protocol().
  const std::string protocol = UpperCase(aProtocol);
  bool channelWalk = false;
  auto list = Snapshot(aChannel, channelWalk);
  // Goes through the snapshot from its end to its start, with no lock held, so a slow write holds
  // up only this caller.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    const TbrzConnectionPtr& c = *it;
    try {
      if (!Eligible(c, false, exclude, include)) continue;
      // HTTP/2 connections never receive broadcasts.
      if (c->Transport() == TwsTransport::trpHTTP2) continue;
      if (UpperCase(c->Protocol()) != protocol) continue;
      // Without the channel index, the channel filter runs per connection, and aChannel may name
      // several comma-separated channels, any one of which suffices.
      if (!channelWalk && !aChannel.empty() && !SubscribedToAny(c, aChannel)) continue;
      c->WriteData(aMessage);
    } catch (const std::exception& e) {
      // A failure on one connection is reported and the broadcast goes on to the next.
      ReportException(c, e.what(), &e);
    }
  }
}

void TbrzWSServer_Socket_Base::Broadcast(TbrzMemoryStream& aStream, const std::string& aChannel,
                                         const std::string& aProtocol, const std::string& Exclude,
                                         const std::string& Include, int aSize, TwsStreaming aStreaming) {
  const auto exclude = SplitTrimmed(Exclude, ',');
  const auto include = SplitTrimmed(Include, ',');
  const std::string protocol = UpperCase(aProtocol);
  bool channelWalk = false;
  // Takes the same snapshot and the same filters as the text broadcast. Each eligible connection
  // is handed the same stream object in turn.
  auto list = Snapshot(aChannel, channelWalk);
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    const TbrzConnectionPtr& c = *it;
    try {
      if (!Eligible(c, false, exclude, include)) continue;
      if (c->Transport() == TwsTransport::trpHTTP2) continue;
      if (UpperCase(c->Protocol()) != protocol) continue;
      if (!channelWalk && !aChannel.empty() && !SubscribedToAny(c, aChannel)) continue;
      c->WriteData(aStream, aSize, aStreaming);
    } catch (const std::exception& e) {
      ReportException(c, e.what(), &e);
    }
  }
}

void TbrzWSServer_Socket_Base::Ping(const std::string& aText) {
  // One text is computed per call, so every connection pinged in this round gets the same payload.
  const std::string text = aText.empty() ? FormatLocalNow("yyyymmddhhnnsszzz") : aText;
  bool channelWalk = false;
  auto list = Snapshot(std::string(), channelWalk);
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    const TbrzConnectionPtr& c = *it;
    try {
      if (!Eligible(c, true, {}, {})) continue;
      bool handled = false;
      // A handler can claim the ping by setting handled. The flag is recorded on server
      // connections through SetCustomHeartBeat each round, so it is cleared again when the handler
      // stops claiming. A claimed connection gets no ping from here.
      if (OnBeforeHeartBeat) OnBeforeHeartBeat(c, handled);
      if (auto* server = dynamic_cast<TbrzWSConnectionServer*>(c.get())) server->SetCustomHeartBeat(handled);
      if (!handled) c->Ping(text);
    } catch (const std::exception& e) {
      ReportException(c, e.what(), &e);
    }
  }
}


}  // namespace brz
