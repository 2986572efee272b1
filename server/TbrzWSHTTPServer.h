#pragma once
// The HTTP-capable server: decides what a new connection speaks from its first bytes (WebSocket
// upgrade, plain HTTP, browser fall-backs, anything else) and acts on it. TbrzWebSocketHTTPServer is
// the component the remote-control intake uses.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "loop/TbrzLoopTimer.h"
#include "server/TbrzOperatorGate.h"
#include "server/TbrzTokenBackoff.h"
#include "server/TbrzWSServer.h"

namespace brz {

enum class TwsServerType : uint8_t { wsTCP, wsHTTP };

class TbrzWSHTTPServer : public TbrzWSServer_Socket_Base {
 public:
  TwsServerType FServerType = TwsServerType::wsHTTP;

  ~TbrzWSHTTPServer() override;

  // Before activation. With a gate, WebSocket upgrades it refuses get 401, 403 or 429 and are
  // closed, and without a token HTTP requests naming a foreign Host get 403.
  void SetOperatorGate(const TbrzOperatorGate& gate) { FGate = gate; }
  const std::optional<TbrzOperatorGate>& OperatorGate() const { return FGate; }
  // Before activation. A non-empty page is served as text/html on GET / (and /index.html).
  void SetHomePage(std::string html) { FHomePage = std::move(html); }

  // Wrong tokens by address, shared with whoever else checks operator tokens (raw TCP operators).
  const std::shared_ptr<TbrzTokenBackoff>& TokenBackoff() const { return FBackoff; }
  // A refusal for a wrong or missing token (waited: its address was waiting): Line becomes an error
  // event when it opens a quiet interval; otherwise it is counted, and a summary error event follows
  // once the interval is over. Any thread.
  void ReportTokenRefusal(const TbrzConnectionPtr& c, const std::string& Line, bool Waited);

 protected:
  void Classify(TbrzServerContext& ctx, const TbrzWSConnectionServerPtr& c) override;

 private:
  // Answers a plain HTTP request; the server serves no documents.
  void AnswerHTTP(const TbrzWSConnectionServerPtr& c, const std::vector<std::string>& lines);
  // Writes a refusal response and closes; the console line goes through the token summary for
  // token refusals, else as an error event of its own.
  void Refuse(TbrzServerContext& ctx, const TbrzWSConnectionServerPtr& c, const std::string& response,
              const std::string& line, bool tokenRefusal, bool waited);
  void SummaryTick();

  std::optional<TbrzOperatorGate> FGate;
  std::string FHomePage;
  const std::shared_ptr<TbrzTokenBackoff> FBackoff = std::make_shared<TbrzTokenBackoff>();
  std::mutex FSummaryLock;  // guards FSummaryTimer
  // Made on the first counted refusal; prints the summaries.
  std::unique_ptr<TbrzLoopTimer> FSummaryTimer;  // a deadline of the process's loop
};

class TbrzWebSocketHTTPServer : public TbrzWSHTTPServer {
 public:
  TbrzWebSocketHTTPServer() = default;
  // Threads stop before anything of the server goes.
  ~TbrzWebSocketHTTPServer() override { Shutdown(); }
};

}  // namespace brz
