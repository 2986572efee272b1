// The server heartbeat: pings every enabled connection each interval and reports WebSocket peers
// whose last pong is older than the time-out.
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
  FHeartBeatTimer = std::make_unique<TbrzTimer>(FHeartBeat.Interval * 1000);
  FHeartBeatTimer->SetOnTimer([this](TbrzTimer&) { HeartBeatTick(); });
}

void TbrzWSServer_Socket_Base::StopHeartBeat() { FreeTimerAndWait(FHeartBeatTimer); }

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
