/*
 * Runs one loop's share of the clients on that loop's thread. Start launches the thread and posts
 * the first Pace, which starts every client whose slot has come and arms a timer for the next one.
 * StopAll and Shutdown both set the stopping flag and cancel that timer on the loop's thread;
 * StopAll then sends each client its goodbye, while Shutdown destroys the clients. TakeSample
 * moves the histograms of the interval out through a blocking Call.
 */
#include "fleet/TbrzFleetLoop.h"

#include <cmath>

#include "fleet/TbrzFleetClient.h"

namespace brz {

TbrzFleetLoop::TbrzFleetLoop(const TbrzFleetConfig& aConfig, int aIndex)
    : FConfig(aConfig), FIndex(aIndex), FSessionOptions(std::make_shared<const TbrzMQTTSessionOptions>(aConfig.Session)) {}

TbrzFleetLoop::~TbrzFleetLoop() {
  // Without Shutdown: the thread ends first, so the clients go with no one else touching them.
  FLoop.Stop();
  FClients.clear();
}

void TbrzFleetLoop::AddClient(uint64_t aNumber) { FClients.emplace_back(*this, aNumber); }

void TbrzFleetLoop::Start() {
  FLoop.Start();
  FLoop.Post([this] {
    FPaceStartMs = FLoop.UpdateNow();
    Pace();
  });
}

// Starts each client whose slot time has passed, then sleeps until the next slot. The first step
// clears FPacer because the timer that called it has already fired.
void TbrzFleetLoop::Pace() {
  FPacer = 0;
  if (FStopping) return;
  const double interval = FConfig.Options.ConnectIntervalMs;
  const uint64_t now = FLoop.UpdateNow();
  const auto dueOf = [&](size_t aLocal) {
    // Loops take turns slot by slot. With 4 loops, index 1 and a 10 ms interval, local client 0 is
    // due at start+10 ms, client 1 at start+50 ms and client 2 at start+90 ms.
    const double k = static_cast<double>(aLocal) * FConfig.LoopCount + FIndex;
    return FPaceStartMs + static_cast<uint64_t>(std::floor(k * interval));
  };
  while (FNextToStart < FClients.size() && dueOf(FNextToStart) <= now) FClients[FNextToStart++].Start();
  if (FNextToStart < FClients.size()) FPacer = FLoop.AddTimer(dueOf(FNextToStart), [this] { Pace(); });
}

void TbrzFleetLoop::StopAll() {
  FLoop.Post([this] {
    FStopping = true;
    if (FPacer) FLoop.CancelTimer(FPacer);
    FPacer = 0;
    for (TbrzFleetClient& client : FClients) client.Stop();
  });
}

void TbrzFleetLoop::Failure(uint64_t aNumber, const std::string& aWhy) {
  // Later failures are dropped, so the text names the earliest failure this loop saw since the
  // last take.
  if (FSample.FirstError.empty()) FSample.FirstError = "client " + std::to_string(aNumber) + ": " + aWhy;
}

void TbrzFleetLoop::TakeSample(TbrzFleetSample& aInto) {
  FLoop.Call([this, &aInto] {
    if (aInto.FirstError.empty()) aInto.FirstError = FSample.FirstError;
    aInto.ConnectTime.Merge(FSample.ConnectTime);
    aInto.Latency.Merge(FSample.Latency);
    aInto.AckLatency.Merge(FSample.AckLatency);
    // Resetting after the merge makes each take cover only the time since the previous take.
    FSample.ConnectTime.Reset();
    FSample.Latency.Reset();
    FSample.AckLatency.Reset();
  });
}

void TbrzFleetLoop::Shutdown() {
  FLoop.Call([this] {
    FStopping = true;
    if (FPacer) FLoop.CancelTimer(FPacer);
    FPacer = 0;
    FClients.clear();
  });
  FLoop.Stop();
}

}  // namespace brz
