#pragma once
// Runs brzmqtt pub, sub or rr: turns the options into the console's commands (api, session,
// authentication, will, heartbeat, tls, proxy, open, subscribe, publish, ...) and runs them on the
// console's processor, in this process. The engine's events become what the well-known clients
// print (raw payloads, -v, -F), or with --json the event lines themselves.
//
// Thread-safety: the engine's handlers run on its loop thread and only touch the state under
// FStateLock; the main thread issues every command and waits on FStateChanged.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "app/TbrzCommandLog_MQTT.h"
#include "app/oneline/OneLineFormat.h"
#include "app/oneline/OneLineOptions.h"

namespace brz {

// The commands the options stand for, one JSON command per line, in order: settings, then open.
struct TOneLinePlan {
  std::vector<std::string> Settings;  // before the open
  std::string Open;
  std::string Subscribe, Unsubscribe; // sub and rr
  std::string PublishProperties;      // "" or the "properties" object of every publish
  std::string Disconnect;
  std::vector<std::string> Topics;    // -t, and the topic of an -L URL
  std::string Problem;                // a usage error: nothing is run
};

// Builds the commands for aOptions; Problem says what is wrong with them.
TOneLinePlan PlanOneLine(const TOneLineOptions& aOptions);
// A publish command for aPayload (sent as hex, so any bytes go exactly).
std::string PublishCommand(const std::string& aTopic, const std::string& aPayload, int aQoS, bool aRetain,
                           const std::string& aProperties);
// Whether aTopic matches the filter aFilter (+ and # wildcards).
bool TopicMatches(const std::string& aFilter, const std::string& aTopic);

class TbrzOneLineRunner : public TbrzCommandLog_MQTT {
 public:
  explicit TbrzOneLineRunner(TOneLineOptions aOptions);
  // SIGINT or SIGTERM: a subscriber ends as at -C, with DISCONNECT and status 0.
  void Interrupt();
  ~TbrzOneLineRunner() override;
  // Returns the exit status.
  int Run();

  void WriteLog(const std::string& Text) override;
  void WriteLog(const std::string& Text, const std::string& OperatorText) override;
  void HandleMQTTConnect(bool Session, int32_t ReasonCode, const std::string& ReasonName,
                         const TbrzWSMQTTCONNACKProperties* Properties) override;
  void HandleMQTTPublishPacket(const TbrzWSMQTTPUBLISH& Publish) override;
  void HandleMQTTSubscribe(uint16_t PacketIdentifier, const TbrzWSSUBACKS& SubAcks,
                           const TbrzWSMQTTPUBSUBACKProperties* Properties) override;
  void HandleMQTTUnSubscribe(uint16_t PacketIdentifier, const TbrzWSUNSUBACKS& UnSubAcks,
                             const TbrzWSMQTTPUBSUBACKProperties* Properties) override;
  void HandleMQTTDisconnect(int32_t ReasonCode, const std::string& ReasonName,
                            const TbrzWSMQTTDISCONNECTProperties* Properties, const std::string& CloseMembers) override;
  void HandleClientDisconnect(int Code) override;
  void HandleClientError(const std::string& Error) override;
  void HandleClientException(const std::string& Message) override;

 private:
  using TClock = std::chrono::steady_clock;
  // Runs one command; a refusal ends the program with a usage error.
  bool Command(const std::string& aJSON);
  // Waits for the first CONNACK; false (with FStatus set) when the connection failed or was refused.
  bool Connect();
  int RunSub();
  int RunPub();
  int RunRR();
  // Waits until aDone holds, the -W deadline passes (false) or the program must end.
  template <typename TPredicate>
  bool WaitFor(std::unique_lock<std::mutex>& aLock, TPredicate aDone);
  // DISCONNECT, waiting a bounded time for the broker's close, then the exit status aStatus.
  int Finish(int aStatus);
  // The exit status of a first connection that did not succeed.
  int ConnectStatus();
  void PrintError(const std::string& aLine);
  // The connection went after a CONNACK (FStateLock held): one line on standard error.
  void ConnectionLost(const std::string& aReason);
  // Raw bytes to standard output, whole.
  void Print(const std::string& aBytes);
  bool ReadPayload(std::string& aPayload);
  TOneLineMessage MessageOf(const TbrzWSMQTTPUBLISH& aPublish) const;
  bool Debugging() const { return FOptions.Debug && !FOptions.JSON; }

  TOneLineOptions FOptions;
  TOneLinePlan FPlan;
  std::string FCorrelation;  // rr: the request's correlation data

  std::mutex FStateLock;  // guards the state below
  std::condition_variable FStateChanged;
  bool FConnected = false;
  int FConnacks = 0;
  int32_t FRefused = -1;   // a refusing CONNACK's reason code
  std::string FFailure;    // why the first connection failed
  int FSubAcks = 0, FUnsubAcks = 0;
  int FReceived = 0;       // messages printed (or, for rr, the reply)
  bool FStop = false;      // no more messages are taken
  bool FInterrupted = false;
  std::vector<std::string> FRemovals;  // --remove-retained: topics whose retained message to clear
  TClock::time_point FDeadline = TClock::time_point::max();
  std::mutex FPrintLock;   // one message's bytes at a time on standard output
};

// Entry point of "brzmqtt pub|sub|rr ..." (aArgs after the command word) and of
// "brzmqtt completion bash|zsh".
int RunOneLine(TOneLineKind aKind, const std::vector<std::string>& aArgs);
int RunCompletion(const std::vector<std::string>& aArgs);

}  // namespace brz
