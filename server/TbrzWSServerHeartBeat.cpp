// The server heartbeat: a deadline of the server's loop that pings every enabled connection each
// interval and reports WebSocket peers whose last pong is older than the time-out.
#include "server/TbrzWSServer.h"

#include <algorithm>
#include <chrono>

#include "server/ServerMessages.h"
#include "transport/TbrzWSException.h"

namespace brz {

namespace {

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void TbrzWSServer_Socket_Base::StartHeartBeat() {
  if (!FHeartBeat.Enabled) return;
  // A deadline of the loop that writes the connections: its pings only queue, so a peer that stops
  // reading holds up neither the tick nor the loop.
  const int seconds = FHeartBeat.Interval;
  FHeartBeatLoopTimer = std::make_unique<TbrzLoopTimer>(static_cast<uint32_t>(std::max(seconds, 0)) * 1000u,
                                                        [this] { HeartBeatTick(); }, *FLoop);
}

// From another thread this returns once no tick runs; from a tick it only keeps the next one away.
void TbrzWSServer_Socket_Base::StopHeartBeat() { FHeartBeatLoopTimer.reset(); }

void TbrzWSServer_Socket_Base::HeartBeatTick() {
  Ping();
  if (FHeartBeat.Timeout <= 0) return;
  const int64_t limit = static_cast<int64_t>(FHeartBeat.Timeout) * 1000;
  const int64_t now = WallMs();
  bool channelWalk = false;
  for (const TbrzConnectionPtr& c : Snapshot(std::string(), channelWalk)) {
    auto* server = dynamic_cast<TbrzWSConnectionServer*>(c.get());
    if (!server || !c->Enabled() || c->Disconnected()) continue;
    const TwsTransport t = c->Transport();
    // Raw TCP peers have no pongs.
    if (t != TwsTransport::trpRFC6455 && t != TwsTransport::trpHixie76 && t != TwsTransport::trpFlash &&
        t != TwsTransport::trpRFC8441)
      continue;
    const int64_t last = std::max(server->LastPong(), server->EnabledAt());
    if (now - last <= limit) continue;
    TbrzWSException e(msg::kHeartBeatTimeout);
    ReportException(c, e.what(), &e);
  }
}


}  // namespace brz
