/*
 * Keeps a bounded map of token failures per address and turns each count into a wait. It also
 * batches console refusals, all under one mutex. Failed records a wrong token, Wait derives the
 * remaining delay from the last failure and the count, and Succeeded drops the address.
 * NoteRefusal and TakeSummary share FLineShown and FLastLine, so a refusal is shown either alone
 * when it opens a quiet interval or later inside a summary.
 */
#include "server/TbrzTokenBackoff.h"

#include <algorithm>

namespace brz {

// A bound of 0 is raised to 1, so Evict can always make room for a new address.
TbrzTokenBackoff::TbrzTokenBackoff(size_t aMaxAddresses, int64_t aSummaryIntervalMs)
    : FMaxAddresses(std::max<size_t>(aMaxAddresses, 1)), FSummaryIntervalMs(aSummaryIntervalMs) {}

int64_t TbrzTokenBackoff::Delay(int failures) {
  if (failures < kFreeFailures) return 0;
  // Failures 5 gives 1000 ms, 6 gives 2000 ms and 7 gives 4000 ms. From 11 on the doubled value
  // passes 60000 and is capped. The limit of 16 keeps the shift small for very large counts.
  const int doublings = std::min(failures - kFreeFailures, 16);
  return std::min(kFirstDelayMs << doublings, kMaxDelayMs);
}

int64_t TbrzTokenBackoff::Wait(const std::string& Address, int64_t NowMs) {
  std::lock_guard<std::mutex> guard(FLock);
  auto it = FEntries.find(Address);
  if (it == FEntries.end()) return 0;
  // The wait runs from the last failure, so each new failure restarts it at the longer delay.
  const int64_t until = it->second.LastFailure + Delay(it->second.Failures);
  return until > NowMs ? until - NowMs : 0;
}

void TbrzTokenBackoff::Failed(const std::string& Address, int64_t NowMs) {
  std::lock_guard<std::mutex> guard(FLock);
  auto it = FEntries.find(Address);
  if (it == FEntries.end()) {
    // Making room before the insert keeps the table at or under FMaxAddresses.
    if (FEntries.size() >= FMaxAddresses) Evict(NowMs);
    it = FEntries.emplace(Address, TEntry{}).first;
  } else if (NowMs - it->second.LastFailure >= kForgetMs) {
    it->second.Failures = 0;
  }
  ++it->second.Failures;
  it->second.LastFailure = NowMs;
}

void TbrzTokenBackoff::Succeeded(const std::string& Address) {
  std::lock_guard<std::mutex> guard(FLock);
  FEntries.erase(Address);
}

size_t TbrzTokenBackoff::Addresses() {
  std::lock_guard<std::mutex> guard(FLock);
  return FEntries.size();
}

void TbrzTokenBackoff::Evict(int64_t NowMs) {
  // Addresses long quiet go first; else the one whose last failure is oldest.
  std::erase_if(FEntries, [NowMs](const auto& entry) { return NowMs - entry.second.LastFailure >= kForgetMs; });
  // When forgetting quiet addresses freed a slot, nothing else is dropped.
  if (FEntries.size() < FMaxAddresses) return;
  auto oldest = std::min_element(FEntries.begin(), FEntries.end(), [](const auto& a, const auto& b) {
    return a.second.LastFailure < b.second.LastFailure;
  });
  FEntries.erase(oldest);
}

bool TbrzTokenBackoff::NoteRefusal(const std::string& Address, bool Waited, int64_t NowMs) {
  std::lock_guard<std::mutex> guard(FLock);
  // A refusal gets its own line only when nothing is pending and either no line was ever shown or
  // an interval has passed since the last one. Otherwise it is counted, even after the interval,
  // so TakeSummary reports it.
  if (!FLineShown || NowMs - FLastLine >= FSummaryIntervalMs) {
    if (FPending.Refused == 0) {
      FLineShown = true;
      FLastLine = NowMs;
      return true;
    }
  }
  ++FPending.Refused;
  if (Waited) ++FPending.Waited;
  // The address set is bounded by the same limit, so Addresses stops growing at FMaxAddresses
  // during a flood.
  if (FPendingAddresses.size() < FMaxAddresses) FPendingAddresses.insert(Address);
  FPending.Addresses = static_cast<int>(FPendingAddresses.size());
  return false;
}

TbrzTokenBackoff::TSummary TbrzTokenBackoff::TakeSummary(int64_t NowMs) {
  std::lock_guard<std::mutex> guard(FLock);
  // The interval is measured from the last line of either kind, so a summary never follows a
  // single line sooner than FSummaryIntervalMs.
  if (FPending.Refused == 0 || NowMs - FLastLine < FSummaryIntervalMs) return {};
  TSummary out = FPending;
  FPending = {};
  FPendingAddresses.clear();
  FLineShown = true;
  FLastLine = NowMs;
  return out;
}

}  // namespace brz
