#pragma once
// One event loop of the bench and the clients it owns. The loop's thread alone touches the clients,
// their streams, sessions and timers and the histograms below; the counters are atomics written
// only by that thread (a plain store, no locked instruction) so the runner reads them at any time.
// The runner takes the histograms once a second with Call.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "fleet/BenchOptions.h"
#include "fleet/Histogram.h"
#include "fleet/TbrzFleetClient.h"
#include "loop/TbrzLoop.h"
#include "loop/stream/TbrzLoopStream.h"
#include "mqtt/session/TbrzMQTTSession.h"

namespace brz {



// What every client of the run shares; immutable once the loops run.
struct TbrzFleetConfig {
  TbrzBenchOptions Options;
  int LoopCount = 1;
  uint64_t FirstNumber = 1;   // of this process
  uint64_t LocalClients = 0;
  // One per --ifaddr (or one without): client number n binds the (n % size)-th.
  std::vector<TbrzLoopStreamOptions> Streams;
  TbrzMQTTSessionOptions Session;  // the client id is set per client
  std::string Payload;             // -s bytes; the stamp is written over its start
  bool MessageTransport = false;   // WebSocket: one packet per message
};

// Counters of one loop. Up and Connecting are gauges; the rest count since the start.
struct alignas(64) TbrzFleetCounters {
  std::atomic<uint64_t> Up{0}, Connecting{0}, Refused{0}, Lost{0};
  std::atomic<uint64_t> Connected{0}, Published{0}, Acked{0}, Received{0}, Errors{0};
  std::atomic<uint64_t> Finished{0};  // clients whose work is done (their -L share acked), or that ended
  std::atomic<uint64_t> Closing{0};   // clients asked to end whose stream has not closed yet
  std::atomic<uint64_t> Started{0};   // clients that began connecting
};

// Adds on the owning thread: a relaxed load and store, no read-modify-write.
inline void Bump(std::atomic<uint64_t>& aCounter, int64_t aDelta = 1) {
  aCounter.store(aCounter.load(std::memory_order_relaxed) + static_cast<uint64_t>(aDelta), std::memory_order_relaxed);
}

// The histograms of one interval (since the last take).
struct TbrzFleetSample {
  TbrzHistogram ConnectTime, Latency, AckLatency;
  std::string FirstError;  // the first failure's words, "client N: why" (kept by the first loop that had one)
};

class TbrzFleetLoop {
 public:
  TbrzFleetLoop(const TbrzFleetConfig& aConfig, int aIndex);
  ~TbrzFleetLoop();
  TbrzFleetLoop(const TbrzFleetLoop&) = delete;
  TbrzFleetLoop& operator=(const TbrzFleetLoop&) = delete;

  // Before Start: the clients with numbers aNumber (this loop's share, in connect order).
  void AddClient(uint64_t aNumber);
  size_t ClientCount() const { return FClients.size(); }
  // Starts the thread and the paced connects: the loop's j-th client connects aIntervalMs * (j *
  // loops + index) after now.
  void Start();
  // From any thread: every client says DISCONNECT and closes; clients not yet started never start.
  void StopAll();
  // From any thread: moves the histograms gathered since the last take into aInto (merged).
  void TakeSample(TbrzFleetSample& aInto);
  // From any thread: destroys the clients on the loop's thread, then stops it.
  void Shutdown();

  const TbrzFleetCounters& Counters() const { return FCounters; }

  // ---- for the clients (loop thread)
  TbrzLoop& Loop() { return FLoop; }
  const TbrzFleetConfig& Config() const { return FConfig; }
  // Config().Session, one copy for all the loop's sessions.
  const std::shared_ptr<const TbrzMQTTSessionOptions>& SessionOptions() const { return FSessionOptions; }
  TbrzFleetCounters& Count() { return FCounters; }
  TbrzFleetSample& Sample() { return FSample; }
  bool Stopping() const { return FStopping; }
  // A failure of client aNumber: the first is kept for the diagnostic at the end.
  void Failure(uint64_t aNumber, const std::string& aWhy);

 private:
  void Pace();

  const TbrzFleetConfig& FConfig;
  const int FIndex;
  const std::shared_ptr<const TbrzMQTTSessionOptions> FSessionOptions;
  TbrzFleetCounters FCounters;
  TbrzFleetSample FSample;
  TbrzLoop FLoop;
  std::deque<TbrzFleetClient> FClients;
  size_t FNextToStart = 0;
  uint64_t FPaceStartMs = 0;
  TbrzLoop::TTimerId FPacer = 0;
  bool FStopping = false;
};

}  // namespace brz
