#pragma once
// Failed operator tokens by peer address: after kFreeFailures wrong tokens an address waits, the
// wait doubling with every further failure up to kMaxDelayMs; while it waits its tokens are not even
// compared. The table is bounded: when full, the address whose last failure is oldest is forgotten.
// It also counts refusals for the console, so a flood of guesses gives one summary line per interval
// instead of lines per attempt.
//
// Thread-safety: every member may be called from any thread (one lock). Times are monotonic ms
// passed in by the caller, so the rules are tested without a clock.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace brz {

class TbrzTokenBackoff {
 public:
  static constexpr int kFreeFailures = 5;
  static constexpr int64_t kFirstDelayMs = 1000;
  static constexpr int64_t kMaxDelayMs = 60000;
  // An address without a failure for this long starts afresh.
  static constexpr int64_t kForgetMs = 15 * 60 * 1000;
  static constexpr size_t kDefaultMaxAddresses = 4096;
  static constexpr int64_t kDefaultSummaryIntervalMs = 5000;

  explicit TbrzTokenBackoff(size_t aMaxAddresses = kDefaultMaxAddresses,
                            int64_t aSummaryIntervalMs = kDefaultSummaryIntervalMs);

  // Milliseconds Address must still wait before a token of its is compared; 0: it may try now.
  int64_t Wait(const std::string& Address, int64_t NowMs);
  // A wrong token from Address.
  void Failed(const std::string& Address, int64_t NowMs);
  // A right token from Address: its failures are forgotten.
  void Succeeded(const std::string& Address);
  size_t Addresses();

  // A refusal for the console (waited: refused without a look because the address waits). True when
  // it opens a quiet interval and gets its own line; otherwise it is counted for the summary.
  bool NoteRefusal(const std::string& Address, bool Waited, int64_t NowMs);
  struct TSummary {
    int Refused = 0;   // refusals counted since the last line
    int Waited = 0;    // of them, refused because their address waited
    int Addresses = 0;  // distinct addresses among them (counted up to the table's bound)
  };
  // The counts since the last line, when there are any and an interval has passed since it; the
  // counts start again. Refused 0: nothing to print now.
  TSummary TakeSummary(int64_t NowMs);
  int64_t SummaryIntervalMs() const { return FSummaryIntervalMs; }

 private:
  struct TEntry {
    int Failures = 0;
    int64_t LastFailure = 0;
  };
  static int64_t Delay(int failures);
  void Evict(int64_t NowMs);

  const size_t FMaxAddresses;
  const int64_t FSummaryIntervalMs;
  std::mutex FLock;  // guards everything below
  std::unordered_map<std::string, TEntry> FEntries;
  bool FLineShown = false;
  int64_t FLastLine = 0;
  TSummary FPending;
  std::unordered_set<std::string> FPendingAddresses;
};

}  // namespace brz
