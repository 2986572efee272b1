/*
 * Lets scripts wait for JSON event lines without missing any printed before the wait began.
 * TbrzEventWaits maps each command source's key to a TbrzSourceLines, and Notify offers every
 * printed line to every source. A source hands the line to its running wait, or else appends it to
 * a bounded record that BeginWait replays into the next wait before live lines reach it. Block
 * then sleeps until enough lines matched, the time-out passed or Cancel ran. An atomic count of
 * listening sources, recomputed by Refresh and by each Notify, lets Notify and NeedWholeLine
 * return at once while none listens.
 */
#include "app/EventWaits.h"

#include <algorithm>
#include <optional>

#include "json/JSONEscape.h"
#include "json/TbrzJSON.h"

namespace brz {

namespace {
// Bytes of an event line that hold its "event" member.
constexpr size_t kEventHead = 256;
}  // namespace

TbrzEventWait::TbrzEventWait(std::string aEvent, int aCount, std::chrono::milliseconds aTimeout,
                             std::vector<TMatch> aMatch)
    : FEvent(std::move(aEvent)), FCount(aCount), FTimeout(aTimeout), FMatch(std::move(aMatch)) {}

// Example: with no members to match and a 10 000-byte line, only its first 256 bytes are read; if
// they yield an "event" node, its name alone decides, and otherwise the whole line is read below.
bool TbrzEventWait::Matches(const std::string& aLine) const {
  // Event lines are JSON objects; other console lines (server lines) never match.
  if (aLine.empty() || aLine.front() != '{') return false;
  IbrzJSON document = NewJSONDocument();
  // An event line names its event first: without members to match, its head decides, and a line
  // with a big payload is not parsed (nor copied) whole for it.
  if (FMatch.empty() && aLine.size() > kEventHead) {
    document->Read(aLine.substr(0, kEventHead));
    if (IbrzObjectJSON event = document->Node("event")) return JSONUnescape(event->Value()) == FEvent;
  }
  document->Read(aLine);
  IbrzObjectJSON event = document->Node("event");
  if (!event || JSONUnescape(event->Value()) != FEvent) return false;
  if (FMatch.empty()) return true;
  IbrzObjectJSON params = document->Node("params");
  if (!params || params->JSONType() != TbrzJSONtype::brzJSONObject) return false;
  IbrzJSON members = params->JSONObject();
  for (const TMatch& match : FMatch) {
    IbrzObjectJSON member = members->Node(match.Name);
    if (!member) return false;
    const bool isString = member->JSONType() == TbrzJSONtype::brzJSONString;
    // Non-string values are compared by their written text, so a match written 1 does not equal a
    // line holding 1.0.
    const std::string text = isString ? JSONUnescape(member->Value()) : member->Value();
    if (text != match.Text) return false;
  }
  return true;
}

void TbrzEventWait::Offer(const std::string& aLine) {
  if (!Matches(aLine)) return;
  {
    std::lock_guard<std::mutex> guard(FLock);
    // Lines past the count are still counted; Block and Done only test FSeen >= FCount.
    ++FSeen;
  }
  FChanged.notify_all();
}

bool TbrzEventWait::Block() {
  std::unique_lock<std::mutex> guard(FLock);
  auto over = [this] { return FSeen >= FCount || FCancelled; };
  // A zero or negative time-out has no limit: only reaching the count or Cancel ends it.
  if (FTimeout.count() <= 0) FChanged.wait(guard, over);
  else FChanged.wait_for(guard, FTimeout, over);
  // Decided by the count, not by why the wait ended: a Cancel arriving after the count was reached
  // still returns true.
  return FSeen >= FCount;
}

void TbrzEventWait::Cancel() {
  {
    std::lock_guard<std::mutex> guard(FLock);
    FCancelled = true;
  }
  FChanged.notify_all();
}

int TbrzEventWait::Seen() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FSeen;
}

bool TbrzEventWait::Done() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FSeen >= FCount;
}

void TbrzSourceLines::ClearLines() {
  // Room for the usual few lines between two commands stays.
  constexpr size_t kKeptCapacity = 64 * 1024;
  // The kept capacity is 64 KiB of text; for the ends it is 8192 entries where size_t is 8 bytes.
  if (FText.capacity() > kKeptCapacity) std::string().swap(FText);
  else FText.clear();
  if (FEnds.capacity() > kKeptCapacity / sizeof(size_t)) std::vector<size_t>().swap(FEnds);
  else FEnds.clear();
}

bool TbrzSourceLines::Restart() {
  std::lock_guard<std::mutex> guard(FLock);
  // True when the record filled with no wait running, i.e. the source had stopped listening; the
  // caller then calls Refresh.
  const bool wasQuiet = FFull && !FWait;
  ClearLines();
  FFull = false;
  const bool first = !FRestarted;
  FRestarted = true;
  return wasQuiet || first;
}

bool TbrzSourceLines::Offer(const std::string& aLine) {
  std::lock_guard<std::mutex> guard(FLock);
  // A wait that is done still sits in FWait until EndWait, but the lines after it are recorded for
  // the next wait.
  if (FWait && !FWait->Done()) {
    FWait->Offer(aLine);
    return true;
  }
  if (FFull) return false;
  // Full stays set until Restart or BeginWait, so later lines are refused without being measured.
  // Example: with 10 000 lines kept, the next line sets it.
  if (FEnds.size() >= kMaxLines || FText.size() + aLine.size() > kMaxBytes) {
    FFull = true;
    return false;
  }
  FText += aLine;
  FEnds.push_back(FText.size());
  return true;
}

// Replayed under the source's lock, so no live line can slip in between the old lines and the
// wait's start; the lock order is source, then wait.
void TbrzSourceLines::BeginWait(const TbrzEventWaitPtr& aWait) {
  std::lock_guard<std::mutex> guard(FLock);
  size_t begin = 0;
  for (const size_t end : FEnds) {
    aWait->Offer(FText.substr(begin, end - begin));
    begin = end;
  }
  ClearLines();
  FFull = false;
  FWait = aWait;
}

void TbrzSourceLines::EndWait(const TbrzEventWaitPtr& aWait) {
  std::lock_guard<std::mutex> guard(FLock);
  // An EndWait for an older wait leaves a newer one in place.
  if (FWait == aWait) FWait.reset();
}

void TbrzSourceLines::CancelWait() {
  TbrzEventWaitPtr wait;
  {
    std::lock_guard<std::mutex> guard(FLock);
    wait = FWait;
  }
  // Cancelled outside the source's lock, so the wait's lock is never taken while the source's is
  // held here.
  if (wait) wait->Cancel();
}

bool TbrzSourceLines::NeedWholeLine(const std::function<size_t()>& aLineSize) const {
  std::lock_guard<std::mutex> guard(FLock);
  // A running wait only needs the whole line to match members; the head names the event.
  if (FWait && !FWait->Done()) return FWait->MatchesMembers();
  // A line the record has room for is kept whole for a wait that may match its members.
  return !FFull && FEnds.size() < kMaxLines && aLineSize() <= kMaxBytes - FText.size();
}

bool TbrzSourceLines::Listening() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FWait || !FFull;
}

TbrzSourceLinesPtr TbrzEventWaits::Source(const void* aKey) {
  std::lock_guard<std::mutex> guard(FLock);
  TbrzSourceLinesPtr& source = FSources[aKey];
  // operator[] inserts an empty pointer for a new key, which is filled here.
  if (!source) source = std::make_shared<TbrzSourceLines>();
  return source;
}

void TbrzEventWaits::RemoveSource(const void* aKey) {
  TbrzSourceLinesPtr gone;
  {
    std::lock_guard<std::mutex> guard(FLock);
    auto it = FSources.find(aKey);
    if (it == FSources.end()) return;
    gone = std::move(it->second);
    FSources.erase(it);
  }
  // Cancelled and counted again after the map lock is released; Refresh takes that lock itself.
  gone->CancelWait();
  Refresh();
}

void TbrzEventWaits::Refresh() {
  std::lock_guard<std::mutex> guard(FLock);
  int listening = 0;
  for (const auto& [key, source] : FSources) listening += source->Listening() ? 1 : 0;
  FListening.store(listening);
}

void TbrzEventWaits::CancelAll() {
  std::vector<TbrzSourceLinesPtr> sources;
  {
    std::lock_guard<std::mutex> guard(FLock);
    for (const auto& [key, source] : FSources) sources.push_back(source);
  }
  for (const TbrzSourceLinesPtr& source : sources) source->CancelWait();
}

// Returns false at once while no source listens, before any lock is taken.
bool TbrzEventWaits::NeedWholeLine(const std::function<size_t()>& aLineSize) {
  if (FListening.load() == 0) return false;
  // Found once, for the first source that asks.
  std::optional<size_t> size;
  // Example: if three sources each call lineSize, aLineSize still runs once, and it never runs if
  // none asks.
  const std::function<size_t()> lineSize = [&] {
    if (!size) size = aLineSize();
    return *size;
  };
  std::lock_guard<std::mutex> guard(FLock);
  return std::any_of(FSources.begin(), FSources.end(),
                     [&lineSize](const auto& entry) { return entry.second->NeedWholeLine(lineSize); });
}

void TbrzEventWaits::Notify(const std::string& aLine) {
  if (FListening.load() == 0) return;
  // Lock order: the sources, then one source.
  std::lock_guard<std::mutex> guard(FLock);
  int listening = 0;
  for (const auto& [key, source] : FSources) listening += source->Offer(aLine) ? 1 : 0;
  // Sources whose records filled up no longer cost the lines that follow anything.
  FListening.store(listening);
}

}  // namespace brz
