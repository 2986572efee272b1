#pragma once
// Base of the command processors: owns the parsed current command, reads its arguments, writes
// every result line, reads the process command line, and runs the remote-control intake (a server
// whose operators send commands and receive every result line).
//
// Thread-safety: DoJSON runs on the console thread and on remote operators' threads; commands are
// serialised by FCommandLock. WriteLog may be called from any thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <set>
#include <string>

#include "app/CommandLine.h"
#include "app/EventWaits.h"
#include "app/ParamValue.h"
#include "app/TbrzOperatorList.h"
#include "json/TbrzJSON.h"
#include "server/TbrzWSHTTPServer.h"

namespace brz {

class TbrzCommandLog {
 public:
  // Bound on one command line of a raw TCP operator.
  static constexpr size_t kMaxCommandLine = 1024 * 1024;
  // Send time-out towards operators: a stalled one is dropped instead of holding up the others.
  static constexpr int kOperatorSendTimeOut = 5000;

  TbrzCommandLog() = default;
  virtual ~TbrzCommandLog();
  TbrzCommandLog(const TbrzCommandLog&) = delete;
  TbrzCommandLog& operator=(const TbrzCommandLog&) = delete;

 protected:
  // The server's event handlers.
  virtual void HandleServerTCPConnect(const TbrzConnectionPtr& Connection, bool& Accept);
  // An operator's connection became enabled (a WebSocket one has passed the gate by then).
  virtual void HandleServerConnect(const TbrzConnectionPtr& Connection);
  virtual void HandleServerDisconnect(const TbrzConnectionPtr& Connection, int32_t Code);
  virtual void HandleServerError(const TbrzConnectionPtr& Connection, const std::string& Error);
  virtual void HandleServerException(const TbrzConnectionPtr& Connection, const Exception& E);
  virtual void HandleServerMessage(const TbrzConnectionPtr& Connection, const std::string& Text);
  virtual void HandleServerBinary(const TbrzConnectionPtr& Connection, TbrzMemoryStream& Data);
  virtual void HandleServerUnknownProtocol(const TbrzConnectionPtr& Connection, bool& Accept);

 public:
  // One result line: to the console and, when the remote-control intake runs, to every operator.
  virtual void WriteLog(const std::string& Text);
  // A result line whose operators' copy differs (a secret masked): Text on the console,
  // OperatorText to every operator.
  virtual void WriteLog(const std::string& Text, const std::string& OperatorText);
  // Parses Text into the command document and runs it. Exceptions go to the caller. Text is
  // released once parsed: a big payload is then held by the document alone.
  virtual void DoJSON(std::string Text);
  // DoJSON for a console line that further lines already read follow: a plain publish may leave
  // its packet to go out with the next command's (SendHeld sends it), so a batch of lines leaves
  // in one write.
  void DoJSONBeforeMore(std::string Text);
  // Sends what plain publishes left for the next command; call when no command follows at once.
  void SendHeld();
  // DoJSON for a command sent by a remote operator (aSource: its identity, the connection): while
  // it runs, CommandFromOperator() is true.
  void DoOperatorJSON(const std::string& Text, const void* aSource = nullptr);
  // Whether the command running now came from a remote operator (not the console). Valid inside a
  // command only (commands run one at a time).
  bool CommandFromOperator() const { return FFromOperator; }
  // A wait command timed out: the exit status at end of input says so.
  void NoteWaitTimedOut() { FWaitTimedOut = true; }
  bool WaitTimedOut() const { return FWaitTimedOut; }
  // Ends every wait under way (the program is asked to end). Any thread.
  void CancelWaits() { FWaits.CancelAll(); }
  virtual void DoHelp();
  // Reads the switches; with -server starts the remote-control intake.
  virtual void Initialize(const TbrzCommandLine& CommandLine);

  // A command that cannot be carried out as written: one plain line "brzmqtt: Text" on standard
  // error (standard output stays the event stream); with error events on, also an error event
  // line for the console and every operator. Any thread.
  void Diagnostic(const std::string& Text);
  void SetErrorEvents(bool aOn) { FErrorEvents = aOn; }
  bool ErrorEvents() const { return FErrorEvents; }

  // The wait a command asked for: run by DoJSON / DoOperatorJSON once the command lock is
  // released, so that a waiting source holds up only its own commands. Inside a command only.
  // It counts the lines printed since its source's previous command was taken (or its previous wait
  // ended), then those printed from this call on.
  void SetPendingWait(const TbrzEventWaitPtr& aWait);
  // Whether the command running now waited in AwaitSession (inside a command only).
  bool CommandAwaitedSession() const { return FAwaitedSession; }
  // Whether the line of the command running now was blank (inside a command only).
  bool BlankCommand() const { return FBlankCommand; }

  const IbrzJSON& CommandDocument();
  // The argument Name of the nested document of Node, or of the command itself when Node is empty.
  // Never raises: a failed look-up reads as empty text.
  TbrzParamValue ParamValue(const std::string& Name, const IbrzObjectJSON& Node = nullptr);
  // ParamValue(Name, Node).AsText(), but a string argument is moved out of the document and decoded
  // where it lies: for a payload, read once. The document holds it no longer.
  std::string TakeParamText(const std::string& Name, const IbrzObjectJSON& Node = nullptr);
  // The "params" member of the current command (may be empty).
  IbrzObjectJSON Params();

  // The remote-control server, created and wired on the first call.
  TbrzWebSocketHTTPServer* ServerComponent();
  // Ends the intake: every operator is disconnected and the server destroyed. A subclass whose
  // commands use its own members calls this first in its destructor, so no remote command runs
  // while those members go.
  void StopIntake();
  // Waits, at most aTimeout in all, until the operators got every line written so far.
  void FlushOperators(std::chrono::milliseconds aTimeout);

 protected:
  // Command dispatch on "message"; supplied by the subclasses.
  virtual void DoProcessJSON() = 0;
  // A line a subclass runs without the command document, because it reads the same either way:
  // TakePlainCommand reads it and keeps what it needs (false: the line takes the general path),
  // RunPlainCommand then runs it in place of DoProcessJSON.
  virtual bool TakePlainCommand(const std::string& /*aText*/) { return false; }
  virtual void RunPlainCommand() {}
  // Whether the plain command running now may leave its packet for the next command's write.
  bool HoldOutput() const { return FHoldOutput; }
  // Sends what a held plain command left (see DoJSONBeforeMore).
  virtual void SendHeldOutput() {}
  // Port of -server without -server.port (the usage and help texts name it too).
  static constexpr const char* kDefaultServerPort = "8080";
  // Address of -server without -server.ip when no token is set.
  static constexpr const char* kLoopbackServerIP = "127.0.0.1";
  // Binds and listens for remote operators on IP:Port, then writes the listening line.
  virtual void StartIntake(const std::string& IP, const std::string& Port);
  // Broadcast half of WriteLog; nothing while no intake runs.
  virtual void BroadcastLine(const std::string& Text);
  // Console-only line (help, server connection lines).
  void ConsoleLine(const std::string& Text);
  // An event line reaches the console alone for now: no intake runs and no wait looks at lines.
  bool LinesGoToConsoleOnly();
  // Whether some source keeps the lines printed for its next wait, or a wait counts them.
  bool WaitsListen() const { return FWaits.Active(); }
  // WriteLog for a line aFormat appends straight into the console's buffer, so a big payload is not
  // copied for it; aHead gives the line's beginning, all a wait for an event name reads. False, with
  // nothing written, when the line must exist whole: an intake runs, a wait matches members, or a
  // source keeps a line of aLineSize bytes for its next wait.
  bool FormatLog(const std::function<void(std::string& aOut)>& aFormat, const std::function<std::string()>& aHead,
                 const std::function<size_t()>& aLineSize);
  // The same for a big line written to the console a piece at a time (see
  // TbrzConsoleWriter::StreamLine), so it is never held whole.
  bool StreamLog(const std::function<bool(std::string& aPiece)>& aNext, const std::function<std::string()>& aHead,
                 const std::function<size_t()>& aLineSize);
  // A command no processor knows (an empty name: the line held no command): a diagnostic; blank
  // lines stay silent.
  virtual void UnknownCommand(const std::string& aMessage);
  // Blocks in a wait, then prints its result line.
  virtual void RunWait(const TbrzEventWaitPtr& aWait, const TbrzSourceLinesPtr& aSource);
  // Whether the command just parsed needs a session while one is being set up: it then waits in
  // AwaitSession, outside the command lock, and is parsed again before it runs. Inside a command.
  virtual bool CommandAwaitsSession() { return false; }
  virtual void AwaitSession() {}

 private:
  // FormatLog and StreamLog: aWrite puts the line on the console.
  bool ConsoleOnlyLog(const std::function<void()>& aWrite, const std::function<std::string()>& aHead,
                      const std::function<size_t()>& aLineSize);
  // Parses and runs one command of the console (aSource null) or of an operator.
  void RunCommand(std::string Text, bool aFromOperator, const void* aSource, bool aMoreFollows = false);
  // The command parsed now is a wait (which keeps what its source's record holds).
  bool IsWaitCommand();
  // Runs every complete command a raw TCP operator sent; keeps the unfinished rest.
  void TakeRawLines(const TbrzConnectionPtr& Connection, TbrzMemoryStream& Data);
  // Reads -server.token (or BRZ_SERVER_TOKEN), -server.origin, -server.cert and -server.key.
  void ReadIntakeSwitches(const TbrzCommandLine& CommandLine);
  // A person's line when an operator was dropped. Any thread.
  void OperatorDropped(const TbrzConnectionPtr& Connection, const std::string& Reason);
  // With a token, an operator's connected line waits until it has shown the token, so wrong guesses
  // add no line each (they are summed up by the server); its disconnected line then follows.
  void AnnounceOperator(const TbrzConnectionPtr& Connection);
  // Whether the disconnected line of Connection is due (forgets it).
  bool AnnouncedOperatorGone(const TbrzConnectionPtr& Connection);
  // Writes Line for the raw operator alone, has the server count the refusal and drops it.
  void RefuseRawOperator(const TbrzConnectionPtr& Connection, const std::string& Line, const std::string& ConsoleText,
                         bool Waited);

  IbrzJSON FJSON;
  std::atomic<bool> FErrorEvents{false};
  bool FFromOperator = false;  // guarded by FCommandLock
  std::atomic<bool> FWaitTimedOut{false};
  TbrzEventWaits FWaits;
  TbrzEventWaitPtr FPendingWait;  // guarded by FCommandLock
  TbrzSourceLinesPtr FSource;     // of the command running now; guarded by FCommandLock
  const TbrzSourceLinesPtr FConsoleSource = FWaits.Source(nullptr);
  bool FBlankCommand = false;     // guarded by FCommandLock
  bool FHoldOutput = false;       // guarded by FCommandLock
  bool FAwaitedSession = false;   // guarded by FCommandLock
  std::string FLastParamName;     // the member read last, named when its conversion fails; FCommandLock
  std::recursive_mutex FCommandLock;  // one command at a time on the shared document

  std::shared_mutex FServerLock;  // guards the FServer reference: shared while broadcasting
  std::unique_ptr<TbrzWebSocketHTTPServer> FServer;
  std::unique_ptr<TbrzOperatorList> FOperators;  // with FServer, under FServerLock

  // Settings of the intake, from the command line (main thread, before the intake starts).
  TbrzOperatorGate FGate;
  std::string FServerCertFile, FServerKeyFile;
  std::mutex FAnnouncedLock;  // guards FAnnounced
  std::set<std::string> FAnnounced;  // GUIDs of operators whose connected line was written (token only)
};

}  // namespace brz
