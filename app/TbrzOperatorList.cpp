/*
 * Tracks one entry per remote operator connection, keyed by GUID, holding admission, refusal, the
 * command framer and the outbound queue. Broadcast copies the server's connections under the
 * server's list lock, picks targets under FLock, and pushes lines with neither lock held. TakeRaw
 * feeds raw TCP bytes to the framer under FLock, then checks the gate token and address backoff
 * outside it, for as long as the operator is not yet admitted. Remove takes an entry out and
 * returns its unfinished command only for admitted, unrefused operators. Flush waits on every
 * outbox against one shared deadline.
 */
#include "app/TbrzOperatorList.h"

#include <chrono>

#include "common/Text.h"
#include "json/JSONEscape.h"
#include "json/TbrzJSON.h"

namespace brz {

namespace {

// Returns an empty string for a null document, a missing member or one that is not a string.
// Otherwise it returns the unescaped value.
std::string StringMember(const IbrzJSON& document, const std::string& name) {
  if (!document) return {};
  IbrzObjectJSON node = document->Node(name);
  if (!node || node->JSONType() != TbrzJSONtype::brzJSONString) return {};
  return JSONUnescape(node->Value());
}

// Holds the server's connection list while the connections are copied out.
class TListGuard {
 public:
  explicit TListGuard(TbrzWSServer_Socket_Base& server) : FServer(server) { FServer.LockList(); }
  ~TListGuard() { FServer.UnLockList(); }
  TListGuard(const TListGuard&) = delete;
  TListGuard& operator=(const TListGuard&) = delete;

 private:
  TbrzWSServer_Socket_Base& FServer;
};

// This is a monotonic clock, so only differences between readings mean anything. The backoff
// receives it as "now".
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool IsAuthCommand(const std::string& Text, std::string* Token) {
  // Most commands are told apart without parsing.
  if (Text.find("auth") == std::string::npos) return false;
  IbrzJSON document = NewJSONDocument();
  document->Read(Text);
  if (StringMember(document, "message") != "auth") return false;
  if (Token) {
    IbrzObjectJSON params = document->Node("params");
    *Token = params && params->JSONType() == TbrzJSONtype::brzJSONObject ? StringMember(params->JSONObject(), "token")
                                                                         : std::string();
  }
  return true;
}

TbrzOperatorList::TbrzOperatorList(TbrzOperatorGate aGate, size_t aMaxCommand, TbrzOperatorOutbox::TDropEvent aOnDrop,
                                   std::shared_ptr<TbrzTokenBackoff> aBackoff, size_t aMaxQueueBytes)
    : FGate(std::move(aGate)),
      FMaxCommand(aMaxCommand),
      FMaxQueueBytes(aMaxQueueBytes),
      FOnDrop(std::move(aOnDrop)),
      FBackoff(std::move(aBackoff)) {}

TbrzOperatorList::~TbrzOperatorList() {
  // The map is swapped out under the lock, and the outboxes are closed after the lock is released.
  std::unordered_map<std::string, std::unique_ptr<TOperator>> doomed;
  {
    std::lock_guard<std::mutex> guard(FLock);
    doomed.swap(FOperators);
  }
  for (auto& [guid, op] : doomed)
    if (op->Outbox) op->Outbox->Close();
}

// FLock must be held by the caller. A lookup with create false never adds an entry, so a removed
// operator is not brought back.
TbrzOperatorList::TOperator* TbrzOperatorList::Find(const TbrzConnectionPtr& C, bool create) {
  const std::string guid = C->GetGuid();
  auto it = FOperators.find(guid);
  if (it != FOperators.end()) return it->second.get();
  // A connection whose disconnect was handled already must not come back.
  if (!create || C->Disconnected()) return nullptr;
  auto entry = std::make_unique<TOperator>(FMaxCommand);
  entry->Connection = C;
  // WebSocket operators passed the gate before they were enabled.
  entry->Admitted = !FGate.TokenRequired() || C->Transport() != TwsTransport::trpTCP;
  return FOperators.emplace(guid, std::move(entry)).first->second.get();
}

void TbrzOperatorList::Broadcast(TbrzWSServer_Socket_Base& Server, const std::string& Text) {
  std::vector<TbrzConnectionPtr> connections;
  {
    // The server's list lock and FLock are never held at the same time here. The connections are
    // copied first and the list is unlocked at the end of this block.
    TListGuard list(Server);
    const int count = Server.Count();
    connections.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      TbrzConnectionPtr c = Server.GetConnectionByIndex(i);
      if (c) connections.push_back(std::move(c));
    }
  }
  std::vector<std::shared_ptr<TbrzOperatorOutbox>> targets;
  targets.reserve(connections.size());
  {
    std::lock_guard<std::mutex> guard(FLock);
    for (const TbrzConnectionPtr& c : connections) {
      if (!c->Enabled() || c->Disconnected() || c->Transport() == TwsTransport::trpHTTP2) continue;
      // Event lines go to operators that asked for no sub-protocol, as the server's broadcast does.
      if (!c->Protocol().empty()) continue;
      TOperator* op = Find(c, true);
      if (!op || !op->Admitted || op->Refused) continue;
      // A write that stalls for the server's send time-out drops the operator, as a blocking send did.
      if (!op->Outbox)
        op->Outbox = std::make_shared<TbrzOperatorOutbox>(c, FMaxQueueBytes, FOnDrop, Server.Options().WriteTimeOut);
      targets.push_back(op->Outbox);
    }
  }
  // Pushing happens outside FLock, so a slow outbox does not stall other callers of the list.
  for (const auto& outbox : targets) outbox->Push(Text);
}

TbrzOperatorList::TRawResult TbrzOperatorList::TakeRaw(const TbrzConnectionPtr& C, std::string_view Bytes,
                                                       std::vector<std::string>& Commands, bool* Admitted,
                                                       int64_t* WaitMs) {
  // Admitted is cleared first, so it reports true only when these particular bytes admitted the
  // operator.
  if (Admitted) *Admitted = false;
  std::vector<std::string> framed;
  bool admitted, fits;
  {
    std::lock_guard<std::mutex> guard(FLock);
    TOperator* op = Find(C, true);
    // A refused operator's later bytes, or those of one already gone, run nothing.
    if (!op || op->Refused) return TRawResult::Taken;
    // Commands completed before an overlong one still run.
    fits = op->Framer.Feed(Bytes, framed);
    admitted = op->Admitted;
  }
  auto refuse = [&](TRawResult result) {
    std::lock_guard<std::mutex> guard(FLock);
    // This re-locks and looks the entry up without creating it, because the operator may have been
    // removed in the meantime.
    if (TOperator* op = Find(C, false)) op->Refused = true;
    return result;
  };
  for (std::string& command : framed) {
    std::string token;
    const bool auth = IsAuthCommand(command, &token);
    if (!admitted) {
      const std::string ip = C->GetIP();
      const int64_t now = NowMs();
      // An address that must wait is refused before its token is even looked at, and no failure is
      // counted for it.
      if (const int64_t wait = FBackoff ? FBackoff->Wait(ip, now) : 0; wait > 0) {
        if (WaitMs) *WaitMs = wait;
        return refuse(TRawResult::Waiting);
      }
      if (!auth || !FGate.TokenMatches(token)) {
        // Only a token shown is a guess; a first command of another kind is a mistake.
        if (auth && FBackoff) FBackoff->Failed(ip, now);
        return refuse(TRawResult::Refused);
      }
      if (FBackoff) FBackoff->Succeeded(ip);
      // The local flag is set so that later commands in the same batch run as admitted commands.
      // The auth command itself is consumed and not passed on.
      admitted = true;
      if (Admitted) *Admitted = true;
      std::lock_guard<std::mutex> guard(FLock);
      if (TOperator* op = Find(C, false)) op->Admitted = true;
      continue;
    }
    // The token never reaches the command processor, whatever the operator sends.
    if (!auth) Commands.push_back(std::move(command));
  }
  // TooLong is returned even when some commands were added to Commands before the overlong one.
  return fits ? TRawResult::Taken : TRawResult::TooLong;
}

std::string TbrzOperatorList::Remove(const TbrzConnectionPtr& C) {
  std::unique_ptr<TOperator> gone;
  {
    std::lock_guard<std::mutex> guard(FLock);
    auto it = FOperators.find(C->GetGuid());
    // An unknown connection yields an empty string.
    if (it == FOperators.end()) return {};
    gone = std::move(it->second);
    FOperators.erase(it);
  }
  if (gone->Outbox) gone->Outbox->Close();
  std::string rest = gone->Framer.Finish();
  // Leftover text is dropped when the operator was never admitted, was refused, or the leftover is
  // itself an auth command, so a token never comes back from here.
  if (!gone->Admitted || gone->Refused || IsAuthCommand(rest)) return {};
  return rest;
}

bool TbrzOperatorList::Flush(std::chrono::milliseconds aTimeout) {
  std::vector<std::shared_ptr<TbrzOperatorOutbox>> outboxes;
  {
    std::lock_guard<std::mutex> guard(FLock);
    for (auto& [guid, op] : FOperators)
      if (op->Outbox) outboxes.push_back(op->Outbox);
  }
  // For example, with a 100 ms timeout and a first flush that takes 80 ms, the second outbox gets
  // about 20 ms. Once the deadline has passed, each remaining outbox gets zero.
  const auto deadline = std::chrono::steady_clock::now() + aTimeout;
  bool all = true;
  for (const auto& outbox : outboxes) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A dropped outbox is skipped and does not make the result false.
    if (outbox->Dropped()) continue;
    if (!outbox->Flush(std::max(left, std::chrono::milliseconds(0)))) all = false;
  }
  return all;
}

}  // namespace brz
